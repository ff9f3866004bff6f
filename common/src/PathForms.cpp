// Long-path forms: the existing prefix of a path, long and short forms, the
// extended-length form, and the icon-cache flag.
#include <string>
#include <vector>

#include "LogManager.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/wcase.h"

namespace {

// Spells a backslash pair, a question mark and one more backslash: four units in all. The code
// below finds, adds and erases it as a whole.
constexpr std::u16string_view kExtendedPrefix = u"\\\\?\\";
constexpr size_t kShortFormThreshold = 247;
constexpr size_t kExtendedThreshold = 260;

// The search resumes at the position of the last erase, so a prefix that follows directly or is
// formed by the cut is removed as well. Matches count anywhere in the text, not just at its start.
void RemoveExtendedPrefixes(std::u16string& s) {
  size_t pos = 0;
  while ((pos = s.find(kExtendedPrefix, pos)) != std::u16string::npos) s.erase(pos, kExtendedPrefix.size());
}

std::u16string WithoutExtendedPrefixes(std::u16string_view s) {
  std::u16string out(s);
  RemoveExtendedPrefixes(out);
  return out;
}


}  // namespace

// Returns 0 when an existing ancestor was found and 1 when not. On 0, prefix plus rest is the
// whole path in extended form. With only C:\a present, C:\a\b\c.txt fails twice, then gives prefix
// \\?\C:\a and rest \b\c.txt. The caller must pass an empty rest, since text is inserted into it
// and it is never cleared. On 1 both outputs are left part-way and mean nothing.
int SplitExistingPathPrefix(std::u16string_view path, std::u16string& prefix, std::u16string& rest) {
  if (path.size() >= 4 && path.find(kExtendedPrefix) != std::u16string_view::npos) {
    prefix.assign(path);
  } else {
    prefix.assign(kExtendedPrefix);
    prefix.append(path);
  }
  // The path and its two nearest ancestors are tested, no further.
  for (int pass = 0; pass < 3; ++pass) {
    if (plat::PathFileExists(prefix)) return 0;
    size_t pos = prefix.rfind(u'\\');
    if (pos == std::u16string::npos) return 1;
    // The cut piece keeps its leading backslash and goes in front of earlier pieces, so joining
    // needs no separator.
    rest.insert(0, prefix, pos, std::u16string::npos);
    prefix.resize(pos);
    // Cutting \\?\C: at its last backslash leaves only \\? with three units, which is no path to
    // test.
    if (prefix.size() <= 3) return 1;
  }
  return 1;
}

// Only the existing part can be expanded by the system, so the rest is split off, then appended
// unchanged. The normal result has no extended prefix, but the fallbacks that return prefix plus
// rest keep it.
std::u16string ToLongPathName(std::u16string_view path) {
  std::u16string prefix, rest;
  if (SplitExistingPathPrefix(path, prefix, rest) == 1) return WithoutExtendedPrefixes(path);
  uint32_t size = plat::GetLongPathNameBuf(prefix.c_str(), nullptr, 0);
  // A failed query gives 0, which always falls under this test because the prefix holds at least
  // the four extended units.
  if (size < prefix.size()) return prefix + rest;
  std::u16string buffer(size, u'\0');
  uint32_t got = plat::GetLongPathNameBuf(prefix.c_str(), buffer.data(), size);
  // On success the count leaves out the terminator and so is below size. A count of size or more
  // means the name grew between the two calls and the buffer was not filled.
  if (got == 0 || got >= size) return prefix + rest;
  buffer.resize(got);
  buffer += rest;
  RemoveExtendedPrefixes(buffer);
  return buffer;
}

