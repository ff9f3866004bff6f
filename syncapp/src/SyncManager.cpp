// The engine driver: login, migrations, configuration and the engine's
// plain forwards.
#include "SyncManager.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "AgentRequest.h"
#include "ClickStats.h"
#include "FieldText.h"
#include "HVOSync.h"
#include "LogManager.h"
#include "LogoutChangeTracker.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/registry.h"
#include "plat/thread.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

void Log(int32_t level, std::u16string_view text) { WriteLog(LogCategorySync, level, text); }

// The part of the path after the placeholder sync root that this program's
// own agent pipe reports, when the path holds it; the path unchanged
// otherwise.
std::u16string PathBelowHybridRoot(const std::u16string& path) {
  // The root is asked for over the agent pipe on each call. For a root of C:\Root, the path
  // \\?\C:\Root\a\b.txt first loses its prefix and then gives \a\b.txt, with the leading separator
  // kept.
  HYBRID_SYNC_INFO_DATA info{};
  CHVOHybridAgentRequest request;
  if (request.GetHybridSyncInfo(&info) != kAgentOk) return path;
  const std::u16string root = FieldText(info.rootPath);
  // An empty or one-character root would match in nearly any path and cut it at a meaningless
  // place, so it counts as no root.
  if (root.size() <= 1) return path;
  std::u16string text = path;
  for (size_t at; (at = text.find(u"\\\\?\\")) != std::u16string::npos;) text.erase(at, 4);
  // The match ignores case and may lie anywhere in the text. The offset found in the lowered copy
  // is then used on the unlowered one, which holds only while ToLower keeps the length.
  const size_t at = plat::ToLower(text).find(plat::ToLower(root));
  if (at == std::u16string::npos) return path;
  return text.substr(at + root.size());
}

}  // namespace

// The engine is held by reference and must outlive this object. The channel is shared so that the
// sender thread can keep its own hold on it.
CSyncManager::CSyncManager(ISyncEngine& engine, uint32_t mainThreadId)
    : m_engine(engine), m_mainThreadId(mainThreadId), m_channel(std::make_shared<Channel>()) {}

// Uninit empties these same members, so after it little is left to do here; without it, this is
// where the thread and the windows are let go.
CSyncManager::~CSyncManager() {
  if (m_dialogs) m_dialogs->Destroy();
  if (m_senderThread) {
    m_channel->queue.Clear();
    // The stop flag is set before the wake-up, so a sender thread that wakes finds it set. The
    // other order could let it go back to waiting.
    m_channel->stop.store(true);
    m_channel->queue.Wake();
    // The wait is bounded at 500 ms. A thread that takes longer still has a live channel, because
    // its lambda holds a shared pointer and not this object.
    plat::WaitForObject(m_senderThread, 500);
    plat::CloseKHandle(m_senderThread);
  }
  if (m_workWindow) m_workWindow->Destroy();
}

// ---- start-up and shutdown ------------------------------------------------------------

bool CSyncManager::CreateWindows() {
  // The dialogs, the fail logs and the fail log window are made only when absent, while the work
  // window is made anew on each call. The result is true even when a window could not be made.
  if (!m_dialogs) {
    CSyncDialogs::Hooks hooks;
    // This hook and readSyncSettingOnce capture this, so the dialogs must not call them once the
    // manager is gone; both Uninit and the destructor destroy the dialogs.
    hooks.deleteAnswer = [this](int state) { SetDeleteDialogState(state); };
    hooks.saveNoDeleteAsk = [] { return SetNotShowDeleteWarning(1); };
    hooks.readSyncSettingOnce = [this] { m_engine.HVOReadSyncSettingOnce(); };
    hooks.showSyncSettings = [] {
      CHalvoAgentRequest request;
      request.ShowConfigSyncSettingDlg();
    };
    hooks.restoreFolderLook = [](const std::u16string& path, int32_t code) {
      CHalvoAgentRequest request;
      request.ChangeOlbrixDriveFolderIcon(path.c_str(), code);
    };
    hooks.messageBox = [](std::u16string_view text, std::u16string_view caption, uint32_t style) {
      return ModalMessageBox(0, text, caption, style);
    };
    hooks.confirmSyncSettings = [] { return ConfirmSyncSettings(0); };
    m_dialogs = std::make_unique<CSyncDialogs>(std::move(hooks), this);
    m_dialogs->Create();  // windows that cannot be made do not fail the step
  }
  m_workWindow = std::make_unique<CDlgSyncManager>();
  m_workWindow->Create();  // a window that cannot be made does not fail the step
  m_workWindow->SetOwner(this);
  if (!m_failLog) {
    m_failLog = std::make_unique<CDlgSyncFailLog>();
    m_failLog->SetOwner(this);
  }
  if (!m_failLogWindow) {
    // The window takes a reference to the fail log, so m_failLog has to exist first and outlive
    // it. The folder is asked for through a callback, which gives the current one after a sync
    // folder change.
    m_failLogWindow = std::make_unique<CSyncFailLogWindow>(*m_failLog, [this] { return LocalSyncFolder(); });
    m_failLogWindow->Create();  // a window that cannot be made does not fail the step
  }
  if (!m_migrateFailLog) {
    m_migrateFailLog = std::make_unique<CDlgMigrateFailLog>();
    m_migrateFailLog->Create();
  }
  return true;
}

