/*
 * Keeps a settings record and a list of installed fonts as JSON state files, each paired with an
 * append-only journal of small changes made since the last save. Loading parses the state file,
 * then replays the journal lines that the file's fold mark does not cover. Saving writes the whole
 * state through a temporary file and then removes the journal, so the state passed in must already
 * contain the journal's lines. Functions named `_unlocked` expect the caller to hold STATE_LOCK.
 * Folder flushes run at once or are owed to the thread's innermost FolderFlushes scope, and the
 * outermost scope settles them.
 */
#include "store/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/home.h"
#include "util/files.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/utf8.h"
#include "util/uuid.h"
#include "util/walk.h"

namespace config {

namespace fs = std::filesystem;
namespace json = util::json;
using json::Ordered;

// ---- the record -----------------------------------------------------------------------------

std::string_view operation_text(FontOperation op) {
    // These words are stored in the state files and read_operation finds an operation by comparing
    // against them, so changing one makes error lists already on disk fail to read.
    switch (op) {
        case FontOperation::Upload: return "upload";
        case FontOperation::Install: return "install";
        case FontOperation::Remove: return "remove";
    }
    // Reached when the value matches none of the cases above; it is then written as an upload.
    return "upload";
}

std::string_view operation_display_name(FontOperation op) {
    switch (op) {
        case FontOperation::Upload: return "Upload";
        case FontOperation::Install: return "Install";
        case FontOperation::Remove: return "Remove";
    }
    return "Upload";
}

// Each row holds a kind, whether it is available, and a reason when it is not. Available rows
// carry nullopt, which is saved as null.
std::vector<SyncAdapter> default_adapters() {
    const std::string waiting = "Waiting for the supported LightBurn integration specification.";
    return {
        {"fonts", true, std::nullopt},
        {"graphics", true, std::nullopt},
        {"lightburn-materials", false, waiting},
        {"lightburn-art", false, waiting},
    };
}

// Takes the first usable name in the order host name, COMPUTERNAME, HOSTNAME. The host name must
// be valid UTF-8 and not blank, the environment values need only be valid UTF-8. With a host name
// of two spaces, no COMPUTERNAME and HOSTNAME "bench", the result is "bench".
std::string choose_device_name(const std::optional<std::string>& host_name,
                               const std::optional<std::string>& computername_env,
                               const std::optional<std::string>& hostname_env) {
    if (host_name && util::utf8::valid(*host_name) && !util::utf8::is_blank(*host_name)) return *host_name;
    if (computername_env && util::utf8::valid(*computername_env)) return *computername_env;
    if (hostname_env && util::utf8::valid(*hostname_env)) return *hostname_env;
    return "Cindral computer";
}

namespace {

// Copies the value, so the result stays good if the environment changes later. An unset variable
// gives nullopt, which differs from one set to an empty text.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string default_device_name() {
    std::optional<std::string> host;
    // The buffer starts zeroed and its last byte is kept from gethostname, so the text is
    // terminated even when a long name is cut off without a terminator.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
    return choose_device_name(host, env("COMPUTERNAME"), env("HOSTNAME"));
}

// Each call draws a new installation id, so the identity is stable only once the record has been
// saved. Fields not set here keep their initial values.
AppConfig AppConfig::make_default() {
    AppConfig c;
    c.installation_id = util::new_uuid_v4();
    c.device_name = default_device_name();
    return c;
}

// The order of the tests is the rule: an explicit selection wins even over an exclusion or a font
// that is already remote. Otherwise a font is wanted when sync_all_fonts is on and its hash is
// neither excluded nor remote. Hashes are compared as exact text, so their letter case has to
// match.
bool AppConfig::wants_upload(std::string_view sha256) const {
    std::string key(sha256);
    if (selected_local_font_hashes.count(key)) return true;
    if (!sync_all_fonts) return false;
    if (excluded_local_font_hashes.count(key)) return false;
    return remote_font_hashes.count(key) == 0;
}

// Drops what belongs to the connection and its sync progress, while the installation id, device
// name, server URL, font choices, entitlements and project fields stay. It changes the record in
// memory only, so the caller has to save it. Passing no notice also erases an earlier one.
void AppConfig::clear_connection(std::optional<std::string> notice) {
    device_id.reset();
    pending_pairing.reset();
    last_sync_at.reset();
    last_error.reset();
    next_retry_at.reset();
    change_cursor.reset();
    pending_change_cursor.reset();
    remote_font_count = 0;
    remote_graphic_count = 0;
    sync_failures = 0;
    sync_paused = false;
    remote_font_hashes.clear();
    remote_font_ids.clear();
    recent_font_errors.clear();
    recent_graphic_errors.clear();
    connection_notice = std::move(notice);
}

// A stored error survives when it is recent enough, its operation and file name are not in
// `resolved`, and no new error has the same pair. The result replaces `stored`, newest first and
// at most MAX_RECENT_ERRORS long.
void merge_font_errors(std::vector<FontError>& stored,
                       const std::vector<std::pair<FontOperation, std::string>>& resolved,
                       std::vector<FontError> new_errors, util::TimePoint now) {
    // 604800 seconds is 7 × 86400, or seven days. The drop test is strictly "earlier than", so an
    // error exactly seven days old is kept.
    const util::TimePoint cutoff = now - std::chrono::seconds(604800);
    auto matches = [](const FontError& e, FontOperation op, const std::string& name) {
        return e.operation == op && e.file_name == name;
    };
    std::vector<FontError> merged;
    merged.reserve(stored.size() + new_errors.size());
    for (auto& e : stored) {
        if (e.occurred_at < cutoff) continue;
        bool over = std::any_of(resolved.begin(), resolved.end(),
                                [&](const auto& r) { return matches(e, r.first, r.second); });
        bool replaced = std::any_of(new_errors.begin(), new_errors.end(),
                                    [&](const FontError& n) { return matches(e, n.operation, n.file_name); });
        if (!over && !replaced) merged.push_back(std::move(e));
    }
    // New errors go in as they are: neither the age limit nor `resolved` applies to them, and two
    // for the same file both stay.
    for (auto& n : new_errors) merged.push_back(std::move(n));
    // Sorting has to come before the cut below so that the oldest entries are the ones lost. Being
    // stable, it keeps stored errors ahead of new ones that have the same time.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const FontError& a, const FontError& b) { return a.occurred_at > b.occurred_at; });
    if (merged.size() > MAX_RECENT_ERRORS) merged.resize(MAX_RECENT_ERRORS);
    stored = std::move(merged);
}

// ---- text of config.json ---------------------------------------------------------------------

FontEntitlements read_entitlements(const json::Field& f) {
    // Every field is required, so an incomplete object fails the read instead of mixing stored
    // limits with default ones.
    json::Object o(f);
    FontEntitlements e;
    e.tier = json::as_text(o.require("tier"));
    e.max_fonts = json::as_count(o.require("maxFonts"));
    e.max_desktop_devices = json::as_count(o.require("maxDesktopDevices"));
    e.max_font_file_bytes = json::as_count(o.require("maxFontFileBytes"));
    // Either spelling is accepted, but exactly one may be present, since two could disagree.
    // config_value writes `storageMB`, so a record read with the other spelling changes to that
    // one at its next save.
    auto upper = o.get("storageMB");
    auto lower = o.get("storageMb");
    if (upper && lower) f.fail("duplicate field `storageMB`");
    if (!upper && !lower) f.fail("missing field `storageMB`");
    e.storage_mb = json::as_count(upper ? *upper : *lower);
    return e;
}

namespace {

// An empty time is written as null, not left out, and the optional reads in read_config_value turn
// null back into empty.
Ordered time_value(const std::optional<util::TimePoint>& t) {
    return t ? Ordered(util::format_rfc3339(*t)) : Ordered(nullptr);
}

// Does for plain optional values what time_value does for times: an empty one keeps its key, with
// null as the value.
template <class T>
Ordered optional_value(const std::optional<T>& v) {
    return v ? Ordered(*v) : Ordered(nullptr);
}

// std::set iterates in sorted order, so equal sets give the same array whatever order their items
// were added in.
Ordered text_set(const std::set<std::string>& set) {
    Ordered a = Ordered::array();
    for (const auto& s : set) a.push_back(s);
    return a;
}

// Writes the four keys that read_errors requires; the two must change together.
Ordered errors_value(const std::vector<FontError>& list) {
    Ordered a = Ordered::array();
    for (const auto& e : list) {
        Ordered o = Ordered::object();
        o["operation"] = std::string(operation_text(e.operation));
        o["fileName"] = e.file_name;
        o["message"] = e.message;
        o["occurredAt"] = util::format_rfc3339(e.occurred_at);
        a.push_back(std::move(o));
    }
    return a;
}

// Ordered keeps insertion order, so the keys stand in the file in the order they are assigned
// here. A field added to the record needs a line here and one in read_config_value, or it is lost
// at the next save and load. The fold mark is not part of this value; write_folding adds it.
Ordered config_value(const AppConfig& c) {
    Ordered o = Ordered::object();
    o["installationId"] = c.installation_id;
    o["deviceId"] = optional_value(c.device_id);
    o["deviceName"] = c.device_name;
    o["serverUrl"] = c.server_url;
    o["autoSync"] = c.auto_sync;
    o["selectedLocalFontHashes"] = text_set(c.selected_local_font_hashes);
    o["syncAllFonts"] = c.sync_all_fonts;
    o["excludedLocalFontHashes"] = text_set(c.excluded_local_font_hashes);
    o["favoriteLocalFontHashes"] = text_set(c.favorite_local_font_hashes);
    o["remoteFontHashes"] = text_set(c.remote_font_hashes);
    o["lastSyncAt"] = time_value(c.last_sync_at);
    o["lastError"] = optional_value(c.last_error);
    o["remoteFontCount"] = c.remote_font_count;
    Ordered ent = Ordered::object();
    ent["tier"] = c.entitlements.tier;
    ent["maxFonts"] = c.entitlements.max_fonts;
    ent["maxDesktopDevices"] = c.entitlements.max_desktop_devices;
    ent["maxFontFileBytes"] = c.entitlements.max_font_file_bytes;
    ent["storageMB"] = c.entitlements.storage_mb;
    o["entitlements"] = std::move(ent);
    Ordered adapters = Ordered::array();
    for (const auto& a : c.adapters) {
        Ordered row = Ordered::object();
        row["kind"] = a.kind;
        row["available"] = a.available;
        row["reasonUnavailable"] = optional_value(a.reason_unavailable);
        adapters.push_back(std::move(row));
    }
    o["adapters"] = std::move(adapters);
    if (c.pending_pairing) {
        Ordered p = Ordered::object();
        p["pairingId"] = c.pending_pairing->pairing_id;
        p["code"] = c.pending_pairing->code;
        p["verificationUrl"] = c.pending_pairing->verification_url;
        p["expiresAt"] = util::format_rfc3339(c.pending_pairing->expires_at);
        o["pendingPairing"] = std::move(p);
    } else {
        o["pendingPairing"] = nullptr;
    }
    o["syncFailures"] = c.sync_failures;
    o["nextRetryAt"] = time_value(c.next_retry_at);
    o["connectionNotice"] = optional_value(c.connection_notice);
    o["syncPaused"] = c.sync_paused;
    o["recentFontErrors"] = errors_value(c.recent_font_errors);
    Ordered ids = Ordered::object();
    // Keys are unique already: append without ordered_json's linear search per key.
    auto& members = ids.get_ref<Ordered::object_t&>();
    members.reserve(c.remote_font_ids.size());  // growing would copy every key: they are const
    for (const auto& [hash, id] : c.remote_font_ids) members.Container::emplace_back(hash, id);
    o["remoteFontIds"] = std::move(ids);
    o["launchAtLogin"] = optional_value(c.launch_at_login);
    o["changeCursor"] = optional_value(c.change_cursor);
    o["pendingChangeCursor"] = optional_value(c.pending_change_cursor);
    o["syncGraphics"] = c.sync_graphics;
    o["skippedGraphicIds"] = text_set(c.skipped_graphic_ids);
    o["restoredGraphicIds"] = text_set(c.restored_graphic_ids);
    o["remoteGraphicCount"] = c.remote_graphic_count;
    o["recentGraphicErrors"] = errors_value(c.recent_graphic_errors);
    o["syncProjects"] = c.sync_projects;
    o["savedProjectCount"] = c.saved_project_count;
    o["recentProjectErrors"] = errors_value(c.recent_project_errors);
    return o;
}

// Repeated items collapse into one and are not an error, while an item that is not text fails the
// whole read.
std::set<std::string> read_text_set(const json::Field& f) {
    std::set<std::string> out;
    for (const auto& item : json::as_array(f)) out.insert(json::as_text(item));
    return out;
}

// Like read_text_set, but each item must be a UUID, so one malformed id rejects the record.
std::set<std::string> read_uuid_set(const json::Field& f) {
    std::set<std::string> out;
    for (const auto& item : json::as_array(f)) out.insert(json::as_uuid(item));
    return out;
}

FontOperation read_operation(const json::Field& f) {
    auto text = json::as_text(f);
    for (auto op : {FontOperation::Upload, FontOperation::Install, FontOperation::Remove}) {
        if (text == operation_text(op)) return op;
    }
    // `fail` throws, which is why no return follows. The stored text is made printable first
    // because it may hold bytes that are not valid UTF-8.
    f.fail(fmt::format("unknown variant \"{}\", expected one of `upload`, `install`, `remove`",
                       util::utf8::lossy(text)));
}

// The list keeps its order from the file and is not sorted or trimmed here; merge_font_errors does
// that when it next runs on the list.
std::vector<FontError> read_errors(const json::Field& f) {
    std::vector<FontError> out;
    for (const auto& item : json::as_array(f)) {
        json::Object o(item);
        FontError e;
        e.operation = read_operation(o.require("operation"));
        e.file_name = json::as_text(o.require("fileName"));
        e.message = json::as_text(o.require("message"));
        e.occurred_at = json::as_time(o.require("occurredAt"));
        out.push_back(std::move(e));
    }
    return out;
}


std::vector<SyncAdapter> read_adapters(const json::Field& f) {
    std::vector<SyncAdapter> out;
    for (const auto& item : json::as_array(f)) {
        json::Object o(item);
        SyncAdapter a;
        a.kind = json::as_text(o.require("kind"));
        a.available = json::as_flag(o.require("available"));
        a.reason_unavailable = o.optional("reasonUnavailable", json::as_text);
        out.push_back(std::move(a));
    }
    return out;
}

// All four parts are required: a half-written pairing fails the read, while having no pairing at
// all is expressed by null or an absent key.
PendingPairing read_pairing(const json::Field& f) {
    json::Object o(f);
    PendingPairing p;
    p.pairing_id = json::as_uuid(o.require("pairingId"));
    p.code = json::as_text(o.require("code"));
    p.verification_url = json::as_text(o.require("verificationUrl"));
    p.expires_at = json::as_time(o.require("expiresAt"));
    return p;
}

// Only the values are checked as UUIDs; the keys are taken as they stand. emplace leaves the first
// value in place should a key repeat.
std::map<std::string, std::string> read_id_map(const json::Field& f) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : json::Object(f).members()) out.emplace(key, json::as_uuid(value));
    return out;
}

