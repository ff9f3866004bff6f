#pragma once
// A sync manager for the sync actions without its thread: a merge root at
// C:\Sync holding \. Personal_Root\Docs (both sides in sync), the account's
// real sync database with the whole drive configured, the placeholder
// provider of the install folder serving the root, a receiver window that
// keeps what is posted to it, and the test playing the sync thread.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "MsgReceiver.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "SelfChangeRegistry.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncTransferNotice.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/time.h"
#include "plat/window.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
  static void SetCallback(CHVOSyncCtrl& c, CHVOSyncCallback* cb) { c.m_pCallback.store(cb); }
  static void RememberPlainAnswer(CHVOSyncCtrl& c, ConflictSolution s) { c.m_nConflictSolution.store(s); }
};

namespace acttest {

namespace fs = std::filesystem;
namespace win = plat::win;

inline constexpr char16_t kRoot[] = u"C:\\Sync";
inline constexpr int32_t kLog = CMergeBase::kSourceLog;
inline constexpr int32_t kLocal = CMergeBase::kSourceLocal;
inline constexpr int32_t kServer = CMergeBase::kSourceServer;
// A local file time on a whole second (2022).
inline constexpr int64_t kT = 133'000'000'000'000'000;

// A hidden window on the test thread that keeps what is posted to it.
class Sink {
 public:
  Sink() {
    static const bool registered = win::RegisterWindowClass(
        u"SyncActionsTestSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = win::CreateHiddenWindow(u"SyncActionsTestSink");
  }
  ~Sink() {
    Clear();
    win::DestroyWindow(hwnd_);
  }
  win::Hwnd hwnd() const { return hwnd_; }
  // The item results posted so far (path, action, result, transfer error, sub-error).
  std::vector<stSYNC_FILE_RES> Results() {
    Drain();
    std::vector<stSYNC_FILE_RES> out;
    for (auto& m : taken_)
      if (m.message == kMsgSyncFileResult) out.push_back(*reinterpret_cast<const stSYNC_FILE_RES*>(m.wparam));
    return out;
  }
  std::vector<std::u16string> DeleteReports() {
    Drain();
    std::vector<std::u16string> out;
    for (auto& m : taken_)
      if (m.message == kMsgSyncDeleteReport) out.emplace_back(reinterpret_cast<const char16_t*>(m.wparam));
    return out;
  }
  // Transfer notices of one item (kind = the schedule) and resets.
  int CountTransferNotices(int32_t kind) {
    Drain();
    int n = 0;
    for (auto& m : taken_)
      if (m.message == kMsgSyncTransferNotice &&
          reinterpret_cast<const SYNC_NOTI_TRANS_FILE_HEADER*>(m.wparam)->kind == kind)
        ++n;
    return n;
  }
  void Clear() {
    Drain();
    for (auto& m : taken_)
      if (m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice || m.message == kMsgSyncState ||
          m.message == kMsgSyncDeleteReport)
        FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
    taken_.clear();
  }

 private:
  void Drain() {
    win::Message m;
    while (win::PeekMessage(&m, hwnd_)) taken_.push_back(m);
  }
  win::Hwnd hwnd_ = 0;
  std::vector<win::Message> taken_;
};

// The manager with its members set by hand; the test thread is its sync
// thread. The free space answer can be set.
struct ActionsMgr : CHVOSyncMgr {
  ActionsMgr() {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    m_nSyncThreadId = plat::CurrentThreadId();
    m_pJobQueue = std::make_unique<CJobQueue>();
  }
  bool HasEnoughFreeSpace(uint64_t needed) override {
    if (freeSpace) return FreeSpaceSuffices(*freeSpace, needed);
    return CHVOSyncMgr::HasEnoughFreeSpace(needed);
  }
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
  void Close() { m_nRunState.store(SYNC_STATE_CLOSE); }
  std::optional<uint64_t> freeSpace;
};

// A file item whose tree build found abnormal attributes.
struct AbnormalFile : CMergeFile {
  explicit AbnormalFile(std::u16string_view name) : CMergeFile(name) {}
  void Mark() { m_abnormal = 1; }
};

// The provider's own test of the failure mark.
inline bool (*g_isFailedItem)(const char16_t*) = nullptr;

// The manager, its tree, database, provider and receiver; Init and Fini
// are a fixture's set-up and tear-down (the log set up by the caller when
// `installLog` is false).
struct ActionsWorld {
  void Init(bool installLog = true) {
    if (installLog) {
      ResetLogManagerForTest();
      logtest::Install();
    }
    const std::u16string install = GetInstallPath();
    ASSERT_FALSE(install.empty());
    const std::u16string library = install + u"\\QBXSyncHybrid.dll";
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(library), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(HybridModule::Instance().IsLoaded());
    if (!g_isFailedItem) {
      plat::ModuleHandle m = plat::LoadModule(library);
      ASSERT_NE(m, nullptr);
      g_isFailedItem = reinterpret_cast<bool (*)(const char16_t*)>(plat::GetProcedure(m, "IsFailedItem"));
    }
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    ASSERT_EQ(db().OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db().SetSyncConfig(kRoot), 0);
    ASSERT_EQ(db().DelFailureLogsList(), 0);
    config().ClearLists();
    config().SetSyncLogInfo(&db());
    ASSERT_EQ(db().UpdateSyncConfig(kRoot, 1, nullptr, 0), 0);
    ASSERT_EQ(db().AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1), 0);
    config().ReloadSyncConfig();
    stSYNC_LOGIN_INFO login{};
    std::memcpy(login.userId, u"kim", 8);
    ctrl.SetLoginInfo(&login);
    ASSERT_NE(sink.hwnd(), 0);
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink.hwnd());
    fs::create_directories(synctest::Host(Docs()));
    HybridModule::Instance().AddHybridProvider(kRoot);
    HybridModule::Instance().StartHybridProvider();

