// The sync worker: the order of its first jobs, housekeeping (the leftover sweep and the safety
// sync), sleep noticed by the clocks, polls, deferred-write retry passes, the file watcher's
// callback, and a failing job.
#include "worker_fixture.h"

#include "sync/gate.h"
#include "util/threads.h"

using namespace std::chrono_literals;
using sync_engine::SyncTrigger;
namespace fs = std::filesystem;

using test_support::receive;

namespace {

const util::TimePoint NOON = *util::parse_rfc3339("2026-05-01T12:00:00Z");
const scheduler::Instant MONO = scheduler::Instant{} + 100h;

// Tests set inherited members such as config, wall, mono and next_attempt, then call pass() or a
// single job by hand and read the outcome from events(), runs, polls, retried and the scheduler
// before taking the next step.
class Worker : public test_support::WorkerTest {
public:
    // The worker copies the services: make it once a test has set what it needs.
    std::unique_ptr<app::SyncWorker> make() { return std::make_unique<app::SyncWorker>(sched, services); }
    int count(std::string_view event) {
        int n = 0;
        for (const auto& e : events()) n += e == event;
        return n;
    }
    // Copies the trigger of the sync the scheduler is holding at this moment; empty means that no
    // sync is requested.
    std::optional<std::string> pending() {
        auto s = sched.describe();
        return s.pending ? std::optional(s.pending->trigger) : std::nullopt;
    }
};

}  // namespace

TEST(WorkerDecisions, SleepIsTheWallClockRunningMoreThanNinetySecondsAhead) {
    struct Case {
        std::chrono::seconds wall, mono;
        bool slept;
    };
    // What counts is wall time minus monotonic time: 160 s against 70 s leaves 90 s and is no
    // sleep, while 91 s against 0 s is. A clock set back gives a negative difference, which is not
    // taken for sleep either.
    const Case cases[] = {
        {600s, 0s, true},      // ten minutes asleep
        {120s, 0s, true},      // clock set forward by two minutes
        {90s, 0s, false},      // exactly 90 s is not more than 90 s
        {91s, 0s, true},
        {160s, 70s, false},
        {-3600s, 0s, false},   // clock set back an hour
        {-3600s, 60s, false},
        {60s, 60s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::slept(NOON, NOON + c.wall, MONO, MONO + c.mono), c.slept) << c.wall.count() << " " << c.mono.count();
}

TEST(WorkerDecisions, SafetySyncAfterTheBackOffOrWhenTheLastSyncIsOld) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> last_sync_ago;
        std::optional<std::chrono::seconds> retry_in;
        bool feed;
        bool due;
    };
    // A stored retry time decides alone: ahead of now it holds back even a sync 48 h old, and once
    // reached, the same instant included, it makes one due after a minute. Without one, the age of
    // the last sync decides, with a limit of 15 min without the feed and 60 min with it. No last
    // sync at all is due; one in the future has a negative age and is not.
    const Case cases[] = {
        {"never synced", std::nullopt, std::nullopt, true, true},
        {"15 min, no feed", 15min, std::nullopt, false, true},
        {"14:59, no feed", 14min + 59s, std::nullopt, false, false},
        {"15 min, feed", 15min, std::nullopt, true, false},
        {"59:59, feed", 59min + 59s, std::nullopt, true, false},
        {"60 min, feed", 60min, std::nullopt, true, true},
        {"last sync in the future", -10min, std::nullopt, false, false},
        {"back-off ahead, very old sync", 48h, 5min, false, false},
        {"back-off passed, recent sync", 1min, -1s, true, true},
        {"back-off ends now", 1min, 0s, true, true},
    };
    for (const auto& c : cases) {
        config::AppConfig config;
        if (c.last_sync_ago) config.last_sync_at = NOON - *c.last_sync_ago;
        if (c.retry_in) config.next_retry_at = NOON + *c.retry_in;
        EXPECT_EQ(app::safety_sync_due(config, NOON, c.feed), c.due) << c.name;
    }
}

