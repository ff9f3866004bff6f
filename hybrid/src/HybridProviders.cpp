/*
 * Registers and connects sync roots with the platform's cloud files layer, and finds the
 * connection key that serves a given path. Roots are first added to a process-wide list, then
 * connected together; one recursive lock guards that list for additions, lookups and teardown.
 * Teardown disconnects the roots and empties the list before it stops the two background queues.
 * Separately, a lazily started thread sits in alertable waits, so that calls queued to it can run
 * there until its stop event is set.
 */
#include "HybridProviders.h"

#include "Callbacks.h"
#include "HydrationQueue.h"
#include "PathUtil.h"
#include "SyncRootRegistration.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/thread.h"
#include "plat/wcase.h"

namespace cf = plat::cf;

namespace {

constexpr uint32_t kConnectFlags = cf::connect_flag::kRequireProcessInfo | cf::connect_flag::kRequireFullFilePath |
                                   cf::connect_flag::kBlockSelfImplicitHydration;

CVeskLogger& Log() { return CVeskLogger::GetInstance(); }

// A root serves the paths equal to it or below it, never a sibling whose
// name merely begins with the root's; an empty root serves every path.
bool Serves(const std::u16string& lowerRoot, const std::u16string& lowerPath) {
  if (lowerRoot.empty()) return true;
  if (lowerPath.compare(0, lowerRoot.size(), lowerRoot) != 0) return false;
  // A path shorter than the root has already failed the compare, so the index is in range once
  // equal sizes are ruled out. With root c:\a, c:\a\b has a backslash at index 4 and matches,
  // while c:\ab has b there and does not. The last test admits c:\x under the root c:\, whose
  // separator is its own last character.
  return lowerPath.size() == lowerRoot.size() || lowerPath[lowerRoot.size()] == u'\\' || lowerRoot.back() == u'\\';
}

}  // namespace

CHybrid::CHybrid(std::u16string rootPath) : m_rootPath(std::move(rootPath)), m_providerName(u"VidoroRuvuv") {}

CHybrid::~CHybrid() = default;

bool CHybrid::Connect() {
  if (!hybrid::EnsureSyncRootRegistered(m_rootPath)) {
    // Sent on failure as well, so it marks the end of an attempt and not a live connection.
    hybrid::NotifyRootConnected(m_rootPath);
    Log().WarningF(u"RegisterSyncRoot syncPath=(%s) failed.", m_rootPath.c_str());
    return false;
  }
  cf::ConnectionKey key = 0;
  cf::HResult hr = cf::ConnectSyncRoot(m_rootPath, hybrid::CallbackTable(), nullptr, kConnectFlags, &key);
  Log().WarningF(u"CfConnectSyncRoot path=(%s), hr %08x\n", m_rootPath.c_str(), hr);
  // One second attempt, made only if registering succeeds; otherwise hr keeps the first error and
  // the connect counts as failed.
  if (hr == cf::kHrNotRegistered && hybrid::RegisterSyncRoot(m_rootPath.c_str()))
    hr = cf::ConnectSyncRoot(m_rootPath, hybrid::CallbackTable(), nullptr, kConnectFlags, &key);
  // A refused connect (a root connected already) leaves the key as it was.
  bool connected = !cf::Failed(hr);
  if (connected) m_connectionKey = key;
  hybrid::NotifyRootConnected(m_rootPath);
  if (!connected) {
    Log().WarningF(u"ConnectCallBack syncPath=(%s) failed.", m_rootPath.c_str());
    return false;
  }
  Log().WarningF(u"ConnectCallBack syncPath=(%s) true.", m_rootPath.c_str());
  std::u16string shortRoot = ToShortPathName(m_rootPath);
  // Swaps pinned for unpinned on the root and keeps its other attribute bits. The invalid value is
  // an error marker and must not be written back as attributes.
  uint32_t a = plat::GetFileAttributes(shortRoot);
  if (a != plat::kInvalidFileAttributes)
    plat::SetFileAttributes(shortRoot, (a & ~plat::fattr::kPinned) | plat::fattr::kUnpinned);
  hybrid::RegisterThumbnailProvider(m_rootPath);
  hybrid::RefreshNavigationPaneFolder(m_rootPath);
  return true;
}

