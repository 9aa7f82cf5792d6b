#pragma once
// The sync worker: one thread for the life of the program that runs, one at a time, the jobs the
// scheduler plans (a sync, a deferred-write retry pass, a change-feed poll), notices sleep by the
// wall clock running ahead of the monotonic one, and does housekeeping about once a minute. Also
// the retry pass itself and the callback the file watcher runs for each batch of changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "app/job.h"
#include "app/scheduler.h"
#include "sync/changes.h"
#include "sync/deferred.h"
#include "sync/watcher.h"
#include "util/result.h"
#include "util/time.h"

namespace app {

// The wall clock ran this much further than the monotonic clock: the computer slept (or the
// clock was set forward), so the change feed is polled at once.
inline constexpr std::chrono::seconds SLEEP_GAP{90};
inline constexpr std::chrono::seconds HOUSEKEEPING_EVERY{60};
// A retry pass that finds the sync gate taken tries again this much later.
inline constexpr std::chrono::seconds BUSY_RETRY{2};
// Announcements caused by file changes: at most one per this long.
inline constexpr std::chrono::seconds ANNOUNCE_EVERY{2};

// ---- Decisions --------------------------------------------------------------------------------

// Whether the wall clock advanced more than 90 s beyond the monotonic clock between two readings
// (a wall clock set back counts as no advance).
bool slept(util::TimePoint last_wall, util::TimePoint wall, scheduler::Instant last_mono, scheduler::Instant mono);

// Housekeeping's safety sync, for a paired computer with auto-sync on: once nextRetryAt has come;
// without it, when there was no sync yet or the last one is at least 15 minutes old (60 while the
// change feed is available), counted in whole minutes.
bool safety_sync_due(const config::AppConfig& config, util::TimePoint now, bool feed_available);

// ---- What the worker uses, replaceable in tests ---------------------------------------------

struct WorkerServices {
    JobServices job;
    std::function<bool()> feed_available;  // changes::FEED_AVAILABLE
    std::function<changes::PollOutcome()> poll_once;
    std::function<util::Result<deferred::RetryReport>(util::TimePoint, const std::set<std::filesystem::path>&)>
        retry_due;
    // Retry passes in a row that could not finish. Copies share it, so the worker and the
    // watcher's callback back off together.
    std::shared_ptr<std::atomic<std::uint32_t>> failed_retry_passes = std::make_shared<std::atomic<std::uint32_t>>(0);
    static WorkerServices production();
};

// ---- Housekeeping and the retry pass ----------------------------------------------------------

// Tray refresh, then the safety sync when it is due.
void housekeeping(scheduler::Scheduler& sched, const WorkerServices& services);
void housekeeping();

// One deferred-write retry pass over the writes due now or whose target is in `changed`. Takes
// the sync gate (tries again 2 s later when it is taken), announces when a write finished or was
// dropped, asks for a sync when a staged file was gone, and re-arms the timer. A pass that could
// not finish (the list could not be read or saved) waits as a failed write does, 10 s doubling to
// 120 s, before the next one.
void retry_writes(const std::set<std::filesystem::path>& changed, scheduler::Scheduler& sched,
                  const WorkerServices& services);
void retry_writes(const std::set<std::filesystem::path>& changed);

// ---- The worker loop --------------------------------------------------------------------------

class SyncWorker {
public:
    SyncWorker(scheduler::Scheduler& sched, WorkerServices services);
    // Before the loop: a poll and an auto sync due at once, a retry pass when writes wait.
    void start();
    // One pass: take (or wait for) a job, check for sleep, housekeeping when due, run the job.
    void pass();

private:
    scheduler::Scheduler& sched_;
    WorkerServices services_;
    util::TimePoint last_wall_{};
    scheduler::Instant last_mono_{};
    std::optional<scheduler::Instant> last_housekeeping_;
};

// Starts the worker thread (never joined; runs for the life of the program). Installs the graphics
// and projects runs into the sync engine first. An error text when the thread could not start.
util::Status<std::string> start_sync_worker();

// ---- The file watcher's callback ------------------------------------------------------------

class ChangeHandler {
public:
    ChangeHandler(scheduler::Scheduler& sched, WorkerServices services);
    // Retries touched pending targets at once, then asks for a watcher sync when the computer may
    // sync by itself, else announces (at most once every 2 s).
    void operator()(const watcher::ChangeSummary& summary);

private:
    scheduler::Scheduler& sched_;
    WorkerServices services_;
    std::mutex announce_mutex_;
    std::optional<scheduler::Instant> last_announce_;
};

// Starts the file watcher with the callback above. An error text when it could not start.
util::Status<std::string> start_file_watcher();

}  // namespace app
