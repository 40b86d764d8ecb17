/*
 * Fills a table of libcurl entry points from the shared library at run time and hands the same
 * table to each caller.
 */
#include "cloud/curl_library.hpp"

#include <stdexcept>

#include "platform/lazy_library.hpp"

namespace talvenora::cloud {

namespace {

// The library's name with the interface version the headers describe, so a
// different major version is never picked up by accident.
constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kWhat = "the transfer library";

CurlLibrary load() {
    void* handle = platform::open_library(kSoname, kWhat);
    // The slot's type comes from the table's field, so name and field must belong together on each
    // line below; the name is only text to the compiler.
    const auto bind = [handle](const char* name, auto& slot) { platform::bind_symbol(handle, kWhat, name, slot); };
    CurlLibrary lib;
    bind("curl_global_init", lib.global_init);
    bind("curl_easy_init", lib.easy_init);
    bind("curl_easy_cleanup", lib.easy_cleanup);
    bind("curl_easy_reset", lib.easy_reset);
    bind("curl_easy_setopt", lib.easy_setopt);
    bind("curl_easy_perform", lib.easy_perform);
    bind("curl_easy_getinfo", lib.easy_getinfo);
    bind("curl_easy_strerror", lib.easy_strerror);
    bind("curl_slist_append", lib.slist_append);
    bind("curl_slist_free_all", lib.slist_free_all);
    bind("curl_url", lib.url);
    bind("curl_url_cleanup", lib.url_cleanup);
    bind("curl_url_set", lib.url_set);
    bind("curl_url_get", lib.url_get);
    bind("curl_free", lib.free);
    // Set-up runs after the binding, as it is called through the table itself, and before the
    // table is returned, so no caller can start a transfer without it.
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("the transfer library could not be set up");
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    return platform::load_library_once<CurlLibrary, load>();
}

}  // namespace talvenora::cloud
