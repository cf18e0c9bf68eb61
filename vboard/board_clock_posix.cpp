// The POSIX half of board_clock.h: the host's local time.
#include <ctime>

#include "board_clock.h"

namespace vboard {

int64_t HostLocalSeconds() {
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return static_cast<int64_t>(now);
  return DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday)) *
             kSecondsPerDay +
         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

}  // namespace vboard
