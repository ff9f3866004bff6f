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
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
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
  // A folder of the tree as the database log and the server know it.
  CMergeDir* Known(CMergeDir* parent, const std::u16string& name, const std::u16string& key) {
    CMergeDir* d = parent->AddSubDir(name, 0, CMergeBase::kSourceLog, key);
    d->UpdateSubDirSource(parent->GetRelativePathField(), name, 0, kServer, key, mgr->Root());
    return d;
  }
  CMergeDir* Personal() { return Known(mgr->Root(), u". Personal_Root", u"root"); }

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
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
      {"name": "Hundred", "generate": {"folders": 100}}, {"name": "More", "generate": {"folders": 101}}]}]})"))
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
    if (c.line) EXPECT_NE(FileCountText().find(c.line), std::string::npos) << FileCountText();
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
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Work", "children": [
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

}  // namespace
