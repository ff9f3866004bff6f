// The socket transports against real peers: the REST socket transport and
// the legacy command socket with the drive service stand-in (faults set),
// CheckProxy against tinyproxy, a SOCKS5 server, a refusing port and a
// listener that never answers.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <utility>
#include <thread>

#include "HPSocket.h"
#include "HandlerImps.h"
#include "HpsocketNetWork.h"
#include "LegacyServices.h"
#include "ProxyConfig.h"
#include "rest_fixture.h"
#include "testpeers.h"
#include "webdavlib_testing.h"

namespace resttest {
namespace {

namespace tp = qbx::testpeers;

class CountingSocketNet : public HpsocketNetWork {
 public:
  std::atomic<int> connects{0};
  bool Connect(const std::string& host) override {
    ++connects;
    return HpsocketNetWork::Connect(host);
  }
};

// Type 0 over libcurl; type 1 over the socket transport, or over libcurl
// when `curlOnly` (for comparing the two).
class SocketNetworkManager : public NetworkManger {
 public:
  bool curlOnly = false;
  std::shared_ptr<CurlNetWork> curl = std::make_shared<CurlNetWork>();
  std::shared_ptr<CountingSocketNet> socket = std::make_shared<CountingSocketNet>();
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override {
    if (type == kTransportCurl || curlOnly) return curl;
    if (type == kTransportSocket) return socket;
    return nullptr;
  }
};

class SocketTransportTest : public RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    ResetRememberCounterForTest();
    snet = std::make_shared<SocketNetworkManager>();
    processor->SetNetworkManager(snet);
  }
  void TearDown() override {
    server->ClearFaults();
    processor.reset();
    snet.reset();
  }
  stMOVE_PARAM CheckParam(const std::u16string& name, int64_t size) {
    stMOVE_PARAM m;
    m.parentFileId = WKey("kim:/Docs");
    m.folderPath = u"/Docs";
    m.fileName = name;
    m.fileSize = size;
    m.modifiedTime = Ft2024();
    return m;
  }
  // Check-upload, then the content in pieces of `piece` bytes.
  int64_t UploadFile(const std::u16string& name, const std::string& content, size_t piece) {
    stMOVE_PARAM m = CheckParam(name, static_cast<int64_t>(content.size()));
    stFILE_ACTION_RESULT check;
    int64_t rc = Run<CheckUploadRequest>(&m, &check);
    if (rc != 0) return rc;
    m.host = check.uploadHost;
    m.urlPath = check.uploadPath;
    for (size_t off = 0; off < content.size(); off += piece) {
      m.partData = reinterpret_cast<const uint8_t*>(content.data() + off);
      m.partLength = static_cast<int32_t>(std::min(piece, content.size() - off));
      m.offset = static_cast<int64_t>(off);
      rc = Run<UploadRequest>(&m, &check);
      if (rc != 0) return rc;
    }
    return Err().GetErrorKind();
  }
  static std::string Content(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
    return s;
  }
  Json::Value ItemAt(const std::string& path) {
    auto key = server->KeyOf("kim", path);
    return key ? J(server->Item(*key).value_or("{}")) : Json::Value();
  }

  std::shared_ptr<SocketNetworkManager> snet;
};

