// The library seen through its exports only (the 32-bit DLL under the emulator): none of its
// variables is visible (library_view.h).
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "library_view.h"

namespace mviahlp::testing {

bool LibraryVariablesSeen() { return false; }

std::optional<uint16_t> ViewCachedPage() { return std::nullopt; }
std::optional<uint8_t> ViewCacheDirty() { return std::nullopt; }
std::optional<uint16_t> ViewCacheLength() { return std::nullopt; }
std::optional<uint16_t> ViewLoadedLength() { return std::nullopt; }
std::optional<uint16_t> ViewPageSize() { return std::nullopt; }
std::optional<uint32_t> ViewPresent() { return std::nullopt; }
std::optional<uint8_t> ViewConfigFlag() { return std::nullopt; }
std::optional<std::vector<uint8_t>> ViewProgressText() { return std::nullopt; }
std::optional<std::vector<uint8_t>> ViewCachedBytes() { return std::nullopt; }

void PresetConfigFlag(uint8_t) {}

// A read of user 1's record (one board command), failed with the board status wanted: records
// move uncached, so the page cache is left as it was; the trace does not record it.
void LeaveErrorState(uint16_t last_error, uint16_t device_status) {
  ASSERT_EQ(last_error, KLIA_ERR_PAGE_FAILED)
      << "only a failed page read's error state can be made through the exports";
  ASSERT_LE(device_status, 0xFF) << "a board status is one byte";
  VBoardFault fault{};
  fault.nth = 1;
  fault.command = 21;
  fault.status = static_cast<uint8_t>(device_status);
  fault.transport_fails = device_status == KLIA_STATUS_TRANSPORT_FAILED ? 1 : 0;
  fault.times = 1;
  VBoardAddFault(&fault);
  VBoardTraceEnable(0);
  uint8_t record[KLIA_USER_RECORD_SIZE];
  EXPECT_EQ(KLIAReadUserData(1, record) & 0xFF, 0u);
  VBoardTraceEnable(1);
  VBoardClearFaults();
  ASSERT_EQ(GetErrorState(), (ErrorState{GetErrorState().bind_error, last_error, device_status}));
}

}  // namespace mviahlp::testing