    mgr = std::make_unique<ActionsMgr>();
    mgr->m_pCtrl = &ctrl;
    mgr->m_pSyncLogInfo = &db();
    mgr->m_nSyncID = 7;
    std::memcpy(mgr->m_szLocalRootPath, kRoot, sizeof kRoot);
    personal = Synced(mgr->Root(), u". Personal_Root", u"root");
    docs = Synced(personal, u"Docs", u"kdocs");
    SetSyncEngineStarted(1);
  }
  void Fini(bool resetLog = true) {
    SetSyncEngineStarted(0);
    if (mgr && mgr->m_spSockMgr) {
      mgr->m_spSockMgr->CancelAll();
      mgr->m_spSockMgr->CloseWebdav();
    }
    mgr.reset();
    HybridModule::Instance().DisconnectAllHybridProviders();
    config().SetSyncLogInfo(nullptr);
    config().ClearLists();
    sink.Clear();
    db().CloseSyncLogMgr();
    if (resetLog) ResetLogManagerForTest();
  }
  CSyncLogInfo& db() { return *ctrl.GetLogInfo(); }
  static CSyncConfigManager& config() { return CSyncConfigManager::Instance(); }
  static std::u16string Docs() { return std::u16string(kRoot) + u"\\. Personal_Root\\Docs"; }

  // A folder known to every source, in sync.
  CMergeDir* Synced(CMergeDir* parent, const std::u16string& name, const std::u16string& key) {
    CMergeDir* d = parent->AddSubDir(name, 0, kLog, key);
    d->SetExistsIn(kLocal, true);
    d->SetExistsIn(kServer, true);
    d->SetServerResourceKey(key);
    d->SetLogResourceKey(key);
    d->SetSyncState(FILE_SYNC_SUCCESS);
    d->SetLogIconState(0);
    return d;
  }
  // A file written in `parent` and booked in sync as it lies on disk (its
  // row and the tree's local side hold its size and last-write time).
  CMergeFile* SyncedFile(CMergeDir* parent, const std::u16string& name, const std::string& bytes) {
    const std::u16string local = parent->GetLocalPath() + u"\\" + name;
    synctest::Put(local, bytes);
    plat::FileAttributeData data{};
    EXPECT_TRUE(plat::GetFileAttributesEx(ToShortPathName(local), &data));
    plat::FileTime stamp = data.last_write_time.value();
    plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp);
    const auto size = static_cast<int64_t>(data.size());
    CMergeFile* f = parent->AddSubFile(name, size, static_cast<int64_t>(stamp), kLog, u"k" + name, 0);
    f->SetSourceTimes(size, static_cast<int64_t>(stamp), kLocal);
    f->SetSyncState(FILE_SYNC_SUCCESS);
    f->SetLogIconState(0);
    return f;
  }
  // A file scheduled for `schedule`, known to the sources given.
  CMergeFile* Scheduled(CMergeDir* parent, const std::u16string& name, SCHEDULE schedule, bool local, bool server,
                        int64_t size = 10, int64_t time = kT) {
    CMergeFile* f = parent->AddSubFile(name, size, time, server ? kServer : kLocal, u"k" + name, 0);
    if (local) f->SetSourceTimes(size, time, kLocal);
    if (server) f->SetSourceTimes(size, time, kServer);
    if (server) f->SetServerResourceKey(u"k" + name);
    Schedule(f, schedule);
    return f;
  }
  CMergeDir* ScheduledDir(CMergeDir* parent, const std::u16string& name, SCHEDULE schedule, bool local,
                          bool server) {
    CMergeDir* d = parent->AddSubDir(name, 0, server ? kServer : kLocal, server ? u"k" + name : u"");
    if (local) d->SetExistsIn(kLocal, true);
    if (server) {
      d->SetExistsIn(kServer, true);
      d->SetServerResourceKey(u"k" + name);
    }
    Schedule(d, schedule);
    return d;
  }
  void Schedule(CMergeBase* item, SCHEDULE schedule) {
    if (item->IsDir())
      mgr->UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), FILE_SYNC_SCHEDULE, schedule);
    else
      mgr->UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SCHEDULE, schedule);
  }
  // The folder read-only on the server.
  static void ReadOnly(CMergeDir* folder) {
    folder->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = folder->GetServerResourceKey();
      r.rights = 1;
    });
  }
  std::vector<std::u16string> Failures() {
    std::vector<SYNC_FAILURE_LOG> rows;
    db().GetFailureLogs(rows);
    std::vector<std::u16string> out;
    for (auto& r : rows) out.emplace_back(r.relative_path);
    return out;
  }
  std::optional<SYNC_LOG_INFO> RowOf(const std::u16string& local) {
    SYNC_LOG_INFO r{};
    if (db().GetSyncInfo(local.c_str(), r) != 0) return std::nullopt;
    return r;
  }
  static bool IsPlaceholder(const std::u16string& path, bool file) {
    return HybridModule::Instance().IsPlaceHolder(path, file);
  }

  CHVOSyncCtrl ctrl;
  Sink sink;
  std::unique_ptr<ActionsMgr> mgr;
  CMergeDir* personal = nullptr;
  CMergeDir* docs = nullptr;
};

class ActionsTest : public ::testing::Test, public ActionsWorld {
 public:
  void SetUp() override { Init(); }
  void TearDown() override { Fini(); }
};

}  // namespace acttest
