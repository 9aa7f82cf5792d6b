// The graphics and saved-projects steps of a run, with stand-in runs installed, and what the end
// of a run records: outcomes, the change cursor, the check-in body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/revoked.h"
#include "sync_fixture.h"
#include "util/threads.h"

using namespace std::chrono_literals;
using sync_engine::SyncTrigger;
using testing::ElementsAre;

namespace {

using GraphicsResult = sync_engine::Result<graphics::GraphicsOutcome>;
using ProjectsResult = sync_engine::Result<projects::ProjectsOutcome>;

// Leaves the code empty unless given, so a case can test what the HTTP status does by itself; the
// paused cases pass "sync_paused" as the code because status 403 is only part of what they
// describe.
error::AppError api_error(std::uint16_t status, std::string message, std::optional<std::string> code = {}) {
    error::AppError e;
    e.origin = error::ErrorOrigin::Api;
    e.http_status = status;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
}

// Operation and message are fixed, so two problems differ only in name and time, which is what the
// list comparisons below tell apart.
config::FontError problem(std::string name, util::TimePoint at) {
    return config::FontError{config::FontOperation::Install, std::move(name), "Broken.", at};
}

class LibrarySteps : public test_support::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        device = connect();
        change([](config::AppConfig& c) {
            c.sync_graphics = true;
            c.sync_projects = true;
        });
    }
    // Stand-ins that answer what the test put in `graphics_answer` and `projects_answer`.
    void install() {
        // Both lambdas capture this, so they may be called only while the fixture is alive.
        sync_engine::install_library_runs(sync_engine::LibraryRuns{
            [this](api::ApiClient& client, const std::string& device_id, const std::set<std::string>& skipped,
                   const sync_engine::Progress& progress, const std::set<std::string>&) -> GraphicsResult {
                ++graphics_calls;
                EXPECT_EQ(device_id, device.id);
                EXPECT_EQ(client.token(), device.token);
                seen_skipped = skipped;
                // Reported before the hook runs, so the graphics event is already out while
                // during_graphics holds the step up.
                progress("graphics", 0, 0);
                if (during_graphics) during_graphics();
                return graphics_answer;
            },
            [this](api::ApiClient& client, const std::string& device_id, const std::string& server_url,
                   const std::filesystem::path& folder, const sync_engine::Progress& progress) -> ProjectsResult {
                ++projects_calls;
                EXPECT_EQ(device_id, device.id);
                EXPECT_EQ(client.base_url(), server.base_url());
                EXPECT_EQ(client.token(), device.token);
                EXPECT_EQ(server_url, server.base_url());
                EXPECT_EQ(folder, projects_dir);
                // The phase name is deliberately not "projects": the tests expect this event as
                // ("projects", 1, 2), which shows that the run puts its own phase name on whatever
                // the step reports.
                progress("anything", 1, 2);
                // May run on another thread than the run's own, at the same time as
                // during_graphics, so hooks that share state need a lock.
                if (during_projects) during_projects();
                return projects_answer;
            }});
    }

    fake::Device device;
    // Complete by default, so a test that leaves this alone gets a graphics step that succeeds,
    // without a remote count.
    GraphicsResult graphics_answer = graphics::GraphicsOutcome{.complete = true};
    ProjectsResult projects_answer = projects::ProjectsOutcome{.remote_count = 0, .complete = true};
    std::function<void()> during_graphics;
    std::function<void()> during_projects;
    std::atomic<int> graphics_calls = 0;
    std::atomic<int> projects_calls = 0;
    std::set<std::string> seen_skipped;
};

}  // namespace

TEST_F(LibrarySteps, GraphicsFailuresAreNotOfferedANoticeOrTheEndOfTheRun) {
    struct Case {
        std::string name;
        error::AppError error;
        bool run_fails;
        // What last_error should hold after a run that succeeds; not looked at when run_fails is
        // set.
        std::optional<std::string> notice;
    };
    // The order matters: the 401 case removes the stored device id, so it comes last, and a case
    // placed after it would start without a connection. The second 404 case has a local origin,
    // which shows that the status alone makes the step count as not offered.
    const std::vector<Case> cases = {
        {"404: not offered", api_error(404, "Not found."), false, std::nullopt},
        {"404 of any origin", [] { auto e = error::AppError::local("gone"); e.http_status = 404; return e; }(), false,
         std::nullopt},
        {"500: a notice", api_error(500, "Server trouble."), false, "Graphics: Server trouble."},
        {"a local failure: a notice", error::AppError::local("Disk full."), false, "Graphics: Disk full."},
        {"paused: ends the run", api_error(403, "Paused.", "sync_paused"), true, std::nullopt},
        {"401: ends the run and disconnects", api_error(401, "Not valid."), true, std::nullopt},
    };
    install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graphics_answer = util::err(c.error);
        auto result = run();
        ASSERT_EQ(result.ok(), !c.run_fails);
        auto stored_config = stored();
        if (result.ok()) {
            // The report must be present with all counts at zero, unlike a switched-off step,
            // which leaves it absent.
            EXPECT_EQ(result->graphics, graphics::GraphicsReport{});
            EXPECT_EQ(stored_config.last_error, c.notice);
        } else {
            EXPECT_EQ(result.error(), c.error);
            if (c.error.http_status == 401) EXPECT_FALSE(stored_config.device_id);
            else EXPECT_TRUE(stored_config.sync_paused);
        }
    }
}

