// The Windows half of board_clock.h: the host's local time.
#include <windows.h>

#include "board_clock.h"

namespace vboard {

int64_t HostLocalSeconds() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return DaysFromCivil(now.wYear, now.wMonth, now.wDay) * kSecondsPerDay + now.wHour * 3600 + now.wMinute * 60 +
         now.wSecond;
}

}  // namespace vboard
