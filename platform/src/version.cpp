// Version records of our binaries: the ".qbx_version" section read from the
// ELF file on disk, and the version-block queries over it.
#include "plat/version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/errors.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "process_common.h"

namespace plat {

namespace {

constexpr char kSectionName[] = ".qbx_version";
constexpr size_t kMaxRecord = 64 * 1024;

// Loops because pread may return less than asked. An interrupted call is repeated, while end of
// file before `len` bytes counts as failure.
bool ReadAt(int fd, uint64_t off, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The contents of the version section of an ELF64 file; false when the file
// is no ELF64 file or has no such section. Every offset is checked against
// the file size.
bool ReadVersionSection(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  uint64_t fsize = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr eh{};
  if (fsize < sizeof eh || !ReadAt(fd, 0, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return false;
  // The exact entry size lets the table be read straight into Elf64_Shdr. The name table index
  // must lie inside the table, since it is used to index `sh` below.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
  uint64_t table_size = static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr);
  // Compared by subtraction because offset plus size could wrap in 64 bits; the first test keeps
  // the subtraction from going below zero.
  if (eh.e_shoff > fsize || table_size > fsize - eh.e_shoff) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!ReadAt(fd, eh.e_shoff, sh.data(), table_size)) return false;
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  // The 16 MiB cap bounds the allocation below even when the file itself is huge.
  if (strtab.sh_offset > fsize || strtab.sh_size > fsize - strtab.sh_offset || strtab.sh_size > (1u << 24))
    return false;
  std::string names(strtab.sh_size, '\0');
  if (!ReadAt(fd, strtab.sh_offset, names.data(), names.size())) return false;
  for (const auto& s : sh) {
    // The name takes 12 characters plus its terminator, so at least 13 bytes must remain. The
    // comparison then covers the terminator too, and a longer name with the same start does not
    // match.
    if (s.sh_name >= names.size() || names.size() - s.sh_name <= sizeof kSectionName - 1) continue;
    if (std::strncmp(names.c_str() + s.sh_name, kSectionName, names.size() - s.sh_name) != 0) continue;
    // The first section with this name decides; an unusable one ends the search. SHT_NOBITS
    // sections occupy no bytes in the file, so there is nothing to read.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxRecord) return false;
    if (s.sh_offset > fsize || s.sh_size > fsize - s.sh_offset) return false;
    out->assign(s.sh_size, '\0');
    if (!ReadAt(fd, s.sh_offset, out->data(), out->size())) return false;
    // The text ends at the first NUL, which keeps a terminator or padding away from the parser.
    auto nul = out->find('\0');
    if (nul != std::string::npos) out->resize(nul);
    return true;
  }
  return false;
}

// "a.b.c.d" -> two words; false when malformed.
bool ParseFourNumbers(const std::string& v, uint32_t* ms, uint32_t* ls) {
  // Parts that are absent stay zero: "1.2" gives 0x00010002 and 0.
  unsigned long n[4] = {0, 0, 0, 0};
  int count = 0;
  const char* p = v.c_str();
  while (*p && count < 4) {
    char* end = nullptr;
    n[count] = std::strtoul(p, &end, 10);
    // Two parts share one 32-bit word, so each must fit in 16 bits; `end == p` means there was no
    // number at all.
    if (end == p || n[count] > 0xFFFF) return false;
    ++count;
    p = end;
    if (*p == '.' || *p == ',') ++p;
    else break;
  }
  // Leftover text such as a fifth number or "-beta" fails, but a single trailing separator passes.
  if (count == 0 || *p) return false;
  *ms = static_cast<uint32_t>((n[0] << 16) | n[1]);
  *ls = static_cast<uint32_t>((n[2] << 16) | n[3]);
  return true;
}

// ---- The block ----
// "QBXVBLK1", total size, string count, the fixed info (at offset 16), the
// translation pair, then per string: name units, value units (both counting
// the terminator), the name and the value.
constexpr char kBlockMagic[8] = {'Q', 'B', 'X', 'V', 'B', 'L', 'K', '1'};
constexpr size_t kFixedOffset = 16;
constexpr size_t kTranslationOffset = kFixedOffset + sizeof(FixedFileInfo);
constexpr size_t kStringsOffset = kTranslationOffset + 4;

std::vector<uint8_t> BuildBlock(const VersionRecord& r) {
  std::vector<uint8_t> b(kStringsOffset);
  std::memcpy(b.data(), kBlockMagic, 8);
  uint32_t count = static_cast<uint32_t>(r.strings.size());
  std::memcpy(b.data() + 12, &count, 4);
  std::memcpy(b.data() + kFixedOffset, &r.fixed, sizeof r.fixed);
  std::memcpy(b.data() + kTranslationOffset, &r.language, 2);
  std::memcpy(b.data() + kTranslationOffset + 2, &r.code_page, 2);
  for (const auto& [name, value] : r.strings) {
    uint32_t nl = static_cast<uint32_t>(name.size() + 1), vl = static_cast<uint32_t>(value.size() + 1);
    size_t at = b.size();
    // Growing may move the buffer, so the position is kept as an offset and b.data() is fetched
    // anew for each copy.
    b.resize(at + 8 + (nl + vl) * 2);
    std::memcpy(b.data() + at, &nl, 4);
    std::memcpy(b.data() + at + 4, &vl, 4);
    std::memcpy(b.data() + at + 8, name.c_str(), nl * 2);
    std::memcpy(b.data() + at + 8 + nl * 2, value.c_str(), vl * 2);
  }
  uint32_t total = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 8, &total, 4);
  return b;
}

bool LoadRecord(std::u16string_view path, VersionRecord* rec) {
  std::string host = internal::WindowsToHostPath(path);
  int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An empty host path never reaches open, so errno would say nothing about it.
    SetLastError(host.empty() ? err::kPathNotFound : ErrorFromErrno(errno));
    return false;
  }
  std::string text;
  bool ok = ReadVersionSection(fd, &text);
  ::close(fd);
  if (!ok || !ParseVersionText(text, rec)) {
    // A file without the section and one whose text does not parse give the same error.
    SetLastError(kResourceTypeNotFound);
    return false;
  }
  return true;
}

}  // namespace

