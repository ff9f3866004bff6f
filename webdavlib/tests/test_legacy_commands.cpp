// The legacy commands: URLs, locations, hosts and the request text they write.
#include <gtest/gtest.h>

#include <cstring>

#include "ClientIdentity.h"
#include "DBManager.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "HttpCommandGenerator.h"
#include "LegacyServices.h"
#include "RootListCathe.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "WdHttpCommands.h"
#include "WdSocketCommands.h"
#include "webdavlib_testing.h"
#include "WebDAVProtocol.h"

namespace {

// MakeUrl has to run before MakePath here, and its zero return is turned into a marker text, so a
// command that refuses its parameters shows up as a plain mismatch in the comparison.
std::string PathOf(HttpCommandGenerator& c) {
  if (c.MakeUrl() == 0) return "<no url>";
  return c.MakePath();
}

TEST(LegacyCommandBase, NamesAndHostGroups) {
  EXPECT_EQ(std::u16string(GetCommandName(18)), u"cmdUpload");
  EXPECT_EQ(std::u16string(GetCommandName(411)), u"cmdMqttDoKickout");
  EXPECT_EQ(std::u16string(GetCommandName(39)), u"cmdShareRootpahtlen");
  EXPECT_EQ(std::u16string(GetCommandName(460)), u"Unknown");
  EXPECT_EQ(std::u16string(GetCommandName(-1)), u"Unknown");

  SetStorageHostName(u"storage.test");
  ResetRootListCatheRegistryForTest();
  int32_t kind = 0;
  WdGetDiskSpace api(kind);
  WdAclCheck acl("");
  stKICKOUT_SESSION_PARAM kick;
  WdKickoutSession storage(&kick);
  EXPECT_EQ(api.GetHost(), GetLegacyApiHost());
  EXPECT_EQ(acl.GetHost(), GetAccessControlHost());
  EXPECT_NE(acl.GetHost(), api.GetHost());
  EXPECT_EQ(storage.GetHost(), u"storage.test");
  // The host group follows no number range: 405 belongs to storage while 404 and 410 do not, and
  // 76 does not although 77 does. A new command number therefore needs its own decision.
  for (int t : {12, 13, 14, 16, 17, 18, 19, 29, 52, 77, 301, 302, 303, 405}) EXPECT_TRUE(IsStorageHostType(t)) << t;
  for (int t : {4, 8, 36, 50, 76, 400, 404, 410, 411, 460}) EXPECT_FALSE(IsStorageHostType(t)) << t;
}

TEST(LegacyCommandBase, LocationFillsOrRemovesThePathSegment) {
  ResetRootListCatheRegistryForTest();
  // Only a real location fills the segment: "2" gives "/rl/2", while "0", a single blank and an
  // empty text each drop "/rl/" together with the number.
  struct Case {
    const char16_t* location;
    const char* path;
  } cases[] = {
      {u"2", "/service/rl/2/quota/get?service=drive"},
      {u"0", "/service/quota/get?service=drive"},
      {u" ", "/service/quota/get?service=drive"},
      {u"", "/service/quota/get?service=drive"},
  };
  for (const auto& c : cases) {
    int32_t kind = 0;
    WdGetDiskSpace cmd(kind);
    cmd.SetLocationText(c.location);
    EXPECT_EQ(PathOf(cmd), c.path) << WideToUtf8(c.location);
  }
  stDOWNLOAD_PARAM d;
  d.resourceKey = u"K1";
  WdDownload dl(&d, 0, "");
  dl.SetLocationText(u"0");
  EXPECT_EQ(PathOf(dl), "/file/download.api?resourceKey=K1");
}

TEST(LegacyCommandBase, LocationFromTheRootListCaches) {
  ResetRootListCatheRegistryForTest();
  SharingOwnerFolderInfo team;
  team.name = u"Team";
  // The field is unsigned, so -3 is stored as 4294967293. The command must print it as signed
  // again, or the path would carry the large number instead of "/rl/-3/".
  team.resourceLocation = static_cast<uint32_t>(-3);
  SharedRootCathe(GetRootListCatheRegistry()).SetEntries({team});
  // The fallback differs from the cached -3, so the location a command reports tells which source
  // it came from.
  SetResourceLocation(u"7");
  // The path is lower-cased and its slashes turned before the caches see it.
  stLEGACY_KEY_PARAM p{u"KEY", u"/. Shared_folder/TEAM/File.TXT"};
  WdLockFile found(&p);
  EXPECT_EQ(found.GetLocation(), u"-3");
  EXPECT_EQ(PathOf(found), "/service/rl/-3/file/lock?resourceKey=KEY&service=drive");

  // Unknown key, no path, no open database: the registry's location stays.
  stLEGACY_KEY_PARAM unknown{u"NOPE", u""};
  WdLockFileInfo kept(&unknown);
  EXPECT_EQ(kept.GetLocation(), u"7");
  ResetRootListCatheRegistryForTest();
}

TEST(LegacyCommandBase, LocationFromTheOpenDatabaseWhichCommandsNeverRepoint) {
  // The current account is another one than the database the process has open.
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"other", 1,
                                  plat::reg::kAllAccess));
  // The personal cache keeps the location it read first (-5); the registry
  // value commands fall back to is 7 afterwards.
  SetResourceLocation(u"-5");
  ResetRootListCatheRegistryForTest();
  // The bare call is needed: it builds the registry while the location is still -5. Without it the
  // personal cache would first be read after the change to 7, and the two sources could no longer
  // be told apart.
  GetRootListCatheRegistry();
  SetResourceLocation(u"7");
  {
    // No database open: a command opens none and keeps the registry's location.
    stLEGACY_KEY_PARAM p{u"K1", u""};
    WdLockFile cmd(&p);
    EXPECT_EQ(cmd.GetLocation(), u"7");
    // The probe opens nothing itself, so it reports the state the command left behind for the
    // whole process.
    CSyncLogInfo probe;
    EXPECT_FALSE(probe.IsOpen());
  }
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
  // Kept for the comparison at the end. The database is opened for u1 while recent_id0 names
  // "other", so a command that reopened by current account would change this path.
  const std::string dbFile = GlobalDBManager().HostPath();
  // Success is 0 for SetSyncConfig and SetSyncInfo, but 1 for OpenSyncLogMgr.
  ASSERT_EQ(db.SetSyncConfig(u"C:\\Sync"), 0);
  SYNC_LOG_INFO row{};
  CopyToFixed(row.file_name, 1024, u"C:\\Sync\\. Personal_Root\\Docs\\A.txt");
  // The part below the sync folder starts with the personal root, which leads the lookup to the
  // personal cache and its -5.
  CopyToFixed(row.relative_path, 1024, u"\\. Personal_Root\\Docs\\A.txt");
  row.file_resourcekey = u"K1";
  ASSERT_EQ(db.SetSyncInfo(row), 0);
  {
    // A key without a path: the row's relative path, lower-cased, is looked up.
    stLEGACY_KEY_PARAM p{u"K1", u""};
    WdLockFile cmd(&p);
    EXPECT_EQ(cmd.GetLocation(), u"-5");
    stLEGACY_KEY_PARAM unknown{u"NOPE", u""};
    WdLockFileInfo kept(&unknown);
    EXPECT_EQ(kept.GetLocation(), u"7");
    int32_t kind = 0;
    // A command without any key is built too. Nothing of its own is checked; it only has to leave
    // the open database alone.
    WdGetDiskSpace other(kind);
  }
  // After the commands the process's database is still the one it opened.
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(GlobalDBManager().HostPath(), dbFile);
  SYNC_LOG_INFO back;
  // Reading the row back shows that the open database is still the one holding K1, which IsOpen
  // alone would not prove.
  EXPECT_EQ(db.GetSyncInfoByResourceKey(u"K1", back), 0);
  db.CloseSyncLogMgr();
  ResetRootListCatheRegistryForTest();
}

