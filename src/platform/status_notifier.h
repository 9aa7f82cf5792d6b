#pragma once
// Whether the desktop shows tray icons: a StatusNotifier host runs when some process owns the
// watcher's name on the session bus.
#include <chrono>

namespace platform {

inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";

// True when the session bus has an owner of org.kde.StatusNotifierWatcher. False without a
// session bus, on a bus error or when the answer does not come within `timeout`.
bool status_notifier_host_present(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace platform
