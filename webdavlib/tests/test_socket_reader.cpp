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
  // The connection was used, then ended (the close event).
  void PeerClosed() {
    m_bSent = 1;
    OnClose(m_dummy, 0, plat::tls::SocketOperation::Receive, 0);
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

// Both readers keep at most 64 MiB of one answer, whatever the peer sends: a
// declared length or chunk above it, or header lines or chunks that add up
// past it, drop the answer and stop the connection (the legacy owner then
// hears -994).
TEST(SocketReaders, AnswersBeyondTheBoundAreRefused) {
  const int64_t bound = CHPSocketNew::kMaxAnswerBytes;
  const std::string mib(1024 * 1024, 'c');
  // An answer as receive events: each text `repeat` times.
  struct Event {
    std::string text;
    int repeat;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"declared length", {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bound + 1) + "\r\n\r\nab", 1}}},
      {"declared chunk", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nab", 1}}},
      {"chunks that add up",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1}, {"100000\r\n" + mib + "\r\n", 65}, {"0\r\n\r\n", 1}}},
      {"endless header line", {{"HTTP/1.1 200 OK\r\nX-Big: ", 1}, {mib, 65}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    FedSocketNew rest(&a);
    Owner o;
    FedSocket legacy(&o);
    for (const Event& e : c.events) {
      for (int i = 0; i < e.repeat; ++i) {
        rest.Feed(e.text);
        legacy.Feed(e.text);
      }
    }
    EXPECT_TRUE(rest.AnswerTooLarge());
    EXPECT_TRUE(a.bodies.empty());
    EXPECT_TRUE(legacy.AnswerTooLarge());
    EXPECT_TRUE(o.answers.empty());
    EXPECT_EQ(legacy.GetReaderState(), 1);
    legacy.PeerClosed();
    ASSERT_EQ(o.closes.size(), 1u);
    EXPECT_EQ(o.closes[0], -994);
  }
  // An ordinary close still reaches the owner as -995.
  Owner o;
  FedSocket legacy(&o);
  legacy.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
  legacy.PeerClosed();
  ASSERT_EQ(o.closes.size(), 1u);
  EXPECT_EQ(o.closes[0], -995);
}

// The close event of the REST transport: a close before the answer was
// complete is -995 whatever its code (codes other than 0 and 13 also log a
// line), a close after a complete answer is no error; the record is written
// by the waiting caller, never by the event itself.
TEST(RestSocketTransportEvents, ClosesBeforeAndAfterTheAnswer) {
  struct Log : LogHandler {
    std::vector<std::string> lines;
    bool IsLogEnabled() override { return false; }
    void WriteLog(int32_t, const std::u16string&) override {}
    void WriteLogA(int32_t, const std::string& text) override { lines.push_back(text); }
  };
  struct Case {
    int32_t code;
    bool afterAnswer;
    int64_t expect;
    bool logged;
  };
  for (const Case& c : {Case{0, false, -995, false}, Case{13, false, -995, false}, Case{10054, false, -995, true},
                        Case{134, false, -995, true}, Case{0, true, 0, false}, Case{10054, true, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.code) + (c.afterAnswer ? " after the answer" : " before the answer"));
    auto log = std::make_shared<Log>();
    RequestProcessor processor(nullptr);
    processor.SetLogHandler(log);
    HpsocketNetWork net;
    net.SetCallbackTarget(&processor);
    RequestHead head;
    head.method = "GET";
    head.host = "h";
    head.path = "/p";
    head.timeoutMs = 0;  // no limit: only the events can end the wait
    net.SendHeader(head);  // not connected: nothing goes out
    if (c.afterAnswer) {
      net.OnSocketHeader("HTTP/1.1 200 OK\r\n", 17);
      net.OnSocketBody("xyz", 3);
    }
    net.OnSocketClose(c.code);
    EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), 0) << "not written on the event's thread";
    EXPECT_TRUE(net.SendData(nullptr, 0));  // an event before the wait ends it at once
    EXPECT_EQ(processor.GetErrorInfo().GetSocketError(), c.expect);
    bool closedLine = false;
    for (const std::string& l : log->lines) closedLine = closedLine || l.find("Socket Closed") != std::string::npos;
    EXPECT_EQ(closedLine, c.logged);
    if (c.afterAnswer) {
      EXPECT_EQ(processor.GetResponseBody(), "xyz");
    }
  }
}

}  // namespace
