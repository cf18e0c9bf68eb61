// A small DLL that shows the emulated caller's conditions from inside: the state a call starts
// with, the program's module, the stack growing through its guard page, Sleep, and the critical
// sections and memcpy used as they must not be. The emulated caller must start each call as Windows does
// and refuse each misuse, naming it. Not part of the library; see CMakeLists.txt.
#include <windows.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>

extern "C" {

// The state the call started with: the x87 control word (bytes 0-1), MXCSR (4-7) and EFLAGS
// (8-11), read before anything here changes them.
uint32_t __stdcall ProbeEntryState(uint8_t *out12) {
  uint16_t control = 0;
  uint32_t mxcsr = 0, flags = 0;
  asm volatile("fnstcw %0\n\tstmxcsr %1\n\tpushfl\n\tpopl %2" : "=m"(control), "=m"(mxcsr), "=r"(flags));
  std::memcpy(out12, &control, 2);
  std::memcpy(out12 + 4, &mxcsr, 4);
  std::memcpy(out12 + 8, &flags, 4);
  return 1;
}

// GetModuleHandleA(NULL): the program's module.
uint32_t __stdcall ProbeProgramModule(void) { return reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)); }

// A frame of `bytes` bytes from alloca (which probes the stack page by page), filled and summed.
uint32_t __stdcall ProbeDeepStack(uint32_t bytes) {
  volatile uint8_t *frame = static_cast<volatile uint8_t *>(alloca(bytes));
  for (uint32_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(i);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < bytes; ++i) sum += frame[i];
  return sum;
}

uint32_t __stdcall ProbeSleep(uint32_t milliseconds) {
  Sleep(milliseconds);
  return 1;
}

// Critical sections misused: entered without InitializeCriticalSection, left without being
// entered, entered after DeleteCriticalSection.
CRITICAL_SECTION g_never_initialised, g_section;
uint32_t __stdcall ProbeEnterUninitialised(void) {
  EnterCriticalSection(&g_never_initialised);
  LeaveCriticalSection(&g_never_initialised);
  return 1;
}

uint32_t __stdcall ProbeLeaveUnentered(void) {
  InitializeCriticalSection(&g_section);
  LeaveCriticalSection(&g_section);
  return 1;
}

uint32_t __stdcall ProbeEnterDeleted(void) {
  InitializeCriticalSection(&g_section);
  EnterCriticalSection(&g_section);
  LeaveCriticalSection(&g_section);
  DeleteCriticalSection(&g_section);
  EnterCriticalSection(&g_section);
  return 1;
}

// memcpy between overlapping ranges (the size read at run time, so the call is not inlined).
uint32_t __stdcall ProbeOverlappingCopy(void) {
  static uint8_t bytes[16];
  volatile size_t size = 8;
  std::memcpy(bytes + 1, bytes, size);
  return 1;
}

}  // extern "C"
