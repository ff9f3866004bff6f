// Uploads through the transfer manager against the drive service stand-in:
// the dispatch by size, the sequential path (office copies, locks, files
// that change, supersedes, retries) and the parallel path (part failures,
// init retry, cancel, shared buffers, short reads, the parallel limit).
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "MergeBase.h"
#include "ProxyConfig.h"
#include "UploaderRunable.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/time.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"
#include "testing/text_match.h"

using namespace socktest;
using ctltest::Fault;
using qbx::drivetest::Gate;

namespace {

// The office check gives what its pattern gives, on a table and on short
// random paths, and answers paths of any length.
TEST(UploadTempCopy, OfficeDocumentPaths) {
  struct Case {
    const char16_t* path;
    bool want;
  } cases[] = {
      {u"C:\\a\\b.docx", true}, {u"C:\\a\\b.DOC", true},  {u"x.PptX", true},   {u"x.xls", true},
      {u".doc", false},         {u"a.docxx", false},      {u"a.docx.txt", false}, {u"a.pdf", false},
      {u"a\n.doc", false},      {u"\u00E9.xlsx", true},   {u"a.do", false},    {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOfficeDocumentPath(c.path), c.want) << plat::Utf16To8(c.path);
  EXPECT_TRUE(IsOfficeDocumentPath(u"C:\\" + std::u16string(30000, u'a') + u".docx"));
  const char* office = "^.+\\.(doc|xls|ppt)x?";
  const char16_t* pieces[] = {u"a", u".", u".doc", u".DOC", u".xls", u".pPt", u"x", u"X", u"\n", u"\u00E9", u"do", u"c"};
  std::mt19937 rng(77);
  int trues = 0;
  for (int n = 0; n < 20000; ++n) {
    std::u16string path;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) path += pieces[rng() % std::size(pieces)];
    bool want = plat::testing::EcmaScriptMatch(plat::Utf16To8(path), office, false, true);
    trues += want;
    ASSERT_EQ(IsOfficeDocumentPath(path), want) << plat::Utf16To8(path);
  }
  EXPECT_GT(trues, 50);
}

// The sync manager's side of the upload callback: every notice in order,
// with the thread it came on.
struct UploadSink : IUploadRunableCallback {
  struct Event {
    bool started = false;
    std::thread::id thread;
    std::u16string path;
    std::shared_ptr<RESPONSEINFO> info;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;

  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> n) override {
    std::lock_guard<std::mutex> g(lock);
    events.push_back({true, std::this_thread::get_id(), n->relativePath, nullptr});
    changed.notify_all();
  }
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override {
    std::function<void(const RESPONSEINFO&)> then;
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back({false, std::this_thread::get_id(), n->relativePath, n});
      changed.notify_all();
      then = onFinished;
    }
    if (then) then(*n);
  }
  // Runs on the notice's thread after each finished notice is booked.
  void Then(std::function<void(const RESPONSEINFO&)> f) {
    std::lock_guard<std::mutex> g(lock);
    onFinished = std::move(f);
  }
  std::function<void(const RESPONSEINFO&)> onFinished;
  // The finished notices once there are `n` of them (empty after the bound).
  std::vector<std::shared_ptr<RESPONSEINFO>> Finished(size_t n, int seconds = 120) {
    std::unique_lock<std::mutex> g(lock);
    std::vector<std::shared_ptr<RESPONSEINFO>> out;
    changed.wait_for(g, std::chrono::seconds(seconds), [&] {
      out.clear();
      for (auto& e : events)
        if (!e.started) out.push_back(e.info);
      return out.size() >= n;
    });
    return out.size() >= n ? out : std::vector<std::shared_ptr<RESPONSEINFO>>{};
  }
  std::shared_ptr<RESPONSEINFO> One(const std::u16string& relativePath) {
    for (auto& f : Finished(1))
      if (f->relativePath == relativePath) return f;
    return nullptr;
  }
};

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i += 4) {
    x = x * 1664525u + 1013904223u;
    for (size_t k = 0; k < 4 && i + k < size; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

class Uploads : public SockMgrTest {
 protected:
  void SetUp() override {
    SockMgrTest::SetUp();
    std::filesystem::create_directories(plat::HostPathOf(kFolder));
    ASSERT_TRUE(server->ResetStats());
  }
  void TearDown() override {
    server->OpenGates();
    plat::ClearFileFaults();
    SockMgrTest::TearDown();
  }
  static inline const std::u16string kFolder = u"C:\\Users\\kim\\Sync";
  static std::u16string Local(const std::u16string& name) { return kFolder + u"\\" + name; }
  // A local file of `size` bytes of a pattern; returns its content.
  static std::string Write(const std::u16string& name, size_t size, uint32_t seed = 1) {
    std::string data = Pattern(size, seed);
    std::ofstream(plat::HostPathOf(Local(name)), std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    return data;
  }
  // The manager, initialised; the sink gets its notices.
  std::unique_ptr<CSockMgr> Manager(int32_t poolBase = 1) {
    auto mgr = std::make_unique<CSockMgr>(&sink, poolBase);
    EXPECT_EQ(mgr->Initialize(&login, 0, nullptr), 1);
    return mgr;
  }
  // The item below ". Personal_Root" whose file is uploaded into /Docs,
  // each in a tree of its own (two threads may start uploads at once). Its
  // decision saw a file of that name on the server, of no known version:
  // the upload replaces what is there.
  CMergeBase& Item(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(treesLock);
    trees.push_back(std::make_unique<CMergeRootDir>(u"C:\\Sync"));
    CMergeDir* personal = trees.back()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"");
    CMergeFile* file = personal->AddSubFile(name, 0, 0, CMergeBase::kSourceLocal, u"", 0);
    file->SetExistsIn(CMergeBase::kSourceServer, true);
    return *file;
  }
  void Start(CSockMgr& mgr, const std::u16string& name, int64_t size) {
    ASSERT_TRUE(mgr.StartUpload(Item(name), Local(name), WKey("kim:/Docs"), 0, size));
  }
  std::u16string Rel(const std::u16string& name) { return u"\\. Personal_Root\\" + name; }
  std::string ServerSha(const std::string& name) { return ItemAt("/Docs/" + name)["sha256"].asString(); }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
  // The copies in the data folder's temp folder (which also holds the log folder).
  static std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(plat::HostPathOf(GetDataRootFolder() + u"\\temp"), ec))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }

  UploadSink sink;
  std::mutex treesLock;
  std::vector<std::unique_ptr<CMergeRootDir>> trees;
};

// ---- the retry table ----

