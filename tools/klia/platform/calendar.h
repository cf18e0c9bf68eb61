// The calendar time where klia runs.
// Each system's answer lies in platform/posix/ or platform/windows/; the build takes one.
#pragma once

#include <ctime>

namespace klia {

// The calendar time of `moment` where klia runs, and in UTC.
std::tm LocalTime(std::time_t moment);
std::tm UniversalTime(std::time_t moment);

}  // namespace klia
