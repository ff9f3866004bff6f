// Whether an item's data should be on disk, and making it so: pinned files
// are queued for hydration, unpinned ones dehydrated at once (and retried),
// a pin carried down a folder tree, a timed-out hydration restarted through
// a transfer key, a stale placeholder state marked in sync. A pinned file
// whose hydration failed (the service unreachable for a while, its version
// replaced meanwhile) is tried again by the retry queue until its data is
// on disk or its pin goes; after a minute of failures, at the retry
// queue's pace one waiting file at a time, until the service answers.
//
// A sync client's first duty is never to lose an edit: nothing here drops
// the data of a placeholder that is not in sync and holds bytes written
// since it last was (the layer's modified size).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "HybridProviders.h"
#include "HydrationQueue.h"
#include "HydrationSink.h"
#include "PathUtil.h"
#include "Placeholder.h"
#include "VeskLogger.h"
#include "plat/alert.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/wcase.h"

namespace cf = plat::cf;

namespace {

constexpr int64_t kWholeFile = 0x7FFFFFFFFFFFFFFFll;
constexpr uint32_t kStandardHead = sizeof(cf::PlaceholderStandardInfo);
constexpr uint32_t kFallbackUpdateFlags =
    cf::update_flag::kPassthroughFsMetadata | cf::update_flag::kDehydrate | cf::update_flag::kMarkInSync;

CVeskLogger& Log() { return CVeskLogger::GetInstance(); }

plat::File OpenHydrate(std::u16string_view path) {
  return plat::File::Open(path, 0, plat::fshare::kRead, plat::fdisp::kOpenExisting, 0);
}

plat::File OpenDehydrate(std::u16string_view working) {
  return plat::File::Open(ToShortPathName(working), 0, plat::fshare::kRead, plat::fdisp::kOpenExisting,
                          plat::fflag::kOverlapped);
}

plat::File OpenShared(std::u16string_view working) {
  return plat::File::Open(ToShortPathName(working), 0, plat::fshare::kRead | plat::fshare::kWrite,
                          plat::fdisp::kOpenExisting, plat::fattr::kNormal);
}

plat::File OpenReader(std::u16string_view working, bool isFile) {
  return isFile ? plat::File::Open(ToShortPathName(working), 0, plat::fshare::kRead, plat::fdisp::kOpenExisting,
                                   plat::fattr::kNormal)
                : plat::File::Open(ToShortPathName(working), 0, plat::fshare::kRead, plat::fdisp::kOpenExisting,
                                   plat::fflag::kBackupSemantics | plat::fflag::kOverlapped);
}

bool ReadStandard(const plat::File& f, cf::PlaceholderStandardInfo* out) {
  uint8_t head[kStandardHead] = {};
  uint32_t got = 0;
  cf::HResult hr = cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, head, sizeof head, &got);
  if (hr != cf::kHrMoreData && hr != cf::kOk) return false;
  std::memcpy(out, head, sizeof *out);
  return true;
}

// Not in sync and written to since it last was: the bytes are the user's,
// not the server's.
bool HoldsLocalData(const plat::File& f) {
  cf::PlaceholderStandardInfo info;
  if (!ReadStandard(f, &info)) return false;
  return info.in_sync_state == cf::kNotInSync && info.modified_data_size > 0;
}

thread_local std::vector<std::u16string>* t_hydrationSink = nullptr;

// Pinned files whose last hydrations failed, by folded path, and how many
// in a row. Each failure puts the path in the retry queue, whose passes are
// DehydrationRetryQueue::kPassIntervalMs apart: a minute of attempts. A file
// still failing then waits with the others that did (the service is taken
// to be unreachable): one of them, in turn, is tried at each pass (one
// request per pass however many wait), and the first hydration that brings
// its data, whichever file it is for, sends all that wait back to the retry
// queue (their counts start again). Nothing is given up while the file
// stays pinned: the failure mark the engine puts on a file whose download
// failed (the same failure, booked) does not end its retries; the engine's
// booking of the download that brings the data clears it. A path leaves the
// map when its data came or it is no longer a pinned file.
constexpr int kHydrationTries = 20;
std::mutex g_failedLock;
std::map<std::u16string, int> g_failedHydrations;
// Past their tries, in the order they are tried; the one tried now (its
// folded path, empty when none) is not among them.
std::deque<std::u16string> g_waiting;
std::u16string g_tried;
// The map's size, read without the lock: a hydration that succeeds while
// none has failed forgets nothing (the common case, once per file). The
// files that wait are counted in it.
std::atomic<size_t> g_failedCount{0};