TEST_F(SocketTransportTest, UploadsGiveTheSameRecordsOverSocketAndCurl) {
  const std::string content = Content(3 * 1024 * 1024 + 11, 5);
  std::vector<RecordedRequest> seen[2];
  Json::Value items[2];
  for (int pass = 0; pass < 2; ++pass) {
    snet->curlOnly = pass == 1;
    ASSERT_TRUE(server->ClearRequests());
    std::u16string name = pass == 0 ? u"pass0.bin" : u"pass1.bin";
    ASSERT_EQ(UploadFile(name, content, 1024 * 1024), 0) << processor->GetResponseBody();
    seen[pass] = Seen();
    items[pass] = ItemAt(pass == 0 ? "/Docs/pass0.bin" : "/Docs/pass1.bin");
  }
  ASSERT_EQ(seen[0].size(), 2u);
  ASSERT_EQ(seen[1].size(), seen[0].size());
  for (size_t i = 0; i < seen[0].size(); ++i) {
    EXPECT_EQ(seen[0][i].method, seen[1][i].method);
    EXPECT_EQ(seen[0][i].route, seen[1][i].route);
    EXPECT_EQ(seen[0][i].status, seen[1][i].status);
    EXPECT_EQ(seen[0][i].host, seen[1][i].host);
    EXPECT_EQ(seen[0][i].Header("Content-Length"), seen[1][i].Header("Content-Length"));
    EXPECT_EQ(seen[0][i].Header("Cookie"), seen[1][i].Header("Cookie"));
    // The socket path writes absolute-form request lines.
    EXPECT_EQ(seen[0][i].target.rfind(std::string("https://") + kApiHost + "/", 0), 0u) << seen[0][i].target;
    EXPECT_EQ(seen[1][i].target.rfind("/", 0), 0u);
  }
  EXPECT_EQ(seen[0][1].bodySize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen[0][1].bodySha256, seen[1][1].bodySha256);
  EXPECT_EQ(items[0]["size"], items[1]["size"]);
  EXPECT_EQ(items[0]["sha256"], items[1]["sha256"]);
  // One connection for both requests of the socket pass.
  EXPECT_EQ(snet->socket->connects.load(), 1);
  EXPECT_EQ(seen[0][0].peer, seen[0][1].peer);
}