TEST(UploadRetryTable, TransErrToSyncResult) {
  struct Case {
    int32_t trans, response, expected;
  } cases[] = {
      {0, 500, 0},          {0x40001, 0, 0x40001}, {0x40002, 0, 0x40002}, {2, 0, 7},       {6, 415, 0x80010},
      {6, 0, 16},           {8, 0, 18},            {16, 0, 23},           {20, 5, 17},     {24, 404, 7},
      {24, 500, 1},         {26, 0, 21},           {27, 0, 0x80001},      {28, 0, 0x80002}, {19, 0, 1},
      {5, 0, 1},            {0x80008, 0, 1},       {7, 23, 0x80004},      {7, 36, 7},       {7, 37, 7},
      {7, 69, 0x80008},     {7, 1069, 0x80008},    {7, 71, 0x8000A},      {7, 1001, 4},     {7, 1003, 0x80005},
      {7, 1008, 8},         {7, 1009, 8},          {7, 1010, 0x80003},    {7, 1016, 0x8000B}, {7, 1022, 0x80006},
      {7, 1042, 0x80002},   {7, 1058, 16},         {7, 1059, 16},         {7, 1063, 0x80001}, {7, 1076, 0x8000F},
      {7, 1078, 0x80013},   {7, 1089, 0x100003},   {7, 1206, 0x8001A},    {7, 1998, 0x8000D}, {7, 2001, 0x8000D},
      {7, 2002, 0x8000D},   {7, 2003, 0x8000D},    {7, 2200, 0x80016},    {7, 1011, 1},     {7, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransErrToSyncResult(c.trans, c.response), c.expected) << c.trans << "/" << c.response;
}

// ---- the runnable ----

TEST(UploaderRunable, NoticesInOrderOnTheWorkerAndRequestValuesAfterTheUpload) {
  UploadSink sink;
  FileUploadPara request;
  request.localPath = u"C:\\f.txt";
  request.modifiedTime = 5;
  request.size = 10;
  request.totalSize = 10;
  bool called = false;
  auto fn = [&](FileUploadPara& r, std::u16string& text, NetThreadResonseCode& codes) {
    called = true;
    EXPECT_EQ(sink.events.size(), 1u) << "the start notice comes first";
    r.text2 = u"second";
    r.modifiedTime = 77;
    r.size = 99;
    r.totalSize = 1234;  // not handed on
    r.flag = 1;
    r.localPath = u"C:\\changed.txt";  // not handed on
    text = u"key";
    codes.httpStatus = 503;
    codes.requestSent = 1;
    return 0x40001;
  };
  {
    UploadFunction none;
    CUploaderRunable without(std::move(none), u"\\x", &sink, request);
    without.Run();
    UploadFunction f = fn;
    CUploaderRunable noSink(std::move(f), u"\\x", nullptr, request);
    noSink.Run();
    EXPECT_FALSE(called) << "no sink: the upload function is never called";
    EXPECT_TRUE(sink.events.empty());
  }
  UploadFunction f = fn;
  auto runnable = std::make_shared<CUploaderRunable>(std::move(f), u"\\. Personal_Root\\f.txt", &sink, request);
  EXPECT_FALSE(f) << "the function is taken over";
  std::thread worker([runnable] { runnable->Run(); });
  const std::thread::id id = worker.get_id();
  worker.join();
  ASSERT_TRUE(called);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_TRUE(sink.events[0].started);
  EXPECT_EQ(sink.events[0].thread, id);
  EXPECT_EQ(sink.events[1].thread, id);
  const RESPONSEINFO& info = *sink.events[1].info;
  EXPECT_EQ(info.relativePath, u"\\. Personal_Root\\f.txt");
  EXPECT_EQ(info.secondText, u"second");
  EXPECT_EQ(info.transErrCode, 0x40001);
  EXPECT_EQ(info.codes.httpStatus, 503);
  EXPECT_EQ(info.codes.requestSent, 1);
  EXPECT_EQ(info.resultText, u"key");
  EXPECT_EQ(info.modifiedTime, 77u);
  EXPECT_EQ(info.size, 99u);
  EXPECT_EQ(info.parallel, 1);
  EXPECT_EQ(info.value, 0);
  EXPECT_EQ(info.direction, 0);
  EXPECT_TRUE(info.errorText.empty());
}

// ---- sequential ----

TEST_F(Uploads, SizesChooseThePathAndContentArrivesWhole) {
  auto mgr = Manager(1);
  std::string empty = Write(u"empty.txt", 0);
  std::string below = Write(u"below.bin", 52428799, 2);
  std::string at = Write(u"at.bin", 52428800, 3);
  Start(*mgr, u"empty.txt", 0);
  Start(*mgr, u"below.bin", 52428799);
  Start(*mgr, u"at.bin", 52428800);
  auto done = sink.Finished(3);
  ASSERT_EQ(done.size(), 3u);
  for (auto& f : done) {
    EXPECT_EQ(f->transErrCode, 0) << plat::Utf16To8(f->relativePath);
    EXPECT_FALSE(f->resultText.empty()) << "the file's key";
  }
  EXPECT_EQ(ServerSha("empty.txt"), Sha256Hex(empty));
  EXPECT_EQ(ServerSha("below.bin"), Sha256Hex(below));
  EXPECT_EQ(ServerSha("at.bin"), Sha256Hex(at));
  auto seen = Seen();
  int puts = 0, inits = 0;
  for (auto& r : seen) {
    if (r.route == "UploadRequest") {
      ++puts;
      EXPECT_TRUE(r.bodySize == 0 || r.bodySize == 52428799) << r.bodySize;
    }
    inits += r.route == "parallelInitRequest";
  }
  EXPECT_EQ(puts, 2) << "0 bytes: one request of length 0";
  EXPECT_EQ(inits, 1) << "52,428,800 bytes take the parallel path";
  for (auto& f : done) {
    if (f->relativePath == Rel(u"at.bin")) {
      EXPECT_EQ(f->parallel, 1);
    }
  }
  // Each start came before its finish, on one thread.
  for (auto& e : sink.events)
    if (!e.started) {
      bool before = false;
      for (auto& s : sink.events) {
        if (&s == &e) break;
        before |= s.started && s.path == e.path && s.thread == e.thread;
      }
      EXPECT_TRUE(before) << plat::Utf16To8(e.path);
    }
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, OfficeFilesFromATemporaryCopyOthersInPlace) {
  auto mgr = Manager(1);
  std::string doc = Write(u"Report.DOCX", 4194304, 4);
  std::string txt = Write(u"notes.txt", 4194304, 5);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest"}));
  Start(*mgr, u"Report.DOCX", 4194304);
  ASSERT_TRUE(server->WaitHeld(1));
  auto temp = TempFiles();
  ASSERT_EQ(temp.size(), 1u) << "the copy exists while the upload runs";
  EXPECT_TRUE(plat::testing::FullMatch(temp[0], R"(\d+_\d+_\d+\.tmp)")) << temp[0];
  Start(*mgr, u"notes.txt", 4194304);
  ASSERT_TRUE(server->WaitHeld(2));
  EXPECT_EQ(TempFiles().size(), 1u) << "a .txt file is read in place";
  ASSERT_TRUE(server->OpenGates());
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  for (auto& f : done) EXPECT_EQ(f->transErrCode, 0);
  mgr->WaitForAllTransfers();
  EXPECT_TRUE(TempFiles().empty()) << "the copy goes with the upload";
  EXPECT_EQ(ServerSha("Report.DOCX"), Sha256Hex(doc));
  EXPECT_EQ(ServerSha("notes.txt"), Sha256Hex(txt));
}

TEST_F(Uploads, LockedByAnotherProgramIsInUseWithoutARequest) {
  auto mgr = Manager(1);
  Write(u"held.txt", 1000);
  synctest::HeldByOtherProgram holder(Local(u"held.txt"), plat::fshare::kAll,
                                     synctest::HeldByOtherProgram::How::kLockWhole);
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(server->ClearRequests());
  Start(*mgr, u"held.txt", 1000);
  auto f = sink.One(Rel(u"held.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, kTransFileInUse);
  EXPECT_TRUE(f->codes.systemError == 32 || f->codes.systemError == 33) << f->codes.systemError;
  EXPECT_EQ(f->codes.requestSent, 0);
  EXPECT_TRUE(Seen().empty());
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, MissingFileEndsAtOnce) {
  auto mgr = Manager(1);
  Start(*mgr, u"gone.txt", 10);
  auto f = sink.One(Rel(u"gone.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, kTransFileNotFound);
  EXPECT_EQ(f->codes.systemError, 2);
  mgr->WaitForAllTransfers();
}

// A new file's upload that breaks off an older upload of it held at its
// check: the older one put nothing under the name, and another client's file
// of that name, which the decision never saw, stays as it was (the newer
// upload is refused as a name taken; sent over it, that file was lost).
TEST_F(Uploads, ANewFilesUploadThatBrokeOffACheckLeavesAnotherClientsFile) {
  auto mgr = Manager(1);
  ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"kim","tree":[{"name":"Docs","children":[)"
                           R"({"name":"theirs.txt","content":"the other client's"}]}]}]})"));
  const std::string before = ServerSha("theirs.txt");
  ASSERT_FALSE(before.empty());
  const auto upload = [&](int64_t size) {
    CMergeBase& item = Item(u"theirs.txt");
    item.SetExistsIn(CMergeBase::kSourceServer, false);
    EXPECT_TRUE(mgr->StartUpload(item, Local(u"theirs.txt"), WKey("kim:/Docs"), 0, size));
  };
  Write(u"theirs.txt", 5000, 6);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
  upload(5000);
  ASSERT_TRUE(server->WaitHeld(1));
  Write(u"theirs.txt", 6000, 7);
  std::thread second([&] { upload(6000); });
  auto done = sink.Finished(2);
  second.join();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->superseded, 1);
  EXPECT_NE(done[1]->transErrCode, 0) << "the newer upload went over the name";
  EXPECT_EQ(ServerSha("theirs.txt"), before) << "the other client's file was replaced";
  ASSERT_TRUE(server->OpenGates());
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, SupersededWhileAChunkIsHeld) {
  auto mgr = Manager(1);
  Write(u"twice.txt", 5000, 6);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
  Start(*mgr, u"twice.txt", 5000);
  ASSERT_TRUE(server->WaitHeld(1));
  std::string newer = Write(u"twice.txt", 6000, 7);
  // The newer upload breaks the older one off and waits for it to end.
  std::thread second([&] { Start(*mgr, u"twice.txt", 6000); });
  auto done = sink.Finished(2);
  second.join();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->transErrCode, 0) << "the superseded upload reports no failure";
  EXPECT_EQ(done[0]->superseded, 1) << "and says it was superseded";
  EXPECT_EQ(done[1]->transErrCode, 0);
  EXPECT_EQ(done[1]->superseded, 0);
  EXPECT_EQ(done[1]->size, 6000u);
  EXPECT_EQ(ServerSha("twice.txt"), Sha256Hex(newer));
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->UploadSourceCount(), 0u);
}

// A new file's second upload started while the first one's bytes have all
// gone and its answer has not come (the server stores them all the same):
// the second waits for that answer and replaces what the first put there,
// under the key the server gives the file. Broken off, the first upload's
// bytes went in after the second's check had been given a key of its own,
// and the second booked a key the server did not hold.
TEST_F(Uploads, ASecondUploadWaitsForTheAnswerOfAFirstWhoseBytesHaveAllGone) {
  auto mgr = Manager(1);
  Write(u"late.txt", 900, 41);
  auto upload = [&](int64_t size) {
    CMergeBase& item = Item(u"late.txt");
    item.SetExistsIn(CMergeBase::kSourceServer, false);
    ASSERT_TRUE(mgr->StartUpload(item, Local(u"late.txt"), WKey("kim:/Docs"), 0, size));
  };
  // The first upload's body has arrived whole; its answer is held.
  ASSERT_TRUE(server->AddGate({.route = "UploadRequest", .count = 1}));
  ASSERT_NO_FATAL_FAILURE(upload(900));
  ASSERT_TRUE(server->WaitHeld(1));
  // A second gate holds the second upload's body, should it go meanwhile.
  ASSERT_TRUE(server->AddGate({.route = "UploadRequest", .count = 1}));
  const std::string newer = Write(u"late.txt", 1300, 42);
  std::thread second([&] { upload(1300); });
  server->WaitHeld(2, 1500);
  // The first call goes on first: its bytes are stored, then the second's.
  ASSERT_TRUE(server->OpenGates());
  auto done = sink.Finished(2);
  second.join();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]->transErrCode, 0);
  EXPECT_EQ(done[1]->size, 1300u);
  EXPECT_EQ(ServerSha("late.txt"), Sha256Hex(newer)) << "the newer bytes stand under the name";
  const auto key = server->KeyOf("kim", "/Docs/late.txt");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(done[1]->resultText), *key) << "the key booked is the one the server holds";
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->UploadSourceCount(), 0u);
}