std::u16string FailureKey(std::u16string_view path) {
  if (path.size() > 4 && path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  return plat::ToLower(path);
}

// Under g_failedLock: the next waiting file to try, when none is tried now.
void TryNextWaitingLocked(std::vector<std::u16string>* push) {
  if (!g_tried.empty() || g_waiting.empty()) return;
  push->push_back(std::move(g_waiting.front()));
  g_waiting.pop_front();
  g_tried = FailureKey(push->back());
}

void PushForRetry(const std::vector<std::u16string>& paths) {
  for (const std::u16string& p : paths) DehydrationRetryQueue::Instance().Push(p);
}

// The file's failures are over: its data came (`served`, and then every
// waiting file goes back to the retry queue: the service answers), or it is
// no longer a pinned file to hydrate.
void ForgetFailedHydrations(std::u16string_view path, bool served = false) {
  if (g_failedCount.load(std::memory_order_acquire) == 0) return;
  std::vector<std::u16string> push;
  {
    std::lock_guard<std::mutex> lock(g_failedLock);
    const std::u16string key = FailureKey(path);
    if (!g_failedHydrations.erase(key) && !served) return;
    if (g_tried == key) g_tried.clear();
    for (auto it = g_waiting.begin(); it != g_waiting.end();) {
      if (served || FailureKey(*it) == key) {
        // Sent back, a file keeps its place in the map (its failures count
        // anew): its retries are still those of a failed hydration.
        if (served && FailureKey(*it) != key)
          g_failedHydrations[FailureKey(*it)] = 0;
        else
          g_failedHydrations.erase(FailureKey(*it));
        if (served) push.push_back(std::move(*it));
        it = g_waiting.erase(it);
      } else {
        ++it;
      }
    }
    if (served) {
      // The one tried now, if another, counts its tries anew too.
      if (!g_tried.empty() && g_tried != key) g_failedHydrations[g_tried] = 0;
      g_tried.clear();
    } else {
      TryNextWaitingLocked(&push);
    }
    g_failedCount.store(g_failedHydrations.size(), std::memory_order_release);
  }
  if (served && !push.empty())
    Log().WarningF(u"Hydration of %s succeeded; %d files whose hydrations failed are tried again",
                   std::u16string(path).c_str(), static_cast<int>(push.size()));
  PushForRetry(push);
}

// Whether the provider's own hydration of `path` failed and has not been
// given up: its retries go on through a failure mark.
bool HydrationFailed(std::u16string_view path) {
  if (g_failedCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_failedLock);
  return g_failedHydrations.count(FailureKey(path)) != 0;
}

// After a hydration of `path` that did not bring its data: a file still
// pinned is tried again later. The engine marks a file whose download
// failed as failed, before this look or after it: that mark is this
// failure's, and the file is still to be on disk.
void AfterFailedHydration(const std::u16string& path) {
  const uint32_t a = plat::GetFileAttributes(ToShortPathName(hybrid::MakeLongPath(path)));
  if (a == plat::kInvalidFileAttributes || (a & plat::fattr::kDirectory) || !(a & plat::fattr::kPinned)) {
    ForgetFailedHydrations(path);
    return;
  }
  std::vector<std::u16string> push;
  bool firstWait = false;
  {
    std::lock_guard<std::mutex> lock(g_failedLock);
    const std::u16string key = FailureKey(path);
    const int failures = ++g_failedHydrations[key];
    g_failedCount.store(g_failedHydrations.size(), std::memory_order_release);
    if (failures <= kHydrationTries) {
      push.push_back(path);
    } else {
      firstWait = failures == kHydrationTries + 1;
      if (g_tried == key) g_tried.clear();
      bool waiting = false;
      for (const std::u16string& w : g_waiting) waiting = waiting || FailureKey(w) == key;
      if (!waiting) g_waiting.push_back(path);
      TryNextWaitingLocked(&push);
    }
  }
  if (firstWait)
    Log().WarningF(u"Hydration of %s failed %d times in a row; it is tried again when the service answers",
                   path.c_str(), kHydrationTries);
  PushForRetry(push);
}

// The background hydrations after restarts that have not ended yet.
std::mutex g_backgroundLock;
std::condition_variable g_backgroundEnded;
int g_background = 0;

}  // namespace

void hybrid::SetHydrationSinkForThisThread(std::vector<std::u16string>* sink) { t_hydrationSink = sink; }

