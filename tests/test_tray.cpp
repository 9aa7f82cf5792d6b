// The tray: the status line and item states for each state of the computer, the ages, the menu
// as built, what a refresh hands the shell, and what each click does.
#include "app/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/scheduler.h"
#include "store/config.h"
#include "store/credentials.h"
#include "sync/failure_record.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

util::TimePoint at(const char* text) { return *util::parse_rfc3339(text); }

app::TrayUpdater updater_with(std::string label) {
    app::TrayUpdater u;
    u.label = std::move(label);
    return u;
}
app::TrayUpdater checking_updater() {
    auto u = updater_with("Checking for updates\u2026");
    u.checking = true;
    return u;
}

app::TrayInputs paired() {
    app::TrayInputs in;
    in.connected = true;
    in.now = at("2026-05-01T12:00:00Z");
    return in;
}

TEST(TrayAge, WholeUnitsRoundedDownWithPlurals) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "just now"},       {0, "just now"},           {59, "just now"},
        {60, "1 minute ago"},   {119, "1 minute ago"},     {120, "2 minutes ago"},
        {3'599, "59 minutes ago"}, {3'600, "1 hour ago"},  {7'200, "2 hours ago"},
        {86'399, "23 hours ago"},  {86'400, "1 day ago"},  {172'800, "2 days ago"},
        {40 * 86'400, "40 days ago"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(app::relative_age(seconds), text) << seconds;
}

TEST(TrayView, StatusPrecedenceAndItemStates) {
    struct Case {
        const char* name;
        app::TrayInputs in;
        const char* tooltip;
        bool sync_enabled;
        bool pause_enabled;
        const char* pause_text;
    };
    auto with = [](auto change) {
        auto in = paired();
        change(in);
        return in;
    };
    const Case cases[] = {
        {"not paired, even while syncing",
         with([](auto& in) { in.connected = false; in.syncing = true; in.auto_sync = false; }),
         "Cindral: Not connected", false, false, "Resume auto-sync"},
        {"syncing", with([](auto& in) { in.syncing = true; in.sync_paused = true; }), "Cindral: Syncing\u2026", false,
         true, "Pause auto-sync"},
        {"paused from the website beats failures",
         with([](auto& in) { in.sync_paused = true; in.sync_failures = 3; }), "Cindral: Sync paused from the website",
         true, true, "Pause auto-sync"},
        {"failures beat auto-sync off", with([](auto& in) { in.sync_failures = 1; in.auto_sync = false; }),
         "Cindral: Sync problem, will retry", true, true, "Resume auto-sync"},
        {"auto-sync off", with([](auto& in) { in.auto_sync = false; in.last_sync_at = in.now; }),
         "Cindral: Auto-sync paused", true, true, "Resume auto-sync"},
        {"synced", with([](auto& in) { in.last_sync_at = in.now - 120s; }), "Cindral: Synced 2 minutes ago", true,
         true, "Pause auto-sync"},
        {"synced within the second", with([](auto& in) { in.last_sync_at = in.now - 119'999ms; }),
         "Cindral: Synced 1 minute ago", true, true, "Pause auto-sync"},
        {"last sync in the future", with([](auto& in) { in.last_sync_at = in.now + 1h; }),
         "Cindral: Synced just now", true, true, "Pause auto-sync"},
        {"never synced", paired(), "Cindral: Ready to sync", true, true, "Pause auto-sync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = app::tray_view(c.in);
        EXPECT_EQ(view.tooltip, c.tooltip);
        EXPECT_EQ(view.sync, (app::TrayItemState{"Sync Now", c.sync_enabled}));
        EXPECT_EQ(view.pause, (app::TrayItemState{c.pause_text, c.pause_enabled}));
        EXPECT_FALSE(view.update.has_value());
    }
}

TEST(TrayView, UpdaterStates) {
    auto in = paired();
    in.updater = checking_updater();
    auto view = app::tray_view(in);
    EXPECT_EQ(view.tooltip, "Cindral: Ready to sync");
    EXPECT_EQ(view.update, (app::TrayItemState{"Checking for updates\u2026", false}));

    in.updater = app::TrayUpdater{.available_version = "0.4.0", .label = "Install update 0.4.0 and restart"};
    view = app::tray_view(in);
    EXPECT_EQ(view.tooltip, "Cindral: Ready to sync (update 0.4.0 available)");
    EXPECT_EQ(view.update, (app::TrayItemState{"Install update 0.4.0 and restart", true}));

    in.connected = false;
    in.updater->installing = true;
    in.updater->label = "Installing update\u2026";
    view = app::tray_view(in);
    EXPECT_EQ(view.tooltip, "Cindral: Not connected (update 0.4.0 available)");
    EXPECT_EQ(view.update, (app::TrayItemState{"Installing update\u2026", false}));
}

TEST(TrayMenu, ItemsInOrderWithTheUpdateItemOnlyWhenEnabled) {
    auto ids = [](const std::vector<app::TrayItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.id + "=" + i.text);
        return out;
    };
    EXPECT_EQ(ids(app::tray_menu(std::nullopt)),
              (std::vector<std::string>{"show=Show Cindral", "sync=Sync Now", "pause=Pause auto-sync", "quit=Quit"}));
    EXPECT_EQ(ids(app::tray_menu(updater_with("Check for updates"))),
              (std::vector<std::string>{"show=Show Cindral", "sync=Sync Now", "pause=Pause auto-sync",
                                        "update=Check for updates", "quit=Quit"}));
}

// The icon's link to the panel on a fake clock: what the shell is told to do, second by second.
namespace link {

using app::TrayLink;
const TrayLink::Clock::time_point T0{};
TrayLink::Clock::time_point at(double seconds) {
    return T0 + std::chrono::duration_cast<TrayLink::Clock::duration>(std::chrono::duration<double>(seconds));
}

// Asks `due` at every time `next` names up to `until` seconds; the seconds of the retries and
// of the window shows. `on_retry` plays the fresh indicator's answer.
struct Log {
    std::vector<double> retries, shows;
};
Log run(TrayLink& l, double until, bool window_visible = false,
        const std::function<void(TrayLink&, double)>& on_retry = {}) {
    Log log;
    while (auto next = l.next()) {
        if (*next > at(until)) break;
        const double t = std::chrono::duration<double>(*next - T0).count();
        auto due = l.due(*next, window_visible);
        if (due.show_window) log.shows.push_back(t);
        if (due.retry) {
            log.retries.push_back(t);
            if (on_retry) on_retry(l, t);
        }
    }
    return log;
}

}  // namespace link

TEST(TrayLink, AnIconThatNeverReachesThePanelShowsTheHiddenWindowOnceAfterTenSeconds) {
    using link::at;
    {  // no watcher: nothing to retry; the window once, at 10 s
        app::TrayLink l(link::T0);
        auto log = link::run(l, 3600);
        EXPECT_EQ(log.shows, std::vector<double>{10});
        EXPECT_TRUE(log.retries.empty());
        EXPECT_EQ(l.next(), std::nullopt);
    }
    {  // connected in time: nothing at all
        app::TrayLink l(link::T0);
        l.watcher_changed(true, at(0));
        l.connection_changed(true, at(0.5));
        auto log = link::run(l, 3600);
        EXPECT_TRUE(log.shows.empty());
        EXPECT_TRUE(log.retries.empty());
    }
    {  // the window is on screen already (a start that shows it): nothing to show
        app::TrayLink l(link::T0);
        EXPECT_TRUE(link::run(l, 3600, true).shows.empty());
    }
    {  // connected after the deadline: the window was shown, and stays the only show
        app::TrayLink l(link::T0);
        EXPECT_EQ(link::run(l, 12).shows, std::vector<double>{10});
        l.watcher_changed(true, at(20));
        l.connection_changed(true, at(20.5));
        l.connection_changed(false, at(30));
        l.watcher_changed(false, at(30));
        EXPECT_TRUE(link::run(l, 3600).shows.empty());
    }
}

TEST(TrayLink, RegistrationIsMadeAgainWhileTheWatcherIsThereAndTheIconIsNot) {
    using link::at;
    {  // the watcher is there from the start; the library's own attempt was lost: retries at
       // doubling waits, each fresh indicator's "not connected" leaving the waits to grow
        app::TrayLink l(link::T0);
        l.watcher_changed(true, at(0));
        auto log = link::run(l, 250, false, [](app::TrayLink& l, double t) { l.connection_changed(false, at(t)); });
        EXPECT_EQ(log.retries, (std::vector<double>{2, 6, 14, 30, 62, 122, 182, 242}));
        EXPECT_EQ(log.shows, std::vector<double>{10});
    }
    {  // the second attempt connects: no more retries, no window
        app::TrayLink l(link::T0);
        l.watcher_changed(true, at(0));
        auto log = link::run(l, 3600, false, [](app::TrayLink& l, double t) { l.connection_changed(true, at(t + 0.1)); });
        EXPECT_EQ(log.retries, std::vector<double>{2});
        EXPECT_TRUE(log.shows.empty());
    }
    {  // the watcher appears late: a retry 2 s after it unless the library registered meanwhile
        app::TrayLink l(link::T0);
        EXPECT_TRUE(link::run(l, 40).retries.empty());
        l.watcher_changed(true, at(40));
        EXPECT_EQ(link::run(l, 43).retries, std::vector<double>{42});
        l.connection_changed(true, at(43));
        l.watcher_changed(false, at(50));
        l.connection_changed(false, at(50));
        l.watcher_changed(true, at(60));
        l.connection_changed(true, at(61));
        EXPECT_TRUE(link::run(l, 3600).retries.empty());
    }
    {  // the panel drops the icon while its watcher stays: made again 2 s later
        app::TrayLink l(link::T0);
        l.watcher_changed(true, at(0));
        l.connection_changed(true, at(1));
        l.connection_changed(false, at(100));
        EXPECT_EQ(link::run(l, 103).retries, std::vector<double>{102});
    }
}

// A computer whose config.json lives in a fresh folder, with a recording tray shell and
// recording services for what a click asks of the rest of the program.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-tray-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        ::setenv("CDV_DESKTOP_DATA_DIR", root_.c_str(), 1);
        app::reset_tray_for_tests();
        scheduler::SCHEDULER.reset_for_tests();
        app::install_tray_shell({
            .build = [this](const std::vector<app::TrayItem>& items) -> util::Status<std::string> {
                built.push_back(items);
                if (fail_build) return util::err(std::string("no indicator"));
                return {};
            },
            .apply = [this](const app::TrayView& view) { applied.push_back(view); },
        });
        auto s = app::production_tray_services();
        s.inputs = [this]() -> std::optional<app::TrayInputs> {
            if (!readable) return std::nullopt;
            return inputs;
        };
        s.show_window = [this] { log.push_back("show"); };
        s.announce = [this] {
            log.push_back("announce");
            app::refresh_tray();
        };
        s.update_action = [this] { log.push_back("update"); };
        s.quit = [this] { log.push_back("quit"); };
        s.background = [](std::function<void()> work) { work(); };
        services = s;
        app::install_tray_services(s);
    }
    void TearDown() override {
        app::reset_tray_for_tests();
        scheduler::SCHEDULER.reset_for_tests();
        sync_engine::UNSTORED_FAILURE.forget();
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        fs::remove_all(root_);
    }
    bool stored_auto_sync() { return config::read_config()->auto_sync; }

    fs::path root_;
    std::vector<std::vector<app::TrayItem>> built;
    std::vector<app::TrayView> applied;
    std::vector<std::string> log;
    bool fail_build = false;
    bool readable = true;
    app::TrayInputs inputs = paired();
    app::TrayServices services;
};

TEST_F(Tray, RefreshDoesNothingBeforeTheTrayIsBuiltOrWhenConfigIsUnreadable) {
    app::refresh_tray();
    EXPECT_TRUE(applied.empty());
    EXPECT_FALSE(app::last_tray_view());

    ASSERT_TRUE(app::build_tray().ok());
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].size(), 4u);  // the updater is disabled: no update item
    ASSERT_EQ(applied.size(), 1u);  // building refreshes once
    EXPECT_EQ(applied[0].tooltip, "Cindral: Ready to sync");

    inputs.syncing = true;
    readable = false;
    app::refresh_tray();
    EXPECT_EQ(applied.size(), 1u);  // keeps its last tooltip and states
    EXPECT_EQ(app::last_tray_view()->tooltip, "Cindral: Ready to sync");

    readable = true;
    app::refresh_tray();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].tooltip, "Cindral: Syncing\u2026");
    EXPECT_FALSE(applied[1].sync.enabled);
}

