#pragma once
// The sync job: what the sync worker does with a sync request it took from the scheduler. It
// decides whether an automatic request may run now, runs the sync with an observer that turns the
// run into log lines and window events, answers the callers waiting for the result, and re-arms
// the deferred-write timer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/scheduler.h"
#include "store/config.h"
#include "sync/sync.h"
#include "util/result.h"
#include "util/time.h"

namespace app {

// ---- Window event payloads (JSON text, keys in this order) -----------------------------------

// {"trigger": "auto"}
std::string started_payload(sync_engine::SyncTrigger trigger);
// {"phase": ..., "done": ..., "total": ...}
std::string progress_payload(std::string_view phase, std::uint64_t done, std::uint64_t total);
// {"report": {...} or null, "error": "..." or null}; exactly one of them null.
std::string finished_payload(const scheduler::SyncResult& result);
// The sync engine's record as it stands.
std::string font_payload(const sync_engine::FontProgress& progress);

// ---- Decisions --------------------------------------------------------------------------------

// Whether a computer may sync by itself: config.json readable, auto-sync on, a device id stored
// and a device token (asked only when the rest holds).
bool may_sync_automatically(const util::Result<config::AppConfig>& config, const std::function<bool()>& token_stored);

// Manual and tray: the user asked, so the request always runs.
bool asked_by_the_user(sync_engine::SyncTrigger trigger);
// Whether a request with this trigger runs now: manual and tray always; auto, watcher and remote
// only when the computer may sync by itself and no retry back-off is in force at `now` (UTC).
bool trigger_may_run(sync_engine::SyncTrigger trigger, const util::Result<config::AppConfig>& config,
                     const std::function<bool()>& token_stored, util::TimePoint now);

// ---- What the job uses, replaceable in tests ------------------------------------------------

struct JobServices {
    std::function<util::Result<config::AppConfig>()> read_config;
    std::function<bool()> token_stored;           // credentials::store::load gives a token
    std::function<util::TimePoint()> wall_now;    // UTC
    std::function<scheduler::SyncResult(sync_engine::SyncTrigger, const sync_engine::SyncObserver&)> run_sync;
    std::function<std::optional<util::TimePoint>()> next_attempt_at;  // earliest pending write
    static JobServices production();
};

// ---- The job ----------------------------------------------------------------------------------

// The observer of a run: log lines, "sync-started" / "sync-progress" / "sync-font" /
// "sync-finished", and "state-changed" with a tray refresh at the start and at the end.
sync_engine::SyncObserver run_sync_with_events();

// Runs one taken sync request on the worker thread. A request refused by the automatic gate ends
// silently (its waiters see their channels close); a busy sync gate answers the waiters with the
// alreadyRunning report and asks for the same trigger again 2 s ahead.
void run_sync_job(sync_engine::SyncTrigger trigger, std::vector<scheduler::ReplySender> waiters,
                  scheduler::Scheduler& sched, const JobServices& services);
void run_sync_job(sync_engine::SyncTrigger trigger, std::vector<scheduler::ReplySender> waiters);

// Plans the next deferred-write retry pass from the earliest stored attempt time (due at once
// when it has passed), or clears the timer when no write is waiting.
void rearm_writes(scheduler::Scheduler& sched, std::optional<util::TimePoint> next_attempt, util::TimePoint now);

}  // namespace app
