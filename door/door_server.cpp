/*
 * Runs klia's side of the door as one loop: read a 12-byte request header, decode it, read its
 * body, call the chosen transport entry, then write the answer header, the incoming buffer and any
 * captured messages. Served counts answered and kept calls and records why service ended; an empty
 * refused means the child closed between requests or went away. Requests are handled strictly one
 * after another, reusing one body buffer.
 */
#include "door_server.h"

#include <cstring>
#include <vector>

#include "door_protocol.h"

namespace hwdoor {

Served Serve(uint64_t from_child, uint64_t to_child, const Transport &transport,
             const std::function<std::string(bool kept)> &messages, uint64_t stop) {
  Served served;
  // Both entries are required because any request may name either; the check runs once, before
  // anything is read.
  if (transport.transfer == nullptr || transport.transfer_ex == nullptr) {
    served.refused = "klia has no transport to serve the door with";
    return served;
  }
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t header[kRequestHeaderSize];
    // Reading one byte first tells a close with nothing pending from a header broken midway, which
    // is refused.
    if (!ReadWhole(from_child, header, 1, stop)) return served;  // closed between requests
    if (!ReadWhole(from_child, header + 1, sizeof header - 1, stop)) {
      served.refused = "a request cut short";
      return served;
    }
    Request request;
    if (std::string wrong = DecodeRequestHeader(header, request); !wrong.empty()) {
      served.refused = wrong;
      return served;
    }
    // The transport writes into the incoming part of body in place, so bytes it leaves untouched
    // go back exactly as the caller sent them.
    body.resize(request.BodySize());
    if (!ReadWhole(from_child, body.data(), body.size(), stop)) {
      served.refused = "a request cut short";
      return served;
    }
    const uint8_t *param = body.data();
    const uint8_t *out = param + request.param_length;
    uint8_t *in = body.data() + request.param_length + request.out_length;
    Answer answer;
    // Seeding with the request's values makes an entry that leaves status or aux unwritten answer
    // the caller's own values.
    answer.status = request.status;
    answer.aux = request.aux;
    uint8_t *status = request.has_status ? &answer.status : nullptr;
    uint8_t *aux = request.has_aux ? &answer.aux : nullptr;
    // A block of no bytes goes as no address, as the library sends it.
    const void *param_at = request.param_length != 0 ? param : nullptr;
    const void *out_at = request.out_length != 0 ? out : nullptr;
    void *in_at = request.in_length != 0 ? in : nullptr;
    if (request.entry == kEntryTransfer) {
      // These casts keep every value, since DecodeRequestHeader refused lengths above 255 for this
      // entry.
      answer.result =
          transport.transfer(request.command, request.param_length, param_at, static_cast<uint8_t>(request.out_length),
                             out_at, static_cast<uint8_t>(request.in_length), in_at, status, aux);
    } else {
      answer.result = transport.transfer_ex(request.command, request.param_length, param_at, request.out_length, out_at,
                                            request.in_length, in_at, status, aux);
    }
    ++served.calls;
    if (request.kept) ++served.kept_by_its_spy;
    std::string said = messages ? messages(request.kept) : std::string();
    // Cutting at 1 MiB keeps the answer acceptable to DecodeAnswerHeader on the child's side.
    if (said.size() > kMaxMessageLength) said.resize(kMaxMessageLength);
    answer.message_length = static_cast<uint32_t>(said.size());
    uint8_t answer_header[kAnswerHeaderSize];
    EncodeAnswerHeader(answer, answer_header);
    if (!WriteWhole(to_child, answer_header, sizeof answer_header) || !WriteWhole(to_child, in, request.in_length) ||
        !WriteWhole(to_child, said.data(), said.size())) {
      // A failed write ends service with refused empty, the same as a clean close.
      return served;  // the other side went while its call was served
    }
  }
}

}  // namespace hwdoor