TEST_F(Tray, BuildFailureIsStartUpsErrorAndLeavesNoTray) {
    fail_build = true;
    auto built_tray = app::build_tray();
    ASSERT_FALSE(built_tray.ok());
    EXPECT_EQ(built_tray.error(), "no indicator");
    app::refresh_tray();
    EXPECT_TRUE(applied.empty());
}

TEST_F(Tray, TheUpdateItemIsDecidedOnceAtBuild) {
    bool enabled = false;
    app::install_tray_updater(
        [&]() -> std::optional<app::TrayUpdater> {
            if (!enabled) return std::nullopt;
            return checking_updater();
        },
        [this] { log.push_back("updater action"); });
    ASSERT_TRUE(app::build_tray().ok());
    enabled = true;  // enabled after the build: no refresh adds the item
    app::refresh_tray();
    EXPECT_FALSE(applied.back().update.has_value());

    app::reset_tray_for_tests();
    app::install_tray_shell({.build = [](const auto&) -> util::Status<std::string> { return {}; },
                             .apply = [this](const app::TrayView& v) { applied.push_back(v); }});
    app::install_tray_updater([] { return std::optional(checking_updater()); },
                              [this] { log.push_back("updater action"); });
    ASSERT_TRUE(app::build_tray().ok());
    EXPECT_EQ(applied.back().update, (app::TrayItemState{"Checking for updates\u2026", false}));
    app::on_tray_menu("update");  // production action: the installed updater's
    EXPECT_EQ(log, (std::vector<std::string>{"updater action"}));
}