// The sweep runs at most hourly in a process, and its first time is the worker's first pass: the
// test forgets the sweeps of the tests before it.
TEST_F(Worker, ItsFirstPassSweepsLeftoverTemporaryFilesAndTheSweepThenWaitsAnHour) {
    deferred::test_hooks::forget_last_sweep();
    char tmpl[] = "/tmp/cindral-worker-sweep-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    // The program's folders must point into the temporary root before the first pass, so that the
    // sweep looks at these and not at the user's own.
    const std::vector<std::pair<const char*, fs::path>> folders = {{"CDV_DESKTOP_DATA_DIR", root / "data"},
                                                                   {"CDV_USER_FONT_DIR", root / "fonts"},
                                                                   {"CDV_GRAPHICS_DIR", root / "Cindral"},
                                                                   {"CDV_PROJECTS_DIR", root / "Projects"}};
    for (const auto& [variable, dir] : folders) {
        fs::create_directories(dir);
        ::setenv(variable, dir.c_str(), 1);
    }
    // Left by a write that was killed two hours ago.
    auto leftover = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "half a file";
        // The stream above is a temporary and closes at the end of its statement, so nothing is
        // written after the age is set and the two hours stand.
        fs::last_write_time(path, fs::file_time_type::clock::now() - 2h);
        return path;
    };
    const fs::path font = leftover(root / "fonts" / ".A.ttf.cdv-0123abcd.tmp");
    const fs::path graphic = leftover(root / "Cindral" / "Shapes" / ".Star.svg.cdv-89abcdef.tmp");
    config.auto_sync = false;
    auto w = make();

    w->pass();
    EXPECT_FALSE(fs::exists(font));
    EXPECT_FALSE(fs::exists(graphic));

    // Housekeeping a minute later leaves a new one to the next hourly sweep.
    const fs::path later = leftover(root / "fonts" / ".B.ttf.cdv-00112233.tmp");
    // The new file is as old as the two that were swept, so its age cannot explain why it stays.
    // Two tray events show that housekeeping ran in both passes, which leaves the hourly limit.
    w->pass();
    EXPECT_EQ(count("tray"), 2) << "housekeeping ran again";
    EXPECT_TRUE(fs::exists(later));

    for (const auto& [variable, dir] : folders) ::unsetenv(variable);
    fs::remove_all(root);
}

TEST_F(Worker, FirstPassesRunTheStartSyncThenWaitingWritesThenThePoll) {
    // Though the stored times lie ahead, the second pass still tries the writes: after start() one
    // retry pass runs regardless of them. Three minutes since the last sync is below either limit
    // of the safety sync, so housekeeping adds no request.
    next_attempt = wall + 10min;  // writes wait, their stored times in the future
    config.last_sync_at = wall - 3min;
    auto w = make();
    w->start();

    // Each pass here runs one job, so the counters show the order: the sync in the first, the
    // writes in the second, the poll in the third.
    w->pass();
    EXPECT_EQ(runs, std::vector{SyncTrigger::Auto});
    EXPECT_TRUE(retried.empty());
    EXPECT_EQ(polls, 0);
    EXPECT_FALSE(pending()) << "a recent sync asks for no second one";

    w->pass();
    EXPECT_EQ(retried.size(), 1u);
    EXPECT_EQ(polls, 0);

    w->pass();
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Worker, AnOldLastSyncAsksForASecondSyncAtStart) {
    // Kept as it is: housekeeping runs between taking the start-up sync and running it, so it
    // does not know that sync is about to happen.
    config.last_sync_at = wall - 2h;
    auto w = make();
    w->start();
    w->pass();
    EXPECT_EQ(runs, std::vector{SyncTrigger::Auto});
    EXPECT_EQ(pending(), "auto");
}

