#include "cloud/curl_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace talvenora::cloud {

namespace {

// The library's name with the interface version the headers describe, so a
// different major version is never picked up by accident.
constexpr const char* kSoname = "libcurl.so.4";

template <typename F>
void bind(void* handle, const char* name, F& slot) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("the transfer library has no ") + name);
    slot = reinterpret_cast<F>(symbol);
}

CurlLibrary load() {
    // Never unloaded: handles and global state live until the process ends.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("the transfer library could not be loaded: ") + (why ? why : kSoname));
    }
    CurlLibrary lib;
    bind(handle, "curl_global_init", lib.global_init);
    bind(handle, "curl_easy_init", lib.easy_init);
    bind(handle, "curl_easy_cleanup", lib.easy_cleanup);
    bind(handle, "curl_easy_reset", lib.easy_reset);
    bind(handle, "curl_easy_setopt", lib.easy_setopt);
    bind(handle, "curl_easy_perform", lib.easy_perform);
    bind(handle, "curl_easy_getinfo", lib.easy_getinfo);
    bind(handle, "curl_easy_strerror", lib.easy_strerror);
    bind(handle, "curl_slist_append", lib.slist_append);
    bind(handle, "curl_slist_free_all", lib.slist_free_all);
    bind(handle, "curl_url", lib.url);
    bind(handle, "curl_url_cleanup", lib.url_cleanup);
    bind(handle, "curl_url_set", lib.url_set);
    bind(handle, "curl_url_get", lib.url_get);
    bind(handle, "curl_free", lib.free);
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("the transfer library could not be set up");
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    // A failed load is remembered and thrown again rather than retried: the
    // library does not appear while the program runs.
    static const CurlLibrary* loaded = nullptr;
    static std::string failure;
    static const bool done = [] {
        try {
            loaded = new CurlLibrary(load());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return true;
    }();
    (void)done;
    if (!loaded) throw std::runtime_error(failure);
    return *loaded;
}

}  // namespace talvenora::cloud
