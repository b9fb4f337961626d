#pragma once

#include <chrono>
#include <string>

namespace tavrel::engine {

// `d` as the service's messages write a duration: "1h0m0s", "1m30s", "5s", "1.5s", "250ms",
// "0s".
// Units above the largest non-zero one are left out; below it every unit is printed.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tavrel::engine