TEST_F(Worker, WithNothingPlannedItWakesEveryMinuteForHousekeeping) {
    config.auto_sync = false;
    auto w = make();
    const auto start = mono;
    for (int i = 0; i < 4; ++i) w->pass();
    EXPECT_EQ(mono - start, 4min);
    EXPECT_EQ(count("tray"), 4) << "housekeeping on each of those passes";
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(polls, 0);
}

TEST_F(Worker, HousekeepingOnlyRefreshesTheTrayWhenTheComputerMayNotSyncByItself) {
    struct Case {
        const char* name;
        std::function<void(Worker&)> setup;
    };
    const Case cases[] = {
        {"auto-sync off", [](Worker& t) { t.config.auto_sync = false; }},
        {"not paired", [](Worker& t) { t.config.device_id.reset(); }},
        {"no token", [](Worker& t) { t.token = false; }},
        {"config.json unreadable", [](Worker& t) { t.config_error = "Could not read config.json: gone"; }},
    };
    for (const auto& c : cases) {
        // Every case starts paired, with a token, a readable config and no earlier sync, so the
        // one thing its setup changes is what holds the sync back.
        config = config::AppConfig::make_default();
        config.device_id = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";  // never synced: a sync would be due
        token = true;
        config_error.reset();
        clear_events();
        c.setup(*this);
        app::housekeeping(sched, services);
        EXPECT_EQ(events(), std::vector<std::string>{"tray"}) << c.name;
        EXPECT_FALSE(pending()) << c.name;
    }
    config_error.reset();
    config.auto_sync = true;
    config.device_id = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
    token = true;
    app::housekeeping(sched, services);
    EXPECT_EQ(pending(), "auto");
}

TEST_F(Worker, ASleepGapForcesAPollAndAClockSetBackDoesNot) {
    config.auto_sync = false;
    auto w = make();
    w->pass();  // first pass: housekeeping, nothing else
    ASSERT_FALSE(sched.describe().next_poll_in_ms);

    wall -= 1h;
    w->pass();
    EXPECT_FALSE(sched.describe().next_poll_in_ms);

    wall += 10min;  // the computer slept: the monotonic clock did not move
    w->pass();
    EXPECT_EQ(sched.describe().next_poll_in_ms, 0u);
    w->pass();
    EXPECT_EQ(polls, 1);
}

TEST_F(Worker, APollPlansTheNextOneFromItsDelayThenAsksForARemoteSyncAndAnnounces) {
    poll_outcome.delay = std::chrono::duration_cast<decltype(poll_outcome.delay)>(3s);
    poll_outcome.sync_requested = true;
    poll_outcome.announce = true;
    auto w = make();
    sched.request_poll(false);
    w->pass();
    EXPECT_EQ(polls, 1);
    auto status = sched.describe();
    EXPECT_EQ(status.next_poll_in_ms, 3000u);
    ASSERT_TRUE(status.pending);
    EXPECT_EQ(status.pending->trigger, "remote");
    EXPECT_EQ(count("state-changed null"), 1);
}

