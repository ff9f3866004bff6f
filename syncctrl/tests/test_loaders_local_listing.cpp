// Listing folders of the local disk into the merge tree: counts with the
// record line, the current and parent entries, the time conversion of files
// only, missing and refused sub-folders, failures below and at the sync
// root while running and while closing, cancelled listings, and the resync
// form's calls to the placeholder provider.
#include <time.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "HybridModule.h"
#include "loaders_support.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/sysinfo_testing.h"
#include "plat/time.h"
#include "syncctrl_support.h"

using namespace loadtest;

namespace {

namespace fs = std::filesystem;
constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;

class LocalListingTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    ASSERT_TRUE(plat::CreateDirectory(kRoot));
  }
  void TearDown() override {
    plat::ClearFileFaults();
    plat::SetDebugOutputHookForTesting({});
    LoaderTest::TearDown();
  }
  static std::u16string L(const std::u16string& rest) { return std::u16string(kRoot) + rest; }
  static void Dir(const std::u16string& rest) { ASSERT_TRUE(plat::CreateDirectory(L(rest))); }
  static void File(const std::u16string& rest, const std::string& content = "x") { synctest::Put(L(rest), content); }
  // A three-level tree: \A (2 files), \A\B (1 file), \A\B\C (2 files).
  void ThreeLevels() {
    Dir(u"\\A");
    Dir(u"\\A\\B");
    Dir(u"\\A\\B\\C");
    File(u"\\A\\1");
    File(u"\\A\\2");
    File(u"\\A\\B\\3");
    File(u"\\A\\B\\C\\4");
    File(u"\\A\\B\\C\\5");
  }
  static int CountItems(CMergeDir* dir) {
    int n = 0;
    dir->ForEachChild([&](CMergeBase* c) { n += 1 + (c->IsDir() ? CountItems(static_cast<CMergeDir*>(c)) : 0); });
    return n;
  }
  int ListRoot(int32_t source = kLocal, int32_t recursive = 1) {
    return mgr->_LoadSubFileList(mgr->Root(), kRoot, source, 0, 0, recursive, 0);
  }
};

