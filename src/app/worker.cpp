/*
 * Connects the scheduler to the code that does the work: a pass of the loop takes one job, runs it
 * and puts follow-up requests back into the same scheduler, so a sync wanted by housekeeping, a
 * poll or a retry is queued and not run in place. The watcher's callback runs its retry passes
 * directly, outside the loop, which is why the sync gate and a shared failure count stand between
 * the two. `start` comes before the first `pass`, as it queues the opening requests and takes the
 * clock readings that the pass compares. Overloads without a scheduler argument use the
 * process-wide scheduler and services.
 */
#include "app/worker.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "store/logging.h"
#include "sync/gate.h"
#include "sync/library_runs.h"
#include "util/threads.h"

namespace app {

using sync_engine::SyncTrigger;

// ---- Decisions --------------------------------------------------------------------------------

bool slept(util::TimePoint last_wall, util::TimePoint wall, scheduler::Instant last_mono, scheduler::Instant mono) {
    // A wall clock set back is clamped to zero, which can't exceed the monotonic advance plus the
    // gap. For example, 600 s of wall time against 60 s of monotonic time is a sleep, since 600 >
    // 60 + 90; 140 s against 60 s is not.
    const auto wall_advance = wall > last_wall ? wall - last_wall : util::TimePoint::duration::zero();
    const auto mono_advance = mono - last_mono;
    return wall_advance > mono_advance + SLEEP_GAP;
}

bool safety_sync_due(const config::AppConfig& config, util::TimePoint now, bool feed_available) {
    // A stored retry time decides alone, so an old last sync can't bring the next one forward
    // while a failed sync is backing off.
    if (config.next_retry_at) return now >= *config.next_retry_at;
    if (!config.last_sync_at) return true;
    // The cast drops the part minute: 14 min 59 s counts as 14 and is not yet due at the 15-minute
    // limit. A last sync in the future gives zero or negative minutes, so nothing is due until the
    // clock has passed it.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *config.last_sync_at);
    return minutes >= std::chrono::minutes(feed_available ? 60 : 15);
}

WorkerServices WorkerServices::production() {
    return WorkerServices{
        JobServices::production(),
        [] { return changes::FEED_AVAILABLE.load(); },
        [] { return changes::poll_once(); },
        [](util::TimePoint now, const std::set<std::filesystem::path>& changed) {
            return deferred::retry_due(now, changed);
        },
    };
}

namespace {
// Allocated once and never deleted, so detached threads can still use it while static objects are
// destroyed at exit. Copies made from this one object share its failure counter.
const WorkerServices& production_services() {
    static const auto* services = new WorkerServices(WorkerServices::production());
    return *services;
}
}  // namespace

// ---- Housekeeping and the retry pass ----------------------------------------------------------

void housekeeping(scheduler::Scheduler& sched, const WorkerServices& services) {
    // Hourly, and at start-up: the worker's first pass keeps house.
    deferred::sweep_leftovers_when_due();
    // Comes before the configuration is read, so the tray is refreshed even when the early returns
    // below skip the sync.
    update_tray();
    auto config = services.job.read_config();
    if (!config) return;
    if (!may_sync_automatically(config, services.job.token_stored)) return;
    if (safety_sync_due(*config, services.job.wall_now(), services.feed_available()))
        sched.request_sync(SyncTrigger::Auto);
}

void housekeeping() { housekeeping(scheduler::SCHEDULER, production_services()); }

void retry_writes(const std::set<std::filesystem::path>& changed, scheduler::Scheduler& sched,
                  const WorkerServices& services) {
    // Starts as an error: if the guarded call below throws, no report is assigned and the pass
    // takes the failure branch. The empty text then keeps that branch's warning silent.
    util::Result<deferred::RetryReport> report = util::err(std::string());
    {
        auto gate = sync_engine::SyncGate::try_take();
        if (!gate) {
            // The later pass retries only what is due by then; `changed` is not kept.
            sched.schedule_writes_in(std::chrono::duration_cast<scheduler::Duration>(BUSY_RETRY));
            return;
        }
        logging::run_guarded("the deferred-write retry pass",
                             [&] { report = services.retry_due(services.job.wall_now(), changed); });
    }  // the gate is released before anything is announced
    // Read again after the pass, so that a back-off counts from its end and not from its start.
    const util::TimePoint now = services.job.wall_now();
    if (!report) {
        // The stored attempt times did not move, so they would make the pass due again at once.
        // One step: the worker and the watcher's callback may both count a failed pass.
        std::uint32_t before = services.failed_retry_passes->load();
        // A failed exchange reloads `before`, so after the loop it holds the very value this pass
        // replaced. Two passes failing together from 3 thus get 4 and 5, not 4 twice. The count
        // stops at 16, so it can't wrap.
        while (!services.failed_retry_passes->compare_exchange_weak(before, std::min<std::uint32_t>(before + 1, 16))) {
        }
        const std::uint32_t failures = std::min<std::uint32_t>(before + 1, 16);
        const auto wait = deferred::retry_delay(failures);
        if (!report.error().empty())
            logging::warn("app", fmt::format("The waiting writes could not be retried ({}); trying again in {} s.",
                                             report.error(), wait.count()));
        auto next = services.job.next_attempt_at();
        // Only moves the attempt later: with a wait of 10 s, a stored time already past becomes
        // now + 10 s, while one 60 s ahead stays.
        if (next) next = std::max(*next, now + wait);
        rearm_writes(sched, next, now);
        return;
    }
    services.failed_retry_passes->store(0);
    if (!report->completed.empty() || !report->missing.empty()) announce();
    if (!report->missing.empty()) sched.request_sync(SyncTrigger::Auto);
    rearm_writes(sched, services.job.next_attempt_at(), now);
}

void retry_writes(const std::set<std::filesystem::path>& changed) {
    retry_writes(changed, scheduler::SCHEDULER, production_services());
}

// ---- The worker loop --------------------------------------------------------------------------

SyncWorker::SyncWorker(scheduler::Scheduler& sched, WorkerServices services)
    : sched_(sched), services_(std::move(services)), last_wall_(services_.job.wall_now()), last_mono_(sched_.now()) {}

void SyncWorker::start() {
    sched_.request_poll(false);
    sched_.request_sync(SyncTrigger::Auto);
    if (services_.job.next_attempt_at()) sched_.schedule_writes_in(scheduler::Duration::zero());
    // Both clocks are read together, as `slept` compares how far each has moved since the same
    // moment.
    last_wall_ = services_.job.wall_now();
    last_mono_ = sched_.now();
    // With no earlier time stored, the first pass does housekeeping whatever the clock says.
    last_housekeeping_.reset();
}

void SyncWorker::pass() {
    scheduler::Job job = sched_.next_job();

    // Read after next_job returns, since that call may block for long: a sleep during the wait is
    // then noticed in this pass. Storing the new readings below makes one sleep count once.
    const util::TimePoint wall = services_.job.wall_now();
    const scheduler::Instant mono = sched_.now();
    if (slept(last_wall_, wall, last_mono_, mono)) sched_.request_poll(false);
    last_wall_ = wall;
    last_mono_ = mono;

    if (!last_housekeeping_ || mono - *last_housekeeping_ >= HOUSEKEEPING_EVERY) {
        // Set before the call, so housekeeping that throws is not tried again until the interval
        // has passed.
        last_housekeeping_ = mono;
        housekeeping(sched_, services_);
    }

    switch (job.kind) {
        case scheduler::Job::Kind::Sync:
            run_sync_job(job.sync->trigger, std::move(job.sync->waiters), sched_, services_.job);
            break;
        case scheduler::Job::Kind::Writes:
            // A pass started by the timer has no changed targets, so it takes only the writes that
            // are due.
            retry_writes({}, sched_, services_);
            break;
        case scheduler::Job::Kind::Poll: {
            const changes::PollOutcome outcome = services_.poll_once();
            // Replaces any poll time set while this poll ran.
            sched_.poll_done(std::chrono::duration_cast<scheduler::Duration>(outcome.delay));
            if (outcome.sync_requested) sched_.request_sync(SyncTrigger::Remote);
            if (outcome.announce) announce();
            break;
        }
        // A wake without a job has still done the sleep check and housekeeping above.
        case scheduler::Job::Kind::None:
            break;
    }
}

namespace {

// `start` stands outside the loop's guard, so an exception from it leaves this function and ends
// the thread's work, while one from a pass only ends that pass.
[[noreturn]] void worker_main(scheduler::Scheduler& sched, const WorkerServices& services) {
    SyncWorker worker(sched, services);
    worker.start();
    // A failing job must not end the worker: its request's waiters see their channels close as
    // the job unwinds, and the next pass goes on.
    for (;;) logging::run_guarded("the sync worker", [&] { worker.pass(); });
}

}  // namespace

util::Status<std::string> start_sync_worker() {
    // Must come before the thread starts, as its first sync may begin at once.
    sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    try {
        util::start_detached([] {
            logging::run_guarded("the sync worker", [] { worker_main(scheduler::SCHEDULER, production_services()); });
            // Only reached when the worker's start itself failed: no caller may wait for ever.
            scheduler::SCHEDULER.worker_stopped();
        });
    } catch (const std::system_error& e) {
        return util::err(fmt::format("Could not start the sync worker: {}", e.what()));
    }
    return {};
}

// ---- The file watcher's callback ------------------------------------------------------------

ChangeHandler::ChangeHandler(scheduler::Scheduler& sched, WorkerServices services)
    : sched_(sched), services_(std::move(services)) {}

// Pending targets are retried even when no kinds are reported. A requested sync replaces the
// announcement, so the throttle below applies only when automatic syncing is not allowed.
void ChangeHandler::operator()(const watcher::ChangeSummary& summary) {
    if (!summary.pending_targets.empty()) retry_writes(summary.pending_targets, sched_, services_);
    if (summary.kinds.empty()) return;
    if (may_sync_automatically(services_.job.read_config(), services_.job.token_stored)) {
        sched_.request_sync(SyncTrigger::Watcher);
        return;
    }
    {
        // Only the decision is made under the mutex: the announcement refreshes the tray, which may
        // ask the credential store.
        std::lock_guard lock(announce_mutex_);
        const scheduler::Instant now = sched_.now();
        // A call that comes too soon is dropped, not postponed, and leaves the stored time alone:
        // of calls at 0, 1.5 and 2.1 s, the first and third announce.
        if (last_announce_ && now - *last_announce_ < ANNOUNCE_EVERY) return;
        last_announce_ = now;
    }
    announce();
}

util::Status<std::string> start_file_watcher() {
    // The handler holds a mutex and can't be copied. Through the shared pointer, copies of the
    // lambda use one handler with one announcement time, and it lives as long as any of them.
    auto handler = std::make_shared<ChangeHandler>(scheduler::SCHEDULER, production_services());
    try {
        watcher::start(
            [handler](watcher::ChangeSummary summary) {
                logging::run_guarded("the file watcher callback", [&] { (*handler)(summary); });
            },
            util::start_detached);
    } catch (const std::system_error& e) {
        return util::err(fmt::format("Could not start the file watcher: {}", e.what()));
    }
    return {};
}

}  // namespace app
