// The request processor and the libcurl transport against the stand-in over
// HTTPS through the connection map.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "rest_fixture.h"
#include "testpeers.h"

namespace resttest {
namespace {

using ProcessorTest = RestTest;

std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (auto& [n, v] : r.headers) names.push_back(n);
  return names;
}

TEST_F(ProcessorTest, ListingSendsTheFixedHeadersAndFillsTheRecord) {
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"/Docs", u"", 2000};
  stRESOURCE_LIST_RESULT res;
  stWEBDAV_ERROR_INFO info;
  info.status = 0;
  EXPECT_EQ(Run<ResourceListRequest>(&p, &res, &info), 0);
  EXPECT_EQ(Err().GetErrorKind(), 0);
  EXPECT_EQ(info.status, 200);

  RecordedRequest r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/service/rl/11/sync/resource/list");
  EXPECT_EQ(r.query, "resourceKey=" + Key("kim:/Docs") + "&cursor=&limit=2000&service=drive");
  EXPECT_EQ(r.route, "resourceListRequest");
  EXPECT_EQ(r.host, kApiHost);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("User-Agent"), header->userAgent);
  EXPECT_EQ(r.Header("Accept-Language"), "UTF-8");
  EXPECT_EQ(r.Header("Cookie"), header->cookie);
  EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
  EXPECT_EQ(r.Header("HalvoSvcType"), "QTV/HVO-AXADDON Ver 0.1|A1B2C3D4E5F");
  EXPECT_EQ(r.Header("UniqueKey"), "UK1234567890ABCD");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  // The fixed lines keep their order (libcurl writes the Host line first).
  auto names = HeaderNames(r);
  std::vector<std::string> order{"Accept", "User-Agent", "Accept-Language", "Cookie", "Connection",
                                 "HalvoSvcType", "UniqueKey", "Content-Length"};
  size_t at = 0;
  for (auto& n : names)
    if (at < order.size() && n == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << ::testing::PrintToString(names);

  EXPECT_EQ(res.resourceLocation, u"11");
  EXPECT_EQ(res.ownerType, u"M");
  ASSERT_EQ(res.entries.size(), 3u);
  std::map<std::u16string, stRESOURCE_ENTRY> byPath;
  for (auto& e : res.entries) byPath[e.resourcePath] = e;
  EXPECT_EQ(byPath[u"/Docs/b.bin"].size, 10000);
  EXPECT_EQ(byPath[u"/Docs/a.txt"].resourceType, u"file");
  EXPECT_EQ(byPath[u"/Docs/a.txt"].resourceKey, WKey("kim:/Docs/a.txt"));
  EXPECT_NE(byPath[u"/Docs/a.txt"].createTime, 0u);
  EXPECT_EQ(byPath[u"/Docs/Sub/"].resourceType, u"folder");
  // The location was asked for the folder's key and path.
  ASSERT_FALSE(rootList->asked.empty());
  EXPECT_EQ(rootList->asked.back().first, WKey("kim:/Docs"));

  // No cookie: the line is still sent, empty; the service answers 401.
  header->cookie.clear();
  header->uniqueKey.clear();
  stRESOURCE_LIST_RESULT res2;
  Run<ResourceListRequest>(&p, &res2);
  RecordedRequest r2 = Last();
  bool cookieLine = false;
  for (auto& [n, v] : r2.headers) cookieLine |= n == "Cookie";
  EXPECT_TRUE(cookieLine);
  EXPECT_EQ(r2.Header("UniqueKey"), "");
  EXPECT_EQ(Err().GetHttpStatus(), 401);
  EXPECT_EQ(Err().GetLinkErrorKind(), 3);  // UNAUTHORIZED
}

