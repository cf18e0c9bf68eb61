// The access sequence that an IA result of kind 255 sets up: the bytes the driver's own
// routine sends per device. The routine and the device count are the library's own, not an
// export, so these tests run in the native test program only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "driver/board_info.h"
#include "driver/operations.h"
#include "library_view.h"
#include "mviahlp.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<TraceEntry> Trace() { return BoardTrace(); }

Bytes IaRecord() {
  Bytes record(KLIA_USER_RECORD_SIZE);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0x10 + i);
  return record;
}

using BoardServices = BoardTest;

Bytes AccessSequence() {
  std::vector<uint8_t> bytes;
  for (const TraceEntry &sent : Trace()) {
    EXPECT_EQ(sent.command, 6);
    EXPECT_EQ(sent.param.size(), 1u);
    if (sent.param.size() == 1) bytes.push_back(sent.param[0]);
  }
  return bytes;
}

// Kind 255 hands the record's access word to the driver without a command; the access
// sequence then sends one byte per device.
TEST_F(BoardServices, IaResultKind255SetsTheAccessSequence) {
  Bytes record = IaRecord();
  record[KLIA_USER_ACCESS_WORD] = 0x05;
  record[KLIA_USER_ACCESS_WORD + 1] = 1;
  LeaveErrorState(7507, 9);
  EXPECT_EQ(KLIASetIaResult(255, record.data()) & 0xFF, 1u);
  EXPECT_THAT(Trace(), IsEmpty());
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0, 0}));

  DeviceCount = 3;
  LeaveErrorState(7507, 9);
  EXPECT_EQ(driver::KLIASetupAccessToDevices(), 0u);
  EXPECT_THAT(AccessSequence(), ElementsAre(0x40, 0x01, 0xC2));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 7507, 9}));

  // The settings last: a second run sends the same bytes.
  VBoardTraceClear();
  driver::KLIASetupAccessToDevices();
  EXPECT_THAT(AccessSequence(), ElementsAre(0x40, 0x01, 0xC2));
}

TEST_F(BoardServices, AccessSequenceWithoutClosingAndBeyondEightDevices) {
  Bytes record = IaRecord();
  record[KLIA_USER_ACCESS_WORD] = 0x81;
  record[KLIA_USER_ACCESS_WORD + 1] = 0;
  ASSERT_EQ(KLIASetIaResult(255, record.data()) & 0xFF, 1u);
  DeviceCount = 10;
  driver::KLIASetupAccessToDevices();
  // Only devices 0-7 have a bit in the mask; no closing bit on the last byte.
  EXPECT_THAT(AccessSequence(), ElementsAre(0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x47, 0x08, 0x09));
}

TEST_F(BoardServices, AccessSequenceWithoutDevicesSendsNothing) {
  Bytes record = IaRecord();
  record[KLIA_USER_ACCESS_WORD] = 0xFF;
  record[KLIA_USER_ACCESS_WORD + 1] = 1;
  ASSERT_EQ(KLIASetIaResult(255, record.data()) & 0xFF, 1u);
  ASSERT_EQ(DeviceCount, 0);
  EXPECT_EQ(driver::KLIASetupAccessToDevices(), 0u);
  EXPECT_THAT(Trace(), IsEmpty());
}

TEST_F(BoardServices, AccessSettingsStartEmptyAfterALibraryReset) {
  Bytes record = IaRecord();
  record[KLIA_USER_ACCESS_WORD] = 0xFF;
  record[KLIA_USER_ACCESS_WORD + 1] = 1;
  ASSERT_EQ(KLIASetIaResult(255, record.data()) & 0xFF, 1u);
  NewBoard(Geometry());
  ASSERT_TRUE(Bind());
  DeviceCount = 3;
  driver::KLIASetupAccessToDevices();
  EXPECT_THAT(AccessSequence(), ElementsAre(0x00, 0x01, 0x02));
}

// A refusal does not stop the sequence; the result is the status of the last device's byte.
TEST_F(BoardServices, AccessSequenceGoesOnAfterARefusal) {
  DeviceCount = 3;
  VBoardFault fault{};
  fault.nth = 2;
  fault.command = 6;
  fault.status = 0x21;
  fault.times = 1;
  VBoardAddFault(&fault);
  EXPECT_EQ(driver::KLIASetupAccessToDevices(), 0u);
  EXPECT_EQ(AccessSequence().size(), 3u);

  VBoardTraceClear();
  fault.nth = 3;
  VBoardAddFault(&fault);
  EXPECT_EQ(driver::KLIASetupAccessToDevices(), 0x21u);
  EXPECT_EQ(AccessSequence().size(), 3u);
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 0, 0}));
}

}  // namespace
}  // namespace mviahlp::testing
