#pragma once
// Syncing and the Settings switches, for the page: sync_now, resume_sync, update_preferences and
// set_launch_at_login. None runs a sync itself; syncs run on the sync worker, reached through the
// scheduler.
#include <string_view>

#include "commands/frame.h"
#include "util/result.h"

namespace commands {

inline constexpr std::string_view WORKER_STOPPED = "The sync worker stopped.";

// Asks for a manual sync and answers the report of the run that served it.
util::Result<Outcome> sync_now();
util::Result<Outcome> resume_sync();
// Stores autoSync; answers {"autoSync": value}.
util::Result<Outcome> update_preferences(bool auto_sync);
// Switches the login item, then stores the choice; answers the value asked for.
util::Result<Outcome> set_launch_at_login(bool enabled);

}  // namespace commands
