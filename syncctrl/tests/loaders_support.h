#pragma once
// A sync manager with just what its tree loaders read: a merge root at
// C:\Sync, the account's real sync database (rows written through the
// facade), the sync configuration read from it, and the file-count record
// running so that the loaders' record lines can be read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DBManager.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "ServerRecordLogger.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"

namespace loadtest {

inline constexpr char16_t kRoot[] = u"C:\\Sync";

// The manager as the loaders see it: members set by hand, no thread.
struct LoaderMgr : CHVOSyncMgr {
  LoaderMgr() { m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot); }
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
  void Close() { m_nRunState.store(SYNC_STATE_CLOSE); }
};

// The file-count record as text (UTF-8).
inline std::string FileCountText() { return WideToUtf8(ServerRecordLogger::FileCountText()); }

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    config().ClearLists();
    config().SetSyncLogInfo(&db);
    mgr = std::make_unique<LoaderMgr>();
    mgr->m_pSyncLogInfo = &db;
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    ServerRecordLogger::Instance().StartFileCount();
  }
  void TearDown() override {
    mgr.reset();
    config().SetSyncLogInfo(nullptr);
    config().ClearLists();
    db.CloseSyncLogMgr();
  }
  static CSyncConfigManager& config() { return CSyncConfigManager::Instance(); }
  // A selected folder of the configuration.
  void Select(const std::u16string& relative, const std::u16string& key) {
    std::u16string serverPath = relative;
    for (auto& c : serverPath)
      if (c == u'\\') c = u'/';
    ASSERT_EQ(db.AddLocalSyncConfig(relative.c_str(), serverPath.c_str(), key.c_str(), 1), 0);
    config().ReloadSyncConfig();
  }
  // A row of the database log for a path below the root ("\. Personal_Root\a").
  void Row(const std::u16string& relative, int32_t dir, int32_t state, const std::u16string& key,
           int64_t size = 0, int32_t attribute = 0, uint64_t time = 0x01D0000012345678ull) {
    SYNC_LOG_INFO r{};
    CopyToFixed(r.file_name, 1024, std::u16string(kRoot) + relative);
    CopyToFixed(r.relative_path, 1024, relative);
    r.dir_flag = dir;
    r.sync_state = state;
    r.file_resourcekey = key;
    r.file_size = size;
    r.file_attribute = attribute;
    r.file_time = plat::FileTimeRecord::Of(time);
    ASSERT_EQ(db.SetSyncInfo(r), 0) << WideToUtf8(relative);
  }
  bool HasRow(const std::u16string& relative) {
    SYNC_LOG_INFO r{};
    return db.GetSyncInfo((std::u16string(kRoot) + relative).c_str(), r) == 0;
  }
  std::vector<std::u16string> FailureList() {
    std::vector<SYNC_FAILURE_LOG> rows;
    db.GetFailureLogs(rows);
    std::vector<std::u16string> out;
    for (auto& r : rows) out.emplace_back(r.relative_path);
    return out;
  }
  CMergeBase* Item(const std::u16string& relative) {
    size_t cut = relative.rfind(u'\\');
    CMergeDir* parent = cut == 0 ? mgr->Root() : mgr->Root()->FindDir(relative.substr(0, cut));
    return parent ? parent->FindChild(relative.substr(cut + 1)) : nullptr;
  }

  CSyncLogInfo db;
  std::unique_ptr<LoaderMgr> mgr;
};

}  // namespace loadtest