TEST_F(LibrarySteps, AnErrorThatEndsTheRunAtTheGraphicsStepWritesTheFontOutcomesFirst) {
    server.add_font("Remote.ttf", test_support::font_bytes("remote"));
    // Makes the font download fail, so the run has a font problem to record before the graphics
    // step ends it.
    server.fault(fake::Fault::on("GET", "/blob/*", fake::Host::Storage).status(500, "oops", "text/plain"));
    install();
    graphics_answer = util::err(api_error(403, "Paused.", "sync_paused"));
    // A count other than zero, so the stored 0 below proves that this outcome was not recorded.
    projects_answer = projects::ProjectsOutcome{.remote_count = 3, .complete = true};
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "sync_paused");
    auto c = stored();
    EXPECT_TRUE(c.sync_paused);
    EXPECT_EQ(projects_calls, 1);  // the projects step ran beside and was waited for,
    EXPECT_EQ(c.saved_project_count, 0u);  // but the run ended first
    ASSERT_EQ(c.recent_font_errors.size(), 1u);
    EXPECT_EQ(c.recent_font_errors[0].file_name, "Remote.ttf");
    EXPECT_EQ(c.recent_font_errors[0].operation, config::FontOperation::Install);
}

// The saved projects download while the graphics sync runs; the observer still hears the graphics
// step, then the projects step, each event on the run's own thread. Out of threads, the projects
// step runs after the graphics step.
TEST_F(LibrarySteps, SavedProjectsRunBesideTheGraphicsAndAreHeardAfterThem) {
    install();
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "beside" : "out of threads: in turn");
        // The first pass stores 3; without this reset the second pass could meet its count check
        // with the leftover value.
        change([](config::AppConfig& c) { c.saved_project_count = 0; });
        std::mutex mutex;
        std::condition_variable called;
        bool projects_called = false;
        std::optional<bool> projects_during_graphics;
        // Sets the flag under the lock before notifying, so the waiting graphics hook cannot miss
        // it.
        during_projects = [&] {
            std::lock_guard lock(mutex);
            projects_called = true;
            called.notify_all();
        };
        // Out of threads the run's own thread, held here, is the only one that could run the
        // projects step: whether it has is known at once.
        during_graphics = [&] {
            std::unique_lock lock(mutex);
            // The wait releases the lock, which lets the projects hook set the flag, and it
            // returns at once if the flag is already set. If the steps ran in turn, the wait would
            // end after ten seconds with false, so the test fails instead of hanging.
            projects_during_graphics = threads ? called.wait_for(lock, 10s, [&] { return projects_called; }) : projects_called;
        };
        projects_answer = projects::ProjectsOutcome{.remote_count = 3, .downloaded = 2, .complete = true};
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> heard;
        std::set<std::thread::id> heard_on;
        // Armed only for the second pass, to make the run fall back to doing the steps in turn.
        if (!threads) util::test_hooks::fail_thread_starts(1);
        // The observer fills both containers without a lock, because events are expected on the
        // calling thread only; heard_on checks that below.
        auto result = sync_engine::run_sync_observed(SyncTrigger::Manual, [&](const sync_engine::SyncEvent& e) {
            heard_on.insert(std::this_thread::get_id());
            if (auto* p = std::get_if<sync_engine::SyncEvent::Progress>(&e.value))
                if (p->phase == "graphics" || p->phase == "projects") heard.emplace_back(p->phase, p->done, p->total);
        });
        // Reset before the first assertion that can leave the test, so a failure here does not
        // carry over into later tests.
        util::test_hooks::fail_thread_starts(0);
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(projects_during_graphics, threads);
        EXPECT_EQ(result->projects_downloaded, 2u);
        EXPECT_EQ(stored().saved_project_count, 3u);
        EXPECT_THAT(heard, ElementsAre(std::make_tuple("graphics", 0u, 0u), std::make_tuple("projects", 0u, 0u),
                                       std::make_tuple("projects", 1u, 2u)));
        EXPECT_THAT(heard_on, ElementsAre(std::this_thread::get_id()));
        // The hooks refer to locals of this pass, so they are cleared before those go out of
        // scope.
        during_graphics = nullptr;
        during_projects = nullptr;
    }
}

