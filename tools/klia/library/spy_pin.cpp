#include "library/spy_pin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "binary/library_check.h"
#include "folder/folder_files.h"
#include "folder/program_folder.h"
#include "library/board_session.h"
#include "mviahlp.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/libraries.h"
#include "platform/processes.h"
#include "shell/installation.h"
#include "trace_decode.h"
#include "trace_file.h"

namespace klia {
namespace {

namespace fs = std::filesystem;

// The spy's own query: 1 when its read-only guard is on in this process.
using GuardQuery = uint32_t(KLIA_CALL *)(void);

std::string g_command;  // the command that asked for the pinned spy
std::string g_spy_file;
LibraryHandle g_spy = nullptr;
// The virtual board's image as it was before the library was loaded: its path and SHA-256.
std::string g_image;
std::string g_image_sha256;
// The virtual board's own trace, and how many exchanges it held before the library was loaded
// (nothing when none is kept or it could not be read then).
std::string g_board_trace;
std::optional<size_t> g_board_trace_before;

// The exchanges of the board's own trace; throws hwtrace::TraceError. A file that is not there
// yet, or is empty, holds none (the board appends from its first call on).
std::vector<hwtrace::Exchange> BoardTraceExchanges(const std::string &path) {
  std::error_code ignored;
  if (!fs::exists(path, ignored) || fs::file_size(path, ignored) == 0) return {};
  return hwtrace::ReadTraceFile(path).exchanges;
}

// The SHA-256 of the image now; "" when it cannot be read.
std::string ImageDigest(const std::string &path) {
  try {
    return Sha256Hex(ReadFileAt(path, 1u << 30));
  } catch (const FileStepFailure &) {
    return "";
  }
}

bool Replaying() { return !Environment(spy::kReplayVariable).empty(); }

std::string Who() { return g_command.empty() ? "a command run under 'klia trace replay'" : g_command; }

// What a refusal before the library is loaded ends with: nothing of it has run.
std::string Untouched() { return "; " + Who() + " called nothing, the board is as it was"; }

// What a refusal after the library was loaded ends with: its own code ran as it was loaded
// (a constructor, DllMain), which klia neither calls nor sees; on the virtual board, whether its
// image is as it was.
std::string LoadedButNotCalled() {
  std::string text = "; " + Who() +
                     " called none of its functions, but the library's own code ran while it was "
                     "being loaded";
  if (g_image_sha256.empty())
    return text + ", and klia cannot tell what that did: look at the board before you trust it";
  if (const std::optional<std::string> changed = BoardImageChangedSincePinned()) return text + "; " + *changed;
  return text + "; the board image " + g_image + " is as it was";
}

// The file the library would load for its transport, as the system would find it. Throws
// SpyNotPinned when the library needs no such transport, needs one under another name (which
// the spy, loaded under the transport's name, would not stand in for), or finds none while
// `needed_here` (no other transport is named). "" when the system cannot say: loading the
// library then fails with the loader's own words.
std::string TransportTheLibraryWouldFind(const std::string &library, bool needed_here = true) {
  const DependencyLookup lookup = LookUpDependencyOf(library, kTransportFileName, needed_here);
  switch (lookup.outcome) {
    case DependencyLookup::Outcome::kOtherName:
      throw SpyNotPinned("the library " + library + " loads its board transport as " + lookup.file + ", not as " +
                         kTransportFile +
                         ": the spy cannot stand in front of it, so its writes could reach the "
                         "board" +
                         Untouched());
    case DependencyLookup::Outcome::kNotFound:
      throw SpyNotPinned("the library " + library + " finds no board transport " + kTransportFile + " (" +
                         lookup.searched + "); put the transport beside it, or name it with HWLINK_SPY_TARGET" +
                         Untouched());
    case DependencyLookup::Outcome::kNotNeeded:
      throw SpyNotPinned("the library " + library + " does not load the board transport " + kTransportFile +
                         ": it reaches the board some other way, and the spy cannot stand in front of it" +
                         Untouched());
    case DependencyLookup::Outcome::kFound: return lookup.file;
    case DependencyLookup::Outcome::kUnknown: break;
  }
  return "";
}

GuardQuery FindGuardQuery(LibraryHandle spy) {
  void *address = LibraryFunction(spy, spy::kGuardExport);
  GuardQuery query = nullptr;
  static_assert(sizeof query == sizeof address);
  std::memcpy(&query, &address, sizeof query);
  return query;
}

bool IsSpy(const std::string &file) {
  try {
    return SpyVersion(ReadFileAt(file, 256u << 20)).has_value();
  } catch (const FileStepFailure &) {
    return false;
  }
}

}  // namespace

void RequirePinnedSpy(const std::string &command) { g_command = command; }

bool PinnedSpyWanted() { return !g_command.empty() || Replaying(); }

const std::string &PinnedSpyFile() { return g_spy_file; }

void *PinnedSpy() { return g_spy; }

void PinSpy(const std::string &library) {
  if (g_spy != nullptr) return;
  const bool replaying = Replaying();
  // The image klia named for the virtual board, before any code of the library runs.
  g_image = Environment(kImageVariable);
  g_image_sha256 = g_image.empty() || replaying ? "" : ImageDigest(g_image);
  g_board_trace = replaying ? "" : Environment(kBoardTraceVariable);
  g_board_trace_before.reset();
  if (!g_board_trace.empty()) {
    try {
      g_board_trace_before = BoardTraceExchanges(g_board_trace).size();
    } catch (const hwtrace::TraceError &) {
      // Not a trace the board can append to: it says so itself, and nothing is told from it.
    }
  }
  // Judged from its bytes first: a file that is no interface library is not loaded at all.
  try {
    CheckInterfaceLibrary(ReadFileAt(library, 1u << 30), library);
  } catch (const FileStepFailure &e) {
    throw Failure("library", "cannot load " + library + ": " + e.what());
  }
  // The spy's settings, before it is loaded: it takes them when it is loaded. The guard is asked
  // for whatever this process inherited; under a replay no board is reached and no transport
  // is loaded.
  SetEnvironment(spy::kGuardVariable, spy::kGuardReadOnly);
  // A spy the library would find anyway (one that 'klia spy install' put into a program's folder)
  // is the one pinned: with its own settings, and the guard on. Two spies in one process would
  // both take the settings meant for one.
  std::string folder_spy;
  if (!replaying) {
    if (Environment(spy::kTargetVariable).empty()) {
      const std::string target = TransportTheLibraryWouldFind(library);
      if (!target.empty() && IsSpy(target)) {
        folder_spy = target;
      } else if (!target.empty()) {
        SetEnvironment(spy::kTargetVariable, target);
      }
    } else {
      TransportTheLibraryWouldFind(library, false);  // only its checks: the transport is named
    }
    if (folder_spy.empty() && Environment(spy::kTraceVariable).empty()) {
      SetEnvironment(spy::kTraceVariable, spy::kNoTrace);
    }
  }

  // A transport loaded already is the one the library will bind to: under a replay, the spy that
  // klia trace replay put before everything else; it must be a spy.
  LibraryHandle spy = LoadedLibraryNamed(kTransportFileName);
  std::string file;
  if (spy != nullptr) {
    file = LoadedLibraryFile(spy, spy::kGuardExport);
  } else {
    try {
      file = folder_spy.empty() ? FindSpy().library.string() : folder_spy;
    } catch (const CannotRun &e) {
      throw SpyNotPinned(std::string(e.what()) + ": " + Who() + " runs only behind it" + Untouched());
    }
    std::string why;
    spy = LoadLibraryFileWithErrorNumber(file, why);
    if (spy == nullptr) {
      throw SpyNotPinned("cannot load the transport spy " + file + ": " + why + "; " + Who() + " runs only behind it" +
                         Untouched());
    }
  }
  const GuardQuery guard = FindGuardQuery(spy);
  if (guard == nullptr) {
    throw SpyNotPinned("the transport " + (file.empty() ? std::string(kTransportFile) : file) +
                       " loaded in front of the library is not klia's transport spy (it cannot say whether its "
                       "read-only guard is on)" +
                       Untouched());
  }
  if (!replaying && guard() != 1) {
    throw SpyNotPinned("the transport spy " + file + " did not turn its read-only guard on" + Untouched());
  }
  g_spy = spy;
  g_spy_file = file;
}

std::vector<std::string> PinnedSpyTraces(const std::string &library) {
  const auto lookup = [](const char *name) { return std::getenv(name); };
  std::string target = Environment(spy::kTargetVariable);
  if (target.empty()) {
    try {
      target = TransportTheLibraryWouldFind(library.empty() ? OwnLibraryFile() : library);
    } catch (const SpyNotPinned &) {
      // Refused when the library is loaded, with these words.
    }
  }
  std::vector<std::string> traces;
  if (!target.empty() && IsSpy(target)) {
    const std::string folder = fs::path(target).parent_path().string();
    const spy::Settings settings = spy::ResolveSettings(lookup, spy::ReadConfigFile(folder), folder);
    if (!settings.trace.empty()) traces.push_back(settings.trace);
    return traces;
  }
  const std::string named = Environment(spy::kTraceVariable);
  if (!named.empty() && named != spy::kNoTrace) traces.push_back(named);
  return traces;
}

std::optional<std::string> BoardImageChangedSincePinned() {
  if (g_image_sha256.empty() || ImageDigest(g_image) == g_image_sha256) return std::nullopt;
  return "the board image " + g_image +
         " CHANGED while the library under test was loaded: its own code wrote to "
         "it, around the spy's read-only guard";
}

std::vector<std::string> BoardChangesAroundTheSpy() {
  std::vector<std::string> changes;
  if (!g_board_trace_before) return changes;
  std::vector<hwtrace::Exchange> exchanges;
  try {
    exchanges = BoardTraceExchanges(g_board_trace);
  } catch (const hwtrace::TraceError &e) {
    changes.push_back("the board's own trace " + g_board_trace + " can no longer be read (" + e.what() +
                      "): what reached the board while the library was loaded cannot be told");
    return changes;
  }
  if (exchanges.size() < *g_board_trace_before) {
    changes.push_back("the board's own trace " + g_board_trace +
                      " lost exchanges while the library was loaded: what "
                      "reached the board cannot be told");
    return changes;
  }
  hwtrace::UserPages pages;
  for (size_t i = *g_board_trace_before; i < exchanges.size(); ++i) {
    const hwtrace::Exchange &x = exchanges[i];
    const uint8_t *param = x.param.data.size() >= x.param_length ? x.param.data.data() : nullptr;
    if (hwtrace::IsBoardRead(x.entry, x.command, x.param_length, param, x.out_length, x.in_length)) continue;
    changes.push_back(
        "the library's own code sent the board a change around the spy's read-only guard (the board's "
        "trace, line " +
        std::to_string(x.line) + "): " + hwtrace::Describe(x, pages));
  }
  return changes;
}

void CheckBoundToPinnedSpy(void *module, const std::string &library) {
  if (g_spy == nullptr) return;
  const DependencyBinding binding =
      BindingOfDependency(module, g_spy, kTransportFileName, {"HwTransfer", "HwTransferEx"});
  switch (binding.outcome) {
    case DependencyBinding::Outcome::kProvider: return;
    case DependencyBinding::Outcome::kNoImport:
      throw SpyNotPinned("the library " + library + " does not import the board transport " + kTransportFile +
                         ": it reaches the board some other way, and the spy cannot stand in front of it" +
                         LoadedButNotCalled());
    case DependencyBinding::Outcome::kNoFunction:
    case DependencyBinding::Outcome::kOther: break;
  }
  throw SpyNotPinned("the library " + library +
                     (binding.outcome == DependencyBinding::Outcome::kNoFunction
                          ? " has no transport function " + binding.what
                          : " is bound to the transport " + binding.what) +
                     ", not to the spy " + g_spy_file + " klia put in front of it" + LoadedButNotCalled());
}

}  // namespace klia
