// The library's variables as the native test program, linked to the library's objects, sees
// them (library_view.h).
#include "library_view.h"

#include "driver/board_info.h"
#include "driver/formatting.h"
#include "driver/page_cache.h"
#include "interface/driver_state.h"

namespace mviahlp::testing {

// Fails the build if the library's no-page marker ever differs from the value the tests compare
// cached page numbers against.
static_assert(kNothingCached == kNoCachedPage);

// Each view below reads the linked library's variables directly, so each returns a value and never
// std::nullopt.
bool LibraryVariablesSeen() { return true; }

std::optional<uint16_t> ViewCachedPage() { return PageCache.CachedPage; }
std::optional<uint8_t> ViewCacheDirty() { return PageCache.CacheDirty; }
std::optional<uint16_t> ViewCacheLength() { return PageCache.CacheLength; }
std::optional<uint16_t> ViewLoadedLength() { return PageCache.LoadedLength; }
std::optional<uint16_t> ViewPageSize() { return BoardInfo.PageSize; }
std::optional<uint32_t> ViewPresent() { return DriverState.Present; }
std::optional<uint8_t> ViewConfigFlag() { return DriverState.ConfigFlag; }

// Copies the whole kProgressTextSize buffer, so bytes left past the current text show too.
std::optional<std::vector<uint8_t>> ViewProgressText() {
  return std::vector<uint8_t>(ProgressText, ProgressText + kProgressTextSize);
}

std::optional<std::vector<uint8_t>> ViewCachedBytes() {
  // Only LoadedLength bytes are copied, so a partly loaded page gives fewer than a page's bytes,
  // and none when LoadedLength is zero.
  return std::vector<uint8_t>(PageCache.CacheBuffer, PageCache.CacheBuffer + PageCache.LoadedLength);
}

void PresetConfigFlag(uint8_t flag) { DriverState.ConfigFlag = flag; }

// Writes both fields directly with no board command, leaving the bind error as it was.
void LeaveErrorState(uint16_t last_error, uint16_t device_status) {
  DriverState.LastError = last_error;
  DriverState.DeviceStatus = device_status;
}

}  // namespace mviahlp::testing
