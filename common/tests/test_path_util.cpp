// Path forms and path parts.
#include <gtest/gtest.h>

#include "PathUtil.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/path.h"

namespace {

// Creates the folders of `path` (a Windows path) one by one.
void MakeFolders(const std::u16string& path) {
  // The search starts at index 3, behind "C:\", so the drive root is never created. For
  // "C:\Data\Sub" the passes create "C:\Data" and then "C:\Data\Sub".
  for (size_t pos = path.find(u'\\', 3); ; pos = path.find(u'\\', pos + 1)) {
    std::u16string part = path.substr(0, pos);
    // Existing folders are skipped, because paths made in one test can share their upper folders.
    if (!plat::PathFileExists(part)) {
      ASSERT_TRUE(plat::CreateDirectory(part)) << plat::LastError();
    }
    // The check comes after the creation because the npos pass handles the full path. Going on
    // from npos would wrap pos + 1 to 0 and start over.
    if (pos == std::u16string::npos) break;
  }
}

// A path of exactly `n` characters below C:\long: folders of 100 characters.
std::u16string PathOfLength(size_t n) {
  // Each folder adds 101 characters with its backslash, and the last part takes what remains. For
  // n = 248 the length grows 7, 108, 209, and then a backslash and 38 times 'f' fill it up. n must
  // be at least 8, or the unsigned subtraction wraps.
  std::u16string p = u"C:\\long";
  while (p.size() + 101 < n) p += u"\\" + std::u16string(100, u'd');
  p += u"\\" + std::u16string(n - p.size() - 1, u'f');
  return p;
}

}  // namespace

// Trailing separators of both kinds are removed, also when mixed, but the first character always
// stays: "/" remains "/", and two backslashes become one.
TEST(PathParts, TrimTrailingPathSeparators) {
  struct Case {
    std::u16string in, out;
  } cases[] = {{u"/", u"/"}, {u"\\\\", u"\\"}, {u"C:\\", u"C:"}, {u"a/b//", u"a/b"}, {u"a", u"a"}, {u"", u""},
               {u"a\\/\\", u"a"}};
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingPathSeparators(c.in), c.out);
}

TEST(PathParts, LastComponentAndParents) {
  struct Case {
    // The last component accepts both separators, while each parent function cuts only at its own
    // kind. GetParentPathSlash and GetParentPathBackslash trim trailing separators first and
    // return the trimmed path if there is nothing to cut. GetPathParent does not trim: it cuts at
    // the last backslash, so "C:\x\y\" gives "C:\x\y", and a path without a backslash gives an
    // empty text.
    std::u16string in, last, parent_slash, parent_backslash, parent_part;
  } cases[] = {
      {u"C:\\x\\y\\", u"y", u"C:\\x\\y", u"C:\\x", u"C:\\x\\y"},
      {u"C:\\", u"C:", u"C:", u"C:", u"C:"},
      {u"abc", u"abc", u"abc", u"abc", u""},
      {u"/", u"", u"/", u"/", u""},
      {u"/a", u"a", u"/", u"/a", u""},
      {u"/a/b/", u"b", u"/a", u"/a/b", u""},
      {u"C:\\x\\y", u"y", u"C:\\x\\y", u"C:\\x", u"C:\\x"},
      {u"C:\\x", u"x", u"C:\\x", u"C:", u"C:"},
      {u"\\x", u"x", u"\\x", u"\\", u""},
      {u"x", u"x", u"x", u"x", u""},
      {u"", u"", u"", u"", u""},
      {u"a/b\\c", u"c", u"a", u"a/b", u"a/b"},
  };
  for (const auto& c : cases) {
    // Copying unit by unit into narrow characters is lossless only for ASCII, which all rows are.
    // The Korean path is therefore checked outside the table, in the wide form alone.
    std::string label(c.in.begin(), c.in.end());
    EXPECT_EQ(GetLastPathComponent(c.in), c.last) << label;
    EXPECT_EQ(GetParentPathSlash(c.in), c.parent_slash) << label;
    EXPECT_EQ(GetParentPathBackslash(c.in), c.parent_backslash) << label;
    EXPECT_EQ(GetPathParent(c.in), c.parent_part) << label;
    std::string in8(label);
    EXPECT_EQ(GetLastPathComponentA(in8), std::string(c.last.begin(), c.last.end())) << label;
    EXPECT_EQ(GetParentPathSlashA(in8), std::string(c.parent_slash.begin(), c.parent_slash.end())) << label;
    EXPECT_EQ(GetParentPathBackslashA(in8), std::string(c.parent_backslash.begin(), c.parent_backslash.end())) << label;
  }
  EXPECT_EQ(GetLastPathComponent(u"D:\\\uB0B4 \uB4DC\uB77C\uC774\uBE0C\\\uBB38\uC11C.txt"), u"\uBB38\uC11C.txt");
}

