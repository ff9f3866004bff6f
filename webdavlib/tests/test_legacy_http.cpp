// The HTTP runner of the older command API against the drive service stand-in.
#include "main_window_stub.h"
#include "legacy_fixture.h"

#include "AppServices.h"
#include "HttpRespParser.h"
#include "HttpWrapper.h"
#include "LegacyRecords.h"
#include "RegistryAccess.h"

namespace legacytest {
namespace {

class LegacyHttp : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    // The wrapper gets a plain pointer, so the controller has to exist for as long as the wrapper
    // does; the base set-up runs first.
    wrapper.SetController(&controller);
  }
  // The controller hands out three codes at once; the tests look at the first alone, which on a
  // refusal equals the return code (-997).
  int32_t Kind() {
    int32_t k, s, c;
    controller.GetLastErrorCodes(k, s, c);
    return k;
  }
  // Declared before the wrapper on purpose: members are destroyed in reverse order, so the wrapper
  // goes first and its pointer to the controller stays valid until then.
  TestController controller;
  HttpWrapper wrapper;
};

TEST_F(LegacyHttp, QuotaQuerySendsItsHeadersAndFillsTheRecord) {
  // Kind 2 has to come out as option=F in the query checked below.
  int32_t kind = 2;
  stDISK_SPACE_RESULT r;
  stWEBDAV_ERROR_INFO err;
  ASSERT_EQ(wrapper.RunDiskSpace(&kind, &r, &err, 20000), 0);
  EXPECT_EQ(r.header.code, 0);
  EXPECT_EQ(r.totalQuota, 100000000000LL);
  EXPECT_EQ(r.fileMaxSize, 50000000000LL);
  // The HTTP status travels in the separate error record; the service's own code is the 0 in the
  // result header.
  EXPECT_EQ(err.status, 200);
  EXPECT_EQ(Kind(), 0);
  EXPECT_EQ(controller.GetLastRequestType(), 8);
  auto req = Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/service/rl/11/quota/get");
  EXPECT_EQ(req.query, "option=F&service=drive");
  EXPECT_EQ(req.host, kApiHost);
  // The second half of this value differs from process to process, so it is computed here and not
  // written out.
  EXPECT_EQ(req.Header("HalvoSvcType"), std::string("QTV/HVO-AXADDON Ver 0.1|") + GetProcessUniqueKey());
  // Just the first name=value pair of the fixture's cookie is looked for. Without a ';' the find
  // gives npos, and substr then takes the whole text.
  EXPECT_NE(req.Header("Cookie").find(cookie.substr(0, cookie.find(';'))), std::string::npos);
}

TEST_F(LegacyHttp, FolderAndFileListsSeeTheRestSideItems) {
  // An item made over REST-side seeding is listed by the legacy commands.
  stGET_ALL_FOLDER_PARAM fp{WKey("kim:/Docs"), u"", 0, 100};  // the first page: offset 0
  stSERVER_RESOURCE_LIST_RESULT folders;
  ASSERT_EQ(wrapper.RunGetAllFolder(&fp, &folders, nullptr, 20000), 0);
  std::vector<std::u16string> keys;
  for (auto& f : folders.list) keys.push_back(f.resourceKey);
  // Exactly two entries show two things: Docs itself is not part of its own list, and Deep, two
  // levels down, is. The searches below look up each key because no order is promised here.
  ASSERT_EQ(folders.list.size(), 2u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), WKey("kim:/Docs/Sub")), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), WKey("kim:/Docs/Sub/Deep")), keys.end());

  stGET_ALL_FILE_LIST_PARAM lp{{WKey("kim:/Docs"), WKey("kim:/Docs/Sub"), WKey("kim:/Other")}, u"", 0, 100};
  stSERVER_RESOURCE_LIST_RESULT files;
  ASSERT_EQ(wrapper.RunGetAllFileList(&lp, &files, nullptr, 20000), 0);
  EXPECT_EQ(files.list.size(), 4u);  // a.txt, b.bin, s.txt, o.txt
  auto req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/service/rl/11/sync/file/list");
  // Several keys go out as one repeated form field, in the order of the parameter's list.
  EXPECT_EQ(req.bodyHead, "resourceKey=" + Key("kim:/Docs") + "&resourceKey=" + Key("kim:/Docs/Sub") +
                              "&resourceKey=" + Key("kim:/Other"));
}

