// The failure record of a run and its back-off, with the clock and the jitter in the test's hands.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "app/job.h"
#include "sync/failure_record.h"
#include "sync_fixture.h"

using namespace std::chrono_literals;
using fake::Fault;
using sync_engine::SyncTrigger;

namespace {

// For config::test_hooks::set_flush_for_tests: the flush of config.json's temporary file (named
// "config.<uuid>.tmp") fails with EIO, as on a disk that takes nothing; every other flush succeeds
// without reaching the disk.
int refuse_config_json_flush(int fd) {
    std::error_code ec;
    const std::string name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename();
    if (!ec && name.starts_with("config.") && name.ends_with(".tmp")) {
        errno = EIO;
        return -1;
    }
    return 0;
}

class Backoff : public test_support::SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        sync_engine::UNSTORED_FAILURE.forget();
    }
    void TearDown() override {
        config::test_hooks::set_flush_for_tests(nullptr);
        sync_engine::UNSTORED_FAILURE.forget();
        SyncTest::TearDown();
    }
    // A disk that takes no config.json (its flush fails), or takes it again.
    static void refuse_config_json(bool refuse) {
        config::test_hooks::set_flush_for_tests(refuse ? refuse_config_json_flush : nullptr);
    }
    // What the tray, the window and the back-off read.
    static config::AppConfig effective() {
        auto c = sync_engine::read_effective_config();
        EXPECT_TRUE(c.ok());
        return c.ok() ? *c : config::AppConfig{};
    }
};

std::chrono::nanoseconds jittered(std::chrono::seconds d, std::uint32_t r) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d) + std::chrono::nanoseconds(d) * r / 10000;
}

}  // namespace

TEST(BackoffTable, BaseDelayDoublesFromOneMinuteAndStopsAtFifteen) {
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
        {1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {5, 900s}, {6, 900s}, {17, 900s}, {4294967295u, 900s}};
    for (auto [n, base] : table) EXPECT_EQ(sync_engine::backoff_base(n), base) << n;
}

TEST(BackoffTable, JitterAddsUpTo9Point99PercentRoundedToTheNanosecond) {
    EXPECT_EQ(sync_engine::with_jitter(60s, 0), 60s);
    EXPECT_EQ(sync_engine::with_jitter(60s, 999), 65994ms);
    EXPECT_EQ(sync_engine::with_jitter(900s, 500), 945s);
    EXPECT_EQ(sync_engine::with_jitter(1ns, 999), 1ns);  // 0.0999 ns rounds away
    for (int i = 0; i < 200; ++i) {
        auto d = sync_engine::with_jitter(60s);  // the real source: a random UUID
        EXPECT_GE(d, 60s);
        EXPECT_LE(d, 65994ms);
    }
}

TEST_F(Backoff, FailedRunsBackOffByTheTableOrTheServersRetryAfterPlusJitter) {
    struct Step {
        SyncTrigger trigger;
        std::optional<std::string> retry_after;
        std::uint32_t failures;
        std::chrono::seconds delay;
    };
    // Three failures are on record; a manual run clears them before it starts.
    const std::vector<Step> steps = {
        {SyncTrigger::Manual, std::nullopt, 1, 60s}, {SyncTrigger::Auto, "600", 2, 600s},
        {SyncTrigger::Auto, std::nullopt, 3, 240s},  {SyncTrigger::Auto, "5", 4, 480s},
        {SyncTrigger::Watcher, std::nullopt, 5, 900s}, {SyncTrigger::Remote, std::nullopt, 6, 900s},
    };
    connect();
    change([](config::AppConfig& c) {
        c.sync_failures = 3;
        c.next_retry_at = util::now_utc() + 1h;
    });
    jitter = 999;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.failures);
        auto fault = Fault::on("GET", "/api/sync/v1/fonts").status(500, R"({"error":"Server trouble."})");
        if (step.retry_after) fault.retry_after(*step.retry_after);
        server.fault(fault);
        clock += 1h;
        auto result = run(step.trigger);
        ASSERT_FALSE(result.ok());
        auto c = stored();
        EXPECT_EQ(c.sync_failures, step.failures);
        EXPECT_EQ(c.next_retry_at, clock + jittered(step.delay, 999));
        EXPECT_EQ(c.last_error, result.error().message);
        EXPECT_FALSE(c.sync_paused);
    }
}