// Builds the record from defaults and overlays what the file holds. One value of the wrong kind
// fails the whole read, so a damaged file does not load as a partly default record. The
// `foldedJournal` member sits in the same root and is left for JournaledState::read_marked.
AppConfig read_config_value(const json::Field& root) {
    json::Object o(root);
    AppConfig c;
    // A key that is present must hold its kind of value (null only where the value is optional);
    // an absent key keeps the default.
    auto set = [&](const char* key, auto& field, auto conv) {
        if (auto f = o.get(key)) field = conv(*f);
    };
    // Unlike `set`, this assigns even when the key is absent, so the field ends up empty then, as
    // it does for null.
    auto set_optional = [&](const char* key, auto& field, auto conv) { field = o.optional(key, conv); };

    // These record whether the key was present, not whether its value is useful, so a stored empty
    // device name is kept and does not trigger the lookup at the end.
    bool has_installation_id = false, has_device_name = false;
    if (auto f = o.get("installationId")) {
        c.installation_id = json::as_uuid(*f);
        has_installation_id = true;
    }
    set_optional("deviceId", c.device_id, json::as_uuid);
    if (auto f = o.get("deviceName")) {
        c.device_name = json::as_text(*f);
        has_device_name = true;
    }
    set("serverUrl", c.server_url, json::as_text);
    set("autoSync", c.auto_sync, json::as_flag);
    set("selectedLocalFontHashes", c.selected_local_font_hashes, read_text_set);
    set("syncAllFonts", c.sync_all_fonts, json::as_flag);
    set("excludedLocalFontHashes", c.excluded_local_font_hashes, read_text_set);
    set("favoriteLocalFontHashes", c.favorite_local_font_hashes, read_text_set);
    set("remoteFontHashes", c.remote_font_hashes, read_text_set);
    set_optional("lastSyncAt", c.last_sync_at, json::as_time);
    set_optional("lastError", c.last_error, json::as_text);
    set("remoteFontCount", c.remote_font_count, json::as_count);
    set("entitlements", c.entitlements, read_entitlements);
    set("adapters", c.adapters, read_adapters);
    set_optional("pendingPairing", c.pending_pairing, read_pairing);
    set("syncFailures", c.sync_failures, json::as_count32);
    set_optional("nextRetryAt", c.next_retry_at, json::as_time);
    set_optional("connectionNotice", c.connection_notice, json::as_text);
    set("syncPaused", c.sync_paused, json::as_flag);
    set("recentFontErrors", c.recent_font_errors, read_errors);
    set("remoteFontIds", c.remote_font_ids, read_id_map);
    set_optional("launchAtLogin", c.launch_at_login, json::as_flag);
    set_optional("changeCursor", c.change_cursor, json::as_text);
    set_optional("pendingChangeCursor", c.pending_change_cursor, json::as_text);
    set("syncGraphics", c.sync_graphics, json::as_flag);
    set("skippedGraphicIds", c.skipped_graphic_ids, read_uuid_set);
    set("restoredGraphicIds", c.restored_graphic_ids, read_uuid_set);
    set("remoteGraphicCount", c.remote_graphic_count, json::as_count);
    set("recentGraphicErrors", c.recent_graphic_errors, read_errors);
    set("syncProjects", c.sync_projects, json::as_flag);
    set("savedProjectCount", c.saved_project_count, json::as_count);
    set("recentProjectErrors", c.recent_project_errors, read_errors);

    // Defaults that are looked up anew at every read until the record is saved.
    if (!has_installation_id) c.installation_id = util::new_uuid_v4();
    if (!has_device_name) c.device_name = default_device_name();
    return c;
}

}  // namespace

