// The sync controller: start and stop of the engine for a user, the active
// sync manager's replacement, pause and resume, the state queries, the
// progress notices and the migration threads.
#include "HVOSyncCtrl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "DebugTrace.h"
#include "LogManager.h"
#include "MqttSyncController.h"
#include "MsgReceiver.h"
#include "ProcessValues.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "SyncCtrlAgent.h"
#include "SyncCtrlManagerCalls.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace mgr = syncctrl_mgr;

namespace {

// The text of a fixed-width field, up to its terminator or its width.
template <size_t N>
std::u16string Field(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}

// Copies up to the source's terminator or the width minus one, and always
// terminates.
template <size_t N>
void BoundedCopy(char16_t (&dst)[N], const char16_t (&src)[N]) {
  // With N = 4, at most three units are copied and the zero lands at index 3 at the latest. Both
  // arrays have the same N, so a source without a terminator is not read past its end.
  size_t n = 0;
  while (n + 1 < N && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

void Info(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelInfo, text); }
void Warning(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelWarning, text); }

// The part before the first "@"; a text without one is returned whole.
std::u16string DisplayNameOfMail(const std::u16string& mail) {
  const size_t at = mail.find(u'@');
  return at == std::u16string::npos ? mail : mail.substr(0, at);
}

}  // namespace

// Zeroed fields read as empty texts through Field, so queries made before a login find no name,
// mail or extension list.
CHVOSyncCtrl::CHVOSyncCtrl() { std::memset(&m_login, 0, sizeof m_login); }

CHVOSyncCtrl::~CHVOSyncCtrl() {
  // Joins the migration threads too, so destroying the controller can take as long as a running
  // migration.
  FinalizeSyncCtrl();
  StopDataMigrate();
  // Destroying a std::thread that is still joinable ends the process, so no slot may be left
  // running when the members go.
  JoinMigrationThreads();
  m_pSockMgr.reset();
  m_pReceiver.reset();
}

// ---- Life cycle ----

int CHVOSyncCtrl::InitSyncCtrl(const stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) {
  // Returns 1 when everything is up and 0 at the first step that fails. Steps already done are not
  // undone here; FinalizeSyncCtrl releases the receiver and the database.
  if (!login || !callback) return 0;
  // Stored before SetLoginInfo, which hands the callback to the socket manager when it creates it.
  m_pCallback.store(callback);
  SetLoginInfo(login);
  SetCookie(Field(m_login.cookie));
  const std::u16string userId = Field(m_login.userId);
  if (!m_logInfo.OpenSyncLogMgr(userId.c_str(), kSyncDatabaseFile)) {
    Warning(u"CHVOSyncCtrl::InitSyncCtrl: Failed to open sync logging manager");
    return 0;
  }
  CSyncConfigManager::Instance().SetSyncLogInfo(&m_logInfo);
  if (m_login.keepData == 0) DelPersonalAndShared();
  // From here on CloseDatabaseIfUnused has a database to close, also when a later step of this
  // start fails.
  m_bDatabaseOpen.store(1);

  // A user's first start (no value yet) begins with empty tables. The flag
  // stays set while the reset did not happen, so that the next start tries.
  const std::u16string accountKey = GetAccountKeyPath(userId);
  if (ReadRegistryDword(plat::reg::kCurrentUser, accountKey, u"EnableDBReset", 1) == 1 && ResetAllDBData())
    WriteRegistryDword(plat::reg::kCurrentUser, accountKey, u"EnableDBReset", 0, kRegistryPersistent, false,
                       plat::reg::kAllAccess);

  // A repeated start replaces the receiver. The handle is zeroed before the window goes, so that
  // PostToReceiver on another thread finds no receiver rather than a dying window.
  if (m_pReceiver) {
    m_hReceiver.store(0);
    m_pReceiver->DestroyWindow();
    m_pReceiver.reset();
  }
  auto receiver = std::make_unique<CMsgReceiver>();
  if (!receiver->Create()) {
    DebugTrace(u"Failed to initialize window message handler [MsgReceiver]");
    return 0;
  }
  // The receiver gets its controller before the handle is published, because other threads may
  // post as soon as m_hReceiver is set.
  receiver->Attach(this);
  m_hReceiver.store(receiver->GetHwnd());
  m_pReceiver = std::move(receiver);

  const char* key = GetProcessUniqueKey();
  uint8_t keyBytes[12] = {};
  // At most 11 bytes are copied into the zeroed 12, so the last byte stays zero: a key of 15
  // characters sends its first 11, one of 5 is followed by seven zeros. The push connection below
  // gets the key uncut.
  std::memcpy(keyBytes, key, std::min<size_t>(std::strlen(key), 11));
  SendSyncIdentKeyToMainProgram(keyBytes, 12);

  UnLinkAnotherUserHybridFolder();

  CMqttSyncController& push = CMqttSyncController::Instance();
  if (!push.Connect(userId, GetDomainId(), GetTenantId(), plat::Utf8To16(key), Field(m_login.cookie))) return 0;
  push.SubscribeAccountTopics();
  // SetAutoSyncList turns callers away until this is set, so it comes only after the database, the
  // receiver and the push connection are ready.
  m_bInitialized.store(1);
  ClearUselessUploadUrl();
  return 1;
}

