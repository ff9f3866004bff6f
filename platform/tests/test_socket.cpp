/*
 * Exercises the socket layer against real loopback peers: lookup, connecting, waiting, reading and
 * writing, and the faults that tests can inject. The far end is driven mostly with raw system
 * calls, so that a failure points at the client side. Connects report their outcome as the return
 * value, with -1 for one still pending, while a failed read or write returns -1 and leaves its
 * number in LastError. Fault settings are not tied to a test's sockets, so the tests that make
 * them clear them at their end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plat/netmap.h"
#include "plat/settings.h"
#include "plat/socket.h"
#include "plat/fault_testing.h"
#include "plat/socket_testing.h"
#include "plat/utf.h"

using namespace plat::sock;

namespace {

// A listener on 127.0.0.1 (raw, so the code under test is only the client).
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one and tests do not collide
    // on a fixed number; getsockname then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, backlog);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int Accept() { return ::accept(fd, nullptr, nullptr); }
};

// A connected pair: our client socket and the accepted peer.
struct Connected {
  // Being a member, the listener is up before the constructor body connects, and goes only after
  // the destructor body has closed both ends.
  Listener listener;
  int client = -1;
  int peer = -1;
  Connected() {
    std::vector<Address> addrs;
    EXPECT_EQ(Lookup("127.0.0.1", listener.port, true, false, &addrs), 0);
    client = Open(AF_INET);
    // One thread can do both sides: the kernel completes the handshake into the listener's
    // backlog, so the connect returns before Accept is called.
    EXPECT_EQ(ConnectStart(client, addrs[0]), 0);  // blocking socket: connects at once
    peer = listener.Accept();
  }
  ~Connected() {
    Close(client);
    ::close(peer);
  }
};

// Returns the lookup's error, 0 when connected at once, -1 when ConnectFinish must wait for the
// outcome, or the connect's own error. When the lookup fails, *fd is left as it was; otherwise the
// caller closes it.
int StartConnect(const std::string& host, uint16_t port, int* fd) {
  std::vector<Address> addrs;
  int rc = Lookup(host, port, true, true, &addrs);
  if (rc) return rc;
  *fd = Open(addrs[0].family);
  // Must come before the connect, which would otherwise block and never be reported as pending.
  SetNonBlocking(*fd);
  return ConnectStart(*fd, addrs[0]);
}

}  // namespace

TEST(Socket, HostErrorsMapToTheComparedNumbers) {
  struct Case {
    int host;
    int mapped;
  } cases[] = {{EAGAIN, kWouldBlock}, {EINTR, kInterrupted},       {ECONNRESET, kConnectionReset},
               {EPIPE, kConnectionReset}, {EPROTO, kProtocolError}, {ECONNREFUSED, kConnectionRefused},
               {ETIMEDOUT, kTimedOut},    {EINPROGRESS, kInProgress}};
  for (const Case& c : cases) EXPECT_EQ(ErrorFromErrno(c.host), c.mapped) << c.host;
  EXPECT_EQ(ErrorText(kConnectionRefused), "Connection refused.");
  EXPECT_EQ(ErrorText(424242), "Unknown error 424242.");
}

TEST(Socket, LookupFollowsTheConnectionMapAndKeepsErrors) {
  Listener l;
  plat::netmap::AddMapping("broker.example.test", 8883, "127.0.0.1", l.port);
  std::vector<Address> addrs;
  ASSERT_EQ(Lookup("broker.example.test", 8883, true, true, &addrs), 0);
  ASSERT_FALSE(addrs.empty());
  auto* in = reinterpret_cast<sockaddr_in*>(&addrs[0].storage);
  EXPECT_EQ(ntohs(in->sin_port), l.port);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Without the map the made-up name does not resolve; the error stays.
  int rc = Lookup("broker.example.test", 8883, true, false, &addrs);
  // Which resolver error comes back depends on the host's name service, so a range is accepted
  // rather than one number.
  EXPECT_GE(rc, kHostNotFound);
  EXPECT_LE(rc, kNoAddress);
  EXPECT_EQ(LastError(), rc);

  // IPv4 only: an IPv6 literal has no address of that kind.
  EXPECT_NE(Lookup("::1", 1, true, false, &addrs), 0);
  EXPECT_EQ(Lookup("::1", 1, false, false, &addrs), 0);
  EXPECT_EQ(addrs[0].family, AF_INET6);
}

TEST(Socket, ConnectResultsRefusedPendingAndLocalAddress) {
  uint16_t closedPort;
  {
    // The listener closes at the end of this block, which leaves a port number that nobody listens
    // on.
    Listener gone;
    closedPort = gone.port;
  }
  int fd = -1;
  int rc = StartConnect("127.0.0.1", closedPort, &fd);
  // A refusal may come straight from the start or only after a pending connect; both ways must end
  // in the same number.
  if (rc == -1) rc = ConnectFinish(fd, 2000, -1, {});
  EXPECT_EQ(rc, kConnectionRefused);
  Close(fd);

  Listener l;
  rc = StartConnect("127.0.0.1", l.port, &fd);
  EXPECT_TRUE(rc == 0 || rc == -1);
  if (rc == -1) {
    EXPECT_EQ(ConnectFinish(fd, 2000, -1, {}), 0);
  }
  std::string local;
  uint16_t localPort = 0;
  ASSERT_TRUE(LocalAddressV4(fd, &local, &localPort));
  EXPECT_EQ(local, "127.0.0.1");
  EXPECT_NE(localPort, 0);
  Close(fd);
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it stays pending: the bound and the wake-up pair must end the wait.
TEST(Socket, BlockingConnectIsBoundedAndEndsOnTheWakeUpPair) {
  // Linux still queues a connection at backlog 0, so several fillers are started to overfill it.
  // They are non-blocking because those left over would hang in connect.
  Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the handshakes settle

  plat::SetMachineSetting("net.connect_timeout_ms", "300");
  EXPECT_EQ(ConnectTimeoutMs(), 300);
  int fd = -1;
  int rc = StartConnect("127.0.0.1", full.port, &fd);
  ASSERT_EQ(rc, -1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectFinish(fd, ConnectTimeoutMs(), -1, {}), kTimedOut);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the wait really lasted, with 20 ms of slack under the 300 set; the
  // upper one is wide for busy machines.
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::seconds(5));
  Close(fd);

  int r = -1, w = -1;
  ASSERT_TRUE(OpenWakePair(&r, &w));
  rc = StartConnect("127.0.0.1", full.port, &fd);
  ASSERT_EQ(rc, -1);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Wake(w);  // a byte without the stop: the wait goes on
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the byte is sent, so that the wait woken by it finds the stop already true.
    stop = true;
    Wake(w);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectFinish(fd, 20000, r, [&] { return stop.load(); }), kOperationAborted);
  took = std::chrono::steady_clock::now() - t0;
  // The first byte comes at about 100 ms with stop still false, the second at about 200 ms. A wait
  // that ended on any byte would finish near 100 and fail here.
  EXPECT_GE(took, std::chrono::milliseconds(180));
  EXPECT_LT(took, std::chrono::seconds(5));
  stopper.join();
  Close(fd);
  Close(r);
  Close(w);
  for (int f : fillers) ::close(f);
}

TEST(Socket, WritesToAClosedPeerReportResetWithoutSignal) {
  Connected c;
  ::close(c.peer);
  // Keeps the destructor from closing this number again, which by then could belong to another
  // descriptor.
  c.peer = -1;
  // The first write may still be accepted; the peer's reset then fails the next.
  std::string block(4096, 'x');
  long n = 0;
  // Up to 50 tries 5 ms apart give the reset about 250 ms to arrive. A SIGPIPE would end the whole
  // test program here instead of giving -1.
  for (int i = 0; i < 50 && n >= 0; i++) {
    n = Send(c.client, block.data(), block.size());
    if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(LastError(), kConnectionReset);
}

TEST(Socket, WaitSeesDataWritabilityAndTheWakeUpPair) {
  Connected c;
  SetNonBlocking(c.client);
  int r = -1, w = -1;
  ASSERT_TRUE(OpenWakePair(&r, &w));
  WaitResult wr;
  EXPECT_EQ(Wait(c.client, false, r, 20, &wr), 0);
  EXPECT_FALSE(wr.readable || wr.writable || wr.wake);

  EXPECT_GT(Wait(c.client, true, r, 1000, &wr), 0);
  EXPECT_TRUE(wr.writable);
  EXPECT_FALSE(wr.readable);

  Wake(w);
  Wake(w);
  // Two wakes leave two bytes but only one ready descriptor, so the wait counts 1 and the drain
  // counts 2. After the drain, a wait with no timeout finds nothing.
  EXPECT_EQ(Wait(c.client, false, r, 1000, &wr), 1);
  EXPECT_TRUE(wr.wake);
  EXPECT_EQ(DrainWake(r), 2);
  EXPECT_EQ(Wait(c.client, false, r, 0, &wr), 0);

  ASSERT_EQ(::send(c.peer, "ab", 2, 0), 2);
  EXPECT_EQ(Wait(c.client, false, r, 1000, &wr), 1);
  EXPECT_TRUE(wr.readable);
  char buf[8];
  EXPECT_EQ(Recv(c.client, buf, sizeof(buf)), 2);
  // The socket is non-blocking, so the emptied buffer gives an error here instead of a hang.
  EXPECT_EQ(Recv(c.client, buf, sizeof(buf)), -1);
  EXPECT_EQ(LastError(), kWouldBlock);
  Close(r);
  Close(w);
}

TEST(Socket, FaultsCutReadsAndResetAfterNBytes) {
  Connected c;
  ASSERT_EQ(::send(c.peer, "hello world", 11, 0), 11);
  // Lets all 11 bytes arrive first, so that the short reads below come from the fault and not from
  // timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SocketFaults f;
  f.one_byte_reads = true;
  f.reset_after_bytes = 5;
  SetSocketFaultsForTesting(f);
  char buf[32];
  std::string got;
  for (int i = 0; i < 5; i++) {
    long n = Recv(c.client, buf, sizeof(buf));
    ASSERT_EQ(n, 1);
    got.append(buf, 1);
  }
  EXPECT_EQ(got, "hello");
  // Five reads of one byte use up the limit of 5, so the sixth fails although " world" is still
  // waiting.
  EXPECT_EQ(Recv(c.client, buf, sizeof(buf)), -1);
  EXPECT_EQ(LastError(), kConnectionReset);
  EXPECT_EQ(Send(c.client, "x", 1), -1);
  EXPECT_EQ(LastError(), kConnectionReset);
  // The peer sees the connection torn down.
  char pb[4];
  // Either an orderly end (0) or a reset (-1) will do; only data would be wrong.
  EXPECT_LE(::recv(c.peer, pb, sizeof(pb), 0), 0);
  ClearSocketFaultsForTesting();
}

namespace plat::sock {
namespace {

// The fault layer's socket roads, by the peer's "address:port".
TEST(Socket, FaultRulesRefuseCutAndShortenByPeer) {
  Connected c;
  std::u16string peer = plat::Utf8To16("127.0.0.1:" + std::to_string(c.listener.port));
  FileFault refuse;
  refuse.operations = fop::kConnect;
  refuse.path_contains = peer;
  refuse.error = kConnectionRefused;
  // Spent by the first connect; the second, on the same descriptor, reaches the listener and waits
  // unaccepted in its backlog.
  refuse.count = 1;
  AddFileFault(refuse);
  std::vector<Address> addrs;
  ASSERT_EQ(Lookup("127.0.0.1", c.listener.port, true, false, &addrs), 0);
  int fd = Open(AF_INET);
  EXPECT_EQ(ConnectStart(fd, addrs[0]), kConnectionRefused) << "refused though the listener is there";
  EXPECT_EQ(ConnectStart(fd, addrs[0]), 0) << "the count is spent";
  Close(fd);

  ASSERT_EQ(::send(c.peer, "abcdefgh", 8, 0), 8);
  FileFault shorten;
  shorten.operations = fop::kSocketRead;
  shorten.path_contains = peer;
  // With no error set the rule only shortens: 8 bytes at 3 a read take at least three reads, such
  // as 3, 3 and 2.
  shorten.error = 0;
  shorten.max_read_bytes = 3;
  int rule = AddFileFault(shorten);
  char buf[16];
  std::string got;
  while (got.size() < 8) {
    WaitResult ready;
    ASSERT_GT(Wait(c.client, false, -1, 5000, &ready), 0);
    long n = Recv(c.client, buf, sizeof buf);
    ASSERT_GT(n, 0) << LastError();
    EXPECT_LE(n, 3);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "abcdefgh");
  RemoveFileFault(rule);

  FileFault fail;
  fail.operations = fop::kSocketWrite;
  fail.path_contains = u"127.0.0.2:";  // another peer: not this one
  fail.error = kConnectionAborted;
  AddFileFault(fail);
  EXPECT_EQ(Send(c.client, "x", 1), 1);
  // The rule for the other peer stays in place; adding one that matches this peer is what makes
  // the same send fail.
  fail.path_contains = peer;
  AddFileFault(fail);
  EXPECT_EQ(Send(c.client, "x", 1), -1);
  EXPECT_EQ(LastError(), kConnectionAborted);
  ClearFileFaults();
}

}  // namespace
}  // namespace plat::sock
