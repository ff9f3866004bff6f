// The provider manager and the layer's callbacks against CfSim: which
// connection serves a path, connecting (registration, the connect notice,
// the root's pin attributes, the re-registration on "not registered"), and
// fetch, cancel, open, delete and rename notices reaching the engine's
// callbacks, with the rename verdict and its exemptions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Callbacks.h"
#include "HybridProviders.h"
#include "Placeholder.h"
#include "RegistryAccess.h"
#include "SyncRootRegistration.h"
#include "hybrid_test_support.h"
#include "plat/cf_testing.h"
#include "plat/cfsim.h"
#include "plat/errors.h"
#include "plat/sysinfo.h"
#include "plat/kobj.h"
#include "plat/wcase.h"

namespace {

using namespace hybridtest;
namespace reg = plat::reg;

// This path begins with the characters of kRoot without lying inside it, so a lookup that compared
// bare prefixes would hand the group's files to the personal connection.
const std::u16string kGroupRoot = kRoot + u" - Group";

// Callbacks fill the lists while the test thread reads them, so mu guards the lists, renames and
// refuse. The installed lambdas capture this, so the recorder has to outlive them;
// Connection::TearDown clears them before rec is destroyed.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::u16string> connected, opened, deleted, cancelled, dehydrated;
  std::vector<std::pair<std::u16string, std::u16string>> renames;
  // The verdict the rename callback returns: true asks for a refusal, which the layer may still
  // waive for an exempt rename.
  bool refuse = false;
  // Fetches are answered from a thread of their own, as the downloader does.
  std::function<void(const cf::CallbackInfo*, const cf::CallbackParameters*)> onFetch;

  // The position of each argument decides which notice fills which list: fetch, an empty slot,
  // rename, delete line, cancel, connected, dehydrated. Opens have a setter of their own.
  void Install() {
    hybrid::SetCtrlCallback(
        [this](const cf::CallbackInfo* i, const cf::CallbackParameters* p) {
          // Runs without mu held, so a handler may call Push itself; std::mutex is not recursive
          // and would deadlock otherwise.
          if (onFetch) onFetch(i, p);
        },
        {},
        [this](std::u16string from, std::u16string to, int* unused) {
          // The rename is recorded and the verdict read under one lock. There is no notify,
          // because the tests look at renames after the Rename call has returned.
          std::lock_guard<std::mutex> l(mu);
          renames.emplace_back(from, to);
          return refuse;
        },
        [this](std::u16string line) { Push(deleted, line); }, [this](std::u16string p) { Push(cancelled, p); },
        [this](std::u16string p) { Push(connected, p); }, [this](std::u16string p) { Push(dehydrated, p); });
    hybrid::SetFileOpenCallback([this](std::u16string p) { Push(opened, p); });
  }
  // One condition variable serves all the lists, so every waiter is woken and checks the size of
  // its own list again.
  void Push(std::vector<std::u16string>& v, const std::u16string& s) {
    std::lock_guard<std::mutex> l(mu);
    v.push_back(s);
    cv.notify_all();
  }
  size_t Count(std::vector<std::u16string>& v) {
    std::lock_guard<std::mutex> l(mu);
    return v.size();
  }
  // The size is tested before sleeping, so entries that came before the call count: with n = 1 and
  // one entry present it returns at once. It gives false after 30 seconds.
  bool WaitFor(std::vector<std::u16string>& v, size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return v.size() >= n; });
  }
};

// The manager is one instance for the whole process, so this fixture empties it before and after
// each test; providers left behind would otherwise take part in the next test's lookups and
// starts.
class Connection : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    M().DisconnectAll();
    rec.Install();
  }
  // The connections go first and the callbacks after them, so that a notice raised while
  // disconnecting still finds the recorder alive.
  void TearDown() override {
    M().DisconnectAll();
    hybrid::ClearEngineCallbacks();
    // Drops injected connect failures that a test did not use up, for instance after an early
    // assertion; they would hit the next test's connects.
    plat::cf::FailConnectsForTesting(0, 0);
    RootTest::TearDown();
  }
  static CHybridProvidersManager& M() { return CHybridProvidersManager::GetInstance(); }
  Recorder rec;
};

