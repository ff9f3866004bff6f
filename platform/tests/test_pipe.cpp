#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/pipe.h"
#include "testing/machine_fixture.h"

extern char** environ;

namespace plat {
namespace {

const std::u16string kName = u"\\\\.\\Pipe\\TestPipe";

std::unique_ptr<PipeClient> OpenWithWait(std::u16string_view name) {
  for (int i = 0; i < 50; ++i) {
    if (auto c = PipeClient::Open(name)) return c;
    PipeClient::WaitForPipe(name, 100);
  }
  return nullptr;
}

TEST(Pipe, NamesAndAbsentPipes) {
  EXPECT_TRUE(IsPipeName(u"\\\\.\\pipe\\x"));
  EXPECT_TRUE(IsPipeName(u"\\\\.\\PIPE\\QBXSync"));
  EXPECT_FALSE(IsPipeName(u"\\\\.\\pipe\\"));
  EXPECT_FALSE(IsPipeName(u"C:\\pipe\\x"));
  EXPECT_EQ(PipeServer::Create(u"C:\\x"), nullptr);
  EXPECT_EQ(LastError(), err::kInvalidName);
  EXPECT_EQ(PipeClient::Open(kName), nullptr);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_FALSE(PipeClient::WaitForPipe(kName, 100));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST(Pipe, MessagesArriveWholeOrInPartsAndNamesIgnoreCase) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    ASSERT_TRUE(server->Connect());
    char buf[8];
    uint32_t got = 0;
    // a 12-byte message read into 8 bytes: 234 and the rest kept
    EXPECT_FALSE(server->Read(buf, 8, &got));
    EXPECT_EQ(LastError(), err::kMoreData);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_TRUE(server->Read(buf, 8, &got));
    EXPECT_EQ(std::string(buf, got), "ijkl");
    // a zero-length message and a stop word keep their boundaries
    EXPECT_TRUE(server->Read(buf, 8, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(server->Read(buf, 8, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(server->Write("0123456789", 10));
    EXPECT_TRUE(server->Write("AB", 2));
    server->Flush();
    server->Disconnect();
  });
  auto client = OpenWithWait(u"\\\\.\\PIPE\\testpipe");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write("abcdefghijkl", 12));
  ASSERT_TRUE(client->Write("", 0));
  uint32_t stop = 0xFFFFFFFFu;
  ASSERT_TRUE(client->Write(&stop, 4));
  ASSERT_TRUE(client->Flush());
  // byte mode reads across message boundaries
  char buf[16];
  uint32_t got = 0, total = 0;
  std::string all;
  while (total < 12 && client->Read(buf, sizeof buf, &got)) {
    all.append(buf, got);
    total += got;
  }
  EXPECT_EQ(all, "0123456789AB");
  t.join();
  EXPECT_FALSE(client->Read(buf, 4, &got));
  EXPECT_EQ(LastError(), err::kBrokenPipe);
}

TEST(Pipe, FlushReturnsOnlyOnceThePeerHasRead) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  std::atomic<bool> read_started{false};
  std::thread t([&] {
    ASSERT_TRUE(server->Connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    read_started = true;
    char buf[64];
    uint32_t got;
    EXPECT_TRUE(server->Read(buf, sizeof buf, &got));
    server->Disconnect();
  });
  auto client = OpenWithWait(kName);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write("hello", 5));
  EXPECT_TRUE(client->Flush());
  EXPECT_TRUE(read_started.load());
  t.join();
}

TEST(Pipe, DisconnectDropsUnreadDataAndFlushSeesTheClose) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    ASSERT_TRUE(server->Connect());
    char buf[64];
    uint32_t got;
    EXPECT_TRUE(server->Read(buf, sizeof buf, &got));
    server->Write("unread", 6);
    server->Disconnect();
  });
  auto client = OpenWithWait(kName);
  ASSERT_TRUE(client);
  client->Write("x", 1);
  t.join();
  // the server wrote before dropping the client: a reader may still see those
  // bytes, but then the end of the pipe
  char buf[16];
  uint32_t got;
  while (client->Read(buf, sizeof buf, &got)) {
  }
  EXPECT_EQ(LastError(), err::kBrokenPipe);
}

