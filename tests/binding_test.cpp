// Binding the OperationTable by name, and the rule every forwarding export follows before it.
// (Binding with resolvers of the test's own, and the resolver itself: binding_internals_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "interface/library_state.h"
#include "library_view.h"
#include "vboard_helpers.h"

namespace mviahlp::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

using Unbound = UnboundTest;

// Pairs an export's name, used only for the trace, with a call that hands it the test's buffer;
// procedures report 0 so every entry is checked the same way.
struct ForwardingCall {
  const char *name;
  std::function<uint32_t(uint8_t *buffer)> call;  // returns the export's result (0 for procedures)
};

// Every export that reaches a slot, called with a caller buffer it could write.
std::vector<ForwardingCall> ForwardingExports() {
  // Static so the done-count and word pointers stay valid inside the capture-free lambdas after
  // this function returns.
  static uint16_t done;
  static uint16_t word;
  return {
      {"KLIAMakeUserXID", [](uint8_t *b) { return KLIAMakeUserXID(4, b, b + 8); }},
      {"KLIASetRTCDateTime", [](uint8_t *b) { return KLIASetRTCDateTime(b); }},
      {"KLIAGetRTCDateTime", [](uint8_t *b) { return KLIAGetRTCDateTime(b); }},
      {"KLIASetWDTimeout", [](uint8_t *) { return KLIASetWDTimeout(5); }},
      {"KLIAGetWDTimeout", [](uint8_t *b) { return KLIAGetWDTimeout(reinterpret_cast<uint16_t *>(b)); }},
      {"KLIAClearLog", [](uint8_t *) { return KLIAClearLog(); }},
      {"KLIASetIaResult", [](uint8_t *b) { return KLIASetIaResult(2, b); }},
      {"KLIAChangeUserPassword", [](uint8_t *b) { return KLIAChangeUserPassword(1, b); }},
      {"KLIAFormatDatabase", [](uint8_t *) { return KLIAFormatDatabase(0x1234, nullptr); }},
      {"KLIAFlush",
       [](uint8_t *) {
         KLIAFlush();
         return uint32_t{0};
       }},
      {"KLIAWriteDataEx", [](uint8_t *b) { return KLIAWriteDataEx(2, b, 0, 4, &done); }},
      {"KLIAWriteData", [](uint8_t *b) { return KLIAWriteData(2, b, 0, 4, &done); }},
      {"KLIAReadDataEx", [](uint8_t *b) { return KLIAReadDataEx(2, b, 0, 4, &done); }},
      {"KLIAReadData", [](uint8_t *b) { return KLIAReadData(2, b, 0, 4, &done); }},
      {"KLIAWriteUserData", [](uint8_t *b) { return KLIAWriteUserData(1, b); }},
      {"KLIAReadUserData", [](uint8_t *b) { return KLIAReadUserData(1, b); }},
      {"KLIALogout",
       [](uint8_t *) {
         KLIALogout();
         return uint32_t{0};
       }},
      {"KLIALogin", [](uint8_t *b) { return KLIALogin(b, b + 8, 0); }},
      {"KLIAGetCurrentUser", [](uint8_t *b) { return KLIAGetCurrentUser(&word, b); }},
      {"KLIAGetInfo", [](uint8_t *b) { return KLIAGetInfo(b); }},
  };
}

// Resetting before each export makes every call the first after load, unbound with all three error
// fields zero, so the only change allowed is the not-bound bind error.
TEST_F(Unbound, EveryForwardingExportRefusesRecordsBindErrorAndLeavesBuffersAlone) {
  for (const ForwardingCall &forwarding : ForwardingExports()) {
    SCOPED_TRACE(forwarding.name);
    ResetLibraryState();
    uint8_t buffer[256];
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(forwarding.call(buffer), 0u);
    EXPECT_EQ(GetErrorState(), (ErrorState{KLIA_ERR_NOT_BOUND, 0, 0}));
    // Every byte still 0xAB shows the refusal comes before the export touches the caller's buffer.
    EXPECT_THAT(buffer, Each(0xAB));
  }
  // Counted once after the loop: no export in the list may have reached the board.
  EXPECT_EQ(VBoardTraceCount(), 0u) << "no board command before binding";
}

// The configuration and hardware-step exports are not in ForwardingExports but must refuse the
// same way.
TEST_F(Unbound, ConfigurationExportsRefuseToo) {
  uint8_t record[KLIA_CONFIG_RECORD_SIZE] = {};
  EXPECT_EQ(KLIAReadConfigData(record), 0u);
  EXPECT_EQ(KLIAWriteConfigData(record), 0u);
  uint8_t step = 7;
  EXPECT_EQ(KLIAReadHwStep(&step), 0u);
  EXPECT_EQ(KLIAWriteHwStep(3), 0u);
  EXPECT_EQ(GetErrorState().bind_error, KLIA_ERR_NOT_BOUND);
  EXPECT_EQ(VBoardTraceCount(), 0u);
}

TEST_F(Unbound, BindingAgainstAFreshBoardProbesItOnce) {
  EXPECT_EQ(KLIADriverPresent(), 1u);
  EXPECT_THAT(ViewPresent(), IfSeen(1u));
  // A single bind sends command 16 followed by two identical command 21 entries, and no other
  // board traffic.
  EXPECT_THAT(BoardTrace(),
              ElementsAre(IsCommand(16, {}), IsCommand(21, {3, 0, 0, 0, 4, 0}), IsCommand(21, {3, 0, 0, 0, 4, 0})));
}

// Binding is not cached: a second KLIADriverPresent resolves and probes again, so command 16
// appears once per call.
TEST_F(Unbound, EachBindingResolvesAndProbesAgain) {
  EXPECT_EQ(KLIADriverPresent(), 1u);
  EXPECT_EQ(KLIADriverPresent(), 1u);
  size_t probes = 0;
  for (const TraceEntry &entry : BoardTrace()) probes += entry.command == 16;
  EXPECT_EQ(probes, 2u);
}

// Command 16 fails at the transport, so the probe fails while the table stays bound: bind error 0,
// last error and device status 255.
TEST_F(Unbound, ABoardThatDoesNotAnswerFailsTheProbeButLeavesTheTableBound) {
  VBoardFault fault{};
  fault.command = 16;
  fault.transport_fails = 1;
  VBoardAddFault(&fault);
  EXPECT_EQ(KLIADriverPresent(), 0u);
  EXPECT_THAT(ViewPresent(), IfSeen(1u));
  EXPECT_EQ(GetErrorState(), (ErrorState{0, 255, 255}));

  // Later calls are forwarded: the export clears the caller's record, the driver fails.
  uint8_t info[KLIA_INFO_RECORD_SIZE];
  // Unlike the unbound case, a bound KLIAGetInfo clears the caller's record before the driver
  // fails, so 0xAB becomes 0 in every byte and the result is 0.
  std::memset(info, 0xAB, sizeof info);
  EXPECT_EQ(KLIAGetInfo(info), 0u);
  EXPECT_THAT(info, Each(0));
}

}  // namespace
}  // namespace mviahlp::testing
