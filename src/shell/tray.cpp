#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/builtin.h"
#include "app/embedded.h"
#include "app/tray.h"
#include "platform/status_notifier.h"
#include "shell/main_thread.h"
#include "store/logging.h"
#include "shell/window.h"
#include "util/files.h"
#include "util/uuid.h"

namespace shell {

namespace {

constexpr const char* ICON_NAME = "cindral-tray";

// The indicator and the items a refresh changes; made once on the main thread, never freed.
struct Handles {
    app::TrayLink link;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    std::optional<std::filesystem::path> icon_folder;
    std::string title;  // the last one, for an indicator made again
    guint timer = 0;
    guint context = 0;  // the source that runs the indicator's context
};
Handles* handles = nullptr;
std::function<bool()> window_visible;

// The embedded tray picture, written where the indicator's host can read it (a panel looks the
// item's icon name up in the folder the item names). The folder of the single-instance socket is ours alone. None when the picture does
// not decode or cannot be written: the tray is then built without one.
std::optional<std::filesystem::path> icon_folder() {
    const embedded::File* file = embedded::find(embedded::icon_files(), "/tray.png");
    if (!file) return std::nullopt;
    auto png = embedded::decode(*file);
    if (!png) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
    decoded = gdk_pixbuf_loader_close(loader, nullptr) && decoded;
    g_object_unref(loader);
    if (!decoded) return std::nullopt;

    auto base = app::instance_dir();
    if (!base) return std::nullopt;
    const auto folder = *base / (std::string(builtin::IDENTIFIER) + "-icons");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::nullopt;
    const std::string name = std::string(ICON_NAME) + ".png";
    util::WriteOptions options;
    options.temporary = "." + name + "." + util::new_uuid_v4().substr(0, 8);
    if (!util::write_file(folder / name, *png, std::move(options))) return std::nullopt;
    return folder;
}

void on_activate(GtkMenuItem*, gpointer id) { app::on_tray_menu(static_cast<const char*>(id)); }

void schedule();

// The indicator's host connection, as the library reports it.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    handles->link.connection_changed(connected, app::TrayLink::Clock::now());
    schedule();
}

// The library makes an indicator with two lookups of the session bus at once: its own connection,
// and a watch on the panel's bus name, whose first answer makes the panel's proxy from that
// connection. On a busy system the watch can answer first: the proxy is then asked for on no
// connection (a GLib critical) and the item never registers. Both answers come back in the
// context the indicator is made in, so each indicator is made in a context of its own, which the
// main loop runs through this source only once both answers are in it: they then run in one
// pass, and the watch's news of the panel comes a round trip later. The context goes on carrying
// that news for the indicator's life, and stops with it.
struct IndicatorContext {
    GSource source;
    GMainContext* context;
    bool started;   // both answers have come: the context runs
    gint priority;  // the highest ready in the context, from its last prepare
    gint polled;    // entries of `fds` the main loop polls
    GPollFD fds[4];
};

// A fresh context numbers its sources from 1, and nothing but the two answers is attached to it
// before it first runs.
bool both_answers_in(GMainContext* context) {
    return g_main_context_find_source_by_id(context, 1) && g_main_context_find_source_by_id(context, 2);
}

gboolean context_prepare(GSource* source, gint* timeout) {
    auto* c = reinterpret_cast<IndicatorContext*>(source);
    g_main_context_prepare(c->context, &c->priority);
    gint wait = -1;
    const gint wanted = g_main_context_query(c->context, c->priority, &wait, c->fds, G_N_ELEMENTS(c->fds));
    const gint n = std::min<gint>(wanted, G_N_ELEMENTS(c->fds));
    for (; c->polled > n; --c->polled) g_source_remove_poll(source, &c->fds[c->polled - 1]);
    for (; c->polled < n; ++c->polled) g_source_add_poll(source, &c->fds[c->polled]);
    if (!c->started) c->started = both_answers_in(c->context);
    // Before both answers, only the context's wake-up (the next answer) is waited for. Never ready
    // here: the context's own check must run before it dispatches.
    *timeout = c->started ? wait : -1;
    return false;
}

gboolean context_check(GSource* source) {
    auto* c = reinterpret_cast<IndicatorContext*>(source);
    const bool ready = g_main_context_check(c->context, c->priority, c->fds, c->polled);
    if (!c->started) c->started = both_answers_in(c->context);
    return c->started && ready;
}

gboolean context_dispatch(GSource* source, GSourceFunc, gpointer) {
    g_main_context_dispatch(reinterpret_cast<IndicatorContext*>(source)->context);
    return G_SOURCE_CONTINUE;
}

void context_finalize(GSource* source) {
    auto* c = reinterpret_cast<IndicatorContext*>(source);
    g_main_context_release(c->context);
    g_main_context_unref(c->context);
}

GSourceFuncs CONTEXT_FUNCS = {context_prepare, context_check, context_dispatch, context_finalize, nullptr, nullptr};

// The icon is a themed name found through the icon theme's search path (the library's fallback
// for a desktop without a tray host misreads an icon given by file); panels find it through the
// item's icon theme path.
AppIndicator* make_indicator() {
    const std::string id(builtin::IDENTIFIER);
    GMainContext* context = g_main_context_new();
    g_main_context_acquire(context);  // the main thread's, like the main context
    g_main_context_push_thread_default(context);
    auto* indicator = app_indicator_new(id.c_str(), handles->icon_folder ? ICON_NAME : "",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    g_main_context_pop_thread_default(context);
    GSource* source = g_source_new(&CONTEXT_FUNCS, sizeof(IndicatorContext));
    reinterpret_cast<IndicatorContext*>(source)->context = context;
    if (!indicator) {
        g_source_unref(source);
        return nullptr;
    }
    handles->context = g_source_attach(source, nullptr);
    g_source_unref(source);
    if (handles->icon_folder) app_indicator_set_icon_theme_path(indicator, handles->icon_folder->c_str());
    app_indicator_set_title(indicator, handles->title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(handles->menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
    return indicator;
}

// A registration the panel never saw is not made again by the library: a new indicator in the
// old one's place. Dispose first, so the old one leaves the bus path the new one takes. The
// unref after it disposes once more, and the library's dispose unrefs the menu's D-Bus server
// without forgetting it: the indicator lets go of the server through its property beforehand,
// so neither dispose unrefs a server that is gone.
// Nothing of the old indicator reaches the tray afterwards: its connection reports are
// disconnected (its dispose reports a disconnection), and its context no longer runs, so news of
// the panel that its watch had queued never reaches it.
void remake_indicator() {
    logging::debug("app", "The tray icon is registered with the panel again.");
    if (handles->indicator) {
        g_signal_handlers_disconnect_by_func(handles->indicator, reinterpret_cast<gpointer>(on_connection_changed),
                                             nullptr);
        g_object_set(handles->indicator, "dbus-menu-server", nullptr, nullptr);
        g_object_run_dispose(G_OBJECT(handles->indicator));
        g_object_unref(handles->indicator);
    }
    if (handles->context) g_source_remove(handles->context);
    handles->context = 0;
    handles->indicator = make_indicator();
}

gboolean on_link_timer(gpointer) {
    handles->timer = 0;
    auto due = handles->link.due(app::TrayLink::Clock::now(), window_visible && window_visible());
    if (due.show_window) {
        logging::info("app", app::TRAY_NOT_CONNECTED_LINE);
        app::show_main_window();
    }
    if (due.retry) remake_indicator();
    schedule();
    return G_SOURCE_REMOVE;
}

// One timer, at the next moment the link has something due.
void schedule() {
    if (handles->timer) g_source_remove(handles->timer);
    handles->timer = 0;
    auto next = handles->link.next();
    if (!next) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - app::TrayLink::Clock::now());
    handles->timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)), on_link_timer, nullptr);
}

