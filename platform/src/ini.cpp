// Ini files with the private-profile rules. Readers take the file as it is
// (writers replace it atomically); writers hold a flock on a lock file under
// run/ while they read, change and replace it.
#include "plat/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "file_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/text.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

// Reads and edits ini files as a list of lines, so comments, blank lines and ordering survive a
// write. A read goes through Load, which finds the host file, reads it whole and decodes it, and
// then searches the lines; nothing is cached between calls. A write goes through WriteImpl, which
// takes the lock, loads the text, lets Apply change it, encodes it in its original encoding and
// swaps the file in by rename. Names are compared without regard to case, and the first match
// wins.
enum class Encoding { kUtf16Le, kUtf16Be, kUtf8Bom, kAnsi };

// Joining text and eol of all lines gives back the decoded file. Code that changes either one must
// clear has_raw, or Encode writes the old bytes.
struct Line {
  std::u16string text;  // without its terminator
  std::u16string eol;   // "\r\n", "\n", "\r" or "" (last line)
  // ANSI files: the line's bytes as read, written back unchanged while the
  // line is untouched (the code page may not round-trip every byte).
  bool has_raw = false;
  std::string raw;
};

struct IniText {
  // This default decides the format of new files: WriteImpl starts from an untouched IniText when
  // none exists, which gives UTF-16 little endian with a byte order mark.
  Encoding enc = Encoding::kUtf16Le;
  std::vector<Line> lines;
};

Line NewLine(std::u16string text, std::u16string eol) {
  Line l;
  l.text = std::move(text);
  l.eol = std::move(eol);
  return l;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result is a view into the argument and lives only as long as that text.
std::u16string_view Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Section header name, when the line is one.
bool SectionName(std::u16string_view line, std::u16string_view* name) {
  std::u16string_view t = Trim(line);
  if (t.empty() || t[0] != u'[') return false;
  size_t close = t.find(u']');
  // A missing bracket is tolerated, so "[abc" names abc. Anything after the first closing bracket
  // is ignored.
  std::u16string_view inner = close == std::u16string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  *name = Trim(inner);
  return true;
}

// Key line: name and raw value.
bool KeyLine(std::u16string_view line, std::u16string_view* key, std::u16string_view* value) {
  std::u16string_view t = Trim(line);
  if (t.empty() || t[0] == u';' || t[0] == u'[') return false;
  size_t eq = t.find(u'=');
  // A line without an equals sign is a key with an empty value.
  if (eq == std::u16string_view::npos) {
    *key = t;
    *value = {};
  } else {
    *key = Trim(t.substr(0, eq));
    *value = t.substr(eq + 1);
  }
  return true;
}

// Blanks are trimmed before one matching pair of quotes is removed, so quotes protect blanks
// inside them. The length test keeps a lone quote character from counting as both ends.
std::u16string CleanValue(std::u16string_view raw) {
  std::u16string_view v = Trim(raw);
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return std::u16string(v);
}

// "a\r\nb" gives "a" with CRLF and "b" with no terminator. A text that ends in a line break gets
// no extra empty line.
void SplitLines(std::u16string_view text, IniText* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != u'\r' && text[j] != u'\n') ++j;
    Line l;
    l.text = std::u16string(text.substr(i, j - i));
    if (j < text.size()) {
      if (text[j] == u'\r' && j + 1 < text.size() && text[j + 1] == u'\n') {
        l.eol = u"\r\n";
        j += 2;
      } else {
        l.eol = std::u16string(1, text[j]);
        ++j;
      }
    }
    out->lines.push_back(std::move(l));
    i = j;
  }
}

