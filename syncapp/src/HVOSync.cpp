// The sync program's life: the entry, start-up, the main thread's loop and
// the shutdown in its fixed order.
#include "HVOSync.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "AgentRequest.h"
#include "CommAgent.h"
#include "DataFolders.h"
#include "LogManager.h"
#include "OsInfo.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "UiLanguage.h"
#include "VeskLogger.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/thread.h"

namespace {

void LogError(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelError, text); }

// The resource library of the user's UI language, loaded from the install
// folder; null when the folder is empty or the library cannot be loaded.
plat::ModuleHandle LoadLanguageModule(const std::u16string& installFolder) {
  if (installFolder.empty()) return nullptr;
  const std::u16string name = GetResourceDllNameForLocale(GetUiLocaleName());
  return plat::LoadModule(installFolder + u"\\" + name);
}

// The crash-dump filter and the process error mode have no counterpart on
// this system: the collector client's crash hook writes the crash reports.
struct CrashDumpFilter {
  void Install() {}
  void Restore() {}
};

}  // namespace

CHVOSync::CHVOSync(ISyncEngine& engine) : m_engine(engine) {}

// The program never deletes its application object; a test does, and the
// object then lets go of what it still holds.
CHVOSync::~CHVOSync() {
  HVOAS_StopAgentServer(m_hAgentServer.exchange(nullptr));
  if (m_hKeepAliveThread) plat::CloseKHandle(m_hKeepAliveThread);
  if (m_hSingleInstanceEvent) plat::CloseKHandle(m_hSingleInstanceEvent);
  if (m_hResourceModule) plat::FreeModule(m_hResourceModule);
}

void CHVOSync::InitModule() {
  m_mainThreadId = plat::win::CurrentThreadId();
  plat::win::Message unused;
  plat::win::PeekMessage(&unused, 0, 0, 0, false);  // the thread's queue, for posts from now on
}

bool CHVOSync::CheckSingleInstance() {
  const std::u16string name = ReadPlistValue(u"AppModuleInfo", u"AppName", u"") + u"SyncObject";
  if (plat::KHandle running = plat::OpenEventObject(name, plat::kEventAllAccess)) {
    plat::CloseKHandle(running);
    return false;
  }
  plat::KHandle event = plat::CreateEventObject(name, plat::EventReset::kAuto, false);
  if (!event) return false;
  if (plat::LastError() == plat::err::kAlreadyExists) {
    plat::CloseKHandle(event);
    return false;
  }
  m_hSingleInstanceEvent = event;
  return true;
}

bool CHVOSync::CheckElevation() {
  if (IsProcessElevated()) return true;
  CVeskLogger::GetInstance().SendError(
      u"[Sync][Admin]Process not Run As Admin,Uses(" + std::u16string(IsUserAdministrator() ? u"1" : u"0") + u")",
      false);
  std::u16string text, caption;
  LoadLocalizedString(text, "IDS_NEED_ADMIN");
  LoadLocalizedString(caption, "IDS_APP_NAME");
  ModalMessageBox(0, text, caption, kMbIconWarning | plat::ui::kMbOk);
  return false;
}

bool CHVOSync::StartMainProgramWatch() {
  const plat::win::Hwnd main = plat::win::FindWindow(kMainWindowClass);
  if (!main) {
    CVeskLogger::GetInstance().SendError(u"Can't find QuenboxWndClass handle.", false);
    LogError(u": Start drive exe monitor thread fail.");
    return false;
  }
  uint32_t pid = 0;
  plat::win::GetWindowThreadProcessId(main, &pid);
  plat::Process process;
  if (!pid || !plat::Process::Open(pid, &process)) {
    LogError(u": Start drive exe monitor thread fail.");
    return false;
  }
  const uint32_t mainThread = m_mainThreadId;
  plat::KHandle watch = plat::StartThread(
      [process, mainThread]() mutable {
        process.Wait(plat::kInfinite);
        process.Close();
        plat::win::PostThreadMessage(mainThread, plat::win::kWmQuit, 0, 0);
        return 0u;
      },
      nullptr, "main-watch");
  if (!watch) {
    LogError(u": Start drive exe monitor thread fail.");
    return false;
  }
  plat::CloseKHandle(watch);
  return true;
}

bool CHVOSync::StartKeepAlive() {
  m_hKeepAliveThread = plat::StartThread(
      [] {
        CHVOThumbAgentRequest request;
        for (;;) {
          request.SendKeepAlive(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(kThumbnailKeepAliveMs));
        }
        return 0u;
      },
      nullptr, "thumb-alive");
  if (!m_hKeepAliveThread) LogError(u": Start thumbnail keep-alive thread fail.");
  return static_cast<bool>(m_hKeepAliveThread);
}