TEST_F(LegacyHttp, CopyMadeOverLegacyIsSeenByTheRestSide) {
  stCOPY_FILE_SHARED_PARAM cp{0, WKey("kim:/Docs/a.txt"), WKey("kim:/Other"), u"copy of a.txt", u""};
  stCOPY_FILE_RESULT r;
  ASSERT_EQ(wrapper.RunCopyFileShared(&cp, &r, nullptr, 20000), 0);
  // The key is asked from the server by path, independently of the reply, so the comparison proves
  // that the returned key names the item really created.
  auto key = server->KeyOf("kim", "/Other/copy of a.txt");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(r.resourceKey), *key);
  EXPECT_EQ(Last().host, kStorageHost);
  auto item = server->Item(*key);
  ASSERT_TRUE(item);
  // The copy has to carry the content as well as the name: 11 is the size in bytes of the source.
  EXPECT_EQ(J(*item)["size"].asInt64(), 11);

  // The same name again without overwrite: the server's refusal lands in the record.
  stCOPY_FILE_RESULT again;
  EXPECT_EQ(wrapper.RunCopyFileShared(&cp, &again, nullptr, 20000), -997);
  EXPECT_EQ(again.header.code, 1058);
  EXPECT_EQ(Kind(), -997);
}

TEST_F(LegacyHttp, LockThenLockInfo) {
  stLEGACY_KEY_PARAM p{WKey("kim:/Docs/a.txt"), u""};
  stRESULT_HEADER lock;
  // This first lock is what the later calls build on: the repeat gets 3405 because of it, and the
  // lock query finds kim as the holder.
  ASSERT_EQ(wrapper.RunLockFile(&p, &lock, nullptr, 20000), 0);
  stRESULT_HEADER again;
  // The return code is 0 although the record holds 3405, so a caller that must tell a new lock
  // from a repeated one has to read the header code.
  EXPECT_EQ(wrapper.RunLockFile(&p, &again, nullptr, 20000), 0);  // 3405 (already yours) is accepted
  EXPECT_EQ(again.code, 3405);
  stLOCK_INFO_RESULT info;
  ASSERT_EQ(wrapper.RunLockFileInfo(&p, &info, nullptr, 20000), 0);
  EXPECT_EQ(info.locked, 1);
  EXPECT_EQ(std::u16string(info.fileName), u"a.txt");
  EXPECT_EQ(std::u16string(info.lockUserId), u"kim");
}

