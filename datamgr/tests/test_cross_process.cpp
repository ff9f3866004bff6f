// A second process reads icon indexes through the library's plain exports,
// loaded by the name the installation gives, while this process writes.
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "TestInstall.h"
#include "TextConvert.h"
#include "db_test_support.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the reader and gives its exit code and output.
std::pair<int, std::string> RunReader(const std::string& path, int reads) {
  fs::path helper = plat::testing::TestHelper("datamgr_helper_icon_reader");
  std::string cmd = "QUENBOX_MACHINE='" + plat::testing::CurrentTestMachineRoot().string() + "' '" + helper.string() +
                    "' u1 '" + path + "' " + std::to_string(reads);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class CrossProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
    ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
  }
  void TearDown() override { db.CloseSyncLogMgr(); }
  CSyncLogInfo db;
};

}  // namespace

TEST_F(CrossProcess, ReaderSeesEveryCommittedStateWhileTheWriterWrites) {
  const std::u16string file = std::u16string(kPersonal) + u"\\Report.docx";
  SYNC_LOG_INFO r = MakeRecord(file, 0, 1);
  ASSERT_EQ(db.SetSyncInfo(r), 0);
  auto one = RunReader("C:\\Sync\\. Personal_Root\\REPORT.docx", 1);
  ASSERT_EQ(one.first, 0) << one.second;
  EXPECT_NE(one.second.find("states=2 "), std::string::npos) << one.second;  // state 1

  auto reader = std::async(std::launch::async, [] { return RunReader("C:\\Sync\\. Personal_Root\\report.docx", 200); });
  // Alternate the state 1 <-> 2, half the writes inside transactions, until
  // the reader is done.
  int writes = 0;
  while (reader.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    bool tx = (writes % 2) == 0;
    if (tx) db.BeginSyncTransaction();
    ASSERT_EQ(db.SetIconIndex(file.c_str(), 0, 1 + (writes % 2)), 0);
    SYNC_LOG_INFO other = MakeRecord(std::u16string(kPersonal) + u"\\other" + std::u16string(1, u'a' + writes % 26), 0, 3);
    ASSERT_EQ(db.SetSyncInfo(other), 0);
    if (tx) db.EndSyncTransaction();
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a writer that also does other work
  }
  auto result = reader.get();
  EXPECT_EQ(result.first, 0) << result.second;
  EXPECT_NE(result.second.find("ok=200"), std::string::npos) << result.second;
  // Only states 1 and 2 (mask bits 1 and 2) were ever seen.
  EXPECT_TRUE(result.second.find("states=2 ") != std::string::npos ||
              result.second.find("states=4 ") != std::string::npos ||
              result.second.find("states=6 ") != std::string::npos)
      << result.second;
  EXPECT_GT(writes, 0);
}

TEST_F(CrossProcess, ReaderDoesNotWaitForAWritersLargeTransaction) {
  const std::u16string file = std::u16string(kPersonal) + u"\\Report.docx";
  SYNC_LOG_INFO r = MakeRecord(file, 0, 1);
  ASSERT_EQ(db.SetSyncInfo(r), 0);
  // A small page cache makes the writer spill its pages before the commit,
  // which in a rollback journal locks every reader out until then.
  GlobalDBManager().Db()->runStatement("PRAGMA cache_size=16;");
  db.BeginSyncTransaction();
  ASSERT_EQ(db.SetIconIndex(file.c_str(), 0, 2), 0);
  for (int i = 0; i < 10000; ++i) {
    SYNC_LOG_INFO row = MakeRecord(std::u16string(kGroup) + u"\\bulk\\row" + Utf8ToWide(std::to_string(i)), 0, 3);
    ASSERT_EQ(db.SetSyncInfo(row), 0);
  }
  // While the transaction is open the reader sees the committed state only,
  // and answers without waiting for the writer.
  auto reader = std::async(std::launch::async, [] { return RunReader("C:\\Sync\\. Personal_Root\\report.docx", 500); });
  bool done = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  db.EndSyncTransaction();
  ASSERT_TRUE(done) << "the reader waited for the writer's commit";
  auto during = reader.get();
  EXPECT_EQ(during.first, 0) << during.second;
  EXPECT_NE(during.second.find("ok=500 states=2 "), std::string::npos) << during.second;  // state 1 only
  auto after = RunReader("C:\\Sync\\. Personal_Root\\report.docx", 1);
  EXPECT_NE(after.second.find("states=4 "), std::string::npos) << after.second;  // state 2
}
