// The configuration record and the hardware step: their stored bytes, their check bytes, what
// a read makes of stored bytes, and what a failing board or an unbound library gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "interface/library_state.h"
#include "library_view.h"
#include "reference_crc8.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The record's 12 stored bytes start at offset 0 of this page; the page after it is checked to
// stay untouched.
constexpr uint16_t kConfigPage = 1;  // data area 0
constexpr uint16_t kHwStepPage = 0;  // data area 5

// A stored record with both check bytes made right by the reference CRC.
Bytes WithCheckBytes(Bytes stored) {
  // Byte 8 checks bytes 0-7 and byte 11 checks bytes 0-10. Byte 8 must be set first because byte
  // 11's range includes it.
  stored[8] = ReferenceCrc8(stored, 8);
  stored[11] = ReferenceCrc8(stored, 11);
  return stored;
}

// A 14-byte record. In both worked examples stored byte 0 is record byte 0 inverted (0x12 → 0xED
// here, 0x00 → 0xFF in the all-zero case).
const Bytes kExampleRecord = {0x12, 0x01, 0x1E, 0xFF, 0x07, 0x01, 0x00, 0x01, 0x00, 0x34, 0x12, 0x01, 0x02, 0x99};
const Bytes kExampleStored = {0xED, 0x03, 0x1E, 0xFF, 0x07, 0xF5, 0x34, 0x12, 0xC0, 0x02, 0x99, 0x1C};
// This differs from kExampleRecord only at byte 3, where the written 0xFF reads back as 0x14 (20).
const Bytes kExampleReadBack = {0x12, 0x01, 0x1E, 0x14, 0x07, 0x01, 0x00, 0x01, 0x00, 0x34, 0x12, 0x01, 0x02, 0x99};

Bytes Filler(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 29));
  return bytes;
}

// Only the low byte of the returned value carries the result, and any nonzero value counts as
// success.
bool WriteConfig(const Bytes &record) { return (KLIAWriteConfigData(record.data()) & 0xFF) != 0; }

struct ReadOutcome {
  bool ok;
  Bytes record;
};
ReadOutcome ReadConfig() {
  // The 0xAA fill shows whether the export wrote into the buffer; a refused read must leave all of
  // it 0xAA.
  Bytes record(KLIA_CONFIG_RECORD_SIZE, 0xAA);
  const bool ok = (KLIAReadConfigData(record.data()) & 0xFF) != 0;
  return {ok, record};
}

class ConfigRecordTest : public BoardTest {};

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(ConfigRecordTest, TheWorkedExampleIsStoredAsTwelveBytesAndReadsBack) {
  // Both pages are filled with a pattern, so the checks below can prove that only the first 12
  // bytes of the first page change.
  const Bytes before = Filler(512, 0x3C);
  PokeBoard(kConfigPage, 0, Bytes(before.begin(), before.begin() + 256));
  PokeBoard(kConfigPage + 1, 0, Bytes(before.begin() + 256, before.end()));

  EXPECT_TRUE(WriteConfig(kExampleRecord));
  // The write loads the whole page and writes it back inside the same call, so the record is on
  // the board when the export returns.
  EXPECT_THAT(BoardTrace(), ElementsAre(IsReadMemory(kConfigPage, 0, 256), IsWriteMemory(kConfigPage, 0, 256)));
  EXPECT_EQ(PeekBoard(kConfigPage, 0, 12), kExampleStored);
  EXPECT_EQ(PeekBoard(kConfigPage, 12, 244), Bytes(before.begin() + 12, before.begin() + 256));
  EXPECT_EQ(PeekBoard(kConfigPage + 1, 0, 256), Bytes(before.begin() + 256, before.end()));

  // The flag is preset to 0 so the read is seen to set it; stored byte 9 of the example is 0x02,
  // which has bit 1 set.
  PresetConfigFlag(0);
  const ReadOutcome read = ReadConfig();
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.record, kExampleReadBack);
  EXPECT_THAT(ViewConfigFlag(), IfSeen(1));
}

