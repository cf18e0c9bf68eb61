/*
 * Identifies an ELF or PE file by its first bytes and fills a BinaryImage from its headers and,
 * when asked, from its exported functions. ELF is parsed here through Reader, which checks every
 * read against the byte view and decodes numbers in the byte order that the ELF identification
 * names. PE parsing is handed to pe::PeImage, and its errors are rethrown as ImageError. Both
 * readers return straight after the header fields when exports are not wanted. MachineName turns
 * the machine code into words for messages.
 */
#include "binary/binary_image.h"

#include <cstdio>

#include "pe_image.h"

namespace klia {
namespace {

// The file's bytes, read at checked offsets. `little` chooses the byte order of numbers.
class Reader {
 public:
  // The reader holds a view of the bytes and a pointer to the format text, so both must outlive
  // it; the format only names the kind of file in error messages.
  Reader(std::string_view bytes, const char *format) : bytes_(bytes), format_(format) {}
  void SetLittleEndian(bool little) { little_ = little; }
  size_t size() const { return bytes_.size(); }

  // Throws unless [offset, offset + count) lies inside the file.
  void Need(uint64_t offset, uint64_t count, const char *what) const {
    // The test is written as count > size - offset rather than offset + count > size, so a huge
    // count cannot wrap the sum; the first test keeps the subtraction from going below zero.
    // Example: with 100 bytes, offset 96 and count 8 gives 8 > 4, so it throws.
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      throw ImageError(std::string("not a complete ") + format_ + " file: its " + what + " lies past its end (" +
                       std::to_string(bytes_.size()) + " bytes)");
    }
  }
  uint64_t Number(uint64_t offset, int width, const char *what) const {
    Need(offset, static_cast<uint64_t>(width), what);
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const auto byte = static_cast<uint8_t>(bytes_[static_cast<size_t>(offset) + static_cast<size_t>(i)]);
      // Example: bytes 34 12 read at width 2 give 0x1234 when little (shifts 0 and 8) and 0x3412
      // when big (shifts 8 and 0).
      const int shift = 8 * (little_ ? i : width - 1 - i);
      value |= static_cast<uint64_t>(byte) << shift;
    }
    return value;
  }
  uint8_t U8(uint64_t offset, const char *what) const { return static_cast<uint8_t>(Number(offset, 1, what)); }
  uint16_t U16(uint64_t offset, const char *what) const { return static_cast<uint16_t>(Number(offset, 2, what)); }
  uint32_t U32(uint64_t offset, const char *what) const { return static_cast<uint32_t>(Number(offset, 4, what)); }
  uint64_t U64(uint64_t offset, const char *what) const { return Number(offset, 8, what); }
  // A NUL-terminated string at `offset`, which must end before `limit` (a table's end).
  std::string Text(uint64_t offset, uint64_t limit, const char *what) const {
    // Clamping keeps a table that claims to reach past the file from letting the scan read beyond
    // it. An offset at or past the limit skips the loop and throws.
    if (limit > bytes_.size()) limit = bytes_.size();
    for (uint64_t end = offset; end < limit; ++end) {
      if (bytes_[static_cast<size_t>(end)] == '\0') {
        return std::string(bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset)));
      }
    }
    throw ImageError(std::string("not a sound ") + format_ + " file: a " + what + " runs past the end of its table");
  }

 private:
  std::string_view bytes_;
  const char *format_;
  bool little_ = true;
};

// ELF --------------------------------------------------------------------------------------

constexpr uint16_t kElfSharedObject = 3;         // ET_DYN
constexpr uint32_t kSectionDynamicSymbols = 11;  // SHT_DYNSYM
constexpr uint8_t kSymbolFunction = 2;           // STT_FUNC
constexpr uint8_t kSymbolIndirectFunction = 10;  // STT_GNU_IFUNC
// Only global and weak symbols count as exported; local ones are skipped.
constexpr uint8_t kBindGlobal = 1, kBindWeak = 2;
// Hidden and internal visibility (1 and 2) are excluded, because such symbols cannot be bound from
// outside the object.
constexpr uint8_t kVisibilityDefault = 0, kVisibilityProtected = 3;

