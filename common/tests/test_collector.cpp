// The collector client, its batches and upload trace; the trans-key value;
// the proxy settings; the performance trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "OsInfo.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "ProxyConfig.h"
#include "TextConvert.h"
#include "TransKey.h"
#include "common_testing.h"
#include "http_test_support.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "testing/text_match.h"

using namespace logtest;
using plat::testing::FullMatch;
using plat::testing::PartialMatch;

namespace {

class Collector : public LogTest {};

TEST(CollectorPieces, SplitNeverCutsACharacter) {
  std::vector<std::string> p;
  SplitUtf8Chunks(kVeskPieceLimit, u"", p);
  EXPECT_EQ(p, std::vector<std::string>{""});
  SplitUtf8Chunks(kVeskPieceLimit, std::u16string(460800, u'a'), p);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 460799u);
  EXPECT_EQ(p[1], "a");
  SplitUtf8Chunks(kVeskPieceLimit, std::u16string(460798, u'a') + u"\u00e9", p);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], "\xC3\xA9") << "the two-byte character moves whole";
  SplitUtf8Chunks(10, u"\U0001F600", p);
  EXPECT_EQ(p, std::vector<std::string>{"\xF0\x9F\x98\x80"});
}

TEST_F(Collector, SeveritiesMapsAndPrintfForms) {
  RecordingCollector rec;
  CVeskLogger& v = CVeskLogger::GetInstance(false);
  ASSERT_TRUE(v.IsBuilt());
  for (int sev : {1, 2, 6}) EXPECT_TRUE(v.SendText(u"nothing", sev, 0));
  EXPECT_TRUE(rec.Events().empty());
  v.SendText(u"api text", kVeskWarning, VeskFieldApi);
  EXPECT_TRUE(v.SendClickEvent(u"clicked", 2));
  v.WarningF(u"%s", std::u16string(1500, u'w').c_str());
  v.ErrorF(u"%s", std::u16string(1500, u'e').c_str());
  v.InfoF(VeskFieldMigrate, u"n=%d", 7);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].severity, "warning");
  EXPECT_EQ(ev[0].attributes.at("FieldCode"), "API");
  EXPECT_EQ(ev[1].attributes.at("clickCode"), "trayMenu.click.syncfolder");
  EXPECT_EQ(ev[2].message.substr(0, 1024), std::string(1023, 'w') + "\r") << "cut at 1023, then the error text";
  EXPECT_NE(ev[2].message.find("\r\nError Code:"), std::string::npos);
  EXPECT_EQ(ev[3].message.substr(0, 1501), std::string(1500, 'e') + "\r");
  EXPECT_EQ(ev[4].message, "n=7");
  EXPECT_EQ(ev[4].attributes.at("FieldCode"), "Migrate");
  EXPECT_EQ(ev[0].logger.at("ProcessName"), "QBXTest.exe x64");
  EXPECT_EQ(ev[0].version, "5.2.0.7");
  for (const char* k : {"HostName", "C_UserID", "C_UserEmail", "C_UserDomain", "C_OSVersion", "C_MQTTClientID"})
    EXPECT_EQ(ev[0].logger.count(k), 1u) << k;
  // The collector reports the system's display name ("Windows 10 22H2"), not
  // the version-and-name text of the user agent.
  EXPECT_EQ(ev[0].logger.at("C_OSVersion"), WideToAnsi(GetWindowsDisplayName()));
}

TEST_F(Collector, LogflagKeepsTheClientUnbuilt) {
  WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"logflag", 1, 1, false, plat::reg::kAllAccess);
  RecordingCollector rec;
  CVeskLogger& v = CVeskLogger::GetInstance(false);
  EXPECT_TRUE(v.IsInitialized());
  EXPECT_FALSE(v.IsBuilt());
  v.SendText(u"dropped", kVeskError, 0);
  EXPECT_TRUE(rec.Events().empty());
}

