// The POSIX half of the spy's settings (spy_config_system.h): its path rules and reading the
// settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spy_config.h"
#include "spy_config_system.h"

namespace spy {

bool IsFullPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsBareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos;
}

std::string JoinPath(const std::string &folder, const std::string &name) {
  if (folder.empty()) return name;
  const char separator = '/';
  if (folder.back() == '/') return folder + name;
  return folder + separator + name;
}

void ReadSettingsFile(ConfigFile &config) {
  int fd;
  do {
    // Non-blocking: a fifo in its place must not hang the program that loads the spy.
    fd = open(config.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int open_error = errno;
    struct stat link {};
    // A symbolic link that leads nowhere is a settings file someone meant to be there, not an
    // absent one: what it was to say cannot be known, so the guard goes on.
    if (open_error == ENOENT && lstat(config.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      config.state = ConfigFile::State::kUnreadable;
      config.error = "it is a symbolic link to a file that does not exist";
      return;
    }
    if (open_error == ENOENT) return;
    config.state = ConfigFile::State::kUnreadable;
    config.error = std::strerror(open_error);
    return;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    config.state = ConfigFile::State::kUnreadable;
    config.error = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
    close(fd);
    return;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      config.state = ConfigFile::State::kUnreadable;
      config.error = std::strerror(errno);
      close(fd);
      return;
    }
    if (got == 0) break;
    config.text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  config.state = ConfigFile::State::kRead;
}

}  // namespace spy
