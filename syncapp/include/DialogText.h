#pragma once
// The texts the sync program's dialogs build from their records: size and
// time texts, shortened names, folder texts of a path below the sync root,
// the pieces of a format whose one text argument is drawn in bold, and the
// root folder a renamed special folder belongs to.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The size text of a conflict's size line: "0KB", whole kibibytes rounded
// up below 1 MiB, then "%.2fMB" and "%.2fGB" rounded up to the hundredth as
// the dialog always computed them (in single precision, so 2^30 - 1 bytes
// show as "1024.00MB").
std::u16string ConflictSizeText(uint64_t bytes);

// "%04d.%02d.%02d %02d:%02d:%02d" of a FILETIME as stored (no time-zone
// conversion); a FILETIME that does not convert shows zeros.
std::u16string BackupTimeText(uint64_t fileTime);
// "<label> %d.%d.%d %02d:%02d:%02d" (no leading zeros in the date).
std::u16string ConflictDateLine(std::u16string_view label, uint64_t fileTime);
// "<label> <size text>".
std::u16string ConflictSizeLine(std::u16string_view label, uint64_t bytes);

// The name unchanged when shorter than `limit`; otherwise the head, "..."
// and the extension (the text after the last dot), the head being the
// first limit - extension length characters (the whole name when the
// extension is longer than the limit); without a dot the first `limit`
// characters and "...".
std::u16string ShortenName(std::u16string_view name, size_t limit);

// The last element of a "\" path (the whole text without a "\").
std::u16string PathFileName(std::u16string_view path);
// The path without its last element; a root ("\" or "C:\") keeps its "\";
// a text without "\" becomes empty.
std::u16string PathParent(std::u16string_view path);

// A formatted text cut into the runs before the first occurrence of `name`,
// the name itself and the rest; without the name: all of it in `before`.
struct NameRuns {
  std::u16string before;
  std::u16string name;
  std::u16string after;
};
NameRuns SplitAroundName(std::u16string_view text, std::u16string_view name);

// The lines of a popup text: split at each "\r\n" pair only (a lone CR or LF
// stays inside its line).
std::vector<std::u16string> SplitCrLfLines(std::u16string_view text);

// The remove warning's name list: "(name)" joined by "\r\n".
std::u16string RemovedFolderListText(const std::vector<std::u16string>& names);

// The root folders a special folder of the sync root may belong to.
struct SpecialRoot {
  const char16_t* folder;  // as it occurs in a path (compared without case)
  const char* displayKey;  // the string-table key of its display name
  int32_t rootCode;        // the main program's code for request 117
};
// In table order: shared, personal, group, public.
const std::vector<SpecialRoot>& SpecialRoots();
// The display-name key of a path: the last root of the table whose folder
// occurs in the path (without case); empty when none does.
std::string RenameDisplayNameKey(std::u16string_view path);
// The root code of a display name: the first root whose localized display
// name equals it exactly (with case); 0 when none does. `displayName` of a
// key is looked up through `lookup`.
template <typename Lookup>
int32_t RestoreRootCode(std::u16string_view displayName, Lookup lookup) {
  for (const SpecialRoot& root : SpecialRoots())
    if (std::u16string text = lookup(root.displayKey); !displayName.empty() && text == displayName)
      return root.rootCode;
  return 0;
}

// The dialogs use the larger sizes when the face of "IDS_FONT_NAME" is
// exactly this one.
inline constexpr char16_t kMeiryoFace[] = u"Meiryo";
inline bool IsMeiryo(std::u16string_view face) { return face == kMeiryoFace; }