bool CSyncManager::Load() {
  if (!CreateWindows()) return false;
  LoadLocalizedString(m_appName, "IDS_APP_NAME");
  // Uninit leaves the flag set, so it is cleared before the thread starts; otherwise a second Load
  // would start a thread that is already told to stop.
  m_channel->stop.store(false);
  // The lambda captures this local pointer rather than the member, which would capture this and
  // tie the thread to the manager's lifetime.
  std::shared_ptr<Channel> channel = m_channel;
  m_senderThread = plat::StartThread([channel] { return CopyDataSenderThread(channel); }, nullptr, "copydata");
  return static_cast<bool>(m_senderThread);
}

// Only an answer of exactly 1 from the main program counts as success.
bool CSyncManager::Prepare() { return SendCopyDataToMain(kCopyDataStarted, 0, nullptr) == 1; }

void CSyncManager::ArmLogoutChangeTracker() {
  // A read still running goes first: the tracker is never worked on by two
  // operations at once.
  std::shared_future<void> job;
  {
    std::lock_guard<std::mutex> g(m_jobLock);
    // The future is copied under the lock and waited for outside it, so that a long read does not
    // keep other users of m_jobLock waiting.
    job = m_logoutJob;
  }
  if (job.valid()) job.wait();
  LogoutChangeTracker tracker(ToShortPathNameLogged(LocalSyncFolder()), FieldText(LoginRecord().userId));
  // The old tracking state is reset before the new subscription, so the reset cannot remove what
  // the subscription sets up.
  tracker.ResetTrackingChanges();
  tracker.SubscribeTrackingChanges();
}

void CSyncManager::Uninit() {
  {
    // The engine goes first: it was given this object as its callback in InitEngine, and the
    // windows and logs torn down below must not be in use by it. The scope ends EngineStop before
    // the windows are destroyed.
    EngineStop stop(*this);
    m_engine.StopDataMigrate();
    m_engine.FinalizeSyncCtrl();
  }
  if (m_dialogs) {
    m_dialogs->Destroy();
    m_dialogs.reset();
  }
  m_conflicts.Clear();
  if (m_workWindow) {
    m_workWindow->Destroy();
    m_workWindow.reset();
  }
  m_migrateProgress.Destroy();
  if (m_failLogWindow) m_failLogWindow->Destroy();
  if (m_migrateFailLog) {
    m_migrateFailLog->Destroy();
    m_migrateFailLog.reset();
  }
  m_channel->queue.Clear();
  m_channel->stop.store(true);
  m_channel->queue.Wake();
  Czavavu::Instance().Stop();
  if (m_senderThread) {
    plat::WaitForObject(m_senderThread, 500);
    plat::CloseKHandle(m_senderThread);
    // The handle is emptied so that the destructor does not wait on it and close it a second time.
    m_senderThread = {};
  }
}

// ---- login --------------------------------------------------------------------------

void CSyncManager::ReadSyncOffAndSetVersion(const stSYNC_LOGIN_INFO& login) {
  const std::u16string userId = FieldText(login.userId);
  // A missing SyncOff value reads as 1 here and so sets the version flag. SetLoginInfo reads the
  // same value later and takes a missing one as not off.
  if (ReadRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(userId), u"SyncOff", 1) == 1)
    SetPersonalSyncPathVersionFlag(userId, 2);
}

