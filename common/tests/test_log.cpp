// The log: line format, flows, named writers, rotation, stop rule, purge,
// shared settings, and several processes and threads writing at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "log_test_support.h"
#include "plat/fault_testing.h"
#include "plat/machine.h"
#include "plat/process.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "testing/text_match.h"

using namespace logtest;
using plat::testing::PartialMatch;

namespace {

constexpr const char* kHeader = R"(^(WriteCostTime=\d+)?\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\d{4,}\]\[\d{4,}\])";

class LogLines : public LogTest {};

TEST_F(LogLines, LineFormatLevelsCategoriesAndCost) {
  WriteLog(LogCategoryLogin, LogLevelInfo, u": login started");
  WriteLog(LogCategoryGeneral, 3, u"level three");
  WriteLog(LogCategoryGeneral, 0, u"level zero");
  WriteLog(LogCategoryGeneral, 16, u"level sixteen");
  WriteLog(99, LogLevelWarning, u"no tag");
  {
    CLogRecord empty(LogCategoryGeneral, false, LogLevelInfo);
  }
  {
    CLogRecord r(LogCategoryDrive, false, LogLevelError, u"src");
    r.SetOutputFlags(1);
    r.AppendText(u"once ").AppendInt(-1);
    WriteLogRecord(r);
  }
  auto files = LogFiles(LogFolderOf(u""));
  ASSERT_EQ(files.size(), 1u);
  bool bom = false;
  std::string text = ReadLogText(files[0], &bom);
  EXPECT_TRUE(bom);
  auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (auto& l : lines) EXPECT_TRUE(PartialMatch(l, kHeader)) << l;
  EXPECT_EQ(lines[0].rfind("[", 0), 0u) << "the first line carries no cost";
  EXPECT_NE(lines[0].find("][Info][Login]: login started"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("WriteCostTime=", 0), 0u);
  EXPECT_TRUE(PartialMatch(lines[1], R"(\]\[General\]level three$)")) << lines[1];
  EXPECT_NE(lines[2].find("][Warning]no tag"), std::string::npos);
  EXPECT_NE(lines[3].find("][src][Error][Drive]once 4294967295"), std::string::npos) << lines[3];
  // the folder is Temp\Log under the data root, and hidden
  EXPECT_TRUE(plat::GetFileAttributes(LogFolderOf(u"")) & plat::fattr::kHidden);
  EXPECT_EQ(files[0].filename().string().size(), std::string("2024_03_05_09_07_02.log").size());
}

TEST_F(LogLines, ErrorLinesReachTheCollectorUnlessFlagsSayFileOnly) {
  RecordingCollector rec;
  WriteLog(LogCategoryGeneral, LogLevelError, u"to both");
  WriteLog(LogCategoryGeneral, LogLevelError, u"file only", 1);
  WriteLog(LogCategoryGeneral, LogLevelWarning, u"warning stays");
  EXPECT_TRUE(rec.Has("[Error][General]to both"));
  EXPECT_FALSE(rec.Has("file only"));
  EXPECT_FALSE(rec.Has("warning stays"));
  EXPECT_EQ(rec.Events().at(0).severity, "error");
  EXPECT_EQ(rec.Events().at(0).attributes.at("FieldCode"), "Logic");
}

TEST_F(LogLines, FlowsAreWrittenAsOneBlock) {
  CLogManager& m = CLogManager::GetInstance();
  std::u16string id, other, unknown, dropped;
  ASSERT_TRUE(m.StartFlow(LogCategoryMonitor, id));
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(m.StartFlow(LogCategoryBuildTree, other));
  {
    CLogRecord r(LogCategoryMonitor, true, LogLevelInfo, id);
    r.AppendText(u": queue item taken");
  }
  EXPECT_FALSE(m.WriteFlowLog(LogCategoryMonitor, u"not-open", u"lost\r\n", LogLevelInfo));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"between");
  m.WriteFlowLog(LogCategoryBuildTree, other, u": other line\r\n", LogLevelDebug);
  EXPECT_TRUE(m.EndFlow(LogCategoryMonitor, id, LogLevelInfo));
  ASSERT_TRUE(m.StartFlow(77, unknown));
  m.EndFlow(77, unknown, LogLevelInfo);
  ASSERT_TRUE(m.StartFlow(LogCategorySync, dropped));
  m.EndFlow(LogCategorySync, dropped, 0);  // level 0: never written
  m.DiscardFlow(other);
  auto lines = SplitLines(AllLogText(LogFolderOf(u"")));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("between"), std::string::npos);
  EXPECT_TRUE(PartialMatch(lines[1], R"(\]\[Info\]\[\d{4}\.[^\]]+\]\[\d+\]\[\d+\]\[Monitor\]: Start Flow$)"))
      << lines[1];
  EXPECT_TRUE(PartialMatch(lines[2], R"(^\[[^\]]+\]\[\d+\]\[\d+\]\[Info\]\[Monitor\]: queue item taken$)"))
      << lines[2];
  EXPECT_TRUE(PartialMatch(lines[3], R"(^\[[^\]]+\]\[\d+\]\[\d+\]\[Info\]\[Monitor\]: End Flow$)"));
  EXPECT_TRUE(PartialMatch(lines[4], R"(\]\[Info\]: End Flow$)")) << lines[4];
  EXPECT_EQ(AllLogText(LogFolderOf(u"")).find("other line"), std::string::npos);
}

