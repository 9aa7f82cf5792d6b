#pragma once
// The one way the program starts a thread, so a system out of threads is met the same way
// everywhere (std::system_error, which each caller turns into its own sentence or fallback) and
// tests can refuse starts.
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace util {

// Starts a thread running `body`. Throws std::system_error when the system refuses one.
std::thread start_thread(std::function<void()> body);

// start_thread, or a thread that is not joinable when the system refuses one: for work that can as
// well be done in its turn by the caller.
std::thread start_thread_or_none(std::function<void()> body);

// The same, detached: `body` must own or outlive everything it uses.
void start_detached(std::function<void()> body);

// A value computed on a thread of its own. The thread is joined when the value is taken or the
// handle dropped, so the body may borrow what its caller keeps alive meanwhile.
template <class T>
class Background {
public:
    Background() = default;
    Background(Background&& other) noexcept = default;
    Background& operator=(Background&& other) noexcept {
        if (this != &other) {
            join();
            thread_ = std::move(other.thread_);
            result_ = std::move(other.result_);
        }
        return *this;
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { join(); }

    // Whether a value is still to be taken.
    bool valid() const { return result_.valid(); }
    // Waits for the value (or the body's exception).
    T get() {
        join();
        return result_.get();
    }

    template <class F>
    friend Background<std::invoke_result_t<F&>> start_background(F body);

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::thread thread_;
    std::future<T> result_;
};

// Starts `body` on a thread of its own. Throws std::system_error when the system refuses one.
template <class F>
Background<std::invoke_result_t<F&>> start_background(F body) {
    using T = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
    Background<T> b;
    b.result_ = task->get_future();
    b.thread_ = start_thread([task] { (*task)(); });
    return b;
}

// start_background, or a handle without a value (valid() false) when the system refuses a thread:
// for work that can as well be done in its turn by the caller.
template <class F>
Background<std::invoke_result_t<F&>> start_background_or_none(F body) {
    try {
        return start_background(std::move(body));
    } catch (const std::system_error&) {
        return {};
    }
}

namespace test_hooks {
// The next `count` starts fail as a system out of threads does (EAGAIN).
void fail_thread_starts(int count);
}  // namespace test_hooks

}  // namespace util
