#pragma once
// The one schedule of background work: the pending sync request (with its trigger and the callers
// waiting for its result), the next change-feed poll and the next deferred-write retry pass. Anyone
// may ask for work from any thread; only the sync worker takes it. No job runs under the lock.
//
// Times here are instants of the monotonic clock, which does not count the time the computer
// sleeps (the worker compares it with the wall clock to notice sleep).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "sync/sync.h"
#include "util/result.h"

namespace scheduler {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Watcher requests: due this long after the latest one ...
inline constexpr Duration WATCHER_DELAY = std::chrono::milliseconds(2500);
// ... but no later than this long after the one that created the pending request.
inline constexpr Duration WATCHER_LIMIT = std::chrono::seconds(10);
// Throttled (window focus) poll requests: at most one per this long.
inline constexpr Duration FOCUS_POLL_INTERVAL = std::chrono::seconds(5);

using sync_engine::SyncTrigger;

// manual = tray (3) > remote (2) > watcher (1) > auto (0).
int priority(SyncTrigger trigger);

// What a waiting caller receives: the run's report or its error.
using SyncResult = util::Result<sync_engine::SyncReport, error::AppError>;

// ---- Reply channel ------------------------------------------------------------------------
// Carries at most one result from the sync worker to one waiting caller. The sending end closes
// the channel when it is dropped without sending, so a request dropped on any path (refused by
// the automatic-trigger gate, a failed job, a stopped worker) never leaves its caller waiting.

struct ReplyState;

class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState> state);
    // Blocks until the result arrives (returned) or the channel closes without one (none).
    std::optional<SyncResult> recv();
    // As recv, but gives up after `timeout`; `timed_out` tells that case from a closed channel.
    std::optional<SyncResult> recv_for(Duration timeout, bool* timed_out = nullptr);

private:
    std::shared_ptr<ReplyState> state_;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyState> state);
    ReplySender(ReplySender&& other) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender();  // closes the channel

    // Buffers the result and wakes the receiver; never blocks. Only the first send counts.
    void send(const SyncResult& result);

private:
    void close();
    std::shared_ptr<ReplyState> state_;
};

// A connected pair.
std::pair<ReplySender, ReplyReceiver> reply_channel();

// ---- The schedule ---------------------------------------------------------------------------

struct PendingSync {
    std::vector<ReplySender> waiters;  // in the order they were added
    Instant requested_at;               // the request that created this one; merges keep it
    Instant due;                        // when the worker may take it
    SyncTrigger trigger = SyncTrigger::Auto;
};

struct SchedulerCore {
    std::optional<PendingSync> pending;
    std::optional<Instant> next_poll;
    std::optional<Instant> next_writes;
    std::optional<Instant> last_focus_poll;

    // Merges a sync request made at `at` into the pending one (or creates it): a watcher request
    // is due 2.5 s after itself, no later than 10 s after the request that created the pending
    // one; a request never delays one of another trigger; the higher priority keeps the trigger.
    void request_sync(SyncTrigger trigger, Instant at, std::optional<ReplySender> waiter = std::nullopt);
};

// What the worker takes in one pass: the first due of a sync, a retry pass, a poll; or nothing.
struct Job {
    enum class Kind { None, Sync, Writes, Poll };
    Kind kind = Kind::None;
    std::optional<PendingSync> sync;  // Sync only
};
// Takes the first due job out of the core (rule order: sync, retry pass, poll).
Job take_due_job(SchedulerCore& core, Instant now);
// How long the worker may sleep: until the earliest planned time, at most 60 s.
Duration time_until_next(const SchedulerCore& core, Instant now);
inline constexpr Duration LONGEST_SLEEP = std::chrono::seconds(60);

// A duration as whole milliseconds, rounded down; 0 for a time that has passed.
std::uint64_t millis_until(Instant when, Instant now);

struct PendingStatus {
    std::string trigger;  // text name
    std::uint64_t due_in_ms = 0;
    std::size_t waiters = 0;
};
struct SchedulerStatus {
    std::optional<PendingStatus> pending;
    std::optional<std::uint64_t> next_poll_in_ms;
    std::optional<std::uint64_t> next_writes_in_ms;
};

// The clock and the timed wait the scheduler uses; tests put a fake clock whose wait moves the
// time forward instead of sleeping.
struct SchedulerClock {
    std::function<Instant()> now;
    // Waits on the condition variable for at most `timeout` (the lock is released while waiting).
    std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&, Duration timeout)> wait;
    static SchedulerClock real();
};

class Scheduler {
public:
    explicit Scheduler(SchedulerClock clock = SchedulerClock::real());

    // Every operation below takes the lock briefly and then wakes the worker; none fails.
    void request_sync(SyncTrigger trigger);
    // The receiving end gets exactly one result, or sees the channel close when the request is
    // dropped without a run.
    ReplyReceiver request_sync_and_wait(SyncTrigger trigger);
    // A sync request made `ahead` from now (the job's repeat while the sync gate is busy).
    void request_sync_ahead(SyncTrigger trigger, Duration ahead);
    // Makes the change-feed poll due now; `throttle` (window focus) accepts one per 5 s.
    void request_poll(bool throttle);
    // With a delay: the retry pass is due no later than now + delay. Without: no pass is planned.
    void schedule_writes_in(std::optional<Duration> delay);
    // The state as seen now, for the diagnostics report. Wakes nobody.
    SchedulerStatus describe();

    // ---- The worker's side ----
    // Takes the first due job; when none is due, waits (until the earliest planned time, a
    // request, or 60 s) and looks once more. Kind None when still nothing is due.
    Job next_job();
    // Sets the next poll to now + delay, replacing any time set meanwhile.
    void poll_done(Duration delay);
    // The worker is gone: the pending request's waiters see their channels close, and so does
    // every later caller of request_sync_and_wait.
    void worker_stopped();

    Instant now();
    // Tests: back to nothing planned, with this clock, and a worker that counts as running.
    void reset_for_tests(SchedulerClock clock = SchedulerClock::real());

private:
    void wake();
    std::mutex mutex_;
    std::condition_variable cv_;
    SchedulerCore core_;
    SchedulerClock clock_;
    bool stopped_ = false;
};

// The one process-wide scheduler, created before main and never destroyed.
extern Scheduler& SCHEDULER;

}  // namespace scheduler
