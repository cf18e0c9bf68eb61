// The Windows half of the image file (image_file_system.h).
#include <windows.h>

#include <string>

#include "image_file_system.h"

namespace vboard {

namespace {

// The lock covers one byte far beyond any image, so that it never blocks reading or writing
// the image itself (Windows locks are mandatory).
constexpr uint64_t kLockAt = 1ull << 62;

// Splits a 64-bit offset into the two DWORD halves that positioned ReadFile, WriteFile and
// LockFileEx take: at = 0x100000010 gives OffsetHigh 1 and Offset 0x10.
OVERLAPPED Where(uint64_t at) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  return where;
}

HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The share flags let other processes open, write or delete the same image while this handle is
// open; on failure handle_ holds INVALID_HANDLE_VALUE, which Close checks for.
bool File::Open(const std::string &path, bool read_only) {
  const HANDLE handle = CreateFileA(path.c_str(), read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<intptr_t>(handle);
  return Handle(handle_) != INVALID_HANDLE_VALUE;
}

// Share mode 0 lets no other handle open the file while this one lives, and CREATE_NEW makes the
// call fail when the path already exists.
bool File::Create(const std::string &path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = reinterpret_cast<intptr_t>(handle);
  return Handle(handle_) != INVALID_HANDLE_VALUE;
}

// Always false on this system, so the caller fills a named temporary file instead.
bool File::CreateUnnamed(const std::string &) { return false; }

bool File::LinkAs(const std::string &) { return false; }

// Resetting the handle makes a second Close, such as the destructor's, do nothing.
void File::Close() {
  if (Handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(Handle(handle_));
  handle_ = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
}

// Loops because ReadFile may return fewer bytes than asked. A zero count means end of file and
// fails the read: 100 bytes at 50 of a 120-byte file gives 70, then 0, then false.
bool File::ReadAt(uint64_t at, void *data, uint32_t length) {
  auto *p = static_cast<uint8_t *>(data);
  while (length != 0) {
    OVERLAPPED where = Where(at);
    DWORD done = 0;
    if (!ReadFile(Handle(handle_), p, length, &done, &where) || done == 0) return false;
    p += done;
    at += done;
    length -= done;
  }
  return true;
}

bool File::WriteAt(uint64_t at, const void *data, uint32_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (length != 0) {
    OVERLAPPED where = Where(at);
    DWORD done = 0;
    if (!WriteFile(Handle(handle_), p, length, &done, &where) || done == 0) return false;
    p += done;
    at += done;
    length -= done;
  }
  return true;
}

// Without LOCKFILE_FAIL_IMMEDIATELY this waits until the exclusive lock is free; Unlock must name
// the same offset and length.
bool File::Lock() {
  OVERLAPPED where = Where(kLockAt);
  return LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
}

void File::Unlock() {
  OVERLAPPED where = Where(kLockAt);
  UnlockFileEx(Handle(handle_), 0, 1, 0, &where);
}

bool File::Size(uint64_t &size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(Handle(handle_), &value)) return false;
  size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool FileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void RemoveFile(const std::string &path) { DeleteFileA(path.c_str()); }

// Reads the thread's last error, so call it right after the failed call and before any other
// system call.
std::string SystemError() { return "system error " + std::to_string(GetLastError()); }

bool ReadOnlyDenial() { return GetLastError() == ERROR_ACCESS_DENIED; }

// Without MOVEFILE_REPLACE_EXISTING the move fails when path exists, so the other process's image
// stays and the temporary file is deleted.
void MoveIntoPlace(const std::string &temporary, const std::string &path) {
  if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) RemoveFile(temporary);
}

}  // namespace vboard
