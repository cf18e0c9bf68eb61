// Where klia's own files lie: its interface library, the transport spy and the default board
// transport, beside an installed klia or else in the build tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/errors.h"

namespace klia {

// The file names programs load the interface library and the board transport under, and klia's
// door transport's (mviahlp.dll, HWLINK32.DLL and hwlink-door.dll on Windows; libmviahlp.so.1,
// libhwlink32.so and libhwlink-door.so natively), as the build names them.
extern const char kInterfaceLibraryFileName[];
extern const char kTransportFileName[];
extern const char kDoorFileName[];

// The file name of klia's own interface library (mviahlp.dll, libmviahlp.so.1).
const char *OwnLibraryName();

// The file of klia's own library (beside klia.exe; natively lib/ beside klia's bin/, or the
// build tree's; its bare name when none of them holds it).
std::string OwnLibraryFile();

// The folders where klia's transport spy may lie: beside an installed klia, then the build
// tree's.
std::vector<std::filesystem::path> SpyFolders();

struct SpyLocation {
  std::filesystem::path library;  // the spy's file (libhwlink32.so, HWLINK32.DLL)
  std::string library_path;       // natively: the folder to put first on LD_LIBRARY_PATH
};

// A folder of the spy that a person named with an option of a command (klia trace replay's
// --spy): the option, for what klia says, and the folder, empty when none was named.
struct SpyFolderOption {
  const char *option = nullptr;
  std::string folder;
};

// The transport spy: in the folder named with `named` when there is one, else beside an
// installed klia, else in the build tree. A named folder that does not hold it is a
// UsageError; when klia finds none, a command that offers the option says to name the folder
// with it (UsageError), any other throws CannotRun naming where it was looked for.
SpyLocation FindSpy(const SpyFolderOption &named = {});

// klia's door transport (kDoorFileName), in the spy's folder. Throws CannotRun naming where it
// was looked for.
std::filesystem::path FindDoor();

// klia's documents, installed with it (share/doc/mviahlp beside klia's bin/, in the Windows
// distribution too; the build tree holds them in doc/): the site guide, made from the
// README's sections on checking a library, putting it in place and doing it by hand; the spy's
// and the virtual board's READMEs.
inline constexpr const char *kSiteDocument = "klia-site.md";
inline constexpr const char *kSpyDocument = "hwlink-spy.md";
inline constexpr const char *kVboardDocument = "virtual-board.md";
inline constexpr const char *kByHandSection = "Appendix: by hand, for sites that cannot run klia";

// Where a message sends a person: the document by its full path where klia finds it (by its
// name alone where it does not), and the section: 'PATH, section "SECTION"'.
std::string DocumentReference(const char *document, const char *section);

// The transport klia's own library would use: natively the virtual board (libhwlink32.so
// beside klia's library); on Windows the HWLINK32.DLL beside klia.exe (the virtual board in
// the simulator folder). Throws CannotRun when there is none.
std::filesystem::path DefaultTransport();

}  // namespace klia
