// Copy-file events and locked files against the drive service stand-in: the
// roads of a local copy that carries another item's server identity (a copy
// of itself, the source locked or in another root, a source the server no
// longer knows, a refused lookup, a server copy whose source is gone), and a
// local edit of a file another user holds locked, set aside under a ".re"
// name. Real folders, the real sync database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "HVOSyncDLLInterface.h"
#include "LocalFileHelpers.h"
#include "determine_support.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

using namespace dettest;
using ctltest::Fault;

namespace {

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }

int64_t NextSyncId() {
  static std::atomic<int64_t> n{9100};
  return ++n;
}

std::string ReadHost(const std::u16string& win) {
  std::ifstream in(plat::HostPathOf(win), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CopyEventTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    sock = std::make_shared<CSockMgr>(nullptr, 0);
    ASSERT_EQ(sock->Initialize(&login, 0, nullptr), 1);
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    CSyncConfigManager::Instance().ClearLists();
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 1, nullptr, 0), 0);
    ASSERT_EQ(db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1), 0);
    CSyncConfigManager::Instance().ReloadSyncConfig();
    db.DelFailureLogsList();
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Docs", "children": [
        {"name": "s.txt", "content": "server"},
        {"name": "l.txt", "content": "locked", "isLocked": true, "lockUser": "lee"}]}]}]})"))
        << server->LastError();
    mgr = std::make_unique<DetermineMgr>();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_spSockMgr = sock;
    mgr->m_nSyncID = NextSyncId();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(docsPath)));
    CMergeDir* personal = mgr->Root()->AddSubDir(u". Personal_Root", 0, kLog, u"root");
    docs = personal->AddSubDir(u"Docs", 0, kLog, K("/Docs"));
    personal->SetServerResourceKey(u"root");
    docs->SetServerResourceKey(K("/Docs"));
    for (CMergeDir* d : {personal, docs}) {
      d->SetExistsIn(kLocal, true);
      d->SetExistsIn(kServer, true);
      d->SetSyncState(FILE_SYNC_SUCCESS);
    }
  }
  void TearDown() override {
    mgr.reset();
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    CSyncConfigManager::Instance().ClearLists();
    sock->CancelAll();
    sock->CloseWebdav();
    db.CloseSyncLogMgr();
    socktest::SockMgrTest::TearDown();
  }
  std::u16string K(const std::string& path) { return Utf8ToWide(server->KeyOf("kim", path).value_or("")); }

  // A local file (also on disk) whose placeholder identity names `key` and
  // the path it was synced under.
  CMergeFile* Copy(CMergeDir* parent, const std::u16string& name, const std::string& content,
                   const std::u16string& key, const std::u16string& location, int64_t time = kT) {
    synctest::Put(Under(parent->GetRelativePath() + u"\\" + name), content);
    CMergeFile* f = parent->AddSubFile(name, static_cast<int64_t>(content.size()), time, kLocal, u"", 0);
    f->SetSourceTimes(static_cast<int64_t>(content.size()), time, kLocal);
    f->SetSyncState(FILE_SYNC_SCHEDULE);
    f->SetSchedule(SCHEDULE_UPLOAD);
    f->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = key;
      r.text5 = location;
    });
    return f;
  }
  std::vector<std::u16string> FailureList() {
    std::vector<SYNC_FAILURE_LOG> rows;
    db.GetFailureLogs(rows);
    std::vector<std::u16string> out;
    for (const auto& r : rows) out.push_back(r.relative_path);
    return out;
  }
  std::vector<JOB> Queued() {
    std::vector<JOB> out;
    JOB j;
    while (mgr->m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  // The server's modification time of a resource, as local time.
  int64_t ServerLocalTime(const std::u16string& key) {
    ComponentInfo info;
    EXPECT_TRUE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(key, info, {}, nullptr));
    plat::FileTime local = 0;
    plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(info.modifyTime), &local);
    return static_cast<int64_t>(local);
  }

  std::shared_ptr<CSockMgr> sock;
  CSyncLogInfo db;
  std::unique_ptr<DetermineMgr> mgr;
  CMergeDir* docs = nullptr;
  const std::u16string docsPath = std::u16string(kP) + u"\\Docs";
};

// ---- the dispatcher's roads -------------------------------------------------------------

