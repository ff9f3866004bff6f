// CSockMgr's transfer connections: the registry that CancelAll breaks off,
// and the idle controllers kept for the next transfer.
#include "SockMgr.h"

#include "ProxyConfig.h"

namespace {

// The proxy a new connection would take now: a kept connection made under
// another choice is not used (its connect went another way). Held in memory
// only, never logged: it carries the password.
std::string CurrentProxyChoice() {
  CProxyConfig& config = CProxyConfig::GetInstance();
  ProxyServerType type = kProxyTypeNone;
  ProxyServerInfo info;
  if (!config.IsEnabled() || !config.GetCurrent(type, info)) return {};
  return std::to_string(type) + '\n' + info.host + '\n' + info.port + '\n' + info.username + '\n' + info.password;
}

}  // namespace

std::shared_ptr<CWebDAVController> CSockMgr::NewTransferConnection(bool* kept, bool mayKeep) {
  std::string proxy = CurrentProxyChoice();
  CWebDAVController* raw = nullptr;
  std::vector<IdleTransfer> dead;
  {
    std::lock_guard<std::mutex> g(m_transferLock);
    // While closing a new one is made, to be stopped at once.
    while (mayKeep && !m_bClosing.load() && !m_idleTransfers.empty()) {
      IdleTransfer last = std::move(m_idleTransfers.back());
      m_idleTransfers.pop_back();
      // The server may have closed it while it was idle, or the proxy changed.
      if (last.proxy == proxy && last.connection->CanCarryAnother()) {
        raw = last.connection.release();
        break;
      }
      dead.push_back(std::move(last));
    }
  }
  dead.clear();
  if (kept) *kept = raw != nullptr;
  if (!raw) raw = new CWebDAVController;
  RegisterTransfer(raw);
  return std::shared_ptr<CWebDAVController>(raw, [this, proxy = std::move(proxy)](CWebDAVController* c) mutable {
    ReturnTransferConnection(c, std::move(proxy));
  });
}

void CSockMgr::ReturnTransferConnection(CWebDAVController* connection, std::string proxy) {
  std::unique_ptr<CWebDAVController> owned(connection);
  const bool sound = owned->CanCarryAnother() && proxy == CurrentProxyChoice();
  {
    std::lock_guard<std::mutex> g(m_transferLock);
    if (auto it = m_transfers.find(connection); it != m_transfers.end()) m_transfers.erase(it);
    if (sound && !m_bClosing.load() && m_idleTransfers.size() < m_nIdleLimit) {
      m_idleTransfers.push_back({std::move(owned), std::move(proxy)});
      return;
    }
  }
  // Deleted outside the lock: its connection ends here.
}

void CSockMgr::RegisterTransfer(CWebDAVController* connection) {
  std::lock_guard<std::mutex> g(m_transferLock);
  m_transfers.insert(connection);
  if (m_bClosing.load()) connection->StopForGood();
}

void CSockMgr::UnregisterTransfer(CWebDAVController* connection) {
  std::lock_guard<std::mutex> g(m_transferLock);
  auto it = m_transfers.find(connection);
  if (it != m_transfers.end()) m_transfers.erase(it);
}

size_t CSockMgr::TransferConnectionCount() {
  std::lock_guard<std::mutex> g(m_transferLock);
  return m_transfers.size();
}

size_t CSockMgr::IdleTransferConnectionCount() {
  const std::string proxy = CurrentProxyChoice();
  std::lock_guard<std::mutex> g(m_transferLock);
  size_t n = 0;
  for (auto& idle : m_idleTransfers) n += idle.proxy == proxy && idle.connection->CanCarryAnother() ? 1 : 0;
  return n;
}
