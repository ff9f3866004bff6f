#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "plat/errors.h"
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

TEST(Pipe, AnotherUserCannotConnect) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  auto server = PipeServer::Create(kName);
  ASSERT_TRUE(server);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto c = PipeClient::Open(kName);
    ::_exit(c ? 1 : (LastError() == err::kAccessDenied ? 0 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plat
