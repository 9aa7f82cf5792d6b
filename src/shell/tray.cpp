#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/builtin.h"
#include "app/embedded.h"
#include "app/tray.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace shell {

namespace {

constexpr const char* ICON_NAME = "cindral-tray";

// The indicator and the items a refresh changes; made once on the main thread, never freed.
struct Handles {
    AppIndicator* indicator = nullptr;
    std::map<std::string, GtkWidget*> items;
};
Handles* handles = nullptr;

// The embedded tray picture, written where the indicator's host can read it (hosts load icons
// by file). The folder of the single-instance socket is ours alone. None when the picture does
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
    const auto path = folder / (std::string(ICON_NAME) + ".png");
    if (!g_file_set_contents(path.c_str(), png->data(), static_cast<gssize>(png->size()), nullptr)) return std::nullopt;
    return folder;
}

void on_activate(GtkMenuItem*, gpointer id) { app::on_tray_menu(static_cast<const char*>(id)); }

util::Status<std::string> build(const std::vector<app::TrayItem>& items) {
    if (handles) return util::err(std::string("The tray exists already."));
    auto* h = new Handles();
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The id lives as long as the item, which lives as long as the process.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), g_strdup(item.id.c_str()),
                              [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        h->items[item.id] = widget;
    }
    gtk_widget_show_all(menu);

    const std::string id(builtin::IDENTIFIER);
    auto folder = icon_folder();
    h->indicator = folder ? app_indicator_new_with_path(id.c_str(), ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        folder->c_str())
                          : app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!h->indicator) {
        gtk_widget_destroy(menu);
        delete h;
        return util::err(std::string("Could not create the tray icon."));
    }
    app_indicator_set_title(h->indicator, std::string(app::TRAY_INITIAL_TOOLTIP).c_str());
    app_indicator_set_menu(h->indicator, GTK_MENU(menu));
    app_indicator_set_status(h->indicator, APP_INDICATOR_STATUS_ACTIVE);
    handles = h;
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
        app_indicator_set_title(handles->indicator, view.tooltip.c_str());
        set_item(app::TRAY_SYNC.data(), view.sync);
        set_item(app::TRAY_PAUSE.data(), view.pause);
        if (view.update) set_item(app::TRAY_UPDATE.data(), *view.update);
    });
}

}  // namespace

void install_tray() { app::install_tray_shell({.build = build, .apply = apply}); }

}  // namespace shell