// The first match wins when a name occurs twice; a missing name and an empty value both give an
// empty string.
std::u16string VersionRecord::String(std::u16string_view name) const {
  for (const auto& [k, v] : strings)
    if (EqualsNoCase(k, name)) return v;
  return {};
}

// Succeeds only with a well-formed FileVersion line. A wrong header leaves `rec` untouched, while
// a later failure leaves it partly filled.
bool ParseVersionText(std::string_view text, VersionRecord* rec) {
  constexpr std::string_view kHead = "QBXVERSION1\n";
  if (text.substr(0, kHead.size()) != kHead) return false;
  *rec = VersionRecord{};
  FixedFileInfo& f = rec->fixed;
  f.signature = kFixedFileInfoSignature;
  f.struct_version = 0x00010000;
  f.file_flags_mask = 0x3F;
  f.file_os = 0x00040004;
  f.file_type = kFileTypeApp;
  bool have_file_version = false;
  size_t pos = kHead.size();
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a newline this lies one past the end, which also stops the loop.
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
    // Sets only the numeric field and is not kept among the strings; any value other than "dll"
    // counts as an application.
    if (key == "FileType") {
      f.file_type = value == "dll" ? kFileTypeDll : kFileTypeApp;
      continue;
    }
    if (key == "FileVersion") {
      if (!ParseFourNumbers(value, &f.file_version_ms, &f.file_version_ls)) return false;
      have_file_version = true;
    } else if (key == "ProductVersion") {
      if (!ParseFourNumbers(value, &f.product_version_ms, &f.product_version_ls)) return false;
    }
    rec->strings.emplace_back(Utf8To16(key), Utf8To16(value));
  }
  if (!have_file_version) return false;
  // Without a ProductVersion string the numeric product version follows the file version, but no
  // string is added for it.
  if (rec->String(u"ProductVersion").empty()) {
    f.product_version_ms = f.file_version_ms;
    f.product_version_ls = f.file_version_ls;
  }
  return true;
}

bool ReadVersionRecord(std::u16string_view path, VersionRecord* record) { return LoadRecord(path, record); }

// Builds the whole block just to measure it, so the result matches what GetFileVersionInfo needs
// for the same file contents. Zero means failure, with the reason in the last error.
uint32_t GetFileVersionInfoSize(std::u16string_view path) {
  VersionRecord rec;
  if (!LoadRecord(path, &rec)) return 0;
  return static_cast<uint32_t>(BuildBlock(rec).size());
}

