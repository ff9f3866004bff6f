// Loading the merge tree from the database log: the drop rules with their
// counters and record lines, the failure list as a set of folders, the
// retry from an empty tree, overlong names and their account flag, the
// selective load's server side, closing mid-pass and unreadable databases.
// Every database is a real one written through the facade, which keeps
// its paths lower-cased.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "loaders_support.h"
#include "plat/path.h"
#include "plat/sysinfo_testing.h"
#include "plat/wcase.h"
#include "testing/machine_fixture.h"

using namespace loadtest;

namespace {

constexpr char16_t kP[] = u"\\. Personal_Root";

std::u16string P(const std::u16string& rest) { return std::u16string(kP) + rest; }

// The item's file on the disk below the sync root.
void OnDisk(const std::u16string& relative) {
  const std::filesystem::path host = plat::HostPathOf(std::u16string(kRoot) + relative);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << "x";
}

class LoadDbTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    Select(kP, u"root");
  }
  void TearDown() override {
    plat::SetDebugOutputHookForTesting({});
    LoaderTest::TearDown();
  }
  void SetDel260(uint32_t v) {
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"Del260PathRecord", v, 0,
                                   false, plat::reg::kAllAccess));
  }
};

TEST_F(LoadDbTest, AnEmptyDatabaseLoadsNothingAndClearsTheLongNameFlag) {
  EXPECT_EQ(GetDel260PathRecord(), 1u);  // missing: still to be done
  uint32_t count = 77;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(mgr->Root()->ChildCount(), 0u);
  EXPECT_EQ(GetDel260PathRecord(), 0u);
  EXPECT_NE(FileCountText().find("[DBLoad]Succeed LoadDB Folder(0)File(0) Faild(0) \r\n"), std::string::npos);
}

TEST_F(LoadDbTest, EachDropRuleWithItsCounterAndTheRetryFromAnEmptyTree) {
  ASSERT_EQ(db.SetFailureLog(P(u"\\b").c_str()), 0);
  Row(kP, 1, 0, u"root");
  Row(P(u"\\a"), 1, 0, u"ka", 0, 0x1000000);
  Row(P(u"\\a\\f.txt"), 0, 1, u"kf", 5, 0x200000);
  Row(P(u"\\w.txt"), 0, 4, u"x");     // a one-character key is wrong data, before the pending test
  Row(P(u"\\p.txt"), 0, 4, u"kp");    // pending: dropped, not counted
  Row(P(u"\\b"), 1, 0, u"kb");        // listed, but state 0: kept
  Row(P(u"\\b\\x"), 0, 1, u"kbx");    // below a listed folder, on the disk: dropped
  OnDisk(P(u"\\b\\x"));
  Row(P(u"\\bc"), 1, 0, u"kbc");
  Row(P(u"\\bc\\x"), 0, 1, u"kbcx");  // \bc is not below \b: kept
  Row(P(u"\\gone\\f.txt"), 0, 1, u"kg");  // no parent: abnormal

  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_OK);
  EXPECT_EQ(count, 6u);  // the second pass read what the first one left

  struct Expect {
    std::u16string path;
    bool inTree, inDb;
  } cases[] = {
      {kP, true, true},           {P(u"\\a"), true, true},   {P(u"\\a\\f.txt"), true, true},
      {P(u"\\w.txt"), false, false}, {P(u"\\p.txt"), false, false}, {P(u"\\b"), true, true},
      {P(u"\\b\\x"), false, false},  {P(u"\\bc"), true, true},  {P(u"\\bc\\x"), true, true},
      {P(u"\\gone\\f.txt"), false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Item(c.path) != nullptr, c.inTree) << WideToUtf8(c.path);
    EXPECT_EQ(HasRow(c.path), c.inDb) << WideToUtf8(c.path);
  }
  auto* a = static_cast<CMergeDir*>(Item(P(u"\\a")));
  EXPECT_TRUE(a->IsChildListStale());
  auto* f = static_cast<CMergeFile*>(Item(P(u"\\a\\f.txt")));
  EXPECT_EQ(f->GetSize(CMergeBase::kSourceLog), 5);
  EXPECT_EQ(f->GetLogResourceKey(), u"kf");
  EXPECT_EQ(f->GetLogIconState(), 1);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetRawLogFlags(), 0x200000u);
  EXPECT_TRUE(f->ExistsIn(CMergeBase::kSourceLog));
  EXPECT_FALSE(f->ExistsIn(CMergeBase::kSourceServer));  // a full load takes no server side

  // The parent of the abnormal row is on the failure list for the next build.
  auto failures = FailureList();
  EXPECT_NE(std::find(failures.begin(), failures.end(), plat::ToLower(P(u"\\gone"))), failures.end());

  const std::string rec = FileCountText();
  EXPECT_EQ(CountOf(rec, "delete wrong dataB in DB,path:\\. personal_root\\w.txt,key:x \r\n"), 1);
  EXPECT_EQ(CountOf(rec, "delete pending data  in DB,path:\\. personal_root\\p.txt,key:kp \r\n"), 1);
  EXPECT_EQ(CountOf(rec, "delete abnormal data in DB,path:\\. personal_root\\gone\\f.txt,key:kg \r\n"), 1);
  EXPECT_EQ(CountOf(rec, "** Retry to get all of data from DB using _LoadAllLogListFromDB **\r\n"), 1);
  // First pass: 4 folders, 2 files, wrong and abnormal dropped; the retry meets nothing wrong.
  size_t first = rec.find("[DBLoad]Succeed LoadDB Folder(4)File(2) Faild(2) \r\n");
  size_t second = rec.find("[DBLoad]Succeed LoadDB Folder(4)File(2) Faild(0) \r\n");
  ASSERT_NE(first, std::string::npos) << rec;
  ASSERT_NE(second, std::string::npos) << rec;
  EXPECT_LT(first, second);
}

