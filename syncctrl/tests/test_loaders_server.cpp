// The loaders against the drive service stand-in: a server folder listed
// into the tree with its locks, the update list (no base time, the count
// limit, a renamed configured folder, changed folders the tree does not
// hold), the failure list reloaded from the server, and the fetch time
// stored after a merge. Real sync database, real socket manager.
#include <algorithm>
#include <atomic>

#include "RefusedFolders.h"
#include "loaders_support.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/wcase.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

using namespace loadtest;
using ctltest::Fault;

namespace {

constexpr int32_t kServer = CMergeBase::kSourceServer;
constexpr char16_t kP[] = u"\\. Personal_Root";

int64_t NextSyncId() {
  static std::atomic<int64_t> n{5000};
  return ++n;
}

class LoaderServerTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    sock = std::make_shared<CSockMgr>(nullptr, 0);
    ASSERT_EQ(sock->Initialize(&login, 0, nullptr), 1);
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    config().ClearLists();
    config().SetSyncLogInfo(&db);
    mgr = std::make_unique<LoaderMgr>();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_spSockMgr = sock;
    mgr->m_nSyncID = NextSyncId();
    mgr->m_spFoldNotPermission = std::make_shared<FoldNotPermission>();
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    ASSERT_TRUE(plat::CreateDirectory(kRoot));
    ServerRecordLogger::Instance().StartFileCount();
    Sent().clear();
    ServerRecordLogger::SetSender([](const std::u16string& text) { Sent() += text; });
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    ServerRecordLogger::SetSender({});
    mgr.reset();
    config().SetSyncLogInfo(nullptr);
    config().ClearLists();
    sock->CancelAll();
    sock->CloseWebdav();
    db.CloseSyncLogMgr();
    socktest::SockMgrTest::TearDown();
  }
  static CSyncConfigManager& config() { return CSyncConfigManager::Instance(); }
  void WholeDrive() {
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 1, nullptr, 0), 0);
    ASSERT_EQ(db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1), 0);
    config().ReloadSyncConfig();
  }
  // Selected folders (select type 2): relative path, key.
  void Selected(std::vector<std::pair<std::u16string, std::u16string>> folders) {
    std::vector<stSYNC_SETTING_FILTER> items(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
      std::u16string server = folders[i].first;
      std::replace(server.begin(), server.end(), u'\\', u'/');
      CopyToFixed(items[i].localpath, 1024, folders[i].first);
      CopyToFixed(items[i].server_path, 1024, server);
      CopyToFixed(items[i].file_resourcekey, 520, folders[i].second);
      items[i].is_folder = 1;
    }
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 2, items.data(), static_cast<int32_t>(items.size())), 0);
    config().ReloadSyncConfig();
  }
  void BaseTime(uint64_t filetime) {
    ASSERT_EQ(db.SetServerTimeToSyncConfig(kRoot, plat::FileTimeRecord::Of(filetime)), 0);
  }
  int Requests(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
  std::u16string K(const std::string& path) { return Utf8ToWide(server->KeyOf("kim", path).value_or("")); }
  std::u16string K16(const std::string& user, const std::string& path) {
    return Utf8ToWide(server->KeyOf(user, path).value_or(""));
  }
  // A folder of the tree as the database log and the server know it.
  CMergeDir* Known(CMergeDir* parent, const std::u16string& name, const std::u16string& key) {
    CMergeDir* d = parent->AddSubDir(name, 0, CMergeBase::kSourceLog, key);
    d->UpdateSubDirSource(parent->GetRelativePathField(), name, 0, kServer, key, mgr->Root());
    return d;
  }
  CMergeDir* Personal() { return Known(mgr->Root(), u". Personal_Root", u"root"); }
  // The server record: what was sent to the collector and what is still held.
  static std::u16string& Sent() {
    static std::u16string sent;
    return sent;
  }
  static std::string ServerText() { return WideToUtf8(Sent() + ServerRecordLogger::Instance().RecordText()); }
  static std::vector<std::pair<std::u16string, std::u16string>> Listed(const RequestFolderList& requests) {
    return {requests.begin(), requests.end()};
  }

  std::shared_ptr<CSockMgr> sock;
  CSyncLogInfo db;
  std::unique_ptr<LoaderMgr> mgr;
};