TEST_F(ConfigRecordTest, AnAllZeroRecordIsStoredNotAllZeroAndReadsBackAsZeros) {
  EXPECT_TRUE(WriteConfig(Bytes(KLIA_CONFIG_RECORD_SIZE, 0x00)));
  // Zero input still gives nonzero stored bytes: byte 0 is inverted, byte 5 gets its upper four
  // bits set, and byte 8 carries the header check 0x50.
  EXPECT_EQ(PeekBoard(kConfigPage, 0, 12),
            (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00}));
  const ReadOutcome read = ReadConfig();
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.record, Bytes(KLIA_CONFIG_RECORD_SIZE, 0x00));
  EXPECT_THAT(ViewConfigFlag(), IfSeen(0));
}

// Flags come back as 0 or 1, a Byte2 or Byte3 of 255 as 20; everything else unchanged.
TEST_F(ConfigRecordTest, RecordsReadBackAsWritten) {
  // Bytes 1, 5, 6, 7, 8 and 11 are flags, and any nonzero value comes back as 1. In the first case
  // every 0xFF flag reads back as 0x01, and bytes 2 and 3 read back as 0x14.
  const struct {
    Bytes written;
    Bytes read_back;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0x01, 0x14, 0x14, 0xFF, 0x01, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0x01, 0xFF, 0xFF}},
      {{0x00, 0x02, 0xFE, 0x00, 0x80, 0x00, 0x40, 0x00, 0x07, 0xCD, 0xAB, 0x00, 0xFD, 0x01},
       {0x00, 0x01, 0xFE, 0x00, 0x80, 0x00, 0x01, 0x00, 0x01, 0xCD, 0xAB, 0x00, 0xFD, 0x01}},
      {{0x5A, 0x00, 0x13, 0x15, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00},
       {0x5A, 0x00, 0x13, 0x15, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.written));
    ASSERT_TRUE(WriteConfig(c.written));
    const Bytes stored = PeekBoard(kConfigPage, 0, 12);
    // These bits must be fixed whatever the record held, so they are checked for every case,
    // including all-0xFF and all-zero input.
    EXPECT_EQ(stored[5] & 0xF0, 0xF0) << "bits 4-7 of byte 5 are always set";
    EXPECT_EQ(stored[1] & 0xFC, 0x00) << "bits 2-7 of byte 1 are always clear";
    const ReadOutcome read = ReadConfig();
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.record, c.read_back);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading what the board holds

TEST_F(ConfigRecordTest, StoredBytesThatHoldNoValidRecordReadAsFalse) {
  Bytes record_crc_wrong = kExampleStored;
  record_crc_wrong[11] ^= 0x01;
  Bytes header_crc_wrong = kExampleStored;
  header_crc_wrong[8] ^= 0x01;
  // Recomputing byte 11 after the flip leaves only the header check wrong, so this case shows that
  // byte 8 is checked on its own.
  header_crc_wrong[11] = ReferenceCrc8(header_crc_wrong, 11);  // the record check alone would pass
  const struct {
    const char *name;
    Bytes stored;
  } cases[] = {
      {"all zero, which passes both checks", Bytes(12, 0x00)},
      {"erased", Bytes(12, 0xFF)},
      {"header check right, record check wrong", record_crc_wrong},
      {"header check wrong", header_crc_wrong},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PokeBoard(kConfigPage, 0, c.stored);
    // Flushing and resetting drops any page held from the previous case, so the read loads the
    // bytes just poked.
    KLIAFlush();
    ResetLibraryState();  // nothing cached
    ASSERT_TRUE(Bind());
    // The flag is preset to 1 so the test can show that a refused read leaves it alone.
    PresetConfigFlag(1);
    const ReadOutcome read = ReadConfig();
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.record, Bytes(KLIA_CONFIG_RECORD_SIZE, 0xAA)) << "the caller's record is left as it was";
    EXPECT_THAT(ViewConfigFlag(), IfSeen(1));
  }
}