// General commands go out on one kept connection per host (one TLS set-up,
// not one per command); a connection the server cut is not used again, and a
// retried exchange's second try starts on a new one.
TEST_F(LegacyHttp, GeneralCommandsKeepTheirConnection) {
  stLEGACY_KEY_PARAM p{WKey("kim:/Docs/a.txt"), u""};
  int32_t kind = 0;
  // A fresh result record for each call keeps one answer from showing through in the next; the
  // lambda hands back the return code alone.
  auto lockInfo = [&] {
    stLOCK_INFO_RESULT info;
    return wrapper.RunLockFileInfo(&p, &info, nullptr, 20000);
  };
  auto quota = [&] {
    stDISK_SPACE_RESULT r;
    return wrapper.RunDiskSpace(&kind, &r, nullptr, 20000);
  };
  ASSERT_EQ(lockInfo(), 0);
  ASSERT_EQ(quota(), 0);
  ASSERT_EQ(lockInfo(), 0);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  // Connections are kept per host, so comparing peers means something only after both commands are
  // known to have used the same host.
  ASSERT_EQ(seen[1].host, seen[0].host);  // both of the API host
  EXPECT_EQ(seen[1].peer, seen[0].peer) << "one connection for the host";
  EXPECT_EQ(seen[2].peer, seen[0].peer);

  // The server cuts the kept connection without an answer: the command is
  // sent again on a new connection (nothing of the answer had come), and the
  // next command goes on that one.
  ASSERT_TRUE(server->ClearRequests());
  Fault cut;
  cut.path = seen[0].path;
  // One cut only: the first request uses it up, and the resent one is answered normally.
  cut.count = 1;
  cut.close = true;
  ASSERT_TRUE(server->SetFault(cut));
  EXPECT_EQ(lockInfo(), 0);
  EXPECT_EQ(lockInfo(), 0);
  seen = Seen();
  // Two commands make three requests: the one cut on the kept connection, its resend on a new one,
  // and the second command reusing that new one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].peer, seen[0].peer);
  EXPECT_EQ(seen[2].peer, seen[1].peer);

  // A retried command whose first try fails: its second try on a new
  // connection, which the next command keeps.
  ASSERT_TRUE(server->ClearRequests());
  stGET_ALL_FOLDER_PARAM fp{WKey("kim:/Docs"), u"", 1, 100};
  stSERVER_RESOURCE_LIST_RESULT list;
  // This undisturbed call gives the reference connection, seen[0], and makes sure that the next
  // try starts on a kept connection.
  ASSERT_EQ(wrapper.RunGetAllFolder(&fp, &list, nullptr, 20000), 0);
  Fault listCut;
  listCut.path = "/sync/folder/list";
  listCut.count = 2;  // the try and libcurl's own new try of a cut kept connection
  listCut.close = true;
  ASSERT_TRUE(server->SetFault(listCut));
  EXPECT_EQ(wrapper.RunGetAllFolder(&fp, &list, nullptr, 20000), 0);
  EXPECT_EQ(wrapper.RunGetAllFolder(&fp, &list, nullptr, 20000), 0);
  seen = Seen();
  // The five are the undisturbed call, the cut try, libcurl's resend that is cut too, the
  // command's own second try, and the following command. Index 3 is therefore the second try.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[3].peer, seen[0].peer) << "the second try's own connection";
  EXPECT_EQ(seen[4].peer, seen[3].peer);
}

TEST_F(LegacyHttp, MissingArgumentsSendNothing) {
  stRESULT_HEADER r;
  EXPECT_EQ(wrapper.RunDiskSpace(nullptr, &r, nullptr, 20000), -1);
  EXPECT_EQ(wrapper.RunUserInfo(nullptr, nullptr, nullptr, 20000), -1);
  // Both pointers are set here and the command is still turned down, so a null check alone does
  // not describe what -1 covers.
  EXPECT_EQ(wrapper.RunProperty(&r, &r, nullptr, 20000), -1);
  // The slash in the resource key is enough to have the command turned down before a request is
  // made.
  stGET_ALL_FOLDER_PARAM slash{u"a/b", u"", 1, 10};
  EXPECT_EQ(wrapper.RunGetAllFolder(&slash, &r, nullptr, 20000), -1);
  // A failed transport also gives -1 with kind -1, so the empty request list is what proves that
  // the command stopped before sending.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(Kind(), -1);  // nothing recorded either
}

