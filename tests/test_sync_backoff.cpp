// The failure record of a run and its back-off, with the clock and the jitter in the test's hands.
#include <gtest/gtest.h>

#include "sync_fixture.h"

using namespace std::chrono_literals;
using fake::Fault;
using sync_engine::SyncTrigger;

namespace {

class Backoff : public test_support::SyncTest {};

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