// One second after the epoch of FILETIME values as the server sees them.
constexpr uint64_t kLongAgo = 116444736000000000ull + 10'000'000ull;

TEST_F(LoaderServerTest, AServerFolderListsWithLocksOnKnownFilesOnly) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Locks", "children": [
      {"name": "known.txt", "content": "k", "isLocked": true, "lockUser": "lee"},
      {"name": "new.txt", "content": "n", "isLocked": true, "lockUser": "lee"},
      {"name": "Sub", "children": [{"name": "s.txt", "content": "s"}]}]}]}]})"))
      << server->LastError();
  WholeDrive();
  CMergeDir* locks = Known(Personal(), u"Locks", K("/Locks"));
  locks->AddSubFile(u"known.txt", 1, 0, CMergeBase::kSourceLocal, u"", 0);
  const std::u16string known = std::u16string(kRoot) + kP + u"\\Locks\\known.txt";
  const std::u16string fresh = std::u16string(kRoot) + kP + u"\\Locks\\new.txt";
  synctest::Put(known, "k");
  synctest::Put(fresh, "n");

  const int n = mgr->_LoadSubFileList(locks, locks->GetServerPath(), kServer, 0, 1, 1, 0);
  EXPECT_EQ(n, 4);  // known.txt, new.txt, Sub, Sub\s.txt
  auto* k = locks->FindSubFile(u"known.txt");
  auto* f = locks->FindSubFile(u"new.txt");
  ASSERT_TRUE(k && f);
  for (CMergeFile* file : {k, f}) {
    EXPECT_TRUE(file->ExistsIn(kServer));
    EXPECT_TRUE(file->IsLocked());
    EXPECT_EQ(file->GetLockOwner(), u"lee");
    EXPECT_EQ(file->GetLockHolderName().value_or(u""), u"lee");
  }
  // The known item's local file is held (a delete is refused); the new one is not.
  EXPECT_FALSE(plat::DeleteFile(known));
  EXPECT_TRUE(plat::DeleteFile(fresh));
  ASSERT_NE(locks->FindSubDir(u"Sub"), nullptr);
  EXPECT_NE(locks->FindSubDir(u"Sub")->FindSubFile(u"s.txt"), nullptr);
  EXPECT_EQ(k->GetServerResourceKey(), K("/Locks/known.txt"));
}

TEST_F(LoaderServerTest, NoBaseTimeMeansNoRequestAndAFullBuild) {
  WholeDrive();
  Personal();
  EXPECT_EQ(mgr->_LoadingServerSideUpdateFolderListV2(), BUILD_NO_UPDATE_LIST);  // "0:0"
  EXPECT_EQ(Requests("cmdGetSyncUpdateList"), 0);
  EXPECT_NE(FileCountText().find("update_base_time is '0:0'. skip quick merge sync\r\n"), std::string::npos);
  // An unreadable configuration row: no request either.
  ASSERT_EQ(db.DelSyncConfig(kRoot), 0);
  EXPECT_EQ(mgr->_LoadingServerSideUpdateFolderListV2(), BUILD_NO_UPDATE_LIST);
  EXPECT_EQ(Requests("cmdGetSyncUpdateList"), 0);
}