// A folder's nonzero state is the icon of a failure below it, which every
// folder above the failure carries. A folder on the failure list (its
// listing failed once) loses its own row, not those below it: it stays in
// the tree without a log side, and the rows below it are weighed each on
// its own. Dropped with its branch, the folder took every row below it
// along as rows without a parent. A failed item's row goes while the item
// is on the disk; gone from it (the user deleted or moved it, file or
// folder), its row stays: it holds the version last in sync, against which
// the server's copy is weighed (without it, a folder deleted here came back
// from the server).
TEST_F(LoadDbTest, AFolderOnTheFailureListGoesAloneAndTheRowsBelowItStay) {
  ASSERT_EQ(db.SetFailureLog(kP), 0);
  Row(kP, 1, 1, u"root");
  Row(P(u"\\d"), 1, 1, u"kd");
  Row(P(u"\\d\\ok.txt"), 0, 0, u"kok");
  Row(P(u"\\d\\bad.txt"), 0, 1, u"kbad");  // a file that failed: weighed again without its row
  OnDisk(P(u"\\d\\bad.txt"));
  Row(P(u"\\d\\gone.txt"), 0, 1, u"kgone");  // failed, then gone from the disk: its row stays
  Row(P(u"\\top.txt"), 0, 0, u"ktop");
  Row(P(u"\\away"), 1, 1, u"kaway");  // a folder that failed below, then gone from the disk
  Row(P(u"\\away\\in.txt"), 0, 0, u"kin");
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, true), BUILD_OK);
  EXPECT_EQ(count, 8u);
  struct Expect {
    std::u16string path;
    bool inTree, inDb;
  } cases[] = {{kP, true, false},
               {P(u"\\d"), true, false},
               {P(u"\\d\\ok.txt"), true, true},
               {P(u"\\d\\bad.txt"), false, false},
               {P(u"\\d\\gone.txt"), true, true},
               {P(u"\\top.txt"), true, true},
               {P(u"\\away"), true, true},
               {P(u"\\away\\in.txt"), true, true}};
  for (auto& c : cases) {
    EXPECT_EQ(Item(c.path) != nullptr, c.inTree) << WideToUtf8(c.path);
    EXPECT_EQ(HasRow(c.path), c.inDb) << WideToUtf8(c.path);
  }
  for (const std::u16string& folder : {std::u16string(kP), P(u"\\d")}) {
    CMergeBase* dir = Item(folder);
    ASSERT_NE(dir, nullptr);
    EXPECT_FALSE(dir->ExistsIn(CMergeBase::kSourceLog)) << WideToUtf8(folder);
    EXPECT_FALSE(dir->ExistsIn(CMergeBase::kSourceServer)) << WideToUtf8(folder);
  }
  // Kept, the folder gone here goes from the server as well (its server
  // side taken from the row, as a selective build takes it).
  auto* away = static_cast<CMergeDir*>(Item(P(u"\\away")));
  EXPECT_TRUE(away->ExistsIn(CMergeBase::kSourceLog));
  FILE_SYNC state = FILE_SYNC_UNDETERMINED;
  SCHEDULE schedule = SCHEDULE_NO;
  mgr->DetermineDirSyncJob(away, state, schedule);
  EXPECT_EQ(schedule, SCHEDULE_DEL_SERVER);
  auto* ok = Item(P(u"\\d\\ok.txt"));
  EXPECT_TRUE(ok->ExistsIn(CMergeBase::kSourceLog));
  EXPECT_EQ(ok->GetLogResourceKey(), u"kok");
  const std::string rec = FileCountText();
  EXPECT_EQ(CountOf(rec, "delete abnormal data"), 0) << rec;
  EXPECT_EQ(CountOf(rec, "** Retry to get all of data"), 0) << rec;
}