TEST_F(LogLines, NamedWritersAndNamedFlows) {
  CLogManager& m = CLogManager::GetInstance();
  m.WriteNamedFileLog(LogCategoryLogin, u"", LogLevelInfo, u"named line\r\n", 1);
  m.WriteNamedFileLog(55, u"", LogLevelInfo, u"refused\r\n", 1);
  std::u16string id;
  EXPECT_FALSE(m.StartNamedFlow(55, id));
  ASSERT_TRUE(m.StartNamedFlow(LogCategorySync, id));
  EXPECT_TRUE(m.WriteNamedFlowLog(LogCategorySync, id, u"in named flow\r\n"));
  EXPECT_TRUE(m.EndNamedFlow(LogCategorySync, id, LogLevelInfo, 1));
  EXPECT_FALSE(m.EndNamedFlow(LogCategoryDrive, id, LogLevelInfo, 1));
  auto lines = SplitLines(AllLogText(LogFolderOf(u"")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("][Info]named line"), std::string::npos) << lines[0];
  // the named flow block shows its id after the thread id
  EXPECT_NE(lines[1].find("][" + plat::Utf16To8(id) + "][Info]["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("in named flow"), std::string::npos);
  EXPECT_NE(lines[2].find("][Info]: End Flow"), std::string::npos);
  m.DeleteNamedLogs();
  EXPECT_FALSE(m.WriteNamedFlowLog(LogCategorySync, id, u"x"));
}

// ---- limits from plist.ini -----------------------------------------------------

class LogLimits : public LogTest {
 protected:
  std::map<std::string, std::u16string> Settings() override {
    return {{"LogManager/SingleLogFileLimit", u"1"}, {"LogManager/LogStopOutputLimit", u"2"},
            {"LogManager/StoreMaxLimit", u"100"}, {"LogManager/LogExpireDays", u"365"}};
  }
};

TEST_F(LogLimits, SettingsAreReadWithTheirRanges) {
  CLogManager& m = CLogManager::GetInstance();
  EXPECT_EQ(m.SingleLogFileLimit(), 1048576);
  EXPECT_EQ(m.LogStopOutputLimit(), 2 * 1048576);
  EXPECT_EQ(m.StoreMaxLimit(), 104857600u);
  EXPECT_EQ(m.LogExpireDays(), 30u) << "365 is out of range";
  struct Case {
    const char16_t* value;
    uint32_t days;
  } cases[] = {{u"364", 364}, {u"0", 30}, {u"abc", 30}, {u"12days", 12}, {u"-5", 30}};
  for (auto& c : cases) {
    Install({{"LogManager/LogExpireDays", c.value}});
    ResetLogManagerForTest();
    EXPECT_EQ(CLogManager::GetInstance().LogExpireDays(), c.days) << plat::Utf16To8(c.value);
  }
  Install({{"LogManager/StoreMaxLimit", u"-5"}, {"LogManager/SingleLogFileLimit", u"99999"}});
  ResetLogManagerForTest();
  EXPECT_EQ(CLogManager::GetInstance().StoreMaxLimit(), 838860800u) << "-5 keeps the default";
  EXPECT_EQ(CLogManager::GetInstance().SingleLogFileLimit(), INT32_MAX) << "too large for the field: held at its max";
}

TEST_F(LogLimits, RotationAtTheFileLimitAndTheStopRule) {
  RecordingCollector rec;
  std::u16string big(300000, u'x');  // 600,000 bytes a line
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);  // would pass 1 MiB: a new file
  auto files = LogFiles(LogFolderOf(u""));
  // both writes may fall into one second: then the "new" file is the same one
  ASSERT_GE(files.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);
  files = LogFiles(LogFolderOf(u""));
  ASSERT_GE(files.size(), 2u);
  for (auto& f : files) EXPECT_LE(std::filesystem::file_size(f), 2u * 1048576 + 2);
  // a line as long as the limit goes into a file still within the limit
  // stop rule: 4 of today's files make (4-1) x 1 MiB > 2 MiB
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  char day[32];
  std::snprintf(day, sizeof day, "%04d_%02d_%02d", st.year % 10000, st.month % 100, st.day % 100);
  for (int i = 0; i < 4; ++i) {
    std::ofstream(plat::HostPathOf(LogFolderOf(u"")) / (std::string(day) + "_00_00_0" + std::to_string(i) + ".txt"));
  }
  size_t before = AllLogText(LogFolderOf(u"")).size();
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"dropped one");
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"dropped two");
  EXPECT_EQ(AllLogText(LogFolderOf(u"")).find("dropped"), std::string::npos);
  EXPECT_EQ(AllLogText(LogFolderOf(u"")).size(), before);
  int reports = 0;
  for (auto& msg : rec.Messages()) reports += msg == " log too many, stop log";
  EXPECT_EQ(reports, 1) << "once per writer; an empty writer name leaves the leading blank";
}

