/*
 * Reaches the desktop's notification service through glib entry points taken from a table that is
 * loaded on first use. Both public functions follow the same path: get the table, connect to the
 * session bus, make one blocking call, then release the reply, the error and the connection. A
 * missing library or bus ends that path early as false, so callers see no exception from a failed
 * load. No connection is held here between calls.
 */
#include "platform/desktop_notify.hpp"

#include <stdexcept>

#include "platform/desktop_bus_library.hpp"

namespace talvenora::platform {

namespace {

// Serves as both the bus name and the interface name in the Notify call.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 2000;

// The loaded libraries, or null (none: no notifications).
const DesktopBusLibrary* loaded_library() {
    try {
        return &desktop_bus_library();
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// The session bus, or null (no bus: no notifications).
GDBusConnection* session_bus(const DesktopBusLibrary& g) {
    GError* error = nullptr;
    GDBusConnection* bus = g.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g.error_free(error);
    return bus;
}

}  // namespace

bool desktop_notifications_available() {
    const DesktopBusLibrary* library = loaded_library();
    if (!library) return false;
    const DesktopBusLibrary& g = *library;
    GDBusConnection* bus = session_bus(g);
    if (!bus) return false;
    GError* error = nullptr;
    // The question goes to the bus itself, which only looks up the name's owner, so asking does
    // not start the service.
    GVariant* reply = g.dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g.variant_new("(s)", kService), variant_type("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
    bool owned = false;
    if (reply) {
        // The "b" format writes a gboolean, which is an int, so the result needs its own variable
        // rather than the one-byte bool.
        gboolean has = FALSE;
        g.variant_get(reply, "(b)", &has);
        owned = has;
        g.variant_unref(reply);
    }
    if (error) g.error_free(error);
    g.object_unref(bus);
    return owned;
}

bool show_desktop_notification(const std::string& title, const std::string& body) {
    const DesktopBusLibrary* library = loaded_library();
    if (!library) return false;
    const DesktopBusLibrary& g = *library;
    GDBusConnection* bus = session_bus(g);
    if (!bus) return false;
    GVariantBuilder actions;
    g.variant_builder_init(&actions, variant_type("as"));
    GVariantBuilder hints;
    g.variant_builder_init(&hints, variant_type("a{sv}"));
    GError* error = nullptr;
    // The body is shown as given; the service reads markup, so the few
    // characters it treats specially are escaped.
    gchar* escaped = g.markup_escape_text(body.c_str(), -1);
    // g_variant_new consumes both builders, and the call takes over the floating tuple, so none of
    // them is freed here. The 0 replaces no earlier notification, and -1 leaves the display time
    // to the service.
    GVariant* reply = g.dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g.variant_new("(susssasa{sv}i)", "Talvenora", 0u, "", title.c_str(), escaped, &actions, &hints, -1),
        variant_type("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
    g.free(escaped);
    const bool shown = reply != nullptr;
    if (reply) g.variant_unref(reply);
    if (error) g.error_free(error);
    g.object_unref(bus);
    return shown;
}

}  // namespace talvenora::platform
