// Processes: starting a program, waiting for it, how it ended; the environment; signals and
// exit codes; a command run where it cannot change a file.
// Each system's answer lies in platform/posix/ or platform/windows/; the build takes one.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace klia {

// A program that ends because of a signal ends as shells report a program the signal ended:
// 128 + its number (130 for Ctrl-C's SIGINT, 143 for SIGTERM, 129 for SIGHUP), so that a
// script tells one from another whether klia tidied up first or not.
constexpr int ExitCodeForSignal(int signal) { return 128 + signal; }
inline constexpr int kExitInterrupted = ExitCodeForSignal(SIGINT);

// klia's own program file.
std::filesystem::path OwnProgram();

// Windows takes a program's libraries from the program's own folder first, so the libraries a
// program brings are installed beside it. Natively they lie in a lib folder of their own, which
// the program searches itself.
bool LibrariesLieBesideProgram();

// The folder where programs keep their own state for the person running klia: on Windows
// LOCALAPPDATA; natively XDG_STATE_HOME, else ~/.local/state. "" when the environment names none.
std::string UserStateFolder();

// The value of `name` in klia's own environment, "" when it is not set.
std::string Environment(const char *name);

// Sets `name` in klia's own environment, which the programs it starts inherit, or takes it out.
void SetEnvironment(const char *name, const std::string &value);
void RemoveEnvironment(const char *name);

// Whether this process may write the file at `path`; errno says why not.
bool MayWrite(const std::string &path);

// Whether a file's mode lets others than its owner read it. Natively its group and others' read
// bits; on Windows never, since access there is the folder's and the file's access control lists.
bool ModeLetsOthersRead(std::filesystem::perms perms);

// Creates `path` as a new, empty file readable by its owner only, for a child to write into:
// never one that is there already, nor through a link. False when it cannot be made.
bool CreateNewFileForOwner(const std::string &path);

// A new, empty file readable by its owner only in the system's folder for temporary files,
// named `prefix`-PROCESS-RANDOM`suffix` and made as CreateNewFileForOwner makes one: never a
// name that was taken already, so no other program can have put a file or a link there first.
// When the environment names a folder that is not there (TMPDIR), the system's own folder for
// temporary files is taken, as for OpenUnnamedTemporaryFile.
struct TemporaryFile {
  std::string path;       // the new file; empty when none could be made
  std::string folder;     // the folder for temporary files; empty when there is none
  std::error_code error;  // why there is none
};
TemporaryFile CreateTemporaryFile(const std::string &prefix, const std::string &suffix);

// This process's id.
unsigned long OwnProcessId();
// The system's own folder for temporary files, whatever the environment says ("" where the
// system has none of its own).
std::string SystemTemporaryFolder();

struct ChildRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set in the child's environment; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string library_path;        // natively: put first on LD_LIBRARY_PATH
  std::filesystem::path out, err;  // the child's standard output and error go there
};

// How a child process ended: its exit status, the signal that ended it, or (on Windows) the
// exception that ended it.
struct ChildEnd {
  bool started = false;
  bool exited = false;  // it exited, with `status`
  int status = -1;
  int signal = 0;          // natively: the signal that ended it
  uint32_t exception = 0;  // on Windows: the exception code that ended it (0xC0000005, ...)
  bool crashed = false;    // ended by a fault of its own (a crash, an abort), not by someone's signal

  bool Interrupted() const;  // Ctrl-C: exit status 130 or SIGINT
};

// A signal's name as a child's end names it: "SIGSEGV" natively; on Windows its number.
std::string SignalName(int signal);

// Runs the child and waits for it, Ctrl-C reaching the child alone.
ChildEnd RunChild(const ChildRun &child);

// Runs `command` (its program looked for as the shell would) with klia's own standard streams
// and waits for it; each word reaches the program as one argument, spaces and quotes
// included. Natively Ctrl-C reaches the command alone, and a command a signal ended ends as
// ExitCodeForSignal says. Its exit status, or -1 when it could not be started.
int RunCommandAndWait(const std::vector<std::string> &command);

// A pipe pair between klia and an isolated command: the command finds its two ends in the
// environment variable `variable` as "READ;WRITE" (descriptors natively, handle values on
// Windows), and `serve` runs in klia, with klia's two ends (to read from, to write to), while the
// command runs; the command's ends close when it ends. Natively `ended` is a descriptor that
// becomes readable once the command has ended, when serving must stop even if a process the
// command left behind holds its end open; on Windows (where the job leaves no such process) it
// is UINT64_MAX.
struct IsolationChannel {
  std::string variable;
  std::function<void(uint64_t from_command, uint64_t to_command, uint64_t ended)> serve;
};

// A command run where it cannot change a file: every file system read-only to it but for
// `writable` (files or folders that exist, left writable at their own paths), no new
// privileges, and only `environment` set (nothing inherited). Natively a mount namespace of its
// own (inside a user namespace where klia is not root); on Windows a restricted token at low
// integrity in a job object.
struct Isolation {
  std::vector<std::string> writable;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<IsolationChannel> channel;
  // The command's standard error: this descriptor rather than klia's descriptor 2 (-1: klia's).
  int standard_error = -1;
};
// As RunCommandAndWait, isolated: the command's exit status (ExitCodeForSignal for a signal),
// -1 when it could not be started, -2 when it could not be isolated (`why` says why; it did
// not run).
// `signal`, when given, is set to the signal that ended the command (0: it exited).
int RunIsolatedAndWait(const std::vector<std::string> &command, const Isolation &isolation, std::string &why,
                       int *signal = nullptr);
// Whether this system has the isolation at all (natively: namespaces; on Windows: a restricted
// token at low integrity in a job object).
bool IsolationBuilt();
// Why the isolation, though built, is not enforced where klia runs ("" when it is): under Wine,
// which keeps no integrity levels.
std::string IsolationNotEnforced();
// Whether this process runs as RunIsolatedAndWait leaves a command: no new privileges, and every
// mount read-only but `writable`. Checked on the system's own account, not taken on trust.
bool RunsIsolated(const std::vector<std::string> &writable);
// This process's environment, name and value.
std::vector<std::pair<std::string, std::string>> EnvironmentVariables();

}  // namespace klia
