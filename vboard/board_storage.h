// Where a virtual board's pages and live state live: the storage a board's commands run in,
// held in this process (board_model.h) or in an image file (image_file.h).
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

inline constexpr uint16_t kNoLogPage = 0xFFFF;
inline constexpr uint16_t kNoLogOffset = 0x00FF;

// The state a board keeps besides its memory.
struct LiveState {
  uint8_t state = 0;
  uint8_t current_user_flags = 0;
  uint16_t current_user = 0;
  uint16_t log_page = kNoLogPage;
  uint16_t log_offset = kNoLogOffset;
  uint16_t error_page = 0;
  uint16_t watchdog = 0;
  int64_t clock_offset = 0;  // board time minus host local time, in seconds
  uint8_t clock_frozen = 0;  // nonzero: the clock answers frozen_clock
  std::array<uint8_t, 6> frozen_clock{};
  bool operator==(const LiveState &) const = default;
};

// Where a board's pages (and, for an image, its live state) live. Addresses are byte
// offsets into the memory: page * page size + offset. Callers check ranges first.
class Storage {
 public:
  virtual ~Storage() = default;
  // Takes the board for one command or control call; an image loads `state` from the file.
  virtual bool Begin(LiveState &state) = 0;
  // Gives the board back; an image stores `state` first when `changed`.
  virtual bool End(const LiveState &state, bool changed) = 0;
  virtual bool Read(uint64_t at, uint32_t length, uint8_t *data) = 0;
  virtual bool Write(uint64_t at, uint32_t length, const uint8_t *data) = 0;
  virtual bool Erase(uint64_t at, uint64_t length) = 0;  // fill with 0xFF
  // Puts a whole board back to fresh: memory erased, live state `state`.
  virtual bool ResetAll(const LiveState &state) = 0;
};

}  // namespace vboard
