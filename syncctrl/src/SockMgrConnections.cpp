// CSockMgr's transfer connections: the registry that CancelAll breaks off,
// and the idle controllers kept for the next transfer.
#include "SockMgr.h"

std::shared_ptr<CWebDAVController> CSockMgr::NewTransferConnection() {
  CWebDAVController* raw = nullptr;
  std::vector<std::unique_ptr<CWebDAVController>> dead;
  {
    std::lock_guard<std::mutex> g(m_transferLock);
    // While closing a new one is made, to be stopped at once.
    while (!m_bClosing.load() && !m_idleTransfers.empty()) {
      std::unique_ptr<CWebDAVController> last = std::move(m_idleTransfers.back());
      m_idleTransfers.pop_back();
      // The server may have closed it while it was idle.
      if (last->CanCarryAnother()) {
        raw = last.release();
        break;
      }
      dead.push_back(std::move(last));
    }
  }
  dead.clear();
  if (!raw) raw = new CWebDAVController;
  RegisterTransfer(raw);
  return std::shared_ptr<CWebDAVController>(raw, [this](CWebDAVController* c) { ReturnTransferConnection(c); });
}

void CSockMgr::ReturnTransferConnection(CWebDAVController* connection) {
  std::unique_ptr<CWebDAVController> owned(connection);
  const bool sound = owned->CanCarryAnother();
  {
    std::lock_guard<std::mutex> g(m_transferLock);
    if (auto it = m_transfers.find(connection); it != m_transfers.end()) m_transfers.erase(it);
    if (sound && !m_bClosing.load() && m_idleTransfers.size() < m_nIdleLimit) {
      m_idleTransfers.push_back(std::move(owned));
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
  std::lock_guard<std::mutex> g(m_transferLock);
  size_t n = 0;
  for (auto& c : m_idleTransfers) n += c->CanCarryAnother() ? 1 : 0;
  return n;
}
