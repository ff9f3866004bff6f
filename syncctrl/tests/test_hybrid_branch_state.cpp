// Branch state, the permission walks and the local clean-up on real files,
// with the placeholder conversions the test provider records: a branch
// marked in sync (beside another client's version its move carried along,
// not brought down yet), local-only items converted instead of updated, read-only
// attributes set and cleared by permission, the walks stopping at the
// close state, moved roots unregistered, and the removal of a shared
// folder's synced items that keeps a file never synced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "FindItemHelpers.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "SyncRootRegistry.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kLibrary[] = u"C:\\QbxTest\\QBXSyncHybrid.dll";
constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;
constexpr int32_t kLog = CMergeBase::kSourceLog;

std::u16string P(std::u16string_view rel) { return std::u16string(kRoot) + std::u16string(rel); }

void Touch(std::u16string_view rel) {
  fs::create_directories(plat::HostPathOf(P(rel)).parent_path());
  std::ofstream(plat::HostPathOf(P(rel))) << "x";
}

bool ReadOnly(std::u16string_view rel) {
  const uint32_t a = plat::GetFileAttributes(P(rel));
  return a != plat::kInvalidFileAttributes && (a & plat::fattr::kReadOnly);
}

FILE_EXTRA_INFO Record(std::u16string_view key, uint32_t rights, std::u16string_view location = {}) {
  FILE_EXTRA_INFO r{};
  key.copy(r.resourceKey, std::min<size_t>(key.size(), 259));
  location.copy(r.text5, std::min<size_t>(location.size(), 511));
  r.rights = rights;
  r.state = -1;
  return r;
}

struct BranchTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxTest"));
    fs::copy_file(QUENBOX_TEST_PROVIDER_RECORDING, plat::HostPathOf(kLibrary));
    hybrid = std::make_unique<HybridModule>(kLibrary);
    ASSERT_TRUE(hybrid->IsLoaded());
    module = plat::LoadModule(kLibrary);
    takeConverted = plat::GetProcedureAs<void (*)(std::u16string*)>(module, "QbxTestTakeConverted");
    ASSERT_TRUE(takeConverted);
    ASSERT_TRUE(plat::CreateDirectory(kRoot));
    mgr.m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot, hybrid.get());
    personal = mgr.m_pMergeRoot->AddSubDir(u". Personal_Root", 0, kServer, u"root");
    Converted();
  }
  void TearDown() override {
    mgr.m_pMergeRoot.reset();
    plat::FreeModule(module);
  }
  std::u16string Converted() {
    std::u16string out;
    takeConverted(&out);
    return out;
  }
  // An item known to the given sources with a local record.
  template <class Item>
  Item* Known(Item* item, std::initializer_list<int32_t> sources, uint32_t rights = 7) {
    for (int32_t s : sources) item->SetExistsIn(s, true);
    item->SetFileExtraInfo(Record(u"k" + item->GetName(), rights, item->GetRelativePath()), CMergeBase::kSideLocal);
    item->SetSyncState(FILE_SYNC_SCHEDULE);
    item->SetSchedule(SCHEDULE_UPLOAD);
    return item;
  }
  CMergeFile* File(CMergeDir* folder, const char16_t* name, std::initializer_list<int32_t> sources,
                   uint32_t rights = 7) {
    CMergeFile* f = folder->AddSubFile(name, 0, 0, kServer, std::u16string(u"k") + name, 0);
    f->SetExistsIn(kServer, false);
    return Known(f, sources, rights);
  }
  CMergeDir* Dir(CMergeDir* folder, const char16_t* name, std::initializer_list<int32_t> sources,
                 uint32_t rights = 7) {
    CMergeDir* d = folder->AddSubDir(name, 0, kServer, std::u16string(u"k") + name);
    d->SetExistsIn(kServer, false);
    return Known(d, sources, rights);
  }

  std::unique_ptr<HybridModule> hybrid;
  plat::ModuleHandle module = nullptr;
  void (*takeConverted)(std::u16string*) = nullptr;
  CHVOSyncMgr mgr;
  CMergeDir* personal = nullptr;
};

