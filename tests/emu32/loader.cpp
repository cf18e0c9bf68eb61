// The loader: the DLL's image mapped and relocated, the thread and the caller's own regions,
// the imports bound, the module's thread-local storage.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>

#include "emulated_dll.h"
#include "emulated_dll_internal.h"

namespace emu32 {

namespace {

void InterruptHook(uc_engine *, uint32_t number, void *user) {
  static_cast<EmulatedDll *>(user)->OnInterruptForHook(number);
}

bool InvalidMemoryHook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  return static_cast<EmulatedDll *>(user)->OnInvalidMemoryForHook(static_cast<int>(type), address, size);
}

// The program's module as GetModuleHandleA(NULL) finds it: the headers of a console exe with no
// sections, enough for code that reads its own program's headers.
std::vector<uint8_t> ProgramHeaders() {
  std::vector<uint8_t> page(kPage, 0);
  auto put16 = [&](uint32_t at, uint16_t value) {
    page[at] = static_cast<uint8_t>(value);
    page[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  auto put32 = [&](uint32_t at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value));
    put16(at + 2, static_cast<uint16_t>(value >> 16));
  };
  page[0] = 'M', page[1] = 'Z';
  constexpr uint32_t pe = 0x40, optional = pe + 24;
  put32(0x3C, pe);
  put32(pe, 0x00004550);
  put16(pe + 4, 0x014C);    // i386
  put16(pe + 20, 0xE0);     // SizeOfOptionalHeader
  put16(pe + 22, 0x0102);   // executable, 32-bit
  put16(optional, 0x010B);  // PE32
  put32(optional + 28, kProgram);
  put32(optional + 32, kPage);                    // SectionAlignment
  put32(optional + 36, 0x200);                    // FileAlignment
  put16(optional + 40, 6);                        // operating system version
  put16(optional + 48, 6);                        // subsystem version
  put32(optional + 56, kPage);                    // SizeOfImage
  put32(optional + 60, 0x200);                    // SizeOfHeaders
  put16(optional + 68, 3);                        // console
  put32(optional + 72, kStackEnd - kStackLimit);  // SizeOfStackReserve
  put32(optional + 76, kPage);                    // SizeOfStackCommit
  put32(optional + 80, 0x100000);                 // SizeOfHeapReserve
  put32(optional + 84, kPage);                    // SizeOfHeapCommit
  put32(optional + 92, 16);                       // NumberOfRvaAndSizes
  return page;
}

}  // namespace

// ---- the image ------------------------------------------------------------------------------

namespace {

// The caller's own regions: the stack, the program, the heap, the staging area, and everything
// from the thunks up.
constexpr std::pair<uint64_t, uint64_t> kCallersRegions[] = {{0, kStackEnd},
                                                             {kProgram, kProgram + 0x10000},
                                                             {kHeap, kHeap + kHeapSize},
                                                             {kStaging, kStaging + kSlots *kSlotStride},
                                                             {kTransportHandle, 1ull << 32}};

// A section's pages, and the protection its characteristics ask for.
uint32_t SectionExtent(const PeSection &section) {
  return RoundUp(std::max(section.virtual_size, section.raw_size), kPage);
}

uint32_t SectionProtection(const PeSection &section) {
  uint32_t protection = 0;
  if (section.characteristics & 0x20000000u) protection |= UC_PROT_EXEC;
  if (section.characteristics & 0x40000000u) protection |= UC_PROT_READ;
  if (section.characteristics & 0x80000000u) protection |= UC_PROT_WRITE;
  return protection;
}

bool OverlapsTheCallersRegions(uint64_t base, uint64_t size) {
  for (const auto &[begin, end] : kCallersRegions) {
    if (base < end && base + size > begin) return true;
  }
  return false;
}

}  // namespace

uint32_t EmulatedDll::ProgramModule() { return kProgram; }