// The text has no fold mark, because it is made from the record alone and has no link to a journal
// on disk.
util::Result<std::string> config_to_text(const AppConfig& config) { return json::state_text(config_value(config)); }

// Parses the text only: no journal is replayed. Text without an `installationId` yields a
// different id at each call.
util::Result<AppConfig> config_from_text(std::string_view text) {
    return json::read<AppConfig>(text, read_config_value);
}

// ---- the store ------------------------------------------------------------------------------

namespace {

const char* const kDataDirUnavailable = "The app data directory is unavailable.";

std::mutex& state_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may still lock it at exit
    return *m;
}

// Whether there is no file at all. Any other failure to read the metadata (a loop of links, an
// I/O error) is not a missing file: writing defaults then would throw away the user's state.
bool file_missing(const fs::path& path) {
    // stat follows links, so a link whose target is gone counts as missing, as does a path that
    // runs through something other than a folder. A loop of links gives ELOOP and is therefore not
    // missing.
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Journals whose write or flush failed: their lines may not be on the disk even when they read
// back, so none may stay until a save folds it away.
struct Unsettled {
    std::mutex mutex;
    std::set<fs::path> journals;
};

// Made on first use and left allocated, for the same reason as the mutex in state_mutex.
Unsettled& unsettled() {
    static auto* u = new Unsettled;
    return *u;
}

// append_journal_line turns the mark on after a failed write or flush, write_folding turns it off
// once the journal is gone, and journal_may_stay consults it. Entries are matched by path and not
// by file identity, so callers have to build the path the same way.
void set_unsettled(const fs::path& journal, bool on) {
    std::lock_guard lock(unsettled().mutex);
    if (on) unsettled().journals.insert(journal);
    else unsettled().journals.erase(journal);
}

// The generation a journal's first line names when it is a header; any other line (an older
// journal's first note, a torn header) names none.
std::optional<std::string> header_generation(std::string_view line) {
    // Two layers come back: the outer one is empty when the line is not readable JSON of this
    // shape, the inner one when the object has no `journal` member. Both mean "no header" to the
    // callers.
    auto generation = json::read<std::optional<std::string>>(line, [](const json::Field& root) {
        return json::Object(root).optional("journal", json::as_uuid);
    });
    return generation ? *generation : std::nullopt;
}

// A fresh UUID for each new journal keeps a mark taken from an earlier journal at the same path
// from matching this one, so its size cannot hide new lines.
std::string header_line() { return json::request_body(Ordered{{"journal", util::new_uuid_v4()}}) + '\n'; }

// The longest header line: a first line longer than this is no header.
constexpr std::size_t HEADER_BYTES_MAX = 128;

// The mark of the journal at `path` as it is now, when it has a header and its bytes are on the
// disk; nothing when it is missing, has no header or cannot be flushed.
std::optional<FoldedJournal> journal_mark(const fs::path& path) {
    // O_NOFOLLOW together with the regular-file test below means a link, folder or device at this
    // path gets no mark.
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char head[HEADER_BYTES_MAX];
    // Reads from offset 0, and at most HEADER_BYTES_MAX bytes, so the cost does not grow with the
    // journal. A file without a newline in those bytes has no usable header.
    const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
    if (got <= 0) return std::nullopt;
    const std::string_view text(head, static_cast<std::size_t>(got));
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto generation = header_generation(text.substr(0, end));
    if (!generation) return std::nullopt;
    // Only the process that saw a write or flush of the journal fail knows it did: a journal that
    // a power cut brings back shorter than its mark would have the notes appended after it
    // skipped. So no mark covers bytes not flushed here; without one the journal is read whole.
    if (util::flush_data(fd.get()) != 0 && !util::flush_unsupported(errno)) return std::nullopt;
    // The size was taken before the flush, so the bytes it counts were already in the file when
    // the flush began. A line appended afterwards lies past the mark and is still replayed.
    return FoldedJournal{std::move(*generation), static_cast<std::uint64_t>(st.st_size)};
}

// The "foldedJournal" member of a state file's root (absent or null: none). Throws
// util::json::ReadError when it is there but not a mark.
std::optional<FoldedJournal> read_folded_journal(const json::Object& root) {
    return root.optional("foldedJournal", [](const json::Field& f) {
        json::Object o(f);
        return FoldedJournal{json::as_uuid(o.require("generation")), json::as_count(o.require("size"))};
    });
}

// A state file or journal that could not be written: the file, and the system's reason. Every
// writer's text names the file through here, so a failing disk says where it fails.
struct SaveFailure {
    fs::path file;
    std::string reason;
};

std::string failure_text(const SaveFailure& failure) {
    return fmt::format("Could not save {}: {}", failure.file.string(), failure.reason);
}

// Turns the structured failure into one sentence for callers that pass it on. load_config_unlocked
// uses the structured form instead, because it puts the reason into a sentence of its own.
util::Status<> named(util::Status<SaveFailure> status) {
    if (!status) return util::err(failure_text(status.error()));
    return {};
}

// Declared ahead because write_folding_journal and write_folding call these before their
// definitions.
util::Status<SaveFailure> write_text(const fs::path& target, std::string_view text, FolderFlush folder);
util::Result<std::optional<FoldedJournal>, SaveFailure> write_folding(const fs::path& target, Ordered state,
                                                                     const fs::path& journal, FolderFlush folder);

}  // namespace