// Paths of up to 247 units come back untouched, without any file system call. Longer ones take the
// same split, query and rejoin route as ToLongPathName.
std::u16string ToShortPathName(std::u16string_view path) {
  if (path.size() <= kShortFormThreshold) return std::u16string(path);
  std::u16string prefix, rest;
  if (SplitExistingPathPrefix(path, prefix, rest) == 1) return WithoutExtendedPrefixes(path);
  uint32_t size = plat::GetShortPathNameBuf(prefix.c_str(), nullptr, 0);
  // No shorter form (the volume keeps no 8.3 names): the prefixed path.
  if (size == 0 || size - 1 == prefix.size()) return prefix + rest;
  std::u16string buffer(size, u'\0');
  uint32_t got = plat::GetShortPathNameBuf(prefix.c_str(), buffer.data(), size);
  // The count can equal the prefix length even after the size query promised a change, so the test
  // for "nothing gained" is repeated on the real result.
  if (got == 0 || got >= size || got == prefix.size()) return prefix + rest;
  buffer.resize(got);
  buffer += rest;
  RemoveExtendedPrefixes(buffer);
  return buffer;
}

// True means that out is longer than 260 units and carries the extended prefix. False does not
// mean that out equals the input: a short path has still been replaced by its full form.
bool MakeExtendedLengthPath(std::u16string_view path, std::u16string& out) {
  if (path.empty()) {
    out.assign(path);
    return false;
  }
  std::u16string full = plat::FullPathName(path);
  if (full.empty()) {
    // The full-path service failed; its last error stays for the caller.
    out.assign(path);
    return false;
  }
  out = std::move(full);
  if (out.size() <= kExtendedThreshold) return false;
  if (out.compare(0, kExtendedPrefix.size(), kExtendedPrefix) != 0) out.insert(0, kExtendedPrefix);
  return true;
}

// Falls back to the caller's own text, not the full path worked out in between, both when no
// shortening is needed and when it fails. Only the failure is logged.
std::u16string ToShortPathNameLogged(std::u16string_view path) {
  if (path.empty()) return {};
  std::u16string extended;
  if (!MakeExtendedLengthPath(path, extended)) return std::u16string(path);
  uint32_t size = plat::GetShortPathNameBuf(extended.c_str(), nullptr, 0);
  if (size != 0) {
    std::u16string buffer(size, u'\0');
    uint32_t got = plat::GetShortPathNameBuf(extended.c_str(), buffer.data(), size);
    if (got != 0 && got < size) {
      buffer.resize(got);
      RemoveExtendedPrefixes(buffer);
      return buffer;
    }
  }
  std::u16string text = u"GetShortPathNameW(" + std::u16string(path) + u") failed with error: " +
                        Utf8ToWide(std::to_string(plat::LastError()));
  WriteLog(LogCategoryGeneral, LogLevelWarning, text, 3);
  return std::u16string(path);
}

// Hands the path over as it is, with no extended prefix and no search for an existing ancestor. If
// the system cannot expand it, the input is returned.
std::u16string GetLongPathNameSimple(std::u16string_view path) {
  std::u16string p(path);
  uint32_t size = plat::GetLongPathNameBuf(p.c_str(), nullptr, 0);
  if (size == 0) return p;
  std::u16string buffer(size + 1, u'\0');
  uint32_t got = plat::GetLongPathNameBuf(p.c_str(), buffer.data(), size + 1);
  if (got == 0 || got > size) return p;
  buffer.resize(got);
  return buffer;
}

int LongPathLacksPrefix(std::u16string_view root, std::u16string_view path) {
  std::u16string long_path = GetLongPathNameSimple(path);
  if (root.size() > 1) {
    std::u16string long_root = GetLongPathNameSimple(root);
    if (long_path.size() > 2 && plat::CompareNoCaseN(long_root, long_path, long_path.size()) != 0) return 1;
  }
  return 0;
}

// Erases everything up to and including the first match: pattern \docs turns C:\Docs\a.txt into
// \a.txt. The extended prefixes are removed from path even when the result is false.
bool StripPathThrough(std::u16string_view pattern, std::u16string& path) {
  RemoveExtendedPrefixes(path);
  size_t pos = plat::FindNoCase(path, pattern);
  if (pos == std::u16string::npos) return false;
  path.erase(0, pos + pattern.size());
  return true;
}

void SetIconCacheRefreshed() {
  WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"RefreshIconCache", 1, kRegistryPersistent,
                     false, plat::reg::kAllAccess);
}

// Passes 0 as the default, so a user for whom SetIconCacheRefreshed has not run reads as not
// refreshed.
uint32_t IsIconCacheRefreshed() {
  return ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"RefreshIconCache", 0);
}
