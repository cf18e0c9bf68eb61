#include "proof/isolated_run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "door_protocol.h"
#include "door_server.h"
#include "library/board_session.h"
#include "library/library_loader.h"
#include "library/spy_in_front.h"
#include "library/spy_pin.h"
#include "platform/files.h"
#include "platform/libraries.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "shell/errors.h"
#include "shell/installation.h"
#include "shell/output.h"
#include "shell/process.h"
#include "spy_config.h"
#include "trace_file.h"

namespace klia {
namespace {

// Set for the probe run again isolated: it then checks that it is, and never isolates again.
constexpr const char *kIsolatedVariable = "KLIA_ISOLATED_RUN";

bool Kept(const std::string &name, bool keep_preload) {
  static const char *const kNames[] = {"PATH",          "HOME", "USER", "LOGNAME",
                                       "LANG",          "TERM", "TZ",   "LD_LIBRARY_PATH",
                                       "XDG_STATE_HOME"};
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
  const TemporaryFile file = CreateTemporaryFile(prefix, ".jsonl");
  if (file.folder.empty()) {
    throw UsageError("cannot create a temporary file for " + what +
                     ": no folder for temporary files: " + file.error.message());
  }
  if (file.path.empty()) throw UsageError("cannot create a temporary file for " + what + " in " + file.folder);
  return file.path;
}

namespace {

// Sets `name` in an environment list, in place of any value it had there.
void SetIn(std::vector<std::pair<std::string, std::string>> &environment, const std::string &name,
           const std::string &value) {
  std::erase_if(environment, [&name](const auto &variable) { return variable.first == name; });
  environment.emplace_back(name, value);
}

// klia's end of the door: the spy pinned in this process, in front of the transport the library
// would have found, with the settings the library's own run would have given it (the guard on,
// the traces asked for, a site folder's spy and its settings). What that spy and the transport say
// on standard error meanwhile is caught, and goes to the isolated probe with the next answer, to
// be said where it would have been said had they been loaded there.
class DoorEnd {
 public:
  DoorEnd(const Context &context, const std::string &board_trace) {
    // The board as the probe names it, served read-only, before anything reaches it.
    const BoardChoice board = ChooseBoard(context);
    SetEnvironment(kImageVariable, board.path);
    SetEnvironment(kReadOnlyVariable, "1");
    SetEnvironment(kCreateVariable, "0");
    if (!board_trace.empty()) SetEnvironment(kBoardTraceVariable, board_trace);
    try {
      door_file_ = PathText(FindDoor());
    } catch (const CannotRun &e) {
      throw SpyNotPinned(std::string(e.what()) + "; klia probe called nothing, the board is as it was");
    }
    caught_ = OpenUnnamedTemporaryFile();
    if (caught_ >= 0) {
      std::fflush(stderr);
      moved_ = MoveStandardErrorTo(caught_);
      if (!moved_.moved) caught_ = -1;
    }
    try {
      RequirePinnedSpy("klia probe");
      PinSpy(LibraryFileToLoad());
    } catch (...) {
      PutBack();
      throw;
    }
    void *spy = PinnedSpy();
    transport_.transfer = reinterpret_cast<decltype(transport_.transfer)>(LibraryFunction(spy, "HwTransfer"));
    transport_.transfer_ex = reinterpret_cast<decltype(transport_.transfer_ex)>(LibraryFunction(spy, "HwTransferEx"));
  }
  ~DoorEnd() { PutBack(); }
  DoorEnd(const DoorEnd &) = delete;
  DoorEnd &operator=(const DoorEnd &) = delete;

  const std::string &door_file() const { return door_file_; }
  // klia's own standard error, for the isolated probe (-1: descriptor 2 is klia's still).
  int standard_error() const { return moved_.moved ? moved_.own : -1; }

  void Serve(uint64_t from_probe, uint64_t to_probe, uint64_t probe_ended) {
    served_ = hwdoor::Serve(
        from_probe, to_probe, transport_,
        [this](bool kept) {
          std::string said = Said();
          // A call the probe's own spy kept, and said so: klia's spy, which keeps it too, need not
          // say it again.
          if (kept) said = WithoutLinesBeginning(said, "hwlink spy: the read-only guard kept");
          return said;
        },
        probe_ended);
  }

  // After the isolated probe: standard error back as it was, and what is left to say said there
  // (the spy's announcement alone, when the probe never reached the door, goes unsaid: the
  // probe's own spy has said the same for its process).
  void PutBack() {
    if (!moved_.moved) return;
    std::string left = Said();
    std::fflush(stderr);
    PutBackStandardError(moved_.own);
    moved_.moved = false;
    for (size_t begin = 0; begin < left.size();) {
      const size_t end = std::min(left.find('\n', begin), left.size());
      const std::string line = left.substr(begin, end - begin);
      begin = end + 1;
      if (!line.empty() && line.rfind("hwlink spy: active in process", 0) != 0) Notice(line);
    }
  }

  static std::string WithoutLinesBeginning(const std::string &text, const std::string &start) {
    std::string kept;
    for (size_t begin = 0; begin < text.size();) {
      const size_t end = std::min(text.find('\n', begin), text.size());
      if (text.compare(begin, start.size(), start) != 0) kept.append(text, begin, end + 1 - begin);
      begin = end + 1;
    }
    return kept;
  }

