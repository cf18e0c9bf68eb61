// Within the spy's settings: what their system half (spy_config_posix.cpp or
// spy_config_windows.cpp, the build takes one) gives spy_config.cpp. The same halves hold the
// path rules of spy_config.h (IsFullPath, IsBareName, JoinPath).
#pragma once

#include "spy_config.h"

namespace spy {

// Reads the settings file at `config.path`: kAbsent when there is none, kRead with the whole
// text, kUnreadable with why (permissions, a folder, not a regular file, a link that leads
// nowhere, an I/O error).
void ReadSettingsFile(ConfigFile &config);

}  // namespace spy
