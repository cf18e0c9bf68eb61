// The board image file: a board's memory and live state kept on disk, so that a board lives
// on between processes and several processes can serve it at once.
//
// Layout (all numbers little-endian):
//   0    8  magic "VBOARD01"
//   8    4  format version, 1
//   12   4  header size: where page 0 begins (512)
//   16  20  geometry: version, user count, page count, data page count, log first page,
//           log page count, page size (16-bit each), device count, reserved (8-bit each),
//           ext info (32-bit)
//   36  28  zero
//   64  32  live state: State, CurrentUserFlags (8-bit), CurrentUser, LogPage, LogOffset,
//           ErrorPage, watchdog (16-bit), clock offset (64-bit, seconds, two's complement),
//           clock frozen (8-bit), frozen clock block (6 bytes), zero
//   96 416  zero
//   512     pages 0 to page count, page size bytes each
//
// Every command holds an exclusive lock on the file, re-reads the live state, reads and
// writes only the bytes it touches and writes the live state back last, in one write. A
// process killed in the middle of a command leaves a well-formed image: at worst a page write
// is done and the state not yet moved. A new image is written under a temporary name and
// linked into place only when complete, so no process ever sees half an image.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_geometry.h"
#include "board_storage.h"
#include "image_file.h"
#include "image_file_system.h"
#include "image_names.h"
#include "support/bytes.h"

