// The file steps on Windows: through the system's wide functions (names in UTF-16), a file's
// access control list carried over in SDDL, and renames written through to the disk. Windows
// refuses to replace or remove a file a program holds open (a loaded DLL): what it answers is
// told apart from a folder the user may not change.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h: the access control lists of files.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/windows/wide_text.h"

namespace klia {
namespace {

// Read size for ReadOpened and InspectFileIn: files are taken 64 KiB at a time, so a large file is
// never read in one call.
constexpr size_t kChunk = 64 * 1024;

std::wstring Wide(const std::string &path) { return Utf8ToWide(path); }

// FormatMessageW fills at most 512 wide characters; trailing newlines, carriage returns, spaces
// and full stops are then cut, so a text like "Access is denied.\r\n" reads "Access is denied"
// inside the longer message. A code with no system text gives "error N" with its number.
std::string SystemText(DWORD code) {
  wchar_t text[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 static_cast<DWORD>(std::size(text)), nullptr);
  std::string reason = WideToUtf8(text);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason.empty() ? "error " + std::to_string(code) : reason;
}

// Shared by every case Failed counts as a file in use, and extended there when a denied access is
// taken for one.
constexpr const char *kInUseCure =
    "the file is in use: close the program that loaded it (every program that runs from this folder), then run "
    "klia again";

// `existing` names a file that is there and is being replaced or removed: Windows answers
// "access denied" both for a file in use (a loaded DLL) and for a folder the user may not
// change; the file's read-only mark is told apart.
FileStepFailure Failed(DWORD error, const std::string &doing, const std::string &folder,
                       const std::string &existing = "") {
  using Cause = FileStepFailure::Cause;
  // The message is always "cannot DOING: SYSTEM TEXT", with "; CURE" appended only when a case
  // below chose a cure. For example, ERROR_DISK_FULL while doing "write x" gives "cannot write x:
  // TEXT; " plus DiskFullCure(folder). Unlisted codes stay kOther with no cure.
  Cause cause = Cause::kOther;
  std::string cure;
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      cause = Cause::kInUse;
      cure = kInUseCure;
      break;
    case ERROR_ACCESS_DENIED:
      // Only RenameReplacing, RenameNotReplacing and RemoveFileIn pass `existing`; every other
      // caller's denial is taken as the folder's.
      if (!existing.empty()) {
        const DWORD attributes = GetFileAttributesW(Wide(existing).c_str());
        // The read-only attribute is checked first because it is the one denial the user can clear
        // without closing a program; a denied file without it is presumed loaded.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
          cause = Cause::kPermission;
          cure =
              existing + " is marked read-only: clear the mark (attrib -r \"" + existing + "\"), then run klia again";
        } else {
          cause = Cause::kInUse;
          cure = std::string(kInUseCure) + "; if no program has it open, run klia as administrator";
        }
      } else {
        cause = Cause::kPermission;
        cure = "you may not change " + folder + ": run klia as administrator (a folder under Program Files needs it)";
      }
      break;
    case ERROR_WRITE_PROTECT:
      cause = Cause::kPermission;
      cure = "the disk holding " + folder + " is write-protected";
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      cause = Cause::kDiskFull;
      cure = FileStepFailure::DiskFullCure(folder);
      break;
    default: break;
  }
  return FileStepFailure(cause, "cannot " + doing + ": " + SystemText(error) + (cure.empty() ? "" : "; " + cure));
}