void hybrid::QueueForHydration(const char16_t* path) {
  if (t_hydrationSink)
    t_hydrationSink->emplace_back(path);
  else
    HydrationQueue::Instance().Push(path);
}

void hybrid::HydrateOrDehydrateListed(const std::u16string& path, uint32_t listed) {
  if (!path.empty() && !(listed & plat::fattr::kDirectory) && (listed & plat::fattr::kPinned)) {
    // A failed file the walk finds pinned already keeps its pin: there is
    // no new pin to turn back, and turning it would leave a file of a folder
    // kept on this device online only. It waits for its mark to be cleared
    // (the provider's retry of its failed hydration goes on meanwhile).
    if (!CPlaceholder::IsFailedItem(path.c_str())) QueueForHydration(path.c_str());
    return;
  }
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(path.c_str());
}

bool hybrid::WaitBackgroundHydrationsFor(uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_backgroundLock);
  return g_backgroundEnded.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_background == 0; });
}

// ---- pins and the two queues -------------------------------------------------------

// PinTree: PinTreeWalk.cpp.

void CPlaceholder::HydrateOrDehydratePlaceholderAsync(const char16_t* path) {
  if (!path || !*path) return;
  std::u16string working = hybrid::MakeLongPath(path);
  const std::u16string shortPath = ToShortPathName(working);
  const uint32_t a = plat::GetFileAttributes(shortPath);
  if (a == plat::kInvalidFileAttributes || (a & plat::fattr::kDirectory)) return;
  if (IsFailedItem(path)) {
    // A failed item is frozen: its pin is only turned back.
    if (a & plat::fattr::kPinned)
      plat::SetFileAttributes(shortPath, (a & ~plat::fattr::kPinned) | plat::fattr::kUnpinned);
    else if (a & plat::fattr::kUnpinned)
      plat::SetFileAttributes(shortPath, (a & ~plat::fattr::kUnpinned) | plat::fattr::kPinned);
    return;
  }
  if (a & plat::fattr::kPinned) {
    hybrid::QueueForHydration(path);
    return;
  }
  if (!(a & plat::fattr::kUnpinned)) return;
  // The exclusion test, the dehydration it lets through and the pin's
  // reset read the file's record once (the dehydration looks at it anew
  // once its turn has come, and the reset reads what that look found).
  cf::RecordReuse reuse;
  if (IsExcludeItem(path, true)) return;
  plat::File f = OpenDehydrate(working);
  if (!f) return;
  // The layer refuses to dehydrate a file that is not in sync, so local
  // writes stay; such a file waits in the retry queue until it is synced.
  cf::HResult hr = cf::DehydratePlaceholder(f, 0, kWholeFile, 0);
  if (!cf::Failed(hr) || hr == cf::kHrNotACloudFile)
    cf::SetPinState(f, cf::pin::kUnspecified, cf::kSetPinFlagRecurse);
  else
    DehydrationRetryQueue::Instance().Push(path);
}

void CPlaceholder::RetryPin(const char16_t* path) {
  if (!path || !*path) return;
  const uint32_t a = plat::GetFileAttributes(ToShortPathName(hybrid::MakeLongPath(path)));
  if (a != plat::kInvalidFileAttributes && !(a & plat::fattr::kDirectory) && (a & plat::fattr::kPinned)) {
    // Marked failed with no hydration of ours failing before: another
    // failure's mark, which freezes the file until the engine clears it.
    if (IsFailedItem(path) && !HydrationFailed(path))
      ForgetFailedHydrations(path);
    else
      hybrid::QueueForHydration(path);
    return;
  }
  // No longer a pinned file: its failed hydrations are over.
  ForgetFailedHydrations(path);
  HydrateOrDehydratePlaceholderAsync(path);
}