// Appends `line` as given, so the caller supplies the final newline; a text of several lines works
// as well. Success means the bytes were flushed, or that the file system does not support
// flushing. The size and last byte are looked at before the write, so two calls must not run at
// once on the same journal.
util::Status<> append_journal_line(const fs::path& path, std::string_view line) {
    const fs::path folder = path.parent_path();
    auto failed = [&](std::string reason) { return util::err(failure_text({path, std::move(reason)})); };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed(util::os_error_text(ec));
    bool created = false;
    // Opening without O_CREAT first tells an existing journal from one made here, which decides
    // about the folder flush at the end. The second open uses O_EXCL, so a file that appears in
    // between gives an error and is not mistaken for a new one. Reading is allowed because the
    // last byte is inspected.
    int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0 && errno == ENOENT) {
        raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        created = raw >= 0;
    }
    if (raw < 0) return failed(util::last_os_error_text());
    util::Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(util::last_os_error_text());
    // Starts as a newline so that an empty file needs no separator. If an earlier write was torn,
    // the last byte is something else, and a newline goes in front of the new text. The torn piece
    // then forms a line of its own, which the replay passes over, and does not spoil the new one.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return failed(util::last_os_error_text());
    std::string text;
    // The test is on size, not on `created`, so a journal that exists but is empty gets its header
    // too.
    if (st.st_size == 0) text = header_line();
    if (last != '\n') text += '\n';
    text += line;
    // One write: a kill leaves the whole line or none of it.
    if (!util::write_all(fd.get(), text) || (util::flush_data(fd.get()) != 0 && !util::flush_unsupported(errno))) {
        // The reason is taken first, since the calls after it could overwrite errno.
        std::string reason = util::last_os_error_text();
        set_unsettled(path, true);
        return failed(std::move(reason));
    }
    // Flushing a file does not make its name in the folder durable, so a power cut could lose a
    // new journal whole. The scope is then told, so that it does not still owe this folder a
    // flush.
    if (created) {
        flush_folder(folder);
        if (FolderFlushes* scope = FolderFlushes::current()) scope->flushed(folder);
    }
    return {};
}

