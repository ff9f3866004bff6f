// The logged-out change tracker over the platform's tracker on real folders:
// the read state's transitions, the changes of a real folder in the log
// record, a lost tracking, folders that cannot be opened, the shutdown's
// reset and subscribe, and the lexical relative paths and record texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "LogoutChangeTracker.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/changetrack.h"
#include "plat/collector.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kFolder[] = u"C:\\Users\\kim\\TEVRIN OLBRIX Drive";
constexpr char16_t kAccount[] = u"kim";

class LogoutChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install();
    host = plat::HostPathOf(kFolder);
    fs::create_directories(host / "docs");
    std::ofstream(host / "docs" / "a.txt") << "alpha";
  }
  void TearDown() override { ResetLogManagerForTest(); }
  static void SetState(uint32_t value) {
    WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kAccount), u"LogoutChangeReadFlag", value,
                       kRegistryPersistent, false, plat::reg::kAllAccess);
  }
  static void ClearState() {
    WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kAccount), u"LogoutChangeReadFlag", 0,
                       kRegistryPersistent, true, plat::reg::kAllAccess);
  }
  static std::string Log() { return logtest::AllLogText(logtest::LogFolderOf(u"")); }
  // The tracker armed as the shutdown leaves it.
  void Arm() {
    LogoutChangeTracker t(kFolder, kAccount);
    t.ResetTrackingChanges();
    t.SubscribeTrackingChanges();
  }
  std::vector<LogoutChange> Read() { return LogoutChangeTracker(kFolder, kAccount).ReadChanges(); }
  fs::path host;
};

TEST_F(LogoutChanges, ReadStateTransitions) {
  struct Case {
    const char* name;
    bool missing;
    uint32_t before;
    bool reads;
    uint32_t after;
    const char* label;  // the abnormal status reported, or null
  };
  const Case cases[] = {
      {"first read", true, 0, true, 1, nullptr},
      {"out of a read", false, 1, true, 1, nullptr},
      {"after a reset", false, 2, true, 1, nullptr},
      {"a read never ended", false, 0, false, 2, "Into"},
      {"a read after a reset never ended", false, 3, false, 3, "IntoAfterReset"},
      {"a value never written", false, 7, false, 7, "UnKnow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm();
    std::ofstream(host / "new.txt") << "n";  // made while logged out
    if (c.missing)
      ClearState();
    else
      SetState(c.before);
    logtest::RecordingCollector collector;
    const std::vector<LogoutChange> changes = Read();
    plat::collector::Flush(10000);
    EXPECT_EQ(LogoutChangeTracker::ReadState(kAccount), c.after);
    bool sawNew = false;
    for (const LogoutChange& ch : changes) sawNew = sawNew || (ch.type == kChangeCreated && ch.path == u"new.txt");
    EXPECT_EQ(sawNew, c.reads);
    if (c.label) {
      EXPECT_TRUE(changes.empty());
      EXPECT_TRUE(collector.Has("LogoutChangeTracker: Read status is abnormal " + plat::Utf16To8(kFolder) +
                                " ReadStatus:  " + c.label));
    } else {
      EXPECT_TRUE(collector.Messages().empty()) << collector.Messages().front();
    }
    // After an unended read the tracker was reset: the next read (from 2)
    // finds nothing of what came before.
    if (c.before == kReadInto && !c.missing) {
      const std::vector<LogoutChange> next = Read();
      EXPECT_TRUE(next.empty());
      EXPECT_EQ(LogoutChangeTracker::ReadState(kAccount), 1u);
    }
    fs::remove(host / "new.txt");
  }
  // A new sync folder makes the next read proceed again.
  SetState(3);
  LogoutChangeTracker(u"C:\\Elsewhere", kAccount).SetReadStateOutOf();
  EXPECT_EQ(LogoutChangeTracker::ReadState(kAccount), 1u);
}

TEST_F(LogoutChanges, ARealFoldersChangesReachTheLogAsOneRecord) {
  Arm();
  EXPECT_NE(Log().find("LogoutChangeTracker: Succeed to subscribe tracking changes on folder " +
                       plat::Utf16To8(kFolder)),
            std::string::npos);
  fs::rename(host / "docs" / "a.txt", host / "docs" / "b.txt");  // also changes the folder's time
  fs::create_directories(host / "sub");
  std::ofstream(host / "c.txt") << "c";
  ClearState();
  const std::vector<LogoutChange> changes = Read();
  LogChangeList(changes);
  const std::string log = Log();
  // The folder's own contents change is dropped, the rest reported with
  // paths below the folder.
  EXPECT_NE(log.find("LogoutChangeTracker: \r\n"), std::string::npos);
  EXPECT_NE(log.find("docs\\b.txt was moved or renamed. Previous path: docs\\a.txt\r\n"), std::string::npos);
  EXPECT_NE(log.find("c.txt was created.\r\n"), std::string::npos);
  EXPECT_NE(log.find("sub was created.\r\n"), std::string::npos);
  EXPECT_EQ(log.find("docs has contents changed."), std::string::npos);
  EXPECT_NE(log.find("LogoutChangeTracker: ReadChanges on folder " + plat::Utf16To8(kFolder) + " costs "),
            std::string::npos);
  // Accepted: the next read has none; a file's contents change is reported.
  EXPECT_TRUE(Read().empty());
  std::ofstream(host / "c.txt", std::ios::app) << "more";
  const std::vector<LogoutChange> next = Read();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].type, kChangeContentsChanged);
  EXPECT_EQ(next[0].path, u"c.txt");
}

