#pragma once
// Writes into folders that the user and other programs use: every write goes to a hidden
// temporary file beside the target and is renamed over it, so no reader sees half a file. A
// target that is in use (the rename or delete fails with EPERM, EACCES, EBUSY or ETXTBSY, or the
// caller's in-use test says so) answers Locked; a font write that meets it becomes a pending write
// in pending-writes.json, finished later by a retry pass.
//
// pending-writes.json is changed only under sync_engine::SYNCING (by enqueue in a sync run and by
// retry_due in a retry pass); readers read it without a lock, since it is replaced by rename.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace deferred {

// ---- writing ---------------------------------------------------------------------------------

// The failure of write_atomically, move_into_place and remove_file.
struct WriteError {
    enum class Kind { Failed, Locked };
    Kind kind = Kind::Failed;
    std::string message;
    // Locked from write_atomically only: the hidden temporary file holding the complete new
    // content, left on disk for a later retry.
    std::optional<std::filesystem::path> staged;

    static WriteError failed(std::string message) { return {Kind::Failed, std::move(message), std::nullopt}; }
    static WriteError locked(std::string message, std::optional<std::filesystem::path> staged = std::nullopt) {
        return {Kind::Locked, std::move(message), std::move(staged)};
    }
    bool is_locked() const { return kind == Kind::Locked; }
    bool operator==(const WriteError&) const = default;
};

// Whether the caller considers an existing file at this path to be in use. Consulted only for a
// destination that exists.
using InUseTest = std::function<bool(const std::filesystem::path&)>;

// The test of writers whose targets never wait (graphics, saved projects): always no.
bool never_in_use(const std::filesystem::path& path);

// "Waiting for {name} to be closed." with the path's last component (invalid UTF-8 replaced), or
// the whole path when it has none.
std::string locked_message(const std::filesystem::path& path);

// What a rename or deletion reports when another program holds the file.
bool in_use_error(int err);

// The program's hidden temporary name for a file called `name`: ".{name}.cdv-{8 hex digits}.tmp"
// ("file" when the name is empty or not UTF-8). A long name is cut at a code-point boundary so the
// whole fits in 255 bytes; the random digits keep cut names apart.
std::string temporary_name_for(std::string_view name);
// Whether a file name has the form temporary_name_for makes (cut or not).
bool is_temporary_name(std::string_view name);

// The hidden temporary path beside `target`, named by temporary_name_for.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes `bytes` to a hidden temporary file beside `target`, flushes
// it (a failed flush fails the write) and moves it over the target. Failed leaves no temporary
// file behind; Locked leaves it, named in `staged`.
util::Status<WriteError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                          const InUseTest& in_use);

// Renames `staged` over `destination` (recorded as an own write first). Locked never carries a
// staged path; the staged file stays on every failure.
util::Status<WriteError> move_into_place(const std::filesystem::path& staged, const std::filesystem::path& destination,
                                         const InUseTest& in_use);

// Renames `staged` to `destination` only while nothing is there (recorded as an own write first):
// false, with the staged file kept, when something is. Locked never carries a staged path.
util::Result<bool, WriteError> move_into_place_new(const std::filesystem::path& staged,
                                                   const std::filesystem::path& destination);

