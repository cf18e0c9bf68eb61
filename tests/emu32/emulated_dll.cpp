#include "emulated_dll.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "board/hwlink.h"

namespace emu32 {

// The emulated address space. The DLL sits at a random base (as address randomisation puts
// it), at its preferred base (0x64A80000 for ours) or where LoadOptions put it; the caller's own
// regions lie where no DLL is put, and the first 64 KiB stay unmapped so that a null address
// faults as on Windows.
namespace {

constexpr uint32_t kPage = 0x1000;
// The thread's stack: 1 MiB reserved, committed from the top down as Windows commits it. The
// page below the committed part is the guard page: touching it commits it and the guard moves
// one page down; touching anything lower faults, as a frame that skips its stack probes does.
constexpr uint32_t kStackLimit = 0x00100000;
constexpr uint32_t kStackEnd = 0x00200000;
constexpr uint32_t kStackTop = 0x001FF000;  // ESP before a call's arguments, less 0-28 bytes
constexpr uint32_t kStackFirstCommit = 2 * kPage;
constexpr uint32_t kSehRecord = kStackEnd - 8;  // the caller's exception registration record
constexpr uint32_t kProgram = 0x00400000;      // the program's module: a bare exe image
constexpr uint32_t kHeap = 0x10000000;         // calloc/realloc/free of the DLL's C runtime
constexpr uint32_t kHeapSize = 0x01000000;
constexpr uint32_t kHeapGuard = 16;  // guard bytes before each heap block (after: 16 and the slack)
// A call's buffers, copied from the host, one per slot: each slot's data ends against an
// unmapped page, and a buffer is placed so that it ends where the slot's data ends.
constexpr uint32_t kStaging = 0x20000000;
constexpr uint32_t kSlotData = 0x10000;  // the largest buffer a call passes (a 16-bit count)
constexpr uint32_t kSlotStride = kSlotData + kPage;
constexpr uint32_t kSlots = 8;
constexpr uint32_t kStagingGuard = 64;  // random guard bytes before a buffer
// Where a random base may fall: above the program and below the caller's thunks.
constexpr uint32_t kRandomBaseLow = 0x01000000;
constexpr uint32_t kRandomBaseHigh = 0x7D000000;
// The longest Sleep the caller waits through; a longer one is reported, never shortened.
constexpr uint32_t kLongestSleepMs = 60000;
constexpr uint32_t kThunks = 0x7F000000;  // one 16-byte thunk per host function
constexpr uint32_t kThunkSize = 16;
constexpr uint32_t kThunkPages = 2;
constexpr uint32_t kReturn = kThunks + kThunkPages * kPage - 16;  // where every call returns to
constexpr uint32_t kRuntimeData = 0x7F010000;                     // msvcrt's data: _iob
constexpr uint32_t kIobEntrySize = 32;                            // sizeof(FILE) in the 32-bit msvcrt
constexpr uint32_t kTlsArray = 0x7F011000;                        // ThreadLocalStoragePointer's array
constexpr uint32_t kPeb = 0x7FFDD000;
constexpr uint32_t kTeb = 0x7FFDE000;
constexpr uint32_t kGdt = 0x7FFF0000;
constexpr uint32_t kTransportHandle = 0x7E000000;  // what LoadLibraryA("HWLINK32.DLL") returns
constexpr uint16_t kFsSelector = (1 << 3) | 3;     // GDT entry 1, requested privilege 3
constexpr uint16_t kDataSelector = 2 << 3;         // GDT entry 2, privilege 0

// The floating-point state a Windows caller gives every callee, which the callee must keep.
constexpr uint32_t kFpuControlWord = 0x027F;  // all exceptions masked, 53-bit precision, round to nearest
constexpr uint32_t kFpuControlBits = 0x1F3F;  // the control word's defined bits
constexpr uint32_t kFpuTagsEmpty = 0xFFFF;
constexpr uint32_t kMxcsr = 0x1F80;         // all exceptions masked, round to nearest
constexpr uint32_t kMxcsrControlBits = 0xFFC0;  // the low six are sticky status flags
constexpr uint32_t kDirectionFlag = 0x400;

// Values a caller leaves in the registers the callee must keep, each recognisable.
constexpr uint32_t kCallerEbx = 0x3B3B3B3B;
constexpr uint32_t kCallerEsi = 0x5E5E5E5E;
constexpr uint32_t kCallerEdi = 0xD1D1D1D1;
constexpr uint32_t kCallerEbp = 0xBEBEBEBE;

// DllMain's reasons.
constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// Windows page protections, as VirtualProtect and VirtualQuery speak of them.
constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageReadOnly = 0x02;
constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kPageWriteCopy = 0x08;
constexpr uint32_t kPageExecute = 0x10;
constexpr uint32_t kPageExecuteRead = 0x20;
constexpr uint32_t kPageExecuteReadWrite = 0x40;
constexpr uint32_t kPageExecuteWriteCopy = 0x80;

constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// A stateful 64-bit generator (splitmix64): small, and the same sequence from the same seed on
// every machine, so a failure's seed repeats its run.
uint64_t NextRandom(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t UnicornProtection(uint32_t windows) {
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

uint32_t WindowsProtection(uint32_t unicorn) {
  const bool read = (unicorn & UC_PROT_READ) != 0, write = (unicorn & UC_PROT_WRITE) != 0;
  if ((unicorn & UC_PROT_EXEC) != 0) return write ? kPageExecuteReadWrite : read ? kPageExecuteRead : kPageExecute;
  return write ? kPageReadWrite : read ? kPageReadOnly : kPageNoAccess;
}

void Check(uc_err err, const std::string &what) {
  if (err != UC_ERR_OK) throw EmuError(what + ": " + uc_strerror(err));
}

uint32_t Reg(uc_engine *uc, int reg) {
  uint32_t value = 0;
  uc_reg_read(uc, reg, &value);
  return value;
}

void SetReg(uc_engine *uc, int reg, uint32_t value) { uc_reg_write(uc, reg, &value); }

void InterruptHook(uc_engine *, uint32_t number, void *user) {
  static_cast<EmulatedDll *>(user)->OnInterruptForHook(number);
}

bool InvalidMemoryHook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  return static_cast<EmulatedDll *>(user)->OnInvalidMemoryForHook(static_cast<int>(type), address, size);
}

void BlockHook(uc_engine *, uint64_t address, uint32_t size, void *user) {
  static_cast<EmulatedDll *>(user)->OnBlockForHook(address, size);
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
  put16(pe + 4, 0x014C);       // i386
  put16(pe + 20, 0xE0);        // SizeOfOptionalHeader
  put16(pe + 22, 0x0102);      // executable, 32-bit
  put16(optional, 0x010B);     // PE32
  put32(optional + 28, kProgram);
  put32(optional + 32, kPage);  // SectionAlignment
  put32(optional + 36, 0x200);  // FileAlignment
  put16(optional + 40, 6);      // operating system version
  put16(optional + 48, 6);      // subsystem version
  put32(optional + 56, kPage);  // SizeOfImage
  put32(optional + 60, 0x200);  // SizeOfHeaders
  put16(optional + 68, 3);      // console
  put32(optional + 72, kStackEnd - kStackLimit);  // SizeOfStackReserve
  put32(optional + 76, kPage);                    // SizeOfStackCommit
  put32(optional + 80, 0x100000);                 // SizeOfHeapReserve
  put32(optional + 84, kPage);                    // SizeOfHeapCommit
  put32(optional + 92, 16);                       // NumberOfRvaAndSizes
  return page;
}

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

constexpr uint16_t kMachineI386 = 0x014C;

// The DLL as the 32-bit Windows loader takes it: an x86 DLL of the PE32 kind, every name of
// its export table naming one of its functions. Throws PeError.
PeImage ReadDll(const std::string &path) {
  const PeImage headers = PeImage::Read(path, PeParts::kHeaders);
  if (headers.Machine() != kMachineI386) throw PeError(path + ": not a 32-bit x86 file");
  if (!headers.Dll()) throw PeError(path + ": not a DLL");
  if (headers.Bits() != 32) throw PeError(path + ": not a PE32 (32-bit) image");
  PeImage image = PeImage::Read(path, PeParts::kLoader);
  for (const pe::PeExportName &name : image.ExportNames()) {
    if (!image.Exports().contains(name.ordinal)) {
      throw PeError(path + ": the export name " + name.name + " points at no function");
    }
  }
  return image;
}

}  // namespace

// A function the emulated caller provides: the thunk at its index runs `body` on the host.
struct EmulatedDll::HostFunction {
  std::string dll;
  std::string name;
  unsigned arguments;
  bool stdcall;
  std::function<uint32_t(EmulatedDll &)> body;  // empty: guest code in the thunk itself
  std::vector<uint8_t> guest_code;
};

EmulatedDll::EmulatedDll(const std::string &path, const LoadOptions &options) : image_(ReadDll(path)) {
  if (options.seed) {
    seed_ = *options.seed;
  } else if (const char *named = std::getenv("MVIAHLP_EMU32_SEED"); named != nullptr && *named != '\0') {
    seed_ = std::strtoull(named, nullptr, 0);
  } else {
    std::random_device device;
    seed_ = (static_cast<uint64_t>(device()) << 32) ^ device();
  }
  random_state_ = seed_;
  if (const char *folder = std::getenv("MVIAHLP_EMU32_COVERAGE"); folder != nullptr && *folder != '\0') {
    coverage_ = true;
    coverage_folder_ = folder;
  }
  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "the emulator could not be started");
  try {
    MapImage(options);
    if (coverage_) {
      uc_hook hook;
      Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&BlockHook), this, base_,
                        base_ + image_.SizeOfImage() - 1),
            "hooking the DLL's basic blocks");
    }
    SetUpThread();
    BindImports();
    SetUpTls();
    attached_ = true;  // calls need an attached DLL; a refused attach undoes it below
    if (image_.EntryRva() != 0 && Run(base_ + image_.EntryRva(), "DllMain", {base_, kProcessAttach, 0}) == 0) {
      attached_ = false;
      throw EmuError(image_.Path() + ": DllMain refused DLL_PROCESS_ATTACH (returned FALSE)");
    }
  } catch (...) {
    uc_close(uc_);
    uc_ = nullptr;
    throw;
  }
}

