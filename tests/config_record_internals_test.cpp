// The configuration record's check bytes and byte comparison, the library's own routines
// (native test program only; the record itself is tested through the exports in
// config_record_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "interface/config_record.h"
#include "reference_crc8.h"

namespace mviahlp::testing {
namespace {

// Deterministic test bytes: byte i is seed XOR (i * 29) cut to eight bits, so seed 3 gives 3 at i
// = 0 and 3 ^ 29 = 30 (0x1E) at i = 1.
Bytes Filler(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 29));
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Check bytes

TEST(OneWireCrc8, MatchesTheCheckValueAndAReference) {
  const std::string digits = "123456789";
  // "123456789" is the usual CRC check input, and 0xA1 is the expected result for it.
  EXPECT_EQ(OneWireCrc8(reinterpret_cast<const uint8_t *>(digits.data()), digits.size()), 0xA1);
  // Eight 0xFF bytes, what erased board memory holds.
  const Bytes erased(8, 0xFF);
  EXPECT_EQ(OneWireCrc8(erased.data(), erased.size()), 0xC9);
  // Lengths 1 + seed % 13 run from 1 to 13, so each length from 1 to 13 is compared with the
  // reference routine.
  for (uint8_t seed = 0; seed < 40; ++seed) {
    const Bytes data = Filler(1 + seed % 13, seed);
    EXPECT_EQ(OneWireCrc8(data.data(), data.size()), ReferenceCrc8(data, data.size())) << int(seed);
  }
}

// A difference at either end must be found, so every byte up to the length is compared.
TEST(AllBytesEqual, ComparesEveryByte) {
  const Bytes zeros(12, 0x00);
  Bytes last_differs(12, 0x00);
  last_differs[11] = 1;
  Bytes first_differs(12, 0x00);
  first_differs[0] = 1;
  EXPECT_TRUE(AllBytesEqual(zeros.data(), 12, 0x00));
  EXPECT_FALSE(AllBytesEqual(zeros.data(), 12, 0xFF));
  EXPECT_FALSE(AllBytesEqual(last_differs.data(), 12, 0x00));
  EXPECT_FALSE(AllBytesEqual(first_differs.data(), 12, 0x00));
  // With length 1 only byte 0, here 0x01, is compared, so the 1 at index 11 is never reached.
  EXPECT_TRUE(AllBytesEqual(first_differs.data(), 1, 0x01));
  EXPECT_EQ(last_differs[11], 1) << "the buffer is not changed";
}

}  // namespace
}  // namespace mviahlp::testing