TEST_F(Tray, ClicksShowSyncUpdateQuitAndIgnoreUnknownIds) {
    ASSERT_TRUE(app::build_tray().ok());
    for (const char* id : {"show", "update", "quit", "Quit", "", "show "}) app::on_tray_menu(id);
    EXPECT_EQ(log, (std::vector<std::string>{"show", "update", "quit"}));

    // Sync Now asks the scheduler for a tray sync, due at once; two clicks make one request.
    app::on_tray_menu("sync");
    app::on_tray_menu("sync");
    auto status = scheduler::SCHEDULER.describe();
    ASSERT_TRUE(status.pending);
    EXPECT_EQ(status.pending->trigger, "tray");
    EXPECT_EQ(status.pending->due_in_ms, 0u);
}

TEST_F(Tray, PauseSwitchesAutoSyncPollsOnlyWhenSwitchedOnAndAlwaysAnnounces) {
    ASSERT_TRUE(app::build_tray().ok());
    ASSERT_TRUE(stored_auto_sync());

    app::on_tray_menu("pause");
    EXPECT_FALSE(stored_auto_sync());
    EXPECT_FALSE(scheduler::SCHEDULER.describe().next_poll_in_ms);  // switching off asks nothing
    EXPECT_EQ(log, (std::vector<std::string>{"announce"}));

    app::on_tray_menu("pause");
    EXPECT_TRUE(stored_auto_sync());
    auto status = scheduler::SCHEDULER.describe();
    ASSERT_TRUE(status.next_poll_in_ms);
    EXPECT_EQ(*status.next_poll_in_ms, 0u);
    EXPECT_FALSE(status.pending);  // and no sync by itself
    EXPECT_EQ(log, (std::vector<std::string>{"announce", "announce"}));
}

