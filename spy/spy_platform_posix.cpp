// The spy's system half for POSIX (spy_platform.h).
#include "spy_platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spy_platform_system.h"

namespace spy {

namespace {

// Any function of this library, to find the library by an address inside it.
void Anchor() {}

// The base address of the object that holds `address`.
void *ObjectOf(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace

std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool IsFile(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ProgramFolder() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return FolderOf(std::string(path, static_cast<size_t>(n)));
}

// The system's own library folders.
std::vector<std::string> SystemFolders() {
  std::vector<std::string> folders;
#if defined(__x86_64__)
  folders = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"};
#elif defined(__i386__)
  folders = {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu"};
#elif defined(__aarch64__)
  folders = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"};
#endif
  folders.emplace_back("/lib");
  folders.emplace_back("/usr/lib");
  return folders;
}

// The folder the spy was loaded from, as the loader named the file: a spy put into a program's
// folder as a symbolic link takes the settings beside the program (where 'klia info' and a
// person look for them), not those of the folder the link leads to. The folder's own path is
// made whole.
std::string SpyFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void *>(&Anchor), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string named = FolderOf(info.dli_fname);
  const char *folder = named.empty() ? "." : named.c_str();
  char resolved[PATH_MAX];
  if (realpath(folder, resolved) == nullptr) return folder;
  return resolved;
}

bool LoadTarget(const std::string &target, Target &loaded, std::string &error) {
  std::string path;
  if (!FindTarget(target, path, error)) return false;
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    error = why != nullptr ? std::string(why) : "cannot load " + path;
    return false;
  }
  void *transfer = dlsym(handle, "HwTransfer");
  void *transfer_ex = dlsym(handle, "HwTransferEx");
  if (transfer == nullptr || transfer_ex == nullptr) {
    dlclose(handle);
    error = path + " does not export HwTransfer and HwTransferEx";
    return false;
  }
  if (ObjectOf(transfer) == ObjectOf(reinterpret_cast<const void *>(&Anchor))) {
    dlclose(handle);
    error = SelfRefusal(path);
    return false;
  }
  loaded.transfer = reinterpret_cast<TransferFunction>(transfer);
  loaded.transfer_ex = reinterpret_cast<TransferExFunction>(transfer_ex);
  loaded.kept = reinterpret_cast<KeptFunction>(dlsym(handle, "HwDoorKept"));
  loaded.path = path;
  return true;  // kept loaded for the life of the process
}

void Say(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace spy
