// The sync manager's start asks the main program (the stand-in main
// program over its agent pipe) for the drive folder's icon of a root that
// exists, and for the sync setting when the root is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "TestInstall.h"
#include "main_standin_kit.h"
#include "syncctrl_support.h"
#include "testing/machine_fixture.h"

namespace {

// Value-initialising the struct zeroes localRootPath, and that supplies the terminator: the copy
// writes only the root's characters, so the root must be shorter than the array.
stSYNC_MGR_SETTING Setting(const std::u16string& root) {
  stSYNC_MGR_SETTING s{};
  s.syncId = 4;
  s.autoSync = 1;
  std::copy(root.begin(), root.end(), s.localRootPath);
  return s;
}

standin::Events PipeRequests(const standin::MainStandin& main) { return main.Of("pipe"); }

TEST(SyncMgrMainProgram, AMissingRootAsksForTheSettingAnExistingOneForItsIcon) {
  std::string error;
  ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
  CHVOSyncCtrl ctrl;
  // The log database is opened once, before either manager starts, and both managers share this
  // ctrl.
  ASSERT_EQ(ctrl.GetLogInfo()->OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);

  {
    CHVOSyncMgr mgr;
    const stSYNC_MGR_SETTING s = Setting(u"C:\\Missing");
    EXPECT_EQ(mgr.InitSyncMgr(&s, &ctrl), 0);
  }
  ASSERT_TRUE(main.WaitFor([](const standin::Events& e) {
    for (const Json::Value& x : e)
      if (x["event"].asString() == "pipe") return true;
    return false;
  }, 30000));
  standin::Events first = PipeRequests(main);
  // Stops the test here on any other count, so that indexing the first element stays valid.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"].asUInt(), 114u);

  // Created only after the first start, which needs the root missing.
  std::filesystem::create_directories(synctest::Host(u"C:\\Sync"));
  {
    CHVOSyncMgr mgr;
    const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
    EXPECT_EQ(mgr.InitSyncMgr(&s, &ctrl), 1);
  }
  // Events accumulate across both starts: the first request still counts, so the wait is for two
  // and the new one is at index 1.
  ASSERT_TRUE(main.WaitFor([](const standin::Events& e) {
    int n = 0;
    for (const Json::Value& x : e) n += x["event"].asString() == "pipe";
    return n == 2;
  }, 30000));
  standin::Events both = PipeRequests(main);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["id"].asUInt(), 117u);
  EXPECT_EQ(both[1]["path"].asString(), "C:\\Sync");
  EXPECT_EQ(both[1]["value"].asInt(), 0);
}

}  // namespace