// Calls `apply` for each complete line, without its newline, and drops bytes after the last
// newline as a torn write. A missing journal counts as having no lines. The views point into a
// local buffer, so `apply` has to copy what it keeps.
util::Status<> for_each_journal_line(const fs::path& path, const std::function<void(std::string_view)>& apply,
                                     const std::optional<FoldedJournal>& folded) {
    if (file_missing(path)) return {};
    auto bytes = util::read_whole_file(path);
    if (!bytes) return util::err(bytes.error());
    std::string_view rest = *bytes;
    // Without a header the first line is treated as an ordinary note and the mark is ignored, so
    // the journal is applied from its start.
    if (const std::size_t end = rest.find('\n'); end != std::string_view::npos) {
        if (auto generation = header_generation(rest.substr(0, end))) {
            // What a state file already holds is never applied over it again.
            std::size_t skip = end + 1;
            // The clamp keeps the skip between the end of the header and the end of the file. With
            // a header ending at byte 60 and a file of 420 bytes, a mark of 300 skips to 300, one
            // of 10 skips to 60, and one of 500 skips everything. A mark of another generation
            // skips the header only.
            if (folded && folded->generation == *generation)
                skip = static_cast<std::size_t>(std::clamp<std::uint64_t>(folded->size, skip, rest.size()));
            rest.remove_prefix(skip);
        }
    }
    // A line is removed from `rest` only after `apply` has seen it, and the loop ends when no
    // newline is left.
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
        apply(rest.substr(0, end));
    return {};
}

// The public form of write_folding, with the failure turned into text that names the file
// concerned.
util::Result<std::optional<FoldedJournal>> write_folding_journal(const fs::path& target, Ordered state,
                                                                 const fs::path& journal, FolderFlush folder) {
    auto folded = write_folding(target, std::move(state), journal, folder);
    if (!folded) return util::err(failure_text(folded.error()));
    return std::move(folded).value();
}