TEST_F(CopyEventTest, ACopyWhoseSourceIsLockedOrInAnotherRootIsCopiedOnTheServer) {
  // The source at the location path is locked: a plain server copy.
  CMergeFile* source = docs->AddSubFile(u"s.txt", 6, kT, kLog, K("/Docs/s.txt"), kItemFlagLocked);
  source->SetServerFlags(kItemFlagLocked);
  CMergeFile* f = Copy(docs, u"copy.txt", "server", K("/Docs/s.txt"), docsPath + u"\\s.txt");
  int32_t result = -1, sub = -1;
  EXPECT_EQ(mgr->_DispatchCopyFileEvent(f, result, sub), 0);
  EXPECT_EQ(result, 0);
  const std::u16string made = K("/Docs/copy.txt");
  ASSERT_FALSE(made.empty());  // the server holds the copy
  EXPECT_NE(made, K("/Docs/s.txt"));
  EXPECT_EQ(f->GetServerResourceKey(), made);
  EXPECT_EQ(f->GetLogResourceKey(), made);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetSize(kServer), 6);
  EXPECT_EQ(CountLines("Move&Rename between diff path"), 0u);  // not the exceptional road
  EXPECT_EQ(CountLines(":_NormalCopyFileEventHandler: "), 1u);
}

TEST_F(CopyEventTest, ACopyWhoseIdentityNamesNoItemTakesTheExceptionalRoadAndIsCopiedWhenTheSourceMoved) {
  // No item at the location path: the exceptional handler finds the source
  // elsewhere on the server (moved) and copies it.
  CMergeFile* f = Copy(docs, u"copy.txt", "server", K("/Docs/s.txt"), docsPath + u"\\old.txt");
  int32_t result = -1, sub = -1;
  EXPECT_EQ(mgr->_DispatchCopyFileEvent(f, result, sub), 0);
  EXPECT_EQ(CountLines("Move&Rename between diff path"), 1u);
  EXPECT_FALSE(K("/Docs/copy.txt").empty());
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
}