// Copies into m_login, cutting each text to its field, then passes that copy on. Used both for the
// first login and for a later change, when the socket manager and a running sync manager must
// learn the new values too.
void CHVOSyncCtrl::SetLoginInfo(const stSYNC_LOGIN_INFO* login) {
  if (!login) return;
  BoundedCopy(m_login.email, login->email);
  BoundedCopy(m_login.userId, login->userId);
  BoundedCopy(m_login.cookie, login->cookie);
  BoundedCopy(m_login.domain, login->domain);
  BoundedCopy(m_login.blockedExtensions, login->blockedExtensions);
  m_login.userIdx = login->userIdx;
  m_login.port = login->port;
  m_login.keepData = login->keepData;
  m_login.extraValue = login->extraValue;
  // Never the cookie.
  DebugTrace(u"SetLoginInfo domain:%s port:%d user:%s server mode:%d mail:%s", m_login.domain, m_login.port,
             m_login.userId, login->serverMode, m_login.email);
  // Made once; later logins update the same object. The callback is handed over only at creation,
  // which is why InitSyncCtrl stores it first.
  if (!m_pSockMgr) {
    m_pSockMgr = std::make_unique<CSockMgr>(nullptr, 0);
    m_pSockMgr->Initialize(&m_login, 0, m_pCallback.load());
  } else {
    m_pSockMgr->UpdateLoginInfo(&m_login);
  }
  if (CHVOSyncMgr* m = GetActiveSyncMgr()) mgr::SetLoginInfo(m, &m_login);
}

// The return value says little about the start: 1 means not initialised, while 0 covers a null
// setting, a refused configuration, a started manager and a failed one. The last two are told
// apart by setting->result, 0 for started and 2 for failed; the earlier exits leave it untouched.
int CHVOSyncCtrl::SetAutoSyncList(stSYNC_SETTING* setting, int /*count*/) {
  DebugTrace(u"Start");
  Info(u": sync SetAutoSyncList begin");
  if (!m_bInitialized.load()) {
    Warning(u"CHVOSyncCtrl::SetAutoSyncList: SyncCtrl is not initialized.");
    return 1;
  }
  if (!setting) return 0;
  ReClearFailedItemIcon(setting->localRootPath);
  if (!CSyncConfigManager::Instance().ReUpdateSyncConfig(setting)) return 0;
  // A first sync starts from a zero server time for this folder, so no time left by an earlier
  // sync is carried into it.
  if (setting->firstSync) m_logInfo.SetServerTimeToSyncConfig(setting->localRootPath, SyncFileTime{});

  mgr::StartRecord start;
  start.syncId = setting->syncId;
  start.fullSync = 1;
  start.firstSync = setting->firstSync;
  start.configTime = setting->configTime;
  BoundedCopy(start.localRoot, setting->localRootPath);
  BoundedCopy(start.serverRoot, setting->serverRootPath);

  // The old manager goes before the new one is made; the new one is the
  // active manager while it initialises.
  DestroyActiveManager();
  CHVOSyncMgr* created = mgr::Create();
  // Published before Start, so state queries and pause calls that arrive during a long
  // initialisation already reach the new manager.
  m_pActiveMgr.store(created);
  Info(u": Sync call InitSyncMgr");
  if (mgr::Start(created, start, this)) {
    setting->result = 0;
    // Subscribed only after a successful start, with the entries as the configuration holds them
    // after the update above.
    std::set<_SYNCCONFIG_INFO> entries;
    CSyncConfigManager::Instance().CollectConfigEntries(entries);
    CMqttSyncController::Instance().SubscribeFolderTopics(entries);
    return 0;
  }
  CVeskLogger::GetInstance().SendText(u"CHVOSyncCtrl::SetAutoSyncList InitSyncMgr Failed!", kVeskInfo,
                                      VeskFieldLogic);
  // A failed start must not leave a half-made manager active: the file table is emptied and the
  // manager destroyed, after which the queries answer as if no sync existed.
  setting->result = 2;
  m_logInfo.ClearFileInfoTable();
  DestroyActiveManager();
  DebugTrace(u"Failed to initialize a auto synchronization at <%s>", start.localRoot);
  return 0;
}

