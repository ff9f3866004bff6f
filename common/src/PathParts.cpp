// Path parts: trimming, last component, parents, sub-path test and the
// server/drive conversions. Pure functions of their arguments.
#include <string>

#include "PathUtil.h"
#include "TextConvert.h"
#include "plat/wcase.h"

namespace {

template <typename Str, typename View>
Str TrimSeparators(View path) {
  if (path.size() < 2) return Str(path);
  size_t end = path.size();
  while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  return Str(path.substr(0, end));
}

template <typename Str, typename View>
Str LastComponent(View path) {
  Str t = TrimSeparators<Str>(path);
  for (size_t i = t.size(); i > 0; --i)
    if (t[i - 1] == '/' || t[i - 1] == '\\') return t.substr(i);
  return t;
}

template <typename Str, typename View>
Str ParentPath(View path, typename Str::value_type sep) {
  Str t = TrimSeparators<Str>(path);
  if (t.size() < 2) return t;
  size_t pos = t.rfind(sep);
  if (pos == Str::npos) return t;
  // Keeps the root: the parent of /a is / and not an empty text.
  if (pos == 0) return Str(1, sep);
  return t.substr(0, pos);
}

}  // namespace

std::u16string TrimTrailingPathSeparators(std::u16string_view path) {
  return TrimSeparators<std::u16string>(path);
}

std::u16string GetLastPathComponent(std::u16string_view path) { return LastComponent<std::u16string>(path); }
std::string GetLastPathComponentA(std::string_view path) { return LastComponent<std::string>(path); }

std::u16string_view GetPathParent(std::u16string_view path) {
  size_t cut = path.rfind(u'\\');
  return cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut);
}

std::u16string GetParentPathSlash(std::u16string_view path) { return ParentPath<std::u16string>(path, u'/'); }
std::string GetParentPathSlashA(std::string_view path) { return ParentPath<std::string>(path, '/'); }
std::u16string GetParentPathBackslash(std::u16string_view path) {
  return ParentPath<std::u16string>(path, u'\\');
}
std::string GetParentPathBackslashA(std::string_view path) { return ParentPath<std::string>(path, '\\'); }

int IsSubPath(std::u16string_view a, std::u16string_view b) {
  // Both texts are compared lower-cased, with "\" read as "/" and one "/"
  // appended, without building the folded copies.
  auto fold = [](std::u16string_view s, size_t i) -> char16_t {
    if (i == s.size()) return u'/';
    char16_t c = s[i];
    return c == u'\\' ? u'/' : plat::ToLowerUnit(c);
  };
  const size_t na = a.size() + 1, nb = b.size() + 1;
  if (nb > na) return 1;
  // Tries every start position, so b may also match in the middle of a. The bound keeps start + j
  // at a.size() or below, where fold supplies the added slash instead of reading past the end.
  for (size_t start = 0; start + nb <= na; ++start) {
    size_t j = 0;
    while (j < nb && fold(a, start + j) == fold(b, j)) ++j;
    if (j == nb) return na == nb ? 2 : 0;
  }
  return 1;
}

bool ContainsColon(std::u16string_view path) { return path.find(u':') != std::u16string_view::npos; }

// Whatever stands before the first slash is dropped: letter Z with srv/a/b gives Z:\a\b. A text
// with no slash follows the colon directly.
std::u16string DrivePathFromServerPath(char16_t letter, std::u16string_view server_path) {
  std::u16string out;
  out.reserve(server_path.size() + 2);
  out.push_back(letter);
  out.push_back(u':');
  size_t first = server_path.find(u'/');
  std::u16string_view tail = first == std::u16string_view::npos ? server_path : server_path.substr(first);
  for (char16_t c : tail) out.push_back(c == u'/' ? u'\\' : c);
  return out;
}

std::u16string SlashPathFromBackslashPath2(std::u16string_view path) { return SlashPathFromBackslashPath(path); }
std::u16string BackslashPathFromSlashPath2(std::u16string_view path) { return BackslashPathFromSlashPath(path); }

// Drops what precedes the first backslash, typically the drive, so C:\a\b becomes /a/b. A path
// that has no backslash is copied unchanged.
std::u16string ToServerPath(std::u16string_view path) {
  size_t first = path.find(u'\\');
  std::u16string out(first == std::u16string_view::npos ? path : path.substr(first));
  for (auto& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

std::u16string ServerPathToLocal(std::u16string_view serverPath) { return BackslashPathFromSlashPath(serverPath); }

// Puts owner behind the first component and moves the path under the public root: \Team\x.txt with
// owner @u becomes ". Public_Root/Team@u/x.txt". When nothing follows the first component the
// result is false, yet path already has its slashes converted and collapsed.
bool ConvertPublicServerPath(std::u16string_view owner, std::u16string& path) {
  for (auto& c : path)
    if (c == u'\\') c = u'/';
  // Each round erases one slash and searches again, so runs of any length shrink to one.
  for (size_t at; (at = path.find(u"//")) != std::u16string::npos;) path.erase(at, 1);
  // Starting at index 1 skips a leading slash, so the slash found is the one that ends the first
  // component.
  size_t slash = path.size() > 1 ? path.find(u'/', 1) : std::u16string::npos;
  if (slash == std::u16string::npos) return false;
  size_t begin = path[0] == u'/' ? 1 : 0;
  std::u16string first = path.substr(begin, slash - begin);
  path = u". Public_Root/" + first + std::u16string(owner) + path.substr(slash);
  return true;
}
