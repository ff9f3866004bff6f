// The texts the dialogs build from their records.
#include "DialogText.h"

#include <algorithm>
#include <cmath>

#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

// Sizes are rounded up, never down: 1 byte shows as "1KB" and 1025 bytes as "2KB".
std::u16string ConflictSizeText(uint64_t bytes) {
  if (bytes == 0) return u"0KB";
  if (bytes <= 1024) return u"1KB";
  if (bytes < (1ull << 20)) {
    const uint64_t kib = bytes / 1024 + (bytes % 1024 ? 1 : 0);
    return plat::WFormat(u"%dKB", static_cast<int>(kib));
  }
  // The quotient in single precision, the rounding in double, the value
  // narrowed back before it is printed: the dialog's own arithmetic.
  const bool giga = bytes >= (1ull << 30);
  // volatile makes the compiler store the quotient as a real float, with no extra precision
  // carried into the rounding. 1048577 bytes give slightly more than 1, times 100 rounds up to
  // 101, and the text is "1.01MB".
  volatile float q = static_cast<float>(bytes) * (giga ? 1.0f / 1073741824.0f : 1.0f / 1048576.0f);
  const float v = static_cast<float>(std::ceil(static_cast<double>(q) * 100.0) / 100.0);
  return plat::WFormat(giga ? u"%.2fGB" : u"%.2fMB", static_cast<double>(v));
}

namespace {

// A time that cannot be converted becomes all zeros, so the texts below still get defined numbers.
plat::SystemTime ConvertedOrZero(uint64_t fileTime) {
  plat::SystemTime st{};
  if (!plat::FileTimeToSystemTime(fileTime, &st)) st = plat::SystemTime{};
  return st;
}

}  // namespace

std::u16string BackupTimeText(uint64_t fileTime) {
  const plat::SystemTime st = ConvertedOrZero(fileTime);
  return plat::WFormat(u"%04d.%02d.%02d %02d:%02d:%02d", st.year, st.month, st.day, st.hour, st.minute, st.second);
}

// Unlike BackupTimeText, the date parts are not padded, only the time is: "2024.3.5 09:07:02"
// after the label.
std::u16string ConflictDateLine(std::u16string_view label, uint64_t fileTime) {
  const plat::SystemTime st = ConvertedOrZero(fileTime);
  const std::u16string l(label);
  return plat::WFormat(u"%s %d.%d.%d %02d:%02d:%02d", l.c_str(), st.year, st.month, st.day, st.hour, st.minute,
                       st.second);
}

std::u16string ConflictSizeLine(std::u16string_view label, uint64_t bytes) {
  return std::u16string(label) + u" " + ConflictSizeText(bytes);
}

// A name exactly as long as the limit is already shortened. With limit 15, "quarterly-report.docx"
// keeps 15 - 4 = 11 characters of head and becomes "quarterly-r...docx". The dots are not counted,
// so the result can be three characters longer than the limit.
std::u16string ShortenName(std::u16string_view name, size_t limit) {
  if (name.size() < limit) return std::u16string(name);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::u16string(name.substr(0, limit)) + u"...";
  const std::u16string_view ext = name.substr(dot + 1);
  // Unsigned on purpose: an extension longer than the limit keeps the whole
  // name as the head.
  const size_t headLen = std::min(name.size(), limit - ext.size());
  return std::u16string(name.substr(0, headLen)) + u"..." + std::u16string(ext);
}

// A path that ends in "\" has an empty name; one without any "\" is the name itself.
std::u16string PathFileName(std::u16string_view path) {
  const size_t at = path.rfind(u'\\');
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

std::u16string PathParent(std::u16string_view path) {
  const size_t at = path.rfind(u'\\');
  if (at == std::u16string_view::npos) return {};
  // "\name" and "C:\name" keep their root's "\".
  if (at == 0 || (at == 2 && path[1] == u':')) return std::u16string(path.substr(0, at + 1));
  return std::u16string(path.substr(0, at));
}

NameRuns SplitAroundName(std::u16string_view text, std::u16string_view name) {
  // The empty name is tested first because find would report it at position 0. Only the first
  // occurrence is split out; later ones stay in the last run.
  const size_t at = name.empty() ? std::u16string_view::npos : text.find(name);
  if (at == std::u16string_view::npos) return {std::u16string(text), {}, {}};
  return {std::u16string(text.substr(0, at)), std::u16string(name), std::u16string(text.substr(at + name.size()))};
}

// Gives one line more than there are separators: empty text is one empty line, and a trailing
// "\r\n" adds an empty last one. A lone "\n" does not split.
std::vector<std::u16string> SplitCrLfLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(u"\r\n", start);
    if (at == std::u16string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
}

std::u16string RemovedFolderListText(const std::vector<std::u16string>& names) {
  std::u16string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += u"\r\n";
    text += u"(" + names[i] + u")";
  }
  return text;
}

// The order of the rows matters to RenameDisplayNameKey, where a later match replaces an earlier
// one.
const std::vector<SpecialRoot>& SpecialRoots() {
  static const std::vector<SpecialRoot> roots = {
      {u". Shared_folder", "IDS_SHARE_VIRTUAL_FOLDER_NAME", 3},
      {u". Personal_Root", "IDS_PERSON_VIRTUAL_FOLDER_NAME_SYNC", 6},
      {u". Group_Root", "IDS_OLBRIX_VIRTUAL_FOLDER_NAME", 1},
      {u". Public_Root", "IDS_PUBLIC_ROOT_NAME", 4},
  };
  return roots;
}

std::string RenameDisplayNameKey(std::u16string_view path) {
  const std::u16string lower = plat::ToLower(path);
  std::string key;
  // Finds the folder name anywhere in the path and without regard to case. The key stays empty
  // when no root matches.
  for (const SpecialRoot& root : SpecialRoots())
    if (lower.find(plat::ToLower(root.folder)) != std::u16string::npos) key = root.displayKey;
  return key;
}