void CHVOSyncCtrl::DelAutoSync(int deleteConfig) {
  // Taken out before the logs are deleted, so the active manager is no longer there when its
  // configuration disappears.
  DestroyActiveManager();
  if (deleteConfig) {
    const std::u16string path = CSyncConfigManager::Instance().GetSingleConfigPath();
    m_logInfo.DelSyncConfig(path.c_str());
    m_logInfo.DelFailureLogsWithSyncNo();
  }
  // No manager is active now, so this reports idle, unless idle was the last value sent.
  CheckSyncProgress();
}

void CHVOSyncCtrl::FinalizeSyncCtrl() {
  if (m_pSockMgr) m_pSockMgr->CloseWebdav();
  DestroyActiveManager();
  if (m_pReceiver) {
    // With the handle at zero, posts fail from here on: heap payloads are deleted by their senders
    // and migration results are dropped.
    m_hReceiver.store(0);
    m_pReceiver->DestroyWindow();
    m_pReceiver.reset();
  }
  // The migration threads post to the receiver and read the database: they
  // are joined before it closes. Their result pads end now (nobody is left
  // to show a result to); a migration not stopped runs to its end.
  {
    // The flag changes under the lock that the waiting thread uses for its test, so the wake-up
    // cannot fall between that test and the sleep.
    std::lock_guard<std::mutex> g(m_padLock);
    m_bPadStop = true;
    m_padEnd.notify_all();
  }
  JoinMigrationThreads();
  if (m_nDetachedManagers.load() > 0)
    m_bCloseWhenDetachedEnd.store(true);  // the last detached manager closes it
  else
    CloseDatabaseIfUnused();
}

void CHVOSyncCtrl::CloseDatabaseIfUnused() {
  if (m_nDetachedManagers.load() > 0) return;
  // The exchange lets one caller through, so the database is closed once even when two get here
  // together.
  if (m_bDatabaseOpen.exchange(0) == 1) m_logInfo.CloseSyncLogMgr();
}

// Must be matched by one OnDetachedManagerEnded per manager; while the count is above zero the
// database stays open.
void CHVOSyncCtrl::OnManagerDetached() { m_nDetachedManagers.fetch_add(1); }

void CHVOSyncCtrl::OnDetachedManagerEnded() {
  // fetch_sub gives the count before the subtraction, so 1 means the last manager. With two
  // detached, the first to end sees 2 and does nothing; the second sees 1 and closes the database
  // if FinalizeSyncCtrl asked for it. The request is cleared only by that last one.
  if (m_nDetachedManagers.fetch_sub(1) == 1 && m_bCloseWhenDetachedEnd.exchange(false)) CloseDatabaseIfUnused();
}

void CHVOSyncCtrl::DestroyActiveManager() {
  // Taking the pointer out first makes other callers see no manager before it is destroyed, and
  // keeps two callers from destroying the same one.
  CHVOSyncMgr* m = m_pActiveMgr.exchange(nullptr);
  if (m) mgr::Destroy(m);
}

// ---- The active manager ----

void CHVOSyncCtrl::SuspendSync(int64_t) {
  // The id passed in is not used: there is one active manager, and the call goes to it or to
  // nobody.
  if (CHVOSyncMgr* m = GetActiveSyncMgr()) mgr::Suspend(m);
}

void CHVOSyncCtrl::ResumeSync(int64_t) {
  if (CHVOSyncMgr* m = GetActiveSyncMgr()) mgr::Resume(m);
}

void CHVOSyncCtrl::CancelSync(int64_t) {
  if (CHVOSyncMgr* m = GetActiveSyncMgr()) mgr::Cancel(m);
}

