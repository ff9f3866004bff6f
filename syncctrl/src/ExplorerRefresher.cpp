// The Explorer refresher's worker: a wait on the wake event that becomes a
// 30-second delay after each signal; the refresh when the delay runs out.
#include "ExplorerRefresher.h"

#include <atomic>
#include <mutex>

#include "ExplorerRefresher_testing.h"
#include "LogManager.h"
#include "ShellProcess.h"
#include "plat/thread.h"

namespace explorer_testing::detail {
namespace {
std::mutex g_hookLock;
RefreshFunction g_refresh;
WaitFunction g_wait;
}  // namespace
void StoreRefreshFunction(RefreshFunction refresh) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_refresh = std::move(refresh);
}
void StoreWaitFunction(WaitFunction wait) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_wait = std::move(wait);
}
RefreshFunction CurrentRefreshFunction() {
  std::lock_guard<std::mutex> g(g_hookLock);
  return g_refresh;
}
WaitFunction CurrentWaitFunction() {
  std::lock_guard<std::mutex> g(g_hookLock);
  return g_wait;
}
}  // namespace explorer_testing::detail

namespace {
constexpr uint32_t kRefreshDelayMs = 30000;
constexpr uint32_t kStopWaitMs = 5000;
}  // namespace

struct ExplorerRefresher::State {
  std::atomic<uint8_t> stop{0};
  std::u16string rootPath;
  uint32_t delay = kRefreshDelayMs;
  plat::KHandle wake;  // created by the first Signal, closed with the state
  explorer_testing::RefreshFunction refresh;
  explorer_testing::WaitFunction wait;
  ~State() {
    if (wake) plat::CloseKHandle(wake);
  }
};

namespace {

uint32_t RefresherProc(const std::shared_ptr<ExplorerRefresher::State>& state) {
  uint32_t waitMs = plat::kInfinite;
  while (state->stop.load() == 0) {
    const uint32_t r = state->wait ? state->wait(state->wake, waitMs) : plat::WaitForObject(state->wake, waitMs);
    if (state->stop.load() != 0) break;
    if (r == plat::kWaitObject0) {
      waitMs = state->delay;  // a signal during the delay starts it over
    } else if (r == plat::kWaitTimeout) {
      if (state->refresh)
        state->refresh(state->rootPath);
      else
        RefreshExplorerWindows(state->rootPath);
      waitMs = plat::kInfinite;
    } else {
      break;
    }
  }
  return 0;
}

}  // namespace

ExplorerRefresher::ExplorerRefresher(std::u16string rootPath) : m_state(std::make_shared<State>()) {
  m_state->rootPath = std::move(rootPath);
}

ExplorerRefresher::~ExplorerRefresher() { Stop(); }

void ExplorerRefresher::Signal() {
  if (!m_state) return;
  if (!m_state->wake) {
    m_state->wake = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    if (!m_state->wake) return;
  }
  if (!m_thread) {
    m_state->refresh = explorer_testing::detail::CurrentRefreshFunction();
    m_state->wait = explorer_testing::detail::CurrentWaitFunction();
    std::shared_ptr<State> shared = m_state;
    m_thread = plat::StartThread([shared] { return RefresherProc(shared); }, nullptr, "explorer-refresh");
    if (!m_thread) return;
    WriteLog(LogCategorySync, LogLevelInfo, u"ExplorerRefresher::Signal: Begin refresh olbrixfolder thread");
  }
  plat::SetEventObject(m_state->wake);
}

void ExplorerRefresher::Stop() {
  if (!m_state) return;
  m_state->stop.store(1);
  if (m_state->wake) plat::SetEventObject(m_state->wake);
  if (m_thread) {
    // A refresh that takes longer runs on alone; the state stays with it.
    plat::WaitForObject(m_thread, kStopWaitMs);
    plat::CloseKHandle(m_thread);
    m_thread = {};
  }
  m_state.reset();
}
