// The test provider library QBXSyncHybrid.dll: it plays the placeholder
// provider for the engine's tests until the real one exists. It registers
// and connects the roots it is given to the placeholder layer, forwards
// fetch, cancel and dehydrate-completed to the engine's callbacks 1, 5 and
// 7, calls callback 6 once per root connection, and answers the engine's
// transfers with one transfer-data operation each.
//
// It links the platform library, which is one per process: provider and
// program share one placeholder layer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HybridCallbacks.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"

#define QBX_EXPORT extern "C" __attribute__((visibility("default")))

namespace cf = plat::cf;

// The placeholder identity the engine stores: one flat extra-information record.
constexpr uint32_t kExtraInfoBytes = 3736;

namespace {

struct Root {
  std::u16string path;
  cf::ConnectionKey key = 0;
};

struct Slots {
  hybrid::FetchDataCallback fetch;
  hybrid::RestrictedAttributeCallback restricted;
  hybrid::RenameCheckCallback rename;
  hybrid::DeleteReportCallback deleted;
  hybrid::CancelFetchCallback cancel;
  hybrid::RootConnectCallback connected;
  hybrid::DehydratedCallback dehydrated;
  hybrid::FileOpenCallback opened;
};

std::mutex g_lock;
std::vector<Root> g_roots;
Slots g_slots;
std::vector<std::u16string> g_cleared;
// Test controls: transfers still to refuse, transfers answered, and the
// hold: while it is on, each data transfer waits for a release token, so a
// test holds downloads in flight and counts them.
std::atomic<int> g_refuse{0};
std::atomic<long> g_transfers{0};
std::mutex g_holdLock;
std::condition_variable g_holdCv;
bool g_hold = false;
long g_tokens = 0;
int g_held = 0;
int g_peakHeld = 0;

void WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(g_holdLock);
  if (!g_hold) return;
  ++g_held;
  g_peakHeld = std::max(g_peakHeld, g_held);
  g_holdCv.notify_all();
  g_holdCv.wait(lock, [] { return !g_hold || g_tokens > 0; });
  if (g_hold) --g_tokens;
  --g_held;
  g_holdCv.notify_all();
}

std::u16string ItemPath(const cf::CallbackInfo* info) {
  if (!info || !info->volume_dos_name || !info->normalized_path) return {};
  return std::u16string(info->volume_dos_name) + info->normalized_path;
}

void OnFetchData(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  hybrid::FetchDataCallback fn;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    fn = g_slots.fetch;
  }
  if (info && fn) fn(info, params);
}

void OnCancelFetchData(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  hybrid::CancelFetchCallback fn;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    fn = g_slots.cancel;
  }
  std::u16string path = ItemPath(info);
  if (fn && !path.empty()) fn(path);
}

void OnDehydrateCompletion(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  hybrid::DehydratedCallback fn;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    fn = g_slots.dehydrated;
  }
  std::u16string path = ItemPath(info);
  if (fn && !path.empty()) fn(path);
}

const cf::CallbackRegistration kCallbacks[] = {
    {cf::callback_type::kFetchData, &OnFetchData},
    {cf::callback_type::kCancelFetchData, &OnCancelFetchData},
    {cf::callback_type::kNotifyDehydrateCompletion, &OnDehydrateCompletion},
    {cf::callback_type::kNone, nullptr},
};

bool Register(const std::u16string& path) {
  cf::SyncRegistration reg;
  reg.provider_name = u"QBXSyncHybrid";
  reg.provider_version = u"1.0";
  cf::SyncPolicies policies;
  policies.hydration_primary = cf::kHydrationPolicyFull;
  policies.population_primary = 2;
  return !cf::Failed(cf::RegisterSyncRoot(path, reg, policies, cf::kRegisterFlagUpdate));
}

}  // namespace

QBX_EXPORT void AddHybridProvider(const char16_t* root) {
  if (!root) return;
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& r : g_roots)
    if (r.path == root) return;
  g_roots.push_back({root, 0});
}