// A new file's second upload decided before the first one was booked (the
// tree still sees nothing on the server) sends the same bytes: it replaces
// the first one's, where it would be refused as a name taken.
TEST_F(Uploads, ANewFileUploadedAgainBeforeItsBookingReplacesItsOwnBytes) {
  auto mgr = Manager(1);
  const std::string bytes = Write(u"fresh.txt", 3000, 5);
  for (size_t round = 1; round <= 2; ++round) {
    CMergeBase& item = Item(u"fresh.txt");
    item.SetExistsIn(CMergeBase::kSourceServer, false);
    ASSERT_TRUE(mgr->StartUpload(item, Local(u"fresh.txt"), WKey("kim:/Docs"), 0, 3000));
    auto done = sink.Finished(round);
    ASSERT_EQ(done.size(), round);
    EXPECT_EQ(done.back()->transErrCode, 0) << "upload " << round;
  }
  EXPECT_EQ(ServerSha("fresh.txt"), Sha256Hex(bytes));
  mgr->WaitForAllTransfers();
}

// A new file (the decision saw no file of its name on the server) whose try
// a cut left unanswered: the next try, and the file's next upload, replace
// only what that try may have put there. A file another client put under
// the name meanwhile stays, and the upload is refused as a name taken; the
// try's own bytes, stored before the answer was lost, are replaced; a try
// whose bytes never got in leaves nothing to replace.
TEST_F(Uploads, AnUnansweredTryOfANewFileLetsLaterTriesReplaceOnlyItsOwnBytes) {
  auto mgr = Manager(1);
  struct Case {
    const char* what;
    Fault fault;
    bool theirs;       // another client's file stands under the name
    bool nextUpload;   // every try fails: the file's next upload is the one looked at
    int32_t expected;  // the (next) upload's result
  } cases[] = {
      {"the first exchange cut, another client's file there",
       Fault{.route = "checkUploadRequest", .count = 1, .close = true}, true, false, kTransResultError},
      {"every try's first exchange cut, another client's file there at the next upload",
       Fault{.route = "checkUploadRequest", .count = 3, .close = true}, true, true, kTransResultError},
      {"the bytes cut before they were stored", Fault{.route = "UploadRequest", .count = 1, .close = true}, false,
       false, 0},
      {"the bytes stored and the answer lost", Fault{.route = "UploadRequest", .count = 1, .truncateAt = 0}, false,
       false, 0},
      {"every try's bytes stored and the answer lost, at the next upload",
       Fault{.route = "UploadRequest", .count = 3, .truncateAt = 0}, false, true, 0},
  };
  size_t notices = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "unanswered" + std::to_string(n) + ".txt";
    const std::u16string wide = Utf8ToWide(name);
    const std::string mine = Write(wide, 900, 300 + n);
    if (c.theirs) {
      ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"kim","tree":[{"name":"Docs","children":[{"name":")" +
                               name + R"(","content":"theirs"}]}]}]})"));
    }
    const std::string before = ServerSha(name);
    ASSERT_TRUE(server->SetFault(c.fault));
    auto upload = [&] {
      CMergeBase& item = Item(wide);
      item.SetExistsIn(CMergeBase::kSourceServer, false);
      ASSERT_TRUE(mgr->StartUpload(item, Local(wide), WKey("kim:/Docs"), 0, 900));
    };
    ASSERT_NO_FATAL_FAILURE(upload());
    auto done = sink.Finished(++notices);
    ASSERT_EQ(done.size(), notices);
    if (c.nextUpload) {
      EXPECT_NE(done.back()->transErrCode & kTransConnectionBit, 0) << done.back()->transErrCode;
      ASSERT_TRUE(server->ClearFaults());
      ASSERT_NO_FATAL_FAILURE(upload());
      done = sink.Finished(++notices);
      ASSERT_EQ(done.size(), notices);
    }
    EXPECT_EQ(done.back()->transErrCode, c.expected);
    EXPECT_EQ(ServerSha(name), c.theirs ? before : Sha256Hex(mine)) << (c.theirs ? "the other client's file" : "ours");
    mgr->WaitForAllTransfers();
    ASSERT_TRUE(server->ClearFaults());
    ++n;
  }
}

// A new file whose every try was stored with its answer lost: the next
// upload, broken off by a newer one of the file while its check is held,
// leaves the note of those bytes to the newer one, which replaces them. The
// note went with the broken-off upload (as if it had answered), and the
// newer one was refused as a name taken by another client's file: the file
// was kept beside it under a backup name, a copy the user never made.
TEST_F(Uploads, AnUploadBrokenOffLeavesTheNewerOneTheBytesAnUnansweredTryPutThere) {
  auto mgr = Manager(1);
  const std::string mine = Write(u"kept.txt", 900, 61);
  const auto upload = [&] {
    CMergeBase& item = Item(u"kept.txt");
    item.SetExistsIn(CMergeBase::kSourceServer, false);
    ASSERT_TRUE(mgr->StartUpload(item, Local(u"kept.txt"), WKey("kim:/Docs"), 0, 900));
  };
  ASSERT_TRUE(server->SetFault(Fault{.route = "UploadRequest", .count = 3, .truncateAt = 0}));
  ASSERT_NO_FATAL_FAILURE(upload());
  auto done = sink.Finished(1);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_NE(done[0]->transErrCode & kTransConnectionBit, 0) << done[0]->transErrCode;
  ASSERT_EQ(ServerSha("kept.txt"), Sha256Hex(mine)) << "the unanswered tries' bytes are stored";
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
  ASSERT_NO_FATAL_FAILURE(upload());
  ASSERT_TRUE(server->WaitHeld(1));
  std::thread newer([&] { upload(); });
  done = sink.Finished(3);
  newer.join();
  ASSERT_TRUE(server->OpenGates());
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1]->superseded, 1);
  EXPECT_EQ(done[2]->transErrCode, 0) << "the newer upload was refused over the file's own bytes";
  EXPECT_EQ(ServerSha("kept.txt"), Sha256Hex(mine));
  const auto key = server->KeyOf("kim", "/Docs/kept.txt");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(done[2]->resultText), *key);
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->UploadSourceCount(), 0u);
}

// The same note, after an upload of the file that failed without putting
// anything there (every try cut at its look at the noted version, so
// nothing sent, or cut at its check, so no key of its own): the next upload
// still replaces the bytes. The note went, or lost its key, and the next
// upload was refused over the file's own bytes.
TEST_F(Uploads, AnUploadThatPutNothingThereLeavesTheNextOneTheBytesAnUnansweredTryPutThere) {
  auto mgr = Manager(1);
  const struct {
    const char* what;
    Fault between;
  } cases[] = {
      {"the version look cut", Fault{.route = "getPropertyRequest", .count = 3, .close = true}},
      {"the check cut", Fault{.route = "checkUploadRequest", .count = 3, .close = true}},
  };
  size_t notices = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"held" + Utf8ToWide(std::to_string(n)) + u".txt";
    const std::string mine = Write(name, 900, 62 + n);
    const auto upload = [&] {
      CMergeBase& item = Item(name);
      item.SetExistsIn(CMergeBase::kSourceServer, false);
      EXPECT_TRUE(mgr->StartUpload(item, Local(name), WKey("kim:/Docs"), 0, 900));
      auto done = sink.Finished(++notices);
      return done.size() == notices ? done.back() : nullptr;
    };
    ASSERT_TRUE(server->SetFault(Fault{.route = "UploadRequest", .count = 3, .truncateAt = 0}));
    auto first = upload();
    ASSERT_TRUE(first);
    ASSERT_NE(first->transErrCode & kTransConnectionBit, 0) << first->transErrCode;
    ASSERT_EQ(ServerSha(WideToUtf8(name)), Sha256Hex(mine));
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(c.between));
    auto second = upload();
    ASSERT_TRUE(second);
    ASSERT_NE(second->transErrCode & kTransConnectionBit, 0) << second->transErrCode;
    ASSERT_TRUE(server->ClearFaults());
    auto third = upload();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->transErrCode, 0) << "the upload was refused over the file's own bytes";
    EXPECT_EQ(ServerSha(WideToUtf8(name)), Sha256Hex(mine));
    mgr->WaitForAllTransfers();
    ++n;
  }
}

