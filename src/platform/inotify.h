#pragma once
// The kernel's file-change notifications (inotify): one descriptor, watches on single folders,
// and the events read back. Recursion and meaning live in the watcher (src/sync/watcher.*).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/result.h"

namespace platform {

struct InotifyEvent {
    int wd = -1;             // -1 for a queue overflow
    std::uint32_t mask = 0;  // IN_* bits
    std::uint32_t cookie = 0;
    std::string name;        // entry name inside the watched folder; empty for the folder itself
};

class Inotify {
public:
    // A non-blocking, close-on-exec notifier, or the OS error text.
    static util::Result<Inotify> open();

    Inotify(Inotify&& other) noexcept = default;
    Inotify& operator=(Inotify&& other) noexcept = default;

    // Watches one folder (folders only; through a symbolic link only when `follow`). The watch
    // descriptor, or the errno of the failure (ENOSPC: the per-user watch limit is reached).
    util::Result<int, int> add_watch(const std::filesystem::path& folder, bool follow = false) const;
    void remove_watch(int wd) const;

    // Waits up to `timeout` for events and returns every event that is queued (empty after a
    // time-out), or the OS error text.
    util::Result<std::vector<InotifyEvent>> wait(std::chrono::milliseconds timeout) const;

private:
    explicit Inotify(util::Fd fd) : fd_(std::move(fd)) {}
    util::Fd fd_;
};

// fs.inotify.max_user_watches, when it can be read.
std::optional<std::uint64_t> inotify_watch_limit();

namespace test_hooks {
// Makes add_watch fail with ENOSPC once this many watches were added through any notifier
// (nullopt: the kernel's own limit only).
void set_watch_limit_for_tests(std::optional<std::size_t> limit);
}  // namespace test_hooks

}  // namespace platform
