// Kernel objects across real processes: the peer program
// (test-helpers/plat_helper_kobj_peer) plays the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plat/kobj.h"
#include "plat/machine.h"

extern char** environ;

namespace plat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path PeerProgram() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "test-helpers" / "plat_helper_kobj_peer";
}

// One running peer with its stdin and stdout on pipes. It inherits the
// machine root (and session) through the environment.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = PeerProgram().string();
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() {
    CloseStdin();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool started() const { return pid_ > 0; }

  // The next line the peer prints, or "" after `ms` or at its end.
  std::string ReadLine(int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

class KobjProcs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(PeerProgram())) GTEST_SKIP() << "peer program not built: " << PeerProgram();
  }
};

TEST_F(KobjProcs, SecondCreateInAnotherProcessFindsTheObject) {
  for (const char* kind : {"mutex", "event", "mapping"}) {
    SCOPED_TRACE(kind);
    std::string name = std::string("Global\\Once_") + kind;
    Peer first({"create", kind, name});
    ASSERT_EQ(first.ReadLine(), "created 0");
    Peer second({"create", kind, name});
    EXPECT_EQ(second.ReadLine(), "created 183");
    Peer open({"open", kind, name});
    EXPECT_EQ(open.ReadLine(), "open 0");
    // The opener holds its handle until it ends: the last look below must
    // not come while it still does.
    EXPECT_EQ(open.Wait(), 0);
    first.CloseStdin();
    second.CloseStdin();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    Peer gone({"open", kind, name});
    EXPECT_EQ(gone.ReadLine(), "open 2");
  }
}

// A process that asks again and again for an object nobody has made yet is
// answered without a lookup while no object is made anywhere: the one
// another process makes is found by the very next open, and so is one made
// again after it had gone.
TEST_F(KobjProcs, AnOpenThatFoundNothingFindsWhatAnotherProcessMadeAtOnce) {
  for (const char* kind : {"mutex", "event", "mapping"}) {
    SCOPED_TRACE(kind);
    std::string name = std::string("Global\\Later_") + kind;
    auto open = [&] {
      std::string k = kind;
      UniqueKHandle h(k == "mutex"   ? OpenMutexObject(name)
                      : k == "event" ? OpenEventObject(name)
                                     : OpenSharedMemory(name));
      return h ? 0u : LastError();
    };
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(open(), 2u);
      EXPECT_EQ(open(), 2u);  // the second answer is the remembered one
      Peer maker({"create", kind, name});
      ASSERT_EQ(maker.ReadLine(), "created 0");
      EXPECT_EQ(open(), 0u);
      maker.CloseStdin();
      EXPECT_EQ(maker.Wait(), 0);
      EXPECT_EQ(open(), 2u);  // gone with its last handle
    }
  }
}

TEST_F(KobjProcs, NamedMutexKeepsProcessesApart) {
  // Two peers and this process bump one counter with a slow
  // read-modify-write, each under the mutex: no update is lost.
  const int n = 3000;
  UniqueKHandle m(CreateMutexObject(u"Global\\Drive_log_file_mutex"));
  UniqueKHandle map(CreateSharedMemory(u"Counter", 4096));
  auto* counter = static_cast<volatile uint32_t*>(MapView(map.get(), kMapAllAccess));
  ASSERT_NE(counter, nullptr);
  Peer a({"count", "Global\\Drive_log_file_mutex", "Counter", std::to_string(n)});
  Peer b({"count", "Global\\Drive_log_file_mutex", "Counter", std::to_string(n)});
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(WaitForObject(m.get(), 10000), kWaitObject0);
    uint32_t v = *counter;
    std::this_thread::yield();
    *counter = v + 1;
    ASSERT_TRUE(ReleaseMutexObject(m.get()));
  }
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(*counter, 3u * n);
  UnmapView(const_cast<uint32_t*>(counter));
}

