#pragma once
// The sync program's one driver of the sync engine and its implementation of
// the engine's callback: it starts the engine with the login, runs a data
// migration when one is due or applies the configured sync folder, keeps the
// state other parts of the program read, and forwards state to the main
// program as WM_COPYDATA records (direct, or queued through its sender
// thread for the codes that engine progress produces most often).
#include <any>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ConflictDialogs.h"
#include "DataMigrate.h"
#include "DlgSyncManager.h"
#include "FailLogWindows.h"
#include "LockedQueue.h"
#include "MigrateProgress.h"
#include "SyncCtrlRecords.h"
#include "SyncDialogs.h"
#include "SyncFailLog.h"
#include "SyncNoticeRecords.h"
#include "SyncEngine.h"
#include "SyncLogRecords.h"
#include "plat/kobj.h"
#include "plat/window.h"

// The main program's window and what the sync program sends it.
inline constexpr char16_t kMainWindowClass[] = u"QuenboxWndClass";
inline constexpr uint32_t kMsgFirstLogin = 0x8419;  // WM_APP+1049, wParam 1

enum CopyDataCode : uint32_t {
  kCopyDataSyncFolder = 14,     // 2048 bytes: the applied local sync folder
  kCopyDataStarted = 15,        // no data: the sync program is up
  kCopyDataTrayState = 17,      // queued; cbData = the state, no meaningful content
  kCopyDataTransfer = 19,       // queued; SYNC_NOTI_TRANS_FILE_HEADER, 16 or 8,248 bytes
  kCopyDataNewItems = 20,
  kCopyDataItemFailed = 21,
  kCopyDataConfigApplied = 22,  // int32 entry count
  kCopyDataSessionClosed = 23,
  kCopyDataSessionError = 24,
  kCopyDataCookie = 25,         // the new cookie, no terminator
  kCopyDataAddedSetting = 26,
  kCopyDataSyncNotice = 29,     // PIPE_SYNC_NOTI_INFO, 19,624 bytes
  kCopyDataMigrating = 38,      // one byte: 1 while a migration runs
  kCopyDataPlaceholderReset = 40,
  kCopyDataMigrateState = 51,   // int32
  kCopyDataSharedMigrateStart = 52,
  kCopyDataSharedMigrateProgress = 53,  // wParam = percent
  kCopyDataSharedMigrateEnd = 54,
};

// SYNC_NOTI_TRANS_FILE_HEADER, forwarded as code 19: 16 bytes for kind 6
// (no transfers), else all 8,248.
struct SYNC_NOTI_TRANS_FILE_ENTRY {
  char16_t name[1024];
  int64_t value;
};
struct SYNC_NOTI_TRANS_FILE_HEADER {
  int64_t syncId;
  int32_t kind;
  uint8_t pad12[4];
  SYNC_NOTI_TRANS_FILE_ENTRY entries[4];
  int32_t count;
  uint8_t pad8244[4];
};
static_assert(sizeof(SYNC_NOTI_TRANS_FILE_ENTRY) == 2056);
static_assert(sizeof(SYNC_NOTI_TRANS_FILE_HEADER) == 8248);
static_assert(offsetof(SYNC_NOTI_TRANS_FILE_HEADER, entries) == 16);
static_assert(offsetof(SYNC_NOTI_TRANS_FILE_HEADER, count) == 8240);
inline constexpr int32_t kTransferKindReset = 6;
inline constexpr uint32_t kTransferResetBytes = 16;

// The driver's configuration record: the entries of the configuration that
// was handed over last (at most three; the engine uses the first).
inline constexpr int32_t kMaxSyncSettings = 3;
struct stSYNC_SETTING_LIST {
  int32_t count = 0;
  char16_t text1[64] = {};
  char16_t text2[32] = {};
  stSYNC_SETTING entries[kMaxSyncSettings] = {};
};

