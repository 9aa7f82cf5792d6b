/*
 * Takes one sync request from the gate to its answer. Automatic triggers must first pass a check
 * of the configuration, the token and the retry time; manual and tray requests skip it. The run
 * then reports through an observer that turns each event into log lines and JSON window events.
 * Afterwards the same result goes to every waiter, and the deferred-write timer is planned again
 * from the stored attempt times. Settings, clocks and the sync itself are reached through
 * JobServices, so the flow holds no state of its own.
 */
#include "app/job.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "store/credentials.h"
#include "store/logging.h"
#include "sync/deferred.h"
#include "sync/failure_record.h"

namespace app {

using sync_engine::SyncTrigger;
using json = nlohmann::ordered_json;

// ---- Payloads ---------------------------------------------------------------------------------

std::string started_payload(SyncTrigger trigger) {
    // ordered_json keeps keys in insertion order, where the default json type would sort them, so
    // the order written here is the order in the text.
    return json{{"trigger", sync_engine::trigger_text(trigger)}}.dump();
}

std::string progress_payload(std::string_view phase, std::uint64_t done, std::uint64_t total) {
    return json{{"phase", phase}, {"done", done}, {"total", total}}.dump();
}

std::string finished_payload(const scheduler::SyncResult& result) {
    // Starts as JSON null and becomes an object with the first key assigned. Both branches write
    // both keys, so a listener finds "report" and "error" in every payload.
    json payload;
    if (result) {
        payload["report"] = sync_engine::to_json(*result);
        payload["error"] = nullptr;
    } else {
        payload["report"] = nullptr;
        payload["error"] = result.error().message;
    }
    return payload.dump();
}

std::string font_payload(const sync_engine::FontProgress& progress) { return sync_engine::to_json(progress).dump(); }

// ---- Decisions --------------------------------------------------------------------------------

bool may_sync_automatically(const util::Result<config::AppConfig>& config, const std::function<bool()>& token_stored) {
    // The order of the tests matters: `config` guards both dereferences, and the token query comes
    // last because it is the only one that calls out.
    return config && config->auto_sync && config->device_id && token_stored();
}

// These are the triggers ranked 3 by scheduler::priority. When an automatic request merges with
// one of them, the merged request carries the user's trigger and passes this test.
bool asked_by_the_user(SyncTrigger trigger) { return trigger == SyncTrigger::Manual || trigger == SyncTrigger::Tray; }

bool trigger_may_run(SyncTrigger trigger, const util::Result<config::AppConfig>& config,
                     const std::function<bool()>& token_stored, util::TimePoint now) {
    if (asked_by_the_user(trigger)) return true;
    if (!may_sync_automatically(config, token_stored)) return false;
    // Dereferencing `config` is fine here because the check above has already refused an
    // unreadable one. The bound is inclusive: a retry time of 12:00:00 lets a request through at
    // exactly 12:00:00.
    return !config->next_retry_at || now >= *config->next_retry_at;
}

// The lambdas fill the struct by position, so their order must follow the member declarations in
// JobServices.
JobServices JobServices::production() {
    return JobServices{
        [] { return sync_engine::read_effective_config(); },
        [] { return credentials::store::load().has_value(); },
        [] { return util::now_utc(); },
        [](SyncTrigger trigger, const sync_engine::SyncObserver& observer) {
            return sync_engine::run_sync_observed(trigger, observer);
        },
        [] { return deferred::next_attempt_at(); },
    };
}

// ---- The observer -----------------------------------------------------------------------------

namespace {

// std::visit needs an overload for every kind of event the variant can hold; a new kind without
// one here does not compile.
struct EventPrinter {
    void operator()(const sync_engine::SyncEvent::Started& e) const {
        logging::info("app", fmt::format("Sync started ({}).", sync_engine::trigger_text(e.trigger)));
        emit("sync-started", started_payload(e.trigger));
        announce();
    }
    void operator()(const sync_engine::SyncEvent::Progress& e) const {
        emit("sync-progress", progress_payload(e.phase, e.done, e.total));
    }
    void operator()(const sync_engine::SyncEvent::Font& e) const { emit("sync-font", font_payload(e.progress)); }
    void operator()(const sync_engine::SyncEvent::Finished& e) const {
        if (e.result) {
            const auto& r = *e.result;
            logging::info("app", fmt::format("Sync finished: scanned {}, uploaded {}, installed {}, removed {}, "
                                             "failed {}, waiting {}.",
                                             r.scanned, r.uploaded, r.installed, r.removed, r.failed, r.waiting));
        } else {
            logging::warn("app", fmt::format("Sync failed: {}", e.result.error().message));
        }
        emit("sync-finished", finished_payload(e.result));
        announce();
    }
};

}  // namespace

sync_engine::SyncObserver run_sync_with_events() {
    return [](const sync_engine::SyncEvent& event) { std::visit(EventPrinter{}, event.value); };
}

// ---- The job ----------------------------------------------------------------------------------

void rearm_writes(scheduler::Scheduler& sched, std::optional<util::TimePoint> next_attempt, util::TimePoint now) {
    if (!next_attempt) {
        sched.schedule_writes_in(std::nullopt);
        return;
    }
    // Stored attempt times are wall-clock times while the scheduler counts monotonic time, so only
    // the difference is handed over. An attempt at 12:00:30 seen at 12:00:10 gives 20 s; one at
    // 11:59:00 gives zero.
    const auto wait = *next_attempt > now ? *next_attempt - now : util::TimePoint::duration::zero();
    sched.schedule_writes_in(std::chrono::duration_cast<scheduler::Duration>(wait));
}

void run_sync_job(SyncTrigger trigger, std::vector<scheduler::ReplySender> waiters, scheduler::Scheduler& sched,
                  const JobServices& services) {
    // Refused automatic requests end here; the waiters' channels close as `waiters` goes. The
    // configuration is read only for automatic triggers.
    if (!asked_by_the_user(trigger) &&
        !trigger_may_run(trigger, services.read_config(), services.token_stored, services.wall_now()))
        return;

    // The observer is called during the run, while the waiters are answered only after it returns.
    // A failed run takes the same path as a good one from here on.
    const scheduler::SyncResult result = services.run_sync(trigger, run_sync_with_events());

    // A retry pass or an update install held the gate: try the same trigger again shortly.
    if (result && result->already_running) sched.request_sync_ahead(trigger, std::chrono::seconds(2));

    // Each waiter gets its own copy of the result. With a busy gate that is the alreadyRunning
    // report, and the repeat requested above has no waiters of its own.
    for (auto& waiter : waiters) waiter.send(result);
    waiters.clear();

    // The attempt time is read after the run, so one stored during it counts too.
    rearm_writes(sched, services.next_attempt_at(), services.wall_now());
}

// The services are built once, on the first call, and never freed, so no destructor can take them
// away from a worker still running at exit.
void run_sync_job(SyncTrigger trigger, std::vector<scheduler::ReplySender> waiters) {
    static const auto* services = new JobServices(JobServices::production());
    run_sync_job(trigger, std::move(waiters), scheduler::SCHEDULER, *services);
}

}  // namespace app