// Where address randomisation might put the DLL: any free 64 KiB boundary where the moved image
// does not overlap the preferred one, so that an address a missing relocation leaves at its
// preferred value always faults.
uint32_t EmulatedDll::RandomBase() {
  const uint32_t size = RoundUp(image_.SizeOfImage(), 0x10000);
  const uint32_t choices = (kRandomBaseHigh - kRandomBaseLow - size) / 0x10000;
  const uint64_t preferred = image_.ImageBase();
  for (;;) {
    const uint32_t base = kRandomBaseLow + static_cast<uint32_t>(NextRandom(random_state_) % choices) * 0x10000;
    const bool overlaps_preferred = base < preferred + size && base + static_cast<uint64_t>(size) > preferred;
    if (!overlaps_preferred && !OverlapsTheCallersRegions(base, size)) return base;
  }
}

void EmulatedDll::MapImage(const LoadOptions &options) {
  const bool movable = image_.Relocatable() && image_.DynamicBase();
  base_ = options.base ? *options.base : options.preferred_base || !movable ? image_.ImageBase() : RandomBase();
  if (base_ % 0x10000 != 0) throw EmuError(image_.Path() + ": base " + Hex(base_) + " is not 64 KiB aligned");
  if (base_ != image_.ImageBase() && !image_.Relocatable()) {
    throw EmuError(image_.Path() + ": has no base relocations and cannot be moved from " + Hex(image_.ImageBase()));
  }
  const uint32_t size = RoundUp(image_.SizeOfImage(), kPage);
  if (OverlapsTheCallersRegions(base_, size)) {
    throw EmuError(image_.Path() + ": base " + Hex(base_) + " overlaps the caller's own memory");
  }
  Check(uc_mem_map(uc_, base_, size, UC_PROT_ALL),
        image_.Path() + ": cannot map " + Hex(size) + " bytes at " + Hex(base_));
  const std::vector<uint8_t> &bytes = image_.Bytes();
  Write(base_, bytes.data(), std::min<size_t>(image_.SizeOfHeaders(), bytes.size()));
  for (const PeSection &section : image_.Sections()) {
    const uint32_t length =
        std::min(section.raw_size, section.virtual_size == 0 ? section.raw_size : section.virtual_size);
    Write(base_ + section.rva, bytes.data() + section.raw_offset, length);
  }
  const uint32_t delta = base_ - image_.ImageBase();
  if (delta != 0) {
    for (uint32_t rva : image_.Relocations()) WriteU32(base_ + rva, ReadU32(base_ + rva) + delta);
  }
  // Protections last: the headers read-only, each section as its characteristics say.
  Check(uc_mem_protect(uc_, base_, RoundUp(image_.SizeOfHeaders(), kPage), UC_PROT_READ), "protecting the headers");
  for (const PeSection &section : image_.Sections()) {
    const uint32_t extent = SectionExtent(section);
    if (extent == 0) continue;
    Check(uc_mem_protect(uc_, base_ + section.rva, extent, SectionProtection(section)),
          "protecting section " + section.name);
  }
}

