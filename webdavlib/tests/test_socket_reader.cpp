// The two answer readers of the socket paths, fed receive events directly:
// the REST path's reader of CHPSocketNew and the legacy socket's buffer
// reader of CHPSocket, with answers cut at every place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HPSocket.h"
#include "HPSocketNew.h"
#include "HpsocketNetWork.h"
#include "RequestProcessor.h"

namespace {

struct Answers : CSocketCallbackNew {
  std::vector<std::string> headers, bodies;
  std::vector<char> order;  // 'H' / 'B'
  std::vector<int> closes;
  void OnClose(int32_t code) override { closes.push_back(code); }
  void OnHeader(const char* d, int32_t n) override {
    headers.emplace_back(d, static_cast<size_t>(n));
    order.push_back('H');
  }
  void OnBody(const char* d, int32_t n) override {
    bodies.emplace_back(d, static_cast<size_t>(n));
    order.push_back('B');
  }
};

// The REST reader, fed as if from a connection that is up.
class FedSocketNew : public CHPSocketNew {
 public:
  explicit FedSocketNew(CSocketCallbackNew* cb) : m_dummy(nullptr) {
    m_pCallback = cb;
    m_nConnected = 1;
  }
  void Feed(const std::string& bytes, size_t step = 0) {
    if (step == 0) step = bytes.size();
    for (size_t off = 0; off < bytes.size(); off += step) {
      std::string piece = bytes.substr(off, step);
      OnReceive(m_dummy, 0, reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int>(piece.size()));
    }
  }
  int32_t State() const { return m_nReaderState; }