TEST_F(SocketTransportTest, StreamedUploadOfManyPiecesAndParallelParts) {
  const std::string content = Content(5 * 1024 * 1024 + 3, 9);
  ASSERT_EQ(UploadFile(u"pieces.bin", content, 40 * 1024), 0) << processor->GetResponseBody();
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);  // the request text went out once for 132 pieces
  EXPECT_EQ(seen[1].bodySize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(content.size()));
  Json::Value item = ItemAt("/Docs/pieces.bin");
  EXPECT_EQ(item["size"].asInt64(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(item["sha256"].asString(), seen[1].bodySha256);

  // The parallel family over the same kept connection.
  const int64_t size = 9 * 1024 * 1024 + 1;
  const std::string big = Content(static_cast<size_t>(size), 3);
  stMOVE_PARAM m = CheckParam(u"par.bin", size);
  stFILE_ACTION_RESULT check;
  ASSERT_EQ(Run<CheckUploadRequest>(&m, &check), 0);
  ParallelFileInfo info;
  info.uploadHost = check.uploadHost;
  info.uploadUrl = check.uploadPath;
  info.fileSize = size;
  info.partSize = 4 * 1024 * 1024;
  stPARALLEL_INIT_RESULT init;
  ASSERT_EQ(Run<ParallelInitRequest>(&info, &init), 0) << processor->GetResponseBody();
  info.parallelKey = init.parallelKey;
  info.parts = init.parts;
  ASSERT_EQ(info.parts.size(), 3u);
  auto buffer = std::make_shared<stPARALLEL_PART_BUFFER>();
  info.partBuffer = buffer;
  for (const auto& part : info.parts) {
    buffer->partNo = static_cast<int64_t>(part.partNo);
    buffer->dataLength = static_cast<int32_t>(part.sizeToWrite);
    std::memcpy(buffer->data, big.data() + part.startOffset, part.sizeToWrite);
    ASSERT_EQ(Run<ParallelUploadRequest>(&info, nullptr), 0) << processor->GetResponseBody();
    EXPECT_EQ(Err().GetErrorKind(), 0);
  }
  ASSERT_EQ(Run<ParallelCompleteRequest>(&info, nullptr), 0);
  EXPECT_EQ(ItemAt("/Docs/par.bin")["size"].asInt64(), size);
  EXPECT_EQ(snet->socket->connects.load(), 1);
}

TEST_F(SocketTransportTest, TimeOutsAndDisconnectsGiveTheirCodesAndTheNextRequestRecovers) {
  struct Case {
    const char* name;
    Fault fault;
    int timeoutMs;
    const char* expect;  // the socket result the transport records
  };
  Fault slow;
  slow.route = "checkUploadRequest";
  slow.delayMs = 1500;
  Fault closed;
  closed.route = "checkUploadRequest";
  closed.close = true;
  Fault partial;
  partial.route = "checkUploadRequest";
  partial.truncateAt = 5;
  Fault huge;
  huge.route = "checkUploadRequest";
  huge.noContentLength = true;
  huge.rawHeaderLines = {"Content-Length: 100000000"};
  Fault unframed;
  unframed.route = "checkUploadRequest";
  unframed.noContentLength = true;
  const Case cases[] = {
      {"slow answer", slow, 300, "SocketError -996 ErrSocketRecvTimeout"},
      {"closed without answer", closed, 5000, "SocketError -995 ErrSocketDisconnect"},
      {"closed mid-answer", partial, 5000, "SocketError -995 ErrSocketDisconnect"},
      {"answer without length", unframed, 400, "SocketError -996 ErrSocketRecvTimeout"},
      {"answer beyond the bound", huge, 5000, "SocketError -994 ErrSocketRecvTooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(c.fault));
    stMOVE_PARAM m = CheckParam(u"t.txt", 3);
    stFILE_ACTION_RESULT check;
    auto t0 = std::chrono::steady_clock::now();
    log->lines.clear();
    // The check's error-body reader then replaces the code with -981 for
    // the empty answer; the transport's code is in the log.
    EXPECT_NE(Run<CheckUploadRequest>(&m, &check, nullptr, c.timeoutMs), 0);
    EXPECT_TRUE(log->Contains(c.expect));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_FALSE(snet->socket->IsConnected());  // closed after the failure
    ASSERT_TRUE(server->ClearFaults());
    stFILE_ACTION_RESULT again;
    EXPECT_EQ(Run<CheckUploadRequest>(&m, &again), 0);
    EXPECT_FALSE(again.uploadPath.empty());
  }
}

TEST_F(SocketTransportTest, AWholeAnswerFollowedByTheServersCloseIsASuccess) {
  // The server closes the connection right after a complete answer.
  Fault closing;
  closing.route = "checkUploadRequest";
  closing.truncateAt = 1 << 20;  // beyond the body: all of it goes, then the close
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server->SetFault(closing));
    log->lines.clear();
    stMOVE_PARAM m = CheckParam(u"closing.txt", 3);
    stFILE_ACTION_RESULT check;
    EXPECT_EQ(Run<CheckUploadRequest>(&m, &check), 0);
    EXPECT_EQ(Err().GetErrorKind(), 0);
    EXPECT_FALSE(check.uploadPath.empty());
    EXPECT_FALSE(log->Contains("SocketError"));
    ASSERT_TRUE(server->ClearFaults());
    // The close is noticed (the next request then connects anew).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (snet->socket->IsConnected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(snet->socket->IsConnected());
  }
  EXPECT_EQ(snet->socket->connects.load(), 5) << "each request found the connection closed";
}

TEST_F(SocketTransportTest, ChunkedAnswerAndCancelFromAnotherThread) {
  Fault chunked;
  chunked.route = "checkUploadRequest";
  chunked.noContentLength = true;
  chunked.rawHeaderLines = {"Transfer-Encoding: chunked"};
  chunked.body = "3\r\n{\"a\r\n5\r\n\":12}\r\n0\r\n\r\n";
  chunked.replaceBody = true;
  ASSERT_TRUE(server->SetFault(chunked));
  stMOVE_PARAM m = CheckParam(u"c.txt", 3);
  stFILE_ACTION_RESULT check;
  EXPECT_EQ(Run<CheckUploadRequest>(&m, &check), 0);
  EXPECT_EQ(processor->GetResponseBody(), "{\"a\":12}");
  EXPECT_EQ(Err().GetHttpStatus(), 200);

  // No time limit: only a close from another thread ends the wait.
  ASSERT_TRUE(server->ClearFaults());
  Fault slow;
  slow.route = "checkUploadRequest";
  slow.delayMs = 3000;
  ASSERT_TRUE(server->SetFault(slow));
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    processor->CloseTransport();
  });
  auto t0 = std::chrono::steady_clock::now();
  Run<CheckUploadRequest>(&m, &check, nullptr, 0);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