TEST_F(LogLimits, PurgeByAgeAndTotalSize) {
  plat::ManualClock clock(plat::NowFileTime());
  std::u16string folder = LogFolderOf(u"");
  CLogManager::GetInstance();  // builds the folder
  const uint64_t day = 864000000000ull;
  uint64_t now = plat::NowFileTime();
  auto make = [&](const std::u16string& name, uint64_t created, uint64_t size) {
    std::u16string p = folder + u"\\" + name;
    plat::File f = plat::File::Open(p, plat::faccess::kGenericWrite, plat::fshare::kAll, plat::fdisp::kCreateAlways);
    ASSERT_TRUE(f);
    f.Truncate(size);
    f.Close();
    ASSERT_TRUE(plat::SetFileTimes(p, &created, nullptr, nullptr));
  };
  make(u"exact.log", now - 30 * day, 10);
  make(u"old.log", now - 30 * day - 10000000, 10);
  make(u"old.txt", now - 90 * day, 10);  // not a .log file
  CLogManager::GetInstance().PurgeOldLogFiles(folder);
  auto exists = [&](const char16_t* n) { return plat::PathFileExists(folder + u"\\" + n); };
  EXPECT_TRUE(exists(u"exact.log")) << "exactly LogExpireDays old stays";
  EXPECT_FALSE(exists(u"old.log"));
  EXPECT_TRUE(exists(u"old.txt"));
  plat::DeleteFile(folder + u"\\exact.log");
  make(u"a.log", now - 3 * day, 40 * 1048576);
  make(u"b.log", now - 2 * day, 40 * 1048576);
  make(u"c.log", now - 1 * day, 40 * 1048576);
  CLogManager::GetInstance().PurgeOldLogFiles(folder);
  EXPECT_FALSE(exists(u"a.log")) << "120 MiB > 100 MiB: the oldest goes";
  EXPECT_TRUE(exists(u"b.log"));
  EXPECT_TRUE(exists(u"c.log"));
}

// ---- shared settings ----------------------------------------------------------------

class SharedSettings : public LogTest {};

TEST_F(SharedSettings, PublishedRecordLayoutAndTruncation) {
  CLogManager& m = CLogManager::GetInstance();
  std::u16string longName(300, u'n');
  ASSERT_TRUE(m.SetLogSettings(3, 2, longName, u"logname"));
  plat::KHandle h = plat::OpenSharedMemory(std::u16string_view(u"Drive_log_Share_mem"), plat::kMapRead);
  ASSERT_TRUE(h);
  EXPECT_EQ(plat::MappingSize(h), 1148u);
  auto* view = static_cast<const char16_t*>(plat::MapView(h, plat::kMapRead));
  ASSERT_TRUE(view);
  EXPECT_EQ(plat::U16Len(view), 259u);
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(view) + 520), 3);
  EXPECT_EQ(std::u16string(view + 264), u"logname");
  plat::UnmapView(view);
  plat::CloseKHandle(h);
}

TEST_F(SharedSettings, ReaderSkipsWhileTheMarkerExistsAndRefusesUnsafeNames) {
  CLogManager& m = CLogManager::GetInstance();
  ASSERT_TRUE(m.SetLogSettings(3, 2, u"..\\..\\evil", u""));
  EXPECT_FALSE(m.LoadSharedSettings()) << "a user folder name must be one plain component";
  ASSERT_TRUE(m.SetLogSettings(3, 2, u"alice", u""));
  {
    plat::UniqueKHandle marker(plat::CreateMutexObject(std::u16string_view(u"Global\\Drive_log_Share_mem_mutex")));
    EXPECT_FALSE(m.LoadSharedSettings());
  }
  EXPECT_TRUE(m.LoadSharedSettings());
  EXPECT_EQ(m.GetUserFolderName(), u"alice");
}

// A reader that looks while the publisher is between its steps (each step
// held back by a fault rule) never takes a record that was not written yet.
TEST_F(SharedSettings, ReaderBetweenThePublishersStepsTakesOnlyTheWrittenRecord) {
  CLogManager& m = CLogManager::GetInstance();
  plat::FileFault hold;
  hold.path_contains = u"Drive_log_Share_mem";
  hold.operations = plat::fop::kNamedObject;
  hold.error = 0;
  hold.delay_ms = 150;
  int rule = plat::AddFileFault(hold);
  std::atomic<bool> publishing{false}, published{false};
  std::atomic<int> triedDuring{0};
  std::thread reader([&] {
    while (!publishing.load()) std::this_thread::yield();
    for (;;) {
      bool done = published.load();
      if (m.LoadSharedSettings()) break;
      if (!done) ++triedDuring;
      ASSERT_FALSE(done && triedDuring.load() > 100000) << "the written record was never taken";
    }
  });
  publishing = true;
  EXPECT_TRUE(m.SetLogSettings(1, 7, u"bob", u"pub"));
  published = true;
  reader.join();
  plat::RemoveFileFault(rule);
  EXPECT_GT(triedDuring.load(), 0) << "the reader looked while the publisher worked";
  EXPECT_EQ(m.GetOutputMode(), 1);
  EXPECT_EQ(m.GetLevelValue(), 7);
  EXPECT_EQ(m.GetUserFolderName(), u"bob");
}

// A mapping that holds no written record (output mode 0), as a publisher that
// failed between its steps leaves it, is never taken.
TEST_F(SharedSettings, RecordWithoutOutputModeIsNeverTaken) {
  plat::UniqueKHandle mapping(plat::CreateSharedMemory(std::u16string_view(u"Drive_log_Share_mem"), 1148));
  ASSERT_TRUE(mapping.get());
  CLogManager& m = CLogManager::GetInstance();
  EXPECT_FALSE(m.LoadSharedSettings());
  EXPECT_EQ(m.GetOutputMode(), 3);
  EXPECT_EQ(m.GetUserFolderName(), u"");
}

