// libcurl loaded the first time a transfer needs it (curl_library.hpp), by its library name
// through the system's own library search, as the program loader would have found it.
#include <string>

#include "build_settings.hpp"
#include "curl_library.hpp"
#include "http.hpp"
#include "platform.hpp"

namespace tilvo {

namespace {

// The pointer type is deduced from the table field, so the cast follows libcurl's own declaration.
// The compiler cannot check that `name` belongs to that field; a mismatched pair would call one
// function through another's signature.
template <typename Function>
void resolve(platform::ModuleHandle module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(platform::find_symbol(module, name));
    if (!function)
        throw HttpError(std::string("the HTTP client library ") + settings::CURL_LIBRARY_FILE +
                        " has no " + name);
}

CurlLibrary load() {
    std::string error;
    platform::ModuleHandle module = platform::load_module(settings::CURL_LIBRARY_FILE, error);
    if (!module) throw HttpError("the HTTP client library cannot be loaded (" + error + ")");
    // Every pointer starts as null, so a field added to CurlLibrary needs its own `resolve` line
    // here. The first missing function throws, so a partly filled table is never returned.
    CurlLibrary library{};
    resolve(module, "curl_global_init", library.global_init);
    resolve(module, "curl_easy_init", library.easy_init);
    resolve(module, "curl_easy_cleanup", library.easy_cleanup);
    resolve(module, "curl_easy_setopt", library.easy_setopt);
    resolve(module, "curl_easy_getinfo", library.easy_getinfo);
    resolve(module, "curl_easy_perform", library.easy_perform);
    resolve(module, "curl_easy_strerror", library.easy_strerror);
    resolve(module, "curl_url", library.url);
    resolve(module, "curl_url_set", library.url_set);
    resolve(module, "curl_url_get", library.url_get);
    resolve(module, "curl_url_cleanup", library.url_cleanup);
    resolve(module, "curl_free", library.free);
    return library;
}

}  // namespace

const CurlLibrary& curl_library() {
    // Initialising a local static runs once, with other threads waiting for it. If `load` throws,
    // the static stays uninitialised, which is why the next call loads again.
    static const CurlLibrary library = load();
    return library;
}

}  // namespace tilvo
