#include "platform/desktop_bus_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace talvenora::platform {

namespace {

// libsecret's name with the interface version the headers describe; glib,
// gobject and gio come with it as its own dependencies, and their entry
// points are looked up through it.
constexpr const char* kSoname = "libsecret-1.so.0";

template <typename F>
void bind(void* handle, const char* name, F& slot) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("the desktop bus library has no ") + name);
    slot = reinterpret_cast<F>(symbol);
}

DesktopBusLibrary load() {
    // Never unloaded: glib's types and threads live until the process ends.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("the desktop bus library could not be loaded: ") + (why ? why : kSoname));
    }
    DesktopBusLibrary lib;
    bind(handle, "secret_password_lookup_sync", lib.password_lookup_sync);
    bind(handle, "secret_password_search_sync", lib.password_search_sync);
    bind(handle, "secret_password_store_sync", lib.password_store_sync);
    bind(handle, "secret_password_clear_sync", lib.password_clear_sync);
    bind(handle, "secret_password_free", lib.password_free);
    bind(handle, "g_bus_get_sync", lib.bus_get_sync);
    bind(handle, "g_dbus_connection_call_sync", lib.dbus_connection_call_sync);
    bind(handle, "g_variant_new", lib.variant_new);
    bind(handle, "g_variant_get", lib.variant_get);
    bind(handle, "g_variant_unref", lib.variant_unref);
    bind(handle, "g_variant_iter_loop", lib.variant_iter_loop);
    bind(handle, "g_variant_iter_free", lib.variant_iter_free);
    bind(handle, "g_variant_builder_init", lib.variant_builder_init);
    bind(handle, "g_markup_escape_text", lib.markup_escape_text);
    bind(handle, "g_error_free", lib.error_free);
    bind(handle, "g_list_free_full", lib.list_free_full);
    bind(handle, "g_object_unref", lib.object_unref);
    bind(handle, "g_strcmp0", lib.strcmp0);
    bind(handle, "g_free", lib.free);
    return lib;
}

}  // namespace

const DesktopBusLibrary& desktop_bus_library() {
    // A failed load is remembered and thrown again rather than retried: the
    // libraries do not appear while the program runs.
    static const DesktopBusLibrary* loaded = nullptr;
    static std::string failure;
    static const bool done = [] {
        try {
            loaded = new DesktopBusLibrary(load());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return true;
    }();
    (void)done;
    if (!loaded) throw std::runtime_error(failure);
    return *loaded;
}

}  // namespace talvenora::platform