namespace vboard {

using mviahlp::get_le16;
using mviahlp::get_le32;
using mviahlp::put_le16;
using mviahlp::put_le32;

namespace {

constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kGeometryAt = 16;
constexpr uint32_t kStateAt = 64;
constexpr uint32_t kStateSize = 32;
static_assert(kStateAt + kStateSize <= kHeaderSize);

void EncodeGeometry(const VBoardGeometry &g, uint8_t *p) {
  put_le16(p + 0, g.version);
  put_le16(p + 2, g.user_count);
  put_le16(p + 4, g.page_count);
  put_le16(p + 6, g.data_page_count);
  put_le16(p + 8, g.log_first_page);
  put_le16(p + 10, g.log_page_count);
  put_le16(p + 12, g.page_size);
  p[14] = g.device_count;
  p[15] = g.reserved;
  put_le32(p + 16, g.ext_info);
}

void DecodeGeometry(const uint8_t *p, VBoardGeometry &g) {
  g.version = get_le16(p + 0);
  g.user_count = get_le16(p + 2);
  g.page_count = get_le16(p + 4);
  g.data_page_count = get_le16(p + 6);
  g.log_first_page = get_le16(p + 8);
  g.log_page_count = get_le16(p + 10);
  g.page_size = get_le16(p + 12);
  g.device_count = p[14];
  g.reserved = p[15];
  g.ext_info = get_le32(p + 16);
}

void EncodeState(const LiveState &s, uint8_t p[kStateSize]) {
  std::memset(p, 0, kStateSize);
  p[0] = s.state;
  p[1] = s.current_user_flags;
  put_le16(p + 2, s.current_user);
  put_le16(p + 4, s.log_page);
  put_le16(p + 6, s.log_offset);
  put_le16(p + 8, s.error_page);
  put_le16(p + 10, s.watchdog);
  const uint64_t offset = static_cast<uint64_t>(s.clock_offset);
  put_le32(p + 12, static_cast<uint32_t>(offset));
  put_le32(p + 16, static_cast<uint32_t>(offset >> 32));
  p[20] = s.clock_frozen;
  std::memcpy(p + 21, s.frozen_clock.data(), 6);
}

void DecodeState(const uint8_t p[kStateSize], LiveState &s) {
  s.state = p[0];
  s.current_user_flags = p[1];
  s.current_user = get_le16(p + 2);
  s.log_page = get_le16(p + 4);
  s.log_offset = get_le16(p + 6);
  s.error_page = get_le16(p + 8);
  s.watchdog = get_le16(p + 10);
  const uint64_t offset = get_le32(p + 12) | (static_cast<uint64_t>(get_le32(p + 16)) << 32);
  s.clock_offset = static_cast<int64_t>(offset);
  s.clock_frozen = p[20];
  std::memcpy(s.frozen_clock.data(), p + 21, 6);
}

}  // namespace

bool File::EraseAt(uint64_t at, uint64_t length) {
  static const std::vector<uint8_t> erased(64 * 1024, 0xFF);
  while (length != 0) {
    const uint32_t piece =
        length < erased.size() ? static_cast<uint32_t>(length) : static_cast<uint32_t>(erased.size());
    if (!WriteAt(at, erased.data(), piece)) return false;
    at += piece;
    length -= piece;
  }
  return true;
}

namespace {

bool FillNewImage(File &file, const VBoardGeometry &geometry) {
  std::vector<uint8_t> header(kHeaderSize, 0);
  std::memcpy(header.data(), kImageMagic, sizeof kImageMagic);
  put_le32(header.data() + 8, kFormatVersion);
  put_le32(header.data() + 12, kHeaderSize);
  EncodeGeometry(geometry, header.data() + kGeometryAt);
  EncodeState(LiveState{}, header.data() + kStateAt);
  const uint64_t memory = (static_cast<uint64_t>(geometry.page_count) + 1) * geometry.page_size;
  return file.WriteAt(0, header.data(), kHeaderSize) && file.EraseAt(kHeaderSize, memory);
}

// Makes a complete image and only then gives it the name `path`, unless another process got
// there first (its image is then the one served). Where the file system allows, the image is
// filled as an unnamed file, which an interrupted or killed process cannot leave behind;
// elsewhere under a temporary name, which is removed on failure and by the next creation
// when its process died.
bool CreateImage(const std::string &path, const VBoardGeometry &geometry, std::string &error) {
  RemoveAbandonedTemporaries(path);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  {
    File file;
    if (file.CreateUnnamed(folder.empty() ? "." : folder.string())) {
      if (!FillNewImage(file, geometry)) {
        error = "cannot write a new image for " + path + ": " + SystemError();
        return false;
      }
      if (!file.LinkAs(path) && !FileExists(path)) {
        error = "cannot create " + path + ": " + SystemError();
        return false;
      }
      return true;
    }
  }
  static unsigned counter = 0;
  const std::string temporary = TemporaryImageName(path, ThisProcess(), ++counter);
  {
    File file;
    if (!file.Create(temporary)) {
      error = "cannot create " + temporary + ": " + SystemError();
      return false;
    }
    if (!FillNewImage(file, geometry)) {
      error = "cannot write " + temporary + ": " + SystemError();
      file.Close();
      RemoveFile(temporary);
      return false;
    }
  }
  MoveIntoPlace(temporary, path);
  return true;
}

class ImageStorage final : public Storage {
 public:
  ImageStorage(std::unique_ptr<File> file, uint64_t memory_bytes, std::string path, bool read_only)
      : file_(std::move(file)), memory_bytes_(memory_bytes), path_(std::move(path)), read_only_(read_only) {}

  bool Begin(LiveState &state) override {
    if (!file_->Lock()) return false;
    uint8_t block[kStateSize];
    if (!file_->ReadAt(kStateAt, block, kStateSize)) {
      file_->Unlock();
      return false;
    }
    DecodeState(block, state);
    return true;
  }
  bool End(const LiveState &state, bool changed) override {
    bool written = true;
    if (changed) {
      uint8_t block[kStateSize];
      EncodeState(state, block);
      written = Writable() && file_->WriteAt(kStateAt, block, kStateSize);
    }
    file_->Unlock();
    return written;
  }
  bool Read(uint64_t at, uint32_t length, uint8_t *data) override {
    return length == 0 || file_->ReadAt(kHeaderSize + at, data, length);
  }
  bool Write(uint64_t at, uint32_t length, const uint8_t *data) override {
    return length == 0 || (Writable() && file_->WriteAt(kHeaderSize + at, data, length));
  }
  bool Erase(uint64_t at, uint64_t length) override { return Writable() && file_->EraseAt(kHeaderSize + at, length); }
  bool ResetAll(const LiveState &) override { return Writable() && file_->EraseAt(kHeaderSize, memory_bytes_); }

