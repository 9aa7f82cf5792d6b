#pragma once
// config.json: the per-computer state (config::AppConfig), its process-wide lock, the atomic JSON
// writer used for every state file, and the installed-fonts manifest (managed-fonts.json).
//
// Every operation returns a plain message text on failure. Reads always go to the file; a change
// goes through config::mutate_config, which saves only when the record changed.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/product.h"
#include "util/result.h"
#include "util/time.h"

namespace util::json {
class Field;
class Object;
}

namespace config {

// ---- the record -----------------------------------------------------------------------------

inline constexpr std::uint64_t DEFAULT_MAX_FONT_FILE_BYTES = 52428800;  // 50 MiB

// The account's plan limits as last sent by the server.
struct FontEntitlements {
    std::string tier = "free";
    std::uint64_t max_fonts = 0;
    std::uint64_t max_desktop_devices = 0;
    std::uint64_t max_font_file_bytes = DEFAULT_MAX_FONT_FILE_BYTES;
    std::uint64_t storage_mb = 500;  // "storageMB"; "storageMb" is read as the same field
    bool operator==(const FontEntitlements&) const = default;
};

// Plan limits inside config.json or a server reply: all five keys required; "storageMb" reads as
// "storageMB", and an object with both is refused. Throws util::json::ReadError (use inside
// util::json::read).
FontEntitlements read_entitlements(const util::json::Field& f);

// Availability of one kind of synced material ("fonts", "graphics", "projects", ...).
struct SyncAdapter {
    std::string kind;
    bool available = false;
    std::optional<std::string> reason_unavailable;
    bool operator==(const SyncAdapter&) const = default;
};

enum class FontOperation { Upload, Install, Remove };
// "upload", "install", "remove": the JSON form.
std::string_view operation_text(FontOperation op);
// "Upload", "Install", "Remove": the name in diagnostic text.
std::string_view operation_display_name(FontOperation op);

// One recent per-file problem of fonts, graphics or saved projects.
struct FontError {
    FontOperation operation = FontOperation::Upload;
    std::string file_name;
    std::string message;
    util::TimePoint occurred_at{};
    bool operator==(const FontError&) const = default;
};

// An open pairing request. Its claim secret lives in the credential store, never here.
struct PendingPairing {
    std::string pairing_id;  // UUID text
    std::string code;
    std::string verification_url;
    util::TimePoint expires_at{};
    bool operator==(const PendingPairing&) const = default;
};

// The rows used when config.json has no "adapters" key.
std::vector<SyncAdapter> default_adapters();

// The record of config.json. Field order is the key order of the file. UUIDs are lower-case
// hyphenated texts; sets are kept sorted (byte order, which is also UUID order).
// A value built with AppConfig{} has an empty installation id and device name: use
// AppConfig::make_default() for the real default record.
struct AppConfig {
    std::string installation_id;                         // installationId
    std::optional<std::string> device_id;                // deviceId
    std::string device_name;                             // deviceName
    std::string server_url = std::string(product::builtin_server_url());  // serverUrl
    bool auto_sync = true;                               // autoSync
    std::set<std::string> selected_local_font_hashes;    // selectedLocalFontHashes
    bool sync_all_fonts = false;                         // syncAllFonts
    std::set<std::string> excluded_local_font_hashes;    // excludedLocalFontHashes
    std::set<std::string> favorite_local_font_hashes;    // favoriteLocalFontHashes
    std::set<std::string> remote_font_hashes;            // remoteFontHashes
    std::optional<util::TimePoint> last_sync_at;         // lastSyncAt
    std::optional<std::string> last_error;               // lastError
    std::uint64_t remote_font_count = 0;                 // remoteFontCount
    FontEntitlements entitlements;                       // entitlements
    std::vector<SyncAdapter> adapters = default_adapters();  // adapters
    std::optional<PendingPairing> pending_pairing;       // pendingPairing
    std::uint32_t sync_failures = 0;                     // syncFailures
    std::optional<util::TimePoint> next_retry_at;        // nextRetryAt
    std::optional<std::string> connection_notice;        // connectionNotice
    bool sync_paused = false;                            // syncPaused
    std::vector<FontError> recent_font_errors;           // recentFontErrors (newest first, <= 25)
    std::map<std::string, std::string> remote_font_ids; // remoteFontIds: SHA-256 -> font UUID
    std::optional<bool> launch_at_login;                 // launchAtLogin (absent: never chosen)
    std::optional<std::string> change_cursor;            // changeCursor
    std::optional<std::string> pending_change_cursor;    // pendingChangeCursor
    bool sync_graphics = true;                           // syncGraphics
    std::set<std::string> skipped_graphic_ids;           // skippedGraphicIds (UUIDs)
    // restoredGraphicIds (UUIDs): skipped ids the user asked back, until a graphics run has
    // forgotten any of them it still tracked as deleted here.
    std::set<std::string> restored_graphic_ids;
    std::uint64_t remote_graphic_count = 0;              // remoteGraphicCount
    std::vector<FontError> recent_graphic_errors;        // recentGraphicErrors
    bool sync_projects = true;                           // syncProjects
    std::uint64_t saved_project_count = 0;               // savedProjectCount
    std::vector<FontError> recent_project_errors;        // recentProjectErrors