  const hwdoor::Served &served() const { return served_; }

 private:
  // What was said on standard error since the last time.
  std::string Said() {
    std::string text;
    if (caught_ < 0) return text;
    std::fflush(stderr);
    char buffer[4096];
    for (long long n; (n = ReadDescriptorAt(caught_, said_up_to_, buffer, sizeof buffer)) > 0; said_up_to_ += n) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  std::string door_file_;
  int caught_ = -1;
  long long said_up_to_ = 0;
  StandardErrorMoved moved_;
  hwdoor::Transport transport_;
  hwdoor::Served served_;
};

}  // namespace

int RunProbeIsolated(const Context &context) {
  // The library reaches the board only through klia's door, except under a replay, where the
  // replay's spy answers in the isolated probe itself and nothing reaches a board at all.
  const bool through_door = Environment(spy::kReplayVariable).empty();
  // The traces the spy (and the virtual board) will write: the one writable path each, made here
  // when it is not there yet (an empty file is taken for a new trace). Through the door the spy's
  // traces are written by klia's end, outside: the isolated probe's own spy writes none.
  std::vector<std::string> writable;
  if (!through_door || !Environment(kIsolatedVariable).empty()) writable = PinnedSpyTraces(context.library);
  // The virtual board's own trace, when one is asked for; otherwise (in the run that isolates) one
  // made for the run: every copy of the board the library reaches, by any path, appends to it.
  std::string own_board_trace;
  if (const std::string board_trace = Environment(kBoardTraceVariable); !board_trace.empty()) {
    writable.push_back(board_trace);
  } else if (Environment(kIsolatedVariable).empty()) {
    own_board_trace = NewTemporaryTrace("klia-board", "the board's own trace");
    writable.push_back(own_board_trace);
  }
  // Made for the run, it goes with it however the run ends.
  struct Removed {
    const std::string &path;
    ~Removed() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove(path, ignored);
    }
  } const removed{own_board_trace};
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
  std::vector<std::string> command = context.arguments;
  if (command.empty()) return -1;
  command.front() = PathText(OwnProgram());
  std::string why;
  int signal = 0;
  int status = 0;
  uint32_t kept_at_the_door = 0;
  std::string door_refused;
  {
    // SIGTERM or SIGHUP end klia as they should, and the board trace made for the run goes.
    const InterruptGuard guard("interrupted: klia probe did not finish", own_board_trace);
    Isolation isolation;
    isolation.writable = writable;
    // Under a replay the preload list is klia's own (the replay's spy); otherwise an inherited one
    // could put a transport of its own before the spy.
    isolation.environment = IsolatedEnvironment(!through_door);
    SetIn(isolation.environment, kIsolatedVariable, "1");
    if (!own_board_trace.empty()) SetIn(isolation.environment, kBoardTraceVariable, own_board_trace);
    std::optional<DoorEnd> door;
    if (through_door) {
      door.emplace(context, own_board_trace);
      // The isolated probe's spy forwards to the door, and writes no trace of its own.
      SetIn(isolation.environment, spy::kTargetVariable, door->door_file());
      SetIn(isolation.environment, spy::kTraceVariable, spy::kNoTrace);
      isolation.standard_error = door->standard_error();
      isolation.channel = IsolationChannel{hwdoor::kDoorVariable,
                                           [&door](uint64_t from_probe, uint64_t to_probe, uint64_t probe_ended) {
                                             door->Serve(from_probe, to_probe, probe_ended);
                                           }};
    }
    status = RunIsolatedAndWait(command, isolation, why, &signal);
    if (door) {
      door->PutBack();
      door_refused = door->served().refused;
      // Calls that would change the board, sent straight to the door rather than through the
      // isolated probe's spy (which sends what it kept marked so): klia's spy kept them from the
      // board.
      const uint32_t kept = CallsKeptByGuard(), kept_by_its_spy = door->served().kept_by_its_spy;
      kept_at_the_door = kept > kept_by_its_spy ? kept - kept_by_its_spy : 0;
    }
  }
  if (!door_refused.empty()) {
    Notice("klia closed its door to the board on the library under test: it sent " + door_refused +
           "; nothing of it reached the board");
    if (status == 0) status = kExitBoardFailure;
  }
  if (kept_at_the_door != 0) {
    Notice("the library under test sent " + std::to_string(kept_at_the_door) +
           " call(s) that would have changed the board to klia's door around the spy in its own process; klia's "
           "read-only guard kept them from the board");
    if (status == 0) status = kExitBoardFailure;
  }
  if (status == -2) {
    throw SpyNotPinned("klia probe cannot run the library where the system keeps it from changing the board: " + why +
                       "; --no-isolation runs it as before, behind the spy alone; klia probe called nothing, the "
                       "board is as it was");
  }
  if (status == -1) throw SpyNotPinned("klia probe cannot start itself again isolated");
  if (signal != 0) {
    std::error_code ignored;
    if (!own_board_trace.empty()) std::filesystem::remove(own_board_trace, ignored);
    // Ended as the isolated probe was: a caller (klia compare) tells a crash from an exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return status;
}

}  // namespace klia