bool GetFileVersionInfo(std::u16string_view path, uint32_t size, void* data) {
  VersionRecord rec;
  if (!data) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (!LoadRecord(path, &rec)) return false;
  std::vector<uint8_t> b = BuildBlock(rec);
  if (size < b.size()) {
    // As the system does: what fits is copied, and the call fails.
    std::memcpy(data, b.data(), size);
    SetLastError(err::kInsufficientBuffer);
    return false;
  }
  std::memcpy(data, b.data(), b.size());
  return true;
}

// Results point into the caller's block and live only as long as it does. The length is in bytes
// for the fixed info and the translation pair, but in UTF-16 units including the terminator for
// strings.
bool VerQueryValue(const void* block, std::u16string_view sub, const void** value, uint32_t* len) {
  // Clears whichever outputs were given, so a failed query leaves no stale pointer behind.
  auto fail = [&](ErrorCode e) {
    if (value) *value = nullptr;
    if (len) *len = 0;
    SetLastError(e);
    return false;
  };
  if (!block || !value || !len) return fail(err::kInvalidParameter);
  const uint8_t* b = static_cast<const uint8_t*>(block);
  if (std::memcmp(b, kBlockMagic, 8) != 0) return fail(kResourceTypeNotFound);
  uint32_t total = 0, count = 0;
  std::memcpy(&total, b + 8, 4);
  std::memcpy(&count, b + 12, 4);
  if (total < kStringsOffset) return fail(kResourceTypeNotFound);
  if (sub.empty() || sub == u"\\") {
    *value = b + kFixedOffset;
    *len = sizeof(FixedFileInfo);
    return true;
  }
  if (EqualsNoCase(sub, u"\\VarFileInfo\\Translation")) {
    *value = b + kTranslationOffset;
    *len = 4;
    return true;
  }
  constexpr std::u16string_view kStrings = u"\\StringFileInfo\\";
  if (!StartsWithNoCase(sub, kStrings)) return fail(kResourceTypeNotFound);
  std::u16string_view rest = sub.substr(kStrings.size());
  // Eight hex digits, a backslash and at least one character of name make ten.
  if (rest.size() < 10 || rest[8] != u'\\') return fail(kResourceTypeNotFound);
  uint16_t lang = 0, cp = 0;
  std::memcpy(&lang, b + kTranslationOffset, 2);
  std::memcpy(&cp, b + kTranslationOffset + 2, 2);
  char want[9];
  // Language 0x0409 with code page 0x04B0 gives "040904B0"; the ninth char holds the terminator.
  std::snprintf(want, sizeof want, "%04X%04X", lang, cp);
  if (!EqualsNoCase(rest.substr(0, 8), Utf8To16(want))) return fail(kResourceNameNotFound);
  std::u16string_view name = rest.substr(9);
  size_t at = kStringsOffset;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 8 > total) break;
    uint32_t nl = 0, vl = 0;
    // Entry sizes are even but not always multiples of four, so the counts are copied out instead
    // of read through a uint32_t pointer.
    std::memcpy(&nl, b + at, 4);
    std::memcpy(&vl, b + at + 4, 4);
    // A zero count would make `nl - 1` wrap, and the 64-bit sum keeps large counts from
    // overflowing. The check at the top of the loop keeps `total - at - 8` from wrapping.
    if (nl == 0 || vl == 0 || (static_cast<uint64_t>(nl) + vl) * 2 > total - at - 8) break;
    std::u16string n(nl - 1, u'\0');
    std::memcpy(n.data(), b + at + 8, (nl - 1) * 2);
    if (EqualsNoCase(n, name)) {
      *value = b + at + 8 + nl * 2;
      *len = vl;
      return true;
    }
    at += 8 + (static_cast<size_t>(nl) + vl) * 2;
  }
  return fail(kResourceNameNotFound);
}

std::u16string FileVersionText(const FixedFileInfo& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", f.file_version_ms >> 16, f.file_version_ms & 0xFFFF,
                f.file_version_ls >> 16, f.file_version_ls & 0xFFFF);
  return Utf8To16(buf);
}

}  // namespace plat