    // The default record: a new random installation id and the computer's name, looked up anew
    // at every call.
    static AppConfig make_default();

    // Whether the local font with this SHA-256 is to be uploaded.
    bool wants_upload(std::string_view sha256) const;
    // Forgets the connection to the account; `notice` becomes connectionNotice.
    void clear_connection(std::optional<std::string> notice);

    bool operator==(const AppConfig&) const = default;
};

// Most recent per-file problems kept in each list.
inline constexpr std::size_t MAX_RECENT_ERRORS = 25;

// Folds one run's problems into a recent-problem list: drops entries older than 7 days and those
// whose (operation, file name) is resolved or has a new problem, appends `new_errors`, sorts
// newest first (stable) and keeps 25.
void merge_font_errors(std::vector<FontError>& stored,
                       const std::vector<std::pair<FontOperation, std::string>>& resolved,
                       std::vector<FontError> new_errors, util::TimePoint now);

// The text of config.json and back (pretty, all 32 keys, null for absent, no final newline). A
// save that folds the uploads journal in adds its mark (FoldedJournal) as a last key.
util::Result<std::string> config_to_text(const AppConfig& config);
util::Result<AppConfig> config_from_text(std::string_view text);

// The default computer name from its candidates, in order: a host name that is valid UTF-8 and not
// blank; the COMPUTERNAME value; the HOSTNAME value (each when valid UTF-8, even empty);
// "Cindral computer".
std::string choose_device_name(const std::optional<std::string>& host_name,
                               const std::optional<std::string>& computername_env,
                               const std::optional<std::string>& hostname_env);
// choose_device_name with gethostname() and the environment.
std::string default_device_name();

// ---- the store ------------------------------------------------------------------------------

// The data folder: $CDV_DESKTOP_DATA_DIR when set and valid UTF-8 (used as given, not created),
// else the XDG data home + "com.Cindral.CDV-Desktop". Error: "The app data directory is
// unavailable.".
util::Result<std::filesystem::path> app_data_dir();

// The process-wide lock of config.json: holding it is the right to read, or to read, change and
// write, the file. Not re-entrant. Never hold it across a network or credential-store call.
// Use it as a mutex: std::lock_guard lock(config::STATE_LOCK);
struct StateLock {
    void lock();
    void unlock();
    bool try_lock();
};
inline constinit StateLock STATE_LOCK{};  // stateless handle; the mutex behind it is never destroyed

// The caller holds STATE_LOCK. A missing config.json is created with the default record. The
// uploads noted since the last save (note_upload) are applied to the record read.
util::Result<AppConfig> load_config_unlocked();
// The caller holds STATE_LOCK, and `config` comes from a load made under the same hold: the save
// folds the noted uploads away, so they must be in the record saved.
util::Status<> save_config_unlocked(const AppConfig& config);

// Takes STATE_LOCK, loads, releases.
util::Result<AppConfig> read_config();

// Notes that the service accepted the font with this SHA-256 from device `device_id`: one line
// appended to uploaded-fonts.journal beside config.json and flushed to disk before it returns, so
// no kill or power cut after it sends the font again, and no upload rewrites config.json. Each
// load applies the lines of the stored device id as one upload each (the hash leaves
// selectedLocalFontHashes and joins remoteFontHashes, remoteFontCount + 1 when it is new); each
// save folds the journal away. A torn last line is ignored when read. Takes STATE_LOCK.
util::Status<> note_upload(const std::string& device_id, const std::string& sha256);
// Saves config.json when uploads are noted, which folds them into it. Takes STATE_LOCK.
util::Status<> fold_noted_uploads();

// Deletes the leftovers of state writes that a kill or a failed rename left in the data folder:
// regular files named "<stem>.<uuid>.tmp" (atomic_write_text's temporaries) at its top level, last
// modified before `modified_before`, so no write under way loses its file. No other name goes; a
// link is neither followed nor deleted, though the data folder itself is opened as the writers open
// it, through a link when it is one. Answers how many went; a missing data folder has none, one
// that cannot be read is the error.
util::Result<std::size_t> sweep_state_temporaries(util::TimePoint modified_before);

// Takes STATE_LOCK, loads, calls `change` once on the loaded record, saves when the record
// changed, releases, and returns what `change` returned. When loading fails, `change` is not
// called; when saving fails, its result is dropped and the save's text returned. An exception
// from `change` releases the lock, saves nothing and propagates.
// `change` must not make network or credential-store calls nor take STATE_LOCK again.
template <class F>
auto mutate_config(F&& change) -> util::Result<std::invoke_result_t<F, AppConfig&>> {
    using R = std::invoke_result_t<F, AppConfig&>;
    std::lock_guard lock(STATE_LOCK);
    auto loaded = load_config_unlocked();
    if (!loaded) return util::err(std::move(loaded).error());
    AppConfig& config = loaded.value();
    const AppConfig before = config;
    if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(change), config);
        if (!(config == before)) {
            if (auto saved = save_config_unlocked(config); !saved) return util::err(std::move(saved).error());
        }
        return {};
    } else {
        R result = std::invoke(std::forward<F>(change), config);
        if (!(config == before)) {
            if (auto saved = save_config_unlocked(config); !saved) return util::err(std::move(saved).error());
        }
        return result;
    }
}

