// emu32_coverage: which instructions of our own functions in mviahlp.dll ran on the emu32 road.
//
//   emu32_coverage DLL BLOCKS-FOLDER SOURCE-FOLDER REPORT
//
// The emulated caller, with MVIAHLP_EMU32_COVERAGE naming BLOCKS-FOLDER, writes the basic blocks
// of the DLL that ran, one file per load (EmulatedDll::WriteCoverage); this merges the files of
// this DLL (named after its contents) and sets them against the DLL's own code:
//   - our own functions: the COFF symbol table's functions whose source file (its .file record,
//     a name the linker may have cut short) is one of the .cpp files under SOURCE-FOLDER; the
//     runtime's and the compiler's support code is not ours;
//   - a function runs from its symbol to the next symbol of the code section, less the trailing
//     no-op instructions the assembler pads functions with;
//   - its instructions are found by decoding it from its start, one instruction at a time (the
//     CPU emulator's own decoder); an instruction ran when a block that ran starts at or spans it.
// The first line of REPORT (and standard output) gives the figure, and the share of the
// instructions of the functions entered at all; then every function that did not run whole,
// with the RVA ranges that never ran. Exit 0, or 2 when nothing was recorded for
// this DLL (the road was not run with the folder set).
#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pe_image.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIx32, value);
  return text;
}

// The name a reader knows: the i386 underscore and a stdcall @n dropped, then demangled.
std::string Readable(std::string name) {
  if (!name.empty() && name[0] == '_') name.erase(0, 1);
  if (const size_t at = name.rfind('@'); at != std::string::npos && at > 0) name.erase(at);
  int status = 0;
  char *demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return name;
}

// Instruction lengths, by running each instruction alone in an emulator holding only the image
// (read and execute): the code hook sees the decoded length before anything executes.
class Decoder {
 public:
  explicit Decoder(const pe::PeImage &image) {
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) throw std::runtime_error("the emulator did not start");
    const uint32_t size = (image.SizeOfImage() + 0xFFF) & ~0xFFFu;
    uc_mem_map(uc_, kBase, size, UC_PROT_ALL);
    for (const pe::PeSection &section : image.Sections()) {
      const uint32_t length =
          std::min(section.raw_size, section.virtual_size == 0 ? section.raw_size : section.virtual_size);
      uc_mem_write(uc_, kBase + section.rva, image.Bytes().data() + section.raw_offset, length);
    }
    uc_mem_protect(uc_, kBase, size, UC_PROT_READ | UC_PROT_EXEC);
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&OnCode), this, 1, 0);
  }
  ~Decoder() { uc_close(uc_); }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  uint32_t Length(uint32_t rva) {
    length_ = 0;
    uc_emu_start(uc_, kBase + rva, 0xFFFFFFFF, 0, 1);  // faults after the hook are of no interest
    return length_ != 0 ? length_ : 1;
  }

 private:
  static void OnCode(uc_engine *uc, uint64_t, uint32_t size, void *user) {
    static_cast<Decoder *>(user)->length_ = size;
    uc_emu_stop(uc);
  }
  static constexpr uint32_t kBase = 0x10000000;
  uc_engine *uc_ = nullptr;
  uint32_t length_ = 0;
};

// The no-ops the assembler pads a function's end with: nop, xchg ax,ax, nopl/nopw, lea and mov
// of a register to itself (with operand-size and segment prefixes).
bool IsPadding(const uint8_t *bytes, uint32_t length) {
  uint32_t i = 0;
  while (i < length && (bytes[i] == 0x66 || bytes[i] == 0x2E)) ++i;
  if (i >= length) return false;
  const uint8_t opcode = bytes[i];
  if (opcode == 0x90) return i + 1 == length;
  if (opcode == 0x0F) return i + 1 < length && bytes[i + 1] == 0x1F;
  if (i + 1 >= length) return false;
  const uint8_t modrm = bytes[i + 1];
  const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (opcode == 0x89 || opcode == 0x8B || opcode == 0x87) return mod == 3 && reg == rm;
  if (opcode != 0x8D || mod == 3) return false;
  uint32_t next = i + 2;
  unsigned base = rm;
  if (rm == 4) {
    if (next >= length) return false;
    const uint8_t sib = bytes[next++];
    if (((sib >> 3) & 7) != 4) return false;  // an index register
    base = sib & 7;
  }
  if (base != reg || (mod == 0 && base == 5)) return false;
  for (; next < length; ++next) {
    if (bytes[next] != 0) return false;  // a displacement other than 0
  }
  return true;
}

