// The door's pipe ends natively: file descriptors.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "door_protocol.h"

namespace hwdoor {

bool ReadWhole(uint64_t end, void *data, size_t length, uint64_t stop) {
  auto *at = static_cast<uint8_t *>(data);
  while (length != 0) {
    if (stop != kNoStop) {
      pollfd ends[2] = {{static_cast<int>(end), POLLIN, 0}, {static_cast<int>(stop), POLLIN, 0}};
      const int ready = poll(ends, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The isolated process waits for each answer, so once it has ended nothing more is its own.
      if (ready < 0 || ends[1].revents != 0) return false;
    }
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
