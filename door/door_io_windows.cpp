// The door's pipe ends on Windows: handles of anonymous pipes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "door_protocol.h"

namespace hwdoor {

// The stop end is ignored here, so a read waits on ReadFile alone until bytes arrive or the call
// fails.
bool ReadWhole(uint64_t end, void *data, size_t length, uint64_t /*stop*/) {
  auto *at = static_cast<uint8_t *>(data);
  while (length != 0) {
    DWORD got = 0;
    // Each call asks for at most 1 MiB (1u << 20) so the size_t length always fits the DWORD
    // count; a 3 MiB body takes at least three calls.
    const DWORD asked = static_cast<DWORD>(std::min<size_t>(length, 1u << 20));
    // A read of zero bytes counts as failure, so the loop cannot spin on an end that yields
    // nothing.
    if (!ReadFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(end)), at, asked, &got, nullptr) || got == 0) {
      return false;
    }
    at += got;
    length -= got;
  }
  return true;
}

bool WriteWhole(uint64_t end, const void *data, size_t length) {
  const auto *at = static_cast<const uint8_t *>(data);
  while (length != 0) {
    DWORD put = 0;
    const DWORD asked = static_cast<DWORD>(std::min<size_t>(length, 1u << 20));
    // Same 1 MiB chunking as the read, and a write that reports zero bytes put ends with false
    // instead of retrying.
    if (!WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(end)), at, asked, &put, nullptr) || put == 0) {
      return false;
    }
    at += put;
    length -= put;
  }
  return true;
}

}  // namespace hwdoor