EmulatedDll::~EmulatedDll() {
  if (coverage_) {
    try {
      WriteCoverage();
    } catch (const std::exception &error) {
      std::fprintf(stderr, "emu32: the coverage of %s was not written: %s\n", image_.Path().c_str(), error.what());
    }
  }
  if (uc_ != nullptr) uc_close(uc_);
}

void EmulatedDll::OnBlockForHook(uint64_t address, uint32_t size) {
  blocks_.insert((static_cast<uint64_t>(static_cast<uint32_t>(address) - base_) << 32) | size);
}

// One file per load in the coverage folder: a header naming the DLL by path and contents, then
// one line per basic block that ran, its RVA and size in hexadecimal.
void EmulatedDll::WriteCoverage() const {
  static unsigned loads = 0;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, image_.ContentHash());
  const std::string path = coverage_folder_ + "/" + hash + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++loads) + ".blocks";
  std::filesystem::create_directories(coverage_folder_);
  std::ofstream out(path);
  out << "emu32-blocks " << hash << " " << image_.Path() << "\n" << std::hex;
  for (uint64_t block : blocks_) out << (block >> 32) << " " << (block & 0xFFFFFFFF) << "\n";
  if (!out.flush()) throw EmuError("cannot write " + path);
}

void EmulatedDll::Detach() {
  if (!attached_) return;
  attached_ = false;
  // Windows calls the TLS callbacks before the entry point, for detach as for attach.
  if (image_.Tls() && image_.Tls()->callbacks != 0) {
    const uint32_t delta = base_ - image_.ImageBase();
    for (uint32_t at = image_.Tls()->callbacks + delta;; at += 4) {
      const uint32_t callback = ReadU32(at);
      if (callback == 0) break;
      Run(callback, "TLS callback", {base_, kProcessDetach, 0});
    }
  }
  if (image_.EntryRva() != 0) Run(base_ + image_.EntryRva(), "DllMain", {base_, kProcessDetach, 0});
}

