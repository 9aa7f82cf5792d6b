/*
 * Keeps the plan of background work and hands it to one worker, a job at a time. Requests from
 * other threads change the shared core under the mutex, then wake the worker, which takes whatever
 * is due or sleeps until the next planned time. Sync requests merge into a single pending one that
 * gathers the waiting callers. Each caller holds the receiving end of a reply channel whose
 * sending end travels with the request, so answering or dropping the request releases the caller.
 */
#include "app/scheduler.h"

#include <algorithm>

namespace scheduler {

int priority(SyncTrigger trigger) {
    switch (trigger) {
        case SyncTrigger::Auto: return 0;
        case SyncTrigger::Watcher: return 1;
        case SyncTrigger::Remote: return 2;
        case SyncTrigger::Manual:
        case SyncTrigger::Tray: return 3;
    }
    return 0;
}

// ---- Reply channel --------------------------------------------------------------------------

struct ReplyState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<SyncResult> message;
    bool closed = false;  // the sender is gone (after sending or without)
};

std::pair<ReplySender, ReplyReceiver> reply_channel() {
    auto state = std::make_shared<ReplyState>();
    return {ReplySender(state), ReplyReceiver(state)};
}

ReplyReceiver::ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}

std::optional<SyncResult> ReplyReceiver::recv() {
    std::unique_lock lock(state_->mutex);
    // The predicate covers a result that arrived before the wait began as well as spurious
    // wake-ups.
    state_->cv.wait(lock, [&] { return state_->message.has_value() || state_->closed; });
    // The message is tested rather than `closed`, because a normal send leaves both set. Once the
    // message has been taken, a further call finds the channel closed and returns none at once.
    if (!state_->message) return std::nullopt;
    auto result = std::move(*state_->message);
    state_->message.reset();
    return result;
}

std::optional<SyncResult> ReplyReceiver::recv_for(Duration timeout, bool* timed_out) {
    std::unique_lock lock(state_->mutex);
    const bool ready =
        state_->cv.wait_for(lock, timeout, [&] { return state_->message.has_value() || state_->closed; });
    if (timed_out) *timed_out = !ready;
    if (!state_->message) return std::nullopt;
    auto result = std::move(*state_->message);
    state_->message.reset();
    return result;
}

ReplySender::ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}

// Closes the channel being replaced first; a plain member-wise move would drop it silently and
// leave its receiver blocked. The self-check keeps an object moved onto itself from closing its
// own channel.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

// A moved-from sender has no state, so destroying it closes nothing.
ReplySender::~ReplySender() { close(); }

void ReplySender::send(const SyncResult& result) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->closed && !state_->message) state_->message = result;
    }
    // Called after the block has released the mutex, since close() locks the same non-recursive
    // one. It also drops `state_`, which turns a second send into a no-op.
    close();
}

void ReplySender::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
}

// ---- The schedule ---------------------------------------------------------------------------

void SchedulerCore::request_sync(SyncTrigger trigger, Instant at, std::optional<ReplySender> waiter) {
    const Instant candidate = trigger == SyncTrigger::Watcher ? at + WATCHER_DELAY : at;
    if (!pending) {
        PendingSync created;
        if (waiter) created.waiters.push_back(std::move(*waiter));
        created.requested_at = at;
        created.due = candidate;
        created.trigger = trigger;
        pending = std::move(created);
        return;
    }
    PendingSync& p = *pending;
    // Example: watcher requests at 0, 2, 4, 6 and 8 s move the due time to 2.5, 4.5, 6.5 and 8.5
    // s, and then to 10 s instead of 10.5 s.
    if (trigger == SyncTrigger::Watcher && p.trigger == SyncTrigger::Watcher) {
        // Each watcher request pushes the run back, but never past the limit of the first.
        p.due = std::min(candidate, p.requested_at + WATCHER_LIMIT);
    } else {
        // A mix of triggers can only bring the run forward. With a watcher request due at 2.5 s, a
        // manual one at 1 s makes it due at 1 s.
        p.due = std::min(p.due, candidate);
    }
    // Must follow the due-time step, which reads the old trigger. Raised earlier, a watcher
    // request joining a pending auto one would count as watcher on watcher and could delay it. On
    // equal rank the first trigger stays.
    if (priority(trigger) > priority(p.trigger)) p.trigger = trigger;
    if (waiter) p.waiters.push_back(std::move(*waiter));
}

Job take_due_job(SchedulerCore& core, Instant now) {
    Job job;
    if (core.pending && core.pending->due <= now) {
        job.kind = Job::Kind::Sync;
        job.sync = std::move(core.pending);
        // Moving from an optional leaves it engaged, so without this reset the emptied request
        // would be taken again on the next pass.
        core.pending.reset();
    } else if (core.next_writes && *core.next_writes <= now) {
        job.kind = Job::Kind::Writes;
        core.next_writes.reset();
    } else if (core.next_poll && *core.next_poll <= now) {
        job.kind = Job::Kind::Poll;
        core.next_poll.reset();
    }
    return job;
}

