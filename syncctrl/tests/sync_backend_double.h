#pragma once
// A recording back end of the sync control interface: keeps every change
// hand-over and every posted notice record in order, and answers the
// property, share-list and owner-list lookups from tables the test fills.
// Installed for its lifetime.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HVOSyncDLLInterface.h"

struct RecordedChange {
  EventChangeInfo change;
  std::u16string path;
  std::u16string secondPath;
  std::u16string key;
  bool isFolder;
  OLBRIX_FOLDERTYPE type;
  DELETE_FOLDER_TYPE removal;
};

class RecordingSyncBackend : public ISyncCtrlBackend {
 public:
  RecordingSyncBackend() { CHVOSyncDLLInterface::SetBackend(this); }
  ~RecordingSyncBackend() override { CHVOSyncDLLInterface::SetBackend(nullptr); }

  bool ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path,
                                   const std::u16string& secondPath, const std::u16string& key, bool isFolder,
                                   OLBRIX_FOLDERTYPE type, DELETE_FOLDER_TYPE removal) override {
    std::lock_guard<std::mutex> g(lock_);
    changes_.push_back({change, path, secondPath, key, isFolder, type, removal});
    changeTimes_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return true;
  }
  void PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info) override {
    std::lock_guard<std::mutex> g(lock_);
    posts_.push_back(info);
    cv_.notify_all();
  }
  bool GetCompInfoByResourceKey(const std::u16string& key, ComponentInfo& info, const std::u16string&,
                                uint32_t*) override {
    std::lock_guard<std::mutex> g(lock_);
    ++propertyCalls_;
    auto it = components.find(key);
    if (it == components.end()) return false;
    info = it->second;
    return true;
  }
  bool GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!sharesAnswer) return false;
    folders = shares;
    return true;
  }
  bool GetOwnerRootList(OLBRIX_FOLDERTYPE type, std::vector<OwnerRootEntry>& roots) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = ownerLists.find(type);
    if (it == ownerLists.end()) return false;  // the request failed
    roots = it->second;
    return true;
  }

  // A component answer for a key (root kind, server path, owner id, share and
  // resource numbers).
  void AddComponent(const std::u16string& key, uint32_t rootKind, const std::u16string& path,
                    const std::u16string& ownerId, uint64_t shareNo = 0, uint64_t resourceNo = 0) {
    std::lock_guard<std::mutex> g(lock_);
    ComponentInfo c;
    c.rootKind = rootKind;
    c.path = path;
    c.ownerId = ownerId;
    c.shareNo = shareNo;
    c.resourceNo = resourceNo;
    c.resourceKey = key;
    components[key] = c;
  }

  std::vector<RecordedChange> Changes() {
    std::lock_guard<std::mutex> g(lock_);
    return changes_;
  }
  std::vector<PIPE_SYNC_NOTI_INFO> Posts() {
    std::lock_guard<std::mutex> g(lock_);
    return posts_;
  }
  int PropertyCalls() {
    std::lock_guard<std::mutex> g(lock_);
    return propertyCalls_;
  }
  // Waits until `n` changes (and `posts` records) arrived; false after `ms`.
  bool WaitFor(size_t n, size_t posts = 0, int ms = 20000) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return changes_.size() >= n && posts_.size() >= posts; });
  }
  std::chrono::steady_clock::time_point ChangeTime(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return changeTimes_.at(i);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    changes_.clear();
    changeTimes_.clear();
    posts_.clear();
  }

  // Filled by the test before the lookups run.
  std::map<std::u16string, ComponentInfo> components;
  std::vector<SharingOwnerFolderInfo> shares;
  bool sharesAnswer = true;
  std::map<int, std::vector<OwnerRootEntry>> ownerLists;

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<RecordedChange> changes_;
  std::vector<std::chrono::steady_clock::time_point> changeTimes_;
  std::vector<PIPE_SYNC_NOTI_INFO> posts_;
  int propertyCalls_ = 0;
};

// A text field of a posted record.
template <size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}
