/*
 * Wraps one inotify descriptor: open makes it, add_watch and remove_watch change which folders it
 * reports on, and wait polls it and drains the kernel's queue into a vector. Draining depends on
 * the descriptor being non-blocking, since the read loop ends at EAGAIN. Two atomic counters,
 * shared by all notifiers, let tests fake a watch limit.
 */
#include "platform/inotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "util/os_error.h"

namespace platform {

namespace {

// What the watcher needs to hear about; access events are never asked for.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<long> g_test_limit{-1};
std::atomic<long> g_added{0};

}  // namespace

util::Result<Inotify> Inotify::open() {
    util::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return util::err(util::last_os_error_text());
    return Inotify(std::move(fd));
}

util::Result<int, int> Inotify::add_watch(const std::filesystem::path& folder, bool follow) const {
    const long limit = g_test_limit.load();
    // Checked before the kernel is asked. g_added counts successful calls and remove_watch never
    // lowers it: with a limit of 2, the third call fails even if a watch was removed in between.
    if (limit >= 0 && g_added.load() >= limit) return util::err(ENOSPC);
    int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchMask | (follow ? 0u : std::uint32_t{IN_DONT_FOLLOW}));
    if (wd < 0) return util::err(errno);
    ++g_added;
    return wd;
}

void Inotify::remove_watch(int wd) const { (void)::inotify_rm_watch(fd_.get(), wd); }

util::Result<std::vector<InotifyEvent>> Inotify::wait(std::chrono::milliseconds timeout) const {
    std::vector<InotifyEvent> events;
    pollfd p{fd_.get(), POLLIN, 0};
    // Clamped because poll takes an int: a longer wait could otherwise turn negative, which means
    // no time-out at all.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)));
    if (ready < 0) {
        if (errno == EINTR) return events;
        return util::err(util::last_os_error_text());
    }
    if (ready == 0) return events;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (!events.empty()) break;  // hand over what was read; the error will come back
            return util::err(util::last_os_error_text());
        }
        if (n == 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            InotifyEvent out;
            out.wd = e->wd;
            out.mask = e->mask;
            out.cookie = e->cookie;
            // len includes the NUL padding after the name, so strnlen finds the real end. For
            // "a.txt" padded to 16 bytes the name gets 5 characters, while off moves on by the
            // header plus all 16.
            if (e->len > 0) out.name.assign(e->name, ::strnlen(e->name, e->len));
            events.push_back(std::move(out));
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return events;
}

std::optional<std::uint64_t> inotify_watch_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::uint64_t limit = 0;
    if (in >> limit) return limit;
    return std::nullopt;
}

namespace test_hooks {

void set_watch_limit_for_tests(std::optional<std::size_t> limit) {
    g_added = 0;
    g_test_limit = limit ? static_cast<long>(*limit) : -1;
}

}  // namespace test_hooks

}  // namespace platform
