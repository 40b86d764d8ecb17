// libcurl, loaded the first time a transfer or a URL check needs it instead
// of at process start: it brings some two dozen libraries of its own (TLS,
// Kerberos, LDAP, SSH, IDN...) whose loading and relocation cost every start
// of the program, while most starts send nothing to the cloud before the
// first page is drawn.
#pragma once
#include <curl/curl.h>

namespace talvenora::cloud {

// The entry points this module uses, with libcurl's own signatures.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// Loads libcurl and runs its global set-up, once per process and from any
// thread; later calls answer the same table. Throws std::runtime_error, with
// the loader's reason, when the library or one of its entry points is
// missing (every later call throws it again).
const CurlLibrary& curl_library();

}  // namespace talvenora::cloud
