// The 1-Wire CRC-8 of the configuration record's check bytes, computed independently of the
// library: each byte bit-reversed, shifted in most significant bit first through the
// unreflected polynomial 0x31, and the result reversed. The library computes it reflected, so
// the two agree only when both are right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mviahlp::testing {

inline uint8_t ReverseBits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
  return r;
}

// The CRC of the first `count` bytes of `data`.
inline uint8_t ReferenceCrc8(const std::vector<uint8_t> &data, size_t count) {
  uint8_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint8_t>(crc ^ ReverseBits(data[i]));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return ReverseBits(crc);
}

}  // namespace mviahlp::testing
