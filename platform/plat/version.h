#pragma once
// Version records of our binaries: each deliverable carries one (a section
// ".qbx_version" stamped at build time by quenbox_version_record), read from
// the file on disk without loading it, and answered the way version
// resources are queried: a size, a block, and values looked up in the block
// by "\" (the fixed file info), "\VarFileInfo\Translation" and
// "\StringFileInfo\<lang><codepage>\<Name>".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The fixed file info words (52 bytes).
struct FixedFileInfo {
  uint32_t signature;            // 0xFEEF04BD
  uint32_t struct_version;       // 0x00010000
  uint32_t file_version_ms;      // major << 16 | minor
  uint32_t file_version_ls;      // build << 16 | revision
  uint32_t product_version_ms;
  uint32_t product_version_ls;
  uint32_t file_flags_mask;      // 0x3F
  uint32_t file_flags;
  uint32_t file_os;              // 0x00040004 (NT, 32-bit Windows API)
  uint32_t file_type;            // 1 application, 2 library
  uint32_t file_subtype;
  uint32_t file_date_ms;
  uint32_t file_date_ls;
};
static_assert(sizeof(FixedFileInfo) == 52);
inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
inline constexpr uint32_t kFileTypeApp = 1;
inline constexpr uint32_t kFileTypeDll = 2;

// A version record as parsed.
struct VersionRecord {
  FixedFileInfo fixed{};
  uint16_t language = 0x0409;    // the one translation
  uint16_t code_page = 1200;
  // String values by name: "CompanyName", "FileDescription", "FileVersion",
  // "InternalName", "LegalCopyright", "OriginalFilename", "ProductName",
  // "ProductVersion" (and any others the record holds).
  std::vector<std::pair<std::u16string, std::u16string>> strings;
  // The value of a string by name (case ignored); empty when absent.
  std::u16string String(std::u16string_view name) const;
};

// Reads the record of a binary (Windows or host path). False with 2 when the
// file is missing, 1813 (kResourceTypeNotFound) when it carries no record.
bool ReadVersionRecord(std::u16string_view path, VersionRecord* record);

// The text form stamped into the binaries: "QBXVERSION1\n" then "Key=Value"
// lines (UTF-8) with the keys FileVersion and ProductVersion ("a.b.c.d"),
// FileType ("app"/"dll") and the string names; parsed by this call.
bool ParseVersionText(std::string_view text, VersionRecord* record);

inline constexpr uint32_t kResourceTypeNotFound = 1813;
inline constexpr uint32_t kResourceNameNotFound = 1814;

// ---- The query style -----------------------------------------------------------------

// The size of the version block of a file; 0 with the last error when it has
// none.
uint32_t GetFileVersionInfoSize(std::u16string_view path);
// Fills `data` (`size` bytes, at least the size above) with the block.
bool GetFileVersionInfo(std::u16string_view path, uint32_t size, void* data);
// Looks a value up in a block: "\" gives the FixedFileInfo (len 52);
// "\VarFileInfo\Translation" an array of {language, code page} 16-bit pairs
// (len in bytes); "\StringFileInfo\040904B0\ProductName" (hex digits in
// either case) a zero-terminated UTF-16 text (len in characters including
// the terminator). False with 1813 when the value is missing. The pointer
// points into `block`.
bool VerQueryValue(const void* block, std::u16string_view sub_block, const void** value, uint32_t* len);

// "a.b.c.d" of the fixed file version words.
std::u16string FileVersionText(const FixedFileInfo& fixed);

}  // namespace plat