TEST_F(LogoutChanges, ALostTrackingIsAWarningAndResetsWithoutAccepting) {
  Arm();
  auto tracker = plat::changetrack::Tracker::Open(kFolder, kAccount);
  fs::resize_file(tracker->BaselinePath(), 10);  // cannot be trusted
  ClearState();
  const std::vector<LogoutChange> changes = Read();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, kChangeTrackingLost);
  const auto [text, level] = FormatChangeList(changes);
  EXPECT_EQ(text, u"LogoutChangeTracker: Too many changes or tracker buffer was reset.\r\n");
  EXPECT_EQ(level, LogLevelWarning);
  // Reset: the tree as it is now is the baseline, so nothing is reported.
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(LogoutChangeTracker::ReadState(kAccount), 1u);
}

TEST_F(LogoutChanges, FoldersThatCannotBeOpenedAreReportedNotLogged) {
  for (const std::u16string& folder : {std::u16string(), std::u16string(u"C:\\Users\\kim\\Gone")}) {
    SCOPED_TRACE(plat::Utf16To8(folder));
    ResetLogManagerForTest();
    logtest::RecordingCollector collector;
    ClearState();
    LogoutChangeTracker tracker(folder, kAccount);
    const std::vector<LogoutChange> changes = tracker.ReadChanges();
    LogChangeList(changes);
    tracker.ResetTrackingChanges();
    tracker.SubscribeTrackingChanges();
    plat::collector::Flush(10000);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(LogoutChangeTracker::ReadState(kAccount), 1u);
    const std::string f = plat::Utf16To8(folder);
    for (const char* op : {"read changes", "reset tracking changes", "subscribe tracking changes"})
      EXPECT_TRUE(collector.Has(std::string("LogoutChangeTracker: Failed to ") + op + " on folder " + f +
                                " with error "))
          << op;
    const std::string log = Log();
    EXPECT_NE(log.find("costs "), std::string::npos);
    EXPECT_NE(log.find("LogoutChangeTracker: No changes.\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Succeed to subscribe"), std::string::npos);
    EXPECT_EQ(log.find("Failed to"), std::string::npos);  // the collector's alone
  }
}

TEST_F(LogoutChanges, AFailedAcceptDiscardsTheBatch) {
  if (::geteuid() == 0) GTEST_SKIP() << "needs a normal user (root writes into a read-only folder)";
  Arm();
  std::ofstream(host / "new.txt") << "n";
  auto tracker = plat::changetrack::Tracker::Open(kFolder, kAccount);
  const fs::path folder = tracker->BaselinePath().parent_path();
  ::chmod(folder.c_str(), 0500);
  ClearState();
  logtest::RecordingCollector collector;
  EXPECT_TRUE(Read().empty());
  ::chmod(folder.c_str(), 0700);
  plat::collector::Flush(10000);
  EXPECT_TRUE(collector.Has("LogoutChangeTracker: Failed to read changes on folder "));
  // Not accepted: the change is there at the next read.
  ASSERT_EQ(Read().size(), 1u);
}

