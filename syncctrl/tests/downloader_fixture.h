#pragma once
// The download scheduler against the drive service stand-in, with the
// placeholder provider library of the install folder (QBXSyncHybrid.dll)
// connected to a sync root of the placeholder layer. A host plays the sync manager from a
// table; a thread of the test owns the receiver window and runs its loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "TransFileList.h"
#include "plat/alert.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "plat/wcase.h"
#include "plat/window.h"
#include "sockmgr_fixture.h"

namespace dltest {

namespace fs = std::filesystem;
inline constexpr char16_t kRoot[] = u"C:\\Users\\kim\\QDrive";

// The sync manager as the downloader sees it.
struct TableHost : IDownloaderSyncMgr {
  std::mutex lock;
  bool enoughSpace = true;
  bool beforeMerge = false;
  std::map<std::u16string, int32_t> restrictions;  // by local path
  std::set<std::u16string> priorityPaths;          // relative paths
  std::vector<std::u16string> itemInfoAsked;

  bool HasEnoughFreeSpace(uint64_t) override {
    std::lock_guard<std::mutex> g(lock);
    return enoughSpace;
  }
  int32_t GetDownloadRestriction(const std::u16string& path) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = restrictions.find(path);
    return it == restrictions.end() ? 0 : it->second;
  }
  bool IsBeforeMerge() override {
    std::lock_guard<std::mutex> g(lock);
    return beforeMerge;
  }
  bool IsPriorityPath(const std::u16string& rel) override {
    std::lock_guard<std::mutex> g(lock);
    return priorityPaths.count(rel) != 0;
  }
  // Kind 1 from the real file.
  bool GetItemInfo(stITEM_INFO& info) override {
    {
      std::lock_guard<std::mutex> g(lock);
      itemInfoAsked.push_back(info.fullPath);
    }
    plat::FileAttributeData data;
    if (info.kind != 1 || !plat::GetFileAttributesEx(info.fullPath, &data)) return false;
    info.size = data.size();
    info.lastWriteTime = data.last_write_time;
    return true;
  }
  std::u16string GetLocalRootPath() override { return kRoot; }
};

// The socket manager's owner: the start and finish notices.
struct NoticeSink : IUploadRunableCallback {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::u16string> started;
  std::vector<RESPONSEINFO> finished;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> n) override {
    std::lock_guard<std::mutex> g(lock);
    started.push_back(n->localPath);
    cv.notify_all();
  }
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override {
    std::lock_guard<std::mutex> g(lock);
    finished.push_back(*n);
    cv.notify_all();
  }
  bool WaitFinished(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return finished.size() >= n; });
  }
};

// The alert sink: records each box and answers when told to. Its state
// lives as long as an alert thread still inside the sink needs it.
struct AlertRecorder {
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<plat::ui::AlertBox> boxes;
    bool answer = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  AlertRecorder() {
    plat::ui::SetAlertSink([st = state](const plat::ui::AlertBox& box) {
      std::unique_lock<std::mutex> g(st->lock);
      st->boxes.push_back(box);
      st->cv.notify_all();
      st->cv.wait(g, [&] { return st->answer; });
      return plat::ui::kIdOk;
    });
  }
  ~AlertRecorder() {
    Answer();
    plat::ui::SetAlertSink({});
  }
  void Answer() {
    std::lock_guard<std::mutex> g(state->lock);
    state->answer = true;
    state->cv.notify_all();
  }
  bool WaitBoxes(size_t n) {
    std::unique_lock<std::mutex> g(state->lock);
    return state->cv.wait_for(g, std::chrono::seconds(15), [&] { return state->boxes.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(state->lock);
    return state->boxes.size();
  }
  plat::ui::AlertBox Box(size_t i) {
    std::lock_guard<std::mutex> g(state->lock);
    return state->boxes.at(i);
  }
};

// The transfer controls: the placeholder layer's test gate (plat/cf_testing.h).
struct ProviderControls {
  void (*hold)(int) = nullptr;
  void (*release)(int) = nullptr;
  int (*waitHeld)(int, int) = nullptr;
  int (*peakHeld)() = nullptr;
  void (*refuse)(int) = nullptr;
};

class DownloaderTest : public socktest::SockMgrTest {
 protected:
  std::map<std::string, std::u16string> PlistValues() override {
    return {{"NetworkConfig/FileBuffSizeDown", u"4096"}};
  }
  void SetUp() override;
  void TearDown() override;

  // A file on the stand-in ("kim", `path` below the root) and its key.
  std::string ServerFile(const std::string& name, const std::string& content);
  // A dehydrated placeholder under the root with the key in its identity.
  void Placeholder(const std::u16string& rel, const std::string& key, int64_t size, uint32_t flags = 0,
                   uint32_t identityLength = kExtraInfoLength);
  // Reads the whole file as a program other than this one would.
  bool ReadAll(const std::u16string& rel, std::string* out, uint32_t* error, uint8_t priority = 0);
  std::u16string Path(const std::u16string& rel) const { return std::u16string(kRoot) + u"\\" + rel; }
  // Waits until the condition holds (bounded).
  static bool Until(const std::function<bool()>& cond, int ms = 15000);

  TableHost host;
  NoticeSink notices;
  CTransFileList transList;
  std::shared_ptr<CSockMgr> sockMgr;
  ProviderControls provider;
  std::thread windowThread;
  std::atomic<uint32_t> windowThreadId{0};
};

}  // namespace dltest