TEST_F(ProcessorTest, OneConnectionPerHostUntilTheHostChanges) {
  plat::netmap::AddMapping("storage.quenbox.example", 443, "127.0.0.1", server->Port());
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  for (int i = 0; i < 3; ++i) {
    stRESOURCE_LIST_RESULT res;
    ASSERT_EQ(Run<ResourceListRequest>(&p, &res), 0);
  }
  EXPECT_EQ(net->transports[0]->connects, 1);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].peer, seen[2].peer);  // one kept TLS connection

  // Another host: libcurl's handle stays and opens a connection of its own
  // there; the first one is still kept for the first host.
  stRESOURCE_PARAM rp{WKey("kim:/Docs/a.txt"), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(Run<GetPropertyRequest>(&rp, &prop), 0);
  stMOVE_PARAM m;
  m.host = "storage.quenbox.example";
  m.urlPath = prop.downloadPath;
  m.offset = 0;
  m.rangeEnd = 4;
  stDOWNLOAD_RESULT d;
  ASSERT_EQ(Run<DownloadRequest>(&m, &d), 0);
  EXPECT_EQ(std::string(d.body, d.bodyLength), "hello");
  EXPECT_EQ(net->transports[0]->connects, 1);
  EXPECT_EQ(processor->GetConnectedHost(), "storage.quenbox.example");
  EXPECT_EQ(Last().host, "storage.quenbox.example");
  const std::string storagePeer = Last().peer;
  EXPECT_NE(storagePeer, seen[0].peer);
  stRESOURCE_LIST_RESULT again;
  ASSERT_EQ(Run<ResourceListRequest>(&p, &again), 0);
  EXPECT_EQ(Last().peer, seen[0].peer) << "back on the first host's connection";
  EXPECT_EQ(processor->GetConnectedHost(), kApiHost);
  ASSERT_EQ(Run<DownloadRequest>(&m, &d), 0);
  EXPECT_EQ(Last().peer, storagePeer);

  // A failed exchange closes the transport: the next request connects anew.
  Fault refuse;
  refuse.route = "resourceListRequest";
  refuse.count = 1;
  refuse.status = 500;
  ASSERT_TRUE(server->SetFault(refuse));
  stRESOURCE_LIST_RESULT failed;
  Run<ResourceListRequest>(&p, &failed);
  EXPECT_EQ(processor->GetConnectedHost(), "");
  ASSERT_EQ(Run<ResourceListRequest>(&p, &again), 0);
  EXPECT_EQ(net->transports[0]->connects, 2);
  EXPECT_NE(Last().peer, seen[0].peer);
}