TEST(LogoutChangeTexts, RelativeToFolder) {
  struct Case {
    const char16_t* folder;
    const char16_t* path;
    const char16_t* expect;
  };
  const Case cases[] = {
      {u"C:\\Sync", u"C:\\Sync\\a\\b.txt", u"a\\b.txt"},
      {u"C:\\Sync", u"C:/Sync//a///b.txt", u"a\\b.txt"},   // either separator, runs count once
      {u"C:\\Sync", u"C:\\Sync", u"C:\\Sync"},             // the folder itself: kept whole
      {u"C:\\Sync", u"", u""},
      {u"", u"C:\\Sync\\a", u"C:\\Sync\\a"},
      {u"C:\\Sync", u"C:\\Sync\\", u"."},                  // a trailing separator
      {u"C:\\Sync\\", u"C:\\Sync\\a", u"a"},
      {u"C:\\Sync\\", u"C:\\Sync", u"."},
      {u"C:\\Sync", u"c:\\sync\\a", u""},                  // root names compare case-sensitively
      {u"C:\\Sync", u"C:\\sync\\a", u"..\\sync\\a"},       // and components too
      {u"C:\\Sync\\deep", u"C:\\Sync\\other\\x", u"..\\other\\x"},
      {u"C:\\Sync\\a\\b", u"C:\\Sync", u"..\\.."},
      {u"C:\\Sync\\..", u"C:\\x", u"x"},                   // the folder's ".." counts -1
      {u"C:\\Sync\\..\\..", u"C:\\x", u""},                // a negative count
      {u"C:\\Sync\\.\\a", u"C:\\Sync\\b", u"..\\b"},       // "." counts 0
      {u"C:\\Sync", u"D:\\Sync\\a", u""},                  // another drive
      {u"C:\\Sync", u"Sync\\a", u""},                      // relative against absolute
      {u"C:Sync", u"C:Sync\\a", u"a"},                     // drive-relative on both sides
      {u"C:\\Sync", u"C:Sync\\a", u""},                    // no root separator where the folder has one
      {u"\\\\server\\share\\Sync", u"\\\\server\\share\\Sync\\a.txt", u"a.txt"},
      {u"\\\\server\\share", u"\\\\other\\share\\a", u""},
      {u"\\\\server\\share", u"C:\\share\\a", u""},
      {u"\\Sync", u"\\Sync\\a", u"a"},                     // rooted without a drive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.folder) + " | " + plat::Utf16To8(c.path));
    EXPECT_EQ(LogoutChangeTracker(c.folder, u"kim").RelativeToFolder(c.path), c.expect);
  }
}

TEST(LogoutChangeTexts, ListsAndLines) {
  EXPECT_EQ(FormatChangeList({}), std::make_pair(std::u16string(u"LogoutChangeTracker: No changes.\r\n"),
                                                 static_cast<int32_t>(LogLevelInfo)));
  const std::vector<LogoutChange> list = {
      {kChangeMovedOrRenamed, u"b.txt", u"a.txt"},
      {kChangeDeleted, u"old", u""},
      {12, u"x", u""},
      {kChangeTrackingLost, u"", u""},
  };
  const auto [text, level] = FormatChangeList(list);
  EXPECT_EQ(text,
            u"LogoutChangeTracker: \r\n"
            u"b.txt was moved or renamed. Previous path: a.txt\r\n"
            u"old was deleted permanently.\r\n"
            u"x not defined\r\n"
            u" Too many changes or tracker buffer was reset.\r\n");
  EXPECT_EQ(level, LogLevelInfo);  // a loss after other changes: Info
  for (int32_t type = 0; type <= 9; ++type) EXPECT_NE(ChangeTypeText(type), u"not defined") << type;
  EXPECT_EQ(ChangeTypeText(-1), u"not defined");
  EXPECT_EQ(ChangeTypeText(8), u"has ecryption changed.");
}

}  // namespace
}  // namespace syncapptest