TEST_F(Tray, PauseWithUnreadableConfigChangesNothingButStillAnnounces) {
    ASSERT_TRUE(app::build_tray().ok());
    ASSERT_TRUE(config::read_config().ok());  // created with defaults
    {
        std::ofstream(root_ / "config.json") << "{ not json";
    }
    app::on_tray_menu("pause");
    EXPECT_EQ(log, (std::vector<std::string>{"announce"}));
    EXPECT_FALSE(scheduler::SCHEDULER.describe().next_poll_in_ms);
}

// The production inputs: config.json and the credential store as the refresh reads them.
TEST_F(Tray, ProductionInputsReadConfigAndTheCredential) {
    services.inputs = app::production_tray_services().inputs;
    app::install_tray_services(services);
    ASSERT_TRUE(config::mutate_config([](config::AppConfig& c) {
                    c.auto_sync = false;
                    c.sync_failures = 2;
                }).ok());
    ASSERT_TRUE(app::build_tray().ok());
    // No device id: not connected, and the pause item follows autoSync all the same.
    EXPECT_EQ(applied.back().tooltip, "Cindral: Not connected");
    EXPECT_EQ(applied.back().pause, (app::TrayItemState{"Resume auto-sync", false}));

    // A device id and a token: connected; the failures show.
    credentials::store::use_operations(credentials::store::memory_operations());
    credentials::store::reset_cache_for_tests();
    ASSERT_TRUE(credentials::store::save("token").ok());
    ASSERT_TRUE(config::mutate_config([](config::AppConfig& c) {
                    c.device_id = "0b6c6b1e-8c1f-4a43-9a53-6d1b1e0c7f10";
                }).ok());
    app::refresh_tray();
    EXPECT_EQ(applied.back().tooltip, "Cindral: Sync problem, will retry");
    EXPECT_EQ(applied.back().pause, (app::TrayItemState{"Resume auto-sync", true}));
    const auto shown = applied.size();

    // Unreadable config.json: nothing changes.
    ::chmod((root_ / "config.json").c_str(), 0);
    if (::access((root_ / "config.json").c_str(), R_OK) != 0) {  // root reads anything
        app::refresh_tray();
        EXPECT_EQ(applied.size(), shown);
    }
}