// Owns one handle and closes it when destroyed; it cannot be copied, so no handle is closed twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  // Only INVALID_HANDLE_VALUE counts as invalid, which matches what CreateFileW returns on
  // failure.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Marks the handle invalid after closing, so the destructor and a later valid() check see it
  // gone; the result lets callers treat a failed close as a failed write.
  bool Close() {
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

HANDLE OpenToRead(const std::string &path) {
  // The share flags let other programs read, write, rename or remove the file while klia holds it
  // for reading.
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The access control list of the file at `path`, in SDDL.
std::string AclOf(const std::string &path, const std::string &folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  // `acl` points into `descriptor`, and only `descriptor` is freed with LocalFree.
  const DWORD error = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, &acl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) throw Failed(error, "read who may use " + path, folder);
  LPWSTR text = nullptr;
  const BOOL converted =
      ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr);
  // Taken before LocalFree, which may change the thread's last error.
  const DWORD convert_error = GetLastError();
  LocalFree(descriptor);
  if (!converted) throw Failed(convert_error, "read who may use " + path, folder);
  std::string acl_text = WideToUtf8(text);
  LocalFree(text);
  return acl_text;
}

// Gives the file at `path` the access control list `acl` (SDDL), protected from the folder's
// inherited entries exactly when the list it was taken from was.
void SetAcl(const std::string &path, const std::string &acl, const std::string &folder) {
  // An empty list carries nothing over: the file keeps the list it was created with.
  if (acl.empty()) return;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(acl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw Failed(GetLastError(), "give " + path + " its access control list", folder);
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // `list` points into `descriptor`, so the descriptor is freed only after SetNamedSecurityInfoW
  // has used it; a list the text does not hold is passed as nullptr.
  GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::wstring wide = Wide(path);
  // A protected source list (the P flag in SDDL) is set protected, so the folder's inheritable
  // entries are not added; otherwise it is set unprotected and they flow in as before.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD error =
      SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, nullptr, nullptr, present ? list : nullptr, nullptr);
  LocalFree(descriptor);
  if (error != ERROR_SUCCESS) throw Failed(error, "give " + path + " its access control list", folder);
}

// Reads until ReadFile reports 0 bytes, checking the limit after each chunk. With limit 100000 and
// a 150000-byte file, the text is 131072 bytes after the second chunk: start_only returns its
// first 100000, otherwise TooLarge is thrown. A file of exactly `limit` bytes passes whole.
std::string ReadOpened(HANDLE file, const std::string &path, const std::string &folder, size_t limit, bool start_only) {
  std::string text;
  std::vector<char> buffer(kChunk);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw Failed(GetLastError(), "read " + path, folder);
    }
    if (got == 0) break;
    text.append(buffer.data(), got);
    if (text.size() > limit) {
      if (start_only) return text.substr(0, limit);
      throw FileStepFailure::TooLarge(path, limit);
    }
  }
  return text;
}

}  // namespace

std::string AbsolutePath(const std::string &path) {
  std::error_code ignored;
  // Errors are ignored: a path that cannot be made absolute gives an empty result.
  // lexically_normal drops "." and ".." and turns separators into backslashes.
  return WideToUtf8(std::filesystem::absolute(std::filesystem::path(Wide(path)), ignored).lexically_normal().wstring());
}

std::string AbsoluteFolderPath(const std::string &folder) {
  std::string path = AbsolutePath(folder);
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::string PathInFolder(const std::string &folder, const std::string &name) {
  // `folder` must not be empty; a backslash is added only when it does not already end in a
  // separator.
  return folder + (folder.back() == '\\' || folder.back() == '/' ? "" : "\\") + name;
}

bool IsFolder(const std::string &path) {
  // False as well when the path is absent or its attributes cannot be read.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::string> NamesInFolder(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be listed gives an empty list; "." and ".." are not among the names.
  for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(Wide(folder)), error)) {
    names.push_back(WideToUtf8(entry.path().filename().wstring()));
  }
  return names;
}

std::optional<uint64_t> FileSizeAt(const std::string &path) {
  std::error_code error;
  const std::filesystem::path file(Wide(path));
  // Nothing for an absent path, a folder, or a size that cannot be read.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  return static_cast<uint64_t>(size);
}

std::string ReadFileAt(const std::string &path, size_t limit) {
  Handle file(OpenToRead(path));
  // The path stands in for the folder too, so a failure message names the file.
  if (!file.valid()) throw Failed(GetLastError(), "read " + path, path);
  return ReadOpened(file.get(), path, path, limit, false);
}