TEST_F(LocalListingTest, ThreeFilesAndTwoEmptyFoldersCountFive) {
  File(u"\\a.txt");
  File(u"\\b.txt", "bb");
  File(u"\\c.txt");
  Dir(u"\\d1");
  Dir(u"\\d2");
  EXPECT_EQ(ListRoot(), 5);
  EXPECT_NE(FileCountText().find("Foler(1)Child(5)AllSubChild(5)bRecursive(1)  <C:\\Sync\\*.*> \r\n"),
            std::string::npos)
      << FileCountText();
  EXPECT_EQ(mgr->Root()->ChildCount(), 5u);  // "." and ".." are never taken
  EXPECT_EQ(mgr->Root()->FindChild(u"."), nullptr);
  EXPECT_EQ(mgr->Root()->FindChild(u".."), nullptr);
  auto* b = static_cast<CMergeFile*>(Item(u"\\b.txt"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetSize(kLocal), 2);
  EXPECT_TRUE(b->ExistsIn(kLocal));
  EXPECT_FALSE(b->ExistsIn(kServer));
  EXPECT_TRUE(Item(u"\\d1")->ExistsIn(kLocal));
}

TEST_F(LocalListingTest, AFileTimeIsLocalTimeAFolderTimeIsNot) {
  synctest::ScopedEnv tz("TZ", "KST-9");
  ::tzset();
  File(u"\\f.txt");
  Dir(u"\\d");
  const plat::FileTime stamp = 133000000000000000ull;  // a whole second
  ASSERT_TRUE(plat::SetFileTimes(L(u"\\f.txt"), nullptr, nullptr, &stamp));
  ASSERT_TRUE(plat::SetFileTimes(L(u"\\d"), nullptr, nullptr, &stamp));
  ASSERT_EQ(ListRoot(kLocal, 0), 2);
  plat::FileTime local = 0;
  ASSERT_TRUE(plat::FileTimeToLocalFileTime(stamp, &local));
  EXPECT_EQ(local - stamp, 9ull * 3600 * 10'000'000) << "the time zone of the test";
  constexpr int64_t kSecond = 10'000'000;
  EXPECT_EQ(Item(u"\\f.txt")->GetSourceStamp(kLocal) / kSecond, static_cast<int64_t>(local) / kSecond);
  EXPECT_EQ(Item(u"\\d")->GetSourceStamp(kLocal) / kSecond, static_cast<int64_t>(stamp) / kSecond);
}

// Entries whose attribute records say hidden, read-only, pinned, offline or
// an earlier creation are taken as any other: kind, size and the write time
// of the file system (a file's in local time), a folder walked into.
TEST_F(LocalListingTest, EntriesWithAttributeRecordsAreTakenByKindSizeAndTime) {
  Dir(u"\\H");
  File(u"\\H\\inner.txt", "in");
  File(u"\\ro.txt", "22");
  File(u"\\pinned.txt", "333");
  File(u"\\offline.txt", "4444");
  File(u"\\born.txt", "55555");
  File(u"\\plain.txt", "666666");
  const plat::FileTime creation = 130000000000000000ull;
  ASSERT_TRUE(plat::SetFileTimes(L(u"\\born.txt"), &creation, nullptr, nullptr));
  const struct {
    const char16_t* name;
    uint32_t attributes;
  } records[] = {{u"\\H", plat::fattr::kHidden},
                 {u"\\ro.txt", plat::fattr::kReadOnly | plat::fattr::kHidden},
                 {u"\\pinned.txt", plat::fattr::kPinned},
                 {u"\\offline.txt", plat::fattr::kOffline | plat::fattr::kRecallOnDataAccess}};
  for (const auto& r : records) ASSERT_TRUE(plat::SetFileAttributes(L(r.name), r.attributes));
  ASSERT_EQ(ListRoot(), 7);
  for (const char16_t* name : {u"\\H", u"\\H\\inner.txt", u"\\ro.txt", u"\\pinned.txt", u"\\offline.txt",
                               u"\\born.txt", u"\\plain.txt"}) {
    SCOPED_TRACE(WideToUtf8(name));
    CMergeBase* item = Item(name);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->ExistsIn(kLocal));
    plat::FileTime written = 0;
    ASSERT_TRUE(plat::GetFileTimes(L(name), nullptr, nullptr, &written));
    const bool folder = std::u16string_view(name) == u"\\H";
    EXPECT_EQ(item->IsDir(), folder);
    plat::FileTime want = written;
    if (!folder) {
      ASSERT_TRUE(plat::FileTimeToLocalFileTime(written, &want));
      plat::FindData d;
      ASSERT_TRUE(plat::FindHandle::First(L(name), &d));
      EXPECT_EQ(static_cast<CMergeFile*>(item)->GetSize(kLocal), static_cast<int64_t>(d.size()));
    }
    EXPECT_EQ(item->GetSourceStamp(kLocal), static_cast<int64_t>(want));
  }
}

TEST_F(LocalListingTest, MissingAndRefusedSubFoldersAddNothingAndDoNotFail) {
  ThreeLevels();
  // \A\B refuses its listing (access denied): the load goes on without it.
  plat::AddFileFault({.path_contains = u"\\A\\B\\*", .operations = plat::fop::kFind, .error = 5});
  EXPECT_EQ(ListRoot(), 4);  // \A, \A\1, \A\2, \A\B
  EXPECT_NE(Item(u"\\A\\B"), nullptr);
  EXPECT_EQ(Item(u"\\A\\B\\3"), nullptr);
  // A folder that does not exist lists nothing, without an error.
  CMergeDir* ghost = mgr->Root()->AddSubDir(u"ghost", 0, kLocal, u"");
  EXPECT_EQ(mgr->_LoadSubFileList(ghost, L(u"\\ghost"), kLocal, 0, 0, 1, 0), 0);
}

TEST_F(LocalListingTest, AFailureThreeLevelsDownFailsEveryLevelWhileRunning) {
  ThreeLevels();
  plat::AddFileFault({.path_contains = u"\\A\\B\\C\\*", .operations = plat::fop::kFind, .error = 59});
  struct {
    int32_t source;
    int expected;
  } cases[] = {{kLocal, -4}, {kServer, -1}};  // a server-side load through the local iterator
  for (auto& c : cases) {
    mgr->Root()->ClearChildren();
    EXPECT_EQ(ListRoot(c.source), c.expected) << c.source;
    // Entries recorded before the failure stay in the tree.
    EXPECT_NE(Item(u"\\A\\B"), nullptr);
    EXPECT_TRUE(Item(u"\\A\\1")->ExistsIn(c.source));
    EXPECT_NE(FileCountText().find("Failed to call HVOFindFirstFile (direction: " + std::to_string(c.source) +
                                   ") (err: 59) <C:\\Sync\\A\\B\\C\\*.*> \r\n"),
              std::string::npos);
  }
}