// When the folder of a replaced file is flushed, which makes the rename itself durable: at once,
// or, for a file written inside a FolderFlushes scope on the same thread, by the time the scope
// ends (at once outside one).
enum class FolderFlush { Now, ByScopeEnd };

// Writes `value` as pretty JSON to `target`, replacing it atomically: parent folders created,
// a temporary file "<stem>.<uuid>.tmp" beside it with mode 0600, written, flushed to disk, renamed
// over the target, then the folder flushed as `folder` says. Any failure (a failed flush of the
// file included) returns "Could not save {target}: {reason}" and leaves the target as it was; the
// temporary file may remain.
util::Status<> atomic_json_write(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                                 FolderFlush folder = FolderFlush::Now);
// The same for text already in its final form.
util::Status<> atomic_write_text(const std::filesystem::path& target, std::string_view text,
                                 FolderFlush folder = FolderFlush::Now);

// Every journal starts with a header line naming its generation, a fresh UUID, written with the
// first line when the file is made. A state file that folds a journal in records that generation
// and the journal's size at the fold ("foldedJournal"): when a kill or a power cut comes between
// the state's rename and the journal's removal, a load skips what the state already holds and
// applies only the lines appended after it, so no replay undoes what the fold dropped. A journal
// without a header (an older version's, or one whose first write a power cut cut short) is read
// whole, as before.
struct FoldedJournal {
    std::string generation;
    std::uint64_t size = 0;
    bool operator==(const FoldedJournal&) const = default;
};