TEST_F(Connection, WhichRootServesAPath) {
  ASSERT_FALSE(cf::Failed(RegisterRoot(kGroupRoot)));
  std::u16string sub = In(u"Sub");
  ASSERT_TRUE(plat::CreateDirectory(sub));
  ASSERT_FALSE(cf::Failed(RegisterRoot(kRoot + u"2")));
  M().Add(kRoot);
  M().Add(kGroupRoot);
  M().Add(sub);  // a sub-folder added later never wins over its parent
  M().Add(kRoot + u"2");
  M().StartAll();
  cf::ConnectionKey personal = M().FindConnectionKey(kRoot);
  cf::ConnectionKey group = M().FindConnectionKey(kGroupRoot);
  // Starts with the text of kRoot as well, but has a registration and a connection of its own.
  cf::ConnectionKey two = M().FindConnectionKey(kRoot + u"2");
  ASSERT_NE(personal, 0);
  ASSERT_NE(group, 0);
  ASSERT_NE(two, 0);
  EXPECT_NE(personal, group);
  struct Case {
    std::u16string path;
    cf::ConnectionKey key;
  };
  // The lower-cased path shows that case is ignored, and the two roots that extend kRoot's text
  // show that a match has to end at a separator. A path under no root, like the empty path, gives
  // key 0.
  for (const Case& c : {Case{In(u"a.txt"), personal}, Case{plat::ToLower(In(u"SUB\\x.txt")), personal},
                        Case{kGroupRoot + u"\\doc.txt", group}, Case{kRoot + u"2\\y", two},
                        Case{u"C:\\Users\\me\\Tevrin", 0}, Case{u"C:\\Elsewhere\\x", 0}, Case{u"", 0}}) {
    SCOPED_TRACE(plat::Utf16To8(c.path));
    EXPECT_EQ(M().FindConnectionKey(c.path), c.key);
  }
  // An empty root, added first, serves every path (with its key: none).
  M().DisconnectAll();
  M().Add(u"");
  M().Add(kRoot);
  M().StartAll();
  // kRoot was added and started too, but the lookup stops at the first match, the empty root, and
  // returns its key 0.
  EXPECT_EQ(M().FindConnectionKey(In(u"a.txt")), 0);
  M().DisconnectAll();
  EXPECT_EQ(M().FindConnectionKey(In(u"a.txt")), 0);
  // The list still holds the notices of the earlier starts, so the check compares with this count
  // and not with zero.
  size_t before = rec.Count(rec.connected);
  M().StartAll();
  EXPECT_EQ(rec.Count(rec.connected), before) << "nothing left to connect";
}

TEST_F(Connection, ConnectRegistersUnpinsTheRootAndNotifiesEveryTime) {
  // Pinned beforehand, so that the later check shows the connect taking the pin away and not
  // merely finding none.
  plat::SetFileAttributes(kRoot, plat::GetFileAttributes(kRoot) | plat::fattr::kPinned);
  M().Add(kRoot);
  M().Add(kRoot);  // twice: two providers for one root
  EXPECT_EQ(M().Count(), 2u);
  M().StartAll();
  cf::ConnectionKey key = M().FindConnectionKey(kRoot);
  ASSERT_NE(key, 0);
  // The notice follows each provider's attempt and not its success: two providers make two notices
  // for one working connection, and the second start brings the total to 4.
  EXPECT_EQ(rec.Count(rec.connected), 2u) << "the second connect is refused and still notified";
  uint32_t a = plat::GetFileAttributes(kRoot);
  EXPECT_EQ(a & plat::fattr::kPinned, 0u);
  EXPECT_NE(a & plat::fattr::kUnpinned, 0u);
  // The registry record of a root is the manager key followed by the id made from the root's path;
  // its Flags value shows that the connect also registered the root.
  std::u16string record = std::u16string(hybrid::kSyncRootManagerKey) + u"\\" + hybrid::MakeSyncRootId(kRoot);
  EXPECT_EQ(ReadRegistryDword(reg::kLocalMachine, record, u"Flags", 0), 2u);
  // Again: the layer refuses, the key stays.
  M().StartAll();
  EXPECT_EQ(M().FindConnectionKey(kRoot), key);
  EXPECT_EQ(rec.Count(rec.connected), 4u);
}