// A selective item of a set-sync-setting request: a server folder path in
// "/" form and a second text passed on; ordered (and unique) by the path.
struct SelectiveItem {
  std::u16string path;
  std::u16string second;
  bool operator<(const SelectiveItem& other) const { return path < other.path; }
};

// The phase of a code-7 notice whose payload is the engine's SyncPhase, -1
// for any other payload; and such a payload (for the engine's doubles).
int32_t SyncPhaseOfPayload(const std::any& payload);
std::any MakeSyncPhasePayload(int32_t phase);
// The phase after which a sync thread merges: it waits for the changes of
// the logged-out period first.
inline constexpr int32_t kSyncPhaseMergeStarts = 3;

class CSyncManager : public CHVOSyncCallback, public CFailLogOwner, public IConflictOwner {
 public:
  // `mainThreadId`: the program's main thread, on which every operation runs
  // unless it says otherwise.
  CSyncManager(ISyncEngine& engine, uint32_t mainThreadId);
  ~CSyncManager() override;
  CSyncManager(const CSyncManager&) = delete;
  CSyncManager& operator=(const CSyncManager&) = delete;

  // ---- start-up and shutdown
  // The windows, the application name and the sender thread; false when one
  // of them cannot be made.
  bool Load();
  bool CreateWindows();
  // Tells the main program that the sync program is up (code 15); true when
  // it answered.
  bool Prepare();
  void ArmLogoutChangeTracker();
  // Stops the engine, destroys the windows, drops the queued records and
  // stops the sender.
  void Uninit();

  // ---- login and configuration
  void SetLoginInfo(const stSYNC_LOGIN_INFO& login);
  void ChangeLoginInfo(const stSYNC_LOGIN_INFO& login);
  void ReadSyncConfigFromDb();
  void ApplyConfigAndReport();
  void SetSyncInfoList(const stSYNC_SETTING_LIST& list);
  void ResyncAll();
  void ManualResync(const char16_t* path);
  void ShowSyncFailLog();
  void ShowMigrateFailLog();
  // Waits for the logged-out change job once (any thread).
  void WaitLogoutChangeJob();

  // ---- plain forwards to the engine (any thread)
  void OperCurrentSync() { m_engine.HVOOperCurrentSync(); }
  int IsInSynchronization() { return m_engine.IsInSynchronization(); }
  bool IsUnLinkAnotherUserHybridFolder() { return m_engine.IsUnLinkAnotherUserHybridFolder(); }
  void SetAccessRestrictStatus(bool restricted) { m_engine.SyncAccessRestrictStatus(restricted); }
  void QuitMqtt() { m_engine.QuitMqtt(); }
  void SetDeleteDialogState(int state) { m_engine.SetDelDlgState(state); }
  // The notice record unchanged to the main program (code 29).
  void ForwardSyncNotice(const void* record, uint32_t size);