TEST_F(LegacyHttp, SessionEndCodesReachTheCallback) {
  // An unknown session: code 2003 ends the session whatever the host group.
  SetCookie(u"VKX_SES=nobody");
  stUSER_INFO_RESULT user;
  EXPECT_EQ(wrapper.RunUserInfo(nullptr, &user, nullptr, 20000), -997);
  EXPECT_EQ(user.header.code, 2003);
  // The real session comes back here; otherwise the next answers could be about the unknown
  // session instead of the faults set below.
  SetCookie(Utf8ToWide(cookie));

  // 2002 counts for the storage host group only, 2001 for the API group only.
  Fault storageEnd;
  storageEnd.path = "/session/kickout.api";
  storageEnd.body = R"({"code":"2002","message":"storage session closed"})";
  storageEnd.replaceBody = true;
  ASSERT_TRUE(server->SetFault(storageEnd));
  Fault apiEnd;
  apiEnd.path = "/service/user/get";
  apiEnd.body = R"({"code":"2002","message":"closed"})";
  apiEnd.replaceBody = true;
  // The single use matters: this fault is spent by the 2002 answer, so the later user query meets
  // apiEnd2, set on the same path, and not this one.
  apiEnd.count = 1;
  ASSERT_TRUE(server->SetFault(apiEnd));
  stKICKOUT_SESSION_PARAM ks{u"kim", 1, 2};
  stRESULT_HEADER kick;
  EXPECT_EQ(wrapper.RunKickoutSession(&ks, &kick, nullptr, 20000), -997);
  // The same code 2002 that ended the session for the storage host is an ordinary refusal here:
  // the record gets it, but no callback follows.
  EXPECT_EQ(wrapper.RunUserInfo(nullptr, &user, nullptr, 20000), -997);
  EXPECT_EQ(user.header.code, 2002);
  // The copy keeps the path, the replaced body flag and the count of 1; the code in the body is
  // the one difference.
  Fault apiEnd2 = apiEnd;
  apiEnd2.body = R"({"code":"2001","message":"closed"})";
  ASSERT_TRUE(server->SetFault(apiEnd2));
  EXPECT_EQ(wrapper.RunUserInfo(nullptr, &user, nullptr, 20000), -997);
  std::lock_guard<std::mutex> g(controller.lock);
  // Four session codes were received and three are reported. Had the API host's 2002 counted too,
  // the list would read 2003, 2002, 2002, 2001. The controller's lock is held while its list is
  // read.
  EXPECT_EQ(controller.callbacks, (std::vector<int32_t>{2003, 2002, 2001}));
}

TEST_F(LegacyHttp, KickoutSessionClearsTheSessionLoginFlag) {
  // The two numbers differ so that a swap would show: 55 has to arrive as the session id and 66 as
  // the server id.
  stKICKOUT_SESSION_PARAM ks{u"kim", 55, 66};
  // The flag starts at 1, so the 0 read afterwards can only come from the command.
  WriteIsSessionLogin(u"kim", 1);
  stRESULT_HEADER r;
  ASSERT_EQ(wrapper.RunKickoutSession(&ks, &r, nullptr, 20000), 0);
  // Neither the 1 written before nor the 9 handed in with this read equals 0, so a value that is
  // merely absent cannot pass for a cleared one.
  EXPECT_EQ(ReadRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"IsSessionLogin", 9,
                              plat::reg::kRead),
            0u);
  EXPECT_EQ(Last().query, "target=logout&kickoutserverid=66&kickoutsessionid=55");
}

TEST_F(LegacyHttp, RetryOnlyAfterATransportFailure) {
  stGET_ALL_FOLDER_PARAM fp{WKey("kim:/Docs"), u"", 1, 100};
  // Closed without an answer every time: -1 with kind -1.
  Fault closeAll;
  closeAll.path = "/sync/folder/list";
  // With no count set, the fault is meant to hit the second try as well, so the command runs out
  // of tries.
  closeAll.close = true;
  ASSERT_TRUE(server->SetFault(closeAll));
  stSERVER_RESOURCE_LIST_RESULT r;
  EXPECT_EQ(wrapper.RunGetAllFolder(&fp, &r, nullptr, 20000), -1);
  EXPECT_EQ(Kind(), -1);
  // Both faults match the same path, so the closing one has to go before the junk answer can be
  // seen.
  ASSERT_TRUE(server->ClearFaults());
  // A rejected answer is final: one request, -997.
  ASSERT_TRUE(server->ClearRequests());
  Fault junk;
  junk.path = "/sync/folder/list";
  junk.body = "not json";
  junk.replaceBody = true;
  ASSERT_TRUE(server->SetFault(junk));
  EXPECT_EQ(wrapper.RunGetAllFolder(&fp, &r, nullptr, 20000), -997);
  // An answer that arrived but cannot be parsed is not a transport failure, so a second request
  // here would mean that the retry rule had widened.
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Kind(), -997);
}

