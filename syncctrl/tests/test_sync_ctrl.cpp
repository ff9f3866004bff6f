// The sync controller without a server: bad arguments, the login copy's
// bounded texts, the blocked-extension test, the display name, the calls
// that need a manager or a socket manager, and the migration threads with a
// test migration object (a stop ends the result pad; finalizing joins).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncDLLInterface.h"

// Hands the controller a migration object by writing its private pointer. The objects passed in
// are locals of a test, so each is declared before its controller and is destroyed after it.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetMigration(CHVOSyncCtrl& c, ZMTDataMigrate* m) { c.m_pMigrate = m; }
};

namespace {

// Copies up to N units, the whole field. A text of N units or more therefore leaves no terminator,
// while a shorter one ends in the zeros written first.
template <size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), N) * sizeof(char16_t));
}

TEST(SyncCtrl, NullArgumentsChangeNothing) {
  CHVOSyncCtrl ctrl;
  stSYNC_LOGIN_INFO login{};
  Put(login.userId, u"kim");
  EXPECT_EQ(ctrl.InitSyncCtrl(&login, nullptr), 0);
  EXPECT_EQ(ctrl.InitSyncCtrl(nullptr, nullptr), 0);
  EXPECT_EQ(ctrl.GetUserId()[0], 0);  // untouched
  ctrl.SetLoginInfo(nullptr);
  EXPECT_EQ(ctrl.GetSockMgr(), nullptr);
  stSYNC_SETTING setting{};
  // 77 is a marker: a refused call must not write a result into the setting, so the refusal shows
  // only in the return value 1.
  setting.result = 77;
  EXPECT_EQ(ctrl.SetAutoSyncList(&setting, 1), 1);  // not initialized
  EXPECT_EQ(setting.result, 77);
  EXPECT_EQ(ctrl.GetActiveSyncMgr(), nullptr);
  EXPECT_EQ(ctrl.HVOGetFileSize(u"/a"), 0);  // no socket manager
  EXPECT_EQ(ctrl.HVOGetSharedRootFolderList(nullptr), 0);
  // 5 is a marker too: the state query returns 0 and leaves the caller's id as it was.
  int64_t id = 5;
  EXPECT_EQ(ctrl.HVOGetCurrentSyncState(id), 0);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(ctrl.HVOIsInSynchronizationState(), 0);
  EXPECT_EQ(ctrl.GetReadyCount(0), 0);
  EXPECT_EQ(ctrl.GetDelDlgState(), -1);
  ctrl.SetDelDlgState(1);
  EXPECT_EQ(ctrl.GetDelDlgState(), 1);
  EXPECT_EQ(ctrl.GetDelDlgState(), -1);  // reset by the read
}

TEST(SyncCtrl, LoginCopyCutsTextsAndKeepsOnlyItsFields) {
  CHVOSyncCtrl ctrl;
  stSYNC_LOGIN_INFO login{};
  // Every unit is filled, so the copy has to cut the text to 63 units to make room for its own
  // terminator. The blocked extensions below do the same with 1024 units, of which 1023 remain.
  for (auto& c : login.email) c = u'e';  // 64 units, no terminator
  Put(login.userId, u"kim");
  Put(login.domain, u"drive.example");
  for (auto& c : login.blockedExtensions) c = u'x';
  login.port = 443;
  login.serverMode = 3;
  login.keepData = 1;
  login.extraValue = 9;
  login.externalGroupRestricted = 1;
  ctrl.SetLoginInfo(&login);
  const stSYNC_LOGIN_INFO* copy = ctrl.GetLoginInfo();
  // Building a string from the pointer reads up to the first zero, so an unterminated copy would
  // run on into the next field and fail the comparison.
  EXPECT_EQ(std::u16string(copy->email), std::u16string(63, u'e'));
  EXPECT_EQ(std::u16string(copy->blockedExtensions), std::u16string(1023, u'x'));
  EXPECT_EQ(std::u16string(ctrl.GetUserId()), u"kim");
  EXPECT_EQ(copy->port, 443);
  EXPECT_EQ(copy->serverMode, 0);  // not kept
  EXPECT_EQ(copy->externalGroupRestricted, 0);  // not copied
  EXPECT_EQ(copy->extraValue, 9);
  // A login that is not null also creates the socket manager; after the null one in the test above
  // there was none.
  EXPECT_NE(ctrl.GetSockMgr(), nullptr);
}

