// The sync job: which automatic requests may run, the events and log lines of a run in order, the
// answers to waiting callers, a busy sync gate, and the deferred-write timer after a run.
#include "worker_fixture.h"

using namespace std::chrono_literals;
using sync_engine::SyncEvent;
using sync_engine::SyncTrigger;

using test_support::receive;

namespace {

// Each count has its own value, so two swapped fields would show in the JSON, in the log line or
// in the comparison of whole reports.
sync_engine::SyncReport counts() {
    sync_engine::SyncReport r;
    r.scanned = 1;
    r.uploaded = 2;
    r.installed = 3;
    r.removed = 4;
    r.skipped = 5;
    r.failed = 6;
    r.waiting = 7;
    return r;
}

// Runs the sync job against the fixture's scheduler and services. Tests steer it through the
// fixture's members: config and token decide whether a request may run, run takes the place of the
// sync itself, and next_attempt with wall sets the deferred-write timer.
class Job : public test_support::WorkerTest {
public:
    // The waiters' senders are handed over to the job, so a waiter gets either a reply or a closed
    // channel from it.
    void job(SyncTrigger trigger, std::vector<scheduler::ReplySender> waiters = {}) {
        app::run_sync_job(trigger, std::move(waiters), sched, services.job);
    }
    // Opens a reply channel, keeps the receiving end in receivers and returns the sending end for
    // the job. Receivers are reached by index, since a later call can move the vector's elements.
    scheduler::ReplySender waiter(std::vector<scheduler::ReplyReceiver>& receivers) {
        auto [s, r] = scheduler::reply_channel();
        receivers.push_back(std::move(r));
        return std::move(s);
    }
};

}  // namespace

TEST_F(Job, AutomaticTriggersRunOnlyOnAPairedComputerWithAutoSyncAndNoBackOff) {
    // Each setup changes one thing in a paired configuration with auto-sync on, and automatic_runs
    // is the answer expected for Auto, Watcher and Remote. The back-off rows fix the boundary: a
    // retry time equal to the present already lets a request run, one 5 minutes ahead does not.
    struct Case {
        const char* name;
        std::function<void(Job&)> setup;
        bool automatic_runs;
    };
    const Case cases[] = {
        {"paired, auto-sync on", [](Job&) {}, true},
        {"auto-sync off", [](Job& t) { t.config.auto_sync = false; }, false},
        {"no device id", [](Job& t) { t.config.device_id.reset(); }, false},
        {"no token", [](Job& t) { t.token = false; }, false},
        {"back-off 5 minutes ahead", [](Job& t) { t.config.next_retry_at = t.wall + 5min; }, false},
        {"back-off ends now", [](Job& t) { t.config.next_retry_at = t.wall; }, true},
        {"back-off passed", [](Job& t) { t.config.next_retry_at = t.wall - 1s; }, true},
        {"config.json unreadable", [](Job& t) { t.config_error = "Could not parse config.json: bad"; }, false},
    };
    for (const auto& c : cases) {
        for (auto trigger : {SyncTrigger::Auto, SyncTrigger::Watcher, SyncTrigger::Remote, SyncTrigger::Manual,
                             SyncTrigger::Tray}) {
            // The fixture is shared by all 40 combinations, so the baseline is rebuilt each time;
            // otherwise a cleared device id or a config error would leak into the next row.
            config = config::AppConfig::make_default();
            config.device_id = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
            config_error.reset();
            token = true;
            c.setup(*this);
            // Manual and Tray are expected to run in every row, even with no token or an
            // unreadable config.json.
            const bool manual = trigger == SyncTrigger::Manual || trigger == SyncTrigger::Tray;
            EXPECT_EQ(app::trigger_may_run(trigger, services.job.read_config(), services.job.token_stored, wall),
                      manual || c.automatic_runs)
                << c.name << " / " << sync_engine::trigger_text(trigger);
        }
    }
}

