// The calling contract: each call into the DLL started as a Windows caller starts it and its
// return checked; the caller's buffers with their guards; the faults the caller's traps catch.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "emulated_dll.h"
#include "emulated_dll_internal.h"

namespace emu32 {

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
  if (const std::string breach = CheckCallerState(); !breach.empty()) {
    Throw(who, "breaks the calling contract: " + breach);
  }
  if (const std::string breach = StagingBreach(); !breach.empty()) Throw(who, breach);
  for (const auto &[address, block] : heap_used_) {
    if (const std::string breach = HeapBlockBreach(address, block); !breach.empty()) {
      Throw(who, breach + ", seen on return");
    }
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

}  // namespace emu32
