#pragma once
// An engine for the sync program's tests. It records every call in order,
// answers what the test sets, reads the sync configuration from the real
// sync database of the login's account, and raises notices as the engine
// does: a hidden receiver window made on the thread that calls
// InitSyncCtrl hands each posted notice to the callback on that thread.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SyncEngine.h"
#include "plat/window.h"

namespace syncapptest {

// Answers of the double (the fields are read at each call).
struct EngineAnswers {
  int init = 1;  // InitSyncCtrl
  bool needDataMigrate = false;
  int selectConfigCount = 0;
  bool needSharedMigrate = false;
  bool hasMigrateFailed = false;
  int autoSyncResult = 0;  // SetAutoSyncList
  // HVOGetSyncSetting
  int settingKind = 0;
  bool wholeFolder = true;
  size_t settingItems = 0;
  int inSync = 0;
  // The agent server thread's questions.
  int syncState = 0;                     // HVOGetCurrentSyncState
  std::vector<uint8_t> settingBody;      // GetSyncSettingBody (none when empty)
  int advancedResult = 0;                // HDGetHvoFileAdvancedAttributes; not 0: found, item.value1 = 77
  int fileLink = 0;                      // HDHasFileLink
  int malware = 0;                       // HDIsMailware
  int hybridResult = 0;                  // HDGetSyncInfo; root below
  std::u16string hybridRoot;
  PIPE_RES_LOCK_INFO lockAnswer{0, 0, 0};  // HDCheckLockInfo
  // FindFolderPathLocalPath: server path -> local path (none: empty)
  std::map<std::u16string, std::u16string> localPaths;
  // IsSyncFolderHasUploading: local folder -> answer (none: 0)
  std::map<std::u16string, int32_t> uploading;
  bool unlinkedAnotherUser = false;      // IsUnLinkAnotherUserHybridFolder
};

// The message the double's receiver takes for a notice posted from any
// thread (lParam = a heap notice it frees).
inline constexpr uint32_t kMsgDoubleNotice = plat::win::kWmApp + 1099;

class EngineDouble final : public ISyncEngine {
 public:
  explicit EngineDouble(EngineAnswers answers = {});
  ~EngineDouble() override;

  void SetAnswers(const EngineAnswers& answers);
  EngineAnswers Answers() const;
  // Every call from now on is also handed to `hook` (after it was recorded).
  void SetCallHook(std::function<void(const std::string& call)> hook);

  // The calls so far, each its name and, for some, its arguments.
  std::vector<std::string> Calls() const;
  size_t CountOf(const std::string& name) const;
  // Waits until `name` was called `times` times in all; false at the bound.
  bool WaitForCall(const std::string& name, int timeoutMs, size_t times = 1) const;

  // What the last calls carried.
  stSYNC_LOGIN_INFO LastInitLogin() const;
  std::vector<stSYNC_SETTING> LastAutoSyncList() const;
  std::vector<std::u16string> LastAutoSyncItems() const;  // the selective items' local paths
  std::u16string LastManualResync() const;

  // ---- notices
  CHVOSyncCallback* Callback() const;
  plat::win::Hwnd ReceiverWindow() const;
  // OnSyncNotify on the calling thread.
  void RaiseNotify(int32_t code, std::any payload = nullptr);
  // Posts the notice to the receiver window (any thread); false when there
  // is none.
  bool PostNotice(int32_t code, std::any payload = nullptr);
  // The notices the receiver delivered, with the thread that ran them.
  struct Delivered {
    int32_t code;
    uint32_t thread;
    bool emptyPayload;
  };
  std::vector<Delivered> DeliveredNotices() const;
  bool WaitForDelivered(size_t count, int timeoutMs) const;

  // ---- ISyncEngine
  int InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) override;
  void SetProcessMainThreadID(uint32_t threadId) override;
  void SetLoginInfo(stSYNC_LOGIN_INFO* login) override;
  bool ReadSyncConfig(std::vector<SYNC_CONFIG_INFO>& roots, std::vector<stSYNC_SETTING_FILTER>& items) override;
  int SetAutoSyncList(stSYNC_SETTING* settings, int count) override;
  bool IsNeedDataMigrate() override;
  int IsSelectConfigListCount() override;
  bool IsNeedSharedFolderMigrate() override;
  bool HasMigrateFailedItem() override;
  void DataMigrate() override;
  void SharedFolderMigrate() override;
  void CheckMigrateFailedItem() override;
  void StopDataMigrate() override;
  void FinalizeSyncCtrl() override;
  void QuitMqtt() override;
  void ProcessManualResync(const std::u16string& path) override;
  int HVOGetSyncSetting(int& kind, std::u16string& path, bool& wholeFolder, size_t& itemCount) override;
  void HVOOperCurrentSync() override;
  int IsInSynchronization() override;
  bool IsUnLinkAnotherUserHybridFolder() override;
  void SyncAccessRestrictStatus(bool restricted) override;
  void SetDelDlgState(int state) override;
  // Recorded as "EventConfSolution <path> <solution> <applyToAll>".
  void EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) override;
  void HVOReadSyncSettingOnce() override;
  void SendCopyDataMsg(uint32_t message, int32_t code) override;
  int HVOGetCurrentSyncState() override;
  void GetSyncSettingBody(uint8_t** body, uint32_t* length) override;
  int HDGetHvoFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info) override;
  int HDHasFileLink(const std::u16string& path) override;
  int HDIsMailware(const std::u16string& path) override;
  int HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info) override;
  void HDCheckLockInfo(const PIPE_LOCK_QUERY* request, PIPE_RES_LOCK_INFO* answer) override;
  // Recorded as "FindFolderPathLocalPath <path> <type>".
  std::u16string FindFolderPathLocalPath(const std::u16string& serverPath, int folderType) override;
  // Recorded as "IsSyncFolderHasUploading <folder> [<path>...]".
  int32_t IsSyncFolderHasUploading(const std::u16string& folder, std::vector<std::u16string>& paths) override;
  int DelAutoSync(int deleteConfig) override;

 private:
  struct Receiver;
  void Record(std::string call);
  void Deliver(int32_t code, std::any payload);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  EngineAnswers m_answers;
  std::function<void(const std::string&)> m_hook;
  std::vector<std::string> m_calls;
  std::vector<Delivered> m_delivered;
  stSYNC_LOGIN_INFO m_initLogin{};
  std::vector<stSYNC_SETTING> m_autoSync;
  std::vector<std::u16string> m_autoSyncItems;
  std::u16string m_manualResync;
  CHVOSyncCallback* m_callback = nullptr;
  std::unique_ptr<Receiver> m_receiver;
};

}  // namespace syncapptest
