// The emulated caller: runs a 32-bit mviahlp.dll's own code under the Unicorn CPU emulator,
// with no Windows, no Wine and no 32-bit process.
//
// Loading does what the Windows loader does for one DLL: it maps the headers and sections with
// their protections (where address randomisation would put a DLL that asks for it: a random base
// other than the preferred one, with the base relocations applied), gives the thread a thread
// block reached through FS and a stack committed as Windows commits it (a guard page below the
// committed part), sets up the module's thread-local storage, binds every import to a host
// implementation of that function, runs the TLS callbacks and then the entry point with
// DLL_PROCESS_ATTACH. Detach() runs the entry point with DLL_PROCESS_DETACH.
//
// Imports. KERNEL32 and msvcrt functions the DLL uses are implemented here, on the host, behind
// thunks in emulated memory (an `int 0x80` the host answers, then the return that pops the
// function's own arguments). An import the caller does not provide refuses the load, naming the
// DLL and the function. HWLINK32.DLL is reached by ordinal only: imports by ordinal 1000
// (HwTransfer) and 1002 (HwTransferEx), and GetProcAddress by those ordinals on the handle
// LoadLibraryA("HWLINK32.DLL") returns, go to the native transport (libhwlink32.so, found by its
// soname), with the exchange's buffers copied between emulated memory and the host. An import
// or a GetProcAddress by name, or by any other ordinal, is a failure.
//
// The calling contract is checked on every call into the DLL (exports, the entry point, TLS
// callbacks). Each call starts as a Windows caller's would: arguments in 32-bit stack slots, ESP
// aligned to 4 bytes only and not always the same way, the x87 control word 0x027F with an empty
// register stack, MXCSR 0x1F80, the direction flag clear. On return the callee must have popped
// exactly 4 bytes per argument, kept EBX, ESI, EDI and EBP, the direction flag clear, the x87
// stack empty, the control word, MXCSR and FS:[0] (the thread's exception handler list) as
// given; no guard of a caller buffer or heap block may have changed. Host functions the DLL calls
// must be called with the direction flag clear and the x87 stack empty. Every failure (a breach,
// a fault in the DLL's code, abort, a refused import, a host function misused) throws EmuError,
// whose message names the function.
//
// Caller buffers (Stage) lie as Windows' page heap places them: each ends against an
// inaccessible page, so a write or read past it faults at once, and the bytes before it are
// random guard bytes that change with every staging. Heap blocks of the DLL's C runtime carry
// random guard bytes on both sides, checked at free and at every return.
//
// Randomness (the base, the entry ESP, the guard bytes) comes from one seed per load: the
// options', else MVIAHLP_EMU32_SEED, else a random one; a failure's message gives it, so that
// the run can be repeated exactly.
//
// Coverage: when MVIAHLP_EMU32_COVERAGE names a folder, every basic block of the DLL that ran is
// recorded (as RVAs) and written there when the object goes, one file per load, named after the
// DLL's contents so that the blocks of different DLLs are never mixed (emu32_coverage merges them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "pe_image.h"

struct uc_struct;

namespace emu32 {

using pe::PeError;
using pe::PeExport;
using pe::PeFunction;
using pe::PeImage;
using pe::PeImport;
using pe::PeParts;
using pe::PeSection;
using pe::PeTls;

class EmuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadOptions {
  // Map the DLL at this base (base relocations applied unless it is the preferred one). The
  // address must be 64 KiB aligned and free. Unset: the preferred base when `preferred_base` is
  // set or the DLL cannot be moved (no relocations, or no DYNAMIC_BASE), else a random other one.
  std::optional<uint32_t> base;
  bool preferred_base = false;
  std::optional<uint64_t> seed;
};

class EmulatedDll {
 public:
  // Loads and attaches; throws PeError or EmuError.
  explicit EmulatedDll(const std::string &path, const LoadOptions &options = {});
  ~EmulatedDll();
  EmulatedDll(const EmulatedDll &) = delete;
  EmulatedDll &operator=(const EmulatedDll &) = delete;

  // Runs the entry point with DLL_PROCESS_DETACH (once; later calls do nothing).
  void Detach();

  // Calls the export of this ordinal with stdcall arguments, one 32-bit slot each, and checks
  // the calling contract; returns EAX. `name` is the function's name for messages and is
  // checked against the export table's name for that ordinal.
  uint32_t Call(uint16_t ordinal, const std::string &name, const std::vector<uint32_t> &args);

  // Staging memory for the arguments of one call (up to 8 buffers of up to 64 KiB): Stage
  // copies `size` bytes of `data` into emulated memory, ending against an inaccessible page with
  // random guard bytes before, and returns its address; ResetStaging frees everything staged;
  // CheckStaging fails with `who` named when a guard byte was overwritten (every call checks
  // them on return as well).
  uint32_t Stage(const void *data, size_t size);
  void ResetStaging();
  void CheckStaging(const std::string &who) const;