TEST(SyncCtrl, BlockedExtensionsAndDisplayName) {
  // An entry counts only when a colon closes it: "dll:exe" does not block Report.EXE, "dll:exe:"
  // does. The text after the last dot is compared as a whole and without regard to case, so
  // a.b.exe gives exe, and "xe:" does not match it. A name without a dot is compared whole, as
  // Makefile shows; a name that ends in a dot, or is empty, is not blocked.
  struct Row {
    const char16_t* list;
    const char16_t* name;
    int blocked;
  } rows[] = {
      {u"exe:dll:", u"Report.EXE", 1}, {u"dll:exe:", u"Report.EXE", 1}, {u"dll:exe", u"Report.EXE", 0},
      {u"makefile:", u"Makefile", 1},  {u"exe:", u"a.b.exe", 1},       {u"exe:", u"exe.txt", 0},
      {u"exe:", u"trailing.", 0},      {u"", u"a.exe", 0},            {u"exe:", u"", 0},
      {u"xe:", u"a.exe", 0},
  };
  for (const Row& r : rows) {
    // A new controller for each row, so that no list is carried over from the row before.
    CHVOSyncCtrl ctrl;
    stSYNC_LOGIN_INFO login{};
    Put(login.blockedExtensions, r.list);
    ctrl.SetLoginInfo(&login);
    // The row is a reference into the array, so the pointer difference is its index.
    EXPECT_EQ(ctrl.CheckTheExtension(r.name), r.blocked) << "row " << (&r - rows);
  }
  CHVOSyncCtrl ctrl;
  stSYNC_LOGIN_INFO login{};
  Put(login.email, u"lee@example.com");
  Put(login.userId, u"u-1");
  ctrl.SetLoginInfo(&login);
  std::u16string name;
  ctrl.GetDriveUserName(name);
  EXPECT_EQ(name, u"lee");
  // The name still holds "lee" from the call before; "u-1" shows that the user id replaces it once
  // the address is empty.
  Put(login.email, u"");
  ctrl.SetLoginInfo(&login);
  ctrl.GetDriveUserName(name);
  EXPECT_EQ(name, u"u-1");  // no e-mail, no stored mail
}

// A migration that takes a while and reports its result.
class SlowMigration : public ZMTDataMigrate {
 public:
  // Returns at once and only counts the run, so all the waiting in the test below comes from the
  // controller's pad.
  MigrateResult DataMigrate() override {
    ++runs;
    return kMigrateDone;
  }
  void CheckMigrateFailedItem() override { ++checks; }
  // Atomic because the controller calls the two methods on threads of its own while the test owns
  // the object and reads the counts.
  std::atomic<int> runs{0}, checks{0};
};

TEST(SyncCtrl, MigrationThreadsStopAndJoinWithoutWaitingForThePad) {
  SlowMigration migration;
  auto ctrl = std::make_unique<CHVOSyncCtrl>();
  CHVOSyncCtrlTestAccess::SetMigration(*ctrl, &migration);
  EXPECT_FALSE(ctrl->IsNeedDataMigrate());
  // The test access sets only the controller's pointer; the link back is made by the
  // IsNeedDataMigrate call above.
  EXPECT_EQ(migration.Controller(), ctrl.get());
  ctrl->DataMigrate();  // returns at once, then pads to 11 s
  ctrl->CheckMigrateFailedItem();  // after a data migration: nothing
  // The clock starts after both calls have returned and covers only the stop and the finalizing. A
  // pad that ran its full 11 s would exceed the limit of 5 s.
  const auto t0 = std::chrono::steady_clock::now();
  ctrl->StopDataMigrate();
  ctrl->FinalizeSyncCtrl();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 5000) << "the pad must end with the stop";
  // The counts are read after finalizing has joined the threads, so no late run can change them.
  EXPECT_EQ(migration.runs.load(), 1);
  EXPECT_EQ(migration.checks.load(), 0);
  EXPECT_TRUE(migration.IsStopped());
  ctrl.reset();  // nothing left running that uses it

  SlowMigration second;
  CHVOSyncCtrl other;
  CHVOSyncCtrlTestAccess::SetMigration(other, &second);
  // Here no data migration came first, so the check does run, and the second call adds none.
  // Without a stop, finalizing still waits for the started check, and the count of 1 is reliable.
  other.CheckMigrateFailedItem();
  other.CheckMigrateFailedItem();  // started once
  other.FinalizeSyncCtrl();
  EXPECT_EQ(second.checks.load(), 1);
}

TEST(SyncCtrl, InterfaceCallsWithoutTheWriterLockReturnTheirFailureValues) {
  CHVOSyncDLLInterface iface;
  CHVOSyncMgrAutoLocker writer = iface.LockWriter();
  ASSERT_TRUE(writer.IsLocked());
  // The calls come from a second thread, because this one holds the writer lock. Each returns its
  // plain failure value: 0, an empty path or a lock that is not held.
  std::thread t([&] {
    EXPECT_EQ(iface.GetReadyCount(0), 0);
    std::u16string server = u"/a";
    EXPECT_EQ(iface.FindFolderPathLocalPath(server, 0), u"");
    std::vector<std::u16string> paths;
    EXPECT_EQ(iface.IsSyncFolderHasUploading(u"C:\\x", paths), 0);
    EXPECT_FALSE(iface.LockReader().IsLocked());
  });
  // The join comes before the release, so the lock is held during every call of the thread.
  t.join();
  writer.Release();
  EXPECT_EQ(GetSyncRootRegistry(), &iface.Registry());
  stSYNC_SETTING setting{};
  EXPECT_EQ(iface.SetAutoSyncList(&setting, 1), 1);  // the lock got, the controller not initialized
  EXPECT_EQ(iface.DelAutoSync(0), 1);
}

}  // namespace
