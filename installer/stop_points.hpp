// Named points in the code that writes state files, where a test may stop this process the
// way a crash or a kill would, or hold it there, to show that no file is left half written
// and that concurrent runs keep each other's records. Which definition a program gets is chosen
// when it is linked: the shipped programs get inert ones (stop_points_inert.cpp), test builds
// the working ones (stop_points.cpp), which act only when the variable below is set.
#pragma once

#include <string_view>

namespace tilvo {

// "<point>" kills the process at that point; "<point>@<gate file>" holds it there: the
// process creates the gate file and waits (at most a minute) until something removes it.
inline constexpr std::string_view STOP_AT_ENV = "TILVO_TOOLS_TEST_STOP_AT";

// Called at a named point. In a test build it returns at once unless STOP_AT_ENV names this
// point; then it kills the process, or holds it as described above and returns. In a shipped
// program it always returns at once.
void stop_point(std::string_view point);

}  // namespace tilvo