TEST_F(Backoff, TheFailureCountStopsAtItsLargestValue) {
    connect();
    change([](config::AppConfig& c) { c.sync_failures = 4294967295u; });
    server.fault(Fault::on("GET", "/api/sync/v1/fonts").status(500, "{}"));
    ASSERT_FALSE(run(SyncTrigger::Auto).ok());
    auto c = stored();
    EXPECT_EQ(c.sync_failures, 4294967295u);
    EXPECT_EQ(c.next_retry_at, clock + 900s);
}

TEST_F(Backoff, AFailureIsRecordedOnlyForTheDeviceThatRan) {
    connect();
    // Another computer's pairing replaced this one while the run was out.
    server.fault(Fault::on("GET", "/api/sync/v1/fonts").status(500, "{}"));
    sync_engine::SyncObserver swap = [&](const sync_engine::SyncEvent& e) {
        auto* p = std::get_if<sync_engine::SyncEvent::Progress>(&e.value);
        if (p && p->phase == "checking")
            change([](config::AppConfig& c) { c.device_id = "0d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f"; });
    };
    ASSERT_FALSE(sync_engine::run_sync_observed(SyncTrigger::Auto, swap).ok());
    auto c = stored();
    EXPECT_EQ(c.sync_failures, 0u);
    EXPECT_FALSE(c.next_retry_at);
    EXPECT_FALSE(c.last_error);
}

TEST_F(Backoff, ASuccessfulRunClearsTheFailureStateAndAnOldMessage) {
    connect();
    change([](config::AppConfig& c) {
        c.sync_failures = 4;
        c.next_retry_at = util::now_utc() + 1h;
        c.sync_paused = true;
        c.last_error = "Old problem.";
        c.connection_notice = "Old notice.";
    });
    ASSERT_TRUE(run(SyncTrigger::Auto).ok());
    auto c = stored();
    EXPECT_EQ(c.sync_failures, 0u);
    EXPECT_FALSE(c.next_retry_at);
    EXPECT_FALSE(c.sync_paused);
    EXPECT_FALSE(c.last_error);
    EXPECT_FALSE(c.connection_notice);
    EXPECT_EQ(c.last_sync_at, clock);
}

// A failed run whose record config.json does not take keeps it in memory: shown and backed off by
// as a stored one, counted on by the next failures (stored or not), ended by a stored success.
TEST_F(Backoff, ARecordTheDiskDoesNotTakeCountsAndBacksOffUntilARunsRecordIsStored) {
    connect();
    server.fault(Fault::on("GET", "/api/sync/v1/fonts").status(500, R"({"error":"Server trouble."})").times(5));
    auto may_run_at = [](util::TimePoint at) {
        return app::trigger_may_run(SyncTrigger::Auto, app::JobServices::production().read_config(), [] { return true; },
                                    at);
    };
    struct Step {
        SyncTrigger trigger;
        std::uint32_t failures;
        std::chrono::seconds delay;
    };
    // Automatic runs count on; a run the user asks for starts the count again.
    refuse_config_json(true);
    for (const Step& step : {Step{SyncTrigger::Auto, 1, 60s}, Step{SyncTrigger::Auto, 2, 120s},
                             Step{SyncTrigger::Tray, 1, 60s}}) {
        SCOPED_TRACE(step.failures);
        clock += 1h;
        auto result = run(step.trigger);
        ASSERT_FALSE(result.ok());
        auto shown = effective();
        EXPECT_EQ(shown.sync_failures, step.failures);
        EXPECT_EQ(shown.next_retry_at, clock + step.delay);
        EXPECT_EQ(shown.last_error, "Server trouble.");
        EXPECT_FALSE(may_run_at(clock + step.delay - 1s));
        EXPECT_TRUE(may_run_at(clock + step.delay));
        EXPECT_EQ(stored().sync_failures, 0u);
        EXPECT_FALSE(stored().last_error);
    }
    EXPECT_NE(log_text().find("The failed sync is kept in memory until its record can be saved: Could not save "),
              std::string::npos)
        << log_text();

    // The disk takes config.json again: the next failure is stored, counting on.
    refuse_config_json(false);
    clock += 1h;
    ASSERT_FALSE(run(SyncTrigger::Auto).ok());
    EXPECT_EQ(stored().sync_failures, 2u);
    EXPECT_EQ(stored().next_retry_at, clock + 120s);
    EXPECT_EQ(effective(), stored());

    // Kept once more; then a run that succeeds stores its record, and nothing kept remains.
    refuse_config_json(true);
    ASSERT_FALSE(run(SyncTrigger::Auto).ok());
    EXPECT_EQ(effective().sync_failures, 3u);
    refuse_config_json(false);
    clock += 1h;
    ASSERT_TRUE(run(SyncTrigger::Auto).ok());
    EXPECT_EQ(effective(), stored());
    EXPECT_EQ(stored().sync_failures, 0u);
    EXPECT_FALSE(stored().last_error);
    EXPECT_EQ(stored().last_sync_at, clock);
}