[[noreturn]] void EmulatedDll::Throw(const std::string &who, const std::string &what) const {
  throw EmuError(who + ": " + what + " [DLL at " + Hex(base_) + ", MVIAHLP_EMU32_SEED=" + std::to_string(seed_) +
                 " repeats this run]");
}

void EmulatedDll::Fail(const std::string &what) {
  if (failure_.empty()) failure_ = what;
  uc_emu_stop(uc_);
}

void EmulatedDll::Read(uint32_t address, void *data, size_t size) const {
  if (size == 0) return;
  if (uc_mem_read(uc_, address, data, size) != UC_ERR_OK) {
    throw EmuError("read of " + std::to_string(size) + " bytes at unmapped address " + Hex(address));
  }
}

void EmulatedDll::Write(uint32_t address, const void *data, size_t size) {
  if (size == 0) return;
  if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK) {
    throw EmuError("write of " + std::to_string(size) + " bytes at unmapped address " + Hex(address));
  }
}

// 32-bit words of emulated memory, little-endian, one byte at a time.
uint32_t EmulatedDll::ReadU32(uint32_t address) const {
  uint8_t bytes[4];
  Read(address, bytes, 4);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void EmulatedDll::WriteU32(uint32_t address, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  Write(address, bytes, 4);
}

std::string EmulatedDll::ReadString(uint32_t address, size_t limit) const {
  std::string text;
  for (;; ++address) {
    char c = 0;
    Read(address, &c, 1);
    if (c == 0) return text;
    if (text.size() >= limit) throw EmuError("unterminated string at " + Hex(address));
    text.push_back(c);
  }
}

// ---- the image ------------------------------------------------------------------------------

namespace {

// The caller's own regions: the stack, the program, the heap, the staging area, and everything
// from the thunks up.
constexpr std::pair<uint64_t, uint64_t> kCallersRegions[] = {{0, kStackEnd},
                                                             {kProgram, kProgram + 0x10000},
                                                             {kHeap, kHeap + kHeapSize},
                                                             {kStaging, kStaging + kSlots * kSlotStride},
                                                             {kTransportHandle, 1ull << 32}};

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
    const uint32_t extent = RoundUp(std::max(section.virtual_size, section.raw_size), kPage);
    if (extent == 0) continue;
    uint32_t protection = 0;
    if (section.characteristics & 0x20000000u) protection |= UC_PROT_EXEC;
    if (section.characteristics & 0x40000000u) protection |= UC_PROT_READ;
    if (section.characteristics & 0x80000000u) protection |= UC_PROT_WRITE;
    Check(uc_mem_protect(uc_, base_ + section.rva, extent, protection), "protecting section " + section.name);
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
  put32(kSehRecord, 0xFFFFFFFF);    // the caller's exception registration: the last one,
  put32(kSehRecord + 4, kReturn);   // whose handler the emulator never reaches (a fault stops it)
  put32(kTeb + 0x00, kSehRecord);   // ExceptionList
  put32(kTeb + 0x04, kStackEnd);    // StackBase
  put32(kTeb + 0x08, stack_committed_);  // StackLimit: the committed part's bottom
  put32(kTeb + 0x18, kTeb);         // Self
  put32(kTeb + 0x20, 0x1000);       // ClientId: process
  put32(kTeb + 0x24, 0x1004);       // ClientId: thread
  put32(kTeb + 0x2C, kTlsArray);    // ThreadLocalStoragePointer
  put32(kTeb + 0x30, kPeb);         // ProcessEnvironmentBlock
  put32(kPeb + 0x08, kProgram);     // ImageBaseAddress: the program's module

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

// ---- calls into the DLL ------------------------------------------------------------------

uint32_t EmulatedDll::Call(uint16_t ordinal, const std::string &name, const std::vector<uint32_t> &args) {
  const std::string who = name + " (ordinal " + std::to_string(ordinal) + ")";
  if (!attached_) Throw(who, "the DLL is not attached");
  const auto found = image_.Exports().find(ordinal);
  if (found == image_.Exports().end()) Throw(who, "no export of this ordinal in " + image_.Path());
  if (!found->second.name.empty() && found->second.name != name) {
    Throw(who, "the export of this ordinal is named " + found->second.name);
  }
  return Run(base_ + found->second.rva, who, args);
}

uint32_t EmulatedDll::Run(uint32_t address, const std::string &who, const std::vector<uint32_t> &args) {
  if (running_) Throw(who, "called while another call into the DLL is still running (from a progress procedure?)");
  // A Windows caller's stack is aligned to 4 bytes only, and where in 16 it stands varies.
  const uint32_t top = kStackTop - 4 * static_cast<uint32_t>(NextRandom(random_state_) % 8);
  uint32_t esp = top;
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
    esp -= 4;
    WriteU32(esp, *arg);
  }
  esp -= 4;
  WriteU32(esp, kReturn);
  last_entry_esp_ = esp;
  SetReg(uc_, UC_X86_REG_ESP, esp);
  SetReg(uc_, UC_X86_REG_EBX, kCallerEbx);
  SetReg(uc_, UC_X86_REG_ESI, kCallerEsi);
  SetReg(uc_, UC_X86_REG_EDI, kCallerEdi);
  SetReg(uc_, UC_X86_REG_EBP, kCallerEbp);
  SetReg(uc_, UC_X86_REG_EAX, 0xEAEAEAEA);
  SetReg(uc_, UC_X86_REG_ECX, 0xECECECEC);
  SetReg(uc_, UC_X86_REG_EDX, 0xEDEDEDED);
  SetReg(uc_, UC_X86_REG_EFLAGS, 0x202);  // interrupts on, direction flag clear
  SetReg(uc_, UC_X86_REG_FPCW, kFpuControlWord);
  SetReg(uc_, UC_X86_REG_FPSW, 0);  // stack top 0
  SetReg(uc_, UC_X86_REG_FPTAG, kFpuTagsEmpty);
  SetReg(uc_, UC_X86_REG_MXCSR, kMxcsr);

  failure_.clear();
  running_ = true;
  const uc_err err = uc_emu_start(uc_, address, kReturn, 0, 0);
  running_ = false;
  const uint32_t eip = Reg(uc_, UC_X86_REG_EIP);
  if (!failure_.empty()) Throw(who, failure_ + " (EIP " + Hex(eip) + ")");
  if (err != UC_ERR_OK) Throw(who, std::string("the emulator stopped: ") + uc_strerror(err) + " at EIP " + Hex(eip));
  if (eip != kReturn) Throw(who, "stopped at EIP " + Hex(eip) + " before returning");

  // The standard calling convention: `ret 4n` pops the return address and the n slots.
  const uint32_t expected = 4 * static_cast<uint32_t>(args.size());
  const uint32_t end_esp = Reg(uc_, UC_X86_REG_ESP);
  if (end_esp != top) {
    const int64_t popped = static_cast<int64_t>(end_esp) - static_cast<int64_t>(esp) - 4;
    Throw(who, "breaks the standard calling convention: the callee popped " + std::to_string(popped) +
                   " bytes of arguments on return, " + std::to_string(expected) + " expected (" +
                   (popped == 0 && expected != 0 ? "compiled cdecl?" : "stack imbalance") + ")");
  }
  const struct {
    int reg;
    const char *name;
    uint32_t value;
  } kept[] = {{UC_X86_REG_EBX, "EBX", kCallerEbx},
              {UC_X86_REG_ESI, "ESI", kCallerEsi},
              {UC_X86_REG_EDI, "EDI", kCallerEdi},
              {UC_X86_REG_EBP, "EBP", kCallerEbp}};
  for (const auto &reg : kept) {
    const uint32_t value = Reg(uc_, reg.reg);
    if (value != reg.value) {
      Throw(who, std::string("breaks the calling contract: ") + reg.name + " was " + Hex(reg.value) +
                     " before the call and " + Hex(value) + " after it");
    }
  }
  if (const std::string breach = CheckCallerState(); !breach.empty()) Throw(who, "breaks the calling contract: " + breach);
  if (const std::string breach = StagingBreach(); !breach.empty()) Throw(who, breach);
  for (const auto &[address, block] : heap_used_) {
    if (const std::string breach = HeapBlockBreach(address, block); !breach.empty()) Throw(who, breach + ", seen on return");
  }
  return Reg(uc_, UC_X86_REG_EAX);
}

// What the callee must leave as its caller gave it, beyond the registers: the direction flag
// clear, the x87 register stack empty (no function of ours returns a floating-point value), the
// x87 control word and MXCSR's control bits unchanged, and FS:[0] still the caller's exception
// registration. Empty when all is kept.
std::string EmulatedDll::CheckCallerState() const {
  if ((Reg(uc_, UC_X86_REG_EFLAGS) & kDirectionFlag) != 0) {
    return "it returned with the direction flag set (it must be clear at every call and return)";
  }
  const uint32_t tags = Reg(uc_, UC_X86_REG_FPTAG) & 0xFFFF;
  if (tags != kFpuTagsEmpty) {
    int values = 0;
    for (int i = 0; i < 8; ++i) values += ((tags >> (2 * i)) & 3) != 3;
    return "it left " + std::to_string(values) + " value(s) on the x87 register stack (tag word " + Hex(tags) +
           "; it must be empty on return)";
  }
  const uint32_t control = Reg(uc_, UC_X86_REG_FPCW) & 0xFFFF;
  if ((control & kFpuControlBits) != (kFpuControlWord & kFpuControlBits)) {
    return "it changed the x87 control word from " + Hex(kFpuControlWord) + " to " + Hex(control);
  }
  const uint32_t mxcsr = Reg(uc_, UC_X86_REG_MXCSR);
  if ((mxcsr & kMxcsrControlBits) != kMxcsr) {
    return "it changed MXCSR's control bits from " + Hex(kMxcsr) + " to " + Hex(mxcsr & kMxcsrControlBits);
  }
  const uint32_t handlers = ReadU32(kTeb);
  if (handlers != kSehRecord) {
    return "it changed FS:[0], the thread's exception handler list, from " + Hex(kSehRecord) + " to " + Hex(handlers);
  }
  return "";
}

// ---- staging ------------------------------------------------------------------------------

// Each buffer in a slot of its own, ending where the slot's mapped data ends; the bytes before it
// (kStagingGuard of them) are random guard bytes, new each time.
uint32_t EmulatedDll::Stage(const void *data, size_t size) {
  if (staged_.size() >= kSlots) throw EmuError("the staging area is full (" + std::to_string(kSlots) + " buffers)");
  if (size > kSlotData) throw EmuError("a buffer of " + std::to_string(size) + " bytes is larger than a staging slot");
  const uint32_t slot = kStaging + static_cast<uint32_t>(staged_.size()) * kSlotStride;
  const uint32_t address = slot + kSlotData - static_cast<uint32_t>(size);
  const uint32_t guard_start = std::max(slot, address - kStagingGuard);
  StagedBuffer buffer{address, static_cast<uint32_t>(size), RandomBytes(address - guard_start)};
  Write(guard_start, buffer.guard.data(), buffer.guard.size());
  Write(address, data, size);
  staged_.push_back(std::move(buffer));
  return address;
}

void EmulatedDll::ResetStaging() { staged_.clear(); }

void EmulatedDll::CheckStaging(const std::string &who) const {
  if (const std::string breach = StagingBreach(); !breach.empty()) throw EmuError(who + ": " + breach);
}

std::string EmulatedDll::StagingBreach() const {
  for (const StagedBuffer &buffer : staged_) {
    std::vector<uint8_t> guard(buffer.guard.size());
    Read(buffer.address - static_cast<uint32_t>(guard.size()), guard.data(), guard.size());
    for (size_t i = guard.size(); i-- > 0;) {
      if (guard[i] != buffer.guard[i]) {
        return "wrote outside the " + std::to_string(buffer.size) + "-byte buffer at " + Hex(buffer.address) +
               " that the caller passed (" + std::to_string(guard.size() - i) + " bytes before its start)";
      }
    }
  }
  return "";
}

// ---- host functions -----------------------------------------------------------------------

uint32_t EmulatedDll::Thunk(size_t index) const { return kThunks + static_cast<uint32_t>(index) * kThunkSize; }

uint32_t EmulatedDll::ProgressThunk() const { return Thunk(progress_thunk_); }

size_t EmulatedDll::AddHostFunction(const std::string &dll, const std::string &name, unsigned arguments, bool stdcall,
                                    std::function<uint32_t(EmulatedDll &)> body) {
  const size_t index = host_functions_.size();
  if (Thunk(index + 1) > kReturn) throw EmuError("too many host functions");
  auto function = std::make_shared<HostFunction>(HostFunction{dll, name, arguments, stdcall, std::move(body), {}});
  // int 0x80, then the return: `ret 4n` for the standard calling convention, `ret` for cdecl.
  std::vector<uint8_t> code = {0xCD, 0x80};
  if (stdcall && arguments != 0) {
    code.insert(code.end(), {0xC2, static_cast<uint8_t>(4 * arguments), 0x00});
  } else {
    code.push_back(0xC3);
  }
  Write(Thunk(index), code.data(), code.size());
  host_functions_.push_back(function);
  host_by_name_[Upper(dll) + "!" + name] = index;
  return index;
}

uint32_t EmulatedDll::Arg(unsigned index) const { return ReadU32(Reg(uc_, UC_X86_REG_ESP) + 4 + 4 * index); }

void EmulatedDll::OnInterruptForHook(uint32_t number) {
  const uint32_t eip = Reg(uc_, UC_X86_REG_EIP);
  const uint32_t thunk = eip - 2;
  if (number != 0x80 || thunk < kThunks || thunk >= kReturn || (thunk - kThunks) % kThunkSize != 0 ||
      (thunk - kThunks) / kThunkSize >= host_functions_.size() || !host_functions_[(thunk - kThunks) / kThunkSize] ||
      !host_functions_[(thunk - kThunks) / kThunkSize]->body) {
    Fail("interrupt " + std::to_string(number) + " raised by the DLL's code at " + Hex(eip));
    return;
  }
  const HostFunction &function = *host_functions_[(thunk - kThunks) / kThunkSize];
  // What every callee may expect of its caller, host functions included.
  if ((Reg(uc_, UC_X86_REG_EFLAGS) & kDirectionFlag) != 0) {
    Fail("calls " + function.dll + "!" + function.name + " with the direction flag set (it must be clear at every call)");
    return;
  }
  if ((Reg(uc_, UC_X86_REG_FPTAG) & 0xFFFF) != kFpuTagsEmpty) {
    Fail("calls " + function.dll + "!" + function.name + " with values left on the x87 register stack");
    return;
  }
  try {
    const uint32_t result = function.body(*this);
    SetReg(uc_, UC_X86_REG_EAX, result);
    // What a caller may not rely on after a call: ECX and EDX.
    SetReg(uc_, UC_X86_REG_ECX, 0xC1C1C1C1);
    SetReg(uc_, UC_X86_REG_EDX, 0xD2D2D2D2);
  } catch (const std::exception &error) {
    Fail(function.dll + "!" + function.name + ": " + error.what());
  }
}

bool EmulatedDll::OnInvalidMemoryForHook(int type, uint64_t address, int size) {
  const bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED;
  // The stack's guard page touched: committed, and the guard moves one page down (as Windows
  // grows a thread's stack); the access is then made again.
  const uint32_t guard = stack_committed_ - kPage;
  if (unmapped && address >= guard && address < stack_committed_ && guard > kStackLimit &&
      uc_mem_map(uc_, guard, kPage, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK) {
    stack_committed_ = guard;
    WriteU32(kTeb + 0x08, stack_committed_);  // StackLimit
    return true;
  }
  const char *what = "access to";
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "execution of unmapped"; break;
    case UC_MEM_WRITE_PROT: what = "write to read-only"; break;
    case UC_MEM_READ_PROT: what = "read of unreadable"; break;
    case UC_MEM_FETCH_PROT: what = "execution of non-executable"; break;
    default: break;
  }
  Fail(DescribeFault(address, type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT) +
       "the DLL's code faulted: " + what + " memory at " + Hex(address) + " (" + std::to_string(size) + " bytes)");
  return false;
}

// What a faulting address was, when it is one of the caller's traps: past a caller's buffer, on
// the stack below its guard page, near null. Empty otherwise.
std::string EmulatedDll::DescribeFault(uint64_t address, bool write) const {
  const char *access = write ? "wrote" : "read";
  if (address >= kStaging && address < kStaging + kSlots * kSlotStride) {
    const uint32_t slot = static_cast<uint32_t>((address - kStaging) / kSlotStride);
    if (slot < staged_.size() && address >= staged_[slot].address) {
      const StagedBuffer &buffer = staged_[slot];
      return std::string(access) + " past the end of the " + std::to_string(buffer.size) + "-byte buffer at " +
             Hex(buffer.address) + " that the caller passed (byte " + std::to_string(address - buffer.address) +
             " of it; its end lies against an inaccessible page): ";
    }
  }
  if (address >= kStackLimit && address < stack_committed_) {
    return "touched the stack at " + Hex(address) + ", below its guard page at " + Hex(stack_committed_ - kPage) +
           " (a frame that skips its stack probes?): ";
  }
  if (address < 0x10000) return std::string(access) + " near a null address: ";
  const uint64_t preferred = image_.ImageBase();
  if (base_ != preferred && address >= preferred && address < preferred + image_.SizeOfImage()) {
    return "used an address of the DLL's preferred base " + Hex(preferred) + " (RVA " + Hex(address - preferred) +
           "), but the DLL was moved to " + Hex(base_) + " (a missing base relocation?): ";
  }
  return "";
}

// ---- heap ---------------------------------------------------------------------------------

// Each block between random guard bytes: kHeapGuard before it, and after it to the next 16-byte
// boundary and kHeapGuard more, so that a single byte written past its end changes a guard.
uint32_t EmulatedDll::HeapAlloc(uint32_t size, const char *by) {
  if (size > kHeapSize) return 0;
  const uint32_t need = kHeapGuard + RoundUp(std::max<uint32_t>(size, 1), 16) + kHeapGuard;
  for (auto free_block = heap_free_.begin(); free_block != heap_free_.end(); ++free_block) {
    if (free_block->second < need) continue;
    const uint32_t region = free_block->first, left = free_block->second - need;
    heap_free_.erase(free_block);
    if (left != 0) heap_free_[region + need] = left;
    const uint32_t address = region + kHeapGuard;
    HeapBlock block{by, region, need, size, RandomBytes(kHeapGuard), RandomBytes(region + need - address - size)};
    Write(region, block.guard_before.data(), block.guard_before.size());
    Write(address + size, block.guard_after.data(), block.guard_after.size());
    heap_used_[address] = std::move(block);
    return address;
  }
  return 0;
}

std::string EmulatedDll::HeapBlockBreach(uint32_t address, const HeapBlock &block) const {
  std::vector<uint8_t> before(block.guard_before.size()), after(block.guard_after.size());
  Read(block.region, before.data(), before.size());
  Read(address + block.size, after.data(), after.size());
  const std::string what = "the " + std::to_string(block.size) + "-byte heap block at " + Hex(address) + " (from " +
                           block.by + ")";
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != block.guard_after[i]) return "wrote past the end of " + what + " (byte " + std::to_string(block.size + i) + " of it)";
  }
  for (size_t i = before.size(); i-- > 0;) {
    if (before[i] != block.guard_before[i]) {
      return "wrote before the start of " + what + " (" + std::to_string(before.size() - i) + " bytes before it)";
    }
  }
  return "";
}