// A failed run whose record the disk did not take is a sync problem for the device it ran for,
// until a run's record is stored.
TEST_F(Tray, AFailureTheDiskDidNotTakeShowsAsASyncProblem) {
    services.inputs = app::production_tray_services().inputs;
    app::install_tray_services(services);
    credentials::store::use_operations(credentials::store::memory_operations());
    credentials::store::reset_cache_for_tests();
    ASSERT_TRUE(credentials::store::save("token").ok());
    const std::string device = "0b6c6b1e-8c1f-4a43-9a53-6d1b1e0c7f10";
    ASSERT_TRUE(config::mutate_config([&](config::AppConfig& c) {
                    c.device_id = device;
                    c.last_sync_at = util::now_utc() - 2h;
                }).ok());
    ASSERT_TRUE(app::build_tray().ok());
    EXPECT_EQ(applied.back().tooltip, "Cindral: Synced 2 hours ago");

    sync_engine::UNSTORED_FAILURE.keep(device, {"Could not save config.json", 1, util::now_utc() + 1min, false});
    app::refresh_tray();
    EXPECT_EQ(applied.back().tooltip, "Cindral: Sync problem, will retry");
    // Another pairing does not inherit it.
    ASSERT_TRUE(config::mutate_config([](config::AppConfig& c) {
                    c.device_id = "5e0f9a7c-2b1d-4c3e-8f6a-7b8c9d0e1f2a";
                }).ok());
    app::refresh_tray();
    EXPECT_EQ(applied.back().tooltip, "Cindral: Synced 2 hours ago");
}

}  // namespace

namespace {

// Setup's steps for links and the tray, around a paired computer started with "--hidden".
struct SetupRun {
    std::vector<std::string> calls;
    std::vector<std::string> info;
    int shows = 0;
    bool tray_fails = false;
    bool host = true;

    app::SetupSteps steps() {
        app::SetupSteps s;
        s.log_dir = [] { return std::optional<fs::path>("/logs"); };
        s.start_logging = [](const fs::path&) -> util::Status<std::string> { return {}; };
        s.log_info = [this](const std::string& line) { info.push_back(line); };
        s.os_description = [] { return std::string("Linux"); };
        s.read_config = []() -> util::Result<bool> { return true; };
        s.token_stored = [] { return true; };
        s.print_error = [](const std::string&) {};
        s.open_launch_links = [this](const std::vector<std::string>& args) { calls.push_back("links " + args.back()); };
        s.register_deep_links = [this] { calls.push_back("register"); };
        s.build_tray = [this]() -> util::Status<std::string> {
            calls.push_back("tray");
            if (tray_fails) return util::err(std::string("no indicator"));
            return {};
        };
        s.tray_host_present = [this] {
            calls.push_back("host?");
            return host;
        };
        return s;
    }
};

TEST(SetupTray, LinksThenRegistrationThenTrayThenTheWindowDecision) {
    SetupRun run;
    app::install_shell({.show_main_window = [&] { ++run.shows; }, .emit = {}});
    auto outcome = app::setup({"/usr/bin/cindral-desktop", "--hidden", "cindral://x"}, run.steps());
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(run.calls, (std::vector<std::string>{"links cindral://x", "register", "tray", "host?"}));
    EXPECT_EQ(run.shows, 0);

    // The same start on a desktop without a tray shows the window and says why, once.
    run = SetupRun();
    run.host = false;
    auto shown = app::setup({"/usr/bin/cindral-desktop", "--hidden"}, run.steps());
    ASSERT_TRUE(shown.ok());
    EXPECT_TRUE(shown->show_window);
    EXPECT_EQ(run.shows, 1);
    EXPECT_EQ(std::count(run.info.begin(), run.info.end(), std::string(app::NO_TRAY_LINE)), 1);

    // A start that shows the window anyway does not ask for the tray host.
    run = SetupRun();
    run.host = false;
    ASSERT_TRUE(app::setup({"/usr/bin/cindral-desktop"}, run.steps()).ok());
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "host?"), 0);
    EXPECT_TRUE(run.info.empty() || run.info.back() != app::NO_TRAY_LINE);
    app::install_shell({});
}

TEST(SetupTray, ATrayThatCannotBeBuiltEndsSetupWithItsError) {
    SetupRun run;
    run.tray_fails = true;
    app::install_shell({.show_main_window = [&] { ++run.shows; }, .emit = {}});
    auto outcome = app::setup({"/usr/bin/cindral-desktop"}, run.steps());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "no indicator");
    EXPECT_EQ(run.shows, 0);
    app::install_shell({});
}

}  // namespace