// One switch for pause and resume. A monitoring manager is paused by turning full sync off and
// resumed by turning it on; one that is not monitoring yet is suspended or resumed as a whole.
// HVOGetCurrentSyncState reads the state by the same split, so change both together.
void CHVOSyncCtrl::HVOOperCurrentSync() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  if (!m) return;
  if (mgr::IsMonitoring(m))
    mgr::SetFullSyncMode(m, !mgr::IsFullSync(m));
  else if (mgr::IsSuspended(m))
    mgr::Resume(m);
  else
    mgr::Suspend(m);
}

// The pausing half of HVOOperCurrentSync. It does not resume, so a repeated call leaves a paused
// sync paused.
void CHVOSyncCtrl::SuspendSyncWhenIpRestrict() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  if (!m) return;
  if (mgr::IsMonitoring(m)) {
    if (mgr::IsFullSync(m)) mgr::SetFullSyncMode(m, false);
  } else if (!mgr::IsSuspended(m)) {
    mgr::Suspend(m);
  }
}

void CHVOSyncCtrl::EventConfSolution(const stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) {
  if (!conflict) return;
  CHVOSyncMgr* m = GetActiveSyncMgr();
  std::u16string path = Field(conflict->path);
  if (!m) {
    // Without a manager the answer is dropped before it can be remembered for later conflicts.
    DebugTrace(u"EventConfSolution can't find syncmgr idx:%lld %s", static_cast<long long>(conflict->syncId),
               path.c_str());
    return;
  }
  // Remembered per form: the backup form's answer apart from the plain one's.
  if (applyToAll == 1 && solution != CONFLICT_SOLUTION_CANCEL) {
    if (conflict->form == kConflictFormBackup)
      m_nFirstSyncConflictSolution.store(solution);
    else
      m_nConflictSolution.store(solution);
  }
  mgr::ApplyConflictSolution(m, path, solution);
}

// Must choose the variable by the same form test as EventConfSolution, or an answer would be
// looked up under the wrong form.
ConflictSolution CHVOSyncCtrl::GetRememberedSolution(int32_t form) const {
  return static_cast<ConflictSolution>(form == kConflictFormBackup ? m_nFirstSyncConflictSolution.load()
                                                                   : m_nConflictSolution.load());
}

void CHVOSyncCtrl::DeleteSyncFolderLink() {
  if (CHVOSyncMgr* m = GetActiveSyncMgr()) mgr::UnlinkSyncFolder(m);
}

// ---- Queries ----

void CHVOSyncCtrl::GetDriveUserName(std::u16string& name) const {
  std::u16string mail = Field(m_login.email);
  // Order of preference: the mail of the login, the account's mail, then the user id, which is
  // used uncut.
  if (mail.empty()) mail = GetAccountMail();
  name = mail.empty() ? Field(m_login.userId) : DisplayNameOfMail(mail);
}

int CHVOSyncCtrl::GetLastXMLResultCode() {
  // 0 is also the answer when there is no socket manager or it sets no code.
  if (!m_pSockMgr) return 0;
  int32_t code = 0;
  m_pSockMgr->GetLastResultCode(7, &code);  // the server's own result code
  return code;
}

int CHVOSyncCtrl::GetReadyCount(int64_t) {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  return m ? mgr::ReadyCount(m) : 0;
}

int CHVOSyncCtrl::IsSyncProgress() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  if (!m) return 0;
  const int32_t s = mgr::RunState(m);
  // Every state other than idle and close counts as progress, the same rule that CheckSyncProgress
  // uses.
  return s != mgr::kRunStateIdle && s != mgr::kRunStateClose ? 1 : 0;
}

int CHVOSyncCtrl::IsSyncBuildFinish() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  return m ? mgr::TreeBuilt(m) : 0;
}

int CHVOSyncCtrl::IsSyncConfigValid() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  return m ? mgr::ConfigValid(m) : 0;
}

int CHVOSyncCtrl::HVOGetCurrentSyncState(int64_t& syncId) {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  // syncId is left as it was when there is no manager, and the 0 returned is also the answer for a
  // running sync, so the caller should preset syncId to tell the two apart.
  if (!m) return 0;
  syncId = mgr::SyncId(m);
  const bool paused = mgr::IsMonitoring(m) ? !mgr::IsFullSync(m) : mgr::IsSuspended(m);
  return paused ? 1 : 0;
}