TEST_F(Collector, BatchesHoldAndMerge) {
  RecordingCollector rec;
  CVeskLogger& v = CVeskLogger::GetInstance(false);
  CVeskMessageBatch& b = CVeskMessageBatch::GetInstance();
  b.MergeSecondList(true);  // no batch: nothing
  b.Begin();
  v.WarningF(u"A");
  b.UseSecondList();
  v.FileSystemWarningF(u"B");
  v.ErrorF(u"C");
  EXPECT_TRUE(rec.Events().empty());
  b.MergeSecondList(true);
  auto first = b.FirstList();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].kind, 1);
  b.End(true);
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].attributes.at("FieldCode"), "file_system");
  EXPECT_EQ(ev[1].message, "B");
  EXPECT_EQ(ev[2].severity, "error");
  EXPECT_FALSE(b.IsBatching());
}

TEST_F(Collector, UploadTraceFile) {
  std::u16string trace = plat::KnownFolderPath(plat::KnownFolder::kLocalAppData) + u"\\Harnwick\\Quenbox\\Temp\\Upload.txt";
  {
    RecordingCollector rec;
    CVeskLogger::GetInstance(false).WriteUploadTrace(u" begin");
    EXPECT_FALSE(plat::PathFileExists(trace)) << "\"uploadlog\" 0 writes nothing";
  }
  WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"uploadlog", 1, 1, false, plat::reg::kAllAccess);
  RecordingCollector rec;
  CVeskLogger::GetInstance(false).WriteUploadTrace(u" begin %d", 5);
  std::string text = ReadBytes(plat::HostPathOf(trace));
  EXPECT_TRUE(FullMatch(text, R"(\d\d:\d\d:\d\d\.\d{3}:ThreadID\(\d+\) begin 5\r\n)")) << text;
}

TEST_F(Collector, EventsArePostedToTheCollectionHost) {
  httptest::TrustTestCa();
  qbx::testpeers::TestHttpsServer server;
  std::mutex mu;
  std::vector<std::string> bodies;
  ASSERT_TRUE(server.Start(httptest::ThePki().cert, [&](const qbx::testpeers::HttpRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.method == "POST" && r.path == "/collector/v1/events") bodies.push_back(r.body);
    return qbx::testpeers::HttpResponse{};
  }));
  httptest::MapHost("collector.test", server.Port());
  Install({{"HostConfig/CollectorHost", u"collector.test"}});
  RecordingCollector rec;
  CVeskLogger::GetInstance(false).SendText(u"to the service \u00e9", kVeskError, VeskFieldLogin);
  ASSERT_TRUE(plat::collector::Flush(10000));
  server.Stop();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].front(), '[');
  EXPECT_NE(bodies[0].find("\"message\":\"to the service \xC3\xA9\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("\"FieldCode\":\"Login\""), std::string::npos);
  // What the service took leaves the spool.
  std::string spool = plat::collector::SpoolFolder() + "events-" + std::to_string(::getpid()) + ".jsonl";
  EXPECT_EQ(ReadBytes(spool).find("to the service"), std::string::npos) << spool;
}

TEST_F(Collector, EventsTheServiceRefusedStayInTheSpool) {
  httptest::TrustTestCa();
  qbx::testpeers::TestHttpsServer server;
  std::atomic<int> posts{0};
  ASSERT_TRUE(server.Start(httptest::ThePki().cert, [&](const qbx::testpeers::HttpRequest&) {
    ++posts;
    qbx::testpeers::HttpResponse r;
    r.status = 503;
    return r;
  }));
  httptest::MapHost("collector.test", server.Port());
  Install({{"HostConfig/CollectorHost", u"collector.test"}});
  RecordingCollector rec;
  CVeskLogger::GetInstance(false).SendText(u"refused line", kVeskError, VeskFieldLogin);
  ASSERT_TRUE(plat::collector::Flush(10000));
  server.Stop();
  EXPECT_EQ(posts.load(), 1);
  std::string spool = plat::collector::SpoolFolder() + "events-" + std::to_string(::getpid()) + ".jsonl";
  EXPECT_NE(ReadBytes(spool).find("refused line"), std::string::npos) << spool;
  // Under the data root, not the machine root.
  EXPECT_EQ(plat::collector::SpoolFolder().rfind(plat::HostPathOf(GetDataRootFolder()).string(), 0), 0u)
      << plat::collector::SpoolFolder();
}

// ---- trans-key ------------------------------------------------------------------

class TransKey : public LogTest {};