TEST(Pipe, OneInstanceBusyWhileServingAndWaitForPipe) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  std::atomic<bool> release{false};
  std::thread t([&] {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(server->Connect());
      if (round == 0)
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char buf[16];
      uint32_t got;
      server->Read(buf, sizeof buf, &got);
      server->Disconnect();
    }
  });
  auto first = OpenWithWait(kName);
  ASSERT_TRUE(first);
  EXPECT_EQ(PipeClient::Open(kName), nullptr);
  EXPECT_EQ(LastError(), err::kPipeBusy);
  EXPECT_FALSE(PipeClient::WaitForPipe(kName, 200));
  EXPECT_EQ(LastError(), err::kSemTimeout);
  // a second client waiting while the instance is busy gets it once it frees
  std::thread waiter([&] {
    EXPECT_TRUE(PipeClient::WaitForPipe(kName, 5000));
    auto second = OpenWithWait(kName);
    ASSERT_TRUE(second);
    second->Write("2", 1);
    second->Flush();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first->Write("1", 1);
  release = true;
  first->Flush();
  first.reset();
  waiter.join();
  t.join();
}

// More clients waiting than the pipe's queue holds: those that find the
// queue full wait too, failing with 121 only at their time-out, and all get
// the pipe once the server takes clients again.
TEST(Pipe, WaitForPipeWaitsWhenTheQueueIsFull) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  constexpr int kWaiters = 200;  // above the queue's length
  for (bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "served" : "never served");
    std::atomic<bool> stop{false};
    std::thread srv;
    std::atomic<int> ok{0}, timed_out{0}, early{0}, other{0};
    std::vector<std::thread> waiters;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kWaiters; ++i)
      waiters.emplace_back([&] {
        bool got = PipeClient::WaitForPipe(kName, serve ? 20000 : 1000);
        ErrorCode e = LastError();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (got) {
          ++ok;
        } else if (e != err::kSemTimeout) {
          ++other;
        } else if (ms < 900) {
          ++early;
        } else {
          ++timed_out;
        }
      });
    if (serve) {
      // Every waiter releases what it was granted: Connect only returns for
      // a real client, which comes at the end.
      srv = std::thread([&] { server->Connect(); });
    }
    for (auto& w : waiters) w.join();
    if (serve) {
      auto last = OpenWithWait(kName);
      EXPECT_TRUE(last);
      srv.join();
      server->Disconnect();
      EXPECT_EQ(ok.load(), kWaiters);
    } else {
      EXPECT_EQ(timed_out.load(), kWaiters);
    }
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST(Pipe, CloseWakesAWaitingServer) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  std::thread t([&] {
    EXPECT_FALSE(server->Connect());
    EXPECT_EQ(LastError(), err::kOperationAborted);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->Close();
  t.join();
}

TEST(Pipe, SecondServerOfALiveNameInAnotherProcessIsRefused) {
  pid_t pid = 0;
  std::string helper = testing::TestHelper("plat_helper_pipe_echo").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {helper.data(), const_cast<char*>("\\\\.\\pipe\\Echo"), nullptr};
  int spawned = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  ::close(out[1]);
  char ready[8] = {};
  ASSERT_GT(::read(out[0], ready, 6), 0);
  ::close(out[0]);

  // a request through the other process's server, answered byte for byte
  std::vector<char> msg(262144, 'q');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  auto client = OpenWithWait(u"\\\\.\\pipe\\echo");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write(msg.data(), msg.size()));
  ASSERT_TRUE(client->Flush());
  std::vector<char> back(msg.size());
  uint32_t total = 0, got = 0;
  while (total < back.size() && client->Read(back.data() + total, back.size() - total, &got)) total += got;
  EXPECT_EQ(total, msg.size());
  EXPECT_EQ(back, msg);
  client.reset();

  EXPECT_EQ(PipeServer::Create(u"\\\\.\\pipe\\ECHO"), nullptr);
  EXPECT_EQ(LastError(), err::kAccessDenied);

  // killed without cleaning up: the name is free again
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(PipeClient::Open(u"\\\\.\\pipe\\echo"), nullptr);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_TRUE(PipeServer::Create(u"\\\\.\\pipe\\echo"));
}

// The socket file of the one pipe this test created.
std::filesystem::path PipeSocketFile() {
  for (const auto& e : std::filesystem::directory_iterator(RunDir() / "pipe"))
    if (e.path().filename() != ".lock") return e.path();
  return {};
}

