// File operations, root lists and root-list caches over the controller,
// against the drive service stand-in.
#include "controller_fixture.h"

#include "AppServices.h"
#include "FileOperations.h"
#include "HandlerImps.h"
#include "PlistConfig.h"
#include "RootListCathe.h"
#include "plat/wcase.h"
#include "RootLists.h"
#include "plat/ini.h"
#include "plat/window.h"
#include "testing/window_owner_process.h"
#include "webdavlib_testing.h"

namespace ctltest {
namespace {

// Drives file operations and root lists through a controller and judges them by their results, the
// logs and the number of requests per route that the server saw. The base fixture supplies a list
// answer of chosen length and a request counter. SyncGroups adds rows of synchronised folders,
// which decide whether a group list needs a second request. RootCaches adds the setting, registry
// values and shared-root list that feed the caches. The caches live in one process-wide registry
// that reads some values only once, so tests write those values first, then reset the registry,
// then query it.
class FileOperations : public ControllerTest {
 protected:
  std::u16string FolderKey() { return WKey("kim:/Docs"); }
  // Counts what the server has seen since the last ClearRequests, so a test that compares exact
  // numbers has to clear first.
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
    // The comma goes before each entry but the first: a count of 3 gives {},{},{} and 0 gives an
    // empty array.
    for (int i = 0; i < count; ++i) entries += i ? ",{}" : "{}";
    Fault f;
    f.route = "resourceListRequest";
    f.count = times;
    // Location and owner type stand beside the entries, not in them, so the values that the
    // listing test finds in an item come from this outer part.
    f.body = R"({"code":"0","message":"success","result":{"nextCursor":")" + cursor +
             R"(","ownerType":"M","resourceLocation":"11","resources":[)" + entries + "]}}";
    return f;
  }
};

// A page of 1999 ends the listing although it names a next cursor; a page of 2000 is full and
// makes the controller ask again. The page's length, not the presence of a cursor, decides whether
// to go on.
TEST_F(FileOperations, ListingPagesUntilAShortOrEmptyPage) {
  // The second request reaches the stand-in itself: past cursor c2000 the
  // folder has no child, an empty page.
  struct Case {
    int first;
    size_t requests;
  } cases[] = {{1999, 1}, {2000, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    // Faults, requests and logs are cleared for each case, as the counts and the log search below
    // would otherwise include the case before.
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->ClearRequests());
    ClearLogs();
    ASSERT_TRUE(server->SetFault(Page(k.first, "c2000", 1)));
    CWebDAVController c;
    std::list<stSERVER_FILE_ITEM> items;
    EXPECT_EQ(CmGetResourceList(&c, items, FolderKey(), u"/Docs"), 0) << c.GetLastErrorInfo().socketError << " " << c.GetLastErrorInfo().httpStatus << " " << Seen().size();
    EXPECT_EQ(ListRequests(), k.requests);
    ASSERT_EQ(items.size(), static_cast<size_t>(k.first));
    // The entries are empty objects, so the parent key can only come from the key passed to the
    // call.
    EXPECT_EQ(items.front().parentKey, FolderKey());
    EXPECT_EQ(items.front().resourceLocation, 11u);
    EXPECT_EQ(items.front().rootKind, 1u);
    // The log line belongs to the empty second page; a short first page ends the listing without
    // it.
    EXPECT_EQ(AllLogs().find("no more item in list") != std::string::npos, k.first == 2000);
  }
}