TEST_F(Uploads, ClosedConnectionRetriedOnANewOne) {
  auto mgr = Manager(1);
  std::string data = Write(u"retry.txt", 3000, 8);
  ASSERT_TRUE(server->SetFault(Fault{.route = "UploadRequest", .count = 1, .close = true}));
  Start(*mgr, u"retry.txt", 3000);
  auto f = sink.One(Rel(u"retry.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(ServerSha("retry.txt"), Sha256Hex(data));
  std::vector<std::string> peers;
  for (auto& r : Seen())
    if (r.route == "UploadRequest") peers.push_back(r.peer);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0], peers[1]) << "the second attempt on a new connection";
  EXPECT_EQ(mgr->UploadRetryWaits(), 1u) << "after a new connection's cut, the wait before the next try";
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, ServerResultCodesFinalOrRetried) {
  auto mgr = Manager(1);
  Write(u"big.txt", 100);
  Write(u"orphan.txt", 100);
  struct Case {
    const char* code;
    std::u16string name;
    int attempts;
  } cases[] = {{"1022", u"big.txt", 1}, {"1001", u"orphan.txt", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .status = 400, .errorForm = "message",
                                       .errorCode = c.code, .errorText = "refused"}));
    size_t before = sink.Finished(0).size();
    Start(*mgr, c.name, 100);
    auto done = sink.Finished(before + 1);
    ASSERT_EQ(done.size(), before + 1);
    EXPECT_EQ(done.back()->transErrCode, kTransResultError);
    EXPECT_EQ(done.back()->codes.resultCode, std::atoi(c.code));
    EXPECT_EQ(Count("checkUploadRequest"), c.attempts);
  }
  mgr->WaitForAllTransfers();
}

// A file rewritten after StartUpload registered it and before a worker
// opened it (the pool was full) is sent as it now is, and the finished
// notice gives the size and time of what was sent, on both roads.
TEST_F(Uploads, FileChangedWhileQueuedIsSentAsItNowIsAndTheNoticeSaysSo) {
  struct Case {
    std::u16string name;
    int64_t registered, now;
  } cases[] = {{u"queued.txt", 1 << 20, 2 << 20}, {u"queued.bin", kParallelUploadThreshold, kParallelUploadThreshold + (1 << 20)}};
  uint32_t seed = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    auto mgr = Manager(0);  // 7 workers
    const size_t before = sink.Finished(0).size();
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest"}));
    for (int i = 0; i < mgr->SlotCapacity(); ++i) {
      const std::u16string blocker = u"hold" + Utf8ToWide(std::to_string(i)) + u".txt";
      Write(blocker, 100, seed++);
      Start(*mgr, blocker, 100);
    }
    ASSERT_TRUE(server->WaitHeld(mgr->SlotCapacity()));
    Write(c.name, static_cast<size_t>(c.registered), seed++);
    std::thread starter([&] { Start(*mgr, c.name, c.registered); });
    // Registered (its token made) and waiting for a worker.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mgr->UploadSourceCount() < static_cast<size_t>(mgr->SlotCapacity()) + 1 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mgr->UploadSourceCount(), static_cast<size_t>(mgr->SlotCapacity()) + 1);
    const std::string now = Write(c.name, static_cast<size_t>(c.now), seed++);
    const auto host = plat::HostPathOf(Local(c.name));
    std::filesystem::last_write_time(host, std::filesystem::last_write_time(host) + std::chrono::hours(30));
    plat::FileAttributeData attributes;
    ASSERT_TRUE(plat::GetFileAttributesEx(Local(c.name), &attributes));
    plat::FileTime whole = attributes.last_write_time.value() / plat::kFileTimePerSecond * plat::kFileTimePerSecond;
    plat::FileTime local = whole;
    plat::FileTimeToLocalFileTime(whole, &local);
    ASSERT_TRUE(server->OpenGates());
    starter.join();
    auto done = sink.Finished(before + mgr->SlotCapacity() + 1);
    ASSERT_EQ(done.size(), before + mgr->SlotCapacity() + 1);
    std::shared_ptr<RESPONSEINFO> f;
    for (auto& d : done)
      if (d->relativePath == Rel(c.name)) f = d;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->transErrCode, 0);
    EXPECT_EQ(f->size, static_cast<uint64_t>(c.now)) << "the size sent, not the size registered";
    EXPECT_EQ(f->modifiedTime, local) << "the time sent";
    EXPECT_EQ(ItemAt("/Docs/" + plat::Utf16To8(c.name))["size"].asInt64(), c.now);
    EXPECT_EQ(ServerSha(plat::Utf16To8(c.name)), Sha256Hex(now));
    mgr->WaitForAllTransfers();
  }
}

// A refusal whose body is no JSON answer: the notice carries the HTTP status.
TEST_F(Uploads, RefusalWithoutAJsonBodyGivesItsHttpStatus) {
  auto mgr = Manager(1);
  Write(u"refused.txt", 100);
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .status = 413,
                                     .body = "<html><body>Request Entity Too Large</body></html>"}));
  Start(*mgr, u"refused.txt", 100);
  auto f = sink.One(Rel(u"refused.txt"));
  ASSERT_TRUE(f);
  EXPECT_NE(f->transErrCode, 0);
  EXPECT_EQ(f->codes.httpStatus, 413);
  EXPECT_EQ(f->superseded, 0);
  mgr->WaitForAllTransfers();
}

class SmallChunkUploads : public Uploads {
 protected:
  std::map<std::string, std::u16string> PlistValues() override { return {{"NetworkConfig/FileBuffSizeUp", u"65536"}}; }
};

