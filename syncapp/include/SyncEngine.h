#pragma once
// The sync engine as the sync program's driver reaches it: one small
// interface over the engine library's control object, so that the driver
// can be run against another engine (the tests' double) as well.
//
// Calls on the main thread unless a caller says otherwise; the engine's
// notices come back through the callback given to InitSyncCtrl.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AgentRecords.h"
#include "SyncCtrlRecords.h"
#include "SyncLogRecords.h"
#include "SyncNoticeRecords.h"

class ISyncEngine {
 public:
  virtual ~ISyncEngine() = default;

  // Starts the engine for the login (database, receiver window on the
  // calling thread, push connection); 0 on failure. The engine keeps the
  // callback for every later notice.
  virtual int InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) = 0;
  // The host's main thread, where the engine posts its push notices.
  virtual void SetProcessMainThreadID(uint32_t threadId) = 0;
  // Replaces the engine's login information.
  virtual void SetLoginInfo(stSYNC_LOGIN_INFO* login) = 0;
  // The sync roots and the selective items of the engine's open database
  // (its facade's GetSyncConfigList and GetSyncLocalConfigList); false when
  // no database is open or a read failed.
  virtual bool ReadSyncConfig(std::vector<SYNC_CONFIG_INFO>& roots, std::vector<stSYNC_SETTING_FILTER>& items) = 0;
  // Replaces the active sync manager by one for the first setting and
  // starts it; 0 on success, else an error code. The settings may be freed
  // after the call.
  virtual int SetAutoSyncList(stSYNC_SETTING* settings, int count) = 0;

  // The data migrations.
  virtual bool IsNeedDataMigrate() = 0;
  virtual int IsSelectConfigListCount() = 0;
  virtual bool IsNeedSharedFolderMigrate() = 0;
  virtual bool HasMigrateFailedItem() = 0;
  virtual void DataMigrate() = 0;
  virtual void SharedFolderMigrate() = 0;
  virtual void CheckMigrateFailedItem() = 0;
  virtual void StopDataMigrate() = 0;

  // Stops everything InitSyncCtrl and SetAutoSyncList started.
  virtual void FinalizeSyncCtrl() = 0;
  // Stops the push session (any thread).
  virtual void QuitMqtt() = 0;
  virtual void ProcessManualResync(const std::u16string& path) = 0;
  // The engine's stored sync setting: its kind, path, whole-folder flag and
  // the number of its selective items.
  virtual int HVOGetSyncSetting(int& kind, std::u16string& path, bool& wholeFolder, size_t& itemCount) = 0;
  // Pause or resume of the active sync (any thread).
  virtual void HVOOperCurrentSync() = 0;
  virtual int IsInSynchronization() = 0;
  virtual bool IsUnLinkAnotherUserHybridFolder() = 0;
  virtual void SyncAccessRestrictStatus(bool restricted) = 0;
  // The answer of a delete confirmation (any thread).
  virtual void SetDelDlgState(int state) = 0;
  // The user's answer to a conflict record the engine reported.
  virtual void EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) = 0;
  // Makes the engine read its sync setting again once.
  virtual void HVOReadSyncSettingOnce() = 0;
  // Posts (message, code) to the engine's receiver window, whose handler
  // raises the notice `code` with an empty payload (any thread).
  virtual void SendCopyDataMsg(uint32_t message, int32_t code) = 0;

  // ---- asked on the agent server's thread (the engine's manager lock)
  // The active sync's state.
  virtual int HVOGetCurrentSyncState() = 0;
  // The stored sync setting in its pipe form: a body the engine allocates
  // (std::malloc) and the caller frees, and its length; null for none.
  virtual void GetSyncSettingBody(uint8_t** body, uint32_t* length) = 0;
  virtual int HDGetHvoFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info) = 0;
  virtual int HDHasFileLink(const std::u16string& path) = 0;
  virtual int HDIsMailware(const std::u16string& path) = 0;
  virtual int HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info) = 0;
  virtual void HDCheckLockInfo(const PIPE_LOCK_QUERY* request, PIPE_RES_LOCK_INFO* answer) = 0;
  // The local path of a server path (folder type 0 an item, 1 a folder);
  // empty when it has none.
  virtual std::u16string FindFolderPathLocalPath(const std::u16string& serverPath, int folderType) = 0;
  // 1 the engine is not ready, 2 uploads are pending in the folder (their
  // paths in `paths`), 0 neither.
  virtual int32_t IsSyncFolderHasUploading(const std::u16string& folder, std::vector<std::u16string>& paths) = 0;
  // Drops the running sync folder (and with 1 its stored configuration).
  virtual int DelAutoSync(int deleteConfig) = 0;
};

// The engine library's control object behind the interface.
std::unique_ptr<ISyncEngine> CreateSyncEngine();
