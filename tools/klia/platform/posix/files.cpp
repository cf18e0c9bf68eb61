// The file steps on POSIX systems: each through the file's descriptor where there is one, a file
// created in place of another given its owner, group and mode before a byte is in it, flushed
// before it is named, and renamed in one step.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/hashing.h"

namespace klia {
namespace {

// Size of the read buffer in ReadAll and ReadOpened: each read call asks for up to 64 KiB.
constexpr size_t kChunk = 64 * 1024;

// Turns an errno value into a FileStepFailure whose message is "cannot <doing>: <system text>",
// plus a cure naming `folder` for the errors listed. For example, EROFS while doing "write /x/a"
// gives kPermission and ends with "; the file system holding <folder> is mounted read-only". Any
// other errno keeps kOther and has no cure.
FileStepFailure Failed(int error, const std::string &doing, const std::string &folder) {
  using Cause = FileStepFailure::Cause;
  Cause cause = Cause::kOther;
  std::string cure;
  switch (error) {
    case EACCES:
    case EPERM:
      cause = Cause::kPermission;
      cure = "you may not change " + folder +
             ": run klia as a user who may (for example with sudo), or make the folder "
             "writable";
      break;
    case EROFS:
      cause = Cause::kPermission;
      cure = "the file system holding " + folder + " is mounted read-only";
      break;
    case ENOSPC:
    // A quota that is used up is treated like a full disk.
    case EDQUOT:
      cause = Cause::kDiskFull;
      cure = FileStepFailure::DiskFullCure(folder);
      break;
    case ETXTBSY:
    case EBUSY:
      cause = Cause::kInUse;
      cure = "the file is in use: close the programs that use it, then run klia again";
      break;
    default: break;
  }
  // The "; cure" part is left out when no case set a cure.
  return FileStepFailure(cause, "cannot " + doing + ": " + std::strerror(error) + (cure.empty() ? "" : "; " + cure));
}

// Owns one file descriptor and closes it on destruction. Copying is deleted so that two objects
// never close the same descriptor, and a negative value means nothing is owned.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns close's result for the caller to check. fd_ becomes -1 so the
  // destructor does not close it a second time.
  int Close() {
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Reads the whole of `fd`, handing each piece to `take`.
template <typename Take>
void ReadAll(int fd, const std::string &path, const std::string &folder, Take take) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    // A read interrupted by a signal is retried, and zero bytes means end of file.
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failed(errno, "read " + path, folder);
    if (got == 0) return;
    take(buffer.data(), static_cast<size_t>(got));
  }
}

// Loops because write may take only part of the bytes. For example, 100000 bytes taken as 65536
// and then 34464 bring done to 100000, and the loop ends.
void WriteAll(int fd, std::string_view bytes, const std::string &path, const std::string &folder) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw Failed(errno, "write " + path, folder);
    // A write that takes no bytes would loop forever, so it is reported as a full disk.
    if (wrote == 0) throw Failed(ENOSPC, "write " + path, folder);
    done += static_cast<size_t>(wrote);
  }
}

// Flushes and closes a file just written; on failure the file is removed again.
void Finish(Descriptor &file, const std::string &path, const std::string &folder) {
  // fsync comes first so the bytes are on the disk before the caller names the file. The result of
  // close is checked as well, as a write error.
  if (fsync(file.get()) != 0) throw Failed(errno, "write " + path + " to the disk", folder);
  if (file.Close() != 0) throw Failed(errno, "write " + path, folder);
}

// "user NAME" ("user N" for a user without a name), for messages.
std::string UserName(uid_t user) {
  const struct passwd *entry = getpwuid(user);
  return entry != nullptr ? "user " + std::string(entry->pw_name) : "user " + std::to_string(user);
}

// Like UserName, for a group: "group NAME", or "group N" when the group database has no entry.
std::string GroupName(gid_t group) {
  const struct group *entry = getgrgid(group);
  return entry != nullptr ? "group " + std::string(entry->gr_name) : "group " + std::to_string(group);
}

// True when the effective group or one of the supplementary groups is `group`. getgroups(0,
// nullptr) only asks for the count. If the second call returns a different count, the answer is
// false.
bool InGroup(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) == count) {
    for (const gid_t member : groups) {
      if (member == group) return true;
    }
  }
  return false;
}

// A kOwner failure for a replacement that cannot keep the owner and group of `path`; `reason` says
// why.
FileStepFailure OwnerRefused(const std::string &path, const std::string &reason) {
  return FileStepFailure(FileStepFailure::Cause::kOwner,
                         "cannot keep the owner and group of " + path +
                             " for the file klia puts in its place: " + reason +
                             " (a program run as that owner or group might not load a file of klia's own); "
                             "run klia as root (for example with sudo) or as the owner of " +
                             path);
}