TEST_F(BranchTest, StateOfABranch) {
  CMergeDir* moved = Dir(personal, u"Moved", {kLocal, kServer, kLog});
  CMergeFile* synced = File(moved, u"a.txt", {kLocal, kServer, kLog});
  synced->SetSize(kLocal, 42);
  synced->SetSourceStamp(1000, kLocal);
  synced->SetSize(kLog, 42);
  synced->SetSourceStamp(1000, kLog);
  // An edit not sent yet (its upload refused): the server and the log keep
  // the version last in sync, which the server moved.
  CMergeFile* edited = File(moved, u"e.txt", {kLocal, kServer, kLog});
  edited->SetSourceTimes(10, 500, kLog);
  edited->SetSourceTimes(10, 500, kServer);
  edited->SetSourceTimes(42, 1000, kLocal);
  edited->SetSyncState(FILE_SYNC_FAIL);
  edited->SetSchedule(SCHEDULE_NO);
  CMergeDir* fresh = Dir(moved, u"Fresh", {kLocal});  // only on this disk
  CMergeFile* freshFile = File(fresh, u"n.txt", {kLocal});

  // A state flag other than 1: only the relative paths are rebuilt.
  ASSERT_EQ(personal->RenameChild(u"Moved", u"Target"), 1);
  ASSERT_TRUE(moved->SetName(u"Target"));
  EXPECT_NE(fresh->GetRelativePathField(), u"\\. Personal_Root\\Target\\Fresh");
  mgr.SetStateOfBranch(moved, 1, 0, u"\\. personal_root\\moved", u"\\. Personal_Root\\Target");
  EXPECT_EQ(fresh->GetRelativePathField(), u"\\. Personal_Root\\Target\\Fresh");
  EXPECT_EQ(synced->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(synced->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(Converted(), u"");

  // Flag 1, direction 1: in sync everywhere; what exists only here is
  // converted (mode 3), the rest updated (also mode 3); location paths re-prefixed
  // whatever their case. The branch stands on the disk at its new name.
  Touch(u"\\. Personal_Root\\Target\\Fresh\\n.txt");
  Touch(u"\\. Personal_Root\\Target\\a.txt");
  Touch(u"\\. Personal_Root\\Target\\e.txt");
  mgr.SetStateOfBranch(moved, 1, 1, u"\\. personal_root\\moved", u"\\. Personal_Root\\Target");
  for (CMergeBase* i : std::initializer_list<CMergeBase*>{synced, fresh, freshFile}) {
    EXPECT_EQ(i->GetSyncState(), FILE_SYNC_SUCCESS) << plat::Utf16To8(i->GetName());
    EXPECT_EQ(i->GetSchedule(), SCHEDULE_NO);
  }
  EXPECT_EQ(synced->GetSize(kServer), 42);
  EXPECT_EQ(synced->GetSourceStamp(kServer), 1000);
  EXPECT_EQ(synced->GetSize(kLog), 42);
  EXPECT_EQ(edited->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(edited->GetSize(kServer), 10) << "the version the server moved";
  EXPECT_EQ(edited->GetSourceStamp(kServer), 500);
  EXPECT_EQ(edited->GetSize(kLog), 10) << "the version last in sync";
  EXPECT_EQ(edited->GetSourceStamp(kLog), 500);
  FILE_SYNC state;
  SCHEDULE schedule;
  mgr.DetermineFileSyncJob(edited, state, schedule);
  EXPECT_EQ(schedule, SCHEDULE_UPLOAD) << "the edit goes up";
  EXPECT_FALSE(fresh->ExistsIn(kServer)) << "a local-only folder stays local";
  EXPECT_FALSE(freshFile->ExistsIn(kServer));
  EXPECT_EQ(freshFile->GetFileExtraInfo(CMergeBase::kSideLocal)->text5,
            u"\\. Personal_Root\\Target\\Fresh\\n.txt");
  EXPECT_EQ(Converted(), P(u"\\. Personal_Root\\Target\\e.txt") + u"*3|" +
                             P(u"\\. Personal_Root\\Target\\Fresh") + u"*3|" +
                             P(u"\\. Personal_Root\\Target\\Fresh\\n.txt") + u"*3|" +
                             P(u"\\. Personal_Root\\Target\\a.txt") + u"*3|");

  // Direction 2: the local side takes the server's values; mode 2.
  CMergeFile* down = File(moved, u"d.txt", {kLocal, kServer, kLog});
  down->SetSize(kServer, 7);
  down->SetSourceStamp(2000, kServer);
  CMergeDir* onlyHere = Dir(moved, u"Here", {kLocal});
  Touch(u"\\. Personal_Root\\Target\\d.txt");
  ASSERT_TRUE(plat::CreateDirectory(P(u"\\. Personal_Root\\Target\\Here")));
  mgr.SetStateOfBranch(moved, 2, 1, u"", u"");
  EXPECT_EQ(down->GetSize(kLocal), 7);
  EXPECT_EQ(down->GetSourceStamp(kLocal), 2000);
  EXPECT_TRUE(onlyHere->ExistsIn(kLocal));
  EXPECT_NE(Converted().find(P(u"\\. Personal_Root\\Target\\Here") + u"*2|"), std::u16string::npos);

  // A branch the disk does not hold (gone again since its move): its items
  // take the new state and paths, and no placeholder below the missing
  // folder is written.
  CMergeDir* gone = Dir(personal, u"Gone", {kLocal, kServer, kLog});
  CMergeFile* goneFile = File(gone, u"g.txt", {kLocal, kServer, kLog});
  goneFile->SetSize(kLocal, 5);
  goneFile->SetSize(kLog, 5);
  CMergeDir* goneSub = Dir(gone, u"Sub", {kLocal});
  CMergeFile* goneSubFile = File(goneSub, u"s.txt", {kLocal});
  ASSERT_EQ(personal->RenameChild(u"Gone", u"Away"), 1);
  ASSERT_TRUE(gone->SetName(u"Away"));
  mgr.SetStateOfBranch(gone, 1, 1, u"\\. Personal_Root\\Gone", u"\\. Personal_Root\\Away");
  for (CMergeBase* i : std::initializer_list<CMergeBase*>{goneFile, goneSub, goneSubFile}) {
    EXPECT_EQ(i->GetSyncState(), FILE_SYNC_SUCCESS) << plat::Utf16To8(i->GetName());
    EXPECT_EQ(i->GetSchedule(), SCHEDULE_NO);
  }
  EXPECT_EQ(goneFile->GetSize(kServer), 5);
  EXPECT_EQ(goneSubFile->GetFileExtraInfo(CMergeBase::kSideLocal)->text5, u"\\. Personal_Root\\Away\\Sub\\s.txt");
  EXPECT_EQ(Converted(), u"");
}

// A folder move (direction 2) whose files' server versions are another
// client's, not brought down yet, while the disk still holds the version
// last in sync: the local side keeps (or takes again, after a move above
// took the server's for it) the disk's version, and the file is then
// brought down. Where the disk holds something else (an edit here), or the
// server holds the version last in sync, the local side takes the server's
// values as before.
TEST_F(BranchTest, AFolderMoveKeepsTheDisksVersionBesideAnUnseenServerVersion) {
  CMergeDir* moved = Dir(personal, u"Moved", {kLocal, kServer, kLog});
  // The disk's version of a file as the tree books a local one (a local
  // file time).
  const auto onDisk = [](const std::u16string& name, int64_t& size, int64_t& stamp) {
    Touch(u"\\. Personal_Root\\Moved\\" + name);
    plat::FileAttributeData data{};
    ASSERT_TRUE(plat::GetFileAttributesEx(P(u"\\. Personal_Root\\Moved\\" + name), &data));
    plat::FileTime written = data.last_write_time.value();
    if (!plat::FileTimeToLocalFileTime(data.last_write_time.value(), &written)) written = data.last_write_time.value();
    size = static_cast<int64_t>(data.size());
    stamp = static_cast<int64_t>(written);
  };
  constexpr int64_t kLater = 600000000;  // a minute
  struct Row {
    const char16_t* name;
    int64_t localLater, serverLater;  // the tree's before the move, after the disk's time
    int64_t serverGrowth;             // bytes the server's version has more
    SCHEDULE then;
  };
  const Row rows[] = {
      // The tree's local version is the disk's; the server's is newer.
      {u"a.txt", 0, kLater, 5, SCHEDULE_DOWNLOAD},
      // A move above took the server's version for the local one already.
      {u"b.txt", kLater, kLater, 5, SCHEDULE_DOWNLOAD},
      // The server holds the version last in sync: its values are taken.
      {u"c.txt", 2 * kLater, 0, 0, SCHEDULE_NO},
  };
  struct Made {
    CMergeFile* file;
    int64_t size, stamp;
  };
  std::vector<Made> made;
  for (const Row& r : rows) {
    int64_t size = 0, stamp = 0;
    ASSERT_NO_FATAL_FAILURE(onDisk(r.name, size, stamp));
    CMergeFile* f = File(moved, r.name, {kLocal, kServer, kLog});
    f->SetSourceTimes(size, stamp + r.localLater, kLocal);
    f->SetSourceTimes(size + r.serverGrowth, stamp + r.serverLater, kServer);
    f->SetSourceTimes(size, stamp, kLog);
    made.push_back({f, size, stamp});
  }
  mgr.SetStateOfBranch(moved, 2, 1, u"", u"");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Made& m = made[i];
    SCOPED_TRACE(plat::Utf16To8(rows[i].name));
    EXPECT_EQ(m.file->GetSize(kLocal), m.size);
    EXPECT_EQ(m.file->GetSourceStamp(kLocal), m.stamp);
    FILE_SYNC state;
    SCHEDULE schedule;
    mgr.DetermineFileSyncJob(m.file, state, schedule);
    EXPECT_EQ(schedule, rows[i].then);
  }
}

// The branch marked in sync after a rename while query threads read it:
// the sync thread renames the folder under the tree lock, as the move's
// post-processing does, then sets the branch's state; the queries read
// paths, states and records of its items beside it. Every path a reader
// sees is one the branch had (a read beside an unlocked rebuild can see a
// freed or half-written text; the sanitizer runs see that too).
TEST_F(BranchTest, StateOfABranchBesideQueries) {
  const unsigned seed = 20261218;
  SCOPED_TRACE(seed);
  const std::u16string names[] = {u"M", u"Moved folder with a much longer name than the first"};
  CMergeDir* moved = Dir(personal, names[0].c_str(), {kLocal, kServer, kLog});
  CMergeDir* sub = Dir(moved, u"Sub", {kLocal, kServer, kLog});
  std::vector<CMergeBase*> items{sub};
  for (const char16_t* n : {u"a.txt", u"b.txt", u"c.txt"}) {
    items.push_back(File(moved, n, {kLocal, kServer, kLog}));
    items.push_back(File(sub, n, {kLocal, kServer, kLog}));
  }
  std::u16string(kRoot).copy(mgr.m_szLocalRootPath, 7);
  mgr.m_bMonitoring = 1;
  CHVOSyncDLLInterface iface;
  iface.Controller().ExchangeActiveSyncMgrForTesting(&mgr);

  std::atomic<bool> stop{false};
  std::atomic<long> writes{0}, reads{0}, wrong{0};
  std::thread sync([&] {
    std::mt19937 rng(seed);
    int at = 0;
    while (!stop.load()) {
      const int next = static_cast<int>(rng() % 2);
      const std::u16string oldRel = u"\\. Personal_Root\\" + names[at];
      const std::u16string newRel = u"\\. Personal_Root\\" + names[next];
      {
        std::unique_lock<std::shared_mutex> tree(mgr.m_pMergeRoot->TreeLock());
        if (next != at && personal->RenameChild(names[at], names[next]) == 1) {
          moved->SetName(names[next]);
          moved->RebuildRelativePath();
          at = next;
        }
        for (CMergeBase* i : items) i->ChangeSyncState(FILE_SYNC_SCHEDULE);
      }
      mgr.SetStateOfBranch(moved, 1 + static_cast<int>(rng() % 2), 1, oldRel, newRel);
      ++writes;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(seed + 1 + t);
      auto rec = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
      const auto start = std::chrono::steady_clock::now();
      auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::milliseconds(1500) ||
               (writes.load() < 300 && elapsed < std::chrono::seconds(60));
      };
      while (running()) {
        const std::u16string& name = names[rng() % 2];
        const std::u16string file = (rng() % 2 ? u"\\Sub\\" : u"\\") + std::u16string(u"b.txt");
        const std::u16string path = P(u"\\. Personal_Root\\" + name + file);
        iface.HDIsFileReadonly(path);
        iface.HDGetHvoFileAdvancedAttributes(path, *rec);
        auto tree = mgr.LockTreeShared();
        if (CMergeBase* node = mgr.GetMergeItemByPath(path)) {
          const std::u16string rel = node->GetRelativePath();
          bool known = false;
          for (const std::u16string& n : names) known = known || rel == u"\\. Personal_Root\\" + n + file;
          if (!known) ++wrong;
          const FILE_SYNC state = node->GetSyncState();
          if (state != FILE_SYNC_SCHEDULE && state != FILE_SYNC_SUCCESS) ++wrong;
        }
        ++reads;
      }
    });
  for (auto& r : readers) r.join();
  stop = true;
  sync.join();
  iface.Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(writes.load(), 300);
  EXPECT_GT(reads.load(), 0);
  // The branch ends in sync under its last name.
  for (CMergeBase* i : items) EXPECT_EQ(i->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(sub->GetRelativePathField(), u"\\. Personal_Root\\" + moved->GetName() + u"\\Sub");
}

TEST_F(BranchTest, PermissionWalks) {
  CMergeDir* team = Dir(personal, u"Team", {kLocal, kServer, kLog});
  File(team, u"a.txt", {kLocal, kServer, kLog});
  File(team, u"b.txt", {kLocal, kServer, kLog});
  CMergeDir* sub = Dir(team, u"Sub", {kLocal, kServer, kLog});
  CMergeFile* c = File(sub, u"c.txt", {kLocal, kServer, kLog});
  File(team, u"gone.txt", {kServer, kLog});  // not on this disk: left alone
  for (auto rel : {u"\\. Personal_Root\\Team\\a.txt", u"\\. Personal_Root\\Team\\b.txt",
                   u"\\. Personal_Root\\Team\\Sub\\c.txt"})
    Touch(rel);

  // The files of the folder alone.
  mgr.ApplyPermissionToFiles(team, 1);
  EXPECT_TRUE(ReadOnly(u"\\. Personal_Root\\Team\\a.txt"));
  EXPECT_TRUE(ReadOnly(u"\\. Personal_Root\\Team\\b.txt"));
  EXPECT_FALSE(ReadOnly(u"\\. Personal_Root\\Team\\Sub\\c.txt"));
  EXPECT_EQ(c->GetFileExtraInfo(CMergeBase::kSideLocal)->rights, 7u);
  Converted();

  // The whole branch to 1, then back to 7.
  mgr.ApplyPermissionToBranch(team, 1);
  EXPECT_TRUE(ReadOnly(u"\\. Personal_Root\\Team\\Sub\\c.txt"));
  EXPECT_EQ(c->GetFileExtraInfo(CMergeBase::kSideLocal)->rights, 1u);
  EXPECT_EQ(c->GetFileExtraInfo(CMergeBase::kSideServer)->rights, 1u);
  const std::u16string first = Converted();
  EXPECT_NE(first.find(P(u"\\. Personal_Root\\Team\\Sub") + u"*0|"), std::u16string::npos);
  EXPECT_NE(first.find(P(u"\\. Personal_Root\\Team\\Sub\\c.txt") + u"*0|"), std::u16string::npos);
  EXPECT_EQ(first.find(u"gone.txt"), std::u16string::npos);
  mgr.ApplyPermissionToBranch(team, 7);
  for (auto rel : {u"\\. Personal_Root\\Team\\a.txt", u"\\. Personal_Root\\Team\\b.txt",
                   u"\\. Personal_Root\\Team\\Sub\\c.txt"})
    EXPECT_FALSE(ReadOnly(rel)) << plat::Utf16To8(rel);

  // The permission they have already: nothing converted, no attribute written.
  Converted();
  ASSERT_TRUE(plat::SetFileAttributes(P(u"\\. Personal_Root\\Team\\a.txt"), plat::fattr::kReadOnly));
  mgr.ApplyPermissionToBranch(team, 7);
  EXPECT_EQ(Converted(), u"");
  EXPECT_TRUE(ReadOnly(u"\\. Personal_Root\\Team\\a.txt"));

  // The close state ends a walk before its first child.
  mgr.m_nRunState = SYNC_STATE_CLOSE;
  mgr.ApplyPermissionToBranch(team, 1);
  mgr.ApplyPermissionWithFolderInfo(team, 1);
  EXPECT_EQ(Converted(), u"");
  EXPECT_EQ(c->GetFileExtraInfo(CMergeBase::kSideLocal)->rights, 7u);
}

TEST_F(BranchTest, FolderInfoWalkClearsTheSnapshotFlag) {
  CMergeDir* team = Dir(personal, u"Team", {kLocal, kServer, kLog});
  CMergeDir* flagged = Dir(team, u"Flagged", {kLocal, kServer, kLog});
  flagged->UpdateFileExtraInfo(CMergeBase::kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 4; });
  flagged->UpdateFileExtraInfo(CMergeBase::kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 4; });
  fs::create_directories(plat::HostPathOf(P(u"\\. Personal_Root\\Team\\Flagged")));
  // The permission is the same: the flag alone makes the step run.
  mgr.ApplyPermissionWithFolderInfo(team, 7);
  EXPECT_EQ(flagged->GetFileExtraInfo(CMergeBase::kSideServer)->folderShareBits, 0u);
  EXPECT_EQ(Converted(), P(u"\\. Personal_Root\\Team\\Flagged") + u"*0|");
}

// A folder taking its server identity passes a changed permission down
// its branch: a changed write bit anywhere, any change in the group or
// public area; a folder newly shared (same account) refreshes its branch
// with the folder information. Its own leftover Desktop.ini goes.
TEST_F(BranchTest, AFolderIdentityUpdatePassesAChangedPermissionDown) {
  CMergeDir* group = mgr.m_pMergeRoot->AddSubDir(u". Group_Root", 0, kServer, u"grouproot");
  struct Case {
    const char* what;
    bool inGroup;
    uint32_t server, local;
    bool newlyShared, accountChanged;
    uint32_t childRights;  // what the file below ends with
    bool flagCleared;      // the flagged sub-folder's server flag 4 cleared
  } cases[] = {
      {"write permission taken away", false, 1, 7, false, false, 1, false},
      {"write permission given back", false, 7, 1, false, false, 7, false},
      {"one side not readable", false, 0, 7, false, false, 7, false},
      {"other bits in a personal folder", false, 5, 7, false, false, 7, false},
      {"other bits in a group folder", true, 5, 7, false, false, 5, false},
      {"unchanged group folder", true, 7, 7, false, false, 7, false},
      {"newly shared", false, 7, 7, true, false, 7, true},
      {"newly shared, another account", false, 7, 7, true, true, 7, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    CMergeDir* folder = Dir(c.inGroup ? group : personal, name.c_str(), {kLocal, kServer, kLog}, c.local);
    CMergeFile* file = File(folder, u"a.txt", {kLocal, kServer, kLog}, c.local);
    CMergeDir* flagged = Dir(folder, u"Flagged", {kLocal, kServer, kLog}, c.local);
    flagged->UpdateFileExtraInfo(CMergeBase::kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 4; });
    flagged->UpdateFileExtraInfo(CMergeBase::kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 4; });
    const std::u16string rel = folder->GetRelativePath();
    Touch(rel + u"\\a.txt");
    fs::create_directories(plat::HostPathOf(P(rel + u"\\Flagged")));
    folder->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
      r.rights = c.server;
      if (c.newlyShared) r.folderShareBits = 4;
    });
    mgr.m_bAccountChanged = c.accountChanged ? 1 : 0;
    mgr.UpdatePlaceholderIdentity(folder, 1, 0);
    EXPECT_EQ(file->GetFileExtraInfo(CMergeBase::kSideLocal)->rights, c.childRights);
    EXPECT_EQ(ReadOnly(rel + u"\\a.txt"), c.childRights == 1);
    EXPECT_EQ(flagged->GetFileExtraInfo(CMergeBase::kSideServer)->folderShareBits == 0, c.flagCleared);
    EXPECT_EQ(folder->GetFileExtraInfo(CMergeBase::kSideLocal)->rights, c.server) << "the folder's own identity";
  }

  // An ordinary folder's leftover custom icon file goes with the update; a
  // file's update leaves its folder's alone.
  CMergeDir* plain = Dir(personal, u"Plain", {kLocal, kServer, kLog});
  CMergeFile* inside = File(plain, u"b.txt", {kLocal, kServer, kLog});
  Touch(u"\\. Personal_Root\\Plain\\Desktop.ini");
  Touch(u"\\. Personal_Root\\Plain\\b.txt");
  mgr.UpdatePlaceholderIdentity(inside, 1, 0);
  EXPECT_TRUE(plat::PathFileExists(P(u"\\. Personal_Root\\Plain\\Desktop.ini")));
  mgr.UpdatePlaceholderIdentity(plain, 1, 0);
  EXPECT_FALSE(plat::PathFileExists(P(u"\\. Personal_Root\\Plain\\Desktop.ini")));
}