void EmulatedDll::HeapFree(uint32_t address) {
  if (address == 0) return;
  const auto used = heap_used_.find(address);
  if (used == heap_used_.end()) throw EmuError("free of " + Hex(address) + ", which no allocation returned (or freed twice)");
  if (const std::string breach = HeapBlockBreach(address, used->second); !breach.empty()) {
    throw EmuError(breach + ", seen when it was freed");
  }
  uint32_t start = used->second.region, size = used->second.region_size;
  heap_used_.erase(used);
  auto next = heap_free_.lower_bound(start);
  if (next != heap_free_.end() && start + size == next->first) {
    size += next->second;
    next = heap_free_.erase(next);
  }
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

uint32_t EmulatedDll::HeapRealloc(uint32_t address, uint32_t size) {
  if (address == 0) return HeapAlloc(size, "realloc");
  const auto used = heap_used_.find(address);
  if (used == heap_used_.end()) throw EmuError("realloc of " + Hex(address) + ", which no allocation returned");
  const uint32_t old_size = used->second.size;
  const uint32_t fresh = HeapAlloc(size, "realloc");
  if (fresh == 0) return 0;
  std::vector<uint8_t> data(std::min(old_size, size));
  Read(address, data.data(), data.size());
  Write(fresh, data.data(), data.size());
  HeapFree(address);
  return fresh;
}

std::vector<uint8_t> EmulatedDll::RandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; i += 8) {
    const uint64_t value = NextRandom(random_state_);
    for (size_t b = 0; b < 8 && i + b < count; ++b) bytes[i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return bytes;
}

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

// vfprintf's text: the format with its arguments taken from the va_list (32-bit slots).
std::string EmulatedDll::Format(uint32_t format, uint32_t arguments) const {
  const std::string pattern = ReadString(format);
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      text.push_back(pattern[i]);
      continue;
    }
    size_t end = i + 1;
    while (end < pattern.size() && std::strchr("-+ #0123456789.lhz", pattern[end]) != nullptr) ++end;
    if (end >= pattern.size()) break;
    const char conversion = pattern[end];
    std::string directive = pattern.substr(i, end - i);
    directive.erase(std::remove_if(directive.begin(), directive.end(), [](char c) { return c == 'l' || c == 'h' || c == 'z'; }),
               directive.end());
    char piece[512];
    if (conversion == '%') {
      text.push_back('%');
    } else {
      const uint32_t value = ReadU32(arguments);
      arguments += 4;
      if (conversion == 's') {
        std::snprintf(piece, sizeof piece, (directive + "s").c_str(),
                      value != 0 ? ReadString(value, 400).c_str() : "(null)");
      } else if (conversion == 'd' || conversion == 'i') {
        std::snprintf(piece, sizeof piece, (directive + "d").c_str(), static_cast<int32_t>(value));
      } else if (conversion == 'p') {
        std::snprintf(piece, sizeof piece, "%08" PRIX32, value);
      } else if (std::strchr("uxXoc", conversion) != nullptr) {
        std::snprintf(piece, sizeof piece, (directive + conversion).c_str(), static_cast<unsigned>(value));
      } else {
        std::snprintf(piece, sizeof piece, "<%%%c>", conversion);
      }
      text += piece;
    }
    i = end;
  }
  return text;
}

