// Deliberately broken replacements for one export each, for DLLs the emu32 road must refuse.
// None of this ships: each is built into a test DLL of its own (see CMakeLists.txt here).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mviahlp.h"

extern "C" {

// KLIAGetInfo compiled with the C calling convention: the caller's argument stays on the stack.
__attribute__((cdecl)) KLIA_BOOL BrokenCdeclGetInfo(void *info58) { return KLIAGetInfo(info58); }

// KLIAGetInfo writing its record through a struct the compiler aligned: every 16-bit field after
// the signature's 11 bytes moves to an even offset, so the record no longer has the public
// header's layout. The mistake the byte-by-byte record encoders exist to prevent.
KLIA_BOOL __stdcall BrokenPackingGetInfo(void *info58) {
  uint8_t packed[KLIA_INFO_RECORD_SIZE];
  const KLIA_BOOL result = KLIAGetInfo(packed);
  struct AlignedInfo {
    uint8_t signature[11];
    uint8_t zero[10];
    uint16_t check_word;  // 22, not 21
    uint8_t state_class;  // 24, not 23
    uint16_t current_user;
    uint16_t user_count;
    uint8_t rest[28];
  } aligned{};
  std::memcpy(aligned.signature, packed, 11);
  std::memcpy(&aligned.check_word, packed + KLIA_INFO_CHECK_WORD, 2);
  aligned.state_class = packed[KLIA_INFO_STATE_CLASS];
  std::memcpy(&aligned.current_user, packed + KLIA_INFO_CURRENT_USER, 2);
  std::memcpy(&aligned.user_count, packed + KLIA_INFO_USER_COUNT, 2);
  std::memcpy(aligned.rest, packed + 30, sizeof aligned.rest);
  std::memcpy(info58, &aligned, KLIA_INFO_RECORD_SIZE);
  return result;
}

// KLIAGetInfo writing one byte past the record, with the value a fixed guard byte would have.
KLIA_BOOL __stdcall BrokenGuardByteGetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  volatile uint8_t *record = static_cast<uint8_t *>(info58);
  record[KLIA_INFO_RECORD_SIZE] = 0xCC;
  return result;
}

// KLIAGetInfo writing a byte 22 bytes past the record's end, beyond any small guard.
KLIA_BOOL __stdcall BrokenFarPastGetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  volatile uint8_t *record = static_cast<uint8_t *>(info58);
  record[KLIA_INFO_RECORD_SIZE + 22] = 0;
  return result;
}

// KLIAGetInfo returning with the direction flag set: the caller's next string instruction
// (rep movs, rep stos) would run backwards.
KLIA_BOOL __stdcall BrokenDirectionGetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  asm volatile("std" ::: "cc");
  return result;
}

// KLIAGetInfo leaving a value on the x87 register stack, where the caller's next push overflows.
KLIA_BOOL __stdcall BrokenX87GetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  asm volatile("fld1");
  return result;
}

// KLIAGetInfo resetting the FPU (fninit: control word 0x037F, 64-bit precision) and not
// restoring the caller's control word.
KLIA_BOOL __stdcall BrokenControlWordGetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  asm volatile("fninit");
  return result;
}

// KLIAGetInfo registering an exception handler frame on its own stack (FS:[0]) and returning
// without unlinking it: the thread's handler list then points into a dead frame.
KLIA_BOOL __stdcall BrokenHandlerListGetInfo(void *info58) {
  const KLIA_BOOL result = KLIAGetInfo(info58);
  asm volatile("movl %%esp, %%fs:0" ::: "memory");
  return result;
}

// KLIAGetInfo with a 64 KiB frame touched at its bottom first, skipping the page-by-page stack
// probe (___chkstk_ms) that commits a Windows stack as it grows.
KLIA_BOOL __stdcall BrokenNoStackProbeGetInfo(void *info58) {
  asm volatile("subl $0x10000, %%esp\n\tmovl $0, (%%esp)\n\taddl $0x10000, %%esp" ::: "memory");
  return KLIAGetInfo(info58);
}

// KLIAGetInfo writing one byte past the end of a 12-byte calloc block it keeps.
uint8_t *volatile g_kept_block = nullptr;
KLIA_BOOL __stdcall BrokenHeapOverrunGetInfo(void *info58) {
  if (g_kept_block == nullptr) g_kept_block = static_cast<uint8_t *>(std::calloc(1, 12));
  volatile size_t past = 12;
  if (g_kept_block != nullptr) g_kept_block[past] = 1;
  return KLIAGetInfo(info58);
}

}  // extern "C"