TEST(LegacyHttpCommands, UrlTable) {
  ResetRootListCatheRegistryForTest();
  SetResourceLocation(u"5");
  int32_t kind2 = 2, kind0 = 0;
  WdGetDiskSpace full(kind2), plain(kind0);
  EXPECT_EQ(PathOf(full), "/service/rl/5/quota/get?option=F&service=drive");
  EXPECT_EQ(PathOf(plain), "/service/rl/5/quota/get?service=drive");

  // This command and the server time one accept null parameters, and their paths carry no "/rl/5"
  // although a location is set.
  WdUserInfo user(nullptr);
  EXPECT_EQ(PathOf(user), "/service/user/get?service=drive");
  WdGetServerTime st(nullptr);
  EXPECT_EQ(PathOf(st), "/service/sync/getServerTime?service=drive");

  stSYNC_UPDATE_LIST_PARAM up;
  up.resourceKey = u"RK";
  up.baseTime = 116444736000000000ull + 10000ull * 1500;  // 1.5 s after 1970, as local time
  up.pagingRow = 0;
  WdGetSyncUpdateList unpaged(&up);
  std::string u0 = PathOf(unpaged);
  // The comparison stops at "baseTime=" because the value is made from local time and so depends
  // on the machine's time zone.
  EXPECT_EQ(u0.find("/service/rl/5/v2/sync/updateList?resourceKey=RK&baseTime="), 0u) << u0;
  EXPECT_EQ(u0.find("startNum"), std::string::npos);
  EXPECT_EQ(u0.find("service=drive"), std::string::npos);
  // A pagingRow of zero leaves out the paging pair and "service=drive" as well; any paging brings
  // both back.
  up.pagingRow = 100;
  up.startNum = 3;
  WdGetSyncUpdateList paged(&up);
  std::string u1 = PathOf(paged);
  EXPECT_NE(u1.find("&startNum=3&pagingRow=100&service=drive"), std::string::npos) << u1;

  // A slash in the resource key makes the command refuse: MakeUrl returns 0 and the URL stays
  // empty.
  stGET_ALL_FOLDER_PARAM f{u"A/B", u"", 1, 50};
  WdGetAllFolder slash(&f);
  EXPECT_EQ(slash.MakeUrl(), 0);
  EXPECT_TRUE(slash.GetUrl().empty());
  f.resourceKey = u"AB1";
  WdGetAllFolder ok(&f);
  EXPECT_EQ(PathOf(ok), "/service/rl/5/sync/folder/list?resourceKey=AB1&startNum=1&pagingRow=50&service=drive");

  stCOPY_FILE_SHARED_PARAM cp{0, u"SRC", u"PAR", u"new name.txt", u""};
  WdCopyFileShared c0(&cp);
  EXPECT_EQ(PathOf(c0),
            "/rl/5/file/copy.api?resourceKey=SRC&toParentKey=PAR&overWrite=false&notify=all&resourceName=new%20name%2Etxt");
  // Any nonzero number counts as true, so 7 must not appear in the query as a number.
  cp.overwrite = 7;
  WdCopyFileShared c1(&cp);
  EXPECT_NE(PathOf(c1).find("overWrite=true"), std::string::npos);

  WdAclCheck noMac(""), mac("00-11-22");
  EXPECT_EQ(PathOf(noMac), "/auth/v1/domain-acl/user/check");
  EXPECT_EQ(PathOf(mac), "/auth/v1/domain-acl/user/check?macAddress=00-11-22");

  // With the second member at 1 the client key is left out and "option=A" is added; with 0 the key
  // leads the query, its blank written as %20.
  stDO_KICKOUT_PARAM all{u"", 1}, one{u"C K", 0};
  WdDoKickout ka(&all), k1(&one);
  std::string id = GetClientId();
  EXPECT_EQ(PathOf(ka), "/service/sync/kickOut?myClientKey=" + id + "&option=A&service=drive");
  EXPECT_EQ(PathOf(k1), "/service/sync/kickOut?clientKey=C%20K&myClientKey=" + id + "&service=drive");

  // The session id comes first in the struct but last in the query: 12 ends up in kickoutsessionid
  // and 34 in kickoutserverid.
  stKICKOUT_SESSION_PARAM ks{u"acct", 12, 34};
  WdKickoutSession kick(&ks);
  EXPECT_EQ(PathOf(kick), "/session/kickout.api?target=logout&kickoutserverid=34&kickoutsessionid=12");

  // The maker returns a command whose URL is already built, so MakePath is called without MakeUrl.
  // An empty group id still yields an object, only with an empty URL.
  auto group = MakeWdGroupDomainLinkConfig(u"g 1");
  EXPECT_EQ(group->MakePath(),
            "/service/rl/5/group/get?groupId=g%201&includeManagers=false&includeMembers=false&service=drive");
  auto noGroup = MakeWdGroupDomainLinkConfig(u"");
  EXPECT_TRUE(noGroup->GetUrl().empty());

  stSHARED_FOLDER_LIST_PARAM sh{1, 20, u"name", u"asc"};
  WdGetFolderListShared shared(&sh);
  EXPECT_EQ(PathOf(shared), "/service/v2/shared/list?sort=name&order=asc&startNum=1&pagingRow=20&service=drive");

  stGET_ALL_FILE_LIST_PARAM fl{{u"k1", u"k2", u"k3"}, u"", 1, 10};
  // The keys travel in the form body, one resourceKey pair for each, and the URL holds just the
  // paging. With no keys there is nothing to ask for and MakeUrl returns 0.
  WdGetAllFileList files(&fl);
  EXPECT_EQ(PathOf(files), "/service/rl/5/sync/file/list?startNum=1&pagingRow=10&service=drive");
  EXPECT_EQ(files.FormBody(), "resourceKey=k1&resourceKey=k2&resourceKey=k3");
  stGET_ALL_FILE_LIST_PARAM none;
  WdGetAllFileList empty(&none);
  EXPECT_EQ(empty.MakeUrl(), 0);
}