  void Read(uint32_t address, void *data, size_t size) const;
  void Write(uint32_t address, const void *data, size_t size);

  // The host procedure behind the emulated address ProgressThunk() returns: called with the
  // message's short string (length byte first) when the DLL calls that address (stdcall, one
  // argument).
  void SetProgress(std::function<void(const uint8_t *message)> procedure) { progress_ = std::move(procedure); }
  uint32_t ProgressThunk() const;

  const PeImage &Image() const { return image_; }
  uint32_t Base() const { return base_; }
  uint64_t Seed() const { return seed_; }
  // The module handle GetModuleHandleA(NULL) returns: the program's (a minimal exe image).
  static uint32_t ProgramModule();
  // ESP at the entry of the last call (pointing at its return address).
  uint32_t LastEntryEsp() const { return last_entry_esp_; }
  // The lowest committed page of the thread's stack (it grows as the guard page is touched).
  uint32_t StackCommittedBottom() const { return stack_committed_; }

  struct HostFunction;
  // For the emulator's hooks only.
  void OnInterruptForHook(uint32_t number);
  bool OnInvalidMemoryForHook(int type, uint64_t address, int size);
  void OnBlockForHook(uint64_t address, uint32_t size);

 private:
  void MapImage(const LoadOptions &options);
  uint32_t RandomBase();
  void SetUpThread();
  void BindImports();
  void AddHostFunctions();  // before the imports are bound
  void SetUpTls();
  uint32_t Run(uint32_t address, const std::string &name, const std::vector<uint32_t> &args);
  [[noreturn]] void Throw(const std::string &who, const std::string &what) const;
  void Fail(const std::string &what);  // from inside a hook: stops the emulator
  uint32_t Arg(unsigned index) const;  // argument `index` of the host function being called
  uint32_t Thunk(size_t index) const;
  size_t AddHostFunction(const std::string &dll, const std::string &name, unsigned arguments, bool stdcall,
                         std::function<uint32_t(EmulatedDll &)> body);
  std::string ReadString(uint32_t address, size_t limit = 65536) const;
  uint32_t ReadU32(uint32_t address) const;
  void WriteU32(uint32_t address, uint32_t value);
  uint32_t HeapAlloc(uint32_t size, const char *by);
  void HeapFree(uint32_t address);
  uint32_t HeapRealloc(uint32_t address, uint32_t size);
  std::vector<uint8_t> RandomBytes(size_t count);
  // What is wrong, or empty: the state the callee left, the guards of staged buffers, of a heap block.
  std::string CheckCallerState() const;
  std::string StagingBreach() const;
  struct HeapBlock;
  std::string HeapBlockBreach(uint32_t address, const HeapBlock &block) const;
  std::string DescribeFault(uint64_t address, bool write) const;
  void WriteCoverage() const;
  uint32_t Transfer(bool extended);
  std::string Format(uint32_t format, uint32_t arguments) const;

  PeImage image_;
  uc_struct *uc_ = nullptr;
  uint32_t base_ = 0;
  bool attached_ = false;
  bool running_ = false;
  std::string failure_;  // set by a hook, thrown after the emulator stops
  std::vector<std::shared_ptr<HostFunction>> host_functions_;
  std::map<std::string, size_t> host_by_name_;  // "DLL!name", upper-case DLL
  size_t progress_thunk_ = 0;
  size_t transfer_thunk_ = 0;
  size_t transfer_ex_thunk_ = 0;
  std::function<void(const uint8_t *)> progress_;
  struct HeapBlock {
    const char *by;   // the allocating function
    uint32_t region;  // the block with its guards, as the free list counts it
    uint32_t region_size;
    uint32_t size;  // what the DLL asked for
    std::vector<uint8_t> guard_before, guard_after;
  };
  std::map<uint32_t, HeapBlock> heap_used_;  // by the address the DLL was given
  std::map<uint32_t, uint32_t> heap_free_;
  struct StagedBuffer {
    uint32_t address, size;
    std::vector<uint8_t> guard;  // the random bytes just before it
  };
  std::vector<StagedBuffer> staged_;  // one per staging slot, in order
  uint32_t last_error_ = 0;
  std::vector<uint32_t> tls_slots_;
  std::map<uint32_t, uint32_t> critical_sections_;  // initialised ones -> times entered
  uint64_t seed_ = 0;
  uint64_t random_state_ = 0;
  uint32_t stack_committed_ = 0;  // lowest committed page; the guard page lies just below
  uint32_t last_entry_esp_ = 0;
  bool coverage_ = false;
  std::string coverage_folder_;
  std::unordered_set<uint64_t> blocks_;  // RVA << 32 | size, of every block that ran
};

}  // namespace emu32
