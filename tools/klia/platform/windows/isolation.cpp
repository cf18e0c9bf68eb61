// A command run where it cannot change a file: on Windows that is a restricted token at low
// integrity inside a job object, with the board reached through klia; not built yet, so a
// command is never said to be isolated here.
#include <cstdlib>

#include "platform/platform.h"

namespace klia {

std::vector<std::pair<std::string, std::string>> EnvironmentVariables() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char **entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=', 1);  // Windows keeps names such as "=C:" for itself
    if (equals == std::string::npos || text[0] == '=') continue;
    variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

int RunIsolatedAndWait(const std::vector<std::string> &, const Isolation &, std::string &why, int *signal) {
  if (signal != nullptr) *signal = 0;
  why = "a command cannot be kept from the board's files and device on Windows yet";
  return -2;
}

bool IsolationBuilt() { return false; }

bool RunsIsolated(const std::vector<std::string> &) { return false; }

}  // namespace klia