  // ---- the agent server thread's questions (SyncFolderChanges.cpp)
  int GetCurrentSyncState() { return m_engine.HVOGetCurrentSyncState(); }
  // The failure list's rows while logged in, else 0.
  int32_t GetErrorlogCount() const;
  void GetSyncSetting(uint8_t** body, uint32_t* length) { m_engine.GetSyncSettingBody(body, length); }
  void GetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out);
  int32_t HasFileLink(const std::u16string& path) { return m_engine.HDHasFileLink(path); }
  int32_t IsMalware(const std::u16string& path) { return m_engine.HDIsMailware(path); }
  int32_t GetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) { return m_engine.HDGetSyncInfo(*out); }
  void CheckLockInfo(const PIPE_LOCK_QUERY* query, PIPE_RES_LOCK_INFO* out) { m_engine.HDCheckLockInfo(query, out); }
  std::u16string FindFolderPathLocalPath(const std::u16string& serverPath, int folderType) {
    return m_engine.FindFolderPathLocalPath(serverPath, folderType);
  }

  // ---- sync folder changes (SyncFolderChanges.cpp)
  // Request 18's body (the local folder from byte 2, the whole-folder flag at
  // byte 2051, "A|B" items joined by ":" from byte 2052); true on success.
  bool SetSyncSetting(const uint8_t* body, uint32_t length);
  bool ApplySyncSetting(std::u16string path, const std::set<SelectiveItem>& items, uint8_t wholeFolder);
  int ReplaceSyncRoot(int64_t syncId);
  int SetNewSyncRoot(const std::u16string& path, const std::set<SelectiveItem>& items, int32_t kind);
  // Request 28: the result code and one code per folder (keyed by the
  // request's own text of it).
  int32_t CheckFolderUncheck(const std::u16string& text, std::map<std::u16string, int32_t>& result);
  // The logged-out changes of the current folder count as read.
  void MarkLogoutChangesRead();

  // ---- state forwarding (any thread)
  // The tray state the request turns into, remembered and queued (code 17).
  void SendSyncState(int32_t requested);
  // Codes 17 and 19 are queued (1); every other code goes at once to the
  // main program's window, found anew: 1 when it answered 0, else 0.
  int32_t SendCopyDataToMain(uint32_t code, uint32_t size, const void* data);
  // A direct record with a wParam of its own; false when the window is
  // missing or did not answer 0.
  bool SendDirectToMain(uint32_t code, uint32_t size, const void* data, uintptr_t wparam = 0);
  // The work window's two messages.
  void SendSyncFolderToMain();
  void SendCookieToMain(const char16_t* text);

  // ---- the engine's callback
  // A notice with its typed payload; a payload of another type than the
  // code's is ignored. Pointers stay the engine's, except the failed
  // migration item of code 26, freed here on every path.
  void OnSyncNotify(int32_t code, std::any payload) override;
  // A bare code, delivered back on the receiver's thread with an empty
  // payload (WM_APP+1014 through the engine).
  void OnNotifyCode(int32_t code) override;
  // Code 1: the shell notice, the done counter, the failure list and main
  // code 21 (main thread).
  void OnSyncResult(const stSYNC_FILE_RES& result);
  // Code 13: main code 26 with "first|second", no terminator.
  void ReportAddedSyncSetting(const stSYNC_ADDSYNCSETTING_PATH& paths);
  // Code 12 (the engine's socket thread): the new cookie into the stored
  // login record, the engine's login changed, the main program told.
  void OnCookieChanged(const char16_t* cookie);
  // Codes 22 and 28: the result of a data or shared-folder migration.
  void OnMigrateResult(int32_t code, uint64_t result);
  void ReportMigrateError(uint64_t kind);
  // Code 30: main code 53 with the percent as wParam.
  void _ReprotSharedFolderMigrateProgress(MIGRATE_PROGRESS& progress);

  // ---- the dialogs (main thread)
  // Code 2: the record copied into the queue.
  void AddConflict(const stSYNC_CONFLICT& record) { m_conflicts.AddConflict(record); }
  const stSYNC_CONFLICT* PeekConflict(size_t* count) override { return m_conflicts.PeekConflict(count); }
  size_t PopConflict() { return m_conflicts.PopConflict(); }
  // The front record answered through the engine, freed, and the next one
  // put up.
  void AnswerConflict(ConflictSolution solution, int applyToAll) override;
  std::u16string LocalSyncRootText() override { return LocalSyncFolder(); }
  // Code 16, 17, 18 or 21.
  void ShowDeleteDialog(std::u16string_view text, int32_t code);
  void ShowRenameSpecialFolderWarning(std::u16string_view path);
  CSyncDialogs* Dialogs() { return m_dialogs.get(); }

  // ---- state read by the other parts of the program
  bool IsLoggedIn() const { return (m_flags.load() & kFlagLoggedIn) != 0; }
  std::u16string LocalSyncFolder() const;
  // A copy of the configuration record, taken under the manager lock.
  stSYNC_SETTING_LIST CopySyncSetting() const;
  stSYNC_LOGIN_INFO LoginRecord() const;
  const std::u16string& AppName() const { return m_appName; }
  int32_t LastStateSent() const { return m_lastState.load(); }
  CDlgSyncManager* WorkWindow() { return m_workWindow.get(); }
  // The sync failure list, made with the windows and kept until the driver
  // goes.
  CDlgSyncFailLog* FailLog() { return m_failLog.get(); }
  // The failure-log windows and the migration progress window.
  CSyncFailLogWindow* FailLogWindow() { return m_failLogWindow.get(); }
  CDlgMigrateFailLog* MigrateFailLog() { return m_migrateFailLog.get(); }
  CDlgMigrateProgress& MigrateProgress() { return m_migrateProgress; }
  // The local sync folder for the failure list: a leaf lock of its own, so
  // the list may ask while the driver's lock is held elsewhere.
  int GetLocalSyncFolder(int64_t syncId, char16_t* buffer, size_t size) override;
  uint32_t MainThreadId() const { return m_mainThreadId; }
  // The sender's queue (its count and idle wake-ups).
  const LockedQueue& CopyDataQueue() const { return m_channel->queue; }
  // How many queued records the sender has finished with (sent or dropped).
  uint64_t CopyDataRecordsDone() const { return m_channel->done.load(); }

 private:
  static constexpr uint32_t kFlagLoggedIn = 1;

  // What the sender thread shares with the driver; held by both, so that a
  // sender that outlives its driver's wait still has it.
  struct Channel {
    LockedQueue queue;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
  };
  static uint32_t CopyDataSenderThread(std::shared_ptr<Channel> channel);
  static bool SendRecord(plat::win::Hwnd window, uint32_t code, uint32_t size, const void* data, uintptr_t wparam);

  void ReadSyncOffAndSetVersion(const stSYNC_LOGIN_INFO& login);
  bool InitEngine();
  void StoreLoginRecord(const stSYNC_LOGIN_INFO& login);
  void SendMigrating(bool running);
  void SendMigrateState(int32_t state);
  void PostFirstLogin();

  ISyncEngine& m_engine;
  const uint32_t m_mainThreadId;
  std::atomic<uint32_t> m_flags{0};
  std::u16string m_appName;

  mutable std::mutex m_loginLock;  // the stored login record
  stSYNC_LOGIN_INFO m_login{};

  // The manager lock: the configuration record, the selective items and the
  // local sync folder.
  mutable std::recursive_mutex m_managerLock;
  stSYNC_SETTING_LIST m_config;
  std::vector<stSYNC_SETTING_FILTER> m_filters;
  std::u16string m_localSyncFolder;

  std::mutex m_jobLock;  // the logged-out change job
  std::shared_future<void> m_logoutJob;
  bool m_logoutJobWaited = false;

  // Engine calls that wait for the engine's threads to stop: questions of
  // those threads are answered as closed meanwhile.
  class EngineStop {
   public:
    explicit EngineStop(CSyncManager& m) : m_dialogs(m.m_dialogs.get()) {
      if (m_dialogs) m_dialogs->BeginEngineStop();
    }
    ~EngineStop() {
      if (m_dialogs) m_dialogs->EndEngineStop();
    }

   private:
    CSyncDialogs* m_dialogs;
  };

  CConflictQueue m_conflicts;  // main thread
  std::unique_ptr<CSyncDialogs> m_dialogs;
  std::unique_ptr<CDlgSyncManager> m_workWindow;
  std::unique_ptr<CDlgSyncFailLog> m_failLog;
  std::unique_ptr<CSyncFailLogWindow> m_failLogWindow;
  std::unique_ptr<CDlgMigrateFailLog> m_migrateFailLog;
  CDlgMigrateProgress m_migrateProgress;
  mutable std::mutex m_folderCopyLock;  // a leaf lock: nothing is taken under it
  std::u16string m_folderCopy;          // the local sync folder, for the failure list

  std::atomic<int32_t> m_lastState{0};
  std::shared_ptr<Channel> m_channel;
  plat::KHandle m_senderThread;
};
