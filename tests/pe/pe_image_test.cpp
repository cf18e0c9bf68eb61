// The PE reader klia and the emulated caller share (pe/pe_image.h): a small DLL laid out by
// hand, every part of it read back, and the same file truncated and damaged: each damage gives
// a PeError that says what is wrong, never a crash or a read outside the bytes (the sanitizer
// build checks the reads).
#include "pe_image.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

// Writes a little-endian 16-bit value at byte `at`. The caller must keep `at + 1` inside the
// string, because operator[] does not check bounds.
void Put16(std::string &bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Writes four bytes, lowest first. For example, 0x12345678 at offset 0 gives the bytes 78 56 34
// 12.
void Put32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Overwrites the text and its terminating zero in place. The string keeps its length as long as
// those bytes already lie inside it.
void PutText(std::string &bytes, size_t at, const std::string &text) {
  bytes.replace(at, text.size() + 1, text + '\0');
}

// Where the test DLL holds its parts. One section, at file offset 0x400 and RVA 0x1000, holds
// every table; the COFF symbol table and its strings follow it at the end of the file.
constexpr size_t kCoff = 0x44;
// The 20-byte COFF file header begins right after the four-byte "PE\0\0" signature at 0x40, and
// the optional header follows it directly.
constexpr size_t kOptional = kCoff + 20;
// The headers are padded to 0x400 bytes, the same value given as SizeOfHeaders, so the section's
// file bytes start there.
constexpr size_t kSectionFile = 0x400;
// The section's virtual size and its file size are both 0x200, so RVAs 0x1000 to 0x11FF map to
// file offsets 0x400 to 0x5FF.
constexpr uint32_t kSectionRva = 0x1000, kSectionSize = 0x200;
constexpr uint32_t kImageBase = 0x10000000;
// Inside the section.
constexpr size_t kExports = 0x000, kExportFunctions = 0x040, kExportNames = 0x050, kExportIndexes = 0x058;
// "test.dll" takes nine bytes with its zero, so "Alpha" starts at +9 and "Gamma" at +15.
constexpr size_t kExportStrings = 0x060;  // "test.dll", "Alpha", "Gamma"
constexpr size_t kImports = 0x080, kImportLookup = 0x0B0, kImportAddresses = 0x0C0, kImportDll = 0x0D0;
// A hint/name entry: a two-byte hint, left zero, then the name at +2.
constexpr size_t kImportName = 0x0E0;  // a hint, then "Sleep"
// The three functions sit at RVAs 0x1100, 0x1104 and 0x1108.
constexpr size_t kCode = 0x100;        // three functions of four bytes
constexpr size_t kTls = 0x110, kTlsIndex = 0x130;
constexpr size_t kRelocations = 0x140;
constexpr size_t kResources = 0x160;
// 0x400 + 0x200 = 0x600: the symbol table starts right after the section's bytes.
constexpr size_t kSymbols = kSectionFile + kSectionSize;

// Turns a section offset into an RVA. For example, Rva(kCode) = 0x1000 + 0x100 = 0x1100.
uint32_t Rva(size_t in_section) { return kSectionRva + static_cast<uint32_t>(in_section); }

// A DLL for i386 (PE32) or x86-64 (PE32+): exports 1 "Alpha", 3 "Gamma" and 4 by ordinal only
// (2 is a gap); imports KERNEL32.dll!Sleep by name and ordinal 7; a TLS directory; three
// HIGHLOW base relocations; version resource 1.2.3.4; a symbol table of a .file record, two
// functions (one named in the string table) and a static label.
std::string MakeDll(bool wide = false) {
  // The section starts as all zeros, so every field not written below (the hint, timestamps, the
  // terminating entries) reads as 0.
  std::string section(kSectionSize, '\0');
  // Exports.
  PutText(section, kExportStrings, "test.dll");
  PutText(section, kExportStrings + 9, "Alpha");
  PutText(section, kExportStrings + 15, "Gamma");
  // Offset 12 of the export directory holds the RVA of the DLL's own name.
  Put32(section, kExports + 12, Rva(kExportStrings));
  // With an ordinal base of 1, slot i of the function table is ordinal i + 1.
  Put32(section, kExports + 16, 1);  // base
  // Four slots. Slot 1 (ordinal 2) is never written and stays 0, which makes the gap.
  Put32(section, kExports + 20, 4);  // functions
  Put32(section, kExports + 24, 2);  // names
  Put32(section, kExports + 28, Rva(kExportFunctions));
  Put32(section, kExports + 32, Rva(kExportNames));
  Put32(section, kExports + 36, Rva(kExportIndexes));
  // Slot 0 gives ordinal 1 → 0x1100, slot 2 gives ordinal 3 → 0x1104, and slot 3 gives ordinal 4 →
  // 0x1108, the values the first test expects.
  Put32(section, kExportFunctions + 0, Rva(kCode));
  Put32(section, kExportFunctions + 8, Rva(kCode + 4));
  Put32(section, kExportFunctions + 12, Rva(kCode + 8));
  Put32(section, kExportNames + 0, Rva(kExportStrings + 9));
  Put32(section, kExportNames + 4, Rva(kExportStrings + 15));
  // The name-ordinal table holds slot indexes, not ordinals: 0 gives ordinal 1 for Alpha and 2
  // gives ordinal 3 for Gamma. The names are in sorted order.
  Put16(section, kExportIndexes + 0, 0);
  Put16(section, kExportIndexes + 2, 2);
  // Imports: one descriptor and the zero descriptor that ends the list.
  Put32(section, kImports + 0, Rva(kImportLookup));
  Put32(section, kImports + 12, Rva(kImportDll));
  Put32(section, kImports + 16, Rva(kImportAddresses));
  // Both tables get the same two thunks and end with a zero thunk. The high bit of 0x80000007
  // marks an import by ordinal 7 in PE32.
  for (size_t table : {kImportLookup, kImportAddresses}) {
    Put32(section, table, Rva(kImportName));
    Put32(section, table + 4, 0x80000007u);
  }
  PutText(section, kImportDll, "KERNEL32.dll");
  PutText(section, kImportName + 2, "Sleep");
  // Fills the 12 code bytes with 0xC3, the x86 `ret` opcode.
  for (size_t at = kCode; at < kCode + 12; ++at) section[at] = static_cast<char>(0xC3);
  // TLS: a four-byte template at the start of the section.
  Put32(section, kTls + 0, kImageBase + Rva(0));
  Put32(section, kTls + 4, kImageBase + Rva(4));
  Put32(section, kTls + 8, kImageBase + Rva(kTlsIndex));
  // Base relocations: one block of three HIGHLOW entries and an ABSOLUTE pad.
  Put32(section, kRelocations + 0, kSectionRva);
  Put32(section, kRelocations + 4, 16);
  // The type goes in the top four bits and the page offset in the low 12. For example, 0x3000 |
  // 0x110 relocates RVA 0x1110, the first TLS address field, so each TLS virtual address gets
  // moved.
  Put16(section, kRelocations + 8, 0x3000 | kTls);
  Put16(section, kRelocations + 10, 0x3000 | (kTls + 4));
  Put16(section, kRelocations + 12, 0x3000 | (kTls + 8));
  // The version resource: type 16, name 1, language 0x409, then its data.
  const size_t types = kResources, names = kResources + 0x18, languages = kResources + 0x30;
  const size_t data_entry = kResources + 0x48, data = kResources + 0x58;
  // Offset 14 is the count of ID entries, set to 1 in each directory.
  for (size_t directory : {types, names, languages}) Put16(section, directory + 14, 1);
  // ID 16 is the version resource type.
  Put32(section, types + 16, 16);
  // The high bit marks the entry's offset, relative to the resource root, as a subdirectory.
  Put32(section, types + 20, 0x80000000u | static_cast<uint32_t>(names - kResources));
  Put32(section, names + 16, 1);
  Put32(section, names + 20, 0x80000000u | static_cast<uint32_t>(languages - kResources));
  Put32(section, languages + 16, 0x409);
  // Without the high bit, the entry is a leaf and points to the data entry.
  Put32(section, languages + 20, static_cast<uint32_t>(data_entry - kResources));
  Put32(section, data_entry, Rva(data));
  Put32(section, data_entry + 4, 32);
  Put32(section, data + 8, 0xFEEF04BDu);
  Put32(section, data + 16, 0x00010002);  // 1.2
  Put32(section, data + 20, 0x00030004);  // .3.4

  // The symbol table: 18-byte records, then the string table (its size first).
  std::string symbols(18 * 6, '\0');
  // Record 0 is ".file": storage class 103 at byte 16 and one auxiliary record counted at byte 17.
  symbols.replace(0, 5, ".file");
  symbols[16] = static_cast<char>(103);  // C_FILE
  symbols[17] = 1;                       // one auxiliary record: the file name
  PutText(symbols, 18, "pe_test.c");
  // Fields set: Value at +8 (a section offset), SectionNumber at +12 (1-based, so 1 is .text),
  // Type at +14 (0x20 means function) and StorageClass at +16 (2 external, 3 static).
  auto symbol = [&](size_t index, uint32_t value, uint16_t type, uint8_t storage) {
    const size_t at = 18 * index;
    Put32(symbols, at + 8, value);
    Put16(symbols, at + 12, 1);  // the section
    Put16(symbols, at + 14, type);
    symbols[at + 16] = static_cast<char>(storage);
  };
  // Record 2 is "_alpha", an external function at 0x100, which gives RVA 0x1100.
  symbols.replace(36, 6, "_alpha");
  symbol(2, kCode, 0x20, 2);
  // Record 3 (54 = 18 × 3) has zeros in its first four name bytes, then offset 4 into the string
  // table: the long name just past the table's size field.
  Put32(symbols, 54 + 4, 4);  // the name at offset 4 of the string table
  symbol(3, kCode + 4, 0x20, 3);
  symbols.replace(72, 5, "label");
  // The static label has type 0, so it is not a function, but it still appears among CodeSymbols
  // at 0x1108.
  symbol(4, kCode + 8, 0, 3);
  symbol(5, kCode, 0x20, 2);
  // This must follow symbol(5, ...), which sets section 1. With section 0, "_ext" is missing from
  // the expected Functions list.
  Put16(symbols, 90 + 12, 0);  // undefined: in no section, so no function of this file
  symbols.replace(90, 4, "_ext");
  const std::string long_name = "a_long_function_name";
  std::string strings(4, '\0');
  strings += long_name + '\0';
  // The size counts its own four bytes: 4 + 21 = 25.
  Put32(strings, 0, static_cast<uint32_t>(strings.size()));

  // 224 for PE32 and 240 for PE32+: the fixed part before the 16 eight-byte directories is 96 or
  // 112 bytes.
  const uint16_t optional_size = wide ? 240 : 224;
  std::string image(kSectionFile, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // e_lfanew at 0x3C points at the PE signature at 0x40.
  Put32(image, 0x3C, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  // The machine is 0x14C (i386) or 0x8664 (x86-64).
  Put16(image, kCoff, wide ? 0x8664 : 0x14C);
  Put16(image, kCoff + 2, 1);
  Put32(image, kCoff + 8, static_cast<uint32_t>(kSymbols));
  Put32(image, kCoff + 12, 6);
  Put16(image, kCoff + 16, optional_size);
  // Written the same for both widths.
  Put16(image, kCoff + 18, 0x2102);  // DLL, 32-bit machine, executable
  Put16(image, kOptional, wide ? 0x20B : 0x10B);
  Put32(image, kOptional + 28, kImageBase);
  // The section ends at RVA 0x1200, inside 0x2000. A damage below lowers this to 0x100 to push it
  // out.
  Put32(image, kOptional + 56, 0x2000);  // SizeOfImage
  Put32(image, kOptional + 60, 0x400);   // SizeOfHeaders
  Put16(image, kOptional + 70, 0x0040);  // DYNAMIC_BASE
  // The data directories start at offset 96 or 112. NumberOfRvaAndSizes is the four bytes before
  // them.
  const size_t directories = kOptional + (wide ? 112 : 96);
  Put32(image, directories - 4, 16);
  auto directory = [&](int index, uint32_t rva, uint32_t size) {
    Put32(image, directories + 8 * static_cast<size_t>(index), rva);
    Put32(image, directories + 8 * static_cast<size_t>(index) + 4, size);
  };
  // Indexes: 0 export, 1 import, 2 resource, 5 base relocation, 9 TLS. The resource size 0x78
  // reaches the end of the 32-byte version data at 0x58.
  directory(0, Rva(kExports), 0x80);
  directory(1, Rva(kImports), 40);
  directory(2, Rva(kResources), 0x78);
  directory(5, Rva(kRelocations), 16);
  directory(9, Rva(kTls), 24);
  // The section table follows the optional header. Each 40-byte entry holds the name, VirtualSize
  // at +8, VirtualAddress at +12, SizeOfRawData at +16, PointerToRawData at +20 and
  // Characteristics at +36.
  const size_t table = kOptional + optional_size;
  image.replace(table, 5, ".text");
  Put32(image, table + 8, kSectionSize);
  Put32(image, table + 12, kSectionRva);
  Put32(image, table + 16, kSectionSize);
  Put32(image, table + 20, kSectionFile);
  Put32(image, table + 36, 0xE0000020u);  // code, execute, read, write
  // 0x400 + 0x200 + 108 + 25 = 1669 bytes. The symbol table starts at 0x600, as
  // PointerToSymbolTable says.
  return image + section + symbols + strings;
}

// kLoader reads every part: imports, relocations, TLS and symbols as well as exports.
TEST(PeImage, ReadsEveryPartOfADll) {
  const pe::PeImage image = pe::PeImage::Parse(MakeDll(), pe::PeParts::kLoader);
  EXPECT_EQ(image.Machine(), 0x14C);
  EXPECT_EQ(image.Bits(), 32);
  EXPECT_TRUE(image.Dll());
  ASSERT_EQ(image.Sections().size(), 1u);
  EXPECT_EQ(image.Sections()[0].name, ".text");
  EXPECT_EQ(image.Sections()[0].raw_offset, kSectionFile);

  std::vector<std::tuple<uint32_t, uint32_t, std::string>> exports;
  // Exports is keyed by ordinal. The gap at ordinal 2 gives no entry, and ordinal 4 has an empty
  // name.
  for (const auto &[ordinal, exported] : image.Exports()) {
    EXPECT_EQ(exported.ordinal, ordinal);
    exports.emplace_back(ordinal, exported.rva, exported.name);
  }
  EXPECT_THAT(exports, ElementsAre(std::tuple(1u, 0x1100u, "Alpha"), std::tuple(3u, 0x1104u, "Gamma"),
                                   std::tuple(4u, 0x1108u, "")));
  // ExportNames holds only the named exports, in name-table order.
  ASSERT_EQ(image.ExportNames().size(), 2u);
  EXPECT_EQ(image.ExportNames()[1].name, "Gamma");
  EXPECT_EQ(image.ExportNames()[1].ordinal, 3u);
  EXPECT_EQ(image.FileVersion(), "1.2.3.4");

  EXPECT_EQ(image.ImageBase(), kImageBase);
  EXPECT_EQ(image.SizeOfImage(), 0x2000u);
  EXPECT_EQ(image.SizeOfHeaders(), 0x400u);
  EXPECT_TRUE(image.DynamicBase());
  EXPECT_TRUE(image.Relocatable());
  // One entry for each thunk. iat_rva is that thunk's slot in the address table, four bytes apart
  // in PE32.
  ASSERT_EQ(image.Imports().size(), 2u);
  EXPECT_EQ(image.Imports()[0].dll, "KERNEL32.dll");
  EXPECT_EQ(image.Imports()[0].name, "Sleep");
  EXPECT_FALSE(image.Imports()[0].ordinal);
  EXPECT_EQ(image.Imports()[0].iat_rva, Rva(kImportAddresses));
  EXPECT_EQ(image.Imports()[1].ordinal, std::optional<uint16_t>(7));
  EXPECT_EQ(image.Imports()[1].iat_rva, Rva(kImportAddresses + 4));
  // The page RVA plus each 12-bit offset. The ABSOLUTE pad adds nothing.
  EXPECT_THAT(image.Relocations(), ElementsAre(Rva(kTls), Rva(kTls + 4), Rva(kTls + 8)));
  ASSERT_TRUE(image.Tls());
  // raw_start stays a virtual address: 0x10000000 + 0x1000.
  EXPECT_EQ(image.Tls()->raw_start, kImageBase + 0x1000);
  EXPECT_EQ(image.Tls()->index_address, kImageBase + Rva(kTlsIndex));
  EXPECT_EQ(image.Tls()->callbacks, 0u);

  std::vector<std::tuple<std::string, uint32_t, std::string>> functions;
  // Functions come from the symbol table with the .file record's name as their file. The label
  // (type 0) and the undefined "_ext" are not among them.
  for (const pe::PeFunction &function : image.Functions()) {
    functions.emplace_back(function.name, function.rva, function.file);
  }
  EXPECT_THAT(functions, ElementsAre(std::tuple("_alpha", 0x1100u, "pe_test.c"),
                                     std::tuple("a_long_function_name", 0x1104u, "pe_test.c")));
  EXPECT_THAT(image.CodeSymbols(), ElementsAre(0x1100u, 0x1104u, 0x1108u));
}

// Headers alone need only the first bytes; a PE32+ file gives its exports, but no loader's parts.
TEST(PeImage, ReadsAsMuchAsItIsAskedFor) {
  const std::string dll = MakeDll();
  // kOptional + 2 bytes end right after the optional header's magic. At this depth the section
  // table is not read.
  const pe::PeImage headers = pe::PeImage::Parse(dll.substr(0, kOptional + 2), pe::PeParts::kHeaders);
  EXPECT_EQ(headers.Machine(), 0x14C);
  EXPECT_TRUE(headers.Sections().empty());
  // At the kExports depth the imports stay empty.
  EXPECT_TRUE(pe::PeImage::Parse(dll, pe::PeParts::kExports).Imports().empty());

  const std::string wide = MakeDll(true);
  const pe::PeImage image = pe::PeImage::Parse(wide, pe::PeParts::kExports);
  EXPECT_EQ(image.Machine(), 0x8664);
  EXPECT_EQ(image.Bits(), 64);
  EXPECT_EQ(image.Exports().size(), 3u);
  EXPECT_EQ(image.FileVersion(), "1.2.3.4");
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees a PeError.
  EXPECT_THROW(
      {
        try {
          pe::PeImage::Parse(wide, pe::PeParts::kLoader);
        } catch (const pe::PeError &error) {
          EXPECT_STREQ(error.what(), "a PE32+ (64-bit) image: a loader reads PE32 (32-bit) images only");
          throw;
        }
      },
      pe::PeError);
}

// A damaged file, what is read of it, and the message; "{size}" stands for the file's size.
struct Damage {
  const char *what;
  std::function<void(std::string &)> edit;
  pe::PeParts parts;
  const char *message;
};

// Each entry edits a fresh copy of the PE32 DLL. kOptional + 96 is the export directory entry and
// kOptional + 224 is the section table.
const Damage kDamages[] = {
    {"empty", [](std::string &b) { b.clear(); }, pe::PeParts::kHeaders, "not a PE file (no MZ header)"},
    {"a text file", [](std::string &b) { b = "#!/bin/sh\n"; }, pe::PeParts::kHeaders, "not a PE file (no MZ header)"},
    {"only MZ", [](std::string &b) { b.resize(2); }, pe::PeParts::kHeaders,
     "not a complete PE file: its DOS header lies past its end (2 bytes)"},
    {"the PE header past the end", [](std::string &b) { Put32(b, 0x3C, 0xFFFFFFF0u); }, pe::PeParts::kHeaders,
     "not a complete PE file: its PE signature lies past its end ({size} bytes)"},
    {"no PE signature", [](std::string &b) { b[0x41] = 'X'; }, pe::PeParts::kHeaders,
     "an MZ file without a PE header: not a Windows DLL or program"},
    {"cut in the file header", [](std::string &b) { b.resize(kCoff + 10); }, pe::PeParts::kHeaders,
     "not a complete PE file: its file header lies past its end ({size} bytes)"},
    {"an unknown optional header", [](std::string &b) { Put16(b, kOptional, 0x107); }, pe::PeParts::kHeaders,
     "not a sound PE file: unknown optional header kind"},
    {"cut in the optional header", [](std::string &b) { b.resize(kOptional + 150); }, pe::PeParts::kExports,
     "not a complete PE file: its optional header lies past its end ({size} bytes)"},
    {"a section count past the end", [](std::string &b) { Put16(b, kCoff + 2, 0xFFFF); }, pe::PeParts::kExports,
     "not a complete PE file: its section table lies past its end ({size} bytes)"},
    {"the export table outside the section", [](std::string &b) { Put32(b, kOptional + 96, 0x9000); },
     pe::PeParts::kExports, "not a sound PE file: its export table lies in no section of the file"},
    {"the export table in the section's bytes the file does not hold",
     [](std::string &b) {
       // A VirtualSize of 0x1000 stretches the section's RVA range past its 0x200 file bytes. An
       // export table in that tail is refused as lying in no section.
       Put32(b, kOptional + 224 + 8, 0x1000);  // the section's virtual size, larger than its bytes
       Put32(b, kOptional + 96, kSectionRva + kSectionSize + 0x10);
     },
     pe::PeParts::kExports, "not a sound PE file: its export table lies in no section of the file"},
    {"too many exports", [](std::string &b) { Put32(b, kSectionFile + kExports + 20, 70000); }, pe::PeParts::kExports,
     "not a sound PE file: its export table claims 70000 functions and 2 names"},
    {"an export name outside the section", [](std::string &b) { Put32(b, kSectionFile + kExportNames, 0x10); },
     pe::PeParts::kExports, "not a sound PE file: its export name lies in no section of the file"},
    {"an export name without its end",
     [](std::string &b) {
       // Cutting the file at the section's end drops the symbol table. The last 16 bytes are 'x',
       // so the name has no zero before the end.
       b.resize(kSectionFile + kSectionSize);
       for (size_t at = kSectionFile + 0x1F0; at < b.size(); ++at) b[at] = 'x';
       Put32(b, kSectionFile + kExportNames, Rva(0x1F0));
     },
     pe::PeParts::kExports, "not a sound PE file: a export name runs past the end of its table"},
    {"an export address table past the section", [](std::string &b) { Put32(b, kSectionFile + kExports + 20, 0x200); },
     pe::PeParts::kExports, "not a complete PE file: its export address table lies past its end ({size} bytes)"},
    {"the section's bytes past the end", [](std::string &b) { Put32(b, kOptional + 224 + 16, 0x100000); },
     pe::PeParts::kLoader, "not a complete PE file: its section .text lies past its end ({size} bytes)"},
    {"a section past SizeOfImage", [](std::string &b) { Put32(b, kOptional + 56, 0x100); }, pe::PeParts::kLoader,
     "not a sound PE file: its section .text lies past SizeOfImage"},
    {"an imported DLL's name outside the section", [](std::string &b) { Put32(b, kSectionFile + kImports + 12, 0x50); },
     pe::PeParts::kLoader, "not a sound PE file: its imported DLL's name lies in no section of the file"},
    {"an import list without its end",
     [](std::string &b) {
       // The lookup table moves to the last 16 bytes, filled with ordinal thunks and no zero
       // thunk, so the list runs off the section.
       Put32(b, kSectionFile + kImports, Rva(0x1F0));
       for (size_t at = 0x1F0; at < kSectionSize; at += 4) Put32(b, kSectionFile + at, 0x80000001u);
     },
     pe::PeParts::kLoader, "not a sound PE file: its import lookup table lies in no section of the file"},
    {"a base relocation block of 6 bytes", [](std::string &b) { Put32(b, kSectionFile + kRelocations + 4, 6); },
     pe::PeParts::kLoader, "not a sound PE file: a base relocation block of 6 bytes"},
    {"a 64-bit base relocation", [](std::string &b) { Put16(b, kSectionFile + kRelocations + 10, 0xA000); },
     pe::PeParts::kLoader, "not a sound PE file: a base relocation of type 10 in a PE32 image"},
    {"the TLS directory outside the section", [](std::string &b) { Put32(b, kOptional + 96 + 72, 0x20); },
     pe::PeParts::kLoader, "not a sound PE file: its TLS directory lies in no section of the file"},
    {"the symbol table past the end", [](std::string &b) { Put32(b, kCoff + 12, 0x10000); }, pe::PeParts::kLoader,
     "not a complete PE file: its symbol table lies past its end ({size} bytes)"},
    {"a symbol's name past the string table", [](std::string &b) { Put32(b, kSymbols + 54 + 4, 0x1000); },
     pe::PeParts::kLoader, "not a sound PE file: a symbol's name runs past the end of its table"},
};

TEST(PeImage, ADamagedFileIsRefusedWithWhatIsWrong) {
  for (const Damage &damage : kDamages) {
    SCOPED_TRACE(damage.what);
    std::string bytes = MakeDll();
    damage.edit(bytes);
    std::string expected = damage.message;
    // {size} becomes the damaged file's length; for example, "only MZ" gives 2.
    if (const size_t at = expected.find("{size}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(bytes.size()));
    }
    try {
      pe::PeImage::Parse(bytes, damage.parts);
      ADD_FAILURE() << "read without an error";
    } catch (const pe::PeError &error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// A damaged resource table leaves the file version unknown; the rest of the file is read.
TEST(PeImage, ADamagedVersionResourceLeavesTheVersionUnknown) {
  // The resource directory points nowhere, the first directory claims 0x7FFF entries, and the
  // version signature is overwritten.
  const std::function<void(std::string &)> damages[] = {
      [](std::string &b) { Put32(b, kOptional + 96 + 16, 0x9000); },                       // in no section
      [](std::string &b) { Put16(b, kSectionFile + kResources + 14, 0x7FFF); },            // too many entries
      [](std::string &b) { Put32(b, kSectionFile + kResources + 0x58 + 8, 0x12345678); },  // no signature
  };
  for (const auto &damage : damages) {
    std::string bytes = MakeDll();
    damage(bytes);
    const pe::PeImage image = pe::PeImage::Parse(bytes, pe::PeParts::kLoader);
    // Only the version is lost. The three exports are still read.
    EXPECT_EQ(image.FileVersion(), "");
    EXPECT_EQ(image.Exports().size(), 3u);
  }
}

// Every truncation and random damage of the DLL, at every depth: read, or refused with one of
// the reader's messages.
TEST(PeImage, TruncatedAndDamagedFilesGiveAnErrorNeverACrash) {
  const std::string dlls[] = {MakeDll(), MakeDll(true)};
  const pe::PeParts depths[] = {pe::PeParts::kHeaders, pe::PeParts::kExports, pe::PeParts::kLoader};
  auto read = [&](const std::string &bytes) {
    for (pe::PeParts parts : depths) {
      try {
        pe::PeImage::Parse(bytes, parts);
      } catch (const pe::PeError &error) {
        const std::string message = error.what();
        // Any PeError must carry one of these prefixes. Any other exception escapes the lambda and
        // fails the test.
        EXPECT_TRUE(message.starts_with("not a ") || message.starts_with("an MZ file") ||
                    message.starts_with("a PE32+"))
            << message;
      }
    }
  };
  // The fixed seed makes every damaged file reproducible.
  std::mt19937 random(26);
  for (const std::string &whole : dlls) {
    // Every prefix, from the empty file up to the whole file.
    for (size_t length = 0; length <= whole.size(); ++length) read(whole.substr(0, length));
    for (int round = 0; round < 3000; ++round) {
      std::string damaged = whole;
      // Four random byte writes per round. The same position can be hit twice.
      for (int flips = 0; flips < 4; ++flips) damaged[random() % damaged.size()] = static_cast<char>(random());
      read(damaged);
    }
  }
}

TEST(PeImage, AFileIsNamedInItsErrors) {
  try {
    // A file that cannot be opened gives a PeError whose message starts with the path.
    pe::PeImage::Read("/nonexistent/test.dll");
    FAIL() << "read";
  } catch (const pe::PeError &error) {
    EXPECT_STREQ(error.what(), "/nonexistent/test.dll: cannot be opened");
  }
}

}  // namespace