// The byte order mark alone selects the encoding, and bytes without one are taken as ANSI. The
// mark is left out of the text, and Encode puts it back.
IniText Decode(const std::string& bytes) {
  IniText t;
  std::u16string text;
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    t.enc = Encoding::kUtf16Le;
    // The bytes 41 00 become 0x0041. The bound i + 1 keeps an odd byte count from reading past the
    // end.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  } else if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    t.enc = Encoding::kUtf16Be;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>((b[i] << 8) | b[i + 1]);
  } else if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    t.enc = Encoding::kUtf8Bom;
    text = Utf8To16(std::string_view(bytes).substr(3));
  } else {
    t.enc = Encoding::kAnsi;
    // Line breaks are single bytes in every ANSI code page (no trail byte is
    // CR or LF), so the lines are split before they are decoded.
    size_t i = 0;
    while (i < bytes.size()) {
      size_t j = i;
      while (j < bytes.size() && bytes[j] != '\r' && bytes[j] != '\n') ++j;
      Line l;
      l.text = AnsiToWideString(std::string_view(bytes).substr(i, j - i));
      size_t e = j;
      // e ends up one past the terminator, counting CRLF as two bytes and a lone CR or LF as one.
      if (j < bytes.size()) e = (bytes[j] == '\r' && j + 1 < bytes.size() && bytes[j + 1] == '\n') ? j + 2 : j + 1;
      for (size_t k = j; k < e; ++k) l.eol += static_cast<char16_t>(bytes[k]);
      l.has_raw = true;
      // The raw bytes include the terminator, so Encode must not add eol to them.
      l.raw = bytes.substr(i, e - i);
      t.lines.push_back(std::move(l));
      i = e;
    }
    return t;
  }
  SplitLines(text, &t);
  return t;
}

std::string Encode(const IniText& t) {
  if (t.enc == Encoding::kAnsi) {
    std::string out;
    // Only edited or new lines pass through the code page; the others go back byte for byte.
    for (const auto& l : t.lines) out += l.has_raw ? l.raw : WideToAnsiString(l.text + l.eol);
    return out;
  }
  std::u16string text;
  for (const auto& l : t.lines) {
    text += l.text;
    text += l.eol;
  }
  std::string out;
  switch (t.enc) {
    case Encoding::kUtf16Le:
      out = "\xFF\xFE";
      for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
      }
      break;
    case Encoding::kUtf16Be:
      out = "\xFE\xFF";
      for (char16_t c : text) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
      }
      break;
    case Encoding::kUtf8Bom: out = "\xEF\xBB\xBF" + Utf16To8(text); break;
    case Encoding::kAnsi: break;  // above
  }
  return out;
}

// The host path of an ini file name; a bare name lives in C:\Windows.
bool IniHost(std::u16string_view file, fs::path* host) {
  if (file.empty()) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  std::u16string name(file);
  // "app.ini" is looked up in the Windows folder, while a name with a slash, backslash or colon is
  // used as given.
  if (name.find_first_of(u"\\/:") == std::u16string::npos) name = KnownFolderPath(KnownFolder::kWindows) + u"\\" + name;
  if (!ToHostPath(name, *host)) return false;
  std::error_code ec;
  // The link is resolved so that the rename in ReplaceAtomically replaces the target rather than
  // the link, and so that writers using either name take the same lock. A dangling link keeps its
  // own path.
  if (fs::is_symlink(*host, ec)) {
    fs::path c = fs::canonical(*host, ec);
    if (!ec) *host = c;
  }
  return true;
}

// Reads the whole file; nullopt with the last error set when it cannot.
std::optional<std::string> ReadBytes(const fs::path& host) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    filedetail::SetErrorFor(errno, host);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An empty result means failure; an existing empty file gives an IniText without lines.
std::optional<IniText> Load(std::u16string_view file) {
  if (filedetail::InjectFault(fop::kIniRead, file)) return std::nullopt;
  fs::path host;
  if (!IniHost(file, &host)) return std::nullopt;
  auto bytes = ReadBytes(host);
  if (!bytes) return std::nullopt;
  return Decode(*bytes);
}

