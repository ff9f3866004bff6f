// The engine's notices through the engine double's receiver window (or
// raised on the engine's own threads) to the driver, and what a real
// stand-in main program receives for each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FieldText.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/desktop.h"
#include "plat/fault_testing.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

constexpr char16_t kUser[] = u"kim";
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Quenbox";
constexpr uint32_t kMarker = 1000;  // tray states above it are the tests' markers

stSYNC_LOGIN_INFO LoginOf(const char16_t* user, std::u16string_view cookie) {
  stSYNC_LOGIN_INFO login{};
  std::char_traits<char16_t>::copy(login.userId, user, std::char_traits<char16_t>::length(user));
  std::memcpy(login.cookie, cookie.data(), cookie.size() * 2);
  login.port = 443;
  return login;
}

// One record as the stand-in saw it.
struct Record {
  uint32_t code;
  uint32_t cbData;
  std::string sha256;
  uint64_t wparam = 0;
  bool operator==(const Record&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.code << ", " << r.cbData << ", " << r.sha256.substr(0, 8) << ", " << r.wparam << "}";
}

// A signed-in driver with one configured sync root, over the engine double.
class NoticeTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", kUser,
                                    kRegistryPersistent, plat::reg::kAllAccess));
    for (const char16_t* name : {u"Logined", u"SyncOff"})
      ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kUser), name,
                                     name[0] == u'L' ? 1 : 0, kRegistryPersistent, false, plat::reg::kAllAccess));
    {
      CSyncLogInfo db;
      ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
      ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
      db.CloseSyncLogMgr();
    }
    driver->SetLoginInfo(LoginOf(kUser, u"VKX_SES=first"));
    ASSERT_EQ(driver->LocalSyncFolder(), kRoot);
    ASSERT_TRUE(PumpUntil([&] { return main.CopyData(kCopyDataSyncFolder).size() == 1; }));
    NewRecords();
  }

  // Every record sent so far has arrived: direct ones are answered before
  // their send returns, queued ones go before a queued marker.
  // The records since the last call, up to a queued marker.
  std::vector<Record> NewRecords() {
    const uint32_t marker = kMarker + ++markers;
    driver->SendCopyDataToMain(kCopyDataTrayState, marker, nullptr);
    auto isMarker = [&](const Json::Value& e) {
      return e["code"].asUInt() == kCopyDataTrayState && e["cbData"].asUInt() == marker;
    };
    EXPECT_TRUE(main.WaitFor([&](const standin::Events&) {
      for (const Json::Value& e : main.CopyData()) if (isMarker(e)) return true;
      return false;
    }, 30000));
    const standin::Events all = main.CopyData();
    std::vector<Record> records;
    size_t i = mark;
    for (; i < all.size() && !isMarker(all[i]); ++i) {
      const Json::Value& e = all[i];
      records.push_back({e["code"].asUInt(), e["cbData"].asUInt(), e["sha256"].asString(), e["wparam"].asUInt64()});
    }
    mark = i + 1;
    return records;
  }
  // Posts the notice to the receiver and runs it on this thread.
  void Post(int32_t code, std::any payload) {
    const size_t before = engine.DeliveredNotices().size();
    ASSERT_TRUE(engine.PostNotice(code, std::move(payload)));
    ASSERT_TRUE(PumpUntil([&] { return engine.DeliveredNotices().size() > before; }));
  }
  static Record Bare(uint32_t code, uint64_t wparam = 0) { return {code, 0, DigestOf(nullptr, 0), wparam}; }
  // A tray state: its value in the length, zero bytes behind it.
  static Record State(uint32_t state) {
    const std::string zeros(state, '\0');
    return {kCopyDataTrayState, state, DigestOf(zeros.data(), state)};
  }

  size_t mark = 0;
  uint32_t markers = 0;
};

