/*
 * Encodes and decodes the door's fixed-size headers byte by byte, and formats and parses the value
 * naming the two pipe ends. Headers are written with the little-endian Put helpers and read back
 * with their mirrors, so both sides agree whatever the host byte order. Request decoding checks
 * the version, flags and entry before the lengths are used. Answer decoding rejects a message
 * length above kMaxMessageLength.
 */
#include "door_protocol.h"

#include <cerrno>
#include <cstdlib>

namespace hwdoor {
namespace {

// Flag bits of request header byte 9; any other bit set makes the request undecodable.
constexpr uint8_t kHasStatus = 1;
constexpr uint8_t kHasAux = 2;
constexpr uint8_t kKept = 4;

void PutLe16(uint8_t *at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void PutLe32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
// Example: bytes {0xE8, 0x03} give 0x03E8 = 1000, the value of kEntryTransfer.
uint16_t Le16(const uint8_t *at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Le32(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void EncodeRequestHeader(const Request &request, uint8_t (&header)[kRequestHeaderSize]) {
  header[0] = kVersion;
  PutLe16(header + 1, request.entry);
  header[3] = request.command;
  // param_length is one byte on both entries, so parameters never exceed 255 bytes.
  header[4] = request.param_length;
  PutLe16(header + 5, request.out_length);
  PutLe16(header + 7, request.in_length);
  header[9] = static_cast<uint8_t>((request.has_status ? kHasStatus : 0) | (request.has_aux ? kHasAux : 0) |
                                   (request.kept ? kKept : 0));
  header[10] = request.status;
  header[11] = request.aux;
}

std::string DecodeRequestHeader(const uint8_t (&header)[kRequestHeaderSize], Request &request) {
  if (header[0] != kVersion) return "a request of door version " + std::to_string(header[0]);
  request.entry = Le16(header + 1);
  request.command = header[3];
  request.param_length = header[4];
  request.out_length = Le16(header + 5);
  request.in_length = Le16(header + 7);
  // Any bit outside the three known flags refuses the whole request.
  if ((header[9] & ~(kHasStatus | kHasAux | kKept)) != 0) return "a request with unknown flags";
  request.has_status = (header[9] & kHasStatus) != 0;
  request.has_aux = (header[9] & kHasAux) != 0;
  request.kept = (header[9] & kKept) != 0;
  request.status = header[10];
  request.aux = header[11];
  if (request.entry != kEntryTransfer && request.entry != kEntryTransferEx) {
    return "a request for transport entry " + std::to_string(request.entry);
  }
  // HwTransfer takes 8-bit lengths, so out_length 256 on entry 1000 is refused here instead of
  // reaching the server's uint8_t cast as 0.
  if (request.entry == kEntryTransfer && (request.out_length > 0xFF || request.in_length > 0xFF)) {
    return "a request with data longer than HwTransfer carries";
  }
  return "";
}

void EncodeAnswerHeader(const Answer &answer, uint8_t (&header)[kAnswerHeaderSize]) {
  header[0] = kVersion;
  PutLe32(header + 1, answer.result);
  header[5] = answer.status;
  header[6] = answer.aux;
  PutLe32(header + 7, answer.message_length);
}

bool DecodeAnswerHeader(const uint8_t (&header)[kAnswerHeaderSize], Answer &answer) {
  if (header[0] != kVersion) return false;
  answer.result = Le32(header + 1);
  answer.status = header[5];
  answer.aux = header[6];
  answer.message_length = Le32(header + 7);
  // Only the message length is bounded; result, status and aux pass through with any value.
  return answer.message_length <= kMaxMessageLength;
}

std::string DoorValue(uint64_t read_end, uint64_t write_end) {
  return std::to_string(read_end) + ";" + std::to_string(write_end);
}

// Accepts exactly "digits;digits" with nothing after: "5;6" gives 5 and 6, while "5;6 ", ";6" and
// "-5;6" fail.
bool ParseDoorValue(const char *text, uint64_t &read_end, uint64_t &write_end) {
  if (text == nullptr) return false;
  const auto number = [](const char *&at, uint64_t &value) {
    if (*at < '0' || *at > '9') return false;
    value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
      // Refuses once value exceeds (UINT64_MAX - 9) / 10, so value * 10 + digit can never wrap.
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(*at - '0');
    }
    return true;
  };
  const char *at = text;
  // The ';' is consumed only after the first number parsed, because || short-circuits.
  if (!number(at, read_end) || *at++ != ';' || !number(at, write_end)) return false;
  return *at == '\0';
}

}  // namespace hwdoor