// Gives 0 only without a manager, or for one that is monitoring, idle or closed, and in full sync.
// A monitoring manager paused by turning full sync off therefore still counts as in
// synchronization.
int CHVOSyncCtrl::HVOIsInSynchronizationState() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  if (!m) return 0;
  if (!mgr::IsMonitoring(m)) return 1;
  const int32_t s = mgr::RunState(m);
  if (s != mgr::kRunStateIdle && s != mgr::kRunStateClose) return 1;
  return mgr::IsFullSync(m) ? 0 : 1;
}

bool CHVOSyncCtrl::IsItemSyncFailed(const std::u16string& path) {
  bool failed = false;
  // The answer comes back through the pointer to the local variable, so the callback has to write
  // it before OnSyncNotify returns. Without a callback the item counts as not failed.
  std::pair<std::u16string, bool*> question(path, &failed);
  if (CHVOSyncCallback* cb = GetSyncCallBack()) cb->OnSyncNotify(kNotifyIsItemSyncFailed, &question);
  return failed;
}

int CHVOSyncCtrl::CheckTheExtension(const std::u16string& name) const {
  if (name.empty()) return 0;
  const size_t dot = name.rfind(u'.');
  // A name without a dot is taken as the extension itself, so a bare "exe" can be matched; a name
  // ending in a dot has none and passes.
  const std::u16string ext = dot == std::u16string::npos ? name : name.substr(dot + 1);
  if (ext.empty()) return 0;
  const std::u16string list = Field(m_login.blockedExtensions);
  if (list.empty()) return 0;
  // The colons on both sides make whole entries match: with the list "exe:bat:", "a.BAT" gives
  // ":bat:", which is found in ":exe:bat:", while "a.ba" gives ":ba:", which is not. Every entry,
  // the last one included, needs its closing colon to be found.
  const std::u16string framed = plat::ToLower(u":" + ext + u":");
  return plat::ToLower(u":" + list).find(framed) != std::u16string::npos ? 1 : 0;
}

int64_t CHVOSyncCtrl::HVOGetFileSize(const std::u16string& serverPath) {
  if (!m_pSockMgr) return 0;
  int64_t size = 0;
  // A failed query gives -2, apart from the 0 of an empty folder or a missing socket manager.
  if (m_pSockMgr->HVOGetFolderTotalSize(serverPath, size) != 0) return -2;
  return size;
}

int CHVOSyncCtrl::HVOGetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>* folders) {
  if (!m_pSockMgr || !folders) return 0;
  // The socket manager reports success as 0; callers of this method get 1 for success.
  return m_pSockMgr->GetSharedRootFolderList(*folders) == 0 ? 1 : 0;
}

void CHVOSyncCtrl::HVOGetSyncSetting(int& kind, std::u16string* path, bool* allFolders,
                                     std::set<_SYNCCONFIG_INFO>* entries) {
  CSyncConfigManager::Instance().GetSyncSettingSet(kind, path, allFolders, entries);
}

void CHVOSyncCtrl::HVOGetSyncSetting(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size) {
  CSyncConfigManager::Instance().BuildSyncSettingPipeBody(body, size);
}

void CHVOSyncCtrl::HVOReadSyncSettingOnce() { CSyncConfigManager::Instance().SetReloadOnce(); }

// ---- Progress and notices ----

bool CHVOSyncCtrl::PostToReceiver(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Read once, so the handle tested is the handle posted to, even if another thread clears it
  // meanwhile. False means nothing was posted, and a caller that passed a heap pointer still owns
  // it.
  const plat::win::Hwnd h = m_hReceiver.load();
  return h && plat::win::PostMessage(h, msg, wParam, lParam);
}

void CHVOSyncCtrl::CheckSyncProgress() {
  CHVOSyncMgr* m = GetActiveSyncMgr();
  // Idle stands when there is no manager, which is how DelAutoSync reports the end of a sync.
  uint16_t value = kSyncProgressIdle;
  if (m) {
    const int32_t s = mgr::RunState(m);
    value = s == mgr::kRunStateIdle || s == mgr::kRunStateClose ? kSyncProgressIdle : kSyncProgressSyncing;
  }
  DebugTrace(u"CheckSyncProgress old:%d new:%d", static_cast<int>(m_nLastProgress.load()), static_cast<int>(value));
  SendSyncProgress(value);
}

