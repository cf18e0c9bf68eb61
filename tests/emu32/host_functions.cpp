// The host functions: the KERNEL32 and msvcrt functions the DLL imports, implemented on the
// host behind thunks in emulated memory, and the C runtime's heap.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <thread>

#include "emulated_dll.h"
#include "emulated_dll_internal.h"

namespace emu32 {

namespace {

// msvcrt's _initterm(begin, end), run as guest code because it calls guest code: every
// non-null function pointer in [begin, end) in turn (cdecl, no arguments).
constexpr uint8_t kInitTermCode[] = {
    0x56,                    //     push esi
    0x57,                    //     push edi
    0x8B, 0x74, 0x24, 0x0C,  //     mov esi, [esp+12]   begin
    0x8B, 0x7C, 0x24, 0x10,  //     mov edi, [esp+16]   end
    0x39, 0xFE,              // L:  cmp esi, edi
    0x73, 0x0D,              //     jae done
    0x8B, 0x06,              //     mov eax, [esi]
    0x85, 0xC0,              //     test eax, eax
    0x74, 0x02,              //     jz next
    0xFF, 0xD0,              //     call eax
    0x83, 0xC6, 0x04,        // next: add esi, 4
    0xEB, 0xEF,              //     jmp L
    0x5F,                    // done: pop edi
    0x5E,                    //     pop esi
    0xC3,                    //     ret
};

}  // namespace

// A function the emulated caller provides: the thunk at its index runs `body` on the host.
struct EmulatedDll::HostFunction {
  // The module the function is imported by, as the DLL's import names it; AddHostFunction
  // upper-cases it and joins it to name, so "KERNEL32.dll" and "Sleep" are found under
  // "KERNEL32.DLL!Sleep".
  std::string dll;
  std::string name;
  // Count of 32-bit stack slots the function takes; with stdcall it sets how many bytes the
  // thunk's ret pops.
  unsigned arguments;
  // True when the callee pops its arguments (the Windows API convention); false for cdecl, where
  // the caller pops.
  bool stdcall;
  std::function<uint32_t(EmulatedDll &)> body;  // empty: guest code in the thunk itself
  std::vector<uint8_t> guest_code;
};

// ---- host functions -----------------------------------------------------------------------

uint32_t EmulatedDll::Thunk(size_t index) const { return kThunks + static_cast<uint32_t>(index) * kThunkSize; }

// progress_thunk_ is set by AddHostFunctions; the face passes this guest address as the procedure
// argument of KLIAFormatDatabase.
uint32_t EmulatedDll::ProgressThunk() const { return Thunk(progress_thunk_); }

// Appends a thunk in the next free slot, at kThunks + index * kThunkSize, and records the function
// under the same index, so the interrupt handler finds it from the thunk's address alone. For a
// stdcall function of 9 arguments the thunk is CD 80 C2 24 00: int 0x80, then ret 36.
size_t EmulatedDll::AddHostFunction(const std::string &dll, const std::string &name, unsigned arguments, bool stdcall,
                                    std::function<uint32_t(EmulatedDll &)> body) {
  const size_t index = host_functions_.size();
  // The slot after this one must not start beyond kReturn, so every thunk lies wholly in [kThunks,
  // kReturn).
  if (Thunk(index + 1) > kReturn) throw EmuError("too many host functions");
  auto function = std::make_shared<HostFunction>(HostFunction{dll, name, arguments, stdcall, std::move(body), {}});
  // int 0x80, then the return: `ret 4n` for the standard calling convention, `ret` for cdecl.
  std::vector<uint8_t> code = {0xCD, 0x80};
  // A stdcall function without arguments pops nothing, so a plain ret serves it as it serves
  // cdecl.
  if (stdcall && arguments != 0) {
    // ret imm16, little-endian: 1 argument gives C2 04 00.
    code.insert(code.end(), {0xC2, static_cast<uint8_t>(4 * arguments), 0x00});
  } else {
    code.push_back(0xC3);
  }
  Write(Thunk(index), code.data(), code.size());
  host_functions_.push_back(function);
  // A later function added under the same key replaces the index stored here.
  host_by_name_[Upper(dll) + "!" + name] = index;
  return index;
}

// Runs while the thunk's int 0x80 is handled, before its ret, so ESP points at the guest caller's
// return address and argument i sits at ESP + 4 + 4i; Arg(1) reads ESP + 8.
uint32_t EmulatedDll::Arg(unsigned index) const { return ReadU32(Reg(uc_, UC_X86_REG_ESP) + 4 + 4 * index); }

void EmulatedDll::OnInterruptForHook(uint32_t number) {
  const uint32_t eip = Reg(uc_, UC_X86_REG_EIP);
  // int 0x80 is two bytes (CD 80) and EIP is already past it, so the thunk starts two bytes back.
  const uint32_t thunk = eip - 2;
  // Accepted only as an int 0x80 at the very start of a slot whose entry exists and has a body;
  // any other interrupt, one raised inside _initterm's guest code or in the second slot it fills,
  // is reported as the DLL's.
  if (number != 0x80 || thunk < kThunks || thunk >= kReturn || (thunk - kThunks) % kThunkSize != 0 ||
      (thunk - kThunks) / kThunkSize >= host_functions_.size() || !host_functions_[(thunk - kThunks) / kThunkSize] ||
      !host_functions_[(thunk - kThunks) / kThunkSize]->body) {
    Fail("interrupt " + std::to_string(number) + " raised by the DLL's code at " + Hex(eip));
    return;
  }
  const HostFunction &function = *host_functions_[(thunk - kThunks) / kThunkSize];
  // What every callee may expect of its caller, host functions included.
  if ((Reg(uc_, UC_X86_REG_EFLAGS) & kDirectionFlag) != 0) {
    Fail("calls " + function.dll + "!" + function.name +
         " with the direction flag set (it must be clear at every call)");
    return;
  }
  // The x87 register stack must be empty at a call; the low 16 bits of the tag register are
  // compared with the all-empty tags.
  if ((Reg(uc_, UC_X86_REG_FPTAG) & 0xFFFF) != kFpuTagsEmpty) {
    Fail("calls " + function.dll + "!" + function.name + " with values left on the x87 register stack");
    return;
  }
  try {
    // The body reads its arguments through Arg; its result goes in EAX, and the thunk's ret then
    // returns to the guest caller.
    const uint32_t result = function.body(*this);
    SetReg(uc_, UC_X86_REG_EAX, result);
    // What a caller may not rely on after a call: ECX and EDX.
    SetReg(uc_, UC_X86_REG_ECX, 0xC1C1C1C1);
    SetReg(uc_, UC_X86_REG_EDX, 0xD2D2D2D2);
  } catch (const std::exception &error) {
    Fail(function.dll + "!" + function.name + ": " + error.what());
  }
}

// ---- heap ---------------------------------------------------------------------------------

// Each block between random guard bytes: kHeapGuard before it, and after it to the next 16-byte
// boundary and kHeapGuard more, so that a single byte written past its end changes a guard.
uint32_t EmulatedDll::HeapAlloc(uint32_t size, const char *by) {
  if (size > kHeapSize) return 0;
  // A block takes at least 16 bytes of room, so a zero-byte request still gets its own address; 10
  // bytes need kHeapGuard + 16 + kHeapGuard.
  const uint32_t need = kHeapGuard + RoundUp(std::max<uint32_t>(size, 1), 16) + kHeapGuard;
  // First fit over heap_free_, which maps each free region's start to its length in address order.
  for (auto free_block = heap_free_.begin(); free_block != heap_free_.end(); ++free_block) {
    if (free_block->second < need) continue;
    const uint32_t region = free_block->first, left = free_block->second - need;
    heap_free_.erase(free_block);
    // The unused tail of the free region stays free, starting right after the part taken.
    if (left != 0) heap_free_[region + need] = left;
    const uint32_t address = region + kHeapGuard;
    // The guard after spans the rest of the rounded room plus kHeapGuard: for 10 bytes, 6 +
    // kHeapGuard bytes, so the byte at address + size is already a guard.
    HeapBlock block{by, region, need, size, RandomBytes(kHeapGuard), RandomBytes(region + need - address - size)};
    Write(region, block.guard_before.data(), block.guard_before.size());
    Write(address + size, block.guard_after.data(), block.guard_after.size());
    // heap_used_ is keyed by the address handed out, not by the region start, so free and realloc
    // find blocks by the guest's pointer.
    heap_used_[address] = std::move(block);
    return address;
  }
  return 0;
}

// Reads both guards back from emulated memory and compares them with the random bytes recorded at
// allocation; an empty string means both are intact.
std::string EmulatedDll::HeapBlockBreach(uint32_t address, const HeapBlock &block) const {
  std::vector<uint8_t> before(block.guard_before.size()), after(block.guard_after.size());
  Read(block.region, before.data(), before.size());
  Read(address + block.size, after.data(), after.size());
  const std::string what =
      "the " + std::to_string(block.size) + "-byte heap block at " + Hex(address) + " (from " + block.by + ")";
  // The guard after is scanned upward, so the first overrun byte is reported; a write at address +
  // size reports "byte size".
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != block.guard_after[i]) {
      return "wrote past the end of " + what + " (byte " + std::to_string(block.size + i) + " of it)";
    }
  }
  // The guard before is scanned downward from the byte touching the block, so the nearest underrun
  // is reported; that byte reports "1 bytes before".
  for (size_t i = before.size(); i-- > 0;) {
    if (before[i] != block.guard_before[i]) {
      return "wrote before the start of " + what + " (" + std::to_string(before.size() - i) + " bytes before it)";
    }
  }
  return "";
}