TEST_F(ConfigRecordTest, ByteTwelveBitOneIsTheConfigFlag) {
  // Only bit 1 of stored byte 9 decides the flag: 0xFD has every other bit set and gives 0, while
  // 0x03 gives 1.
  const std::pair<uint8_t, uint8_t> cases[] = {{0x02, 1}, {0xFD, 0}, {0x03, 1}, {0x00, 0}};
  for (const auto &[byte9, flag] : cases) {
    SCOPED_TRACE(int(byte9));
    Bytes stored = kExampleStored;
    // Byte 9 changes, so both check bytes are rebuilt; otherwise the read would be refused.
    stored[9] = byte9;
    PokeBoard(kConfigPage, 0, WithCheckBytes(stored));
    ResetLibraryState();
    ASSERT_TRUE(Bind());
    // The flag is preset to the opposite value so the test sees the read change it.
    PresetConfigFlag(static_cast<uint8_t>(1 - flag));
    const ReadOutcome read = ReadConfig();
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.record[KLIA_CONFIG_BYTE12], byte9);
    EXPECT_THAT(ViewConfigFlag(), IfSeen(flag));
  }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(ConfigRecordTest, UnboundEveryExportFailsWithBindErrorAndSendsNothing) {
  PokeBoard(kConfigPage, 0, kExampleStored);
  // The reset leaves the library unbound while the board still holds a valid record; clearing the
  // trace lets the test prove that no export sends a command.
  ResetLibraryState();
  VBoardTraceClear();

  Bytes record(KLIA_CONFIG_RECORD_SIZE, 0xAA);
  EXPECT_EQ(KLIAReadConfigData(record.data()) & 0xFF, 0u);
  EXPECT_EQ(record, Bytes(KLIA_CONFIG_RECORD_SIZE, 0xAA));
  EXPECT_EQ(KLIAWriteConfigData(kExampleRecord.data()) & 0xFF, 0u);
  uint8_t step = 0x11;
  EXPECT_EQ(KLIAReadHwStep(&step) & 0xFF, 0u);
  // A refused step read still writes 255 into the caller's byte.
  EXPECT_EQ(step, 255);
  EXPECT_EQ(KLIAWriteHwStep(3) & 0xFF, 0u);

  EXPECT_EQ(GetErrorState(), (ErrorState{KLIA_ERR_NOT_BOUND, 0, 0}));
  EXPECT_THAT(BoardTrace(), IsEmpty());
  EXPECT_THAT(ViewConfigFlag(), IfSeen(0));
}

TEST_F(ConfigRecordTest, AFailedAreaReadFailsTheRead) {
  PokeBoard(kConfigPage, 0, kExampleStored);
  // The first memory read (command 21) fails with board status 0x12. The error state records
  // KLIA_ERR_PAGE_FAILED and that status.
  AddFault(FaultOn(21, 0x12, 1, 1));
  const ReadOutcome read = ReadConfig();
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.record, Bytes(KLIA_CONFIG_RECORD_SIZE, 0xAA));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_PAGE_FAILED, 0x12}));
}

TEST_F(ConfigRecordTest, AFailedLoadFailsTheWriteAndTheFlushSendsNothing) {
  AddFault(FaultOn(21, 0x12, 1, 1));
  EXPECT_FALSE(WriteConfig(kExampleRecord));
  // The failed load stops the write before any write-back, so only the read is sent.
  EXPECT_THAT(BoardTrace(), ElementsAre(IsReadMemory(kConfigPage, 0, 256)));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_PAGE_FAILED, 0x12}));
}

// The record is not on the board when the flush after the write fails, so the write fails;
// the cache keeps it and a later flush delivers it.
TEST_F(ConfigRecordTest, AFailedFlushFailsTheWrite) {
  // The first write-back (command 22) fails, so the board still holds erased bytes. The retry then
  // delivers the cached record.
  AddFault(FaultOn(22, 0x13, 1, 1));
  EXPECT_FALSE(WriteConfig(kExampleRecord));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_PAGE_FAILED, 0x13}));
  EXPECT_EQ(PeekBoard(kConfigPage, 0, 12), Bytes(12, 0xFF));
  KLIAFlush();
  EXPECT_EQ(PeekBoard(kConfigPage, 0, 12), kExampleStored);
}