// The section header fields ReadElf uses, widened to 64 bits for both classes.
struct Section {
  uint32_t type = 0;
  uint64_t offset = 0, size = 0, entry_size = 0;
  uint32_t link = 0;
};

BinaryImage ReadElf(std::string_view bytes, bool with_exports) {
  Reader in(bytes, "ELF");
  // The 16 identification bytes must be present before the class (byte 4) and byte order (byte 5)
  // are read.
  in.Need(0, 16, "identification");
  const uint8_t elf_class = in.U8(4, "class");
  const uint8_t data = in.U8(5, "byte order");
  if (elf_class != 1 && elf_class != 2)
    throw ImageError("not a sound ELF file: unknown class " + std::to_string(elf_class));
  if (data != 1 && data != 2) throw ImageError("not a sound ELF file: unknown byte order " + std::to_string(data));
  // This must be set before any multi-byte read: 1 selects little-endian and 2 big-endian.
  in.SetLittleEndian(data == 1);
  const bool wide = elf_class == 2;

  BinaryImage image;
  image.format = ImageFormat::kElf;
  image.bits = wide ? 64 : 32;
  // e_type (16) and e_machine (18) sit at the same offsets in both classes.
  image.library = in.U16(16, "header") == kElfSharedObject;
  image.machine = in.U16(18, "header");
  // The section table is never touched on this path, so the file's first bytes are enough.
  if (!with_exports) return image;

  // e_shoff, e_shentsize and e_shnum lie at different offsets in the two classes because the
  // address fields before them are 4 or 8 bytes wide.
  const uint64_t section_table = wide ? in.U64(0x28, "header") : in.U32(0x20, "header");
  const uint16_t entry_size = in.U16(wide ? 0x3A : 0x2E, "header");
  const uint16_t count = in.U16(wide ? 0x3C : 0x30, "header");
  if (section_table == 0 || count == 0)
    throw ImageError("an ELF file without a section table: its symbols cannot be read");
  // An entry shorter than the standard header would make the fixed field offsets below read into
  // the next entry. Longer entries are accepted and only widen the stride.
  if (entry_size < (wide ? 64u : 40u))
    throw ImageError("not a sound ELF file: section headers of " + std::to_string(entry_size) + " bytes");
  // The product cannot overflow, since both factors are 16-bit.
  in.Need(section_table, static_cast<uint64_t>(entry_size) * count, "section table");

  // Reads the header at `index`; it is used both to scan every section and to follow a symbol
  // table's link to its string table, so any index past the table is refused.
  auto section = [&](uint32_t index) {
    Section s;
    if (index >= count) throw ImageError("not a sound ELF file: a section link points past the section table");
    const uint64_t at = section_table + static_cast<uint64_t>(entry_size) * index;
    s.type = in.U32(at + 4, "section header");
    s.offset = wide ? in.U64(at + 24, "section header") : in.U32(at + 16, "section header");
    s.size = wide ? in.U64(at + 32, "section header") : in.U32(at + 20, "section header");
    s.link = in.U32(at + (wide ? 40 : 24), "section header");
    s.entry_size = wide ? in.U64(at + 56, "section header") : in.U32(at + 36, "section header");
    return s;
  };

  // Every dynamic symbol section is read, and their names go into one set, where duplicates
  // collapse.
  for (uint32_t i = 0; i < count; ++i) {
    const Section symbols = section(i);
    if (symbols.type != kSectionDynamicSymbols) continue;
    const uint64_t symbol_size = wide ? 24 : 16;
    // The field offsets below assume exactly the standard symbol size of the class.
    if (symbols.entry_size != symbol_size)
      throw ImageError("not a sound ELF file: dynamic symbols of an unexpected size");
    in.Need(symbols.offset, symbols.size, "dynamic symbol table");
    const Section strings = section(symbols.link);
    in.Need(strings.offset, strings.size, "dynamic string table");
    // Only whole entries are read. Example: a 64-bit table of 50 bytes yields entries at 0 and 24,
    // then 48 + 24 > 50 stops the loop.
    for (uint64_t at = symbols.offset; at + symbol_size <= symbols.offset + symbols.size; at += symbol_size) {
      const uint32_t name = in.U32(at, "symbol");
      // The offsets differ because a 64-bit symbol puts st_info right after st_name, while a
      // 32-bit one puts value and size first.
      const uint8_t info = in.U8(at + (wide ? 4 : 12), "symbol");
      const uint8_t other = in.U8(at + (wide ? 5 : 13), "symbol");
      const uint16_t defined_in = in.U16(at + (wide ? 6 : 14), "symbol");
      // Example: info 0x12 gives bind 1 (global) and type 2 (function).
      const uint8_t type = info & 0x0F, bind = info >> 4, visibility = other & 0x03;
      // Section index 0 marks an undefined symbol, one the object imports rather than defines.
      if (defined_in == 0 || (type != kSymbolFunction && type != kSymbolIndirectFunction)) continue;
      if ((bind != kBindGlobal && bind != kBindWeak) ||
          (visibility != kVisibilityDefault && visibility != kVisibilityProtected)) {
        continue;
      }
      // The name offset is checked against the table before Text, which must then also find the
      // terminating NUL inside the table.
      if (name >= strings.size) throw ImageError("not a sound ELF file: a symbol's name lies outside its string table");
      image.names.insert(in.Text(strings.offset + name, strings.offset + strings.size, "symbol name"));
    }
  }
  return image;
}