TEST_F(LocalListingTest, AFailureThreeLevelsDownWhileClosingKeepsTheCounts) {
  ThreeLevels();
  plat::AddFileFault({.path_contains = u"\\A\\B\\C\\*", .operations = plat::fop::kFind, .error = 59});
  // The manager closes just as the third level is opened.
  plat::SetDebugOutputHookForTesting([&](std::u16string_view line) {
    if (line.find(u"Try to iterate at <C:\\Sync\\A\\B\\C\\*.*>") != std::u16string_view::npos) mgr->Close();
  });
  const int n = ListRoot();
  plat::SetDebugOutputHookForTesting({});
  // Never a failure code: the count of what was taken before the close,
  // at least \A, \A\B and \A\B\C (the files may come before or after the
  // folders in the listing order).
  EXPECT_GE(n, 3);
  EXPECT_EQ(n, CountItems(mgr->Root()));
  EXPECT_EQ(Item(u"\\A\\B\\C\\4"), nullptr);
}

TEST_F(LocalListingTest, TheSyncRootItselfUnlistableFailsAtOnce) {
  File(u"\\a.txt");
  for (uint32_t code : {59u, 5u, 3u}) {
    plat::ClearFileFaults();
    plat::AddFileFault({.path_contains = u"C:\\Sync\\*", .operations = plat::fop::kFind, .error = code});
    EXPECT_EQ(ListRoot(), -1) << code;
    EXPECT_EQ(mgr->Root()->ChildCount(), 0u);
  }
  // The same codes below the root: 5 and 3 are an empty folder, 59 a failure.
  plat::ClearFileFaults();
  Dir(u"\\A");
  CMergeDir* a = mgr->Root()->AddSubDir(u"A", 0, kLocal, u"");
  plat::AddFileFault({.path_contains = u"\\A\\*", .operations = plat::fop::kFind, .error = 5});
  EXPECT_EQ(mgr->_LoadSubFileList(a, L(u"\\A"), kLocal, 0, 0, 1, 0), 0);
  // Closing: the root's failure is no error, the count (0) comes back.
  plat::ClearFileFaults();
  plat::AddFileFault({.path_contains = u"C:\\Sync\\*", .operations = plat::fop::kFind, .error = 59});
  mgr->Close();
  EXPECT_EQ(ListRoot(), 0);
}

TEST_F(LocalListingTest, ACancelledListingGivesMinusThreeAndAddsNothingAbove) {
  ThreeLevels();
  plat::AddFileFault({.path_contains = u"\\A\\B\\*", .operations = plat::fop::kFind, .error = 1223});
  CMergeDir* b = mgr->Root()->AddSubDir(u"A", 0, kLocal, u"")->AddSubDir(u"B", 0, kLocal, u"");
  EXPECT_EQ(mgr->_LoadSubFileList(b, L(u"\\A\\B"), kLocal, 0, 0, 1, 0), -3);
  mgr->Root()->ClearChildren();
  EXPECT_EQ(ListRoot(), 4);  // \A, its two files, \A\B; nothing of \A\B's cancelled listing
}

TEST_F(LocalListingTest, AClosedManagerListsNothing) {
  ThreeLevels();
  mgr->Close();
  EXPECT_EQ(ListRoot(), 0);
  EXPECT_EQ(mgr->Root()->ChildCount(), 0u);
}

TEST_F(LocalListingTest, TheFileListLabelFollowsTheSetting) {
  struct {
    std::optional<uint32_t> value;
    const char16_t* label;
  } cases[] = {{std::nullopt, u"[New File List API]"}, {0u, u"[New File List API]"},
               {1u, u"[Old File List API]"}, {7u, u"[Old File List API]"}};
  for (auto& c : cases) {
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"FileListFlag",
                                   c.value.value_or(0), 0, !c.value, plat::reg::kAllAccess));
    mgr->m_strFileListLabel = u"stale";
    mgr->ReadFileListFlag();
    EXPECT_EQ(mgr->m_strFileListLabel, c.label) << c.value.value_or(99);
  }
}

