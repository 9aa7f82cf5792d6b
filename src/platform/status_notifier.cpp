/*
 * Asks the session bus daemon whether the watcher's name has an owner, blocking until the reply or
 * the timeout; a failure at either step counts as no.
 */
#include "platform/status_notifier.h"

#include <gio/gio.h>

namespace platform {

bool status_notifier_host_present(std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", STATUS_NOTIFIER_WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(timeout.count()), nullptr, &error);
    bool present = false;
    if (reply) {
        // GVariant writes a gboolean, which is wider than bool, so it can't be read straight into
        // present.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return present;
}

}  // namespace platform
