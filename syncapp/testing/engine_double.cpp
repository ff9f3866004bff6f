/*
 * Stands in for the sync engine under test: each engine operation is logged as a line of text, and
 * those that return a result take it from a settable set of answers or a fixed value. Starting the
 * engine makes a hidden window on the calling thread and registers it in a process-wide map,
 * through which the shared window procedure finds the double a message belongs to. Posted notices
 * travel through that window to the callback, while raised ones run at once on the caller's
 * thread. One mutex guards the double's state and one condition variable wakes both kinds of
 * waiter. Notices can be posted only between a successful start and the finalizing call.
 */
#include "engine_double.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "FieldText.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/utf.h"

namespace syncapptest {

namespace {

constexpr char16_t kReceiverClass[] = u"EngineDoubleReceiver";


// Heap record that carries one notice through the message queue. The poster owns it until the post
// succeeds, then the window procedure does.
struct PostedNotice {
  int32_t code;
  std::any payload;
};

// The receiver windows of the process and their doubles.
std::mutex g_receiversLock;
// Holds plain pointers, so an entry is erased before its window is destroyed. This lock and a
// double's m_lock are never held together, which leaves no lock order to keep.
std::map<plat::win::Hwnd, EngineDouble*> g_receivers;

EngineDouble* DoubleOf(plat::win::Hwnd hwnd) {
  std::lock_guard<std::mutex> g(g_receiversLock);
  auto it = g_receivers.find(hwnd);
  return it == g_receivers.end() ? nullptr : it->second;
}

}  // namespace

// The receiver window, on the thread that called InitSyncCtrl.
struct EngineDouble::Receiver {
  plat::win::Hwnd hwnd = 0;
  uint32_t thread = 0;
};

EngineDouble::EngineDouble(EngineAnswers answers) : m_answers(answers) {
  // The static initializer runs once per process, however many doubles are made. The procedure
  // captures nothing, so it must look up its double by window handle.
  static const bool registered = [] {
    plat::win::RegisterWindowClass(kReceiverClass, [](plat::win::Hwnd hwnd, uint32_t msg, uintptr_t wparam,
                                                      intptr_t lparam) -> intptr_t {
      if (msg == kMsgDoubleNotice) {
        // Ownership is taken before the lookup, so the notice is freed even when the window no
        // longer has a double.
        std::unique_ptr<PostedNotice> notice(reinterpret_cast<PostedNotice*>(lparam));
        if (EngineDouble* engine = DoubleOf(hwnd)) engine->Deliver(notice->code, std::move(notice->payload));
        return 0;
      }
      if (msg == plat::win::kWmApp + 1014) {
        // A code the host posted back: the notice with an empty payload.
        if (EngineDouble* engine = DoubleOf(hwnd)) engine->Deliver(static_cast<int32_t>(wparam), nullptr);
        return 0;
      }
      return 0;
    });
    return true;
  }();
  (void)registered;
}

EngineDouble::~EngineDouble() {
  std::unique_ptr<Receiver> receiver;
  {
    // The receiver is moved out under the lock and torn down after it, so no window call runs
    // while m_lock is held.
    std::lock_guard<std::mutex> g(m_lock);
    receiver = std::move(m_receiver);
  }
  if (receiver) {
    {
      std::lock_guard<std::mutex> g(g_receiversLock);
      g_receivers.erase(receiver->hwnd);
    }
    plat::win::DestroyWindow(receiver->hwnd);  // refused off its thread; the record goes with the process
  }
}

void EngineDouble::SetAnswers(const EngineAnswers& answers) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answers = answers;
}

EngineAnswers EngineDouble::Answers() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_answers;
}

void EngineDouble::SetCallHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> g(m_lock);
  m_hook = std::move(hook);
}

void EngineDouble::Record(std::string call) {
  // The hook is copied under the lock and run outside it, so it may call back into the double, for
  // example SetAnswers, without deadlocking on m_lock. Waiters are notified first and can wake
  // before the hook has finished.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(call);
    hook = m_hook;
  }
  m_changed.notify_all();
  if (hook) hook(call);
}

std::vector<std::string> EngineDouble::Calls() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_calls;
}

// Matches the whole line or the name followed by a space. "DelAutoSync" counts "DelAutoSync 1",
// but "InitSync" does not count "InitSyncCtrl bob". Arguments may be part of the name:
// "DelAutoSync 1" counts only the calls made with 1.
size_t EngineDouble::CountOf(const std::string& name) const {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const std::string& call : m_calls)
    if (call == name || call.rfind(name + " ", 0) == 0) ++n;
  return n;
}