// The request text a command writes through the request builder.
TEST(LegacyRequestBuilder, HeadLinesAndBounds) {
  CWebDAVProtocol proto;
  EXPECT_EQ(proto.Init(0, u""), 0);
  EXPECT_EQ(proto.Init(9, u""), 0);
  int32_t len = -1;
  EXPECT_EQ(proto.GetRequestBuffer(&len), nullptr);
  // The 5000 characters are cut to 4095 rather than refused, and Init still reports success.
  ASSERT_EQ(proto.Init(1, std::u16string(5000, u'c')), 1);
  EXPECT_EQ(std::strlen(proto.Cookie()), 4095u);

  SetResourceLocation(u"5");
  SetStorageHostName(u"storage.test");
  int32_t kind = 0;
  WdGetDiskSpace quota(kind);
  ASSERT_EQ(proto.MakeProtocol(&quota), 1);
  const char* text = proto.GetRequestBuffer(&len);
  // Copied by length straight away, because the next MakeProtocol writes another request into the
  // same builder.
  std::string req(text, static_cast<size_t>(len));
  EXPECT_EQ(req.find("GET /service/rl/5/quota/get?service=drive HTTP/1.1\r\nHalvoSvcType: "), 0u) << req;
  EXPECT_NE(req.find("\r\nAccept-Language: UTF-8\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nHost: " + WideToUtf8(GetLegacyApiHost()) + "\r\n"), std::string::npos);
  // No further headers of its own: the head ends right after Keep-Alive.
  EXPECT_NE(req.find("Connection: Keep-Alive\r\n\r\n"), std::string::npos);

  // The "@@" separates two keys, so this one text becomes two resourceKey pairs in the body, 29
  // bytes in all.
  stFILE_SIZE_PARAM fs{u"K1@@K2", u""};
  WdGetFileSize size(&fs);
  ASSERT_EQ(proto.MakeProtocol(&size), 1);
  text = proto.GetRequestBuffer(&len);
  req.assign(text, static_cast<size_t>(len));
  EXPECT_EQ(req.find("POST /service/rl/5/file/getFileSize?sameDepth=false&service=drive HTTP/1.1\r\n"), 0u) << req;
  EXPECT_EQ(req.find("Connection: Keep-Alive\r\n\r\n"), std::string::npos);
  EXPECT_NE(req.find("trans-key: "), std::string::npos);
  const std::string body = "resourceKey=K1&resourceKey=K2";
  EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body),
            std::string::npos)
      << req;
  // The 4 skips the blank line's own characters. What remains must be exactly the body, with no
  // terminator or line end after it.
  EXPECT_EQ(req.size() - req.find("\r\n\r\n") - 4, body.size());

  // A body that does not fit leaves the request as it was.
  int32_t before = len;
  // The body alone is as long as the whole capacity, so with the head already in place it cannot
  // fit.
  std::string big(CWebDAVProtocol::kCapacity, 'x');
  EXPECT_EQ(proto.AppendBody("a/b", big.data(), static_cast<int32_t>(big.size())), 0);
  proto.GetRequestBuffer(&len);
  EXPECT_EQ(len, before);
  EXPECT_EQ(proto.AppendHeaderText(""), 0);
  EXPECT_EQ(proto.AppendHeaderText(big), 0);
}

TEST(LegacyRequestBuilder, ServiceTypeAppend) {
  CWebDAVProtocol empty;
  EXPECT_FALSE(empty.AppendServiceType("X"));
  CWebDAVProtocol proto;
  ASSERT_EQ(proto.Init(2, u""), 1);
  std::string start = proto.ServiceType();
  EXPECT_TRUE(proto.AppendServiceType("ABC"));
  EXPECT_EQ(std::string(proto.ServiceType()), start + "|ABC");
  std::string now = proto.ServiceType();
  // The bar counts too: with n characters present, the bar and 63 - n more make 64. The refusal
  // must leave the value untouched, since the next append reckons with the same n.
  EXPECT_FALSE(proto.AppendServiceType(std::string(64 - now.size() - 1, 'z')));  // 64 characters: refused
  EXPECT_EQ(std::string(proto.ServiceType()), now);
  EXPECT_TRUE(proto.AppendServiceType(std::string(64 - now.size() - 2, 'z')));   // 63 characters fit
}

}  // namespace