// What the test seam (FileOps::rename_noreplace) says just before a create-only rename: 0, or the
// errno the rename fails with. The font placement asks it too, so one seam serves both renames.
int create_only_rename_refused(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file (recorded as an own write first): true when one was deleted, false when there
// was none.
util::Result<bool, WriteError> remove_file(const std::filesystem::path& path, const InUseTest& in_use);

// ---- pending writes --------------------------------------------------------------------------

// Move the hidden `staged` file over `destination`.
struct Replace {
    std::filesystem::path staged;
    std::filesystem::path destination;
    bool operator==(const Replace&) const = default;
};
// Delete `path`.
struct Remove {
    std::filesystem::path path;
    bool operator==(const Remove&) const = default;
};
using PendingOperation = std::variant<Replace, Remove>;

// The user-visible file an operation concerns: the destination of a Replace, the path of a Remove.
const std::filesystem::path& target_of(const PendingOperation& operation);

// Seconds from queueing to the first retry.
inline constexpr int FIRST_RETRY_SECONDS = 5;

// One element of pending-writes.json.
struct PendingWrite {
    std::string adapter;                 // adapter kind that owns the write ("fonts")
    PendingOperation operation;
    std::optional<std::string> item_id;  // UUID text of the online item, when known
    std::string sha256;                  // of the content, 64 lower-case hex digits
    std::string file_name;               // as shown to the user
    std::uint64_t size_bytes = 0;
    std::uint32_t attempts = 0;          // failed retries so far; stops at UINT32_MAX
    util::TimePoint deferred_at{};       // first postponement of a write to this target
    util::TimePoint next_attempt_at{};   // next retry by time
    std::string message;                 // latest waiting or failure text

    // A new entry: attempts 0, deferredAt = now, nextAttemptAt = now + 5 s.
    static PendingWrite new_write(std::string adapter, PendingOperation operation, std::optional<std::string> item_id,
                                  std::string sha256, std::string file_name, std::uint64_t size_bytes,
                                  std::string message, util::TimePoint now);

    const std::filesystem::path& target() const { return target_of(operation); }
    bool operator==(const PendingWrite&) const = default;
};

// pending-writes.json as text and back (pretty, every key, itemId null when absent). Reading is
// strict: every key but itemId is required, a key twice or an unknown "type" is an error.
util::Result<std::string> pending_to_text(const std::vector<PendingWrite>& list);
util::Result<std::vector<PendingWrite>> pending_from_text(std::string_view text);

// The list of the data folder's pending-writes.json: empty when there is no file; the OS or JSON
// error text when it cannot be read. Remembers its targets after a successful read.
util::Result<std::vector<PendingWrite>> load_pending();
// Writes the list through config::atomic_json_write; remembers its targets after success.
util::Status<> save_pending(const std::vector<PendingWrite>& list);

// Queues the entries of one sync run. Each replaces the entry with the same target (keeping the
// earlier deferredAt; a replaced Replace's staged file is deleted unless the new entry uses the
// very same paths) and goes to the end of the list. An empty input touches nothing. The caller
// holds sync_engine::SYNCING.
util::Status<> enqueue(std::vector<PendingWrite> entries);

// The earliest nextAttemptAt, or nothing when the list is empty or cannot be read.
std::optional<util::TimePoint> next_attempt_at();

// The target sets of pending-writes files, by the file's full path, as last read or saved.
// Process-wide; the map behind this handle is never destroyed. Locked for one operation at a time.
class PendingTargets {
public:
    void replace(const std::filesystem::path& file, std::set<std::filesystem::path> targets);
    bool contains(const std::filesystem::path& file, const std::filesystem::path& target) const;
    void reset_for_tests();
};
inline constinit PendingTargets PENDING_TARGETS{};

// Stores the list's targets under the current data folder's pending-writes.json (nothing when the
// data folder is unavailable).
void remember_targets(const std::vector<PendingWrite>& list);
// Whether `path` is a target of the list last read or saved; never reads the file.
bool is_pending_target(const std::filesystem::path& path);

// The window's row for a pending write.
struct PendingWriteView {
    std::string adapter;
    std::string operation;  // "replace" or "remove"
    std::string file_name;
    std::string path;       // the target, invalid UTF-8 replaced by U+FFFD
    util::TimePoint waiting_since{};
    std::uint32_t attempts = 0;
    util::TimePoint next_attempt_at{};
    std::string message;
    bool operator==(const PendingWriteView&) const = default;
};
std::vector<PendingWriteView> pending_views(std::vector<PendingWrite> list);
// {"adapter", "operation", "fileName", "path", "waitingSince", "attempts", "nextAttemptAt", "message"}.
nlohmann::ordered_json to_json(const PendingWriteView& view);

// ---- retry pass ------------------------------------------------------------------------------

// The result of one retry pass.
struct RetryReport {
    std::vector<PendingWrite> completed;  // finished in this pass, in list order
    // Dropped, and a sync should plan the file afresh: the staged file is gone, or a font's
    // destination now holds a different file that someone else put there.
    std::vector<PendingWrite> missing;
    std::size_t remaining = 0;            // entries still waiting
};

// The wait after a failed retry, with `attempts` the new count: min(5 * 2^min(attempts, 16), 120) s.
std::chrono::seconds retry_delay(std::uint32_t attempts);

// What a retry pass needs of an entry's adapter.
struct RetryAdapter {
    InUseTest is_locked;
    std::function<util::Status<>(const PendingWrite&)> complete_deferred;
};
// The adapter of a kind, or nothing when no adapter has that name.
using AdapterLookup = std::function<std::optional<RetryAdapter>(std::string_view kind)>;

// The adapters of the program (adapters::find), as the retry pass needs them.
AdapterLookup adapter_lookup();

// Retries every entry due by time (nextAttemptAt <= now) or whose target is in `changed`, then
// saves the kept entries. The caller holds sync_engine::SYNCING. Errors: the list cannot be read
// (nothing tried, file untouched) or saved (the writes done stay done).
util::Result<RetryReport> retry_due(util::TimePoint now, const std::set<std::filesystem::path>& changed);
// retry_due with the adapters that `lookup` gives.
util::Result<RetryReport> retry_due_with(util::TimePoint now, const std::set<std::filesystem::path>& changed,
                                         const AdapterLookup& lookup);

// ---- leftover temporary files ----------------------------------------------------------------

// A folder the program writes into, and whether the folders below it are swept too.
struct WrittenFolder {
    std::filesystem::path path;
    bool subfolders = false;
};

// The folders the program writes into: the user font folder (itself only), the graphics folder and
// the saved-projects folder (with the folders below them). A folder that cannot be named is left out.
std::vector<WrittenFolder> written_folders();

// How old a temporary file must be before a sweep takes it for a leftover of a killed write.
inline constexpr std::chrono::hours LEFTOVER_AGE{1};

// Deletes the regular files named by is_temporary_name and last modified more than LEFTOVER_AGE
// before `now`, except the staged files that pending writes wait on. No link is followed, not even
// a folder given as a link. Answers how many went. Error (nothing deleted): the pending list cannot
// be read. The caller holds sync_engine::SYNCING.
util::Result<std::size_t> sweep_temporary_files(const std::vector<WrittenFolder>& folders, util::TimePoint now);

// For the worker's housekeeping (its first pass is at start-up): sweeps written_folders(), and the
// data folder with config::sweep_state_temporaries, when no sweep ran in this process for
// LEFTOVER_AGE, and only while no run holds SYNCING (else at the next call). Logs what it did.
void sweep_leftovers_when_due();

// ---- test seams ------------------------------------------------------------------------------

namespace test_hooks {
// The file operations of the writer; tests replace them to produce a target in use (tests run as
// root, where permission bits stop nothing). A null member keeps the real call.
struct FileOps {
    int (*rename)(const char* from, const char* to) = nullptr;
    int (*unlink)(const char* path) = nullptr;
    int (*fsync)(int fd) = nullptr;  // util::flush, shared with every file writer
    // Called just before every create-only rename (a waiting font's, a placement's), which then
    // goes ahead unless it returns -1 with errno set: a test can put a file there or fail it.
    int (*rename_noreplace)(const char* from, const char* to) = nullptr;
};
// Installs `ops` and returns the previous ones; FileOps{} restores the real calls.
FileOps set_file_ops_for_tests(FileOps ops);
// Forgets when this process last swept, so the next sweep_leftovers_when_due sweeps.
void forget_last_sweep();
}  // namespace test_hooks

}  // namespace deferred
