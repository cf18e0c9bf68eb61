// klia swap FOLDER --library PATH | klia swap --undo FOLDER | klia swap --status FOLDER |
// klia swap --forget FOLDER: a library put in place of the interface library of a program's
// folder (mviahlp.dll; natively libmviahlp.so.1), the original kept beside it as
// NAME.klia-original with klia's record klia-swap.json, and put back exactly. When the folder
// was changed by hand since, --forget drops the record and leaves every file as it lies.
//
// Before anything changes, the library is checked from its bytes (never loaded): the 26
// functions at their ordinals under their names (natively by name: a shared object has no
// ordinals), built for the machine of the library it replaces and of the folder's programs.
// The change is one file transaction (folder_install.h): whole, or undone.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "binary/library_check.h"
#include "folder/folder_files.h"
#include "folder/folder_install.h"
#include "folder/install_report.h"
#include "folder/program_folder.h"
#include "mviahlp.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/processes.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/installation.h"
#include "shell/output.h"
#include "shell/process.h"
#include "site/commands.h"
#include "site/folder_command.h"

namespace klia {
namespace {

using nlohmann::json;

// At most one of undo, status and forget may be set, which the run closure checks before anything
// else; yes only reaches ForgetRecord. The library to put in place comes from Context::library,
// not from these options.
struct SwapOptions {
  std::string folder;
  bool undo = false;
  bool status = false;
  bool forget = false;
  bool yes = false;
};

// Built once per run from the folder argument. Members initialize in declaration order, and each
// needs the one before it: library is spelled by files, kept is library plus the original suffix,
// and install is bound to files. Reordering the fields would read them before they are built.
struct SwapFolder {
  explicit SwapFolder(const std::string &given)
      : files(given),
        library(files.Spelled(kInterfaceLibraryFile)),
        kept(library + kOriginalSuffix),
        install(files, kSwapRecordFile, "swap",
                {"klia swap --status " + Pasteable(files.folder()), "klia swap --undo " + Pasteable(files.folder()),
                 "klia swap --forget " + Pasteable(files.folder())},
                &InterruptDeferral::Interrupted) {
    RequireFolder(files, given);
  }
  // Match the second and third commands given to install in the constructor, so messages and the
  // record name the same commands.
  std::string UndoCommand() const { return "klia swap --undo " + Pasteable(files.folder()); }
  std::string ForgetCommand() const { return "klia swap --forget " + Pasteable(files.folder()); }

