#pragma once
// The file watcher: watches the adapters' folders (recursively, on inotify) and hands what changed
// to a callback on its own thread. Also the two small facilities every writer in a watched folder
// uses before the watcher exists: the own-write register (so the program's own writes do not
// trigger another sync) and the test for temporary and hidden names.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

// Which adapters a set of changed paths concerns, and which of the paths are pending targets.
// A path lies under a root when the root's components are a prefix of its components.
ChangeSummary summarize(const std::vector<std::filesystem::path>& paths, const std::vector<WatchedAdapter>& adapters,
                        MonoTime now, bool rescan);

using Callback = std::function<void(ChangeSummary)>;

// Starts the watcher thread and returns at once. The callback runs on that thread, only with a
// summary that is not empty. Called once per process.
void start(Callback callback);

}  // namespace watcher