TEST_F(TransKey, SharedValueRenewedAfterAPeriodWithoutUse) {
  plat::ManualClock clock(plat::NowFileTime(), 0xFFFFFFFFull - 200000);  // the 32-bit tick wraps below
  CTransKey a;
  std::string v1 = a.GetValue();
  EXPECT_TRUE(FullMatch(v1, "[0-9A-F]{32}")) << v1;
  CTransKey b;  // another holder of the same session record
  EXPECT_EQ(b.GetValue(), v1);
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceMs(590000);  // used within every period: kept, across the wrap
    EXPECT_EQ(a.GetValue(), v1);
  }
  clock.AdvanceMs(600000);
  std::string v2 = b.GetValue();
  EXPECT_NE(v2, v1);
  EXPECT_EQ(a.GetHeaderLine(), "trans-key: " + v2);
  struct Case {
    const char16_t* minutes;
    uint32_t ms;
  } cases[] = {{u"5", 300000}, {u"0", 600000}, {u"-3", 600000}, {u"abc", 600000}, {u"", 600000}};
  for (auto& c : cases) {
    Install({{"Internal/TransKey", c.minutes}});
    EXPECT_EQ(CTransKey().RefreshMs(), c.ms) << plat::Utf16To8(c.minutes);
  }
}

// Threads of one process reading the value at once through two holders: the
// named mutex serialises every read-and-rewrite of the record, so all see
// one value and the record stays whole (a sanitizer run checks the mutex's
// hand-over between the threads).
TEST_F(TransKey, ThreadsOfOneProcessShareOneValue) {
  CTransKey a, b;
  const std::string first = a.GetValue();
  ASSERT_EQ(first.size(), 32u);
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CTransKey& holder = t % 2 ? a : b;
      for (int i = 0; i < 200; ++i)
        if (holder.GetValue() != first) ++differing;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0);
  EXPECT_EQ(b.GetHeaderLine(), "trans-key: " + first);
}

// ---- proxy settings ------------------------------------------------------------------

class Proxy : public LogTest {};

TEST_F(Proxy, UrlsAndAddresses) {
  CProxyConfig cfg;
  struct Case {
    int type;
    ProxyServerInfo info;
    const char* url;
  } cases[] = {
      {1, {"proxy.lan", "08080", "", ""}, "http://proxy.lan:8080"},
      {1, {"proxy.lan", "3128", "", "pw"}, "http://:pw@proxy.lan:3128"},
      {1, {"proxy.lan", "0", "", ""}, "http://"},
      {1, {"proxy.lan", "abc", "", ""}, "http://"},
      {2, {"s.lan", "1080", "u", "p@ss:w/rd"}, "socks5://u:p%40ss%3Aw%2Frd@s.lan:1080"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(cfg.SetProxy(c.type, c.info));
    EXPECT_EQ(cfg.BuildProxyUrl(), c.url);
  }
  std::u16string addr;
  EXPECT_FALSE(cfg.GetHttpsProxyAddress(addr)) << "switch off";
  cfg.SetEnabled(true);
  ASSERT_TRUE(cfg.GetHttpsProxyAddress(addr));
  EXPECT_EQ(addr, u"https://s.lan:1080");
  RecordingCollector rec;
  EXPECT_FALSE(cfg.SetProxy(3, {"x", "1", "", ""}));
  EXPECT_TRUE(PartialMatch(rec.Messages().at(0), R"(^\d+parameter proxy type value exception type=3 \(Expect\[1~2\]\)$)"))
      << rec.Messages().at(0);
  ProxyServerType t;
  ProxyServerInfo info;
  cfg.GetCurrent(t, info);
  EXPECT_EQ(t, 2);
}

TEST_F(Proxy, FileFormPasswordsAndLimits) {
  std::u16string file = GetUserPlistPath();
  {
    CProxyConfig cfg;
    ASSERT_TRUE(cfg.SetProxy(1, {std::string(200, 'h'), "8080", "user\xC3\xA9", "s3cret-pass"}));
    cfg.SetEnabled(true);
  }
  std::string raw = ReadBytes(plat::HostPathOf(file));
  std::u16string wide;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) wide += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
  EXPECT_EQ(raw.find("s3cret"), std::string::npos);
  EXPECT_EQ(wide.find(u"s3cret"), std::u16string::npos) << "never in clear";
  CProxyConfig back;
  EXPECT_TRUE(back.IsEnabled());
  ProxyServerType t;
  ProxyServerInfo info;
  back.GetCurrent(t, info);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(info.host.size(), 127u);
  EXPECT_EQ(info.username, "user\xC3\xA9");
  EXPECT_EQ(info.password, "s3cret-pass");
  // an old plain password reads unchanged and is protected by the next save
  plat::WritePrivateProfileString(u"proxySocket5", u"password", u"plainold", file.c_str());
  plat::WritePrivateProfileString(u"proxyMain", u"switch", u"On", file.c_str());
  plat::WritePrivateProfileString(u"proxyMain", u"major", u"SOCKS", file.c_str());
  CProxyConfig old;
  EXPECT_FALSE(old.IsEnabled()) << "only exactly \"on\"";
  old.GetCurrent(t, info);
  EXPECT_EQ(info.password, "plainold");
  old.Save();
  EXPECT_NE(plat::ReadProfileString(u"proxySocket5", u"password", u"", file), u"plainold");
  EXPECT_EQ(CProxyConfig::UnprotectPassword(plat::ReadProfileString(u"proxySocket5", u"password", u"", file)), "plainold");
  plat::WritePrivateProfileString(u"proxyMain", u"major", u"socks", file.c_str());
  CProxyConfig zero;
  zero.GetCurrent(t, info);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(zero.BuildProxyUrl(), "");
  zero.Save();
  EXPECT_EQ(plat::ReadProfileString(u"proxyMain", u"major", u"", file), u"HTTP/HTTPS");
}