TEST_F(ProcessorTest, SessionCookieIsTakenFromTheStartOfALineOnly) {
  // A Set-Cookie line that carries the cookie does not count.
  Fault f;
  f.route = "resourceListRequest";
  f.count = 1;
  f.rawHeaderLines = {"Set-Cookie: OLBRIX_SES=notthis; Path=/"};
  ASSERT_TRUE(server->SetFault(f));
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  stRESOURCE_LIST_RESULT res;
  ASSERT_EQ(Run<ResourceListRequest>(&p, &res), 0);
  EXPECT_TRUE(header->cookiesSet.empty());

  // A line that starts with the cookie name hands over the rest of the line
  // with its attributes, whole (the login record holds 3,072 characters).
  // libcurl refuses such lines, so the header block is handed over directly
  // as the socket transport delivers it.
  const std::string longValue = std::string(300, 'c') + "; Path=/; HttpOnly";
  const std::string block = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nOLBRIX_SES=" + longValue +
                            "\r\nX-Other: 1\r\nOLBRIX_SES=tail-without-crlf";
  processor->OnHeader(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_EQ(header->cookiesSet.size(), 1u);
  EXPECT_EQ(header->cookiesSet[0], longValue);
  EXPECT_EQ(Err().GetHttpStatus(), 404);
  EXPECT_EQ(Err().GetHttpText(), "NotFound");
  const std::string bad = "SIP/2.0 200 OK\r\n";
  processor->OnHeader(bad.data(), static_cast<int32_t>(bad.size()));
  EXPECT_EQ(Err().GetSocketError(), -992);
}

TEST_F(ProcessorTest, HttpErrorsAndBothServiceErrorForms) {
  stRESOURCE_LIST_PARAM p{u"NoSuchKey", u"", u"", 10};
  stRESOURCE_LIST_RESULT res;
  stWEBDAV_ERROR_INFO info;
  EXPECT_EQ(Run<ResourceListRequest>(&p, &res, &info), 0);
  EXPECT_EQ(Err().GetHttpStatus(), 404);
  EXPECT_EQ(Err().GetHttpText(), "NotFound");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(Err().GetResultError(), 36);  // NOT_FOUND with a description
  EXPECT_EQ(Err().GetLinkErrorKind(), 6);
  EXPECT_EQ(Err().GetErrorKind(), 7);
  EXPECT_FALSE(Err().GetServerErrorText().empty());
  EXPECT_TRUE(res.entries.empty());
  EXPECT_TRUE(log->Contains("resourceListRequest: HttpError 404 NotFound\n"));
  // A failed exchange is logged at error level, never with the cookie.
  bool entry = false;
  for (auto& [level, text] : log->lines) {
    if (text.rfind("RequestType:resourceListRequest", 0) == 0) entry = level == 8;
    EXPECT_EQ(text.find(header->cookie), std::string::npos);
  }
  EXPECT_TRUE(entry);

  // The numeric form with "message".
  Fault f;
  f.route = "resourceListRequest";
  f.count = 1;
  f.status = 200;
  f.errorForm = "message";
  f.errorCode = "1236";
  f.errorText = "busy";
  ASSERT_TRUE(server->SetFault(f));
  stRESOURCE_LIST_PARAM ok{WKey("kim:/Docs"), u"", u"", 10};
  stRESOURCE_LIST_RESULT res2;
  EXPECT_EQ(Run<ResourceListRequest>(&ok, &res2), 0);
  EXPECT_EQ(Err().GetResultError(), 1236);
  EXPECT_EQ(Err().GetResultMessage(), "busy");
  EXPECT_EQ(Err().GetErrorKind(), 7);
  EXPECT_TRUE(res2.entries.empty());
  // A failed exchange closed the transport: the next request connects again.
  EXPECT_EQ(processor->GetConnectedHost(), "");
}

TEST_F(ProcessorTest, OverMaxFileSizeDescriptionReachesTheCallerCut) {
  Fault f;
  f.route = "resourceListRequest";
  f.count = 1;
  f.status = 400;
  f.errorForm = "description";
  f.errorCode = "OVER_MAX_FILE_SIZE";
  f.errorText = std::string(600, 'x');
  ASSERT_TRUE(server->SetFault(f));
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  stRESOURCE_LIST_RESULT res;
  stWEBDAV_ERROR_INFO info;
  Run<ResourceListRequest>(&p, &res, &info);
  EXPECT_EQ(Err().GetResultError(), 1022);
  EXPECT_EQ(std::u16string(info.message), std::u16string(510, u'x'));
}

TEST_F(ProcessorTest, TransportFailures) {
  // Nothing listens: the exchange fails; a reader that reads every answer
  // then records the empty answer, one that skips empty answers keeps -999.
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", 1);
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  stRESOURCE_LIST_RESULT res;
  EXPECT_EQ(Run<ResourceListRequest>(&p, &res), -981);
  stMOVE_PARAM m;
  m.fileId = WKey("kim:/Docs/a.txt");
  m.currentPath = u"/Docs/a.txt";
  m.fileName = u"z.txt";
  EXPECT_EQ(Run<MoveOrRenameRequest>(&m, nullptr), -999);
  EXPECT_EQ(Err().GetSocketErrorName(), "ErrSocketSendFail");

  // An answer that is not HTTP.
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", server->Port());
  Fault f;
  f.route = "resourceListRequest";
  f.count = 1;
  f.close = true;
  ASSERT_TRUE(server->SetFault(f));
  stRESOURCE_LIST_RESULT res2;
  EXPECT_NE(Run<ResourceListRequest>(&p, &res2), 0);
  stRESOURCE_LIST_RESULT res3;
  EXPECT_EQ(Run<ResourceListRequest>(&p, &res3), 0);  // the next request reconnects
  EXPECT_EQ(res3.entries.size(), 3u);
}

// The libcurl transport keeps at most its bound of an answer in memory: an
// answer announced past it fails at once, one without a length fails once it
// grows past it, each with the bound's code; the next request is served.
TEST_F(ProcessorTest, AnAnswerPastTheMemoryBoundFailsWithItsCode) {
  const int64_t size = CurlNetWork::kMaxAnswerBytes + 4096;
  Json::Value seedDoc;
  seedDoc["accounts"][0]["userId"] = "kim";
  seedDoc["accounts"][0]["tree"][0]["name"] = "huge.bin";
  seedDoc["accounts"][0]["tree"][0]["size"] = Json::Int64(size);
  ASSERT_TRUE(server->Seed(Json::writeString(Json::StreamWriterBuilder(), seedDoc)));
  const std::string key = server->KeyOf("kim", "/huge.bin").value_or("");
  ASSERT_FALSE(key.empty());
  stRESOURCE_PARAM rp{Utf8ToWide(key), u""};
  stPROPERTY_RESULT prop;
  ASSERT_EQ(Run<GetPropertyRequest>(&rp, &prop), 0);
  Fault announced;
  announced.route = "downloadRequest";
  announced.count = 1;
  announced.noContentLength = true;
  announced.rawHeaderLines = {"Content-Length: 100000000"};
  Fault unframed;
  unframed.route = "downloadRequest";
  unframed.count = 1;
  unframed.noContentLength = true;
  struct Case {
    const char* what;
    Fault fault;
    int64_t rangeEnd;
  } cases[] = {{"announced past the bound", announced, 9}, {"grown past the bound", unframed, size - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(c.fault));
    stMOVE_PARAM m;
    m.host = prop.downloadHost;
    m.urlPath = prop.downloadPath;
    m.offset = 0;
    m.rangeEnd = c.rangeEnd;
    stDOWNLOAD_RESULT d;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Run<DownloadRequest>(&m, &d), kSockErrAnswerTooLarge);
    EXPECT_EQ(Err().GetSocketErrorName(), "ErrSocketRecvTooLarge");
    EXPECT_EQ(d.bodyLength, 0) << "nothing of the dropped answer handed on";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(processor->GetConnectedHost(), "");
    ASSERT_TRUE(server->ClearFaults());
    m.rangeEnd = 4095;
    stDOWNLOAD_RESULT again;
    EXPECT_EQ(Run<DownloadRequest>(&m, &again), 0);
    EXPECT_EQ(again.bodyLength, 4096);
  }
}