// Appends `line` (ending in a newline) to the journal at `path` in one write and flushes it to
// disk, with its folder when this made the file (inside a FolderFlushes scope the scope is told);
// a new or empty journal gets its header in the same write. After a torn last line (a full disk,
// a power cut) the line starts on a new one, so only the torn one is lost when read. Every journal
// of the program is written this way. A failure reads "Could not save {path}: {reason}".
util::Status<> append_journal_line(const std::filesystem::path& path, std::string_view line);

// Calls `apply` with each complete line of the journal at `path`, without its newline, in order; a
// torn last line is left out, a missing journal has none, and the header is not a line. When the
// journal is the one `folded` names, only what was appended after that fold is read. The error is
// the read's text.
util::Status<> for_each_journal_line(const std::filesystem::path& path,
                                     const std::function<void(std::string_view)>& apply,
                                     const std::optional<FoldedJournal>& folded = std::nullopt);

// Writes `state` (a JSON object) over the state file `target` as atomic_write_text does, with the
// mark of the journal `journal` it folds in ("foldedJournal", when that journal has a header and
// a flush of it here succeeds: no mark covers bytes that may not be on the disk), then removes
// the journal. While the journal exists the folder is flushed at once, whatever
// `folder` says, so a power cut never leaves the old state without its journal; the removal is
// flushed too (owed to the FolderFlushes scope, else at once). A missing journal is no failure.
// Returns the mark written. A failure names the file it concerns, as atomic_write_text's does.
util::Result<std::optional<FoldedJournal>> write_folding_journal(const std::filesystem::path& target,
                                                                 nlohmann::ordered_json state,
                                                                 const std::filesystem::path& journal,
                                                                 FolderFlush folder = FolderFlush::Now);

// A journal under this size may stay beside its state file. A run whose state the file and the
// journal already read as leaves them so: rewriting the state would add nothing durable and cost
// flushes of the file and its folder. Loads replay the journal meanwhile; the next save folds it.
inline constexpr std::uintmax_t JOURNAL_KEPT_BYTES = 64 * 1024;

// A state file as read, with the mark of the journal it folded in.
template <class T>
struct Stored {
    T state{};
    std::optional<FoldedJournal> mark;  // how much of its journal the state already holds
};

// A state file in the data folder and the journal beside it, which its saves fold in: the one
// place that finds the two, hands the mark a state file carries to the reader of its journal, and
// decides whether a run saves. Every state file with a journal is one of these.
struct JournaledState {
    std::string_view state;    // the file names in the data folder
    std::string_view journal;

    // In the data folder (its error when it cannot be named).
    util::Result<std::filesystem::path> state_path() const;
    util::Result<std::filesystem::path> journal_path() const;

    // The state file's `text`: `read` (called on its root inside util::json::read, whose text a
    // failure is) gives the state, and the mark the file carries comes with it.
    template <class T, class Read>
    util::Result<Stored<T>> read_text(std::string_view text, Read&& read) const {
        Stored<T> stored;
        auto mark = read_marked(text, [&](const util::json::Field& root) { stored.state = read(root); });
        if (!mark) return util::err(std::move(mark).error());
        stored.mark = std::move(*mark);
        return stored;
    }
    // Calls `apply` with each line of the journal that `stored` does not hold already (as
    // for_each_journal_line does).
    template <class T>
    util::Status<> replay(const Stored<T>& stored, const std::function<void(std::string_view)>& apply) const {
        return replay_after(stored.mark, apply);
    }
    // Appends whole lines to the journal (append_journal_line).
    util::Status<> note(std::string_view lines) const;
    // Writes `value` over the state file and folds the journal in (write_folding_journal).
    util::Result<std::optional<FoldedJournal>> save(nlohmann::ordered_json value,
                                                    FolderFlush folder = FolderFlush::Now) const;