// The tree is built again from the same rows after a first pass (the full
// build after a selective one that failed, a retry, the next rebuild): the
// folders whose rows the first pass let go stand again without a log side,
// and every row below them is loaded into them as the first pass loaded it.
// Taken for rows without a parent, they went: a file the user had moved away
// (its row the version last in sync) came back from the server as new, and
// with the personal root on the list, every row of the branch went.
TEST_F(LoadDbTest, ALaterPassKeepsTheRowsBelowTheFoldersTheFirstLetGo) {
  ASSERT_EQ(db.SetFailureLog(kP), 0);
  Row(kP, 1, 1, u"root");
  Row(P(u"\\d"), 1, 1, u"kd");
  OnDisk(P(u"\\d\\ok.txt"));
  Row(P(u"\\d\\ok.txt"), 0, 0, u"kok");
  Row(P(u"\\d\\moved.txt"), 0, 0, u"kmoved");  // moved away here, not yet told
  Row(P(u"\\d\\s"), 1, 1, u"ks");              // failed below, on the disk
  std::filesystem::create_directories(plat::HostPathOf(std::u16string(kRoot) + P(u"\\d\\s")));
  Row(P(u"\\d\\s\\x.txt"), 0, 0, u"kx");
  Row(P(u"\\top.txt"), 0, 0, u"ktop");
  for (bool selective : {true, false, false}) {
    mgr->Root()->ClearChildren();
    uint32_t count = 0;
    ASSERT_EQ(mgr->_LoadingLogFromDB(count, selective), BUILD_OK) << selective;
    struct Expect {
      std::u16string path;
      bool inDb;
    } cases[] = {{kP, false},
                 {P(u"\\d"), false},
                 {P(u"\\d\\ok.txt"), true},
                 {P(u"\\d\\moved.txt"), true},
                 {P(u"\\d\\s"), false},
                 {P(u"\\d\\s\\x.txt"), true},
                 {P(u"\\top.txt"), true}};
    for (auto& c : cases) {
      CMergeBase* item = Item(plat::ToLower(c.path));
      ASSERT_NE(item, nullptr) << WideToUtf8(c.path) << " selective " << selective;
      EXPECT_EQ(HasRow(c.path), c.inDb) << WideToUtf8(c.path) << " selective " << selective;
      EXPECT_EQ(item->ExistsIn(CMergeBase::kSourceLog), c.inDb) << WideToUtf8(c.path);
    }
    EXPECT_EQ(Item(plat::ToLower(P(u"\\d\\moved.txt")))->GetLogResourceKey(), u"kmoved");
  }
  const std::string rec = FileCountText();
  EXPECT_EQ(CountOf(rec, "delete abnormal data"), 0) << rec;
}