TEST_F(ProcessorTest, CloseFromAnotherThreadEndsARunningExchange) {
  Fault f;
  f.route = "resourceListRequest";
  f.delayMs = 10000;
  f.count = 1;
  ASSERT_TRUE(server->SetFault(f));
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  stRESOURCE_LIST_RESULT res;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    processor->CloseTransport();
  });
  auto start = std::chrono::steady_clock::now();
  int64_t rc = Run<ResourceListRequest>(&p, &res);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_NE(rc, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(net->transports[0]->LastCurlCode(), 42);  // aborted by the progress callback
}

// Close from another thread at any point of a request's set-up or transfer
// (the cancel path of the controller): the handle is never used after it was
// freed. Against a port where nothing listens, so each round is short.
TEST(CurlTransportStress, CloseFromAnotherThreadAtAnyPoint) {
  struct Sink : NetWorkCallbackHandler {
    int64_t OnHeader(const char*, int32_t) override { return 0; }
    int64_t OnBody(const char*, int32_t) override { return 0; }
  } sink;
  CurlNetWork net;
  net.SetCallbackTarget(&sink);
  RequestHead head;
  head.host = "127.0.0.1:" + std::to_string(qbx::testpeers::FreePort());
  head.path = "/x";
  head.headerLines = {"Accept: */*", "X-Round: 1"};
  head.timeoutMs = 2000;
  const std::string body(3000, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> closes{0};
  std::thread closer([&] {
    while (!done.load()) {
      net.Close();
      ++closes;
      std::this_thread::yield();
    }
  });
  int completed = 0;
  for (int round = 0; round < 10000; ++round) {
    net.Connect(head.host);
    head.method = round % 3 == 0 ? "POST" : (round % 3 == 1 ? "PUT" : "GET");
    head.totalStreamLength = round % 4 == 0 ? static_cast<int64_t>(2 * body.size()) : 0;
    net.SendHeader(head);
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    bool ok = net.SendData(data, static_cast<uint32_t>(body.size()));
    if (ok && head.totalStreamLength > 0) ok = net.SendData(data, static_cast<uint32_t>(body.size()));
    EXPECT_FALSE(ok) << "nothing listens: no exchange can succeed";
    ++completed;
  }
  done.store(true);
  closer.join();
  EXPECT_EQ(completed, 10000);
  EXPECT_GT(closes.load(), 0);
}

// The same through the processor, as the controller cancels: Execute on one
// thread, CloseTransport on another.
TEST_F(ProcessorTest, CloseTransportFromAnotherThreadAtAnyPoint) {
  plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", qbx::testpeers::FreePort());
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done.load()) {
      processor->CloseTransport();
      std::this_thread::yield();
    }
  });
  stRESOURCE_LIST_PARAM p{u"K", u"", u"", 10};
  int failed = 0;
  for (int round = 0; round < 3000; ++round) {
    stRESOURCE_LIST_RESULT res;
    failed += Run<ResourceListRequest>(&p, &res, nullptr, 2000) != 0;
  }
  done.store(true);
  closer.join();
  EXPECT_EQ(failed, 3000) << "nothing listens: every request fails";
}

