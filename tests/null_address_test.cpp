// Callers that pass a null address where a record or a count must be read or written get a
// refusal, not a crash: result 0, LastError KLIA_ERR_OUT_OF_RANGE, no board command.
#include <gtest/gtest.h>

#include <functional>

#include "board_fixture.h"
#include "library_view.h"

namespace mviahlp::testing {
namespace {

// One parameterised case: the name becomes the test's suffix through the generator below, so every
// name must be unique and usable in an identifier. The call returns the export's whole result, and
// the test checks only its low byte.
struct NullCase {
  const char *name;
  std::function<uint32_t()> call;
};

// Valid addresses for every argument a case does not null, so the single null address is the only
// thing that can cause a refusal. They are globals, so the capture-free lambdas can reach them.
uint8_t g_buffer[256];
uint16_t g_word;
uint8_t g_byte;

class NullAddressTest : public BoardTest, public ::testing::WithParamInterface<NullCase> {};

// Three checks: the low byte is 0, LastError is KLIA_ERR_OUT_OF_RANGE, and the board trace is
// still empty. Together they show the address was refused before any board command was sent.
TEST_P(NullAddressTest, IsRefusedWithoutBoardTraffic) {
  EXPECT_EQ(GetParam().call() & 0xFF, 0u);
  EXPECT_EQ(GetErrorState().last_error, KLIA_ERR_OUT_OF_RANGE);
  EXPECT_EQ(VBoardTraceCount(), 0u);
}

// Each case nulls exactly one address. Exports that take two addresses appear twice, once for each
// side, so each check is shown to be made on its own.
INSTANTIATE_TEST_SUITE_P(
    Exports, NullAddressTest,
    ::testing::Values(NullCase{"MakeUserXIDResult", [] { return KLIAMakeUserXID(4, g_buffer, nullptr); }},
                      NullCase{"MakeUserXIDData", [] { return KLIAMakeUserXID(4, nullptr, g_buffer); }},
                      NullCase{"SetRTCDateTime", [] { return KLIASetRTCDateTime(nullptr); }},
                      NullCase{"GetRTCDateTime", [] { return KLIAGetRTCDateTime(nullptr); }},
                      NullCase{"GetWDTimeout", [] { return KLIAGetWDTimeout(nullptr); }},
                      NullCase{"SetIaResultKind2", [] { return KLIASetIaResult(2, nullptr); }},
                      NullCase{"SetIaResultKind4", [] { return KLIASetIaResult(4, nullptr); }},
                      NullCase{"SetIaResultKind255", [] { return KLIASetIaResult(255, nullptr); }},
                      NullCase{"ChangeUserPassword", [] { return KLIAChangeUserPassword(1, nullptr); }},
                      NullCase{"WriteDataExDone", [] { return KLIAWriteDataEx(2, g_buffer, 0, 4, nullptr); }},
                      NullCase{"WriteDataDone", [] { return KLIAWriteData(2, g_buffer, 0, 4, nullptr); }},
                      NullCase{"ReadDataExData", [] { return KLIAReadDataEx(2, nullptr, 0, 4, &g_word); }},
                      NullCase{"ReadDataExDone", [] { return KLIAReadDataEx(2, g_buffer, 0, 4, nullptr); }},
                      NullCase{"ReadDataData", [] { return KLIAReadData(2, nullptr, 0, 4, &g_word); }},
                      NullCase{"ReadDataDone", [] { return KLIAReadData(2, g_buffer, 0, 4, nullptr); }},
                      NullCase{"WriteUserData", [] { return KLIAWriteUserData(1, nullptr); }},
                      NullCase{"ReadUserData", [] { return KLIAReadUserData(1, nullptr); }},
                      NullCase{"LoginFirst", [] { return KLIALogin(nullptr, g_buffer, 0); }},
                      NullCase{"LoginSecond", [] { return KLIALogin(g_buffer, nullptr, 0); }},
                      NullCase{"GetCurrentUserNumber", [] { return KLIAGetCurrentUser(nullptr, &g_byte); }},
                      NullCase{"GetCurrentUserFlag", [] { return KLIAGetCurrentUser(&g_word, nullptr); }},
                      NullCase{"GetInfo", [] { return KLIAGetInfo(nullptr); }}),
    [](const ::testing::TestParamInfo<NullCase> &info) { return std::string(info.param.name); });

// The null addresses that mean something keep their meaning.
TEST_F(BoardTest, NullAddressesWithAMeaningAreNotRefused) {
  // The whole result, not only its low byte, must equal 1 here.
  EXPECT_EQ(KLIASetIaResult(7, nullptr), 1u) << "kind 7 reads no record";
  // A zero length with a null data address succeeds, unlike ReadDataExData above, which has length
  // 4.
  EXPECT_EQ(KLIAReadDataEx(2, nullptr, 0, 0, &g_word), 1u) << "an empty read touches no data";
  // Neither accepted call left an error behind.
  EXPECT_EQ(GetErrorState().last_error, 0);
}

// The error-state export writes through the addresses it is given and skips null ones, whatever
// the state holds; reading it changes nothing.
TEST_F(BoardTest, ErrorStateIsWrittenOnlyWhereAnAddressIsGiven) {
  // The state after this call is bind 0, last error PAGE_FAILED, device 9, as the final comparison
  // below confirms.
  LeaveErrorState(KLIA_ERR_PAGE_FAILED, 9);
  uint16_t last = 0;
  // Only the middle address is given, so only the last error is written.
  KLIAGetErrorState(nullptr, &last, nullptr);
  EXPECT_EQ(last, KLIA_ERR_PAGE_FAILED);
  // Both are prefilled with 0xAAAA, so reading 0 and 9 back proves the export overwrote them.
  uint16_t bind = 0xAAAA, device = 0xAAAA;
  KLIAGetErrorState(&bind, nullptr, &device);
  EXPECT_EQ(bind, 0);
  EXPECT_EQ(device, 9);
  // All three null: nothing is written and nothing fails.
  KLIAGetErrorState(nullptr, nullptr, nullptr);
  // The three reads left the stored state as it was set.
  EXPECT_EQ(GetErrorState(), (ErrorState{0, KLIA_ERR_PAGE_FAILED, 9}));
  EXPECT_EQ(VBoardTraceCount(), 0u);
}

}  // namespace
}  // namespace mviahlp::testing
