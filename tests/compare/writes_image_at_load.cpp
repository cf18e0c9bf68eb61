// A library that goes around every transport while it is being loaded: with
// MVIAHLP_TEST_WRITE_IMAGE set it opens the virtual board's image by the path in
// HWLINK_VBOARD_IMAGE and changes its last byte, as an old library that keeps its own copy of the
// board's files might. Otherwise a proper library.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

struct WritesImageAtLoad {
  WritesImageAtLoad() {
    const char *image = std::getenv("HWLINK_VBOARD_IMAGE");
    if (image == nullptr || std::getenv("MVIAHLP_TEST_WRITE_IMAGE") == nullptr) return;
    const int fd = open(image, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const off_t size = lseek(fd, 0, SEEK_END);
    unsigned char last = 0;
    if (size > 0 && pread(fd, &last, 1, size - 1) == 1) {
      last = static_cast<unsigned char>(last ^ 0x5A);
      [[maybe_unused]] const ssize_t written = pwrite(fd, &last, 1, size - 1);
    }
    close(fd);
  }
} writes_image_at_load;

}  // namespace