// A stop for good (a transfer's cancel) from wherever it finds the exchange:
// before the connect, between the connect and the header, between the header
// and the body, while the server holds the request. Each ends at once with
// a socket failure, sends nothing after the stop, and the next request on the
// stopped processor fails before it is sent. A fresh processor and socket for
// each, as every transfer has: a socket's close event is not passed on
// before its first send, so the stop cannot rely on it.
class StoppingSocketNet : public HpsocketNetWork {
 public:
  std::function<void()> beforeHeader, beforeBody;
  void SendHeader(const RequestHead& head) override {
    if (auto f = std::exchange(beforeHeader, nullptr)) f();
    HpsocketNetWork::SendHeader(head);
  }
  bool SendSharedData(const std::shared_ptr<const void>& owner, const uint8_t* body, uint32_t length) override {
    if (auto f = std::exchange(beforeBody, nullptr)) f();
    return HpsocketNetWork::SendSharedData(owner, body, length);
  }
};

qbx::drivetest::Gate CheckGate() {
  qbx::drivetest::Gate g;
  g.route = "checkUploadRequest";
  return g;
}

class StoppingNetworkManager : public NetworkManger {
 public:
  std::shared_ptr<StoppingSocketNet> socket = std::make_shared<StoppingSocketNet>();
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override {
    return type == kTransportSocket ? socket : nullptr;
  }
};

TEST_F(SocketTransportTest, AStopForGoodEndsTheExchangeWhereverItFindsIt) {
  enum Where { kBeforeConnect, kBeforeHeader, kBeforeBody, kWhileHeld };
  const std::pair<Where, const char*> cases[] = {
      {kBeforeConnect, "before the connect"},
      {kBeforeHeader, "after the connect, before the header"},
      {kBeforeBody, "after the header, before the body"},
      {kWhileHeld, "while the server holds the request"},
  };
  for (auto [where, name] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->AddGate(CheckGate()));
    auto net = std::make_shared<StoppingNetworkManager>();
    auto p = std::make_unique<RequestProcessor>(rootList);
    p->SetNetworkManager(net);
    p->SetHeaderInfoHandler(header);
    p->SetUtilHandler(util);
    p->SetLogHandler(log);
    RequestProcessor* raw = p.get();
    std::thread stopper;
    if (where == kBeforeConnect) raw->StopTransport();
    if (where == kBeforeHeader) net->socket->beforeHeader = [raw] { raw->StopTransport(); };
    if (where == kBeforeBody) net->socket->beforeBody = [raw] { raw->StopTransport(); };
    if (where == kWhileHeld)
      stopper = std::thread([raw] {
        if (server->WaitHeld(1)) raw->StopTransport();
      });
    stMOVE_PARAM m = CheckParam(u"stop.txt", 3);
    stFILE_ACTION_RESULT check;
    auto t0 = std::chrono::steady_clock::now();
    // Without the stop the held request would wait its whole 60 s.
    EXPECT_NE(p->Execute(std::make_shared<CheckUploadRequest>(raw, &m, 60000), &check, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    if (stopper.joinable()) stopper.join();
    EXPECT_NE(p->GetErrorInfo().GetSocketError(), 0);
    const int held = server->HeldCount();
    EXPECT_EQ(held, where == kWhileHeld ? 1 : 0) << "a request reached the server after the stop";
    ASSERT_TRUE(server->OpenGates());
    // For good: the next one is not sent either.
    ASSERT_TRUE(server->ClearRequests());
    EXPECT_NE(p->Execute(std::make_shared<CheckUploadRequest>(raw, &m, 60000), &check, nullptr), 0);
    EXPECT_TRUE(Seen().empty());
  }
}

// The same from another thread at random moments of a fresh transfer's first
// exchange, the request held at the server: every exchange ends soon after
// its stop (seeded; bounded in rounds and time).
TEST_F(SocketTransportTest, StopsFromAnotherThreadAtRandomMomentsNeverWaitForTheServer) {
  ASSERT_TRUE(server->AddGate(CheckGate()));
  std::mt19937 rng(4011);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int rounds = 0;
  for (; rounds < 120 && std::chrono::steady_clock::now() < end; ++rounds) {
    SCOPED_TRACE(rounds);
    auto p = std::make_unique<RequestProcessor>(rootList);
    p->SetNetworkManager(std::make_shared<NetworkMangerImp>());
    p->SetHeaderInfoHandler(header);
    p->SetUtilHandler(util);
    p->SetLogHandler(log);
    RequestProcessor* raw = p.get();
    const auto delay = std::chrono::microseconds(rng() % 4000);
    std::atomic<bool> started{false};
    std::thread stopper([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(delay);
      raw->StopTransport();
    });
    stMOVE_PARAM m = CheckParam(u"race.txt", 3);
    stFILE_ACTION_RESULT check;
    auto request = std::make_shared<CheckUploadRequest>(raw, &m, 60000);
    started = true;
    auto t0 = std::chrono::steady_clock::now();
    p->Execute(request, &check, nullptr);
    stopper.join();
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << "delay " << delay.count() << " us";
    EXPECT_NE(p->GetErrorInfo().GetSocketError(), 0);
  }
  EXPECT_GT(rounds, 20);
  ASSERT_TRUE(server->OpenGates());
}

TEST_F(SocketTransportTest, ConnectsThroughTheConfiguredProxy) {
  // The proxies demand a login: wrong credentials fail the upload, which
  // shows that the connection went through the proxy and not around it.
  tp::Socks5Proxy socks;
  tp::TinyProxy http;
  ASSERT_TRUE(socks.Start("kim", "pw1"));
  ASSERT_TRUE(http.Start("kim", "pw1"));
  struct Case {
    const char* name;
    ProxyServerType kind;
    uint16_t port;
    const char* password;
    bool ok;
  } cases[] = {
      {"socks", kProxyTypeSocks5, socks.Port(), "pw1", true},
      {"socks, wrong password", kProxyTypeSocks5, socks.Port(), "bad", false},
      {"http", kProxyTypeHttp, http.Port(), "pw1", true},
      {"http, wrong password", kProxyTypeHttp, http.Port(), "bad", false},
  };
  CProxyConfig& cfg = CProxyConfig::GetInstance();
  const std::string content = Content(100000, 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg.SetProxy(c.kind, {"127.0.0.1", std::to_string(c.port), "kim", c.password}));
    cfg.SetEnabled(true);
    processor->CloseTransport();  // each case connects anew
    std::u16string name = u"proxied" + Utf8ToWide(std::to_string(++n)) + u".bin";
    int64_t rc = UploadFile(name, content, 30000);
    cfg.SetEnabled(false);
    EXPECT_EQ(rc == 0, c.ok) << rc;
    if (c.ok) {
      EXPECT_EQ(ItemAt("/Docs/" + WideToUtf8(name))["size"].asInt64(), 100000);
    }
  }
}