TEST_F(LegacyHttp, AccessRestrictionStoresTheTextForListedTypesOnly) {
  wndtest::MainWindowStub window;
  // The notice is posted to a window, so without one the message checks below would have nothing
  // to receive.
  ASSERT_NE(window.hwnd, 0);
  // The recent account has to be in place before the command runs, as the address is expected
  // under kim's account key afterwards.
  WriteRegistryString(plat::reg::kCurrentUser, ProductRegistryPath(), u"recent_id0", u"kim", kRegistryPersistent,
                      plat::reg::kAllAccess);
  ASSERT_TRUE(server->SetRestriction("kim", "10.1.2.3", "message"));
  int32_t kind = 0;
  stDISK_SPACE_RESULT r;
  EXPECT_EQ(wrapper.RunDiskSpace(&kind, &r, nullptr, 20000), -997);
  EXPECT_EQ(r.header.code, 5202);
  EXPECT_EQ(ReadRegistryString(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"RestrictIp", u"",
                               plat::reg::kRead),
            u"10.1.2.3");
  // Draining takes the messages out, so the empty check at the end of the test concerns the copy
  // alone.
  auto posted = window.Drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].hwnd, window.hwnd);
  EXPECT_EQ(posted[0].message, kMsgAccessRestriction);
  EXPECT_EQ(posted[0].lparam, 1);

  // The copy (405) is not among the types that store the restriction.
  SaveRestrictIp(u"");
  Fault refused;
  refused.path = "/file/copy.api";
  refused.body = R"({"code":"5202","message":"Access from this address is restricted: 10.9.9.9"})";
  refused.replaceBody = true;
  ASSERT_TRUE(server->SetFault(refused));
  stCOPY_FILE_SHARED_PARAM cp{0, WKey("kim:/Docs/a.txt"), WKey("kim:/Other"), u"x.txt", u""};
  stCOPY_FILE_RESULT c;
  EXPECT_EQ(wrapper.RunCopyFileShared(&cp, &c, nullptr, 20000), -997);
  EXPECT_EQ(c.header.code, 5202);
  EXPECT_EQ(ReadRegistryString(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"RestrictIp", u"",
                               plat::reg::kRead),
            u"");
  // For a type that is not listed the window is left alone too, although the record still receives
  // code 5202.
  EXPECT_TRUE(window.Drain().empty());
}

TEST_F(LegacyHttp, StopAllEndsOnlyTheRunningTransfers) {
  wrapper.StopAll();  // no transfer runs: the next exchanges go through
  int32_t kind = 0;
  stDISK_SPACE_RESULT r;
  EXPECT_EQ(wrapper.RunDiskSpace(&kind, &r, nullptr, 20000), 0);
  stLEGACY_DOWNLOAD_RESULT d;
  stDOWNLOAD_PARAM dp;
  dp.resourceKey = WKey("kim:/Docs/a.txt");
  dp.rangeStart = 0;
  // Both ends of the range are included: 0 to 4 gives five bytes, the "hello" checked below.
  dp.rangeEnd = 4;
  EXPECT_EQ(wrapper.RunDownload(&dp, &d, nullptr, 20000), 0);
  ASSERT_EQ(d.dataLength, 5);
  // The length is passed explicitly, so the comparison does not depend on a zero after the
  // downloaded bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data), 5), "hello");
  EXPECT_EQ(Last().Header("Range"), "0-4");
  EXPECT_EQ(Last().host, kStorageHost);
}