TEST_F(LoadDbTest, TheFailureListCoversAFolderAndWhatLiesBelowItOnly) {
  std::set<std::u16string> listed = {P(u"\\A\\B"), P(u"\\Z")};
  struct {
    std::u16string path;
    bool in;
  } cases[] = {
      {P(u"\\A\\B"), true},        {P(u"\\A\\B\\x"), true}, {P(u"\\A\\B\\x\\y\\z"), true},
      {P(u"\\A\\BC\\x"), false},   {P(u"\\A\\BC"), false},  {P(u"\\A"), false},
      {P(u"\\a\\b\\x"), false},    // the set is ordered case-sensitively
      {P(u"\\Zed"), false},        {P(u"\\Z\\"), true},
  };
  for (auto& c : cases) EXPECT_EQ(mgr->_IsInUnsucceededList(listed, c.path), c.in) << WideToUtf8(c.path);
  EXPECT_FALSE(mgr->_IsInUnsucceededList({}, P(u"\\A\\B")));
}

TEST_F(LoadDbTest, OverlongNamesGoWhileTheAccountFlagIsSet) {
  // file_name = C:\Sync + relative path; make it 257 and 258 characters long.
  const std::u16string prefix = std::u16string(kRoot) + P(u"\\");
  auto named = [&](size_t total, char16_t c) { return P(u"\\" + std::u16string(total - prefix.size(), c)); };
  const std::u16string n257 = named(257, u'a'), n258 = named(258, u'b');
  ASSERT_EQ((std::u16string(kRoot) + n258).size(), 258u);
  Row(kP, 1, 0, u"root");
  Row(n257, 0, 0, u"k257");
  Row(n258, 0, 0, u"k258");

  // A selective load that meets one asks for a full build; the flag stays set.
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, true), BUILD_NEED_FULL);
  EXPECT_NE(FileCountText().find("260 path fix,Turn to Full Check.\r\n"), std::string::npos);
  EXPECT_FALSE(HasRow(n258));
  EXPECT_TRUE(HasRow(n257));

  // A full load goes on: the flag goes to 0 after the complete pass.
  Row(n258, 0, 0, u"k258");
  mgr->Root()->ClearChildren();
  SetDel260(1);
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_OK);
  EXPECT_NE(Item(n257), nullptr);
  EXPECT_EQ(Item(n258), nullptr);
  EXPECT_FALSE(HasRow(n258));
  EXPECT_EQ(GetDel260PathRecord(), 0u);

  // Cleared: later passes keep such rows, and a selective load goes on.
  Row(n258, 0, 0, u"k258");
  mgr->Root()->ClearChildren();
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, true), BUILD_OK);
  EXPECT_NE(Item(n258), nullptr);
  EXPECT_TRUE(HasRow(n258));
}

TEST_F(LoadDbTest, ASelectiveLoadTakesTheServerSideFromTheSameRow) {
  Row(kP, 1, 0, u"root", 0, 0, 1000);
  Row(P(u"\\d"), 1, 3, u"kd", 0, 0, 2000);
  Row(P(u"\\d\\f"), 0, 0, u"kf", 42, 0x100000, 3000);
  uint32_t count = 0;
  ASSERT_EQ(mgr->_LoadingLogFromDB(count, true), BUILD_OK);
  EXPECT_EQ(count, 3u);
  for (const std::u16string& path : {std::u16string(kP), P(u"\\d"), P(u"\\d\\f")}) {
    CMergeBase* item = Item(path);
    ASSERT_NE(item, nullptr) << WideToUtf8(path);
    EXPECT_TRUE(item->ExistsIn(CMergeBase::kSourceLog));
    EXPECT_TRUE(item->ExistsIn(CMergeBase::kSourceServer));
    EXPECT_FALSE(item->ExistsIn(CMergeBase::kSourceLocal));
    EXPECT_EQ(item->GetSourceStamp(CMergeBase::kSourceLog), item->GetSourceStamp(CMergeBase::kSourceServer));
    EXPECT_EQ(item->GetServerResourceKey(), item->GetLogResourceKey());
  }
  auto* f = static_cast<CMergeFile*>(Item(P(u"\\d\\f")));
  EXPECT_EQ(f->GetSize(CMergeBase::kSourceServer), 42);
  EXPECT_EQ(f->GetServerFlags(), 0x100000u);
  EXPECT_EQ(Item(P(u"\\d"))->GetLogIconState(), 3);
}