TEST_F(SocketTransportTest, CheckProxyResultsAgainstRealProxies) {
  tp::TinyProxy http;
  tp::Socks5Proxy socks;
  tp::SilentListener silent;
  ASSERT_TRUE(http.Start("kim", "pw1"));
  ASSERT_TRUE(socks.Start("kim", "pw1"));
  ASSERT_TRUE(silent.Start());
  plat::netmap::AddMapping("down.quenbox.example", 443, "127.0.0.1", tp::FreePort());
  struct Case {
    const char* name;
    std::u16string target;
    int32_t kind;
    uint16_t port;
    const char* user;
    const char* password;
    int32_t expect;
  };
  const uint16_t refused = tp::FreePort();
  const Case cases[] = {
      {"http works", u"api.quenbox.example", kProxyTypeHttp, http.Port(), "kim", "pw1", 0},
      {"socks works", u"api.quenbox.example", kProxyTypeSocks5, socks.Port(), "kim", "pw1", 0},
      {"http wrong password", u"api.quenbox.example", kProxyTypeHttp, http.Port(), "kim", "bad", 2},
      {"socks wrong password", u"api.quenbox.example", kProxyTypeSocks5, socks.Port(), "kim", "bad", 2},
      {"proxy refuses the connection", u"api.quenbox.example", kProxyTypeHttp, refused, "", "", 1},
      {"socks proxy refuses the connection", u"api.quenbox.example", kProxyTypeSocks5, refused, "", "", 1},
      {"proxy never answers", u"api.quenbox.example", kProxyTypeHttp, silent.Port(), "", "", 3},
      {"target unreachable through the proxy", u"down.quenbox.example", kProxyTypeHttp, http.Port(), "kim", "pw1", 3},
      {"no proxy kind", u"api.quenbox.example", kProxyTypeNone, http.Port(), "kim", "pw1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHPSocket s;
    s.SetConnectWait(1000);
    ASSERT_TRUE(s.Attach(nullptr));
    ProxyServerInfo entry{"127.0.0.1", std::to_string(c.port), c.user, c.password};
    EXPECT_EQ(s.CheckProxy(c.target, c.kind, entry), c.expect);
  }
  // Without a client.
  CHPSocketNew bare;
  EXPECT_EQ(bare.CheckProxy(u"api.quenbox.example", kProxyTypeHttp, {"127.0.0.1", "1", "", ""}), 4);
}

// The legacy command socket's owner.
struct LegacyOwner : CSocketCallback {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::vector<int> closes;
  void OnClose(int32_t code) override {
    std::lock_guard<std::mutex> l(mu);
    closes.push_back(code);
    cv.notify_all();
  }
  void OnReceive(const char* d, int32_t n) override {
    std::lock_guard<std::mutex> l(mu);
    answers.emplace_back(d, static_cast<size_t>(n));
    cv.notify_all();
  }
  bool WaitAnswers(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return answers.size() >= n; });
  }
  bool WaitClose(int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !closes.empty(); });
  }
};