Duration time_until_next(const SchedulerCore& core, Instant now) {
    Duration wait = LONGEST_SLEEP;
    auto consider = [&](std::optional<Instant> when) {
        // A time already passed counts as zero, not as a negative wait.
        if (when) wait = std::min(wait, std::max(Duration::zero(), *when - now));
    };
    if (core.pending) consider(core.pending->due);
    consider(core.next_writes);
    consider(core.next_poll);
    return wait;
}

std::uint64_t millis_until(Instant when, Instant now) {
    // Returning early keeps a negative difference out of the unsigned cast, where it would become
    // a huge number.
    if (when <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count());
}

SchedulerClock SchedulerClock::real() {
    return SchedulerClock{
        [] { return Clock::now(); },
        [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout) {
            // Waits without a predicate, so it may return early; next_job allows for that by
            // looking at the plan again.
            cv.wait_for(lock, timeout);
        },
    };
}

Scheduler::Scheduler(SchedulerClock clock) : clock_(std::move(clock)) {}

Instant Scheduler::now() {
    std::lock_guard lock(mutex_);
    return clock_.now();
}

void Scheduler::wake() { cv_.notify_all(); }

void Scheduler::request_sync(SyncTrigger trigger) {
    {
        std::lock_guard lock(mutex_);
        core_.request_sync(trigger, clock_.now());
    }
    wake();
}

ReplyReceiver Scheduler::request_sync_and_wait(SyncTrigger trigger) {
    auto [sender, receiver] = reply_channel();
    {
        std::lock_guard lock(mutex_);
        // With no worker to take it, the sender is dropped here and the caller sees the close.
        if (!stopped_) core_.request_sync(trigger, clock_.now(), std::move(sender));
    }
    wake();
    return std::move(receiver);
}

void Scheduler::request_sync_ahead(SyncTrigger trigger, Duration ahead) {
    {
        std::lock_guard lock(mutex_);
        // For a watcher trigger the usual delay comes on top: 2 s ahead makes it due 4.5 s from
        // now.
        core_.request_sync(trigger, clock_.now() + ahead);
    }
    wake();
}

void Scheduler::request_poll(bool throttle) {
    {
        std::lock_guard lock(mutex_);
        const Instant now = clock_.now();
        bool accept = true;
        if (throttle) {
            // Only accepted requests move the mark. Focus at 0, 3 and 6 s is accepted, refused and
            // accepted, as 6 s is measured from 0 s.
            if (core_.last_focus_poll && now - *core_.last_focus_poll < FOCUS_POLL_INTERVAL) accept = false;
            else core_.last_focus_poll = now;
        }
        if (accept) core_.next_poll = core_.next_poll ? std::min(*core_.next_poll, now) : now;
    }
    wake();
}

void Scheduler::schedule_writes_in(std::optional<Duration> delay) {
    {
        std::lock_guard lock(mutex_);
        if (delay) {
            const Instant at = clock_.now() + std::max(Duration::zero(), *delay);
            // An earlier planned pass wins; a longer delay never postpones it.
            core_.next_writes = core_.next_writes ? std::min(*core_.next_writes, at) : at;
        } else {
            core_.next_writes.reset();
        }
    }
    wake();
}

SchedulerStatus Scheduler::describe() {
    std::lock_guard lock(mutex_);
    const Instant now = clock_.now();
    SchedulerStatus status;
    if (core_.pending)
        status.pending = PendingStatus{std::string(sync_engine::trigger_text(core_.pending->trigger)),
                                       millis_until(core_.pending->due, now), core_.pending->waiters.size()};
    if (core_.next_poll) status.next_poll_in_ms = millis_until(*core_.next_poll, now);
    if (core_.next_writes) status.next_writes_in_ms = millis_until(*core_.next_writes, now);
    return status;
}

Job Scheduler::next_job() {
    std::unique_lock lock(mutex_);
    Job job = take_due_job(core_, clock_.now());
    if (job.kind != Job::Kind::None) return job;
    // The mutex is held from the first look until the wait releases it, so a request cannot slip
    // in between and have its wake-up lost.
    clock_.wait(lock, cv_, time_until_next(core_, clock_.now()));
    return take_due_job(core_, clock_.now());
}

void Scheduler::poll_done(Duration delay) {
    {
        std::lock_guard lock(mutex_);
        // Taking a poll job clears `next_poll`, so this call is what keeps polls recurring without
        // outside requests.
        core_.next_poll = clock_.now() + std::max(Duration::zero(), delay);
    }
    wake();
}

void Scheduler::worker_stopped() {
    std::optional<PendingSync> dropped;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties the plan: a waiting request either got in before
        // and is dropped here, or sees the flag and is not queued.
        stopped_ = true;
        dropped = std::move(core_.pending);
        core_.pending.reset();
    }
    // The senders close outside the lock when `dropped` goes.
}

void Scheduler::reset_for_tests(SchedulerClock clock) {
    // Declared outside the locked block, so leftover senders close after the mutex is released.
    SchedulerCore old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(core_);
        core_ = SchedulerCore{};
        clock_ = std::move(clock);
        stopped_ = false;
    }
}

Scheduler& SCHEDULER = *new Scheduler();

}  // namespace scheduler
