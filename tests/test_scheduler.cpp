// The schedule of background work: how sync requests merge, the throttled poll, the retry timer,
// the description for the diagnostics report, the worker's choice of job and the reply channels.
#include "app/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "worker_fixture.h"

using namespace std::chrono_literals;
using scheduler::Instant;
using scheduler::Job;
using scheduler::SchedulerCore;
using sync_engine::SyncTrigger;
using test_support::receive;

namespace {

const Instant T0 = Instant{} + 1000h;

// A clock whose waits move the time forward instead of sleeping.
struct FakeTime {
    Instant now = T0;
    std::vector<scheduler::Duration> waits;
    scheduler::SchedulerClock clock() {
        return scheduler::SchedulerClock{
            [this] { return now; },
            [this](std::unique_lock<std::mutex>&, std::condition_variable&, scheduler::Duration d) {
                waits.push_back(d);
                now += d;
            },
        };
    }
};

struct Request {
    std::chrono::milliseconds at;
    SyncTrigger trigger;
};

sync_engine::SyncReport report_with(std::uint64_t uploaded) {
    sync_engine::SyncReport r;
    r.uploaded = uploaded;
    return r;
}

}  // namespace

TEST(SchedulerMerge, TriggersAndDueTimes) {
    using enum SyncTrigger;
    struct Case {
        const char* name;
        std::vector<Request> requests;
        SyncTrigger trigger;
        std::chrono::milliseconds due;  // from T0
    };
    const Case cases[] = {
        {"single watcher waits 2.5 s", {{0ms, Watcher}}, Watcher, 2500ms},
        {"single auto is due at once", {{0ms, Auto}}, Auto, 0ms},
        {"manual over a pending watcher", {{0ms, Watcher}, {500ms, Manual}}, Manual, 500ms},
        {"watcher never delays a manual", {{0ms, Manual}, {1000ms, Watcher}}, Manual, 0ms},
        {"tray does not replace manual", {{0ms, Manual}, {0ms, Tray}}, Manual, 0ms},
        {"manual does not replace tray", {{0ms, Tray}, {100ms, Manual}}, Tray, 0ms},
        {"remote over watcher", {{0ms, Watcher}, {1000ms, Remote}}, Remote, 1000ms},
        {"watcher under remote", {{0ms, Remote}, {1000ms, Watcher}}, Remote, 0ms},
        {"auto brings a watcher forward but keeps its trigger", {{0ms, Watcher}, {1000ms, Auto}}, Watcher, 1000ms},
        {"watcher over a pending auto keeps its due time", {{0ms, Auto}, {1000ms, Watcher}}, Watcher, 0ms},
        // The pending trigger is watcher now, so the next watcher request may move the run later,
        // up to 10 s after the auto request that created it.
        {"second watcher after auto moves it later", {{0ms, Auto}, {1000ms, Watcher}, {2000ms, Watcher}}, Watcher, 4500ms},
        {"second watcher after auto, capped", {{0ms, Auto}, {1000ms, Watcher}, {9000ms, Watcher}}, Watcher, 10000ms},
        {"watcher burst pushed back", {{0ms, Watcher}, {1000ms, Watcher}, {2000ms, Watcher}}, Watcher, 4500ms},
        {"manual after a watcher burst stays at once", {{0ms, Watcher}, {1000ms, Watcher}, {1500ms, Manual}, {2000ms, Watcher}},
         Manual, 1500ms},
    };
    for (const auto& c : cases) {
        SchedulerCore core;
        for (const auto& r : c.requests) core.request_sync(r.trigger, T0 + r.at);
        ASSERT_TRUE(core.pending) << c.name;
        EXPECT_EQ(core.pending->trigger, c.trigger) << c.name;
        EXPECT_EQ(core.pending->due - T0, c.due) << c.name;
        EXPECT_EQ(core.pending->requested_at, T0 + c.requests.front().at) << c.name;
    }
}

TEST(SchedulerMerge, WatcherEverySecondRunsTenSecondsAfterTheFirstAtTheLatest) {
    SchedulerCore core;
    for (int s = 0; s <= 14; ++s) {
        core.request_sync(SyncTrigger::Watcher, T0 + std::chrono::seconds(s));
        const auto expected = std::min<scheduler::Duration>(std::chrono::seconds(s) + 2500ms, 10s);
        EXPECT_EQ(core.pending->due - T0, expected) << "request at " << s << " s";
    }
    // The worker takes it at 10 s and not before.
    EXPECT_EQ(scheduler::take_due_job(core, T0 + 9999ms).kind, Job::Kind::None);
    auto job = scheduler::take_due_job(core, T0 + 10s);
    EXPECT_EQ(job.kind, Job::Kind::Sync);
    EXPECT_FALSE(core.pending);
}