void CPlaceholder::HydrateQueuedFile(const char16_t* path) {
  if (!path || !*path) return;
  std::u16string p(path);
  plat::File f = OpenHydrate(path);
  // Every road that does not bring the data tells the failure, so that a
  // file still pinned is tried again (one gone is forgotten).
  const auto failed = [&] {
    f.Close();
    AfterFailedHydration(p);
  };
  if (!f) return failed();
  cf::HResult hr;
  {
    // The availability look and the hydration it decides read the file's
    // record once (the hydration's looks come before its wait).
    cf::RecordReuse reuse;
    // The availability is read through the handle just opened.
    if (IsOfflineAvailability(path, &f) && !(p.size() >= 4 && p.find(u".zip") != std::u16string::npos)) {
      ForgetFailedHydrations(p);
      return;
    }
    hr = cf::HydratePlaceholder(f, 0, kWholeFile, 0);
  }
  if (!cf::Failed(hr)) {
    ForgetFailedHydrations(p, true);
    return;
  }
  if (hr != cf::kHrTimedOut) return failed();
  std::vector<uint8_t> record(hybrid::kExtraInfoSize, 0);
  if (!GetFileExtraInfoFromPlaceholder(path, record.data(), true)) return failed();
  plat::FileTime creation = 0, lastAccess = 0, lastWrite = 0;
  if (!f.GetTimes(&creation, &lastAccess, &lastWrite)) return failed();
  // A restart drops what is on disk: not for a file holding local writes.
  if (HoldsLocalData(f)) return failed();
  const int64_t size = f.Size();
  f.Close();
  int32_t result = 0;
  // A restart that took tells the outcome from its background hydration.
  if (!RestartHydrateFile(path, record.data(), &lastWrite, &creation, size, &result)) AfterFailedHydration(p);
}

// ---- restarts ----------------------------------------------------------------------

int32_t CPlaceholder::RestartHydration(const plat::File& f, plat::cf::ConnectionKey key, std::u16string_view path,
                                       const void* identity, FileTime lastWrite, FileTime creation,
                                       FileTime lastAccess, int64_t size) {
  const std::u16string p(path);
  cf::TransferKey transfer = 0;
  cf::HResult hr = cf::GetTransferKey(f, &transfer);
  if (cf::Failed(hr)) {
    Log().ErrorF(u"RestartHydrateFile, GetTransferKey %s failed: hr:%08x", p.c_str(), hr);
    return hr;
  }
  plat::FileInformation info;
  const uint32_t attributes = f.GetInformation(&info) ? info.attributes : 0;
  cf::FsMetadata meta;
  meta.basic_info.creation_time = creation;
  meta.basic_info.last_access_time = lastAccess;
  meta.basic_info.last_write_time = lastWrite;
  meta.basic_info.change_time = lastWrite;
  meta.basic_info.file_attributes = attributes;
  meta.file_size = size;
  cf::OperationInfo op;
  op.type = cf::operation_type::kRestartHydration;
  op.connection_key = key;
  op.transfer_key = transfer;
  cf::OperationParameters params;
  params.param_size = 3776;
  params.restart_hydration.flags = cf::kRestartHydrationFlagMarkInSync;
  params.restart_hydration.fs_metadata = &meta;
  params.restart_hydration.file_identity = identity;
  params.restart_hydration.file_identity_length = hybrid::kExtraInfoSize;
  hr = cf::Execute(op, params);
  cf::ReleaseTransferKey(f, &transfer);
  if (!cf::Failed(hr)) return hr;

  // The fallback drops the data too: only for a file whose bytes are the
  // server's (in sync, or nothing written since it last was).
  const std::u16string working = hybrid::MakeLongPath(path);
  if (HoldsLocalData(f)) {
    Log().ErrorF(u"RestartHydrateFile, GetTransferKey %s failed:  hr:%08x", p.c_str(), hr);
    return hr;
  }
  const std::u16string shortPath = ToShortPathName(working);
  const uint32_t a = plat::GetFileAttributes(shortPath);
  if (a != plat::kInvalidFileAttributes && (a & plat::fattr::kPinned))
    plat::SetFileAttributes(shortPath, a & ~plat::fattr::kPinned);
  int32_t updateHr = hr;
  bool updated = UpdateMetadata(p.c_str(), identity, &lastWrite, &creation, size, kFallbackUpdateFlags, &updateHr);
  if (a != plat::kInvalidFileAttributes) plat::SetFileAttributes(shortPath, a);
  if (updated) return cf::kOk;
  Log().ErrorF(u"RestartHydrateFile, GetTransferKey %s failed:  hr:%08x", p.c_str(), updateHr);
  return updateHr;
}

