// The fault layer's roads: each rule reaches its caller as that call's own
// failure, by name, by count and (through the machine setting) by process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "plat/errors.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/kobj.h"
#include "plat/pipe.h"
#include "plat/registry.h"
#include "testing/machine_fixture.h"

// Each test sets up something that works, adds a rule that makes one kind of operation fail, and
// checks both the error the caller sees and what is left unharmed. In-process rules go through the
// fixture's Rule or straight to AddFileFault, live in state shared by the whole process and are
// dropped after each test. Pipe tests also use rules that shorten or cut a stream instead of
// failing a call. The last test stores its rules in the machine setting and observes them from
// spawned children, so it has to clear them itself.
extern char** environ;

namespace plat {
namespace {

class Faults : public ::testing::Test {
 protected:
  // Rules outlive the call that added them, so one without a limit would otherwise go on failing
  // calls in the next test.
  void TearDown() override { ClearFileFaults(); }
  // A count of -1 keeps the rule failing until it is removed; a positive count is used up one
  // failure at a time.
  static int Rule(uint32_t ops, std::u16string name, uint32_t error, int count = -1) {
    FileFault f;
    f.operations = ops;
    f.path_contains = std::move(name);
    f.error = error;
    f.count = count;
    return AddFileFault(f);
  }
};

TEST_F(Faults, IniReadsAndWrites) {
  const char16_t* file = u"C:\\cfg\\plist.ini";
  ASSERT_TRUE(CreateDirectory(u"C:\\cfg"));
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"v", file));
  // The name is in upper case on purpose: matching ignores case and needs only a part of the path.
  Rule(fop::kIniRead, u"PLIST.INI", err::kAccessDenied, 1);
  char16_t buf[16] = {};
  // The failed read shows only as the default: 3 is the length of "def", not an error code.
  EXPECT_EQ(GetPrivateProfileString(u"S", u"k", u"def", buf, 16, file), 3u);
  EXPECT_EQ(std::u16string(buf), u"def") << "an unreadable file reads as the default";
  EXPECT_EQ(ReadProfileString(u"S", u"k", u"def", file), u"v") << "the count is spent";

  // This rule covers writes alone, so the read below can still look at the stored value.
  Rule(fop::kIniWrite, u"plist", err::kDiskFull);
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"w", file));
  EXPECT_EQ(LastError(), err::kDiskFull);
  EXPECT_EQ(ReadProfileString(u"S", u"k", u"", file), u"v") << "nothing was written";
  EXPECT_TRUE(WritePrivateProfileString(u"S", u"k", u"w", u"C:\\cfg\\other.ini")) << "other names pass";
}

TEST_F(Faults, FindFirstAndNext) {
  ASSERT_TRUE(CreateDirectory(u"C:\\f"));
  for (const char16_t* n : {u"C:\\f\\a.txt", u"C:\\f\\b.txt", u"C:\\f\\c.txt"})
    ASSERT_TRUE(File::Open(n, faccess::kGenericWrite, 0, fdisp::kCreateAlways));
  // The single failure is spent on the first search, which lets the second one open a handle.
  Rule(fop::kFind, u"C:\\f\\", err::kAccessDenied, 1);
  FindData fd;
  EXPECT_FALSE(FindHandle::First(u"C:\\f\\*", &fd));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  FindHandle h = FindHandle::First(u"C:\\f\\*.txt", &fd);
  ASSERT_TRUE(h);
  // No entry is called "*.txt", so a match shows that Next is checked against the pattern its
  // handle was opened with, even for a rule added later.
  Rule(fop::kFind, u"*.txt", err::kDiskFull, 1);
  EXPECT_FALSE(h.Next(&fd)) << "a listing cut in the middle";
  EXPECT_EQ(LastError(), err::kDiskFull);
  // The failed step leaves the handle usable, with entries still to give.
  EXPECT_TRUE(h.Next(&fd));
}