// A full page whose cursor doesn't move would keep the listing asking without end. The loop stops
// at the second answer, returns 65 and records -982 as the socket error, so a caller can tell the
// partial list from a complete one.
TEST_F(FileOperations, ARepeatedCursorEndsTheListingAsAFailure) {
  ASSERT_TRUE(server->SetFault(Page(kResourceListLimit, "c2000", -1)));
  CWebDAVController c;
  std::list<stSERVER_FILE_ITEM> items;
  EXPECT_EQ(CmGetResourceList(&c, items, FolderKey(), u"/Docs"), 65);
  // The first page stays; the second, which names its own cursor again,
  // repeats it and is not taken.
  EXPECT_EQ(items.size(), static_cast<size_t>(kResourceListLimit));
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
  // A start of -5 shows that a successful call writes the result.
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
  // Copied before the failing call to show that an error leaves the caller's item with its earlier
  // key, while the result does change.
  stSERVER_FILE_ITEM kept = item;
  EXPECT_NE(CmGetProperty(&c, key, item, u"/Docs/a.txt", &result), 0);
  EXPECT_NE(result, 0);
  EXPECT_EQ(item.resourceKey, kept.resourceKey);

  stLINK_CONFIG link;
  // A null controller is turned away with 87 before anything is asked. A null output together with
  // a valid controller is accepted and returns 0, as the last check shows.
  EXPECT_EQ(CmGetMessageFolderDomainShareLinkConfig(nullptr, u"@1001", u"", &link), 87);
  EXPECT_EQ(CmGetDomainLinkConfig(nullptr, &link), 87);
  EXPECT_EQ(CmGetMessageFolderDomainShareLinkConfig(&c, u"@1001", u"", &link), 0);
  EXPECT_TRUE(link.useOfficeLink);
  EXPECT_FALSE(link.useShareLink);
  EXPECT_EQ(link.maxLinkExpiredDays, 7);  // 30 on the server
  EXPECT_EQ(CmGetDomainLinkConfig(&c, nullptr), 0);
}

// With no synchronised group folders there is nothing to compare the first answer with, so the
// list is not asked for again. The group number is read from the drive id: "@1001" gives 1001.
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

// Entries are set by hand, so these lookups need no server. The paths are already in lower case
// while the names keep their capitals, which makes the lookup responsible for folding the names.
TEST(RootListCaches, NamesMatchUpToASeparatorAndEmptyNamesNever) {
  ResetRootListCatheRegistryForTest();
  RootListCatheRegistry& r = GetRootListCatheRegistry();
  // The empty entry goes in first: an empty name is a prefix of any path and would win over the
  // real roots if it could match.
  stGROUP_ROOT_INFO empty, team, team2;
  team.name = u"Team";
  team.resourceLocation = 5;
  team2.name = u"Team2";
  team2.resourceLocation = 6;
  team2.isCloudStorage = 1;
  GroupRootCathe(r).SetEntries({empty, team, team2});
  // Team stands before Team2 and "team" is a prefix of "team2". The match is refused because the
  // next character is "2" and not a separator, so the answer is 6 and not 5.
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team2\\a.txt"), 6);
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team\\a.txt"), 5);
  // The end of the path closes a name as well as a separator does.
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\team"), 5);
  EXPECT_EQ(GetRootStorageType(r, u"c:\\sync\\olbrix drive - group\\team2\\x"), 1);  // the old form
  EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\docs\\a.txt"), 0);  // no marker
  // No match is -1 for the storage type because 0 is a real answer, a root that is not on cloud
  // storage. For the location, no match is 0.
  EXPECT_EQ(GetRootStorageType(r, u"c:\\sync\\docs\\a.txt"), -1);
  EXPECT_TRUE(r.caches[2]->HasName(u"GroupRootListCathe"));
  EXPECT_FALSE(r.caches[2]->HasName(u"grouprootlistcathe"));
  // Names beyond ASCII fold as the paths do.
  stGROUP_ROOT_INFO equipe, project;
  equipe.name = u"\u00C9quipe";  // "Équipe"
  equipe.resourceLocation = 23;
  project.name = u"\u041F\u0440\u043E\u0435\u043A\u0442";  // "Проект"
  project.resourceLocation = 24;
  // SetEntries replaces the earlier list. Both names have letters outside ASCII, so folding only A
  // to Z would leave them unequal to the lower-case paths.
  GroupRootCathe(r).SetEntries({equipe, project});
  for (const auto& [name, want] : {std::pair{equipe.name, 23}, std::pair{project.name, 24}})
    EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. group_root\\" + plat::ToLower(name) + u"\\a.txt"), want);
  // The registry outlives the test, so the entries are dropped before another test queries it.
  ResetRootListCatheRegistryForTest();
}