TEST_F(CopyEventTest, ACopyOfItselfIsBookedWhenSizeAndTimeMatchAndFailsWhenThePlaceholderCannotBeUpdated) {
  const std::u16string key = K("/Docs/s.txt");
  const int64_t serverTime = ServerLocalTime(key);
  // The identity's path differs from the item's only in letter case.
  CMergeFile* same = Copy(docs, u"s.txt", "server", key, plat::ToLower(docsPath + u"\\S.TXT"), serverTime);
  int32_t result = -1, sub = -1;
  EXPECT_EQ(mgr->_DispatchCopyFileEvent(same, result, sub), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(CountLines(":_ExceptionCopyFileEventHandler Copy self"), 1u);
  EXPECT_EQ(same->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(same->GetServerResourceKey(), key);
  EXPECT_EQ(same->GetSize(kServer), 6);
  EXPECT_TRUE(FailureList().empty());

  // The identity names the item itself but the server holds the resource
  // elsewhere: the leftover of a failed delete or move, recycled.
  CMergeFile* leftover = Copy(docs, u"s2.txt", "server", key, docsPath + u"\\s2.txt");
  EXPECT_EQ(mgr->_DispatchCopyFileEvent(leftover, result, sub), 0);
  EXPECT_FALSE(synctest::Exists(Under(docsPath + u"\\s2.txt")));

  // A different size: the placeholder would be brought to the server's
  // version, which fails without a provider: a failure, nothing booked.
  docs->DeleteChild(u"s.txt");
  CMergeFile* mismatched = Copy(docs, u"s.txt", "different", key, docsPath + u"\\s.txt", serverTime);
  EXPECT_EQ(mgr->_DispatchCopyFileEvent(mismatched, result, sub), kTransResultError);
  EXPECT_EQ(result, SYNC_RES_UNKNOWN);
  EXPECT_EQ(FailureList(), std::vector<std::u16string>{plat::ToLower(docsPath + u"\\s.txt")});
  EXPECT_NE(mismatched->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(ReadHost(Under(docsPath + u"\\s.txt")), "different");  // the user's content stays
}

TEST_F(CopyEventTest, ALookupRefusedWith3101RecyclesTheFileAndAnyOtherCodeRecordsAFailure) {
  struct Row {
    const char* code;
    int32_t transErr;
    bool recycled;
  };
  const Row rows[] = {{"3101", 0, true}, {"4101", kTransResultError, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    db.DelFailureLogsList();
    Fault f;
    f.route = "getPropertyRequest";
    f.errorForm = "message";
    f.errorCode = r.code;
    f.errorText = "refused";
    f.count = 1;
    ASSERT_TRUE(server->SetFault(f));
    const std::u16string name = u"c" + Utf8ToWide(r.code) + u".txt";
    CMergeFile* c = Copy(docs, name, "x", K("/Docs/s.txt"), docsPath + u"\\" + name);
    int32_t result = -1, sub = -1;
    EXPECT_EQ(mgr->_DispatchCopyFileEvent(c, result, sub), r.transErr);
    EXPECT_EQ(synctest::Exists(Under(docsPath + u"\\" + name)), !r.recycled);
    if (r.recycled) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(c->GetSyncState(), FILE_SYNC_FAIL);
      EXPECT_TRUE(FailureList().empty());
    } else {
      EXPECT_EQ(result, SYNC_RES_UNKNOWN);
      EXPECT_EQ(FailureList(), std::vector<std::u16string>{plat::ToLower(docsPath + u"\\" + name)});
    }
  }
  EXPECT_EQ(CountLines("_ExceptionCopyFileEventHandler Invalid ResourceKey. path="), 2u);
}

TEST_F(CopyEventTest, AFailedServerCopyNeverTakesTheUsersCopyAway) {
  // The server refuses the copy because its source is gone: the user's file
  // stays where it is with its content, no longer claims the gone source's
  // identity and waits to be added as a new file.
  CMergeFile* source = docs->AddSubFile(u"s.txt", 6, kT, kLog, K("/Docs/s.txt"), kItemFlagLocked);
  source->SetServerFlags(kItemFlagLocked);
  CMergeFile* f = Copy(docs, u"mine.txt", "my own words", K("/Docs/s.txt"), docsPath + u"\\s.txt");
  Fault gone;
  gone.route = "cmdCopyFileShared";
  gone.body = R"({"code":"1011","message":"no such resource","result":{}})";
  gone.replaceBody = true;
  gone.count = 1;
  ASSERT_TRUE(server->SetFault(gone));
  int32_t result = -1, sub = -1;
  EXPECT_NE(mgr->_NormalCopyFileEventHandler(f, result, sub), 0);
  EXPECT_NE(result, 0);
  EXPECT_EQ(ReadHost(Under(docsPath + u"\\mine.txt")), "my own words");
  EXPECT_NE(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(FailureList(), std::vector<std::u16string>{plat::ToLower(docsPath + u"\\mine.txt")});
  EXPECT_TRUE(K("/Docs/mine.txt").empty());  // nothing was made on the server
  EXPECT_EQ(result, SYNC_RES_DELETED_ON_SERVER);
  auto local = f->GetFileExtraInfo(CMergeBase::kSideLocal);
  EXPECT_TRUE(!local || local->resourceKey.empty());
  const std::vector<JOB> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, kChangeAdded);
  EXPECT_EQ(queued[0].path, docsPath + u"\\mine.txt");
}

// ---- a local edit of a file locked by another user ----------------------------------------

TEST_F(CopyEventTest, AnEditOfAFileLockedByAnotherUserIsSetAsideAndTheServersVersionComesBack) {
  synctest::Put(Under(docsPath + u"\\l.txt"), "my edit");
  CMergeFile* l = docs->AddSubFile(u"l.txt", 6, kT, kLog, K("/Docs/l.txt"), kItemFlagLocked);
  l->SetSourceTimes(7, kT + 10'000'000, kLocal);
  l->SetSourceTimes(6, kT, kServer);
  l->SetServerFlags(kItemFlagLocked);
  l->SetServerResourceKey(K("/Docs/l.txt"));
  l->SetSyncState(FILE_SYNC_SUCCESS);
  SYNC_LOG_INFO row{};
  CopyToFixed(row.file_name, 1024, Under(docsPath + u"\\l.txt"));
  CopyToFixed(row.relative_path, 1024, docsPath + u"\\l.txt");
  row.file_resourcekey = K("/Docs/l.txt");
  ASSERT_EQ(db.SetSyncInfo(row), 0);

  EXPECT_EQ(mgr->_KeepLockedFileAsCopy(l), 1);
  EXPECT_EQ(ReadHost(Under(docsPath + u"\\l.re.txt")), "my edit");
  EXPECT_FALSE(synctest::Exists(Under(docsPath + u"\\l.txt")));
  EXPECT_EQ(l->GetSchedule(), SCHEDULE_DOWNLOAD);
  EXPECT_EQ(l->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_FALSE(l->ExistsIn(kLocal));
  EXPECT_EQ(l->GetSize(kServer), 6);
  EXPECT_EQ(l->GetServerResourceKey(), K("/Docs/l.txt"));
  SYNC_LOG_INFO read{};
  EXPECT_NE(db.GetSyncInfo(Under(docsPath + u"\\l.txt").c_str(), read), 0);  // the row is gone
  const std::vector<JOB> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, kChangeAdded);
  EXPECT_EQ(queued[0].path, docsPath + u"\\l.re.txt");

  // The same version on both sides, or a lock of the user's own: no rule.
  CMergeFile* same = docs->AddSubFile(u"same.txt", 6, kT, kLog, u"k", kItemFlagLocked);
  same->SetSourceTimes(6, kT, kLocal);
  same->SetSourceTimes(6, kT, kServer);
  same->SetServerFlags(kItemFlagLocked);
  same->SetLockOwner(u"lee");
  EXPECT_EQ(mgr->_KeepLockedFileAsCopy(same), 0);
  CMergeFile* unlocked = docs->AddSubFile(u"free.txt", 6, kT, kLog, u"k2", 0);
  unlocked->SetSourceTimes(7, kT, kLocal);
  unlocked->SetSourceTimes(6, kT, kServer);
  EXPECT_EQ(mgr->_KeepLockedFileAsCopy(unlocked), 0);
}

TEST_F(CopyEventTest, SetAsideNamesTakeTheLastDotOfTheFileNameAndTheNextFreeName) {
  struct Row {
    std::u16string folder, name;
    std::vector<std::u16string> taken;
    std::u16string want;  // empty: the rule gives up
  };
  const std::vector<Row> rows = {
      {u"", u"a.b.c", {}, u"a.b.re.c"},
      {u"", u"Makefile", {}, u"Makefile.re"},
      {u"\\Dir.x", u"Makefile", {}, u"Makefile.re"},  // the dot of the folder is not the file's
      {u"", u"report.docx", {u"report.re.docx"}, u"report.re.re.docx"},
      {u"", u".profile", {}, u".profile.re"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.folder + u"\\" + r.name));
    CMergeDir* parent = docs;
    if (!r.folder.empty()) {
      parent = docs->FindSubDir(r.folder.substr(1));
      if (!parent) parent = docs->AddSubDir(r.folder.substr(1), 0, kLocal, u"");
      std::filesystem::create_directories(plat::HostPathOf(Under(docsPath + r.folder)));
    }
    const std::u16string dir = docsPath + r.folder;
    for (const auto& t : r.taken) synctest::Put(Under(dir + u"\\" + t), "taken");
    synctest::Put(Under(dir + u"\\" + r.name), "edit");
    CMergeFile* f = parent->AddSubFile(r.name, 4, kT, kLocal, u"", kItemFlagLocked);
    f->SetSourceTimes(4, kT, kLocal);
    f->SetSourceTimes(9, kT, kServer);
    f->SetServerFlags(kItemFlagLocked);
    f->SetLockOwner(u"lee");
    EXPECT_EQ(mgr->_KeepLockedFileAsCopy(f), 1);
    EXPECT_EQ(ReadHost(Under(dir + u"\\" + r.want)), "edit");
    for (const auto& t : r.taken) EXPECT_EQ(ReadHost(Under(dir + u"\\" + t)), "taken");
    Queued();
  }
  // A file that cannot be moved (it is not there): the change goes on as usual.
  db.DelFailureLogsList();
  CMergeFile* missing = docs->AddSubFile(u"missing.txt", 4, kT, kLocal, u"", kItemFlagLocked);
  missing->SetSourceTimes(4, kT, kLocal);
  missing->SetSourceTimes(9, kT, kServer);
  missing->SetServerFlags(kItemFlagLocked);
  missing->SetLockOwner(u"lee");
  EXPECT_EQ(mgr->_KeepLockedFileAsCopy(missing), 0);
  EXPECT_EQ(FailureList().size(), 1u);
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
