// The door's pipe ends natively: file descriptors.
#include <unistd.h>

#include <cerrno>

#include "door_protocol.h"

namespace hwdoor {

bool ReadWhole(uint64_t end, void *data, size_t length) {
  auto *at = static_cast<uint8_t *>(data);
  while (length != 0) {
    const ssize_t got = read(static_cast<int>(end), at, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteWhole(uint64_t end, const void *data, size_t length) {
  const auto *at = static_cast<const uint8_t *>(data);
  while (length != 0) {
    const ssize_t put = write(static_cast<int>(end), at, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace hwdoor
