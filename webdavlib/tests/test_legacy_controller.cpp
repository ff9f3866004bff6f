// The command-API implementation of the controller against the drive
// service stand-in: its session, the cookie update, the host callback, the
// lock held for a run and the cancel that does not wait for it.
#include "controller_fixture.h"

#include <chrono>
#include <future>
#include <thread>

#include "LegacyRecords.h"
#include "PerformanceLog.h"
#include "common_testing.h"
#include "plat/sysinfo.h"
#include "testpeers.h"

namespace ctltest {
namespace {

namespace tp = qbx::testpeers;

class LegacyController : public ControllerTest {
 protected:
  std::u16string Storage() { return Utf8ToWide(std::string(kStorageHost)); }
  // True once the server has received a request of that route (at most 5 s).
  bool WaitForRoute(const std::string& route) {
    for (int i = 0; i < 250; ++i) {
      for (auto& r : Seen())
        if (r.route == route) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(LegacyController, SessionSetUpAndTearDown) {
  CWebDAVController c;
  CWebDAVControllerRefactor& l = *c.Legacy();
  int32_t s = 0, h = 1, code = 1;
  l.GetLastErrorCodes(s, h, code);
  EXPECT_EQ(std::vector<int32_t>({s, h, code}), std::vector<int32_t>({-1, 0, 0}));
  EXPECT_EQ(l.GetLastRequestType(), 0);
  EXPECT_FALSE(c.HasSocketSession());
  EXPECT_EQ(c.IsConnected(), 0);
  EXPECT_EQ(c.AppendServiceType("x"), 0);  // no session
  bool changed = false;
  c.CheckLocalAddressChanged(changed);
  EXPECT_TRUE(changed);  // no socket: reported as a change
  EXPECT_EQ(c.GetLocalAddress(), "");

  // InitWebDAV twice: the second fails, takes the context but not the callback.
  RecordingCallback first, second;
  EXPECT_EQ(c.InitWebDAV(&first, 11, 1), 1);
  EXPECT_TRUE(c.HasSocketSession());
  EXPECT_EQ(c.InitWebDAV(&second, 22, 1), 0);
  EXPECT_EQ(l.RaiseCallbackEvent(2003), 0);
  EXPECT_EQ(first.errors, (std::vector<std::pair<uint64_t, int32_t>>{{22, 2003}}));
  EXPECT_TRUE(second.errors.empty());
  c.SetWebDAVCallback(&second);
  l.RaiseCallbackEvent(1998);
  EXPECT_EQ(second.errors, (std::vector<std::pair<uint64_t, int32_t>>{{22, 1998}}));

  // The service-type value: the process key is on it; a bar and the text must stay below 64.
  EXPECT_EQ(c.AppendServiceType("abc"), 1);
  EXPECT_EQ(c.AppendServiceType(std::string(40, 'y').c_str()), 0);

  c.UninitWebDAV();
  EXPECT_FALSE(c.HasSocketSession());
  EXPECT_EQ(c.InitWebDAV(&first, 33, 1), 1);
}

TEST_F(LegacyController, ConnectServerAttemptsAndAConnectedSession) {
  tp::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  plat::netmap::AddMapping("silent.quenbox.example", 443, "127.0.0.1", silent.Port());
  CWebDAVController c;
  RecordingCallback cb;
  ASSERT_EQ(c.InitWebDAV(&cb, 1, 1), 1);
  c.Legacy()->GetSocketWrapper().Socket()->SetConnectWait(300);

  // Null texts, then no attempt at all.
  EXPECT_EQ(c.ConnectServer(nullptr, u"", 3, 0), 0);
  EXPECT_EQ(c.ConnectServer(u"silent.quenbox.example", nullptr, 3, 0), 0);
  EXPECT_EQ(c.ConnectServer(u"silent.quenbox.example", u"", 0, 0), 0);
  EXPECT_EQ(c.ConnectServer(u"silent.quenbox.example", u"", -2, 0), 0);
  EXPECT_EQ(silent.Accepted(), 0);

  // Three attempts at a server that never completes the handshake.
  EXPECT_EQ(c.ConnectServer(u"silent.quenbox.example", u"", 3, 0), 0);
  for (int i = 0; i < 100 && silent.Accepted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(silent.Accepted(), 3);
  EXPECT_EQ(c.IsConnected(), 0);

  // A connection, then a second call that changes nothing.
  ASSERT_EQ(c.ConnectServer(Storage().c_str(), u"", 1, 1), 1);
  EXPECT_EQ(c.IsConnected(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ConnectServer(u"silent.quenbox.example", u"", 3, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(c.IsConnected(), 1);
  EXPECT_EQ(silent.Accepted(), 3);
  EXPECT_EQ(c.GetLocalAddress(), "127.0.0.1");
  bool changed = true;
  c.CheckLocalAddressChanged(changed);
  EXPECT_FALSE(changed);

  // A command runs on the connected session.
  stFILE_SIZE_PARAM p{WKey("kim:/Docs/a.txt"), u""};
  stFILE_SIZE_RESULT r;
  stWEBDAV_ERROR_INFO err;
  ASSERT_EQ(c.RequestGetFileSize(&p, &r, &err, 20000), 0);
  EXPECT_EQ(r.totalSize, 11);
  EXPECT_EQ(c.GetLastRequestType(), 76);

  // Disconnecting keeps the session objects.
  c.DisconnectServer();
  EXPECT_EQ(c.IsConnected(), 0);
  EXPECT_TRUE(c.HasSocketSession());
  c.CheckLocalAddressChanged(changed);
  EXPECT_TRUE(changed);
}

TEST_F(LegacyController, UpdateCookieReplacesOnlyTheSessionPair) {
  struct Case {
    const char* name;
    bool callback;
    std::u16string before;  // the process cookie
    std::u16string update;  // what the answer set
    std::u16string after;
    bool notice;
    const char* line;  // the log line written, or null
  };
  const Case cases[] = {
      {"a new value between other cookies", true, u"VKX_SES=v1; OLBRIX_SES=old; OLBRIX_RE_LOC=kr1",
       u"OLBRIX_SES=new; Path=/; HttpOnly", u"VKX_SES=v1; OLBRIX_SES=new; OLBRIX_RE_LOC=kr1", true,
       "[COOKIE_SES]Cookie old is =>[COOKIE_SES]Cookie Change to  =>"},
      {"the pair at the end", true, u"VKX_SES=v1; OLBRIX_SES=old", u"OLBRIX_SES=x2", u"VKX_SES=v1; OLBRIX_SES=x2", true,
       "[COOKIE_SES]Cookie old is =>"},
      {"the pair twice", true, u"OLBRIX_SES=old;a=1;OLBRIX_SES=old", u"OLBRIX_SES=n",
       u"OLBRIX_SES=n;a=1;OLBRIX_SES=n", true, "[COOKIE_SES]Cookie old is =>"},
      {"the same value", true, u"VKX_SES=v1; OLBRIX_SES=same", u"OLBRIX_SES=same; Path=/",
       u"VKX_SES=v1; OLBRIX_SES=same", false, "[COOKIE_SES]Cookie not change  old is =>[COOKIE_SES]Cookie update is =>"},
      {"no session pair in the process cookie", true, u"VKX_SES=v1", u"OLBRIX_SES=new", u"VKX_SES=v1", false, nullptr},
      {"a lower-case name is another cookie", true, u"olbrix_ses=old", u"OLBRIX_SES=new", u"olbrix_ses=old", false,
       nullptr},
      {"no callback", false, u"VKX_SES=v1; OLBRIX_SES=old", u"OLBRIX_SES=new", u"VKX_SES=v1; OLBRIX_SES=old", false,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResetLogManagerForTest();
    ClearLogs();
    CWebDAVController c;
    RecordingCallback cb;
    if (k.callback) c.SetWebDAVCallback(&cb);
    SetCookie(k.before);
    EXPECT_EQ(c.UpdateCookie(k.update), 0);
    EXPECT_EQ(GetCookie(), k.after);
    if (k.notice) {
      EXPECT_EQ(cb.notices, std::vector<std::u16string>{k.after});
    } else {
      EXPECT_TRUE(cb.notices.empty());
    }
    const std::string logs = AllLogs();
    if (k.line) {
      EXPECT_NE(logs.find(k.line), std::string::npos) << logs;
    } else {
      EXPECT_EQ(logs.find("COOKIE_SES"), std::string::npos) << logs;
    }
    // The values never reach the log.
    for (const char* value : {"old", "new", "x2", "same", "v1"}) EXPECT_EQ(logs.find(std::string("=") + value), std::string::npos);
  }
}

TEST_F(LegacyController, ASessionCookieAnAnswerSetsReachesTheHost) {
  // A legacy HTTP answer carrying a new session cookie: the pair of the
  // process cookie changes and the host hears the whole text.
  CWebDAVController c;
  RecordingCallback cb;
  c.SetWebDAVCallback(&cb);
  Fault renewed;
  renewed.route = "cmdGetServerTime";
  renewed.rawHeaderLines = {"Set-Cookie: OLBRIX_SES=renewed77; Path=/"};
  ASSERT_TRUE(server->SetFault(renewed));
  stSERVER_TIME_RESULT t;
  stWEBDAV_ERROR_INFO err;
  ASSERT_EQ(c.RequestGetServerTime(nullptr, &t, &err, 20000), 0);
  const std::u16string now = GetCookie();
  EXPECT_NE(now.find(u"OLBRIX_SES=renewed77"), std::u16string::npos);
  EXPECT_NE(now.find(u"VKX_SES="), std::u16string::npos);  // the other cookies stay
  ASSERT_EQ(cb.notices.size(), 1u);
  EXPECT_EQ(cb.notices[0], now);
  EXPECT_EQ(AllLogs().find("renewed77"), std::string::npos);
}

TEST_F(LegacyController, UploadWaitsItsOwnTimeWhateverTheCallerGives) {
  CWebDAVController c;
  Fault slow;
  slow.route = "cmdCheckUpload";
  slow.delayMs = 1200;
  ASSERT_TRUE(server->SetFault(slow));
  const std::string data = "0123456789";
  stMOVE_PARAM p;
  p.parentKey = WKey("kim:/Docs");
  p.name = u"legacy.bin";
  p.fileSize = 10;
  p.modifiedTime = plat::NowFileTime();
  p.requestHead = 1;
  p.waitForReply = 1;
  p.partData = reinterpret_cast<const uint8_t*>(data.data());
  p.partLength = 10;
  stFILE_ACTION_RESULT r;
  stWEBDAV_ERROR_INFO err;
  // 1 ms asked: a wait that short would end the check long before its answer.
  ASSERT_EQ(c.Legacy()->RequestUpload(&p, &r, &err, nullptr, 1), 0);
  EXPECT_EQ(r.header.code, 0);
  EXPECT_EQ(ItemAt("/Docs/legacy.bin")["size"].asInt64(), 10);
  EXPECT_EQ(c.GetLastRequestType(), 18);
}

TEST_F(LegacyController, CancelFromAnotherThreadEndsARunningDownloadWithoutTheLock) {
  CWebDAVController c;
  Fault slow;
  slow.route = "downloadRequest";
  slow.delayMs = 8000;
  slow.count = 1;
  ASSERT_TRUE(server->SetFault(slow));
  stDOWNLOAD_PARAM dp;
  dp.resourceKey = WKey("kim:/Docs/a.txt");
  dp.rangeEnd = 4;
  stLEGACY_DOWNLOAD_RESULT d;
  stWEBDAV_ERROR_INFO err;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return c.Legacy()->RequestDownload(&dp, &d, &err, 20000); });
  // Wait until the server holds the request (the run holds the lock then).
  ASSERT_TRUE(WaitForRoute("downloadRequest"));
  const auto c0 = std::chrono::steady_clock::now();
  c.CancelRequest();  // the route flag is still 1: the legacy readers stop
  EXPECT_LT(std::chrono::steady_clock::now() - c0, std::chrono::milliseconds(200));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(run.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7000));

  // The next command of the same controller goes through.
  int32_t kind = 2;
  stDISK_SPACE_RESULT space;
  EXPECT_EQ(c.RequestDiskSpace(&kind, &space, &err, 20000), 0);
  EXPECT_EQ(space.header.code, 0);
  ASSERT_EQ(c.Legacy()->RequestDownload(&dp, &d, &err, 20000), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data), static_cast<size_t>(d.dataLength)), "hello");
}

TEST_F(LegacyController, RunsHoldTheLockAndOpenTheirTraceScopes) {
  logtest::Install({{"AppModuleInfo/PerformanceLog", u"On"}});
  // The process's recorder lives on once made (an earlier test's database
  // made one with the trace off): this test makes its own.
  DestroyPerformanceLogForTest();
  PerformanceLog* trace = PerformanceLog::CreateInstance(0);
  ASSERT_TRUE(trace->IsOn());
  CWebDAVController c;
  // A second thread's call waits for the whole run of the first.
  Fault slow;
  slow.route = "cmdGetDiskSpace";
  slow.delayMs = 600;
  slow.count = 1;
  ASSERT_TRUE(server->SetFault(slow));
  int32_t kind = 2;
  stDISK_SPACE_RESULT space;
  stWEBDAV_ERROR_INFO err;
  auto first = std::async(std::launch::async, [&] { return c.RequestDiskSpace(&kind, &space, &err, 20000); });
  ASSERT_TRUE(WaitForRoute("cmdGetDiskSpace"));
  stLEGACY_KEY_PARAM key{WKey("kim:/Docs/a.txt"), u""};
  stLOCK_INFO_RESULT info;
  stWEBDAV_ERROR_INFO err2;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(c.RequestLockFileInfo(&key, &info, &err2, 20000), 0);
  // The second waited for the first's answer, which the server held back
  // 600 ms from its arrival (seen here a little after); alone it takes a
  // few milliseconds. The first's own return may come a moment after the
  // lock is let go.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  auto seq = Seen();
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[1].route, "cmdLockFileInfo");

  const std::string text = logtest::ReadLogText(plat::HostPathOf(trace->TraceFilePath()));
  EXPECT_NE(text.find("\tCWebDAVControllerRefactor::RequestDiskSpace\t"), std::string::npos) << text;
  EXPECT_EQ(text.find("CWebDAVControllerRefactor::RequestLockFileInfo"), std::string::npos);  // no scope of its own
  DestroyPerformanceLogForTest();
}

}  // namespace
}  // namespace ctltest
