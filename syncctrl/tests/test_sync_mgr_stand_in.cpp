// The sync manager against the drive service stand-in: a stop while the
// sync thread's request is held at the server ends that request and the
// thread, and the full build keeps the server's time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "SyncMgr_testing.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;

class SyncMgrStandIn : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    ASSERT_EQ(ctrl.GetLogInfo()->OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    ctrl.SetLoginInfo(&login);
    std::filesystem::create_directories(synctest::Host(u"C:\\Sync"));
  }
  void TearDown() override {
    // The installed body is a lambda that can hold references to a finished test's locals, so it
    // is cleared before the next test can start a manager with it.
    syncmgr_testing::SetSyncThreadBody(nullptr);
    socktest::SockMgrTest::TearDown();
  }
  stSYNC_MGR_SETTING Setting() {
    stSYNC_MGR_SETTING s{};
    s.syncId = 3;
    s.autoSync = 1;
    socktest::PutText(s.localRootPath, 1024, u"C:\\Sync");
    return s;
  }
  CHVOSyncCtrl ctrl;
};

TEST_F(SyncMgrStandIn, AStopEndsARequestHeldAtTheServer) {
  std::atomic<int> entered{0};
  std::atomic<int32_t> result{-1};
  syncmgr_testing::SetSyncThreadBody([&](CHVOSyncMgr* mgr) {
    entered = 1;
    int64_t time = 0;
    result = mgr->m_spSockMgr->RequestGetServerTime(time);
    return 0u;
  });
  // The gate stands before the manager starts; added later, the thread's request could be answered
  // before it was held.
  ASSERT_TRUE(server->AddGate({}));
  auto* mgr = new CHVOSyncMgr;
  const stSYNC_MGR_SETTING s = Setting();
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
  // Releasing only once the request is held makes the stop meet a thread blocked in its call, not
  // one yet to send.
  ASSERT_TRUE(server->WaitHeld(1));
  const auto t0 = std::chrono::steady_clock::now();
  CHVOSyncMgr::Release(mgr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(CHVOSyncMgr::DetachedManagerCount(), 0) << "the request ended with the stop";
  EXPECT_EQ(entered.load(), 1);
  EXPECT_NE(result.load(), 0);
  // Opened only after the checks: opened earlier, the gate would let the request end by an answer,
  // and the test could not tell that from the stop ending it.
  EXPECT_TRUE(server->OpenGates());
}

// The loaders answer at once; the server time comes from the stand-in.
class NoListings : public CHVOSyncMgr {
 public:
  // Reports zero rows and success, so the build goes on with nothing from the database.
  int _LoadingLogFromDB(uint32_t& count, bool) override {
    count = 0;
    return 0;
  }
  int _LoadSubFileList(CMergeDir*, const std::u16string&, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    return 0;
  }
};

TEST_F(SyncMgrStandIn, FullBuildKeepsTheServerTime) {
  // The sync thread only idles until the close state, rereading it at least every 100 ms, so the
  // build under test is the one called directly below.
  syncmgr_testing::SetSyncThreadBody([](CHVOSyncMgr* mgr) {
    while (mgr->m_nRunState.load() != SYNC_STATE_CLOSE) plat::WaitForObject(mgr->m_hStopEvent, 100);
    return 0u;
  });
  NoListings mgr;
  const stSYNC_MGR_SETTING s = Setting();
  ASSERT_EQ(mgr.InitSyncMgr(&s, &ctrl), 1);
  EXPECT_EQ(mgr._BuildSyncDataByFullEstimation(), BUILD_OK);
  EXPECT_GT(mgr.m_ftFullBuildServerTime.load(), 0);
}

}  // namespace