TEST_F(LegacyHttp, KickoutAndAccessCheck) {
  stDO_KICKOUT_PARAM all{u"", 1};
  stRESULT_HEADER r;
  EXPECT_EQ(wrapper.RunDoKickout(&all, &r, nullptr, 20000), 0);
  // A missing option turns into an empty text and fails the comparison, instead of reading an
  // empty optional.
  EXPECT_EQ(Last().QueryValue("option").value_or(""), "A");

  SetLocalIpAddress(u"");
  // The value is read back instead of being assumed empty, since what counts is that the access
  // check leaves it unchanged.
  std::u16string before = GetLocalIpAddress();
  std::string mac = "AA-BB";
  stACL_CHECK_RESULT acl;
  EXPECT_EQ(wrapper.RunAclCheck(&mac, &acl, nullptr, 20000), 0);
  EXPECT_TRUE(acl.checkResult);
  EXPECT_EQ(acl.macAddress, "AA-BB");
  EXPECT_EQ(Last().host, kAclHost);
  EXPECT_EQ(GetLocalIpAddress(), before);  // the access check does not report the local address
  stSERVER_TIME_RESULT t;
  // The counterpart to the access check: after this command the local address has become
  // 127.0.0.1.
  EXPECT_EQ(wrapper.RunGetServerTime(nullptr, &t, nullptr, 20000), 0);
  EXPECT_NE(t.serverTime, 0u);
  EXPECT_EQ(GetLocalIpAddress(), u"127.0.0.1");
}

TEST_F(LegacyHttp, ListsAndSettingsOfTheAccount) {
  ASSERT_TRUE(server->Seed(R"({"drives":[{"kind":"group","name":"Team","collaboDriveId":"@1001","type":"GROUP",
      "location":21,"members":[{"userId":"kim","role":"MANAGER"}],"tree":[]}]})"));
  stGROUP_DRIVE_LIST_RESULT groups;
  ASSERT_EQ(wrapper.RunOlbrixGetList(nullptr, &groups, nullptr, 20000), 0);
  ASSERT_EQ(groups.drives.size(), 1u);
  EXPECT_EQ(groups.drives[0].name, u"Team");
  EXPECT_EQ(Last().path, "/service/addon/group/list");
  stGROUP_DRIVE_LIST_RESULT companies;
  ASSERT_EQ(wrapper.RunCompanyGetList(nullptr, &companies, nullptr, 20000), 0);
  // The drive seeded above is of kind "group", so it has to be absent from the company list.
  EXPECT_TRUE(companies.drives.empty());

  int marker = 1;
  stLINK_CONFIG_RESULT link;
  ASSERT_EQ(wrapper.RunDomainLinkConfig(&marker, &link, nullptr, 20000), 0);
  EXPECT_TRUE(link.officeLink);
  EXPECT_NE(link.maxValidityPeriod, -1);  // the member was read
  EXPECT_EQ(Last().method, "GET");  // the command's POST method is not what the HTTP path sends

  stSYNC_UPDATE_LIST_PARAM up;
  up.resourceKey = WKey("kim:/Docs");
  // File times count 100-nanosecond steps from 1601. The first number is the start of 1970, and
  // 10,000,000 steps times 86,400 seconds adds one day, giving 2 January 1970.
  up.baseTime = 116444736000000000ull + 10000000ull * 86400;  // long before the seed
  up.pagingRow = 100;
  stSYNC_UPDATE_LIST_RESULT changes;
  ASSERT_EQ(wrapper.RunGetSyncUpdateList(&up, &changes, nullptr, 20000), 0);
  // Docs itself (its files changed), and the folders Sub and Deep below it:
  // the list names folders, not files.
  EXPECT_EQ(changes.list.size(), 3u);
  EXPECT_GT(changes.serverBaseTime, 0);

  stSHARED_FOLDER_LIST_PARAM sp{1, 50, u"name", u"asc"};
  stSERVER_FOLDER_LIST_RESULT shared;
  // Only the return code is checked here; the test makes no statement about the list's content.
  EXPECT_EQ(wrapper.RunShareTakerGetFolderList(&sp, &shared, nullptr, 20000), 0);

  stLOGIN_LIST_RESULT logins;
  EXPECT_EQ(wrapper.RunGetLoginList(nullptr, &logins, nullptr, 20000), 0);
  EXPECT_EQ(logins.count, 1);
}

