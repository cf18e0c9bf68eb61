/*
 * Builds and checks virtual-board geometries. The standard layout derives the log's first page and
 * the last page number from the user, data and log page counts. ParseGeometry reads
 * comma-separated key=value overrides, feeds them to that builder, then sets the fields the
 * builder does not derive.
 */
#include "board_geometry.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vboard {

uint64_t MemoryBytes(const VBoardGeometry &geometry) {
  // Pages run 0 through page_count. The default (log at 8+32+200 = 240, last page 255, 256-byte
  // pages) needs 256*256 = 65536 bytes.
  return (static_cast<uint64_t>(geometry.page_count) + 1) * geometry.page_size;
}

bool GeometryUsable(const VBoardGeometry &geometry) {
  return geometry.page_size != 0 && MemoryBytes(geometry) <= kMaxMemoryBytes;
}

void MakeStandardGeometry(uint16_t user_count, uint16_t data_page_count, uint16_t log_page_count, uint16_t page_size,
                          VBoardGeometry &geometry) {
  geometry = VBoardGeometry{};
  geometry.version = 0x123;
  geometry.user_count = user_count;
  geometry.data_page_count = data_page_count;
  const uint32_t log_first = 8u + user_count + data_page_count;
  const uint32_t last_page = log_first + log_page_count - 1;  // at least 7
  geometry.log_first_page = static_cast<uint16_t>(log_first);
  geometry.log_page_count = log_page_count;
  // A last page above 0xFFFF is clamped, so page_count then stops short of the log's end.
  geometry.page_count = static_cast<uint16_t>(last_page > 0xFFFF ? 0xFFFF : last_page);
  geometry.page_size = page_size;
  geometry.device_count = 4;
  geometry.reserved = 0;
  geometry.ext_info = 0;
}

void DefaultGeometry(VBoardGeometry &geometry) { MakeStandardGeometry(32, 200, 16, 256, geometry); }

bool ParseGeometry(const char *text, VBoardGeometry &geometry) {
  unsigned long users = 32, data = 200, log = 16, page = 256, version = 0x123, devices = 4, ext = 0;
  struct Key {
    const char *name;
    unsigned long *value;
    unsigned long max;
  } keys[] = {{"users", &users, 0xFFFF},  {"data", &data, 0xFFFF},       {"log", &log, 0xFFFF},
              {"page", &page, 0xFFFF},    {"version", &version, 0xFFFF}, {"devices", &devices, 0xFF},
              {"ext", &ext, 0xFFFFFFFFul}};
  const char *p = text;
  while (*p != '\0') {
    const char *equals = std::strchr(p, '=');
    if (equals == nullptr) return false;
    const std::string name(p, equals);
    char *end = nullptr;
    const unsigned long value = std::strtoul(equals + 1, &end, 0);
    // A value with no digits, or followed by anything but a comma or the end, rejects the whole
    // text.
    if (end == equals + 1 || (*end != ',' && *end != '\0')) return false;
    bool known = false;
    for (Key &key : keys) {
      if (name == key.name) {
        // Values over a key's maximum are refused rather than cut by the casts below; a key given
        // twice keeps its last value.
        if (value > key.max) return false;
        *key.value = value;
        known = true;
      }
    }
    if (!known) return false;
    // A trailing comma is accepted, and an empty text keeps every default.
    p = *end == ',' ? end + 1 : end;
  }
  MakeStandardGeometry(static_cast<uint16_t>(users), static_cast<uint16_t>(data), static_cast<uint16_t>(log),
                       static_cast<uint16_t>(page), geometry);
  geometry.version = static_cast<uint16_t>(version);
  geometry.device_count = static_cast<uint8_t>(devices);
  geometry.ext_info = static_cast<uint32_t>(ext);
  return true;
}

}  // namespace vboard
