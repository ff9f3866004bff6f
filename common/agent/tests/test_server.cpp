// The agent server's frame handling, stop path, serving many connections
// with one dispatch at a time, and peer check, against servers started in
// this process and raw pipe clients.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "agent_test_support.h"
#include "log_test_support.h"
#include "plat/errors.h"
#include "plat/settings.h"

namespace {

using agenttest::InstallPlist;

// A sync sink that counts calls and answers fixed values; OnGetCurrentSyncState
// can be held until the test releases it.
class CountingSyncSink : public ISyncReqEvent {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> lockCalls{0};
  std::atomic<int> uncheckCalls{0};
  std::promise<void> entered;
  std::shared_future<void> release;
  bool hold = false;

  void OnSyncManual(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override { ++calls; }
  void OnSyncAuto(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override { ++calls; }
  void OnSyncConfig(uint32_t, uint32_t, const PIPE_SYNC_CONFIG_LIST*) override { ++calls; }
  void OnSyncLoginInfo(uint32_t, uint32_t, const PIPE_LOGIN_INFO*) override { ++calls; }
  void OnSyncFailLog(uint32_t) override { ++calls; }
  void OnSyncLogoutEvent(uint32_t) override { ++calls; }
  void OnSyncOperCurrentSync(uint32_t) override { ++calls; }
  void OnSyncError(uint32_t, uint32_t, const PIPE_SYNC_ERROR*) override { ++calls; }
  void OnSyncNotiInfo(uint32_t, uint32_t, const PIPE_SYNC_NOTI_INFO*) override { ++calls; }
  void OnSyncDiskSpace(uint32_t, uint32_t, const PIPE_SYNC_DISK_SPACE*) override { ++calls; }
  void OnGetSyncConfig(uint32_t, uint32_t, PIPE_SYNC_CONFIG_LIST*) override { ++calls; }
  void OnGetSyncSetting(uint32_t, uint32_t, uint8_t**, uint32_t*) override { ++calls; }
  void OnSetSyncSetting(uint32_t, uint32_t, const uint8_t*, uint32_t) override { ++calls; }
  void OnIsSyncFolderUnCheck(uint32_t, uint32_t, uint8_t*, uint32_t) override { ++uncheckCalls; }
  void OnGetCurrentSyncState(uint32_t, uint32_t, PIPE_SYNC_STATE* b) override {
    ++calls;
    if (hold) {
      hold = false;
      entered.set_value();
      release.wait();
    }
    *b = {3, 10, 20};
  }
  void OnGetSynchronizationState(uint32_t, uint32_t, int32_t* b) override { *b = 9; }
  void OnGetErrorlogCount(uint32_t, uint32_t, int32_t* b) override { *b = 17; }
  void OnRequestValue(uint32_t, int32_t) override {}
  void OnShowMigrateFailedItem(uint32_t) override { ++calls; }
  void OnGetFileAdvancedAttributes(const std::u16string&, PIPE_FILE_ADVANCE_INFO_WITH_PARENT*) override {}
  int32_t OnHasFileLink(const std::u16string&) override { return 1; }
  int32_t OnIsMalware(const std::u16string&) override { return 0; }
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA*) override {}
  void OnCheckLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) override { ++lockCalls; }
  void OnAccessRestrictStatus(bool) override { ++calls; }
};

class OtherSink : public IThumReqEvent {
 public:
  void OnLoginInfo(const PIPE_LOGIN_INFO*) override {}
  void OnLogout() override {}
  void OnRequest120() override {}
  void OnKeepAlive(const uint8_t*) override {}
};

std::vector<uint8_t> Frame(uint32_t id, uint32_t length, uint32_t bodyBytes) {
  std::vector<uint8_t> m(16 + bodyBytes, 0);
  PIPE_MSG_HEADER h{id, kAgentSenderSync, 0, length};
  std::memcpy(m.data(), &h, 16);
  return m;
}

// Sends `parts` as separate pipe messages and reads until the server closes.
// False when the pipe could not be opened.
bool Raw(const std::vector<std::vector<uint8_t>>& parts, std::vector<uint8_t>* reply) {
  auto c = plat::PipeClient::Open(kSyncAgentPipeName);
  if (!c && plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 2000)) c = plat::PipeClient::Open(kSyncAgentPipeName);
  if (!c) return false;
  for (const auto& p : parts) {
    if (!p.empty()) c->Write(p.data(), static_cast<uint32_t>(p.size()));
  }
  reply->clear();
  uint8_t buf[65536];
  uint32_t got = 0;
  while (c->Read(buf, sizeof buf, &got)) reply->insert(reply->end(), buf, buf + got);
  return true;
}

uint32_t Word(const std::vector<uint8_t>& r, size_t off) {
  uint32_t v = 0;
  if (r.size() >= off + 4) std::memcpy(&v, r.data() + off, 4);
  return v;
}