TEST_F(Job, ARefusedRequestRunsNothingSendsNothingAndClosesItsWaiters) {
    config.auto_sync = false;
    // Arms the timer beforehand. A run sets it from the earliest waiting write, so 42 s left
    // unchanged shows that a refused request does not reach that step.
    sched.schedule_writes_in(42s);
    std::vector<scheduler::ReplyReceiver> receivers;
    std::vector<scheduler::ReplySender> waiters;
    waiters.push_back(waiter(receivers));
    job(SyncTrigger::Watcher, std::move(waiters));

    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log_text(), "");
    EXPECT_FALSE(receive(receivers[0])) << "the waiter sees the channel close";
    EXPECT_EQ(sched.describe().next_writes_in_ms, 42000u) << "timer left as it was";

    // A manual request at the same moment runs.
    job(SyncTrigger::Manual);
    EXPECT_EQ(runs, std::vector{SyncTrigger::Manual});
}

TEST_F(Job, ASuccessfulRunSendsItsEventsInOrderThenAnswersEveryWaiter) {
    std::vector<scheduler::ReplyReceiver> receivers;
    bool answered_before_finished = false;
    // Plays the sync itself: it reports through the observer and returns the same result that it
    // put in Finished. The capture is by reference because receivers is filled only further down,
    // before the job calls this.
    run = [&](SyncTrigger trigger, const sync_engine::SyncObserver& observer) -> scheduler::SyncResult {
        observer(SyncEvent{SyncEvent::Started{trigger}});
        observer(SyncEvent{SyncEvent::Progress{"uploading", 1, 3}});
        sync_engine::FontProgress font;
        font.sha256 = std::string(64, 'a');
        font.file_name = "Inter.ttf";
        font.status = sync_engine::FontStatus::Uploaded;
        observer(SyncEvent{SyncEvent::Font{font}});
        scheduler::SyncResult result = counts();
        observer(SyncEvent{SyncEvent::Finished{result}});
        bool timed_out = false;
        // Polls without waiting. An open channel with no reply gives no value and sets timed_out,
        // so the flag stays false; an early reply or a channel already closed would make it true.
        answered_before_finished = receivers[0].recv_for(0ms, &timed_out).has_value() || !timed_out;
        return result;
    };
    std::vector<scheduler::ReplySender> waiters;
    waiters.push_back(waiter(receivers));
    waiters.push_back(waiter(receivers));
    job(SyncTrigger::Tray, std::move(waiters));

    const auto e = events();
    // Four events come from the observer. The other four are two announcements, each a
    // state-changed event followed by a tray refresh, one after Started and one after Finished.
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[0], R"(sync-started {"trigger":"tray"})");
    EXPECT_EQ(e[1], "state-changed null");
    EXPECT_EQ(e[2], "tray");
    EXPECT_EQ(e[3], R"(sync-progress {"phase":"uploading","done":1,"total":3})");
    // rfind with position 0 can match only at the start of the string, so this is a prefix check.
    EXPECT_EQ(e[4].rfind(R"(sync-font {"sha256":"aaaa)", 0), 0u) << e[4];
    EXPECT_NE(e[4].find(R"("fileName":"Inter.ttf","status":"uploaded")"), std::string::npos) << e[4];
    EXPECT_EQ(e[5].rfind(R"(sync-finished {"report":{"scanned":1,"uploaded":2,"installed":3,"removed":4,)", 0), 0u)
        << e[5];
    // Only the two ends of the report are compared; the fields between them are left open here.
    EXPECT_NE(e[5].find(R"("alreadyRunning":false},"error":null})"), std::string::npos) << e[5];
    EXPECT_EQ(e[6], "state-changed null");
    EXPECT_EQ(e[7], "tray");

    EXPECT_FALSE(answered_before_finished) << "waiters are answered after sync-finished";
    for (auto& r : receivers) {
        auto got = receive(r);
        ASSERT_TRUE(got && got->ok());
        // The first star opens the optional, the second the result inside it.
        EXPECT_EQ(**got, (counts()));
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("INFO  cdv_desktop_lib::app Sync started (tray)."), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  cdv_desktop_lib::app Sync finished: scanned 1, uploaded 2, installed 3, removed 4, "
                       "failed 6, waiting 7."),
              std::string::npos)
        << log;
}