namespace {

// Writes the state with a mark of the journal it replaces, then removes that journal. The caller
// must have applied the journal to `state` already and must keep others from appending meanwhile,
// since lines missing from the state are lost with the file. The mark covers a stop between the
// two steps: both files then remain, and the next load skips what the state already holds.
util::Result<std::optional<FoldedJournal>, SaveFailure> write_folding(const fs::path& target, Ordered state,
                                                                     const fs::path& journal, FolderFlush folder) {
    struct stat st {};
    // lstat looks at the name itself, so a link at the journal's path counts as present and the
    // link, not its target, is removed below.
    const bool folds = ::lstat(journal.c_str(), &st) == 0;
    std::optional<FoldedJournal> mark = folds ? journal_mark(journal) : std::nullopt;
    if (mark) state["foldedJournal"] = Ordered{{"generation", mark->generation}, {"size", mark->size}};
    auto text = json::state_text(state);
    if (!text) return util::err(SaveFailure{target, text.error()});
    // The new state must be durable before its journal goes: a power cut would otherwise leave
    // the old state with nothing to replay.
    if (auto written = write_text(target, *text, folds ? FolderFlush::Now : folder); !written)
        return util::err(std::move(written).error());
    const bool removed = folds && ::unlink(journal.c_str()) == 0;
    // The errno read here is still the one from unlink. ENOENT means the journal has already gone,
    // which is the wanted outcome; any other reason is reported against the journal, although the
    // new state is already in place.
    if (folds && !removed && errno != ENOENT) return util::err(SaveFailure{journal, util::last_os_error_text()});
    // Reached once no journal is left at the path, so a past failed write no longer matters. A
    // failed removal returns above and leaves the record standing.
    set_unsettled(journal, false);
    // Nothing was removed by this call, so the folder has no removal to flush.
    if (!removed) return mark;
    // An unflushed removal could bring the journal back after a power cut, with lines this save
    // dropped.
    if (FolderFlushes* scope = FolderFlushes::current()) scope->owe(journal.parent_path());
    else flush_folder(journal.parent_path());
    return mark;
}

// Tells whether a journal can be left for later: it must have had no failed write, and be either
// absent or smaller than JOURNAL_KEPT_BYTES. If its size cannot be read for another reason, the
// answer is no, which leads save_due to a save.
bool journal_may_stay(const fs::path& path) {
    {
        // The inner block releases the lock before the file system is asked.
        std::lock_guard lock(unsettled().mutex);
        if (unsettled().journals.contains(path)) return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return static_cast<std::uintmax_t>(st.st_size) < JOURNAL_KEPT_BYTES;
}

}  // namespace

namespace {

// The folder is looked up at each call, so a change of the environment variable takes effect on
// the next one.
util::Result<fs::path> in_data_dir(std::string_view name) {
    auto dir = app_data_dir();
    if (!dir) return util::err(dir.error());
    return *dir / name;
}

}  // namespace

util::Result<fs::path> JournaledState::state_path() const { return in_data_dir(state); }

util::Result<fs::path> JournaledState::journal_path() const { return in_data_dir(journal); }

// `read` runs inside json::read, so an error it throws becomes the returned failure. Its own
// result leaves through whatever the callback captured. Mark and state come from the same parsed
// text and so belong to the same save.
util::Result<std::optional<FoldedJournal>> JournaledState::read_marked(
    std::string_view text, const std::function<void(const json::Field&)>& read) {
    return json::read<std::optional<FoldedJournal>>(text, [&](const json::Field& root) {
        read(root);
        return read_folded_journal(json::Object(root));
    });
}

// `mark` must come from the state that `apply` changes: an older mark repeats lines already
// applied, and none at all replays the whole journal.
util::Status<> JournaledState::replay_after(const std::optional<FoldedJournal>& mark,
                                            const std::function<void(std::string_view)>& apply) const {
    auto path = journal_path();
    if (!path) return util::err(path.error());
    return for_each_journal_line(*path, apply, mark);
}

// Each line in `lines` needs its own final newline: replay drops an unfinished last line.
util::Status<> JournaledState::note(std::string_view lines) const {
    auto path = journal_path();
    if (!path) return util::err(path.error());
    return append_journal_line(*path, lines);
}

// Takes the value by copy because the fold mark is added to it. The journal's path is built from
// the target's folder, which gives the same path as journal_path and so finds the entry that a
// failed note left in `unsettled`.
util::Result<std::optional<FoldedJournal>> JournaledState::save(Ordered value, FolderFlush folder) const {
    auto target = state_path();
    if (!target) return util::err(target.error());
    return write_folding_journal(*target, std::move(value), target->parent_path() / journal, folder);
}

// With `noted` false, a save is due when the state changed or a journal is waiting to be folded.
// With `noted` true, `changed` is not looked at: the save is skipped only if the journal may stay
// and the stored files read back as the wanted state. That read is the costly part, so it runs
// last. Without a data folder the answer is true, and the save then reports the error.
bool JournaledState::save_due(bool changed, bool noted, const std::function<bool()>& stored_reads_as) const {
    auto path = journal_path();
    if (!path) return true;
    if (!noted) return changed || !file_missing(*path);
    return !(journal_may_stay(*path) && stored_reads_as());
}

namespace {

// config.json and the uploads noted since it was last saved.
constexpr JournaledState CONFIG_FILES{"config.json", "uploaded-fonts.journal"};

// One journal line. The device id is kept beside the hash so that uploads noted under an earlier
// pairing can be told apart.
struct NotedUpload {
    std::string device_id;
    std::string sha256;
};

// Applies the noted uploads of the stored device, each as one upload (note_upload); lines that do
// not read (torn) are passed over.
util::Status<> apply_noted_uploads(Stored<AppConfig>& stored) {
    AppConfig& config = stored.state;
    return CONFIG_FILES.replay(stored, [&](std::string_view line) {
        auto noted = json::read<NotedUpload>(line, [](const json::Field& root) {
            json::Object o(root);
            return NotedUpload{json::as_text(o.require("deviceId")), json::as_text(o.require("sha256"))};
        });
        // A record without a device id equals no noted id, so after clear_connection the remaining
        // lines have no effect.
        if (!noted || config.device_id != noted->device_id) return;
        config.selected_local_font_hashes.erase(noted->sha256);
        // The count rises only when the hash is new to the set, so replaying a line twice is
        // harmless: from 5, the first pass gives 6 and the second leaves 6.
        if (config.remote_font_hashes.insert(noted->sha256).second) ++config.remote_font_count;
    });
}

// Returns the file and reason separately, so load_config_unlocked can use its own wording for a
// first write. The flush is requested at once and is not left to an enclosing scope.
util::Status<SaveFailure> save_config_in(const fs::path& dir, const AppConfig& config) {
    // The saved record holds the noted uploads (it was loaded with them); kept, they would come
    // back after a later save dropped them.
    auto saved = write_folding(dir / CONFIG_FILES.state, config_value(config), dir / CONFIG_FILES.journal,
                               FolderFlush::Now);
    if (!saved) return util::err(std::move(saved).error());
    return {};
}

}  // namespace

// Names the folder without creating it. An environment value that is not valid UTF-8 is passed
// over as if it were unset.
util::Result<fs::path> app_data_dir() {
    if (const char* v = std::getenv("CDV_DESKTOP_DATA_DIR"); v != nullptr && util::utf8::valid(v)) {
        return fs::path(v);
    }
    auto data_home = platform::xdg_data_home();
    if (!data_home) return util::err(kDataDirUnavailable);
    return *data_home / product::DATA_FOLDER;
}

namespace {
// Atomic, because a test may set it while other threads are taking the lock. Null means no hook.
std::atomic<test_hooks::LockWaitFn> g_lock_wait{nullptr};
}  // namespace

// Tries first so that the hook runs only when this thread found the lock taken. All StateLock
// objects share one mutex and it is not recursive, so a thread that holds it must use the
// `_unlocked` functions and not read_config, note_upload or fold_noted_uploads.
void StateLock::lock() {
    if (state_mutex().try_lock()) return;
    if (test_hooks::LockWaitFn waiting = g_lock_wait.load()) waiting();
    state_mutex().lock();
}
void StateLock::unlock() { state_mutex().unlock(); }
bool StateLock::try_lock() { return state_mutex().try_lock(); }

// Needs STATE_LOCK, because it may write the first config.json and because the file and its
// journal must be read as one state.
util::Result<AppConfig> load_config_unlocked() {
    auto dir = app_data_dir();
    if (!dir) return util::err(dir.error());
    fs::path path = *dir / CONFIG_FILES.state;
    // A journal found without its config.json is not replayed; saving the fresh record removes it.
    // Returning `fresh` also hands the caller the same installation id that was just stored.
    if (file_missing(path)) {
        // The first write into the data folder: the message says what the user can do about it.
        AppConfig fresh = AppConfig::make_default();
        if (auto saved = save_config_in(*dir, fresh); !saved)
            return util::err(fmt::format("Could not create {}: {}. Make sure the folder {} can be written and its disk "
                                         "has free space, or set CDV_DESKTOP_DATA_DIR to a folder that can be.",
                                         path.string(), saved.error().reason, dir->string()));
        return fresh;
    }
    // A start ends with these sentences, so they say what the user can do.
    const auto or_move_away = [](std::string_view fix) {
        return fmt::format("{} or move it away (a new one with default settings is made), then start {} again.", fix,
                           product::NAME);
    };
    auto bytes = util::read_whole_file(path);
    if (!bytes)
        return util::err(fmt::format("Could not read {}: {}. {}", path.string(), bytes.error(),
                                     or_move_away("Make it a file this user can read")));
    auto stored = CONFIG_FILES.read_text<AppConfig>(*bytes, read_config_value);
    if (!stored)
        return util::err(fmt::format("Could not parse {}: {}. {}", path.string(), stored.error(),
                                     or_move_away("Correct the file")));
    // A journal that cannot be read fails the load. If the record were returned without those
    // uploads, the next save would remove the journal and lose them.
    if (auto noted = apply_noted_uploads(*stored); !noted)
        return util::err(fmt::format("Could not read {}: {}", (*dir / CONFIG_FILES.journal).string(), noted.error()));
    return std::move(stored->state);
}

// The record should come from load_config_unlocked under the same hold of STATE_LOCK. Otherwise an
// upload noted in between is missing from it and disappears with the journal.
util::Status<> save_config_unlocked(const AppConfig& config) {
    auto dir = app_data_dir();
    if (!dir) return util::err(dir.error());
    return named(save_config_in(*dir, config));
}

// The lock is released on return, so this suits looking at the settings. Code that changes and
// saves them has to hold the lock from its load to its save.
util::Result<AppConfig> read_config() {
    std::lock_guard lock(STATE_LOCK);
    return load_config_unlocked();
}

// Records one finished upload with a journal append and leaves config.json alone; later loads
// apply the line. If the device id is no longer the stored one by then, the line is ignored.
util::Status<> note_upload(const std::string& device_id, const std::string& sha256) {
    Ordered value = Ordered::object();
    value["deviceId"] = device_id;
    value["sha256"] = sha256;
    std::string line = json::request_body(value) + '\n';
    // Under the lock, so that no save folds the journal away between its load and this line.
    std::lock_guard lock(STATE_LOCK);
    return CONFIG_FILES.note(line);
}

// Loading applies the noted lines and saving removes the journal, so the pair folds it. Both run
// under one hold of the lock. With no journal it returns early and config.json is neither read nor
// created.
util::Status<> fold_noted_uploads() {
    std::lock_guard lock(STATE_LOCK);
    auto dir = app_data_dir();
    if (!dir) return util::err(dir.error());
    if (file_missing(*dir / CONFIG_FILES.journal)) return {};
    auto config = load_config_unlocked();
    if (!config) return util::err(std::move(config).error());
    return save_config_unlocked(*config);
}

namespace {

// The name atomic_write_text gives its temporary file: "<stem>.<uuid>.tmp", the UUID as
// util::new_uuid_v4 writes it.
bool is_state_temporary_name(std::string_view name) {
    // For "config.", a 36-character UUID and ".tmp", the size is 7 + 36 + 4 = 47 and `at` is 47 -
    // 4 - 36 = 7, so the dot is expected at index 6. The minimum of 42 characters leaves room for
    // a stem of one character and keeps `at - 1` in range.
    constexpr std::string_view end = ".tmp";
    constexpr std::size_t uuid_size = 36;
    if (!name.ends_with(end) || name.size() < 1 + 1 + uuid_size + end.size()) return false;
    const std::size_t at = name.size() - end.size() - uuid_size;
    const std::string_view uuid = name.substr(at, uuid_size);
    // Comparing the parsed UUID with the text itself accepts only the spelling that parse_uuid
    // returns, so a name with another form of UUID is left alone.
    return name[at - 1] == '.' && util::parse_uuid(uuid) == uuid;
}

}  // namespace

// Removes temporary files that a stopped write left behind. The age limit matters because a write
// still in progress uses the same kind of name.
util::Result<std::size_t> sweep_state_temporaries(util::TimePoint modified_before) {
    auto dir = app_data_dir();
    if (!dir) return util::err(dir.error());
    // Fractions are rounded down, so 100.9 seconds becomes 100 and the cutoff is not later than
    // the caller asked.
    const auto cutoff = std::chrono::floor<std::chrono::seconds>(modified_before).time_since_epoch().count();
    util::Fd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT) return std::size_t{0};
    // Stays empty when the folder could not be opened, so that failure and a failed sweep share
    // the one error return below.
    std::optional<std::size_t> swept;
    if (fd) {
        auto ours = [](std::string_view name, const struct stat&) { return is_state_temporary_name(name); };
        swept = util::sweep_folder(std::move(fd), cutoff, ours, [](int, const char*) {});  // the top level only
    }
    if (!swept) return util::err(fmt::format("Could not read {}: {}", dir->string(), util::last_os_error_text()));
    return *swept;
}

