/*
 * Passes the page's sync requests to the services and stores its switches. sync_now blocks its
 * caller until the run has answered; the other commands return their follow-up work as effects.
 */
#include "commands/sync_commands.h"

#include <nlohmann/json.hpp>

#include "account/remote.h"
#include "store/config.h"

namespace commands {

util::Result<Outcome> sync_now() {
    auto s = services();
    // A missing service gives the same sentence as a worker that stopped during the wait.
    if (!s->request_sync_and_wait) return util::err(std::string(WORKER_STOPPED));
    // The request is registered before the wait starts, so a run that begins at once still
    // answers this call.
    auto wait = s->request_sync_and_wait();
    auto report = wait();
    if (!report) return util::err(report.error());
    // The report is already JSON text, so it goes out without json_text, which would quote it
    // again.
    return Outcome{*report, {}};
}

util::Result<Outcome> resume_sync() {
    if (auto resumed = remote::resume_sync(); !resumed) return util::err(resumed.error());
    return Outcome{"null", {Effect::Announce, Effect::SyncManual}};
}

util::Result<Outcome> update_preferences(bool auto_sync) {
    auto saved = config::mutate_config([&](config::AppConfig& c) { c.auto_sync = auto_sync; });
    if (!saved) return util::err(saved.error());
    Outcome outcome{json_text(nlohmann::ordered_json{{"autoSync", auto_sync}}), {}};
    // Only switching on makes a feed poll due; switching off just announces.
    if (auto_sync) outcome.effects.push_back(Effect::FeedPoll);
    outcome.effects.push_back(Effect::Announce);
    return outcome;
}

util::Result<Outcome> set_launch_at_login(bool enabled) {
    auto s = services();
    if (auto changed = s->set_launch_at_login(enabled); !changed) return util::err(changed.error());
    return Outcome{enabled ? "true" : "false", {Effect::Announce}};
}

}  // namespace commands