TEST_F(Worker, ARetryPassWhileTheGateIsTakenRetriesNothingAndTriesAgainInTwoSeconds) {
    // The test holds the gate as a running sync would, so the pass cannot take it. Even the
    // changed path handed in is not retried at once; the timer is set to 2 s instead.
    auto gate = sync_engine::SyncGate::try_take();
    ASSERT_TRUE(gate);
    app::retry_writes({"/tmp/in-use.ttf"}, sched, services);
    gate->release();
    EXPECT_TRUE(retried.empty());
    EXPECT_EQ(sched.describe().next_writes_in_ms, 2000u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Worker, ARetryPassAnnouncesWhatItFinishedAndAsksForASyncWhenAStagedFileWasGone) {
    // One default-made entry in each list is enough: the completed write brings the two events,
    // the missing staged file brings the sync request. The one-minute timer is set beforehand to
    // show that the pass clears it when next_attempt is empty.
    retry_report.completed.resize(1);
    retry_report.missing.resize(1);
    next_attempt.reset();
    sched.schedule_writes_in(1min);
    app::retry_writes({}, sched, services);
    EXPECT_FALSE(sync_engine::SYNCING.load()) << "the gate is released";
    EXPECT_EQ(events(), (std::vector<std::string>{"state-changed null", "tray"}));
    EXPECT_EQ(pending(), "auto");
    EXPECT_FALSE(sched.describe().next_writes_in_ms) << "no write waits any more";
}

TEST_F(Worker, ARetryPassThatChangesNothingSendsNothingAndReArmsTheTimer) {
    next_attempt = wall + 45s;
    app::retry_writes({}, sched, services);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(pending());
    EXPECT_EQ(sched.describe().next_writes_in_ms, 45000u);

    retry_error = "Could not parse pending-writes.json: bad";  // dropped without a trace
    // With no next attempt, a failed pass leaves the timer off; when a write does wait, the same
    // kind of failure sets the 10 s back-off, as a later test shows.
    next_attempt.reset();
    app::retry_writes({}, sched, services);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(sched.describe().next_writes_in_ms);
    EXPECT_FALSE(sync_engine::SYNCING.load());
}

TEST_F(Worker, ARetryPassThatThrowsStillReleasesTheGate) {
    services.retry_due = [](util::TimePoint, const std::set<std::filesystem::path>&)
        -> util::Result<deferred::RetryReport> { throw std::runtime_error("disk vanished"); };
    // The write's own time is 5 s away, but the timer ends at 10 s: after an unfinished pass the
    // back-off overrides the earlier stored time. The exception stays inside retry_writes.
    next_attempt = wall + 5s;
    app::retry_writes({}, sched, services);
    EXPECT_FALSE(sync_engine::SYNCING.load());
    EXPECT_EQ(sched.describe().next_writes_in_ms, 10000u) << "a pass that did not finish backs off";
}

// A full or read-only disk: pending-writes.json cannot be saved, so its attempt times never move.
// Passes back off 10 s doubling to 120 s instead of running again at once, and polls go on.
TEST_F(Worker, RetryPassesThatCannotSaveTheListBackOffAndPollsGoOn) {
    next_attempt = wall - 1min;
    retry_error = "Could not write pending-writes.json: No space left on device";
    std::vector<scheduler::Instant> passes;
    services.retry_due = [&](util::TimePoint, const std::set<std::filesystem::path>&)
        -> util::Result<deferred::RetryReport> {
        passes.push_back(mono);
        if (retry_error) return util::err(*retry_error);
        return deferred::RetryReport{};
    };
    run = [&](SyncTrigger, const sync_engine::SyncObserver&) -> scheduler::SyncResult {
        // Each sync counts as fresh from here on, so the safety sync asks again only when its
        // limit is reached and does not fill the passes.
        config.last_sync_at = wall;
        return sync_engine::SyncReport{};
    };
    auto w = make();
    w->start();
    const auto began = mono;
    for (int i = 0; i < 1000; ++i) w->pass();
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(mono - began).count();

    EXPECT_GT(minutes, 60) << "time moved on";
    // At the longest wait there is one pass in two minutes; the 10 extra allow for the shorter
    // waits at the start. 60 minutes would permit 40 passes.
    EXPECT_LE(passes.size(), static_cast<std::size_t>(minutes / 2 + 10)) << "about one pass per 120 s";
    EXPECT_GE(polls, minutes * 2 - 2) << "a poll every 30 s";
    std::vector<long> first_waits;
    // Seven passes have six gaps between them. The wait doubles from 10 s to 80 s and would then
    // be 160 s, which the limit turns into 120 s. The size check keeps the loop inside the vector
    // if fewer passes ran.
    for (std::size_t i = 1; i < 7 && i < passes.size(); ++i)
        first_waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(passes[i] - passes[i - 1]).count());
    EXPECT_EQ(first_waits, (std::vector<long>{10, 20, 40, 80, 120, 120}));
    EXPECT_NE(log_text().find("The waiting writes could not be retried (Could not write pending-writes.json: No space "
                              "left on device); trying again in 10 s."),
              std::string::npos);

    // Once a pass finishes, the next failure waits 10 s again.
    retry_error.reset();
    // Called directly on the same scheduler, this pass succeeds and ends the series of failures.
    // The timer is then cleared, so the 10000 ms below can come from the last failing pass and
    // from nothing earlier.
    app::retry_writes({}, sched, services);
    sched.schedule_writes_in(std::nullopt);
    retry_error = "Could not write pending-writes.json: Read-only file system";
    app::retry_writes({}, sched, services);
    EXPECT_EQ(sched.describe().next_writes_in_ms, 10000u);
}

