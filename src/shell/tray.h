#pragma once
// The tray icon as an AppIndicator (a StatusNotifierItem with its menu on D-Bus). It draws what
// the core's tray view says and hands clicks back to app::on_tray_menu; it decides nothing.

#include <functional>

namespace shell {

// Installs the adapter as the core's tray shell. The icon itself is made when setup builds the
// tray. `window_visible` tells whether the window is on screen (main thread). Main thread,
// before setup runs.
void install_tray(std::function<bool()> window_visible);

}  // namespace shell