TEST(SchedulerJobs, SyncThenRetryThenPollAndTheSleepUntilTheEarliest) {
    SchedulerCore core;
    core.next_poll = T0;
    core.next_writes = T0;
    core.request_sync(SyncTrigger::Auto, T0);
    EXPECT_EQ(scheduler::take_due_job(core, T0).kind, Job::Kind::Sync);
    EXPECT_EQ(scheduler::take_due_job(core, T0).kind, Job::Kind::Writes);
    EXPECT_EQ(scheduler::take_due_job(core, T0).kind, Job::Kind::Poll);
    EXPECT_EQ(scheduler::take_due_job(core, T0).kind, Job::Kind::None);

    EXPECT_EQ(scheduler::time_until_next(core, T0), 60s);
    core.next_poll = T0 + 90s;
    EXPECT_EQ(scheduler::time_until_next(core, T0), 60s);
    core.next_writes = T0 + 7s;
    core.request_sync(SyncTrigger::Watcher, T0);
    EXPECT_EQ(scheduler::time_until_next(core, T0), 2500ms);
    EXPECT_EQ(scheduler::time_until_next(core, T0 + 5s), 0s);  // overdue: no wait
}

TEST(SchedulerOperations, DescribeAndTheRetryTimer) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    auto nothing = s.describe();
    EXPECT_FALSE(nothing.pending);
    EXPECT_FALSE(nothing.next_poll_in_ms);
    EXPECT_FALSE(nothing.next_writes_in_ms);

    s.request_sync(SyncTrigger::Watcher);
    s.schedule_writes_in(1s);
    s.schedule_writes_in(2s);  // a later time never replaces an earlier one
    auto status = s.describe();
    ASSERT_TRUE(status.pending);
    EXPECT_EQ(status.pending->trigger, "watcher");
    EXPECT_EQ(status.pending->due_in_ms, 2500u);
    EXPECT_EQ(status.pending->waiters, 0u);
    EXPECT_EQ(status.next_writes_in_ms, 1000u);

    time.now += 1234567us;  // rounded down to whole milliseconds
    EXPECT_EQ(s.describe().pending->due_in_ms, 1265u);
    time.now += 10s;  // overdue shows as 0
    EXPECT_EQ(s.describe().pending->due_in_ms, 0u);
    EXPECT_EQ(s.describe().next_writes_in_ms, 0u);

    s.schedule_writes_in(std::nullopt);
    EXPECT_FALSE(s.describe().next_writes_in_ms);
    s.schedule_writes_in(-5s);  // a time already passed is due now
    EXPECT_EQ(s.describe().next_writes_in_ms, 0u);
}

TEST(SchedulerOperations, FocusPollsAreThrottledToOnePerFiveSeconds) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    auto poll_due = [&] { return s.describe().next_poll_in_ms; };
    auto take_poll = [&] {
        EXPECT_EQ(s.next_job().kind, Job::Kind::Poll);
    };

    s.request_poll(true);
    EXPECT_EQ(poll_due(), 0u);
    take_poll();  // the worker wait in next_job is never reached: the poll is due

    time.now += 4s;
    s.request_poll(true);
    EXPECT_FALSE(poll_due()) << "4 s after the first: ignored";

    s.request_poll(false);  // unthrottled: always accepted, and leaves the throttle alone
    EXPECT_EQ(poll_due(), 0u);
    take_poll();

    time.now += 1s;  // 5 s after the first accepted throttled request
    s.request_poll(true);
    EXPECT_EQ(poll_due(), 0u);
    take_poll();
    time.now += 4999ms;
    s.request_poll(true);
    EXPECT_FALSE(poll_due());
}