// The text is made before the target is touched, so a value that cannot be turned into text leaves
// the old file as it was. No journal is looked at or removed here.
util::Status<> atomic_json_write(const fs::path& target, const nlohmann::ordered_json& value, FolderFlush folder) {
    auto text = json::state_text(value);
    if (!text) return util::err(failure_text({target, text.error()}));
    return atomic_write_text(target, *text, folder);
}

namespace {
// The innermost open scope of this thread. Being per thread, it keeps one thread's scope from
// collecting another's flushes.
thread_local FolderFlushes* t_folder_flushes = nullptr;
}  // namespace

void flush_folder(const fs::path& folder) {
    util::flush_folder(folder);
}

// Makes this the current scope and remembers the one around it. Scopes therefore have to end in
// reverse order, on the thread that opened them.
FolderFlushes::FolderFlushes() : outer_(t_folder_flushes) { t_folder_flushes = this; }

FolderFlushes::~FolderFlushes() {
    // The outer scope becomes current again first. An inner scope then passes its debts outward,
    // and the outermost one flushes them with the result ignored, as a destructor has no way to
    // return it.
    t_folder_flushes = outer_;
    if (outer_ != nullptr) owed_.hand_to(outer_->owed_);
    else (void)owed_.flush();
}

FolderFlushes* FolderFlushes::current() { return t_folder_flushes; }

void FolderFlushes::owe(const fs::path& folder) { owed_.owe(folder); }

// The call climbs through the outer scopes because any of them may owe the same folder, and one
// flush settles it for all.
void FolderFlushes::flushed(const fs::path& folder) {
    owed_.forget(folder);
    if (outer_ != nullptr) outer_->flushed(folder);
}

void FolderFlushes::flushed(const util::FolderId& folder) {
    owed_.forget(folder);
    if (outer_ != nullptr) outer_->flushed(folder);
}