TEST_F(SmallChunkUploads, FileThatShrinksOrIsRewrittenMeanwhile) {
  auto mgr = Manager(1);
  std::string data = Write(u"chunks.bin", 300000, 9);
  Write(u"shrinks.bin", 300000, 10);
  Write(u"rewritten.bin", 300000, 11);
  Start(*mgr, u"chunks.bin", 300000);
  auto f = sink.One(Rel(u"chunks.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(ServerSha("chunks.bin"), Sha256Hex(data)) << "five chunks of one request";

  struct Case {
    std::u16string name;
    int32_t expected;
  } cases[] = {{u"shrinks.bin", kTransFileShort}, {u"rewritten.bin", kTransFileInUse}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
    size_t before = sink.Finished(0).size();
    Start(*mgr, c.name, 300000);
    ASSERT_TRUE(server->WaitHeld(1));
    if (c.expected == kTransFileShort)
      std::filesystem::resize_file(plat::HostPathOf(Local(c.name)), 100000);
    else
      EXPECT_EQ(synctest::RunFileTool({u"scribble", Local(c.name)}), 0u);
    ASSERT_TRUE(server->OpenGates());
    auto done = sink.Finished(before + 1);
    ASSERT_EQ(done.size(), before + 1);
    EXPECT_EQ(done.back()->transErrCode, c.expected);
    EXPECT_TRUE(ItemAt("/Docs/" + plat::Utf16To8(c.name)).isNull() ||
                ItemAt("/Docs/" + plat::Utf16To8(c.name))["size"].asInt64() != 300000)
        << "nothing of two versions stored";
  }
  mgr->WaitForAllTransfers();
}

// A file over a known server version, rewritten longer while its upload
// looks at that version: what goes is one whole version, never the size of
// one with the bytes of the other (the stamp the body is checked against
// was taken after that look, and the first bytes of the newer file went
// under the older one's size and time).
TEST_F(Uploads, AFileRewrittenWhileItsVersionIsLookedAtNeverGoesUpMixed) {
  auto mgr = Manager(1);
  const std::string first = Write(u"mixed.txt", 100, 70);
  Start(*mgr, u"mixed.txt", 100);
  auto up = sink.One(Rel(u"mixed.txt"));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->transErrCode, 0);
  const Json::Value there = ItemAt("/Docs/mixed.txt");
  plat::FileTime serverTime = static_cast<plat::FileTime>(there["updated_ms"].asInt64() / 1000) * 10'000'000 +
                              116'444'736'000'000'000LL;
  plat::FileTimeToLocalFileTime(serverTime, &serverTime);

  const std::string edit = Write(u"mixed.txt", 100, 71);
  auto& item = static_cast<CMergeFile&>(Item(u"mixed.txt"));
  item.SetServerResourceKey(up->resultText);
  item.SetSourceTimes(100, static_cast<int64_t>(serverTime), CMergeBase::kSourceServer);
  ASSERT_TRUE(server->AddGate({.route = "getPropertyRequest", .count = 1}));
  const size_t before = sink.Finished(0).size();
  ASSERT_TRUE(mgr->StartUpload(item, Local(u"mixed.txt"), WKey("kim:/Docs"), 0, 100));
  ASSERT_TRUE(server->WaitHeld(1));
  const std::string longer = Write(u"mixed.txt", 3000, 72);
  ASSERT_TRUE(server->OpenGates());
  auto done = sink.Finished(before + 1);
  ASSERT_EQ(done.size(), before + 1);
  const std::string sha = ServerSha("mixed.txt");
  EXPECT_TRUE(sha == Sha256Hex(first) || sha == Sha256Hex(edit) || sha == Sha256Hex(longer))
      << "the server holds " << ItemAt("/Docs/mixed.txt")["size"].asInt64() << " bytes of no version (notice "
      << done.back()->transErrCode << ", " << done.back()->size << " bytes)";
  mgr->WaitForAllTransfers();
}

// CancelAll while uploads are in the middle of their bodies (each chunk's
// read is slowed) and a parallel upload's parts are held: it breaks the
// connections off and returns without waiting for the uploads to end; each
// started upload ends with one notice. A failure notice leaves the server
// with no file or the whole one (an answer lost), never a cut one stored as
// whole; a success notice means the server holds the whole file. Uploads
// started afterwards stop at once, without a request.
TEST_F(SmallChunkUploads, CancelAllBreaksOffRunningUploadsAndEachEndsWithOneNotice) {
  auto mgr = Manager(8);  // 15 workers
  constexpr int kFiles = 12;
  std::vector<std::string> data;
  auto name = [](int i) { return "cut" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kFiles; ++i) data.push_back(Write(Utf8ToWide(name(i)), 300000, 60 + i));  // five chunks
  Write(u"cutbig.bin", kParallelUploadThreshold, 80);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest"}));
  for (int i = 0; i < kFiles; ++i) Start(*mgr, Utf8ToWide(name(i)), 300000);
  Start(*mgr, u"cutbig.bin", kParallelUploadThreshold);
  ASSERT_TRUE(server->WaitHeld(kFiles + 1));
  // From here each chunk's read takes 2 s: a body once begun stays open.
  plat::FileFault slow;
  slow.path_contains = u"cut";
  slow.operations = plat::fop::kRead;
  slow.error = 0;
  slow.delay_ms = 2000;
  plat::AddFileFault(slow);
  ASSERT_TRUE(server->OpenGates());
  ASSERT_TRUE(server->AddGate({.route = "parallelUploadRequest"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Every check answered: each upload's body goes on with slow reads.
  auto checksAnswered = [&] {
    auto stats = server->Stats()["checkUploadRequest"];
    return stats.requests >= kFiles + 1 && stats.inFlight == 0;
  };
  while (!checksAnswered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(checksAnswered());
  ASSERT_TRUE(server->WaitHeld(1)) << "a part of the parallel upload held";

  auto cancelled = std::async(std::launch::async, [&] { mgr->CancelAll(); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GT(server->HeldCount(), 0) << "returned while the server still held parts";
  ASSERT_TRUE(server->OpenGates());
  cancelled.wait();
  plat::ClearFileFaults();

  auto done = sink.Finished(kFiles + 1);
  ASSERT_EQ(done.size(), static_cast<size_t>(kFiles + 1));
  std::map<std::u16string, std::shared_ptr<RESPONSEINFO>> notices;
  for (auto& f : done) {
    EXPECT_FALSE(notices.count(f->relativePath)) << "one notice each: " << plat::Utf16To8(f->relativePath);
    notices[f->relativePath] = f;
    EXPECT_TRUE(f->transErrCode == 0 || f->transErrCode == kTransClosing || f->transErrCode == kTransCancelled)
        << f->transErrCode;
    EXPECT_EQ(f->superseded, 0);
  }
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->TransferConnectionCount(), 0u);
  int cut = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name(i));
    auto f = notices[Rel(Utf8ToWide(name(i)))];
    ASSERT_TRUE(f);
    Json::Value item = ItemAt("/Docs/" + name(i));
    if (f->transErrCode == 0) {
      EXPECT_EQ(ServerSha(name(i)), Sha256Hex(data[i]));
    } else {
      ++cut;
      EXPECT_TRUE(item.isNull() || item["sha256"].asString() == Sha256Hex(data[i]));
    }
  }
  EXPECT_GT(cut, 0) << "CancelAll broke no body off";
  EXPECT_EQ(notices[Rel(u"cutbig.bin")]->transErrCode, kTransCancelled);
  EXPECT_TRUE(ItemAt("/Docs/cutbig.bin").isNull());
  EXPECT_EQ(Count("parallelCompleteRequest"), 0);

  ASSERT_TRUE(server->ClearRequests());
  Write(u"late.bin", 1000, 90);
  Start(*mgr, u"late.bin", 1000);
  auto late = sink.Finished(kFiles + 2);
  ASSERT_EQ(late.size(), static_cast<size_t>(kFiles + 2));
  EXPECT_EQ(late.back()->transErrCode, kTransClosing);
  mgr->WaitForAllTransfers();
  EXPECT_TRUE(Seen().empty());
}

// CloseWebdav without CancelAll, and destruction without either, while a
// parallel upload's parts are held: neither hangs nor frees the part buffers
// under the part tasks. CloseWebdav's upload still sends its notice.
TEST_F(Uploads, CloseWebdavOrDestructionWithoutCancelAllWhilePartsRun) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "CloseWebdav");
    const size_t before = sink.Finished(0).size();
    auto mgr = Manager(1);
    Write(u"close.bin", kParallelUploadThreshold, destroy ? 91 : 92);
    ASSERT_TRUE(server->AddGate({.route = "parallelUploadRequest"}));
    Start(*mgr, u"close.bin", kParallelUploadThreshold);
    ASSERT_TRUE(server->WaitHeld(1));
    auto closed = std::async(std::launch::async, [&] {
      if (destroy)
        mgr.reset();
      else
        mgr->CloseWebdav();
    });
    const bool returned = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    ASSERT_TRUE(server->OpenGates());
    closed.wait();
    if (destroy) {
      EXPECT_EQ(sink.Finished(0).size(), before) << "no notice to an owner that is going";
    } else {
      auto done = sink.Finished(before + 1);
      ASSERT_EQ(done.size(), before + 1);
      EXPECT_EQ(done.back()->transErrCode, kTransCancelled);
      EXPECT_FALSE(mgr->HasPartBuffers());
      EXPECT_FALSE(mgr->IsOpen());
    }
    EXPECT_TRUE(ItemAt("/Docs/close.bin").isNull());
    ASSERT_TRUE(server->ClearRequests());
  }
}

// An owner that acts on a finished notice on the pool's worker: CancelAll or
// CloseWebdav there breaks off a parallel upload whose part the server holds
// and returns once every other task has ended, instead of waiting for its
// own task.
TEST_F(Uploads, CancelAllOrCloseWebdavFromAFinishedNotice) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "CloseWebdav" : "CancelAll");
    const size_t before = sink.Finished(0).size();
    auto mgr = Manager(20);  // room for the small upload beside every part held
    CSockMgr* raw = mgr.get();
    Write(u"held.bin", kParallelUploadThreshold, close ? 93 : 94);
    Write(u"first.bin", 1000, 95);
    ASSERT_TRUE(server->AddGate({.route = "parallelUploadRequest"}));
    Start(*mgr, u"held.bin", kParallelUploadThreshold);
    ASSERT_TRUE(server->WaitHeld(1));
    std::promise<size_t> returned;  // the notices booked when the call came back
    sink.Then([&, close](const RESPONSEINFO& n) {
      if (n.relativePath != Rel(u"first.bin")) return;
      if (close)
        raw->CloseWebdav();
      else
        raw->CancelAll();
      returned.set_value(sink.Finished(0).size());
    });
    Start(*mgr, u"first.bin", 1000);
    auto f = returned.get_future();
    const bool back = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_TRUE(server->OpenGates());
    ASSERT_TRUE(back) << "the call waited for its own task";
    EXPECT_EQ(f.get(), before + 2) << "returned before the held upload ended";
    auto done = sink.Finished(before + 2);
    ASSERT_EQ(done.size(), before + 2);
    EXPECT_EQ(done[before]->relativePath, Rel(u"first.bin"));
    EXPECT_EQ(done[before]->transErrCode, 0);
    EXPECT_EQ(done[before + 1]->relativePath, Rel(u"held.bin"));
    EXPECT_EQ(done[before + 1]->transErrCode, kTransCancelled);
    EXPECT_EQ(mgr->IsOpen(), !close);
    sink.Then(nullptr);
    mgr->WaitForAllTransfers();
    EXPECT_TRUE(ItemAt("/Docs/held.bin").isNull());
    ASSERT_TRUE(server->ClearRequests());
  }
}