TEST_F(Faults, RegistryStore) {
  reg::RegKey key;
  ASSERT_EQ(key.Create(reg::kCurrentUser, u"Software\\Faulty"), err::kSuccess);
  ASSERT_EQ(reg::SetDword(key, u"n", 1), err::kSuccess);
  // Registry calls return their error directly, so these checks compare results and not LastError.
  Rule(fop::kRegistry, u"software\\faulty", err::kCantWrite);
  EXPECT_EQ(reg::SetDword(key, u"n", 2), err::kCantWrite);
  uint32_t v = 0;
  EXPECT_EQ(reg::GetDword(key, u"n", &v), err::kCantWrite);
  reg::RegKey again;
  // Sub was never created, yet the rule's error comes back and not one for a missing key.
  EXPECT_EQ(again.Open(reg::kCurrentUser, u"Software\\Faulty\\Sub"), err::kCantWrite) << "keys below it too";
  reg::RegKey other;
  EXPECT_EQ(other.Create(reg::kCurrentUser, u"Software\\Sound"), err::kSuccess);
  ClearFileFaults();
  EXPECT_EQ(reg::GetDword(key, u"n", &v), err::kSuccess);
  // Still 1: the refused write of 2 never reached the store.
  EXPECT_EQ(v, 1u);
}

TEST_F(Faults, PipeReadsAndWrites) {
  const std::u16string name = u"\\\\.\\pipe\\FaultPipe";
  auto server = PipeServer::Create(name);
  ASSERT_TRUE(server);
  // Connect waits on its own thread while this one opens the client end.
  std::thread accept([&] { EXPECT_TRUE(server->Connect()); });
  std::unique_ptr<PipeClient> client;
  for (int i = 0; i < 50 && !client; ++i)
    if (!(client = PipeClient::Open(name))) PipeClient::WaitForPipe(name, 100);
  // Join before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  accept.join();
  ASSERT_TRUE(client);
  Rule(fop::kPipeWrite, u"faultpipe", err::kBrokenPipe, 1);
  EXPECT_FALSE(client->Write("abc", 3));
  EXPECT_EQ(LastError(), err::kBrokenPipe);
  ASSERT_TRUE(client->Write("abc", 3));
  Rule(fop::kPipeRead, u"FaultPipe", err::kBrokenPipe, 1);
  char buf[8];
  uint32_t got = 0;
  // The failing read must not consume the message, which the next read checks.
  EXPECT_FALSE(server->Read(buf, sizeof buf, &got));
  EXPECT_EQ(LastError(), err::kBrokenPipe);
  ASSERT_TRUE(server->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "abc") << "the message waited for the next read";
}

// Streams of pipes as of sockets: short reads (a message then arrives as
// the reader's partial reads, 234, byte mode just reads less) and a
// connection cut after N bytes read (109 on its reads and writes, other
// connections unaffected).
TEST_F(Faults, PipeShortReadsAndCuts) {
  const std::u16string name = u"\\\\.\\pipe\\ShortPipe";
  auto server = PipeServer::Create(name, PipeServerOptions{2});
  ASSERT_TRUE(server);
  // Pairs a server with a new client; the thread is joined before the client is returned.
  auto connect = [&](PipeServer& s) {
    std::thread accept([&] { EXPECT_TRUE(s.Connect()); });
    std::unique_ptr<PipeClient> c;
    for (int i = 0; i < 50 && !c; ++i)
      if (!(c = PipeClient::Open(name))) PipeClient::WaitForPipe(name, 100);
    accept.join();
    return c;
  };
  auto client = connect(*server);
  ASSERT_TRUE(client);
  FileFault shortReads;
  shortReads.operations = fop::kPipeRead;
  shortReads.path_contains = u"shortpipe";
  // With error 0 the rule fails nothing by itself and only limits how much a read brings.
  shortReads.error = 0;
  shortReads.max_read_bytes = 4;
  int id = AddFileFault(shortReads);
  ASSERT_TRUE(client->Write("0123456789", 10));
  char buf[16];
  uint32_t got = 0;
  std::string message;
  int partial = 0;
  // Ten bytes at four a read come as 4, 4 and 2: two reads fail with kMoreData but still deliver
  // their bytes, and the third succeeds.
  while (!server->Read(buf, sizeof buf, &got)) {
    ASSERT_EQ(LastError(), err::kMoreData);
    ASSERT_EQ(got, 4u);
    message.append(buf, got);
    ++partial;
  }
  message.append(buf, got);
  EXPECT_EQ(partial, 2);
  EXPECT_EQ(message, "0123456789") << "the message came whole, in the reader's partial reads";
  ASSERT_TRUE(server->Write("abcdef", 6));
  ASSERT_TRUE(client->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "abcd") << "a byte-mode read brings less";
  // Left in place, the limit of four would also shorten the five-byte read expected below.
  RemoveFileFault(id);
  ASSERT_TRUE(client->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "ef");

  FileFault cut = shortReads;
  cut.max_read_bytes = 0;
  // The six bytes this client read earlier do not count towards the five.
  cut.reset_after_bytes = 5;
  AddFileFault(cut);
  ASSERT_TRUE(server->Write("0123456789", 10));
  ASSERT_TRUE(client->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "01234") << "up to the cut";
  EXPECT_FALSE(client->Read(buf, sizeof buf, &got));
  EXPECT_EQ(LastError(), err::kBrokenPipe);
  // The rule names reads only, but a cut ends the connection in both directions.
  EXPECT_FALSE(client->Write("x", 1));
  EXPECT_EQ(LastError(), err::kBrokenPipe) << "writes of a cut connection fail too";
  auto second = PipeServer::Create(name, PipeServerOptions{2});
  ASSERT_TRUE(second);
  // Same pipe name, so the same rule matches, but the new connection has its own count and stays
  // whole.
  auto other = connect(*second);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write("xyz", 3));
  ASSERT_TRUE(second->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "xyz") << "another connection reads its own bytes";
}