TEST_F(KobjProcs, CreateAndCloseRacesKeepOneObjectPerName) {
  // Four peers create, take, release and close the same mutex over and
  // over, so it is made and removed all the time: whoever holds the name at
  // the same time must hold the same object, or updates get lost.
  const int n = 400;
  UniqueKHandle map(CreateSharedMemory(u"RaceCounter", 4096));
  auto* counter = static_cast<volatile uint32_t*>(MapView(map.get(), kMapAllAccess));
  ASSERT_NE(counter, nullptr);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i)
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"count-reopen", "Race", "RaceCounter", std::to_string(n)}));
  for (auto& p : peers) EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(*counter, 4u * n);
  UnmapView(const_cast<uint32_t*>(counter));
  EXPECT_FALSE(OpenMutexObject("Race"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST_F(KobjProcs, KilledOwnerAbandonsTheMutex) {
  UniqueKHandle m(CreateMutexObject("PerformanceLog"));
  Peer holder({"hold-mutex", "PerformanceLog"});
  ASSERT_EQ(holder.ReadLine(), "owned 0");
  EXPECT_EQ(WaitForObject(m.get(), 50), kWaitTimeout);

  // A thread already blocked on it, and one waiting for it among others.
  uint32_t blocked = 1234, among = 1234;
  UniqueKHandle never(CreateEventObject(u"", EventReset::kManual, false));
  std::thread t1([&] {
    blocked = WaitForObject(m.get(), 10000);
    if (blocked == kWaitAbandoned || blocked == kWaitObject0) ReleaseMutexObject(m.get());
  });
  std::thread t2([&] {
    KHandle hs[] = {never.get(), m.get()};
    among = WaitForObjects(hs, false, 10000);
    if (among == kWaitAbandoned + 1 || among == kWaitObject0 + 1) ReleaseMutexObject(m.get());
  });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  holder.Kill();
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  t1.join();
  t2.join();
  // Exactly one of them saw the abandonment; the other got it released.
  EXPECT_TRUE((blocked == kWaitAbandoned && among == kWaitObject0 + 1) ||
              (blocked == kWaitObject0 && among == kWaitAbandoned + 1))
      << blocked << " " << among;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutexObject(m.get()));

  // A peer that dies with the only handle leaves nothing behind; the next
  // owner of the name starts a fresh, free mutex.
  m.reset();
  Peer alone({"hold-mutex", "PLVLogLock"});
  ASSERT_EQ(alone.ReadLine(), "owned 0");
  alone.Kill();
  alone.Wait();
  EXPECT_FALSE(OpenMutexObject("PLVLogLock"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  UniqueKHandle fresh(CreateMutexObject("PLVLogLock"));
  EXPECT_EQ(LastError(), err::kSuccess);
  EXPECT_EQ(WaitForObject(fresh.get(), 0), kWaitObject0);
}

TEST_F(KobjProcs, AThreadEndingOwningItAbandonsItToAPeer) {
  UniqueKHandle m(CreateMutexObject(u"Global\\Handed"));
  std::promise<void> owned, end;
  std::thread owner([&] {
    ASSERT_EQ(WaitForObject(m.get(), 0), kWaitObject0);
    owned.set_value();
    end.get_future().wait();
  });  // ends without releasing
  owned.get_future().wait();
  Peer waiter({"hold-mutex", "Global\\Handed"});
  EXPECT_EQ(waiter.ReadLine(100), "");  // still owned by the thread
  end.set_value();
  owner.join();
  EXPECT_EQ(waiter.ReadLine(), "owned 128");
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitTimeout);  // the peer owns it now
  waiter.CloseStdin();
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutexObject(m.get()));
}

TEST_F(KobjProcs, EventsAcrossProcessesWithTimeOuts) {
  UniqueKHandle e(CreateEventObject("Quenbox_APP_LOGIN_FLAG", EventReset::kAuto, false));
  Peer late({"wait-event", "Quenbox_APP_LOGIN_FLAG", "100"});
  EXPECT_EQ(late.ReadLine(), "wait 258");
  EXPECT_EQ(late.Wait(), 1);

  Peer waiter({"wait-event", "Quenbox_APP_LOGIN_FLAG", "10000"});
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(SetEventObject(e.get()));
  EXPECT_EQ(waiter.ReadLine(), "wait 0");
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(WaitForObject(e.get(), 0), kWaitTimeout);  // the peer's wait took it

  // And the other way round.
  Peer setter({"set-event", "Quenbox_APP_LOGIN_FLAG"});
  EXPECT_EQ(WaitForObject(e.get(), 10000), kWaitObject0);
  EXPECT_EQ(setter.Wait(), 0);
}

TEST_F(KobjProcs, MappingSharedAndGoneAfterTheLastClose) {
  Peer writer({"map-write", "memA1B78D51-3AE9-4552-8C89-F63B4A694697", "128", "12345 ABCDEF"});
  ASSERT_EQ(writer.ReadLine(), "ready 0");
  UniqueKHandle m(OpenSharedMemory("memA1B78D51-3AE9-4552-8C89-F63B4A694697"));
  ASSERT_TRUE(m);
  EXPECT_EQ(MappingSize(m.get()), 128u);
  char* v = static_cast<char*>(MapView(m.get(), kMapAllAccess));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "12345 ABCDEF");
  std::strcpy(v, "written back");
  Peer reader({"map-read", "memA1B78D51-3AE9-4552-8C89-F63B4A694697"});
  EXPECT_EQ(reader.ReadLine(), "text written back");
  EXPECT_EQ(reader.Wait(), 0);  // a reader that has not ended yet still holds the mapping

  writer.CloseStdin();
  EXPECT_EQ(writer.Wait(), 0);
  m.reset();  // our view still holds it
  Peer still({"map-read", "memA1B78D51-3AE9-4552-8C89-F63B4A694697"});
  EXPECT_EQ(still.ReadLine(), "text written back");
  EXPECT_EQ(still.Wait(), 0);
  ASSERT_TRUE(UnmapView(v));
  Peer gone({"map-read", "memA1B78D51-3AE9-4552-8C89-F63B4A694697"});
  EXPECT_EQ(gone.ReadLine(), "missing 2");

  // Killed holders do not keep it either; a new one starts zeroed.
  Peer killed({"map-write", "Drive_log_Share_mem", "1148", "stale"});
  ASSERT_EQ(killed.ReadLine(), "ready 0");
  killed.Kill();
  killed.Wait();
  UniqueKHandle fresh(CreateSharedMemory("Drive_log_Share_mem", 1148));
  EXPECT_EQ(LastError(), err::kSuccess);
  const char* f = static_cast<const char*>(MapView(fresh.get(), kMapRead));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[0], 0);
  UnmapView(f);
}

