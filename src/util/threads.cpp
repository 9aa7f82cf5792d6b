/*
 * Starts threads through start_thread, which the other two starters call. The counter set by the
 * test hook is tested there, so forced failures reach all three.
 */
#include "util/threads.h"

#include <atomic>
#include <system_error>

namespace util {

namespace {
std::atomic<int>& failing_thread_starts() {
    static constinit std::atomic<int> count{0};
    return count;
}
}  // namespace

void test_hooks::fail_thread_starts(int count) { failing_thread_starts().store(count); }

std::thread start_thread(std::function<void()> body) {
    // Uses up one forced failure per throw. A failed exchange reloads left, so with a count of 1
    // and two simultaneous starts exactly one throws.
    for (int left = failing_thread_starts().load(); left > 0;)
        if (failing_thread_starts().compare_exchange_weak(left, left - 1))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
}

std::thread start_thread_or_none(std::function<void()> body) {
    try {
        return start_thread(std::move(body));
    } catch (const std::system_error&) {
        return {};
    }
}

void start_detached(std::function<void()> body) { start_thread(std::move(body)).detach(); }

}  // namespace util
