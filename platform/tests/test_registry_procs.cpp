// The registry across processes: other programs (test-helpers/
// plat_helper_registry_writer) write while this one reads and writes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/utf.h"

extern char** environ;

namespace plat::reg {
namespace {

namespace fs = std::filesystem;

fs::path WriterProgram() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "test-helpers" / "plat_helper_registry_writer";
}

pid_t StartWriter(const std::string& name, int count) {
  std::string prog = WriterProgram().string();
  std::string n = name, c = std::to_string(count);
  char* argv[] = {prog.data(), n.data(), c.data(), nullptr};
  pid_t pid = -1;
  // The writer inherits the machine root through the environment.
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The registry holds the accounts' keys: a machine root a program makes for
// itself, and the registry files in it, are readable by their owner only;
// another uid can open none of them.
TEST(RegistryProcesses, TheRegistryIsItsOwnersAlone) {
  fs::path fresh = MachineRoot() / "fresh" / "machine";
  std::string prog = WriterProgram().string();
  std::string n = "Secret", c = "3";
  char* argv[] = {prog.data(), n.data(), c.data(), nullptr};
  std::vector<std::string> env_text{"QUENBOX_MACHINE=" + fresh.string()};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QUENBOX_MACHINE=", 0) != 0) env_text.push_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, env.data()), 0);
  ASSERT_EQ(Wait(pid), 0);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // This process's own registry, open and with the write-ahead files there.
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\RegTest\\Mine"), 0u);
  ASSERT_EQ(SetString(k, u"UniqueKey", u"not for others"), 0u);
  std::vector<fs::path> files;
  for (const fs::path& root : {fresh, MachineRoot()})
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
      fs::path f = root / name;
      if (name == std::string("registry.db")) {
        ASSERT_TRUE(fs::exists(f)) << f;
      }
      if (!fs::exists(f)) continue;
      files.push_back(f);
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << f << " " << std::oct << (st.st_mode & 0777);
    }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to try them as another user";
  // The folders open for passing through, so that only the files' own modes
  // keep the other user out.
  struct stat root_st {};
  ASSERT_EQ(::stat(MachineRoot().c_str(), &root_st), 0);
  for (const fs::path& d : {MachineRoot(), fresh.parent_path(), fresh}) ASSERT_EQ(::chmod(d.c_str(), 0711), 0);
  for (const fs::path& f : files) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(Wait(child), 0) << f;
  }
  ::chmod(fresh.c_str(), 0700);
  ::chmod(MachineRoot().c_str(), root_st.st_mode & 07777);
}

TEST(RegistryProcesses, WritesOfOthersAreSeenAtOnceAndNoneIsLost) {
  constexpr int kCount = 150;
  RegKey mine;
  ASSERT_EQ(mine.Create(kCurrentUser, u"Software\\RegTest\\Reader"), 0u);
  pid_t a = StartWriter("A", kCount);
  pid_t b = StartWriter("B", kCount);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  // While they write: read their counter with a fresh open each time, as the
  // product does, and write values of our own.
  uint32_t last = 0;
  int own = 0, done = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    RegKey k;
    if (k.Open(kCurrentUser, u"Software\\RegTest\\A") == 0) {
      uint32_t v = 0;
      ErrorCode e = GetDword(k, u"counter", &v);
      if (e == 0) {
        EXPECT_GE(v, last);  // never goes back
        last = v;
        if (v == kCount) done |= 1;
      } else {
        EXPECT_EQ(e, err::kFileNotFound);
      }
    }
    RegKey kb;
    uint32_t vb = 0;
    if (kb.Open(kCurrentUser, u"Software\\RegTest\\B") == 0 && GetDword(kb, u"counter", &vb) == 0 && vb == kCount)
      done |= 2;
    ASSERT_EQ(SetDword(mine, Utf8To16("own" + std::to_string(own)), static_cast<uint32_t>(own)), 0u);
    ++own;
    if (done == 3) break;
  }
  EXPECT_EQ(done, 3);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);

  for (const char16_t* w : {u"A", u"B"}) {
    RegKey k;
    ASSERT_EQ(k.Open(kCurrentUser, std::u16string(u"Software\\RegTest\\") + w), 0u);
    KeyInfo info;
    ASSERT_EQ(QueryKeyInfo(k, &info), 0u);
    EXPECT_EQ(info.values, static_cast<uint32_t>(kCount + 1));
    std::u16string s;
    ASSERT_EQ(GetString(k, u"v77", &s), 0u);
    EXPECT_EQ(s, u"value 77");
    uint32_t counter = 0;
    ASSERT_EQ(GetDword(k, u"counter", &counter), 0u);
    EXPECT_EQ(counter, static_cast<uint32_t>(kCount));
  }
  KeyInfo info;
  ASSERT_EQ(QueryKeyInfo(mine, &info), 0u);
  EXPECT_EQ(info.values, static_cast<uint32_t>(own));
}

TEST(RegistryProcesses, AForkedChildUsesItsOwnConnection) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\RegTest\\Fork"), 0u);
  ASSERT_EQ(SetDword(k, u"parent", 1), 0u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t v = 0;
    bool ok = GetDword(k, u"parent", &v) == 0 && v == 1 && SetDword(k, u"child", 2) == 0;
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_EQ(Wait(pid), 0);
  uint32_t v = 0;
  EXPECT_EQ(GetDword(k, u"child", &v), 0u);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(SetDword(k, u"parent", 3), 0u);
}

// Another program ends, its connection closing last as far as it can tell,
// while this one has connections on two threads: what this program writes
// after is seen by a program started then, and so are the keys that were
// there before. (The second thread's open ended the locks of the first
// connection; the other program's close then took the write-ahead log
// away: this program's write went nowhere another program looked, and the
// new program could not open the key at all.)
TEST(RegistryProcesses, AnotherProgramsCloseLeavesThisOnesWritesSeen) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\RegTest\\Live"), 0u);
  ASSERT_EQ(SetDword(k, u"before", 1), 0u);
  std::thread([] {
    RegKey t;
    uint32_t v = 0;
    EXPECT_EQ(t.Open(kCurrentUser, u"Software\\RegTest\\Live"), 0u);
    EXPECT_EQ(GetDword(t, u"before", &v), 0u);
  }).join();
  pid_t writer = StartWriter("Other", 3);
  ASSERT_GT(writer, 0);
  ASSERT_EQ(Wait(writer), 0);
  ASSERT_EQ(SetDword(k, u"after", 7), 0u);
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    RegKey m;
    uint32_t before = 0, after = 0;
    if (m.Open(kCurrentUser, u"Software\\RegTest\\Live") != 0) ::_exit(1);
    if (GetDword(m, u"before", &before) != 0 || before != 1) ::_exit(2);
    if (GetDword(m, u"after", &after) != 0 || after != 7) ::_exit(3);
    ::_exit(0);
  }
  // 1: the key cannot be opened, 2: the older value is unreadable, 3: the
  // newer write is not seen.
  EXPECT_EQ(Wait(reader), 0);
}

}  // namespace
}  // namespace plat::reg
