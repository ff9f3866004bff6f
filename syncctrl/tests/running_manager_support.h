#pragma once
// What the tests of a started sync manager on a real folder share: the
// account "kim" signed in with the whole personal drive selected, and the
// configuration lists' upkeep after each test.
#include <gtest/gtest.h>

#include <string>

#include "HVOSyncCtrl.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "UserValues.h"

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

}  // namespace synctest