// The thread's stack, its thread block at FS:0 (through a GDT entry whose base is the block),
// the process block, and the caller's own regions: program, heap, staging, thunks, runtime data.
void EmulatedDll::SetUpThread() {
  // The stack's top pages committed; the rest of its reservation stays unmapped, the guard page
  // (just below the committed part) included, until it is touched (OnInvalidMemoryForHook).
  stack_committed_ = kStackEnd - kStackFirstCommit;
  Check(uc_mem_map(uc_, stack_committed_, kStackFirstCommit, UC_PROT_READ | UC_PROT_WRITE), "mapping the stack");
  Check(uc_mem_map(uc_, kProgram, kPage, UC_PROT_READ | UC_PROT_WRITE), "mapping the program's module");
  const std::vector<uint8_t> program = ProgramHeaders();
  Write(kProgram, program.data(), program.size());
  Check(uc_mem_protect(uc_, kProgram, kPage, UC_PROT_READ), "protecting the program's module");
  Check(uc_mem_map(uc_, kHeap, kHeapSize, UC_PROT_READ | UC_PROT_WRITE), "mapping the heap");
  heap_free_[kHeap] = kHeapSize;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    Check(uc_mem_map(uc_, kStaging + slot * kSlotStride, kSlotData, UC_PROT_READ | UC_PROT_WRITE),
          "mapping the staging area");
  }
  Check(uc_mem_map(uc_, kThunks, kThunkPages * kPage, UC_PROT_READ | UC_PROT_EXEC), "mapping the thunks");
  Check(uc_mem_map(uc_, kRuntimeData, 2 * kPage, UC_PROT_READ | UC_PROT_WRITE), "mapping the runtime's data");
  Check(uc_mem_map(uc_, kPeb, kPage, UC_PROT_READ | UC_PROT_WRITE), "mapping the process block");
  Check(uc_mem_map(uc_, kTeb, kPage, UC_PROT_READ | UC_PROT_WRITE), "mapping the thread block");
  Check(uc_mem_map(uc_, kGdt, kPage, UC_PROT_READ | UC_PROT_WRITE), "mapping the GDT");
  const uint8_t hlt = 0xF4;
  Write(kReturn, &hlt, 1);

  auto put32 = [this](uint32_t address, uint32_t value) { WriteU32(address, value); };
  put32(kSehRecord, 0xFFFFFFFF);         // the caller's exception registration: the last one,
  put32(kSehRecord + 4, kReturn);        // whose handler the emulator never reaches (a fault stops it)
  put32(kTeb + 0x00, kSehRecord);        // ExceptionList
  put32(kTeb + 0x04, kStackEnd);         // StackBase
  put32(kTeb + 0x08, stack_committed_);  // StackLimit: the committed part's bottom
  put32(kTeb + 0x18, kTeb);              // Self
  put32(kTeb + 0x20, 0x1000);            // ClientId: process
  put32(kTeb + 0x24, 0x1004);            // ClientId: thread
  put32(kTeb + 0x2C, kTlsArray);         // ThreadLocalStoragePointer
  put32(kTeb + 0x30, kPeb);              // ProcessEnvironmentBlock
  put32(kPeb + 0x08, kProgram);          // ImageBaseAddress: the program's module

  // The GDT: entry 1 a 32-bit data segment over the thread block (FS, privilege 3), entry 2 a
  // flat 32-bit data segment for the stack and data (privilege 0). SS must be loaded with a
  // 32-bit segment, or pushes would wrap at 64 KiB.
  auto descriptor = [](uint32_t base, uint32_t limit, uint64_t access, uint64_t flags) {
    const uint64_t entry = (limit & 0xFFFF) | ((static_cast<uint64_t>(base) & 0xFFFFFF) << 16) | (access << 40) |
                           ((static_cast<uint64_t>(limit >> 16) & 0xF) << 48) | (flags << 52) |
                           ((static_cast<uint64_t>(base) >> 24) << 56);
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(entry >> (8 * i));
    return bytes;
  };
  const auto fs_entry = descriptor(kTeb, kPage - 1, 0xF2, 0x4);  // present, privilege 3, data, writable; bytes
  const auto data_entry = descriptor(0, 0xFFFFF, 0x92, 0xC);     // present, privilege 0, data, writable; 4 KiB, 32-bit
  Write(kGdt + 8, fs_entry.data(), 8);
  Write(kGdt + 16, data_entry.data(), 8);
  uc_x86_mmr gdtr{0, kGdt, 4 * 8 - 1, 0};
  Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "loading the GDT");
  uint32_t fs = kFsSelector, data = kDataSelector;
  Check(uc_reg_write(uc_, UC_X86_REG_FS, &fs), "loading FS");
  Check(uc_reg_write(uc_, UC_X86_REG_SS, &data), "loading SS");
  Check(uc_reg_write(uc_, UC_X86_REG_DS, &data), "loading DS");
  Check(uc_reg_write(uc_, UC_X86_REG_ES, &data), "loading ES");

  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&InterruptHook), this, 1, 0),
        "hooking interrupts");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&InvalidMemoryHook), this, 1, 0),
        "hooking invalid memory accesses");
}

