#include "platform/desktop_bus_library.hpp"

#include "platform/lazy_library.hpp"

namespace talvenora::platform {

namespace {

// libsecret's name with the interface version the headers describe; glib,
// gobject and gio come with it as its own dependencies, and their entry
// points are looked up through it.
constexpr const char* kSoname = "libsecret-1.so.0";
constexpr const char* kWhat = "the desktop bus library";

DesktopBusLibrary load() {
    void* handle = open_library(kSoname, kWhat);
    const auto bind = [handle](const char* name, auto& slot) { bind_symbol(handle, kWhat, name, slot); };
    DesktopBusLibrary lib;
    bind("secret_password_lookup_sync", lib.password_lookup_sync);
    bind("secret_password_search_sync", lib.password_search_sync);
    bind("secret_password_store_sync", lib.password_store_sync);
    bind("secret_password_clear_sync", lib.password_clear_sync);
    bind("secret_password_free", lib.password_free);
    bind("g_bus_get_sync", lib.bus_get_sync);
    bind("g_dbus_connection_call_sync", lib.dbus_connection_call_sync);
    bind("g_variant_new", lib.variant_new);
    bind("g_variant_get", lib.variant_get);
    bind("g_variant_unref", lib.variant_unref);
    bind("g_variant_iter_loop", lib.variant_iter_loop);
    bind("g_variant_iter_free", lib.variant_iter_free);
    bind("g_variant_builder_init", lib.variant_builder_init);
    bind("g_markup_escape_text", lib.markup_escape_text);
    bind("g_error_free", lib.error_free);
    bind("g_list_free_full", lib.list_free_full);
    bind("g_object_unref", lib.object_unref);
    bind("g_strcmp0", lib.strcmp0);
    bind("g_free", lib.free);
    return lib;
}

}  // namespace

const DesktopBusLibrary& desktop_bus_library() {
    return load_library_once<DesktopBusLibrary, load>();
}

}  // namespace talvenora::platform