TEST_F(Job, AFailedRunReportsItsMessageToTheWindowTheLogAndEachWaiter) {
    // The error takes the place of the report in both Finished and the return value, as in the
    // successful run.
    run = [](SyncTrigger trigger, const sync_engine::SyncObserver& observer) -> scheduler::SyncResult {
        observer(SyncEvent{SyncEvent::Started{trigger}});
        scheduler::SyncResult result = util::err(error::AppError::network("Cindral could not be reached."));
        observer(SyncEvent{SyncEvent::Finished{result}});
        return result;
    };
    std::vector<scheduler::ReplyReceiver> receivers;
    std::vector<scheduler::ReplySender> waiters;
    waiters.push_back(waiter(receivers));
    job(SyncTrigger::Manual, std::move(waiters));

    const auto e = events();
    // Two observer events and two announcements of two entries each, so sync-finished stands at
    // index 3.
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[3], R"(sync-finished {"report":null,"error":"Cindral could not be reached."})");
    auto got = receive(receivers[0]);
    // A failed run still answers: the waiter receives the error as a reply, unlike a refused
    // request, which only closes the channel.
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error().message, "Cindral could not be reached.");
    EXPECT_NE(log_text().find("WARN  cdv_desktop_lib::app Sync failed: Cindral could not be reached."),
              std::string::npos);
}

TEST_F(Job, ABusyGateAnswersAtOnceAndRepeatsTheTriggerTwoSecondsAhead) {
    // A busy gate shows only as already_running in an otherwise successful report. The observer is
    // not called, so no event reaches the window.
    run = [](SyncTrigger, const sync_engine::SyncObserver&) -> scheduler::SyncResult {
        sync_engine::SyncReport busy;
        busy.already_running = true;
        return busy;
    };
    std::vector<scheduler::ReplyReceiver> receivers;
    std::vector<scheduler::ReplySender> waiters;
    waiters.push_back(waiter(receivers));
    job(SyncTrigger::Manual, std::move(waiters));

    auto got = receive(receivers[0]);
    ASSERT_TRUE(got && got->ok());
    // The waiter gets the busy report now and is not carried over to the repeat.
    EXPECT_TRUE((*got)->already_running);
    EXPECT_TRUE(events().empty());
    auto status = sched.describe();
    ASSERT_TRUE(status.pending);
    EXPECT_EQ(status.pending->trigger, "manual");
    EXPECT_EQ(status.pending->due_in_ms, 2000u);

    // A second scheduler keeps the pending manual request out of this check. The watcher repeat is
    // due after 2,000 + 2,500 = 4,500 ms.
    scheduler::Scheduler other(clock());
    app::run_sync_job(SyncTrigger::Watcher, {}, other, services.job);
    EXPECT_EQ(other.describe().pending->due_in_ms, 4500u) << "a watcher repeat waits its own 2.5 s too";
}

TEST_F(Job, TheRetryTimerFollowsTheEarliestWaitingWriteAfterEveryRun) {
    // The timer is the distance from wall to the earliest attempt: 30 s gives 30,000 ms.
    next_attempt = wall + 30s;
    job(SyncTrigger::Manual);
    EXPECT_EQ(sched.describe().next_writes_in_ms, 30000u);

    // A past time counts as 0 ms, not as minus 5,000.
    next_attempt = wall - 5s;  // overdue: at once
    job(SyncTrigger::Manual);
    EXPECT_EQ(sched.describe().next_writes_in_ms, 0u);

    // The timer from the run before is still set, so the job has to clear it actively when no
    // write waits.
    next_attempt.reset();
    job(SyncTrigger::Manual);
    EXPECT_FALSE(sched.describe().next_writes_in_ms) << "no write waits: timer cleared";
}

TEST(Announce, EmitsStateChangedThenRefreshesTheTrayEvenWithoutAWindow) {
    std::vector<std::string> seen;
    // The shell has no way to show a window, yet announce must still emit its event.
    app::install_shell(app::Shell{.show_main_window = {}, .emit = [&](std::string event, std::string payload) {
                                      seen.push_back(event + " " + payload);
                                  }});
    app::announce();  // no tray yet: nothing to refresh
    app::install_tray_refresh([&] { seen.push_back("tray"); });
    app::announce();
    // Both hooks are process-wide and refer to the local seen, so they are replaced before it goes
    // out of scope.
    app::install_shell(app::Shell{});
    app::install_tray_refresh({});
    EXPECT_EQ(seen, (std::vector<std::string>{"state-changed null", "state-changed null", "tray"}));
}
