/*
 * Reports whether the board's transport in this process is the spy, how it guards the board and
 * how it got there. FindSpyInFront starts from the transport library already loaded, reads that
 * file for a spy version, asks the spy's exported query whether its guard is on, works out the
 * guard's reason again from the same settings file and environment, and reads klia's install
 * record beside the spy if there is one. The resulting SpyInFront is shown by SpyInFrontText for a
 * person or by SpyInFrontJson for scripts. CallsKeptByGuard asks the loaded spy directly.
 */
#include "library/spy_in_front.h"

#include <cstdlib>
#include <cstring>

#include "binary/library_check.h"
#include "folder/folder_files.h"
#include "folder/install_manifest.h"
#include "folder/program_folder.h"
#include "mviahlp.h"
#include "platform/files.h"
#include "platform/libraries.h"
#include "platform/text.h"
#include "shell/installation.h"

namespace klia {
namespace {

// One of the spy's own queries (HwSpyGuard, HwSpyGuardedCalls) in the loaded transport, or null.
using SpyQuery = uint32_t(KLIA_CALL *)(void);
// The export's address is copied bytewise into the function pointer. A transport without that
// export gives a null query, which every caller tests before calling.
SpyQuery FindQuery(const char *name) {
  void *address = LoadedLibraryFunction(kTransportFileName, name);
  SpyQuery query = nullptr;
  std::memcpy(&query, &address, sizeof query);
  return query;
}

// The folder part and the file name part of a path.
std::pair<std::string, std::string> Split(const std::string &path) {
  // For example, "/opt/x/HWLINK32.DLL" gives {"/opt/x", "HWLINK32.DLL"}; a file in the root, "/x",
  // keeps "/" as its folder; a bare name gets ".".
  const size_t slash = path.find_last_of(PathSeparators());
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

}  // namespace

std::optional<SpyInFront> FindSpyInFront() {
  const std::string file = LoadedLibraryFileNamed(kTransportFileName);
  // No transport loaded, a file that cannot be read, or a file without a spy version all mean no
  // spy: the result is then empty.
  if (file.empty()) return std::nullopt;
  std::optional<std::string> version;
  try {
    version = SpyVersion(ReadFileAt(file, 256u << 20));
  } catch (const FileStepFailure &) {
    return std::nullopt;
  }
  if (!version) return std::nullopt;
  SpyInFront spy;
  spy.file = AbsolutePath(file);
  spy.version = *version;
  // guard_on stays empty when the spy exports no guard query, and GuardWords then calls it an
  // older spy.
  if (const SpyQuery guard = FindQuery(spy::kGuardExport)) spy.guard_on = guard() != 0;
  // The spy in this process read the same settings file and the same environment.
  const std::string spy_folder = Split(spy.file).first;
  spy.guard_reason = spy::ResolveSettings([](const char *name) { return std::getenv(name); },
                                          spy::ReadConfigFile(spy_folder), spy_folder)
                         .guard_reason;
  // A missing or unreadable record, or one of another kind, leaves by_klia false, and the text
  // then points to taking the spy out by hand.
  const FolderFiles folder(Split(spy.file).first);
  try {
    const InstallManifest record = DecodeManifest(folder.Read(kSpyRecordFile, 1 << 20), folder.PathOf(kSpyRecordFile));
    if (record.kind == "spy") {
      spy.by_klia = true;
      spy.since = record.time;
      // Each detail is copied only when the record has it, so a missing key leaves that field
      // empty.
      for (auto [key, field] : {std::pair{"trace", &spy.trace}, {"transport", &spy.transport}, {"guard", &spy.guard}}) {
        if (record.details.count(key) != 0) *field = record.details.at(key);
      }
      spy.remove = "klia spy remove " + ShellQuoted(folder.folder());
    }
  } catch (const std::exception &) {
    // No record of klia's, or none it can read: a spy put there by hand.
  }
  return spy;
}

// Gives 0 when the spy lacks the query, so 0 also covers "not counted".
uint32_t CallsKeptByGuard() {
  const SpyQuery kept = FindQuery(spy::kGuardedCallsExport);
  return kept != nullptr ? kept() : 0;
}

namespace {
// The guard as the spy applies it in this process.
std::string GuardWords(const SpyInFront &spy) {
  if (!spy.guard_on) return "guard: not said (a spy older than this klia)";
  const std::string why = spy.guard_reason.empty() ? "" : "; " + spy.guard_reason;
  return (*spy.guard_on ? "guard: read-only (only calls that read the board reach it)"
                        : "guard: off (writes reach the board)") +
         why;
}
}  // namespace

std::string SpyInFrontText(const SpyInFront &spy) {
  // The version appears in parentheses only when it is not empty.
  std::string text = "Transport spy: the board is reached through the transport spy " + spy.file +
                     (spy.version.empty() ? "" : " (hwlink-spy " + spy.version + ")") + "\n  " + GuardWords(spy) + "\n";
  if (spy.by_klia) {
    text += "  put there by 'klia spy install' on " + spy.since + ", in front of " + spy.transport +
            (spy.guard == "read-only" ? ", installed with --guard read-only" : "") + "\n  traces: " + spy.trace +
            "\n  take it out with: " + spy.remove + "\n";
  } else {
    text += "  not put there by klia (no klia-spy.json beside it): take it out by hand as " +
            DocumentReference(kSiteDocument, kByHandSection) + " says\n";
  }
  return text;
}

nlohmann::json SpyInFrontJson(const SpyInFront &spy) {
  // guard_on is JSON null when unknown rather than false. The install details are added only for a
  // spy that klia put there.
  nlohmann::json result = {{"file", spy.file},
                           {"version", spy.version},
                           {"by_klia", spy.by_klia},
                           {"guard_on", spy.guard_on ? nlohmann::json(*spy.guard_on) : nlohmann::json()},
                           {"guard_reason", spy.guard_reason}};
  if (spy.by_klia) {
    result["since"] = spy.since;
    result["trace"] = spy.trace;
    result["transport"] = spy.transport;
    result["guard"] = spy.guard;
    result["remove"] = spy.remove;
  }
  return result;
}

}  // namespace klia
