// File operations, root lists and root-list caches over the controller,
// against the drive service stand-in.
#include "controller_fixture.h"

#include "FileOperations.h"
#include "RootListCathe.h"
#include "RootLists.h"

namespace ctltest {
namespace {

class FileOperations : public ControllerTest {
 protected:
  std::u16string FolderKey() { return WKey("kim:/Docs"); }
  size_t ListRequests() {
    size_t n = 0;
    for (auto& r : Seen()) n += r.route == "resourceListRequest";
    return n;
  }
  // A list answer of `count` entries with the next cursor `cursor`, for
  // `times` requests. The entries carry no member (they convert with the
  // defaults): the stand-in sends in-memory answers above 64 KiB unreliably.
  Fault Page(int count, const std::string& cursor, int times) {
    std::string entries;
    for (int i = 0; i < count; ++i) entries += i ? ",{}" : "{}";
    Fault f;
    f.route = "resourceListRequest";
    f.count = times;
    f.body = R"({"code":"0","message":"success","result":{"nextCursor":")" + cursor +
             R"(","ownerType":"M","resourceLocation":"11","resources":[)" + entries + "]}}";
    return f;
  }
};

TEST_F(FileOperations, ListingPagesUntilAShortOrEmptyPage) {
  // The second request reaches the stand-in itself: past cursor c2000 the
  // folder has no child, an empty page.
  struct Case {
    int first;
    size_t requests;
  } cases[] = {{1999, 1}, {2000, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->ClearRequests());
    ClearLogs();
    ASSERT_TRUE(server->SetFault(Page(k.first, "c2000", 1)));
    CWebDAVController c;
    std::list<stSERVER_FILE_ITEM> items;
    EXPECT_EQ(CmGetResourceList(&c, items, FolderKey(), u"/Docs"), 0) << c.GetLastErrorInfo().socketError << " " << c.GetLastErrorInfo().httpStatus << " " << Seen().size();
    EXPECT_EQ(ListRequests(), k.requests);
    ASSERT_EQ(items.size(), static_cast<size_t>(k.first));
    EXPECT_EQ(items.front().parentKey, FolderKey());
    EXPECT_EQ(items.front().resourceLocation, 11u);
    EXPECT_EQ(items.front().rootKind, 1u);
    EXPECT_EQ(AllLogs().find("no more item in list") != std::string::npos, k.first == 2000);
  }
}

TEST_F(FileOperations, ARepeatedCursorEndsTheListingAsAFailure) {
  ASSERT_TRUE(server->SetFault(Page(kResourceListLimit, "c2000", -1)));
  CWebDAVController c;
  std::list<stSERVER_FILE_ITEM> items;
  EXPECT_EQ(CmGetResourceList(&c, items, FolderKey(), u"/Docs"), 65);
  EXPECT_EQ(items.size(), 4000u);  // the pages it got stay
  EXPECT_EQ(ListRequests(), 2u);
  EXPECT_EQ(c.GetLastErrorInfo().socketError, -982);
}

TEST_F(FileOperations, LockPropertyAndLinkSettings) {
  CWebDAVController c;
  const std::u16string key = WKey("kim:/Docs/a.txt");
  std::u16string user = u"someone";
  ASSERT_EQ(CmGetLockInfo(&c, key, user, u"/Docs/a.txt"), 0);
  EXPECT_EQ(user, u"");  // replaced, not kept

  stSERVER_FILE_ITEM item;
  int32_t result = -5;
  EXPECT_EQ(CmGetProperty(&c, key, item, u"/Docs/a.txt", &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(item.resourceKey, key);
  EXPECT_EQ(item.isFolder, 0u);
  Fault gone;
  gone.route = "getPropertyRequest";
  gone.status = 404;
  gone.errorForm = "description";
  gone.errorCode = "NOT_FOUND";
  gone.errorText = "gone";
  ASSERT_TRUE(server->SetFault(gone));
  stSERVER_FILE_ITEM kept = item;
  EXPECT_NE(CmGetProperty(&c, key, item, u"/Docs/a.txt", &result), 0);
  EXPECT_NE(result, 0);
  EXPECT_EQ(item.resourceKey, kept.resourceKey);

  stLINK_CONFIG link;
  EXPECT_EQ(CmGetMessageFolderDomainShareLinkConfig(nullptr, u"@1001", u"", &link), 87);
  EXPECT_EQ(CmGetDomainLinkConfig(nullptr, &link), 87);
  EXPECT_EQ(CmGetMessageFolderDomainShareLinkConfig(&c, u"@1001", u"", &link), 0);
  EXPECT_TRUE(link.useOfficeLink);
  EXPECT_FALSE(link.useShareLink);
  EXPECT_EQ(link.maxLinkExpiredDays, 7);  // 30 on the server
  EXPECT_EQ(CmGetDomainLinkConfig(&c, nullptr), 0);
}

TEST_F(FileOperations, GroupListWithoutSynchronisedGroupsIsOneRequest) {
  CWebDAVController c;
  std::vector<stGROUP_ROOT_INFO> roots;
  ASSERT_EQ(GetOlbrixList(&c, 1, roots), 0);
  size_t lists = 0;
  for (auto& r : Seen()) lists += r.route == "messageFolderGetListRequest";
  EXPECT_EQ(lists, 1u);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].driveId, u"@1001");
  EXPECT_EQ(roots[0].groupNo, 1001u);
  EXPECT_EQ(roots[0].resourceLocation, 21u);
}

TEST(RootListCaches, NamesMatchUpToASeparatorAndEmptyNamesNever) {
  ResetRootListCatheRegistryForTest();
  RootListCatheRegistry& r = GetRootListCatheRegistry();
  stGROUP_ROOT_INFO empty, team, team2;
  team.name = u"Team";
  team.resourceLocation = 5;
  team2.name = u"Team2";
  team2.resourceLocation = 6;
  team2.isCloudStorage = 1;
  GroupRootCathe(r).SetEntries({empty, team, team2});
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team2\\a.txt"), 6);
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team\\a.txt"), 5);
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team"), 5);
  EXPECT_EQ(GetRootStorageType(r, u"c:\\sync\\olbrix drive - group\\team2\\x"), 1);  // the old form
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\docs\\a.txt"), 0);  // no marker
  EXPECT_EQ(GetRootStorageType(r, u"c:\\sync\\docs\\a.txt"), -1);
  EXPECT_TRUE(r.caches[2]->HasName(u"GroupRootListCathe"));
  EXPECT_FALSE(r.caches[2]->HasName(u"grouprootlistcathe"));
  ResetRootListCatheRegistryForTest();
}

}  // namespace
}  // namespace ctltest