bool CHVOSync::InitSyncApplication() {
  PerformanceScope scope(u"CHVOSync::InitSyncApplication");
  m_hResourceModule = LoadLanguageModule(GetInstallPath());
  if (!CheckSingleInstance()) {
    LogError(u": Check duplicate process fail, sync process have existed.");
    return false;
  }
  if (!CheckElevation()) return false;
  if (!m_pSyncManager) {
    m_pSyncManager = std::make_unique<CSyncManager>(m_engine, m_mainThreadId);
    if (!m_pSyncManager->Load()) {
      LogError(u": Load sync manager fail.");
      return false;
    }
  }
  m_hAgentServer.store(HVOAS_StartAgentServer(kAgentServerSync, static_cast<int32_t>(plat::CurrentProcessId()),
                                              static_cast<ISyncReqEvent*>(this)));
  if (!m_hAgentServer.load()) {
    LogError(u": Start sync agent server fail.");
    return false;
  }
  if (!StartMainProgramWatch()) return false;
  if (!m_pSyncManager->Prepare()) {
    LogError(u": Sync prepare fail.");
    return false;
  }
  if (!m_hKeepAliveThread && !StartKeepAlive()) return false;
  return true;
}

bool CHVOSync::PreTranslateMessage(const plat::win::Message& message) {
  if (message.hwnd == 0 && message.message == kMsgSyncRequest) _ProcessSyncMessage(message.wparam, message.lparam);
  return false;
}

namespace {
MainLoopRunner& LoopRunner() {
  static MainLoopRunner runner;
  return runner;
}
}  // namespace

void SetMainLoopRunner(MainLoopRunner runner) { LoopRunner() = std::move(runner); }

int CHVOSync::Run() {
  // The trace is not deleted when the loop ends: the agent server's and the
  // keep-alive thread's requests still open trace scopes until the process
  // ends.
  PerformanceLog::CreateInstance(1);
  if (LoopRunner()) return LoopRunner()(*this);
  plat::win::Message message;
  while (plat::win::GetMessage(&message) != 0) {
    if (PreTranslateMessage(message)) continue;
    plat::win::DispatchMessage(message);
  }
  return static_cast<int>(message.wparam);
}

void CHVOSync::FreeQueuedMessages() {
  plat::win::Message message;
  while (plat::win::PeekMessage(&message, 0, 0, 0, true)) {
    if (message.hwnd == 0 && message.message == kMsgSyncRequest && RequestCarriesCopy(message.wparam))
      FreeRequestCopy(reinterpret_cast<void*>(message.lparam));
    FreeQueuedWorkText(message);
  }
}

void CHVOSync::Shutdown() {
  if (m_pSyncManager) m_pSyncManager->ArmLogoutChangeTracker();
  HVOAS_StopAgentServer(m_hAgentServer.exchange(nullptr));
  if (m_hResourceModule) {
    plat::FreeModule(m_hResourceModule);
    m_hResourceModule = nullptr;
  }
  if (m_pSyncManager) {
    m_pSyncManager->Uninit();
    m_pSyncManager.reset();
  }
  // Requests still queued when the loop ended are not handled; their copies
  // are freed here, once nothing posts any more.
  FreeQueuedMessages();
  if (m_hKeepAliveThread) {
    plat::CloseKHandle(m_hKeepAliveThread);
    m_hKeepAliveThread = {};
  }
  CVeskLogger::GetInstance().Finish();
  plat::DebugOutput(u"[exittest] process exit");
  WriteLog(LogCategorySync, LogLevelInfo, u": End sync exe");
}

int SyncProgramMain(ISyncEngine& engine) {
  WriteLog(LogCategorySync, LogLevelInfo, u": Begin sync exe");
  CrashDumpFilter filter;
  filter.Install();
  LoadHostConfig();
  CVeskLogger::GetInstance(true);
  // One application object for the life of the process: threads started by
  // a failed start-up (the agent server) still reach it until the end.
  static CHVOSync* app = nullptr;
  app = new CHVOSync(engine);
  app->InitModule();
  if (!app->InitSyncApplication()) {
    CVeskLogger::GetInstance().Finish();
    filter.Restore();
    return 0;
  }
  const int exitCode = app->Run();
  app->Shutdown();
  filter.Restore();
  return exitCode;
}