// ---- parallel ----

constexpr int64_t kBig = 52428800;  // 13 parts (12 of 4 MiB and one of 2 MiB)

TEST_F(Uploads, PartFailuresOnceAndForGood) {
  auto mgr = Manager(1);
  std::string once = Write(u"once.bin", kBig, 12);
  std::string always = Write(u"always.bin", kBig, 13);
  ASSERT_TRUE(server->SetFault(Fault{.route = "parallelUploadRequest", .count = 1, .status = 500}));
  Start(*mgr, u"once.bin", kBig);
  auto f = sink.One(Rel(u"once.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(f->parallel, 1);
  EXPECT_EQ(f->size, static_cast<uint64_t>(kBig));
  EXPECT_EQ(ServerSha("once.bin"), Sha256Hex(once));
  EXPECT_EQ(Count("parallelUploadRequest"), 14) << "one part sent twice";
  EXPECT_EQ(Count("parallelRestRequest"), 0);

  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->ClearRequests());
  ASSERT_TRUE(server->SetFault(Fault{.route = "parallelUploadRequest", .status = 500}));
  Start(*mgr, u"always.bin", kBig);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]->transErrCode, kTransResultError);
  EXPECT_EQ(Count("parallelRestRequest"), 1) << "the server state is reset";
  EXPECT_EQ(Count("parallelCompleteRequest"), 0);
  EXPECT_NE(ServerSha("always.bin"), Sha256Hex(always));
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, FailedInitIsRunOnceMore) {
  auto mgr = Manager(1);
  std::string data = Write(u"init.bin", kBig, 14);
  ASSERT_TRUE(server->SetFault(Fault{.route = "parallelInitRequest", .count = 1, .status = 500}));
  Start(*mgr, u"init.bin", kBig);
  auto f = sink.One(Rel(u"init.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(ServerSha("init.bin"), Sha256Hex(data));
  EXPECT_EQ(Count("parallelInitRequest"), 2);
  EXPECT_EQ(Count("parallelRestRequest"), 1);
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, BadPartListsNeverSucceed) {
  auto mgr = Manager(1);
  Write(u"parts.bin", kBig, 15);
  struct Case {
    const char* why;
    std::string body;
  } cases[] = {
      {"a part past the end",
       R"({"parallel-key":"k","part-count":1,"part-info":[{"part-no":1,"start-offset":52428800,"end-offset":52428801,"size-to-write":2}]})"},
      {"a list that does not cover the file",
       R"({"parallel-key":"k","part-count":1,"part-info":[{"part-no":1,"start-offset":0,"end-offset":4194303,"size-to-write":4194304}]})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(Fault{.route = "parallelInitRequest", .body = c.body}));
    Start(*mgr, u"parts.bin", kBig);
    auto done = sink.Finished(++n);
    ASSERT_EQ(done.size(), n);
    EXPECT_NE(done.back()->transErrCode, 0);
  }
  EXPECT_EQ(Count("parallelUploadRequest"), 0);
  EXPECT_EQ(Count("parallelCompleteRequest"), 0);
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, ShortReadFailsAndResets) {
  auto mgr = Manager(1);
  Write(u"short.bin", kBig, 16);
  plat::FileFault fault;
  fault.path_contains = u"short.bin";
  fault.operations = plat::fop::kRead;
  fault.error = 23;
  fault.count = 1;
  plat::AddFileFault(fault);
  Start(*mgr, u"short.bin", kBig);
  auto f = sink.One(Rel(u"short.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, kTransResultError);
  EXPECT_EQ(Count("parallelRestRequest"), 1);
  EXPECT_EQ(Count("parallelCompleteRequest"), 0);
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, CancelWithPartsQueued) {
  auto mgr = Manager(1);
  Write(u"cancel.bin", kBig, 17);
  ASSERT_TRUE(server->AddGate({.route = "parallelUploadRequest"}));
  Start(*mgr, u"cancel.bin", kBig);
  ASSERT_TRUE(server->WaitHeld(1));
  std::string newer = Write(u"cancel.bin", kBig, 18);
  std::thread second([&] { Start(*mgr, u"cancel.bin", kBig); });
  {
    // The older upload's token is marked as soon as the newer one registers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool marked = false;
    while (!marked && std::chrono::steady_clock::now() < deadline) {
      auto token = mgr->GetUploadSource(Local(u"cancel.bin"));
      marked = token->cancel != 0;
      token.reset();
      if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(marked);
  }
  const int held = server->HeldCount();
  ASSERT_TRUE(server->OpenGates());
  auto done = sink.Finished(2);
  second.join();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->transErrCode, kTransCancelled);
  EXPECT_EQ(done[0]->superseded, 1);
  EXPECT_EQ(done[1]->transErrCode, 0);
  EXPECT_EQ(done[1]->superseded, 0);
  EXPECT_EQ(ServerSha("cancel.bin"), Sha256Hex(newer));
  // Parts of the older upload: only those in flight were sent.
  EXPECT_GE(Count("parallelUploadRequest"), held + 13);
  EXPECT_LT(Count("parallelUploadRequest"), 13 + 13) << "queued parts skip their send";
  EXPECT_EQ(Count("parallelRestRequest"), 1);
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, TwoUploadsShareTheTwentyBuffers) {
  auto mgr = Manager(8);  // 15 workers: parts of both uploads in flight at once
  std::string a = Write(u"a.bin", kBig + 8 * kPartSize, 19);
  std::string b = Write(u"b.bin", kBig + 8 * kPartSize, 20);
  Start(*mgr, u"a.bin", kBig + 8 * kPartSize);
  Start(*mgr, u"b.bin", kBig + 8 * kPartSize);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  for (auto& f : done) EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(ServerSha("a.bin"), Sha256Hex(a));
  EXPECT_EQ(ServerSha("b.bin"), Sha256Hex(b));
  EXPECT_EQ(mgr->PartBuffers().Count(), kPartBufferCount);
  EXPECT_LE(server->Stats()["parallelUploadRequest"].peak, static_cast<int64_t>(kPartBufferCount));
  mgr->WaitForAllTransfers();
}

// A sparse file just past 2 GiB: the parts beyond the signed 32-bit range
// are read at their own offsets and stored at theirs. The hole before them
// is sent as zeros (some 2 GiB over loopback: the one test that moves that
// much, with 15 workers).
TEST_F(Uploads, PartsBeyondTwoGiBOfASparseFile) {
  constexpr int64_t kTwoGiB = int64_t{1} << 31;
  constexpr int64_t kSize = kTwoGiB + kPartSize + 5;  // parts 513 (at 2 GiB) and 514 (5 bytes)
  // Data around the 2 GiB line and in the last parts; zeros elsewhere.
  const std::string head = Pattern(4096, 40);
  const std::string edge = Pattern(2 * 4096, 41);  // straddles parts 512 and 513
  const std::string tail = Pattern(static_cast<size_t>(kSize - kTwoGiB - 4096), 42);
  {
    std::ofstream out(plat::HostPathOf(Local(u"sparse.bin")), std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.seekp(kTwoGiB - 4096);
    out.write(edge.data(), static_cast<std::streamsize>(edge.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  // Expected bytes of the two parts past 2 GiB, and of the whole file.
  const std::string part513 = edge.substr(4096) + tail.substr(0, static_cast<size_t>(kPartSize) - 4096);
  const std::string part514 = tail.substr(tail.size() - 5);
  int64_t read = 0;
  const std::string whole = Sha256FileHex(plat::HostPathOf(Local(u"sparse.bin")), &read);
  ASSERT_EQ(read, kSize);

  auto mgr = Manager(8);
  Start(*mgr, u"sparse.bin", kSize);
  auto f = sink.One(Rel(u"sparse.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transErrCode, 0);
  EXPECT_EQ(ServerSha("sparse.bin"), whole);
  EXPECT_EQ(ItemAt("/Docs/sparse.bin")["size"].asInt64(), kSize);
  std::map<std::string, std::pair<int64_t, std::string>> parts;  // part number: size, SHA-256
  for (auto& r : Seen())
    if (r.route == "parallelUploadRequest") {
      std::vector<std::string> m;
      if (plat::testing::PartialMatch(r.query, "parallel-part-no=([0-9]+)", &m)) parts[m[0]] = {r.bodySize, r.bodySha256};
    }
  EXPECT_EQ(parts.size(), 514u);
  EXPECT_EQ(parts["513"], std::make_pair(kPartSize, Sha256Hex(part513)));
  EXPECT_EQ(parts["514"], std::make_pair(int64_t{5}, Sha256Hex(part514)));
  EXPECT_EQ(parts["512"].second, Sha256Hex(std::string(static_cast<size_t>(kPartSize) - 4096, '\0') + edge.substr(0, 4096)));
  mgr->WaitForAllTransfers();
}

TEST_F(Uploads, AtMostHalfTheSlotsRunParallelUploads) {
  auto mgr = Manager(0);  // 7 slots: 3 parallel uploads at once
  ASSERT_EQ(mgr->MaxParallelUploads(), 3);
  for (int i = 0; i < 4; ++i) Write(u"p" + Utf8ToWide(std::to_string(i)) + u".bin", kBig, 30 + i);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest"}));
  std::thread starter([&] {
    for (int i = 0; i < 4; ++i) Start(*mgr, u"p" + Utf8ToWide(std::to_string(i)) + u".bin", kBig);
  });
  ASSERT_TRUE(server->WaitHeld(3));
  EXPECT_EQ(mgr->RunningParallelUploads(), 3) << "the fourth waits in StartUpload";
  EXPECT_EQ(server->HeldCount(), 3);
  ASSERT_TRUE(server->OpenGates());
  starter.join();
  auto done = sink.Finished(4);
  ASSERT_EQ(done.size(), 4u);
  for (auto& f : done) EXPECT_EQ(f->transErrCode, 0) << "none runs out of time";
  mgr->WaitForAllTransfers();
}

// ---- kept connections ----

// The peers (client address and port: one per connection) of a route's requests.
std::set<std::string> PeersOf(const std::vector<qbx::drivetest::RecordedRequest>& seen, const std::string& route) {
  std::set<std::string> peers;
  for (auto& r : seen)
    if (route.empty() || r.route == route) peers.insert(r.peer);
  return peers;
}

// One upload after another goes on the connection the last one left: one
// TLS connection for all of them, sequential and parallel alike.
TEST_F(Uploads, UploadsOneAfterAnotherShareOneKeptConnection) {
  auto mgr = Manager(1);
  for (int i = 0; i < 4; ++i) {
    const std::u16string name = u"kept" + Utf8ToWide(std::to_string(i)) + u".txt";
    std::string data = Write(name, 1000 + i, 100 + i);
    Start(*mgr, name, 1000 + i);
    auto done = sink.Finished(static_cast<size_t>(i + 1));
    ASSERT_EQ(done.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(done.back()->transErrCode, 0);
    EXPECT_EQ(ServerSha(plat::Utf16To8(name)), Sha256Hex(data));
    mgr->WaitForAllTransfers();
    EXPECT_EQ(mgr->IdleTransferConnectionCount(), 1u);
  }
  auto seen = Seen();
  EXPECT_EQ(Count("checkUploadRequest"), 4);
  EXPECT_EQ(PeersOf(seen, "").size(), 1u) << "every request on one connection";
  EXPECT_EQ(mgr->TransferConnectionCount(), 0u) << "none held once the uploads ended";
}

// A connection whose exchange failed, or whose answer was a refusal, is
// never used again: not by the upload's own retry, not by the next upload.
TEST_F(Uploads, AConnectionIsNeverUsedAgainAfterAFailedExchange) {
  auto mgr = Manager(1);
  struct Case {
    const char* what;
    Fault fault;
    int32_t expected;  // the failing upload's result (after its retries); the bit alone: any connection code
    size_t keptAfter;  // kept connections after it
  } cases[] = {
      {"HTTP 500 once, then retried", Fault{.route = "UploadRequest", .count = 1, .status = 500}, 0, 1},
      {"refused with a code", Fault{.route = "checkUploadRequest", .count = 1, .status = 400, .errorForm = "message",
                                    .errorCode = "1022", .errorText = "too big"},
       kTransResultError, 0},
      {"cut without an answer, every try", Fault{.route = "UploadRequest", .count = 3, .close = true},
       kTransConnectionBit, 0},
  };
  size_t notices = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sound kept connection first.
    const std::u16string warm = u"warm" + Utf8ToWide(std::to_string(n)) + u".txt";
    Write(warm, 500, 120 + n);
    Start(*mgr, warm, 500);
    ASSERT_EQ(sink.Finished(++notices).size(), notices);
    mgr->WaitForAllTransfers();
    ASSERT_EQ(mgr->IdleTransferConnectionCount(), 1u);

    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(c.fault));
    const std::u16string failing = u"failing" + Utf8ToWide(std::to_string(n)) + u".txt";
    Write(failing, 600, 130 + n);
    Start(*mgr, failing, 600);
    auto done = sink.Finished(++notices);
    ASSERT_EQ(done.size(), notices);
    if (c.expected == kTransConnectionBit)
      EXPECT_NE(done.back()->transErrCode & kTransConnectionBit, 0) << done.back()->transErrCode;
    else
      EXPECT_EQ(done.back()->transErrCode, c.expected);
    mgr->WaitForAllTransfers();
    EXPECT_EQ(mgr->IdleTransferConnectionCount(), c.keptAfter);
    ASSERT_TRUE(server->ClearFaults());
    // Each failed exchange's connection, and what came after it on the same upload.
    std::set<std::string> failed;
    std::vector<std::string> order;
    for (auto& r : Seen()) {
      if (!order.empty() && failed.count(order.back())) {
        EXPECT_FALSE(failed.count(r.peer)) << "reused after a failure";
      }
      order.push_back(r.peer);
      if (r.route == c.fault.route) failed.insert(r.peer);
      if (r.route == c.fault.route && r.status == 200) failed.erase(r.peer);
    }
    ASSERT_FALSE(failed.empty());

    ASSERT_TRUE(server->ClearRequests());
    const std::u16string next = u"next" + Utf8ToWide(std::to_string(n)) + u".txt";
    std::string data = Write(next, 700, 140 + n);
    Start(*mgr, next, 700);
    done = sink.Finished(++notices);
    ASSERT_EQ(done.size(), notices);
    EXPECT_EQ(done.back()->transErrCode, 0);
    EXPECT_EQ(ServerSha(plat::Utf16To8(next)), Sha256Hex(data));
    for (const auto& p : PeersOf(Seen(), "")) EXPECT_FALSE(failed.count(p)) << "the next upload on a sound connection";
    mgr->WaitForAllTransfers();
    ++n;
  }
}

// A kept connection found cut at its first exchange (as one the server
// closed while idle) is given up for a new one at once: the upload's next
// try does not wait as after a cut of a new connection.
TEST_F(Uploads, AKeptConnectionFoundCutIsRetriedAtOnceOnANewOne) {
  auto mgr = Manager(1);
  Write(u"warm.txt", 500, 250);
  Start(*mgr, u"warm.txt", 500);
  ASSERT_EQ(sink.Finished(1).size(), 1u);
  mgr->WaitForAllTransfers();
  ASSERT_EQ(mgr->IdleTransferConnectionCount(), 1u);
  const auto warm = PeersOf(Seen(), "");
  ASSERT_TRUE(server->ClearRequests());
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .count = 1, .close = true}));
  std::string data = Write(u"cut.txt", 600, 251);
  Start(*mgr, u"cut.txt", 600);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.back()->transErrCode, 0);
  EXPECT_EQ(ServerSha("cut.txt"), Sha256Hex(data));
  std::vector<std::string> checks;
  for (auto& r : Seen())
    if (r.route == "checkUploadRequest") checks.push_back(r.peer);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(warm.count(checks[0])) << "the first try on the kept connection";
  EXPECT_FALSE(warm.count(checks[1])) << "the second on a new one";
  EXPECT_EQ(mgr->UploadRetryWaits(), 0u);
  mgr->WaitForAllTransfers();
}

// Every kept connection cut while idle (a server restart closes them all):
// the try after the first cut goes at once on a new connection, never on
// another kept one, and a try after that waits as the retries do.
TEST_F(Uploads, AfterAKeptConnectionFoundCutNoOtherKeptOneIsTried) {
  auto mgr = Manager(2);
  ASSERT_TRUE(server->AddGate({.route = "UploadRequest", .count = 2}));
  Write(u"warm1.txt", 500, 252);
  Write(u"warm2.txt", 501, 253);
  Start(*mgr, u"warm1.txt", 500);
  Start(*mgr, u"warm2.txt", 501);
  ASSERT_TRUE(server->WaitHeld(2));
  ASSERT_TRUE(server->OpenGates());
  ASSERT_EQ(sink.Finished(2).size(), 2u);
  mgr->WaitForAllTransfers();
  ASSERT_EQ(mgr->IdleTransferConnectionCount(), 2u);
  const auto warm = PeersOf(Seen(), "");
  ASSERT_TRUE(server->ClearRequests());
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .count = 2, .close = true}));
  std::string data = Write(u"cut.txt", 600, 254);
  Start(*mgr, u"cut.txt", 600);
  auto done = sink.Finished(3);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done.back()->transErrCode, 0);
  EXPECT_EQ(ServerSha("cut.txt"), Sha256Hex(data));
  std::vector<std::string> checks;
  for (auto& r : Seen())
    if (r.route == "checkUploadRequest") checks.push_back(r.peer);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_TRUE(warm.count(checks[0])) << "the first try on a kept connection";
  EXPECT_FALSE(warm.count(checks[1])) << "the second on a new one, not the other kept one";
  EXPECT_FALSE(warm.count(checks[2]));
  EXPECT_EQ(mgr->UploadRetryWaits(), 1u) << "the third try after the wait";
  mgr->WaitForAllTransfers();
}

// CancelAll drops the kept connections, so none stopped for good or made
// before the close is used afterwards; after CloseWebdav and a new
// Initialize, uploads go on new connections and are kept again.
TEST_F(Uploads, CancelAllAndCloseWebdavDropTheKeptConnections) {
  auto mgr = Manager(1);
  Write(u"before.txt", 800, 150);
  Start(*mgr, u"before.txt", 800);
  ASSERT_EQ(sink.Finished(1).size(), 1u);
  mgr->WaitForAllTransfers();
  ASSERT_EQ(mgr->IdleTransferConnectionCount(), 1u);
  const auto before = PeersOf(Seen(), "");
  mgr->CancelAll();
  EXPECT_EQ(mgr->IdleTransferConnectionCount(), 0u);
  mgr->CloseWebdav();
  ASSERT_EQ(mgr->Initialize(&login, 0, nullptr), 1);
  ASSERT_TRUE(server->ClearRequests());
  std::string data = Write(u"after.txt", 900, 151);
  Start(*mgr, u"after.txt", 900);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.back()->transErrCode, 0);
  EXPECT_EQ(ServerSha("after.txt"), Sha256Hex(data));
  for (const auto& p : PeersOf(Seen(), "")) EXPECT_FALSE(before.count(p));
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->IdleTransferConnectionCount(), 1u);
}