TEST_F(LegacyHttp, FileLegacyInfoTellsWhereTheItemLies) {
  stLEGACY_KEY_PARAM own{WKey("kim:/Docs/a.txt"), u""};
  stFILE_LEGACY_INFO_RESULT mine;
  ASSERT_EQ(wrapper.RunGetFileLegacyInfo(&own, &mine, nullptr, 20000), 0);
  EXPECT_EQ(mine.folderType, 0);
  EXPECT_EQ(std::u16string(mine.resourcePath), u"/Docs/a.txt");
  // For an item in the account's own drive both paths are the same; they part only for shared
  // items, as the second half shows.
  EXPECT_EQ(std::u16string(mine.subPath), u"/Docs/a.txt");
  EXPECT_EQ(mine.ownerIdx, 7001u);
  EXPECT_EQ(mine.ownerIdc, 11u);
  EXPECT_EQ(mine.shareNo, 0u);
  EXPECT_EQ(Last().path, "/service/rl/11/addon/file/getLegacyInfo");
  EXPECT_EQ(Last().query, "resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive");

  // A file of another account reached through a share whose number does not
  // fit 32 bits: reported to the log collector and kept whole.
  ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"lee","userIdx":7002,"location":12,
      "tree":[{"name":"Pub","children":[{"name":"In","children":[{"name":"p.txt","content":"p"}]}]}]}],
      "shares":[{"owner":"lee","path":"/Pub/In","shareNo":5000000000,"members":[{"userId":"kim"}]}]})"));
  auto key = server->KeyOf("lee", "/Pub/In/p.txt");
  ASSERT_TRUE(key);
  std::vector<std::u16string> reports;
  HttpRespParser::SetReportSink([&](int, int, const std::u16string& t) { reports.push_back(t); });
  stLEGACY_KEY_PARAM other{Utf8ToWide(*key), u""};
  stFILE_LEGACY_INFO_RESULT shared;
  int32_t rc = wrapper.RunGetFileLegacyInfo(&other, &shared, nullptr, 20000);
  // The sink refers to a local vector. It is removed before the first assertion on the result,
  // because a failing ASSERT leaves the test at once and would let the parser keep a sink into a
  // dead stack frame.
  HttpRespParser::SetReportSink(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(shared.folderType, 1);
  EXPECT_EQ(std::u16string(shared.resourcePath), u"/Pub/In/p.txt");
  EXPECT_EQ(std::u16string(shared.subPath), u"/In/p.txt");  // from the shared folder on
  EXPECT_EQ(shared.ownerIdx, 7002u);
  EXPECT_EQ(shared.ownerIdc, 12u);
  EXPECT_EQ(shared.shareNo, 5000000000ull);
  // Exactly one report for the whole answer: the other numbers fit and must not cause one.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(u"shareNo"), std::u16string::npos);

  // An item the account cannot reach is refused.
  stLEGACY_KEY_PARAM none{u"NoSuchKey", u""};
  stFILE_LEGACY_INFO_RESULT missing;
  EXPECT_EQ(wrapper.RunGetFileLegacyInfo(&none, &missing, nullptr, 20000), -997);
  EXPECT_EQ(missing.header.code, 1046);
}

TEST_F(LegacyHttp, SharedLinkConfigComesFromTheItemsDrive) {
  stLEGACY_KEY_PARAM own{WKey("kim:/Docs"), u""};
  stSHARED_LINK_CONFIG_RESULT r;
  // Set to false beforehand so that the true checked below must have been written by the command.
  r.useVersion = false;
  ASSERT_EQ(wrapper.RunSharedDomainLinkConfig(&own, &r, nullptr, 20000), 0);
  EXPECT_TRUE(r.useVersion);
  EXPECT_TRUE(r.officeLink);
  EXPECT_TRUE(r.publicLink);
  EXPECT_TRUE(r.passwordLink);
  EXPECT_FALSE(r.securityLink);
  EXPECT_EQ(r.maxValidityPeriod, 7);  // 30 days are held as 7
  EXPECT_EQ(Last().path, "/service/rl/11/shared/get");
  EXPECT_EQ(Last().query, "resourceKey=" + Key("kim:/Docs") + "&service=drive");

  // A folder of a group drive with its own settings.
  ASSERT_TRUE(server->Seed(R"({"drives":[{"kind":"group","name":"Team","collaboDriveId":"@2001","location":21,
      "link":{"office":false,"password":false,"security":true,"maxDays":5},
      "members":[{"userId":"kim"}],"tree":[{"name":"Plans","children":[]}]}]})"));
  auto key = server->KeyOf("@2001", "/Plans");
  ASSERT_TRUE(key);
  stLEGACY_KEY_PARAM group{Utf8ToWide(*key), u""};
  stSHARED_LINK_CONFIG_RESULT g;
  ASSERT_EQ(wrapper.RunSharedDomainLinkConfig(&group, &g, nullptr, 20000), 0);
  EXPECT_FALSE(g.officeLink);
  EXPECT_TRUE(g.publicLink);
  EXPECT_FALSE(g.passwordLink);
  EXPECT_TRUE(g.securityLink);
  EXPECT_EQ(g.maxValidityPeriod, -1);  // fewer than 7 days

  stLEGACY_KEY_PARAM none{u"NoSuchKey", u""};
  stSHARED_LINK_CONFIG_RESULT missing;
  EXPECT_EQ(wrapper.RunSharedDomainLinkConfig(&none, &missing, nullptr, 20000), -997);
  EXPECT_EQ(missing.header.code, 1046);
}