 private:
  plat::tls::Client m_dummy;
};

const std::string kChunked3 =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4\r\nabcd\r\n3\r\nefg\r\nA\r\n0123456789\r\n0\r\n\r\n";

TEST(RestSocketReader, ContentLengthChunkedAndUnframedAnswersWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> bodies;
    std::string header;
  };
  const Case cases[] = {
      {"content-length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {""},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
      {"sized", "HTTP/1.1 404 Not Found\r\ncontent-length: 10\r\nX: y\r\n\r\n0123456789", {"0123456789"},
       "HTTP/1.1 404 Not Found\r\ncontent-length: 10\r\nX: y\r\n"},
      {"chunked three", kChunked3, {"abcdefg0123456789"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n",
       {"hi"}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
      {"no framing", "HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n", {}, "HTTP/1.1 204 No Content\r\nServer: s\r\n"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(0), size_t(1), size_t(3), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Answers a;
      FedSocketNew s(&a);
      s.Feed(c.answer, step);
      ASSERT_EQ(a.headers.size(), 1u);
      EXPECT_EQ(a.headers[0], c.header);
      EXPECT_EQ(a.bodies, c.bodies);
      EXPECT_EQ(a.order.front(), 'H');
      EXPECT_EQ(s.State(), 0);
    }
  }
}

TEST(RestSocketReader, NextAnswerOnTheSameConnectionAndExtraBytesDropped) {
  Answers a;
  FedSocketNew s(&a);
  // Bytes beyond the declared length belong to no answer.
  s.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcJUNK");
  s.Feed(kChunked3);
  ASSERT_EQ(a.bodies.size(), 2u);
  EXPECT_EQ(a.bodies[0], "abc");
  EXPECT_EQ(a.bodies[1], "abcdefg0123456789");
  EXPECT_EQ(a.headers.size(), 2u);
}

// The legacy reader, fed through a socket attached to an owner.
struct Owner : CSocketCallback {
  std::vector<std::string> answers;
  std::vector<int> closes;
  void OnClose(int32_t code) override { closes.push_back(code); }
  void OnReceive(const char* d, int32_t n) override { answers.emplace_back(d, static_cast<size_t>(n)); }
};

class FedSocket : public CHPSocket {
 public:
  explicit FedSocket(Owner* owner) : m_dummy(nullptr) {
    Attach(owner);
    m_nConnected = 1;
  }
  void Feed(const std::string& bytes, size_t step = 0, uint64_t connId = 0) {
    if (step == 0) step = bytes.size();
    for (size_t off = 0; off < bytes.size(); off += step) {
      std::string piece = bytes.substr(off, step);
      OnReceive(m_dummy, connId, reinterpret_cast<const uint8_t*>(piece.data()), static_cast<int>(piece.size()));
    }
  }

 private:
  plat::tls::Client m_dummy;
};

TEST(LegacySocketReader, AnswersAreDeliveredWholeWithTrimmedHeaderLines) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expect;
  };
  const Case cases[] = {
      {"sized in pieces", "HTTP/1.1 200 OK\r\n  Content-Length:   10 \r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length:   10\r\n\r\n0123456789"},
      {"chunked, last chunk and end together", kChunked3,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nabcdefg0123456789"},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nhi"},
      {"no framing: empty body", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"},
      {"notify line", "NOTIFY /KickOut.halvo HALVO/1.0\r\nType: 3\r\nContent-Length: 2\r\n\r\nok",
       "NOTIFY /KickOut.halvo HALVO/1.0\r\nType: 3\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(0), size_t(1), size_t(5)}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Owner o;
      FedSocket s(&o);
      s.Feed(c.answer, step);
      ASSERT_EQ(o.answers.size(), 1u);
      EXPECT_EQ(o.answers[0], c.expect);
      EXPECT_EQ(s.GetReaderState(), 1);
      // The next answer on the same socket starts afresh.
      s.Feed("HTTP/1.1 500 E\r\nContent-Length: 1\r\n\r\nz");
      ASSERT_EQ(o.answers.size(), 2u);
      EXPECT_EQ(o.answers[1], "HTTP/1.1 500 E\r\nContent-Length: 1\r\n\r\nz");
    }
  }
}

TEST(LegacySocketReader, AnswerOnAnotherConnectionIsDropped) {
  Owner o;
  FedSocket s(&o);
  s.Feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 0, 99);
  EXPECT_TRUE(o.answers.empty());
  EXPECT_EQ(s.GetReaderState(), 1);
}

TEST(LegacySocketReader, AnswersLargerThanTheBufferAreKeptWhole) {
  // One receive event larger than the 4 MiB buffer, and a header block that
  // stays unparsed across events beyond it.
  const std::string big(6 * 1024 * 1024, 'q');
  {
    Owner o;
    FedSocket s(&o);
    s.Feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0].size(), big.size() + std::string("HTTP/1.1 200 OK\r\nContent-Length: 6291456\r\n\r\n").size());
    EXPECT_GE(s.GetBufferSize(), static_cast<int32_t>(big.size()));
  }
  {
    Owner o;
    FedSocket s(&o);
    std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(5 * 1024 * 1024, 'h') + "\r\nContent-Length: 2\r\n\r\nok";
    s.Feed(head, 64 * 1024);
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0].substr(o.answers[0].size() - 4), "\r\nok");
  }
  {
    // Chunked, 5 MiB in 64 KiB events.
    Owner o;
    FedSocket s(&o);
    std::string body(5 * 1024 * 1024, 'c');
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", body.size());
    s.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n",
           64 * 1024);
    ASSERT_EQ(o.answers.size(), 1u);
    EXPECT_EQ(o.answers[0].size(), body.size() + std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").size());
  }
}

// The close event of the REST transport: codes 0 and 13 end the wait without
// an error, others record -995; an answer flag set before the wait ends it
// at once.
TEST(RestSocketTransportEvents, CloseCodesAndAnAnswerBeforeTheWait) {
  struct Case {
    int32_t code;
    int64_t expect;
  };
  for (const Case& c : {Case{0, 0}, Case{13, 0}, Case{10054, -995}, Case{10101, -995}}) {
    SCOPED_TRACE(c.code);
    RequestProcessor processor(nullptr);
    HpsocketNetWork net;
    net.SetCallbackTarget(&processor);
    RequestHead head;
    head.method = "GET";
    head.host = "h";
    head.path = "/p";
    head.timeoutMs = 0;  // no limit: only the flag can end the wait
    net.SendHeader(head);  // not connected: nothing goes out
    net.OnSocketClose(c.code);
    EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), c.expect);
    EXPECT_TRUE(net.SendData(nullptr, 0));  // the flag set by the close ends the wait
  }
  RequestProcessor processor(nullptr);
  HpsocketNetWork net;
  net.SetCallbackTarget(&processor);
  RequestHead head;
  head.method = "GET";
  head.timeoutMs = 0;
  net.SendHeader(head);
  net.OnSocketHeader("HTTP/1.1 200 OK\r\n", 17);
  net.OnSocketBody("xyz", 3);
  EXPECT_TRUE(net.SendData(nullptr, 0));
  EXPECT_EQ(processor.GetResponseBody(), "xyz");
}

}  // namespace
