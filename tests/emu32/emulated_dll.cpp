/*
 * Loads one DLL into the emulator the way the Windows loader does, and provides the memory helpers
 * the other EmulatedDll files build on. The constructor validates the file, fixes the seed that
 * drives all randomness, and maps the image. It then hooks blocks for coverage, sets up the
 * thread, imports and TLS, and runs DllMain with DLL_PROCESS_ATTACH. Any failure along the way
 * closes the engine and rethrows. The destructor writes the recorded blocks when coverage is on.
 * Read and Write turn Unicorn errors into EmuError, and ReadU32, WriteU32 and ReadString are built
 * on them.
 */
#include "emulated_dll.h"

#include <unicorn/unicorn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "emulated_dll_internal.h"

namespace emu32 {

namespace {

// Unicorn's C callback carries the EmulatedDll as its user pointer and forwards each executed
// block to it.
void BlockHook(uc_engine *, uint64_t address, uint32_t size, void *user) {
  static_cast<EmulatedDll *>(user)->OnBlockForHook(address, size);
}

constexpr uint16_t kMachineI386 = 0x014C;

// The DLL as the 32-bit Windows loader takes it: an x86 DLL of the PE32 kind, every name of
// its export table naming one of its functions. Throws PeError.
PeImage ReadDll(const std::string &path) {
  // Only the headers are parsed first, so a file of the wrong machine, kind or bitness is refused
  // before the loader's parts are read.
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

EmulatedDll::EmulatedDll(const std::string &path, const LoadOptions &options) : image_(ReadDll(path)) {
  if (options.seed) {
    seed_ = *options.seed;
  } else if (const char *named = std::getenv("MVIAHLP_EMU32_SEED"); named != nullptr && *named != '\0') {
    seed_ = std::strtoull(named, nullptr, 0);
  } else {
    std::random_device device;
    // Two 32-bit draws are combined to give a full 64-bit seed.
    seed_ = (static_cast<uint64_t>(device()) << 32) ^ device();
  }
  // The generator starts from the seed itself, so the same seed yields the same base, entry ESP
  // and guard bytes.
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
      // The hook range covers only the DLL's image, so host thunks and caller regions are never
      // recorded; it uses base_, which exists only after MapImage.
      Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&BlockHook), this, base_,
                        base_ + image_.SizeOfImage() - 1),
            "hooking the DLL's basic blocks");
    }
    SetUpThread();
    BindImports();
    SetUpTls();
    attached_ = true;  // calls need an attached DLL; a refused attach undoes it below
    // An entry RVA of 0 means the DLL has no DllMain, and a return of 0 means attach was refused.
    if (image_.EntryRva() != 0 && Run(base_ + image_.EntryRva(), "DllMain", {base_, kProcessAttach, 0}) == 0) {
      attached_ = false;
      throw EmuError(image_.Path() + ": DllMain refused DLL_PROCESS_ATTACH (returned FALSE)");
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the engine is closed here.
    uc_close(uc_);
    uc_ = nullptr;
    throw;
  }
}

EmulatedDll::~EmulatedDll() {
  if (coverage_) {
    // The write is caught because a destructor must not throw; the error is only reported.
    try {
      WriteCoverage();
    } catch (const std::exception &error) {
      std::fprintf(stderr, "emu32: the coverage of %s was not written: %s\n", image_.Path().c_str(), error.what());
    }
  }
  if (uc_ != nullptr) uc_close(uc_);
}

void EmulatedDll::OnBlockForHook(uint64_t address, uint32_t size) {
  // The RVA goes in the high 32 bits and the size in the low bits, e.g. a 0x10-byte block at
  // base_+0x1234 becomes 0x0000123400000010; a block that runs again adds no entry.
  blocks_.insert((static_cast<uint64_t>(static_cast<uint32_t>(address) - base_) << 32) | size);
}

// One file per load in the coverage folder: a header naming the DLL by path and contents, then
// one line per basic block that ran, its RVA and size in hexadecimal.
void EmulatedDll::WriteCoverage() const {
  // The counter is shared by every load in the process, so together with the pid each load gets
  // its own file name, such as HASH-PID-2.blocks.
  static unsigned loads = 0;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, image_.ContentHash());
  const std::string path =
      coverage_folder_ + "/" + hash + "-" + std::to_string(::getpid()) + "-" + std::to_string(++loads) + ".blocks";
  std::filesystem::create_directories(coverage_folder_);
  std::ofstream out(path);
  // From here on every number is written in hex, the form emu32_coverage reads back.
  out << "emu32-blocks " << hash << " " << image_.Path() << "\n" << std::hex;
  for (uint64_t block : blocks_) out << (block >> 32) << " " << (block & 0xFFFFFFFF) << "\n";
  if (!out.flush()) throw EmuError("cannot write " + path);
}

void EmulatedDll::Detach() {
  // Clearing the flag first makes any later Detach a no-op.
  if (!attached_) return;
  attached_ = false;
  // Windows calls the TLS callbacks before the entry point, for detach as for attach.
  if (image_.Tls() && image_.Tls()->callbacks != 0) {
    // The TLS directory holds a virtual address for the preferred base; the delta moves it to
    // where the image was actually mapped.
    const uint32_t delta = base_ - image_.ImageBase();
    for (uint32_t at = image_.Tls()->callbacks + delta;; at += 4) {
      const uint32_t callback = ReadU32(at);
      // The callback array is a list of 4-byte addresses ended by a zero entry.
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
  // Only the first failure is kept, so a later hook cannot hide its cause.
  if (failure_.empty()) failure_ = what;
  uc_emu_stop(uc_);
}

void EmulatedDll::Read(uint32_t address, void *data, size_t size) const {
  // A zero-size request touches no memory, so any address is accepted.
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
    // Up to `limit` characters are accepted; the throw comes only when a further non-zero byte
    // follows them.
    if (text.size() >= limit) throw EmuError("unterminated string at " + Hex(address));
    text.push_back(c);
  }
}

std::vector<uint8_t> EmulatedDll::RandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  // Each 64-bit draw fills 8 bytes, low byte first; for a count of 10 the second draw supplies
  // only its two low bytes.
  for (size_t i = 0; i < count; i += 8) {
    const uint64_t value = NextRandom(random_state_);
    for (size_t b = 0; b < 8 && i + b < count; ++b) bytes[i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return bytes;
}

}  // namespace emu32