void EmulatedDll::HeapFree(uint32_t address) {
  // free(NULL) does nothing, as the C library's does.
  if (address == 0) return;
  const auto used = heap_used_.find(address);
  if (used == heap_used_.end()) {
    throw EmuError("free of " + Hex(address) + ", which no allocation returned (or freed twice)");
  }
  // Guards are checked only here, when a block is freed (realloc frees through here too), not on
  // every write.
  if (const std::string breach = HeapBlockBreach(address, used->second); !breach.empty()) {
    throw EmuError(breach + ", seen when it was freed");
  }
  // The whole region, guards included, returns to the free map.
  uint32_t start = used->second.region, size = used->second.region_size;
  heap_used_.erase(used);
  // start is not itself free, so lower_bound finds the first free region after it; if it begins
  // where this one ends, the two merge.
  auto next = heap_free_.lower_bound(start);
  if (next != heap_free_.end() && start + size == next->first) {
    size += next->second;
    next = heap_free_.erase(next);
  }
  // The free region just before is merged too when it ends at start, so free neighbours are always
  // joined: freeing region 0x140 of 0x40 bytes between free regions at 0x100 (0x40 bytes) and
  // 0x180 leaves one region at 0x100.
  if (next != heap_free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      size += previous->second;
      heap_free_.erase(previous);
    }
  }
  heap_free_[start] = size;
}

