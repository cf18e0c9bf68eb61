// What the spy's two system halves (spy_platform_posix.cpp, spy_platform_windows.cpp) share:
// where the real transport is looked for, and why the spy refuses to load itself.
#include "spy_platform.h"

#include <cstdio>
#include <string>
#include <vector>

#include "spy_config.h"
#include "spy_platform_system.h"

namespace spy {

// The full path of the target: a full path as it is, a bare name from the program's folder
// or the system's folders.
bool FindTarget(const std::string &target, std::string &path, std::string &error) {
  if (IsFullPath(target)) {
    path = target;
    return true;
  }
  if (!IsBareName(target)) {
    error = "\"" + target + "\" is neither a full path nor a bare file name; name the real transport by its full path";
    return false;
  }
  std::vector<std::string> folders;
  if (const std::string program = ProgramFolder(); !program.empty()) folders.push_back(program);
  for (const std::string &folder : SystemFolders()) folders.push_back(folder);
  std::string looked;
  for (const std::string &folder : folders) {
    const std::string candidate = JoinPath(folder, target);
    if (IsFile(candidate)) {
      path = candidate;
      return true;
    }
    looked += (looked.empty() ? "" : ", ") + folder;
  }
  error = "no file " + target + " in the program's folder or the system folder (looked in " + looked + ")";
  return false;
}

namespace {

const char kSelfRefused[] =
    " is this spy itself: rename the real transport (e.g. to "
    "%s"
    ") or name it by its full path in another folder";

}  // namespace

std::string SelfRefusal(const std::string &path) {
  char text[512];
  std::snprintf(text, sizeof text, kSelfRefused, kDefaultTargetName);
  return path + text;
}

}  // namespace spy