TEST_F(Connection, NotRegisteredIsAnsweredByOneRegistration) {
  ASSERT_TRUE(hybrid::EnsureSyncRootRegistered(kRoot));
  std::u16string record = std::u16string(hybrid::kSyncRootManagerKey) + u"\\" + hybrid::MakeSyncRootId(kRoot);
  // Writes 5, which is neither of the values expected below (0x22 and 2), so a later read tells
  // whether a registration has rewritten the record since.
  auto mark = [&] { WriteRegistryDword(reg::kLocalMachine, record, u"Flags", 5, 1, false, reg::kAllAccess); };
  auto flags = [&] { return ReadRegistryDword(reg::kLocalMachine, record, u"Flags", 0); };
  mark();
  // Three failures cover two starts. The first start uses two: connect, register, connect again.
  // The third meets the first connect of the second start, whose repeat then succeeds.
  plat::cf::FailConnectsForTesting(cf::kHrNotRegistered, 3);
  M().Add(kRoot);
  M().StartAll();
  EXPECT_EQ(M().FindConnectionKey(kRoot), 0) << "both connects answered 0x80070166";
  EXPECT_EQ(flags(), 0x22u) << "one registration in between";
  // Two connects were tried, yet the start notifies once, and does so although no connection came
  // of it.
  EXPECT_EQ(rec.Count(rec.connected), 1u);
  // The third failure is left for the next start: one more registration,
  // then the connect takes.
  mark();
  // No second Add is needed: the provider whose connect failed stayed in the manager and is tried
  // again.
  M().StartAll();
  EXPECT_NE(M().FindConnectionKey(kRoot), 0);
  EXPECT_EQ(flags(), 2u);
}

TEST_F(Connection, RegistrationThatNeverTakesStillNotifies) {
  // Created before the start, so that the failure line is written during its lifetime.
  logtest::RecordingCollector log;
  M().Add(u"C:\\Users\\me\\Gone");
  M().StartAll();
  EXPECT_EQ(rec.Count(rec.connected), 1u);
  EXPECT_TRUE(log.Has("RegisterSyncRoot syncPath=(C:\\Users\\me\\Gone) failed."));
}

// Starts each test with a connected root and one placeholder of 8192 bytes, the size that the
// fetch test's data and buffer rely on. A failed assertion in SetUp keeps the test body from
// running.
class Notices : public Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    M().Add(kRoot);
    M().StartAll();
    key = M().FindConnectionKey(kRoot);
    ASSERT_NE(key, 0);
    ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"f.txt", Identity(hybrid::kExtraInfoSize), 8192)));
  }
  cf::ConnectionKey key = 0;
};

// Acts as a program with this image path. The callbacks tell programs apart by the image; the
// process id is the same for all of them.
plat::cfsim::Program As(const char16_t* image) {
  return plat::cfsim::Program(plat::cfsim::Requester{image, 4242});
}