TEST_F(NoticeTest, PostedNoticesGiveTheirRecords) {
  SYNC_NOTI_TRANS_FILE_HEADER reset{};
  reset.syncId = 1;
  reset.kind = kTransferKindReset;
  SYNC_NOTI_TRANS_FILE_HEADER transfer{};
  transfer.kind = 2;
  transfer.count = 1;
  std::memcpy(transfer.entries[0].name, u"a.txt", 10);
  stSYNC_ADDSYNCSETTING_PATH added{};
  std::memcpy(added.path, u"C:\\S\\New", 16);
  std::memcpy(added.resourceKey, u"key-1", 10);
  const std::u16string joined = u"C:\\S\\New|key-1";
  uint64_t failedState = 0x100000002;  // the first 4 bytes hold 2
  const int32_t two = 2;
  stSYNC_PROGRESS_INFO progress[3] = {{0}, {1}, {2}};
  MIGRATE_PROGRESS shared[4];
  shared[1].total = 0;  // counts as 100
  shared[1].completed = 5;
  shared[2].total = 40;
  shared[2].completed = 90;  // above the total
  shared[3].total = 40;
  shared[3].completed = -7;  // no progress

  struct Case {
    const char* name;
    int32_t code;
    std::any payload;
    std::vector<Record> expected;
  };
  const Case cases[] = {
      {"progress kind 0", 4, &progress[0], {State(3)}},
      {"progress kind 1", 4, &progress[1], {State(4)}},
      {"progress kind 2", 4, &progress[2], {State(5)}},
      {"transfer reset: 16 bytes", 5, static_cast<void*>(&reset), {{19, 16, DigestOf(&reset, 16)}}},
      {"transfer list: all of it", 5, static_cast<void*>(&transfer), {{19, 8248, DigestOf(&transfer, 8248)}}},
      {"new items", 6, nullptr, {Bare(20)}},
      {"session closed", 8, nullptr, {Bare(23)}},
      {"session error", 9, nullptr, {Bare(24)}},
      {"added setting", 13, &added, {{26, static_cast<uint32_t>(joined.size() * 2), DigestOf(joined.data(), joined.size() * 2)}}},
      {"placeholder reset", 19, nullptr, {Bare(40)}},
      {"migration failure state", 27, static_cast<void*>(&failedState), {{51, 4, DigestOf(&two, 4)}}},
      {"shared migration starts", 29, &shared[0], {Bare(52)}},
      {"shared progress, no total", 30, &shared[1], {Bare(53, 5)}},
      {"shared progress above the total", 30, &shared[2], {Bare(53, 100)}},
      {"shared progress below zero", 30, &shared[3], {Bare(53, 0)}},
      {"shared migration ends", 31, &shared[0], {Bare(54)}},
      {"tray state", 33, TRAYICON_STAT_UNLINKING, {State(3)}},
      {"root deleted", 3, nullptr, {}},
      {"another result", 14, nullptr, {}},
      {"code 0", 0, nullptr, {}},
      {"code 34", 34, nullptr, {}},
      {"negative code", -1, nullptr, {}},
      {"migration result as 32 bits", 22, uint32_t{1}, {}},
      {"transfer as a number", 5, 6, {}},
      {"progress as a state record", 4, static_cast<stSYNC_STATE*>(nullptr), {}},
      {"transfer without a record", 5, static_cast<void*>(nullptr), {}},
      {"added setting without a record", 13, static_cast<stSYNC_ADDSYNCSETTING_PATH*>(nullptr), {}},
      {"item result without a record", 1, static_cast<stSYNC_FILE_RES*>(nullptr), {}},
      {"progress without a record", 4, static_cast<stSYNC_PROGRESS_INFO*>(nullptr), {}},
      {"state without a record", 7, static_cast<stSYNC_STATE*>(nullptr), {}},
      {"migration failure state without a value", 27, static_cast<void*>(nullptr), {}},
      {"shared progress without a record", 30, static_cast<MIGRATE_PROGRESS*>(nullptr), {}},
      {"question without a record", 32, static_cast<std::pair<std::u16string, bool*>*>(nullptr), {}},
      {"new items with a payload", 6, 1, {}},
      {"tray state as an int", 33, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Post(c.code, c.payload);
    EXPECT_EQ(NewRecords(), c.expected);
  }
  EXPECT_EQ(shared[1].total, 100);  // the record keeps the total it was counted with
}

TEST_F(NoticeTest, ItemResultsTellTheShellCountAndKeepTheFailureList) {
  plat::SetMachineSetting("desktop.record", "1");
  CDlgSyncManager* work = driver->WorkWindow();
  CDlgSyncFailLog* failLog = driver->FailLog();
  ASSERT_NE(work, nullptr);
  ASSERT_NE(failLog, nullptr);
  work->ResetCounts();
  // The engine is idle: the state of the applied configuration (3) ends.
  stSYNC_PROGRESS_INFO idle{kSyncProgressIdle};
  Post(kNotifyProgress, &idle);
  ASSERT_EQ(NewRecords(), std::vector<Record>{State(4)});
  const Record failed = Bare(kCopyDataItemFailed);
  struct Case {
    const char16_t* path;
    int32_t isFolder;
    int32_t action;
    int32_t result;
    const char16_t* shell;
    int32_t done;  // the done count after it
    std::vector<Record> records;
    std::vector<std::u16string> listed;
  };
  const Case cases[] = {
      {u"\\Docs\\a.txt", 0, 1, 0, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\a.txt", 1, {}, {}},
      {u"\\Docs", 1, 1, 7, u"notify 0x1000 C:\\Users\\kim\\Quenbox\\Docs", 2, {}, {}},
      {u"\\Docs\\b.txt", 2, 1, 0x80002, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\b.txt", 3, {failed},
       {u"\\Docs\\b.txt"}},
      {u"\\Docs\\Sub\\c.txt", 0, 2, 5, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\Sub\\c.txt", 4, {failed},
       {u"\\Docs\\b.txt", u"\\Docs\\Sub\\c.txt"}},
      // An office lock file that went away is no done item.
      {u"\\Docs\\~$report.docx", 0, 1, 0x100001, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\~$report.docx", 4,
       {}, {u"\\Docs\\b.txt", u"\\Docs\\Sub\\c.txt"}},
      {u"\\Docs\\keep.docx", 0, 1, 0x100001, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\keep.docx", 5, {},
       {u"\\Docs\\b.txt", u"\\Docs\\Sub\\c.txt"}},
      {u"\\Docs\\~$other.xlsx", 0, 2, 5, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\~$other.xlsx", 6, {failed},
       {u"\\Docs\\b.txt", u"\\Docs\\Sub\\c.txt", u"\\Docs\\~$other.xlsx"}},
      // Its lock file going away later takes its row, still no done item.
      {u"\\Docs\\~$other.xlsx", 0, 2, 0x100001, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\Docs\\~$other.xlsx", 6,
       {State(5)}, {u"\\Docs\\b.txt", u"\\Docs\\Sub\\c.txt"}},
      // A success of a listed item takes its row and sends state 0 (no new
      // failures left would be 4; these are unseen, so 5).
      {u"\\DOCS\\B.TXT", 0, 1, 0, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\DOCS\\B.TXT", 7, {State(5)},
       {u"\\Docs\\Sub\\c.txt"}},
      // A deletion of the folder takes the rows below it.
      {u"\\Docs", 1, 5, 0, u"notify 0x1000 C:\\Users\\kim\\Quenbox\\Docs", 8, {State(4)}, {}},
      {u"", 0, 1, 5, u"notify 0x2000 C:\\Users\\kim\\Quenbox\\", 9, {failed}, {u""}},
  };
  // The failed upload's file is there, so a success's disk test keeps its row
  // whenever that test runs.
  const std::filesystem::path upload = plat::HostPathOf(std::u16string(kRoot) + u"\\Docs\\b.txt");
  std::filesystem::create_directories(upload.parent_path());
  std::ofstream(upload) << "b";
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.path));
    stSYNC_FILE_RES result{};
    result.syncId = 1;
    std::memcpy(result.path, c.path, std::char_traits<char16_t>::length(c.path) * 2);
    result.isFolder = c.isFolder;
    result.action = c.action;
    result.result = c.result;
    const size_t shellBefore = plat::desktop::RecordedActions().size();
    Post(kNotifySyncResult, &result);
    const std::vector<std::u16string> shell = plat::desktop::RecordedActions();
    ASSERT_EQ(shell.size(), shellBefore + 1);
    EXPECT_EQ(shell.back(), c.shell);
    int32_t total = 0, done = 0;
    work->GetCounts(&total, &done);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(NewRecords(), c.records);
    std::vector<std::u16string> listed;
    for (const FailLogRow& row : failLog->CopyRows()) listed.push_back(row.target);
    EXPECT_EQ(listed, c.listed);
  }

  // Code 32 asks the list; a configuration being applied empties it.
  std::thread engineThread([&] {
    bool failedItem = false;
    std::pair<std::u16string, bool*> question(u"", &failedItem);
    driver->OnSyncNotify(kNotifyIsItemSyncFailed, &question);
    EXPECT_FALSE(failedItem);
    question.first = u"";
    failLog->ClearAll();
  });
  engineThread.join();
  FailLogRow row;
  row.syncId = 1;
  row.target = u"\\x.txt";
  row.result = 5;
  failLog->AddFailItem(row);
  bool listedFlag = false;
  std::pair<std::u16string, bool*> question(u"\\X.TXT", &listedFlag);
  std::thread asker([&] { driver->OnSyncNotify(kNotifyIsItemSyncFailed, &question); });
  asker.join();
  EXPECT_TRUE(listedFlag);
  driver->ApplyConfigAndReport();
  EXPECT_EQ(failLog->GetFailCount(), 0);

  // A path of 1,024 units without a terminator: the shell's path is cut.
  stSYNC_FILE_RES full{};
  std::fill(std::begin(full.path), std::end(full.path), u'x');
  full.path[0] = u'\\';
  full.result = 5;
  Post(kNotifySyncResult, &full);
  const std::u16string last = plat::desktop::RecordedActions().back();
  EXPECT_EQ(last.size(), std::u16string(u"notify 0x2000 ").size() + 1023);
  EXPECT_EQ(failLog->CopyRows().back().target.size(), 1023u);
}