TEST_F(Worker, FileChangesAnnounceAtMostEveryTwoSecondsWhenNoSyncMayStart) {
    config.auto_sync = false;
    app::ChangeHandler handler(sched, services);
    watcher::ChangeSummary summary;
    summary.kinds = {"graphics"};
    // Those at 0, 2 and 4 s are announced; the ones between are not, since less than 2 s has
    // passed since the last announcement. The handler has to be one object throughout, as it
    // remembers that time.
    for (int i = 0; i < 10; ++i) {  // every 500 ms for 4.5 s
        handler(summary);
        advance(500ms);
    }
    EXPECT_EQ(count("state-changed null"), 3) << "at 0, 2 and 4 s";
    EXPECT_FALSE(pending());

    clear_events();
    config.auto_sync = true;
    // Each change moves the sync back: the last comes 4.5 s into this loop, so the sync is due at
    // 7 s, and the loop ends at 5 s, leaving 2 s. Counted from the first change it would be
    // overdue by 2.5 s.
    for (int i = 0; i < 10; ++i) {
        handler(summary);
        advance(500ms);
    }
    EXPECT_TRUE(events().empty()) << "the sync announces itself";
    auto status = sched.describe();
    ASSERT_TRUE(status.pending);
    EXPECT_EQ(status.pending->trigger, "watcher");
    EXPECT_EQ(status.pending->due_in_ms, 2000u) << "2.5 s after the last change, 500 ms ago";
}

TEST_F(Worker, AChangedPendingTargetIsRetriedAtOnceBeforeTheSyncRequest) {
    watcher::ChangeSummary summary;
    summary.pending_targets = {"/home/u/.local/share/fonts/Inter.ttf"};
    summary.kinds = {"fonts"};
    // The marker differs from an empty result: if the retry were not called, it would stay and the
    // comparison with nullopt would fail.
    std::optional<std::string> pending_during_retry = "unset";
    services.retry_due = [&](util::TimePoint, const std::set<std::filesystem::path>& changed)
        -> util::Result<deferred::RetryReport> {
        retried.push_back(changed);
        pending_during_retry = pending();
        return deferred::RetryReport{};
    };
    app::ChangeHandler ordered(sched, services);
    ordered(summary);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0], summary.pending_targets);
    EXPECT_EQ(pending_during_retry, std::nullopt) << "no sync requested before the retry";
    EXPECT_EQ(pending(), "watcher");

    // Only pending targets: a retry pass and no sync request.
    watcher::ChangeSummary targets_only;
    targets_only.pending_targets = summary.pending_targets;
    app::ChangeHandler(sched, services)(targets_only);
    EXPECT_EQ(retried.size(), 2u);
}