// The child side of the multi-process tests: acts only when started by them.
TEST(LogChild, Run) {
  const char* root = std::getenv("QBX_LOG_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "started by the multi-process tests only";
  plat::SetMachineRoot(root);
  ResetLogManagerForTest();
  int threads = std::atoi(std::getenv("QBX_LOG_CHILD_THREADS"));
  int lines = std::atoi(std::getenv("QBX_LOG_CHILD_LINES"));
  const char* go = std::getenv("QBX_LOG_CHILD_WAITFILE");
  const char* wideText = std::getenv("QBX_LOG_CHILD_WIDE");  // plain lines only, this much longer
  int wide = wideText ? std::atoi(wideText) : 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, lines, wide] {
      CLogManager& m = CLogManager::GetInstance();
      for (int i = 0; i < lines; ++i) {
        std::string payload = "child " + std::to_string(::getpid()) + " t" + std::to_string(t) + " n" +
                              std::to_string(i) + " " + std::string(20 + (i * 37) % 200, 'p');
        if (wide) payload += " " + std::string(static_cast<size_t>(wide), 'w');
        if (i % 10 == 9 && !wide) {
          std::u16string id;
          m.StartFlow(LogCategoryMonitor, id);
          for (int k = 0; k < 3; ++k) m.WriteFlowLog(LogCategoryMonitor, id, plat::Utf8To16(": " + payload + " f" + std::to_string(k) + "\r\n"), LogLevelInfo);
          m.EndFlow(LogCategoryMonitor, id, LogLevelInfo);
        } else {
          WriteLog(LogCategoryGeneral, LogLevelInfo, plat::Utf8To16(payload));
        }
      }
    });
  for (auto& t : ts) t.join();
  if (go) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"after republish");
  }
}

std::vector<pid_t> g_children;

pid_t StartChild(int threads, int lines, const std::string& waitFile = {}, int wide = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (wide) ::setenv("QBX_LOG_CHILD_WIDE", std::to_string(wide).c_str(), 1);
    ::setenv("QBX_LOG_CHILD_ROOT", plat::MachineRoot().c_str(), 1);
    ::setenv("QBX_LOG_CHILD_THREADS", std::to_string(threads).c_str(), 1);
    ::setenv("QBX_LOG_CHILD_LINES", std::to_string(lines).c_str(), 1);
    if (!waitFile.empty()) ::setenv("QBX_LOG_CHILD_WAITFILE", waitFile.c_str(), 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl("/proc/self/exe", "log-child", "--gtest_filter=LogChild.Run", nullptr);
    ::_exit(127);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(SharedSettings, OtherProcessesMoveOnceToThePublishedFolder) {
  // before any publish a module writes into Temp\Log
  EXPECT_EQ(WaitChild(StartChild(1, 1)), 0);
  EXPECT_NE(AllLogText(LogFolderOf(u"")).find("child"), std::string::npos);
  CLogManager& m = CLogManager::GetInstance();
  ASSERT_TRUE(m.SetLogSettings(3, 2, u"user1", u""));
  std::string go = (plat::MachineRoot() / "go").string();
  pid_t child = StartChild(1, 2, go);
  // wait until the child wrote its first lines, then publish another folder
  for (int i = 0; i < 500 && AllLogText(LogFolderOf(u"user1")).find("child") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(m.SetLogSettings(3, 2, u"user2", u""));
  std::ofstream(go).put('x');
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_NE(AllLogText(LogFolderOf(u"user1")).find("after republish"), std::string::npos)
      << "a module takes the shared settings over once";
  EXPECT_EQ(AllLogText(LogFolderOf(u"user2")).find("child"), std::string::npos);
}

class ManyWriters : public LogTest {
 protected:
  std::map<std::string, std::u16string> Settings() override { return {{"LogManager/SingleLogFileLimit", u"1"}}; }
};

TEST_F(ManyWriters, ProcessesAndThreadsNeverInterleave) {
  const int kThreads = 4, kLines = 150;
  std::vector<pid_t> kids;
  // one of them with lines of some 3 KB (plain lines only), crossing pages
  for (int i = 0; i < 3; ++i) kids.push_back(StartChild(kThreads, kLines, {}, i == 2 ? 1500 : 0));
  std::vector<std::thread> mine;
  for (int t = 0; t < 2; ++t)
    mine.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        WriteLog(LogCategoryGeneral, LogLevelInfo, plat::Utf8To16("parent t" + std::to_string(t) + " n" + std::to_string(i)));
    });
  for (auto& t : mine) t.join();
  for (pid_t k : kids) EXPECT_EQ(WaitChild(k), 0);
  auto files = LogFiles(LogFolderOf(u""));
  ASSERT_GE(files.size(), 1u);
  std::map<std::string, std::set<int>> seen;  // "pid tN" -> line numbers
  const char* plain = R"(\]\[Info\]\[General\]child (\d+) t(\d+) n(\d+) (p+)( w+)?$)";
  const char* flowHead = R"(\]\[Info\]\[[^\]]+\]\[\d+\]\[\d+\]\[Monitor\]: Start Flow$)";
  const char* flowLine = R"(^\[[^\]]+\]\[\d+\]\[\d+\]\[Info\]\[Monitor\]: child (\d+) t(\d+) n(\d+) (p+) f(\d)$)";
  const char* flowEnd = R"(^\[[^\]]+\]\[\d+\]\[\d+\]\[Info\]\[Monitor\]: End Flow$)";
  int parentLines = 0;
  for (auto& f : files) {
    auto lines = SplitLines(ReadLogText(f));
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      std::vector<std::string> mm;
      if (l.find("parent t") != std::string::npos) {
        ++parentLines;
        EXPECT_TRUE(PartialMatch(l, kHeader)) << l;
        continue;
      }
      if (PartialMatch(l, plain, &mm)) {
        EXPECT_TRUE(PartialMatch(l, kHeader)) << l;
        int n = std::stoi(mm[2]);
        EXPECT_EQ(static_cast<int>(mm[3].size()), 20 + (n * 37) % 200) << l;
        EXPECT_TRUE(mm[4].empty() || mm[4].size() == 1501u) << l.substr(0, 200);
        seen[mm[0] + " t" + mm[1]].insert(n);
        continue;
      }
      ASSERT_TRUE(PartialMatch(l, flowHead)) << "torn or unknown line: " << l;
      ASSERT_LT(i + 4, lines.size() + 1);
      std::string key;
      int n = -1;
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(PartialMatch(lines[i + 1 + k], flowLine, &mm)) << "flow block broken: " << lines[i + 1 + k];
        EXPECT_EQ(std::stoi(mm[4]), k);
        key = mm[0] + " t" + mm[1];
        n = std::stoi(mm[2]);
      }
      ASSERT_TRUE(PartialMatch(lines[i + 4], flowEnd)) << lines[i + 4];
      seen[key].insert(n);
      i += 4;
    }
  }
  EXPECT_EQ(parentLines, 200);
  ASSERT_EQ(seen.size(), 3u * kThreads);
  for (auto& [k, v] : seen) EXPECT_EQ(v.size(), static_cast<size_t>(kLines)) << k;
}