// The same closes against a server that answers slowly (the stand-in holds
// every answer a moment), so that they land while a transfer is in flight:
// while it connects, while the server holds the request, while the answer
// comes, and after it. Each round closes once, from a thread of its own, at a
// seeded moment within twice the length of an uncut round (measured first,
// so the spread fits a slow machine as well as a fast one). Under the address
// sanitizer a handle used after it was freed ends the test.
class SlowServerCloses : public RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    Fault f;  // every answer held
    f.delayMs = 3;
    ASSERT_TRUE(server->SetFault(f));
  }
  // Runs `exchange` (true when it succeeded) `rounds` times (at most for
  // `budget`), each with a `close` at a random moment.
  struct Tally {
    int rounds = 0, succeeded = 0;
  };
  Tally CloseDuringRounds(const std::function<bool()>& exchange, const std::function<void()>& close, int rounds,
                          std::chrono::seconds budget) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> uncut;
    for (int i = 0; i < 9; ++i) {
      const auto start = Clock::now();
      EXPECT_TRUE(exchange()) << "an uncut exchange succeeds";
      uncut.push_back(Clock::now() - start);
    }
    std::sort(uncut.begin(), uncut.end());
    const auto span = std::max<int64_t>(
        2 * std::chrono::duration_cast<std::chrono::microseconds>(uncut[uncut.size() / 2]).count(), 100);
    std::mt19937 rng(20241218);
    Tally t;
    const auto end = Clock::now() + budget;
    for (; t.rounds < rounds && Clock::now() < end; ++t.rounds) {
      const auto at = std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint32_t>(span)));
      std::thread closer([&close, at] {
        std::this_thread::sleep_for(at);
        close();
      });
      t.succeeded += exchange();
      closer.join();
    }
    return t;
  }
  size_t SeenOfRoute(const std::string& route) {
    auto seen = Seen();
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& r) { return r.route == route; }));
  }
};