// ---- performance trace ---------------------------------------------------------------

class Trace : public LogTest {
 protected:
  void TearDown() override {
    DestroyPerformanceLogForTest();
    LogTest::TearDown();
  }
};

TEST_F(Trace, SettingSwitchesTheTraceOn) {
  for (const char16_t* v : {u"1", u"yes", u""}) {
    Install({{"AppModuleInfo/PerformanceLog", v}});
    PerformanceLog p(0);
    EXPECT_FALSE(p.IsOn()) << plat::Utf16To8(v);
  }
  Install({{"AppModuleInfo/PerformanceLog", u"ON"}});
  PerformanceLog p(0);
  EXPECT_TRUE(p.IsOn());
  EXPECT_TRUE(PerformanceLog::BeginScope(u"x").empty()) << "no module instance yet";
}

TEST_F(Trace, ScopesAreWrittenWithTheirDuration) {
  Install({{"AppModuleInfo/PerformanceLog", u"On"}});
  plat::ManualClock clock(plat::NowFileTime());
  PerformanceLog* p = PerformanceLog::CreateInstance(0);
  ASSERT_TRUE(p->IsOn());
  std::u16string s = PerformanceLog::BeginScope(u"CHttpRead::SendRequest %d%%", 5);
  EXPECT_EQ(s, u"CHttpRead::SendRequest 5%");
  std::u16string lit = PerformanceLog::BeginScope(u"%s", u"100%s");
  clock.AdvanceMs(1500);
  PerformanceLog::EndScope(s);
  PerformanceLog::EndScope(lit);
  p->EndEntry(u"never begun");
  std::u16string outer = PerformanceLog::BeginScope(u"same");
  std::u16string inner = PerformanceLog::BeginScope(u"same");
  PerformanceLog::EndScope(inner);
  PerformanceLog::EndScope(outer);  // sets the closed entry's end again; the first stays open
  std::string text = ReadLogText(plat::HostPathOf(p->TraceFilePath()));
  auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(FullMatch(lines[0], R"(\d+\tCHttpRead::SendRequest 5%\t\d\d:\d\d:\d\d\.\d{3}\t\d\d:\d\d:\d\d\.\d{3}\t1\.500000000\t)"))
      << lines[0];
  EXPECT_NE(lines[1].find("\t100%s\t"), std::string::npos);
  EXPECT_NE(lines[2].find("\tsame\t"), std::string::npos);
  EXPECT_NE(lines[2].find("\t0.000000000\t"), std::string::npos);
  EXPECT_NE(lines[3].find("\tsame\t"), std::string::npos);
}

}  // namespace
