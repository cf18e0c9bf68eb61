// KLIAGetInfo: the board's information block turned into the caller's InfoRecord, field by
// field, the check word, the state class, the sizes, old boards, and the error state a call
// leaves (what a failed read leaves of the library's picture of the board: info_internals_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_fixture.h"
#include "info_fixture.h"
#include "library_view.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The record is filled with 0xAB-free zeros by the export first, so every byte the driver skips
// reads 0; the area sizes fit 16 bits here, which is why all three 32-bit size fields stay 0.
TEST_F(InfoTest, FillsEveryFieldOfTheRecord) {
  Read(TypicalInfo());
  ASSERT_EQ(result, 1u);
  EXPECT_THAT(Bytes(record, record + 11),
              ElementsAre(0x0A, 0x80, 0xAA, 0xAA, 0xAE, 0xE0, 0xA4, 0x2D, 0x41, 0x56, 0x52));
  // U32 and U16 read little-endian, so the first four bytes above give 0xAAAA800A.
  EXPECT_EQ(U32(record, 0), 0xAAAA800Au);
  EXPECT_EQ(U32(record, 4), 0x2DA4E0AEu);
  EXPECT_EQ(U16(record, 8), 0x5641);
  EXPECT_THAT(Bytes(record + 11, record + 21), ::testing::Each(0)) << "not written, zeroed by the export";
  EXPECT_EQ(U16(record, KLIA_INFO_CHECK_WORD), 0x1234);
  EXPECT_EQ(record[KLIA_INFO_STATE_CLASS], 2);
  EXPECT_EQ(U16(record, KLIA_INFO_CURRENT_USER), 0);
  EXPECT_EQ(U16(record, KLIA_INFO_USER_COUNT), 10);
  EXPECT_EQ(U16(record, 28), 0);
  EXPECT_EQ(record[30], 0xFF);
  EXPECT_EQ(record[KLIA_INFO_DEVICES], 3);
  EXPECT_EQ(U16(record, KLIA_INFO_DATA_AREA_SIZE), 25600);
  EXPECT_EQ(U16(record, 34), 128);
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_AREA_SIZE), 2048);
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_USED), 2048) << "no log position: the log area's size";
  EXPECT_EQ(U16(record, KLIA_INFO_EXT_LOW), 0x3C);
  EXPECT_EQ(U16(record, KLIA_INFO_VERSION), 0x123);
  EXPECT_EQ(U32(record, KLIA_INFO_DATA_AREA_SIZE_EX), 0u);
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_AREA_SIZE_EX), 0u);
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_USED_EX), 0u);
  EXPECT_EQ(U16(record, KLIA_INFO_EXT_HIGH), 0x5A);
  EXPECT_THAT(ViewCacheLength(), IfSeen(256));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0, 0}));
}

// Each call sends command 16 once and then reads the check word twice with identical command-21
// arguments; any change in the count or order of exchanges fails here.
TEST_F(InfoTest, OneCallIsCommand16ThenTwoReadsOfTheCheckWord) {
  Read(TypicalInfo());
  EXPECT_THAT(BoardTrace(),
              ElementsAre(IsCommand(16, {}), IsCommand(21, {3, 0, 0, 0, 4, 0}), IsCommand(21, {3, 0, 0, 0, 4, 0})));
}

// page3 holds two little-endian words: in every case here a check word is accepted only when the
// second word equals the first XOR 0xAA55 (0x1234 ^ 0xAA55 = 0xB861, 0xFFFF ^ 0xAA55 = 0x55AA).
struct CheckWordCase {
  const char *name;
  Bytes page3;
  uint16_t check_word;
};

// A pair that does not match gives 0, so 0xFFFF can come back as a real check word, unlike the
// unreadable page below.
TEST_F(InfoTest, CheckWordIsTheValueWhoseComplementMatches) {
  const CheckWordCase cases[] = {
      {"valid", {0x34, 0x12, 0x61, 0xB8}, 0x1234},
      {"erased", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"zeroed", {0x00, 0x00, 0x00, 0x00}, 0},
      {"value 0xFFFF", {0xFF, 0xFF, 0xAA, 0x55}, 0xFFFF},
      {"complement off by one bit", {0x34, 0x12, 0x61, 0xB9}, 0},
  };
  for (const CheckWordCase &c : cases) {
    SCOPED_TRACE(c.name);
    Read(TypicalInfo(), c.page3);
    ASSERT_EQ(result, 1u);
    EXPECT_EQ(U16(record, KLIA_INFO_CHECK_WORD), c.check_word);
  }
}