FileState::Kind KindAt(const std::string &path) {
  std::error_code error;
  // symlink_status does not follow links, so a link is kLink whatever it points at; any error
  // counts as absent.
  const std::filesystem::file_status status = std::filesystem::symlink_status(std::filesystem::path(Wide(path)), error);
  if (error || !std::filesystem::exists(status)) return FileState::Kind::kAbsent;
  if (std::filesystem::is_symlink(status)) return FileState::Kind::kLink;
  return std::filesystem::is_regular_file(status) ? FileState::Kind::kFile : FileState::Kind::kOther;
}

bool SamePlace(const std::string &a, const std::string &b) {
  std::error_code error;
  // False, not an error, when either path is absent or cannot be compared.
  return std::filesystem::equivalent(std::filesystem::path(Wide(a)), std::filesystem::path(Wide(b)), error);
}

// A program's user on Windows is not told from the trace's access control list.
std::optional<std::string> SoleWriterOnKliasSide(const std::string &) { return std::nullopt; }

FileState InspectFileIn(const std::string &folder, const std::string &path) {
  FileState state;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    // A missing file or path returns the state as default-constructed; any other failure throws.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return state;
    throw Failed(error, "look at " + path, folder);
  }
  // A folder is reported kOther without being opened or hashed.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    state.kind = FileState::Kind::kOther;
    return state;
  }
  state.kind = FileState::Kind::kFile;
  Handle file(OpenToRead(path));
  if (!file.valid()) throw Failed(GetLastError(), "read " + path, folder);
  Sha256 hash;
  std::vector<char> buffer(kChunk);
  // The hash and size are built from the same reads, so the two always describe one pass over the
  // bytes.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw Failed(GetLastError(), "read " + path, folder);
    }
    if (got == 0) break;
    hash.Update(buffer.data(), got);
    state.size += got;
  }
  state.sha256 = Sha256Hex(hash.Finish());
  return state;
}

std::string ReadFileIn(const std::string &folder, const std::string &path, size_t limit, bool start_only) {
  Handle file(OpenToRead(path));
  // Unlike ReadFileAt, failure messages name `folder`.
  if (!file.valid()) throw Failed(GetLastError(), "read " + path, folder);
  return ReadOpened(file.get(), path, folder, limit, start_only);
}

std::optional<FileAccess> AccessOfFileIn(const std::string &folder, const std::string &path) {
  // Nothing when the file is absent; otherwise its list in SDDL, and any other lookup failure
  // throws.
  if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw Failed(error, "look at " + path, folder);
  }
  FileAccess access;
  access.acl = AclOf(path, folder);
  return access;
}

// Whoever may write a file may give a file of their own its list.
void CheckAccessOfFileCanBeKept(const std::string &, const std::string &) {}

void CreateFileIn(const std::string &folder, const std::string &path, std::string_view bytes, const FileAccess &access,
                  const FileStepHook &before) {
  // CREATE_NEW fails when the name is taken, and share mode 0 keeps every other program out until
  // the handle is closed.
  Handle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw Failed(GetLastError(), "create " + path, folder);
  try {
    // The hook runs with the file created but empty, before any byte is written.
    before("write");
    size_t done = 0;
    while (done < bytes.size()) {
      // WriteFile takes a DWORD, so pieces are capped at 256 MiB: 600 MiB goes as 256, 256 and 88
      // MiB.
      const DWORD piece = bytes.size() - done > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size() - done);
      DWORD wrote = 0;
      // A write of zero bytes is treated as failure, since the loop would otherwise never end.
      if (!WriteFile(file.get(), bytes.data() + done, piece, &wrote, nullptr) || wrote == 0) {
        throw Failed(GetLastError(), "write " + path, folder);
      }
      done += wrote;
    }
    // Flushed and closed before the list is set by path; a failed close counts as a failed write.
    if (!FlushFileBuffers(file.get())) throw Failed(GetLastError(), "write " + path + " to the disk", folder);
    if (!file.Close()) throw Failed(GetLastError(), "write " + path, folder);
    SetAcl(path, access.acl, folder);
  } catch (...) {
    // Any failure removes the half-made file; Close has already marked the handle invalid when it
    // ran, so it is not closed twice.
    if (file.valid()) file.Close();
    DeleteFileW(Wide(path).c_str());
    throw;
  }
}