QBX_EXPORT void StartHybridProvider() {
  std::vector<std::u16string> connected;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& r : g_roots) {
      if (r.key != 0) continue;
      if (Register(r.path)) {
        cf::ConnectionKey key = 0;
        if (!cf::Failed(cf::ConnectSyncRoot(r.path, kCallbacks, nullptr,
                                            cf::connect_flag::kRequireProcessInfo |
                                                cf::connect_flag::kRequireFullFilePath |
                                                cf::connect_flag::kBlockSelfImplicitHydration,
                                            &key)))
          r.key = key;
      }
      connected.push_back(r.path);
    }
  }
  hybrid::RootConnectCallback fn;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    fn = g_slots.connected;
  }
  if (fn)
    for (auto& p : connected) fn(p);
}

QBX_EXPORT bool DisconnectAllHybridProviders() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& r : g_roots)
    if (r.key) cf::DisconnectSyncRoot(r.key);
  g_roots.clear();
  return true;
}

QBX_EXPORT void SetCtrlCallback(hybrid::FetchDataCallback fetch, hybrid::RestrictedAttributeCallback restricted,
                                hybrid::RenameCheckCallback rename, hybrid::DeleteReportCallback deleted,
                                hybrid::CancelFetchCallback cancel, hybrid::RootConnectCallback connected,
                                hybrid::DehydratedCallback dehydrated) {
  Slots old;
  std::lock_guard<std::mutex> lock(g_lock);
  old = std::move(g_slots);
  g_slots.fetch = std::move(fetch);
  g_slots.restricted = std::move(restricted);
  g_slots.rename = std::move(rename);
  g_slots.deleted = std::move(deleted);
  g_slots.cancel = std::move(cancel);
  g_slots.connected = std::move(connected);
  g_slots.dehydrated = std::move(dehydrated);
  g_slots.opened = std::move(old.opened);
}

QBX_EXPORT void SetFileOpenCallback(hybrid::FileOpenCallback opened) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_slots.opened = std::move(opened);
}

// One transfer-data operation of a pending fetch. False when the layer
// answers "cancelled" or when the engine passes the failure status.
QBX_EXPORT bool TransDataToPlaceholder(cf::ConnectionKey connectionKey, cf::TransferKey transferKey, int32_t status,
                                       const void* buffer, int64_t length, int64_t offset) {
  if (status == 0) WaitWhileHeld();
  if (status == 0 && g_refuse.load() > 0 && g_refuse.fetch_sub(1) > 0) return false;
  cf::OperationInfo info;
  info.type = cf::operation_type::kTransferData;
  info.connection_key = connectionKey;
  info.transfer_key = transferKey;
  cf::OperationParameters params;
  params.param_size = 40;
  params.transfer_data.flags = 0;
  params.transfer_data.completion_status = status;
  params.transfer_data.buffer = buffer;
  params.transfer_data.offset = offset;
  params.transfer_data.length = length;
  cf::HResult hr = cf::Execute(info, params);
  g_transfers.fetch_add(1);
  return hr != cf::kHrCancelled && status != cf::kStatusUnsuccessful;
}

plat::File OpenForPlaceholderCalls(const char16_t* path) {
  return plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, plat::fflag::kBackupSemantics);
}

// The identity stored in the placeholder, when it is a whole record.
QBX_EXPORT bool GetFileExtraInfoFromPlaceholder(const char16_t* path, void* info, bool /*isFile*/) {
  if (!path || !info) return false;
  plat::File f = OpenForPlaceholderCalls(path);
  if (!f) return false;
  std::vector<uint8_t> buf(sizeof(cf::PlaceholderBasicInfo) + cf::kMaxIdentityLength);
  uint32_t got = 0;
  if (cf::Failed(cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, buf.data(), static_cast<uint32_t>(buf.size()),
                                        &got)))
    return false;
  cf::PlaceholderBasicInfo head;
  std::memcpy(&head, buf.data(), sizeof head);
  if (head.file_identity_length != kExtraInfoBytes) return false;
  std::memcpy(info, buf.data() + offsetof(cf::PlaceholderBasicInfo, file_identity), kExtraInfoBytes);
  return true;
}

QBX_EXPORT void ConvertToPlaceholder(const char16_t* path, const void* info, bool /*isFile*/, int32_t /*pinMode*/) {
  if (!path || !info) return;
  plat::File f = OpenForPlaceholderCalls(path);
  if (f) cf::ConvertToPlaceholder(f, info, kExtraInfoBytes, 0, nullptr);
}

