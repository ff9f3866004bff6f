// Root tests, top folders, excepted names, the two forms of an item's extra
// information and the log-number appenders.
#include "FindItemHelpers.h"

#include <cstring>
#include <vector>

#include "DebugTrace.h"
#include "LocalFileHelpers.h"
#include "SyncConfigManager.h"
#include "TextConvert.h"
#include "plat/wcase.h"

namespace {

// The path's first unit is "\\" (compared as the folder's rooted form is)
// and the rest is `folder` (EqualsRoot) or begins with it (BeginsWithRoot),
// without the rooted form made.
bool RootedSeparatorFirst(std::u16string_view path) { return !path.empty() && plat::ToLowerUnit(path[0]) == u'\\'; }

// The whole remainder must match, so a trailing separator or a child component makes this false.
bool EqualsRoot(std::u16string_view path, const char16_t* folder) {
  return RootedSeparatorFirst(path) && plat::EqualsNoCase(path.substr(1), folder);
}

// The tests below read this count as root plus names: "\root\name" is 2 and "\root" alone is 1.
size_t PartCount(std::u16string_view path) {
  std::vector<std::u16string> parts;
  return SplitString(path, u"\\", parts);
}

std::vector<std::u16string> Parts(std::u16string_view path) {
  std::vector<std::u16string> parts;
  SplitString(path, u"\\", parts);
  return parts;
}

bool BeginsWithRoot(std::u16string_view path, const char16_t* folder) {
  return RootedSeparatorFirst(path) && plat::StartsWithNoCase(path.substr(1), folder);
}

// Carriage return is not in the set, so one at the end of a text stops the trim there.
bool IsTrimmed(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\n'; }

// The width is tested before the unit is read, so a field filled to its last unit without a
// terminator is not read past its end.
size_t TextLength(const char16_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n]) ++n;
  return n;
}

}  // namespace