struct Instruction {
  uint32_t rva;
  bool ran;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DLL BLOCKS-FOLDER SOURCE-FOLDER REPORT\n", argv[0]);
    return 64;
  }
  const std::string dll_path = argv[1], blocks_folder = argv[2], source_folder = argv[3], report_path = argv[4];
  try {
    const pe::PeImage image = pe::PeImage::Read(dll_path);
    if (image.Functions().empty()) throw std::runtime_error(dll_path + " has no symbol table (a stripped build?)");

    // The blocks that ran, from every load of this DLL.
    char prefix[20];
    std::snprintf(prefix, sizeof prefix, "%016" PRIx64 "-", image.ContentHash());
    std::vector<bool> ran(image.SizeOfImage() + 16, false);
    unsigned loads = 0;
    if (fs::is_directory(blocks_folder)) {
      for (const auto &entry : fs::directory_iterator(blocks_folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        ++loads;
        std::ifstream in(entry.path());
        std::string header;
        std::getline(in, header);
        uint32_t rva = 0, size = 0;
        while (in >> std::hex >> rva >> size) {
          for (uint32_t at = rva; at < rva + size && at < ran.size(); ++at) ran[at] = true;
        }
      }
    }
    if (loads == 0) {
      std::printf("no coverage recorded for %s in %s\n", dll_path.c_str(), blocks_folder.c_str());
      return 2;
    }

    // Our own sources, by the names the linker recorded (cut to 14 or so characters).
    std::vector<std::string> sources;
    for (const auto &entry : fs::recursive_directory_iterator(source_folder)) {
      if (entry.path().extension() == ".cpp") sources.push_back(entry.path().filename().string());
    }
    auto ours = [&](const std::string &file) {
      return !file.empty() && std::any_of(sources.begin(), sources.end(), [&](const std::string &source) {
        return source.rfind(file, 0) == 0 && (file.size() >= 8 || file == source);
      });
    };

    Decoder decoder(image);
    const auto &bounds = image.CodeSymbols();
    uint32_t code_end = 0;
    for (const pe::PeSection &section : image.Sections()) {
      if ((section.characteristics & 0x20000000u) != 0)
        code_end = std::max(code_end, section.rva + section.virtual_size);
    }
    size_t total = 0, executed = 0, functions = 0, entered_total = 0;
    std::vector<std::string> never_entered;
    std::ostringstream details;
    std::set<uint32_t> seen;
    for (const pe::PeFunction &function : image.Functions()) {
      if (!ours(function.file) || !seen.insert(function.rva).second) continue;
      const auto next = std::upper_bound(bounds.begin(), bounds.end(), function.rva);
      const uint32_t end = next != bounds.end() ? std::min(*next, code_end) : code_end;
      std::vector<Instruction> instructions;
      std::vector<uint32_t> lengths;
      for (uint32_t at = function.rva; at < end;) {
        const uint32_t length = std::min(decoder.Length(at), end - at);
        instructions.push_back({at, ran[at]});
        lengths.push_back(length);
        at += length;
      }
      const std::vector<uint8_t> &bytes = image.Bytes();
      auto file_bytes = [&](uint32_t rva) -> const uint8_t * {
        for (const pe::PeSection &section : image.Sections()) {
          if (rva >= section.rva && rva < section.rva + section.raw_size)
            return &bytes[section.raw_offset + rva - section.rva];
        }
        return nullptr;
      };
      while (!instructions.empty()) {
        const uint8_t *at = file_bytes(instructions.back().rva);
        if (at == nullptr || !IsPadding(at, lengths.back()) || instructions.back().ran) break;
        instructions.pop_back();
        lengths.pop_back();
      }
      ++functions;
      const size_t count = instructions.size();
      const size_t count_ran =
          std::count_if(instructions.begin(), instructions.end(), [](const Instruction &i) { return i.ran; });
      total += count;
      executed += count_ran;
      const std::string name = Readable(function.name) + " [" + function.file + "]";
      if (count_ran != 0) entered_total += count;
      if (count_ran == 0) {
        never_entered.push_back(name);
      } else if (count_ran < count) {
        details << "  " << name << ": " << count_ran << " of " << count << " instructions ran; never:";
        for (size_t i = 0; i < count;) {
          if (instructions[i].ran) {
            ++i;
            continue;
          }
          const uint32_t from = instructions[i].rva;
          while (i < count && !instructions[i].ran) ++i;
          const uint32_t to = i < count ? instructions[i].rva : instructions[i - 1].rva + lengths[i - 1];
          details << " " << Hex(from) << "-" << Hex(to);
        }
        details << "\n";
      }
    }

    // Beside the figure, the share of the functions that were entered at all: a function never
    // entered is often an out-of-line copy of one the compiler inlined wherever it is called, or
    // one no export reaches.
    auto percent = [](size_t part, size_t whole) {
      return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    char figure[400];
    std::snprintf(figure, sizeof figure,
                  "%.1f %% of the instructions of our own functions in %s ran (%zu of %zu, %zu functions, %zu never "
                  "entered; %.1f %% of those entered; %u loads)",
                  percent(executed, total), fs::path(dll_path).filename().c_str(), executed, total, functions,
                  never_entered.size(), percent(executed, entered_total), loads);
    std::ofstream report(report_path);
    report << figure << "\n\nFunctions never entered (RVA ranges are of " << dll_path << "):\n";
    for (const std::string &name : never_entered) report << "  " << name << "\n";
    report << "\nFunctions that ran in part, with the RVA ranges that never ran:\n" << details.str();
    if (!report.flush()) throw std::runtime_error("cannot write " + report_path);
    std::printf("%s\n", figure);
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "emu32_coverage: %s\n", error.what());
    return 1;
  }
}