// ---- the day's file kept open between lines ------------------------------------

std::string DateText(const plat::SystemTime& st) {
  char day[32];
  std::snprintf(day, sizeof day, "%04d_%02d_%02d", st.year % 10000, st.month % 100, st.day % 100);
  return day;
}

std::string TodayText() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return DateText(st);
}

// The .log files of the folder holding `text`, by file name.
std::vector<std::string> FilesWith(const std::u16string& folder, const std::string& text) {
  std::vector<std::string> out;
  for (auto& f : LogFiles(folder))
    if (ReadLogText(f).find(text) != std::string::npos) out.push_back(f.filename().string());
  return out;
}

class KeptFile : public LogTest {};

// Whatever happens to the file being written between two lines, the second
// line lands in a file that is in the folder under a name of the day, and
// never in one that left the folder or the day's names.
TEST_F(KeptFile, AFileRemovedRenamedOrReplacedUnderneathIsNotWrittenAnyMore) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& current)> act;
    const char* movedTo;  // the file that left, which must not get the line
  } cases[] = {
      {"removed", [](const fs::path& c) { fs::remove(c); }, nullptr},
      {"renamed out of the day's names", [](const fs::path& c) { fs::rename(c, c.parent_path() / "moved.log"); },
       "moved.log"},
      {"renamed out of the folder",
       [](const fs::path& c) { fs::rename(c, c.parent_path().parent_path() / "away.log"); }, nullptr},
      {"replaced by another file",
       [](const fs::path& c) {
         std::ofstream(c.parent_path() / "new.tmp", std::ios::binary).write("\xFF\xFE", 2);
         fs::rename(c.parent_path() / "new.tmp", c);
       },
       nullptr},
  };
  std::u16string folder = LogFolderOf(u"");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogManagerForTest();
    CLogManager::GetInstance();  // the folder
    for (auto& e : fs::directory_iterator(plat::HostPathOf(folder))) fs::remove(e.path());
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"line A");
    auto files = LogFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    fs::path current = files[0];
    c.act(current);
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"line B");
    auto with = FilesWith(folder, "line B");
    ASSERT_EQ(with.size(), 1u) << "the line is in the folder once";
    EXPECT_NE(with[0].find(TodayText()), std::string::npos) << with[0];
    if (c.movedTo) {
      EXPECT_NE(with[0], c.movedTo);
    }
    if (std::string(c.name) == "replaced by another file") {
      EXPECT_EQ(with[0], current.filename().string()) << "the file now under the name is the day's file";
    }
    EXPECT_EQ(FilesWith(folder, "line A").size(), std::string(c.name) == "renamed out of the day's names" ? 1u : 0u);
  }
}

// The log folder removed: lines are lost (nothing writes into the removed
// file), and once the folder is back they go into a new file there.
TEST_F(KeptFile, ARemovedFolderLosesLinesUntilItIsBack) {
  std::u16string folder = LogFolderOf(u"");
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"before");
  std::filesystem::remove_all(plat::HostPathOf(folder));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"while gone");
  EXPECT_FALSE(std::filesystem::exists(plat::HostPathOf(folder))) << "the writer does not make the folder";
  std::filesystem::create_directories(plat::HostPathOf(folder));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"after");
  std::string all = AllLogText(folder);
  EXPECT_NE(all.find("after"), std::string::npos);
  EXPECT_EQ(all.find("while gone"), std::string::npos);
}