TEST_F(LoaderServerTest, MoreChangedFoldersThanTheSettingAllowsGiveAFullBuild) {
  // Each asked folder changed too (folders came into it): it is one of the
  // changed folders, with 99 and 100 below it.
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Hundred", "generate": {"folders": 99}}, {"name": "More", "generate": {"folders": 100}}]}]})"))
      << server->LastError();
  struct Case {
    const char* folder;
    uint32_t setting;  // 0: the default
    int expected;
    const char* line;
  } cases[] = {
      {"Hundred", 0, BUILD_OK, nullptr},
      {"More", 0, BUILD_NEED_FULL, "Update Folder num bigger than 100(101),Change to full sync"},
      {"Hundred", 5, BUILD_NEED_FULL, "Update Folder num bigger than 100(100),Change to full sync"},
  };
  for (const Case& c : cases) {
    ServerRecordLogger::Instance().StartFileCount();
    WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"UpdateChangedCount", c.setting, 0,
                       c.setting == 0, plat::reg::kAllAccess);
    const std::u16string rel = std::u16string(kP) + u"\\" + Utf8ToWide(c.folder);
    Selected({{rel, K(std::string("/") + c.folder)}});
    UpdateFolderSet updates;
    int64_t fetched = 0;
    int32_t any = 0;
    EXPECT_EQ(mgr->_RequestUpdateFolderFromServer(updates, 0, 1, fetched, any), c.expected) << c.folder;
    EXPECT_EQ(any, 1);
    EXPECT_GT(fetched, 0);
    if (c.line) {
      EXPECT_NE(FileCountText().find(c.line), std::string::npos) << FileCountText();
    }
  }
}

TEST_F(LoaderServerTest, AConfiguredFolderRenamedOnTheServerGivesAFullBuild) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Top", "children": [{"name": "Renamed", "children": []}]}]}]})"))
      << server->LastError();
  // Configured under its old name, with the key it still has.
  Selected({{std::u16string(kP) + u"\\Top", K("/Top")}, {std::u16string(kP) + u"\\Top\\Old", K("/Top/Renamed")}});
  UpdateFolderSet updates;
  int64_t fetched = 0;
  int32_t any = 0;
  EXPECT_EQ(mgr->_RequestUpdateFolderFromServer(updates, 0, 1, fetched, any), BUILD_NEED_FULL);
  EXPECT_NE(FileCountText().find("[Config folder Name Change]Change to original sync logic("), std::string::npos)
      << FileCountText();
}

TEST_F(LoaderServerTest, ChangedFoldersAreReloadedAndTheOnesNotInTheTreeAskForAFullBuild) {
  // Work itself (the asked folder) unchanged since the base time.
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Work", "updateDate": 0, "children": [
      {"name": "Held", "children": [{"name": "h.txt", "content": "h"}]},
      {"name": "Missing", "children": []}]}]}]})"))
      << server->LastError();
  Selected({{std::u16string(kP) + u"\\Work", K("/Work")}});
  BaseTime(kLongAgo);
  CMergeDir* work = Known(Personal(), u"Work", K("/Work"));
  CMergeDir* held = Known(work, u"Held", K("/Work/Held"));
  mgr->m_ftUpdateListTime = 0;
  EXPECT_EQ(mgr->_LoadingServerSideUpdateFolderListV2(), BUILD_NEED_FULL);
  EXPECT_EQ(Requests("cmdGetSyncUpdateList"), 1);
  EXPECT_GT(mgr->m_ftUpdateListTime.load(), 0);
  // Held was reloaded from the server; h.txt and Missing are what the walk did not find.
  EXPECT_NE(held->FindSubFile(u"h.txt"), nullptr);
  const std::string rec = FileCountText();
  EXPECT_NE(rec.find("Update list not fit in Build Tree. Data have risk. ChangeFolder:"), std::string::npos) << rec;
  EXPECT_NE(rec.find("Missing|"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("Held|"), std::string::npos) << rec;
}