void CHVOSyncCtrl::SendSyncProgress(uint16_t value) {
  // Leaves before the value is remembered; otherwise a state nobody received would hold back the
  // same notice once a receiver exists.
  if (!m_hReceiver.load()) return;
  // Posted only on a change; the exchange makes two callers post it once.
  if (m_nLastProgress.exchange(value) == value) return;
  PostToReceiver(kMsgSyncProgress, value, 0);
}

void CHVOSyncCtrl::SendCallbackMsg(int code, std::any payload) {
  if (CHVOSyncCallback* cb = GetSyncCallBack()) {
    // The callback receives its own copy, which it may empty or move from. A pointer inside is
    // still shared, as only the pointer is copied.
    std::any copy = payload;
    cb->OnSyncNotify(code, std::move(copy));
  }
  payload.reset();
}

void CHVOSyncCtrl::SendMigrateProgess(MIGRATE_PROGRESS* progress) {
  // After a successful post the record belongs to the receiver and must not be touched here; if
  // the post fails, it is deleted so that it does not leak.
  if (!PostToReceiver(kMsgDataMigrateProgress, reinterpret_cast<uintptr_t>(progress), 0)) delete progress;
}

void CHVOSyncCtrl::SendSharedFolderMigrateProgess(MIGRATE_PROGRESS* progress) {
  // Without a receiver the record is freed and the log line below is skipped.
  if (!m_hReceiver.load()) {
    delete progress;
    return;
  }
  if (!PostToReceiver(kMsgSharedMigrateProgress, reinterpret_cast<uintptr_t>(progress), 0)) delete progress;
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"Progress CHVOSyncCtrl::SendSharedFolderMigrateProgess");
}

void CHVOSyncCtrl::SendMigrateFailedItem(MIGRATE_FAILED_ITEM* item) {
  // Same ownership as the progress records: the receiver's after a post, deleted here otherwise.
  if (!PostToReceiver(kMsgMigrateFailedItem, reinterpret_cast<uintptr_t>(item), 0)) delete item;
}

void CHVOSyncCtrl::SendMsgWithMigrateResult(MigrateResult result) {
  // The result travels by value in the message, so a failed post leaves nothing to free.
  PostToReceiver(kMsgDataMigrateResult, result, 0);
}

void CHVOSyncCtrl::SendMsgWithSharedFolderMigrateResult(MigrateResult result) {
  PostToReceiver(kMsgSharedMigrateResult, result, 0);
}

// ---- Data migration ----

namespace {

// Gives the migrator the log database, the user's data directory and this controller. The id is
// measured to at most 64 units and passed with its length, so it needs no terminator.
void PrepareMigration(CHVOSyncCtrl* self, ZMTDataMigrate& m) {
  m.SetSyncLogInfo(self->GetLogInfo());
  const char16_t* id = self->GetUserId();
  size_t n = 0;
  while (n < 64 && id[n]) ++n;
  m.SetDataDir(id, n);
  m.SetController(self);
}

}  // namespace

bool CHVOSyncCtrl::IsNeedDataMigrate() {
  // Set up anew for each query, so that a changed login is taken up. The thread procedures below
  // do not repeat this and work with what the last query set, so a query comes before a start.
  PrepareMigration(this, *m_pMigrate);
  return m_pMigrate->IsNeedDataMigrate();
}

bool CHVOSyncCtrl::IsNeedSharedFolderMigrate() {
  PrepareMigration(this, *m_pMigrate);
  return m_pMigrate->IsNeedSharedFolderMigrate();
}

int CHVOSyncCtrl::IsSelectConfigListCount() {
  PrepareMigration(this, *m_pMigrate);
  // Answers 1 or 0, not a count.
  return m_pMigrate->HasOldSyncConfigs() ? 1 : 0;
}

int CHVOSyncCtrl::IsSelectLocalConfig() {
  PrepareMigration(this, *m_pMigrate);
  return m_pMigrate->HasOldLocalConfigs() ? 1 : 0;
}

void CHVOSyncCtrl::StartMigrationThread(std::thread& slot, unsigned (*proc)(CHVOSyncCtrl*), const char16_t* failText) {
  // Assigning to a slot that is still joinable would end the process. The caller waits here until
  // the earlier run is over.
  if (slot.joinable()) slot.join();  // an earlier run of this slot has ended or ends now
  {
    std::lock_guard<std::mutex> g(m_padLock);
    // Cleared before the thread starts, or a stop from an earlier run would cut the new run's
    // result pad short.
    m_bPadStop = false;
  }
  try {
    slot = std::thread(proc, this);
  } catch (const std::system_error&) {
    // std::thread throws when no thread can be made. The slot then stays empty and a later join
    // skips it.
    Info(failText);
  }
}