// The board is built by hand so that the command-21 fault is in place between KLIADriverPresent
// and KLIAGetInfo; the failed page read sets neither LastError nor the status, and the call still
// returns 1.
TEST_F(InfoTest, AnUnreadableCheckWordShowsAsFFFFAndTheCallStillSucceeds) {
  ResetLibraryState();
  ASSERT_TRUE(VBoardCreateRaw(TypicalInfo().bytes, 256, 256));
  ASSERT_EQ(KLIADriverPresent(), 1u);
  VBoardFault fault{};
  fault.command = 21;
  fault.status = 7;
  VBoardAddFault(&fault);
  EXPECT_EQ(KLIAGetInfo(record), 1u);
  EXPECT_EQ(U16(record, KLIA_INFO_CHECK_WORD), 0xFFFF);
  EXPECT_EQ(record[KLIA_INFO_STATE_CLASS], 2) << "an unreadable page is not 0: the class follows State";
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0, 0}));
}

// Byte 25 is the board's state: with a matching check word states 0, 3 and 4 pass through and 5
// and 7 become 1; erased or zeroed pages give 1 whatever the state.
TEST_F(InfoTest, StateClassFollowsTheBoardOnlyWithACheckWord) {
  struct Case {
    uint8_t state;
    Bytes page3;
    uint8_t state_class;
  } cases[] = {
      {0, {0x34, 0x12, 0x61, 0xB8}, 0}, {3, {0x34, 0x12, 0x61, 0xB8}, 3}, {4, {0x34, 0x12, 0x61, 0xB8}, 4},
      {5, {0x34, 0x12, 0x61, 0xB8}, 1}, {7, {0x34, 0x12, 0x61, 0xB8}, 1}, {4, {0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {2, {0x00, 0x00, 0x00, 0x00}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << int(c.state));
    Read(TypicalInfo().Set8(25, c.state), c.page3);
    EXPECT_EQ(record[KLIA_INFO_STATE_CLASS], c.state_class);
  }
}

// Only bit 0 of byte 32 counts: 0xFE sets every other bit and still leaves bit 15 clear.
TEST_F(InfoTest, CurrentUserCarriesTheFlagInBit15) {
  Read(TypicalInfo().Set16(28, 5).Set8(32, 0x01));
  EXPECT_EQ(U16(record, KLIA_INFO_CURRENT_USER), 0x8005);
  Read(TypicalInfo().Set16(28, 5).Set8(32, 0xFE));
  EXPECT_EQ(U16(record, KLIA_INFO_CURRENT_USER), 0x0005);
}

// short_form is the expected 16-bit field and long_form the 32-bit one; at most one of them is
// non-zero.
struct SizeCase {
  uint16_t pages;
  uint16_t page_size;
  uint16_t short_form;
  uint32_t long_form;
};

class SizePairTest : public InfoTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizePairTest, DataAndLogAreaSizesUseExactlyOneOfTheirTwoFields) {
  const SizeCase c = GetParam();
  // Offsets 41 and 39 get the same page count, so data and log areas have one size and all three
  // pairs take the same form.
  Read(TypicalInfo().Set16(41, c.pages).Set16(39, c.pages).Set16(49, c.page_size));
  EXPECT_EQ(U16(record, KLIA_INFO_DATA_AREA_SIZE), c.short_form);
  EXPECT_EQ(U32(record, KLIA_INFO_DATA_AREA_SIZE_EX), c.long_form);
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_AREA_SIZE), c.short_form);
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_AREA_SIZE_EX), c.long_form);
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_USED), c.short_form);
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_USED_EX), c.long_form);
}

// The 16-bit field ends at 65520, not 65535: 65521 and 255 x 257 = 65535 both move to the 32-bit
// field. 65535 x 65535 = 0xFFFE0001 wraps to -131071 in 32 signed bits, whose low 16 bits are 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizePairTest,
    ::testing::Values(SizeCase{100, 256, 25600, 0}, SizeCase{300, 256, 0, 76800}, SizeCase{65520, 1, 65520, 0},
                      SizeCase{65521, 1, 0, 65521}, SizeCase{255, 257, 0, 65535}, SizeCase{0, 256, 0, 0},
                      // 65535 x 65535 leaves the signed range: a negative size, reported in 16 bits.
                      SizeCase{65535, 65535, 1, 0}),
    [](const ::testing::TestParamInfo<SizeCase> &info) {
      // Gives names such as Pages100Of256.
      return "Pages" + std::to_string(info.param.pages) + "Of" + std::to_string(info.param.page_size);
    });