// The folder left alone long enough for its times to tell every change; then
// a line, which lists it (and keeps the listing from there).
void SettledLine(const std::u16string& folder, const char16_t* text) {
  plat::FolderStamp st;
  for (int i = 0; i < 400 && !(plat::GetFolderStamp(folder, &st) && st.Settled()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(st.Settled());
  WriteLog(LogCategoryGeneral, LogLevelInfo, text);
}

std::string TextIn(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) all += ReadLogText(e.path());
  return all;
}

// Changes made by hand (by anyone but a log writer) to a folder whose
// listing is kept: the writer follows its file until its next look at the
// folder by its path, a second apart at most; then it writes where the
// folder now is. A line in between goes into the file kept open (the moved
// folder's file; a removed file's line is lost, as a line is while the
// folder is missing). The writer never makes the folder.
TEST_F(KeptFile, ChangesByHandAreSeenAtTheNextLookByTheFoldersPath) {
  namespace fs = std::filesystem;
  std::u16string folder = LogFolderOf(u"");
  fs::path host = plat::HostPathOf(folder);
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* between;  // the folder that gets the line between (null: lost)
  } cases[] = {
      {"the folder renamed away and a new one made",
       [&] {
         fs::rename(host, host.parent_path() / "Log.old");
         fs::create_directories(host);
       },
       "Log.old"},
      {"the folder's parent renamed away and the folder made again",
       [&] {
         fs::rename(host.parent_path(), host.parent_path().parent_path() / "Temp.old");
         fs::create_directories(host);
       },
       "../Temp.old/Log"},
      {"the folder removed and made again", [&] { fs::remove_all(host); fs::create_directories(host); }, nullptr},
      {"the current file removed",
       [&] {
         for (auto& f : LogFiles(folder)) fs::remove(f);
       },
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogManagerForTest();
    CLogManager::GetInstance();  // the folder
    plat::ManualClock clock(plat::NowFileTime());
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"first");
    SettledLine(folder, u"listed settled");
    c.act();
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"line between");
    EXPECT_EQ(TextIn(host).find("line between"), std::string::npos);
    if (c.between) {
      EXPECT_NE(TextIn(host.parent_path() / c.between).find("line between"), std::string::npos);
    }
    clock.AdvanceMs(1000);
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"line after");
    auto with = FilesWith(folder, "line after");
    ASSERT_EQ(with.size(), 1u) << "in the folder now at the path, once";
    EXPECT_NE(with[0].find(TodayText()), std::string::npos) << with[0];
    fs::remove_all(host.parent_path().parent_path() / "Temp.old");
    fs::remove_all(host.parent_path() / "Log.old");
  }
  // Removed and not made again: lost at every look, and nothing is made.
  plat::ManualClock clock(plat::NowFileTime());
  fs::remove_all(host);
  for (int i = 0; i < 3; ++i, clock.AdvanceMs(1000)) WriteLog(LogCategoryGeneral, LogLevelInfo, u"while gone");
  EXPECT_FALSE(fs::exists(host)) << "the writer does not make the folder";
}

// What the writers and the manager do to a log folder is seen at every
// writer's next line, in every process, without waiting for a look: the
// folder made again by the manager, a new file that another process started
// at the size limit (and that process's lines counted in the size).
TEST_F(KeptFile, AFolderMadeAgainByTheManagerIsWrittenAtTheNextLine) {
  namespace fs = std::filesystem;
  std::u16string folder = LogFolderOf(u"");
  plat::ManualClock clock(plat::NowFileTime());  // no look by the path from here
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first");
  SettledLine(folder, u"listed settled");
  fs::remove_all(plat::HostPathOf(folder));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"while gone");
  CLogManager::GetInstance().ResetSettings();  // makes the folder again
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"after");
  std::string all = AllLogText(folder);
  EXPECT_NE(all.find("after"), std::string::npos);
  EXPECT_EQ(all.find("while gone"), std::string::npos);
}

// Midnight between two lines: the second goes into a new file named with
// the new date, also while the first file stays open. A file named with
// today's date but made the day before is not appended to either.
TEST_F(KeptFile, TheDaysChangeStartsANewFile) {
  std::u16string folder = LogFolderOf(u"");
  {
    plat::ManualClock clock(plat::NowFileTime());
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"day one");
    std::string first = TodayText();
    clock.AdvanceMs(24ull * 3600 * 1000);
    if (TodayText() == first) clock.AdvanceMs(3600 * 1000);  // a 25-hour day
    std::string second = TodayText();
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"day two");
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"day two again");
    auto one = FilesWith(folder, "day one"), two = FilesWith(folder, "day two"),
         again = FilesWith(folder, "day two again");
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].rfind(first, 0), 0u) << one[0];
    EXPECT_EQ(two[0].rfind(second, 0), 0u) << two[0];
    EXPECT_EQ(again, two);
  }
  ResetLogManagerForTest();
  std::filesystem::remove_all(plat::HostPathOf(folder));
  CLogManager::GetInstance();  // the folder again
  std::u16string planted = folder + u"\\" + plat::Utf8To16(TodayText()) + u"_00_00_00.log";
  {
    plat::File f = plat::File::Open(planted, plat::faccess::kGenericWrite, plat::fshare::kAll, plat::fdisp::kCreateNew);
    ASSERT_TRUE(f);
  }
  uint64_t yesterday = plat::NowFileTime() - 864000000000ull;
  ASSERT_TRUE(plat::SetFileTimes(planted, &yesterday, nullptr, nullptr));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"not into yesterday's file");
  auto with = FilesWith(folder, "not into yesterday's file");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_NE(with[0], TodayText() + "_00_00_00.log");
}

// The purge keeps the folder within StoreMaxLimit oldest first, but never
// deletes the file it is writing into (the line would be lost with it).
class KeptFileOverStore : public LogTest {
 protected:
  std::map<std::string, std::u16string> Settings() override {
    return {{"LogManager/SingleLogFileLimit", u"4"}, {"LogManager/StoreMaxLimit", u"1"}};
  }
};

