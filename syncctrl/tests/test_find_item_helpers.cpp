// Root tests, top folders, excepted names and the two forms of an item's
// extra information, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "FindItemHelpers.h"
#include "plat/utf.h"

namespace {

// Feeds literal values to the find-item helpers and compares the answers; no test here creates a
// file or folder. Paths are relative to the sync folder and start with a separator, and most are
// built from the four root constants plus a tail. The tables use EXPECT, so a failing row does not
// hide the rows after it, and its message names the row or path. The tests share nothing but the
// constants and can run in any order, whereas the steps inside the record copy test depend on each
// other.
std::string U8(std::u16string_view s) { return plat::Utf16To8(s); }

const std::u16string P = u"\\. Personal_Root";
const std::u16string S = u"\\. Shared_folder";
const std::u16string G = u"\\. Group_Root";
const std::u16string C = u"\\. Public_Root";

// Roots match in any letter case. IsInPersonalRoot accepts only the root itself, while
// IsInSharedRoot wants exactly one folder below it: "\. Shared_folder\team" passes, the bare root
// and "\team\sub" fail. IsUnderSharedGroupOrPublicRoot takes any depth below the root.
TEST(FindItemHelpers, RootTests) {
  using Test = bool (*)(std::u16string_view);
  // Rows are filled by position, so the field order matters. Plain function pointers let
  // predicates of one signature share the table.
  struct Case {
    const char* name;
    Test test;
    std::u16string path;
    bool want;
  } cases[] = {
      {"personal", IsInPersonalRoot, P, true},
      {"personal upper", IsInPersonalRoot, u"\\. PERSONAL_ROOT", true},
      {"personal sub", IsInPersonalRoot, P + u"\\Docs", false},
      {"shared root", IsSharedRootFolder, S, true},
      {"group root", IsGroupRootFolder, u"\\. group_root", true},
      {"public root", IsPublicRootFolder, C, true},
      {"any: public", IsInAnyRootFolder, C, true},
      {"any: sub", IsInAnyRootFolder, C + u"\\x", false},
      {"share top", IsInSharedRoot, S + u"\\team", true},
      {"share top under", IsUnderSharedGroupOrPublicRoot, S + u"\\team", true},
      {"share sub", IsInSharedRoot, S + u"\\team\\sub", false},
      {"share sub under", IsUnderSharedGroupOrPublicRoot, S + u"\\team\\sub", true},
      {"shared root itself", IsInSharedRoot, S, false},
      {"shared root itself under", IsUnderSharedGroupOrPublicRoot, S, false},
      {"share top, doubled separators", IsInSharedRoot, S + u"\\\\team\\", true},
      {"group top", IsInGroupRoot, G + u"\\Team", true},
      {"public top", IsInPublicRoot, C + u"\\Co", true},
      {"any top: group", IsInSharedGroupOrPublicRoot, G + u"\\Team", true},
      {"any top: personal", IsInSharedGroupOrPublicRoot, P + u"\\Docs", false},
      {"longer first folder counts", IsInGroupRoot, u"\\. Group_Rootx\\a", true},
      {"outside: group root", IsOutsideRootFolders, G, false},
      {"outside: below group", IsOutsideRootFolders, G + u"\\a\\b", false},
      {"outside: file in sync folder", IsOutsideRootFolders, u"\\a.txt", true},
      {"outside: personal file", IsOutsideRootFolders, P + u"\\a.txt", false},
      {"display folder: the sync folder's own file", IsRootDisplayFolderPath, u"\\a.txt", true},
      {"display folder: a root itself", IsRootDisplayFolderPath, u"\\. PUBLIC_ROOT", false},
      {"display folder: below a root", IsRootDisplayFolderPath, S + u"\\team\\f", false},
      {"display folder: a root's name as a file", IsRootDisplayFolderPath, u"\\x\\. Personal_Root", true},
      {"display folder: the sync folder", IsRootDisplayFolderPath, u"\\", true},
      {"convert: shared", ConvertRootDisplayPath, S, true},
      {"convert: below group, any case", ConvertRootDisplayPath, u"\\. GROUP_ROOT\\t\\f", true},
      {"convert: public", ConvertRootDisplayPath, C + u"\\co", true},
      {"convert: personal", ConvertRootDisplayPath, P + u"\\Docs", false},
      {"convert: no leading separator", ConvertRootDisplayPath, u". Shared_folder\\t", false},
  };
  // The name identifies the row because several rows give the same path to different predicates.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.path), c.want) << c.name;
}

// The top folder is the first two path parts, with repeated separators collapsed; a path with
// fewer parts comes back unchanged.
TEST(FindItemHelpers, TopFolderAndDisplayName) {
  struct Case {
    std::u16string path, want;
  } cases[] = {
      {S + u"\\team\\a\\b", S + u"\\team"},
      {u"\\\\. Group_Root\\\\x\\y", G + u"\\x"},
      {S + u"\\team", S + u"\\team"},
      {u"x", u"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTopFolderPath(c.path), c.want) << U8(c.path);
  EXPECT_EQ(GetRootDisplayName(1), u"/. Shared_folder");
  EXPECT_EQ(GetRootDisplayName(2), u"/. Group_Root");
  EXPECT_EQ(GetRootDisplayName(3), u"/. Public_Root");
  // Numbers outside 1 to 3, here 0 and 9, fall back to the personal root.
  EXPECT_EQ(GetRootDisplayName(0), u"/. Personal_Root");
  EXPECT_EQ(GetRootDisplayName(9), u"/. Personal_Root");
}

// Only the last path part decides, compared whole and in any case, so "thumbs.db.txt" and a folder
// called desktop.ini do not count. A temporary name needs eight hex digits after its marker: seven
// digits or eight z's fail.
TEST(FindItemHelpers, ExceptedNames) {
  struct Case {
    std::u16string path;
    // The kind matters for temporary names, excepted under 1 and 3 but not 0; desktop.ini is
    // excepted under 0 as well.
    int kind;
    bool want;
  } cases[] = {
      {P + u"\\a\\DeskTop.INI", 3, true},
      {u"desktop.ini", 0, true},
      {G + u"\\x\\Thumbs.db", 3, true},
      {P + u"\\AUTORUN.inf", 3, true},
      {P + u"\\thumbs.db.txt", 3, false},
      {P + u"\\desktop.ini\\x.txt", 3, false},
      {P + u"\\a.txt~hvosynctmp0a1b2c3d", 3, true},
      {P + u"\\A.TXT~HVOSYNCTMP0A1B2C3D", 1, true},
      {P + u"\\a.txt~hvosynctmp0a1b2c3d", 0, false},
      {P + u"\\a.txt~hvosynctmp0a1b2c3", 3, false},
      {P + u"\\a.txt~hvosynctmpzzzzzzzz", 3, false},
      {P + u"\\report.txt", 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExceptedItem(c.path, c.kind), c.want) << U8(c.path) << " " << c.kind;
}

TEST(FindItemHelpers, Trims) {
  EXPECT_EQ(TrimLeftWhitespace(u" \t\v\nab \n"), u"ab \n");
  EXPECT_EQ(TrimRightWhitespace(u" ab\t\v\n "), u" ab");
  // A carriage return is not in the trimmed set of space, tab, vertical tab and line feed.
  EXPECT_EQ(TrimRightWhitespace(u"ab\r"), u"ab\r");
  EXPECT_EQ(TrimWhitespace(u"\n\t k1 \v"), u"k1");
  EXPECT_EQ(TrimWhitespace(u"   "), u"");
}

TEST(FindItemHelpers, ExtraInfoCopies) {
  FILE_EXTRA_INFO_EX ex;
  // The defaults have to be checked before the assignments below overwrite them.
  EXPECT_EQ(ex.rights, 7u);
  EXPECT_EQ(ex.state, -1);
  // Longer than the 259 characters the fixed record keeps, to force a cut.
  ex.resourceKey.assign(300, u'k');
  ex.linkType.assign(600, u'l');
  ex.shareOwnerId = u"owner";
  ex.text4 = u"";
  ex.text5.assign(600, u'f');
  ex.fileStateBits = 0x200000;
  ex.folderShareBits = 64;
  ex.rights = 1;
  // Needs more than 32 bits, so a narrowing copy would show.
  ex.resourceNo = 1ull << 40;
  ex.shareNo = 2;
  ex.number6 = 3;
  ex.number7 = 4;
  ex.state = -7;
  ex.linkShareNo = 5;
  ex.number10 = 6;
  ex.number11 = 7;
  ex.number12 = 8;
  ex.number13 = 9;
  ex.number14 = 10;
  ex.number15 = 11;
  ex.number16 = 12;
  ex.number17 = 13;
  ex.permissionNo = 0xFFFFFFFFFFull;
  FILE_EXTRA_INFO d;
  // A non-zero fill exposes any checked field or terminator the copy fails to write; zeroed memory
  // could hide it.
  std::memset(&d, 0x55, sizeof d);
  EXPECT_EQ(&CopyItemAttributes(d, ex), &d);
  EXPECT_EQ(std::u16string(d.resourceKey), std::u16string(259, u'k'));
  EXPECT_EQ(std::u16string(d.linkType), std::u16string(259, u'l'));  // room for 520, cut at 259
  EXPECT_EQ(std::u16string(d.shareOwnerId), u"owner");
  EXPECT_EQ(d.text4[0], 0);
  EXPECT_EQ(std::u16string(d.text5), std::u16string(511, u'f'));
  EXPECT_EQ(d.fileStateBits, 0x200000u);
  EXPECT_EQ(d.folderShareBits, 64u);
  EXPECT_EQ(d.rights, 1u);
  EXPECT_EQ(d.resourceNo, 1ull << 40);
  EXPECT_EQ(d.shareNo, 2u);
  EXPECT_EQ(d.number6, 3u);
  EXPECT_EQ(d.number7, 4u);
  EXPECT_EQ(d.state, -7);
  EXPECT_EQ(d.linkShareNo, 5u);
  EXPECT_EQ(d.number10 + d.number11 + d.number12 + d.number13, 30u);
  EXPECT_EQ(d.number14, 10u);
  // The weights make swapped fields visible: 11 * 100 + 12 * 10 + 13 = 1233, but exchanging the
  // first two gives 1323.
  EXPECT_EQ(d.number15 * 100 + d.number16 * 10 + d.number17, 1233u);
  EXPECT_EQ(d.permissionNo, 0xFFFFFFFFFFull);

  // Assignment of fixed-width records keeps the cut; a record onto itself is untouched.
  FILE_EXTRA_INFO full;
  std::memset(&full, 0, sizeof full);
  // The copy must stop by count, since looking for the end of this text would run past the array.
  for (auto& c : full.linkType) c = u'x';  // no terminating zero at all
  full.state = 3;
  FILE_EXTRA_INFO e;
  std::memset(&e, 0x55, sizeof e);
  CopyFileExtraInfo(e, full);
  EXPECT_EQ(std::u16string(e.linkType), std::u16string(259, u'x'));
  EXPECT_EQ(e.state, 3);
  // An empty source text still has to overwrite the 0x55 fill with a terminator.
  EXPECT_EQ(e.resourceKey[0], 0);
  CopyFileExtraInfo(d, d);
  EXPECT_EQ(std::u16string(d.resourceKey), std::u16string(259, u'k'));
}

TEST(FindItemHelpers, LogNumbers) {
  CLogRecord r(6, false, 2);
  LogLine::AppendInt(r, -42);
  r.AppendText(u"|");
  LogLine::AppendInt(r, 2147483647);
  r.AppendText(u"|");
  // The largest 64-bit value; treated as signed it would print as -1.
  LogLine::AppendUInt64(r, 18446744073709551615ull);
  EXPECT_EQ(r.m_strText, u"-42|2147483647|18446744073709551615");
  r.m_strText.clear();  // nothing written
}

}  // namespace
