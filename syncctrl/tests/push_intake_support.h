#pragma once
// What the push session hands to the sync control object, read where the
// engine puts it: a sync manager of the determine fixture installed as the
// active manager of the process-wide control object (a real job queue,
// monitoring), whose queued jobs are what the push intake made of each
// change, and the test thread as the host's main thread, whose queue holds
// the notice records posted to the sync program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "MsgReceiver.h"
#include "mqtt_test_support.h"
#include "plat/process.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace intaketest {

inline CHVOSyncDLLInterface& Iface() { return CSingleton<CHVOSyncDLLInterface>::GetInstance(); }

// Waits (bounded) until pred() holds.
template <class Pred>
bool Within(int ms, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `mgr` as the active manager for the object's lifetime, taking jobs.
class ActiveManager {
 public:
  explicit ActiveManager(CHVOSyncMgr& mgr) : mgr_(mgr) {
    mgr_.m_pJobQueue = std::make_unique<CJobQueue>();
    mgr_.m_bMonitoring = 1;
    mgr_.m_bTreeBuilt = 1;
    Iface().Controller().ExchangeActiveSyncMgrForTesting(&mgr_);
  }
  ~ActiveManager() { Iface().Controller().ExchangeActiveSyncMgrForTesting(nullptr); }
  ActiveManager(const ActiveManager&) = delete;
  ActiveManager& operator=(const ActiveManager&) = delete;

  // Every job queued since the last Clear, in queue order.
  std::vector<JOB> Jobs() {
    std::lock_guard<std::mutex> g(lock_);
    JOB j;
    while (mgr_.m_pJobQueue->Pop(j)) jobs_.push_back(j);
    return jobs_;
  }
  // Waits until `n` jobs were queued; false after `ms`.
  bool WaitFor(size_t n, int ms = 20000) {
    return Within(ms, [&] { return Jobs().size() >= n; });
  }
  void Clear() {
    Jobs();
    std::lock_guard<std::mutex> g(lock_);
    jobs_.clear();
  }

 private:
  CHVOSyncMgr& mgr_;
  std::mutex lock_;
  std::vector<JOB> jobs_;
};

// The test thread as the host's main thread for the object's lifetime: the
// notice records posted to it, each copy taken and freed.
class MainThreadNotices {
 public:
  MainThreadNotices() {
    plat::win::Message m;
    while (plat::win::PeekMessage(&m)) {
    }
    Iface().Controller().SetProcessMainThreadID(static_cast<uint32_t>(plat::CurrentThreadId()));
  }
  ~MainThreadNotices() {
    Iface().Controller().SetProcessMainThreadID(0);
    Records();
  }
  MainThreadNotices(const MainThreadNotices&) = delete;
  MainThreadNotices& operator=(const MainThreadNotices&) = delete;

  // Every record posted since the last Clear, in order (on the test thread).
  std::vector<PIPE_SYNC_NOTI_INFO> Records() {
    plat::win::Message m;
    while (plat::win::PeekMessage(&m)) {
      if (m.message != kSyncNotiThreadMessage) continue;
      EXPECT_EQ(m.wparam, kSyncNotiCode);
      records_.push_back(*reinterpret_cast<const PIPE_SYNC_NOTI_INFO*>(m.lparam));
      FreeReceiverRecord(reinterpret_cast<void*>(m.lparam));
    }
    return records_;
  }
  bool WaitFor(size_t n, int ms = 20000) {
    return Within(ms, [&] { return Records().size() >= n; });
  }
  void Clear() {
    Records();
    records_.clear();
  }

 private:
  std::vector<PIPE_SYNC_NOTI_INFO> records_;
};

// The root type the push handler gave with the change it handed over for
// `path` (its log line of the translated path), the last one when several;
// -2 when it handed none over for the path.
inline int HandedRootType(const std::u16string& path) {
  const std::string part = " translated path:" + plat::Utf16To8(path) + " folderType:";
  int type = -2;
  for (const std::string& l : mqtttest::LogLines())
    if (const size_t at = l.find(part); at != std::string::npos) type = std::atoi(l.c_str() + at + part.size());
  return type;
}

// The root type of the last change the push handler handed over.
inline int LastHandedRootType() {
  int type = -2;
  for (const std::string& l : mqtttest::LogLines()) {
    const size_t at = l.find(" folderType:");
    if (l.find("HandlerNotiEvent :action:") != std::string::npos && at != std::string::npos)
      type = std::atoi(l.c_str() + at + 12);
  }
  return type;
}

// A text field of a posted record.
template <size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}

}  // namespace intaketest