void KeepFileAs(const std::string &folder, const std::string &from, const std::string &to, const FileStepHook &before) {
  // A copy, not a hard link: on Windows a program that holds a file open (a DLL it loaded)
  // holds every name of it, and a second name klia made could then not be removed again.
  before("copy");
  // The final TRUE fails the copy when `to` exists; only then is `to` left alone, because it is
  // not klia's copy.
  if (!CopyFileW(Wide(from).c_str(), Wide(to).c_str(), TRUE)) {
    const DWORD copy_error = GetLastError();
    if (copy_error != ERROR_FILE_EXISTS && copy_error != ERROR_ALREADY_EXISTS) DeleteFileW(Wide(to).c_str());
    throw Failed(copy_error, "copy " + from + " to " + to, folder);
  }
  // The copy is reopened only to flush it to the disk; a failure removes the copy.
  Handle copy(CreateFileW(Wide(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy.valid() || !FlushFileBuffers(copy.get())) {
    const DWORD flush_error = GetLastError();
    if (copy.valid()) copy.Close();
    DeleteFileW(Wide(to).c_str());
    throw Failed(flush_error, "write " + to + " to the disk", folder);
  }
  copy.Close();
  // A copy takes the folder's list for a new file: it gets the original's.
  try {
    // The list is read from the original after the copy is complete; failing to set it removes the
    // copy.
    SetAcl(to, AclOf(from, folder), folder);
  } catch (...) {
    DeleteFileW(Wide(to).c_str());
    throw;
  }
}

void RenameReplacing(const std::string &folder, const std::string &from, const std::string &to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The replaced file is passed as `existing`, since it is that file a program may hold open.
    throw Failed(GetLastError(), "put " + from + " in place of " + to, folder, to);
  }
}

void RenameNotReplacing(const std::string &folder, const std::string &from, const std::string &to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    // Here the renamed file is the one that may be held open.
    throw Failed(GetLastError(), "rename " + from + " to " + to, folder, from);
  }
}

void RemoveFileIn(const std::string &folder, const std::string &path) {
  if (!DeleteFileW(Wide(path).c_str())) {
    const DWORD error = GetLastError();
    // A file already gone counts as removed; a missing folder (ERROR_PATH_NOT_FOUND) still throws.
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw Failed(error, "remove " + path, folder, path);
  }
}

// Each rename is written through already (MOVEFILE_WRITE_THROUGH).
void SyncFolderNames(const std::string &) {}

FolderLock::~FolderLock() {
  // -1 means no lock is held; otherwise the mutex is released before its handle is closed.
  if (handle_ != -1) {
    ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

bool FolderLock::TryLock(const std::filesystem::path &folder) {
  // Cleared first, so busy_ is true only after a try that found the lock held.
  busy_ = false;
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  // One name for one folder, however it is spelt: Windows names are without regard to case.
  std::wstring name = whole.wstring();
  // Upper-casing before hashing gives one mutex name for every spelling of a folder's case.
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  const std::string bytes(reinterpret_cast<const char *>(name.data()), name.size() * sizeof(wchar_t));
  const std::string mutex_name = "Local\\klia-folder-" + Sha256Hex(bytes);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return false;
  // A zero timeout never waits. WAIT_ABANDONED means an earlier owner ended without releasing, and
  // the lock is then taken as ours.
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    // Only a timeout means another holder; any other failure returns false with busy_ still false.
    busy_ = waited == WAIT_TIMEOUT;
    CloseHandle(mutex);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(mutex);
  return true;
}

}  // namespace klia
