// The spy's system half for Windows (spy_platform.h).
#include "spy_platform.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "spy_platform_system.h"
#include "trace_file.h"

namespace spy {

namespace {

// Any function of this library, to find the library by an address inside it.
void Anchor() {}

// Asks the loader for the module that holds Anchor's address. With the unchanged-refcount flag the
// handle needs no FreeLibrary; if the call fails, nullptr is returned.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&Anchor), &module);
  return module;
}

}  // namespace

// Both separators count. A slash at index 0 keeps the root: "\x.dll" gives "\", and "C:\a\b.dll"
// gives "C:\a".
std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return "";
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool IsFile(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ProgramFolder() {
  char path[MAX_PATH * 2] = {};
  // GetModuleFileNameA returns the buffer size when the path was cut short, so n >= sizeof path
  // gives "" rather than a truncated folder.
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return "";
  return FolderOf(path);
}

// The system's own library folders.
std::vector<std::string> SystemFolders() {
  char path[MAX_PATH * 2] = {};
  // When the buffer is too small, the return value is the size needed, so a path that does not fit
  // gives an empty list.
  const UINT n = GetSystemDirectoryA(path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};
  return {path};
}

std::string SpyFolder() {
  char path[MAX_PATH * 2] = {};
  const DWORD n = GetModuleFileNameA(OwnModule(), path, sizeof path);
  if (n == 0 || n >= sizeof path) return "";
  return FolderOf(path);
}

bool LoadTarget(const std::string &target, Target &loaded, std::string &error) {
  std::string path;
  if (!FindTarget(target, path, error)) return false;
  // The target's own dependencies are looked for in its folder, not the current one.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = "cannot load " + path + ": " + hwtrace::WindowsErrorText(GetLastError());
    return false;
  }
  // Loading a file that is already mapped returns its existing handle, so the spy named as target
  // comes back as its own module. FreeLibrary drops the reference this call added.
  if (module == OwnModule()) {
    FreeLibrary(module);
    error = SelfRefusal(path);
    return false;
  }
  // The transport's entry points are found by ordinal, as the library imports them.
  FARPROC transfer = GetProcAddress(module, MAKEINTRESOURCEA(1000));
  FARPROC transfer_ex = GetProcAddress(module, MAKEINTRESOURCEA(1002));
  if (transfer == nullptr || transfer_ex == nullptr) {
    FreeLibrary(module);
    error = path + " does not export the transport's ordinals 1000 and 1002";
    return false;
  }
  loaded.transfer = reinterpret_cast<TransferFunction>(reinterpret_cast<void *>(transfer));
  loaded.transfer_ex = reinterpret_cast<TransferExFunction>(reinterpret_cast<void *>(transfer_ex));
  // Left null when the target has no HwDoorKept export.
  loaded.kept = reinterpret_cast<KeptFunction>(reinterpret_cast<void *>(GetProcAddress(module, "HwDoorKept")));
  loaded.path = path;
  return true;  // kept loaded for the life of the process
}

void Say(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // The line is also sent to an attached debugger, which sees output even without a console.
  OutputDebugStringA((line + "\n").c_str());
}

}  // namespace spy
