// Within the virtual board: what each system's half of the image file (image_file_posix.cpp,
// image_file_windows.cpp; the build takes one) gives image_file.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

// An open file with positioned reads and writes and a whole-file exclusive lock.
class File {
 public:
  File() = default;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() { Close(); }

  bool Open(const std::string &path, bool read_only);
  // A new file at `path`; fails when `path` exists.
  bool Create(const std::string &path);
  // An unnamed file in `folder` that vanishes with its last descriptor unless it is linked
  // into place: a process interrupted while it fills a new image leaves nothing behind.
  // False where the file system cannot make one; the caller then uses a named file.
  bool CreateUnnamed(const std::string &folder);
  // Gives the unnamed file the name `path`; fails when `path` exists.
  bool LinkAs(const std::string &path);
  void Close();
  bool ReadAt(uint64_t at, void *data, uint32_t length);
  bool WriteAt(uint64_t at, const void *data, uint32_t length);
  bool Lock();
  void Unlock();
  bool Size(uint64_t &size);
  // Sets `length` bytes from `at` to the erased value 0xFF (image_file.cpp).
  bool EraseAt(uint64_t at, uint64_t length);

 private:
  // The system's own handle of the file (a descriptor, a HANDLE); -1 when none is open, which
  // is both systems' own "no file".
  intptr_t handle_ = -1;
};

bool FileExists(const std::string &path);
void RemoveFile(const std::string &path);
// Why the last call to the system failed, in words.
std::string SystemError();
// Whether the last open failed because the process may not write the file.
bool ReadOnlyDenial();
// Gives the complete image under the name `temporary` the name `path`, unless a file of that
// name exists (another process got there first: its image is then the one served). The
// temporary name is gone afterwards.
void MoveIntoPlace(const std::string &temporary, const std::string &path);

}  // namespace vboard
