// The HTTP client's helpers that its tests reach; nothing outside http.cpp calls them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace tilvo::detail {

// The proxy that the system's settings give for `url`, as libcurl takes it ("http://host:port"
// when the settings name no scheme); absent for a file: URL, a host the bypass list names
// ("<local>" standing for names without a dot, `*` for any run of characters, letter case
// ignored), or a scheme that a per-scheme list ("http=...;https=...") leaves out.
std::optional<std::string> proxy_for_url(const platform::SystemProxySettings& settings,
                                         std::string_view url);

}  // namespace tilvo::detail
