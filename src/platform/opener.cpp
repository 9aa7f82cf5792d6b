/*
 * Hands URIs to GIO and asks the file manager over the session bus to show a file. open_uri,
 * open_path and reveal go through one process-wide Opener, held by a shared pointer behind a
 * mutex, so a replacement made by use_opener reaches later calls. Paths become file: URIs first,
 * and one that cannot be converted ends the call with that error.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

// Takes ownership of error, which may be null; the text is copied out before the error is freed.
// Callers with no use for the text still call it for the freeing.
std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

util::Status<> gio_open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return util::err(take_error(error, "No application is set to open this item."));
    return {};
}

// org.freedesktop.FileManager1.ShowItems with the file's URI; false when no file manager
// answers within a few seconds.
bool show_in_file_manager(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        take_error(error, "");
        return false;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Waits at most 5000 ms for the reply. The call consumes the floating GVariant built here, so
    // only the bus reference and the reply are released below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        take_error(error, "");
        return false;
    }
    g_variant_unref(reply);
    return true;
}

util::Status<> gio_reveal(const std::filesystem::path& file) {
    return reveal_with(file, show_in_file_manager, gio_open_uri);
}

std::mutex& opener_mutex() {
    // Allocated once and never deleted, as is the pointer in installed(), so both stay usable
    // while static objects are destroyed at exit.
    static auto* m = new std::mutex();
    return *m;
}
// Call only with opener_mutex() held: the returned reference is not guarded by itself.
std::shared_ptr<const Opener>& installed() {
    static auto* o = new std::shared_ptr<const Opener>(std::make_shared<const Opener>(desktop_opener()));
    return *o;
}
// Returns a copy of the pointer, so the lock is released before the opener runs and an opener
// replaced meanwhile lives until the call ends.
std::shared_ptr<const Opener> current() {
    std::lock_guard lock(opener_mutex());
    return installed();
}

}  // namespace

util::Status<> reveal_with(const std::filesystem::path& file,
                           const std::function<bool(const std::string& uri)>& show_items,
                           const std::function<util::Status<>(const std::string& uri)>& open_uri) {
    auto uri = file_uri(file);
    if (!uri) return util::err(uri.error());
    if (show_items(*uri)) return {};
    auto parent = file_uri(file.parent_path());
    if (!parent) return util::err(parent.error());
    return open_uri(*parent);
}

Opener desktop_opener() { return Opener{gio_open_uri, gio_reveal}; }

void use_opener(Opener opener) {
    auto next = std::make_shared<const Opener>(std::move(opener));
    std::lock_guard lock(opener_mutex());
    installed() = std::move(next);
}

util::Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return util::err(take_error(error, "The path cannot be opened."));
    std::string out(uri);
    g_free(uri);
    return out;
}

util::Status<> open_uri(const std::string& uri) { return current()->open_uri(uri); }

util::Status<> open_path(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) return util::err(uri.error());
    return open_uri(*uri);
}

util::Status<> reveal(const std::filesystem::path& file) { return current()->reveal(file); }

}  // namespace platform