void CHVOSyncCtrl::DataMigrate() {
  // Set before the start, so that CheckMigrateFailedItem stays away and StopDataMigrate knows
  // there is something to stop.
  m_bDataMigrateStarted = true;
  StartMigrationThread(m_dataMigrateThread, &CHVOSyncCtrl::DataMigrateProc, u"Start Data Migrate Thread failed");
}

void CHVOSyncCtrl::SharedFolderMigrate() {
  m_bSharedMigrateStarted = true;
  StartMigrationThread(m_sharedMigrateThread, &CHVOSyncCtrl::SharedFolderMigrateProc,
                       u"Start Shared Folder Migrate Thread failed");
}

void CHVOSyncCtrl::CheckMigrateFailedItem() {
  // Does nothing once this check or a data migration has been started.
  if (m_bCheckFailedItemStarted || m_bDataMigrateStarted) return;
  m_bCheckFailedItemStarted = true;
  StartMigrationThread(m_checkFailedItemThread, &CHVOSyncCtrl::CheckMigrateFailedItemProc,
                       u"Start Check Migrate Failed Thread failed");
}

// Asks for the stop and returns without waiting; JoinMigrationThreads does the waiting. The
// migrator is one object shared by all three threads, and it is called once for each kind that was
// started.
void CHVOSyncCtrl::StopDataMigrate() {
  for (bool started : {m_bDataMigrateStarted, m_bCheckFailedItemStarted, m_bSharedMigrateStarted})
    if (started) m_pMigrate->StopDataMigrate();
  std::lock_guard<std::mutex> g(m_padLock);
  m_bPadStop = true;
  m_padEnd.notify_all();
}

bool CHVOSyncCtrl::HasMigrateFailedItem() { return m_pMigrate->HasFailedItem(); }

unsigned CHVOSyncCtrl::DataMigrateProc(CHVOSyncCtrl* self) {
  if (!self) return 0;
  const std::clock_t c0 = std::clock();
  const uint64_t t0 = plat::TickCount64();
  const MigrateResult result = self->m_pMigrate->DataMigrate();
  const uint64_t took = plat::TickCount64() - t0;
  // The result is shown no sooner than 11 s after the start; a stop ends
  // the pad at once.
  if (took >= 1 && took < kDataMigrateMinMs) {
    std::unique_lock<std::mutex> g(self->m_padLock);
    // With 4000 ms used, the wait is 7000 ms. The predicate is tested before sleeping, so a stop
    // set earlier ends the wait at once, and a wake-up without a stop goes back to sleep. The
    // subtraction cannot wrap, as took is below the minimum here.
    self->m_padEnd.wait_for(g, std::chrono::milliseconds(kDataMigrateMinMs - took), [self] { return self->m_bPadStop; });
  }
  self->PostToReceiver(kMsgDataMigrateResult, result, 0);
  const double seconds = static_cast<double>(std::clock() - c0) / 1000.0;
  const std::u16string text = plat::WFormat(u"The cost time of data migrate:%lf senconds", seconds);
  Info(text);
  CVeskLogger::GetInstance().SendText(text, kVeskInfo, VeskFieldMigrate);
  return 0;
}

unsigned CHVOSyncCtrl::SharedFolderMigrateProc(CHVOSyncCtrl* self) {
  if (!self) return 0;
  // The migration runs while the arguments are evaluated, and the handle is read only inside
  // PostToReceiver. A receiver destroyed during the migration is therefore noticed and the result
  // dropped.
  self->PostToReceiver(kMsgSharedMigrateResult, self->m_pMigrate->SharedFolderMigrate(), 0);
  return 0;
}

unsigned CHVOSyncCtrl::CheckMigrateFailedItemProc(CHVOSyncCtrl* self) {
  if (self) self->m_pMigrate->CheckMigrateFailedItem();
  return 0;
}

// Slots never started or already joined are skipped, so it can be called repeatedly. It must not
// run on one of these threads, as a thread cannot join itself.
void CHVOSyncCtrl::JoinMigrationThreads() {
  for (std::thread* t : {&m_dataMigrateThread, &m_checkFailedItemThread, &m_sharedMigrateThread})
    if (t->joinable()) t->join();
}