TEST_F(LoadDbTest, AParentThatIsAFileIsAMissingParent) {
  Row(kP, 1, 0, u"root");
  Row(P(u"\\f"), 0, 0, u"kf");
  Row(P(u"\\f\\x"), 0, 0, u"kx");  // its parent path names the file
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_OK);
  EXPECT_NE(Item(P(u"\\f")), nullptr);
  EXPECT_FALSE(HasRow(P(u"\\f\\x")));
  auto failures = FailureList();
  EXPECT_NE(std::find(failures.begin(), failures.end(), plat::ToLower(P(u"\\f"))), failures.end());
}

TEST_F(LoadDbTest, ClosingMidPassCommitsTheDeletionsAndKeepsTheFlag) {
  SetDel260(1);
  Row(kP, 1, 0, u"root");
  Row(P(u"\\0bad"), 0, 0, u"x");  // dropped before the close
  Row(P(u"\\a"), 1, 0, u"ka");    // its insertion closes the manager
  Row(P(u"\\b"), 1, 0, u"kb");
  Row(P(u"\\c"), 0, 0, u"kc");
  // The first statistics update of the personal root's own counters is the
  // insertion of its first child.
  bool closed = false;
  plat::SetDebugOutputHookForTesting([&](std::u16string_view line) {
    if (!closed && line.find(u"update statistics <\\. personal_root>") != std::u16string_view::npos) {
      closed = true;
      mgr->Close();
    }
  });
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_CLOSING);
  plat::SetDebugOutputHookForTesting({});
  ASSERT_TRUE(closed);
  EXPECT_EQ(count, 5u);
  EXPECT_NE(Item(P(u"\\a")), nullptr);
  EXPECT_EQ(Item(P(u"\\b")), nullptr);
  EXPECT_EQ(Item(P(u"\\c")), nullptr);
  EXPECT_FALSE(HasRow(P(u"\\0bad")));  // the transaction was committed
  EXPECT_TRUE(HasRow(P(u"\\b")));
  EXPECT_EQ(GetDel260PathRecord(), 1u);
}

// Rows come ordered by file_name, so the rows of a folder can follow those
// of folders whose names it begins with (\d1, \d10, then \d1's files):
// each row lands in its own parent all the same.
TEST_F(LoadDbTest, TheRowsOfManyFoldersEachLandInTheirOwnFolder) {
  Row(kP, 1, 0, u"root");
  const std::u16string folders[] = {u"\\d1", u"\\d10", u"\\d1\\s", u"\\d2", u"\\d10\\s"};
  for (const auto& f : folders) Row(P(f), 1, 0, u"k" + f);
  std::vector<std::pair<std::u16string, std::u16string>> files;  // path, parent
  for (const auto& f : folders)
    for (const char16_t* n : {u"\\a", u"\\b.txt", u"\\z"}) {
      files.emplace_back(P(f + n), P(f));
      Row(P(f + n), 0, 0, u"k" + f + n);
    }
  files.emplace_back(P(u"\\top"), kP);
  Row(P(u"\\top"), 0, 0, u"k\\top");
  uint32_t count = 0;
  ASSERT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_OK);
  EXPECT_EQ(count, 1u + 5u + 16u);
  for (const auto& [path, parent] : files) {
    CMergeBase* item = Item(plat::ToLower(path));
    ASSERT_NE(item, nullptr) << WideToUtf8(path);
    EXPECT_EQ(item->GetParent(), Item(plat::ToLower(parent))) << WideToUtf8(path);
    EXPECT_EQ(item->GetLogResourceKey().substr(1), path.substr(std::u16string(kP).size())) << WideToUtf8(path);
  }
  EXPECT_EQ(CountOf(FileCountText(), "delete abnormal data"), 0);
}