  FolderFiles files;
  std::string library, kept;
  FolderInstall install;
};

// What the library is, for the record: klia's own library is named with its version, a DLL
// with a version resource by its file version, a shared object by the version its file's name
// carries (libmviahlp.so.1 is most often a link to libmviahlp.so.1.0.0, the name a build gives it).
std::string VersionOf(const std::string &bytes, const BinaryImage &image, const std::string &source) {
  // An unreadable own library only means the bytes are not compared: the FileStepFailure is
  // swallowed and the other ways of naming a version are tried.
  try {
    const std::string own = ReadFileAt(OwnLibraryFile(), 256u << 20);
    if (own == bytes) return std::string("mviahlp ") + MVIAHLP_VERSION_STRING + " (klia's own library)";
  } catch (const FileStepFailure &) {}
  // A DLL carrying a version resource is named by it; a shared object has none, so it falls
  // through to its file name.
  if (!image.file_version.empty()) return "file version " + image.file_version;
  // canonical follows links to the file a build named. On error the path is empty, the name is
  // empty, the stem test below fails, and the result is empty.
  std::error_code ignored;
  const std::string name = PathText(std::filesystem::canonical(source, ignored).filename());
  // "libmviahlp.so.1" + ".MINOR.PATCH": the version is what follows ".so.".
  const std::string stem = std::string(kInterfaceLibraryFile) + ".";
  // Natively: libmviahlp.so.1 resolving to libmviahlp.so.1.0.0 passes every test ("0.0" after the
  // stem is digits and dots). ".so." is at index 10, so substr(14) gives "1.0.0". A name equal to
  // the library's own name has nothing after the stem and gives "".
  const size_t so = name.find(".so.");
  if (name.rfind(stem, 0) != 0 || name.size() == stem.size() || so == std::string::npos ||
      name.find_first_not_of("0123456789.", stem.size()) != std::string::npos) {
    return "";
  }
  return "version " + name.substr(so + 4) + " (its file's name " + name + ")";
}

// The library must load where the one it replaces loaded: the same machine as that one (the
// original, kept or still in place), as the transport beside it and as the folder's programs.
void CheckMachine(const BinaryImage &image, const std::string &path, const SwapFolder &folder,
                  const FolderReport &report) {
  // Once a swap is in place, the library name holds klia's library, so the machine of the original
  // is read from the kept copy when the record's first file is kept intact.
  const bool kept = report.manifest && !report.files.empty() && report.files.front().kept_intact;
  const std::string original = kept ? folder.kept : folder.library;
  // Each comparison runs only when an image is found under that name; the folder's programs are
  // checked in every case.
  if (const auto reference = ImageInFolder(folder.files, original, false)) {
    CheckSameMachine(image, path, *reference, "the library it replaces, " + folder.files.PathOf(original));
  }
  if (const auto transport = ImageInFolder(folder.files, folder.files.Spelled(kTransportFile), false)) {
    CheckSameMachine(image, path, *transport,
                     "the board transport beside it, " + folder.files.PathOf(folder.files.Spelled(kTransportFile)));
  }
  CheckFolderPrograms(image, path, folder.files);
}

// Only reads: the run closure calls it outside RunFolderChange. With no record it describes the
// library there as the folder's own, by size and SHA-256. With a record it gives the swap's time
// and state, and NextStep adds the command that fits.
int Status(SwapFolder &folder) {
  const FolderReport report = folder.install.Report({folder.kept});
  json result = ReportJson(folder.files, report);
  std::string text = folder.files.folder() + ": ";
  if (!report.manifest) {
    const FileState now = folder.files.Inspect(folder.library);
    text +=
        "no klia swap recorded; " + folder.library +
        (now.exists() ? " is the folder's own (" + DescribeContent({now.size, now.sha256}) + ")" : " is not there") +
        "\n";
    if (now.exists()) result["library"] = {{"name", folder.library}, {"size", now.size}, {"sha256", now.sha256}};
  } else {
    text += "klia swap of " + report.manifest->time + ": " + StateWords(report.state) + "\n";
  }
  text += ReportLines(report);
  text += NextStep(report, "To put the original back", folder.UndoCommand(), "undo", folder.ForgetCommand(), result);
  Emit(text, result);
  return kExitOk;
}

// TakeOut runs before the record is checked. With no record it still clears the scratch file an
// interrupted klia left, and changed reports whether there was one.
int Undo(SwapFolder &folder) {
  const FolderReport report = folder.install.Report({folder.kept});
  folder.install.TakeOut(report);
  if (!report.manifest) {
    Emit("nothing to undo: no klia swap is recorded in " + folder.files.folder() +
             (report.scratch.empty() ? "" : " (the scratch file of an interrupted klia is removed)") + "\n",
         {{"folder", folder.files.folder()}, {"changed", !report.scratch.empty()}, {"state", "none"}});
    return kExitOk;
  }
  // The swap record holds a single file, the interface library. Its original's size and SHA-256
  // are what the message and result say was put back.
  const PlacedFile &file = report.manifest->files.front();
  std::string text = "put the original " + folder.library + " back in " + folder.files.folder() + " (" +
                     DescribeContent(file.original->content) + ")";
  // kTakenOut means the original was found back already, so only the record went away.
  text += report.state == FolderState::kTakenOut ? "; it was back already, klia's record is removed\n"
                                                 : "; klia's library and record are removed\n";
  Emit(text, {{"folder", folder.files.folder()},
              {"changed", true},
              {"library", folder.library},
              {"original", {{"size", file.original->content.size}, {"sha256", file.original->content.sha256}}}});
  return kExitOk;
}

// What is left to the site once klia has forgotten its swap: the original it kept, and how
// the folder is put back by hand.
std::string AfterForgetting(const SwapFolder &folder, const std::vector<std::string> &there) {
  // When the kept original is gone there is nothing for the site to put back, and status describes
  // the rest.
  if (std::find(there.begin(), there.end(), folder.kept) == there.end()) {
    return "klia no longer accounts for " + folder.files.folder() + "; 'klia swap --status' says what is there";
  }
  return folder.kept +
         " is the site's to look after now: klia neither uses nor removes it. To put it back by hand, "
         "close the folder's programs and rename it to " +
         folder.library +
         " (replacing the one there); to swap "
         "again with klia, first move it out of the folder, somewhere safe";
}

// ForgetRecord gets the two names a swap uses, and options.yes to skip the question. The closure
// turns whichever of those names it reports present into the closing advice.
int Forget(const SwapOptions &options, SwapFolder &folder) {
  return ForgetRecord(folder.install, folder.files, "klia swap --forget", {folder.library, folder.kept}, options.yes,
                      [&](const std::vector<std::string> &there) { return AfterForgetting(folder, there); });
}

// Everything that can refuse runs before any file changes: the library's presence and exports,
// then the machine checks. Only then does a recorded swap get renewed, or a fresh one get placed.
int Swap(const Context &context, SwapFolder &folder) {
  if (context.library.empty()) {
    throw UsageError("name the library to put in place: klia swap " + Pasteable(folder.files.folder()) +
                     " --library PATH");
  }
  // Recorded and shown by its full path: a relative one would mean another file from another folder.
  const std::string source = AbsolutePath(context.library);
  const std::string bytes = ReadFileToPlace(context.library, "--library " + context.library);
  const BinaryImage image = CheckInterfaceLibrary(bytes, context.library);
  const FolderReport report = folder.install.Report({folder.kept});
  // Runs before the state checks and the same-library test, so a library built for another machine
  // is refused even where nothing would change.
  CheckMachine(image, context.library, folder, report);
  const std::string digest = Sha256Hex(bytes);
  const std::string record = folder.files.PathOf(kSwapRecordFile);
  const std::string undo = folder.UndoCommand();
  json result = {{"folder", folder.files.folder()},
                 {"library", folder.library},
                 {"record", record},
                 {"undo", undo},
                 {"placed", {{"size", bytes.size()}, {"sha256", digest}, {"source", source}}}};

  if (report.manifest) {
    const PlacedFile &placed = report.manifest->files.front();
    // A changed folder is refused first, with forget as the way out. Any other state but kInPlace
    // needs an undo before a new swap, so only kInPlace goes on.
    if (report.state == FolderState::kChanged) {
      throw Failure("changed", "the files of the klia swap recorded in " + record +
                                   " were changed since (see 'klia swap --status " + Pasteable(folder.files.folder()) +
                                   "'): klia will not overwrite them. Put them back as klia left them, or keep the "
                                   "folder as it is and drop klia's record with '" +
                                   folder.ForgetCommand() + "' (it says what stays and asks first)");
    }
    if (report.state != FolderState::kInPlace) {
      throw Failure("incomplete", "the klia swap recorded in " + record + " is " + StateWords(report.state) +
                                      ": run '" + undo + "' first (see 'klia swap --status " +
                                      Pasteable(folder.files.folder()) + "')");
    }
    // Swapping the kept original back in through this path would leave the kept copy and the
    // record behind. It is refused and undo is named instead.
    if (placed.original && placed.original->content.sha256 == digest) {
      throw Failure("original", context.library + " is the original " + folder.library +
                                    " that klia keeps: to put it back, run '" + undo + "'");
    }
    // Nothing to do only when this very library is in place: another one replaces it.
    if (report.files.front().holding == Holding::kPlaced && placed.installed.sha256 == digest) {
      result["changed"] = false;
      Emit(context.library + " is in place in " + folder.files.folder() + " already (klia swap of " +
               report.manifest->time + "): nothing to do. To put the original back: " + undo + "\n",
           result);
      return kExitOk;
    }
    // No kept name is given: the original stays where the first swap kept it. The library klia
    // placed earlier is replaced, and it is reported, not kept.
    folder.install.Renew(report, {{folder.library, bytes, 0755, "", source, VersionOf(bytes, image, source)}});
    result["changed"] = true;
    result["replaced"] = {{"size", placed.installed.size},
                          {"sha256", placed.installed.sha256},
                          {"source", placed.source}};
    Emit("put " + source + " in place of the library klia had put into " + folder.files.folder() + " (" +
             (placed.source.empty() ? "" : placed.source + ", ") + DescribeContent(placed.installed) +
             "); the original stays kept as " + folder.files.PathOf(placed.original->kept_as) +
             ".\nTo put the original back: " + undo + "\n",
         result);
    return kExitOk;
  }

  const FileState now = folder.files.Inspect(folder.library);
  // A swap only replaces: without a record there must be a library to keep as the original.
  if (!now.exists()) {
    throw Failure("missing", "no " + folder.library + " in " + folder.files.folder() +
                                 ": klia swap replaces the interface library of a program's folder and never adds "
                                 "one; name the folder that holds the program's " +
                                 folder.library);
  }
  // Identical bytes need no record; nothing is written and changed is false.
  if (now.sha256 == digest) {
    result["changed"] = false;
    Emit(folder.files.PathOf(folder.library) + " is this library already (the same SHA-256): nothing to do\n", result);
    return kExitOk;
  }
  // The one file goes in with the kept name, so the folder's library is renamed to
  // NAME.klia-original. The details map is empty: a swap records no settings.
  folder.install.Place({{folder.library, bytes, 0755, folder.kept, source, VersionOf(bytes, image, source)}}, {});
  result["changed"] = true;
  result["original"] = {{"kept_as", folder.kept}, {"size", now.size}, {"sha256", now.sha256}};
  Emit("put " + source + " in place of " + folder.files.PathOf(folder.library) + "\nthe original (" +
           DescribeContent({now.size, now.sha256}) + ") is kept as " + folder.files.PathOf(folder.kept) +
           "; klia's record: " + record + "\nTo put the original back: " + undo + "\n",
       result);
  return kExitOk;
}

}  // namespace

// The options live in a shared_ptr that the callbacks copy, so they outlive this function. The
// callback only stores context.run, and parsing finishes before it runs.
void AddSwapCommand(CLI::App &app, Context &context) {
  auto options = std::make_shared<SwapOptions>();
  CLI::App *swap = app.add_subcommand(
      "swap", std::string("Put the library named by --library in place of the interface library (") +
                  kInterfaceLibraryFile +
                  ") of a program's folder, keeping the original beside it; --undo puts it back, --status shows "
                  "what is there");
  swap->add_option("folder", options->folder, "the program's folder")->type_name("FOLDER")->required();
  swap->add_flag("--undo", options->undo, "put the original library back and remove what klia added");
  swap->add_flag("--status", options->status, "say which library is in place and what can be undone");
  swap->add_flag("--forget", options->forget,
                 "for a folder changed by hand since the swap: drop klia's record, leaving every file as it lies "
                 "(the original kept included)");
  swap->add_flag("--yes", options->yes, "with --forget: do not ask for confirmation (needed off a terminal)");
  swap->footer(
      std::string("The library (--library PATH, before or after 'swap') is checked from its bytes, never loaded: "
                  "it must export the 26 functions of the interface (a DLL at ordinals 1-26 under their names; "
                  "a shared object by name) and be built for the machine of the library it replaces and of the "
                  "folder's programs. The original is kept as ") +
      kInterfaceLibraryFile + kOriginalSuffix + ", recorded with its size and SHA-256 in " + kSwapRecordFile +
      "; the library is written beside and renamed into place in one step. A failure, Ctrl-C or SIGTERM leaves "
      "the folder as it was. The library gets the owner, group and mode of the one it replaces (on Windows its access "
      "control list), whatever the umask; klia refuses, changing nothing, when it may not give it that owner. "
      "Another library while one is in place replaces it, the original staying kept; the same library again, or "
      "--undo with nothing to undo, says there is nothing to do. --undo puts back exactly the original (checked by "
      "its SHA-256) and refuses, changing nothing, when a recorded file was changed since or the record names a "
      "file a swap does not use. For such a folder --forget is the way out: it says what stays, asks (--yes off a "
      "terminal), and removes only klia's record (and klia's scratch files); the original stays as " +
      kInterfaceLibraryFile + kOriginalSuffix +
      ", the site's to put back by hand or move away. Paths in the record are full paths. Ended by a signal, klia "
      "exits with 128 + its number (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).");
  swap->callback([&context, options] {
    context.run = [&context, options] {
      // Summed as integers: --undo with --status gives 2 and is refused before the folder is even
      // opened.
      if (int(options->undo) + int(options->status) + int(options->forget) > 1) {
        throw UsageError("swap: --undo, --status and --forget: give one of them");
      }
      SwapFolder folder(options->folder);
      if (options->status) return Status(folder);
      return RunFolderChange("swap", folder.files.folder(), [&] {
        // Forget is checked before undo; with neither flag the command swaps, which needs
        // --library.
        return options->forget ? Forget(*options, folder) : options->undo ? Undo(folder) : Swap(context, folder);
      });
    };
  });
}

}  // namespace klia
