// The file steps in a program's folder: each names the file in the folder, tells BeforeChange
// of a change first, and leaves the step itself to the system (platform/files.h).
#include "folder/folder_files.h"

namespace klia {

// The folder is made absolute once; every path built later comes from this stored value.
FolderFiles::FolderFiles(const std::string &folder) : folder_(AbsoluteFolderPath(folder)) {}

// By default nothing happens; a subclass overrides this to watch steps or make one throw before it
// runs.
void FolderFiles::BeforeChange(std::string_view, const std::string &) {}

std::string FolderFiles::PathOf(const std::string &name) const { return PathInFolder(folder_, name); }

bool FolderFiles::FolderExists() const { return IsFolder(folder_); }

FileState FolderFiles::Inspect(const std::string &name) const { return InspectFileIn(folder_, PathOf(name)); }

std::string FolderFiles::Read(const std::string &name, size_t limit, bool start_only) const {
  return ReadFileIn(folder_, PathOf(name), limit, start_only);
}

std::vector<std::string> FolderFiles::Names() const { return NamesInFolder(folder_); }

// The whole listing is read on each call, and the first name SameFileName matches is returned.
std::string FolderFiles::Spelled(const std::string &name) const {
  for (const std::string &there : Names()) {
    if (SameFileName(there, name)) return there;
  }
  return name;
}

std::optional<FileAccess> FolderFiles::AccessOf(const std::string &name) const {
  return AccessOfFileIn(folder_, PathOf(name));
}

void FolderFiles::CheckAccessCanBeKept(const std::string &name) const {
  CheckAccessOfFileCanBeKept(folder_, PathOf(name));
}

void FolderFiles::Create(const std::string &name, std::string_view bytes, const FileAccess &access) {
  BeforeChange("create", name);
  // The callback reports each inner step of the creation under `name`, after the "create" report
  // above.
  CreateFileIn(folder_, PathOf(name), bytes, access, [&](std::string_view step) { BeforeChange(step, name); });
}

void FolderFiles::Keep(const std::string &name, const std::string &also) {
  // No report of its own is made here: each inner step is reported against `also`, the name being
  // made.
  KeepFileAs(folder_, PathOf(name), PathOf(also), [&](std::string_view step) { BeforeChange(step, also); });
}

void FolderFiles::Replace(const std::string &from, const std::string &to) {
  // The report names `to`, the name whose file changes.
  BeforeChange("rename", to);
  RenameReplacing(folder_, PathOf(from), PathOf(to));
}

void FolderFiles::Move(const std::string &from, const std::string &to) {
  BeforeChange("rename", to);
  RenameNotReplacing(folder_, PathOf(from), PathOf(to));
}

void FolderFiles::Remove(const std::string &name) {
  BeforeChange("remove", name);
  RemoveFileIn(folder_, PathOf(name));
}

void FolderFiles::SyncFolder() { SyncFolderNames(folder_); }

}  // namespace klia