// PE ---------------------------------------------------------------------------------------

// The shared PE reader (pe/) reads the file; its messages are klia's.
BinaryImage ReadPe(std::string_view bytes, bool with_exports) {
  pe::PeImage pe_image;
  try {
    // Headers-only parsing is asked for when exports are not wanted.
    pe_image = pe::PeImage::Parse(bytes, with_exports ? pe::PeParts::kExports : pe::PeParts::kHeaders);
  } catch (const pe::PeError &error) {
    throw ImageError(error.what());
  }
  BinaryImage image;
  image.format = ImageFormat::kPe;
  image.machine = pe_image.Machine();
  image.bits = pe_image.Bits();
  image.library = pe_image.Dll();
  if (!with_exports) return image;
  // Every ordinal is kept, with an empty name for ordinal-only exports; names holds only the named
  // exports.
  for (const auto &[ordinal, exported] : pe_image.Exports()) image.ordinals[ordinal] = exported.name;
  for (const pe::PeExportName &name : pe_image.ExportNames()) image.names.insert(name.name);
  image.file_version = pe_image.FileVersion();
  return image;
}

}  // namespace

BinaryImage ReadBinaryImage(std::string_view bytes, bool with_exports) {
  // The magic is split into two literals because "\x7FELF" would take E and F as more hex digits
  // of the escape.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x7F"
                                                                  "ELF",
                                                                  4))
    return ReadElf(bytes, with_exports);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "MZ") return ReadPe(bytes, with_exports);
  // Emptiness is tested only after both magics fail, so an empty file gets its own message.
  if (bytes.empty()) throw ImageError("an empty file, not a library");
  throw ImageError("neither an ELF shared object nor a Windows DLL (it begins with neither \\x7FELF nor MZ)");
}

std::string MachineName(const BinaryImage &image) {
  // The same code means different machines in the two formats, so the format chooses the table.
  if (image.format == ImageFormat::kElf) {
    switch (image.machine) {
      case 3: return "i386 (32-bit x86)";
      case 62: return "x86-64";
      case 40: return "ARM (32-bit)";
      case 183: return "AArch64 (64-bit ARM)";
      default: break;
    }
  } else {
    switch (image.machine) {
      case 0x14C: return "i386 (32-bit x86)";
      case 0x8664: return "x86-64";
      case 0x1C4: return "ARM (32-bit)";
      case 0xAA64: return "ARM64";
      default: break;
    }
  }
  char text[32];
  // Unknown codes are padded to four hex digits: machine 0x14 gives "machine 0x0014". The buffer
  // easily holds any 16-bit value.
  std::snprintf(text, sizeof text, "machine 0x%04X", image.machine);
  return text;
}

}  // namespace klia
