// A virtual board's geometry: which geometries are usable, the standard ones, and the text of
// HWLINK_VBOARD_GEOMETRY.
#pragma once

#include <cstdint>

#include "vboard.h"

namespace vboard {

inline constexpr uint64_t kMaxMemoryBytes = 64ull << 20;

// The bytes of a geometry's memory: pages 0..page_count.
uint64_t MemoryBytes(const VBoardGeometry &geometry);
// A geometry is usable when its memory (pages 0..page_count) fits in kMaxMemoryBytes.
bool GeometryUsable(const VBoardGeometry &geometry);
void MakeStandardGeometry(uint16_t user_count, uint16_t data_page_count, uint16_t log_page_count, uint16_t page_size,
                          VBoardGeometry &geometry);
void DefaultGeometry(VBoardGeometry &geometry);
// "users=32,data=200,log=16,page=256,version=0x123,devices=4,ext=0": missing keys keep the
// default; false on a malformed text or an unknown key.
bool ParseGeometry(const char *text, VBoardGeometry &geometry);

}  // namespace vboard