// A kept connection was made under the proxy choice of its time: once the
// user chooses another, it is not used (the next upload goes the new way,
// here to a proxy that is not there), and none is kept under the old one.
TEST_F(Uploads, AProxyChangeDropsTheKeptConnections) {
  auto mgr = Manager(1);
  Write(u"direct.txt", 800, 240);
  Start(*mgr, u"direct.txt", 800);
  ASSERT_EQ(sink.Finished(1).size(), 1u);
  mgr->WaitForAllTransfers();
  ASSERT_EQ(mgr->IdleTransferConnectionCount(), 1u);
  CProxyConfig& proxy = CProxyConfig::GetInstance();
  struct Restore {
    CProxyConfig& proxy;
    ~Restore() { proxy.SetEnabled(false); }
  } restore{proxy};
  ASSERT_TRUE(proxy.SetProxy(kProxyTypeHttp, {"127.0.0.1", "1", "", ""}));  // nothing listens there
  proxy.SetEnabled(true);
  EXPECT_EQ(mgr->IdleTransferConnectionCount(), 0u);
  ASSERT_TRUE(server->ClearRequests());
  Write(u"proxied.txt", 900, 241);
  Start(*mgr, u"proxied.txt", 900);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done.back()->transErrCode, 0) << "not sent on the direct connection";
  EXPECT_TRUE(Seen().empty());
  mgr->WaitForAllTransfers();
  EXPECT_EQ(mgr->IdleTransferConnectionCount(), 0u);
}