TEST_F(Notices, OpensDeletesAndTheirLines) {
  // Explorer opens first, so a report of its open would be expected ahead of Notepad's. The
  // upper-case name shows that the image is compared without regard to case.
  ASSERT_TRUE(As(u"C:\\Windows\\EXPLORER.EXE").Open(In(u"f.txt")));
  ASSERT_TRUE(As(u"C:\\Windows\\notepad.exe").Open(In(u"f.txt")));
  ASSERT_TRUE(rec.WaitFor(rec.opened, 1));
  EXPECT_EQ(rec.opened[0], In(u"f.txt"));
  ASSERT_TRUE(As(u"C:\\Tools\\Cleaner.exe").Delete(In(u"f.txt")));
  ASSERT_TRUE(rec.WaitFor(rec.deleted, 1));
  const std::u16string& line = rec.deleted[0];
  ASSERT_GE(line.size(), 14u);
  EXPECT_EQ(line[0], u'[');
  EXPECT_EQ(line[13], u']');
  // A bracketed stamp of 12 characters fills positions 0 to 13, so the text starts at 14. The
  // image path is cut to its file name and lower-cased: C:\Tools\Cleaner.exe becomes cleaner.exe.
  EXPECT_EQ(line.substr(14), u"Client Delete: " + In(u"f.txt") + u" Process: cleaner.exe\r\n");
  // A notice that must not come cannot be waited for, so a late one gets 50 ms to arrive before
  // the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.Count(rec.opened), 1u) << "Explorer's open is not reported";

  // Without the engine's delete callback the line still reaches the log.
  hybrid::SetCtrlCallback({}, {}, {}, {}, {}, {}, {});
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"g.txt", Identity(hybrid::kExtraInfoSize), 10)));
  ASSERT_TRUE(As(u"C:\\Tools\\Cleaner.exe").Delete(In(u"g.txt")));
  bool logged = false;
  // Reads the log again up to 500 times, 10 ms apart, about five seconds in all; the name g.txt
  // ties the match to this second delete.
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = logtest::AllLogText(logtest::LogFolderOf(u"")).find("Client Delete: ") != std::string::npos &&
             logtest::AllLogText(logtest::LogFolderOf(u"")).find("g.txt Process: cleaner.exe") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
}

TEST_F(Notices, RenameVerdicts) {
  std::u16string bin = u"C:\\$Recycle.Bin\\" + plat::UserSidText();
  std::error_code ec;
  // The rename into the bin needs an existing target folder, which is the one named after the
  // user's SID.
  std::filesystem::create_directories(plat::HostPathOf(bin), ec);
  struct Case {
    const char16_t* target;  // relative to the root, or absolute
    const char16_t* image;
    // refuse is what the engine answers and ok is what the program gets. Where both are true, an
    // exemption has overruled the engine.
    bool refuse;
    bool ok;
  };
  // The temporary-name exemption needs both halves: Excel as the program, and a name that starts
  // with ~ or $, ends in .tmp or is just tmp, in either case. Notepad with ~$b.xlsx fails the
  // first half, Excel with b.tmpx the second.
  const Case cases[] = {
      {u"a.txt", u"C:\\x\\notepad.exe", false, true},
      {u"b.txt", u"C:\\x\\notepad.exe", true, false},
      {u"~$b.xlsx", u"C:\\Office\\EXCEL.EXE", true, true},
      {u"$tmp1", u"C:\\Office\\excel.exe", true, true},
      {u"B2C3.TMP", u"C:\\Office\\excel.exe", true, true},
      {u"tmp", u"C:\\Office\\excel.exe", true, true},
      {u"~$b.xlsx", u"C:\\x\\notepad.exe", true, false},
      {u"b.tmpx", u"C:\\Office\\excel.exe", true, false},
      {nullptr, u"C:\\x\\notepad.exe", true, true},  // into the recycle bin
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case renames a file of its own (r0.txt, r1.txt and so on), so a refused or finished
    // rename cannot disturb the next case.
    std::u16string from = u"r" + plat::Utf8To16(std::to_string(n++)) + u".txt";
    SCOPED_TRACE(plat::Utf16To8(from));
    ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, from.c_str(), Identity(hybrid::kExtraInfoSize), 10)));
    {
      // The lock ends with this block, because the rename callback takes the same mutex and would
      // block if it were still held during Rename.
      std::lock_guard<std::mutex> l(rec.mu);
      rec.refuse = c.refuse;
    }
    std::u16string to = c.target ? In(c.target) : bin + u"\\" + from;
    bool done = As(c.image).Rename(In(from), to);
    EXPECT_EQ(done, c.ok);
    if (!done) {
      // Windows error 5, access denied, is how the refusal reaches the program.
      EXPECT_EQ(plat::LastError(), 5u);
    }
    std::lock_guard<std::mutex> l(rec.mu);
    ASSERT_FALSE(rec.renames.empty());
    // Checked for exempt renames as well: the engine hears of them even where its verdict does not
    // count.
    EXPECT_EQ(rec.renames.back().first, In(from));
    EXPECT_EQ(rec.renames.back().second, to);
  }
  // A program's move into the Recycle Bin: refused by the engine, let go.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"bin.txt", Identity(hybrid::kExtraInfoSize), 10)));
  {
    std::lock_guard<std::mutex> l(rec.mu);
    rec.refuse = true;
  }
  EXPECT_TRUE(As(u"C:\\Windows\\explorer.exe").Recycle(In(u"bin.txt")));
  EXPECT_EQ(plat::GetFileAttributes(In(u"bin.txt")), plat::kInvalidFileAttributes);
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.renames.back().second, bin + u"\\bin.txt");
  }
  // Without a verdict callback the rename is acknowledged and goes on.
  hybrid::SetCtrlCallback({}, {}, {}, {}, {}, {}, {});
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"free.txt", Identity(hybrid::kExtraInfoSize), 10)));
  // rec.refuse is still true here, but no callback is installed that could return it.
  EXPECT_TRUE(As(u"C:\\x\\notepad.exe").Rename(In(u"free.txt"), In(u"freed.txt")));
}

