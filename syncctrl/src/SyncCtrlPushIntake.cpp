// The push intake of the sync control interface (see SyncCtrlPushIntake.h).
#include "SyncCtrlPushIntake.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CWebDAVControllerRefactor.h"
#include "ErrorMapping.h"
#include "FileOperations.h"
#include "HVOSyncMgr.h"
#include "LogManager.h"
#include "MqttSyncController.h"
#include "MsgReceiver.h"
#include "PerformanceLog.h"
#include "RootLists.h"
#include "SyncConfigManager.h"
#include "plat/window.h"

namespace pushintake {
namespace {

constexpr uint32_t kOwnerLookupPauseMs = 2000;

struct Pauses {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t generation = 0;  // every end of the running pauses counts one
  bool unloading = false;   // no pause any more
};
Pauses& ThePauses() {
  static Pauses* p = new Pauses;  // outlives every static that may wait on it
  return *p;
}

// False when the pause was ended.
bool Pause() {
  Pauses& p = ThePauses();
  std::unique_lock<std::mutex> g(p.lock);
  const uint64_t start = p.generation;
  return !p.wake.wait_for(g, std::chrono::milliseconds(kOwnerLookupPauseMs),
                          [&] { return p.unloading || p.generation != start; });
}

class RebuildOnMissedNotices : public IMqttPushOwner {
 public:
  void OnPushNoticesMayBeMissed(Reason reason) override {
    CHVOSyncDLLInterface& self = CSingleton<CHVOSyncDLLInterface>::GetInstance();
    CHVOSyncMgrAutoLocker lock = self.LockReader();
    if (!lock) return;
    if (CHVOSyncMgr* mgr = self.Controller().GetActiveSyncMgr()) {
      WriteLog(LogCategorySync, LogLevelInfo,
               u"CHVOSyncDLLInterface: push notices may have been missed (" +
                   std::u16string(reason == kReconnected ? u"reconnected" : reason == kLoggedIn ? u"logged in"
                                                                                                   : u"dropped") +
                   u"), the tree is built again");
      mgr->RequestRebuild();
    }
  }
};

}  // namespace

bool ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path, const std::u16string& secondPath,
                                 const std::u16string& detail, bool isFolder, OLBRIX_FOLDERTYPE type,
                                 DELETE_FOLDER_TYPE removal) {
  if (path.empty()) return false;
  PerformanceScope scope(u"CHVOSyncDLLInterface::ProcessMqttFileChangeNotify");
  CHVOSyncDLLInterface& self = CSingleton<CHVOSyncDLLInterface>::GetInstance();
  CHVOSyncMgrAutoLocker lock = self.LockReader();
  if (!lock) return false;
  CHVOSyncMgr* mgr = self.Controller().GetActiveSyncMgr();
  if (!mgr) return false;
  if (!CSyncConfigManager::Instance().HasConfigUnderRootType(type)) return false;
  JOB job;
  job.server = 1;
  job.folder = isFolder ? 1 : 0;
  job.third_path = detail;
  job.kind = change;
  job.value3 = removal;
  if (change == kChangeDeleted) {
    job.value3 = DELETE_FOLDER_SHARED_REMOVED;
    job.path = secondPath;
  } else if (change == kChangeRenamed || change == kChangeMoved) {
    job.path = secondPath;
    job.new_path = path;
  } else {
    job.path = path;
  }
  const int32_t kindOfRemoval = job.value3;
  if (kindOfRemoval == DELETE_FOLDER_SHARED_REMOVED || kindOfRemoval == DELETE_FOLDER_PUBLIC_UPDATE ||
      kindOfRemoval == DELETE_FOLDER_GROUP_UPDATE || job.path == u"\\")
    mgr->PushJob(job);
  else
    mgr->AddChangeInfo(&job);
  return true;
}

bool ProcessManualResync(const std::u16string& path) {
  PerformanceScope scope(u"CHVOSyncDLLInterface::ProcessManualResync");
  if (path.empty()) return false;
  CHVOSyncDLLInterface& self = CSingleton<CHVOSyncDLLInterface>::GetInstance();
  CHVOSyncMgrAutoLocker lock = self.LockReader();
  if (!lock) return false;
  CHVOSyncMgr* mgr = self.Controller().GetActiveSyncMgr();
  // While the tree is built or reloaded a resync has nothing to work on.
  if (!mgr || mgr->m_bMonitoring.load() == 0) return false;
  JOB job;
  job.path = path;
  job.server = 1;
  job.kind = kChangeManualReload;
  job.folder = 1;
  job.pass_through = 1;
  job.value3 = DELETE_FOLDER_NONE;
  mgr->AddChangeInfo(&job);
  return true;
}

void PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info) {
  const uint32_t thread = CSingleton<CHVOSyncDLLInterface>::GetInstance().Controller().GetProcessMainThreadID();
  if (thread == 0) return;
  // The receiver frees the copy (FreeReceiverRecord); one the post did not
  // take is freed here.
  void* copy = NewReceiverRecord(sizeof(PIPE_SYNC_NOTI_INFO));
  if (!copy) return;
  std::memcpy(copy, &info, sizeof(PIPE_SYNC_NOTI_INFO));
  if (!plat::win::PostThreadMessage(thread, kSyncNotiThreadMessage, kSyncNotiCode, reinterpret_cast<intptr_t>(copy)))
    FreeReceiverRecord(copy);
}

bool GetCompInfoByResourceKey(const std::u16string& resourceKey, ComponentInfo& info, const std::u16string& extra,
                              uint32_t* error) {
  if (resourceKey.empty()) return false;
  PerformanceScope scope(u"CHVOSyncDLLInterface::GetCompInfoByResourceKey");
  CWebDAVController controller;
  int32_t code = 0;
  const int32_t rc = CmGetProperty(&controller, resourceKey, info, extra, &code);
  if (error) *error = static_cast<uint32_t>(code);
  return rc == 0;
}

bool GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders) {
  CWebDAVController controller;
  return CmGetSharedRootList(&controller, nullptr, folders) == 0;
}

bool GetOwnerRootList(OLBRIX_FOLDERTYPE type, std::vector<OwnerRootEntry>& roots) {
  if (!Pause()) return false;
  CWebDAVController controller;
  std::vector<stGROUP_ROOT_INFO> list;
  const int32_t rc = type == OLBRIX_FOLDER_PUBLIC ? CmGetCompanyList(&controller, 1, list)
                                                  : GetOlbrixList(&controller, 1, list);
  if (rc != 0) return false;
  roots.clear();
  roots.reserve(list.size());
  for (const stGROUP_ROOT_INFO& r : list) roots.push_back({r.name, r.driveId});
  return true;
}

void EndPauses(bool unloading) {
  Pauses& p = ThePauses();
  {
    std::lock_guard<std::mutex> g(p.lock);
    ++p.generation;
    if (unloading) p.unloading = true;
  }
  p.wake.notify_all();
}

void InstallPushOwner(bool install) {
  static RebuildOnMissedNotices owner;
  CMqttSyncController::Instance().SetOwner(install ? &owner : nullptr);
}

bool IsUsableFolderName(const std::u16string& text) {
  if (text.empty() || text == u"." || text == u"..") return false;
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == u'/' || c == u':') return false;
  return true;
}

}  // namespace pushintake
