// The local find iterator over real folders, the item helpers around it
// and the placeholder query while the provider is absent.
#include <gtest/gtest.h>

#include <algorithm>

#include "FindFile.h"
#include "plat/errors.h"
#include "syncctrl_support.h"
#include "log_test_support.h"

using namespace synctest;

namespace {

class LocalFind : public logtest::LogTest {};

TEST_F(LocalFind, ListsARealFolderAndReportsPlatformErrors) {
  Put(u"C:\\walk\\a.txt", "a");
  Put(u"C:\\walk\\b+c.txt", "bc");
  Put(u"C:\\walk\\sub\\d.txt", "d");
  FIND_FILE_OPTION local;
  SYNC_FIND_DATA r;
  HVOFindHandle h = HVOFindFirstFile(u"C:\\walk\\*", r, local);
  ASSERT_NE(h, kInvalidFindHandle);
  std::vector<std::u16string> names{r.findData.file_name};
  while (HVOFindNextFile(h, r)) names.push_back(r.findData.file_name);
  EXPECT_EQ(plat::LastError(), 18u);
  EXPECT_TRUE(HVOFindClose(h));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a.txt", u"b+c.txt", u"sub"}));

  plat::SetLastError(0);
  EXPECT_EQ(HVOFindFirstFile(u"C:\\missing\\*", r, local), kInvalidFindHandle);
  EXPECT_EQ(plat::LastError(), 3u);
  EXPECT_EQ(HVOFindFirstFile(u"C:\\walk\\none.txt", r, local), kInvalidFindHandle);
  EXPECT_EQ(plat::LastError(), 2u);

  EXPECT_TRUE(HVOIsFilePresent(u"C:\\walk\\a.txt", local));
  EXPECT_FALSE(HVOIsFilePresent(u"C:\\walk\\sub", local));
  EXPECT_FALSE(HVOIsFilePresent(u"C:\\walk\\gone.txt", local));

  // Only the local and the server kinds open anything.
  for (int32_t kind : {1, 3, -1}) {
    FIND_FILE_OPTION other;
    other.kind = kind;
    plat::SetLastError(0);
    EXPECT_EQ(HVOFindFirstFile(u"C:\\walk\\*", r, other), kInvalidFindHandle) << kind;
    EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter) << kind;
  }

  // No provider library installed: the extra information stays at its defaults.
  SYNC_FIND_DATA q;
  HVOGetLocalFileAttributes(u"C:\\walk\\a.txt", q);
  EXPECT_EQ(q.extraInfo.rights, 7u);
  EXPECT_EQ(q.extraInfo.state, -1);
  EXPECT_EQ(q.extraInfo.resourceKey[0], 0);
}

}  // namespace