// A raw client of the socket, as a peer that does not follow the protocol:
// -1 when it cannot connect.
int RawConnect(const std::filesystem::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = file.string();
  if (fd < 0 || p.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One byte within `ms`: the byte, -1 on time-out, -2 when the peer closed.
int RawReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  unsigned char b;
  return ::recv(fd, &b, 1, 0) == 1 ? b : -2;
}

long long MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Pipe, TimeoutEndsReadsOfAStalledClient) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  // cases: nothing sent; a length word with part of its message
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    int fd = -1;
    std::thread t([&] {
      fd = RawConnect(PipeSocketFile());
      if (fd < 0 || RawReadByte(fd, 2000) != 'G') return;
      ::send(fd, "C", 1, MSG_NOSIGNAL);
      unsigned char hdr[4] = {100, 0, 0, 0};
      if (c == 1) {
        ::send(fd, hdr, 4, MSG_NOSIGNAL);
        ::send(fd, "0123456789", 10, MSG_NOSIGNAL);
      }
    });
    ASSERT_TRUE(server->Connect());
    t.join();
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->SetTimeout(300));
    char buf[8];
    uint32_t got = 0;
    EXPECT_FALSE(server->Read(buf, sizeof buf, &got));
    EXPECT_EQ(LastError(), err::kSemTimeout);
    long long ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    // the connection stays broken; the next client starts without a bound
    EXPECT_FALSE(server->Read(buf, sizeof buf, &got));
    EXPECT_EQ(LastError(), err::kSemTimeout);
    server->Disconnect();
    ::close(fd);
  }
  std::thread t([&] {
    ASSERT_TRUE(server->Connect());
    char buf[8];
    uint32_t got = 0;
    EXPECT_TRUE(server->Read(buf, sizeof buf, &got));
    EXPECT_EQ(got, 2u);
    server->Disconnect();
  });
  auto client = OpenWithWait(kName);
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->Write("ok", 2);
  client->Flush();
  t.join();
}

TEST(Pipe, TimeoutEndsWritesAndFlushesToAClientThatNeverReads) {
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  // a small answer the client never reads (Flush waits), and a large one
  // that fills the socket (Write waits)
  for (uint32_t size : {16u, 8u << 20}) {
    SCOPED_TRACE(size);
    std::unique_ptr<PipeClient> client;
    std::thread t([&] { client = OpenWithWait(kName); });
    ASSERT_TRUE(server->Connect());
    t.join();
    ASSERT_TRUE(client);
    std::vector<char> answer(size, 'a');
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->SetTimeout(300));
    bool ok = server->Write(answer.data(), size) && server->Flush();
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastError(), err::kSemTimeout);
    long long ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    server->Disconnect();
  }
}

// Opens the pipe folder and the machine root to everyone, so that another
// user reaches the socket and only the peer-credential checks can refuse.
void OpenPipeFolderToEveryone() {
  std::filesystem::path root = testing::CurrentTestMachineRoot();
  for (auto p = RunDir() / "pipe"; ; p = p.parent_path()) {
    ::chmod(p.c_str(), p == RunDir() / "pipe" ? 01777 : 0755);
    if (p == root || p == p.parent_path()) break;
  }
}

TEST(Pipe, ServerRefusesAClientOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a client under another uid";
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  OpenPipeFolderToEveryone();
  std::filesystem::path file = PipeSocketFile();
  ::chmod(file.c_str(), 0666);
  std::atomic<bool> connected{false};
  std::thread t([&] {
    // returns for the same-user client that comes after the refused one
    if (server->Connect()) connected = true;
  });
  pid_t pid = ::fork();
  if (pid == 0) {
    // a client that speaks the protocol without checking the server:
    // 0 when the server closed without a grant
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int fd = RawConnect(file);
    if (fd < 0) ::_exit(11);
    int b = RawReadByte(fd, 3000);
    ::_exit(b == -2 ? 0 : b == 'G' ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: the helper could not start or connect; 1: granted";
  EXPECT_FALSE(connected.load());
  auto client = OpenWithWait(kName);
  EXPECT_TRUE(client);
  t.join();
  EXPECT_TRUE(connected.load());
}

TEST(Pipe, ClientRefusesAServerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a server under another uid";
  // the folder exists before the helper's server creates its socket in it
  auto probe = PipeServer::Create(u"\\\\.\\pipe\\Probe");
  probe.reset();
  OpenPipeFolderToEveryone();
  std::string helper = testing::TestHelper("plat_helper_pipe_echo").string();
  // A tree under a folder the other uid cannot pass through (root's home)
  // leaves the helper out of its reach.
  pid_t probe_pid = ::fork();
  if (probe_pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    ::_exit(::access(helper.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int probe_status = 0;
  ::waitpid(probe_pid, &probe_status, 0);
  if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
    GTEST_SKIP() << "uid 65534 cannot run " << helper << " (the tree lies under a folder it cannot pass through)";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    char* argv[] = {helper.data(), const_cast<char*>("\\\\.\\pipe\\Echo"), nullptr};
    ::execve(helper.c_str(), argv, environ);
    ::_exit(11);
  }
  ::close(out[1]);
  char ready[8] = {};
  bool up = ::read(out[0], ready, 6) > 0;
  ::close(out[0]);
  if (up) {
    // root may connect to any socket file: the refusal is the credential check
    EXPECT_EQ(PipeClient::Open(u"\\\\.\\pipe\\echo"), nullptr);
    EXPECT_EQ(LastError(), err::kAccessDenied);
    EXPECT_FALSE(PipeClient::WaitForPipe(u"\\\\.\\pipe\\echo", 200));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(up) << "the helper did not serve (exit " << WEXITSTATUS(status) << ")";
}

}  // namespace
}  // namespace plat
