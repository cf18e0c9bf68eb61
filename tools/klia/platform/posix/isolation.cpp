// A command run where it cannot change a file, on Linux: a mount namespace of its own (inside a
// user namespace of its own where klia is not root) in which every mount is made read-only,
// then the paths it may write bound back in writable; no new privileges; the environment klia
// gives it and nothing inherited. What the command's own code does, by any path, meets a
// read-only file system: the board image, the transport and the site's files stay as they are.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.h"

extern char **environ;

namespace klia {
namespace {

// The mount points of this process's mount namespace, from /proc/self/mountinfo (field 5, with
// its octal escapes undone).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::FILE *info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return points;
  char *line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, info) > 0) {
    char point[4096];
    if (std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) continue;
    std::string decoded;
    for (size_t i = 0; point[i] != '\0'; ++i) {
      if (point[i] == '\\' && point[i + 1] >= '0' && point[i + 1] <= '7' && point[i + 2] != '\0' &&
          point[i + 3] != '\0') {
        decoded += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.push_back(decoded);
  }
  std::free(line);
  std::fclose(info);
  return points;
}

// The flags a remount must keep (a user namespace may not drop them), as statvfs tells them.
unsigned long KeptFlags(const std::string &point) {
  struct statvfs info {};
  if (statvfs(point.c_str(), &info) != 0) return 0;
  unsigned long flags = 0;
  if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

bool WriteWhole(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// In the child: the namespaces and the read-only mounts. "" when done, else what failed.
std::string Isolate(const Isolation &isolation) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("the system refuses a user and mount namespace (") + std::strerror(errno) + ")";
    }
    if (!WriteWhole("/proc/self/setgroups", "deny") ||
        !WriteWhole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteWhole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return std::string("the user namespace cannot map klia's user (") + std::strerror(errno) + ")";
    }
  } else if (unshare(CLONE_NEWNS) != 0) {
    return std::string("the system refuses a mount namespace (") + std::strerror(errno) + ")";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("the mounts cannot be made private (") + std::strerror(errno) + ")";
  }
  // The writable paths first, each a mount of its own (a bind mount of itself), which the
  // remounts below leave as they are; then every other mount read-only.
  for (const std::string &path : isolation.writable) {
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "cannot leave " + path + " writable (" + std::strerror(errno) + ")";
    }
  }
  for (const std::string &point : MountPoints()) {
    if (std::find(isolation.writable.begin(), isolation.writable.end(), point) != isolation.writable.end()) continue;
    if (mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | KeptFlags(point), nullptr) != 0 &&
        errno != ENOENT) {
      return "the file system at " + point + " cannot be made read-only (" + std::strerror(errno) + ")";
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("no-new-privileges cannot be set (") + std::strerror(errno) + ")";
  }
  return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EnvironmentVariables() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

