#pragma once
// Launch at login: the switch, the query and the default applied after an approved pairing.
// The login item is the per-user autostart entry that starts the program with "--hidden".
// Each operation may block (files, config.json); never call it on the main thread.
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace app {

// The launch-at-login facility: install, remove and query the login item. Each may fail with
// a sentence.
struct LoginItem {
    std::function<util::Status<std::string>()> enable;
    std::function<util::Status<std::string>()> disable;
    std::function<util::Result<bool>()> is_enabled;
};

// The XDG autostart entry that starts `program` with the single argument "--hidden".
LoginItem autostart_login_item(std::filesystem::path program);

// Replaces the facility (tests). Until then the autostart entry of the program file found at
// start is used.
void install_login_item(LoginItem item);

// Switches the login item on or off, then stores `launchAtLogin`. Errors: "Could not change
// launch at login: {}" with the facility's text (config.json untouched), or config.json's own
// message (the login item already changed).
util::Status<std::string> set_launch_at_login(bool enabled);

// Whether the login item is on, as the facility says; false when the query fails.
bool launch_at_login_enabled();

// After an approved pairing: switches launch at login on only when `launchAtLogin` was never
// set; every failure is dropped (the next approved pairing tries again).
void apply_default_launch_at_login();

}  // namespace app