// Parallel uploads' parts and many small uploads at once keep no more
// connections than the bound, and reuse them: far fewer connections than
// requests.
TEST_F(Uploads, ManyUploadsAtOnceKeepAtMostTheBound) {
  auto mgr = Manager(1);  // 8 workers
  constexpr int kFiles = 40;
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; ++i)
    data.push_back(Write(u"many" + Utf8ToWide(std::to_string(i)) + u".txt", 2000 + i, 160 + i));
  std::string big = Write(u"manybig.bin", static_cast<size_t>(kParallelUploadThreshold) + 5, 210);
  for (int i = 0; i < kFiles; ++i) Start(*mgr, u"many" + Utf8ToWide(std::to_string(i)) + u".txt", 2000 + i);
  Start(*mgr, u"manybig.bin", kParallelUploadThreshold + 5);
  auto done = sink.Finished(kFiles + 1);
  ASSERT_EQ(done.size(), static_cast<size_t>(kFiles + 1));
  for (auto& f : done) EXPECT_EQ(f->transErrCode, 0) << plat::Utf16To8(f->relativePath);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ServerSha("many" + std::to_string(i) + ".txt"), Sha256Hex(data[i]));
  EXPECT_EQ(ServerSha("manybig.bin"), Sha256Hex(big));
  mgr->WaitForAllTransfers();
  EXPECT_LE(mgr->IdleTransferConnectionCount(), mgr->IdleTransferConnectionLimit());
  const auto seen = Seen();
  EXPECT_LE(PeersOf(seen, "").size(), static_cast<size_t>(mgr->SlotCapacity()) + 1)
      << "at most one connection per worker (and the retried one)";
  EXPECT_GT(seen.size(), 2 * PeersOf(seen, "").size());
}

// Uploads racing CancelAll at a random moment, round after round (seeded,
// bounded in time): each upload ends with one notice, nothing is held
// afterwards, no kept connection outlives the close, and the next round's
// uploads all succeed.
TEST_F(Uploads, KeptConnectionsBesideCancelAllAtRandomMoments) {
  const char* seedText = std::getenv("QBX_STRESS_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 7u;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto mgr = Manager(1);
  constexpr int kPerRound = 12;
  for (int i = 0; i < kPerRound; ++i) Write(u"race" + Utf8ToWide(std::to_string(i)) + u".txt", 3000, 220 + i);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  size_t total = 0;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until && rounds < 30) {
    ++rounds;
    // A round of uploads to completion: every one succeeds on kept connections.
    for (int i = 0; i < kPerRound; ++i) Start(*mgr, u"race" + Utf8ToWide(std::to_string(i)) + u".txt", 3000);
    total += kPerRound;
    auto done = sink.Finished(total);
    ASSERT_EQ(done.size(), total);
    for (size_t k = total - kPerRound; k < total; ++k) ASSERT_EQ(done[k]->transErrCode, 0);
    mgr->WaitForAllTransfers();
    // A round cut by CancelAll after a random pause.
    std::thread starter([&] {
      for (int i = 0; i < kPerRound; ++i) Start(*mgr, u"race" + Utf8ToWide(std::to_string(i)) + u".txt", 3000);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    mgr->CancelAll();
    starter.join();
    total += kPerRound;
    done = sink.Finished(total);
    ASSERT_EQ(done.size(), total);
    for (size_t k = total - kPerRound; k < total; ++k)
      EXPECT_TRUE(done[k]->transErrCode == 0 || done[k]->transErrCode == kTransClosing ||
                  done[k]->transErrCode == kTransCancelled || done[k]->transErrCode == kTransConnClosed)
          << done[k]->transErrCode;
    mgr->WaitForAllTransfers();
    EXPECT_EQ(mgr->IdleTransferConnectionCount(), 0u);
    EXPECT_EQ(mgr->TransferConnectionCount(), 0u);
    mgr->CloseWebdav();
    ASSERT_EQ(mgr->Initialize(&login, 0, nullptr), 1);
  }
  std::map<std::u16string, int> notices;
  for (auto& f : sink.Finished(total)) ++notices[f->relativePath];
  for (auto& [path, count] : notices) EXPECT_EQ(count, 2 * rounds) << plat::Utf16To8(path);
}

// A server that closes kept connections after a short idle time: the next
// upload finds its kept connection closed and goes on a new one at once,
// without a failed try (and so without the retry's wait).
class UploadsIdleClosingServer : public Uploads {
 protected:
  static void SetUpTestSuite() {
    server = new qbx::drivetest::DriveServer;
    ASSERT_TRUE(server->Start({.extraArgs = {"--idle-timeout-ms", "300"}})) << server->LastError();
  }
};

TEST_F(UploadsIdleClosingServer, AKeptConnectionTheServerClosedIsNotUsed) {
  auto mgr = Manager(1);
  Write(u"first.txt", 1000, 230);
  Start(*mgr, u"first.txt", 1000);
  ASSERT_EQ(sink.Finished(1).size(), 1u);
  ASSERT_EQ(sink.Finished(1)[0]->transErrCode, 0);
  mgr->WaitForAllTransfers();
  const auto first = PeersOf(Seen(), "");
  // Until the client has seen the server's close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mgr->IdleTransferConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(mgr->IdleTransferConnectionCount(), 0u);
  ASSERT_TRUE(server->ClearRequests());
  std::string data = Write(u"second.txt", 1100, 231);
  Start(*mgr, u"second.txt", 1100);
  auto done = sink.Finished(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.back()->transErrCode, 0);
  EXPECT_EQ(ServerSha("second.txt"), Sha256Hex(data));
  EXPECT_EQ(Count("checkUploadRequest"), 1);
  EXPECT_EQ(Count("UploadRequest"), 1);
  for (const auto& p : PeersOf(Seen(), "")) EXPECT_FALSE(first.count(p));
  mgr->WaitForAllTransfers();
}

}  // namespace