TEST_F(LibrarySteps, OutcomesReachTheReportTheNoticeAndConfigJson) {
    install();
    graphics::GraphicsOutcome g;
    g.remote_count = 7;
    // Six different numbers, so two swapped fields would show up in the JSON text below.
    g.report = graphics::GraphicsReport{1, 2, 3, 4, 5, 6};
    g.errors = {problem("a.svg", clock)};
    g.last_error = "a.svg: Broken.";
    g.complete = true;
    graphics_answer = g;
    projects::ProjectsOutcome p;
    // The two numbers go to different places: remote_count to the stored config, downloaded to the
    // report of the run.
    p.remote_count = 3;
    p.downloaded = 9;
    p.last_error = "Saved projects: later";
    p.complete = true;
    projects_answer = p;

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->graphics, g.report);
    EXPECT_EQ(result->projects_downloaded, 9u);
    // Compares the exact text, so the order of the keys is checked too; here they are not sorted,
    // unlike those of the check-in body.
    EXPECT_EQ(to_json(*result)["graphics"].dump(),
              R"({"uploaded":1,"downloaded":2,"updated":3,"moved":4,"removed":5,"failed":6})");
    auto c = stored();
    EXPECT_EQ(c.remote_graphic_count, 7u);
    EXPECT_EQ(c.saved_project_count, 3u);
    EXPECT_EQ(c.recent_graphic_errors, g.errors);
    EXPECT_EQ(c.last_error, "a.svg: Broken.");  // the first library notice wins
    // The projects step reports its own stage, whatever the run says.
    EXPECT_THAT(events.progress, testing::Contains(std::make_tuple(std::string("projects"), 0u, 0u)));
    EXPECT_THAT(events.progress, testing::Contains(std::make_tuple(std::string("projects"), 1u, 2u)));
}

TEST_F(LibrarySteps, SwitchedOffStepsAreNotRunNorReported) {
    // Installed even though nothing should be called, so a call count of zero shows that the steps
    // were skipped.
    install();
    change([](config::AppConfig& c) {
        c.sync_graphics = false;
        c.sync_projects = false;
    });
    auto result = run();
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->graphics);
    EXPECT_EQ(result->projects_downloaded, 0u);
    EXPECT_EQ(graphics_calls + projects_calls, 0);
    for (const auto& [phase, done, total] : events.progress) EXPECT_NE(phase, "projects");
    // The key is still written, with null as its value, so a reader can tell a switched-off step
    // from one that found nothing to do.
    EXPECT_EQ(to_json(*result)["graphics"], nullptr);
}

TEST_F(LibrarySteps, RunsThatAreNotInstalledCountAsNotOffered) {
    // Both steps are switched on but install() was not called; the result matches the 404 case,
    // with a report of zeros and no notice.
    auto result = run();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->graphics, graphics::GraphicsReport{});
    EXPECT_FALSE(stored().last_error);
}