TEST_F(BranchTest, MovedRootsUnregistered) {
  CSyncRootRegistry registry;
  PublishSyncRootRegistry(&registry);
  CMergeDir* a = Dir(personal, u"A", {kLocal, kServer});
  CMergeDir* b = Dir(a, u"B", {kLocal, kServer});
  CMergeDir* c = Dir(a, u"C", {kLocal, kServer});
  for (CMergeDir* d : {a, b, c}) registry.RegisterBasicRoot(d->GetServerPath(), 0x400, 1, 7);
  for (CMergeDir* d : {a, b})
    d->UpdateFileExtraInfo(CMergeBase::kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = 4; });
  mgr.UnregisterMovedRoots(a);
  FileAdvancedInfo e;
  EXPECT_FALSE(registry.GetEntry(a->GetServerPath(), e));
  EXPECT_FALSE(registry.GetEntry(b->GetServerPath(), e));
  EXPECT_TRUE(registry.GetEntry(c->GetServerPath(), e)) << "folder flags other than 4 keep their entry";
  PublishSyncRootRegistry(nullptr);
}

TEST_F(BranchTest, LocalCleanUpKeepsWhatWasNeverSynced) {
  for (auto rel : {u"\\F\\a.txt", u"\\F\\b.txt", u"\\F\\S\\c.txt", u"\\F\\unsynced.txt", u"\\G\\x.txt"}) Touch(rel);
  const std::vector<std::u16string> paths{P(u"\\F"), P(u"\\F\\a.txt"), P(u"\\F\\S"), P(u"\\F\\S\\c.txt"),
                                          P(u"\\F\\b.txt"), P(u"\\G"), P(u"\\G\\x.txt")};
  EXPECT_EQ(mgr.DeleteLocalPaths(nullptr, paths), 0);
  EXPECT_TRUE(plat::PathFileExists(P(u"\\F\\a.txt"))) << "no item: nothing done";

  EXPECT_EQ(mgr.DeleteLocalPaths(personal, paths), 0);
  EXPECT_FALSE(plat::PathFileExists(P(u"\\F\\a.txt")));
  EXPECT_FALSE(plat::PathFileExists(P(u"\\F\\S")));
  EXPECT_TRUE(plat::PathFileExists(P(u"\\F\\unsynced.txt")));
  EXPECT_TRUE(plat::PathFileExists(P(u"\\F")));
  EXPECT_FALSE(plat::PathFileExists(P(u"\\G"))) << "a folder emptied of synced items goes";

  // The permanent delete: a whole tree, read-only files too, not to the bin.
  Touch(u"\\H\\deep\\r.txt");
  ASSERT_TRUE(plat::SetFileAttributes(P(u"\\H\\deep\\r.txt"), plat::fattr::kReadOnly));
  EXPECT_EQ(mgr.DeletePathPermanently(P(u"\\H")), 1);
  EXPECT_FALSE(plat::PathFileExists(P(u"\\H")));
  EXPECT_TRUE(plat::ListRecycleBin().empty());
  EXPECT_EQ(mgr.DeletePathPermanently(P(u"\\H")), 0) << "a missing path";
}

}  // namespace