TEST_F(Worker, AJobThatThrowsClosesItsWaitersAndTheWorkerGoesOn) {
    run = [](SyncTrigger, const sync_engine::SyncObserver&) -> scheduler::SyncResult {
        throw std::runtime_error("out of memory");
    };
    auto w = make();
    auto receiver = sched.request_sync_and_wait(SyncTrigger::Manual);
    // The exception leaves pass() itself, and the unfinished job drops its end of the channel on
    // the way, so receive below returns empty instead of blocking.
    EXPECT_ANY_THROW(w->pass());
    EXPECT_FALSE(receive(receiver)) << "the caller hears the channel close instead of waiting for ever";

    run = [](SyncTrigger, const sync_engine::SyncObserver&) -> scheduler::SyncResult { return report(4); };
    auto again = sched.request_sync_and_wait(SyncTrigger::Manual);
    // A fresh worker on the same scheduler serves the next request, which shows that the failed
    // job left nothing there that blocks later ones.
    make()->pass();
    auto got = receive(again);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->scanned, 4u);
}

TEST(WorkerStart, AThreadThatCannotStartEndsSetupBeforeTheWindow) {
    std::vector<std::string> calls;
    app::SetupSteps steps;
    steps.log_dir = [] { return std::optional<std::filesystem::path>(); };
    steps.read_config = []() -> util::Result<bool> { return true; };
    steps.token_stored = [&] {
        calls.push_back("token_stored");
        return true;
    };
    steps.print_error = [](const std::string&) {};
    steps.start_sync_worker = [&]() -> util::Status<std::string> {
        calls.push_back("worker");
        return util::err(std::string("Could not start the sync worker: Resource temporarily unavailable"));
    };
    steps.start_file_watcher = [&]() -> util::Status<std::string> {
        calls.push_back("watcher");
        return {};
    };
    auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(app::setup_failure_message(outcome.error().text),
              "Failed to setup app: error encountered during setup hook: Could not start the sync worker: Resource "
              "temporarily unavailable");
    EXPECT_EQ(calls, std::vector<std::string>{"worker"});

    calls.clear();
    steps.start_sync_worker = [&]() -> util::Status<std::string> {
        calls.push_back("worker");
        return {};
    };
    ASSERT_TRUE(app::setup({"/usr/bin/cindral-desktop", "--hidden"}, steps).ok());
    EXPECT_EQ(calls, (std::vector<std::string>{"worker", "watcher", "token_stored"}));
}

// The real setup steps without the desktop's parts.
static app::SetupSteps steps_without_desktop() {
    // Starting from production_steps keeps the real worker and watcher starts. The steps assigned
    // {} hold no function, so setup has to check for that before calling them.
    app::SetupSteps steps = app::production_steps();
    steps.log_dir = [] { return std::optional<std::filesystem::path>(); };
    steps.start_updater = {};
    steps.read_config = []() -> util::Result<bool> { return true; };
    steps.open_launch_links = {};
    steps.register_deep_links = {};
    steps.build_tray = {};
    return steps;
}

// The real start of the worker, then of the file watcher, with the system refusing the thread:
// setup fails with the system's reason and the program ends with status 101 before any window.
TEST(WorkerStart, AThreadTheSystemRefusesEndsTheProgramWithStatus101) {
    // The threadsafe style runs the test binary again for each EXPECT_EXIT instead of going on in
    // a bare fork, which matters where threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto refused = [](app::SetupSteps steps) {
        // One refusal is armed, so it hits whichever thread setup starts first: the worker's here,
        // the watcher's in the second check, where the worker step succeeds without a thread.
        util::test_hooks::fail_thread_starts(1);
        auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
        // A setup that succeeds by mistake ends with status 0, so the check for 101 fails.
        if (outcome) app::exit_process(0);
        app::fail_setup(outcome.error().text);
    };
    EXPECT_EXIT(refused(steps_without_desktop()), ::testing::ExitedWithCode(101),
                "Failed to setup app: error encountered during setup hook: Could not start the sync worker: "
                "Resource temporarily unavailable");

    auto steps = steps_without_desktop();
    steps.start_sync_worker = []() -> util::Status<std::string> { return {}; };
    EXPECT_EXIT(refused(steps), ::testing::ExitedWithCode(101),
                "Failed to setup app: error encountered during setup hook: Could not start the file watcher: "
                "Resource temporarily unavailable");
}