TEST_F(LoaderServerTest, TwoFailedPathsInOneFolderReloadThatFolderOnce) {
  WholeDrive();
  CMergeDir* docs = Known(Personal(), u"Docs", WKey("kim:/Docs"));
  ASSERT_EQ(db.SetFailureLog((std::u16string(kP) + u"\\Docs\\a.txt").c_str()), 0);
  ASSERT_EQ(db.SetFailureLog((std::u16string(kP) + u"\\Docs\\b.bin").c_str()), 0);
  EXPECT_EQ(mgr->_ReloadServerSideUnsucceededList(), BUILD_OK);
  EXPECT_TRUE(docs->FindSubFile(u"a.txt") && docs->FindSubFile(u"a.txt")->ExistsIn(kServer));
  EXPECT_TRUE(docs->FindSubFile(u"b.bin") && docs->FindSubFile(u"b.bin")->ExistsIn(kServer));
  const std::string rec = FileCountText();
  EXPECT_EQ(CountOf(WideToUtf8(plat::ToLower(Utf8ToWide(rec))), "_reloadsubitem(\\. personal_root\\docs) brecursively(0)"),
            1)
      << rec;
}

TEST_F(LoaderServerTest, AFailedPathWhoseContainerIsGoneGivesFour) {
  WholeDrive();
  Known(Personal(), u"Docs", WKey("kim:/Docs"));
  ASSERT_EQ(db.SetFailureLog(u"\\. Gone_Root\\x\\y"), 0);
  EXPECT_EQ(mgr->_ReloadServerSideUnsucceededList(), BUILD_FAILURE_LIST);
  EXPECT_NE(FileCountText().find("Failed to load a unsucceededList from server. the failed path is: "),
            std::string::npos);
  // A folder deleted on the server below a known one: not found, no failure.
  ASSERT_EQ(db.DelFailureLogsList(), 0);
  EXPECT_EQ(mgr->ReloadUnsucceededItem(std::u16string(kP) + u"\\Docs\\Gone\\f.txt", 1), BUILD_OK);
  EXPECT_NE(FileCountText().find("did not exist on server."), std::string::npos);
}

TEST_F(LoaderServerTest, TheFetchTimeIsStoredOnlyAfterAPlainRun) {
  struct Case {
    int32_t state, rerunDone, fullDone;
    int64_t full, update;
    uint64_t stored;  // what the row holds afterwards (it starts at 7)
  } cases[] = {
      {0, 0, 1, 111, 222, 111}, {0, 0, 0, 111, 222, 222}, {0, 1, 1, 111, 222, 7},
      {2, 0, 1, 111, 222, 7},   {0, 0, 0, 111, 0, 7},
  };
  for (const Case& c : cases) {
    BaseTime(7);
    mgr->m_nRunState = c.state;
    mgr->m_bRerunDone = c.rerunDone;
    mgr->m_bFullBuildDone = c.fullDone;
    mgr->m_ftFullBuildServerTime = c.full;
    mgr->m_ftUpdateListTime = c.update;
    mgr->_UpdateServerFetchDataTimeOnDB();
    SyncFileTime t{};
    ASSERT_EQ(db.GetServerTimeFromSyncConfig(kRoot, t), 0);
    EXPECT_EQ(t.value(), c.stored) << c.state << c.rerunDone << c.fullDone << c.update;
  }
}