// Flushes a list kept apart from the scopes, then tells the current scope which folders were done
// so that it need not repeat them. The result counts those folders.
std::size_t flush_owed(util::OwedFlushes& owed) {
    FolderFlushes* scope = FolderFlushes::current();
    const std::vector<util::FolderId> flushed = owed.flush();
    if (scope != nullptr)
        for (const util::FolderId& folder : flushed) scope->flushed(folder);
    return flushed.size();
}

util::Status<> atomic_write_text(const fs::path& target, std::string_view text, FolderFlush folder) {
    return named(write_text(target, text, folder));
}

namespace {

// Writes the complete text under a temporary name and renames it over the target, so a reader
// finds the old text or the new one. The folder is flushed afterwards, because the rename is not
// durable until then.
util::Status<SaveFailure> write_text(const fs::path& target, std::string_view text, FolderFlush folder) {
    fs::path parent = target.parent_path();
    util::WriteOptions options;
    // "config.json" becomes "config.<uuid>.tmp". is_state_temporary_name recognises this pattern,
    // so a change here must be made there too, or leftovers are no longer swept.
    options.temporary = fs::path(target.filename()).replace_extension(util::new_uuid_v4() + ".tmp").native();
    options.mode = 0600;
    options.keep_on = [](int) { return true; };  // a failed rename leaves the complete file beside the target
    if (auto written = util::write_file(target, text, std::move(options)); !written)
        return util::err(SaveFailure{target, written.error().text()});
    FolderFlushes* scope = FolderFlushes::current();
    // Deferring needs both the request and an open scope; with ByScopeEnd but no scope, the flush
    // happens right away.
    if (folder == FolderFlush::ByScopeEnd && scope != nullptr) {
        scope->owe(parent);
        return {};
    }
    flush_folder(parent);
    // An earlier write in this scope may already owe this folder; the flush just made covers it.
    if (scope != nullptr) scope->flushed(parent);
    return {};
}

}  // namespace

// ---- the installed-fonts manifest ------------------------------------------------------------

namespace {

// Reads both the items of the saved list and single journal lines, so the two share one format,
// the one managed_font_value writes.
ManagedFont read_managed_font(const json::Field& f) {
    json::Object o(f);
    ManagedFont m;
    m.font_id = json::as_uuid(o.require("fontId"));
    m.sha256 = json::as_text(o.require("sha256"));
    m.file_name = json::as_text(o.require("fileName"));
    m.path = fs::path(json::as_text(o.require("path")));
    m.size_bytes = json::as_count(o.require("sizeBytes"));
    m.installed_at = json::as_time(o.require("installedAt"));
    return m;
}

// JSON text is UTF-8 while a path can hold any bytes, so a path that does not fit is refused
// before anything is written.
util::Result<Ordered> managed_font_value(const ManagedFont& m) {
    if (!util::utf8::valid(m.path.native())) return util::err("path contains invalid UTF-8 characters");
    Ordered o = Ordered::object();
    o["fontId"] = m.font_id;
    o["sha256"] = m.sha256;
    o["fileName"] = m.file_name;
    o["path"] = m.path.native();
    o["sizeBytes"] = m.size_bytes;
    o["installedAt"] = util::format_rfc3339(m.installed_at);
    return o;
}

// Applies the journal's complete lines that the saved list does not hold to it; a line that does
// not read (torn by a power cut) is passed over.
util::Status<> apply_journal(Stored<std::vector<ManagedFont>>& stored) {
    return MANIFEST_FILES.replay(stored, [&](std::string_view line) {
        auto entry = json::read<ManagedFont>(line, read_managed_font);
        if (!entry) return;
        // Removing entries with the same hash before adding makes the latest line win and keeps a
        // repeated replay from producing duplicates. The replaced entry moves to the end of the
        // list.
        std::erase_if(stored.state, [&](const ManagedFont& m) { return m.sha256 == entry->sha256; });
        stored.state.push_back(std::move(entry).value());
    });
}

}  // namespace

// A missing manifest is an empty list and no file is created. The journal is still replayed, then
// without a mark, so fonts noted before the first save are found.
util::Result<std::vector<ManagedFont>> load_manifest() {
    auto path = MANIFEST_FILES.state_path();
    if (!path) return util::err(path.error());
    Stored<std::vector<ManagedFont>> stored;
    if (!file_missing(*path)) {
        auto bytes = util::read_whole_file(*path);
        if (!bytes) return util::err(bytes.error());
        auto saved = MANIFEST_FILES.read_text<std::vector<ManagedFont>>(*bytes, [](const json::Field& root) {
            std::vector<ManagedFont> out;
            const json::Object o(root);
            // An absent `installed` key gives an empty list, but one malformed entry fails the
            // whole load.
            if (auto installed = o.get("installed")) {
                for (const auto& item : json::as_array(*installed)) out.push_back(read_managed_font(item));
            }
            return out;
        });
        if (!saved) return util::err(std::move(saved).error());
        stored = std::move(saved).value();
    }
    if (auto noted = apply_journal(stored); !noted) return util::err(std::move(noted).error());
    return std::move(stored.state);
}

// The list replaces the saved one and the journal goes with it, so it should start from
// load_manifest. One entry with an unusable path stops the save before any file is touched.
util::Status<> save_manifest(const std::vector<ManagedFont>& installed) {
    Ordered list = Ordered::array();
    for (const auto& m : installed) {
        auto value = managed_font_value(m);
        if (!value) return util::err(std::move(value).error());
        list.push_back(std::move(value).value());
    }
    Ordered doc = Ordered::object();
    doc["installed"] = std::move(list);
    // The saved list holds every noted entry it should; a journal left behind would bring back
    // entries this save dropped.
    auto saved = MANIFEST_FILES.save(std::move(doc));
    if (!saved) return util::err(std::move(saved).error());
    return {};
}

// Adds or replaces one entry through the journal without rewriting the list. No lock is taken here
// or in load_manifest and save_manifest, so callers have to keep these from overlapping.
util::Status<> note_managed_font(const ManagedFont& entry) {
    auto value = managed_font_value(entry);
    if (!value) return util::err(std::move(value).error());
    return MANIFEST_FILES.note(json::request_body(*value) + '\n');
}

namespace test_hooks {

FlushFn set_flush_for_tests(FlushFn flush) { return util::test_hooks::set_flush_for_tests(flush); }

// Returns the hook that was set before, so a test can put it back.
LockWaitFn set_state_lock_wait_for_tests(LockWaitFn waiting) { return g_lock_wait.exchange(waiting); }

}  // namespace test_hooks

}  // namespace config
