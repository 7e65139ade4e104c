// The libcurl functions the HTTP client calls, reached through one table. On Linux the library
// is loaded the first time a transfer needs it, so that a start of the launcher that fetches
// nothing does not pay for loading libcurl and its TLS stack; elsewhere it is linked in. CMake
// picks the file that fills the table; what a transfer does is http's business.
#pragma once

#include <curl/curl.h>

namespace tilvo {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// The table, filled on the first call (safe from any thread). Throws HttpError naming the reason
// when the library cannot be loaded or lacks a function; a later call tries again.
const CurlLibrary& curl_library();

}  // namespace tilvo
