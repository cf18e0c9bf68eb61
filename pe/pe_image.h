// A PE file (a Windows DLL or program) read from its bytes, never loaded: its headers (machine,
// PE32 or PE32+, DLL or program), its sections, its export directory and the file version of
// its version resource, and, for a loader of a 32-bit DLL, its base relocations, imports,
// thread-local storage directory and COFF symbol table. The one place that parses PE files:
// klia reads what it puts into a program's folder with it, and the emulated caller of
// tests/emu32 the DLL it loads.
//
// Every field is read byte by byte, little-endian, at the offsets the PE format fixes; nothing
// is laid over the file as a struct. Every offset and count is checked against the file's size:
// a truncated or garbage file gives a PeError that says what is wrong, never a read outside the
// bytes. Only the standard library is used (the reader is built natively and for Windows).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How much of the file is read. Each takes in what the one before it does.
enum class PeParts {
  kHeaders,  // machine, PE32 or PE32+, DLL or program: the first few kilobytes suffice
  kExports,  // the sections, the export directory, the version resource's file version
  kLoader,   // what loading a PE32 image needs: entry point, base, sizes, base relocations,
             // imports, TLS, COFF symbols; each section's data inside the file and the image
};

struct PeSection {
  std::string name;
  uint32_t rva;
  uint32_t virtual_size;
  uint32_t raw_offset;
  uint32_t raw_size;
  uint32_t characteristics;  // IMAGE_SCN_MEM_EXECUTE/READ/WRITE in bits 29-31
};

// One import: by ordinal (NONAME) or by name; `iat_rva` is the slot the loader fills.
struct PeImport {
  std::string dll;
  std::optional<uint16_t> ordinal;
  std::string name;
  uint32_t iat_rva;
};

// An exported function: its ordinal (the export directory's base plus its index), its RVA and
// the first name of the name table that points at it ("" for one exported by ordinal only).
struct PeExport {
  uint32_t ordinal;
  uint32_t rva;
  std::string name;
};

// A name of the export name table and the ordinal it points at, which need not be exported.
struct PeExportName {
  std::string name;
  uint32_t ordinal;
};

struct PeTls {
  uint32_t raw_start;  // VA of the template, as the file holds it (before relocation)
  uint32_t raw_end;
  uint32_t index_address;  // VA of the word that receives the module's TLS index
  uint32_t callbacks;      // VA of a null-terminated array of callback VAs, or 0
  uint32_t zero_fill;
};

// A function of the COFF symbol table an unstripped build keeps: its RVA and the source file
// (the .file record it follows) it was compiled from, as the linker recorded the name.
struct PeFunction {
  std::string name;  // as the symbol table spells it (decorated, mangled)
  uint32_t rva;
  std::string file;
};

class PeImage {
 public:
  // Reads `parts` of the file's bytes; throws PeError.
  static PeImage Parse(std::string_view bytes, PeParts parts);
  // Reads `parts` of the file at `path`; throws PeError, its message beginning with the path.
  static PeImage Read(const std::string &path, PeParts parts = PeParts::kLoader);

  // kHeaders ------------------------------------------------------------------------------
  const std::string &Path() const { return path_; }  // "" when parsed from bytes
  uint16_t Machine() const { return machine_; }      // IMAGE_FILE_MACHINE_*: 0x14C i386, 0x8664 x86-64
  int Bits() const { return bits_; }                 // 32 for PE32, 64 for PE32+
  bool Dll() const { return dll_; }                  // IMAGE_FILE_DLL, else a program
  const std::vector<uint8_t> &Bytes() const { return bytes_; }
  // FNV-1a over the file's bytes: names the file by its contents (its coverage records).
  uint64_t ContentHash() const;

  // kExports ------------------------------------------------------------------------------
  const std::vector<PeSection> &Sections() const { return sections_; }
  const std::map<uint32_t, PeExport> &Exports() const { return exports_; }
  const std::vector<PeExportName> &ExportNames() const { return export_names_; }
  // The file version of the version resource ("1.0.0.0"); "" when there is none or the
  // resource table is damaged.
  const std::string &FileVersion() const { return file_version_; }

  // kLoader -------------------------------------------------------------------------------
  uint32_t ImageBase() const { return image_base_; }
  uint32_t SizeOfImage() const { return size_of_image_; }
  uint32_t SizeOfHeaders() const { return size_of_headers_; }
  uint32_t EntryRva() const { return entry_rva_; }
  const std::vector<PeImport> &Imports() const { return imports_; }
  const std::optional<PeTls> &Tls() const { return tls_; }
  // RVAs of the 32-bit words that base relocations (type HIGHLOW) adjust.
  const std::vector<uint32_t> &Relocations() const { return relocations_; }
  bool Relocatable() const { return !relocations_stripped_; }
  // The COFF symbol table's functions (empty for a stripped file), and the RVAs of all its
  // symbols in code sections, which bound the functions.
  const std::vector<PeFunction> &Functions() const { return functions_; }
  const std::vector<uint32_t> &CodeSymbols() const { return code_symbols_; }
  // The DLL asks for address randomisation (IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE).
  bool DynamicBase() const { return dynamic_base_; }

 private:
  void ReadHeaders();
  void ReadSections();
  void ReadVersion();
  void ReadExports();
  void ReadLoaderHeaders();
  void ReadImports();
  void ReadRelocations();
  void ReadSymbols();
  void ReadTls();

  // Throws unless [offset, offset + count) lies inside the file.
  void Need(uint64_t offset, uint64_t count, std::string_view what) const;
  uint32_t Number(uint64_t offset, int width, std::string_view what) const;
  uint8_t U8(uint64_t offset, std::string_view what) const;
  uint16_t U16(uint64_t offset, std::string_view what) const;
  uint32_t U32(uint64_t offset, std::string_view what) const;
  // A NUL-terminated string at `offset` that ends inside the file.
  std::string Text(uint64_t offset, std::string_view what) const;
  // The file offset of an RVA inside a section's bytes in the file.
  uint64_t OffsetOf(uint32_t rva, std::string_view what) const;
  // A data directory's RVA and size; {0, 0} when the optional header does not hold it.
  std::pair<uint32_t, uint32_t> Directory(uint32_t index) const;

  std::string path_;
  std::vector<uint8_t> bytes_;
  uint16_t machine_ = 0;
  int bits_ = 0;
  bool dll_ = false;
  uint16_t characteristics_ = 0;
  uint16_t section_count_ = 0;
  uint16_t optional_size_ = 0;
  uint64_t coff_ = 0;
  uint64_t optional_ = 0;
  uint64_t directories_ = 0;
  uint32_t directory_count_ = 0;
  std::vector<PeSection> sections_;
  std::map<uint32_t, PeExport> exports_;
  std::vector<PeExportName> export_names_;
  std::string file_version_;
  uint32_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t entry_rva_ = 0;
  bool relocations_stripped_ = false;
  bool dynamic_base_ = false;
  std::vector<PeImport> imports_;
  std::optional<PeTls> tls_;
  std::vector<uint32_t> relocations_;
  std::vector<PeFunction> functions_;
  std::vector<uint32_t> code_symbols_;
};

}  // namespace pe