TEST_F(InfoTest, LogUsageComesFromTheLogPosition) {
  // Two pages and 10 bytes into the log.
  Read(TypicalInfo().Set16(33, 118 + 2).Set16(35, 10));
  // The log starts at page 118 in TypicalInfo: page 120 at offset 10 is 2 x 256 + 10 = 522 bytes
  // used.
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_USED), 522);
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_USED_EX), 0u);
  // A position below the log's first page is a negative size, reported in the 16-bit field.
  Read(TypicalInfo().Set16(33, 117).Set16(35, 0));
  // Page 117 is one page before the log: -1 x 256 = -256, stored as 0xFF00.
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_USED), static_cast<uint16_t>(-256));
  EXPECT_EQ(U32(record, KLIA_INFO_LOG_USED_EX), 0u);
  // LogPage 0xFFFF means no position whatever the offset.
  Read(TypicalInfo().Set16(33, 0xFFFF).Set16(35, 0));
  EXPECT_EQ(U16(record, KLIA_INFO_LOG_USED), 2048);
}

// At version 0x122 the 512-byte page size does not reach the cache, and the device count and
// ExtHigh are left to the export's zeroes; 0x123 brings both in.
TEST_F(InfoTest, BoardsBeforeVersion123KeepTheDriversOwnDeviceCountAndA256ByteCache) {
  Read(TypicalInfo().Set16(0, 0x122).Set16(49, 512));
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(record[KLIA_INFO_DEVICES], 0);
  EXPECT_EQ(U16(record, KLIA_INFO_EXT_HIGH), 0);
  EXPECT_EQ(U16(record, KLIA_INFO_VERSION), 0x122);
  EXPECT_THAT(ViewCacheLength(), IfSeen(256));

  Read(TypicalInfo().Set16(0, 0x123).Set16(49, 512));
  EXPECT_EQ(record[KLIA_INFO_DEVICES], 3);
  EXPECT_THAT(ViewCacheLength(), IfSeen(512));
}

// Device status 9 survives a successful call while LastError and the status go to 0.
TEST_F(InfoTest, ASuccessfulCallStoresStatusZeroWithoutClearingDeviceStatus) {
  Read(TypicalInfo());
  LeaveErrorState(7507, 9);
  EXPECT_EQ(KLIAGetInfo(record), 1u);
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0, 9}));
}

// Against the default virtual board, as a caller sees it.
TEST_F(BoardTest, AFreshBoardIsPresentAndReportsItsGeometry) {
  // The geometry is 32 users, 200 data pages, 16 log pages and 256-byte pages, as the sizes below
  // are checked.
  NewBoard(Geometry(32, 200, 16, 256));
  ASSERT_EQ(KLIADriverPresent(), 1u);
  uint8_t info[KLIA_INFO_RECORD_SIZE];
  ASSERT_EQ(KLIAGetInfo(info), 1u);
  EXPECT_THAT(Bytes(info, info + 11), ElementsAre(0x0A, 0x80, 0xAA, 0xAA, 0xAE, 0xE0, 0xA4, 0x2D, 0x41, 0x56, 0x52));
  EXPECT_EQ(U16(info, KLIA_INFO_USER_COUNT), 32);
  EXPECT_EQ(U16(info, KLIA_INFO_DATA_AREA_SIZE), 200 * 256);
  EXPECT_EQ(U32(info, KLIA_INFO_DATA_AREA_SIZE_EX), 0u);
  EXPECT_EQ(U16(info, KLIA_INFO_LOG_AREA_SIZE), 16 * 256);
  EXPECT_EQ(U16(info, KLIA_INFO_CHECK_WORD), 0) << "erased memory holds no check word";
  // No matching check word, so the class is 1 whatever the fresh board's state.
  EXPECT_EQ(info[KLIA_INFO_STATE_CLASS], 1);
  EXPECT_EQ(U16(info, KLIA_INFO_VERSION), 0x123);
}

}  // namespace
}  // namespace mviahlp::testing
