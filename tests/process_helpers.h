// Helpers of the tests that work in a temporary folder of their own and run programs as separate
// processes through the shell: the folder made and removed, files read and written whole, a
// folder filled with copies of the build's files and what it holds taken down for comparing,
// words quoted for sh, a program run with what it printed captured, the environment klia and
// what it loads read cleared for it, and variables of the test's own environment changed for a
// while.
//
// The folder and file helpers serve the Windows builds of the tests too; running programs
// through sh and changing the environment are for the native tests only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#endif

namespace process_helpers {

// What a program run left: its exit code (-1 when it did not exit) and its two output streams.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

// A new empty folder "<prefix>-<a random number>" in the system's temporary folder, for one test.
inline std::filesystem::path MakeTemporaryFolder(const std::string &prefix) {
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  return folder;
}

// Removes `folder` with everything in it, as far as it can: a test's clean-up never fails.
inline void RemoveFolder(const std::filesystem::path &folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Makes `folder` (and the folders above it) and copies files into it: {name in the folder, file}.
inline void CopyIntoFolder(const std::filesystem::path &folder,
                           const std::vector<std::pair<std::string, std::filesystem::path>> &copies) {
  std::filesystem::create_directories(folder);
  for (const auto &[name, file] : copies) std::filesystem::copy_file(file, folder / name);
}

// Every name in a folder with what it is: "file " and its bytes, or "link to " and where the
// link leads. Two snapshots are equal when the folder held the same names with the same contents.
using FolderSnapshot = std::map<std::string, std::string>;

inline FolderSnapshot TakeSnapshot(const std::filesystem::path &folder) {
  FolderSnapshot snapshot;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    snapshot[entry.path().filename().string()] = entry.is_symlink()
                                                     ? "link to " + std::filesystem::read_symlink(entry.path()).string()
                                                     : "file " + ReadFile(entry.path());
  }
  return snapshot;
}

// `word` as one sh word, whatever it holds.
inline std::string Quoted(const std::string &word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `program` and its arguments, each one sh word.
inline std::string CommandLine(const std::string &program, const std::vector<std::string> &args) {
  std::string line = Quoted(program);
  for (const std::string &arg : args) line += " " + Quoted(arg);
  return line;
}

#ifndef _WIN32

// The exit code in a wait status of std::system or waitpid, -1 when a signal ended the program.
inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs `command` (a line for sh) with its standard output going to the file "out" of `folder`
// and its standard error to the file "err", then `redirections` (sh syntax, such as where
// standard input comes from; "" leaves it the test's own), and returns what the run left.
inline Outcome RunCaptured(const std::string &command, const std::filesystem::path &folder,
                           const std::string &redirections) {
  const std::filesystem::path out = folder / "out", err = folder / "err";
  const int status = std::system((command + " >" + Quoted(out) + " 2>" + Quoted(err) + redirections).c_str());
  Outcome run;
  run.exit_code = ExitCode(status);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// The variables that change what klia, the transport spy, the virtual board and the door do:
// every one they read but the shell's own HOME and PATH. klia's manual names each (ENVIRONMENT),
// and a test checks this list against what the sources read. Any other variable of their
// families (kToolVariablePrefixes) is cleared too, so that a new one cannot slip through.
inline const std::vector<std::string> kToolVariables = {"HWLINK_VBOARD_IMAGE",
                                                        "HWLINK_VBOARD_CREATE",
                                                        "HWLINK_VBOARD_READ_ONLY",
                                                        "HWLINK_VBOARD_GEOMETRY",
                                                        "HWLINK_VBOARD_TRACE",
                                                        "HWLINK_SPY_TARGET",
                                                        "HWLINK_SPY_TRACE",
                                                        "HWLINK_SPY_SECRETS",
                                                        "HWLINK_SPY_GUARD",
                                                        "HWLINK_SPY_REPLAY",
                                                        "HWLINK_DOOR",
                                                        "KLIA_ISOLATED_RUN",
                                                        "XDG_STATE_HOME",
                                                        "LOCALAPPDATA",
                                                        "TMPDIR",
                                                        "LD_PRELOAD",
                                                        "LD_LIBRARY_PATH"};
inline const std::vector<std::string> kToolVariablePrefixes = {"HWLINK_", "KLIA_", "MVIAHLP_"};

// The variables a test clears before it runs klia or loads what klia loads: kToolVariables, and
// every variable of the test's own environment whose name starts with one of kToolVariablePrefixes.
inline std::vector<std::string> ToolVariablesToClear() {
  std::vector<std::string> names = kToolVariables;
  for (char **variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    const std::string name = entry.substr(0, entry.find('='));
    for (const std::string &prefix : kToolVariablePrefixes) {
      if (name.rfind(prefix, 0) == 0 && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

// "env -u NAME ... " for every variable of ToolVariablesToClear: put before a command for sh
// (and any NAME=value words of the test's own), it runs the command as from a clean shell, so
// that a person's shell cannot change what a test tests. HOME and PATH stay.
inline std::string CleanEnvironment() {
  std::string command = "env";
  for (const std::string &name : ToolVariablesToClear()) command += " -u " + name;
  return command + " ";
}

// Variables of the test's own environment set or taken out for as long as this lives, for what
// the test loads into its own process; each gets back the value it had (or its absence) at the end.
class EnvironmentChange {
 public:
  EnvironmentChange() = default;
  EnvironmentChange(const EnvironmentChange &) = delete;
  EnvironmentChange &operator=(const EnvironmentChange &) = delete;
  ~EnvironmentChange() {
    for (const auto &[name, value] : before_) Put(name, value ? value->c_str() : nullptr);
  }

  // `name` set to `value`, or taken out when `value` is null.
  void Set(const std::string &name, const char *value) {
    if (before_.count(name) == 0) {
      const char *now = std::getenv(name.c_str());
      before_[name] = now != nullptr ? std::optional<std::string>(now) : std::nullopt;
    }
    Put(name, value);
  }
  void Set(const std::string &name, const std::string &value) { Set(name, value.c_str()); }
  void Remove(const std::string &name) { Set(name, nullptr); }
  // Takes out every variable of ToolVariablesToClear, for a test that loads the spy or the
  // virtual board into its own process.
  void Clean() {
    for (const std::string &name : ToolVariablesToClear()) Remove(name);
  }

 private:
  static void Put(const std::string &name, const char *value) {
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> before_;
};

#endif

}  // namespace process_helpers