TEST(RenamePieces, RecycleBinAndTemporaryNames) {
  EXPECT_TRUE(hybrid::IsRecycleBinTarget(u"C:\\$RECYCLE.BIN\\S-1\\x"));
  // A leading backslash before the drive is accepted, and so is the bin folder itself with nothing
  // after it. The next lines require the bin to sit directly under the drive and its name to be
  // complete.
  EXPECT_TRUE(hybrid::IsRecycleBinTarget(u"\\C:\\$Recycle.Bin"));
  EXPECT_FALSE(hybrid::IsRecycleBinTarget(u"C:\\Users\\$Recycle.Bin\\x"));
  EXPECT_FALSE(hybrid::IsRecycleBinTarget(u"C:\\$Recycle.Bi"));
  EXPECT_FALSE(hybrid::IsRecycleBinTarget(u""));
  EXPECT_TRUE(hybrid::IsTemporaryFileName(u"C:/a/~x.doc"));
  // Only the last path component counts, so a tilde in a folder's name does not make the file
  // temporary.
  EXPECT_FALSE(hybrid::IsTemporaryFileName(u"C:\\a~\\x.doc"));
  EXPECT_EQ(hybrid::ImageNameOf(u"C:/Program Files/Office/EXCEL.exe"), u"excel.exe");
  EXPECT_EQ(hybrid::ImageNameOf(nullptr), u"");
}

TEST_F(Notices, FetchAnsweredThroughTheProvider) {
  std::string data(8192, 'q');
  std::atomic<int> answers{0};
  std::vector<std::thread> workers;
  std::mutex wmu;
  // The keys and the range are copied out first, because the worker goes on after the callback has
  // returned and its records can no longer be relied on.
  rec.onFetch = [&](const cf::CallbackInfo* i, const cf::CallbackParameters* p) {
    cf::ConnectionKey ck = i->connection_key;
    cf::TransferKey tk = i->transfer_key;
    int64_t off = p->fetch_data.required_file_offset, len = p->fetch_data.required_length;
    std::lock_guard<std::mutex> l(wmu);
    workers.emplace_back([&, ck, tk, off, len] {
      // The source pointer moves with the offset: a fetch at 4096 sends the bytes from data + 4096
      // to offset 4096.
      if (hybrid::TransDataToPlaceholder(ck, tk, 0, data.data() + off, len, off)) answers++;
    });
  };
  char buf[8192];
  uint32_t got = 0;
  ASSERT_TRUE(As(u"C:\\x\\reader.exe").Read(In(u"f.txt"), 0, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), data);
  {
    std::lock_guard<std::mutex> l(wmu);
    // Joined before answers is read, since the program's read may finish before a worker has
    // counted its success.
    for (auto& t : workers) t.join();
    workers.clear();
  }
  EXPECT_GE(answers.load(), 1);

  // The engine's failure status fails the fetch at once; the answer is false.
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"h.txt", Identity(hybrid::kExtraInfoSize), 100)));
  std::atomic<int> falses{0};
  rec.onFetch = [&](const cf::CallbackInfo* i, const cf::CallbackParameters*) {
    // Answered inside the callback this time, with a failure status, no data and length 0.
    if (!hybrid::TransDataToPlaceholder(i->connection_key, i->transfer_key, cf::kStatusUnsuccessful, nullptr, 0,
                                        0))
      falses++;
  };
  EXPECT_FALSE(As(u"C:\\x\\reader.exe").Read(In(u"h.txt"), 0, buf, 100, &got));
  EXPECT_EQ(plat::LastError(), cf::kErrorCloudFileUnsuccessful);
  // The reader may wake before the answer returns to the callback.
  for (int i = 0; i < 3000 && falses.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(falses.load(), 1);
}