// Binds every import: a host function of that DLL and name, msvcrt's _iob to the runtime's
// data, HWLINK32.DLL by ordinal to the transport. Anything else refuses the load by name.
void EmulatedDll::BindImports() {
  using Self = EmulatedDll;
  const std::string kernel = "KERNEL32.dll", crt = "msvcrt.dll";
  auto add = [this](const std::string &dll, const std::string &name, unsigned arguments, bool stdcall,
                    std::function<uint32_t(Self &)> body) {
    return AddHostFunction(dll, name, arguments, stdcall, body);
  };

  // One thread, so a critical section never waits; but each must be initialised before it is
  // entered, left only as often as it was entered, and not used once deleted.
  add(kernel, "InitializeCriticalSection", 1, true, [](Self &dll) {
    const auto found = dll.critical_sections_.find(dll.Arg(0));
    if (found != dll.critical_sections_.end() && found->second != 0) {
      throw EmuError("the critical section at " + Hex(dll.Arg(0)) + " is initialised again while it is entered");
    }
    const uint8_t section[24] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    dll.Write(dll.Arg(0), section, sizeof section);
    dll.critical_sections_[dll.Arg(0)] = 0;
    return 0u;
  });
  auto initialised = [](Self &dll, const char *use) -> uint32_t & {
    const auto found = dll.critical_sections_.find(dll.Arg(0));
    if (found == dll.critical_sections_.end()) {
      throw EmuError(std::string(use) + " a critical section at " + Hex(dll.Arg(0)) +
                     " that InitializeCriticalSection never initialised (or that was deleted)");
    }
    return found->second;
  };
  add(kernel, "EnterCriticalSection", 1, true, [initialised](Self &dll) {
    ++initialised(dll, "enters");
    return 0u;
  });
  add(kernel, "LeaveCriticalSection", 1, true, [initialised](Self &dll) {
    uint32_t &entered = initialised(dll, "leaves");
    if (entered == 0) throw EmuError("leaves the critical section at " + Hex(dll.Arg(0)) + ", which it had not entered");
    --entered;
    return 0u;
  });
  add(kernel, "DeleteCriticalSection", 1, true, [initialised](Self &dll) {
    if (initialised(dll, "deletes") != 0) {
      throw EmuError("deletes the critical section at " + Hex(dll.Arg(0)) + " while it is entered");
    }
    dll.critical_sections_.erase(dll.Arg(0));
    return 0u;
  });
  add(kernel, "GetLastError", 0, true, [](Self &dll) { return dll.last_error_; });
  add(kernel, "GetLocalTime", 1, true, [](Self &dll) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    const uint16_t fields[8] = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                                static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                                static_cast<uint16_t>(local.tm_sec),         static_cast<uint16_t>(millis)};
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(fields[i]);
      bytes[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
    }
    dll.Write(dll.Arg(0), bytes, sizeof bytes);
    return 0u;
  });
  add(kernel, "GetModuleHandleA", 1, true, [](Self &dll) -> uint32_t {
    if (dll.Arg(0) == 0) return kProgram;  // the program's module, never the DLL
    const std::string name = Upper(dll.ReadString(dll.Arg(0), 260));
    if (name == "MVIAHLP.DLL" || name == "MVIAHLP") return dll.base_;
    dll.last_error_ = kErrorModNotFound;
    return 0;
  });
  add(kernel, "LoadLibraryA", 1, true, [](Self &dll) -> uint32_t {
    const std::string name = Upper(dll.ReadString(dll.Arg(0), 260));
    if (name == "HWLINK32.DLL" || name == "HWLINK32") return kTransportHandle;
    dll.last_error_ = kErrorModNotFound;  // as Windows answers for a DLL that is not there
    return 0;
  });
  add(kernel, "FreeLibrary", 1, true,
      [](Self &dll) -> uint32_t { return dll.Arg(0) == kTransportHandle || dll.Arg(0) == dll.base_ || dll.Arg(0) == kProgram; });
  add(kernel, "GetProcAddress", 2, true, [](Self &dll) -> uint32_t {
    const uint32_t module = dll.Arg(0), what = dll.Arg(1);
    const bool by_ordinal = (what >> 16) == 0;
    if (module == kTransportHandle) {
      if (by_ordinal && what == 1000) return dll.Thunk(dll.transfer_thunk_);
      if (by_ordinal && what == 1002) return dll.Thunk(dll.transfer_ex_thunk_);
      dll.Fail(by_ordinal ? "GetProcAddress(HWLINK32.DLL, ordinal " + std::to_string(what) +
                                "): the transport is reached by ordinal 1000 and 1002 only"
                          : "GetProcAddress(HWLINK32.DLL, \"" + dll.ReadString(what, 256) +
                                "\"): the transport is reached by ordinal, never by name");
      return 0;
    }
    dll.last_error_ = kErrorProcNotFound;
    return 0;
  });
  // Sleep sleeps as long as asked; what the caller will not wait for is reported, not shortened.
  add(kernel, "Sleep", 1, true, [](Self &dll) {
    const uint32_t milliseconds = dll.Arg(0);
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
    return index < dll.tls_slots_.size() ? dll.tls_slots_[index] : 0;
  });
  add(kernel, "VirtualQuery", 3, true, [](Self &dll) -> uint32_t {
    const uint32_t address = dll.Arg(0), info = dll.Arg(1), length = dll.Arg(2);
    if (length < 28) return 0;
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    Check(uc_mem_regions(dll.uc_, &regions, &count), "listing memory");
    uint32_t fields[7] = {address & ~(kPage - 1), 0, 0, kPage, 0x10000 /* MEM_FREE */, kPageNoAccess, 0};
    for (uint32_t i = 0; i < count; ++i) {
      if (address >= regions[i].begin && address <= regions[i].end) {
        const uint32_t protection = WindowsProtection(regions[i].perms);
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
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
    }
    dll.Write(info, bytes, sizeof bytes);
    return 28;
  });
  add(kernel, "VirtualProtect", 4, true, [](Self &dll) -> uint32_t {
    const uint32_t address = dll.Arg(0), size = dll.Arg(1), protection = dll.Arg(2), old = dll.Arg(3);
    const uint32_t start = address & ~(kPage - 1), end = RoundUp(address + size, kPage);
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    Check(uc_mem_regions(dll.uc_, &regions, &count), "listing memory");
    uint32_t previous = kPageNoAccess;
    for (uint32_t i = 0; i < count; ++i) {
      if (start >= regions[i].begin && start <= regions[i].end) previous = WindowsProtection(regions[i].perms);
    }
    uc_free(regions);
    if (uc_mem_protect(dll.uc_, start, end - start, UnicornProtection(protection)) != UC_ERR_OK) return 0;
    if (old != 0) {
      const uint8_t bytes[4] = {static_cast<uint8_t>(previous), 0, 0, 0};
      dll.Write(old, bytes, 4);
    }
    return 1;
  });

  // msvcrt: cdecl, the caller pops.
  add(crt, "calloc", 2, false, [](Self &dll) -> uint32_t {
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
      const std::vector<uint8_t> junk(dll.Arg(0), 0xBA);
      dll.Write(address, junk.data(), junk.size());
    }
    return address;
  });
  add(crt, "realloc", 2, false, [](Self &dll) { return dll.HeapRealloc(dll.Arg(0), dll.Arg(1)); });
  add(crt, "free", 1, false, [](Self &dll) {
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
    std::vector<uint8_t> data(dll.Arg(2));
    dll.Read(dll.Arg(1), data.data(), data.size());
    dll.Write(dll.Arg(0), data.data(), data.size());
    return dll.Arg(0);
  });
  add(crt, "strlen", 1, false, [](Self &dll) { return static_cast<uint32_t>(dll.ReadString(dll.Arg(0)).size()); });
  add(crt, "strncmp", 3, false, [](Self &dll) -> uint32_t {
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
    const uint64_t size = static_cast<uint64_t>(dll.Arg(1)) * dll.Arg(2);
    std::vector<uint8_t> data(std::min<uint64_t>(size, 1 << 20));
    dll.Read(dll.Arg(0), data.data(), data.size());
    std::fwrite(data.data(), 1, data.size(), stderr);
    return dll.Arg(1) != 0 ? static_cast<uint32_t>(data.size() / dll.Arg(1)) : 0;
  });
  add(crt, "vfprintf", 3, false, [](Self &dll) {
    const std::string text = dll.Format(dll.Arg(1), dll.Arg(2));
    std::fputs(text.c_str(), stderr);
    return static_cast<uint32_t>(text.size());
  });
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
    const size_t index = add(crt, "_initterm", 2, false, nullptr);
    Write(Thunk(index), kInitTermCode, sizeof kInitTermCode);
    static_assert(sizeof kInitTermCode <= kThunkSize * 2, "_initterm's code takes two thunk slots");
    host_functions_.push_back(nullptr);  // the second slot its code runs into
  }

  // The transport, and the progress procedure the face hands to KLIAFormatDatabase.
  transfer_thunk_ = add("HWLINK32.DLL", "#1000", 9, true, [](Self &dll) { return dll.Transfer(false); });
  transfer_ex_thunk_ = add("HWLINK32.DLL", "#1002", 9, true, [](Self &dll) { return dll.Transfer(true); });
  progress_thunk_ = add("(caller)", "progress procedure", 1, true, [](Self &dll) {
    if (!dll.progress_) throw EmuError("the DLL called a progress procedure it was not given");
    uint8_t message[256] = {0};
    dll.Read(dll.Arg(0), message, 1);
    dll.Read(dll.Arg(0) + 1, message + 1, message[0]);
    dll.progress_(message);
    return 0u;
  });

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
      if (address == 0)
        throw EmuError(image_.Path() + ": imports HWLINK32.DLL ordinal " + what +
                       ", which the transport does not have");
    } else if (dll == "MSVCRT.DLL" && import.name == "_iob") {
      address = iob;
    } else if (!import.ordinal) {
      const auto found = host_by_name_.find(dll + "!" + import.name);
      if (found != host_by_name_.end() && host_functions_[found->second]) address = Thunk(found->second);
    }
    if (address == 0) {
      throw EmuError(image_.Path() + ": imports " + import.dll + "!" + what +
                     ", which the emulated caller does not provide (add it to tests/emu32/emulated_dll.cpp)");
    }
    // The import address table may lie in a read-only section: written as the loader writes it.
    uc_mem_protect(uc_, (base_ + import.iat_rva) & ~(kPage - 1), kPage, UC_PROT_ALL);
    WriteU32(base_ + import.iat_rva, address);
  }
  // Re-apply the sections' protections over the pages the import tables were written to.
  for (const PeSection &section : image_.Sections()) {
    const uint32_t extent = RoundUp(std::max(section.virtual_size, section.raw_size), kPage);
    uint32_t protection = 0;
    if (section.characteristics & 0x20000000u) protection |= UC_PROT_EXEC;
    if (section.characteristics & 0x40000000u) protection |= UC_PROT_READ;
    if (section.characteristics & 0x80000000u) protection |= UC_PROT_WRITE;
    if (extent != 0) uc_mem_protect(uc_, base_ + section.rva, extent, protection);
  }
}

}  // namespace emu32