// A kept record belongs to the device that ran: a disconnect or a new pairing leaves it behind.
TEST_F(Backoff, AnUnstoredFailureStaysWithItsDevice) {
    connect();
    server.fault(Fault::on("GET", "/api/sync/v1/fonts").status(500, "{}"));
    refuse_config_json(true);
    ASSERT_FALSE(run(SyncTrigger::Auto).ok());
    ASSERT_EQ(effective().sync_failures, 1u);
    refuse_config_json(false);
    change([](config::AppConfig& c) { c.device_id = "0d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f"; });
    EXPECT_EQ(effective(), stored());
    change([](config::AppConfig& c) { c.device_id.reset(); });
    EXPECT_EQ(effective(), stored());
}

// A run whose graphics step could not save its state and that then could not save config.json
// either shows the first failure, not what followed from it. The run's own error still decides
// what follows: a Retry-After, a revoked credential.
TEST_F(Backoff, AFailedRunShowsItsFirstFailure) {
    connect();
    const auto data = std::filesystem::path(getenv("CDV_DESKTOP_DATA_DIR"));
    const std::string first = "Could not save " + (data / "graphics-state.json").string() + ": Read-only file system (os error 30)";
    change([](config::AppConfig& c) { c.sync_graphics = true; });
    sync_engine::install_library_runs({.sync_graphics = [&](auto&&...) -> sync_engine::Result<graphics::GraphicsOutcome> {
        return util::err(error::AppError::local(first));
    }});
    const std::string check_in = "/api/sync/v1/devices/check-in";
    struct Case {
        const char* what;
        std::function<void()> then;
        bool shows_first;
        std::optional<std::chrono::seconds> delay;  // none: not counted
    };
    const Case cases[] = {
        {"config.json not saved", [&] { refuse_config_json(true); }, true, 60s},
        {"the check-in answers 503 with a Retry-After",
         [&] { server.fault(Fault::on("POST", check_in).status(503, "{}").retry_after("600")); }, true, 600s},
        {"the check-in answers 401", [&] { server.fault(Fault::on("POST", check_in).status(401, "{}")); }, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.then();
        clock += 1h;
        auto result = run(SyncTrigger::Auto);
        refuse_config_json(false);
        ASSERT_FALSE(result.ok());
        auto shown = effective();
        if (c.shows_first) {
            EXPECT_EQ(result.error().message, "Graphics: " + first);
            EXPECT_EQ(shown.last_error, result.error().message);
        } else {
            EXPECT_EQ(result.error().http_status, 401);
            EXPECT_FALSE(stored().device_id);  // disconnected
        }
        if (c.delay) {
            EXPECT_EQ(shown.next_retry_at, clock + *c.delay);
        }
    }
    // The later failure is still in the log.
    EXPECT_NE(log_text().find("The sync then failed: Could not save " + (data / "config.json").string()),
              std::string::npos)
        << log_text();
}
