/*
 * Parses a PE file held in memory into its headers, sections, exports and version and, for PE32
 * images, what a loader needs. Parse copies the bytes and runs the Read steps in a fixed order,
 * because each step depends on fields set by the steps before it. ReadHeaders locates the file and
 * optional headers. ReadSections then fills sections_ and the data directory position, which
 * Directory and OffsetOf use to turn every later RVA into a file offset. Reads go through Need and
 * Number, which throw PeError for any range past the end of bytes_, so a short or damaged file
 * stops parsing with a message. Read wraps Parse, storing the path and prefixing it to any error.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>

namespace pe {

namespace {

// Offsets and values of the PE format.
constexpr uint32_t kDosLfanew = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32 = 0x10B, kPe32Plus = 0x20B;
constexpr uint16_t kCharacteristicsRelocsStripped = 0x0001;
constexpr uint16_t kCharacteristicsDll = 0x2000;
constexpr uint16_t kDllCharacteristicsDynamicBase = 0x0040;
constexpr uint32_t kDirectoryExport = 0;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectoryBaseReloc = 5;
constexpr uint32_t kDirectoryTls = 9;
constexpr uint32_t kResourceVersion = 16;  // RT_VERSION
constexpr uint32_t kVersionSignature = 0xFEEF04BD;
// Upper bound on the function and name counts ReadExports accepts; a larger count is reported as
// an unsound table instead of being read entry by entry.
constexpr uint32_t kMostExports = 65536;
constexpr unsigned kRelocAbsolute = 0;
constexpr unsigned kRelocHighLow = 3;
constexpr uint32_t kSectionCode = 0x20000000;                                 // IMAGE_SCN_MEM_EXECUTE
constexpr uint8_t kSymbolExternal = 2, kSymbolStatic = 3, kSymbolFile = 103;  // storage classes

// Message for any range Need finds past the file's end; `size` is the whole file's length, not the
// length of the part that was asked for.
std::string Incomplete(std::string_view what, size_t size) {
  return "not a complete PE file: its " + std::string(what) + " lies past its end (" + std::to_string(size) + " bytes)";
}

// Message for values that lie inside the file but make no structural sense.
std::string Unsound(std::string_view why) { return "not a sound PE file: " + std::string(why); }

}  // namespace

// The file's bytes, read at checked offsets --------------------------------------------------

void PeImage::Need(uint64_t offset, uint64_t count, std::string_view what) const {
  // The check is written as count > size - offset rather than offset + count > size, so a huge
  // count cannot wrap the sum. Because offset is checked first, the subtraction cannot underflow.
  // Example: with 100 bytes, offset 96 and count 8 give 8 > 4, which throws.
  if (offset > bytes_.size() || count > bytes_.size() - offset) throw PeError(Incomplete(what, bytes_.size()));
}

// Assembles `width` bytes (1, 2 or 4) little-endian after one bounds check covering all of them.
uint32_t PeImage::Number(uint64_t offset, int width, std::string_view what) const {
  Need(offset, static_cast<uint64_t>(width), what);
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    // Byte i lands at bit 8*i: the bytes 0x4C 0x01 give 0x014C.
    value |= static_cast<uint32_t>(bytes_[static_cast<size_t>(offset) + static_cast<size_t>(i)]) << (8 * i);
  }
  return value;
}

uint8_t PeImage::U8(uint64_t offset, std::string_view what) const {
  return static_cast<uint8_t>(Number(offset, 1, what));
}

uint16_t PeImage::U16(uint64_t offset, std::string_view what) const {
  return static_cast<uint16_t>(Number(offset, 2, what));
}

uint32_t PeImage::U32(uint64_t offset, std::string_view what) const { return Number(offset, 4, what); }

// Copies the bytes from `offset` up to the first NUL, excluding the NUL itself.
std::string PeImage::Text(uint64_t offset, std::string_view what) const {
  for (uint64_t end = offset; end < bytes_.size(); ++end) {
    if (bytes_[static_cast<size_t>(end)] == 0) {
      return std::string(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  // Reached when no NUL lies between `offset` and the file's end, which includes an offset at or
  // past the end.
  throw PeError(Unsound("a " + std::string(what) + " runs past the end of its table"));
}

// The first section whose extent in the loaded image holds the RVA decides: the RVA must lie
// in the part of it the file holds.
uint64_t PeImage::OffsetOf(uint32_t rva, std::string_view what) const {
  for (const PeSection &s : sections_) {
    // The larger of the two sizes is used, so a section is matched whether its virtual size is
    // smaller or larger than its raw size.
    const uint64_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.rva && rva - s.rva < extent) {
      const uint64_t into = rva - s.rva;
      // An RVA that falls in the part of the section beyond its file bytes has no file offset, so
      // it falls through to the throw. Example: rva 0x1000, raw_size 0x200, virtual_size 0x800;
      // RVA 0x1300 gives into 0x300 ≥ 0x200.
      if (into >= s.raw_size) break;
      // Example: RVA 0x1010 in a section at rva 0x1000 with raw_offset 0x400 gives file offset
      // 0x410.
      return uint64_t{s.raw_offset} + into;
    }
  }
  throw PeError(Unsound("its " + std::string(what) + " lies in no section of the file"));
}

std::pair<uint32_t, uint32_t> PeImage::Directory(uint32_t index) const {
  // Each directory entry is 8 bytes: an RVA, then a size.
  const uint64_t at = directories_ + uint64_t{8} * index;
  // An index at or past NumberOfRvaAndSizes, or an entry outside the declared optional header,
  // reads as absent; callers treat an RVA or size of 0 as no table.
  if (index >= directory_count_ || at + 8 > optional_ + optional_size_) return {0, 0};
  return {U32(at, "data directory"), U32(at + 4, "data directory")};
}

uint64_t PeImage::ContentHash() const {
  // These are the 64-bit FNV-1a offset basis and prime, applied to every byte of the file in
  // order.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t byte : bytes_) hash = (hash ^ byte) * 0x100000001B3ull;
  return hash;
}

// Reading the file ---------------------------------------------------------------------------

PeImage PeImage::Parse(std::string_view bytes, PeParts parts) {
  PeImage image;
  // The image owns its own copy, so `bytes` need not outlive the call.
  image.bytes_.assign(bytes.begin(), bytes.end());
  image.ReadHeaders();
  // Each PeParts level also runs every step of the levels before it; the order of the calls
  // matters because later steps use fields set by earlier ones.
  if (parts == PeParts::kHeaders) return image;
  image.ReadSections();
  image.ReadVersion();
  image.ReadExports();
  if (parts == PeParts::kExports) return image;
  // This throws for PE32+ images, so asking for kLoader on a 64-bit file fails here, before any
  // imports are read.
  image.ReadLoaderHeaders();
  image.ReadImports();
  image.ReadRelocations();
  image.ReadSymbols();
  image.ReadTls();
  return image;
}

PeImage PeImage::Read(const std::string &path, PeParts parts) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw PeError(path + ": cannot be opened");
  // Reads the whole file into memory; Parse then copies it into bytes_.
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw PeError(path + ": cannot be read");
  try {
    PeImage image = Parse(bytes, parts);
    // The path is set only when parsing succeeds.
    image.path_ = path;
    return image;
  } catch (const PeError &error) {
    // Re-throws with the path in front, so every message from Read begins with the path.
    throw PeError(path + ": " + error.what());
  }
}

// The DOS header's pointer to the PE signature, the file header after it, and the optional
// header's kind: PE32 (32-bit) or PE32+ (64-bit).
void PeImage::ReadHeaders() {
  if (bytes_.size() < 2 || bytes_[0] != 'M' || bytes_[1] != 'Z') throw PeError("not a PE file (no MZ header)");
  // e_lfanew, the dword at 0x3C in the DOS header, gives the file offset of the PE signature.
  const uint32_t header = U32(kDosLfanew, "DOS header");
  if (U32(header, "PE signature") != kPeSignature) {
    throw PeError("an MZ file without a PE header: not a Windows DLL or program");
  }
  // The COFF file header follows the 4-byte signature.
  coff_ = header + uint64_t{4};
  // Within the file header: Machine is at 0, NumberOfSections at 2, SizeOfOptionalHeader at 16 and
  // Characteristics at 18.
  machine_ = U16(coff_, "file header");
  section_count_ = U16(coff_ + 2, "file header");
  optional_size_ = U16(coff_ + 16, "file header");
  characteristics_ = U16(coff_ + 18, "file header");
  dll_ = (characteristics_ & kCharacteristicsDll) != 0;
  // The optional header follows the 20-byte file header; its first field, Magic, tells PE32 from
  // PE32+.
  optional_ = coff_ + 20;
  const uint16_t magic = U16(optional_, "optional header");
  if (magic != kPe32 && magic != kPe32Plus) throw PeError(Unsound("unknown optional header kind"));
  bits_ = magic == kPe32 ? 32 : 64;
}

// The data directories' count and the section table, after the optional header.
void PeImage::ReadSections() {
  // The data directories follow the fixed part of the optional header, which is 96 bytes for PE32
  // and 112 for PE32+.
  directories_ = optional_ + (bits_ == 32 ? 96 : 112);
  // NumberOfRvaAndSizes is the dword just before the directories.
  directory_count_ = U32(directories_ - 4, "optional header");
  Need(optional_, optional_size_, "optional header");
  // The section table begins at the declared SizeOfOptionalHeader, not at the end of the
  // directories.
  const uint64_t table = optional_ + optional_size_;
  // Section headers are 40 bytes each; checking the whole table once keeps the direct byte
  // indexing below inside the file.
  Need(table, uint64_t{40} * section_count_, "section table");
  for (uint16_t i = 0; i < section_count_; ++i) {
    const uint64_t at = table + uint64_t{40} * i;
    PeSection section;
    // Names take up to 8 bytes and stop at a NUL; a name of exactly 8 characters has no NUL.
    for (uint64_t c = 0; c < 8 && bytes_[static_cast<size_t>(at + c)] != 0; ++c) {
      section.name.push_back(static_cast<char>(bytes_[static_cast<size_t>(at + c)]));
    }
    // Header fields: VirtualSize at 8, VirtualAddress at 12, SizeOfRawData at 16, PointerToRawData
    // at 20 and Characteristics at 36.
    section.virtual_size = U32(at + 8, "section header");
    section.rva = U32(at + 12, "section header");
    section.raw_size = U32(at + 16, "section header");
    section.raw_offset = U32(at + 20, "section header");
    section.characteristics = U32(at + 36, "section header");
    sections_.push_back(section);
  }
}

// The file version of the version resource: resource type 16, its first name, its first
// language; in its data the fixed part begins with the signature 0xFEEF04BD. A damaged
// resource table leaves the version unknown; the rest of the file decides.
void PeImage::ReadVersion() {
  const auto [resources_rva, resources_size] = Directory(kDirectoryResource);
  if (resources_rva == 0 || resources_size == 0) return;
  try {
    const uint64_t resources = OffsetOf(resources_rva, "resource table");
    uint64_t at = resources;
    // The three levels of the resource tree are type, name and language.
    for (int level = 0; level < 3; ++level) {
      // A directory's named and id entry counts sit at offsets 12 and 14; its 8-byte entries begin
      // at 16.
      const uint32_t entries = uint32_t{U16(at + 12, "resource table")} + U16(at + 14, "resource table");
      Need(at + 16, uint64_t{8} * entries, "resource table");
      uint32_t target = 0;
      bool found = false;
      for (uint32_t i = 0; i < entries && !found; ++i) {
        const uint32_t id = U32(at + 16 + uint64_t{8} * i, "resource table");
        target = U32(at + 20 + uint64_t{8} * i, "resource table");
        // At level 0 only type 16 matches; at levels 1 and 2 the first entry is taken.
        found = level > 0 || id == kResourceVersion;  // the type, then the first name and language
      }
      if (!found) break;
      // The high bit marks a subdirectory; the low 31 bits are an offset from the start of the
      // resource table, not an RVA.
      const bool subdirectory = (target & 0x80000000u) != 0;
      at = resources + (target & 0x7FFFFFFFu);
      // A data entry above the language level is not followed: the loop stops and the version
      // stays empty.
      if (level < 2 && !subdirectory) break;
      if (level == 2 && !subdirectory) {
        // A data entry holds the data's RVA followed by its size.
        const uint64_t data = OffsetOf(U32(at, "resource data"), "version resource");
        const uint32_t size = U32(at + 4, "resource data");
        Need(data, size, "version resource");
        // Scans 4-byte steps for the signature. The 16 bytes needed are the signature, the
        // structure version, FileVersionMS and FileVersionLS.
        for (uint64_t sign = data; sign + 16 <= data + size; sign += 4) {
          if (U32(sign, "version resource") != kVersionSignature) continue;
          const uint32_t high = U32(sign + 8, "version resource"), low = U32(sign + 12, "version resource");
          file_version_ = std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
                          std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
          break;
        }
      }
    }
  } catch (const PeError &) {
    // Any damage inside the tree only clears the version; parsing continues.
    file_version_.clear();
  }
}

// Exports: ordinals are the base plus the index into the address table (an address of 0 is a
// gap); the name table's entries point at indexes.
void PeImage::ReadExports() {
  const auto [rva, size] = Directory(kDirectoryExport);
  if (rva == 0 || size == 0) return;
  const uint64_t directory = OffsetOf(rva, "export table");
  Need(directory, 40, "export table");
  // Export directory fields: Base at 16, NumberOfFunctions at 20 and NumberOfNames at 24.
  // AddressOfFunctions, AddressOfNames and AddressOfNameOrdinals follow at 28, 32 and 36.
  const uint32_t base = U32(directory + 16, "export table");
  const uint32_t function_count = U32(directory + 20, "export table");
  const uint32_t name_count = U32(directory + 24, "export table");
  if (function_count > kMostExports || name_count > kMostExports) {
    throw PeError(Unsound("its export table claims " + std::to_string(function_count) + " functions and " +
                          std::to_string(name_count) + " names"));
  }
  if (function_count != 0) {
    const uint64_t functions = OffsetOf(U32(directory + 28, "export table"), "export address table");
    Need(functions, uint64_t{4} * function_count, "export address table");
    for (uint32_t i = 0; i < function_count; ++i) {
      const uint32_t function = U32(functions + uint64_t{4} * i, "export address table");
      // Example: with base 1, slot i = 2 becomes ordinal 3; a zero address leaves that ordinal out
      // of exports_.
      if (function != 0) exports_[base + i] = PeExport{base + i, function, ""};
    }
  }
  if (name_count != 0) {
    const uint64_t names = OffsetOf(U32(directory + 32, "export table"), "export name table");
    const uint64_t indexes = OffsetOf(U32(directory + 36, "export table"), "export ordinal table");
    Need(names, uint64_t{4} * name_count, "export name table");
    Need(indexes, uint64_t{2} * name_count, "export ordinal table");
    for (uint32_t i = 0; i < name_count; ++i) {
      const uint32_t name_rva = U32(names + uint64_t{4} * i, "export name table");
      const uint16_t index = U16(indexes + uint64_t{2} * i, "export ordinal table");
      const std::string name = Text(OffsetOf(name_rva, "export name"), "export name");
      // Every name is kept here, even one whose index matches no exported function.
      export_names_.push_back(PeExportName{name, base + index});
      const auto exported = exports_.find(base + index);
      // Only the first name that points at an exported entry names it; any later names for the
      // same entry appear only in export_names_.
      if (index < function_count && exported != exports_.end() && exported->second.name.empty()) {
        exported->second.name = name;
      }
    }
  }
}

// What a loader of a PE32 image takes from the headers, and each section inside the file and
// inside the image.
void PeImage::ReadLoaderHeaders() {
  if (bits_ != 32) throw PeError("a PE32+ (64-bit) image: a loader reads PE32 (32-bit) images only");
  // PE32 optional header fields: AddressOfEntryPoint at 16, a 4-byte ImageBase at 28, SizeOfImage
  // at 56, SizeOfHeaders at 60 and DllCharacteristics at 70.
  entry_rva_ = U32(optional_ + 16, "optional header");
  image_base_ = U32(optional_ + 28, "optional header");
  size_of_image_ = U32(optional_ + 56, "optional header");
  size_of_headers_ = U32(optional_ + 60, "optional header");
  dynamic_base_ = (U16(optional_ + 70, "optional header") & kDllCharacteristicsDynamicBase) != 0;
  relocations_stripped_ = (characteristics_ & kCharacteristicsRelocsStripped) != 0;
  for (const PeSection &section : sections_) {
    // Each section's file bytes must lie in the file; a section with no raw data has nothing to
    // check.
    if (section.raw_size != 0) Need(section.raw_offset, section.raw_size, "section " + section.name);
    // A section's end may exceed SizeOfImage by at most 0xFFF. Example: with SizeOfImage 0x5000, a
    // section at 0x4000 of 0x1800 bytes ends at 0x5800, which is at most 0x5FFF, so it is
    // accepted.
    if (section.rva + uint64_t{std::max(section.virtual_size, section.raw_size)} > size_of_image_ + 0xFFFull) {
      throw PeError(Unsound("its section " + section.name + " lies past SizeOfImage"));
    }
  }
}

// Imports: one descriptor of 20 bytes per DLL, ended by a zero descriptor. The lookup table
// (or, without one, the address table) names each slot: bit 31 set, an ordinal; otherwise the
// RVA of a hint and a name.
void PeImage::ReadImports() {
  const auto [rva, size] = Directory(kDirectoryImport);
  if (rva == 0 || size == 0) return;
  // Descriptors are walked from the directory's RVA in 20-byte steps until a zero descriptor; the
  // directory's size does not bound the walk.
  for (uint32_t descriptor = rva;; descriptor += 20) {
    const uint64_t at = OffsetOf(descriptor, "import table");
    Need(at, 20, "import table");
    // Descriptor fields: the lookup table RVA is at 0, the DLL name RVA at 12 and the address
    // table RVA at 16.
    const uint32_t lookup = U32(at, "import table");
    const uint32_t name = U32(at + 12, "import table");
    const uint32_t iat = U32(at + 16, "import table");
    if (name == 0 && iat == 0) break;
    const std::string dll = Text(OffsetOf(name, "imported DLL's name"), "DLL name in the import table");
    const uint32_t table = lookup != 0 ? lookup : iat;
    for (uint32_t slot = 0;; ++slot) {
      // Slots are 4-byte entries, and a zero entry ends the DLL's list.
      const uint32_t entry = U32(OffsetOf(table + 4 * slot, "import lookup table"), "import lookup table");
      if (entry == 0) break;
      // iat_rva is the slot in the address table, even when the entry was read from the lookup
      // table.
      PeImport import{dll, std::nullopt, "", iat + 4 * slot};
      if ((entry & 0x80000000u) != 0) {
        import.ordinal = static_cast<uint16_t>(entry & 0xFFFF);
      } else {
        import.name = Text(OffsetOf(entry + 2, "imported function's name"), "function name in the import table");
      }
      imports_.push_back(import);
    }
  }
}

// Base relocations: blocks of a page RVA, a block size and 16-bit entries (type, offset).
void PeImage::ReadRelocations() {
  const auto [rva, size] = Directory(kDirectoryBaseReloc);
  if (rva == 0 || size == 0) return;
  // Blocks are walked only within the directory's size, each step advancing by the block's own
  // size.
  for (uint64_t block = rva; block < uint64_t{rva} + size;) {
    const auto block_rva = static_cast<uint32_t>(block);
    const uint64_t at = OffsetOf(block_rva, "base relocation table");
    Need(at, 8, "base relocation table");
    const uint32_t page = U32(at, "base relocation table");
    const uint32_t block_size = U32(at + 4, "base relocation table");
    // A block smaller than its 8-byte header (a size of 0 would never advance `block`) or of odd
    // size is refused.
    if (block_size < 8 || block_size % 2 != 0) {
      throw PeError(Unsound("a base relocation block of " + std::to_string(block_size) + " bytes"));
    }
    Need(at, block_size, "base relocation table");
    for (uint32_t entry = 8; entry < block_size; entry += 2) {
      const uint16_t value = U16(at + entry, "base relocation table");
      // The top 4 bits are the type; the low 12 bits are the offset within the page.
      const unsigned type = value >> 12;
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) {
        throw PeError(Unsound("a base relocation of type " + std::to_string(type) + " in a PE32 image"));
      }
      // Example: page 0x2000 and value 0x3010 give type 3 at RVA 0x2010.
      relocations_.push_back(page + (value & 0x0FFF));
    }
    block += block_size;
  }
}

// The COFF symbol table, when the file keeps one: 18-byte records, a string table after them.
// A .file record names the source of the symbols that follow it in its auxiliary records; a
// function has type 0x20.
void PeImage::ReadSymbols() {
  // PointerToSymbolTable is at 8 and NumberOfSymbols at 12 of the file header.
  const uint32_t table = U32(coff_ + 8, "file header"), count = U32(coff_ + 12, "file header");
  if (table == 0 || count == 0) return;
  Need(table, uint64_t{18} * count, "symbol table");
  // The string table directly follows the records; long names are given as offsets from its start.
  const uint64_t strings = table + uint64_t{18} * count;
  auto name_at = [&](uint64_t at) {
    // A zero first dword means the name is in the string table, at the offset held in the next
    // dword; otherwise the name is up to 8 bytes stored inline.
    if (U32(at, "symbol table") == 0) return Text(strings + U32(at + 4, "symbol table"), "symbol's name");
    std::string name;
    for (uint64_t c = 0; c < 8 && U8(at + c, "symbol table") != 0; ++c) {
      name.push_back(static_cast<char>(U8(at + c, "symbol table")));
    }
    return name;
  };
  std::string file;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = table + 18 * i;
    // Section numbers are signed and 1-based; 0 and negative values fail the range test below and
    // are skipped.
    const auto section = static_cast<int16_t>(U16(at + 12, "symbol table"));
    const uint16_t type = U16(at + 14, "symbol table");
    const uint8_t storage = U8(at + 16, "symbol table"), aux = U8(at + 17, "symbol table");
    if (storage == kSymbolFile && aux != 0) {
      const uint64_t first = at + 18;
      Need(first, uint64_t{18} * aux, "symbol table");
      // An auxiliary record that starts with a zero dword is read like a long symbol name;
      // otherwise its bytes are the file name, up to the first NUL.
      if (U32(first, "symbol table") == 0) {
        file = name_at(first);
      } else {
        file.clear();
        for (uint64_t c = 0; c < 18u * aux && bytes_[static_cast<size_t>(first + c)] != 0; ++c) {
          file.push_back(static_cast<char>(bytes_[static_cast<size_t>(first + c)]));
        }
      }
    } else if (section >= 1 && section <= static_cast<int>(sections_.size()) &&
               (storage == kSymbolExternal || storage == kSymbolStatic)) {
      const PeSection &owner = sections_[static_cast<size_t>(section - 1)];
      // The symbol's value is taken as an offset within its section, which is turned here into an
      // RVA.
      const uint32_t rva = owner.rva + U32(at + 8, "symbol table");
      if ((owner.characteristics & kSectionCode) != 0) {
        code_symbols_.push_back(rva);
        // Type bits 0x30 equal to 0x20 mark a function; it takes the file name of the latest .file
        // record before it.
        if ((type & 0x30) == 0x20) functions_.push_back(PeFunction{name_at(at), rva, file});
      }
    }
    // Skips this symbol's auxiliary records, so that they are not read as symbols.
    i += aux;
  }
  // The code symbol RVAs are sorted ascending, while functions_ keeps the table's order.
  std::sort(code_symbols_.begin(), code_symbols_.end());
}

void PeImage::ReadTls() {
  const auto [rva, size] = Directory(kDirectoryTls);
  if (rva == 0 || size == 0) return;
  const uint64_t at = OffsetOf(rva, "TLS directory");
  // PE32 layout: five dwords give the template's start and end, the index address, the callback
  // array and the zero-fill size, all as VAs, not RVAs; the last dword of the 24 is not kept.
  Need(at, 24, "TLS directory");
  tls_ = PeTls{U32(at, "TLS directory"), U32(at + 4, "TLS directory"), U32(at + 8, "TLS directory"),
               U32(at + 12, "TLS directory"), U32(at + 16, "TLS directory")};
}

}  // namespace pe
