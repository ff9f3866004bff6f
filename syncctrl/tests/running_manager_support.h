#pragma once
// What the tests of a started sync manager on a real folder share: the
// account "kim" signed in with the whole personal drive selected, and the
// configuration lists' upkeep after each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "HVOSyncCtrl.h"
#include "DataFolders.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace synctest {

// Opens kim's database for `root`, selects the whole personal drive, and
// signs the controller in as the machine's current user.
inline void SignInWithTheWholeDrive(CHVOSyncCtrl& ctrl, const stSYNC_LOGIN_INFO* login, const std::u16string& root) {
  ASSERT_EQ(ctrl.GetLogInfo()->OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
  ASSERT_EQ(ctrl.GetLogInfo()->SetSyncConfig(root.c_str()), 0);
  ASSERT_EQ(ctrl.GetLogInfo()->UpdateSyncConfig(root.c_str(), 1, nullptr, 0), 0);
  ASSERT_EQ(ctrl.GetLogInfo()->AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1), 0);
  CSyncConfigManager::Instance().SetSyncLogInfo(ctrl.GetLogInfo());
  CSyncConfigManager::Instance().ReloadSyncConfig();
  ctrl.SetLoginInfo(login);
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                  plat::reg::kAllAccess));
}

// The configuration manager forgets the test's database and lists.
inline void ForgetTheConfiguration() {
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
  CSyncConfigManager::Instance().ClearLists();
}

// A manager started on `root` (automatic sync) and waited for until it
// monitors with its tree merged; null after a failed assertion.
inline void StartMonitoring(CHVOSyncCtrl& ctrl, const std::u16string& root, uint32_t syncId, CHVOSyncMgr** out) {
  auto* mgr = new CHVOSyncMgr;
  *out = mgr;
  stSYNC_MGR_SETTING s{};
  s.syncId = syncId;
  s.autoSync = 1;
  socktest::PutText(s.localRootPath, 1024, root);
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; }));
}

// Releases a started manager and waits for its threads to end.
inline void ReleaseAndWait(CHVOSyncMgr*& mgr) {
  if (!mgr) return;
  CHVOSyncMgr::Release(mgr);
  mgr = nullptr;
  EXPECT_TRUE(CHVOSyncMgr::WaitDetachedManagers(20000));
}

// The database row's sync state of `path` as the other processes read it
// (0 in sync, 1 a failure below); -100 without a row.
inline int32_t RowState(CHVOSyncCtrl& ctrl, const char16_t* path) {
  SYNC_LOG_INFO row{};
  if (ctrl.GetLogInfo()->GetSyncInfo(path, row) != 0) return -100;
  return row.sync_state;
}

// What a push notice of a change in the personal root queues.
inline void PushNoticeOfTheRoot(CHVOSyncMgr* mgr) {
  JOB job;
  job.kind = kChangePushNotice;
  job.server = 1;
  job.folder = 1;
  job.path = u"\\. Personal_Root";
  ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
  plat::SetEventObject(mgr->m_hJobEvent);
}

#ifdef QUENBOX_HYBRID_LIBRARY
// The placeholder provider of the process (loaded at its first use from the
// install folder), then kim signed in as SignInWithTheWholeDrive does.
// The content of kim's file at `path` on the stand-in; nothing when the
// drive holds no file there.
inline std::optional<std::string> ServerContent(qbx::drivetest::DriveServer& server, const std::string& path) {
  const auto key = server.KeyOf("kim", path);
  if (!key) return std::nullopt;
  return server.Control("GET", "content?key=" + *key).body;
}

inline void LoadTheProviderAndSignIn(CHVOSyncCtrl& ctrl, const stSYNC_LOGIN_INFO* login, const std::u16string& root) {
  const std::u16string install = GetInstallPath();
  ASSERT_FALSE(install.empty());
  std::filesystem::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(install + u"\\QBXSyncHybrid.dll"),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(HybridModule::Instance().IsLoaded());
  SignInWithTheWholeDrive(ctrl, login, root);
}
#endif

// The manager released and waited for, the provider's roots let go, and
// the configuration lists forgotten.
inline void StopTheManagerAndForget(CHVOSyncMgr*& mgr) {
  ReleaseAndWait(mgr);
  HybridModule::Instance().DisconnectAllHybridProviders();
  ForgetTheConfiguration();
}

}  // namespace synctest
