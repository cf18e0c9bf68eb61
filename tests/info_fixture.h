// KLIAGetInfo's tests: board information blocks written out by hand and a fixture that serves
// one and reads the caller's InfoRecord.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "board_fixture.h"
#include "interface/library_state.h"

namespace mviahlp::testing {

inline uint16_t U16(const uint8_t *record, int offset) {
  return static_cast<uint16_t>(record[offset] | record[offset + 1] << 8);
}
inline uint32_t U32(const uint8_t *record, int offset) {
  return U16(record, offset) | static_cast<uint32_t>(U16(record, offset + 2)) << 16;
}

// A board information block written out by hand, at the board's documented offsets.
struct RawInfo {
  uint8_t bytes[51] = {};
  RawInfo &Set16(int offset, uint16_t v) {
    bytes[offset] = static_cast<uint8_t>(v);
    bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  RawInfo &Set8(int offset, uint8_t v) {
    bytes[offset] = v;
    return *this;
  }
  RawInfo &Set32(int offset, uint32_t v) {
    Set16(offset, static_cast<uint16_t>(v));
    return Set16(offset + 2, static_cast<uint16_t>(v >> 16));
  }
};

// version 0x123, 10 users, 256-byte pages, 100 data pages, log 8 pages from page 118.
inline RawInfo TypicalInfo() {
  RawInfo info;
  info.Set16(0, 0x123).Set16(16, 10).Set16(18, 125).Set8(25, 2).Set16(28, 0).Set16(33, 0xFFFF).Set16(35, 0x00FF);
  info.Set16(37, 118).Set16(39, 8).Set16(41, 100).Set32(44, 0x00005A3C).Set8(48, 3).Set16(49, 256);
  return info;
}

class InfoTest : public BoardTest {
 protected:
  void SetUp() override {}

  // Serves `info` from a raw board with `page3` in page 3, binds, and reads the record.
  void Read(const RawInfo &info, const Bytes &page3 = {0x34, 0x12, 0x61, 0xB8}) {
    ResetLibraryState();
    ASSERT_TRUE(VBoardCreateRaw(info.bytes, 256, 256));
    ASSERT_TRUE(VBoardPoke(3, 0, static_cast<uint32_t>(page3.size()), page3.data()));
    ASSERT_EQ(KLIADriverPresent(), 1u);
    VBoardTraceClear();
    std::memset(record, 0xAB, sizeof record);
    result = KLIAGetInfo(record);
  }

  uint8_t record[KLIA_INFO_RECORD_SIZE];
  uint32_t result = 0;
};

}  // namespace mviahlp::testing
