#include "app/tray.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "app/scheduler.h"
#include "store/config.h"
#include "store/credentials.h"
#include "sync/failure_record.h"
#include "sync/gate.h"
#include "app/builtin.h"

namespace app {

// ---- Decisions ------------------------------------------------------------------------------

std::string relative_age(std::int64_t seconds) {
    if (seconds < 60) return "just now";
    std::int64_t n;
    std::string_view unit;
    if (seconds < 3'600) {
        n = seconds / 60;
        unit = "minute";
    } else if (seconds < 86'400) {
        n = seconds / 3'600;
        unit = "hour";
    } else {
        n = seconds / 86'400;
        unit = "day";
    }
    return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
}

std::string tray_status(const TrayInputs& in) {
    if (!in.connected) return "Not connected";
    if (in.syncing) return "Syncing\u2026";
    if (in.sync_paused) return "Sync paused from the website";
    if (in.sync_failures > 0) return "Sync problem, will retry";
    if (!in.auto_sync) return "Auto-sync paused";
    if (in.last_sync_at) {
        // Whole seconds, rounded down (towards the past for a time in the future too).
        auto age = std::chrono::floor<std::chrono::seconds>(in.now - *in.last_sync_at);
        return fmt::format("Synced {}", relative_age(age.count()));
    }
    return "Ready to sync";
}

TrayView tray_view(const TrayInputs& in) {
    TrayView view;
    view.tooltip = fmt::format("{}: {}", builtin::PRODUCT_NAME, tray_status(in));
    if (in.updater && in.updater->available_version)
        view.tooltip += fmt::format(" (update {} available)", *in.updater->available_version);
    view.sync = {"Sync Now", in.connected && !in.syncing};
    view.pause = {in.auto_sync ? "Pause auto-sync" : "Resume auto-sync", in.connected};
    if (in.updater) view.update = TrayItemState{in.updater->label, !in.updater->checking && !in.updater->installing};
    return view;
}

std::vector<TrayItem> tray_menu(const std::optional<TrayUpdater>& updater) {
    std::vector<TrayItem> items;
    items.push_back({std::string(TRAY_SHOW), fmt::format("Show {}", builtin::PRODUCT_NAME)});
    items.push_back({std::string(TRAY_SYNC), "Sync Now"});
    items.push_back({std::string(TRAY_PAUSE), "Pause auto-sync"});
    if (updater) items.push_back({std::string(TRAY_UPDATE), updater->label});
    items.push_back({std::string(TRAY_QUIT), "Quit"});
    return items;
}

void TrayLink::connection_changed(bool connected, Clock::time_point now) {
    // A fresh indicator reports "not connected" before it tries; only a change counts, so the
    // waits between retries keep growing.
    if (connected == connected_) return;
    connected_ = connected;
    rearm(now);  // a panel that drops the icon while it stays on the bus gets it again
}

void TrayLink::watcher_changed(bool present, Clock::time_point now) {
    watcher_ = present;
    rearm(now);  // the indicator registers by itself when the watcher appears; this is for when it did not
}

void TrayLink::rearm(Clock::time_point now) {
    retry_wait_ = FIRST_RETRY;
    if (connected_ || !watcher_) retry_at_.reset();
    else retry_at_ = now + retry_wait_;
}

TrayLink::Due TrayLink::due(Clock::time_point now, bool window_visible) {
    Due due;
    if (deadline_ && now >= *deadline_) {
        deadline_.reset();
        due.show_window = !connected_ && !window_visible;
    }
    if (retry_at_ && now >= *retry_at_) {
        due.retry = true;
        retry_wait_ = std::min(retry_wait_ * 2, std::chrono::seconds(LAST_RETRY));
        retry_at_ = now + retry_wait_;
    }
    return due;
}

std::optional<TrayLink::Clock::time_point> TrayLink::next() const {
    if (deadline_ && retry_at_) return std::min(*deadline_, *retry_at_);
    return deadline_ ? deadline_ : retry_at_;
}

// ---- Wiring ---------------------------------------------------------------------------------

namespace {

struct UpdaterHook {
    std::function<std::optional<TrayUpdater>()> status;
    std::function<void()> action;
};

// Process-wide tray state; immortal. The mutex guards these fields only and is never held
// while the shell, the configuration or the credential store is called.
struct TrayState {
    std::mutex mutex;
    TrayShell shell;
    TrayServices services;
    UpdaterHook updater;
    bool built = false;
    bool has_update_item = false;  // decided once, when the tray is built
    std::optional<TrayView> last;
};

TrayState& state() {
    static auto* s = [] {
        auto* t = new TrayState();
        t->services = production_tray_services();
        return t;
    }();
    return *s;
}

TrayServices services() {
    std::lock_guard lock(state().mutex);
    return state().services;
}

std::optional<TrayUpdater> updater_status() {
    std::function<std::optional<TrayUpdater>()> status;
    {
        std::lock_guard lock(state().mutex);
        status = state().updater.status;
    }
    return status ? status() : std::nullopt;
}

}  // namespace

TrayServices production_tray_services() {
    TrayServices s;
    s.inputs = []() -> std::optional<TrayInputs> {
        auto config = sync_engine::read_effective_config();
        if (!config) return std::nullopt;
        TrayInputs in;
        // The credential store is asked only when a device id is stored; a failing store
        // answers no token, so the tray reads "Not connected".
        in.connected = config->device_id.has_value() && credentials::store::load().has_value();
        in.syncing = sync_engine::SYNCING.load();
        in.sync_paused = config->sync_paused;
        in.sync_failures = config->sync_failures;
        in.auto_sync = config->auto_sync;
        in.last_sync_at = config->last_sync_at;
        in.now = util::now_utc();
        return in;
    };
    s.updater = [] { return updater_status(); };
    s.show_window = [] { show_main_window(); };
    s.request_sync = [] { scheduler::SCHEDULER.request_sync(scheduler::SyncTrigger::Tray); };
    s.request_poll = [] { scheduler::SCHEDULER.request_poll(false); };
    s.announce = [] { announce(); };
    s.update_action = [] {
        std::function<void()> action;
        {
            std::lock_guard lock(state().mutex);
            action = state().updater.action;
        }
        if (action) action();
    };
    s.quit = [] { exit_process(0); };
    s.background = [](std::function<void()> work) { run_task(std::move(work)); };
    return s;
}

void install_tray_shell(TrayShell shell) {
    std::lock_guard lock(state().mutex);
    state().shell = std::move(shell);
}

void install_tray_services(TrayServices services) {
    std::lock_guard lock(state().mutex);
    state().services = std::move(services);
}

void install_tray_updater(std::function<std::optional<TrayUpdater>()> status, std::function<void()> action) {
    std::lock_guard lock(state().mutex);
    state().updater = {std::move(status), std::move(action)};
}

void reset_tray_for_tests() {
    std::lock_guard lock(state().mutex);
    state().shell = {};
    state().services = production_tray_services();
    state().updater = {};
    state().built = false;
    state().has_update_item = false;
    state().last.reset();
    install_tray_refresh({});
}

util::Status<std::string> build_tray() {
    TrayShell shell;
    {
        std::lock_guard lock(state().mutex);
        shell = state().shell;
    }
    if (!shell.build) return util::err(std::string("The tray is not available in this build."));
    // Whether the update item exists is decided here, once for the life of the process.
    auto updater = services().updater();
    if (auto built = shell.build(tray_menu(updater)); !built) return built;
    {
        std::lock_guard lock(state().mutex);
        state().built = true;
        state().has_update_item = updater.has_value();
    }
    // From now on every announcement and sync event refreshes the tray.
    install_tray_refresh(refresh_tray);
    refresh_tray();
    return {};
}

void refresh_tray() {
    TrayShell shell;
    bool has_update_item = false;
    {
        std::lock_guard lock(state().mutex);
        if (!state().built) return;
        shell = state().shell;
        has_update_item = state().has_update_item;
    }
    auto s = services();
    auto in = s.inputs();
    if (!in) return;  // config.json unreadable: the tray keeps what it shows
    in->updater = s.updater();
    TrayView view = tray_view(*in);
    // The menu never gains or loses the update item after it was built.
    if (!has_update_item) view.update.reset();
    {
        std::lock_guard lock(state().mutex);
        state().last = view;
    }
    if (shell.apply) shell.apply(view);
}

std::optional<TrayView> last_tray_view() {
    std::lock_guard lock(state().mutex);
    return state().last;
}

void toggle_auto_sync() {
    bool now_on = false;
    {
        std::lock_guard lock(config::STATE_LOCK);
        if (auto config = config::load_config_unlocked()) {
            config->auto_sync = !config->auto_sync;
            if (config::save_config_unlocked(*config)) now_on = config->auto_sync;
        }
    }
    auto s = services();
    if (now_on) s.request_poll();
    s.announce();
}

void on_tray_menu(std::string_view id) {
    auto s = services();
    if (id == TRAY_SHOW) s.show_window();
    else if (id == TRAY_SYNC) s.request_sync();
    else if (id == TRAY_PAUSE) s.background(toggle_auto_sync);
    else if (id == TRAY_UPDATE) s.update_action();
    else if (id == TRAY_QUIT) s.quit();
}

}  // namespace app