// Index of the first line of the section (its header), or npos.
size_t FindSection(const IniText& t, std::u16string_view section) {
  // Only the first section of a given name is found, so keys in a later duplicate are neither read
  // nor changed.
  for (size_t i = 0; i < t.lines.size(); ++i) {
    std::u16string_view name;
    if (SectionName(t.lines[i].text, &name) && EqualsNoCase(name, section)) return i;
  }
  return std::u16string::npos;
}

// One past the last line of the section that starts at `header`.
size_t SectionEnd(const IniText& t, size_t header) {
  size_t i = header + 1;
  std::u16string_view name;
  while (i < t.lines.size() && !SectionName(t.lines[i].text, &name)) ++i;
  return i;
}

// header must be a valid index from FindSection. The search stops at the next header, and the
// first of several equal keys wins.
size_t FindKey(const IniText& t, size_t header, std::u16string_view key) {
  size_t end = SectionEnd(t, header);
  for (size_t i = header + 1; i < end; ++i) {
    std::u16string_view k, v;
    if (KeyLine(t.lines[i].text, &k, &v) && EqualsNoCase(k, key)) return i;
  }
  return std::u16string::npos;
}

// Leaves *value untouched when the section or key is missing.
bool Lookup(const IniText& t, std::u16string_view section, std::u16string_view key, std::u16string* value) {
  size_t h = FindSection(t, section);
  if (h == std::u16string::npos) return false;
  size_t k = FindKey(t, h, key);
  if (k == std::u16string::npos) return false;
  std::u16string_view kn, raw;
  KeyLine(t.lines[k].text, &kn, &raw);
  *value = CleanValue(raw);
  return true;
}

// Lists headers in file order, and a repeated section appears once for each header.
std::vector<std::u16string> Sections(const IniText& t) {
  std::vector<std::u16string> out;
  for (const auto& l : t.lines) {
    std::u16string_view name;
    if (SectionName(l.text, &name)) out.emplace_back(name);
  }
  return out;
}

std::vector<std::u16string> Keys(const IniText& t, std::u16string_view section) {
  std::vector<std::u16string> out;
  size_t h = FindSection(t, section);
  if (h == std::u16string::npos) return out;
  size_t end = SectionEnd(t, h);
  for (size_t i = h + 1; i < end; ++i) {
    std::u16string_view k, v;
    if (KeyLine(t.lines[i].text, &k, &v)) out.emplace_back(k);
  }
  return out;
}

// Added lines take the first terminator found in the file; a file without one gets CRLF.
std::u16string Eol(const IniText& t) {
  for (const auto& l : t.lines)
    if (!l.eol.empty()) return l.eol;
  return u"\r\n";
}