// Always moves the block: a fresh one is taken while the old is still held, so the two never
// overlap, then min(old, new) bytes are copied and the old is freed with its guards checked. A
// null address allocates; shrinking 10 bytes to 4 copies 4.
uint32_t EmulatedDll::HeapRealloc(uint32_t address, uint32_t size) {
  if (address == 0) return HeapAlloc(size, "realloc");
  const auto used = heap_used_.find(address);
  if (used == heap_used_.end()) throw EmuError("realloc of " + Hex(address) + ", which no allocation returned");
  const uint32_t old_size = used->second.size;
  const uint32_t fresh = HeapAlloc(size, "realloc");
  // On failure the old block stays allocated and untouched, as C's realloc leaves it.
  if (fresh == 0) return 0;
  std::vector<uint8_t> data(std::min(old_size, size));
  Read(address, data.data(), data.size());
  Write(fresh, data.data(), data.size());
  HeapFree(address);
  return fresh;
}

// vfprintf's text: the format with its arguments taken from the va_list (32-bit slots).
std::string EmulatedDll::Format(uint32_t format, uint32_t arguments) const {
  // Each directive is rebuilt for the host's snprintf with its length modifiers removed, since
  // every argument is taken as one 32-bit slot: "%-5ld" becomes "%-5d".
  const std::string pattern = ReadString(format);
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      text.push_back(pattern[i]);
      continue;
    }
    size_t end = i + 1;
    while (end < pattern.size() && std::strchr("-+ #0123456789.lhz", pattern[end]) != nullptr) ++end;
    // A '%' at the end of the format, with no conversion letter, ends the text there.
    if (end >= pattern.size()) break;
    const char conversion = pattern[end];
    std::string directive = pattern.substr(i, end - i);
    directive.erase(std::remove_if(directive.begin(), directive.end(),
                                   [](char c) { return c == 'l' || c == 'h' || c == 'z'; }),
                    directive.end());
    char piece[512];
    // "%%" consumes no argument; any flags before the second '%' are dropped.
    if (conversion == '%') {
      text.push_back('%');
    } else {
      // The va_list is a guest pointer to consecutive 32-bit slots; each conversion but "%%" takes
      // the next one.
      const uint32_t value = ReadU32(arguments);
      arguments += 4;
      if (conversion == 's') {
        // Strings are read from guest memory up to the 400 given to ReadString; a null pointer
        // prints "(null)", and snprintf cuts any piece to 511 characters.
        std::snprintf(piece, sizeof piece, (directive + "s").c_str(),
                      value != 0 ? ReadString(value, 400).c_str() : "(null)");
      } else if (conversion == 'd' || conversion == 'i') {
        std::snprintf(piece, sizeof piece, (directive + "d").c_str(), static_cast<int32_t>(value));
      } else if (conversion == 'p') {
        // %p ignores flags and width and prints the 32-bit pointer as 8 upper-case hex digits.
        std::snprintf(piece, sizeof piece, "%08" PRIX32, value);
      } else if (std::strchr("uxXoc", conversion) != nullptr) {
        std::snprintf(piece, sizeof piece, (directive + conversion).c_str(), static_cast<unsigned>(value));
      } else {
        // An unsupported conversion such as 'f' prints "<%f>" and has still consumed one slot.
        std::snprintf(piece, sizeof piece, "<%%%c>", conversion);
      }
      text += piece;
    }
    // i lands on the conversion letter, and the loop's ++i steps past it.
    i = end;
  }
  return text;
}

