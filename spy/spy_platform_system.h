// Within the spy: what its system half (spy_platform_posix.cpp or spy_platform_windows.cpp,
// the build takes one) gives spy_platform.cpp, and what spy_platform.cpp gives it back.
#pragma once

#include <string>
#include <vector>

namespace spy {

// Each system's half.
std::string FolderOf(const std::string &path);
bool IsFile(const std::string &path);
std::string ProgramFolder();
// The system's own library folders.
std::vector<std::string> SystemFolders();

// spy_platform.cpp.
// The full path of the target: a full path as it is, a bare name from the program's folder
// or the system's folders.
bool FindTarget(const std::string &target, std::string &path, std::string &error);
// The refusal of a target that is this spy itself.
std::string SelfRefusal(const std::string &path);

}  // namespace spy