// Only mode 1 asks to overwrite. Mode 2 fails for a.txt and succeeds for new.bin with the same
// query, so the refusal comes from the existing file and not from the mode.
TEST_F(FileOperations, ParallelCheckSendsOverwriteOnlyForModeOne) {
  // a.txt exists in /Docs: only "overwrite" lets the server hand out parts.
  struct Case {
    int32_t mode;
    std::u16string name;
    const char* query;
    bool ok;
  } cases[] = {{1, u"a.txt", "writeMode=overwrite", true},
               {2, u"a.txt", "writeMode=none", false},
               {0, u"a.txt", "writeMode=none", false},
               {2, u"new.bin", "writeMode=none", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    ASSERT_TRUE(server->ClearRequests());
    CWebDAVController c;
    const FILETIME_VALUE modified = 133000000000000000ull;
    stPARALLEL_UPLOAD_INFO info;
    // A preset key tells a failed check, which must leave it, from a successful one, which must
    // replace it.
    info.parallelKey = u"kept";
    // Four parts for 100 bytes give 25 bytes each, starting at 0, 25, 50 and 75.
    const int32_t rc = CmCheckParallelUpload(&c, u"C:\\Sync\\Docs\\" + k.name, &modified, k.mode, 4, 100,
                                             FolderKey(), &info);
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, "cmdCheckParallelUpload");
    EXPECT_NE(seen[0].query.find(k.query), std::string::npos) << seen[0].query;
    if (!k.ok) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(info.parallelKey, u"kept");  // touched only on success
      EXPECT_TRUE(info.parts.empty());
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(info.parallelKey.empty());
    EXPECT_NE(info.parallelKey, u"kept");
    EXPECT_EQ(info.serverAddress, u"127.0.0.1");
    ASSERT_EQ(info.parts.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(info.parts[i].instanceId, i);
      EXPECT_EQ(info.parts[i].startOffset, 25 * i);
      EXPECT_EQ(info.parts[i].sizeToWrite, 25);
    }
  }
}

TEST_F(FileOperations, AnAccessRestrictedRestAnswerIsPostedToTheMainWindowOfAnotherProcess) {
  // The window has to exist before the request is sent, since the restriction is posted to it
  // while the answer is handled.
  plat::testing::WindowOwnerProcess mainWindow;
  ASSERT_GT(mainWindow.hwnd, 0);
  ASSERT_TRUE(server->SetRestriction("kim", "10.1.2.3", "description"));
  CWebDAVController c;
  stSERVER_FILE_ITEM item;
  EXPECT_NE(CmGetProperty(&c, WKey("kim:/Docs/a.txt"), item, u"/Docs/a.txt"), 0);
  // Server restriction and saved address are both cleared here, as either would outlast the
  // request that caused it.
  ASSERT_TRUE(server->SetRestriction("kim", ""));
  SaveRestrictIp(u"");
  // A marker after it: posts arrive in order, so the restriction came first
  // and only once.
  ASSERT_TRUE(plat::win::PostMessage(mainWindow.hwnd, plat::win::kWmApp + 7, 0, 0));
  EXPECT_EQ(mainWindow.NextLine(10000), "msg 3125 0 1");
  // The application message range starts at 32768, so the marker posted as that base plus 7
  // arrives as 32775. A second restriction message would show up in its place.
  EXPECT_EQ(mainWindow.NextLine(10000), "msg 32775 0 0");
}

// The synchronised folders of the process's open database.
class SyncGroups : public FileOperations {
 protected:
  // The base fixture is set up first, then the database is opened if the process has none open.
  // Rows are cleared here as well as at the end, so a test starts without synchronised folders.
  void SetUp() override {
    FileOperations::SetUp();
    OpenAccountDatabaseUnlessOpen(db);
    ASSERT_TRUE(db.IsOpen());
    Clear();
  }
  void TearDown() override {
    Clear();
    FileOperations::TearDown();
  }
  void Add(const std::u16string& serverPath) {
    // The number of rows added so far makes each local path different: g0, g1 and so on. Clear
    // empties the list together with the rows, so numbering starts again at g0.
    const std::u16string local = u"C:\\Sync\\g" + Utf8ToWide(std::to_string(locals.size()));
    ASSERT_EQ(db.AddLocalSyncConfig(local.c_str(), serverPath.c_str(), u"", 1), 0);
    locals.push_back(local);
  }
  // Deletes the rows the database reports, not only those listed in locals, so rows added in
  // another way go too.
  void Clear() {
    std::vector<stSYNC_SETTING_FILTER> rows;
    db.GetSyncLocalConfigList(rows);
    for (const auto& r : rows) db.DeleteLocalSyncConfig(r.localpath);
    locals.clear();
  }
  // Overwrites the query at each match, which leaves the last request's; without a match the
  // caller's string stays as it was.
  size_t GroupListRequests(std::string* lastQuery = nullptr) {
    size_t n = 0;
    for (auto& r : Seen())
      if (r.route == "messageFolderGetListRequest") {
        ++n;
        if (lastQuery) *lastQuery = r.query;
      }
    return n;
  }
  CSyncLogInfo db;
  std::vector<std::u16string> locals;
};

