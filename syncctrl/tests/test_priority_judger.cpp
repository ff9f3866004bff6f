// The priority judger over a real sync database: recorded opens, the
// interval, the table cut back, the priority folders, the sync folder's own
// path as the marker, and calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PriorityJudger.h"
#include "SyncLogInfo.h"
#include "log_test_support.h"
#include "plat/time_testing.h"

namespace {

// Checks how recorded file opens turn into priority folders, over a real database and a clock that
// moves only when a test advances it. Each test installs its settings and opens the database
// through Open, then builds a judger on it. OnFileOpen adds rows to the table, and IsPriorityItem
// answers from a folder list that is rebuilt from those rows once the interval has passed. The
// clock therefore has to move between calls for either to take effect.
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Olbrix Drive";

struct JudgerTest : ::testing::Test {
  void Open(const std::map<std::string, std::u16string>& settings) {
    logtest::Install(settings);
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
  }
  int32_t Rows() {
    // Starts at -1 so that a failed count can't pass for an empty table.
    int32_t n = -1;
    EXPECT_EQ(db.GetOpenFileInfoCount(n), 0);
    return n;
  }
  std::vector<std::u16string> Recent(int n) {
    std::vector<std::u16string> out;
    db.GetRecentOpenFileInfo(n, out);
    return out;
  }
  CSyncLogInfo db;
  plat::ManualClock clock;
};

TEST_F(JudgerTest, WithoutSettingsEveryOpenIsDroppedAgain) {
  Open({});
  PriorityJudger judger(&db, kRoot);
  // Settings that are absent read as 0, and a limit of 0 rows keeps nothing.
  EXPECT_EQ(judger.MaxValidRecord(), 0);
  EXPECT_EQ(judger.ThreshHold(), 0);
  EXPECT_EQ(judger.ValidTimeInterVal(), 0);
  judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\a.txt");
  EXPECT_EQ(Rows(), 0);  // inserted, then every row up to it deleted
  EXPECT_FALSE(judger.IsPriorityItem(u"\\. personal_root\\a.txt"));
}

TEST_F(JudgerTest, PriorityFoldersAndTheInterval) {
  Open({{"PriorityJudger/MaxValidRecord", u"100"},
        {"PriorityJudger/ThreshHold", u"2"},
        {"PriorityJudger/ValidTimeInterVal", u"60"}});
  PriorityJudger judger(&db, kRoot);
  const std::u16string plans = std::u16string(kRoot) + u"\\. Personal_Root\\Plans\\";
  judger.OnFileOpen(plans + u"q1.docx");
  clock.AdvanceMs(60'000);
  judger.OnFileOpen(plans + u"q2.docx");  // 60 s after the first: not recorded
  EXPECT_EQ(Rows(), 1);
  clock.AdvanceMs(1'000);
  // The interval has to be exceeded, not just reached: with 60 s set, opens at 0, 61 and 122 s are
  // recorded and the one at 60 s is not, which makes three rows.
  judger.OnFileOpen(plans + u"q2.docx");
  clock.AdvanceMs(61'000);
  judger.OnFileOpen(plans + u"q3.docx");
  EXPECT_EQ(Rows(), 3);
  // Paths are stored in lower case and relative to the sync folder, which is why questions in
  // either case match below.
  EXPECT_EQ(Recent(1), std::vector<std::u16string>{u"\\. personal_root\\plans\\q3.docx"});

  // Moves past the interval so the next question rebuilds the list; the folder's three opens
  // exceed the threshold of 2.
  clock.AdvanceMs(61'000);
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. personal_root\\plans\\a.xlsx"));
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. Personal_Root\\PLANS\\b.txt"));
  EXPECT_FALSE(judger.IsPriorityItem(u"\\. personal_root\\plans\\sub\\b.txt"));  // only the folder itself
  EXPECT_FALSE(judger.IsPriorityItem(u"\\. personal_root\\plans"));

  // A second folder's opens join it at the next rebuild.
  const std::u16string other = std::u16string(kRoot) + u"\\. Personal_Root\\Other\\";
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceMs(61'000);
    judger.OnFileOpen(other + u"x.txt");
  }
  EXPECT_EQ(Rows(), 6);
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. personal_root\\other\\y"));
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. personal_root\\plans\\a.xlsx"));  // the newest rows: 3 and 3
}

TEST_F(JudgerTest, ListIsKeptWithinTheInterval) {
  Open({{"PriorityJudger/MaxValidRecord", u"100"},
        {"PriorityJudger/ThreshHold", u"0"},
        {"PriorityJudger/ValidTimeInterVal", u"60"}});
  PriorityJudger judger(&db, kRoot);
  // With a threshold of 0 a single open is enough. The list is built empty at 61 s and the file
  // opened then; at 121 s the old list still answers, and at 122 s the rebuild finds the open.
  clock.AdvanceMs(61'000);
  EXPECT_FALSE(judger.IsPriorityItem(u"\\. personal_root\\a\\f"));  // rebuilt: empty
  judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\A\\f");
  EXPECT_EQ(Rows(), 1);
  clock.AdvanceMs(60'000);
  EXPECT_FALSE(judger.IsPriorityItem(u"\\. personal_root\\a\\f"));  // 60 s: not rebuilt
  clock.AdvanceMs(1'000);
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. personal_root\\a\\f"));
}

TEST_F(JudgerTest, OpensOutsideTheSyncFolder) {
  Open({{"PriorityJudger/MaxValidRecord", u"100"}});
  struct Row {
    const char16_t* root;
    const char16_t* path;
    const char16_t* recorded;  // null: nothing
  } rows[] = {
      {kRoot, u"C:\\Users\\kim\\Documents\\. x\\a.txt", nullptr},
      {kRoot, u"C:\\Users\\kim\\Olbrix Drive", nullptr},
      {kRoot, u"C:\\USERS\\KIM\\OLBRIX DRIVE\\. Group_Root\\T\\b.txt", u"\\. group_root\\t\\b.txt"},
      {kRoot, u"D:\\Copy\\Olbrix Drive\\. personal_root\\c.txt", nullptr},  // the marker elsewhere in the path
      {u"C:\\Users\\kim\\OlbrixDrive", u"C:\\Users\\kim\\OlbrixDrive\\. Personal_Root\\d.txt",
       u"\\. personal_root\\d.txt"},
      {u"C:\\Users\\kim\\OlbrixDrive", u"C:\\Users\\kim\\OlbrixDrive2\\. Personal_Root\\e.txt", nullptr},
  };
  // The table is shared by all rows while each gets a judger for its own root, so counts are
  // compared with the one before. The clock moves 2 s each time, so an open is never dropped for
  // coming too soon. The last row checks that a sibling folder whose name merely begins with the
  // root's name is outside.
  for (const Row& r : rows) {
    PriorityJudger judger(&db, r.root);
    int32_t before = Rows();
    clock.AdvanceMs(2'000);
    judger.OnFileOpen(r.path);
    if (!r.recorded) {
      EXPECT_EQ(Rows(), before) << plat::Utf16To8(r.path);
    } else {
      EXPECT_EQ(Rows(), before + 1) << plat::Utf16To8(r.path);
      EXPECT_EQ(Recent(1), std::vector<std::u16string>{r.recorded});
    }
  }
}

TEST_F(JudgerTest, TableCutBackToTheNewestRows) {
  Open({{"PriorityJudger/MaxValidRecord", u"100"}});
  PriorityJudger judger(&db, kRoot);
  // The table may grow to twice the limit before it is cut: 200 rows stay after the 200th open,
  // and the 201st cuts them to the newest 100, f101 to f200.
  for (int i = 0; i < 201; ++i) {
    clock.AdvanceMs(1'000);
    judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\f" + plat::Utf8To16(std::to_string(i)));
    if (i == 199) {
      EXPECT_EQ(Rows(), 200);
    }
  }
  EXPECT_EQ(Rows(), 100);
  EXPECT_EQ(Recent(1), std::vector<std::u16string>{u"\\. personal_root\\f200"});
}

TEST_F(JudgerTest, FolderOfAPath) {
  struct Row {
    const char16_t* path;
    const char16_t* folder;
  } rows[] = {{u"\\a\\b\\c", u"\\a\\b"}, {u"\\a\\b\\", u"\\a"}, {u"\\a", u"\\"},
              {u"\\", u"\\"},        {u"name", u"name"},     {u"\\a\\b//", u"\\a"}};
  for (const Row& r : rows) EXPECT_EQ(PriorityJudger::FolderOf(r.path), r.folder) << plat::Utf16To8(r.path);
}

// Opens and priority questions from several threads at once (run under
// ThreadSanitizer too); every answer is one of a whole list.
TEST_F(JudgerTest, CalledFromSeveralThreads) {
  Open({{"PriorityJudger/MaxValidRecord", u"50"}, {"PriorityJudger/ThreshHold", u"1"}});
  PriorityJudger judger(&db, kRoot);
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0}, asks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop; ++i) {
        judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\d" + plat::Utf8To16(std::to_string(t)) +
                          u"\\f");
        ++opens;
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        // The answer is ignored because it depends on how the threads interleave; the final check
        // below is the one with a fixed result.
        judger.IsPriorityItem(u"\\. personal_root\\d0\\x");
        ++asks;
      }
    });
  // Without a moving clock the opens would all fall within the interval, and the recording and
  // rebuilding paths would hardly run against each other.
  std::thread ticker([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      clock.AdvanceMs(1'000);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the workers are joined, so it cuts short the ticker alone and the totals are
  // exact: 2 x 200 opens and 3 x 2,000 questions.
  stop = true;
  ticker.join();
  EXPECT_EQ(opens.load(), 400);
  EXPECT_EQ(asks.load(), 6000);
  // Whatever rows the race left, the two newest now belong to d0, and 2 exceeds the threshold of
  // 1. The last advance makes the question rebuild the list.
  clock.AdvanceMs(1'000);
  judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\d0\\f");
  clock.AdvanceMs(1'000);
  judger.OnFileOpen(std::u16string(kRoot) + u"\\. Personal_Root\\d0\\f");
  clock.AdvanceMs(1'000);
  EXPECT_TRUE(judger.IsPriorityItem(u"\\. personal_root\\d0\\x"));
}

}  // namespace
