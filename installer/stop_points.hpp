// Named points in the code that writes state files, where a test may stop this process the
// way a crash or a kill would, or hold it there, to show that no file is left half written
// and that concurrent runs keep each other's records. Inert unless the one test-only
// environment variable below is set; the installer never sets it.
#pragma once

#include <string_view>

namespace tilvo {

// "<point>" kills the process at that point; "<point>@<gate file>" holds it there: the
// process creates the gate file and waits (at most a minute) until something removes it.
inline constexpr std::string_view STOP_AT_ENV = "TILVO_TOOLS_TEST_STOP_AT";

// Called at a named point. Returns at once unless STOP_AT_ENV names this point; then it
// kills the process, or holds it as described above and returns.
void stop_point(std::string_view point);

}  // namespace tilvo