// Gives the open file `fd` exactly `access`: the owner and group first, since a change of owner
// clears the set-user-ID and set-group-ID bits, then the mode, which the umask then no longer
// touches.
void GiveAccess(int fd, const FileAccess &access, const std::string &path, const std::string &folder) {
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Failed(errno, "look at " + path, folder);
  // An owner or group left unset in `access` keeps the file's current one, so fchown runs only
  // when one of them really differs.
  const uid_t owner = access.owner.value_or(info.st_uid);
  const gid_t group = access.group.value_or(info.st_gid);
  if ((owner != info.st_uid || group != info.st_gid) && fchown(fd, owner, group) != 0) {
    // EPERM here means this user may not give the file that owner or group. It is reported as an
    // owner failure, not as a plain permission error.
    if (errno == EPERM) throw OwnerRefused(path, "the system refused (" + std::string(std::strerror(errno)) + ")");
    throw Failed(errno, "give " + path + " its owner and group", folder);
  }
  // The whole mode is set, so the 0600 given at creation does not remain.
  if (fchmod(fd, static_cast<mode_t>(access.mode)) != 0) throw Failed(errno, "set the permissions of " + path, folder);
}

// Reads an open descriptor into a string and refuses anything that is not a regular file. Past
// `limit` bytes it either returns the first `limit` bytes (`start_only`) or throws TooLarge. For
// example, with limit 100 and a 150-byte file, one read gives 150 bytes, so `start_only` returns
// bytes 0 to 99.
std::string ReadOpened(int fd, const std::string &path, const std::string &folder, size_t limit, bool start_only) {
  struct stat info {};
  // fstat describes the file actually opened, not whatever the path names by now.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw FileStepFailure(FileStepFailure::Cause::kOther, path + " is not a plain file");
  }
  std::string text;
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failed(errno, "read " + path, folder);
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<size_t>(got));
    if (text.size() > limit) {
      if (start_only) return text.substr(0, limit);
      throw FileStepFailure::TooLarge(path, limit);
    }
  }
}

}  // namespace

// Absolute and lexically normalised: "." and ".." are removed, but links are not resolved. If
// absolute fails, the error is dropped and the result is empty.
std::string AbsolutePath(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// For example, "/srv/site/" gives "/srv/site", while "/" stays "/".
std::string AbsoluteFolderPath(const std::string &folder) {
  std::string path = AbsolutePath(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Adds a slash only when `folder` lacks one. `folder` must not be empty, since its last character
// is read.
std::string PathInFolder(const std::string &folder, const std::string &name) {
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

// stat follows links, so a link to a folder counts as a folder; any error gives false.
bool IsFolder(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns names without the folder. A folder that cannot be opened gives an empty list, not an
// error.
std::vector<std::string> NamesInFolder(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// stat follows links. Returns nullopt when nothing is there, stat fails, or the file is not
// regular.
std::optional<uint64_t> FileSizeAt(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

// O_NONBLOCK keeps the open from waiting on a FIFO, which ReadOpened then rejects. The path also
// stands as the folder in messages.
std::string ReadFileAt(const std::string &path, size_t limit) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) throw Failed(errno, "read " + path, path);
  return ReadOpened(file.get(), path, path, limit, false);
}

// Uses lstat, so a link is kLink whatever it leads to. Any lstat failure, not only a missing file,
// counts as kAbsent.
FileState::Kind KindAt(const std::string &path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return FileState::Kind::kAbsent;
  if (S_ISLNK(info.st_mode)) return FileState::Kind::kLink;
  return S_ISREG(info.st_mode) ? FileState::Kind::kFile : FileState::Kind::kOther;
}

// True when both names lead to the same file; any error, such as a missing file, gives false.
bool SamePlace(const std::string &a, const std::string &b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

// Returns the owner's name when group and others cannot write `path` and its owner is root or this
// effective user. Otherwise, or when stat fails, it returns nullopt.
std::optional<std::string> SoleWriterOnKliasSide(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != geteuid() && info.st_uid != 0)) return std::nullopt;
  return UserName(info.st_uid);
}

// For a regular file, or a link to one, the mode, size and SHA-256 all come from one pass through
// a single descriptor. A missing path gives the default FileState, and other kinds are kOther with
// nothing read.
FileState InspectFileIn(const std::string &folder, const std::string &path) {
  FileState state;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return state;
    throw Failed(errno, "look at " + path, folder);
  }
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (S_ISLNK(info.st_mode)) {
    state.kind = FileState::Kind::kLink;
    std::vector<char> target(4096);
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) throw Failed(errno, "read the link " + path, folder);
    // readlink adds no terminator, so exactly `length` bytes are taken.
    state.link_target.assign(target.data(), static_cast<size_t>(length));
  } else if (S_ISREG(info.st_mode)) {
    state.kind = FileState::Kind::kFile;
    // O_NOFOLLOW makes the open fail if a link has replaced the file since lstat.
    flags |= O_NOFOLLOW;
  } else {
    state.kind = FileState::Kind::kOther;
    return state;
  }
  // For a link, open follows it, so the mode, size and hash are those of its target.
  Descriptor file(open(path.c_str(), flags));
  struct stat opened {};
  if (!file.valid() || fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    if (state.kind == FileState::Kind::kLink) return state;  // a link that leads to no file
    // Once the descriptor did open, a failed fstat or a file that is not regular is reported as
    // EINVAL.
    throw Failed(file.valid() ? EINVAL : errno, "read " + path, folder);
  }
  // Keeps only the permission bits, including the set-ID and sticky bits.
  state.mode = opened.st_mode & 07777;
  Sha256 hash;
  ReadAll(file.get(), path, folder, [&](const char *bytes, size_t count) {
    hash.Update(bytes, count);
    state.size += count;
  });
  state.sha256 = Sha256Hex(hash.Finish());
  return state;
}

// Like ReadFileAt, but a link at `path` is refused through O_NOFOLLOW, and `folder` is named in
// errors.
std::string ReadFileIn(const std::string &folder, const std::string &path, size_t limit, bool start_only) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) throw Failed(errno, "read " + path, folder);
  return ReadOpened(file.get(), path, folder, limit, start_only);
}