    // Whether a run saves its state, which folds the journal in, or leaves the state file and the
    // journal as they are: the one rule of every state file with a journal. `changed`: the run's
    // state differs from the one it loaded; `noted`: the run appended to the journal. A run that
    // noted nothing saves a change and folds a waiting journal, so the runs after it find the
    // state file alone. One that noted saves unless the journal may stay and `stored_reads_as`
    // finds that the state file with the journal already reads as the run's state. A journal may
    // stay while it is under JOURNAL_KEPT_BYTES and no write or flush of it failed in this process
    // since a save last folded it: lines that read back may still be missing from the disk then.
    // A data folder that cannot be named makes the save due, which then says so.
    bool save_due(bool changed, bool noted, const std::function<bool()>& stored_reads_as) const;
    // The same, where the stored state is what `load` gives, and reads as `state` when `same`
    // finds the two equal.
    template <class Load, class T, class Same = std::equal_to<>>
    bool save_due(bool changed, bool noted, Load&& load, const T& state, Same same = {}) const {
        return save_due(changed, noted, [&] {
            auto stored = load();
            return stored && same(*stored, state);
        });
    }

private:
    static util::Result<std::optional<FoldedJournal>> read_marked(
        std::string_view text, const std::function<void(const util::json::Field&)>& read);
    util::Status<> replay_after(const std::optional<FoldedJournal>& mark,
                                const std::function<void(std::string_view)>& apply) const;
};

// Flushes a folder, which makes the renames in it durable. A folder that cannot be flushed only
// weakens durability, so its failure is not the caller's.
void flush_folder(const std::filesystem::path& folder);

// A sync run's state files share one flush of their folder. Until a rename is flushed, a power
// cut may bring back the file it replaced: the state a kill just before that save leaves, which
// every run already handles, since each state file is written only after the files it describes
// are on disk. A folder flushed at once for any file inside the scope covers the renames before
// it; the end of the scope flushes the folders still owed. Scopes nest; each thread has its own.
class FolderFlushes {
public:
    FolderFlushes();
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    // Called by the writer: `folder` is owed (ByScopeEnd) or was just flushed (Now).
    void owe(const std::filesystem::path& folder);
    void flushed(const std::filesystem::path& folder);
    void flushed(const util::FolderId& folder);
    static FolderFlushes* current();

private:
    util::OwedFlushes owed_;
    FolderFlushes* outer_;
};

// Flushes each folder `owed` holds once and tells this thread's FolderFlushes scope, whose debts
// they cover: how a step's folder changes reach the disk before the note or save that relies on
// them (a file placed, moved or removed, a folder made). Returns how many folders it flushed.
std::size_t flush_owed(util::OwedFlushes& owed);

// ---- the installed-fonts manifest (managed-fonts.json) ---------------------------------------

// One font file the program installed.
struct ManagedFont {
    std::string font_id;  // UUID text
    std::string sha256;
    std::string file_name;
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    util::TimePoint installed_at{};
    bool operator==(const ManagedFont&) const = default;
};

// No lock of its own: its writers run under the sync flag. A missing file reads as empty. The
// entries noted since the last save follow the saved ones, each replacing those of its sha256.
util::Result<std::vector<ManagedFont>> load_manifest();
// Saves the whole list (flushed), then forgets the noted entries.
util::Status<> save_manifest(const std::vector<ManagedFont>& installed);
// The manifest and its journal.
inline constexpr JournaledState MANIFEST_FILES{"managed-fonts.json", "managed-fonts.journal"};
// Notes one entry in managed-fonts.journal beside the manifest: one appended line, flushed to
// disk, so a record made before a placement survives a kill or a power cut without a rewrite of
// the whole list per font. A torn last line is ignored when read.
util::Status<> note_managed_font(const ManagedFont& entry);

// ---- test seams -----------------------------------------------------------------------------

namespace test_hooks {
// Replaces fsync for every file writer (util::flush), their files and their folders (nullptr
// restores it). Returns the previous one.
using FlushFn = int (*)(int fd);
FlushFn set_flush_for_tests(FlushFn flush);
// Called by a thread that finds STATE_LOCK held, just before it waits for it (nullptr: nothing).
// Returns the previous one.
using LockWaitFn = void (*)();
LockWaitFn set_state_lock_wait_for_tests(LockWaitFn waiting);
}  // namespace test_hooks

}  // namespace config
