// The transport bridge: the DLL's calls of HWLINK32.DLL's HwTransfer and HwTransferEx passed to
// the native transport, the virtual board.
#include <vector>

#include "board/hwlink.h"
#include "emulated_dll.h"
#include "emulated_dll_internal.h"

namespace emu32 {

// ---- the transport ------------------------------------------------------------------------

// One exchange: the emulated buffers copied to the host, the native transport called, and what
// it may have written (the incoming block, the status and the auxiliary byte) copied back.
// Every incoming buffer starts as the emulated memory holds it, so bytes the transport leaves
// alone stay as they were.
uint32_t EmulatedDll::Transfer(bool extended) {
  const auto command = static_cast<uint8_t>(Arg(0));
  const auto param_length = static_cast<uint8_t>(Arg(1));
  const uint32_t param = Arg(2);
  const uint32_t out_length = extended ? (Arg(3) & 0xFFFF) : (Arg(3) & 0xFF);
  const uint32_t out = Arg(4);
  const uint32_t in_length = extended ? (Arg(5) & 0xFFFF) : (Arg(5) & 0xFF);
  const uint32_t in = Arg(6);
  const uint32_t status = Arg(7);
  const uint32_t aux = Arg(8);
  std::vector<uint8_t> param_bytes(param != 0 ? param_length : 0), out_bytes(out != 0 ? out_length : 0),
      in_bytes(in != 0 ? in_length : 0);
  Read(param, param_bytes.data(), param_bytes.size());
  Read(out, out_bytes.data(), out_bytes.size());
  Read(in, in_bytes.data(), in_bytes.size());
  uint8_t status_byte = 0, aux_byte = 0;
  if (status != 0) Read(status, &status_byte, 1);
  if (aux != 0) Read(aux, &aux_byte, 1);
  const void *param_host = param != 0 ? param_bytes.data() : nullptr;
  const void *out_host = out != 0 ? out_bytes.data() : nullptr;
  void *in_host = in != 0 ? in_bytes.data() : nullptr;
  uint8_t *status_host = status != 0 ? &status_byte : nullptr;
  uint8_t *aux_host = aux != 0 ? &aux_byte : nullptr;
  const uint32_t result = extended
                              ? HwTransferEx(command, param_length, param_host, static_cast<uint16_t>(out_length),
                                             out_host, static_cast<uint16_t>(in_length), in_host, status_host, aux_host)
                              : HwTransfer(command, param_length, param_host, static_cast<uint8_t>(out_length),
                                           out_host, static_cast<uint8_t>(in_length), in_host, status_host, aux_host);
  Write(in, in_bytes.data(), in_bytes.size());
  if (status != 0) Write(status, &status_byte, 1);
  if (aux != 0) Write(aux, &aux_byte, 1);
  return result;
}

}  // namespace emu32
