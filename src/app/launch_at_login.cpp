/*
 * Switches the program's start at login on and off and keeps the stored setting in step. The work
 * goes through one process-wide LoginItem, created on first use unless another was installed
 * before. Callers take a copy of it under the mutex and call it after the lock is released, so
 * slow file work blocks nobody else. A change reaches the login item first and the configuration
 * second.
 */
#include "app/launch_at_login.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "platform/desktop_entry.h"
#include "store/config.h"
#include "util/utf8.h"

namespace app {

namespace {

struct Facility {
    std::mutex mutex;
    std::optional<LoginItem> item;  // none: the autostart entry of the program found at start
};
Facility& facility() {
    static auto* f = new Facility();  // immortal
    return *f;
}

LoginItem current_item() {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    // Filled only when still empty, so an item installed earlier is kept.
    if (!f.item) f.item = autostart_login_item(program_file());
    return *f.item;
}

}  // namespace

// The lambdas outlive this call, so they capture the path and the verdict on it by value.
LoginItem autostart_login_item(std::filesystem::path program) {
    namespace entry = platform::desktop_entry;
    LoginItem item;
    // Desktop launchers cannot read an entry that is not UTF-8: it would never start the program.
    const bool usable = util::utf8::valid(program.string());
    item.enable = [program, usable]() -> util::Status<std::string> {
        // An empty path is valid UTF-8 and would pass the `usable` test, so it needs its own
        // check.
        if (program.empty()) return util::err("the program file is unknown");
        if (!usable)
            return util::err(fmt::format("Cindral cannot start at login from a folder whose name is not UTF-8: {}",
                                         util::utf8::lossy(program.string())));
        auto file = entry::autostart_path();
        if (!file) return util::err(file.error());
        return entry::write_if_changed(*file, entry::autostart_text(program));
    };
    // Needs no check of the program path: removal depends only on where the entry lies.
    item.disable = []() -> util::Status<std::string> {
        auto file = entry::autostart_path();
        if (!file) return util::err(file.error());
        return entry::remove(*file);
    };
    item.is_enabled = [usable]() -> util::Result<bool> {
        // `enable` refuses such a path, so the answer is a plain "off" and not an error.
        if (!usable) return false;
        auto file = entry::autostart_path();
        if (!file) return util::err(file.error());
        return entry::autostart_enabled(*file);
    };
    return item;
}

void install_login_item(LoginItem item) {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    f.item = std::move(item);
}

util::Status<std::string> set_launch_at_login(bool enabled) {
    // The facility is called with no lock held.
    const LoginItem item = current_item();
    auto changed = enabled ? item.enable() : item.disable();
    if (!changed) return util::err(fmt::format("Could not change launch at login: {}", changed.error()));
    // Storing the value, true or false, also marks the choice as made, which keeps
    // apply_default_launch_at_login from switching it later.
    auto stored = config::mutate_config([enabled](config::AppConfig& c) { c.launch_at_login = enabled; });
    if (!stored) return util::err(stored.error());
    return {};
}

bool launch_at_login_enabled() {
    auto on = current_item().is_enabled();
    // The first test is whether the query worked, the second what it answered.
    return on && *on;
}

void apply_default_launch_at_login() {
    auto config = config::read_config();
    if (!config || config->launch_at_login.has_value()) return;
    (void)set_launch_at_login(true);
}

}  // namespace app