// The two top levels of the root: every entry of a top folder the tree holds
// gets its local identity record; desktop.ini, the top folders themselves,
// items gone from the disk and folders the tree lacks are left alone.
TEST_F(LocalListingTest, TheRootsTopTwoLevelsGetTheirLocalIdentity) {
  Dir(u"\\Top");
  Dir(u"\\Top\\Sub");
  File(u"\\Top\\a.txt");
  File(u"\\Top\\desktop.ini");
  Dir(u"\\Other");
  File(u"\\Other\\x.txt");
  CMergeDir* top = mgr->Root()->AddSubDir(u"Top", 0, kLocal, u"");
  top->AddSubDir(u"Sub", 0, kLocal, u"");
  top->AddSubFile(u"a.txt", 1, 0, kLocal, u"", 0);
  top->AddSubFile(u"desktop.ini", 1, 0, kLocal, u"", 0);
  top->AddSubFile(u"gone.txt", 1, 0, kLocal, u"", 0);
  auto hasRecord = [](CMergeBase* item) {
    return item->VisitFileExtraInfo(CMergeBase::kSideLocal, [](const FILE_EXTRA_INFO_EX* r) { return !!r; });
  };
  for (const char16_t* p : {u"\\Top", u"\\Top\\Sub", u"\\Top\\a.txt", u"\\Top\\desktop.ini", u"\\Top\\gone.txt"})
    ASSERT_FALSE(hasRecord(Item(p))) << WideToUtf8(p);
  mgr->RefreshRootSpecialFolders();
  struct {
    const char16_t* path;
    bool record;
  } cases[] = {{u"\\Top\\Sub", true},          {u"\\Top\\a.txt", true}, {u"\\Top\\desktop.ini", false},
               {u"\\Top\\gone.txt", false},    {u"\\Top", false}};
  for (auto& c : cases) EXPECT_EQ(hasRecord(Item(c.path)), c.record) << WideToUtf8(c.path);
  EXPECT_EQ(mgr->Root()->FindSubDir(u"Other"), nullptr);  // nothing is added to the tree
  // A root that cannot be listed refreshes nothing and does not fail.
  mgr->Root()->ClearChildren();
  plat::AddFileFault({.path_contains = u"C:\\Sync\\*", .operations = plat::fop::kFind, .error = 5});
  mgr->RefreshRootSpecialFolders();
  EXPECT_EQ(mgr->Root()->ChildCount(), 0u);
}

