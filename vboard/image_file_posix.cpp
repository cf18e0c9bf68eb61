// The POSIX half of the image file (image_file_system.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "image_file_system.h"

namespace vboard {

namespace {

// open() for a file of the board's, close-on-exec and never on descriptors 0-2: a process
// started with a standard stream closed would otherwise get the image there, and its next
// line of output would land in the board's memory. A descriptor below 3 is moved up and
// /dev/null put in its place, so that the stream stays harmlessly occupied.
int OpenAboveStandardStreams(const char *path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved_errno = errno;
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    if (null > STDERR_FILENO) ::close(null);
  } else if (null < 0) {
    ::close(fd);
  }
  errno = saved_errno;
  return moved;
}

int Descriptor(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

bool File::Open(const std::string &path, bool read_only) {
  handle_ = OpenAboveStandardStreams(path.c_str(), read_only ? O_RDONLY : O_RDWR, 0);
  return handle_ >= 0;
}

bool File::Create(const std::string &path) {
  // An image holds users' logon keys and passwords: readable by its owner only.
  handle_ = OpenAboveStandardStreams(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  return handle_ >= 0;
}

bool File::CreateUnnamed(const std::string &folder) {
#if defined(O_TMPFILE)
  handle_ = OpenAboveStandardStreams(folder.c_str(), O_RDWR | O_TMPFILE, 0600);
  return handle_ >= 0;
#else
  (void)folder;
  return false;
#endif
}

bool File::LinkAs(const std::string &path) {
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void File::Close() {
  if (handle_ >= 0) ::close(Descriptor(handle_));
  handle_ = -1;
}

bool File::ReadAt(uint64_t at, void *data, uint32_t length) {
  auto *p = static_cast<uint8_t *>(data);
  while (length != 0) {
    const ssize_t done = ::pread(Descriptor(handle_), p, length, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    at += static_cast<uint64_t>(done);
    length -= static_cast<uint32_t>(done);
  }
  return true;
}

bool File::WriteAt(uint64_t at, const void *data, uint32_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (length != 0) {
    const ssize_t done = ::pwrite(Descriptor(handle_), p, length, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    at += static_cast<uint64_t>(done);
    length -= static_cast<uint32_t>(done);
  }
  return true;
}

bool File::Lock() {
  while (::flock(Descriptor(handle_), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void File::Unlock() { ::flock(Descriptor(handle_), LOCK_UN); }

bool File::Size(uint64_t &size) {
  struct stat info {};
  if (::fstat(Descriptor(handle_), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool FileExists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void RemoveFile(const std::string &path) { ::unlink(path.c_str()); }

std::string SystemError() { return std::strerror(errno); }

bool ReadOnlyDenial() { return errno == EACCES || errno == EROFS || errno == EPERM; }

void MoveIntoPlace(const std::string &temporary, const std::string &path) {
  ::link(temporary.c_str(), path.c_str());
  ::unlink(temporary.c_str());
}

}  // namespace vboard