TEST_F(LoaderServerTest, TheConfiguredRootListingKeepsToTheSharedFoldersUnderFullSyncSharedFolder) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
      "tree": [{"name": "Shared", "children": [{"name": "x.txt", "content": "x"}]}]}],
      "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501,
                  "members": [{"userId": "kim", "ownership": "R"}]}]})"))
      << server->LastError();
  Selected({{std::u16string(kP) + u"\\Docs", WKey("kim:/Docs")}, {u"\\. Shared_folder", u"sharedroot"}});
  struct Case {
    uint32_t flag;
    bool personal;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    SetFullSyncSharedFolder(c.flag);
    mgr->Root()->ClearChildren();
    mgr->Root()->SetExistsIn(kServer, true);
    const int n = mgr->_LoadSubFileList(mgr->Root(), mgr->Root()->GetServerPath(), kServer, 0, 1, 0, 1);
    EXPECT_GE(n, 1) << c.flag;
    EXPECT_EQ(mgr->Root()->FindSubDir(u". Personal_Root") != nullptr, c.personal) << c.flag;
    EXPECT_NE(mgr->Root()->FindSubDir(u". Shared_folder"), nullptr) << c.flag;
  }
  // The resync form takes every configured folder and names each in the record.
  SetFullSyncSharedFolder(1);
  mgr->Root()->ClearChildren();
  ServerRecordLogger::Instance().StartFileCount();
  EXPECT_GE(mgr->_LoadSubFileList(mgr->Root(), mgr->Root()->GetServerPath(), kServer, 0, 1, 0, 1, 1), 2);
  EXPECT_NE(mgr->Root()->FindSubDir(u". Personal_Root"), nullptr);
  const std::string rec = FileCountText();
  EXPECT_NE(rec.find("Selected path: /. Personal_Root/Docs\r\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("Selected path: /. Shared_folder\r\n"), std::string::npos) << rec;
  SetFullSyncSharedFolder(0);
}

// A shared root the server refuses (4101, 3101) is taken, empty, and
// remembered with its code by the common form only.
TEST_F(LoaderServerTest, RefusedSharedRootsAreRememberedWithTheirCode) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
      "tree": [{"name": "Shared", "children": [{"name": "Open", "children": [{"name": "o.txt", "content": "o"}]}]}]}],
      "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501,
                  "members": [{"userId": "kim", "ownership": "R"}]}]})"))
      << server->LastError();
  Selected({{u"\\. Shared_folder", u"sharedroot"}});
  CMergeDir* shared = Known(mgr->Root(), u". Shared_folder", u"sharedroot");
  EXPECT_EQ(mgr->_LoadSubFileList(shared, shared->GetServerPath(), kServer, 0, 1, 1, 0), 3);
  ASSERT_EQ(shared->ChildCount(), 1u);
  std::u16string name;  // the root's name carries its owner
  shared->ForEachChild([&](CMergeBase* c) { name = c->GetName(); });
  const std::u16string path = u"\\. Shared_folder\\" + name;
  ASSERT_NE(shared->FindSubDir(name)->FindSubDir(u"Open"), nullptr);
  int32_t reason = -1;
  EXPECT_FALSE(mgr->m_spFoldNotPermission->Check(path, reason));

  struct Case {
    const char* code;
    int32_t reason;
  } cases[] = {{"4101", 29}, {"3101", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Fault f;
    f.route = "cmdGetAllFolder";
    f.errorForm = "message";
    f.errorCode = c.code;
    f.errorText = "refused";
    f.count = 1;
    for (int resync : {0, 1}) {
      mgr->m_nSyncID = NextSyncId();  // a listing cache of its own
      mgr->m_spFoldNotPermission = std::make_shared<FoldNotPermission>();
      ServerRecordLogger::Instance().StartFileCount();
      shared->ClearChildren();
      ASSERT_TRUE(server->ClearFaults());
      ASSERT_TRUE(server->SetFault(f));
      const std::u16string where = shared->GetServerPath();
      EXPECT_EQ(resync ? mgr->_LoadSubFileList(shared, where, kServer, 0, 1, 1, 0, 0)
                       : mgr->_LoadSubFileList(shared, where, kServer, 0, 1, 1, 0),
                1);
      ASSERT_NE(shared->FindSubDir(name), nullptr);
      EXPECT_EQ(shared->FindSubDir(name)->ChildCount(), 0u);
      reason = -1;
      // The resync form never fills the list.
      EXPECT_EQ(mgr->m_spFoldNotPermission->Check(path, reason), !resync) << resync;
      EXPECT_EQ(reason, resync ? -1 : c.reason);
      EXPECT_EQ(FileCountText().find("add error Dir<" + WideToUtf8(path) + "> in map \r\n") != std::string::npos,
                !resync)
          << FileCountText();
    }
  }
  ASSERT_TRUE(server->ClearFaults());
}

