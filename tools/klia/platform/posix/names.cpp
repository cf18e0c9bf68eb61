// The names of files on POSIX systems: what a library is, and how file names compare (as bytes).
#include "platform/files.h"

namespace klia {

const char *const kNativeLibraryKind = "a shared object (ELF)";
const bool kNativeLibraryIsPe = false;

bool SameFileName(std::string_view a, std::string_view b) { return a == b; }

bool IsProgramFileName(const std::string &) { return false; }

bool SettingsFileTakesOnlyAscii() { return false; }

}  // namespace klia