bool CPlaceholder::RestartHydrateFile(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                                      const FileTime* creationTime, int64_t size, int32_t* hr) {
  if (!path || !identity) return false;
  const cf::ConnectionKey key = CHybridProvidersManager::GetInstance().FindConnectionKey(path);
  const std::u16string working = hybrid::MakeLongPath(path);
  plat::File f = OpenShared(working);
  if (!f) {
    Log().ErrorF(u"RestartHydrateFile, open file %s failed: error code:%d", working.c_str(),
                 static_cast<int>(plat::LastError()));
    return false;
  }
  const FileTime lastWrite = lastWriteTime ? *lastWriteTime : 0;
  const FileTime creation = creationTime ? *creationTime : 0;
  int32_t result = RestartHydration(f, key, path, identity, lastWrite, creation, lastWrite, size);
  if (hr) *hr = result;
  if (cf::Failed(result)) return false;
  // The download is the background task's; nobody waits for it.
  std::u16string p(path);
  {
    std::lock_guard<std::mutex> lock(g_backgroundLock);
    ++g_background;
  }
  const auto ended = [] {
    std::lock_guard<std::mutex> lock(g_backgroundLock);
    --g_background;
    g_backgroundEnded.notify_all();
  };
  if (!plat::ui::RunBackgroundTask([p, ended] {
        {
          plat::File h = OpenHydrate(p);
          const cf::HResult result = h ? cf::HydratePlaceholder(h, 0, kWholeFile, 0) : cf::kHrNotACloudFile;
          h.Close();
          if (cf::Failed(result))
            AfterFailedHydration(p);
          else
            ForgetFailedHydrations(p, true);
        }
        ended();
      }))
    ended();
  return true;
}

void CPlaceholder::RehydrateUnpinned(std::u16string_view path) {
  const std::u16string p(path);
  std::vector<uint8_t> record(hybrid::kExtraInfoSize, 0);
  if (!GetFileExtraInfoFromPlaceholder(p.c_str(), record.data(), true)) {
    HydrateOrDehydratePlaceholderAsync(p.c_str());
    return;
  }
  {
    plat::File f = OpenShared(hybrid::MakeLongPath(p));
    FileTime creation = 0, lastAccess = 0, lastWrite = 0;
    // The restart drops the data: never that of a file holding local writes.
    if (f && f.GetTimes(&creation, &lastAccess, &lastWrite) && !HoldsLocalData(f)) {
      const cf::ConnectionKey key = CHybridProvidersManager::GetInstance().FindConnectionKey(p);
      RestartHydration(f, key, p, record.data(), lastWrite, creation, lastAccess, f.Size());
    }
  }
  HydrateOrDehydratePlaceholderAsync(p.c_str());
}

// ---- stale states ------------------------------------------------------------------

bool CPlaceholder::NeedsUpdate(const char16_t* path, bool isFile, bool* mayMarkInSync) {
  if (mayMarkInSync) *mayMarkInSync = true;
  if (!path) return false;
  const std::u16string working = hybrid::MakeLongPath(path);
  plat::File f = OpenReader(working, isFile);
  if (!f) return false;
  ReClearItemSyncFailed(path);
  cf::AttributeTagInfo tag;
  if (!cf::GetFileAttributeTagInfo(f, &tag)) return true;
  const uint32_t state = cf::GetPlaceholderStateFromFileInfo(&tag, cf::kFileAttributeTagInfoClass);
  if (state == cf::pstate::kNoStates || state == cf::pstate::kInvalid) return true;
  uint8_t head[kStandardHead] = {};
  uint32_t got = 0;
  if (cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, head, sizeof head, &got) != cf::kHrMoreData)
    return false;
  cf::PlaceholderStandardInfo first;
  std::memcpy(&first, head, sizeof first);
  std::vector<uint8_t> buf(static_cast<size_t>(first.file_identity_length) + got, 0);
  if (buf.size() < kStandardHead) buf.resize(kStandardHead);
  if (cf::Failed(cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, buf.data(),
                                        static_cast<uint32_t>(buf.size()), &got)))
    return false;
  cf::PlaceholderStandardInfo info;
  std::memcpy(&info, buf.data(), sizeof info);
  bool result = false;
  if (info.in_sync_state == cf::kNotInSync) {
    result = true;
    // Written to since it was last in sync: the engine has an upload to
    // make, and marking it in sync would hide the edit (an unpinned file
    // would then be dehydrated with it).
    if (mayMarkInSync && info.modified_data_size > 0) *mayMarkInSync = false;
  }
  if (info.pin_state == cf::pin::kPinned && (state & cf::pstate::kPartiallyOnDisk)) result = true;
  if (info.pin_state == cf::pin::kUnpinned && info.on_disk_data_size > 0 && info.properties_size > 0) {
    f.Close();
    RehydrateUnpinned(working);
  }
  return result;
}

bool CPlaceholder::IsShouldUpdateItem(const char16_t* path, bool isFile) {
  bool mayMark = true;
  if (NeedsUpdate(path, isFile, &mayMark) && mayMark) SetItemInSync(path, isFile, cf::kInSync);
  return true;
}