// Applies a write; false when nothing changed.
bool Apply(IniText& t, std::u16string_view section, const std::u16string* key, const std::u16string* value) {
  std::u16string eol = Eol(t);
  size_t h = FindSection(t, section);
  // Without a key the whole section goes, from its header up to the next header, including its
  // comments and blank lines.
  if (!key) {
    if (h == std::u16string::npos) return false;
    t.lines.erase(t.lines.begin() + static_cast<ptrdiff_t>(h), t.lines.begin() + static_cast<ptrdiff_t>(SectionEnd(t, h)));
    return true;
  }
  // A key without a value means deleting that key's line.
  if (!value) {
    if (h == std::u16string::npos) return false;
    size_t k = FindKey(t, h, *key);
    if (k == std::u16string::npos) return false;
    t.lines.erase(t.lines.begin() + static_cast<ptrdiff_t>(k));
    return true;
  }
  if (h == std::u16string::npos) {
    // The last line may lack a terminator, and a header appended to it would join its text. An
    // empty last line is dropped instead of being turned into a blank line.
    if (!t.lines.empty() && t.lines.back().eol.empty()) {
      if (t.lines.back().text.empty()) {
        t.lines.pop_back();
      } else {
        t.lines.back().eol = eol;
        // The raw bytes lack the new terminator and can no longer be used.
        t.lines.back().has_raw = false;
      }
    }
    t.lines.push_back(NewLine(u"[" + std::u16string(section) + u"]", eol));
    t.lines.push_back(NewLine(*key + u"=" + *value, eol));
    return true;
  }
  size_t k = FindKey(t, h, *key);
  if (k != std::u16string::npos) {
    std::u16string_view kn, raw;
    KeyLine(t.lines[k].text, &kn, &raw);
    // Keeps the file's spelling of the key but not the spacing: "Name = old" set to new under
    // "name" becomes "Name=new".
    std::u16string line = std::u16string(kn) + u"=" + *value;
    // The full line is compared, so "Name = x" set to x still counts as a change.
    if (line == t.lines[k].text) return false;
    t.lines[k].text = line;
    t.lines[k].has_raw = false;
    return true;
  }
  // After the section's last key line (or its header).
  size_t end = SectionEnd(t, h);
  // Inserting after the last key keeps blank lines before the next section: with the header at 2,
  // keys at 3 and 4 and a blank at 5, the new line goes in at 5.
  size_t at = h + 1;
  for (size_t i = h + 1; i < end; ++i) {
    std::u16string_view kn, v;
    if (KeyLine(t.lines[i].text, &kn, &v)) at = i + 1;
  }
  // The line before the insertion point needs a terminator, or the new key would run on from it.
  if (t.lines[at - 1].eol.empty()) {
    t.lines[at - 1].eol = eol;
    t.lines[at - 1].has_raw = false;
  }
  t.lines.insert(t.lines.begin() + static_cast<ptrdiff_t>(at), NewLine(*key + u"=" + *value, eol));
  return true;
}