std::string LegacyGet(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + std::string(kApiHost) +
         "\r\nUser-Agent: t\r\nConnection: Keep-Alive\r\n\r\n";
}

TEST_F(SocketTransportTest, LegacySocketKeepsItsConnectionAndReportsCloses) {
  LegacyOwner owner;
  CHPSocket s;
  ASSERT_TRUE(s.Attach(&owner));
  EXPECT_EQ(s.CheckProxy(u"api.quenbox.example", 0, {}), 4);
  ASSERT_TRUE(s.Connect(u"api.quenbox.example"));
  EXPECT_EQ(s.GetRememberedLocalAddress(), "127.0.0.1");
  EXPECT_EQ(GetLocalIpAddress(), u"127.0.0.1");
  bool changed = true;
  s.CheckLocalAddressChanged(changed);
  EXPECT_FALSE(changed);
  int64_t id = s.GetConnectionId();
  for (int i = 0; i < 3; ++i) {
    std::string req = LegacyGet("/no/such/command" + std::to_string(i));
    ASSERT_EQ(s.Send(req.data(), static_cast<int32_t>(req.size())), static_cast<int32_t>(req.size()));
    ASSERT_TRUE(owner.WaitAnswers(static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(s.GetConnectionId(), id);
  EXPECT_EQ(s.GetSendCount(), 3u);
  {
    // Only the first successful connect of the process remembers its address;
    // a socket that never sent hears nothing of its close.
    LegacyOwner quiet;
    CHPSocket second;
    ASSERT_TRUE(second.Attach(&quiet));
    ASSERT_TRUE(second.Connect(u"api.quenbox.example"));
    EXPECT_EQ(second.GetRememberedLocalAddress(), "");
    EXPECT_NE(second.GetConnectionId(), id);
    second.Stop();
    EXPECT_TRUE(quiet.closes.empty());
  }
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].peer, seen[2].peer);
  for (const std::string& a : owner.answers) {
    EXPECT_EQ(a.rfind("HTTP/1.1 ", 0), 0u) << a;
    EXPECT_NE(a.find("\r\n\r\n"), std::string::npos);
  }

  // Closed mid-answer (reader in the body state): the owner hears -995; the
  // next connection's answer is read from the start.
  Fault partial;
  partial.path = "/no/such";
  partial.truncateAt = 3;
  partial.body = "0123456789";
  partial.replaceBody = true;
  ASSERT_TRUE(server->SetFault(partial));
  std::string req = LegacyGet("/no/such/x");
  s.Send(req.data(), static_cast<int32_t>(req.size()));
  ASSERT_TRUE(owner.WaitClose());
  EXPECT_EQ(owner.closes[0], -995);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.GetReaderState(), 3);
  EXPECT_EQ(s.Send(req.data(), 1), -1);
  s.CheckLocalAddressChanged(changed);
  EXPECT_TRUE(changed);

  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(s.Attach(&owner));
  ASSERT_TRUE(s.Connect(u"api.quenbox.example"));
  size_t before = owner.answers.size();
  s.Send(req.data(), static_cast<int32_t>(req.size()));
  ASSERT_TRUE(owner.WaitAnswers(before + 1));
  EXPECT_EQ(owner.answers.back().rfind("HTTP/1.1 ", 0), 0u);

  // Closed before any answer byte (reader idle).
  Fault closed;
  closed.path = "/no/such";
  closed.close = true;
  ASSERT_TRUE(server->SetFault(closed));
  owner.closes.clear();
  s.Send(req.data(), static_cast<int32_t>(req.size()));
  ASSERT_TRUE(owner.WaitClose());
  EXPECT_EQ(owner.closes[0], -995);
  EXPECT_EQ(s.GetReaderState(), 1);
}

