/*
 * A test sets the fixture's public members, runs the scheduler or worker against `clock()` and
 * `services`, then checks what was recorded. The lambdas that SetUp puts into `services` capture
 * `this` and read those members at call time, so a change made in the middle of a test shows in
 * the next call. Results come back as counters, as vectors of arguments and as one event list that
 * the window and tray hooks share. Those hooks and the log facility are installed outside the
 * fixture, so TearDown has to undo them.
 */
#pragma once
// What the sync job and the worker tests share: a fake monotonic clock whose waits move time
// instead of sleeping, a wall clock that moves with it, a recording window and tray, a log file
// to read back, and services whose answers a test sets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/job.h"
#include "app/scheduler.h"
#include "app/worker.h"
#include "store/logging.h"
#include "util/time.h"

namespace test_support {

using namespace std::chrono_literals;

// The channel's answer, waiting at most 60 s: a channel that neither answers nor closes fails the
// test instead of hanging it.
inline std::optional<scheduler::SyncResult> receive(scheduler::ReplyReceiver& receiver) {
    // Separates the two ways to get no answer: a closed channel returns empty and passes here,
    // while a timeout fails the test. EXPECT is used because ASSERT can't return from a non-void
    // function.
    bool timed_out = false;
    auto got = receiver.recv_for(60s, &timed_out);
    EXPECT_FALSE(timed_out) << "the reply channel neither answered nor closed";
    return got;
}

class WorkerTest : public ::testing::Test {
public:
    void SetUp() override {
        // `mkdtemp` overwrites the X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cindral-worker-XXXXXX";
        root_ = std::filesystem::path(::mkdtemp(tmpl));
        auto facility = logging::plugin(root_ / "logs");
        // On failure ASSERT returns from SetUp, so the dereference below is reached only with a
        // value.
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);
        app::install_shell(app::Shell{.show_main_window = {}, .emit = [this](std::string event, std::string payload) {
                                          std::lock_guard lock(mutex_);
                                          // Name and payload are joined by one space: "a" with
                                          // "{}" is stored as "a {}".
                                          events_.push_back(event + " " + payload);
                                      }});
        app::install_tray_refresh([this] {
            std::lock_guard lock(mutex_);
            events_.push_back("tray");
        });

        config = config::AppConfig::make_default();
        config.device_id = "6f1d7c7e-3c1a-4d55-9d0f-2f2a4c1e9a01";
        config.last_sync_at = wall - 3min;

        poll_outcome.delay = std::chrono::duration_cast<decltype(poll_outcome.delay)>(30s);
        services.job.read_config = [this]() -> util::Result<config::AppConfig> {
            if (config_error) return util::err(*config_error);
            return config;
        };
        services.job.token_stored = [this] {
            ++token_reads;
            return token;
        };
        services.job.wall_now = [this] { return wall; };
        services.job.run_sync = [this](sync_engine::SyncTrigger trigger, const sync_engine::SyncObserver& observer) {
            // Recorded before `run` is called, so a run that fails is still listed.
            runs.push_back(trigger);
            return run(trigger, observer);
        };
        services.job.next_attempt_at = [this] { return next_attempt; };
        services.feed_available = [this] { return feed; };
        services.poll_once = [this] {
            ++polls;
            return poll_outcome;
        };
        services.retry_due = [this](util::TimePoint, const std::set<std::filesystem::path>& changed)
            -> util::Result<deferred::RetryReport> {
            // Also recorded first, so calls answered with `retry_error` are kept.
            retried.push_back(changed);
            if (retry_error) return util::err(*retry_error);
            return retry_report;
        };
    }
    void TearDown() override {
        // The installed lambdas hold `this` and must be replaced before the fixture is destroyed.
        app::install_shell(app::Shell{});
        app::install_tray_refresh({});
        logging::set_facility(nullptr);
        std::filesystem::remove_all(root_);
    }

    scheduler::SchedulerClock clock() {
        return scheduler::SchedulerClock{
            [this] { return mono; },
            [this](std::unique_lock<std::mutex>&, std::condition_variable&, scheduler::Duration d) { advance(d); },
        };
    }
    // Time passes on both clocks (the computer is awake).
    void advance(scheduler::Duration d) {
        mono += d;
        wall += std::chrono::duration_cast<util::TimePoint::duration>(d);
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::string log_text() {
        std::ifstream in(root_ / "logs" / "cdv-desktop.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static sync_engine::SyncReport report(std::uint64_t scanned) {
        sync_engine::SyncReport r;
        r.scanned = scanned;
        return r;
    }

    scheduler::Instant mono = scheduler::Instant{} + 5000h;
    util::TimePoint wall = *util::parse_rfc3339("2026-05-01T12:00:00Z");
    // Declared after `mono` and `wall` because members are initialised in order and the
    // scheduler's clock reads them.
    scheduler::Scheduler sched{clock()};

    config::AppConfig config;
    std::optional<std::string> config_error;
    bool token = true;
    int token_reads = 0;
    bool feed = true;
    std::optional<util::TimePoint> next_attempt;
    changes::PollOutcome poll_outcome{};
    int polls = 0;
    deferred::RetryReport retry_report;
    std::optional<std::string> retry_error;
    std::vector<std::set<std::filesystem::path>> retried;
    std::vector<sync_engine::SyncTrigger> runs;
    // The sync run; by default a run that succeeds with no events.
    std::function<scheduler::SyncResult(sync_engine::SyncTrigger, const sync_engine::SyncObserver&)> run =
        [](sync_engine::SyncTrigger, const sync_engine::SyncObserver&) -> scheduler::SyncResult {
        return sync_engine::SyncReport{};
    };
    app::WorkerServices services;

private:
    std::filesystem::path root_;
    // Guards `events_` only; the other recorded members have no lock.
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace test_support
