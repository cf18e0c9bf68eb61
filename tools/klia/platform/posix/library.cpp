// Libraries on POSIX systems: loaded with dlopen, their functions found by name with dlsym, the
// objects of this process listed by dl_iterate_phdr, and what a library would load asked of
// the dynamic loader itself.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/files.h"
#include "platform/libraries.h"
#include "platform/processes.h"

namespace klia {
namespace {

namespace fs = std::filesystem;

std::string BaseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file of the first object loaded in this process whose file name (its last part) `wanted`
// accepts, or "".
std::string LoadedObject(const std::function<bool(const std::string &file_name)> &wanted) {
  struct Search {
    const std::function<bool(const std::string &)> &wanted;
    std::string found;
  } search{wanted, {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        auto &search = *static_cast<Search *>(data);
        if (info->dlpi_name == nullptr) return 0;
        const std::string name = info->dlpi_name;
        if (!search.wanted(BaseName(name))) return 0;
        search.found = name;
        return 1;
      },
      &search);
  return search.found;
}

// The dynamic loader of this program (its PT_INTERP), to ask it what a library would load.
int FindInterpreter(struct dl_phdr_info *info, size_t, void *found) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
    *static_cast<std::string *>(found) = reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    return 1;
  }
  return 1;  // only the program itself, the first object, has one
}

// What `interpreter --list library` prints: each object the library needs and the file the
// loader takes for it. The loader maps them without starting any of them. False when it says
// the library cannot be loaded.
bool ListDependencies(const std::string &interpreter, const std::string &library, std::string &output) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], 1);
    dup2(pipe_ends[1], 2);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execl(interpreter.c_str(), interpreter.c_str(), "--list", library.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  if (child < 0) {
    close(pipe_ends[0]);
    return false;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(text.begin());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  return text;
}

// The file of the object that defines `address`, or "".
std::string ObjectFile(const void *address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace

const char *PathSeparators() { return "/"; }

std::string PathText(const fs::path &path) { return path.string(); }

LibraryHandle LoadLibraryByName(const std::string &name, std::string &reason) { return LoadLibraryFile(name, reason); }

LibraryHandle LoadLibraryFile(const std::string &file, std::string &reason) {
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *error = dlerror();
    reason = error != nullptr ? error : "unknown reason";
  }
  return handle;
}

// Local: the library's functions are found by the library that imports from it, and by no other
// object (a library it stands in front of keeps its own calls).
LibraryHandle LoadLibraryFileWithErrorNumber(const std::string &file, std::string &why) {
  return LoadLibraryFile(file, why);
}

// The loader's own words name the object it could not open: the library itself, or what it
// imports.
LoadRefusal WhyLoadRefused(const std::string &file, const std::string &reason, const char *dependency) {
  if (reason.rfind(file + ":", 0) == 0) return LoadRefusal::kFileNotThere;
  const std::string name(dependency);
  if (reason.find(name.substr(0, name.find('.'))) != std::string::npos) return LoadRefusal::kDependencyMissing;
  return LoadRefusal::kOther;
}

const char *DependencySearchWords() { return "on its library path (LD_LIBRARY_PATH) or beside it"; }

const char *LibrarySearchPathWords() { return "the library path (LD_LIBRARY_PATH)"; }

void *LibraryFunction(LibraryHandle library, const char *name) { return dlsym(library, name); }

void *InterfaceFunction(LibraryHandle library, int, const char *name) { return dlsym(library, name); }

std::string LoadedLibraryFile(LibraryHandle library, const char *function) {
  return ObjectFile(dlsym(library, function));
}

LibraryHandle LoadedLibraryNamed(const char *file_name) { return dlopen(file_name, RTLD_NOW | RTLD_NOLOAD); }

std::string LoadedLibraryFileNamed(const char *file_name) {
  return LoadedObject([file_name](const std::string &name) { return name == file_name; });
}

void *LoadedLibraryFunction(const char *file_name, const char *name) {
  const std::string file = LoadedLibraryFileNamed(file_name);
  if (file.empty()) return nullptr;
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void *address = dlsym(handle, name);
  dlclose(handle);  // only the reference RTLD_NOLOAD took
  return address;
}

// A dependency needed under another name (another version of it) is one that a library loaded
// under `dependency` would not stand in for. The loader that cannot list the library leaves the
// outcome unknown: loading it then fails with the loader's own words.
DependencyLookup LookUpDependencyOf(const std::string &library, const char *dependency, bool must_find) {
  const std::string stem = std::string(dependency).substr(0, std::string(dependency).find('.'));
  std::string interpreter;
  dl_iterate_phdr(FindInterpreter, &interpreter);
  std::string output;
  if (interpreter.empty() || !ListDependencies(interpreter, library, output)) return {};
  std::string found;
  bool needed = false;
  for (size_t at = 0; at < output.size();) {
    const size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = Trim(output.substr(at, end - at));
    at = end + 1;
    const size_t arrow = line.find(" => ");
    const std::string name = arrow == std::string::npos ? line.substr(0, line.find(" (")) : line.substr(0, arrow);
    if (BaseName(name).rfind(stem, 0) != 0) continue;
    if (name != dependency) return {DependencyLookup::Outcome::kOtherName, name, ""};
    needed = true;
    std::string path = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    path = path.substr(0, path.rfind(" (0x"));
    if (path == "not found" && must_find) {
      return {DependencyLookup::Outcome::kNotFound, "",
              "the loader looked in its run path, LD_LIBRARY_PATH and the system's folders"};
    }
    found = path;
  }
  if (!needed) return {DependencyLookup::Outcome::kNotNeeded, "", ""};
  return {DependencyLookup::Outcome::kFound, found, ""};
}

DependencyBinding BindingOfDependency(LibraryHandle library, LibraryHandle provider, const char *,
                                      const std::vector<const char *> &functions) {
  for (const char *name : functions) {
    const void *bound = dlsym(library, name);
    if (bound != nullptr && bound == dlsym(provider, name)) continue;
    const std::string other = ObjectFile(bound);
    if (other.empty()) return {DependencyBinding::Outcome::kNoFunction, name};
    return {DependencyBinding::Outcome::kOther, other};
  }
  return {};
}

// The library finds what it imports by the library path.
fs::path PlaceBesideDependency(const fs::path &library, const fs::path &, const char *, const fs::path &,
                               std::error_code &) {
  return library;
}

bool CanPreloadIntoChildren() { return true; }

bool PreloadIntoChildren(const fs::path &folder, const char *file) {
  const std::string library = (folder / file).string();
  if (library.find_first_of(" :") != std::string::npos) return false;
  const char *preload = std::getenv("LD_PRELOAD");
  // A sanitizer's runtime that klia itself was started with (an ASan build's libasan) must stay
  // first among the objects a process loads, so it goes before the library on the preload list.
  const std::string first =
      LoadedObject([](const std::string &file_name) { return file_name.compare(0, 7, "libasan") == 0; });
  SetEnvironment("LD_PRELOAD", (first.empty() ? "" : first + ":") + library +
                                   (preload != nullptr && *preload != '\0' ? ":" + std::string(preload) : ""));
  const char *old = std::getenv("LD_LIBRARY_PATH");
  SetEnvironment("LD_LIBRARY_PATH", folder.string() + (old != nullptr && *old != '\0' ? ":" + std::string(old) : ""));
  return true;
}

}  // namespace klia