TEST_F(KobjProcs, ObjectsLeftByKilledProcessesAreSweptAway) {
  // Names used once, such as "FTLShare_<exe>_<pid>", are never opened
  // again: the next process to use the name space removes their files.
  for (const char* name : {"FTLShare_Quenbox_101", "FTLShare_Quenbox_102"}) {
    Peer p({"map-write", name, "16", "x"});
    ASSERT_EQ(p.ReadLine(), "ready 0");
    p.Kill();
    p.Wait();
  }
  Peer live({"create", "event", "Alive"});
  ASSERT_EQ(live.ReadLine(), "created 0");
  fs::path dir = RunDir() / "obj" / "session-1";
  auto files = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(files(), 1u);  // the killed peers' mappings went at the next peers' first use
  UniqueKHandle mine(CreateMutexObject("FTLShare_Quenbox_103"));
  EXPECT_EQ(files(), 2u);  // the live peer's event and ours
  live.Kill();
  live.Wait();
  mine.reset();
  EXPECT_FALSE(OpenEventObject("Alive"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_EQ(files(), 0u);
}

TEST_F(KobjProcs, SessionsHaveTheirOwnNamesAndShareGlobalOnes) {
  UniqueKHandle local(CreateEventObject("QBXSyncObject", EventReset::kManual, false));
  UniqueKHandle global(CreateMutexObject("Global\\QUENBOX.EXE_RUN_EVENT"));
  SetCurrentSessionId(2);  // the peers start in session 2
  Peer other({"open", "event", "QBXSyncObject"});
  Peer other_global({"open", "mutex", "Global\\QUENBOX.EXE_RUN_EVENT"});
  Peer by_session({"open", "event", "Session\\1\\QBXSyncObject"});
  SetCurrentSessionId(1);
  EXPECT_EQ(other.ReadLine(), "open 2");
  EXPECT_EQ(other_global.ReadLine(), "open 0");
  EXPECT_EQ(by_session.ReadLine(), "open 0");
  Peer same({"open", "event", "Local\\QBXSyncObject"});
  EXPECT_EQ(same.ReadLine(), "open 0");
}

}  // namespace
}  // namespace plat
