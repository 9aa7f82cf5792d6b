#pragma once
// The tray icon as an AppIndicator (a StatusNotifierItem with its menu on D-Bus). It draws what
// the core's tray view says and hands clicks back to app::on_tray_menu; it decides nothing.

namespace shell {

// Installs the adapter as the core's tray shell. The icon itself is made when setup builds the
// tray. Main thread, before setup runs.
void install_tray();

}  // namespace shell