bool EngineDouble::WaitForCall(const std::string& name, int timeoutMs, size_t times) const {
  // A fixed deadline, so wakeups from other calls or notices do not extend the wait. The count
  // covers the double's whole life: after two calls, waiting for one more needs times = 3.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountOf(name) >= times) return true;
    std::unique_lock<std::mutex> g(m_lock);
    if (m_changed.wait_until(g, end) == std::cv_status::timeout) {
      // CountOf locks m_lock itself and the mutex is not recursive, so it must be released before
      // this last check.
      g.unlock();
      return CountOf(name) >= times;
    }
  }
}

// Holds a value-initialized login until the first InitSyncCtrl.
stSYNC_LOGIN_INFO EngineDouble::LastInitLogin() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_initLogin;
}

std::vector<stSYNC_SETTING> EngineDouble::LastAutoSyncList() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_autoSync;
}

std::vector<std::u16string> EngineDouble::LastAutoSyncItems() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_autoSyncItems;
}

std::u16string EngineDouble::LastManualResync() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_manualResync;
}

// ---- notices ------------------------------------------------------------------------

CHVOSyncCallback* EngineDouble::Callback() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_callback;
}

plat::win::Hwnd EngineDouble::ReceiverWindow() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_receiver ? m_receiver->hwnd : 0;
}

void EngineDouble::Deliver(int32_t code, std::any payload) {
  // Must be read before the payload is moved away. Only an any holding nullptr counts as empty
  // here; a default-constructed any has type void and does not.
  const bool empty = payload.type() == typeid(std::nullptr_t);
  if (CHVOSyncCallback* callback = Callback()) callback->OnSyncNotify(code, std::move(payload));
  {
    // Logged after the callback returns, so a waiter that sees the notice knows its handler has
    // finished. It is logged even when no callback is set.
    std::lock_guard<std::mutex> g(m_lock);
    m_delivered.push_back({code, plat::win::CurrentThreadId(), empty});
  }
  m_changed.notify_all();
}

void EngineDouble::RaiseNotify(int32_t code, std::any payload) { Deliver(code, std::move(payload)); }

bool EngineDouble::PostNotice(int32_t code, std::any payload) {
  const plat::win::Hwnd hwnd = ReceiverWindow();
  if (!hwnd) return false;
  auto* notice = new PostedNotice{code, std::move(payload)};
  // Once the post succeeds the window procedure frees the notice, so it must not be touched here
  // again; on failure it is still ours to delete.
  if (plat::win::PostMessage(hwnd, kMsgDoubleNotice, 0, reinterpret_cast<intptr_t>(notice))) return true;
  delete notice;
  return false;
}

std::vector<EngineDouble::Delivered> EngineDouble::DeliveredNotices() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_delivered;
}

bool EngineDouble::WaitForDelivered(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_lock);
  // The predicate covers notices that arrived before the wait and wakeups caused by recorded
  // calls. Notices from RaiseNotify count as well, since they also pass through Deliver.
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_delivered.size() >= count; });
}

// ---- the engine's operations ------------------------------------------------------------

