// Named points in the code that writes state files and copies payload files, where a test may
// stop this process the way a crash or a kill would, or hold it there, to show that no file is
// left half written, that whatever a run wrote stays findable, and that concurrent runs keep each
// other's records. Which definition a program gets is chosen when it is linked: the shipped
// programs get inert ones (stop_points_inert.cpp), test builds the working ones
// (stop_points.cpp), which act only when the variables below are set.
#pragma once

#include <string_view>

namespace tilvo {

// "<point>" kills the process the first time it reaches that point; "<point>@<gate file>" holds
// it there: the process creates the gate file and waits (at most a minute) until something
// removes it. "<point>#<k>" (and "<point>#<k>@<gate file>") does the same the k-th time it
// reaches the point, and "#<n>" (and "#<n>@<gate file>") at the n-th point it reaches, whatever
// its name; both count from 1.
inline constexpr std::string_view STOP_AT_ENV = "TILVO_TOOLS_TEST_STOP_AT";
// A file to which every point reached appends its name and a line feed, so that a test can
// learn how many points a run passes and then stop it at each of them.
inline constexpr std::string_view STOP_TRACE_ENV = "TILVO_TOOLS_TEST_STOP_TRACE";

// Called at a named point. In a test build it returns at once unless STOP_AT_ENV names this
// point (or its number); then it kills the process, or holds it as described above and
// returns. In a shipped program it always returns at once.
void stop_point(std::string_view point);

}  // namespace tilvo
