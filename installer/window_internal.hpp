// The window's start-up rules that its tests reach; the launcher opens the window through
// window_start.hpp.
#pragma once

#include <memory>

#include "launch_context.hpp"
#include "source.hpp"

namespace tilvo::detail {

// The snapshot source when the snapshot folder (`context.snapshot`, else the shipped one)
// exists, else the online source over the catalog at the context's base. Throws CatalogError
// when the catalog cannot be fetched, verified or parsed.
std::unique_ptr<PayloadSource> _gui_source(const LaunchContext& context = {});

}  // namespace tilvo::detail