// `keep` counts text units without the terminator, so the field must hold keep + 1 units. With
// keep 259 in a field of 260, a text of 300 units is cut to 259 and the zero goes to index 259.
// The units after the terminator keep their old content.
void PutFixedText(char16_t* field, size_t keep, std::u16string_view text) {
  size_t n = std::min(text.size(), keep);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// True for the root itself only; a path below it gives false, whatever the name suggests.
bool IsInPersonalRoot(std::u16string_view path) { return EqualsRoot(path, kPersonalRootName); }
bool IsSharedRootFolder(std::u16string_view path) { return EqualsRoot(path, kSharedFolderRootName); }
bool IsGroupRootFolder(std::u16string_view path) { return EqualsRoot(path, kGroupRootName); }
bool IsPublicRootFolder(std::u16string_view path) { return EqualsRoot(path, kPublicRootName); }

bool IsInAnyRootFolder(std::u16string_view path) {
  return IsInPersonalRoot(path) || IsSharedRootFolder(path) || IsGroupRootFolder(path) || IsPublicRootFolder(path);
}

// Exactly two components means a direct child of the root: "\root\name" passes, while "\root" (1)
// and "\root\name\sub" (3) do not.
bool IsInSharedRoot(std::u16string_view path) {
  return BeginsWithRoot(path, kSharedFolderRootName) && PartCount(path) == 2;
}
bool IsInGroupRoot(std::u16string_view path) { return BeginsWithRoot(path, kGroupRootName) && PartCount(path) == 2; }
bool IsInPublicRoot(std::u16string_view path) {
  return BeginsWithRoot(path, kPublicRootName) && PartCount(path) == 2;
}

bool IsInSharedGroupOrPublicRoot(std::u16string_view path) {
  return IsInSharedRoot(path) || IsInGroupRoot(path) || IsInPublicRoot(path);
}

// Takes any depth below the three roots, where IsInSharedGroupOrPublicRoot stops at direct
// children. The root itself has one component and fails.
bool IsUnderSharedGroupOrPublicRoot(std::u16string_view path) {
  bool begins = BeginsWithRoot(path, kSharedFolderRootName) || BeginsWithRoot(path, kGroupRootName) ||
                BeginsWithRoot(path, kPublicRootName);
  return begins && PartCount(path) >= 2;
}

bool IsOutsideRootFolders(std::u16string_view path) {
  auto parts = Parts(path);
  // A path of two or more components is judged by its first alone: "\root\a\b" is tested as
  // "\root". A shorter path is tested as it stands, so an empty one matches no root and counts as
  // outside.
  std::u16string tested = parts.size() >= 2 ? u"\\" + parts[0] : std::u16string(path);
  return !IsInPersonalRoot(tested) && !IsSharedRootFolder(tested) && !IsGroupRootFolder(tested) &&
         !IsPublicRootFolder(tested);
}

bool IsRootDisplayFolderPath(std::u16string_view path) { return IsOutsideRootFolders(path); }

// Only answers whether a path needs conversion and changes nothing. The personal root is not in
// the list, so BuildServerPathFromLocal returns such paths as given.
bool ConvertRootDisplayPath(std::u16string_view path) {
  return BeginsWithRoot(path, kSharedFolderRootName) || BeginsWithRoot(path, kGroupRootName) ||
         BeginsWithRoot(path, kPublicRootName);
}

// Only the second component is exchanged. If the lookup of "\root\shown" gives "srv", then
// "\root\shown\a\b" becomes "\root\srv\a\b". With fewer than two components or no name found, the
// caller gets its own path back, so the result alone does not tell whether a lookup succeeded.
std::u16string BuildServerPathFromLocal(std::u16string_view path) {
  if (!ConvertRootDisplayPath(path)) return std::u16string(path);
  auto parts = Parts(path);
  if (parts.size() < 2) return std::u16string(path);
  std::u16string server = CSyncConfigManager::Instance().ServerNameOfTopFolder(u"\\" + parts[0] + u"\\" + parts[1]);
  if (server.empty()) return std::u16string(path);
  std::u16string out = u"\\" + parts[0] + u"\\" + server;
  for (size_t i = 2; i < parts.size(); ++i) out += u"\\" + parts[i];
  return out;
}

// "\root\top\a\b" gives "\root\top"; a path of two components or fewer comes back unchanged.
std::u16string GetTopFolderPath(std::u16string_view path) {
  auto parts = Parts(path);
  if (parts.size() >= 3) return u"\\" + parts[0] + u"\\" + parts[1];
  return std::u16string(path);
}

// The name starts with "/", so the root tests above, which want "\", do not match it. An unknown
// kind gets the personal root's name.
std::u16string GetRootDisplayName(int rootKind) {
  switch (rootKind) {
    case kRootKindShared: return u"/" + std::u16string(kSharedFolderRootName);
    case kRootKindGroup: return u"/" + std::u16string(kGroupRootName);
    case kRootKindPublic: return u"/" + std::u16string(kPublicRootName);
    default: return u"/" + std::u16string(kPersonalRootName);
  }
}

bool IsExceptedItem(std::u16string_view path, int kind) {
  // Only the last component is compared: lower case, taken unit by unit,
  // leaves every separator where it stands.
  const size_t slash = path.rfind(u'\\');
  const std::u16string name = plat::ToLower(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
  // The view may have no terminator, which %s needs, so a string is made, but only once an item
  // has matched.
  const auto shown = [&] { return std::u16string(path); };
  if (name == u"autorun.inf" || name == u"desktop.ini" || name == u"thumbs.db") {
    DebugTrace(u"[WARNNING] Find a file or a directory which should be excepted: %s", shown().c_str());
    return true;
  }
  // IsDownloadTempName holds the temporary-name expression, compiled once.
  if ((kind == 1 || kind == 3) && IsDownloadTempName(name)) {
    DebugTrace(u"[WARNNING] Find a file which should be excepted: %s", shown().c_str());
    return true;
  }
  return false;
}

std::u16string TrimLeftWhitespace(std::u16string_view text) {
  size_t b = 0;
  while (b < text.size() && IsTrimmed(text[b])) ++b;
  return std::u16string(text.substr(b));
}

std::u16string TrimRightWhitespace(std::u16string_view text) {
  size_t e = text.size();
  while (e > 0 && IsTrimmed(text[e - 1])) --e;
  return std::u16string(text.substr(0, e));
}

// The second loop stops at b, so a text of nothing but whitespace ends with b == e and gives an
// empty string.
std::u16string TrimWhitespace(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  return std::u16string(text.substr(b, e - b));
}

void TrimWhitespaceInPlace(std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  // The tail goes first because e counts from the old start; erasing the front first would shift
  // it. For " ab ", b is 1 and e is 3: erase(3) leaves " ab", then the front unit goes.
  if (e < text.size()) text.erase(e);
  if (b > 0) text.erase(0, b);
}

FILE_EXTRA_INFO& CopyItemAttributes(FILE_EXTRA_INFO& d, const FILE_EXTRA_INFO_EX& s) {
  // Each limit leaves room for the terminator that PutFixedText adds.
  PutFixedText(d.resourceKey, 259, s.resourceKey);
  PutFixedText(d.linkType, 259, s.linkType);
  PutFixedText(d.shareOwnerId, 259, s.shareOwnerId);
  PutFixedText(d.text4, 259, s.text4);
  PutFixedText(d.text5, 511, s.text5);
  CopyExtraInfoNumbers(d, s);
  return d;
}

void AssignFileExtraInfo(FILE_EXTRA_INFO_EX& d, const FILE_EXTRA_INFO& s) {
  auto assign = [](std::u16string& to, const char16_t* field, size_t capacity) {
    to.assign(field, TextLength(field, capacity));
    // A reused record would otherwise keep the buffer of the longest text it ever held.
    to.shrink_to_fit();
  };
  assign(d.resourceKey, s.resourceKey, 260);
  assign(d.linkType, s.linkType, 520);
  assign(d.shareOwnerId, s.shareOwnerId, 260);
  assign(d.text4, s.text4, 260);
  assign(d.text5, s.text5, 512);
  CopyExtraInfoNumbers(d, s);
}

void CopyFileExtraInfo(FILE_EXTRA_INFO& d, const FILE_EXTRA_INFO& s) {
  // Source and target being one record needs no work, and memcpy and the cuts are skipped.
  if (&d == &s) return;
  // Texts first (through a copy: the fields may hold no terminating zero).
  FILE_EXTRA_INFO src = s;
  // Brings over the numbers along with the raw texts; the calls below then rewrite each text so
  // that it ends in a zero.
  std::memcpy(&d, &src, sizeof d);
  PutFixedText(d.resourceKey, 259, std::u16string_view(src.resourceKey, TextLength(src.resourceKey, 260)));
  // The source is read up to 520 units but at most 259 are kept, the same cut as in
  // CopyItemAttributes.
  PutFixedText(d.linkType, 259, std::u16string_view(src.linkType, TextLength(src.linkType, 520)));
  PutFixedText(d.shareOwnerId, 259, std::u16string_view(src.shareOwnerId, TextLength(src.shareOwnerId, 260)));
  PutFixedText(d.text4, 259, std::u16string_view(src.text4, TextLength(src.text4, 260)));
  PutFixedText(d.text5, 511, std::u16string_view(src.text5, TextLength(src.text5, 512)));
}

namespace LogLine {

CLogRecord& AppendInt(CLogRecord& record, int32_t value) {
  return record.AppendText(Utf8ToWide(std::to_string(value)));
}

// Stays unsigned all the way, so values above the signed 64-bit range are not written as negative
// numbers.
CLogRecord& AppendUInt64(CLogRecord& record, uint64_t value) {
  return record.AppendText(Utf8ToWide(std::to_string(value)));
}

}  // namespace LogLine
