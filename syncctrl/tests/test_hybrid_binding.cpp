// The placeholder hook-up of a root against the test provider: the four
// status texts, and each kept callback reaching its target (the rename
// refusal and the restricted attributes through the control object, the
// delete report through the manager, the root connection through the item
// check, the file open through the root's judger), also after the manager
// that installed them is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "HVOSyncCtrl.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "PriorityJudger.h"
#include "RefusedFolders.h"
#include "SyncLogInfo.h"
#include "DataFolders.h"
#include "TestInstall.h"
#include "UiLanguage.h"
#include "plat/ini.h"
#include "testing/machine_fixture.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kLibrary[] = u"C:\\QbxTest\\QBXSyncHybrid.dll";
constexpr char16_t kRoot[] = u"C:\\Sync";

struct Controls {
  void (*takeStateValues)(std::u16string*);
  long (*restricted)(const char16_t*, bool);
  int (*rename)(const char16_t*, const char16_t*);
  int (*deleted)(const char16_t*);
  int (*opened)(const char16_t*);
};

// Leaves the OneDrive set-up mode; true when it was on.
bool LeaveOneDriveSetupMode() { return CLocalDeleteManager::Instance().SetOneDriveSetupMode(0) == 1; }

TEST(HybridBinding, TheHookUpOfARootAndItsCallbacks) {
  std::string error;
  ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
  // The judger keeps ten opens.
  ASSERT_TRUE(plat::WritePrivateProfileString(u"PriorityJudger", u"MaxValidRecord", u"10",
                                              (GetInstallPath() + u"\\plist.ini").c_str()));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxTest"));
  fs::copy_file(QUENBOX_TEST_PROVIDER_RECORDING, plat::HostPathOf(kLibrary));
  ASSERT_TRUE(plat::CreateDirectory(kRoot));
  HybridModule hybrid(kLibrary);
  ASSERT_TRUE(hybrid.IsLoaded());
  plat::ModuleHandle m = plat::LoadModule(kLibrary);
  Controls c{plat::GetProcedureAs<void (*)(std::u16string*)>(m, "QbxTestTakeStateValues"),
             plat::GetProcedureAs<long (*)(const char16_t*, bool)>(m, "QbxTestCallRestricted"),
             plat::GetProcedureAs<int (*)(const char16_t*, const char16_t*)>(m, "QbxTestCallRename"),
             plat::GetProcedureAs<int (*)(const char16_t*)>(m, "QbxTestCallDeleted"),
             plat::GetProcedureAs<int (*)(const char16_t*)>(m, "QbxTestCallOpened")};
  ASSERT_TRUE(c.takeStateValues && c.restricted && c.rename && c.deleted && c.opened);

  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
  CHVOSyncCtrl ctrl;
  CHVOSyncDLLInterface& iface = CSingleton<CHVOSyncDLLInterface>::GetInstance();
  auto mgr = std::make_unique<CHVOSyncMgr>();
  mgr->m_pCtrl = &ctrl;
  mgr->m_spPriorityJudger = std::make_shared<PriorityJudger>(&db, kRoot);
  mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot, &hybrid);
  std::u16string(kRoot).copy(mgr->m_szLocalRootPath, 7);
  mgr->m_bMonitoring = 1;
  CMergeDir* personal = mgr->m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceServer, u"root");
  personal->AddSubFile(u"bad.bin", 1, 0, CMergeBase::kSourceServer, u"kb", kItemFlagMalware);
  personal->AddSubFile(u"doc.txt", 1, 0, CMergeBase::kSourceServer, u"kd", 0);
  iface.Controller().ExchangeActiveSyncMgrForTesting(mgr.get());

  mgr->_InitHybridModule();

  // The status texts, kinds 1 to 4 in order.
  std::u16string expected;
  int kind = 1;
  for (const char* key : {"IDS_LOCK_FAIL_LOCK_TITLE", "IDS_SHLEXT_SUBMENU_link_share", "IDS_BLOCKED_FILE_TITLE",
                          "IDS_MALWARE_FILE_TITLE"}) {
    std::u16string text;
    LoadLocalizedString(text, key);
    EXPECT_FALSE(text.empty()) << key << " is in the installed string table";
    expected += std::u16string(1, static_cast<char16_t>(u'0' + kind++)) + u"=" + text + u"|";
  }
  std::u16string got;
  c.takeStateValues(&got);
  EXPECT_EQ(got, expected);

  // 2 and 3: through the control object's queries on the active manager.
  const std::u16string bad = std::u16string(kRoot) + u"\\. Personal_Root\\bad.bin";
  const std::u16string doc = std::u16string(kRoot) + u"\\. Personal_Root\\doc.txt";
  EXPECT_EQ(c.restricted(bad.c_str(), true), 1);
  EXPECT_EQ(c.restricted(bad.c_str(), false), 0);
  EXPECT_EQ(c.rename(bad.c_str(), (bad + u"2").c_str()), 1);
  EXPECT_EQ(c.rename(doc.c_str(), (doc + u"2").c_str()), 0);

  // 4: the manager inspects the line.
  while (LeaveOneDriveSetupMode()) {
  }
  const std::u16string line = u"[10:11:12.013]Client Delete: " + doc + u" Process: OneDriveSetup.exe\r\n";
  ASSERT_EQ(c.deleted(line.c_str()), 0);
  EXPECT_TRUE(LeaveOneDriveSetupMode());

  // The file open: the root's judger records it.
  int32_t before = 0, after = 0;
  ASSERT_EQ(db.GetOpenFileInfoCount(before), 0);
  ASSERT_EQ(c.opened(doc.c_str()), 0);
  ASSERT_EQ(db.GetOpenFileInfoCount(after), 0);
  EXPECT_EQ(after, before + 1);

  // 6: the provider's root connection runs the item check after
  // registration: items that vanished meanwhile are seen.
  for (int i = 0; i < 120; ++i) std::ofstream(plat::HostPathOf(std::u16string(kRoot) + u"\\f" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26)));
  CheckItemByRegisterSyncFolder::Before(kRoot);
  for (auto& e : fs::directory_iterator(plat::HostPathOf(kRoot)))
    if (e.is_regular_file()) fs::remove(e.path());
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());
  hybrid.AddHybridProvider(kRoot);
  hybrid.StartHybridProvider();
  EXPECT_TRUE(CheckItemByRegisterSyncFolder::FilesDeleted());

  // The manager goes; the provider keeps the callbacks, which reach nothing
  // of it any more.
  iface.Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  mgr.reset();
  ASSERT_EQ(c.deleted(line.c_str()), 0);
  EXPECT_FALSE(LeaveOneDriveSetupMode());
  EXPECT_EQ(c.opened(doc.c_str()), 0);
  EXPECT_EQ(c.rename(bad.c_str(), (bad + u"2").c_str()), 0) << "no active manager: nothing refused";

  hybrid.DisconnectAllHybridProviders();
  plat::FreeModule(m);
}

}  // namespace