// The host functions behind the thunks, each by the DLL and the name it is imported by; the
// transport's two, which the transport bridge answers; and the caller's progress procedure.
void EmulatedDll::AddHostFunctions() {
  using Self = EmulatedDll;
  const std::string kernel = "KERNEL32.dll", crt = "msvcrt.dll";
  // Returns the slot index, which the transport and progress entries below keep.
  auto add = [this](const std::string &dll, const std::string &name, unsigned arguments, bool stdcall,
                    std::function<uint32_t(Self &)> body) {
    return AddHostFunction(dll, name, arguments, stdcall, body);
  };

  // One thread, so a critical section never waits; but each must be initialised before it is
  // entered, left only as often as it was entered, and not used once deleted.
  add(kernel, "InitializeCriticalSection", 1, true, [](Self &dll) {
    // Initialising again is allowed unless the section is entered at that moment.
    const auto found = dll.critical_sections_.find(dll.Arg(0));
    if (found != dll.critical_sections_.end() && found->second != 0) {
      throw EmuError("the critical section at " + Hex(dll.Arg(0)) + " is initialised again while it is entered");
    }
    // The 24-byte 32-bit CRITICAL_SECTION with LockCount (offset 4) at −1 and every other field
    // zero, so guest code that reads it sees an unowned section.
    const uint8_t section[24] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    dll.Write(dll.Arg(0), section, sizeof section);
    // The value counts entries not yet left; 0 means not entered.
    dll.critical_sections_[dll.Arg(0)] = 0;
    return 0u;
  });
  // Looks a section up by argument 0 and hands back its entry count for update; `use` is the verb
  // that starts the message.
  auto initialised = [](Self &dll, const char *use) -> uint32_t & {
    const auto found = dll.critical_sections_.find(dll.Arg(0));
    if (found == dll.critical_sections_.end()) {
      throw EmuError(std::string(use) + " a critical section at " + Hex(dll.Arg(0)) +
                     " that InitializeCriticalSection never initialised (or that was deleted)");
    }
    return found->second;
  };
  add(kernel, "EnterCriticalSection", 1, true, [initialised](Self &dll) {
    // Entering again just counts, as a Windows section owned by the same thread allows.
    ++initialised(dll, "enters");
    return 0u;
  });
  add(kernel, "LeaveCriticalSection", 1, true, [initialised](Self &dll) {
    uint32_t &entered = initialised(dll, "leaves");
    if (entered == 0) {
      throw EmuError("leaves the critical section at " + Hex(dll.Arg(0)) + ", which it had not entered");
    }
    --entered;
    return 0u;
  });
  add(kernel, "DeleteCriticalSection", 1, true, [initialised](Self &dll) {
    if (initialised(dll, "deletes") != 0) {
      throw EmuError("deletes the critical section at " + Hex(dll.Arg(0)) + " while it is entered");
    }
    // Erased, so any later use reports a section never initialised or deleted.
    dll.critical_sections_.erase(dll.Arg(0));
    return 0u;
  });
  add(kernel, "GetLastError", 0, true, [](Self &dll) { return dll.last_error_; });
  add(kernel, "GetLocalTime", 1, true, [](Self &dll) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as `seconds`, so the milliseconds belong to the same instant.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // SYSTEMTIME's eight WORDs in order: year, month (tm_mon 0 becomes 1), day of week (0 for
    // Sunday, in both conventions), day, hour, minute, second, milliseconds.
    const uint16_t fields[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                                static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                                static_cast<uint16_t>(local.tm_sec),         static_cast<uint16_t>(millis)};
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      // Little-endian: month 12 is written as 0C 00.
      bytes[2 * i] = static_cast<uint8_t>(fields[i]);
      bytes[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
    }
    dll.Write(dll.Arg(0), bytes, sizeof bytes);
    return 0u;
  });
  add(kernel, "GetModuleHandleA", 1, true, [](Self &dll) -> uint32_t {
    // GetModuleHandle(NULL) names the program's module.
    if (dll.Arg(0) == 0) return kProgram;  // the program's module, never the DLL
    const std::string name = Upper(dll.ReadString(dll.Arg(0), 260));
    // Matched case-insensitively, with or without the extension; any other module is not found.
    if (name == "MVIAHLP.DLL" || name == "MVIAHLP") return dll.base_;
    dll.last_error_ = kErrorModNotFound;
    return 0;
  });
  add(kernel, "LoadLibraryA", 1, true, [](Self &dll) -> uint32_t {
    const std::string name = Upper(dll.ReadString(dll.Arg(0), 260));
    // A pseudo handle that GetProcAddress and FreeLibrary recognise; no other library can be
    // loaded.
    if (name == "HWLINK32.DLL" || name == "HWLINK32") return kTransportHandle;
    dll.last_error_ = kErrorModNotFound;  // as Windows answers for a DLL that is not there
    return 0;
  });
  add(kernel, "FreeLibrary", 1, true, [](Self &dll) -> uint32_t {
    // The bool result gives 1 for the three known handles and 0 for any other.
    return dll.Arg(0) == kTransportHandle || dll.Arg(0) == dll.base_ || dll.Arg(0) == kProgram;
  });
  add(kernel, "GetProcAddress", 2, true, [](Self &dll) -> uint32_t {
    const uint32_t module = dll.Arg(0), what = dll.Arg(1);
    // As on Windows, a value whose high word is zero is an ordinal; otherwise it points at a name.
    const bool by_ordinal = (what >> 16) == 0;
    if (module == kTransportHandle) {
      // Ordinal 1000 reaches Transfer(false), ordinal 1002 Transfer(true).
      if (by_ordinal && what == 1000) return dll.Thunk(dll.transfer_thunk_);
      if (by_ordinal && what == 1002) return dll.Thunk(dll.transfer_ex_thunk_);
      // The name is read from guest memory only when the value is not an ordinal.
      dll.Fail(by_ordinal ? "GetProcAddress(HWLINK32.DLL, ordinal " + std::to_string(what) +
                                "): the transport is reached by ordinal 1000 and 1002 only"
                          : "GetProcAddress(HWLINK32.DLL, \"" + dll.ReadString(what, 256) +
                                "\"): the transport is reached by ordinal, never by name");
      return 0;
    }
    // Any other module, the DLL's own included, exports nothing here.
    dll.last_error_ = kErrorProcNotFound;
    return 0;
  });
  // Sleep sleeps as long as asked; what the caller will not wait for is reported, not shortened.
  add(kernel, "Sleep", 1, true, [](Self &dll) {
    const uint32_t milliseconds = dll.Arg(0);
    // 0xFFFFFFFF is INFINITE.
    if (milliseconds == 0xFFFFFFFF) throw EmuError("Sleep(INFINITE): the DLL's only thread would never wake");
    if (milliseconds > kLongestSleepMs) {
      throw EmuError("Sleep(" + std::to_string(milliseconds) + " ms) is longer than the emulated caller waits (" +
                     std::to_string(kLongestSleepMs) + " ms); reported rather than shortened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0u;
  });
  add(kernel, "TlsGetValue", 1, true, [](Self &dll) -> uint32_t {
    const uint32_t index = dll.Arg(0);
    dll.last_error_ = 0;
    // An index beyond tls_slots_ yields 0; the last error is cleared as a successful TlsGetValue
    // clears it.
    return index < dll.tls_slots_.size() ? dll.tls_slots_[index] : 0;
  });
  add(kernel, "VirtualQuery", 3, true, [](Self &dll) -> uint32_t {
    const uint32_t address = dll.Arg(0), info = dll.Arg(1), length = dll.Arg(2);
    // 28 bytes is the 32-bit MEMORY_BASIC_INFORMATION; a shorter buffer gets nothing and 0.
    if (length < 28) return 0;
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    Check(uc_mem_regions(dll.uc_, &regions, &count), "listing memory");
    // BaseAddress, AllocationBase, AllocationProtect, RegionSize, State, Protect, Type; an
    // unmapped address keeps these: its page, one page long, free and inaccessible.
    uint32_t fields[7] = {address & ~(kPage - 1), 0, 0, kPage, 0x10000 /* MEM_FREE */, kPageNoAccess, 0};
    for (uint32_t i = 0; i < count; ++i) {
      // Unicorn's region end is inclusive: for 0x10001234 in a region ending at 0x10001FFF the
      // base is 0x10001000 and the size 0x1000.
      if (address >= regions[i].begin && address <= regions[i].end) {
        const uint32_t protection = WindowsProtection(regions[i].perms);
        // Any mapped region, not only the DLL's image, is reported as committed image memory
        // allocated at base_.
        fields[1] = dll.base_;
        fields[2] = kPageExecuteWriteCopy;
        fields[3] = static_cast<uint32_t>(regions[i].end + 1 - fields[0]);
        fields[4] = 0x1000;  // MEM_COMMIT
        fields[5] = protection;
        fields[6] = 0x1000000;  // MEM_IMAGE
      }
    }
    uc_free(regions);
    uint8_t bytes[28];
    for (int i = 0; i < 7; ++i) {
      // Each field is stored little-endian.
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
    }
    dll.Write(info, bytes, sizeof bytes);
    return 28;
  });
  add(kernel, "VirtualProtect", 4, true, [](Self &dll) -> uint32_t {
    const uint32_t address = dll.Arg(0), size = dll.Arg(1), protection = dll.Arg(2), old = dll.Arg(3);
    // Rounded out to whole pages: address 0x1234 with size 0x10 covers 0x1000 to 0x2000.
    const uint32_t start = address & ~(kPage - 1), end = RoundUp(address + size, kPage);
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    Check(uc_mem_regions(dll.uc_, &regions, &count), "listing memory");
    uint32_t previous = kPageNoAccess;
    for (uint32_t i = 0; i < count; ++i) {
      // The old protection is the one of the region holding the first page; an unmapped start
      // reports no access.
      if (start >= regions[i].begin && start <= regions[i].end) previous = WindowsProtection(regions[i].perms);
    }
    uc_free(regions);
    // Unicorn refusing the change, for example over unmapped pages, gives FALSE and leaves the
    // old-protection slot unwritten.
    if (uc_mem_protect(dll.uc_, start, end - start, UnicornProtection(protection)) != UC_ERR_OK) return 0;
    // A null old-protection pointer is skipped.
    if (old != 0) {
      const uint8_t bytes[4] = {static_cast<uint8_t>(previous), 0, 0, 0};
      dll.Write(old, bytes, 4);
    }
    return 1;
  });

  // msvcrt: cdecl, the caller pops.
  add(crt, "calloc", 2, false, [](Self &dll) -> uint32_t {
    // The product is taken in 64 bits, so 0x10000 * 0x10000 does not wrap to 0 and is refused as
    // too large.
    const uint64_t size = static_cast<uint64_t>(dll.Arg(0)) * dll.Arg(1);
    if (size > kHeapSize) return 0;
    const uint32_t address = dll.HeapAlloc(static_cast<uint32_t>(size), "calloc");
    if (address != 0) dll.Write(address, std::vector<uint8_t>(size).data(), size);
    return address;
  });
  // malloc's block holds what the heap last held there, as msvcrt's does: never zeroes to rely on.
  add(crt, "malloc", 1, false, [](Self &dll) -> uint32_t {
    const uint32_t address = dll.HeapAlloc(dll.Arg(0), "malloc");
    if (address != 0) {
      // The block is filled with 0xBA, so code that assumes malloc zeroes memory reads nonzero
      // bytes.
      const std::vector<uint8_t> junk(dll.Arg(0), 0xBA);
      dll.Write(address, junk.data(), junk.size());
    }
    return address;
  });
  add(crt, "realloc", 2, false, [](Self &dll) { return dll.HeapRealloc(dll.Arg(0), dll.Arg(1)); });
  add(crt, "free", 1, false, [](Self &dll) {
    // Unknown, double or guard-breaking frees throw, and the thunk handler reports them.
    dll.HeapFree(dll.Arg(0));
    return 0u;
  });
  add(crt, "memcpy", 3, false, [](Self &dll) {
    // Overlapping ranges are memmove's: msvcrt's memcpy may copy them in either direction.
    const uint64_t to = dll.Arg(0), from = dll.Arg(1), size = dll.Arg(2);
    if (size != 0 && to != from && to < from + size && from < to + size) {
      throw EmuError("copies " + std::to_string(size) + " bytes between overlapping ranges " + Hex(from) + " and " +
                     Hex(to) + " (memmove's job)");
    }
    // The copy goes through a host buffer, so its result does not depend on direction.
    std::vector<uint8_t> data(dll.Arg(2));
    dll.Read(dll.Arg(1), data.data(), data.size());
    dll.Write(dll.Arg(0), data.data(), data.size());
    return dll.Arg(0);
  });
  add(crt, "strlen", 1, false, [](Self &dll) { return static_cast<uint32_t>(dll.ReadString(dll.Arg(0)).size()); });
  add(crt, "strncmp", 3, false, [](Self &dll) -> uint32_t {
    // Bytes compare as unsigned, returning −1 or 1 at the first difference and stopping early at a
    // shared NUL; a count of 0 gives 0.
    for (uint32_t i = 0; i < dll.Arg(2); ++i) {
      uint8_t a = 0, b = 0;
      dll.Read(dll.Arg(0) + i, &a, 1);
      dll.Read(dll.Arg(1) + i, &b, 1);
      if (a != b) return a < b ? static_cast<uint32_t>(-1) : 1u;
      if (a == 0) break;
    }
    return 0;
  });
  // The runtime writes only its own failure reports; they go to the host's standard error.
  add(crt, "fwrite", 4, false, [](Self &dll) -> uint32_t {
    // At most 1 MiB is written; the result is whole items, so items of 3 bytes, 5 of them, give 15
    // bytes and 5. An item size of 0 gives 0.
    const uint64_t size = static_cast<uint64_t>(dll.Arg(1)) * dll.Arg(2);
    std::vector<uint8_t> data(std::min<uint64_t>(size, 1 << 20));
    dll.Read(dll.Arg(0), data.data(), data.size());
    std::fwrite(data.data(), 1, data.size(), stderr);
    return dll.Arg(1) != 0 ? static_cast<uint32_t>(data.size() / dll.Arg(1)) : 0;
  });
  add(crt, "vfprintf", 3, false, [](Self &dll) {
    // The stream argument (Arg(0)) is ignored; all output goes to standard error.
    const std::string text = dll.Format(dll.Arg(1), dll.Arg(2));
    std::fputs(text.c_str(), stderr);
    return static_cast<uint32_t>(text.size());
  });
  // With one thread the runtime's locks need no state.
  add(crt, "_lock", 1, false, [](Self &) { return 0u; });
  add(crt, "_unlock", 1, false, [](Self &) { return 0u; });
  add(crt, "abort", 0, false, [](Self &dll) {
    dll.Fail("the DLL called abort()");
    return 0u;
  });
  add(crt, "_amsg_exit", 1, false, [](Self &dll) {
    dll.Fail("the DLL's runtime called _amsg_exit(" + std::to_string(dll.Arg(0)) + ")");
    return 0u;
  });
  {
    // No body: the thunk holds guest code, and an int 0x80 inside it is rejected as the DLL's.
    const size_t index = add(crt, "_initterm", 2, false, nullptr);
    // The 30 bytes of kInitTermCode overwrite the int 0x80 and ret just written.
    Write(Thunk(index), kInitTermCode, sizeof kInitTermCode);
    static_assert(sizeof kInitTermCode <= kThunkSize * 2, "_initterm's code takes two thunk slots");
    // Reserves the second slot, so the next AddHostFunction does not write its thunk over the
    // code's tail and indices keep matching slots.
    host_functions_.push_back(nullptr);  // the second slot its code runs into
  }

  // The transport, and the progress procedure the face hands to KLIAFormatDatabase.
  transfer_thunk_ = add("HWLINK32.DLL", "#1000", 9, true, [](Self &dll) { return dll.Transfer(false); });
  transfer_ex_thunk_ = add("HWLINK32.DLL", "#1002", 9, true, [](Self &dll) { return dll.Transfer(true); });
  progress_thunk_ = add("(caller)", "progress procedure", 1, true, [](Self &dll) {
    // progress_ is set through SetProgress, which the face does only for the length of a
    // KLIAFormatDatabase call.
    if (!dll.progress_) throw EmuError("the DLL called a progress procedure it was not given");
    uint8_t message[256] = {0};
    // The argument is a length-prefixed string: its first byte, up to 255, says how many bytes
    // follow, so 256 bytes always hold it and the zeroed rest ends the text.
    dll.Read(dll.Arg(0), message, 1);
    dll.Read(dll.Arg(0) + 1, message + 1, message[0]);
    dll.progress_(message);
    return 0u;
  });
}

}  // namespace emu32
