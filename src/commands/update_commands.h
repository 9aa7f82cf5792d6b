#pragma once
// The update controls of the settings view: the updater's status, a check on demand and the
// installation of the update found. The commands reach the updater through one port, so tests
// can script the updater.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/diagnostics_report.h"
#include "commands/frame.h"
#include "util/result.h"

namespace commands {

// The updater as the commands and the report use it.
struct UpdaterPort {
    std::function<std::string()> status_json;   // the status document, compact JSON
    std::function<std::string()> check_json;    // runs or declines a check; the status after it
    // Installs and restarts (never returns then); else the refusal or failure sentence.
    std::function<util::Status<>()> install;
    std::function<diagnostics::UpdateSummary()> summary;
};

// The process's updater (src/app/updater): disabled until its start-up step enables it.
UpdaterPort production_updater();
void install_updater_port(UpdaterPort port);
std::shared_ptr<const UpdaterPort> updater_port();

util::Result<Outcome> update_status();
util::Result<Outcome> check_for_updates();
util::Result<Outcome> install_update();

}  // namespace commands