// A folder of a share the account may not enter ("N") is listed by the
// server but not taken into the tree, and its parent's child list is marked
// to be loaded again; a readable one is taken with its read-only rights.
TEST_F(LoaderServerTest, AFolderWithoutAccessIsLeftOutAndItsParentLoadedAgain) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
      "tree": [{"name": "Shared", "children": [{"name": "Open", "children": [{"name": "o.txt", "content": "o"}]},
                                               {"name": "Secret", "children": [{"name": "s.txt", "content": "s"}]}]}]}],
      "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501, "members": [{"userId": "kim", "ownership": "R"}]},
                 {"owner": "lee", "path": "/Shared/Secret", "shareNo": 502,
                  "members": [{"userId": "kim", "ownership": "N"}]}]})"))
      << server->LastError();
  Selected({{u"\\. Shared_folder", u"sharedroot"}});
  CMergeDir* shared = Known(mgr->Root(), u". Shared_folder", u"sharedroot");
  EXPECT_EQ(mgr->_LoadSubFileList(shared, shared->GetServerPath(), kServer, 0, 1, 1, 0), 3);  // root, Open, o.txt
  ASSERT_EQ(shared->ChildCount(), 1u);
  CMergeDir* root = nullptr;
  shared->ForEachChild([&](CMergeBase* c) { root = static_cast<CMergeDir*>(c); });
  ASSERT_TRUE(root && root->IsDir());
  CMergeDir* open = root->FindSubDir(u"Open");
  ASSERT_NE(open, nullptr);
  EXPECT_NE(open->FindSubFile(u"o.txt"), nullptr);
  EXPECT_EQ(open->GetFileExtraInfo(CMergeBase::kSideServer)->rights, 1u);
  EXPECT_EQ(root->FindSubDir(u"Secret"), nullptr);
  EXPECT_TRUE(root->IsChildListStale());
  EXPECT_FALSE(open->IsChildListStale());
  // The files of the closed folder are not asked for.
  const std::string secret = server->KeyOf("lee", "/Shared/Secret").value_or("?");
  for (auto& r : Seen())
    if (r.route == "cmdGetAllFileList") {
      EXPECT_EQ(r.bodyHead.find(secret), std::string::npos) << r.bodyHead;
    }
  EXPECT_GE(Requests("cmdGetAllFileList"), 1);
}

