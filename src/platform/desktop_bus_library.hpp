// libsecret with the glib, gobject and gio it stands on, loaded the first
// time the desktop's credential store or its notifications are asked for
// instead of at process start: together they are a dozen libraries whose
// loading, relocation and set-up every start paid, while a start whose keys
// are kept in a file (or in memory) never speaks to the session bus.
#pragma once
#include <libsecret/secret.h>

namespace talvenora::platform {

// The entry points the desktop store and the notifications use, with the
// libraries' own signatures.
struct DesktopBusLibrary {
    decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
    decltype(&::secret_password_search_sync) password_search_sync = nullptr;
    decltype(&::secret_password_store_sync) password_store_sync = nullptr;
    decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
    decltype(&::g_variant_new) variant_new = nullptr;
    decltype(&::g_variant_get) variant_get = nullptr;
    decltype(&::g_variant_unref) variant_unref = nullptr;
    decltype(&::g_variant_iter_loop) variant_iter_loop = nullptr;
    decltype(&::g_variant_iter_free) variant_iter_free = nullptr;
    decltype(&::g_variant_builder_init) variant_builder_init = nullptr;
    decltype(&::g_markup_escape_text) markup_escape_text = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_list_free_full) list_free_full = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_strcmp0) strcmp0 = nullptr;
    decltype(&::g_free) free = nullptr;
};

// Loads the libraries once per process, from any thread; later calls answer
// the same table. Throws std::runtime_error, with the loader's reason, when
// a library or one of its entry points is missing (every later call throws
// it again).
const DesktopBusLibrary& desktop_bus_library();

// The glib type of a D-Bus type text, as G_VARIANT_TYPE gives it.
inline const GVariantType* variant_type(const char* text) {
    return reinterpret_cast<const GVariantType*>(text);
}

}  // namespace talvenora::platform