TEST_F(KeptFileOverStore, ThePurgeLeavesTheFileBeingWritten) {
  std::u16string folder = LogFolderOf(u"");
  CLogManager::GetInstance();
  std::u16string old = folder + u"\\2020_01_01_00_00_00.log";
  {
    plat::File f = plat::File::Open(old, plat::faccess::kGenericWrite, plat::fshare::kAll, plat::fdisp::kCreateNew);
    ASSERT_TRUE(f);
  }
  uint64_t created = plat::NowFileTime() - 2 * 864000000000ull;
  ASSERT_TRUE(plat::SetFileTimes(old, &created, nullptr, nullptr));
  std::u16string big(400000, u'x');  // 800,000 bytes a line
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first " + big);
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"second " + big);  // 1.6 MB > 1 MiB
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"third");
  EXPECT_FALSE(plat::PathFileExists(old)) << "the oldest goes first";
  auto files = LogFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  std::string text = ReadLogText(files[0]);
  for (const char* l : {"first x", "second x", "third"}) EXPECT_NE(text.find(l), std::string::npos) << l;
}

// The purge is not run again over a listing kept unchanged until one of its
// files can expire; a file that expires meanwhile goes at the first line
// after its time.
TEST_F(KeptFile, AFileExpiringWhileTheListingIsKeptIsPurgedOnTime) {
  std::u16string folder = LogFolderOf(u"");
  CLogManager::GetInstance();
  plat::ManualClock clock(plat::NowFileTime());
  const uint64_t limit = 30 * 864000000000ull;  // LogExpireDays 30
  std::u16string old = folder + u"\\2020_01_01_00_00_00.log";
  {
    plat::File f = plat::File::Open(old, plat::faccess::kGenericWrite, plat::fshare::kAll, plat::fdisp::kCreateNew);
    ASSERT_TRUE(f);
  }
  uint64_t created = plat::NowFileTime() - limit + 5 * plat::kFileTimePerSecond;  // expires in 5 s
  ASSERT_TRUE(plat::SetFileTimes(old, &created, nullptr, nullptr));
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"one");
  plat::FolderStamp st;
  for (int i = 0; i < 400 && !(plat::GetFolderStamp(folder, &st) && st.Settled()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(st.Settled());
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"two");  // listed settled: the listing is kept from here
  clock.AdvanceMs(4000);
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"three");
  EXPECT_TRUE(plat::PathFileExists(old)) << "not expired yet";
  clock.AdvanceMs(1000);
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"four");
  EXPECT_TRUE(plat::PathFileExists(old)) << "exactly at its time it stays";
  clock.AdvanceMs(1);
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"five");
  EXPECT_FALSE(plat::PathFileExists(old)) << "expired while the listing was kept";
}

// Another process's new file is seen: a process that keeps the day's file
// open writes its next line into the file the other one started at the limit.
class KeptFileRotation : public LogTest {
 protected:
  std::map<std::string, std::u16string> Settings() override { return {{"LogManager/SingleLogFileLimit", u"1"}}; }
};

TEST_F(KeptFileRotation, AnotherProcessesNewFileIsTakenUp) {
  std::u16string folder = LogFolderOf(u"");
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first");
  auto files = LogFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  std::string go = (plat::MachineRoot() / "go").string();
  pid_t child = StartChild(1, 1, go);  // a line, then one more once `go` exists
  for (int i = 0; i < 3000 && AllLogText(folder).find("child ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(AllLogText(folder).find("child "), std::string::npos);
  // a new file needs a name of another second than the first one's
  std::string firstName = files[0].stem().string();
  for (int i = 0; i < 3000; ++i) {
    plat::SystemTime st;
    plat::GetLocalTimeNow(&st);
    char now[32];
    std::snprintf(now, sizeof now, "%s_%02d_%02d_%02d", DateText(st).c_str(), st.hour % 100, st.minute % 100,
                  st.second % 100);
    if (firstName != now) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::u16string big(300000, u'x');  // 600,000 bytes: the second passes 1 MiB
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);
  files = LogFiles(folder);
  ASSERT_EQ(files.size(), 2u);
  std::ofstream(go).put('x');
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(ReadLogText(files[0]).find("after republish"), std::string::npos) << "written into the old file";
  EXPECT_NE(ReadLogText(files[1]).find("after republish"), std::string::npos);
}

// With the listing kept and no look by the path due, another process's
// lines count towards the size of the file kept open, and the new file that
// process started at the limit is taken up at the next line: no file goes
// past the limit.
TEST_F(KeptFileRotation, AnotherProcessesLinesAndNewFileAreSeenWithoutALook) {
  std::u16string folder = LogFolderOf(u"");
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first");
  auto files = LogFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  // Every new file needs a name of another second than the one before.
  auto nextSecond = [](time_t after) {
    for (int i = 0; i < 300 && ::time(nullptr) == after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  nextSecond(::time(nullptr));
  SettledLine(folder, u"listed settled");
  const time_t frozen = ::time(nullptr);
  plat::ManualClock clock(plat::NowFileTime());
  const std::u16string big(300000, u'x');  // 600,000 bytes: two pass 1 MiB
  EXPECT_EQ(WaitChild(StartChild(1, 1, {}, 300000)), 0);  // into the file kept open
  WriteLog(LogCategoryGeneral, LogLevelInfo, big);        // past the limit with the other's line: a new file
  ASSERT_EQ(LogFiles(folder).size(), 2u);
  SettledLine(folder, u"listed settled again");
  nextSecond(frozen);
  EXPECT_EQ(WaitChild(StartChild(1, 1, {}, 300000)), 0);  // past the limit: the other starts a third
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"parent after");
  files = LogFiles(folder);
  ASSERT_EQ(files.size(), 3u);
  for (auto& f : files) EXPECT_LE(std::filesystem::file_size(f), 1048576u) << f;
  auto with = FilesWith(folder, "parent after");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0], files[2].filename().string()) << "the newest file, the other process's";
}

// Lines of one second past the limit: the second's new file is made once;
// later lines of that second that need a new file again go on into it (its
// name is the second's), counted among the day's files as a new one: with
// the stop limit at 2 MiB they are written there whole and in order, at
// 1 MiB the third file counted stops them (reported once).
class SecondsFile : public LogTest {
 protected:
  std::map<std::string, std::u16string> Settings() override {
    return {{"LogManager/SingleLogFileLimit", u"1"}, {"LogManager/LogStopOutputLimit", StopLimit()},
            {"LogManager/StoreMaxLimit", u"100"}};
  }
  virtual std::u16string StopLimit() const = 0;
  // Writes "first" into a file of its own second, then, in the next second
  // (held there): A, B (a new file), "listed", C and D, each but "listed"
  // 600,000 bytes long. The folder's two files.
  std::vector<std::filesystem::path> WriteSecondsLines() {
    std::u16string folder = LogFolderOf(u"");
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"first");
    const time_t first = ::time(nullptr);
    for (int i = 0; i < 300 && ::time(nullptr) == first; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    plat::ManualClock clock(plat::NowFileTime());
    SettledLine(folder, u"settled");
    auto big = [](char16_t c) { return std::u16string(1, c) + std::u16string(299999, u'.'); };
    WriteLog(LogCategoryGeneral, LogLevelInfo, big(u'A'));
    WriteLog(LogCategoryGeneral, LogLevelInfo, big(u'B'));  // past the limit: the second's file
    SettledLine(folder, u"listed");
    WriteLog(LogCategoryGeneral, LogLevelInfo, big(u'C'));  // past the limit again, same second
    WriteLog(LogCategoryGeneral, LogLevelInfo, big(u'D'));
    return LogFiles(folder);
  }
  // The first letters of the lines of a file, "first", "settled" and
  // "listed" as F, S and L.
  static std::string Letters(const std::filesystem::path& f) {
    std::string out;
    for (const std::string& line : SplitLines(ReadLogText(f))) {
      const size_t at = line.find("[General]");
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at + 9);
      out += text == "first" ? 'F' : text == "settled" ? 'S' : text == "listed" ? 'L' : text[0];
      if (text.size() == 300000 && text.find_first_not_of('.', 1) != std::string::npos) out += '?';
    }
    return out;
  }
};
class SecondsFileWithinStop : public SecondsFile {
  std::u16string StopLimit() const override { return u"2"; }
};
class SecondsFilePastStop : public SecondsFile {
  std::u16string StopLimit() const override { return u"1"; }
};

