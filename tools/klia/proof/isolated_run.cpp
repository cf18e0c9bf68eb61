#include "proof/isolated_run.h"

#include <csignal>
#include <filesystem>
#include <random>

#include "library/board_session.h"
#include "library/spy_pin.h"
#include "shell/errors.h"
#include "shell/process.h"
#include "platform/platform.h"
#include "spy_config.h"
#include "trace_file.h"

namespace klia {
namespace {

// Set for the probe run again isolated: it then checks that it is, and never isolates again.
constexpr const char *kIsolatedVariable = "KLIA_ISOLATED_RUN";

bool Kept(const std::string &name, bool keep_preload) {
  static const char *const kNames[] = {"PATH", "HOME", "USER",           "LOGNAME",       "LANG",
                                       "TERM", "TZ",   "LD_LIBRARY_PATH", "XDG_STATE_HOME"};
  static const char *const kPrefixes[] = {"LC_", "HWLINK_", "MVIAHLP_", "ASAN_", "UBSAN_", "LSAN_"};
  if (name == "LD_PRELOAD") return keep_preload;
  for (const char *kept : kNames) {
    if (name == kept) return true;
  }
  for (const char *prefix : kPrefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> IsolatedEnvironment(bool keep_preload) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto &[name, value] : EnvironmentVariables()) {
    if (Kept(name, keep_preload)) kept.emplace_back(name, value);
  }
  return kept;
}

std::string NewTemporaryTrace(const std::string &prefix, const std::string &what) {
  namespace fs = std::filesystem;
  std::random_device random;
  std::error_code ignored;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = (fs::temp_directory_path(ignored) /
                              (prefix + "-" + std::to_string(hwtrace::ProcessId()) + "-" + std::to_string(random()) + ".jsonl"))
                                 .string();
    if (CreateNewFileForOwner(path)) return path;
  }
  throw UsageError("cannot create a temporary file for " + what + " in " + fs::temp_directory_path(ignored).string());
}

int RunProbeIsolated(const Context &context) {
  // The traces the spy (and the virtual board) will write: the one writable path each, made here
  // when it is not there yet (an empty file is taken for a new trace).
  std::vector<std::string> writable = PinnedSpyTraces(context.library);
  // The virtual board's own trace, when one is asked for; otherwise (in the run that isolates) one
  // made for the run: every copy of the board the library reaches, by any path, appends to it.
  std::string own_board_trace;
  if (const std::string board_trace = Environment(kBoardTraceVariable); !board_trace.empty()) {
    writable.push_back(board_trace);
  } else if (Environment(kIsolatedVariable).empty()) {
    own_board_trace = NewTemporaryTrace("klia-board", "the board's own trace");
    writable.push_back(own_board_trace);
  }
  // Each is left writable only when it is a trace (new, made here, empty or beginning with a
  // trace header, never through a link), by the very rule the spy opens it by: a trace variable
  // or a settings line naming the board image, the transport or any other file must not open that
  // file to the library. One that is refused stays out: the spy then says it cannot write it.
  std::vector<std::string> traces;
  for (const std::string &path : writable) {
    hwtrace::AppendFile trace;
    std::string error, warning;
    if (trace.OpenTrace(path, error, warning)) traces.push_back(path);
  }
  writable = traces;
  if (!Environment(kIsolatedVariable).empty()) {
    if (RunsIsolated(writable)) return -1;
    throw SpyNotPinned(std::string("klia probe was to run isolated (") + kIsolatedVariable +
                       " is set), but a file system is writable to it: it runs only where the system keeps it "
                       "from changing the board; klia probe called nothing, the board is as it was");
  }
  Isolation isolation;
  isolation.writable = writable;
  // Under a replay the preload list is klia's own (the replay's spy); otherwise an inherited one
  // could put a transport of its own before the spy.
  isolation.environment = IsolatedEnvironment(!Environment(spy::kReplayVariable).empty());
  isolation.environment.emplace_back(kIsolatedVariable, "1");
  if (!own_board_trace.empty()) isolation.environment.emplace_back(kBoardTraceVariable, own_board_trace);
  std::vector<std::string> command = context.arguments;
  if (command.empty()) return -1;
  command.front() = PathText(OwnProgram());
  std::string why;
  int signal = 0;
  int status = 0;
  {
    // SIGTERM or SIGHUP end klia as they should, and the board trace made for the run goes.
    const InterruptGuard guard("interrupted: klia probe did not finish", own_board_trace);
    status = RunIsolatedAndWait(command, isolation, why, &signal);
  }
  if (!own_board_trace.empty()) {
    std::error_code ignored;
    std::filesystem::remove(own_board_trace, ignored);
  }
  if (status == -2) {
    throw SpyNotPinned("klia probe cannot run the library where the system keeps it from changing the board: " + why +
                       "; --no-isolation runs it as before, behind the spy alone; klia probe called nothing, the "
                       "board is as it was");
  }
  if (status == -1) throw SpyNotPinned("klia probe cannot start itself again isolated");
  if (signal != 0) {
    // Ended as the isolated probe was: a caller (klia compare) tells a crash from an exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return status;
}

}  // namespace klia
