// KLIAGetInfo below its export: the driver operation's own record writes, and what a failed
// information read leaves of the library's picture of the board. These read the library's own
// variables and call its driver operation, so they run in the native test program only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "driver/board_info.h"
#include "driver/info.h"
#include "driver/operations.h"
#include "driver/page_cache.h"
#include "info_fixture.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

// The driver operation itself, on a board before version 0x123, leaves bytes 56-57 (and the
// other unwritten bytes) alone; the export zeroes the record first.
TEST_F(InfoTest, BoardsBeforeVersion123LeaveTheUnwrittenBytesOfTheDriversRecordAlone) {
  Read(TypicalInfo().Set16(0, 0x122).Set16(49, 512));
  EXPECT_EQ(result, 1u);

  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(driver::KLIAGetInfo(record), 1u);
  EXPECT_EQ(record[56], 0xAB);
  EXPECT_EQ(record[57], 0xAB);
  EXPECT_EQ(record[11], 0xAB);
  EXPECT_EQ(record[28], 0xAB);
}

// Both ways a command 16 fails may leave bytes in the incoming buffer: a failing transport
// call and a board answering a status. Neither reaches BoardInfo, CacheLength or the record.
TEST_F(InfoTest, AFailedInformationReadKeepsTheLastGoodPictureOfTheBoard) {
  Read(TypicalInfo());
  ASSERT_EQ(result, 1u);
  const BoardInfoRecord before = BoardInfo;
  const uint16_t cache_length = PageCache.CacheLength;

  const struct {
    const char *failure;
    bool transport_fails;
    uint8_t status;
  } kFailures[] = {{"transport failure scribbling the incoming bytes", true, KLIA_STATUS_TRANSPORT_FAILED},
                   {"board status 0x42 with scribbled incoming bytes", false, 0x42}};
  VBoardFault fault{};
  for (const auto &failure : kFailures) {
    SCOPED_TRACE(failure.failure);
    fault = {};
    fault.command = 16;
    fault.transport_fails = failure.transport_fails ? 1 : 0;
    fault.status = failure.transport_fails ? 0 : failure.status;
    fault.scribble = 1;
    VBoardAddFault(&fault);
    std::memset(record, 0xAB, sizeof record);
    EXPECT_EQ(driver::KLIAGetInfo(record), 0u);
    EXPECT_THAT(record, ::testing::Each(0xAB)) << "the record is untouched";
    EXPECT_EQ(GetErrorState(), (ErrorState{0, failure.status, failure.status}));
    EXPECT_EQ(std::memcmp(&BoardInfo, &before, sizeof before), 0) << "scribbled bytes never reach BoardInfo";
    EXPECT_EQ(PageCache.CacheLength, cache_length);
    VBoardClearFaults();
  }

  fault = {};
  fault.command = 16;
  fault.status = 0x42;
  VBoardAddFault(&fault);
  EXPECT_EQ(KLIAGetInfo(record), 0u);
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0x42, 0x42}));
}

}  // namespace
}  // namespace mviahlp::testing
