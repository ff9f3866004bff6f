// A running manager (its own sync thread, the stand-in, the real database)
// paused in the monitoring stage: a rename queued while paused waits in the
// queue without waking the sync thread again, and the resume works it off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t kRoot[] = u"C:\\Sync";

using synctest::WaitUntil;

class PausedManagerTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::SignInWithTheWholeDrive(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kRoot));
    synctest::Put(std::u16string(kRoot) + u"\\. Personal_Root\\local.txt", "local");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "remote.txt", "content": "r"}]}]})"))
        << server->LastError();
  }
  void TearDown() override {
    synctest::ForgetTheConfiguration();
    socktest::SockMgrTest::TearDown();
  }

  CHVOSyncCtrl ctrl;
};

TEST_F(PausedManagerTest, ARenameWaitingWhilePausedWakesNothingUntilTheResume) {
  auto* mgr = new CHVOSyncMgr;
  stSYNC_MGR_SETTING s{};
  s.syncId = 4;
  s.autoSync = 1;
  socktest::PutText(s.localRootPath, 1024, kRoot);
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; }));

  mgr->SetAutoSyncState(0);
  const uint64_t before = mgr->m_nMonitorWakeups.load();
  JOB rename;
  rename.kind = kChangeRenamed;
  rename.path = u"\\. Personal_Root\\local.txt";
  rename.new_path = u"\\. Personal_Root\\renamed.txt";
  ASSERT_EQ(mgr->PushJob(rename), 1);
  // The paused pass runs once and puts the rename back.
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_nMonitorWakeups.load() > before; }));
  std::this_thread::sleep_for(200ms);  // the pass's own end
  const uint64_t settled = mgr->m_nMonitorWakeups.load();
  EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 1u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(mgr->m_nMonitorWakeups.load(), settled) << "the paused loop woke for the waiting rename";
  EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 1u);

  mgr->SetAutoSyncState(1);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; }));
  CHVOSyncMgr::Release(mgr);
  EXPECT_TRUE(CHVOSyncMgr::WaitDetachedManagers(20000));
}

}  // namespace