// The request list of a selection: folders picked inside the loose files of
// a folder ask about that folder, the loose-files entry itself and the
// "filenotinfold" key are plain entries, and shared roots changed since the
// base time are loaded whole instead of asked about.
TEST_F(LoaderServerTest, TheRequestListOfASelection) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
      "tree": [{"name": "Team", "children": []}]}],
      "shares": [{"owner": "lee", "path": "/Team", "shareNo": 601, "members": [{"userId": "kim", "ownership": "W"}]}]})"))
      << server->LastError();
  CMergeDir* a = Known(Personal(), u"A", u"ka");
  (void)a;
  Selected({{std::u16string(kP) + u"\\A\\<FileNotInFold>\\x.txt", u"kx"},
            {std::u16string(kP) + u"\\Gone\\<FileNotInFold>\\y.txt", u"ky"},
            {std::u16string(kP) + u"\\B\\<FileNotInFold>", u"kb"}});
  {
    RequestFolderList requests;
    SyncConfigSet shared;
    EXPECT_TRUE(mgr->_GetRequestFolderList(0, shared, requests, false));
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"/. Personal_Root/A", u"ka"}, {u"/. Personal_Root/B/<FileNotInFold>", u"kb"}};
    auto got = Listed(requests);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(shared.empty());
    EXPECT_NE(ServerText().find("selected folder(\\. Personal_Root\\Gone) is not exist\r\n"), std::string::npos)
        << ServerText();
  }
  Selected({{std::u16string(kP) + u"\\Loose", u"filenotinfold"}, {std::u16string(kP) + u"\\C", u"kc"}});
  {
    RequestFolderList requests;
    SyncConfigSet shared;
    EXPECT_TRUE(mgr->_GetRequestFolderList(0, shared, requests, false));
    auto got = Listed(requests);
    ASSERT_EQ(got.size(), 1u);  // the personal container covers \C
    EXPECT_EQ(got[0].second, u"root");
  }

  // Shared roots: the share was made now; a base time before it loads the
  // root whole, one after it asks about it; the container is always loaded.
  Selected({{u"\\. Shared_folder", u"sharedroot"}});
  const std::u16string teamKey = K16("lee", "/Team");
  // The shared-root list carries no change time: its roots read as changed
  // at the epoch. Within the same second counts as unchanged.
  synctest::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  constexpr int64_t kEpoch = 116444736000000000ll;
  struct Case {
    int64_t base;
    bool whole;
  } cases[] = {{0, true}, {kEpoch - 10'000'000, true}, {kEpoch + 5'000'000, false}, {kEpoch + 10'000'000, false}};
  for (const Case& c : cases) {
    RequestFolderList requests;
    SyncConfigSet shared;
    EXPECT_TRUE(mgr->_GetRequestFolderList(c.base, shared, requests, false));
    // The set is ordered by its path (the name).
    auto container = shared.find({u"", u". Shared_folder", {}});
    ASSERT_NE(container, shared.end());
    EXPECT_EQ(container->strResourceKey, u"sharedroot");
    auto team = shared.find({u"", u"Team", {}});
    EXPECT_EQ(team != shared.end() && team->strResourceKey == teamKey, c.whole) << c.whole;
    EXPECT_EQ(shared.size(), c.whole ? 2u : 1u) << c.base;
    auto got = Listed(requests);
    if (c.whole)
      EXPECT_TRUE(got.empty());
    else
      EXPECT_EQ(got, (std::vector<std::pair<std::u16string, std::u16string>>{{u"/. Shared_folder/Team", teamKey}}));
  }
  // Without shared folders the container is not asked about at all.
  {
    RequestFolderList requests;
    SyncConfigSet shared;
    EXPECT_TRUE(mgr->_GetRequestFolderList(0, shared, requests, true));
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(shared.empty());
  }
  // A failed shared-root list fails the whole list.
  Fault f;
  f.path = "/service/v2/shared/list";
  f.status = 500;
  ASSERT_TRUE(server->SetFault(f));
  RequestFolderList requests;
  SyncConfigSet shared;
  EXPECT_FALSE(mgr->_GetRequestFolderList(0, shared, requests, false));
  EXPECT_NE(ServerText().find("_GetRequestFolderList->HVOGetSharedRootFolderList Fail\r\n"), std::string::npos);
  ASSERT_TRUE(server->ClearFaults());
}

// A changed folder the user never had (neither on disk nor in the log) is
// reloaded whole, and the walk does not go below it: a changed folder
// inside it stays on the list.
TEST_F(LoaderServerTest, ANewChangedFolderIsReloadedWholeAndEndsTheWalk) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Work", "children": [
      {"name": "Fresh", "children": [{"name": "Deep", "children": [{"name": "d.txt", "content": "d"}]}]}]}]}]})"))
      << server->LastError();
  CMergeDir* work = Known(Personal(), u"Work", K("/Work"));
  CMergeDir* fresh = work->AddSubDir(u"Fresh", 0, kServer, K("/Work/Fresh"));
  UpdateFolderSet updates;
  for (const char* path : {"/Work/Fresh", "/Work/Fresh/Deep"}) {
    CSockMgr::UpdateEntry e;
    e.resourceKey = K(path);
    updates.emplace(e.resourceKey, e);
  }
  EXPECT_EQ(mgr->_CheckSubItemUpdate(work, updates), BUILD_OK);
  ASSERT_NE(fresh->FindSubDir(u"Deep"), nullptr);  // recursive: two levels down
  EXPECT_NE(fresh->FindSubDir(u"Deep")->FindSubFile(u"d.txt"), nullptr);
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates.count(K("/Work/Fresh/Deep")), 1u);
  EXPECT_NE(ServerText().find("the changed folder \\. Personal_Root\\Work\\Fresh\r\n"), std::string::npos)
      << ServerText();
  // A known changed folder is reloaded one level and the walk goes on below it.
  mgr->m_nSyncID = NextSyncId();
  fresh->SetExistsIn(CMergeBase::kSourceLog, true);
  fresh->FindSubDir(u"Deep")->SetExistsIn(CMergeBase::kSourceLog, true);
  updates.clear();
  for (const char* path : {"/Work/Fresh", "/Work/Fresh/Deep"}) {
    CSockMgr::UpdateEntry e;
    e.resourceKey = K(path);
    updates.emplace(e.resourceKey, e);
  }
  EXPECT_EQ(mgr->_CheckSubItemUpdate(work, updates), BUILD_OK);
  EXPECT_TRUE(updates.empty());
  // Closing: 8 before anything is asked.
  updates.emplace(K("/Work/Fresh"), CSockMgr::UpdateEntry{});
  mgr->Close();
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(mgr->_CheckSubItemUpdate(work, updates), BUILD_CLOSING);
  EXPECT_TRUE(Seen().empty());
}