TEST_F(SecondsFileWithinStop, LinesPastTheLimitGoOnIntoTheSecondsFile) {
  RecordingCollector rec;
  auto files = WriteSecondsLines();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Letters(files[0]), "FSA");
  EXPECT_EQ(Letters(files[1]), "BLCD");
  for (auto& msg : rec.Messages()) EXPECT_NE(msg, " log too many, stop log");
}

TEST_F(SecondsFilePastStop, TheSecondsFileCountsAsANewOneForTheStopRule) {
  RecordingCollector rec;
  auto files = WriteSecondsLines();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Letters(files[0]), "FSA");
  EXPECT_EQ(Letters(files[1]), "BL");
  int reports = 0;
  for (auto& msg : rec.Messages()) reports += msg == " log too many, stop log";
  EXPECT_EQ(reports, 1);
}

// A reader beside the writer: each line can be read as soon as its write
// returns (nothing held back in the writer), through an open that shares
// reading and writing, and a reader reading all along only ever sees whole
// lines in their order.
TEST_F(KeptFile, AReaderBesideTheWriterSeesEachLineWhole) {
  std::u16string folder = LogFolderOf(u"");
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"seq 0");
  auto files = LogFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  std::u16string path = folder + u"\\" + plat::Utf8To16(files[0].filename().string());
  auto readAll = [&](std::string* out) {
    plat::File f = plat::File::Open(path, plat::faccess::kGenericRead, plat::fshare::kRead | plat::fshare::kWrite,
                                    plat::fdisp::kOpenExisting);
    if (!f) return false;
    std::string bytes(static_cast<size_t>(std::max<int64_t>(f.Size(), 0)), '\0');
    uint32_t got = 0;
    if (!bytes.empty() && !f.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &got)) return false;
    bytes.resize(got);
    std::u16string w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    *out = plat::Utf16To8(w);
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string badLine;
  std::thread reader([&] {
    while (!done) {
      std::string text;
      if (!readAll(&text)) continue;
      text.resize(text.rfind("\r\n") == std::string::npos ? 0 : text.rfind("\r\n") + 2);  // whole lines only
      int expect = 0;
      for (auto& l : SplitLines(text)) {
        std::vector<std::string> mm;
        if (l.empty()) continue;
        if (!PartialMatch(l, R"(\[General\]seq (\d+)( q+)?$)", &mm) || std::stoi(mm[0]) != expect) {
          if (!bad++) badLine = l;
          break;
        }
        ++expect;
      }
      ++reads;
    }
  });
  for (int i = 1; i <= 400; ++i) {
    std::u16string line = u"seq " + plat::Utf8To16(std::to_string(i)) + u" " + std::u16string(1 + (i * 53) % 700, u'q');
    WriteLog(LogCategoryGeneral, LogLevelInfo, line);
    if (i % 20 == 0) {
      std::string text;
      ASSERT_TRUE(readAll(&text)) << plat::LastError();
      EXPECT_TRUE(PartialMatch(text, "seq " + std::to_string(i) + " q+\r\n$")) << "line " << i << " not there yet";
    }
  }
  while (reads < 3) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << badLine;
}

}  // namespace