bool CHybrid::Disconnect() {
  cf::HResult hr = cf::DisconnectSyncRoot(m_connectionKey);
  Log().WarningF(u"CfDisconnectSyncRoot , hr %08x\n", hr);
  if (cf::Failed(hr)) {
    Log().WarningF(u"DisconnectSyncRootTransCallback syncPath=(%s) false.", m_rootPath.c_str());
    return false;
  }
  m_connectionKey = 0;
  return true;
}

CHybridProvidersManager& CHybridProvidersManager::GetInstance() {
  static CHybridProvidersManager instance;
  return instance;
}

CHybridProvidersManager::~CHybridProvidersManager() = default;

void CHybridProvidersManager::Add(const std::u16string& rootPath) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_providers.push_back(std::make_unique<CHybrid>(rootPath));
}

void CHybridProvidersManager::StartAll() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (size_t i = 0; i < m_providers.size(); ++i) m_providers[i]->Connect();
}

uint32_t CHybridProvidersManager::DisconnectAll() {
  {
    // Released before the queues stop: those stops can wait seconds for a thread, and a running
    // hydration may need this lock in FindConnectionKey.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto& p : m_providers) p->Disconnect();
    m_providers.clear();
  }
  // A queue never used is created here and stopped at once.
  DehydrationRetryQueue::Instance().Stop();
  // Comes second because a retry pass pushes pinned files here, and a push after a stop starts a
  // new dispatcher.
  return HydrationQueue::Instance().Stop();
}

// The first match in order of addition wins, so with nested roots the earlier one answers, not the
// deepest. Only case is folded; a path's prefix must be spelled as the root's is. Zero means that
// no root matched.
cf::ConnectionKey CHybridProvidersManager::FindConnectionKey(std::u16string_view path) {
  std::u16string lowerPath = plat::ToLower(path);
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto& p : m_providers)
    if (Serves(plat::ToLower(p->RootPath()), lowerPath)) return p->ConnectionKey();
  return 0;
}

size_t CHybridProvidersManager::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_providers.size();
}

// ---- the item-state thread ---------------------------------------------------------

namespace {

struct ApcThreadState {
  ItemStateApcThread record;
  plat::KHandle stop{};

  ApcThreadState() {
    stop = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, false);
    if (!stop) return;
    // The thread gets its own copy of the handle, since Stop clears the member.
    plat::KHandle ev = stop;
    record.thread = plat::StartThread(
        [ev]() -> uint32_t {
          // Runs each queued call in its waits; ends when the event is set.
          while (plat::WaitForObjectAlertable(ev, plat::kInfinite) == plat::kWaitIoCompletion) {
          }
          return 0;
        },
        &record.threadId, "item-state");
    record.started = static_cast<bool>(record.thread);
  }
  ~ApcThreadState() { Stop(); }

  // Clearing each handle after closing it lets the destructor call this again harmlessly after an
  // explicit stop.
  void Stop() {
    if (record.thread) {
      uint32_t code = 0;
      if (plat::GetThreadExitCode(record.thread, &code) && code == plat::kStillActive) {
        plat::SetEventObject(stop);
        plat::WaitForObject(record.thread, 1000);
      }
      plat::CloseKHandle(record.thread);
      record.thread = {};
    }
    if (stop) {
      plat::CloseKHandle(stop);
      stop = {};
    }
  }
};

ApcThreadState& ApcState() {
  static ApcThreadState state;
  return state;
}

}  // namespace

// The first call starts the thread. After a stop, the same record comes back with an empty thread
// handle, and no new thread is started.
ItemStateApcThread& GetItemStateApcThread() { return ApcState().record; }

void StopItemStateApcThread() { ApcState().Stop(); }