// The server still answers a well-formed request.
void ExpectServing(int32_t host = 77) {
  std::vector<uint8_t> r;
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, 0, 0)}, &r));
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(Word(r, 0), 1u);
  EXPECT_EQ(Word(r, 4), static_cast<uint32_t>(host));
  EXPECT_EQ(Word(r, 8), 1u);
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPlist();
    server_ = StartAgentServer(kAgentServerSync, 77, &sink_);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { StopAgentServer(server_); }
  CountingSyncSink sink_;
  CAgentServer* server_ = nullptr;
};

TEST_F(AgentServerTest, FramesAtTheLimitsAndBrokenClientsOnlyDropTheirConnection) {
  std::vector<uint8_t> r;
  // Header only (16 bytes).
  ExpectServing();
  // 16 + length exactly 262,144: taken (id 1 answers whatever its body).
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, kAgentMaxBody, kAgentMaxBody)}, &r));
  EXPECT_EQ(r.size(), 16u);
  // 262,145 bytes in one message: dropped, the next client is served.
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, kAgentMaxBody + 1, kAgentMaxBody + 1)}, &r));
  EXPECT_TRUE(r.empty());
  ExpectServing();
  // A header announcing more than the limit.
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, kAgentMaxBody + 1, 0)}, &r));
  EXPECT_TRUE(r.empty());
  // More bytes than 16 + length, also when they fill the whole buffer.
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, 4, 12)}, &r));
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, 4, kAgentMaxBody)}, &r));
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, kAgentMaxBody - 1, kAgentMaxBody)}, &r));
  EXPECT_TRUE(r.empty());
  ExpectServing();
  // A body that comes after the header in a second message is joined.
  std::vector<uint8_t> head = Frame(PCMD_SYNC_GET_SYNC_STATE, 12, 0);
  ASSERT_TRUE(Raw({head, std::vector<uint8_t>(12, 0)}, &r));
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(Word(r, 8), 1u);
  EXPECT_EQ(Word(r, 16), 3u);
  EXPECT_EQ(Word(r, 24), 20u);
  // ... but a second message longer than what is missing is not.
  ASSERT_TRUE(Raw({head, std::vector<uint8_t>(13, 0)}, &r));
  EXPECT_TRUE(r.empty());
  // Four bytes that are not the stop word, then the client closes; a client
  // that connects and closes at once.
  {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(c);
    const uint8_t four[4] = {1, 2, 3, 4};
    c->Write(four, 4);
    c->Flush();
  }
  {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!c && plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 2000)) c = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(c);
  }
  ExpectServing();
  EXPECT_TRUE(server_->IsRunning());
}

TEST_F(AgentServerTest, BodiesShorterThanTheirIdOrWithCountsBeyondThemAreRefused) {
  std::vector<uint8_t> r;
  // Id 20 needs 12 body bytes.
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_SYNC_STATE, 4, 4)}, &r));
  EXPECT_TRUE(r.empty());
  // Id 26: n larger than the body.
  std::vector<uint8_t> lock = Frame(PCMD_SYNC_HYBRID_LOCK_INFO, 11 + 100, 11 + 100);
  int32_t head[2] = {1, 200};
  std::memcpy(lock.data() + 16, head, 8);
  ASSERT_TRUE(Raw({lock}, &r));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(sink_.lockCalls.load(), 0);
  // ... and n within it.
  head[1] = 100;
  std::memcpy(lock.data() + 16, head, 8);
  ASSERT_TRUE(Raw({lock}, &r));
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(sink_.lockCalls.load(), 1);
  // Id 28: a text without its terminating NUL inside the body.
  std::vector<uint8_t> check = Frame(PCMD_SYNC_FOLDER_UNCHECK, 4 + 6, 4 + 6);
  const char16_t text[3] = {u'a', u'|', u'0'};
  std::memcpy(check.data() + 20, text, 6);
  ASSERT_TRUE(Raw({check}, &r));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(sink_.uncheckCalls.load(), 0);
  ExpectServing();
}

TEST_F(AgentServerTest, StopWordEndsTheThreadAndStoppingAnEndedServerDoesNotWait) {
  uint32_t stop = kAgentStopWord;
  {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(c);
    c->Write(&stop, 4);
    c->Flush();
  }
  for (int i = 0; i < 500 && server_->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_FALSE(plat::PipeClient::Open(kSyncAgentPipeName));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);
  EXPECT_FALSE(server_->EndNamedPipeServer());
}

TEST_F(AgentServerTest, StopEndsARunningServerAndFreesItsName) {
  StopAgentServer(server_);
  server_ = nullptr;
  EXPECT_FALSE(plat::PipeClient::Open(kSyncAgentPipeName));
  // A new server can take the name again.
  server_ = StartAgentServer(kAgentServerSync, 78, &sink_);
  ASSERT_NE(server_, nullptr);
  ExpectServing(78);
}

