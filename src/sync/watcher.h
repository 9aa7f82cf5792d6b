#pragma once
// The file watcher: watches the adapters' folders (recursively, on inotify) and hands what changed
// to a callback on its own thread. Also the two small facilities every writer in a watched folder
// uses before the watcher exists: the own-write register (so the program's own writes do not
// trigger another sync) and the test for temporary and hidden names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/result.h"

namespace watcher {

using MonoTime = std::chrono::steady_clock::time_point;

// How long an own write hides its path from the watcher.
inline constexpr std::chrono::seconds OWN_WRITE_WINDOW{10};

// Paths the program is about to write, move into place or delete, each with the monotonic time of
// the latest such operation. Process-wide; the map behind this handle is never destroyed.
// Each call locks the map for one operation; no other lock is taken while it is held.
class OwnWriteRegister {
public:
    // Drops entries 10 s or older at `at` (a later time counts as age 0), then records `path` at
    // `at`, replacing an earlier time for the same path.
    void note(const std::filesystem::path& path, MonoTime at);
    // Whether `path` was recorded less than 10 s before `now` (a record later than now counts as
    // age 0).
    bool recent(const std::filesystem::path& path, MonoTime now) const;
    std::size_t size() const;
    // Forgets every entry (tests only).
    void reset_for_tests();
};
inline constinit OwnWriteRegister OWN_WRITES{};

// Records `path` as an own write now. Call it immediately before the write, move or deletion.
void note_own_write(const std::filesystem::path& path);
void note_own_write_at(const std::filesystem::path& path, MonoTime at);

// Whether the path names a temporary or hidden file: no last component, a last component that is
// not UTF-8, a name starting with "." or "~$", ending with "~", or ending (ASCII case-insensitive)
// with .tmp, .temp, .part, .partial, .crdownload, .download, .swp or .bak.
bool is_temporary_path(const std::filesystem::path& path);

// What one notification (or one root check) amounts to.
struct ChangeSummary {
    std::set<std::filesystem::path> pending_targets;  // changed targets of pending deferred writes
    std::set<std::string> kinds;                      // adapter kinds with a relevant change
    bool empty() const { return pending_targets.empty() && kinds.empty(); }
    bool operator==(const ChangeSummary&) const = default;
};

// One available adapter as the watcher sees it at one moment: its kind, the roots it names now and
// its relevance test.
struct WatchedAdapter {
    std::string kind;
    std::vector<std::filesystem::path> roots;
    std::function<bool(const std::filesystem::path&)> is_relevant;
};

// The available adapters in watcher order ("fonts", "graphics", "projects", ...), their roots
// asked for afresh.
std::vector<WatchedAdapter> current_adapters();

// Whether `root`'s components are a prefix of `path`'s (the root itself included).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// Which adapters a set of changed paths concerns, and which of the paths are pending targets.
// A path lies under a root when the root's components are a prefix of its components.
ChangeSummary summarize(const std::vector<std::filesystem::path>& paths, const std::vector<WatchedAdapter>& adapters,
                        MonoTime now, bool rescan);

using Callback = std::function<void(ChangeSummary)>;

// The watcher's state and one step of its loop. The thread of `start` calls pass() forever; tests
// drive it directly. Used by one thread at a time.
//
// Every adapter root that exists is watched recursively with watches of our own: a folder that
// appears is watched at once and the files already in it are reported (they can land before the
// watch). A queue overflow, and a root that is removed or moved away, count as a rescan of the
// roots concerned; a lost root is looked for again every `lost_root_check_every` and, once back,
// watched and reported. When the per-user watch limit runs out, the log says so once and the
// folders watched so far stay watched.
class Watcher {
public:
    using AdapterSource = std::function<std::vector<WatchedAdapter>()>;
    struct Options {
        AdapterSource adapters;  // empty: current_adapters
        std::chrono::milliseconds root_check_every{60000};
        std::chrono::milliseconds lost_root_check_every{1000};
    };

    // Opens the notifier and watches the roots that exist now (without a callback for them). The
    // error is the OS text of a notifier that cannot be made.
    static util::Result<std::unique_ptr<Watcher>> create(Callback callback, Options options);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Waits up to `max_wait` for notifications, hands their summary (when not empty) to the
    // callback, then makes the root check when it is due. A notification error goes to standard
    // error as "File watcher error: {}".
    void pass(std::chrono::milliseconds max_wait);
    // The wait until the next root check is due (at most the regular interval).
    std::chrono::milliseconds next_wait() const;

    std::set<std::filesystem::path> watched_roots() const;
    std::size_t watch_count() const;
    // Queue overflows met so far.
    std::uint64_t rescans() const;

private:
    struct Impl;
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts the watcher thread with `start_thread` and returns at once. The callback runs on that thread, only with a
// summary that is not empty. Called once per process.
// Starts a thread with `body`; throws std::system_error when the system refuses one.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start(Callback callback, const ThreadStarter& start_thread);

namespace test_hooks {
// Has the thread of the last `start` close its watcher and end after its current pass (which a
// change in a watched folder ends), so a test can join the thread it started. The program never does.
void stop_thread();
}  // namespace test_hooks

}  // namespace watcher