// The manual-sync reload: the root's two top levels refreshed first, then the
// resync form's listing; a failed listing gives 5.
TEST_F(LoaderServerTest, TheManualSyncReloadRefreshesTheTopLevelsFirst) {
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Docs2", "children": [
      {"name": "m.txt", "content": "m"}, {"name": "Sub", "children": [{"name": "s.txt", "content": "s"}]}]}]}]})"))
      << server->LastError();
  WholeDrive();
  CMergeDir* personal = Personal();
  CMergeDir* docs = Known(personal, u"Docs2", K("/Docs2"));
  ASSERT_TRUE(plat::CreateDirectory(std::u16string(kRoot) + kP));
  ASSERT_TRUE(plat::CreateDirectory(std::u16string(kRoot) + kP + u"\\Docs2"));
  auto hasLocal = [](CMergeBase* item) {
    return item->VisitFileExtraInfo(CMergeBase::kSideLocal, [](const FILE_EXTRA_INFO_EX* r) { return !!r; });
  };
  ASSERT_FALSE(hasLocal(docs));
  EXPECT_EQ(mgr->_ReloadSubItemByManualSync(docs, kServer, 1, 0), BUILD_OK);
  EXPECT_TRUE(hasLocal(docs));  // the top levels' refresh reached \. Personal_Root\Docs2
  ASSERT_NE(docs->FindSubFile(u"m.txt"), nullptr);
  ASSERT_NE(docs->FindSubDir(u"Sub"), nullptr);
  EXPECT_NE(docs->FindSubDir(u"Sub")->FindSubFile(u"s.txt"), nullptr);
  // The resync form stores the server record on every taken entry.
  EXPECT_TRUE(docs->FindSubFile(u"m.txt")->VisitFileExtraInfo(
      CMergeBase::kSideServer, [](const FILE_EXTRA_INFO_EX* r) { return !!r; }));

  struct Case {
    const char* route;
    int expected;
  } cases[] = {{"cmdGetAllFileList", BUILD_LISTING_FAILED}, {nullptr, BUILD_OK}};
  for (const Case& c : cases) {
    mgr->m_nSyncID = NextSyncId();
    docs->ClearChildren();
    ASSERT_TRUE(server->ClearFaults());
    if (c.route) {
      Fault f;
      f.route = c.route;
      f.close = true;
      ASSERT_TRUE(server->SetFault(f));
    }
    EXPECT_EQ(mgr->_ReloadSubItemByManualSync(docs, kServer, 1, 0), c.expected) << (c.route ? c.route : "none");
  }
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_EQ(mgr->_ReloadSubItemByManualSync(nullptr, kServer, 1, 0), BUILD_LISTING_FAILED);
}

}  // namespace