TEST(SchedulerOperations, PollPlannedByTheWorkerIsReplacedAndABusyRepeatMergesAhead) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    s.request_poll(false);
    s.poll_done(3s);  // a poll that ran meanwhile sets the next one, replacing the earlier time
    EXPECT_EQ(s.describe().next_poll_in_ms, 3000u);

    s.request_sync_ahead(SyncTrigger::Manual, 2s);
    EXPECT_EQ(s.describe().pending->due_in_ms, 2000u);
    EXPECT_EQ(s.describe().pending->trigger, "manual");
    scheduler::Scheduler w(time.clock());
    w.request_sync_ahead(SyncTrigger::Watcher, 2s);
    EXPECT_EQ(w.describe().pending->due_in_ms, 4500u);
}

TEST(SchedulerWorkerSide, WaitsUntilTheEarliestTimeOrAtMostSixtySeconds) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    EXPECT_EQ(s.next_job().kind, Job::Kind::None);
    s.request_sync(SyncTrigger::Watcher);
    auto job = s.next_job();
    EXPECT_EQ(job.kind, Job::Kind::Sync);
    EXPECT_EQ(job.sync->trigger, SyncTrigger::Watcher);
    EXPECT_EQ(time.waits, (std::vector<scheduler::Duration>{60s, 2500ms}));
    EXPECT_EQ(time.now - T0, 62500ms);
}

TEST(SchedulerWorkerSide, ARequestWakesAWaitingWorker) {
    scheduler::Scheduler s;  // real clock and condition variable
    auto worker = std::async(std::launch::async, [&] { return s.next_job(); });
    // The worker sleeps up to 60 s; a request must wake it. Repeat the request until the worker
    // has taken one, since it may not be waiting yet.
    std::future_status status = std::future_status::timeout;
    for (int i = 0; i < 200 && status != std::future_status::ready; ++i) {
        s.request_sync(SyncTrigger::Manual);
        status = worker.wait_for(50ms);
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(worker.get().kind, Job::Kind::Sync);
}

TEST(SchedulerReplies, EveryWaiterOfARunGetsTheSameResultOnce) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    auto first = s.request_sync_and_wait(SyncTrigger::Manual);
    auto second = s.request_sync_and_wait(SyncTrigger::Manual);
    EXPECT_EQ(s.describe().pending->waiters, 2u);

    auto job = s.next_job();
    ASSERT_EQ(job.kind, Job::Kind::Sync);
    ASSERT_EQ(job.sync->waiters.size(), 2u);
    for (auto& w : job.sync->waiters) {
        w.send(report_with(3));
        w.send(report_with(9));  // only the first send counts
    }
    for (auto* r : {&first, &second}) {
        auto got = receive(*r);
        ASSERT_TRUE(got && got->ok());
        EXPECT_EQ((*got)->uploaded, 3u);
        bool timed_out = true;
        EXPECT_FALSE(r->recv_for(0ms, &timed_out)) << "one message only";
        EXPECT_FALSE(timed_out) << "then the channel is closed";
    }

    // A later caller waits for the next run, not this one.
    auto later = s.request_sync_and_wait(SyncTrigger::Manual);
    bool timed_out = false;
    EXPECT_FALSE(later.recv_for(0ms, &timed_out));
    EXPECT_TRUE(timed_out);
}

TEST(SchedulerReplies, ADroppedRequestClosesItsChannelsAndAStoppedWorkerTakesNoMore) {
    FakeTime time;
    scheduler::Scheduler s(time.clock());
    auto dropped = s.request_sync_and_wait(SyncTrigger::Manual);
    { auto job = s.next_job(); }  // taken, then dropped without an answer
    EXPECT_FALSE(receive(dropped));

    auto pending = s.request_sync_and_wait(SyncTrigger::Manual);
    s.worker_stopped();
    EXPECT_FALSE(receive(pending)) << "a waiter of a request the worker will never take";
    auto after = s.request_sync_and_wait(SyncTrigger::Tray);
    EXPECT_FALSE(receive(after)) << "no caller waits for a worker that is gone";

    s.reset_for_tests(time.clock());
    auto fresh = s.request_sync_and_wait(SyncTrigger::Manual);
    EXPECT_EQ(s.describe().pending->waiters, 1u);
}

TEST(SchedulerReplies, ReceiverWaitsForTheWorkerThread) {
    auto [sender, receiver] = scheduler::reply_channel();
    std::thread worker([s = std::move(sender)]() mutable { s.send(util::err(error::AppError::local("Disk full."))); });
    auto got = receive(receiver);
    worker.join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message, "Disk full.");
}
