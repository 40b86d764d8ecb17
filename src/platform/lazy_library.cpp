/*
 * Turns dlopen and dlsym failures into std::runtime_error, worded with the caller's own name for
 * the library.
 */
#include "platform/lazy_library.hpp"

#include <dlfcn.h>

namespace talvenora::platform {

void* open_library(const char* soname, const char* what) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string(what) + " could not be loaded: " + (why ? why : soname));
    }
    return handle;
}

void* library_symbol(void* handle, const char* what, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string(what) + " has no " + name);
    return symbol;
}

}  // namespace talvenora::platform
