/*
 * Checks how the desktop program starts, answers a second launch, runs background tasks and picks
 * its instance folder. Setup gets its outside actions as replaceable steps; fakes write each call
 * into a Recorded, so the tests can check the order and make single steps fail. The shell and the
 * logging facility belong to the whole process, so a test installs them for its own scope and
 * clears them afterwards. The pool tests hold tasks back and poll the pool's status, rather than
 * trust that a fixed delay was long enough.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <thread>

#include <unistd.h>

#include "app/builtin.h"
#include "util/threads.h"

namespace {

using Args = std::vector<std::string>;

// The window stays hidden only when three things hold together: the flag, a device id and a stored
// token. If one is missing the window shows, so a computer that still needs pairing does not start
// out of sight.
TEST(WindowAtStart, HiddenOnlyForExactFlagOnPairedComputer) {
    struct Case {
        Args args;
        bool device_id;
        bool token;
        bool shown;
    };
    // The flag must equal a whole argument but may stand at any position, even the first. A
    // suffix, a leading space, another letter case or a stray byte after it makes it a different
    // argument.
    const Case cases[] = {
        {{"/usr/bin/cindral-desktop"}, true, true, true},             // plain start, paired
        {{"/usr/bin/cindral-desktop"}, false, false, true},
        {{"/usr/bin/cindral-desktop", "--hidden"}, true, true, false},  // login start, paired
        {{"/usr/bin/cindral-desktop", "--hidden"}, false, false, true},  // never paired
        {{"/usr/bin/cindral-desktop", "--hidden"}, false, true, true},   // token but no device id
        {{"/usr/bin/cindral-desktop", "--hidden"}, true, false, true},   // token missing
        {{"/usr/bin/cindral-desktop", "--hidden=1"}, true, true, true},  // only begins with it
        {{"/usr/bin/cindral-desktop", "--Hidden"}, true, true, true},    // letter case differs
        {{"/usr/bin/cindral-desktop", " --hidden"}, true, true, true},
        {{"/usr/bin/cindral-desktop", "-hidden"}, true, true, true},
        {{"--hidden"}, true, true, false},                                // program path counts too
        {{"/usr/bin/cindral-desktop", "x", "--hidden", "y"}, true, true, false},
        {{"/usr/bin/cindral-desktop", "--hidden\xff"}, true, true, true},  // not the flag
    };
    for (const auto& c : cases) {
        // The token comes through a callback, so the test can count how often it was asked for.
        int asked = 0;
        bool shown = app::show_window_at_start(c.args, c.device_id, [&] {
            ++asked;
            return c.token;
        });
        std::string label = ::testing::PrintToString(c.args) + (c.device_id ? " id" : "") + (c.token ? " token" : "");
        EXPECT_EQ(shown, c.shown) << label;
        // The credential store is asked only when the decision depends on it.
        EXPECT_EQ(asked, app::has_hidden_flag(c.args) && c.device_id ? 1 : 0) << label;
    }
}

// Neither the device id nor the token counts here: for a second launch the flag alone decides, and
// a link argument still shows the window.
TEST(WindowAtStart, SecondLaunchShowsUnlessHidden) {
    EXPECT_TRUE(app::second_launch_shows_window({"/usr/bin/cindral-desktop"}));
    EXPECT_TRUE(app::second_launch_shows_window({"/usr/bin/cindral-desktop", "cindral://pairing-complete"}));
    EXPECT_TRUE(app::second_launch_shows_window({"/usr/bin/cindral-desktop", "--HIDDEN"}));
    EXPECT_FALSE(app::second_launch_shows_window({"/usr/bin/cindral-desktop", "--hidden"}));
}

// A fake shell that counts how often the window was brought forward.
struct FakeShell {
    // Atomic, so that a call from another thread would be counted correctly too.
    std::atomic<int> shows{0};
    FakeShell() {
        // The lambda keeps a pointer to this object, so the object must stay in place while it is
        // installed.
        app::install_shell(app::Shell{.show_main_window = [this] { ++shows; }, .emit = {}});
    }
    // Puts an empty shell in place, so the process does not keep a callback into a destroyed
    // object.
    ~FakeShell() { app::install_shell(app::Shell{}); }
};

// Holds what the fake steps saw. calls keeps the step names in order; logged and printed lines go
// to lists of their own and leave no entry in calls.
struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::string> stderr_lines;
    std::vector<std::string> info_lines;
};

// Builds steps that all succeed, for a test to replace one by one. They hold r by reference, so r
// must outlive them. The sync worker, file watcher and tray steps keep their defaults.
app::SetupSteps fake_steps(Recorded& r) {
    app::SetupSteps s;
    s.log_dir = [&r]() -> std::optional<std::filesystem::path> {
        r.calls.push_back("log_dir");
        return std::filesystem::path("/logs");
    };
    // An empty status means success.
    s.start_logging = [&r](const std::filesystem::path&) -> util::Status<std::string> {
        r.calls.push_back("start_logging");
        return {};
    };
    s.log_info = [&r](const std::string& line) { r.info_lines.push_back(line); };
    s.os_description = [&r] {
        r.calls.push_back("os_description");
        return std::string("Debian GNU/Linux 12 (bookworm) (x86_64)");
    };
    s.read_config = [&r]() -> util::Result<bool> {
        r.calls.push_back("read_config");
        return true;
    };
    // Together with the true from read_config, this makes the start count as paired.
    s.token_stored = [&r] {
        r.calls.push_back("token_stored");
        return true;
    };
    s.print_error = [&r](const std::string& line) { r.stderr_lines.push_back(line); };
    return s;
}

TEST(Setup, StepsRunInOrderAndHiddenPairedStartStaysHidden) {
    FakeShell shell;
    Recorded r;
    auto steps = fake_steps(r);
    // Logging is not set up in this process, so the start line is not built; pretend it is.
    auto outcome = app::setup({"/usr/bin/cindral-desktop", "--hidden"}, steps);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_TRUE(outcome->logging);
    EXPECT_FALSE(outcome->show_window);
    EXPECT_EQ(shell.shows, 0);
    // The token comes last because it matters only once the flag and the configuration allow a
    // hidden start. os_description is absent, as it is asked for only to build the start line.
    const std::vector<std::string> expected{"log_dir", "start_logging", "read_config", "token_stored"};
    EXPECT_EQ(r.calls, expected);
    EXPECT_TRUE(r.stderr_lines.empty());
}

TEST(Setup, PlainStartShowsWindowWithoutAskingTheStore) {
    FakeShell shell;
    Recorded r;
    auto outcome = app::setup({"/usr/bin/cindral-desktop"}, fake_steps(r));
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome->show_window);
    EXPECT_EQ(shell.shows, 1);
    // Without the flag the window shows whatever the store holds, so the store is left alone.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "token_stored"), 0);
}

TEST(Setup, LoggingFailuresAreReportedOrSilentAndStartContinues) {
    // Both cases share one shell, so its count adds up over the two starts.
    FakeShell shell;
    {
        Recorded r;
        auto steps = fake_steps(r);
        // An empty optional means there is no folder to log into, which is not treated as an
        // error.
        steps.log_dir = [] { return std::optional<std::filesystem::path>(); };
        auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
        ASSERT_TRUE(outcome.ok());
        EXPECT_FALSE(outcome->logging);
        EXPECT_TRUE(r.stderr_lines.empty());  // no folder: skipped without a word
        EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "start_logging"), 0);
    }
    {
        Recorded r;
        auto steps = fake_steps(r);
        steps.start_logging = [](const std::filesystem::path&) -> util::Status<std::string> {
            return util::err("Permission denied (os error 13)");
        };
        auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
        ASSERT_TRUE(outcome.ok());
        EXPECT_FALSE(outcome->logging);
        // The folder it could not use, and what to do.
        EXPECT_EQ(r.stderr_lines, std::vector<std::string>{
                                      "Could not start logging in /logs: Permission denied (os error 13). Cindral "
                                      "Desktop goes on without a log file; to keep one, make that folder writable and "
                                      "start the program again."});
        EXPECT_TRUE(r.info_lines.empty());
        EXPECT_EQ(shell.shows, 2);  // both starts went on to the window
    }
}

// The configuration error is passed on word for word, and setup stops before it shows the window
// or starts background work. The wrapping text is added separately by setup_failure_message.
TEST(Setup, UnreadableConfigurationEndsSetupBeforeTheWindow) {
    FakeShell shell;
    Recorded r;
    auto steps = fake_steps(r);
    steps.read_config = []() -> util::Result<bool> {
        return util::err("Could not parse /data/config.json: syntax error at line 1");
    };
    auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "Could not parse /data/config.json: syntax error at line 1");
    EXPECT_FALSE(outcome.error().background_started);
    EXPECT_EQ(shell.shows, 0);
    EXPECT_EQ(app::setup_failure_message(outcome.error().text),
              "Failed to setup app: error encountered during setup hook: Could not parse "
              "/data/config.json: syntax error at line 1");
}

// A failure once the sync worker runs says so: the start then ends at once instead of waiting on
// a dialog while syncs go on.
TEST(Setup, AFailureSaysWhetherTheSyncWorkerWasStarted) {
    const util::Status<std::string> ok{}, refused = util::err(std::string("Resource temporarily unavailable"));
    // Each row lets one step fail. The worker starts before the watcher and the tray, so
    // background_started is false only when the worker itself was refused.
    struct Case {
        const char* name;
        util::Status<std::string> worker, watcher, tray;
        bool background_started;
    } cases[] = {
        {"worker refused", refused, ok, ok, false},
        {"watcher refused", ok, refused, ok, true},
        {"tray refused", ok, ok, refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell;
        Recorded r;
        auto steps = fake_steps(r);
        // These lambdas refer to the row of this round, which is enough because setup runs within
        // the same round.
        steps.start_sync_worker = [&] { return c.worker; };
        steps.start_file_watcher = [&] { return c.watcher; };
        steps.build_tray = [&] { return c.tray; };
        auto outcome = app::setup({"/usr/bin/cindral-desktop"}, steps);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().text, "Resource temporarily unavailable");
        EXPECT_EQ(outcome.error().background_started, c.background_started);
    }
}

// The version appears both in the start line and in builtin::version(), so a new version means
// changing both texts here, and the logged line in the last test.
TEST(Setup, FixedTexts) {
    EXPECT_EQ(app::start_line("Debian GNU/Linux 12 (bookworm) (x86_64)"),
              "Cindral Desktop 0.3.0 starting on Debian GNU/Linux 12 (bookworm) (x86_64).");
    EXPECT_EQ(app::start_failure_message("cannot open the display"),
              "Cindral Desktop failed to start: cannot open the display");
    EXPECT_EQ(builtin::version(), "0.3.0");
    EXPECT_EQ(builtin::MAIN_WINDOW.title, "Cindral");
    // If the two were equal, the scheme could not tell a page address from a deep link.
    EXPECT_NE(builtin::PAGE_SCHEME, builtin::DEEP_LINK_SCHEME);
    EXPECT_TRUE(builtin::PAGE_URL.starts_with(std::string(builtin::PAGE_SCHEME) + "://"));
}

TEST(SecondInstance, ShowsWindowUnlessHidden) {
    FakeShell shell;
    // The hidden launch goes first: had it shown the window, the count after the second launch
    // would be 2 instead of 1.
    app::on_second_instance({"/usr/bin/cindral-desktop", "--hidden"}, "/");
    EXPECT_EQ(shell.shows, 0);
    app::on_second_instance({"/usr/bin/cindral-desktop"}, "/");
    EXPECT_EQ(shell.shows, 1);
}

// A launch by hand that handed over says where its window went; one whose window the running
// instance does not bring forward says nothing.
TEST(SecondInstance, AHandedOverLaunchSaysSoOnlyWhenItsWindowComesForward) {
    const std::string brought_forward = "Cindral Desktop is already running; its window was brought forward.";
    EXPECT_EQ(app::handed_over_line({"/usr/bin/cindral-desktop"}), brought_forward);
    EXPECT_EQ(app::handed_over_line({"/usr/bin/cindral-desktop", "--Hidden"}), brought_forward);
    EXPECT_EQ(app::handed_over_line({"/usr/bin/cindral-desktop", "--hidden"}), std::nullopt);
    // A launch that carries a link prints nothing either.
    EXPECT_EQ(app::handed_over_line({"/usr/bin/cindral-desktop", "cindral://pairing-complete?pairingId=1"}),
              std::nullopt);
}

TEST(Dispatch, EveryCommandIsUnknownForNow) {
    // Names are compared exactly, so near misses and the empty name are tried as well.
    for (std::string name : {"app_snapshot", "App_snapshot", "app_snapshot ", "snapshot", ""}) {
        // Both callbacks stay empty: dispatch reports an unknown command by returning false, and
        // the message is built separately.
        app::Call call{.command = name, .args_json = "{}", .resolve = {}, .reject = {}};
        EXPECT_FALSE(app::dispatch(call)) << name;
        EXPECT_EQ(app::command_not_found(name), "Command " + name + " not found");
    }
}

TEST(Dispatch, TasksRunOffTheCallerThreadAndSurviveAFailingTask) {
    // The tasks use these locals by reference, so the test waits for all eight before it returns.
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> threads;
    int done = 0;
    // An exception that left its thread would end the whole process, so the pool has to catch it.
    // The tasks pushed afterwards show that work goes on.
    app::run_task([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 8; ++i) {
        app::run_task([&] {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
            ++done;
            // Notifying while the lock is held keeps the waiting test from returning, and
            // destroying cv, before notify_all is done.
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    // The predicate covers tasks that finished before the wait began, as well as spurious wakeups.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 8; }));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Polls `done` every millisecond for at most 30 s.
template <class F>
bool eventually(F done) {
    // A steady clock, so a change of the system time cannot shorten or lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Blocked tasks each get a thread up to the ceiling, the rest wait for one; idle threads end, a
// refused thread start loses no task, and a later task starts a thread again.
TEST(Dispatch, ThePoolGrowsForBlockedTasksUpToItsCeilingAndShrinksWhenIdle) {
    // Outlives its threads; a static keeps it reachable, so the leak checker does not count it.
    static auto* const pool = new app::TaskPool(3, std::chrono::milliseconds(50));
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> done{0};
    auto blocked = [&] {
        std::unique_lock lock(m);
        // Tasks that start after the gate has opened find open already true and do not wait.
        cv.wait(lock, [&] { return open; });
        ++done;
    };
    // Five blocked tasks against a ceiling of 3 leave three threads busy, none idle and two tasks
    // queued.
    for (int i = 0; i < 5; ++i) pool->push(blocked);
    EXPECT_TRUE(eventually([&] {
        auto s = pool->status();
        return s.threads == 3 && s.idle == 0 && s.queued == 2;
    }));
    {
        // The flag changes under the lock, so no task can miss the wakeup between testing it and
        // going to sleep.
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    // Reaching 5 needs the two queued tasks to run as well, on threads that the first ones freed.
    EXPECT_TRUE(eventually([&] { return done == 5; }));
    EXPECT_TRUE(eventually([&] { return pool->status().threads == 0; })) << "idle threads end";

    // The pool has no threads at this point, so the next push has to start one, and that start is
    // made to fail.
    util::test_hooks::fail_thread_starts(1);
    pool->push([&] { ++done; });
    EXPECT_EQ(pool->status().threads, 0u);
    EXPECT_EQ(pool->status().queued, 1u) << "the task waits for a thread";
    // This push starts a thread, which also runs the task left in the queue: 5 + 2 = 7.
    pool->push([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 7; }));
    // Waiting for the last thread to end means none is still running when the locals its tasks
    // used go away.
    EXPECT_TRUE(eventually([&] { return pool->status().threads == 0; }));
}

// Two tasks pushed together while one thread is idle, the first of them blocking: the idle thread
// can take only one, so the pool starts another and the quick task does not wait for the blocked
// one. Several rounds, as the idle thread may wake between the two pushes.
TEST(Dispatch, AnIdleThreadCountsForOneTaskOnly) {
    // Outlive their threads; a static keeps them reachable, so the leak checker does not count them.
    static std::vector<app::TaskPool*> pools;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The idle limit of 10 s is long, so that the first thread is still there when the two
        // tasks arrive.
        auto* pool = pools.emplace_back(new app::TaskPool(4, std::chrono::seconds(10)));
        // An empty task brings the pool to its starting state of one idle thread and an empty
        // queue.
        pool->push([] {});
        ASSERT_TRUE(eventually([&] {
            auto s = pool->status();
            return s.threads == 1 && s.idle == 1 && s.queued == 0;
        }));
        auto release = std::make_shared<std::promise<void>>();
        auto quick = std::make_shared<std::promise<void>>();
        // The task owns a shared future, so it does not depend on this round's variables.
        pool->push([released = release->get_future().share()] { released.wait(); });
        pool->push([quick] { quick->set_value(); });
        // The result is stored rather than asserted at once, so the blocked task is released
        // before a failure can leave the test.
        const bool waited = quick->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready;
        release->set_value();
        ASSERT_FALSE(waited) << "the quick task waited behind the blocked one";
        // Two idle threads show that the pool really started a second one for the quick task.
        EXPECT_TRUE(eventually([&] { return pool->status().idle == 2; }));
    }
}

// Sets an environment variable for one scope.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        // Copied into a string, because setenv may invalidate the pointer that getenv returned.
        if (const char* v = std::getenv(name.c_str())) old = v;
        // A null value removes the variable for the scope, which is not the same as setting it to
        // an empty text.
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    // A variable that was not set before is removed again, not left empty.
    ~EnvVar() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(InstanceDir, RuntimeFolderElseDataFolder) {
    auto tmp = std::filesystem::temp_directory_path();
    {
        // An absolute path to an existing folder is used as it is.
        EnvVar run("XDG_RUNTIME_DIR", tmp.c_str());
        EXPECT_EQ(*app::instance_dir(), tmp);
    }
    {
        // A relative runtime path is passed over, and the data folder is used as given, without
        // having to exist.
        EnvVar run("XDG_RUNTIME_DIR", "relative/run");
        EnvVar data("CDV_DESKTOP_DATA_DIR", "/somewhere/data");
        EXPECT_EQ(*app::instance_dir(), std::filesystem::path("/somewhere/data"));
    }
    {
        // A runtime folder that does not exist is passed over too. The data override is removed
        // here, so a value from the tester's own environment cannot win over XDG_DATA_HOME, below
        // which the program's folder name is added.
        EnvVar run("XDG_RUNTIME_DIR", "/no/such/folder");
        EnvVar data("CDV_DESKTOP_DATA_DIR", nullptr);
        EnvVar xdg("XDG_DATA_HOME", "/home/u/.local/share");
        EXPECT_EQ(*app::instance_dir(), std::filesystem::path("/home/u/.local/share/com.Cindral.CDV-Desktop"));
    }
}

}  // namespace

#include "store/logging.h"

namespace {

TEST(Setup, StartLineIsLoggedWhenLoggingRuns) {
    FakeShell shell;
    // The process id in the name keeps test runs at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("cindral-app-test-" + std::to_string(::getpid()));
    auto facility = logging::plugin(dir);
    ASSERT_TRUE(facility.ok());
    // With a facility set, setup builds the start line, which the order test above could not see.
    logging::set_facility(*facility);
    Recorded r;
    auto outcome = app::setup({"/usr/bin/cindral-desktop"}, fake_steps(r));
    // Cleared before the checks, so a failed assertion cannot leave the facility set for later
    // tests, and before its folder is removed.
    logging::set_facility(nullptr);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(r.info_lines,
              std::vector<std::string>{"Cindral Desktop 0.3.0 starting on Debian GNU/Linux 12 (bookworm) (x86_64)."});
    // The start line comes before the configuration is read.
    EXPECT_LT(std::find(r.calls.begin(), r.calls.end(), "os_description"),
              std::find(r.calls.begin(), r.calls.end(), "read_config"));
}

}  // namespace
