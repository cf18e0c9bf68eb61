// Binding below the exports: BindDriver with resolvers of the test's own, the name resolver
// and the DriverTable, and the error-state export over a state no export leaves. These reach
// the library's own functions and variables, so they run in the native test program only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "driver/driver_table.h"
#include "interface/driver_state.h"
#include "interface/library_state.h"
#include "interface/operation_table.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

using Unbound = UnboundTest;

// A resolver that records every name it is asked and knows all but one of them.
std::vector<std::string> g_asked;
// Set before each bind to the one name the resolver below refuses; cleared, it lets every name
// through to the library's resolver.
std::string g_missing;

// Appends each requested name before answering, so g_asked records both the order and the number
// of the binder's requests, and hands every name but g_missing to the library's own
// ResolveOperation.
OperationAddress KLIA_CALL ResolverWithout(const char *name) {
  g_asked.emplace_back(name);
  return g_missing == name ? nullptr : ResolveOperation(name);
}

TEST_F(Unbound, AMissingNameLeavesTheTableUnboundAfterAskingEveryName) {
  for (const char *missing : {"KLIAGetInfo", "KLIAFlush", "KLIAMakeUserXID"}) {
    SCOPED_TRACE(missing);
    // Each case starts from a reset library, so one case's binding cannot leak into the next.
    ResetLibraryState();
    g_asked.clear();
    g_missing = missing;
    EXPECT_EQ(BindDriver(&ResolverWithout), 0u);
    EXPECT_EQ(DriverState.Present, 0u);
    // Binding goes on asking after the missing name: the requests must equal kSlotNames exactly,
    // in order and count, before the bind reports 0.
    EXPECT_EQ(g_asked, std::vector<std::string>(kSlotNames, kSlotNames + kSlotCount));
    EXPECT_EQ(VBoardTraceCount(), 0u) << "no probe without a complete table";
    uint8_t info[KLIA_INFO_RECORD_SIZE];
    // With the table left unbound, a forwarding export refuses and records the not-bound error.
    EXPECT_EQ(KLIAGetInfo(info), 0u);
    EXPECT_EQ(GetErrorState().bind_error, KLIA_ERR_NOT_BOUND);
  }
}

TEST_F(Unbound, TheBindingNeverAsksForTheAccessSequence) {
  g_asked.clear();
  g_missing.clear();
  BindDriver(&ResolverWithout);
  // ResolveOperation does know this name (see the resolver test below), so its absence shows the
  // binder never asks for it at all.
  EXPECT_THAT(g_asked, ::testing::Not(::testing::Contains("KLIASetupAccessToDevices")));
}

// Fake data operations that record the offset they were handed.
int32_t g_offset;
// Fakes with the data operations' signature: they report success and keep only the offset, which
// is what the export handed the slot.
KLIA_BOOL KLIA_CALL RecordingRead(uint8_t, void *, int32_t offset, uint16_t, uint16_t *) {
  g_offset = offset;
  return 1;
}
KLIA_BOOL KLIA_CALL RecordingWrite(uint8_t, const void *, int32_t offset, uint16_t, uint16_t *) {
  g_offset = offset;
  return 1;
}
// Swaps in the fakes for the two plain-named operations and resolves everything else normally, so
// the bind still succeeds.
OperationAddress KLIA_CALL ResolverWithRecordingDataOperations(const char *name) {
  if (std::string(name) == "KLIAReadData") return reinterpret_cast<OperationAddress>(&RecordingRead);
  if (std::string(name) == "KLIAWriteData") return reinterpret_cast<OperationAddress>(&RecordingWrite);
  return ResolveOperation(name);
}

// The Ex exports also land in these fakes, so all four data exports forward to the same two slots;
// the plain forms' 16-bit offset must arrive as 65535 and 32768, not as -1 or -32768 from sign
// extension, while the Ex forms pass a full int32, so -1 stays -1.
TEST_F(Unbound, PlainDataExportsWidenTheOffsetWithZerosAndExFormsPassItUnchanged) {
  ASSERT_EQ(BindDriver(&ResolverWithRecordingDataOperations), 1u);
  uint8_t data[4] = {};
  uint16_t done = 0;
  struct Case {
    const char *name;
    std::function<void()> call;
    int32_t expected;
  } cases[] = {
      {"ReadData 65535", [&] { KLIAReadData(2, data, 65535, 4, &done); }, 65535},
      {"WriteData 65535", [&] { KLIAWriteData(2, data, 65535, 4, &done); }, 65535},
      {"ReadData 0x8000", [&] { KLIAReadData(2, data, 0x8000, 4, &done); }, 0x8000},
      {"ReadDataEx -1", [&] { KLIAReadDataEx(2, data, -1, 4, &done); }, -1},
      {"WriteDataEx -1", [&] { KLIAWriteDataEx(2, data, -1, 4, &done); }, -1},
      {"ReadDataEx 0x12345678", [&] { KLIAReadDataEx(2, data, 0x12345678, 4, &done); }, 0x12345678},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each call so an export that never reached the fake fails the check, since no
    // case expects 0.
    g_offset = 0;
    c.call();
    EXPECT_EQ(g_offset, c.expected);
  }
}

TEST(ErrorStateExport, SkipsNullAddressesAndChangesNothing) {
  ResetLibraryState();
  DriverState.BindError = 7500;
  DriverState.LastError = 7507;
  DriverState.DeviceStatus = 9;
  uint16_t last = 0;
  KLIAGetErrorState(nullptr, &last, nullptr);
  EXPECT_EQ(last, 7507);
  // GetErrorState() reads the same three fields, so this shows the export wrote none of them; the
  // reset below keeps these values out of later tests.
  EXPECT_EQ(GetErrorState(), (ErrorState{7500, 7507, 9}));
  ResetLibraryState();
}

// The resolver: names compared up to ASCII letter case, whole names only.
TEST(ResolveOperationTest, FindsEveryTableNameInAnyLetterCase) {
  // Each table name must resolve as written, all lower case and all upper case.
  for (const DriverTableEntry &entry : DriverTable) {
    std::string lower(entry.name), upper(entry.name);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ResolveOperation(entry.name), entry.operation) << entry.name;
    EXPECT_EQ(ResolveOperation(lower.c_str()), entry.operation) << lower;
    EXPECT_EQ(ResolveOperation(upper.c_str()), entry.operation) << upper;
  }
  // DriverTable[0] is the KLIAGetInfo entry; mixed case inside a name resolves too.
  EXPECT_EQ(ResolveOperation("kliaGETinfo"), DriverTable[0].operation);
  EXPECT_NE(ResolveOperation("KLIASetupAccessToDevices"), nullptr);
}

TEST(ResolveOperationTest, RefusesNamesThatAreNotWholeTableNames) {
  // A trailing space, a prefix, a longer name or an added underscore is refused; Today and
  // KLIAGetErrorState are exports but not table names.
  for (const char *name :
       {"KLIAGetInfo ", "", "KLIAGet", "KLIAGetInfoX", "KLIA_GetInfo", "Today", "KLIAGetErrorState"}) {
    EXPECT_EQ(ResolveOperation(name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(ResolveOperation(nullptr), nullptr);
}

TEST(DriverTableTest, HoldsNineteenDistinctOperations) {
  // Compares every pair once, so two entries sharing one operation fail here.
  for (size_t i = 0; i < kDriverTableSize; ++i)
    for (size_t j = i + 1; j < kDriverTableSize; ++j) EXPECT_NE(DriverTable[i].operation, DriverTable[j].operation);
}

}  // namespace
}  // namespace mviahlp::testing