TEST_F(AgentServerTest, ASecondRequestWaitsWhileAHandlerRuns) {
  std::promise<void> release;
  sink_.release = release.get_future().share();
  sink_.hold = true;
  auto entered = sink_.entered.get_future();
  std::atomic<bool> secondDone{false};
  std::thread first([&] {
    CHVOSyncAgentRequest c;
    int32_t s = 0, a = 0, b = 0;
    EXPECT_EQ(c.GetCurrentSyncState(&s, &a, &b), 0);
    EXPECT_EQ(s, 3);
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::thread second([&] {
    CHVOSyncAgentRequest c;
    int32_t s = 0, a = 0, b = 0;
    EXPECT_EQ(c.GetCurrentSyncState(&s, &a, &b), 0);
    EXPECT_EQ(b, 20);
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(secondDone.load());  // still waiting for its turn
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(secondDone.load());
  EXPECT_EQ(sink_.calls.load(), 2);
}

// A sink that keeps the order in which requests of one client arrive.
class OrderSink : public CountingSyncSink {
 public:
  void OnSyncError(uint32_t, uint32_t, const PIPE_SYNC_ERROR* body) override {
    std::lock_guard<std::mutex> g(lock);
    order.push_back(body->code1);
  }
  std::vector<int32_t> Order() {
    std::lock_guard<std::mutex> g(lock);
    return order;
  }
  std::mutex lock;
  std::vector<int32_t> order;
};

// A client that sends its requests one after the other without waiting for
// an answer (the posted requests: a login, then the sync folder) has them
// handled in that order, though each connection is read on a thread of its
// own; a silent client beside it holds nobody.
TEST(AgentServerOrder, OneClientsRequestsAreHandledInTheOrderSent) {
  InstallPlist();
  OrderSink sink;
  CAgentServer* server = StartAgentServer(kAgentServerSync, 5, &sink);
  ASSERT_NE(server, nullptr);
  auto silent = plat::PipeClient::Open(kSyncAgentPipeName);
  ASSERT_TRUE(silent);
  // Other clients asking beside it.
  std::atomic<bool> stop{false};
  std::thread others([&] {
    while (!stop.load()) {
      CHVOSyncAgentRequest r;
      int32_t s = 0, a = 0, b = 0;
      r.GetCurrentSyncState(&s, &a, &b);
    }
  });
  constexpr int kRequests = 1500;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    CHVOSyncAgentRequest r;
    ASSERT_EQ(r.SendSyncFailErrCode(u"x", i, 0), 0) << i;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sink.Order().size() < kRequests && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  others.join();
  const std::vector<int32_t> order = sink.Order();
  ASSERT_EQ(order.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i) << "request " << i << " out of order";
  // The silent client did not hold them to its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000 + kRequests * 20));
  silent.reset();
  StopAgentServer(server);
}

// Silent clients hold connections beside the real ones: 64 of them, then a
// real request, answered within the client's own wait; and once every
// connection is taken, the next client waits for a free one.
TEST_F(AgentServerTest, SilentClientsDoNotKeepARequestWaiting) {
  std::vector<std::unique_ptr<plat::PipeClient>> silent;
  for (int i = 0; i < 64; ++i) {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!c && plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 2000)) c = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(c) << i << " " << plat::LastError();
    silent.push_back(std::move(c));
  }
  auto t0 = std::chrono::steady_clock::now();
  CHVOSyncAgentRequest r;
  int32_t s = 0, a = 0, b = 0;
  EXPECT_EQ(r.GetCurrentSyncState(&s, &a, &b), 0);
  EXPECT_EQ(s, 3);
  // Well within the server's 5 s bound on a silent client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  // Every connection taken: a further client is told the pipe is busy, and
  // is served once one goes.
  while (silent.size() < CAgentServer::kMaxConnections) {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!c && plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 2000)) c = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(c) << silent.size() << " " << plat::LastError();
    silent.push_back(std::move(c));
  }
  EXPECT_FALSE(plat::PipeClient::Open(kSyncAgentPipeName));
  EXPECT_EQ(plat::LastError(), plat::err::kPipeBusy);
  silent.pop_back();
  ExpectServing();
  silent.clear();
  ExpectServing();
}