// Whether the path is a placeholder of a connected root.
QBX_EXPORT bool IsPlaceHolder(const char16_t* path, bool /*isFile*/) {
  if (!path) return false;
  plat::File f = OpenForPlaceholderCalls(path);
  if (!f) return false;
  cf::PlaceholderBasicInfo head{};
  uint32_t got = 0;
  const cf::HResult hr = cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoBasic, &head, sizeof head, &got);
  return !cf::Failed(hr) || hr == cf::kHrMoreData;
}

// The in-sync and pin states as the real provider sets them: in sync with
// state 1 also unpins the item (unspecified); pinning marks it in sync.
QBX_EXPORT void SetItemInSync(const char16_t* path, bool /*isFile*/, int32_t state) {
  if (!path) return;
  plat::File f = OpenForPlaceholderCalls(path);
  if (!f) return;
  cf::SetInSyncState(f, state == 1 ? cf::kInSync : cf::kNotInSync, 0, nullptr);
  if (state == 1) cf::SetPinState(f, cf::pin::kUnspecified, 0);
}

QBX_EXPORT void SetItemPined(const char16_t* path, bool /*isFile*/) {
  if (!path) return;
  plat::File f = OpenForPlaceholderCalls(path);
  if (!f) return;
  cf::SetInSyncState(f, cf::kInSync, 0, nullptr);
  cf::SetPinState(f, cf::pin::kPinned, 0);
}

// The failure marks: set by SetItemSyncFailed, cleared by SetItemSyncSuccess.
namespace {
std::vector<std::u16string> g_failed;
}  // namespace

QBX_EXPORT void SetItemSyncFailed(const char16_t* path) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_failed.emplace_back(path ? path : u"");
}

QBX_EXPORT void SetItemSyncSuccess(const char16_t* path, bool isFile) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_failed.erase(std::remove(g_failed.begin(), g_failed.end(), std::u16string(path ? path : u"")), g_failed.end());
  }
  SetItemInSync(path, isFile, 1);
}

// Whether the path carries the failure mark (a control of the tests).
QBX_EXPORT int QbxTestIsMarkedFailed(const char16_t* path) {
  std::lock_guard<std::mutex> lock(g_lock);
  return std::find(g_failed.begin(), g_failed.end(), std::u16string(path ? path : u"")) != g_failed.end() ? 1 : 0;
}

// Records the path whose failure mark the engine asked to clear.
QBX_EXPORT void ReClearItemSyncFailed(const char16_t* path) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_cleared.emplace_back(path ? path : u"");
}

// ---- controls of the tests (not exports of the real library) ----
// The paths given to ReClearItemSyncFailed so far, each followed by "|";
// the call empties the record.
QBX_EXPORT void QbxTestTakeClearedPaths(std::u16string* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (out) {
    out->clear();
    for (auto& p : g_cleared) *out += p + u"|";
  }
  g_cleared.clear();
}
// The next `count` transfers are refused without reaching the layer.
QBX_EXPORT void QbxTestRefuseTransfers(int count) { g_refuse.store(count); }
// Transfer operations that reached the layer so far.
QBX_EXPORT long QbxTestTransferCount() { return g_transfers.load(); }
// Calls callback 7 and 5 as the layer would (a dehydration done; a cancel).
QBX_EXPORT void QbxTestRaiseCancel(const char16_t* path) {
  hybrid::CancelFetchCallback fn;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    fn = g_slots.cancel;
  }
  if (fn && path) fn(path);
}

// Holds data transfers (on) or lets every one go (off).
QBX_EXPORT void QbxTestHoldTransfers(int on) {
  std::lock_guard<std::mutex> lock(g_holdLock);
  g_hold = on != 0;
  g_tokens = 0;
  if (on) g_peakHeld = g_held;
  g_holdCv.notify_all();
}
// Lets `count` held transfers go.
QBX_EXPORT void QbxTestReleaseHeld(int count) {
  std::lock_guard<std::mutex> lock(g_holdLock);
  g_tokens += count;
  g_holdCv.notify_all();
}
// Waits up to `ms` until exactly `count` transfers are held; the count then.
QBX_EXPORT int QbxTestWaitHeld(int count, int ms) {
  std::unique_lock<std::mutex> lock(g_holdLock);
  g_holdCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_held == count; });
  return g_held;
}
QBX_EXPORT int QbxTestPeakHeld() {
  std::lock_guard<std::mutex> lock(g_holdLock);
  return g_peakHeld;
}