int EngineDouble::InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) {
  // Read before Record, so a hook that changes the answers does not affect this start. The other
  // operations read theirs after Record, so there a hook can still set the answer of the very call
  // it sees.
  const int answer = Answers().init;
  Record("InitSyncCtrl " + WideToUtf8(FieldText(login->userId)));
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_initLogin = *login;
  }
  // A refused start still logs the call and keeps the login, but sets neither receiver nor
  // callback.
  if (!answer) return 0;
  // A second start keeps the receiver of the first (same thread).
  if (!ReceiverWindow()) {
    auto receiver = std::make_unique<Receiver>();
    receiver->hwnd = plat::win::CreateHiddenWindow(kReceiverClass);
    receiver->thread = plat::win::CurrentThreadId();
    // With no window the start still succeeds: RaiseNotify works, PostNotice returns false, and
    // the next InitSyncCtrl tries to create the window again.
    if (receiver->hwnd) {
      std::lock_guard<std::mutex> g(g_receiversLock);
      g_receivers[receiver->hwnd] = this;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_receiver = std::move(receiver);
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_callback = callback;
  return answer;
}

void EngineDouble::SetProcessMainThreadID(uint32_t threadId) {
  Record("SetProcessMainThreadID " + std::to_string(threadId));
}

void EngineDouble::SetLoginInfo(stSYNC_LOGIN_INFO* login) { Record("SetLoginInfo " + WideToUtf8(FieldText(login->userId))); }

bool EngineDouble::ReadSyncConfig(std::vector<SYNC_CONFIG_INFO>& roots, std::vector<stSYNC_SETTING_FILTER>& items) {
  Record("ReadSyncConfig");
  // The account comes from the last InitSyncCtrl, so that must come first; without a user id the
  // read fails.
  const std::u16string userId = FieldText(LastInitLogin().userId);
  if (userId.empty()) return false;
  CSyncLogInfo db;
  if (db.OpenSyncLogMgr(userId.c_str(), u"\\PLVSyncLog_new.db") != 1) return false;
  // Cleared only once the database is open, so an earlier failure leaves the caller's lists
  // untouched. If reading the roots fails, the items are not read, but the database is closed
  // either way.
  roots.clear();
  items.clear();
  const bool ok = db.GetSyncConfigList(roots) == 0 && db.GetSyncLocalConfigList(items) == 0;
  db.CloseSyncLogMgr();
  return ok;
}

int EngineDouble::SetAutoSyncList(stSYNC_SETTING* settings, int count) {
  std::string call = "SetAutoSyncList " + std::to_string(count);
  if (count > 0) call += " " + WideToUtf8(FieldText(settings[0].localRootPath));
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A negative count is logged as given but stored as an empty list. Item paths are kept for the
    // first setting only, as strings of their own. All of it is stored before Record, so a test
    // woken by this call sees the new list.
    m_autoSync.assign(settings, settings + (count > 0 ? count : 0));
    m_autoSyncItems.clear();
    if (count > 0)
      for (uint32_t i = 0; i < settings[0].itemCount && settings[0].items; ++i)
        m_autoSyncItems.push_back(FieldText(settings[0].items[i].localpath));
  }
  Record(std::move(call));
  return Answers().autoSyncResult;
}

bool EngineDouble::IsNeedDataMigrate() {
  Record("IsNeedDataMigrate");
  return Answers().needDataMigrate;
}

int EngineDouble::IsSelectConfigListCount() {
  Record("IsSelectConfigListCount");
  return Answers().selectConfigCount;
}

bool EngineDouble::IsNeedSharedFolderMigrate() {
  Record("IsNeedSharedFolderMigrate");
  return Answers().needSharedMigrate;
}

bool EngineDouble::HasMigrateFailedItem() {
  Record("HasMigrateFailedItem");
  return Answers().hasMigrateFailed;
}

void EngineDouble::DataMigrate() { Record("DataMigrate"); }
void EngineDouble::SharedFolderMigrate() { Record("SharedFolderMigrate"); }
void EngineDouble::CheckMigrateFailedItem() { Record("CheckMigrateFailedItem"); }
void EngineDouble::StopDataMigrate() { Record("StopDataMigrate"); }

// Receiver and callback are dropped together, and the call is logged last, so a waiter that sees
// it knows the teardown is over. A repeated call finds no receiver and is just logged.
void EngineDouble::FinalizeSyncCtrl() {
  std::unique_ptr<Receiver> receiver;
  {
    std::lock_guard<std::mutex> g(m_lock);
    receiver = std::move(m_receiver);
    m_callback = nullptr;
  }
  if (receiver) {
    {
      std::lock_guard<std::mutex> g(g_receiversLock);
      g_receivers.erase(receiver->hwnd);
    }
    plat::win::DestroyWindow(receiver->hwnd);
  }
  Record("FinalizeSyncCtrl");
}

void EngineDouble::QuitMqtt() { Record("QuitMqtt"); }

void EngineDouble::ProcessManualResync(const std::u16string& path) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_manualResync = path;
  }
  Record("ProcessManualResync " + WideToUtf8(path));
}

int EngineDouble::HVOGetSyncSetting(int& kind, std::u16string& path, bool& wholeFolder, size_t& itemCount) {
  Record("HVOGetSyncSetting");
  // One snapshot, so the three values belong together even if another thread changes the answers
  // meanwhile. The path always comes back empty.
  const EngineAnswers answers = Answers();
  kind = answers.settingKind;
  path.clear();
  wholeFolder = answers.wholeFolder;
  itemCount = answers.settingItems;
  return 1;
}

void EngineDouble::HVOOperCurrentSync() { Record("HVOOperCurrentSync"); }

int EngineDouble::IsInSynchronization() {
  Record("IsInSynchronization");
  return Answers().inSync;
}

bool EngineDouble::IsUnLinkAnotherUserHybridFolder() {
  Record("IsUnLinkAnotherUserHybridFolder");
  return Answers().unlinkedAnotherUser;
}

void EngineDouble::SyncAccessRestrictStatus(bool restricted) {
  Record(std::string("SyncAccessRestrictStatus ") + (restricted ? "1" : "0"));
}

