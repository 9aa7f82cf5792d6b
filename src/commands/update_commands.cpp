/*
 * Answers the update commands through one shared UpdaterPort, kept behind a mutex. updater_port
 * creates the production port on first use unless install_updater_port has set one before.
 * Commands take a shared pointer and call through it after the lock is released, so a slow check
 * blocks neither the other commands nor a replacement of the port.
 */
#include "commands/update_commands.h"

#include <mutex>

#include "app/updater.h"

namespace commands {

namespace {

// Allocated once and never destroyed, so the mutex stays usable while other statics are torn down
// at exit.
std::mutex& port_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<const UpdaterPort>& installed_port() {
    static auto* p = new std::shared_ptr<const UpdaterPort>();
    return *p;
}

}  // namespace

UpdaterPort production_updater() {
    return UpdaterPort{
        [] { return updater::status().to_json(); },
        [] { return updater::check().to_json(); },
        []() -> util::Status<> {
            if (auto installed = updater::install(); !installed) return util::err(installed.error());
            return {};
        },
        [] {
            // One status value feeds all four fields, so they describe the same moment.
            updater::UpdateStatus s = updater::status();
            std::optional<std::string> version;
            if (s.available) version = s.available->version;
            return diagnostics::UpdateSummary{s.enabled, version, s.last_checked_at, s.error};
        },
    };
}

void install_updater_port(UpdaterPort port) {
    auto next = std::make_shared<const UpdaterPort>(std::move(port));
    std::lock_guard lock(port_mutex());
    // A command still using the previous port keeps it alive through its own shared pointer.
    installed_port() = std::move(next);
}

std::shared_ptr<const UpdaterPort> updater_port() {
    std::lock_guard lock(port_mutex());
    auto& p = installed_port();
    if (!p) p = std::make_shared<const UpdaterPort>(production_updater());
    return p;
}

util::Result<Outcome> update_status() { return Outcome{updater_port()->status_json(), {}}; }

util::Result<Outcome> check_for_updates() { return Outcome{updater_port()->check_json(), {}}; }

util::Result<Outcome> install_update() {
    if (auto installed = updater_port()->install(); !installed) return util::err(installed.error());
    return Outcome{"null", {}};
}

}  // namespace commands