TEST_F(SyncGroups, GroupIdsComeFromTheFirstComponentUnderTheGroupRoot) {
  for (const char16_t* path : {u"/. Group_Root",                 // the root alone
                               u"/. Group_Root/",                // an empty component
                               u"/. Group_Root/Team",            // no at sign
                               u"/. Group_Root/Team@123/Sub@9",  // the first component only
                               u"/. Group_Root/A@1@77",          // two at signs: from the last
                               u"/Docs/. Group_Root/X@5",        // not at the start
                               u"/. group_root/Y@6",             // the case differs
                               u"/. Group_Root/Z@"})             // a bare at sign
    Add(path);
  // The preset id shows that results are appended to the caller's list and do not replace it.
  std::vector<std::u16string> ids{u"@kept"};
  ASSERT_TRUE(GetSyncGroupIds(ids));
  // Three of the eight paths give an id, in the order the rows were added. "A@1@77" gives "@77"
  // because the search starts from the last at sign, and "Z@" gives a bare "@" with no number.
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"@kept", u"@123", u"@77", u"@"}));
  // A path outside the group root gives no id but is still logged.
  EXPECT_NE(AllLogs().find("GetSyncGroupId:/Docs/. Group_Root/X@5"), std::string::npos);
}

// A hidden drive is missing from the first list. When a synchronised folder refers to its id, a
// second request asks for that id and its answer is added behind the first one's.
TEST_F(SyncGroups, ASynchronisedHiddenDriveIsAskedForByIdAndPlacedLast) {
  ASSERT_TRUE(server->Seed(R"JSON({"drives": [
      {"kind": "group", "name": "Quiet", "collaboDriveId": "@77", "type": "GROUP", "location": 22, "hidden": true,
       "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "q.txt", "content": "q"}]}]})JSON"));
  struct Case {
    const char* name;
    std::vector<std::u16string> synced;
    size_t requests;
    std::vector<std::u16string> drives;
  } cases[] = {
      {"every synchronised drive listed", {u"/. Group_Root/Team@1001"}, 1, {u"@1001"}},
      {"a hidden one synchronised", {u"/. Group_Root/Quiet@77/Sub", u"/. Group_Root/Team@1001"}, 2,
       {u"@1001", u"@77"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Rows of the previous case would otherwise count as synchronised and could cause a second
    // request.
    Clear();
    for (const auto& p : k.synced) Add(p);
    ASSERT_TRUE(server->ClearRequests());
    ClearLogs();
    CWebDAVController c;
    std::vector<stGROUP_ROOT_INFO> roots;
    ASSERT_EQ(GetOlbrixList(&c, 1, roots), 0);
    std::string query;
    EXPECT_EQ(GroupListRequests(&query), k.requests);
    std::vector<std::u16string> got;
    for (const auto& r : roots) got.push_back(r.driveId);
    // Quiet's row was added before Team's, yet @77 comes last, so the order follows the requests
    // and not the rows.
    EXPECT_EQ(got, k.drives);
    const std::string logs = AllLogs();
    const bool hidden = k.requests == 2;
    EXPECT_EQ(logs.find("need continue sync message folders:") != std::string::npos, hidden);
    if (!hidden) continue;
    EXPECT_NE(query.find("77"), std::string::npos) << query;  // the second request names the id
    EXPECT_NE(logs.find("need continue sync message folders:@77;"), std::string::npos);
    EXPECT_NE(logs.find("confirm need continue sync message folders:@77;"), std::string::npos);
    EXPECT_EQ(roots.back().groupNo, 77u);
    EXPECT_EQ(roots.back().resourceLocation, 22u);
  }
}

TEST(RootConversions, GroupNumberDriveKindAndStorageText) {
  // An id yields a number only with a leading at sign and a short run of digits: "@1234567" gives
  // 1234567, while the nine-character "@12345678" gives 0. An unusable id or an unknown type still
  // converts, with 0 in that field. The storage text must match to its end, so "cloud " with a
  // trailing space is not cloud.
  struct Case {
    std::u16string id, type, storage;
    uint32_t groupNo, driveKind, cloud;
  } cases[] = {
      {u"@1234567", u"G", u"cloud", 1234567, 2, 1},
      {u"@12345678", u"g", u"Cloud", 0, 2, 1},  // nine characters; the case of the storage text is ignored
      {u"@abc", u"message", u"CLOUD", 0, 5, 1},
      {u"@", u"MESSAGE", u"tpfs", 0, 5, 0},
      {u"1001", u"X", u"", 0, 0, 0},
      {u"@42", u"M", u"cloud ", 42, 0, 0},
      {u"@7", u"O", u"", 7, 1, 0},
      {u"@8", u"d", u"", 8, 3, 0},
      {u"@9", u"E", u"", 9, 4, 0},
      {u"@10", u"", u"", 10, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(WideToUtf8(k.id + u" " + k.type + u" " + k.storage));
    stGROUP_DRIVE_INFO d;
    d.id = k.id;
    d.folderKind = k.type;
    d.storage = k.storage;
    stGROUP_ROOT_INFO out;
    // The preset 99 shows that an id without a usable number writes 0 instead of leaving the old
    // value.
    out.groupNo = 99;
    GroupDriveToRootInfo(out, d);
    EXPECT_EQ(out.groupNo, k.groupNo);
    EXPECT_EQ(out.driveKind, k.driveKind);
    EXPECT_EQ(out.isCloudStorage, k.cloud);
  }
  // A shared root compares the storage text exactly; ownership 0 reads as 1.
  struct Shared {
    std::u16string storage;
    uint32_t ownership, cloud, rights;
  } shared[] = {{u"cloud", 7, 1, 7}, {u"Cloud", 0, 0, 1}, {u"", 1, 0, 1}};
  for (const auto& k : shared) {
    SCOPED_TRACE(WideToUtf8(k.storage));
    stSERVER_FOLDER_ITEM e;
    e.storage = k.storage;
    e.ownership = k.ownership;
    SharingOwnerFolderInfo out;
    SharedItemToRootInfo(out, e);
    EXPECT_EQ(out.isCloudStorage, k.cloud);
    EXPECT_EQ(out.rights, k.rights);
  }
}

// The caches over the registry values, the plist.ini setting and the
// stand-in's shared-root list.
class RootCaches : public FileOperations {
 protected:
  // The setting is removed before the registry is reset, so the next registry can't pick up a
  // value left by this test.
  void TearDown() override {
    SetTpfsSetting(nullptr);
    ResetRootListCatheRegistryForTest();
    FileOperations::TearDown();
  }
  static void SetTpfsSetting(const char16_t* text) {
    // A null text removes the key, which is how the "absent" case is made.
    plat::WritePrivateProfileString(u"NetworkConfig", u"AlwaysUseStorageTPFS", text, GetPlistPath().c_str());
  }
  size_t SharedListRequests() {
    size_t n = 0;
    for (auto& r : Seen()) n += r.route == "cmdShareTakerGetFolderList";
    return n;
  }
};

TEST_F(RootCaches, OnlyTheExactTextTrueForcesTheInHouseStorageAndItIsReadOnce) {
  const std::u16string group = u"c:\\sync\\. group_root\\team\\a.txt";
  const std::u16string none = u"c:\\sync\\docs\\a.txt";
  struct Case {
    const char16_t* text;
    int32_t type;
  } cases[] = {{u"true", 0}, {u"True", 1}, {u"TRUE", 1}, {u"1", 1}, {nullptr, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text ? WideToUtf8(k.text) : "absent");
    // The setting has to be written before the reset, because a registry keeps the first value it
    // reads. The entry is marked as cloud storage, so a type of 0 below can only come from the
    // forced setting.
    SetTpfsSetting(k.text);
    ResetRootListCatheRegistryForTest();
    RootListCatheRegistry& r = GetRootListCatheRegistry();
    stGROUP_ROOT_INFO team;
    team.name = u"Team";
    team.resourceLocation = 21;
    team.isCloudStorage = 1;
    GroupRootCathe(r).SetEntries({team});
    EXPECT_EQ(GetRootStorageType(r, group), k.type);
    // The forced storage type does not reach a path outside the roots, which keeps its -1.
    EXPECT_EQ(GetRootStorageType(r, none), -1);
    EXPECT_EQ(GetRootResourceLocation(r, group), 21);  // locations are never forced
    // Changed while the process runs: the first reading stays.
    SetTpfsSetting(k.type == 0 ? u"false" : u"true");
    EXPECT_EQ(GetRootStorageType(r, group), k.type);
  }
  EXPECT_TRUE(Served().empty());
}

TEST_F(RootCaches, PersonalRootAnswersTheRegistryValuesReadOnce) {
  const std::u16string account = GetAccountKeyPath(u"kim");
  // Location texts outside the signed 32-bit range read as 0 and do not wrap: 4294967307 is 2^32 +
  // 11 but does not become 11. 2147483647 is the largest value accepted, and one more gives 0.
  struct Case {
    const char16_t* location;
    int storageType;  // -1: no value
    int32_t wantLocation, wantType;
  } cases[] = {{u"11", 1, 11, 1},        {u"-5", 0, -5, 0},          {u"", -1, 0, 0},
               {u"abc", 2, 0, 2},        {u"4294967307", 1, 0, 1},   {u"2147483647", 1, 2147483647, 1},
               {u"2147483648", 1, 0, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(WideToUtf8(k.location));
    SetResourceLocation(k.location);
    // For a case without a storage type the outcome of the write is ignored, since there may be no
    // value to remove.
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, account, u"StorageType",
                                   static_cast<uint32_t>(k.storageType < 0 ? 0 : k.storageType), 1,
                                   k.storageType < 0, plat::reg::kAllAccess) ||
                k.storageType < 0);
    // Comes after both values are written, as the personal root reads them once and then keeps
    // them.
    ResetRootListCatheRegistryForTest();
    RootListCatheRegistry& r = GetRootListCatheRegistry();
    // The third path runs on after the marker without a separator and is still answered, so this
    // marker is matched as a plain prefix, unlike the names of group roots.
    for (const char16_t* path : {u"c:\\sync\\. personal_root\\docs\\a.txt", u"c:\\sync\\. personal_folder",
                                 u"d:\\x\\. personal_rootless"}) {
      SCOPED_TRACE(WideToUtf8(path));
      EXPECT_EQ(GetRootResourceLocation(r, path), k.wantLocation);
      EXPECT_EQ(GetRootStorageType(r, path), k.wantType);
    }
    SetResourceLocation(u"77");  // read once: a later change is not seen
    EXPECT_EQ(GetRootResourceLocation(r, u"c:\\sync\\. personal_root\\a"), k.wantLocation);
  }
  WriteRegistryDword(plat::reg::kCurrentUser, account, u"StorageType", 0, 1, true, plat::reg::kAllAccess);
  SetResourceLocation(u"11");
  EXPECT_TRUE(Served().empty());  // no server call for the personal root
}

TEST_F(RootCaches, ASharedRootTheServerNoLongerListsIsAskedForAtEveryQuery) {
  // The server lists one shared root, "Proj", at location 31 on cloud storage.
  Fault list;
  list.route = "cmdShareTakerGetFolderList";
  list.body = R"({"code":"0","message":"success","result":{"totalCount":1,"list":[{"resourceType":"folder",
      "resourceKey":"P1","resourceNo":9,"resourcePath":"/Proj","resourceLocation":31,"storage":"cloud",
      "memberShare":{"shareNo":501,"ownership":"R","ownerId":"lee"}}]}})";
  ASSERT_TRUE(server->SetFault(list));
  ASSERT_TRUE(server->ClearRequests());
  RootListCatheRegistry& r = GetRootListCatheRegistry();
  const std::u16string listed = u"c:\\sync\\. shared_folder\\proj\\p.txt";
  const std::u16string gone = u"c:\\sync\\. shared_folder\\gone\\x.txt";
  EXPECT_EQ(GetRootResourceLocation(r, listed), 31);  // an empty cache fills itself
  EXPECT_EQ(SharedListRequests(), 1u);
  EXPECT_EQ(GetRootStorageType(r, listed), 1);
  EXPECT_EQ(SharedListRequests(), 1u);  // a hit costs no request
  // The location and the storage query each miss and each refill the list, two requests a round:
  // the count goes 1, 3, 5, 7. A missing root is not remembered.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(GetRootResourceLocation(r, gone), 0);
    EXPECT_EQ(GetRootStorageType(r, gone), -1);
    EXPECT_EQ(SharedListRequests(), 1u + 2 * i);
  }
  // The refills kept the listed root.
  EXPECT_EQ(GetRootResourceLocation(r, listed), 31);
  EXPECT_EQ(SharedListRequests(), 7u);
  // After the shared cache gives no answer the personal one is still asked.
  EXPECT_EQ(GetRootResourceLocation(r, gone + u"\\. personal_root"), 11);
  EXPECT_EQ(SharedListRequests(), 8u);
}

}  // namespace
}  // namespace ctltest