// stat follows links, so a link gives its target's access.
std::optional<FileAccess> AccessOfFileIn(const std::string &folder, const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;  // nothing there, or a link that leads to nothing
    throw Failed(errno, "look at " + path, folder);
  }
  FileAccess access;
  access.mode = info.st_mode & 07777;
  access.owner = info.st_uid;
  access.group = info.st_gid;
  return access;
}

// Throws before anything is written if a replacement of `path` could not keep the same owner and
// group. Nothing is checked when no file is there or the effective user is root. A wrong owner is
// reported ahead of a group the user is not in.
void CheckAccessOfFileCanBeKept(const std::string &folder, const std::string &path) {
  const std::optional<FileAccess> access = AccessOfFileIn(folder, path);
  if (!access || geteuid() == 0) return;
  std::string reason;
  if (access->owner && *access->owner != geteuid()) {
    reason = "it belongs to " + UserName(*access->owner) + ", and klia runs as " + UserName(geteuid());
  } else if (access->group && !InGroup(*access->group)) {
    reason = "its group is " + GroupName(*access->group) + ", and klia runs as " + UserName(geteuid()) +
             ", who is not in it";
  } else {
    return;
  }
  // A folder this user may not change at all is the first thing to say.
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS)) {
    throw Failed(errno, "change " + folder, folder);
  }
  throw OwnerRefused(path, reason);
}

// Creates `path` only if nothing is there, gives it `access`, writes `bytes` and flushes them. Any
// failure after the open, including one thrown by `before`, removes the new file before
// rethrowing.
void CreateFileIn(const std::string &folder, const std::string &path, std::string_view bytes, const FileAccess &access,
                  const FileStepHook &before) {
  // Its owner's alone until it has its access, which it gets before a byte is in it.
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) throw Failed(errno, "create " + path, folder);
  try {
    before("write");
    GiveAccess(file.get(), access, path, folder);
    WriteAll(file.get(), bytes, path, folder);
    Finish(file, path, folder);
  } catch (...) {
    // The open's O_EXCL means this file is one this call created, so removing it cannot destroy an
    // older file.
    unlink(path.c_str());
    throw;
  }
}

