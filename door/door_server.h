// klia's end of the door: serves the requests of an isolated library's transport (hwlink-door)
// with a transport of klia's own choosing, one at a time, until the other side closes its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "door_protocol.h"
#include "mviahlp.h"

namespace hwdoor {

struct Transport {
  uint32_t(KLIA_CALL *transfer)(uint8_t command, uint8_t param_length, const void *param, uint8_t out_length,
                                const void *out, uint8_t in_length, void *in, uint8_t *status, uint8_t *aux) = nullptr;
  uint32_t(KLIA_CALL *transfer_ex)(uint8_t command, uint8_t param_length, const void *param, uint16_t out_length,
                                   const void *out, uint16_t in_length, void *in, uint8_t *status,
                                   uint8_t *aux) = nullptr;
};

struct Served {
  uint32_t calls = 0;  // requests answered
  // Of them, calls the isolated process's own spy had kept from the board and sent to be
  // recorded (klia's transport, its guard on, keeps them too).
  uint32_t kept_by_its_spy = 0;
  // Empty when the other side closed its end between requests; otherwise why the door was
  // closed on it (a request this side does not take, or one cut short).
  std::string refused;
};

// Reads requests from `from_child`, hands each to `transport` and writes the answer to
// `to_child`, with what `messages` (when given; told whether the call came marked as kept by the
// child's own spy) returns after the call: what klia's transport
// said meanwhile. A request that is not well formed ends the service: nothing of it reaches the
// transport. The service also ends when `stop` becomes readable (see ReadWhole).
Served Serve(uint64_t from_child, uint64_t to_child, const Transport &transport,
             const std::function<std::string(bool kept)> &messages = {}, uint64_t stop = kNoStop);

}  // namespace hwdoor