TEST_F(SocketTransportTest, ConnectFailuresAndTheConnectWait) {
  // Nothing listens behind the name.
  plat::netmap::AddMapping("down.quenbox.example", 443, "127.0.0.1", tp::FreePort());
  CHPSocket s;
  ASSERT_TRUE(s.Attach(nullptr));
  EXPECT_FALSE(s.Connect(u"down.quenbox.example"));
  EXPECT_EQ(s.GetLastErrorCode(), -1000);
  // A listener that never answers: the handshake does not come within the wait.
  tp::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  plat::netmap::AddMapping("silent.quenbox.example", 443, "127.0.0.1", silent.Port());
  s.SetConnectWait(300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(u"silent.quenbox.example"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(s.IsConnected());
  // A certificate that does not carry the name: the handshake fails and
  // the connect ends at once, not after the wait.
  plat::netmap::AddMapping("not-in-the-certificate.test", 443, "127.0.0.1", server->Port());
  s.SetConnectWait(5000);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(u"not-in-the-certificate.test"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // No client.
  CHPSocketNew bare;
  EXPECT_FALSE(bare.Connect(u"api.quenbox.example"));
  EXPECT_EQ(bare.Send("x", 1), -1);
  EXPECT_EQ(bare.GetConnectionId(), -1);
  // The REST transport maps a failed connect to -1000.
  processor->SetNetworkManager(snet);
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", tp::FreePort());
  stMOVE_PARAM m = CheckParam(u"x.txt", 1);
  stFILE_ACTION_RESULT check;
  Run<CheckUploadRequest>(&m, &check);
  EXPECT_TRUE(log->Contains("SocketError -1000 ErrSocketConnect"));
}

// A peer that stops reading while 10 MiB or more wait, then dies: the sender
// must come back with a failure instead of waiting for ever.
TEST(SocketBackPressure, ADeadPeerEndsTheWaitOfAFullQueue) {
  DriveServer own;
  ASSERT_TRUE(own.Start()) << own.LastError();
  plat::netmap::InstallTestCa(own.CaPem());
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", own.Port());
  CHPSocket s;
  ASSERT_TRUE(s.Attach(nullptr));
  ASSERT_TRUE(s.Connect(u"api.quenbox.example"));
  std::string head = "PUT /x HTTP/1.1\r\nHost: api.quenbox.example\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_GT(s.Send(head.data(), static_cast<int32_t>(head.size())), 0);
  ASSERT_EQ(::kill(own.Pid(), SIGSTOP), 0);
  std::thread killer([&own] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ::kill(own.Pid(), SIGKILL);
  });
  std::string piece(4 * 1024 * 1024, 'p');
  int32_t result = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 16 && result >= 0; ++i) result = s.Send(piece.data(), static_cast<int32_t>(piece.size()));
  killer.join();
  EXPECT_EQ(result, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(s.IsConnected());
  own.Stop();
}

}  // namespace
}  // namespace resttest
