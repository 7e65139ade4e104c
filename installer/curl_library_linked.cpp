// libcurl linked into the program, where it is not loaded when first needed (curl_library.hpp).
#include "curl_library.hpp"

namespace tilvo {

const CurlLibrary& curl_library() {
    static const CurlLibrary library{::curl_global_init,   ::curl_easy_init,    ::curl_easy_cleanup,
                                     ::curl_easy_setopt,   ::curl_easy_getinfo, ::curl_easy_perform,
                                     ::curl_easy_strerror, ::curl_url,          ::curl_url_set,
                                     ::curl_url_get,       ::curl_url_cleanup,  ::curl_free};
    return library;
}

}  // namespace tilvo