TEST_F(NoticeTest, StatesSetTheCountsAndBareCodesComeBackOnTheReceiver) {
  CDlgSyncManager* work = driver->WorkWindow();
  ASSERT_NE(work, nullptr);
  auto counts = [&] {
    int32_t total = 0, done = 0;
    work->GetCounts(&total, &done);
    return std::make_pair(total, done);
  };
  work->ResetCounts();
  work->CountDone();
  struct Case {
    int32_t state;
    int32_t count;
    std::pair<int32_t, int32_t> after;
  };
  const Case cases[] = {
      {4, 10, {10, 1}}, {6, 0, {10, 1}}, {6, 12, {12, 1}}, {3, 50, {12, 1}}, {5, 0, {0, 0}},
      {4, 3, {3, 0}},   {7, 9, {0, 0}},  {4, -2, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    stSYNC_STATE state{};
    state.state = c.state;
    state.count = c.count;
    Post(kNotifySyncState, &state);
    EXPECT_EQ(counts(), c.after);
  }
  EXPECT_TRUE(NewRecords().empty());

  // The merge phase on the engine's sync thread waits for the logged-out
  // change job of the applied configuration (once) and sends nothing; other
  // phases and another type of payload do nothing.
  std::thread syncThread([&] {
    for (int32_t phase : {kSyncPhaseMergeStarts, kSyncPhaseMergeStarts, 2, 5})
      engine.RaiseNotify(kNotifySyncState, MakeSyncPhasePayload(phase));
    engine.RaiseNotify(kNotifySyncState, int32_t{kSyncPhaseMergeStarts});
  });
  syncThread.join();
  EXPECT_EQ(SyncPhaseOfPayload(MakeSyncPhasePayload(3)), 3);
  EXPECT_EQ(SyncPhaseOfPayload(int32_t{3}), -1);
  EXPECT_TRUE(NewRecords().empty());

  // Codes 8 and 9 from a transfer thread: posted back through the engine's
  // WM_APP+1014 and sent on the receiver's thread.
  const size_t before = engine.DeliveredNotices().size();
  std::thread transfer([&] {
    driver->OnNotifyCode(8);
    driver->OnNotifyCode(9);
  });
  transfer.join();
  EXPECT_EQ(engine.CountOf("SendCopyDataMsg 33782 8"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return engine.DeliveredNotices().size() >= before + 2; }));
  for (size_t i = before; i < before + 2; ++i) {
    EXPECT_EQ(engine.DeliveredNotices()[i].thread, plat::win::CurrentThreadId());
    EXPECT_TRUE(engine.DeliveredNotices()[i].emptyPayload);
  }
  EXPECT_EQ(NewRecords(), (std::vector<Record>{Bare(23), Bare(24)}));
}

