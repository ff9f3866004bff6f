// The sync program's engine: the engine library's one control object
// (QBXSyncCtrl.dll) behind the driver's interface.
#include <set>

#include "HVOSyncDLLInterface.h"
#include "SyncEngine.h"
#include "SyncLogInfo.h"

namespace {

// Passes the program's engine calls on to the engine library's singleton. The adapter holds no
// engine state of its own: two adapters would drive the same engine and see each other's changes.
// Logic belongs here only where the two sides differ in argument types or in how a result is
// handed back.
class CHVOSyncEngine final : public ISyncEngine {
 public:
  CHVOSyncEngine() : m_engine(CSingleton<CHVOSyncDLLInterface>::Instance()) {}

  int InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) override {
    return m_engine.InitSyncCtrl(login, callback);
  }
  void SetProcessMainThreadID(uint32_t threadId) override { m_engine.SetProcessMainThreadID(threadId); }
  void SetLoginInfo(stSYNC_LOGIN_INFO* login) override { m_engine.SetLoginInfo(login); }
  // False without a change to either list when the engine has no database or it is not open. Past
  // that check both lists are emptied first, and a failed root read skips the second read, so
  // roots may hold rows while items is empty. Callers must go by the result, not by what the lists
  // contain.
  bool ReadSyncConfig(std::vector<SYNC_CONFIG_INFO>& roots, std::vector<stSYNC_SETTING_FILTER>& items) override {
    CSyncLogInfo* db = m_engine.GetLogInfo();
    if (!db || !db->IsOpen()) return false;
    roots.clear();
    items.clear();
    return db->GetSyncConfigList(roots) == 0 && db->GetSyncLocalConfigList(items) == 0;
  }
  int SetAutoSyncList(stSYNC_SETTING* settings, int count) override {
    return m_engine.SetAutoSyncList(settings, count);
  }
  bool IsNeedDataMigrate() override { return m_engine.IsNeedDataMigrate(); }
  int IsSelectConfigListCount() override { return m_engine.IsSelectConfigListCount(); }
  bool IsNeedSharedFolderMigrate() override { return m_engine.IsNeedSharedFolderMigrate(); }
  bool HasMigrateFailedItem() override { return m_engine.HasMigrateFailedItem(); }
  void DataMigrate() override { m_engine.DataMigrate(); }
  void SharedFolderMigrate() override { m_engine.SharedFolderMigrate(); }
  void CheckMigrateFailedItem() override { m_engine.CheckMigrateFailedItem(); }
  void StopDataMigrate() override { m_engine.StopDataMigrate(); }
  void FinalizeSyncCtrl() override { m_engine.FinalizeSyncCtrl(); }
  void QuitMqtt() override { m_engine.QuitMqtt(); }
  // Called on the class, not on m_engine: the engine's method is static.
  void ProcessManualResync(const std::u16string& path) override { CHVOSyncDLLInterface::ProcessManualResync(path); }
  // The outputs get defined values before the engine is asked, so a call that fills nothing in
  // still leaves kind 0, an empty path and no items. The result is 1 in every case and carries no
  // information.
  int HVOGetSyncSetting(int& kind, std::u16string& path, bool& wholeFolder, size_t& itemCount) override {
    std::set<_SYNCCONFIG_INFO> entries;
    kind = 0;
    path.clear();
    wholeFolder = false;
    m_engine.HVOGetSyncSetting(kind, &path, &wholeFolder, &entries);
    // Entries that compare equal share one place in the set, so this counts distinct ones.
    itemCount = entries.size();
    return 1;
  }
  void HVOOperCurrentSync() override { m_engine.HVOOperCurrentSync(); }
  int IsInSynchronization() override { return m_engine.IsInSynchronization(); }
  bool IsUnLinkAnotherUserHybridFolder() override { return m_engine.IsUnLinkAnotherUserHybridFolder(); }
  void SyncAccessRestrictStatus(bool restricted) override { m_engine.SyncAccessRestrictStatus(restricted); }
  void SetDelDlgState(int state) override { m_engine.SetDelDlgState(state); }
  void EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) override {
    m_engine.EventConfSolution(conflict, solution, applyToAll);
  }
  void HVOReadSyncSettingOnce() override { m_engine.HVOReadSyncSettingOnce(); }
  void SendCopyDataMsg(uint32_t message, int32_t code) override {
    m_engine.SendCopyDataMsg(static_cast<int>(message), code);
  }
  // The interface has no place for the sync id that the engine's call takes, so a local one is
  // passed and dropped afterwards.
  int HVOGetCurrentSyncState() override {
    int64_t syncId = 0;
    return m_engine.HVOGetCurrentSyncState(syncId);
  }
  // Uses the engine's other overload, which hands back a body and its size. The length is forced
  // to 0 when there is no body, so a null pointer never goes out with a size. Nothing is freed
  // here: the pointer leaves with the caller.
  void GetSyncSettingBody(uint8_t** body, uint32_t* length) override {
    PIPE_BODY_SYNC_SETTING* made = nullptr;
    uint32_t size = 0;
    m_engine.HVOGetSyncSetting(made, &size);
    *body = reinterpret_cast<uint8_t*>(made);
    *length = made ? size : 0;
  }
  int HDGetHvoFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info) override {
    return m_engine.HDGetHvoFileAdvancedAttributes(path, info);
  }
  int HDHasFileLink(const std::u16string& path) override { return m_engine.HDHasFileLink(path); }
  int HDIsMailware(const std::u16string& path) override { return m_engine.HDIsMailware(path); }
  int HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info) override { return m_engine.HDGetSyncInfo(info); }
  void HDCheckLockInfo(const PIPE_LOCK_QUERY* request, PIPE_RES_LOCK_INFO* answer) override {
    m_engine.HDCheckLockInfo(request, answer);
  }
  // The engine works on a copy, so the caller's path cannot change under it.
  std::u16string FindFolderPathLocalPath(const std::u16string& serverPath, int folderType) override {
    std::u16string path = serverPath;
    return m_engine.FindFolderPathLocalPath(path, folderType);
  }
  int32_t IsSyncFolderHasUploading(const std::u16string& folder, std::vector<std::u16string>& paths) override {
    return m_engine.IsSyncFolderHasUploading(folder, paths);
  }
  int DelAutoSync(int deleteConfig) override { return m_engine.DelAutoSync(deleteConfig); }

 private:
  // Refers to the singleton without owning it: destroying the adapter does not end the engine.
  CHVOSyncDLLInterface& m_engine;
};

}  // namespace

std::unique_ptr<ISyncEngine> CreateSyncEngine() { return std::make_unique<CHVOSyncEngine>(); }
