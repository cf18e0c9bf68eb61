// The Windows half of the spy's settings (spy_config_system.h): its path rules and reading the
// settings file.
#include <windows.h>

#include "spy_config.h"
#include "spy_config_system.h"
#include "trace_file.h"

namespace spy {

bool IsFullPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  return false;
}

bool IsBareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

std::string JoinPath(const std::string &folder, const std::string &name) {
  if (folder.empty()) return name;
  const char separator = '\\';
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + separator + name;
}

void ReadSettingsFile(ConfigFile &config) {
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE handle = CreateFileA(config.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A symbolic link that leads nowhere is a settings file someone meant to be there, not an
    // absent one: what it was to say cannot be known, so the guard goes on.
    const DWORD attributes = GetFileAttributesA(config.path.c_str());
    if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      config.state = ConfigFile::State::kUnreadable;
      config.error = "it is a link to a file that does not exist";
      return;
    }
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    config.state = ConfigFile::State::kUnreadable;
    config.error = hwtrace::WindowsErrorText(code);
    return;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    config.state = ConfigFile::State::kUnreadable;
    config.error = "it is not a regular file";
    return;
  }
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      config.state = ConfigFile::State::kUnreadable;
      config.error = hwtrace::WindowsErrorText(GetLastError());
      CloseHandle(handle);
      return;
    }
    if (got == 0) break;
    config.text.append(buffer, got);
  }
  CloseHandle(handle);
  config.state = ConfigFile::State::kRead;
}

}  // namespace spy