// Another thread that changes the tree between two rows (here: replaces
// folders under the tree lock, keeping the old ones alive apart) is seen:
// the rows after a replacement go into the folder now in the tree, never
// into one taken out of it. Seeded, a few milliseconds a seed.
TEST_F(LoadDbTest, FoldersReplacedByAnotherThreadMidPassTakeTheRowsThatFollow) {
  constexpr int kFolders = 6, kFiles = 300;
  Row(kP, 1, 0, u"root");
  for (int d = 0; d < kFolders; ++d) Row(P(u"\\d" + Utf8ToWide(std::to_string(d))), 1, 0, u"kd");
  for (int f = 0; f < kFolders * kFiles; ++f)
    Row(P(u"\\d" + Utf8ToWide(std::to_string(f % kFolders) + "\\f" + std::to_string(f))), 0, 0, u"kf");
  size_t replaced = 0;
  for (uint32_t seed : {11u, 12u, 13u}) {
    mgr->Root()->ClearChildren();
    CMergeDir* personal = mgr->Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
    for (int d = 0; d < kFolders; ++d)
      personal->AddSubDir(u"d" + Utf8ToWide(std::to_string(d)), 0, CMergeBase::kSourceLog, u"kd");
    std::vector<std::pair<std::unique_ptr<CMergeBase>, size_t>> apart;  // each with its children when taken out
    std::atomic<bool> done{false};
    std::thread other([&] {
      std::mt19937 rng(seed);
      while (!done.load()) {
        {
          std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
          const std::u16string name = u"d" + Utf8ToWide(std::to_string(rng() % kFolders));
          if (CMergeBase* old = personal->DetachChild(name)) {
            apart.emplace_back(old, static_cast<CMergeDir*>(old)->ChildCount());
            personal->AddSubDir(name, 0, CMergeBase::kSourceLog, u"kd");
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
      }
    });
    uint32_t count = 0;
    const int result = mgr->_LoadingLogFromDB(count, false);
    done.store(true);
    other.join();
    EXPECT_EQ(result, BUILD_OK) << seed;
    EXPECT_EQ(count, static_cast<uint32_t>(1 + kFolders + kFolders * kFiles)) << seed;
    replaced += apart.size();
    for (const auto& [dir, children] : apart)
      EXPECT_EQ(static_cast<CMergeDir*>(dir.get())->ChildCount(), children) << seed << WideToUtf8(dir->GetName());
    EXPECT_EQ(CountOf(FileCountText(), "delete abnormal data"), 0) << seed;
  }
  EXPECT_GT(replaced, 0u);  // the other thread did run during the passes
}

TEST_F(LoadDbTest, AnUnreadableFailureListFailsBothPasses) {
  Row(kP, 1, 0, u"root");
  GlobalDBManager().Db()->runStatement("DROP TABLE tb_sync_failure_list;");
  std::set<std::u16string> failed;
  EXPECT_EQ(mgr->_LoadUnsucceededListFromDB(failed), BUILD_FAILURE_LIST);
  int32_t longPath = 0;
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadAllLogListFromDB(false, longPath, count), BUILD_FAILURE_LIST);
  EXPECT_EQ(mgr->Root()->ChildCount(), 0u);  // nothing loaded without the list
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_NEED_FULL);
  const std::string rec = FileCountText();
  EXPECT_NE(rec.find("** Failed to get all of data from DB**\r\n"), std::string::npos);
  mgr->Close();
  EXPECT_EQ(mgr->_LoadUnsucceededListFromDB(failed), BUILD_CLOSING);
}

TEST_F(LoadDbTest, ACorruptDatabaseFileGivesAFullBuild) {
  Row(kP, 1, 0, u"root");
  for (int i = 0; i < 200; ++i) Row(P(u"\\f" + Utf8ToWide(std::to_string(i))), 0, 0, u"key");
  db.CloseSyncLogMgr();
  std::filesystem::path file;
  for (auto& e : std::filesystem::recursive_directory_iterator(plat::testing::CurrentTestMachineRoot()))
    if (e.path().filename() == "PLVSyncLog_new.db") file = e.path();
  ASSERT_FALSE(file.empty());
  const auto size = std::filesystem::file_size(file);
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size / 3));
    std::string junk(static_cast<size_t>(size / 3), '\x5a');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::filesystem::resize_file(file, size / 2);
  db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db");
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadingLogFromDB(count, false), BUILD_NEED_FULL);
}

TEST_F(LoadDbTest, WithoutADatabaseThereIsNothingToLoad) {
  mgr->m_pSyncLogInfo = nullptr;
  int32_t longPath = 0;
  uint32_t count = 0;
  EXPECT_EQ(mgr->_LoadAllLogListFromDB(false, longPath, count), BUILD_OK);
  EXPECT_EQ(mgr->Root()->ChildCount(), 0u);
}

}  // namespace
