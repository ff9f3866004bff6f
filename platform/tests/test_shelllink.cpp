// Shell links: what is saved is read back whole (texts outside the ASCII
// range, a negative icon index), a save replaces the file of that name, and
// files that are not links of the format are refused, never half read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plat/errors.h"
#include "plat/path.h"
#include "plat/shelllink.h"
#include "testing/machine_fixture.h"

namespace plat::shell {
namespace {

TEST(ShellLink, SavedLinksReadBackAndReplaceTheFileOfTheirName) {
  const std::u16string links = KnownFolderPath(KnownFolder::kLinks);
  const std::u16string path = links + u"\\Quenbox \u00e9\u4e2d.lnk";
  ShellLink link{u"C:\\Users\\kim\\Quenbox \u4e2d", u"Drive \u00e9", u"C:\\Program Files\\Quenbox\\QBXRes949.dll",
                 -711};
  ASSERT_TRUE(SaveShellLink(path, link));
  ShellLink read;
  ASSERT_TRUE(LoadShellLink(path, &read));
  EXPECT_EQ(read.target, link.target);
  EXPECT_EQ(read.description, link.description);
  EXPECT_EQ(read.iconPath, link.iconPath);
  EXPECT_EQ(read.iconIndex, -711);

  ASSERT_TRUE(SaveShellLink(path, ShellLink{u"D:\\Other", u"", u"", 4}));
  ASSERT_TRUE(LoadShellLink(path, &read));
  EXPECT_EQ(read.target, u"D:\\Other");
  EXPECT_EQ(read.description, u"");
  EXPECT_EQ(read.iconIndex, 4);
  // Nothing but the link is left in the folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(HostPathOf(links))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A folder that does not exist: refused, nothing made.
  EXPECT_FALSE(SaveShellLink(u"C:\\No\\Such\\Folder\\x.lnk", link));
  EXPECT_NE(LastError(), err::kSuccess);
}

TEST(ShellLink, FilesThatAreNotLinksAreRefused) {
  const std::u16string path = KnownFolderPath(KnownFolder::kLinks) + u"\\bad.lnk";
  ASSERT_TRUE(SaveShellLink(path, ShellLink{u"C:\\T", u"d", u"i", 1}));
  std::string good;
  {
    std::ifstream in(HostPathOf(path), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"other magic", "XBXLNK1\n" + good.substr(8)},
      {"cut in the last value", good.substr(0, good.size() - 1)},
      {"cut in a text", good.substr(0, 14)},
      {"bytes after the end", good + "x"},
      {"a count beyond the file", std::string("QBXLNK1\n\xff\xff\x00\x00", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(HostPathOf(path), std::ios::binary | std::ios::trunc) << c.bytes;
    ShellLink read{u"kept", u"", u"", 9};
    EXPECT_FALSE(LoadShellLink(path, &read));
    EXPECT_EQ(LastError(), err::kInvalidData);
    EXPECT_EQ(read.target, u"kept");  // untouched
  }
  std::filesystem::remove(HostPathOf(path));
  EXPECT_FALSE(LoadShellLink(path, nullptr));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

}  // namespace
}  // namespace plat::shell
