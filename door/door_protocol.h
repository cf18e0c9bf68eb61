// klia's door to the board: the one way from a library under test, run where the system keeps
// it from the board, to the board. The transport the isolated process loads in place of the real
// one (hwlink-door) sends each call of HwTransfer or HwTransferEx down a pipe as a request; klia,
// at the other end, checks it and hands it to its own transport (its spy, read-only guard on, in
// front of the real one) and sends the answer back. The unprivileged side asks; the privileged
// side checks and acts.
//
// The messages are encoded and decoded here only, byte by byte, little-endian:
//   request  version (1), entry (2: 1000 or 1002), command (1), parameter length (1),
//            outgoing length (2), incoming length (2), flags (1: bit 0 a status byte is given,
//            bit 1 an aux byte is given, bit 2 the isolated process's own spy kept the call from
//            the board and sends it to be recorded), status (1), aux (1) — 12 bytes — then the parameter
//            bytes, the outgoing bytes, and the caller's incoming buffer as it is (so that what
//            the transport leaves unwritten reaches the caller unchanged)
//   answer   version (1), result (4), status (1), aux (1), message length (4) — 11 bytes — then
//            the incoming buffer, then what klia's transport said on standard error meanwhile
//            (the isolated side writes it on its own standard error, where the transport's
//            words would have gone had it been loaded there)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hwdoor {

// The variable that names the isolated process's two ends of the door: "READ;WRITE", each a
// file descriptor natively and a handle value on Windows, in decimal.
inline constexpr char kDoorVariable[] = "HWLINK_DOOR";

inline constexpr uint8_t kVersion = 1;
inline constexpr uint16_t kEntryTransfer = 1000;    // 8-bit data lengths
inline constexpr uint16_t kEntryTransferEx = 1002;  // 16-bit data lengths
inline constexpr size_t kRequestHeaderSize = 12;
inline constexpr size_t kAnswerHeaderSize = 11;

struct Request {
  uint16_t entry = kEntryTransfer;
  uint8_t command = 0;
  uint8_t param_length = 0;
  uint16_t out_length = 0;
  uint16_t in_length = 0;
  bool has_status = false;
  bool has_aux = false;
  // Kept from the board by the isolated process's own spy: sent only so that klia's end records
  // it (its guard keeps it too) and can tell it from a call that went around that spy.
  bool kept = false;
  uint8_t status = 0;
  uint8_t aux = 0;

  // The bytes that follow the header: parameters, outgoing data, the incoming buffer.
  size_t BodySize() const { return size_t{param_length} + out_length + in_length; }
};

struct Answer {
  uint32_t result = 0;
  uint8_t status = 0;
  uint8_t aux = 0;
  uint32_t message_length = 0;
};

// The longest message an answer carries; what is longer is cut there.
inline constexpr uint32_t kMaxMessageLength = 1u << 20;

void EncodeRequestHeader(const Request &request, uint8_t (&header)[kRequestHeaderSize]);
// Empty when the header is a request this side understands; otherwise what is wrong with it
// (another version, an unknown entry, unknown flags, lengths an 8-bit entry cannot carry).
std::string DecodeRequestHeader(const uint8_t (&header)[kRequestHeaderSize], Request &request);

void EncodeAnswerHeader(const Answer &answer, uint8_t (&header)[kAnswerHeaderSize]);
// False when it is not an answer of this version, or its message is longer than any carried.
bool DecodeAnswerHeader(const uint8_t (&header)[kAnswerHeaderSize], Answer &answer);

// The door variable's value, and back. Parsing refuses anything but two decimal numbers.
std::string DoorValue(uint64_t read_end, uint64_t write_end);
bool ParseDoorValue(const char *text, uint64_t &read_end, uint64_t &write_end);

// Reading and writing whole messages on one end of the door (a file descriptor natively, a
// handle on Windows): false when the other side has gone or the system refuses. A read also
// gives up once `stop` (natively a descriptor) becomes readable: the isolated process has ended,
// and a process it left behind, still holding its end, must not keep klia waiting. On Windows
// the job object leaves no such process, and `stop` is not used.
inline constexpr uint64_t kNoStop = UINT64_MAX;
bool ReadWhole(uint64_t end, void *data, size_t length, uint64_t stop = kNoStop);
bool WriteWhole(uint64_t end, const void *data, size_t length);

}  // namespace hwdoor