TEST_F(SlowServerCloses, TheTransportClosedAtAnyPointOfAnExchange) {
  struct Sink : NetWorkCallbackHandler {
    int64_t OnHeader(const char*, int32_t) override { return 0; }
    int64_t OnBody(const char*, int32_t) override { return 0; }
  } sink;
  CurlNetWork transport;
  transport.SetCallbackTarget(&sink);
  RequestHead head;
  head.host = kApiHost;
  head.path = "/service/rl/11/sync/resource/list?resourceKey=" + Key("kim:/Docs") + "&cursor=&limit=10&service=drive";
  head.headerLines = {"Accept: */*", "Cookie: " + header->cookie};
  head.timeoutMs = 20000;
  head.method = "GET";
  auto exchange = [&] {
    transport.Connect(head.host);
    transport.SendHeader(head);
    return transport.SendData(nullptr, 0);
  };
  auto t = CloseDuringRounds(exchange, [&] { transport.Close(); }, 400, std::chrono::seconds(30));
  const size_t seen = SeenOfRoute("resourceListRequest");
  EXPECT_GT(t.rounds, 20);
  EXPECT_LT(t.succeeded, t.rounds) << "some closes cut an exchange";
  EXPECT_GT(seen, static_cast<size_t>(t.succeeded) + 9) << "some closes came while the server held the request";
  // The transport is whole after all that.
  EXPECT_TRUE(exchange());
}

TEST_F(SlowServerCloses, TheProcessorsTransportClosedAtAnyPointOfARequest) {
  stRESOURCE_LIST_PARAM p{WKey("kim:/Docs"), u"", u"", 10};
  auto exchange = [&] {
    stRESOURCE_LIST_RESULT res;
    return Run<ResourceListRequest>(&p, &res, nullptr, 20000) == 0;
  };
  auto t = CloseDuringRounds(exchange, [&] { processor->CloseTransport(); }, 300, std::chrono::seconds(30));
  const size_t seen = SeenOfRoute("resourceListRequest");
  EXPECT_GT(t.rounds, 20);
  EXPECT_LT(t.succeeded, t.rounds) << "some closes cut a request";
  EXPECT_GT(seen, static_cast<size_t>(t.succeeded) + 9) << "some closes came while the server held the request";
  EXPECT_TRUE(exchange());
}

TEST_F(ProcessorTest, StreamedUploadSendsOneHeadThreePiecesAndParsesOnce) {
  const std::string content = std::string(70000, 'a') + std::string(70000, 'b') + std::string(12345, 'c');
  stMOVE_PARAM m;
  m.parentFileId = WKey("kim:/Docs");
  m.folderPath = u"/Docs";
  m.fileName = u"three.bin";
  m.fileSize = static_cast<int64_t>(content.size());
  m.modifiedTime = plat::NowFileTime();
  stFILE_ACTION_RESULT check;
  ASSERT_EQ(Run<CheckUploadRequest>(&m, &check), 0);
  ASSERT_FALSE(check.uploadHost.empty());
  ASSERT_FALSE(check.uploadPath.empty());
  EXPECT_EQ(check.offset, 0);
  m.host = check.uploadHost;
  m.urlPath = check.uploadPath;
  log->enabled = true;
  size_t pieces[] = {70000, 70000, 12345}, at = 0;
  for (int i = 0; i < 3; ++i) {
    m.partData = reinterpret_cast<const uint8_t*>(content.data() + at);
    m.partLength = static_cast<int32_t>(pieces[i]);
    m.offset = static_cast<int64_t>(at);
    at += pieces[i];
    ASSERT_EQ(Run<UploadRequest>(&m, &check), 0) << i;
    if (i < 2) {
      EXPECT_TRUE(processor->GetResponseBody().empty()) << i;  // no answer yet
    }
  }
  EXPECT_FALSE(processor->GetResponseBody().empty());
  EXPECT_EQ(Err().GetErrorKind(), 0);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].bodySize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].QueryValue("writeMode").value_or("?"), "none");
  auto key = server->KeyOf("kim", "/Docs/three.bin");
  ASSERT_TRUE(key);
  auto item = J(server->Item(*key).value_or("{}"));
  EXPECT_EQ(item["size"].asInt64(), static_cast<int64_t>(content.size()));
  // Intermediate pieces log their stream lengths.
  EXPECT_TRUE(log->Contains("stream length:70000\r\nleft stream length:82345"));
}

}  // namespace
}  // namespace resttest