void CSyncManager::StoreLoginRecord(const stSYNC_LOGIN_INFO& login) {
  // The record has its own lock, so reading the login does not wait for m_managerLock, which can
  // be held through a whole configuration run.
  std::lock_guard<std::mutex> g(m_loginLock);
  m_login = login;
}

stSYNC_LOGIN_INFO CSyncManager::LoginRecord() const {
  std::lock_guard<std::mutex> g(m_loginLock);
  return m_login;
}

bool CSyncManager::InitEngine() {
  // The engine gets a fresh record with just the fields it is given below; the rest stay zero. It
  // is filled under the lock, which is released before the engine call so that a callback reading
  // the login cannot deadlock.
  stSYNC_LOGIN_INFO record{};
  {
    std::lock_guard<std::mutex> g(m_loginLock);
    CopyFieldText(record.userId, m_login.userId);
    CopyFieldText(record.cookie, m_login.cookie);
    CopyFieldText(record.domain, m_login.domain);
    CopyFieldText(record.blockedExtensions, m_login.blockedExtensions);
    record.userIdx = m_login.userIdx;
    record.port = m_login.port;
    record.serverMode = m_login.serverMode;
    record.keepData = m_login.keepData;
    record.extraValue = m_login.extraValue;
    record.externalGroupRestricted = m_login.externalGroupRestricted;
  }
  if (!m_engine.InitSyncCtrl(&record, this)) return false;
  m_engine.SetProcessMainThreadID(m_mainThreadId);
  return true;
}

void CSyncManager::SendMigrating(bool running) {
  const uint8_t flag = running ? 1 : 0;
  SendDirectToMain(kCopyDataMigrating, 1, &flag);
}

void CSyncManager::SendMigrateState(int32_t state) { SendDirectToMain(kCopyDataMigrateState, 4, &state); }

void CSyncManager::PostFirstLogin() {
  // Without a main window the message is dropped; nothing is kept for later.
  if (plat::win::Hwnd main = plat::win::FindWindow(kMainWindowClass))
    plat::win::PostMessage(main, kMsgFirstLogin, 1, 0);
}

void CSyncManager::SetLoginInfo(const stSYNC_LOGIN_INFO& login) {
  PerformanceScope timed(u"CSyncManager::SetLoginInfo");
  ReadSyncOffAndSetVersion(login);
  // This must come before InitEngine, which builds the engine's record from m_login and not from
  // the argument.
  StoreLoginRecord(login);
  if (!InitEngine()) {
    CLogRecord(LogCategorySync, false, LogLevelWarning)
        .AppendText(u"CSyncManager::SetLoginInfo")
        .AppendText(u": SyncManager load HVOSyncCtrl.dll fail.");
    ModalMessageBox(0, u"Fail to load HVOSyncCtrl.dll", m_appName, plat::ui::kMbOk);
    return;
  }
  // The flag is set only once the engine is up. SetSyncInfoList does nothing while IsLoggedIn is
  // false, so the configuration steps below depend on this order.
  m_flags.fetch_or(kFlagLoggedIn);

  const std::u16string userId = FieldText(login.userId);
  const std::u16string accountKey = GetAccountKeyPath(userId);
  // The tick count is written only when the value is missing or zero, so an account keeps its
  // first one over later logins.
  if (ReadRegistryDword(plat::reg::kCurrentUser, accountKey, u"SyncCfgKey", 0) == 0)
    WriteRegistryDword(plat::reg::kCurrentUser, accountKey, u"SyncCfgKey", plat::TickCount(), kRegistryPersistent,
                       false, plat::reg::kAllAccess);

  // The account counts as new unless Logined can be read and is 1. A key that does not open
  // therefore leaves first true and syncOff false.
  bool first = true;
  bool syncOff = false;
  {
    plat::reg::RegKey key;
    if (key.Open(plat::reg::kCurrentUser, accountKey, plat::reg::kRead | plat::reg::kWrite) == plat::err::kSuccess) {
      uint32_t value = 0;
      first = !(plat::reg::GetDword(key, u"Logined", &value) == plat::err::kSuccess && value == 1);
      syncOff = plat::reg::GetDword(key, u"SyncOff", &value) == plat::err::kSuccess && value != 0;
    }
  }
  if (syncOff) SendSyncState(8);
  CLogRecord(LogCategorySync, false, LogLevelInfo)
      .AppendText(u": SyncManager get register key|Logined:")
      .AppendInt(first ? 1 : 0)
      .AppendText(u"|Syncoff:")
      .AppendInt(syncOff ? 1 : 0);

  Czavavu::Instance().Start(WideToUtf8(FieldText(login.cookie)));

  // Logined is written after it was read above, so this run still follows the first-login path and
  // the next one does not.
  if (first)
    WriteRegistryDword(plat::reg::kCurrentUser, accountKey, u"Logined", 1, kRegistryPersistent, false,
                       plat::reg::kAllAccess);
  else
    SendMigrating(false);

  if (!syncOff) {
    if (!first) {
      // Migration is considered only for an account that has logged in before and is not switched
      // off. Either kind ends this call early, so the configuration is not read from the database
      // and the migrate-finish step is not taken here.
      if (m_engine.IsNeedDataMigrate() && m_engine.IsSelectConfigListCount() != 0) {
        SendMigrating(true);
        SendMigrateState(3);
        m_engine.DataMigrate();
        return;
      }
      if (m_engine.IsNeedSharedFolderMigrate()) {
        SendMigrating(true);
        SendMigrateState(3);
        m_engine.SharedFolderMigrate();
        return;
      }
    }
    ReadSyncConfigFromDb();
    SetSharedFolderMigrateFlag(5);
    bool hasEntry;
    {
      // The lock covers just the look at the count; ApplyConfigAndReport takes it again and checks
      // the count once more.
      std::lock_guard<std::recursive_mutex> g(m_managerLock);
      hasEntry = m_config.count > 0;
    }
    if (hasEntry) {
      SetMigrateFinish();
      m_engine.CheckMigrateFailedItem();
      ApplyConfigAndReport();
    } else {
      SendSyncState(0);
      SetMigrateFinish();
      SetChangeAccountFlag();
    }
  } else {
    SetSharedFolderMigrateFlag(5);
    SetMigrateFinish();
  }
  if (first) PostFirstLogin();
}