TEST_F(Connection, RecordsWithoutPathsOrProcessReachNoCallback) {
  // A fetch that got through would land in the opened list, so the one count below covers both
  // opens and fetches.
  rec.onFetch = [&](const cf::CallbackInfo*, const cf::CallbackParameters*) { rec.Push(rec.opened, u"fetch"); };
  cf::ProcessInfo noImage;
  cf::CallbackInfo noPaths;
  noPaths.process_info = &noImage;
  cf::CallbackInfo noProcess;
  noProcess.volume_dos_name = u"C:";
  noProcess.normalized_path = u"\\x.txt";
  cf::CallbackInfo volumeOnly;
  volumeOnly.volume_dos_name = u"C:";
  volumeOnly.process_info = &noImage;
  cf::CallbackParameters params;  // rename: no target
  // A null record, one without any path part and one with only a volume: none of them names a
  // file, so the callbacks have nothing to report.
  const cf::CallbackInfo* records[] = {nullptr, &noPaths, &volumeOnly};
  for (const cf::CallbackInfo* info : records) {
    hybrid::OnCancelFetchData(info, &params);
    hybrid::OnDehydrateCompletion(info, &params);
    hybrid::OnFileOpenCompletion(info, &params);
    hybrid::OnDeleteCompletion(info, &params);
    hybrid::OnRename(info, &params);
    hybrid::OnRename(info, nullptr);
  }
  hybrid::OnFetchData(nullptr, &params);
  hybrid::OnFileOpenCompletion(&noProcess, &params);
  hybrid::OnRename(&noProcess, &params);  // no target: acknowledged without a verdict
  EXPECT_EQ(rec.Count(rec.opened), 0u);
  EXPECT_EQ(rec.Count(rec.deleted), 0u);
  EXPECT_EQ(rec.Count(rec.cancelled), 0u);
  EXPECT_EQ(rec.Count(rec.dehydrated), 0u);
  // Taken only after the Count calls, which lock the same non-recursive mutex themselves.
  std::lock_guard<std::mutex> l(rec.mu);
  EXPECT_TRUE(rec.renames.empty());
}

// Three shapes of answer, with bytes, empty, and with a failure status, all return false when no
// fetch stands behind the keys.
TEST(TransData, AnswersOverLayerResults) {
  // No fetch behind the keys: the layer refuses, and the answer says so.
  EXPECT_FALSE(hybrid::TransDataToPlaceholder(0, 0, 0, "x", 1, 0));
  EXPECT_FALSE(hybrid::TransDataToPlaceholder(12345, 678, 0, nullptr, 0, 0));
  EXPECT_FALSE(hybrid::TransDataToPlaceholder(12345, 678, cf::kStatusUnsuccessful, nullptr, 0, 0));
}

TEST(ItemStateThread, RunsQueuedCallsAndEndsAtUnload) {
  ItemStateApcThread& t = GetItemStateApcThread();
  ASSERT_TRUE(t.started);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(plat::QueueThreadCall(t.threadId, [&] {
      std::lock_guard<std::mutex> l(mu);
      // Raised and notified under mu, so the waiter cannot miss the third call between its test
      // and its sleep.
      ran++;
      cv.notify_all();
    }));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ran.load() == 3; }));
  }
  auto start = std::chrono::steady_clock::now();
  StopItemStateApcThread();
  // The thread is idle by now, so the stop has to wake it and not wait for more work; afterwards
  // its thread handle is empty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(static_cast<bool>(t.thread));
}

}  // namespace