TEST_F(AgentServerTest, AClientOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (c) ::_exit(1);
    ::_exit(plat::LastError() == plat::err::kAccessDenied ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectServing();
}

TEST(AgentServerLog, UnknownIdsAreLoggedAndNotAnswered) {
  ResetLogManagerForTest();
  logtest::Install({{"CommAgent/SyncAppPipe", kSyncAgentPipeName}});
  CountingSyncSink sink;
  CAgentServer* server = StartAgentServer(kAgentServerSync, 1, &sink);
  ASSERT_NE(server, nullptr);
  std::vector<uint8_t> r;
  ASSERT_TRUE(Raw({Frame(12, 0, 0)}, &r));
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(Raw({Frame(PCMD_SYNC_GET_PID, 0, 0)}, &r));
  StopAgentServer(server);
  std::string text = logtest::AllLogText(logtest::LogFolderOf(u""));
  EXPECT_NE(text.find("[Error][Sync]: Unknown pipe message|msg:12"), std::string::npos) << text;
  EXPECT_NE(text.find("[Info][Sync]: Pipe message(Sync get PID)"), std::string::npos) << text;
  ResetLogManagerForTest();
}

// A client that claims an instance and then stalls: it sends half a frame,
// or a whole request whose answer it never reads.
TEST(AgentServerStall, AStalledClientIsDroppedAtTheBoundAndTheOthersAreServed) {
  ResetLogManagerForTest();
  logtest::Install({{"CommAgent/SyncAppPipe", kSyncAgentPipeName}});
  plat::SetMachineSetting(CAgentServer::kTimeoutSetting, "1000");
  CountingSyncSink sink;
  CAgentServer* server = StartAgentServer(kAgentServerSync, 5, &sink);
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    const char* log;
  };
  const Case cases[] = {
      {"half a header", std::vector<uint8_t>(8, 0), "Dropped a pipe client that sent no whole message|ms:1000"},
      {"half a body", Frame(PCMD_SYNC_GET_SYNC_STATE, 12, 6), "Dropped a pipe client that sent no whole message|ms:1000"},
      // an answer far larger than the socket can hold, never read
      {"never reads", Frame(PCMD_SYNC_FOLDER_UNCHECK, kAgentMaxBody, kAgentMaxBody),
       "Dropped a pipe client that did not read its answer|ms:1000"},
  };
  // How often the log holds a line (the log files stay from case to case).
  auto count = [](const std::string& text, const char* line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = count(logtest::AllLogText(logtest::LogFolderOf(u"")), c.log);
    auto staller = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!staller && plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 2000))
      staller = plat::PipeClient::Open(kSyncAgentPipeName);
    ASSERT_TRUE(staller);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(staller->Write(c.sent.data(), static_cast<uint32_t>(c.sent.size())));
    // eight clients come beside it and are all served
    std::atomic<int> served{0};
    std::vector<std::thread> others;
    for (int i = 0; i < 8; ++i)
      others.emplace_back([&] {
        CHVOSyncAgentRequest r;
        int32_t s = 0, a = 0, b = 0;
        if (r.GetCurrentSyncState(&s, &a, &b) == 0 && s == 3) ++served;
      });
    // They are served beside the stalled client, which is dropped at the
    // bound; ten seconds tell a server that waits for it apart.
    while (served.load() < 8 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(served.load(), 8);
    for (auto& t : others) t.join();
    // ... and the stalled one is dropped at the bound, not before.
    std::string text;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      text = logtest::AllLogText(logtest::LogFolderOf(u""));
      if (count(text, c.log) > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(count(text, c.log), before) << text;
    EXPECT_GE(ms, 900);
    // whatever of the answer it holds, then the end of the pipe
    uint8_t buf[65536];
    uint32_t got = 0;
    while (staller->Read(buf, sizeof buf, &got)) {
    }
    EXPECT_EQ(plat::LastError(), plat::err::kBrokenPipe);
    staller.reset();
    ResetLogManagerForTest();
  }
  EXPECT_TRUE(server->IsRunning());
  StopAgentServer(server);
  plat::SetMachineSetting(CAgentServer::kTimeoutSetting, "");
}

TEST(AgentServerStart, TypesSinksAndNames) {
  CountingSyncSink sink;
  EXPECT_EQ(StartAgentServer(3, 0, &sink), nullptr);
  // No plist.ini: the sync pipe name is empty and the start fails.
  EXPECT_EQ(StartAgentServer(kAgentServerSync, 0, &sink), nullptr);
  InstallPlist();
  // A sink of another interface: the server runs without one. Id 1 is still
  // answered; an echo id keeps status 0, which the client reports as 6.
  OtherSink other;
  CAgentServer* server = StartAgentServer(kAgentServerSync, 5, &other);
  ASSERT_NE(server, nullptr);
  CHVOSyncAgentRequest c;
  uint32_t pid = 0;
  EXPECT_EQ(c.GetPid(&pid), 0);
  EXPECT_EQ(pid, 5u);
  int32_t s = 0;
  EXPECT_EQ(c.GetSynchronizationState(&s), 6);
  StopAgentServer(server);
  // The thumbnail server has its fixed name.
  server = StartAgentServer(kAgentServerThumbnail, 0, &other);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(std::u16string(server->PipeName()), kThumbnailAgentPipeName);
  StopAgentServer(server);
}

}  // namespace