TEST_F(LibrarySteps, SkippedGraphicIdsKeepOnlyWhatIsStillOnline) {
    const std::string a = "0a000000-0000-4000-8000-000000000000", b = "0b000000-0000-4000-8000-000000000000",
                      n = "0c000000-0000-4000-8000-000000000000";
    struct Case {
        std::string name;
        // Empty when the run did not learn which ids are online, in which case no id may be
        // dropped.
        std::optional<std::set<std::string>> online;
        std::set<std::string> expected;
    };
    // The stored a and b are joined with n from this run, giving {a, b, n}. If only a is known to
    // be online, b and n both go; if nothing is known, all three stay.
    const std::vector<Case> cases = {
        {"online ids known", std::set<std::string>{a}, {a}},
        {"online ids unknown", std::nullopt, {a, b, n}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::AppConfig config;
        config.skipped_graphic_ids = {a, b};
        graphics::GraphicsOutcome outcome;
        outcome.skipped = {n};  // skipped in this very run, yet not online
        outcome.skipped_online = c.online;
        sync_engine::record_graphics(config, outcome, clock);
        EXPECT_EQ(config.skipped_graphic_ids, c.expected);
    }
}

TEST_F(LibrarySteps, OnlyACompleteOutcomeWithACountReplacesTheRecentProblems) {
    const auto old = problem("old", clock - 1h);
    const auto fresh = problem("new", clock);
    struct Case {
        std::string name;
        std::optional<std::uint64_t> count;
        bool complete;
        std::vector<config::FontError> expected;
    };
    // A complete outcome leaves only the fresh problem. One that stopped early puts the fresh
    // problem ahead of the old one, yet its count of 4 is still stored.
    const std::vector<Case> cases = {
        {"complete", 4, true, {fresh}},
        {"stopped early", 4, false, {fresh, old}},
        {"never read", std::nullopt, false, {fresh, old}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::AppConfig config;
        config.saved_project_count = 1;
        config.recent_project_errors = {old};
        config.recent_graphic_errors = {old};
        // Filled by position, so changing the order of the fields in ProjectsOutcome changes what
        // this line means.
        sync_engine::record_projects(config, projects::ProjectsOutcome{c.count, {fresh}, {}, 0, 0, c.complete}, clock);
        EXPECT_EQ(config.recent_project_errors, c.expected);
        // The fallback 1 is the count set above: an outcome without a count leaves the stored one
        // alone.
        EXPECT_EQ(config.saved_project_count, c.count.value_or(1));
        graphics::GraphicsOutcome g;
        g.remote_count = c.count;
        g.errors = {fresh};
        g.complete = c.complete;
        sync_engine::record_graphics(config, g, clock);
        EXPECT_EQ(config.recent_graphic_errors, c.expected);
    }
}

TEST_F(LibrarySteps, TheChangeCursorMovesOnlyAfterARunThatSawItsBatchThrough) {
    struct Case {
        std::string name;
        std::optional<std::string> at_start;
        std::optional<std::string> stored_during_run;  // written by the change feed mid-run
        bool graphics_complete;
        std::optional<std::string> cursor, pending;
    };
    // Each case starts with the cursor at 7. If 42 is pending at the start and still pending at
    // the end of a complete run, the cursor becomes 42 and pending is cleared. If 43 arrived
    // meanwhile, this run may not have covered it, so the cursor stays at 7 and 43 waits for a
    // later run.
    const std::vector<Case> cases = {
        {"seen through", "42", std::nullopt, true, "42", std::nullopt},
        {"a newer batch arrived", "42", "43", true, "7", "43"},
        {"none at the start", std::nullopt, "43", true, "7", "43"},
        {"graphics cut short", "42", std::nullopt, false, "7", "42"},
    };
    install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change([&](config::AppConfig& cfg) {
            cfg.change_cursor = "7";
            cfg.pending_change_cursor = c.at_start;
        });
        // Writes the newer cursor inside the graphics step, so after the run has begun and before
        // it records its end.
        during_graphics = [&] {
            if (c.stored_during_run) change([&](config::AppConfig& cfg) { cfg.pending_change_cursor = c.stored_during_run; });
        };
        // An incomplete outcome does not make the run fail, as the check below shows; it only
        // keeps the cursor from moving.
        graphics_answer = graphics::GraphicsOutcome{.complete = c.graphics_complete};
        ASSERT_TRUE(run().ok());
        auto cfg = stored();
        EXPECT_EQ(cfg.change_cursor, c.cursor);
        EXPECT_EQ(cfg.pending_change_cursor, c.pending);
    }
}

TEST(CheckInBody, SendsFailuresOfFontsNotHereAnywayCutToSizeAndAsValidUtf8) {
    std::vector<std::pair<std::string, std::string>> failures;
    // This hash is also in the installed list, so its failure is left out of the body.
    failures.emplace_back("here", "installed under another name");
    // Two bytes that can never occur in UTF-8; each becomes one replacement character, which takes
    // three bytes in the expected message.
    failures.emplace_back("bad", std::string("Could not write /f/\xff\xfe.ttf"));
    std::string long_message;
    for (int i = 0; i < 800; ++i) long_message += "\xc3\xa9";  // é: two bytes, one character
    failures.emplace_back("long", long_message);
    // Together with "bad" and "long" this makes 2502 failures to report, more than the 2000 that
    // are sent.
    for (int i = 0; i < 2500; ++i) failures.emplace_back("h" + std::to_string(i), "m");

    auto body = sync_engine::check_in_body({"here", "other"}, failures);
    const std::string text = body.dump();  // throws on invalid UTF-8
    EXPECT_THAT(body["installedHashes"], ElementsAre("here", "other"));
    EXPECT_EQ(body["appVersion"], "0.3.0");
    const auto& results = body["fontResults"];
    // Stops the test here on a wrong size, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(results.size(), 2000u);
    EXPECT_EQ(results[0]["sha256"], "bad");
    EXPECT_EQ(results[0]["status"], "error");
    EXPECT_EQ(results[0]["message"], "Could not write /f/\xef\xbf\xbd\xef\xbf\xbd.ttf");
    const std::string cut = results[1]["message"];
    EXPECT_EQ(cut.size(), 1000u);  // 500 characters of two bytes
    // "bad" and "long" take the first two places, so h0 is at index 2 and index 1999 holds h1997:
    // the list keeps its order and is cut at the end.
    EXPECT_EQ(results[1999]["sha256"], "h1997");
    // Keys go out sorted: appVersion, fontResults, installedHashes; message, sha256, status.
    EXPECT_EQ(text.substr(0, 16), R"({"appVersion":"0)");
    EXPECT_EQ(results[0].dump().substr(0, 11), R"({"message":)");
}