void EngineDouble::SetDelDlgState(int state) { Record("SetDelDlgState " + std::to_string(state)); }

void EngineDouble::EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) {
  // Reads up to the terminator or 1024 characters, whichever comes first. A null conflict leaves
  // the path empty and so two spaces in a row: "EventConfSolution  2 1".
  std::u16string path;
  if (conflict)
    for (size_t i = 0; i < 1024 && conflict->path[i]; ++i) path += conflict->path[i];
  Record("EventConfSolution " + plat::Utf16To8(path) + " " + std::to_string(solution) + " " +
         std::to_string(applyToAll));
}

void EngineDouble::HVOReadSyncSettingOnce() { Record("HVOReadSyncSettingOnce"); }

void EngineDouble::SendCopyDataMsg(uint32_t message, int32_t code) {
  Record("SendCopyDataMsg " + std::to_string(message) + " " + std::to_string(code));
  // The code travels as wParam. The window procedure turns message kWmApp + 1014 into a notice
  // with that code and an empty payload. Without a receiver the call is only logged.
  if (const plat::win::Hwnd hwnd = ReceiverWindow()) plat::win::PostMessage(hwnd, message, code, 0);
}

int EngineDouble::HVOGetCurrentSyncState() {
  Record("HVOGetCurrentSyncState");
  return Answers().syncState;
}

void EngineDouble::GetSyncSettingBody(uint8_t** body, uint32_t* length) {
  Record("GetSyncSettingBody");
  const std::vector<uint8_t> answer = Answers().settingBody;
  *body = nullptr;
  *length = 0;
  // An empty answer yields a null body and length 0. Otherwise the body is a fresh malloc block to
  // which the double keeps no pointer.
  if (answer.empty()) return;
  *body = static_cast<uint8_t*>(std::malloc(answer.size()));
  std::memcpy(*body, answer.data(), answer.size());
  *length = static_cast<uint32_t>(answer.size());
}

int EngineDouble::HDGetHvoFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info) {
  Record("HDGetHvoFileAdvancedAttributes " + plat::Utf16To8(path));
  const int result = Answers().advancedResult;
  // With result 0 the caller's info is left as it was.
  if (result != 0) {  // a known item
    info.found = 1;
    info.item.value1 = 77;
  }
  return result;
}

int EngineDouble::HDHasFileLink(const std::u16string& path) {
  Record("HDHasFileLink " + plat::Utf16To8(path));
  return Answers().fileLink;
}

int EngineDouble::HDIsMailware(const std::u16string& path) {
  Record("HDIsMailware " + plat::Utf16To8(path));
  return Answers().malware;
}

int EngineDouble::HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info) {
  Record("HDGetSyncInfo");
  const EngineAnswers a = Answers();
  for (size_t i = 0; i < a.hybridRoot.size() && i < 1023; ++i) info.rootPath[i] = a.hybridRoot[i];
  // The same value serves as state and return value.
  info.state = a.hybridResult;
  return a.hybridResult;
}

void EngineDouble::HDCheckLockInfo(const PIPE_LOCK_QUERY* request, PIPE_RES_LOCK_INFO* answer) {
  // A null request is logged as -1, and a null answer is skipped.
  Record("HDCheckLockInfo " + std::to_string(request ? request->count : -1));
  if (answer) *answer = Answers().lockAnswer;
}

std::u16string EngineDouble::FindFolderPathLocalPath(const std::u16string& serverPath, int folderType) {
  Record("FindFolderPathLocalPath " + plat::Utf16To8(serverPath) + " " + std::to_string(folderType));
  const EngineAnswers a = Answers();
  // Only the server path selects the answer; the folder type is just logged.
  auto it = a.localPaths.find(serverPath);
  return it == a.localPaths.end() ? std::u16string() : it->second;
}

int32_t EngineDouble::IsSyncFolderHasUploading(const std::u16string& folder, std::vector<std::u16string>& paths) {
  std::string call = "IsSyncFolderHasUploading " + plat::Utf16To8(folder);
  // The paths are only read, to be appended to the logged call; the answer depends on the folder
  // alone.
  for (const std::u16string& p : paths) call += " " + plat::Utf16To8(p);
  Record(std::move(call));
  const EngineAnswers a = Answers();
  auto it = a.uploading.find(folder);
  return it == a.uploading.end() ? 0 : it->second;
}

int EngineDouble::DelAutoSync(int deleteConfig) {
  Record("DelAutoSync " + std::to_string(deleteConfig));
  return 1;
}

}  // namespace syncapptest