 private:
  // A read-only image answers every change with a storage failure, and says why once.
  bool Writable() {
    if (!read_only_) return true;
    if (!refusal_reported_) {
      std::fprintf(stderr, "hwlink32: %s is open read-only: the board refuses every change (status 0x07)\n",
                   path_.c_str());
      refusal_reported_ = true;
    }
    return false;
  }

  std::unique_ptr<File> file_;
  uint64_t memory_bytes_;
  std::string path_;
  bool read_only_;
  bool refusal_reported_ = false;
};

// An empty file at `path`, when a new image is asked for, is one that its maker created for the
// image (klia's tour makes the file of its temporary image exclusively, so that nobody can have
// put a file or a link of their own under that name first): the new image is written into it,
// under the file's lock, so that of two processes that find it empty only the first fills it.
// A file with anything in it is left as it is, and one that cannot be opened is left to the
// open that follows to say why.
bool FillEmptyImage(const std::string &path, const VBoardGeometry &geometry, std::string &error) {
  File file;
  uint64_t size = 0;
  if (!file.Open(path, false) || !file.Size(size) || size != 0) return true;
  if (!file.Lock()) return true;
  bool filled = true;
  if (file.Size(size) && size == 0) {
    if (!GeometryUsable(geometry)) {
      error = "unusable geometry for a new image";
      filled = false;
    } else if (!FillNewImage(file, geometry)) {
      error = "cannot write a new image for " + path + ": " + SystemError();
      filled = false;
    }
  }
  file.Unlock();
  return filled;
}

}  // namespace

std::unique_ptr<Storage> OpenImageStorage(const std::string &path, const VBoardGeometry &create_geometry,
                                          VBoardGeometry &geometry, std::string &error, bool read_only, bool create) {
  if (path.empty()) {
    error = "no image file named";
    return nullptr;
  }
  if (!FileExists(path)) {
    if (read_only || !create) {
      error = "cannot open " + path + ": no such image";
      return nullptr;
    }
    if (!GeometryUsable(create_geometry)) {
      error = "unusable geometry for a new image";
      return nullptr;
    }
    if (!CreateImage(path, create_geometry, error)) return nullptr;
  } else if (create && !read_only && !FillEmptyImage(path, create_geometry, error)) {
    return nullptr;
  }
  auto file = std::make_unique<File>();
  // An image the process may not write is still served, read-only.
  if (!file->Open(path, read_only)) {
    if (read_only || !ReadOnlyDenial() || !file->Open(path, true)) {
      error = "cannot open " + path + ": " + SystemError();
      return nullptr;
    }
    read_only = true;
  }
  uint8_t header[kStateAt];
  uint64_t size = 0;
  if (!file->ReadAt(0, header, sizeof header) || std::memcmp(header, kImageMagic, sizeof kImageMagic) != 0 ||
      get_le32(header + 8) != kFormatVersion || get_le32(header + 12) != kHeaderSize) {
    error = path + " is not a board image";
    return nullptr;
  }
  DecodeGeometry(header + kGeometryAt, geometry);
  const uint64_t memory = (static_cast<uint64_t>(geometry.page_count) + 1) * geometry.page_size;
  if (!GeometryUsable(geometry) || !file->Size(size) || size < kHeaderSize + memory) {
    error = path + " is a damaged board image";
    return nullptr;
  }
  return std::make_unique<ImageStorage>(std::move(file), memory, path, read_only);
}

}  // namespace vboard
