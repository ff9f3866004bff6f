#pragma once
// Small questions about paths inside the sync folder (which root, which top
// folder, names that are never synchronised), an item's extra information
// in its two forms, and number appenders for log records.
//
// Paths are relative to the sync folder, backslash-separated, with a
// leading backslash ("\. Shared_folder\<share>"). Splitting a path drops
// empty parts; comparisons without regard to case lower-case both sides
// unit by unit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "LogManager.h"
#include "SyncFolderNames.h"

// The keys of the four root listings (the root folders: SyncFolderNames.h).
inline constexpr char16_t kPersonalRootKey[] = u"root";
inline constexpr char16_t kSharedRootKey[] = u"sharedroot";
inline constexpr char16_t kGroupRootKey[] = u"grouproot";
inline constexpr char16_t kPublicRootKey[] = u"publicroot";

// ---- Root tests -------------------------------------------------------------------
bool IsInPersonalRoot(std::u16string_view path);
bool IsSharedRootFolder(std::u16string_view path);
bool IsGroupRootFolder(std::u16string_view path);
bool IsPublicRootFolder(std::u16string_view path);
bool IsInAnyRootFolder(std::u16string_view path);
// A top folder of the root (one share, group or public folder): begins with
// the root and splits into exactly two parts.
bool IsInSharedRoot(std::u16string_view path);
bool IsInGroupRoot(std::u16string_view path);
bool IsInPublicRoot(std::u16string_view path);
bool IsInSharedGroupOrPublicRoot(std::u16string_view path);
// Begins with the shared, group or public root and splits into two parts or more.
bool IsUnderSharedGroupOrPublicRoot(std::u16string_view path);
// The path's first folder is none of the four root folders.
bool IsOutsideRootFolders(std::u16string_view path);
// The same test under the name the sync manager's change intake uses: the
// first folder (the whole path when it has at most one part) is none of the
// four root display folders.
bool IsRootDisplayFolderPath(std::u16string_view path);
// The path begins, without regard to case, with the shared, group or public
// root folder (a prefix test, as the sync manager asks it).
bool ConvertRootDisplayPath(std::u16string_view path);
// The server form of a path below the shared, group or public root: its top
// folder's local name replaced by the server name of the selected item whose
// local path has that top folder (the sync configuration keeps both forms);
// the rest kept. Any other path, or one with no such item, is returned as it
// stands.
std::u16string BuildServerPathFromLocal(std::u16string_view path);
// "\" + first part + "\" + second part for three parts or more, else the path.
std::u16string GetTopFolderPath(std::u16string_view path);
// "/" + the root folder of the kind (1 shared, 2 group, 3 public, any other
// kind personal).
std::u16string GetRootDisplayName(int rootKind);

// Names that are never synchronised: "autorun.inf", "desktop.ini",
// "thumbs.db" in any letter case; with kind 1 or 3 also names holding the
// download's temporary name. Every caller passes 3.
bool IsExceptedItem(std::u16string_view path, int kind);

// Blank, tab, vertical tab and line feed trimmed (carriage return is not).
std::u16string TrimLeftWhitespace(std::u16string_view text);
std::u16string TrimRightWhitespace(std::u16string_view text);
std::u16string TrimWhitespace(std::u16string_view text);
// TrimWhitespace on the text itself (nothing is made when nothing is cut).
void TrimWhitespaceInPlace(std::u16string& text);

// ---- Extra information of an item ----------------------------------------------------
// The merge tree's form: five texts, then eighteen numbers.
struct FILE_EXTRA_INFO_EX {
  std::u16string resourceKey;
  std::u16string linkType;
  std::u16string shareOwnerId;
  std::u16string text4;
  std::u16string text5;
  uint32_t fileStateBits = 0;
  uint32_t folderShareBits = 0;
  uint32_t rights = 7;
  uint64_t resourceNo = 0;
  uint64_t shareNo = 0;
  uint64_t number6 = 0;
  uint64_t number7 = 0;
  int32_t state = -1;
  uint64_t linkShareNo = 0;
  uint32_t number10 = 0;
  uint32_t number11 = 0;
  uint32_t number12 = 0;
  uint32_t number13 = 0;
  uint64_t number14 = 0;
  uint32_t number15 = 0;
  uint32_t number16 = 0;
  uint32_t number17 = 0;
  uint64_t permissionNo = 0;
};