int RunIsolatedAndWait(const std::vector<std::string> &command, const Isolation &given, std::string &why, int *signal) {
  if (signal != nullptr) *signal = 0;
  // The writable paths as the mount table will name them: whole, links resolved.
  Isolation isolation = given;
  for (std::string &path : isolation.writable) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
      why = "cannot leave " + path + " writable (" + std::strerror(errno) + ")";
      return -2;
    }
    path = resolved;
  }
  std::vector<char *> argv;
  for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  // The channel's two pipes: the command reads from `to_command[0]` and writes to
  // `from_command[1]`; klia keeps the other ends, which the command never inherits.
  int to_command[2] = {-1, -1}, from_command[2] = {-1, -1};
  const auto close_channel = [&] {
    for (int fd : {to_command[0], to_command[1], from_command[0], from_command[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // Never on descriptors 0-2, which a klia started with closed standard streams may hand out.
  const auto above_standard_streams = [](int &fd) {
    if (fd < 0 || fd > 2) return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    return fd >= 0;
  };
  if (isolation.channel && (pipe2(to_command, O_CLOEXEC) != 0 || pipe2(from_command, O_CLOEXEC) != 0 ||
                            !above_standard_streams(to_command[0]) || !above_standard_streams(to_command[1]) ||
                            !above_standard_streams(from_command[0]) || !above_standard_streams(from_command[1]))) {
    close_channel();
    return -1;
  }
  std::vector<std::string> entries;
  for (const auto &[name, value] : isolation.environment) {
    if (!isolation.channel || name != isolation.channel->variable) entries.push_back(name + "=" + value);
  }
  if (isolation.channel) {
    entries.push_back(isolation.channel->variable + "=" + std::to_string(to_command[0]) + ";" +
                      std::to_string(from_command[1]));
  }
  std::vector<char *> envp;
  for (std::string &entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // What failed in the child comes back through this pipe; it closes unread when exec succeeds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close_channel();
    return -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    // The command's ends of the channel stay open across exec; klia's go with it.
    if (isolation.channel) {
      fcntl(to_command[0], F_SETFD, 0);
      fcntl(from_command[1], F_SETFD, 0);
    }
    if (isolation.standard_error >= 0) dup2(isolation.standard_error, 2);
    std::string failed = Isolate(isolation);
    if (failed.empty()) {
      execvpe(argv[0], argv.data(), envp.data());
      failed = "exec";  // the command could not be started: not the isolation's doing
    }
    [[maybe_unused]] const ssize_t written = write(report[1], failed.data(), failed.size());
    _exit(127);
  }
  close(report[1]);
  std::string failed;
  if (pid > 0) {
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      failed.append(buffer, static_cast<size_t>(n));
    }
  }
  close(report[0]);
  int status = 0;
  bool waited = false;
  // klia serves the channel while the command runs: until the command's end closes, or the
  // command has ended (a process it left behind may hold its end open).
  if (isolation.channel) {
    close(to_command[0]);
    close(from_command[1]);
    to_command[0] = from_command[1] = -1;
    int ended[2] = {-1, -1};
    if (pid > 0 && failed.empty() && pipe2(ended, O_CLOEXEC) == 0 && above_standard_streams(ended[0]) &&
        above_standard_streams(ended[1])) {
      // A command that ends in the middle of an answer must not end klia with SIGPIPE.
      struct sigaction ignore_pipe {
      }, old_pipe{};
      ignore_pipe.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
      std::thread waiter([pid, &status, &ended] {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        const char done = 0;
        [[maybe_unused]] const ssize_t put = write(ended[1], &done, 1);
      });
      isolation.channel->serve(static_cast<uint64_t>(from_command[0]), static_cast<uint64_t>(to_command[1]),
                               static_cast<uint64_t>(ended[0]));
      waiter.join();
      waited = true;
      sigaction(SIGPIPE, &old_pipe, nullptr);
    }
    for (int fd : ended) {
      if (fd >= 0) close(fd);
    }
    close_channel();
  }
  if (pid > 0 && !waited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (pid <= 0 || failed == "exec") return -1;
  if (!failed.empty()) {
    why = failed;
    return -2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (signal != nullptr) *signal = WTERMSIG(status);
  return ExitCodeForSignal(WTERMSIG(status));
}

bool IsolationBuilt() { return true; }

std::string IsolationNotEnforced() { return ""; }

bool RunsIsolated(const std::vector<std::string> &writable) {
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
  std::vector<std::string> allowed;
  for (const std::string &path : writable) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) allowed.push_back(resolved);
  }
  std::FILE *info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return false;
  // Field 5 is the mount point, field 6 the mount's own options ("ro,..." or "rw,..."). A mount
  // made over another at the same point comes later and hides it: the last one counts.
  std::vector<std::pair<std::string, bool>> points;  // mount point, read-only
  char *line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, info) > 0) {
    char point[4096], options[1024];
    if (std::sscanf(line, "%*s %*s %*s %*s %4095s %1023s", point, options) != 2) continue;
    const bool read_only = std::strncmp(options, "ro", 2) == 0 && (options[2] == ',' || options[2] == '\0');
    const auto seen = std::find_if(points.begin(), points.end(), [&](const auto &p) { return p.first == point; });
    if (seen != points.end()) {
      seen->second = read_only;
    } else {
      points.emplace_back(point, read_only);
    }
  }
  std::free(line);
  std::fclose(info);
  for (const auto &[point, read_only] : points) {
    // Mount points are written with octal escapes; the writable ones klia names have none.
    if (!read_only && std::find(allowed.begin(), allowed.end(), point) == allowed.end()) return false;
  }
  return true;
}

}  // namespace klia
