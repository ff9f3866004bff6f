// The sync program's engine: the engine library's control object behind the
// driver's interface. The control object's instance methods are not part of
// the library yet: until they are, every call answers its failure value (no
// login, no database, no migration, no active sync) and writes a Warning
// line naming the method.
#include "LogManager.h"
#include "SyncEngine.h"

namespace {

void Unavailable(const char16_t* method) {
  CLogRecord rec(LogCategorySync, false, LogLevelWarning);
  rec.AppendText(u"CHVOSyncDLLInterface::").AppendText(method).AppendText(u": not available in this engine library");
}

class CHVOSyncEngine final : public ISyncEngine {
 public:
  int InitSyncCtrl(stSYNC_LOGIN_INFO*, CHVOSyncCallback*) override {
    Unavailable(u"InitSyncCtrl");
    return 0;
  }
  void SetProcessMainThreadID(uint32_t) override { Unavailable(u"SetProcessMainThreadID"); }
  void SetLoginInfo(stSYNC_LOGIN_INFO*) override { Unavailable(u"SetLoginInfo"); }
  bool ReadSyncConfig(std::vector<SYNC_CONFIG_INFO>&, std::vector<stSYNC_SETTING_FILTER>&) override {
    Unavailable(u"GetLogInfo");
    return false;
  }
  int SetAutoSyncList(stSYNC_SETTING*, int) override {
    Unavailable(u"SetAutoSyncList");
    return 1;  // the controller is not initialized
  }
  bool IsNeedDataMigrate() override {
    Unavailable(u"IsNeedDataMigrate");
    return false;
  }
  int IsSelectConfigListCount() override {
    Unavailable(u"IsSelectConfigListCount");
    return 0;
  }
  bool IsNeedSharedFolderMigrate() override {
    Unavailable(u"IsNeedSharedFolderMigrate");
    return false;
  }
  bool HasMigrateFailedItem() override {
    Unavailable(u"HasMigrateFailedItem");
    return false;
  }
  void DataMigrate() override { Unavailable(u"DataMigrate"); }
  void SharedFolderMigrate() override { Unavailable(u"SharedFolderMigrate"); }
  void CheckMigrateFailedItem() override { Unavailable(u"CheckMigrateFailedItem"); }
  void StopDataMigrate() override { Unavailable(u"StopDataMigrate"); }
  void FinalizeSyncCtrl() override { Unavailable(u"FinalizeSyncCtrl"); }
  void QuitMqtt() override { Unavailable(u"QuitMqtt"); }
  void ProcessManualResync(const std::u16string&) override { Unavailable(u"ProcessManualResync"); }
  int HVOGetSyncSetting(int& kind, std::u16string& path, bool& wholeFolder, size_t& itemCount) override {
    Unavailable(u"HVOGetSyncSetting");
    kind = 0;
    path.clear();
    wholeFolder = false;
    itemCount = 0;
    return 0;
  }
  void HVOOperCurrentSync() override { Unavailable(u"HVOOperCurrentSync"); }
  int IsInSynchronization() override {
    Unavailable(u"IsInSynchronization");
    return 0;
  }
  bool IsUnLinkAnotherUserHybridFolder() override {
    Unavailable(u"IsUnLinkAnotherUserHybridFolder");
    return false;
  }
  void SyncAccessRestrictStatus(bool) override { Unavailable(u"SyncAccessRestrictStatus"); }
  void SetDelDlgState(int) override { Unavailable(u"SetDelDlgState"); }
  void SendCopyDataMsg(uint32_t, int32_t) override { Unavailable(u"SendCopyDataMsg"); }
};

}  // namespace

std::unique_ptr<ISyncEngine> CreateSyncEngine() { return std::make_unique<CHVOSyncEngine>(); }
