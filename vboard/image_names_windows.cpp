// The Windows half of image_names.h: this process, and whether another one still runs.
#include <windows.h>

#include "image_names.h"

namespace vboard {

unsigned long ThisProcess() { return GetCurrentProcessId(); }

bool ProcessAlive(unsigned long process) {
  HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process));
  if (handle == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  CloseHandle(handle);
  return running;
}

}  // namespace vboard
