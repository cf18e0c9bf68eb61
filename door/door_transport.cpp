// hwlink-door: the board transport of a library under test that klia runs isolated. It has no
// board: each call of HwTransfer or HwTransferEx goes down klia's door (HWLINK_DOOR names the
// process's two ends) as one request, and klia's answer comes back into the caller's status, aux
// byte and incoming buffer. Calls are taken one at a time. Without a door, or once klia has gone,
// every call answers "no exchange" (result 0), exactly as a missing board would; the first such
// call says why on standard error.
//
// HwDoorKept is for the spy in front of it: a call that spy's read-only guard kept from the board
// goes to klia too, marked as kept, so that klia's trace records it; nothing comes back of it into
// the caller's buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "door_protocol.h"
#include "mviahlp.h"

#if defined(_WIN32)
#define DOOR_API
#else
#define DOOR_API __attribute__((visibility("default")))
#endif

namespace {

class Door {
 public:
  static Door &Instance() {
    static Door door;
    return door;
  }

  uint32_t Call(uint16_t entry, uint8_t command, uint8_t param_length, const void *param, uint16_t out_length,
                const void *out, uint16_t in_length, void *in, uint8_t *status, uint8_t *aux, bool kept = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      Refuse(why_);
      return 0;
    }
    hwdoor::Request request;
    request.entry = entry;
    request.command = command;
    request.param_length = param_length;
    request.out_length = out_length;
    request.in_length = in_length;
    request.has_status = status != nullptr;
    request.has_aux = aux != nullptr;
    request.kept = kept;
    request.status = status != nullptr ? *status : 0;
    request.aux = aux != nullptr ? *aux : 0;
    // A buffer the caller gives a length but no address for goes as zeros, and nothing comes
    // back into it.
    message_.assign(hwdoor::kRequestHeaderSize + request.BodySize(), 0);
    uint8_t header[hwdoor::kRequestHeaderSize];
    hwdoor::EncodeRequestHeader(request, header);
    std::memcpy(message_.data(), header, sizeof header);
    uint8_t *body = message_.data() + sizeof header;
    if (param != nullptr) std::memcpy(body, param, param_length);
    if (out != nullptr) std::memcpy(body + param_length, out, out_length);
    if (in != nullptr) std::memcpy(body + param_length + out_length, in, in_length);
    uint8_t answer_header[hwdoor::kAnswerHeaderSize];
    hwdoor::Answer answer;
    incoming_.resize(in_length);
    if (!hwdoor::WriteWhole(write_, message_.data(), message_.size()) ||
        !hwdoor::ReadWhole(read_, answer_header, sizeof answer_header) ||
        !hwdoor::DecodeAnswerHeader(answer_header, answer) ||
        !hwdoor::ReadWhole(read_, incoming_.data(), incoming_.size()) || !ReadMessage(answer.message_length)) {
      open_ = false;
      why_ = "klia's door closed";
      Refuse(why_);
      return 0;
    }
    if (status != nullptr) *status = answer.status;
    if (aux != nullptr) *aux = answer.aux;
    if (in != nullptr && in_length != 0) std::memcpy(in, incoming_.data(), in_length);
    return answer.result;
  }

 private:
  Door() {
    const char *value = std::getenv(hwdoor::kDoorVariable);
    if (value == nullptr || *value == '\0') {
      why_ = std::string(hwdoor::kDoorVariable) + " is not set: this transport serves only a library klia runs";
    } else if (!hwdoor::ParseDoorValue(value, read_, write_)) {
      why_ = std::string(hwdoor::kDoorVariable) + "=" + value + " does not name the two ends of klia's door";
    } else {
      open_ = true;
    }
  }

  // What klia's transport said while it served the call: written where this process's
  // transport would have written it.
  bool ReadMessage(uint32_t length) {
    if (length == 0) return true;
    said_text_.resize(length);
    if (!hwdoor::ReadWhole(read_, said_text_.data(), length)) return false;
    std::fwrite(said_text_.data(), 1, length, stderr);
    std::fflush(stderr);
    return true;
  }

  void Refuse(const std::string &why) {
    if (said_) return;
    said_ = true;
    std::fprintf(stderr, "hwlink door: no exchange: %s\n", why.c_str());
  }

  std::mutex mutex_;
  bool open_ = false;
  bool said_ = false;
  std::string why_;
  uint64_t read_ = 0, write_ = 0;
  std::vector<uint8_t> message_, incoming_;
  std::string said_text_;
};

}  // namespace

extern "C" {

DOOR_API uint32_t KLIA_CALL HwTransfer(uint8_t command, uint8_t param_length, const void *param, uint8_t out_length,
                                       const void *out, uint8_t in_length, void *in, uint8_t *status, uint8_t *aux) {
  return Door::Instance().Call(hwdoor::kEntryTransfer, command, param_length, param, out_length, out, in_length, in,
                               status, aux);
}

DOOR_API uint32_t KLIA_CALL HwTransferEx(uint8_t command, uint8_t param_length, const void *param, uint16_t out_length,
                                         const void *out, uint16_t in_length, void *in, uint8_t *status, uint8_t *aux) {
  return Door::Instance().Call(hwdoor::kEntryTransferEx, command, param_length, param, out_length, out, in_length, in,
                               status, aux);
}

DOOR_API uint32_t KLIA_CALL HwDoorKept(uint16_t entry, uint8_t command, uint8_t param_length, const void *param,
                                       uint16_t out_length, const void *out, uint16_t in_length, const void *in,
                                       const uint8_t *status, const uint8_t *aux) {
  if (entry != hwdoor::kEntryTransfer && entry != hwdoor::kEntryTransferEx) return 0;
  if (entry == hwdoor::kEntryTransfer && (out_length > 0xFF || in_length > 0xFF)) return 0;
  // Copies, so that nothing of klia's answer reaches the caller's own buffers.
  std::vector<uint8_t> incoming(in_length, 0);
  if (in != nullptr && in_length != 0) std::memcpy(incoming.data(), in, in_length);
  uint8_t status_copy = status != nullptr ? *status : 0;
  uint8_t aux_copy = aux != nullptr ? *aux : 0;
  return Door::Instance().Call(entry, command, param_length, param, out_length, out, in_length,
                               in != nullptr ? incoming.data() : nullptr, status != nullptr ? &status_copy : nullptr,
                               aux != nullptr ? &aux_copy : nullptr, /*kept=*/true);
}

}  // extern "C"
