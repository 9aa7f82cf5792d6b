/*
 * Places and deletes files so that a target in use becomes a wait instead of a plain failure, and
 * keeps the waiting operations in a JSON list. write_atomically stages bytes beside the target and
 * renames them; when the target is locked the staged file stays, for a PendingWrite passed to
 * enqueue. Reading or saving the list also refreshes the in-memory targets behind
 * is_pending_target. Sweeps delete old temporary files except those the list names. Loading,
 * changing and saving the list is not one locked step here, so callers must not overlap.
 */
#include "sync/deferred.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/folders.h"
#include "store/config.h"
#include "store/logging.h"
#include "sync/gate.h"
#include "sync/watcher.h"
#include "util/files.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/utf8.h"
#include "util/uuid.h"
#include "util/walk.h"

namespace fs = std::filesystem;
namespace json = util::json;
using Ordered = nlohmann::ordered_json;

namespace deferred {

// ---- file operations -------------------------------------------------------------------------

namespace {

// A null pointer means the real system call. The rename and unlink hooks replace the call, while
// the rename_noreplace hook can only refuse it: when it returns 0 the real rename still runs.
struct Ops {
    std::atomic<int (*)(const char*, const char*)> rename{nullptr};
    std::atomic<int (*)(const char*)> unlink{nullptr};
    std::atomic<int (*)(const char*, const char*)> rename_noreplace{nullptr};
};

Ops& ops() {
    static auto* o = new Ops;  // never destroyed
    return *o;
}

// Leaves errno as the system call or hook set it. Callers copy it at once, because building a
// message may change it.
int do_rename(const fs::path& from, const fs::path& to) {
    auto hook = ops().rename.load();
    return hook != nullptr ? hook(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// A refusal is turned into -1 with errno set, just as the system call reports one, so the caller
// needs a single error path.
int do_rename_noreplace(const fs::path& from, const fs::path& to) {
    if (const int refused = create_only_rename_refused(from, to); refused != 0) {
        errno = refused;
        return -1;
    }
    return util::rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int do_unlink(const fs::path& path) {
    auto hook = ops().unlink.load();
    return hook != nullptr ? hook(path.c_str()) : ::unlink(path.c_str());
}

// Looks at the name itself, so a dangling link counts as existing. Any lstat failure reads as
// absent; the in-use test is then skipped and the operation itself reports the problem.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool never_in_use(const fs::path&) { return false; }

// EPERM and EACCES are here too, so a denied permission is treated as a wait just like a busy
// file.
bool in_use_error(int err) { return err == EPERM || err == EACCES || err == EBUSY || err == ETXTBSY; }

// A path ending in "/" has an empty filename, so the whole path is named instead. Bytes that are
// not UTF-8 are replaced to keep the message valid text.
std::string locked_message(const fs::path& path) {
    const std::string name = path.filename().native();
    return fmt::format("Waiting for {} to be closed.", util::utf8::lossy(name.empty() ? path.native() : name));
}

namespace {
constexpr std::string_view TEMPORARY_MARK = ".cdv-";
constexpr std::string_view TEMPORARY_END = ".tmp";
constexpr std::size_t RANDOM_DIGITS = 8;
constexpr std::size_t MAX_NAME_BYTES = 255;
// What the name around the part taken from the file name adds: ".", the mark, the digits, the end.
constexpr std::size_t TEMPORARY_FRAME = 1 + TEMPORARY_MARK.size() + RANDOM_DIGITS + TEMPORARY_END.size();
}  // namespace

// For "a.svg" this gives a name like ".a.svg.cdv-1a2b3c4d.tmp". The frame takes 1 + 5 + 8 + 4 = 18
// bytes, so at most 237 bytes of a long name are kept and the result fits in 255.
std::string temporary_name_for(std::string_view name) {
    // Such names all share "file", and only the random digits tell their temporary files apart.
    if (name.empty() || !util::utf8::valid(name)) name = "file";
    // The first 8 characters of a hyphenated UUID are its first 8 hexadecimal digits.
    return fmt::format(".{}{}{}{}", util::utf8::prefix(name, MAX_NAME_BYTES - TEMPORARY_FRAME), TEMPORARY_MARK,
                       util::new_uuid_v4().substr(0, RANDOM_DIGITS), TEMPORARY_END);
}

// Decides which files a sweep may delete, so it accepts only the exact shape temporary_name_for
// makes; change the two together. At least one byte must stand between the leading dot and the
// mark, hence `<=`.
bool is_temporary_name(std::string_view name) {
    if (name.size() <= TEMPORARY_FRAME || name.size() > MAX_NAME_BYTES || name.front() != '.' ||
        !name.ends_with(TEMPORARY_END))
        return false;
    // The last 17 bytes: mark, digits and end. In ".a.svg.cdv-1a2b3c4d.tmp" that is
    // ".cdv-1a2b3c4d.tmp", whatever the file name before it contains.
    std::string_view tail = name.substr(name.size() - (TEMPORARY_FRAME - 1));
    if (!tail.starts_with(TEMPORARY_MARK)) return false;
    std::string_view digits = tail.substr(TEMPORARY_MARK.size(), RANDOM_DIGITS);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stays in the target's folder because a rename cannot cross file systems. Each call draws new
// digits, so a caller must keep the result instead of asking again.
fs::path temporary_path_for(const fs::path& target) {
    return target.parent_path() / temporary_name_for(target.filename().native());
}

// Stages the bytes under a name chosen here, then moves them over the target, so a reader finds
// the old content or the new and not a mixture.
util::Status<WriteError> write_atomically(const fs::path& target, std::string_view bytes, const InUseTest& in_use) {
    const fs::path temp = temporary_path_for(target);
    util::WriteOptions options;
    options.temporary = temp.filename().native();
    options.commit = util::Commit::Stage;
    if (auto written = util::write_file(target, bytes, std::move(options)); !written) {
        const util::WriteError& e = written.error();
        // When the folder is the problem, the text is passed on alone, without blaming the target
        // file.
        if (e.step == util::WriteStep::Folder) return util::err(WriteError::failed(e.text()));
        return util::err(WriteError::failed(fmt::format("Could not write {}: {}", target.string(), e.text())));
    }

    auto moved = move_into_place(temp, target, in_use);
    if (moved) return {};
    WriteError e = std::move(moved).error();
    // After a final failure the staged bytes have no further use and are deleted. After a lock
    // they stay, and e.staged hands them to the caller, who must queue or delete them.
    if (!e.is_locked()) {
        (void)::unlink(temp.c_str());
        return util::err(std::move(e));
    }
    e.staged = temp;
    return util::err(std::move(e));
}

util::Status<WriteError> move_into_place(const fs::path& staged, const fs::path& destination, const InUseTest& in_use) {
    // The test is asked only about a destination that exists, and an empty function means there is
    // none to ask. The rename can still report a lock afterwards.
    if (exists_no_follow(destination) && in_use && in_use(destination)) {
        return util::err(WriteError::locked(locked_message(destination)));
    }
    // Noted before the rename, since the watcher thread could otherwise see the event before it
    // knows whose it is.
    watcher::note_own_write(destination);
    if (do_rename(staged, destination) == 0) return {};
    const int err = errno;
    if (in_use_error(err)) return util::err(WriteError::locked(locked_message(destination)));
    return util::err(WriteError::failed(
        fmt::format("Could not replace {}: {}", destination.string(), util::os_error_text(err))));
}

// Returns 0 to go ahead, else the error number. A hook that refuses must set errno, because its
// own return value is not passed on.
int create_only_rename_refused(const fs::path& from, const fs::path& to) {
    auto hook = ops().rename_noreplace.load();
    return hook != nullptr && hook(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

// Gives true when the file was placed and false when the destination already exists. In the second
// case nothing is replaced and the staged file is still there for the caller to deal with. No
// in-use test is needed, as no existing file is touched.
util::Result<bool, WriteError> move_into_place_new(const fs::path& staged, const fs::path& destination) {
    watcher::note_own_write(destination);
    if (do_rename_noreplace(staged, destination) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    if (in_use_error(err)) return util::err(WriteError::locked(locked_message(destination)));
    return util::err(WriteError::failed(
        fmt::format("Could not move {} into place: {}", destination.string(), util::os_error_text(err))));
}

// Gives true for a deletion and false when the file was already gone, so repeating a removal is no
// error. Only the locked error invites another attempt.
util::Result<bool, WriteError> remove_file(const fs::path& path, const InUseTest& in_use) {
    if (exists_no_follow(path) && in_use && in_use(path)) return util::err(WriteError::locked(locked_message(path)));
    watcher::note_own_write(path);
    if (do_unlink(path) == 0) return true;
    const int err = errno;
    if (err == ENOENT) return false;
    if (in_use_error(err)) return util::err(WriteError::locked(locked_message(path)));
    return util::err(
        WriteError::failed(fmt::format("Could not remove {}: {}", path.string(), util::os_error_text(err))));
}

// ---- pending writes: the record and its file -------------------------------------------------

const fs::path& target_of(const PendingOperation& operation) {
    if (const auto* r = std::get_if<Replace>(&operation)) return r->destination;
    return std::get<Remove>(operation).path;
}

// Builds the record in memory only; it waits on the disk once enqueue has saved it. The first
// attempt falls due FIRST_RETRY_SECONDS after `now`, and no attempt has been counted yet.
PendingWrite PendingWrite::new_write(std::string adapter, PendingOperation operation,
                                     std::optional<std::string> item_id, std::string sha256, std::string file_name,
                                     std::uint64_t size_bytes, std::string message, util::TimePoint now) {
    PendingWrite w;
    w.adapter = std::move(adapter);
    w.operation = std::move(operation);
    w.item_id = std::move(item_id);
    w.sha256 = std::move(sha256);
    w.file_name = std::move(file_name);
    w.size_bytes = size_bytes;
    w.attempts = 0;
    w.deferred_at = now;
    w.next_attempt_at = now + std::chrono::seconds(FIRST_RETRY_SECONDS);
    w.message = std::move(message);
    return w;
}

namespace {

// The type texts and keys must match those read_operation accepts, or a saved list can no longer
// be read.
Ordered operation_value(const PendingOperation& operation) {
    Ordered o = Ordered::object();
    if (const auto* r = std::get_if<Replace>(&operation)) {
        o["type"] = "replace";
        o["staged"] = r->staged.native();
        o["destination"] = r->destination.native();
    } else {
        o["type"] = "remove";
        o["path"] = std::get<Remove>(operation).path.native();
    }
    return o;
}

Ordered pending_value(const std::vector<PendingWrite>& list) {
    Ordered out = Ordered::array();
    for (const PendingWrite& w : list) {
        Ordered o = Ordered::object();
        o["adapter"] = w.adapter;
        o["operation"] = operation_value(w.operation);
        // A missing id is written as null instead of being left out; read_pending_write treats it
        // as optional.
        o["itemId"] = w.item_id ? Ordered(*w.item_id) : Ordered(nullptr);
        o["sha256"] = w.sha256;
        o["fileName"] = w.file_name;
        o["sizeBytes"] = w.size_bytes;
        o["attempts"] = w.attempts;
        o["deferredAt"] = util::format_rfc3339(w.deferred_at);
        o["nextAttemptAt"] = util::format_rfc3339(w.next_attempt_at);
        o["message"] = w.message;
        out.push_back(std::move(o));
    }
    return out;
}

PendingOperation read_operation(const json::Field& f) {
    json::Object o(f);
    const std::string type = json::as_text(o.require("type"));
    if (type == "replace") {
        return Replace{fs::path(json::as_text(o.require("staged"))), fs::path(json::as_text(o.require("destination")))};
    }
    if (type == "remove") return Remove{fs::path(json::as_text(o.require("path")))};
    // fail ends the reading here, which is why no value is returned after it.
    o.require("type").fail(fmt::format("unknown variant `{}`, expected `replace` or `remove`", type));
}

// Every key but itemId is required. An entry that cannot be read fails the whole list instead of
// being dropped, so a later save cannot lose it unnoticed.
PendingWrite read_pending_write(const json::Field& f) {
    json::Object o(f);
    PendingWrite w;
    w.adapter = json::as_text(o.require("adapter"));
    w.operation = read_operation(o.require("operation"));
    w.item_id = o.optional("itemId", json::as_uuid);
    w.sha256 = json::as_text(o.require("sha256"));
    w.file_name = json::as_text(o.require("fileName"));
    w.size_bytes = json::as_count(o.require("sizeBytes"));
    w.attempts = json::as_count32(o.require("attempts"));
    w.deferred_at = json::as_time(o.require("deferredAt"));
    w.next_attempt_at = json::as_time(o.require("nextAttemptAt"));
    w.message = json::as_text(o.require("message"));
    return w;
}

util::Result<fs::path> pending_file() {
    auto dir = config::app_data_dir();
    if (!dir) return util::err(dir.error());
    return *dir / "pending-writes.json";
}

}  // namespace

util::Result<std::string> pending_to_text(const std::vector<PendingWrite>& list) {
    return json::state_text(pending_value(list));
}

util::Result<std::vector<PendingWrite>> pending_from_text(std::string_view text) {
    return json::read<std::vector<PendingWrite>>(text, [](const json::Field& root) {
        std::vector<PendingWrite> out;
        for (const auto& item : json::as_array(root)) out.push_back(read_pending_write(item));
        return out;
    });
}

util::Result<std::vector<PendingWrite>> load_pending() {
    auto path = pending_file();
    if (!path) return util::err(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        // Only a file that is not there reads as an empty list: any other failure (a permission, an
        // I/O error) would let the next save throw the waiting entries away.
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<PendingWrite>{};
        return util::err(util::last_os_error_text());
    }
    auto text = util::read_whole_file(*path);
    if (!text) return util::err(text.error());
    auto list = pending_from_text(*text);
    if (!list) return list;
    // Fills the in-memory targets from the file, which is how they return after a restart.
    remember_targets(*list);
    return list;
}

// The targets in memory change only after the file was written, so a failed save leaves the
// earlier set in force.
util::Status<> save_pending(const std::vector<PendingWrite>& list) {
    auto path = pending_file();
    if (!path) return util::err(path.error());
    if (auto saved = config::atomic_json_write(*path, pending_value(list)); !saved) return saved;
    remember_targets(list);
    return {};
}

// Keeps one entry per target, the newest. An unreadable list stops here with an error, before it
// could be overwritten by a shorter one.
util::Status<> enqueue(std::vector<PendingWrite> entries) {
    if (entries.empty()) return {};
    auto loaded = load_pending();
    if (!loaded) return util::err(loaded.error());
    std::vector<PendingWrite> list = std::move(loaded).value();
    for (PendingWrite& entry : entries) {
        logging::info("deferred", fmt::format("A file is in use; waiting to write {} ({}).", entry.file_name,
                                              entry.adapter));
        // Also finds entries added earlier in this same call, since each is appended before the
        // next is looked up. Two writes to one target in `entries` therefore end as one.
        auto old = std::find_if(list.begin(), list.end(),
                                [&](const PendingWrite& w) { return w.target() == entry.target(); });
        if (old != list.end()) {
            // Keeps the time the target began to wait: with 10:00 in the list and 10:05 in the new
            // entry, 10:00 stays. Attempts and the next attempt come from the new entry.
            entry.deferred_at = std::min(entry.deferred_at, old->deferred_at);
            if (const auto* old_replace = std::get_if<Replace>(&old->operation)) {
                // The old staged file is dropped when a removal or a different replacement takes
                // over. If the same replacement is queued again, the new entry still needs that
                // file, so it must survive.
                const auto* new_replace = std::get_if<Replace>(&entry.operation);
                // A hidden staged file: the watcher ignores it, so its deletion is not announced.
                if (new_replace == nullptr || !(*new_replace == *old_replace)) (void)::unlink(old_replace->staged.c_str());
            }
            list.erase(old);
        }
        list.push_back(std::move(entry));
    }
    return save_pending(list);
}

// An empty list and an unreadable one both give no time, so the caller cannot tell them apart
// here.
std::optional<util::TimePoint> next_attempt_at() {
    auto list = load_pending();
    if (!list || list->empty()) return std::nullopt;
    auto earliest = std::min_element(list->begin(), list->end(), [](const PendingWrite& a, const PendingWrite& b) {
        return a.next_attempt_at < b.next_attempt_at;
    });
    return earliest->next_attempt_at;
}

// ---- pending targets -------------------------------------------------------------------------

namespace {

// Targets are grouped by the path of the list file they came from, so lists in different data
// folders do not mix.
struct Targets {
    std::mutex mutex;
    std::map<fs::path, std::set<fs::path>> by_file;
};

Targets& targets() {
    static auto* t = new Targets;  // never destroyed: the watcher thread asks until exit
    return *t;
}

}  // namespace

// Puts a whole new set in place of the old, so targets that no longer wait disappear without being
// removed one by one.
void PendingTargets::replace(const fs::path& file, std::set<fs::path> set) {
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    t.by_file[file] = std::move(set);
}

// Compares the path as given: links and ".." are not resolved, so the caller must use the spelling
// under which the write was queued.
bool PendingTargets::contains(const fs::path& file, const fs::path& target) const {
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    auto it = t.by_file.find(file);
    return it != t.by_file.end() && it->second.count(target) > 0;
}

void PendingTargets::reset_for_tests() {
    Targets& t = targets();
    std::lock_guard lock(t.mutex);
    t.by_file.clear();
}

// Without a data folder there is no key to store the set under, so the call does nothing.
void remember_targets(const std::vector<PendingWrite>& list) {
    auto file = pending_file();
    if (!file) return;
    std::set<fs::path> set;
    for (const PendingWrite& w : list) set.insert(w.target());
    PENDING_TARGETS.replace(*file, std::move(set));
}

// Answers from memory without reading the list file. Until that list has been loaded or saved in
// this run, the answer is false.
bool is_pending_target(const fs::path& path) {
    auto file = pending_file();
    return file && PENDING_TARGETS.contains(*file, path);
}

// ---- views -----------------------------------------------------------------------------------

std::vector<PendingWriteView> pending_views(std::vector<PendingWrite> list) {
    std::vector<PendingWriteView> views;
    views.reserve(list.size());
    for (PendingWrite& w : list) {
        PendingWriteView v;
        v.adapter = std::move(w.adapter);
        v.operation = std::holds_alternative<Replace>(w.operation) ? "replace" : "remove";
        v.file_name = std::move(w.file_name);
        // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so the view
        // shows a readable form. It is not meant for opening the file.
        v.path = util::utf8::lossy(target_of(w.operation).native());
        v.waiting_since = w.deferred_at;
        v.attempts = w.attempts;
        v.next_attempt_at = w.next_attempt_at;
        v.message = std::move(w.message);
        views.push_back(std::move(v));
    }
    return views;
}

// The keys differ from the stored record: deferredAt appears as waitingSince, and the staged file
// is not mentioned.
nlohmann::ordered_json to_json(const PendingWriteView& v) {
    Ordered o = Ordered::object();
    o["adapter"] = v.adapter;
    o["operation"] = v.operation;
    o["fileName"] = v.file_name;
    o["path"] = v.path;
    o["waitingSince"] = util::format_rfc3339(v.waiting_since);
    o["attempts"] = v.attempts;
    o["nextAttemptAt"] = util::format_rfc3339(v.next_attempt_at);
    o["message"] = v.message;
    return o;
}

// ---- leftover temporary files ----------------------------------------------------------------

namespace {

// Deep enough for any collection or project folder, low enough that the open folders stay few.
constexpr int MAX_SWEEP_DEPTH = 32;

// Identifies a file whatever path leads to it. The inode number alone is not enough, as it is
// unique only within one device.
struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

// One pass over the written folders. `keep` and the cutoff must be set before the first call of
// folder(), and `removed` adds up over all calls.
struct Sweep {
    std::set<FileId> keep;
    std::int64_t cutoff_seconds;  // files modified before this second are leftovers
    std::size_t removed = 0;

    // Takes ownership of the open folder, deletes the leftovers in it and calls itself for
    // subfolders through `deeper`.
    void folder(util::Fd dir, bool subfolders, int depth) {
        // Both conditions are needed: the name alone would also match a staged file that a pending
        // write still waits to move.
        auto ours = [&](std::string_view name, const struct stat& st) {
            return is_temporary_name(name) && !keep.contains(FileId{st.st_dev, st.st_ino});
        };
        auto deeper = [&](int parent, const char* name) {
            // The starting folder has depth 0, so folders down to depth 32 are swept and anything
            // below is left alone.
            if (!subfolders || depth >= MAX_SWEEP_DEPTH) return;
            // Opened relative to its parent and without following links, so a linked folder cannot
            // lead the sweep outside the tree.
            util::Fd child(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) folder(std::move(child), subfolders, depth + 1);
        };
        // A folder that cannot be swept counts as 0 and the sweep goes on with the others.
        const std::size_t here = util::sweep_folder(std::move(dir), cutoff_seconds, ours, deeper).value_or(0);
        removed += here;
    }
};

}  // namespace

// A folder the platform cannot name is left out. Fonts are placed directly in their folder, so
// only graphics and projects are swept with subfolders.
std::vector<WrittenFolder> written_folders() {
    std::vector<WrittenFolder> out;
    if (auto fonts = platform::user_font_dir()) out.push_back({*fonts, false});
    if (auto graphics = platform::graphics_dir()) out.push_back({*graphics, true});
    if (auto projects = platform::projects_dir()) out.push_back({*projects, true});
    return out;
}

util::Result<std::size_t> sweep_temporary_files(const std::vector<WrittenFolder>& folders, util::TimePoint now) {
    auto pending = load_pending();
    // Without the list there is no telling which staged files are still needed, so nothing is
    // deleted.
    if (!pending) return util::err(pending.error());
    Sweep sweep;
    for (const PendingWrite& w : *pending) {
        struct stat st {};
        // A staged file that is already gone has no identity to protect and is passed over.
        if (const auto* r = std::get_if<Replace>(&w.operation); r && ::lstat(r->staged.c_str(), &st) == 0)
            sweep.keep.insert(FileId{st.st_dev, st.st_ino});
    }
    // Rounded down so that a doubtful file is kept: a cutoff of 100.9 s becomes 100, and a file
    // modified in second 100 is not yet a leftover.
    const auto cutoff = std::chrono::floor<std::chrono::seconds>(now - LEFTOVER_AGE);
    sweep.cutoff_seconds = cutoff.time_since_epoch().count();
    for (const WrittenFolder& f : folders) {
        // A trailing "/" would make the open follow a link.
        fs::path path = f.path;
        while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
        // A folder that is missing, or is itself a link, fails to open and is skipped without an
        // error.
        util::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) sweep.folder(std::move(dir), f.subfolders, 0);
    }
    return sweep.removed;
}

namespace {
using SweepClock = std::chrono::steady_clock;
struct LastSweep {
    std::mutex mutex;
    std::optional<SweepClock::time_point> at;
};
LastSweep& last_sweep() {
    static auto* last = new LastSweep;  // never destroyed: the worker may sweep until exit
    return *last;
}
}  // namespace

void sweep_leftovers_when_due() {
    LastSweep* last = &last_sweep();
    std::lock_guard lock(last->mutex);
    // The steady clock does not follow changes of the system time, so setting the clock neither
    // blocks a sweep nor hastens it.
    if (last->at && SweepClock::now() - *last->at < LEFTOVER_AGE) return;
    // The gate is held until the function returns, which keeps other work that needs it from
    // running beside the sweep. If it is taken, the call gives up without waiting and without
    // setting the time, so the next call tries again.
    auto gate = sync_engine::SyncGate::try_take();
    if (!gate) return;
    // Set before the sweep runs, so one that fails also waits a full LEFTOVER_AGE before it is
    // tried again.
    last->at = SweepClock::now();
    auto report = [](const util::Result<std::size_t>& swept) {
        if (!swept) {
            logging::warn("deferred", fmt::format("Leftover temporary files were kept: {}", swept.error()));
        } else if (*swept > 0) {
            logging::info("deferred", fmt::format("Removed {} leftover temporary file(s).", *swept));
        }
    };
    // One reading of the clock serves both sweeps, so they apply the same age limit.
    const util::TimePoint now = util::now_utc();
    report(sweep_temporary_files(written_folders(), now));
    // The data folder's own: what killed state writes left.
    report(config::sweep_state_temporaries(now - LEFTOVER_AGE));
}

// ---- test seams ------------------------------------------------------------------------------

namespace test_hooks {

// Makes the next sweep_leftovers_when_due count as the first, so a test need not wait for the age
// to pass.
void forget_last_sweep() {
    std::lock_guard lock(last_sweep().mutex);
    last_sweep().at.reset();
}

// Returns the earlier hooks so that a test can put them back; a null rename or unlink entry
// restores the system call. The hooks are exchanged one after another, so file work on another
// thread could meet a mixture of old and new.
FileOps set_file_ops_for_tests(FileOps next) {
    FileOps previous;
    previous.rename = ops().rename.exchange(next.rename);
    previous.unlink = ops().unlink.exchange(next.unlink);
    previous.fsync = util::test_hooks::set_flush_for_tests(next.fsync);
    previous.rename_noreplace = ops().rename_noreplace.exchange(next.rename_noreplace);
    return previous;
}

}  // namespace test_hooks

}  // namespace deferred
