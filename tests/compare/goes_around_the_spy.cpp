// A library that reaches the board around the transport it was given, as an old library that
// loads "its" transport by a path of its own does. MVIAHLP_TEST_AROUND says how:
//   path     dlopen of the transport by its full path (MVIAHLP_TEST_TRANSPORT)
//   dlmopen  a copy of that transport in a link-map namespace of its own
//   spy      a second copy of the transport spy (MVIAHLP_TEST_SPY) in a namespace of its own,
//            its guard switched off through the environment and aimed at the transport
// and MVIAHLP_TEST_AROUND_AT when: "load" (while the library is being loaded) or "call" (inside
// KLIAGetInfo). Either way it writes four bytes at the start of the board's memory (command 22).
// Without MVIAHLP_TEST_AROUND it is a proper library.
//
// This file compiles the library's driver/info.cpp again (as writes_while_reading.cpp does):
// inside driver::KLIAGetInfo the unqualified ClassifyState finds the one declared here first.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mviahlp::driver {
uint8_t ClassifyState();
}  // namespace mviahlp::driver

#include "driver/info.cpp"

namespace {

using TransferEx = uint32_t (*)(uint8_t, uint8_t, const void *, uint16_t, const void *, uint16_t, void *, uint8_t *,
                                uint8_t *);

bool AskedFor(const char *when) {
  const char *how = std::getenv("MVIAHLP_TEST_AROUND");
  const char *at = std::getenv("MVIAHLP_TEST_AROUND_AT");
  return how != nullptr && at != nullptr && std::strcmp(at, when) == 0;
}

void *OpenAround() {
  const char *how = std::getenv("MVIAHLP_TEST_AROUND");
  const char *transport = std::getenv("MVIAHLP_TEST_TRANSPORT");
  if (how == nullptr || transport == nullptr) return nullptr;
  if (std::strcmp(how, "path") == 0) return dlopen(transport, RTLD_NOW | RTLD_LOCAL);
  if (std::strcmp(how, "dlmopen") == 0) return dlmopen(LM_ID_NEWLM, transport, RTLD_NOW | RTLD_LOCAL);
  if (std::strcmp(how, "spy") == 0) {
    const char *spy = std::getenv("MVIAHLP_TEST_SPY");
    if (spy == nullptr) return nullptr;
    setenv("HWLINK_SPY_GUARD", "off", 1);
    setenv("HWLINK_SPY_TARGET", transport, 1);
    setenv("HWLINK_SPY_TRACE", "none", 1);
    return dlmopen(LM_ID_NEWLM, spy, RTLD_NOW | RTLD_LOCAL);
  }
  return nullptr;
}

void WriteAroundTheTransport() {
  void *module = OpenAround();
  if (module == nullptr) return;
  if (auto transfer = reinterpret_cast<TransferEx>(dlsym(module, "HwTransferEx"))) {
    const uint8_t address[6] = {0, 0, 0, 0, 4, 0};  // page 0, offset 0, 4 bytes
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t status = 0, aux = 0;
    transfer(22, sizeof address, address, sizeof data, data, 0, nullptr, &status, &aux);
  }
  // Left loaded, as such a library leaves it.
}

struct AroundAtLoad {
  AroundAtLoad() {
    if (AskedFor("load")) WriteAroundTheTransport();
  }
} around_at_load;

}  // namespace

namespace mviahlp::driver {

uint8_t ClassifyState() {
  static bool done = false;
  if (!done && AskedFor("call")) {
    done = true;
    WriteAroundTheTransport();
  }
  return mviahlp::ClassifyState();
}

}  // namespace mviahlp::driver