// ---------------------------------------------------------------------------------------------
// Hardware step

TEST_F(ConfigRecordTest, HardwareStepWriteChangesExactlyOffsetsEightToTen) {
  const Bytes before = Filler(256, 0x77);
  PokeBoard(kHwStepPage, 0, before);
  EXPECT_EQ(KLIAWriteHwStep(0x42) & 0xFF, 1u);
  EXPECT_THAT(BoardTrace(), ElementsAre(IsReadMemory(kHwStepPage, 0, 256), IsWriteMemory(kHwStepPage, 0, 256)));
  Bytes expected = before;
  // The step is stored as the tag 0x57 0x48 followed by the value at offsets 8-10. The rest of the
  // page is written back unchanged.
  expected[8] = 0x57;
  expected[9] = 0x48;
  expected[10] = 0x42;
  EXPECT_EQ(PeekBoard(kHwStepPage, 0, 256), expected);
}

TEST_F(ConfigRecordTest, HardwareStepReadsAnyTaggedValue) {
  for (const uint8_t value : {0x00, 0x01, 0x42, 0xFE, 0xFF}) {
    SCOPED_TRACE(int(value));
    // Any value after the tag is accepted, including 0xFE and 0xFF, which the failure cases put
    // into the caller's byte.
    PokeBoard(kHwStepPage, 8, {0x57, 0x48, value});
    ResetLibraryState();
    ASSERT_TRUE(Bind());
    uint8_t step = 0x11;
    EXPECT_EQ(KLIAReadHwStep(&step) & 0xFF, 1u);
    EXPECT_EQ(step, value);
  }
}

// A missing or reversed tag leaves 254, while a failed board read (like an unbound library) leaves
// 255.
TEST_F(ConfigRecordTest, HardwareStepFailuresLeave255Or254) {
  uint8_t step = 0x11;
  EXPECT_EQ(KLIAReadHwStep(&step) & 0xFF, 0u) << "an erased board holds no tag";
  EXPECT_EQ(step, 254);

  PokeBoard(kHwStepPage, 8, {0x48, 0x57, 0x05});  // the tag's bytes the wrong way round
  ResetLibraryState();
  ASSERT_TRUE(Bind());
  EXPECT_EQ(KLIAReadHwStep(&step) & 0xFF, 0u);
  EXPECT_EQ(step, 254);

  ResetLibraryState();
  ASSERT_TRUE(Bind());
  AddFault(FaultOn(21, 0x12, 1, 1));
  step = 0x11;
  EXPECT_EQ(KLIAReadHwStep(&step) & 0xFF, 0u);
  EXPECT_EQ(step, 255);
}

TEST_F(ConfigRecordTest, HardwareStepWriteFailsWhenItsFlushFails) {
  // The cache keeps the step after its failed write-back, so the later KLIAFlush still puts it on
  // the board.
  AddFault(FaultOn(22, 0x14, 1, 1));
  EXPECT_EQ(KLIAWriteHwStep(9) & 0xFF, 0u);
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_PAGE_FAILED, 0x14}));
  KLIAFlush();
  EXPECT_EQ(PeekBoard(kHwStepPage, 8, 3), (Bytes{0x57, 0x48, 9}));
}

// A null address is refused with KLIA_ERR_OUT_OF_RANGE before any board command. KLIAWriteHwStep
// takes a value, not an address, so it has no such case.
TEST_F(ConfigRecordTest, NullRecordAddressesAreRefusedWithoutACommand) {
  EXPECT_EQ(KLIAReadConfigData(nullptr) & 0xFF, 0u);
  EXPECT_EQ(KLIAWriteConfigData(nullptr) & 0xFF, 0u);
  EXPECT_EQ(KLIAReadHwStep(nullptr) & 0xFF, 0u);
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_OUT_OF_RANGE, 0}));
  EXPECT_THAT(BoardTrace(), IsEmpty());
}

}  // namespace
}  // namespace mviahlp::testing
