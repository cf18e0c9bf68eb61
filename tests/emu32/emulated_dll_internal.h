// Within the emulated caller: the emulated address space and what the files of EmulatedDll
// (emulated_dll.cpp, loader.cpp, calling_contract.cpp, host_functions.cpp, transport_bridge.cpp)
// share of it.
#pragma once

#include <unicorn/unicorn.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emulated_dll.h"

namespace emu32 {

// The emulated address space. The DLL sits at a random base (as address randomisation puts
// it), at its preferred base (0x64A80000 for ours) or where LoadOptions put it; the caller's own
// regions lie where no DLL is put, and the first 64 KiB stay unmapped so that a null address
// faults as on Windows.

inline constexpr uint32_t kPage = 0x1000;
// The thread's stack: 1 MiB reserved, committed from the top down as Windows commits it. The
// page below the committed part is the guard page: touching it commits it and the guard moves
// one page down; touching anything lower faults, as a frame that skips its stack probes does.
inline constexpr uint32_t kStackLimit = 0x00100000;
inline constexpr uint32_t kStackEnd = 0x00200000;
inline constexpr uint32_t kStackTop = 0x001FF000;  // ESP before a call's arguments, less 0-28 bytes
inline constexpr uint32_t kStackFirstCommit = 2 * kPage;
inline constexpr uint32_t kSehRecord = kStackEnd - 8;  // the caller's exception registration record
inline constexpr uint32_t kProgram = 0x00400000;       // the program's module: a bare exe image
inline constexpr uint32_t kHeap = 0x10000000;          // calloc/realloc/free of the DLL's C runtime
inline constexpr uint32_t kHeapSize = 0x01000000;
inline constexpr uint32_t kHeapGuard = 16;  // guard bytes before each heap block (after: 16 and the slack)
// A call's buffers, copied from the host, one per slot: each slot's data ends against an
// unmapped page, and a buffer is placed so that it ends where the slot's data ends.
inline constexpr uint32_t kStaging = 0x20000000;
inline constexpr uint32_t kSlotData = 0x10000;  // the largest buffer a call passes (a 16-bit count)
inline constexpr uint32_t kSlotStride = kSlotData + kPage;
inline constexpr uint32_t kSlots = 8;
inline constexpr uint32_t kStagingGuard = 64;  // random guard bytes before a buffer
// Where a random base may fall: above the program and below the caller's thunks.
inline constexpr uint32_t kRandomBaseLow = 0x01000000;
inline constexpr uint32_t kRandomBaseHigh = 0x7D000000;
// The longest Sleep the caller waits through; a longer one is reported, never shortened.
inline constexpr uint32_t kLongestSleepMs = 60000;
inline constexpr uint32_t kThunks = 0x7F000000;  // one 16-byte thunk per host function
inline constexpr uint32_t kThunkSize = 16;
inline constexpr uint32_t kThunkPages = 2;
inline constexpr uint32_t kReturn = kThunks + kThunkPages * kPage - 16;  // where every call returns to
inline constexpr uint32_t kRuntimeData = 0x7F010000;                     // msvcrt's data: _iob
inline constexpr uint32_t kIobEntrySize = 32;                            // sizeof(FILE) in the 32-bit msvcrt
inline constexpr uint32_t kTlsArray = 0x7F011000;                        // ThreadLocalStoragePointer's array
inline constexpr uint32_t kPeb = 0x7FFDD000;
inline constexpr uint32_t kTeb = 0x7FFDE000;
inline constexpr uint32_t kGdt = 0x7FFF0000;
inline constexpr uint32_t kTransportHandle = 0x7E000000;  // what LoadLibraryA("HWLINK32.DLL") returns
inline constexpr uint16_t kFsSelector = (1 << 3) | 3;     // GDT entry 1, requested privilege 3
inline constexpr uint16_t kDataSelector = 2 << 3;         // GDT entry 2, privilege 0

// The floating-point state a Windows caller gives every callee, which the callee must keep.
inline constexpr uint32_t kFpuControlWord = 0x027F;  // all exceptions masked, 53-bit precision, round to nearest
inline constexpr uint32_t kFpuControlBits = 0x1F3F;  // the control word's defined bits
inline constexpr uint32_t kFpuTagsEmpty = 0xFFFF;
inline constexpr uint32_t kMxcsr = 0x1F80;             // all exceptions masked, round to nearest
inline constexpr uint32_t kMxcsrControlBits = 0xFFC0;  // the low six are sticky status flags
inline constexpr uint32_t kDirectionFlag = 0x400;

// Values a caller leaves in the registers the callee must keep, each recognisable.
inline constexpr uint32_t kCallerEbx = 0x3B3B3B3B;
inline constexpr uint32_t kCallerEsi = 0x5E5E5E5E;
inline constexpr uint32_t kCallerEdi = 0xD1D1D1D1;
inline constexpr uint32_t kCallerEbp = 0xBEBEBEBE;

// DllMain's reasons.
inline constexpr uint32_t kProcessDetach = 0;
inline constexpr uint32_t kProcessAttach = 1;

// Windows page protections, as VirtualProtect and VirtualQuery speak of them.
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr uint32_t kPageExecuteWriteCopy = 0x80;

inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

inline std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// A stateful 64-bit generator (splitmix64): small, and the same sequence from the same seed on
// every machine, so a failure's seed repeats its run.
inline uint64_t NextRandom(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint32_t UnicornProtection(uint32_t windows) {
  switch (windows & 0xFF) {
    case kPageReadOnly: return UC_PROT_READ;
    case kPageReadWrite:
    case kPageWriteCopy: return UC_PROT_READ | UC_PROT_WRITE;
    case kPageExecute: return UC_PROT_EXEC;
    case kPageExecuteRead: return UC_PROT_READ | UC_PROT_EXEC;
    case kPageExecuteReadWrite:
    case kPageExecuteWriteCopy: return UC_PROT_ALL;
    default: return UC_PROT_NONE;
  }
}

inline uint32_t WindowsProtection(uint32_t unicorn) {
  const bool read = (unicorn & UC_PROT_READ) != 0, write = (unicorn & UC_PROT_WRITE) != 0;
  if ((unicorn & UC_PROT_EXEC) != 0) return write ? kPageExecuteReadWrite : read ? kPageExecuteRead : kPageExecute;
  return write ? kPageReadWrite : read ? kPageReadOnly : kPageNoAccess;
}

inline void Check(uc_err err, const std::string &what) {
  if (err != UC_ERR_OK) throw EmuError(what + ": " + uc_strerror(err));
}

inline uint32_t Reg(uc_engine *uc, int reg) {
  uint32_t value = 0;
  uc_reg_read(uc, reg, &value);
  return value;
}

inline void SetReg(uc_engine *uc, int reg, uint32_t value) { uc_reg_write(uc, reg, &value); }

}  // namespace emu32
