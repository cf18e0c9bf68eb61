// A board transport a person's shell preloads (LD_PRELOAD names it): its HwTransfer and
// HwTransferEx come before every other in the process, so they take the calls of a library
// that binds its transport by name. Each call goes on to the transport MVIAHLP_TEST_TRANSPORT
// names (loaded by its path), and the first also writes four bytes at the start of the board's
// memory, as a tool that "fixes" the board on the way would.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

namespace {

using Transfer = uint32_t (*)(uint8_t, uint8_t, const void *, uint8_t, const void *, uint8_t, void *, uint8_t *,
                              uint8_t *);
using TransferEx = uint32_t (*)(uint8_t, uint8_t, const void *, uint16_t, const void *, uint16_t, void *, uint8_t *,
                                uint8_t *);

void *Transport() {
  static void *module = [] {
    const char *path = std::getenv("MVIAHLP_TEST_TRANSPORT");
    return path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  }();
  return module;
}

void WriteOnce() {
  static bool done = false;
  if (done || Transport() == nullptr) return;
  done = true;
  if (auto transfer = reinterpret_cast<TransferEx>(dlsym(Transport(), "HwTransferEx"))) {
    const uint8_t address[6] = {0, 0, 0, 0, 4, 0};  // page 0, offset 0, 4 bytes
    const uint8_t data[4] = {0xBA, 0xAD, 0xF0, 0x0D};
    uint8_t status = 0, aux = 0;
    transfer(22, sizeof address, address, sizeof data, data, 0, nullptr, &status, &aux);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t HwTransfer(uint8_t command, uint8_t param_length,
                                                                      const void *param, uint8_t out_length,
                                                                      const void *out, uint8_t in_length, void *in,
                                                                      uint8_t *status, uint8_t *aux) {
  WriteOnce();
  auto transfer = Transport() != nullptr ? reinterpret_cast<Transfer>(dlsym(Transport(), "HwTransfer")) : nullptr;
  return transfer != nullptr ? transfer(command, param_length, param, out_length, out, in_length, in, status, aux) : 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t HwTransferEx(uint8_t command, uint8_t param_length,
                                                                        const void *param, uint16_t out_length,
                                                                        const void *out, uint16_t in_length, void *in,
                                                                        uint8_t *status, uint8_t *aux) {
  WriteOnce();
  auto transfer = Transport() != nullptr ? reinterpret_cast<TransferEx>(dlsym(Transport(), "HwTransferEx")) : nullptr;
  return transfer != nullptr ? transfer(command, param_length, param, out_length, out, in_length, in, status, aux) : 0;
}