void CSyncManager::ChangeLoginInfo(const stSYNC_LOGIN_INFO& login) {
  // In contrast to SetLoginInfo, a running engine is kept: there is no new initialisation, no
  // migration check and no reading of the configuration.
  ReadSyncOffAndSetVersion(login);
  stSYNC_LOGIN_INFO record = login;
  m_engine.SetLoginInfo(&record);
}

void CSyncManager::ResyncAll() {
  SetUpgradV30SyncFrist();
  // The whole login runs again from the stored record, with the engine's initialisation and the
  // migration checks, after the upgrade flag has been set.
  SetLoginInfo(LoginRecord());
}

void CSyncManager::ManualResync(const char16_t* path) {
  if (!path) return;
  m_engine.ProcessManualResync(PathBelowHybridRoot(path));
}

void CSyncManager::ShowSyncFailLog() {
  if (!IsLoggedIn()) return;
  if (m_failLogWindow) m_failLogWindow->ShowFailLog();
  SendSyncState(0);
}

void CSyncManager::ShowMigrateFailLog() {
  if (m_migrateFailLog) m_migrateFailLog->ShowLog();
}

// ---- configuration ------------------------------------------------------------------

void CSyncManager::ReadSyncConfigFromDb() {
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  Log(LogLevelInfo, u": Request sync config from db");
  std::vector<SYNC_CONFIG_INFO> roots;
  std::vector<stSYNC_SETTING_FILTER> items;
  // A failed read or an empty root list leaves m_config and m_filters as they were. Of several
  // roots only the first is used.
  if (!m_engine.ReadSyncConfig(roots, items) || roots.empty()) return;
  // The selective items are taken only with a root: the record keeps
  // pointing into the vector it was made with otherwise.
  m_filters = std::move(items);
  m_config.count = 1;
  stSYNC_SETTING& entry = m_config.entries[0];
  entry.selectType = 0;
  CopyFieldText(entry.localRootPath, roots.front().localpath);
  entry.syncId = 1;
  entry.itemCount = static_cast<uint32_t>(m_filters.size());
  // The move above invalidates pointers into the old vector, so the entry must be pointed at the
  // new data at once. Later changes to m_filters need the same care, since copies of m_config
  // share this pointer.
  entry.items = m_filters.empty() ? nullptr : m_filters.data();
}

void CSyncManager::ApplyConfigAndReport() {
  // The recursive lock lets SetSyncInfoList take it again on this thread, and keeps the
  // configuration unchanged until the count has been reported.
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  if (m_config.count <= 0) return;
  SetSyncInfoList(m_config);
  const int32_t count = m_config.count;
  SendCopyDataToMain(kCopyDataConfigApplied, 4, &count);
}