// The fixed-width form that find records carry and placeholders store.
struct FILE_EXTRA_INFO {
  char16_t resourceKey[260];
  char16_t linkType[520];
  char16_t shareOwnerId[260];
  char16_t text4[260];
  char16_t text5[512];
  uint32_t fileStateBits;
  uint32_t folderShareBits;
  uint32_t rights;
  uint64_t resourceNo;
  uint64_t shareNo;
  uint64_t number6;
  uint64_t number7;
  int32_t state;
  uint64_t linkShareNo;
  uint32_t number10;
  uint32_t number11;
  uint32_t number12;
  uint32_t number13;
  uint64_t number14;
  uint32_t number15;
  uint32_t number16;
  uint32_t number17;
  uint64_t permissionNo;
};
static_assert(sizeof(FILE_EXTRA_INFO) == 3736);
static_assert(offsetof(FILE_EXTRA_INFO, resourceKey) == 0);
static_assert(offsetof(FILE_EXTRA_INFO, linkType) == 520);
static_assert(offsetof(FILE_EXTRA_INFO, shareOwnerId) == 1560);
static_assert(offsetof(FILE_EXTRA_INFO, text4) == 2080);
static_assert(offsetof(FILE_EXTRA_INFO, text5) == 2600);
static_assert(offsetof(FILE_EXTRA_INFO, fileStateBits) == 3624);
static_assert(offsetof(FILE_EXTRA_INFO, folderShareBits) == 3628);
static_assert(offsetof(FILE_EXTRA_INFO, rights) == 3632);
static_assert(offsetof(FILE_EXTRA_INFO, resourceNo) == 3640);
static_assert(offsetof(FILE_EXTRA_INFO, shareNo) == 3648);
static_assert(offsetof(FILE_EXTRA_INFO, number6) == 3656);
static_assert(offsetof(FILE_EXTRA_INFO, number7) == 3664);
static_assert(offsetof(FILE_EXTRA_INFO, state) == 3672);
static_assert(offsetof(FILE_EXTRA_INFO, linkShareNo) == 3680);
static_assert(offsetof(FILE_EXTRA_INFO, number10) == 3688);
static_assert(offsetof(FILE_EXTRA_INFO, number11) == 3692);
static_assert(offsetof(FILE_EXTRA_INFO, number12) == 3696);
static_assert(offsetof(FILE_EXTRA_INFO, number13) == 3700);
static_assert(offsetof(FILE_EXTRA_INFO, number14) == 3704);
static_assert(offsetof(FILE_EXTRA_INFO, number15) == 3712);
static_assert(offsetof(FILE_EXTRA_INFO, number16) == 3716);
static_assert(offsetof(FILE_EXTRA_INFO, number17) == 3720);
static_assert(offsetof(FILE_EXTRA_INFO, permissionNo) == 3728);

// The numbers of one form into the other (both name them alike).
template <class To, class From>
void CopyExtraInfoNumbers(To& d, const From& s) {
  d.fileStateBits = s.fileStateBits;
  d.folderShareBits = s.folderShareBits;
  d.rights = s.rights;
  d.resourceNo = s.resourceNo;
  d.shareNo = s.shareNo;
  d.number6 = s.number6;
  d.number7 = s.number7;
  d.state = s.state;
  d.linkShareNo = s.linkShareNo;
  d.number10 = s.number10;
  d.number11 = s.number11;
  d.number12 = s.number12;
  d.number13 = s.number13;
  d.number14 = s.number14;
  d.number15 = s.number15;
  d.number16 = s.number16;
  d.number17 = s.number17;
  d.permissionNo = s.permissionNo;
}

// The texts cut to 259 units (the fifth to 511), each zero-terminated, and
// the numbers into their slots. Returns the destination.
FILE_EXTRA_INFO& CopyItemAttributes(FILE_EXTRA_INFO& dest, const FILE_EXTRA_INFO_EX& src);
// The flat record into the in-memory form: each text up to its field's
// terminator (or the field's end), shrunk to fit; every number.
void AssignFileExtraInfo(FILE_EXTRA_INFO_EX& dest, const FILE_EXTRA_INFO& src);
// Assignment with the same cut of the texts; nothing when both are one record.
void CopyFileExtraInfo(FILE_EXTRA_INFO& dest, const FILE_EXTRA_INFO& src);
// A text into a fixed field: at most `keep` units, then the terminator.
void PutFixedText(char16_t* field, size_t keep, std::u16string_view text);

// ---- Numbers in log records ---------------------------------------------------------
namespace LogLine {
// Decimal, with a leading minus sign when negative.
CLogRecord& AppendInt(CLogRecord& record, int32_t value);
CLogRecord& AppendUInt64(CLogRecord& record, uint64_t value);
}  // namespace LogLine