void on_watcher(bool present) {
    handles->link.watcher_changed(present, app::TrayLink::Clock::now());
    schedule();
}

util::Status<std::string> build(const std::vector<app::TrayItem>& items) {
    if (handles) return util::err(std::string("The tray exists already."));
    auto* h = new Handles{.link = app::TrayLink(app::TrayLink::Clock::now()), .items = {}, .icon_folder = {}, .title = {}};
    // Ours as well as the indicator's: an indicator made again takes the same menu.
    h->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The id lives as long as the item, which lives as long as the process.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), g_strdup(item.id.c_str()),
                              [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(h->menu), widget);
        h->items[item.id] = widget;
    }
    gtk_widget_show_all(h->menu);

    h->icon_folder = icon_folder();
    if (h->icon_folder) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), h->icon_folder->c_str());
    h->title = std::string(app::TRAY_INITIAL_TOOLTIP);
    handles = h;
    h->indicator = make_indicator();
    if (!h->indicator) {
        handles = nullptr;
        gtk_widget_destroy(h->menu);
        g_object_unref(h->menu);
        delete h;
        return util::err(std::string("Could not create the tray icon."));
    }
    // GLib reports a watcher that is on the bus already at once.
    g_bus_watch_name(G_BUS_TYPE_SESSION, platform::STATUS_NOTIFIER_WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                     [](GDBusConnection*, const gchar*, const gchar*, gpointer) { on_watcher(true); },
                     [](GDBusConnection*, const gchar*, gpointer) { on_watcher(false); }, nullptr, nullptr);
    schedule();
    return {};
}

void set_item(const char* id, const app::TrayItemState& state) {
    auto it = handles->items.find(id);
    if (it == handles->items.end()) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), state.text.c_str());
    gtk_widget_set_sensitive(it->second, state.enabled);
}

void apply(const app::TrayView& view) {
    post([view] {
        if (!handles) return;
        // AppIndicator has no tooltip: the title carries the status line.
        handles->title = view.tooltip;
        if (handles->indicator) app_indicator_set_title(handles->indicator, view.tooltip.c_str());
        set_item(app::TRAY_SYNC.data(), view.sync);
        set_item(app::TRAY_PAUSE.data(), view.pause);
        if (view.update) set_item(app::TRAY_UPDATE.data(), *view.update);
    });
}

}  // namespace

void install_tray(std::function<bool()> window_is_visible) {
    window_visible = std::move(window_is_visible);
    app::install_tray_shell({.build = build, .apply = apply});
}

}  // namespace shell