TEST_F(LegacyHttp, GroupLinkConfigOfTheAccountsGroups) {
  // Three groups for three outcomes: Open names only some settings and keeps the rest switched on,
  // Closed turns links off as a whole, and Foreign has lee as its only member.
  ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"lee","userIdx":7002}],"drives":[
      {"kind":"group","name":"Open","collaboDriveId":"@3001","link":{"security":true,"maxDays":7},
       "members":[{"userId":"kim"}],"tree":[]},
      {"kind":"group","name":"Closed","collaboDriveId":"@3002","link":{"useLink":false},
       "members":[{"userId":"kim"}],"tree":[]},
      {"kind":"group","name":"Foreign","collaboDriveId":"@3003","members":[{"userId":"lee"}],"tree":[]}]})"));
  std::u16string open = u"@3001";
  stLINK_CONFIG_RESULT r;
  ASSERT_EQ(wrapper.RunGroupDomainLinkConfig(&open, &r, nullptr, 20000), 0);
  EXPECT_TRUE(r.officeLink);
  EXPECT_TRUE(r.publicLink);
  EXPECT_TRUE(r.passwordLink);
  EXPECT_TRUE(r.securityLink);
  EXPECT_EQ(r.maxValidityPeriod, 7);
  EXPECT_EQ(Last().path, "/service/rl/11/group/get");
  // The '@' of the group id has to be percent-encoded as %40 in the query.
  EXPECT_EQ(Last().query, "groupId=%403001&includeManagers=false&includeMembers=false&service=drive");

  // Links switched off: four cleared switches and no period, whatever the record held.
  std::u16string closed = u"@3002";
  stLINK_CONFIG_RESULT off;
  // Filled with values that must not survive: a parser that merely skipped the absent settings
  // would leave them standing.
  off.officeLink = off.publicLink = true;
  off.maxValidityPeriod = 7;
  ASSERT_EQ(wrapper.RunGroupDomainLinkConfig(&closed, &off, nullptr, 20000), 0);
  EXPECT_FALSE(off.officeLink);
  EXPECT_FALSE(off.publicLink);
  EXPECT_FALSE(off.passwordLink);
  EXPECT_FALSE(off.securityLink);
  EXPECT_EQ(off.maxValidityPeriod, -1);

  // A group the account is not in, and one that does not exist.
  std::u16string foreign = u"@3003", unknown = u"@9999";
  stLINK_CONFIG_RESULT refused, missing;
  EXPECT_EQ(wrapper.RunGroupDomainLinkConfig(&foreign, &refused, nullptr, 20000), -997);
  // The two refusals stay apart: 1020 for a group that exists without kim in it, 1046 for an id
  // that is unknown.
  EXPECT_EQ(refused.header.code, 1020);
  EXPECT_EQ(wrapper.RunGroupDomainLinkConfig(&unknown, &missing, nullptr, 20000), -997);
  EXPECT_EQ(missing.header.code, 1046);
}

}  // namespace
}  // namespace legacytest