// Gives the same number for the same path in every process, which is what lets separate processes
// agree on a lock file. Two paths with equal hashes merely share a lock. The unsigned product
// wraps by design.
uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Holds an exclusive lock from construction until destruction. The lock lives on a separate file
// because each write replaces the ini file by rename, and a lock on the old file would not stop a
// writer that opens the new one.
class WriterLock {
 public:
  explicit WriterLock(const fs::path& host) {
    fs::path dir = RunDir() / "ini-locks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    char name[32];
    // Sixteen hex digits, ".lock" and the terminator take 22 characters of the 32.
    std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(Fnv(host.string())));
    // Each instance opens the file anew, and flock belongs to the open file, so threads of one
    // process exclude each other too.
    fd_ = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~WriterLock() {
    // Closing the descriptor releases the lock. The file stays, so that later writers lock the
    // same one.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Together with the process id this keeps temp names of concurrent threads apart.
std::atomic<uint32_t> g_temp_counter{0};

// Replaces `host` by `bytes` through a temp file in the same folder,
// keeping the old file's mode and stored attributes.
bool ReplaceAtomically(const fs::path& host, const std::string& bytes, bool existed) {
  fs::path dir = host.parent_path();
  // For app.ini this gives a name like ".app.ini.1234.0.tmp". Being in the same folder keeps the
  // rename on one file system, where it is atomic.
  std::string tmp_name = "." + host.filename().string() + "." + std::to_string(::getpid()) + "." +
                         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  fs::path tmp = dir / tmp_name;
  // The umask narrows this mode for a new file; an existing file's mode is copied further down.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    filedetail::SetErrorFor(errno, tmp);
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
    // the remaining 5904.
    off += static_cast<size_t>(n);
  }
  if (existed) {
    struct stat st;
    // fchmod is not subject to the umask, so the old mode is carried over exactly. Mode and
    // attributes are set before the rename, so readers never see the new file without them.
    if (::stat(host.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    char attr[64];
    ssize_t n = ::getxattr(host.c_str(), filedetail::kAttribXattr, attr, sizeof attr);
    // A file without the attribute gives a negative count, and nothing is copied.
    if (n > 0) ::fsetxattr(fd, filedetail::kAttribXattr, attr, static_cast<size_t>(n), 0);
  }
  ::close(fd);
  // Readers that already have the old file open keep reading its contents; later opens get the new
  // one.
  if (::rename(tmp.c_str(), host.c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool HasLineBreak(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

bool WriteImpl(std::u16string_view file, std::u16string_view section, const std::u16string* key,
               const std::u16string* value) {
  // A line break would let the text add sections or keys of its own.
  if (HasLineBreak(section) || (key && HasLineBreak(*key)) || (value && HasLineBreak(*value))) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (filedetail::InjectFault(fop::kIniWrite, file)) return false;
  fs::path host;
  if (!IniHost(file, &host)) return false;
  // Taken after the path is resolved and before the file is examined, and held until return, so no
  // other writer can change the file between reading and replacing it.
  WriterLock lock(host);
  struct stat st;
  bool exists = ::stat(host.c_str(), &st) == 0;
  IniText t;
  if (exists) {
    // Needed because rename asks only for permission on the folder and would replace a read-only
    // file.
    if (S_ISDIR(st.st_mode) || filedetail::IsReadOnly(host)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    auto bytes = ReadBytes(host);
    if (!bytes) return false;
    t = Decode(*bytes);
  } else {
    struct stat pst;
    if (::stat(host.parent_path().c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      SetLastError(err::kPathNotFound);
      return false;
    }
    // Deleting from a file that does not exist succeeds without creating it.
    if (!key || !value) return true;  // nothing to delete
  }
  // An unchanged file is not rewritten, and deleting a missing key or section counts as success.
  if (!Apply(t, section, key, value) && exists) {
    SetLastError(err::kSuccess);
    return true;
  }
  if (!ReplaceAtomically(host, Encode(t), exists)) return false;
  SetLastError(err::kSuccess);
  return true;
}

// Null and "" look the same afterwards, so callers that treat null specially test the pointer
// first.
std::u16string_view View(const char16_t* s) { return s ? std::u16string_view(s, U16Len(s)) : std::u16string_view(); }

// Copies a list of names (each zero-terminated, plus a final zero) with the
// truncation rules of the profile functions.
uint32_t CopyList(const std::vector<std::u16string>& names, char16_t* buf, uint32_t size) {
  std::u16string all;
  for (const auto& n : names) {
    all += n;
    all += u'\0';
  }
  // The names ab and cd take 6 characters with their zeros, so a buffer of 7 holds them and 6 is
  // returned.
  if (all.size() + 1 <= size) {
    std::memcpy(buf, all.data(), all.size() * sizeof(char16_t));
    buf[all.size()] = 0;
    // An empty list still ends in two zeros when there is room, for callers that scan for the
    // double zero.
    if (all.empty() && size >= 2) buf[1] = 0;
    return static_cast<uint32_t>(all.size());
  }
  if (size < 2) {
    buf[0] = 0;
    return 0;
  }
  // A list cut short keeps the double zero and returns size - 2: with size 5, ab and cd leave "ab"
  // plus zeros, and 3 is returned.
  std::memcpy(buf, all.data(), (size - 2) * sizeof(char16_t));
  buf[size - 2] = 0;
  buf[size - 1] = 0;
  return size - 2;
}

}  // namespace

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* def, char16_t* buf,
                                 uint32_t size, const char16_t* file) {
  if (!buf || size == 0) return 0;
  auto t = Load(View(file));
  // Taken at once, because later calls may overwrite the last error.
  ErrorCode load_error = t ? err::kSuccess : LastError();
  // A null section asks for the section names, and a null key for the keys of one section.
  if (!section) {
    uint32_t r = CopyList(t ? Sections(*t) : std::vector<std::u16string>{}, buf, size);
    SetLastError(load_error);
    return r;
  }
  if (!key) {
    uint32_t r = CopyList(t ? Keys(*t, View(section)) : std::vector<std::u16string>{}, buf, size);
    SetLastError(load_error);
    return r;
  }
  std::u16string value;
  if (!t || !Lookup(*t, View(section), View(key), &value)) {
    std::u16string_view d = View(def);
    while (!d.empty() && d.back() == u' ') d.remove_suffix(1);
    value = std::u16string(d);
    // The default is returned either way; the last error tells a missing entry from a file that
    // could not be read.
    SetLastError(t ? err::kFileNotFound : load_error);
  } else {
    SetLastError(err::kSuccess);
  }
  // One place is kept for the terminator: "hello" in a buffer of 4 becomes "hel" and returns 3.
  // size is at least 1 here, so the subtraction cannot wrap.
  size_t n = std::min<size_t>(value.size(), size - 1);
  std::memcpy(buf, value.data(), n * sizeof(char16_t));
  buf[n] = 0;
  return static_cast<uint32_t>(n);
}

uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, int32_t def, const char16_t* file) {
  std::u16string v;
  // The default covers a missing or empty value only; text without leading digits gives 0.
  if (!section || !key || !ReadProfileValue(View(section), View(key), View(file), &v) || v.empty())
    return static_cast<uint32_t>(def);
  // Blanks can still lead the value when they stood inside quotes.
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i])) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) neg = v[i++] == u'-';
  uint32_t base = 10;
  if (i + 1 < v.size() && v[i] == u'0' && (v[i + 1] == u'x' || v[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  uint32_t r = 0;
  // Stops at the first character that is no digit of the base: "12abc" gives 12, and "0x1F" gives
  // 1 * 16 + 15 = 31. Large numbers wrap modulo 2^32.
  for (; i < v.size(); ++i) {
    char16_t c = v[i];
    uint32_t d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    r = r * base + d;
  }
  // A negative value comes back in two's complement, so "-5" returns 4294967291.
  return neg ? static_cast<uint32_t>(-static_cast<int64_t>(r)) : r;
}

bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               const char16_t* file) {
  if (!section) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // WriteImpl takes pointers so that null stays distinct from empty: a null value deletes the key,
  // while "" writes "key=".
  std::u16string k = key ? std::u16string(View(key)) : std::u16string();
  std::u16string v = value ? std::u16string(View(value)) : std::u16string();
  return WriteImpl(View(file), View(section), key ? &k : nullptr, value ? &v : nullptr);
}

// An entry that exists but is empty returns an empty string, not the default.
std::u16string ReadProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view def,
                                 std::u16string_view file) {
  std::u16string v;
  if (ReadProfileValue(section, key, file, &v)) return v;
  while (!def.empty() && def.back() == u' ') def.remove_suffix(1);
  return std::u16string(def);
}

// value may be null to test only for existence, and it is left unchanged on failure.
bool ReadProfileValue(std::u16string_view section, std::u16string_view key, std::u16string_view file,
                      std::u16string* value) {
  auto t = Load(file);
  if (!t) return false;
  std::u16string v;
  if (!Lookup(*t, section, key, &v)) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  if (value) *value = std::move(v);
  return true;
}

// An unreadable file and a file without sections both give an empty list.
std::vector<std::u16string> ProfileSectionNames(std::u16string_view file) {
  auto t = Load(file);
  return t ? Sections(*t) : std::vector<std::u16string>{};
}

std::vector<std::u16string> ProfileKeyNames(std::u16string_view section, std::u16string_view file) {
  auto t = Load(file);
  return t ? Keys(*t, section) : std::vector<std::u16string>{};
}

// A null key deletes the section, and a null value deletes the key.
bool WriteProfileString(std::u16string_view section, const std::u16string* key, const std::u16string* value,
                        std::u16string_view file) {
  return WriteImpl(file, section, key, value);
}

}  // namespace plat