// The merge phase holds the engine's sync thread until the read of the
// logged-out changes has ended, here a read slowed by a slow registry: its
// log line is there when the notice returns. The job is waited for once; the
// next merge phase returns at once.
TEST_F(NoticeTest, TheMergePhaseWaitsOnceForASlowLoggedOutChangeRead) {
  driver->WaitLogoutChangeJob();  // the read of the sign-in's configuration
  auto reads = [] {
    const std::string log = logtest::AllLogText(logtest::LogFolderOf(u""));
    size_t n = 0;
    for (size_t at = log.find("ReadChanges on folder"); at != std::string::npos;
         at = log.find("ReadChanges on folder", at + 1))
      ++n;
    return n;
  };
  const size_t before = reads();
  constexpr uint32_t kDelayMs = 150;
  plat::FileFault slow;
  slow.path_contains = GetAccountKeyPath(kUser);
  slow.operations = plat::fop::kRegistry;
  slow.error = 0;
  slow.delay_ms = kDelayMs;
  const int fault = plat::AddFileFault(slow);
  driver->SetSyncInfoList(driver->CopySyncSetting());  // a new read starts
  std::chrono::milliseconds first{}, second{};
  size_t readsAfterFirst = 0;
  std::thread syncThread([&] {
    auto timed = [&] {
      const auto start = std::chrono::steady_clock::now();
      engine.RaiseNotify(kNotifySyncState, MakeSyncPhasePayload(kSyncPhaseMergeStarts));
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    first = timed();
    readsAfterFirst = reads();
    second = timed();
  });
  syncThread.join();
  plat::RemoveFileFault(fault);
  EXPECT_EQ(readsAfterFirst, before + 1) << first.count() << " ms";
  EXPECT_LT(second.count(), kDelayMs);
  // The applied configuration's folder reaches the main program.
  ASSERT_TRUE(PumpUntil([&] { return main.CopyData(kCopyDataSyncFolder).size() == 2; }));
}

TEST_F(NoticeTest, MigrationResultsEndWithTheMigratingByteCleared) {
  const uint8_t one = 1, zero = 0;
  const int32_t three = 3, none = 0;
  const Record migrating{38, 1, DigestOf(&one, 1)};
  const Record migrated{38, 1, DigestOf(&zero, 1)};
  const Record stateRunning{51, 4, DigestOf(&three, 4)};
  const Record stateDone{51, 4, DigestOf(&none, 4)};
  const int32_t two = 2;
  const Record stateFailed{51, 4, DigestOf(&two, 4)};
  const int32_t entries = 1;
  const Record applied{22, 4, DigestOf(&entries, 4)};
  struct Case {
    const char* name;
    int32_t code;
    uint64_t result;
    bool sharedPending;
    bool failedItems;
    std::vector<std::string> calls;
    std::vector<Record> expected;
  };
  const Case cases[] = {
      {"data done, shared pending", 22, 1, true, false, {"IsNeedSharedFolderMigrate", "SharedFolderMigrate"},
       {migrating, stateRunning, migrated}},
      {"data done", 22, 1, false, false, {"IsNeedSharedFolderMigrate", "ReadSyncConfig", "SetAutoSyncList", "HasMigrateFailedItem"},
       {applied, stateDone, migrated}},
      {"data done with failed items", 22, 1, false, true,
       {"IsNeedSharedFolderMigrate", "ReadSyncConfig", "SetAutoSyncList", "HasMigrateFailedItem"}, {applied, migrated}},
      {"data stopped", 22, 0, true, false, {}, {migrated}},
      {"data result 4", 22, 4, true, false, {}, {migrated}},
      {"data failed", 22, 3, true, false, {}, {stateFailed, migrated}},
      {"shared done", 28, 1, true, true, {"ReadSyncConfig", "SetAutoSyncList"}, {applied, stateDone, migrated}},
      {"shared unusable", 28, 2, true, true, {}, {stateFailed, migrated}},
      {"shared result 9", 28, 9, true, true, {}, {migrated}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineAnswers answers;
    answers.needSharedMigrate = c.sharedPending;
    answers.hasMigrateFailed = c.failedItems;
    engine.SetAnswers(answers);
    const size_t callsBefore = engine.Calls().size();
    Post(c.code, c.result);
    std::vector<std::string> calls;
    for (size_t i = callsBefore; i < engine.Calls().size(); ++i) {
      const std::string call = engine.Calls()[i];
      const std::string name = call.substr(0, call.find(' '));
      if (name != "HVOGetSyncSetting") calls.push_back(name);
    }
    EXPECT_EQ(calls, c.calls);
    std::vector<Record> records;
    for (const Record& r : NewRecords())
      if (r.code != kCopyDataTrayState && r.code != kCopyDataSyncFolder) records.push_back(r);
    EXPECT_EQ(records, c.expected);
  }
}

TEST_F(NoticeTest, FailedMigrationItemsAreFreedAndQuestionsAnswered) {
  // Each item is freed by the handler (the leak checker of the sanitizer
  // build sees one that is not); a null item and a wrong type do nothing.
  for (int i = 0; i < 3; ++i) Post(kNotifyMigrateFailedItem, static_cast<void*>(new MIGRATE_FAILED_ITEM{u"\\a", 1}));
  Post(kNotifyMigrateFailedItem, static_cast<void*>(nullptr));
  Post(kNotifyMigrateFailedItem, 26);
  EXPECT_TRUE(NewRecords().empty());

  // Code 32 on an engine thread: false for an empty path, and false while
  // nothing is listed; a null flag is left alone.
  std::thread engineThread([&] {
    for (const char16_t* path : {u"", u"\\a.txt"}) {
      bool failed = true;
      std::pair<std::u16string, bool*> question(path, &failed);
      driver->OnSyncNotify(kNotifyIsItemSyncFailed, &question);
      EXPECT_FALSE(failed);
    }
    std::pair<std::u16string, bool*> noFlag(u"\\a.txt", nullptr);
    driver->OnSyncNotify(kNotifyIsItemSyncFailed, &noFlag);
  });
  engineThread.join();
}

TEST_F(NoticeTest, MigrationNoticesDriveTheirWindows) {
  CDlgMigrateFailLog* failLog = driver->MigrateFailLog();
  ASSERT_NE(failLog, nullptr);
  // Failed items are listed while the window stays hidden, path cut to the
  // field.
  Post(kNotifyMigrateFailedItem, static_cast<void*>(new MIGRATE_FAILED_ITEM{u"C:\\old\\b", 1}));
  Post(kNotifyMigrateFailedItem, static_cast<void*>(new MIGRATE_FAILED_ITEM{std::u16string(1024, u'x'), 0}));
  ASSERT_EQ(failLog->Rows().size(), 2u);
  EXPECT_EQ(failLog->Rows()[0].path, u"C:\\old\\b");
  EXPECT_EQ(failLog->Rows()[1].path.size(), 1023u);
  EXPECT_FALSE(failLog->IsShown());
  // The data migration ends well with failed items: the list comes up.
  EngineAnswers answers;
  answers.hasMigrateFailed = true;
  engine.SetAnswers(answers);
  Post(kNotifyDataMigrateResult, uint64_t{1});
  EXPECT_TRUE(failLog->IsShown());
  failLog->OnEvent(plat::dlg::Event(plat::dlg::EventKind::kCommand, kIdListOk));
  EXPECT_FALSE(failLog->IsShown());
  // Request 210 shows it again with the same rows.
  driver->ShowMigrateFailLog();
  EXPECT_TRUE(failLog->IsShown());
  EXPECT_EQ(plat::dlg::DialogWindowScene(failLog->Window()).Find(kIdList)->itemCount, 2);

  // The progress window: made by the start record, fed by items, ended.
  CDlgMigrateProgress& progress = driver->MigrateProgress();
  MIGRATE_PROGRESS item{1, 1, 2, u"Moving file: C:\\a.txt"};
  Post(kNotifyDataMigrateItem, &item);  // before any start: nothing
  Post(kNotifyDataMigrateEnd, &item);
  EXPECT_FALSE(progress.Exists());
  MIGRATE_PROGRESS start{0, 0, 2, u""};
  Post(kNotifyDataMigrateStart, &start);
  EXPECT_TRUE(progress.IsShown());
  EXPECT_TRUE(progress.Running());
  MIGRATE_PROGRESS end{2, 2, 2, u""};
  Post(kNotifyDataMigrateEnd, &end);
  EXPECT_FALSE(progress.Running());
  EXPECT_TRUE(progress.IsShown());  // until ten seconds after the start

  // Request 7 shows the sync failure log (signed in).
  ASSERT_NE(driver->FailLogWindow(), nullptr);
  driver->ShowSyncFailLog();
  EXPECT_TRUE(driver->FailLogWindow()->IsShown());
}

// Code 12 on the engine's socket thread while the main thread reads the
// stored login record and starts the engine again: every read sees one
// whole cookie, the last one stays, and the main program gets each.
TEST_F(NoticeTest, CookieChangesBesideARepeatedLogin) {
  constexpr int kChanges = 200;
  auto cookieOf = [](int i) { return plat::Utf8To16("VKX_SES=" + std::string(40 + i % 7, static_cast<char>('a' + i % 26))); };
  std::atomic<bool> done{false};
  std::thread socketThread([&] {
    for (int i = 0; i < kChanges; ++i) {
      const std::u16string cookie = cookieOf(i);
      engine.RaiseNotify(kNotifyCookieChanged, cookie.c_str());
    }
    done.store(true);
  });
  int reads = 0;
  while (!done.load() || reads < 10) {
    const std::u16string seen = FieldText(driver->LoginRecord().cookie);
    bool whole = seen == u"VKX_SES=first";
    for (int i = 0; i < kChanges && !whole; ++i) whole = seen == cookieOf(i);
    ASSERT_TRUE(whole) << plat::Utf16To8(seen);
    if (++reads % 50 == 0) driver->ChangeLoginInfo(driver->LoginRecord());
    plat::win::Message message;
    while (plat::win::PeekMessage(&message, 0, 0, 0, true)) plat::win::DispatchMessage(message);
  }
  socketThread.join();
  EXPECT_EQ(FieldText(driver->LoginRecord().cookie), cookieOf(kChanges - 1));
  EXPECT_GE(engine.CountOf("SetLoginInfo kim"), static_cast<size_t>(kChanges));
  ASSERT_TRUE(PumpUntil([&] { return main.CopyData(kCopyDataCookie).size() >= kChanges; }));
  const standin::Events cookies = main.CopyData(kCopyDataCookie);
  ASSERT_EQ(cookies.size(), static_cast<size_t>(kChanges));
  const std::u16string last = cookieOf(kChanges - 1);
  EXPECT_EQ(cookies.back()["sha256"].asString(), DigestOf(last.data(), last.size() * 2));
  // A null cookie changes nothing.
  engine.RaiseNotify(kNotifyCookieChanged, static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(FieldText(driver->LoginRecord().cookie), last);
}

}  // namespace
}  // namespace syncapptest