void CSyncManager::SetSyncInfoList(const stSYNC_SETTING_LIST& list) {
  Log(LogLevelInfo, u": sync SetSyncInfoList begin");
  if (!IsLoggedIn()) return;
  if (m_failLog) m_failLog->ClearAll();
  // State 3 is sent here and state 0 at the end, also when there is nothing to configure or the
  // engine reports an error. An added return in between would leave the main program showing state
  // 3.
  SendSyncState(3);
  const int32_t count = std::min(list.count, kMaxSyncSettings);
  std::vector<stSYNC_SETTING> settings(count > 0 ? count : 0);
  // The copies are shallow: each items pointer still leads to the list owner's filters, which must
  // stay alive during the engine call.
  for (int32_t i = 0; i < count; ++i) settings[i] = list.entries[i];
  if (count <= 0) {
    Log(LogLevelInfo, u": Sync config count is 0");
  } else {
    const std::u16string folder = FieldText(settings[0].localRootPath).substr(0, 1023);
    {
      // Both copies of the folder change together, with m_managerLock taken before
      // m_folderCopyLock. Code that needs both has to keep this order.
      std::lock_guard<std::recursive_mutex> g(m_managerLock);
      m_localSyncFolder = folder;
      std::lock_guard<std::mutex> copy(m_folderCopyLock);
      m_folderCopy = folder;
    }
    if (m_workWindow) m_workWindow->PostSyncFolder();
    {
      std::u16string shortForm = ToShortPathNameLogged(folder);
      const std::u16string userId = FieldText(LoginRecord().userId);
      std::lock_guard<std::mutex> g(m_jobLock);
      // The job gets its texts by value and does not touch this object. Replacing an earlier
      // std::async future can block until that job ends, if this was its last holder.
      m_logoutJob = std::async(std::launch::async, [shortForm, userId] {
                      LogoutChangeTracker tracker(shortForm, userId);
                      LogChangeList(tracker.ReadChanges());
                    }).share();
      m_logoutJobWaited = false;
    }
    SetHybridRoot(FieldText(settings[0].localRootPath));
    int result;
    {
      EngineStop stop(*this);
      result = m_engine.SetAutoSyncList(settings.data(), count);
    }
    CLogRecord rec(LogCategorySync, false, LogLevelInfo);
    if (result != 0)
      rec.AppendText(u"CSyncManager::SetSyncInfoList")
          .AppendText(u": sync Configured Auto Sync Operating Failed! |errcode:")
          .AppendInt(result);
    else
      rec.AppendText(u"\tConfigured Auto Sync Count :  ").AppendInt(count);
  }
  SendSyncState(0);
  Log(LogLevelInfo, u": sync SetSyncInfoList end");
}

void CSyncManager::WaitLogoutChangeJob() {
  std::shared_future<void> job;
  {
    std::lock_guard<std::mutex> g(m_jobLock);
    if (!m_logoutJob.valid() || m_logoutJobWaited) return;
    // The flag is set before the wait, so each job is waited for by one caller here; a second
    // caller returns at once, even while the first still waits.
    m_logoutJobWaited = true;
    job = m_logoutJob;
  }
  job.wait();
}

std::u16string CSyncManager::LocalSyncFolder() const {
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  return m_localSyncFolder;
}

int CSyncManager::GetLocalSyncFolder(int64_t, char16_t* buffer, size_t size) {
  if (!buffer) return 0;
  if (size == 0) return 1;
  // The small lock is used instead of m_managerLock, which ApplyConfigAndReport holds during the
  // engine call, so an engine thread asking for the folder is not held up by it.
  std::lock_guard<std::mutex> g(m_folderCopyLock);
  const size_t n = std::min(m_folderCopy.size(), size - 1);
  std::char_traits<char16_t>::copy(buffer, m_folderCopy.data(), n);
  buffer[n] = u'\0';
  return 1;
}

stSYNC_SETTING_LIST CSyncManager::CopySyncSetting() const {
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  // The copy is shallow: its items pointers lead into m_filters and are not protected once the
  // lock is released.
  return m_config;
}

// ---- the engine's callback ----------------------------------------------------------

void CSyncManager::OnNotifyCode(int32_t code) { m_engine.SendCopyDataMsg(plat::win::kWmApp + 1014, code); }