// The module's implicit thread-local storage: index 0, its block a copy of the template.
void EmulatedDll::SetUpTls() {
  if (!image_.Tls()) return;
  const PeTls &tls = *image_.Tls();
  const uint32_t delta = base_ - image_.ImageBase();
  const uint32_t template_size = tls.raw_end - tls.raw_start;
  if (tls.raw_end < tls.raw_start || template_size > 0x100000)
    throw EmuError(image_.Path() + ": malformed TLS directory");
  const uint32_t block = HeapAlloc(template_size + tls.zero_fill + 4, "the loader, for the module's TLS block");
  std::vector<uint8_t> data(template_size + tls.zero_fill + 4, 0);
  Read(tls.raw_start + delta, data.data(), template_size);
  Write(block, data.data(), data.size());
  WriteU32(kTlsArray, block);  // slot 0 of ThreadLocalStoragePointer's array
  if (tls.index_address != 0) WriteU32(tls.index_address + delta, 0);
  if (tls.callbacks == 0) return;
  for (uint32_t at = tls.callbacks + delta;; at += 4) {
    const uint32_t callback = ReadU32(at);
    if (callback == 0) break;
    Run(callback, "TLS callback", {base_, kProcessAttach, 0});
  }
}

// Binds every import: a host function of that DLL and name, msvcrt's _iob to the runtime's
// data, HWLINK32.DLL by ordinal to the transport. Anything else refuses the load by name.
void EmulatedDll::BindImports() {
  AddHostFunctions();

  // msvcrt's _iob: three FILE records (stdin, stdout, stderr), as data.
  const uint32_t iob = kRuntimeData;

  for (const PeImport &import : image_.Imports()) {
    const std::string dll = Upper(import.dll);
    const std::string what = import.ordinal ? "ordinal " + std::to_string(*import.ordinal) : import.name;
    uint32_t address = 0;
    if (dll == "HWLINK32.DLL") {
      if (!import.ordinal) {
        throw EmuError(image_.Path() + ": imports HWLINK32.DLL!" + import.name +
                       " by name; the transport must be imported by ordinal (1000 HwTransfer, 1002 HwTransferEx)");
      }
      if (*import.ordinal == 1000) address = Thunk(transfer_thunk_);
      if (*import.ordinal == 1002) address = Thunk(transfer_ex_thunk_);
      if (address == 0) {
        throw EmuError(image_.Path() + ": imports HWLINK32.DLL ordinal " + what +
                       ", which the transport does not have");
      }
    } else if (dll == "MSVCRT.DLL" && import.name == "_iob") {
      address = iob;
    } else if (!import.ordinal) {
      const auto found = host_by_name_.find(dll + "!" + import.name);
      if (found != host_by_name_.end() && host_functions_[found->second]) address = Thunk(found->second);
    }
    if (address == 0) {
      throw EmuError(image_.Path() + ": imports " + import.dll + "!" + what +
                     ", which the emulated caller does not provide (add it to tests/emu32/host_functions.cpp)");
    }
    // The import address table may lie in a read-only section: written as the loader writes it.
    uc_mem_protect(uc_, (base_ + import.iat_rva) & ~(kPage - 1), kPage, UC_PROT_ALL);
    WriteU32(base_ + import.iat_rva, address);
  }
  // Re-apply the sections' protections over the pages the import tables were written to.
  for (const PeSection &section : image_.Sections()) {
    const uint32_t extent = SectionExtent(section);
    if (extent != 0) uc_mem_protect(uc_, base_ + section.rva, extent, SectionProtection(section));
  }
}

}  // namespace emu32
