// What the file steps of every system share: the words of a failure, and a new temporary file.
#include "platform/files.h"
#include "platform/processes.h"

#include <random>

namespace klia {

const char *FileStepFailure::kind() const {
  switch (cause_) {
    case Cause::kInUse: return "in_use";
    case Cause::kPermission: return "permission";
    case Cause::kDiskFull: return "disk_full";
    case Cause::kOwner: return "owner";
    case Cause::kOther: break;
  }
  return "file";
}

std::string FileStepFailure::DiskFullCure(const std::string &folder) {
  return "the disk holding " + folder + " is full: free some space, then run klia again";
}

FileStepFailure FileStepFailure::TooLarge(const std::string &path, size_t limit) {
  return FileStepFailure(FileStepFailure::Cause::kOther,
                         path + " is larger than klia reads (" + std::to_string(limit) + " bytes at most)");
}

TemporaryFile CreateTemporaryFile(const std::string &prefix, const std::string &suffix) {
  TemporaryFile made;
  std::filesystem::path folder = std::filesystem::temp_directory_path(made.error);
  if (made.error) {
    std::error_code ignored;
    const std::string system_folder = SystemTemporaryFolder();
    if (system_folder.empty() || !std::filesystem::is_directory(system_folder, ignored)) return made;
    folder = system_folder;
    made.error.clear();
  }
  made.folder = folder.string();
  std::random_device random;
  // A name taken already (by chance or by another program) is passed over for another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        (folder / (prefix + "-" + std::to_string(OwnProcessId()) + "-" + std::to_string(random()) + suffix)).string();
    if (CreateNewFileForOwner(path)) {
      made.path = path;
      break;
    }
  }
  return made;
}

}  // namespace klia