// Makes `to` another name for what `from` names: a hard link where the file system allows it,
// otherwise a copy.
void KeepFileAs(const std::string &folder, const std::string &from, const std::string &to, const FileStepHook &before) {
  before("link");
  // linkat without AT_SYMLINK_FOLLOW names a symbolic link itself, not the file it leads to.
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return;
  const int error = errno;
  // Only errors saying hard links are refused or unsupported fall back to copying. Any other error
  // is thrown, such as EEXIST when `to` already exists.
  if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP &&
      error != ENOSYS) {
    throw Failed(error, "link " + from + " as " + to, folder);
  }
  // A file system without hard links: a copy with the same bytes, permissions and time.
  before("copy");
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) throw Failed(errno, "look at " + from, folder);
  if (S_ISLNK(info.st_mode)) {
    std::vector<char> target(4096);
    // One byte is held back for the terminator written below.
    const ssize_t length = readlink(from.c_str(), target.data(), target.size() - 1);
    if (length < 0) throw Failed(errno, "read the link " + from, folder);
    target[static_cast<size_t>(length)] = '\0';
    if (symlink(target.data(), to.c_str()) != 0) throw Failed(errno, "link " + to + " to " + target.data(), folder);
    return;
  }
  Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!source.valid()) throw Failed(errno, "read " + from, folder);
  // O_EXCL keeps an existing `to` from being overwritten, and the file stays 0600 until
  // GiveAccess.
  Descriptor copy(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy.valid()) throw Failed(errno, "create " + to, folder);
  try {
    FileAccess access;
    access.mode = info.st_mode & 07777;
    access.owner = info.st_uid;
    access.group = info.st_gid;
    GiveAccess(copy.get(), access, to, folder);
    ReadAll(source.get(), from, folder,
            [&](const char *bytes, size_t count) { WriteAll(copy.get(), std::string_view(bytes, count), to, folder); });
    // Gives the copy the access and modification times of `from`.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(copy.get(), times);
    Finish(copy, to, folder);
  } catch (...) {
    // Only the copy is removed; `from` is left as it was.
    unlink(to.c_str());
    throw;
  }
}

void RenameReplacing(const std::string &folder, const std::string &from, const std::string &to) {
  // rename replaces an existing `to` in one step, so `to` always names either the old file or the
  // new one.
  if (rename(from.c_str(), to.c_str()) != 0) throw Failed(errno, "put " + from + " in place of " + to, folder);
}

void RenameNotReplacing(const std::string &folder, const std::string &from, const std::string &to) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing `to`.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // EINVAL or ENOSYS means the flag is not supported here, so the code checks with lstat and then
  // does a plain rename.
  if (errno != EINVAL && errno != ENOSYS) throw Failed(errno, "rename " + from + " to " + to, folder);
  // A file system that cannot refuse to replace in the rename itself.
  struct stat info {};
  if (lstat(to.c_str(), &info) == 0) throw Failed(EEXIST, "rename " + from + " to " + to, folder);
  if (rename(from.c_str(), to.c_str()) != 0) throw Failed(errno, "rename " + from + " to " + to, folder);
}

void RemoveFileIn(const std::string &folder, const std::string &path) {
  // A file that is already gone is not an error, so removing it twice is harmless.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw Failed(errno, "remove " + path, folder);
}

// Flushes the folder itself, so that names created, renamed or removed in it reach the disk. Call
// it after those steps.
void SyncFolderNames(const std::string &folder) {
  Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) throw Failed(errno, "open the folder " + folder, folder);
  // Some file systems cannot flush a folder (EINVAL); their renames are as durable as they get.
  if (fsync(opened.get()) != 0 && errno != EINVAL && errno != EROFS) {
    throw Failed(errno, "write the folder " + folder + " to the disk", folder);
  }
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

namespace {

// The process that holds an flock on the file with `info`, from /proc/locks ("1: FLOCK ADVISORY
// WRITE PID MAJ:MIN:INODE ..."), named with its command line; "" when it cannot be told.
std::string FlockHolder(const struct stat &info) {
  // Without a readable /proc/locks, the holder cannot be told.
  std::FILE *locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return "";
  char line[512];
  std::string holder;
  while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16];
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // Reads the lock kind, pid, hex major:minor device and inode; lines without all five are
    // skipped. %15s keeps the kind within its 16 bytes.
    if (std::sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor, &inode) != 5) continue;
    if (std::string(kind) != "FLOCK" || inode != info.st_ino || major != major(info.st_dev) ||
        minor != minor(info.st_dev)) {
      continue;
    }
    // The first matching FLOCK line ends the search, because the loop runs only while holder is
    // empty.
    holder = "process " + std::to_string(pid);
    std::FILE *cmdline = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    if (cmdline == nullptr) break;
    std::string words;
    for (int c; (c = std::fgetc(cmdline)) != EOF && words.size() < 300;)
      words += c == '\0' ? ' ' : static_cast<char>(c);
    std::fclose(cmdline);
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (!words.empty()) holder += " (" + words + ")";
  }
  std::fclose(locks);
  return holder;
}

}  // namespace

// Tries once, without waiting, to take an exclusive flock on `folder`. On success the descriptor
// stays in handle_ until the FolderLock is destroyed. On failure busy_ says whether another holder
// has the lock, and holder_ may name that holder.
bool FolderLock::TryLock(const std::filesystem::path &folder) {
  busy_ = false;
  holder_.clear();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened returns false with busy_ false.
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy_ = errno == EWOULDBLOCK;
    struct stat info {};
    if (busy_ && fstat(fd, &info) == 0) holder_ = FlockHolder(info);
    close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

}  // namespace klia
