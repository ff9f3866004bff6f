/*
 * Starts real child processes and checks what the process layer reports about them: split and
 * quoted command lines, exit codes, waits, ending by force, lookup by id or image name, and wait
 * handles. A typical test builds a command for the helper program with HelperCommand, wraps it
 * with Cmd, passes it to Process::Start and waits before it reads the exit code. The helper's
 * first argument picks what it does, such as exit, sleep or report. Files a test needs go below
 * its own machine root, where drives/c stands for C:. LastError is read straight after the call
 * that failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/errors.h"
#include "plat/kobj.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// The helper is found relative to the running test: for /b/tests/prog the two parent steps give
// /b, and the result is /b/test-helpers/plat_helper_proc_child. Moving either program in the build
// tree breaks the tests that start it.
std::string HelperPath() {
  fs::path exe = MainExecutableHostPath();
  return (exe.parent_path().parent_path() / "test-helpers" / "plat_helper_proc_child").string();
}

// Quotes the program path and nothing else. The args text is appended as it stands, so a caller
// must write the quotes and backslashes an argument needs, as the report test does.
std::u16string HelperCommand(const std::string& args) {
  return QuoteArgument(Utf8To16(HelperPath())) + u" " + Utf8To16(args);
}

ProcessStartInfo Cmd(std::u16string line, std::u16string workdir = {}) {
  ProcessStartInfo info;
  info.command_line = std::move(line);
  info.working_dir = std::move(workdir);
  return info;
}

// A file that cannot be opened gives an empty string, so a missing report shows up as failed text
// checks in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls up to 500 times with 10 ms between, about five seconds, then gives up with false. It looks
// for the file's existence and says nothing about its contents.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(CommandLine, SplitsAsTheWindowsParser) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"prog", {u"prog"}},
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"  prog\t a  ", {u"prog", u"a"}},
      {u"\"C:\\Program Files\\Q\\QBXSync.exe\" /x", {u"C:\\Program Files\\Q\\QBXSync.exe", u"/x"}},
      // The program knows no escapes: a backslash before its closing quote stays.
      {u"\"C:\\dir\\\" next", {u"C:\\dir\\", u"next"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},            // backslashes not before a quote are literal
      {u"p a\\\"b", {u"p", u"a\"b"}},              // 1 backslash + quote: literal quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},      // 2 backslashes + quote: one backslash, quote acts
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},        // 3 backslashes + quote
      {u"p \"\"", {u"p", u""}},                    // an empty argument
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},          // "" inside quotes
      {u"p ab\"c d\"e", {u"p", u"abc de"}},
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << Utf16To8(c.line);
}

TEST(CommandLine, QuotingRoundTrips) {
  // The first item stands in the program's place, where the splitter knows no escapes, so it holds
  // no quote. The awkward ones follow it: empty, embedded quote, trailing backslash, and
  // backslashes before a quote.
  std::vector<std::u16string> args = {u"C:\\Program Files\\x.exe", u"plain", u"", u"with space", u"q\"uote",
                                      u"trail\\", u"trail space\\", u"a\\\\\"b", u"\t"};
  std::u16string line = JoinCommandLine(args);
  EXPECT_EQ(SplitCommandLine(line), args) << Utf16To8(line);
  EXPECT_EQ(QuoteArgument(u"plain"), u"plain");
  // The space forces quotes, and the one trailing backslash is doubled so that it does not escape
  // the closing quote when the text is split again.
  EXPECT_EQ(QuoteArgument(u"a b\\"), u"\"a b\\\\\"");
}

TEST(CommandLine, CurrentCommandLineNamesThisProgram) {
  auto args = SplitCommandLine(CurrentCommandLine());
  ASSERT_FALSE(args.empty());
  // Ties the test to its binary's name: the executable must keep plat_process in it.
  EXPECT_NE(args[0].find(u"plat_process"), std::u16string::npos);
}

TEST(Process, StartsWaitsAndReportsExitCode) {
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("exit 42")), &p)) << LastError();
  EXPECT_TRUE(p.IsChild());
  EXPECT_GT(p.Id(), 0u);
  EXPECT_EQ(p.Wait(10000), kWaitObject0);
  uint32_t code = 0;
  ASSERT_TRUE(p.ExitCode(&code));
  EXPECT_EQ(code, 42u);
  // A second wait and another copy see the same end.
  Process copy = p;
  EXPECT_EQ(copy.Wait(0), kWaitObject0);
  ASSERT_TRUE(copy.ExitCode(&code));
  EXPECT_EQ(code, 42u);
}

TEST(Process, StillActiveWhileRunningAndTimeoutOnWait) {
  Process p;
  // The child must outlast the exit code query and the 20 ms wait below. Its last number, 3, is
  // the code expected at the end.
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("sleep 300 3")), &p));
  uint32_t code = 0;
  ASSERT_TRUE(p.ExitCode(&code));
  // ExitCode succeeds for a running process too, so its true result does not mean the process has
  // ended; the value has to be compared with kStillActive.
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(p.Wait(20), kWaitTimeout);
  EXPECT_EQ(p.Wait(kInfinite), kWaitObject0);
  ASSERT_TRUE(p.ExitCode(&code));
  EXPECT_EQ(code, 3u);
}

TEST(Process, PassesArgumentsFolderAndEnvironment) {
  fs::path dir = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Work Dir";
  fs::create_directories(dir);
  fs::path out = dir / "report.txt";
  ProcessStartInfo info;
  // The report path holds the space of "Work Dir", so it needs quotes of its own. The last
  // argument is a\"q on the command line and must reach the child as a"q.
  info.command_line = HelperCommand("report \"" + out.string() + "\" \"two words\" a\\\"q");
  info.working_dir = u"C:\\work dir";  // found ignoring case
  // The accented letter is one UTF-16 unit here and must arrive as the two UTF-8 bytes C3 A9 that
  // are looked for below.
  info.environment = std::vector<std::u16string>{u"PROC_TEST_VALUE=caf\u00e9"};
  Process p;
  ASSERT_TRUE(Process::Start(info, &p)) << LastError();
  ASSERT_EQ(p.Wait(10000), kWaitObject0);
  uint32_t code = 0;
  p.ExitCode(&code);
  EXPECT_EQ(code, 7u);
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("arg:two words\narg:a\"q\n"), std::string::npos) << text;
  // canonical resolves symlinks in the machine root's path, so the expected text is the real
  // folder.
  EXPECT_NE(text.find("cwd:" + fs::canonical(dir).string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("value:caf\xc3\xa9\n"), std::string::npos) << text;
  // The child shares the machine root even with an environment of its own.
  EXPECT_NE(text.find("machine:" + plat::testing::CurrentTestMachineRoot().string()), std::string::npos) << text;
}

TEST(Process, StartFailures) {
  // One Process object serves the whole series of failed starts, and must still be invalid after
  // the last.
  Process p;
  EXPECT_FALSE(Process::Start(Cmd(u"C:\\nowhere\\missing.exe"), &p));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_FALSE(Process::Start(Cmd(u"no-such-program-here"), &p));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  // Here the program exists and the working folder does not, which has to give its own error and
  // not kFileNotFound.
  EXPECT_FALSE(Process::Start(Cmd(HelperCommand("exit 0"), u"C:\\no such dir"), &p));
  EXPECT_EQ(LastError(), err::kDirectory);
  fs::path plain = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "notes.txt";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the file is started. Without an execute bit the file is found but refused.
  std::ofstream(plain) << "text";
  ::chmod(plain.c_str(), 0644);
  EXPECT_FALSE(Process::Start(Cmd(u"C:\\notes.txt"), &p));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_FALSE(p.Valid());
}

TEST(Process, StartsByWindowsPathOnTheMachineRoot) {
  fs::path folder = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Program Files" / "Quenbox";
  fs::create_directories(folder);
  fs::copy_file(HelperPath(), folder / "QBXSyncTest.exe");
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(u"\"C:\\Program Files\\Quenbox\\qbxsynctest.EXE\" sleep 2000"), &p))
      << LastError();
  // Listed by its image file name, ignoring case, with a Windows image path.
  auto ids = FindProcessesByImageName(u"qbxsynctest.exe");
  // Asserted rather than expected, because ids[0] is read next.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], p.Id());
  EXPECT_EQ(ProcessImagePath(p.Id()), u"C:\\Program Files\\Quenbox\\QBXSyncTest.exe");
  uint32_t uid = 0;
  ASSERT_TRUE(ProcessOwnerUid(p.Id(), &uid));
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(ParentProcessId(p.Id()), CurrentProcessId());
  // The name lookup follows with no wait between, so Terminate may not return before the process
  // has gone from the list.
  ASSERT_TRUE(p.Terminate(0));
  EXPECT_TRUE(FindProcessesByImageName(u"QBXSyncTest.exe").empty());
}

TEST(Process, TerminateReportsTheGivenCode) {
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("sleep 20000")), &p));
  ASSERT_TRUE(p.Terminate(1234));
  // A zero timeout suffices, as Terminate has to see the process ended before it returns.
  EXPECT_EQ(p.Wait(0), kWaitObject0);
  uint32_t code = 0;
  p.ExitCode(&code);
  EXPECT_EQ(code, 1234u);
  // Ending an ended process fails as the system's call does.
  EXPECT_FALSE(p.Terminate(1));
  EXPECT_EQ(LastError(), err::kAccessDenied);
}

TEST(Process, TerminateKillsAProcessThatIgnoresTheRequest) {
  fs::path ready = plat::testing::CurrentTestMachineRoot() / "ready";
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("ignore-term " + ready.string())), &p));
  // The ready file is the sign that the helper has got going. Without this wait Terminate could
  // reach it before it ignores the request, and the test would pass without needing the forced
  // end.
  ASSERT_TRUE(WaitForFile(ready));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Terminate(9, 100));
  // A wide upper bound: it leaves room for a slow machine but catches a Terminate that hangs on
  // the stubborn child.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  uint32_t code = 0;
  p.ExitCode(&code);
  EXPECT_EQ(code, 9u);
}

TEST(Process, OpenByIdSharesTheChildAndRefusesUnknownIds) {
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("sleep 100 5")), &p));
  Process opened;
  ASSERT_TRUE(Process::Open(p.Id(), &opened));
  // The wait goes through the second object while p itself is never waited on, so the exit code
  // must be reachable from an object made by id alone.
  EXPECT_EQ(opened.Wait(10000), kWaitObject0);
  uint32_t code = 0;
  opened.ExitCode(&code);
  EXPECT_EQ(code, 5u);
  Process none;
  // This id, about 2.1 billion, lies far above the 4194304 that Linux sets as its limit for
  // process ids, so no process can have it.
  EXPECT_FALSE(Process::Open(0x7FFFFFF0u, &none));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  EXPECT_TRUE(ProcessImagePath(0x7FFFFFF0u).empty());
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}

TEST(Process, OpenedNonChildCanBeWaitedFor) {
  // Our parent (the test runner's shell or ctest) is no child of ours; open
  // ourselves instead: running, so a short wait times out.
  Process self;
  ASSERT_TRUE(Process::Open(CurrentProcessId(), &self));
  EXPECT_FALSE(self.IsChild());
  // A process cannot see its own end, so a timeout is the one right answer, and kInfinite here
  // would hang the test.
  EXPECT_EQ(self.Wait(10), kWaitTimeout);
  uint32_t code = 0;
  ASSERT_TRUE(self.ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
}

TEST(Process, WaitHandleJoinsKernelObjectWaits) {
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(HelperCommand("sleep 150")), &p));
  KHandle h = ProcessWaitHandle(p);
  ASSERT_TRUE(h);
  KHandle ev = CreateEventObject(u"", EventReset::kManual, false);
  ASSERT_TRUE(ev);
  // The event comes first and is never set, so the wait for either one must end through the
  // process at index 1, which gives kWaitObject0 + 1.
  KHandle both[2] = {ev, h};
  EXPECT_EQ(WaitForObject(h, 10), kWaitTimeout);
  EXPECT_EQ(WaitForObjects(both, false, 10000), kWaitObject0 + 1);
  Process back;
  ASSERT_TRUE(ProcessOfWaitHandle(h, &back));
  EXPECT_EQ(back.Id(), p.Id());
  CloseKHandle(h);
  CloseKHandle(ev);
  // A handle on a process that has already ended is signalled at once.
  KHandle h2 = ProcessWaitHandle(p);
  EXPECT_EQ(WaitForObject(h2, 0), kWaitObject0);
  CloseKHandle(h2);
}

TEST(Process, CurrentIds) {
  EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId>(::getpid()));
  ThreadId main_tid = CurrentThreadId();
  ThreadId other = 0;
  // The join comes before the comparison, so the id has been written by then and reading it is no
  // race.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(main_tid, other);
  // On Linux the main thread's id equals the process id, so this holds only while the test runs on
  // the main thread.
  EXPECT_EQ(main_tid, static_cast<ThreadId>(::getpid()));
}

TEST(Process, BareNamesAreFoundInTheSystemFolders) {
  fs::path windows = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Windows";
  fs::create_directories(windows);
  fs::copy_file(HelperPath(), windows / "StandIn.exe");
  Process p;
  ASSERT_TRUE(Process::Start(Cmd(u"standin exit 11"), &p)) << LastError();  // ".exe" added, case ignored
  ASSERT_EQ(p.Wait(10000), kWaitObject0);
  uint32_t code = 0;
  p.ExitCode(&code);
  EXPECT_EQ(code, 11u);
  // A relative path is taken against the working folder.
  ASSERT_TRUE(Process::Start(Cmd(u"Windows\\StandIn.exe exit 12", u"C:\\"), &p)) << LastError();
  ASSERT_EQ(p.Wait(10000), kWaitObject0);
  p.ExitCode(&code);
  // The same Process object was started again, so 12 rather than 11 shows that the second child
  // has replaced the first in it.
  EXPECT_EQ(code, 12u);
}
