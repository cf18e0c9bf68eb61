// Loading a library and finding the modules of this process.
// Each system's answer lies in platform/posix/ or platform/windows/; the build takes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace klia {

// A loaded library: natively the dlopen handle, on Windows the HMODULE.
using LibraryHandle = void *;

// Loads a library by its name, found where the system looks for libraries (a path is taken as
// it is). Null when it cannot be loaded, with the system's words for why in `reason`.
LibraryHandle LoadLibraryByName(const std::string &name, std::string &reason);

// Loads the library at `file` with its own folder searched first for what it imports, so that
// on Windows a library beside it is the one it gets; natively its functions stay its own (local). Null when it cannot
// be loaded, with the system's words for why in `reason`.
LibraryHandle LoadLibraryFile(const std::string &file, std::string &reason);

// Loads the library at `file` as LoadLibraryFile does; why it cannot be loaded is said on
// Windows by the system's error number ("Windows error 126").
LibraryHandle LoadLibraryFileWithErrorNumber(const std::string &file, std::string &why);

// Why the loader refused the library at `file` for `reason` (the system's words).
enum class LoadRefusal {
  kFileNotThere,       // no library at `file` to load
  kDependencyMissing,  // what it imports from `dependency` (a file name) was not found
  kOther,              // something else it imports: the loader's words name it
};
LoadRefusal WhyLoadRefused(const std::string &file, const std::string &reason, const char *dependency);

// Where the loader looks for what a library imports, as a sentence goes on after "needs X":
// natively "on its library path (LD_LIBRARY_PATH) or beside it", on Windows "in its own folder or
// on PATH"; and the loader's search path itself ("the library path (LD_LIBRARY_PATH)", "PATH").
const char *DependencySearchWords();
const char *LibrarySearchPathWords();

// The function `name` of a loaded library, or null.
void *LibraryFunction(LibraryHandle library, const char *name);

// The interface function of `ordinal` (named `name`) of a loaded interface library, or null: on
// Windows by its ordinal, since the ordinals are the interface's contract and an old DLL need
// not export names; natively by its name.
void *InterfaceFunction(LibraryHandle library, int ordinal, const char *name);

// The file a loaded library was loaded from: on Windows its module's ("(unknown)" when the
// system does not say); natively the file of the object that defines its `function` ("" when
// none does).
std::string LoadedLibraryFile(LibraryHandle library, const char *function);

// The library loaded in this process under the file name `file_name`, or null. Natively this
// takes a reference of its own to it.
LibraryHandle LoadedLibraryNamed(const char *file_name);

// The file of the library loaded in this process under the file name `file_name` (found among its
// modules by that name), or "" when none is.
std::string LoadedLibraryFileNamed(const char *file_name);

// The function `function` of the library loaded in this process under `file_name`, or null.
void *LoadedLibraryFunction(const char *file_name, const char *function);

// A library that a library imports from (its dependency), as the system would find it for it.
struct DependencyLookup {
  enum class Outcome {
    kFound,      // `file` is the dependency the library would load
    kUnknown,    // the system cannot say (loading the library then says why in its own words)
    kNotFound,   // the library needs the dependency and finds none; `searched` says where it looked
    kOtherName,  // it loads the dependency under another name, `file` (natively: another version)
    kNotNeeded,  // it does not import from it at all
  };
  Outcome outcome = Outcome::kUnknown;
  std::string file;
  std::string searched;
};

// Looks for the dependency named `dependency` (a file name) that the library `library` (a full
// path) would load: on Windows in its own folder, the system folders, the current folder and
// PATH, as the loader searches them; natively by asking the dynamic loader itself, so that the
// library's run path, the library path and the system's cache count as they would, and a name
// that begins as `dependency` does up to its first dot is the same library under another name.
// With `must_find` false only the library's need of it is judged (natively): one that is not
// found then is not said.
DependencyLookup LookUpDependencyOf(const std::string &library, const char *dependency, bool must_find);

// Whether a loaded library's calls of its dependency go to the library `provider`.
struct DependencyBinding {
  enum class Outcome {
    kProvider,    // all of them
    kNoImport,    // on Windows: the library does not import from the dependency at all
    kNoFunction,  // natively: the library has no function `what` of it
    kOther,       // one goes to the library in the file `what`
  };
  Outcome outcome = Outcome::kProvider;
  std::string what;
};

// On Windows judged from the library's import table for `dependency` (a file name), which the
// loader has filled in; natively from the functions `functions` as the library sees them.
DependencyBinding BindingOfDependency(LibraryHandle library, LibraryHandle provider, const char *dependency,
                                      const std::vector<const char *> &functions);

// Puts `library` where it loads the file `dependency_file` as its dependency `dependency` (a file
// name) and returns the file to load: on Windows a copy in `folder` (made new) beside a copy of
// `dependency_file` named `dependency`, which the loader then takes for it; natively the library
// itself. An empty path, with `error` saying why, when the copies cannot be made.
std::filesystem::path PlaceBesideDependency(const std::filesystem::path &library,
                                            const std::filesystem::path &dependency_file, const char *dependency,
                                            const std::filesystem::path &folder, std::error_code &error);

// Whether the programs klia starts can be made to load a library before anything else
// (natively through LD_PRELOAD). Windows has no such means: a program there loads the libraries
// beside it first.
bool CanPreloadIntoChildren();

// Makes the programs klia starts from now on load `file` of `folder` before anything else (after
// a sanitizer's runtime that klia itself was started with, which must stay first) and look for
// libraries in `folder` first. False, and nothing changed, when the path cannot be put on the
// loader's preload list (it has a space or a colon). Nothing to do on Windows.
bool PreloadIntoChildren(const std::filesystem::path &folder, const char *file);

}  // namespace klia