// A reader beside the listing: while the sync thread lists a tree that
// another thread keeps changing on disk, a reader walks the tree under the
// shared lock and checks every link. Seeded (QBX_STRESS_SEED repeats a
// run), bounded by a round count and a deadline.
TEST_F(LocalListingTest, AReaderBesideTheListingSeesAConsistentTree) {
  const char* fixed = std::getenv("QBX_STRESS_SEED");
  const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("QBX_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const char16_t* folders[] = {u"\\A", u"\\A\\B", u"\\A\\B\\C", u"\\D"};
  for (const char16_t* f : folders) Dir(f);
  for (int i = 0; i < 40; ++i) File(std::u16string(folders[rng() % 4]) + u"\\f" + Utf8ToWide(std::to_string(i)));

  std::atomic<bool> stop{false}, still{false};
  std::atomic<int> walks{0}, broken{0};
  CMergeRootDir* root = mgr->Root();
  std::thread reader([&] {
    std::function<void(const CMergeDir*)> walk = [&](const CMergeDir* dir) {
      dir->ForEachChild([&](CMergeBase* c) {
        if (c->GetParent() != dir || c->GetName().empty() || c->GetName().find(u'\\') != std::u16string::npos)
          broken.fetch_add(1);
        if (c->IsDir()) walk(static_cast<CMergeDir*>(c));
      });
    };
    while (!stop.load()) {
      std::shared_lock<std::shared_mutex> tree(root->TreeLock());
      walk(root);
      walks.fetch_add(1);
    }
  });
  std::thread changer([&, s = seed + 1] {
    std::mt19937 r(s);
    for (int n = 0; !still.load(); ++n) {
      const std::u16string f = L(std::u16string(folders[r() % 4]) + u"\\c" + Utf8ToWide(std::to_string(r() % 30)));
      if (r() % 2)
        synctest::Put(f, std::string(r() % 64, 'c'));
      else
        plat::DeleteFile(f);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  for (; rounds < 60 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      root->ClearChildren();
    }
    const int n = ListRoot();
    EXPECT_GE(n, 44) << "round " << rounds;  // the 4 folders and 40 files never change
    if (n < 0) break;
  }
  still = true;
  changer.join();
  // One walk at least after the last listing.
  const int seen = walks.load();
  while (walks.load() == seen) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(rounds, 0);

  // With the disk still, a fresh listing holds exactly what the disk holds.
  {
    std::unique_lock<std::shared_mutex> tree(root->TreeLock());
    root->ClearChildren();
  }
  int onDisk = 0;
  for (auto it = fs::recursive_directory_iterator(plat::HostPathOf(kRoot)); it != fs::recursive_directory_iterator();
       ++it)
    ++onDisk;
  EXPECT_EQ(ListRoot(), onDisk);
  EXPECT_EQ(CountItems(root), onDisk);
}

// The resync form against the placeholder provider: the failure mark of the
// listed folder and of every local file is cleared, extra information is
// stored on every entry.
class ResyncListingTest : public LocalListingTest {
 protected:
  static constexpr char16_t kLibrary[] = u"C:\\QbxTest\\QBXSyncHybrid.dll";
  void SetUp() override {
    LocalListingTest::SetUp();
    ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxTest"));
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(kLibrary));
    hybrid = std::make_unique<HybridModule>(kLibrary);
    ASSERT_TRUE(hybrid->IsLoaded());
    module = plat::LoadModule(kLibrary);
    isFailed = reinterpret_cast<bool (*)(const char16_t*)>(plat::GetProcedure(module, "IsFailedItem"));
    ASSERT_NE(isFailed, nullptr);
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot, hybrid.get());
  }
  void TearDown() override {
    mgr->m_pMergeRoot.reset();
    if (module) plat::FreeModule(module);
    hybrid.reset();
    LocalListingTest::TearDown();
  }
  // The items whose failure mark went since the last call, each followed by
  // "|"; every item that exists is marked again.
  std::u16string Cleared() {
    std::u16string out;
    for (const char16_t* rel : {u"", u"\\A", u"\\A\\1", u"\\top.txt"}) {
      std::u16string p = L(rel);
      if (marked.count(p) && !isFailed(p.c_str())) out += p + u"|";
      if (plat::GetFileAttributes(p) != plat::kInvalidFileAttributes) {
        hybrid->SetItemSyncFailed(p);
        if (isFailed(p.c_str())) marked.insert(p);
      }
    }
    return out;
  }
  std::unique_ptr<HybridModule> hybrid;
  plat::ModuleHandle module = nullptr;
  bool (*isFailed)(const char16_t*) = nullptr;
  std::set<std::u16string> marked;
};

TEST_F(ResyncListingTest, TheFailureMarksOfTheFolderAndItsFilesAreCleared) {
  Dir(u"\\A");
  File(u"\\A\\1");
  File(u"\\top.txt");
  Cleared();
  EXPECT_EQ(mgr->_LoadSubFileList(mgr->Root(), kRoot, kLocal, 0, 0, 1, 0, 1), 3);
  const std::u16string cleared = Cleared();
  for (const char16_t* p : {u"C:\\Sync|", u"C:\\Sync\\A|", u"C:\\Sync\\A\\1|", u"C:\\Sync\\top.txt|"})
    EXPECT_NE(cleared.find(p), std::u16string::npos) << WideToUtf8(p) << " in " << WideToUtf8(cleared);
  // Every local entry got a record (the empty one of a local listing).
  for (const char16_t* p : {u"\\A", u"\\A\\1", u"\\top.txt"}) {
    bool has = Item(p)->VisitFileExtraInfo(CMergeBase::kSideLocal, [](const FILE_EXTRA_INFO_EX* r) { return !!r; });
    EXPECT_TRUE(has) << WideToUtf8(p);
  }
  // The common form asks the provider nothing.
  mgr->Root()->ClearChildren();
  EXPECT_EQ(ListRoot(), 3);
  EXPECT_EQ(Cleared(), u"");
  // A folder that cannot be opened still has its mark cleared; a cancelled one not.
  plat::AddFileFault({.path_contains = u"\\A\\*", .operations = plat::fop::kFind, .error = 5});
  CMergeDir* a = mgr->Root()->FindSubDir(u"A");
  EXPECT_EQ(mgr->_LoadSubFileList(a, L(u"\\A"), kLocal, 0, 0, 1, 0, 0), 0);
  EXPECT_EQ(Cleared(), u"C:\\Sync\\A|");
  plat::ClearFileFaults();
  plat::AddFileFault({.path_contains = u"\\A\\*", .operations = plat::fop::kFind, .error = 1223});
  EXPECT_EQ(mgr->_LoadSubFileList(a, L(u"\\A"), kLocal, 0, 0, 1, 0, 0), -3);
  EXPECT_EQ(Cleared(), u"");
}

}  // namespace
