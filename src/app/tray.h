#pragma once
// The tray: its menu, the one-line status in its tooltip, which items are enabled, and what a
// click does. Everything here is a decision or a request; the shell only draws what
// `tray_view` computes and hands clicks to `on_tray_menu`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace app {

// Menu item ids, in menu order ("update" only while the updater is enabled).
inline constexpr std::string_view TRAY_SHOW = "show";
inline constexpr std::string_view TRAY_SYNC = "sync";
inline constexpr std::string_view TRAY_PAUSE = "pause";
inline constexpr std::string_view TRAY_UPDATE = "update";
inline constexpr std::string_view TRAY_QUIT = "quit";

// Logged when a hidden start shows the window because the desktop has no tray.
inline constexpr const char* NO_TRAY_LINE =
    "This desktop shows no tray icons (nothing owns org.kde.StatusNotifierWatcher), so the window is "
    "shown although the program was started with --hidden.";

// The tooltip before the first refresh.
inline constexpr std::string_view TRAY_INITIAL_TOOLTIP = "Cindral";

// What the tray shows of the updater; none while the updater is disabled.
struct TrayUpdater {
    bool checking = false;
    bool installing = false;
    std::optional<std::string> available_version;  // an update the last check found
    std::string label;                             // the update item's text
};

// Everything a refresh reads, taken at one moment.
struct TrayInputs {
    bool connected = false;  // a device id and a device token
    bool syncing = false;    // the sync gate is held
    bool sync_paused = false;
    std::uint32_t sync_failures = 0;
    bool auto_sync = true;
    std::optional<util::TimePoint> last_sync_at;
    util::TimePoint now{};
    std::optional<TrayUpdater> updater;
};

struct TrayItemState {
    std::string text;
    bool enabled = true;
    bool operator==(const TrayItemState&) const = default;
};

// What the tray shows after a refresh.
struct TrayView {
    std::string tooltip;
    TrayItemState sync;
    TrayItemState pause;
    std::optional<TrayItemState> update;  // only when the updater is enabled
    bool operator==(const TrayView&) const = default;
};

// One item of the menu as it is built.
struct TrayItem {
    std::string id;
    std::string text;
};

// "just now", "1 minute ago", "2 hours ago", "3 days ago" (no weeks or months).
std::string relative_age(std::int64_t seconds);
// The status line: "Not connected", "Syncing…", "Sync paused from the website", ...
std::string tray_status(const TrayInputs& in);
// The whole view for these inputs.
TrayView tray_view(const TrayInputs& in);
// The menu at build time: show, sync, pause, update (when the updater is enabled), quit.
std::vector<TrayItem> tray_menu(const std::optional<TrayUpdater>& updater);

// ---- The icon's link to the panel ----------------------------------------------------------

// Logged when the tray icon has not reached the desktop's panel in time and the window is shown.
inline constexpr const char* TRAY_NOT_CONNECTED_LINE =
    "The tray icon has not reached the desktop's panel 10 seconds after start, so the window is shown.";

// Whether the tray icon reached the panel, and what the shell does while it has not: 10 s after
// the icon was made, a hidden window is shown once (the program is never invisible); while the
// panel's watcher is on the bus and the icon is not registered with it, the registration is made
// again, first 2 s after the watcher appeared, then at doubling waits up to a minute. The shell
// reports the indicator's connection and the watcher's presence and asks what is due; the times
// are the caller's monotonic clock.
class TrayLink {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds CONNECT_WAIT{10};
    static constexpr std::chrono::seconds FIRST_RETRY{2};
    static constexpr std::chrono::seconds LAST_RETRY{60};

    explicit TrayLink(Clock::time_point made_at) : deadline_(made_at + CONNECT_WAIT) {}

    void connection_changed(bool connected, Clock::time_point now);
    void watcher_changed(bool present, Clock::time_point now);

    struct Due {
        bool show_window = false;  // and log TRAY_NOT_CONNECTED_LINE
        bool retry = false;        // make the indicator again
    };
    // What is due at `now`; each thing is reported once. `window_visible`: the window is on screen
    // already, so the deadline has nothing to show.
    Due due(Clock::time_point now, bool window_visible);
    // When `due` has something next; none while nothing is pending.
    std::optional<Clock::time_point> next() const;

private:
    void rearm(Clock::time_point now);

    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> retry_at_;
    std::chrono::seconds retry_wait_ = FIRST_RETRY;
    bool connected_ = false;
    bool watcher_ = false;
};

// ---- Wiring -------------------------------------------------------------------------------

// What the tray needs of the shell. `build` runs on the main thread during start-up and makes
// the icon and its menu; `apply` may be called from any thread and carries the change to the
// main thread; clicks come back through `on_tray_menu`.
struct TrayShell {
    std::function<util::Status<std::string>(const std::vector<TrayItem>& items)> build;
    std::function<void(const TrayView& view)> apply;
};
void install_tray_shell(TrayShell shell);

// What a refresh and a click use; production binds config.json, the credential store, the sync
// gate, the scheduler and the updater. Tests replace entries.
struct TrayServices {
    // The inputs of a refresh; none when config.json cannot be read (the refresh does nothing).
    std::function<std::optional<TrayInputs>()> inputs;
    // The updater's state; none while it is disabled.
    std::function<std::optional<TrayUpdater>()> updater;
    std::function<void()> show_window;
    std::function<void()> request_sync;         // trigger tray
    std::function<void()> request_poll;         // unthrottled
    std::function<void()> announce;             // "state-changed" and a tray refresh
    std::function<void()> update_action;        // the updater's tray action
    std::function<void()> quit;                 // exit status 0
    // Runs work off the main thread (the command pool); the pause switch reads and writes
    // config.json and the refresh after it may ask the credential store.
    std::function<void(std::function<void()>)> background;
};
TrayServices production_tray_services();
// Replaces the services (tests); `reset_tray_for_tests` goes back to production and forgets
// the built tray.
void install_tray_services(TrayServices services);
void reset_tray_for_tests();

// The updater's part of the tray, installed by whoever wires the updater in: its state and the
// action of its item. Until then the updater counts as disabled.
void install_tray_updater(std::function<std::optional<TrayUpdater>()> status, std::function<void()> action);

// Builds the icon and menu once (start-up); the shell's error when it fails. Refreshes once.
util::Status<std::string> build_tray();
// What app::update_tray runs once the tray is built: recomputes the view and hands it to the
// shell; nothing before the tray is built or when config.json cannot be read. Any thread; holds
// no lock while the shell applies it.
void refresh_tray();
// The last view handed to the shell (tests, and the shell's own checks); none before a refresh.
std::optional<TrayView> last_tray_view();

// A click on a menu item, by id; an unknown id does nothing. Main thread; returns at once.
void on_tray_menu(std::string_view id);
// The pause item: switches autoSync under the state lock; a poll when it is now on and saved;
// always announces.
void toggle_auto_sync();

}  // namespace app