TEST_F(Faults, NamedObjects) {
  // One rule covers mutexes and shared memory alike, and finds its text after the "Global\" prefix
  // too.
  Rule(fop::kNamedObject, u"Held_", err::kAccessDenied);
  EXPECT_FALSE(CreateMutexObject(std::u16string_view(u"Global\\Held_mutex")));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_FALSE(CreateSharedMemory(std::u16string_view(u"Held_map"), 64));
  UniqueKHandle other(CreateMutexObject(std::u16string_view(u"Other_mutex")));
  EXPECT_TRUE(other);
}

// A rule in the machine setting reaches a child process, and only the
// processes it names.
TEST_F(Faults, MachineRulesReachChildProcessesByName) {
  std::filesystem::path helper = testing::TestHelper("plat_helper_ini_writer");
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  ASSERT_TRUE(CreateDirectory(u"C:\\cfg"));
  // Runs the helper to its end and returns its exit code, or -1 if it did not exit normally, so a
  // crash cannot pass for a result.
  auto run = [&](const char* prefix) {
    const char* argv[] = {helper.c_str(), "C:\\cfg\\child.ini", prefix, "2", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  FileFault f;
  f.operations = fop::kIniWrite;
  f.path_contains = u"child.ini";
  f.error = err::kDiskFull;
  f.process = u"NOT_THIS_ONE";
  AddMachineFault(f);
  EXPECT_EQ(run("a"), 0) << "another process's rule";
  // Part of the helper's file name, plat_helper_ini_writer, is enough to select it.
  f.process = u"ini_writer";
  f.count = 1;  // per process: the first write of each run fails
  AddMachineFault(f);
  EXPECT_EQ(run("b"), 1);
  EXPECT_EQ(run("c"), 1);
  EXPECT_TRUE(WritePrivateProfileString(u"Shared", u"k", u"v", u"C:\\cfg\\child.ini"))
      << "this process read its rules before they were set";
  // TearDown clears only this process's rules, so the machine's are cleared here.
  ClearMachineFaults();
  EXPECT_EQ(run("d"), 0);
  EXPECT_EQ(ReadProfileString(u"Shared", u"d1", u"", u"C:\\cfg\\child.ini"), u"1");
  // Run b lost its first write, so its key 0 was never stored.
  EXPECT_EQ(ReadProfileString(u"Shared", u"b0", u"", u"C:\\cfg\\child.ini"), u"");
}

}  // namespace
}  // namespace plat
