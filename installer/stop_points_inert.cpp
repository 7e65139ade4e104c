// The shipped programs' stop points: they do nothing, so no environment variable can stop or
// hold a launcher that an artist runs. Only test builds link the working ones (stop_points.cpp).
#include "stop_points.hpp"

namespace tilvo {

void stop_point(std::string_view /*point*/) {}

}  // namespace tilvo