TEST(PathParts, IsSubPath) {
  struct Case {
    std::u16string a, b;
    // 0 means that a lies below b, 2 that they are equal, 1 neither. Case and separators are
    // unified and b is sought with a slash added: "c:/data/" occurs in "c:/data/sub" but not in
    // "c:/database".
    int result;
  } cases[] = {
      {u"C:\\Data\\Sub", u"c:/data", 0},
      {u"C:\\Data", u"c:/DATA", 2},
      {u"C:\\Data", u"C:\\Data\\", 1},  // c:/data// is sought
      {u"C:\\Database", u"C:\\Data", 1},
      {u"D:\\x\\Data\\y", u"Data", 0},  // an occurrence anywhere counts
      {u"C:\\\uB0B4\\\uBB38\uC11C", u"c:\\\uB0B4", 0},
      {u"C:\\ABC\u00C9", u"c:\\abc\u00E9", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubPath(c.a, c.b), c.result) << std::string(c.a.begin(), c.a.end());
}

TEST(PathParts, ServerAndDriveForms) {
  EXPECT_EQ(DrivePathFromServerPath(u'Q', u"/a/b"), u"Q:\\a\\b");
  // Without a slash the text follows the drive letter as it is, with no backslash put in. With
  // one, everything before the first slash is dropped, so "x/a" loses its "x".
  EXPECT_EQ(DrivePathFromServerPath(u'Q', u"abc"), u"Q:abc");
  EXPECT_EQ(DrivePathFromServerPath(u'Q', u"x/a"), u"Q:\\a");
  EXPECT_EQ(SlashPathFromBackslashPath2(u"C:\\a\\b"), u"/a/b");
  EXPECT_EQ(BackslashPathFromSlashPath2(u"/a/b"), u"\\a\\b");
  EXPECT_TRUE(ContainsColon(u"a:b"));
  EXPECT_FALSE(ContainsColon(u"ab"));
  // From the first "/" on; a path without one is taken whole.
  EXPECT_EQ(ServerPathToLocal(u"team/. Group_Root/a/"), u"\\. Group_Root\\a\\");
  EXPECT_EQ(ServerPathToLocal(u"/a/b"), u"\\a\\b");
  EXPECT_EQ(ServerPathToLocal(u"name"), u"name");
  EXPECT_EQ(ServerPathToLocal(u""), u"");
}

TEST(PathForms, StripPathThrough) {
  std::u16string p = u"\\\\?\\C:\\Sync\\. group_root\\Team\\x";
  // The marker is matched without regard to case, and everything up to its end is cut, the
  // extended-length prefix included.
  EXPECT_TRUE(StripPathThrough(u"\\. Group_Root\\", p));
  EXPECT_EQ(p, u"Team\\x");
  p = u"\\\\?\\C:\\a\\\\?\\b";
  // A false result does not mean that p is unchanged: the prefixes are taken out even when the
  // marker is not found.
  EXPECT_FALSE(StripPathThrough(u"zzz", p));
  EXPECT_EQ(p, u"C:\\ab");  // every prefix removed
}

TEST(PathForms, ShortFormThreshold) {
  std::u16string p247 = PathOfLength(247), p248 = PathOfLength(248);
  ASSERT_EQ(p247.size(), 247u);
  ASSERT_EQ(p248.size(), 248u);
  // Only the parent folders of the 247-character path are made; the path itself stays missing. The
  // 248-character one is created in full, as the next step needs an existing path.
  MakeFolders(p247.substr(0, p247.rfind(u'\\')));
  MakeFolders(p248);
  EXPECT_EQ(ToShortPathName(p247), p247);
  // The volume keeps no 8.3 names: the existing long path gets the prefix.
  EXPECT_EQ(ToShortPathName(p248), u"\\\\?\\" + p248);
  // A path that already carries the prefix gets no second one.
  EXPECT_EQ(ToShortPathName(u"\\\\?\\" + p248), u"\\\\?\\" + p248);
  // The file below an existing folder: prefix of the folder plus the rest.
  std::u16string below = p248 + u"\\new.txt";
  EXPECT_EQ(ToShortPathName(below), u"\\\\?\\" + below);
}

TEST(PathForms, OnlyTwoAncestorsAreTested) {
  std::u16string base = PathOfLength(200);
  MakeFolders(base);
  // 200 characters plus 4, 4, 6 and 40 make 254, past the 247 limit, so the unchanged result is
  // not due to a short path.
  std::u16string deep = base + u"\\one\\two\\three" + std::u16string(40, u'x');
  ASSERT_GT(deep.size(), 247u);
  // Only an ancestor three levels up exists: the path comes back unchanged.
  EXPECT_EQ(ToShortPathName(deep), deep);
  // The prefix is taken off and not put back when no tested ancestor exists.
  EXPECT_EQ(ToShortPathName(u"\\\\?\\" + deep), deep);
  std::u16string prefix, rest;
  EXPECT_EQ(SplitExistingPathPrefix(deep, prefix, rest), 1);
  // Cleared so that the checks below can only see what the second call wrote.
  prefix.clear();
  rest.clear();
  std::u16string two = base + u"\\one\\two";
  // Here 0 is success: the base is two levels up and is found. The returned prefix carries the
  // extended-length mark, and the rest keeps its leading backslash.
  EXPECT_EQ(SplitExistingPathPrefix(two, prefix, rest), 0);
  EXPECT_EQ(prefix, u"\\\\?\\" + base);
  EXPECT_EQ(rest, u"\\one\\two");
}

TEST(PathForms, LongNames) {
  MakeFolders(u"C:\\Data\\Sub");
  EXPECT_EQ(ToLongPathName(u"C:\\Data\\Sub\\file.txt"), u"C:\\Data\\Sub\\file.txt");
  EXPECT_EQ(ToLongPathName(u"C:\\Missing\\a\\b\\c"), u"C:\\Missing\\a\\b\\c");
  EXPECT_EQ(GetLongPathNameSimple(u"C:\\Data\\Sub"), u"C:\\Data\\Sub");
  EXPECT_EQ(GetLongPathNameSimple(u"C:\\Nope"), u"C:\\Nope");
  EXPECT_EQ(LongPathLacksPrefix(u"C:\\Data\\Sub", u"C:\\data"), 0);
  EXPECT_EQ(LongPathLacksPrefix(u"C:\\Data\\Sub", u"C:\\Other"), 1);
  // A one-character path gives 0 although it does not begin with the prefix, so 0 alone does not
  // prove a match.
  EXPECT_EQ(LongPathLacksPrefix(u"C", u"C:\\Other"), 0);
  EXPECT_EQ(LongPathLacksPrefix(u"C:\\Data", u"C:"), 0);
}

TEST(PathForms, ExtendedLengthForm) {
  std::u16string out = u"x";
  EXPECT_FALSE(MakeExtendedLengthPath(u"", out));
  EXPECT_EQ(out, u"");
  // False only says that no prefix was added. The output still receives the resolved path, with
  // ".." worked out.
  EXPECT_FALSE(MakeExtendedLengthPath(u"C:\\a\\..\\b", out));
  EXPECT_EQ(out, u"C:\\b");
  std::u16string long_path = PathOfLength(300);
  EXPECT_TRUE(MakeExtendedLengthPath(long_path, out));
  EXPECT_EQ(out, u"\\\\?\\" + long_path);
  // A relative path is measured in its absolute form.
  ASSERT_TRUE(plat::SetCurrentDirectory(u"C:\\"));
  // With "C:\" in front, the 259 characters become 262.
  std::u16string rel(259, u'r');
  EXPECT_TRUE(MakeExtendedLengthPath(rel, out));
  EXPECT_EQ(out, u"\\\\?\\C:\\" + rel);
  EXPECT_EQ(ToShortPathNameLogged(rel), rel);  // the file does not exist: logged, unchanged
  EXPECT_EQ(ToShortPathNameLogged(u"C:\\short"), u"C:\\short");
  MakeFolders(long_path);
  // Even an existing long path comes back without the prefix here, whereas ToShortPathName adds it
  // to the existing 248-character path above.
  EXPECT_EQ(ToShortPathNameLogged(long_path), long_path);
}

TEST(PathForms, IconCacheFlag) {
  EXPECT_EQ(IsIconCacheRefreshed(), 0u);
  SetIconCacheRefreshed();
  EXPECT_EQ(IsIconCacheRefreshed(), 1u);
  // The flag is a DWORD under the product's key in the current user's hive, so it is read back
  // there directly as well.
  EXPECT_EQ(ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"RefreshIconCache", 9), 1u);
}
