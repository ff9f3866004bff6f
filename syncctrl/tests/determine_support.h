#pragma once
// A sync manager for the determine phase and the change records: a merge
// root at C:\Sync holding \. Personal_Root\Docs, the account's real sync
// database and the whole drive configured in it, fresh log files so that
// the General and Sync lines can be counted, and the test playing the sync
// thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DBManager.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "common_testing.h"
#include "mqtt_test_support.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/process.h"

namespace dettest {

inline constexpr char16_t kRoot[] = u"C:\\Sync";
inline constexpr char16_t kP[] = u"\\. Personal_Root";
inline constexpr int32_t kLog = CMergeBase::kSourceLog;
inline constexpr int32_t kLocal = CMergeBase::kSourceLocal;
inline constexpr int32_t kServer = CMergeBase::kSourceServer;
// A local file time on a whole second.
inline constexpr int64_t kT = 133'000'000'000'000'000;

using mqtttest::CountLines;

// The manager with its members set by hand; the test thread is its sync thread.
struct DetermineMgr : CHVOSyncMgr {
  explicit DetermineMgr(HybridModule* hybrid = nullptr) {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot, hybrid);
    m_nSyncThreadId = plat::CurrentThreadId();
  }
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
  void Close() { m_nRunState.store(SYNC_STATE_CLOSE); }
};

#ifdef QUENBOX_TEST_PROVIDER_RECORDING
// The recording stand-in of the placeholder provider: what the engine
// excepts from it is read back.
class RecordingProvider {
 public:
  static constexpr char16_t kLibrary[] = u"C:\\QbxRecording\\QBXSyncHybrid.dll";
  RecordingProvider() {
    plat::CreateDirectory(u"C:\\QbxRecording");
    std::filesystem::copy_file(QUENBOX_TEST_PROVIDER_RECORDING, plat::HostPathOf(kLibrary),
                               std::filesystem::copy_options::overwrite_existing);
    hybrid_ = std::make_unique<HybridModule>(kLibrary);
    module_ = plat::LoadModule(kLibrary);
    take_ = plat::GetProcedureAs<void (*)(std::u16string*)>(module_, "QbxTestTakeExcepted");
  }
  ~RecordingProvider() { plat::FreeModule(module_); }
  bool Loaded() const { return hybrid_->IsLoaded() && take_; }
  HybridModule* Module() { return hybrid_.get(); }
  // The paths excepted since the last call, as "full path*isFile|" each.
  std::u16string TakeExcepted() {
    std::u16string out;
    if (take_) take_(&out);
    return out;
  }

 private:
  std::unique_ptr<HybridModule> hybrid_;
  plat::ModuleHandle module_{};
  void (*take_)(std::u16string*) = nullptr;
};
#endif

class DetermineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install(Settings());
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    config().ClearLists();
    config().SetSyncLogInfo(&db);
    WholeDrive();
    std::filesystem::create_directories(synctestHost(std::u16string(kRoot) + kP + u"\\Docs"));
    Fresh();
  }
  void TearDown() override {
    mgr.reset();
#ifdef QUENBOX_TEST_PROVIDER_RECORDING
    recording.reset();
#endif
    config().SetSyncLogInfo(nullptr);
    config().ClearLists();
    db.CloseSyncLogMgr();
    ResetLogManagerForTest();
  }
  static CSyncConfigManager& config() { return CSyncConfigManager::Instance(); }
  // The install folder's plist.ini values.
  virtual std::map<std::string, std::u16string> Settings() { return {}; }
  static std::filesystem::path synctestHost(const std::u16string& win);

  void WholeDrive() {
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 1, nullptr, 0), 0);
    ASSERT_EQ(db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1), 0);
    config().ReloadSyncConfig();
  }
  // The root folders of exactly these root types selected (select type 2).
  void RootTypes(const std::vector<OLBRIX_FOLDERTYPE>& types) {
    struct Root {
      OLBRIX_FOLDERTYPE type;
      const char16_t* path;
      const char16_t* key;
    };
    static const Root kRoots[] = {{OLBRIX_FOLDER_PERSONAL, kP, u"root"},
                                  {OLBRIX_FOLDER_SHARED, u"\\. Shared_folder", u"kshared"},
                                  {OLBRIX_FOLDER_GROUP, u"\\. Group_Root", u"kgroup"},
                                  {OLBRIX_FOLDER_PUBLIC, u"\\. Public_Root", u"kpublic"}};
    std::vector<SelectedFolder> folders;
    for (const Root& r : kRoots)
      if (std::find(types.begin(), types.end(), r.type) != types.end()) folders.push_back({r.path, r.key});
    Selected(folders);
  }
  // Selected folders (select type 2): relative path, key; the server path
  // is the relative path in "/" form unless given.
  struct SelectedFolder {
    std::u16string local, key, server = {};
  };
  void Selected(const std::vector<SelectedFolder>& folders) {
    std::vector<stSYNC_SETTING_FILTER> items(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
      std::u16string server = folders[i].server.empty() ? folders[i].local : folders[i].server;
      for (auto& c : server)
        if (c == u'\\') c = u'/';
      CopyToFixed(items[i].localpath, 1024, folders[i].local);
      CopyToFixed(items[i].server_path, 1024, server);
      CopyToFixed(items[i].file_resourcekey, 520, folders[i].key);
      items[i].is_folder = 1;
    }
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 2, items.data(), static_cast<int32_t>(items.size())), 0);
    config().ReloadSyncConfig();
  }
  // A new manager and tree: \. Personal_Root\Docs, both in sync.
  void Fresh(HybridModule* hybrid = nullptr) {
    mgr.reset();
    mgr = std::make_unique<DetermineMgr>(hybrid);
    mgr->m_pSyncLogInfo = &db;
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    personal = Synced(mgr->Root(), u". Personal_Root", u"root");
    docs = Synced(personal, u"Docs", u"kdocs");
  }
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
  // A file known to the sources given, all with the same version.
  CMergeFile* File(CMergeDir* parent, const std::u16string& name, bool log, bool local, bool server,
                   int64_t size = 10, int64_t time = kT) {
    CMergeFile* f = parent->AddSubFile(name, size, time, kLog, u"k" + name, 0);
    if (!log) f->ClearSource(kLog);
    if (local) f->SetSourceTimes(size, time, kLocal);
    if (server) f->SetSourceTimes(size, time, kServer);
    f->SetServerResourceKey(u"k" + name);
    f->SetLogResourceKey(u"k" + name);
    f->SetSyncState(log ? FILE_SYNC_SUCCESS : FILE_SYNC_UNDETERMINED);
    f->SetLogIconState(0);
    return f;
  }
  // The folder read-only on the server.
  static void ReadOnly(CMergeDir* folder) {
    folder->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = folder->GetServerResourceKey();
      r.rights = 1;
    });
  }
  // The placeholder identity path of an item (the path it was made for).
  static void Identity(CMergeBase* item, const std::u16string& path) {
    item->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = item->GetServerResourceKey().empty() ? u"id" : item->GetServerResourceKey();
      r.text5 = path;
    });
  }
  // A row of the sync database for a path below the root.
  void Row(const std::u16string& relative, int32_t dir, const std::u16string& key, int64_t size = 10,
           int64_t time = kT) {
    SYNC_LOG_INFO r{};
    CopyToFixed(r.file_name, 1024, std::u16string(kRoot) + relative);
    CopyToFixed(r.relative_path, 1024, relative);
    r.dir_flag = dir;
    r.sync_state = 0;
    r.file_resourcekey = key;
    r.file_size = size;
    r.file_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
    ASSERT_EQ(db.SetSyncInfo(r), 0);
  }
  bool HasRow(const std::u16string& relative) {
    SYNC_LOG_INFO r{};
    return db.GetSyncInfo((std::u16string(kRoot) + relative).c_str(), r) == 0;
  }
  std::optional<SYNC_LOG_INFO> RowOf(const std::u16string& relative) {
    SYNC_LOG_INFO r{};
    if (db.GetSyncInfo((std::u16string(kRoot) + relative).c_str(), r) != 0) return std::nullopt;
    return r;
  }
  // The merge pass's filed paths, in its order (the dispatcher is emptied).
  std::vector<std::u16string> Filed() {
    std::vector<std::u16string> out;
    std::u16string p;
    while (mgr->m_mergeDispatcher.PopJob(p)) out.push_back(p);
    return out;
  }

#ifdef QUENBOX_TEST_PROVIDER_RECORDING
  // A fresh tree bound to the recording provider.
  void FreshWithRecordingProvider() {
    if (!recording) recording = std::make_unique<RecordingProvider>();
    ASSERT_TRUE(recording->Loaded());
    Fresh(recording->Module());
    recording->TakeExcepted();
  }
  std::unique_ptr<RecordingProvider> recording;
#endif
  CSyncLogInfo db;
  std::unique_ptr<DetermineMgr> mgr;
  CMergeDir* personal = nullptr;
  CMergeDir* docs = nullptr;
};

inline std::filesystem::path DetermineTest::synctestHost(const std::u16string& win) { return plat::HostPathOf(win); }

}  // namespace dettest
