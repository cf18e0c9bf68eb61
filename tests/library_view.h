// What a test sees of the library besides its exports and the board.
//
// The library's interface tests run twice: in the native test program, linked to the library's
// objects, and against the 32-bit DLL under the emulator, which a test reaches through the
// exports alone. Natively each view below reads the library's own variables; against the DLL
// there is nothing to read and each returns std::nullopt, so a check written as
//
//   EXPECT_THAT(ViewCacheDirty(), IfSeen(0));
//
// holds natively exactly as EXPECT_EQ(PageCache.CacheDirty, 0) would, and is left out where the
// library is seen through its exports only (tests/emu32/not-covered.txt says so).
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace mviahlp::testing {

// Whether this build sees the library's variables (the native test program does).
bool LibraryVariablesSeen();

// The cached page number when no page is held.
inline constexpr uint16_t kNothingCached = 0xFFFF;

std::optional<uint16_t> ViewCachedPage();
std::optional<uint8_t> ViewCacheDirty();
std::optional<uint16_t> ViewCacheLength();   // the transfer length the last information read set
std::optional<uint16_t> ViewLoadedLength();  // bytes the held page was loaded with
std::optional<uint16_t> ViewPageSize();      // the page size of the library's picture of the board
std::optional<uint32_t> ViewPresent();       // 1 while the library is bound
std::optional<uint8_t> ViewConfigFlag();
// The buffer formatting keeps its last page message in: a length byte, the text, the rest.
std::optional<std::vector<uint8_t>> ViewProgressText();
// The held page's bytes as the library holds them (LoadedLength of them).
std::optional<std::vector<uint8_t>> ViewCachedBytes();

// Sets the configuration flag a read of the configuration record keeps; where the library is
// seen through its exports only, it does nothing (and ViewConfigFlag sees nothing).
void PresetConfigFlag(uint8_t flag);

// Puts the error state an earlier operation left in place, so that a test can see what an
// operation changes. Natively it is set directly. Through the exports only the error state of
// a failed page read can be made (LastError KLIA_ERR_PAGE_FAILED, DeviceStatus a board status):
// a user record read is failed with that status, unrecorded in the trace. Any other state fails
// the test there. Call it with no board fault pending.
void LeaveErrorState(uint16_t last_error, uint16_t device_status);

// Matches a view equal to `expected`, or a view the build does not have.
MATCHER_P(IfSeen, expected, "is " + ::testing::PrintToString(expected) + " where the library's variables are seen") {
  return !arg.has_value() || *arg == expected;
}

}  // namespace mviahlp::testing
