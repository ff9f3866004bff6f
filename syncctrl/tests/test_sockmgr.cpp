// The transfer manager against the drive service stand-in: construction,
// sessions, closing, slots, result classes, host callbacks, request
// operations, ranged downloads into real files, part uploads and releases.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "SyncLogInfo.h"
#include "plat/file.h"
#include "sockmgr_fixture.h"

using namespace socktest;
using ctltest::Fault;

namespace {

// Adds only a per-route count to the shared fixture, which the cases below also read from helper
// threads to learn that a request has reached the server.
class SockMgrBasics : public SockMgrTest {
 protected:
  // Adds up exact route matches as 0 or 1 over the requests recorded since the last ClearRequests,
  // so a test that reuses a route has to clear the record first.
  int Requests(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
};

TEST_F(SockMgrBasics, CapacitiesFollowThePoolBase) {
  // Both pairs fit capacity = base + 7: a base of 0 gives 7 slots and 8 gives 15. The pool starts
  // as many workers as there are slots.
  for (auto [base, expected] : {std::pair{0, 7}, std::pair{8, 15}}) {
    CSockMgr mgr(nullptr, base);
    EXPECT_EQ(mgr.SlotCapacity(), expected);
    EXPECT_EQ(mgr.Pool().WorkerCount(), static_cast<uint64_t>(expected));
    mgr.WaitForAllTransfers();
    EXPECT_EQ(mgr.GetFreeTransferSlots(), expected);
  }
}

TEST_F(SockMgrBasics, FreeSlotsCountRunningAndQueuedTasks) {
  CSockMgr mgr(nullptr, 4);  // capacity 11
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  // Holds a worker until `open` is set. It captures locals that are destroyed before `mgr`, so the
  // tasks must have finished before this scope ends; WaitForAllTransfers at the end sees to that.
  auto block = [&] {
    std::unique_lock<std::mutex> l(m);
    ++started;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  };
  // 3 running, then the other 8 workers held too so 3 more stay queued.
  for (int i = 0; i < 11; ++i) mgr.Pool().Schedule(block);
  {
    std::unique_lock<std::mutex> l(m);
    // Waiting until all eleven tasks have really started makes sure that no worker is left to pick
    // up the three tasks scheduled next.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return started == 11; }));
  }
  for (int i = 0; i < 3; ++i) mgr.Pool().Schedule([] {});
  // The count is not held at zero: 11 slots minus 11 running minus 3 queued gives -3, so a caller
  // must treat negative values as "no slot" too.
  EXPECT_EQ(mgr.GetFreeTransferSlots(), 11 - 11 - 3);
  {
    std::lock_guard<std::mutex> l(m);
    open = true;
    // Workers and the test thread wait on the same condition variable, and all eleven workers must
    // leave, so one wake-up would not do.
    cv.notify_all();
  }
  mgr.WaitForAllTransfers();
  EXPECT_EQ(mgr.GetFreeTransferSlots(), 11);
}

TEST_F(SockMgrBasics, InitializeCloseAndClosing) {
  RecordingHost host;
  CSockMgr mgr(nullptr, 0);
  std::u16string reply;
  // Before any Initialize the answer is "not initialized"; the same call after a close further
  // down answers "closing" instead, because the flag set by CancelAll is still up.
  EXPECT_EQ(mgr.CreateDirectory(u"\\Docs\\New", WKey("kim:/Docs"), reply), kTransNotInitialized);
  EXPECT_EQ(mgr.CloseWebdav(), 1);  // closed: nothing to close
  ASSERT_EQ(mgr.Initialize(&login, 3, &host), 1);
  EXPECT_TRUE(mgr.IsOpen());
  EXPECT_EQ(mgr.SocketIndex(), 3);
  EXPECT_EQ(mgr.GetUserId(), u"kim");
  stSYNC_LOGIN_INFO other = login;
  PutText(other.userId, 64, u"lee");
  // A return of 1 means that the manager is open, not that these arguments were taken: index 3 and
  // user kim stay, and the login of lee is dropped.
  EXPECT_EQ(mgr.Initialize(&other, 5, nullptr), 1);  // already open: unchanged
  EXPECT_EQ(mgr.SocketIndex(), 3);
  EXPECT_EQ(mgr.GetUserId(), u"kim");

  // Closing: every frame operation answers 26 and sends nothing.
  mgr.CancelAll();
  EXPECT_TRUE(mgr.IsClosing());
  // Emptying the record here lets the later check on Seen() speak for the three refused operations
  // alone.
  ASSERT_TRUE(server->ClearRequests());
  std::u16string key;
  EXPECT_EQ(mgr.CreateDirectory(u"\\Docs\\New", WKey("kim:/Docs"), reply), kTransClosing);
  EXPECT_EQ(mgr.HVODeleteFile(u"\\Docs\\a.txt", WKey("kim:/Docs/a.txt"), u"a.txt", 0, 0, 0, 0), kTransClosing);
  EXPECT_EQ(mgr.CopyFile(u"\\Docs\\a.txt", u"\\Other\\a.txt", key, 0, 1, WKey("kim:/Docs/a.txt"),
                         WKey("kim:/Other"), u"a.txt"),
            kTransClosing);
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(mgr.CloseWebdav(), 1);
  EXPECT_FALSE(mgr.IsOpen());
  EXPECT_EQ(mgr.BusyState(), 0);
  // CloseWebdav leaves the closing flag set, and the flag is answered ahead of the missing
  // session. Only the next Initialize makes the manager usable again.
  EXPECT_EQ(mgr.CreateDirectory(u"\\Docs\\New", WKey("kim:/Docs"), reply), kTransClosing);
  // A new Initialize clears the closing flag.
  ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
  EXPECT_FALSE(mgr.IsClosing());
  mgr.CancelAll();
  mgr.CloseWebdav();
}

TEST(SockMgrBasePath, KeptInItsFixedBufferCutWhenLonger) {
  CSockMgr mgr(nullptr, 0);
  EXPECT_EQ(mgr.BasePath(), u"");
  mgr.SetBasePath(u"C:\\Users\\kim\\Quenbox");
  EXPECT_EQ(mgr.BasePath(), u"C:\\Users\\kim\\Quenbox");
  const std::u16string longer = u"C:\\" + std::u16string(400, u'a');
  mgr.SetBasePath(longer);
  // The input has 403 characters, 3 for the drive prefix and 400 letters; 259 are kept, which is
  // the prefix and 256 letters. The cut is silent.
  EXPECT_EQ(mgr.BasePath(), longer.substr(0, 259));
  mgr.SetBasePath(u"D:\\S");
  EXPECT_EQ(mgr.BasePath(), u"D:\\S") << "nothing of the longer path is left behind";
}

TEST_F(SockMgrBasics, HostCallbacksAndResultCodes) {
  RecordingHost host;
  CSockMgr mgr(nullptr, 0);
  ASSERT_EQ(mgr.Initialize(&login, 0, &host), 1);
  struct Case {
    int32_t code;
    std::vector<int32_t> sent;
  };
  // Codes 2001 and 2002 reach the host as 9, codes 1998 and 2003 as 8, and 500 does not reach it
  // at all. Clearing the list each round keeps one code's callbacks from counting for the next.
  for (const Case& c : {Case{2002, {9}}, Case{2001, {9}}, Case{1998, {8}}, Case{2003, {8}}, Case{500, {}}}) {
    host.codes.clear();
    int32_t code = c.code;
    mgr.OnRequestError(1, &code);
    EXPECT_EQ(host.codes, c.sent) << c.code;
    EXPECT_EQ(mgr.BusyState(), 0);
  }
  // A null code pointer must be survived and must not add a notice, since exactly one notice is
  // expected after the next call.
  mgr.OnRequestError(1, nullptr);
  mgr.OnRequestNotice(u"VKX_SES=new");
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], std::make_pair(12, std::u16string(u"VKX_SES=new")));

  int32_t triple[3] = {404, 0, 3101};
  // Starts at a value that none of the expected results has, so a call that writes nothing would
  // show up.
  int32_t out = -1;
  // The second argument selects the entry: 7 yields the third one, 3101, while 0 yields the
  // leading 404. In the triple {200, 77, 0} further down, 1 yields the middle entry, 77.
  CSockMgr::GetResultCode(triple, 7, &out);
  EXPECT_EQ(out, 3101);
  CSockMgr::GetResultCode(triple, 0, &out);
  EXPECT_EQ(out, 404);
  int32_t ok[3] = {200, 77, 0};
  CSockMgr::GetResultCode(ok, 1, &out);
  EXPECT_EQ(out, 77);

  // From real exchanges: a result code, then a 404.
  Fault refused;
  refused.route = "getPropertyRequest";
  refused.errorForm = "message";
  refused.errorCode = "3101";
  refused.errorText = "no";
  // The fault is used up by one exchange, which is why the last HVOGetProperty of this test
  // succeeds without a ClearFaults.
  refused.count = 1;
  ASSERT_TRUE(server->SetFault(refused));
  stSERVER_RESOURCE_INFO info;
  // The return value is the same for a refused request and for a 404. Only GetLastResultCode tells
  // them apart, and it has to be read before the next exchange replaces the codes.
  EXPECT_EQ(mgr.HVOGetProperty(u"", WKey("kim:/Docs/a.txt"), info), kTransResultError);
  mgr.GetLastResultCode(7, &out);
  EXPECT_EQ(out, 3101);
  Fault missing;
  missing.route = "getPropertyRequest";
  missing.status = 404;
  missing.errorForm = "description";
  missing.errorCode = "NOT_FOUND";
  missing.errorText = "gone";
  missing.count = 1;
  ASSERT_TRUE(server->SetFault(missing));
  EXPECT_EQ(mgr.HVOGetProperty(u"", WKey("kim:/Docs/a.txt"), info), kTransResultError);
  mgr.GetLastResultCode(0, &out);
  EXPECT_EQ(out, 404);
  EXPECT_EQ(mgr.HVOGetProperty(u"", WKey("kim:/Docs/a.txt"), info), 0);
  EXPECT_EQ(info.resourceKey, WKey("kim:/Docs/a.txt"));
  mgr.GetLastResultCode(0, &out);
  // With selector 0 a failed status is returned as it is, as with 404 above, but after a 200 the
  // third code is returned, here 0. A caller therefore never sees 200 as a result here.
  EXPECT_EQ(out, 0);  // 200 reads as the third code
  mgr.CancelAll();
  mgr.CloseWebdav();
}

TEST_F(SockMgrBasics, ClassesOfRealExchanges) {
  CSockMgr mgr(nullptr, 0);
  struct Case {
    const char* name;
    Fault fault;
    int32_t timeoutMs;
    int32_t cls;
  };
  std::vector<Case> cases;
  {
    Fault f;
    f.route = "getPropertyRequest";
    f.close = true;
    // The REST transport reports a dropped exchange as an unreadable answer:
    // still a connection-level class.
    cases.push_back({"closed", f, 20000, 2});
  }
  {
    Fault f;
    f.route = "getPropertyRequest";
    f.delayMs = 3000;
    // The answer is held for 3,000 ms against a limit of 500 ms, so the limit always strikes
    // first. The other cases allow 20,000 ms to keep the time-out out of their result.
    cases.push_back({"past the time-out", f, 500, 2});
  }
  {
    Fault f;
    f.route = "getPropertyRequest";
    f.status = 404;
    f.errorForm = "description";
    f.errorCode = "NOT_FOUND";
    f.errorText = "gone";
    // Class 4 comes from the error code in the body: the bare triple {0, 404, 0} checked at the
    // end is class 3.
    cases.push_back({"404 with its error body", f, 20000, 4});
  }
  {
    Fault f;
    f.route = "getPropertyRequest";
    f.errorForm = "message";
    f.errorCode = "3101";
    f.errorText = "refused";
    cases.push_back({"result code", f, 20000, 4});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(c.fault));
    // The exchange runs on a session of its own, which allows a time-out per case. The manager is
    // never initialized here, as it is only asked to classify the codes.
    CWebDAVController session;
    stRESOURCE_PARAM p{WKey("kim:/Docs/a.txt"), u""};
    stPROPERTY_RESULT r;
    stWEBDAV_ERROR_INFO e;
    // The return value is ignored on purpose; what counts is the three codes the session keeps,
    // and they are what the manager classifies.
    session.RequestProperty(&p, &r, &e, c.timeoutMs);
    SockErrorCodes codes;
    session.GetLastErrorCodes(codes.socketError, codes.httpStatus, codes.resultCode);
    EXPECT_EQ(mgr.ClassifyResult(u"HVOGetProperty", codes), c.cls)
        << codes.socketError << " " << codes.httpStatus << " " << codes.resultCode;
  }
  // The table's other rows.
  EXPECT_EQ(mgr.ClassifyResult(u"x", {-998, 0, 0}), 1);
  EXPECT_EQ(mgr.ClassifyResult(u"x", {-1000, 0, 0}), 2);
  // Status 50 marks a stopped transfer and wins over the result code 7, which would otherwise make
  // this look like a refusal by the server.
  EXPECT_EQ(mgr.ClassifyResult(u"x", {0, 50, 7}), 5);
  EXPECT_EQ(mgr.ClassifyResult(u"x", {-1, 500, 0}), 2);  // not sent, not cancelled
  // Status 207 counts as success just like 200, as long as the other two codes are zero.
  EXPECT_EQ(mgr.ClassifyResult(u"x", {0, 207, 0}), 0);
  EXPECT_EQ(mgr.ClassifyResult(u"x", {0, 404, 0}), 3);
  // The socket error is looked at first: -995 gives class 1 although both the status 404 and the
  // result code 7 are set.
  EXPECT_EQ(mgr.ClassifyResult(u"x", {-995, 404, 7}), 1);
  EXPECT_EQ(CSockMgr::ClassToTransCode(1), kTransConnClosed);
  EXPECT_EQ(CSockMgr::ClassToTransCode(2), kTransSocketError);
  EXPECT_EQ(CSockMgr::ClassToTransCode(5), kTransClosing);
  // A class without a code of its own falls back to kTransOther.
  EXPECT_EQ(CSockMgr::ClassToTransCode(9), kTransOther);
}

TEST_F(SockMgrBasics, ACancelledLegacyTransferReadsAsStopped) {
  // The list reader's answer is held back; the exchange is cancelled while
  // it waits, as the manager's CancelAll does.
  CSockMgr mgr(nullptr, 0);
  Fault f;
  f.route = "cmdGetAllFileList";
  // The numbers are staggered: the answer comes after 10 seconds, the time-out after 15, and the
  // test demands an end within 8. Only the cancel can end the wait that early.
  f.delayMs = 10000;
  ASSERT_TRUE(server->SetFault(f));
  CWebDAVController session;
  stGET_ALL_FILE_LIST_PARAM p;
  p.resourceKeys = {WKey("kim:/Docs")};
  p.pagingRow = 3000;
  stSERVER_RESOURCE_LIST_RESULT r;
  stWEBDAV_ERROR_INFO e;
  std::thread canceller([&] {
    // Cancelling waits until the server has recorded the request, so the cancel hits an exchange
    // under way and not one still to begin. The loop gives up after 1,000 rounds of 10 ms.
    for (int i = 0; i < 1000 && Requests("cmdGetAllFileList") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.CancelRequest();
  });
  auto began = std::chrono::steady_clock::now();
  EXPECT_NE(session.RequestGetAllFileList(&p, &r, &e, 15000), 0);
  // The thread uses `session`, so it has to be finished before the codes are read and before the
  // session goes out of scope.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "the cancel did not stop the wait";
  SockErrorCodes codes;
  session.GetLastErrorCodes(codes.socketError, codes.httpStatus, codes.resultCode);
  EXPECT_EQ(codes.httpStatus, 50);
  EXPECT_EQ(mgr.ClassifyResult(u"HVOGetFileList", codes), 5)
      << codes.socketError << " " << codes.httpStatus << " " << codes.resultCode;
  EXPECT_EQ(Requests("cmdGetAllFileList"), 1) << "a cancelled transfer was sent again";

  // Through the manager: CancelAll during a whole-tree file list gives 26.
  ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
  // Without this the count would still be 1 from the first half, and the closer thread would call
  // CancelAll before the file list had been asked for. The delay set above is left in force.
  ASSERT_TRUE(server->ClearRequests());
  std::thread closer([&] {
    for (int i = 0; i < 1000 && Requests("cmdGetAllFileList") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr.CancelAll();
  });
  CSockMgr::ItemList items;
  EXPECT_EQ(mgr.GetAllFileList({WKey("kim:/Docs")}, items, u"\\Docs"), kTransClosing);
  closer.join();
  mgr.CloseWebdav();
}

TEST_F(SockMgrBasics, PropertyDetailSendsItsOptionAsAQueryItem) {
  CSockMgr mgr(nullptr, 0);
  ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
  // Initialize comes before the clearing, so the single request expected below can only be the
  // property call.
  ASSERT_TRUE(server->ClearRequests());
  std::u16string user;
  EXPECT_EQ(mgr.HVOGetPropertyDetail(WKey("kim:/Docs/a.txt"), user), 0);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].QueryValue("optFields").value_or(""), "updateUserDetail");
  EXPECT_EQ(seen[0].QueryValue("resourceKey").value_or(""), Key("kim:/Docs/a.txt"));
  mgr.CancelAll();
  mgr.CloseWebdav();
}

TEST_F(SockMgrBasics, CreateDeleteAndCopyOverTheActionSession) {
  CSockMgr mgr(nullptr, 0);
  ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
  // Receives the key of the new folder, which the delete at the end needs to address it.
  std::u16string newKey;
  ASSERT_EQ(mgr.CreateDirectory(u"\\Docs\\Made", WKey("kim:/Docs"), newKey), 0);
  EXPECT_FALSE(newKey.empty());
  EXPECT_FALSE(ItemAt("/Docs/Made").isNull());

  std::u16string copyKey;
  ASSERT_EQ(mgr.CopyFile(u"\\Docs\\a.txt", u"\\Other\\a.txt", copyKey, 0, 1, WKey("kim:/Docs/a.txt"),
                         WKey("kim:/Other"), u"a.txt"),
            0);
  EXPECT_FALSE(copyKey.empty());

  // A copy whose answer was cut after status 200 is no success.
  Fault cut;
  cut.route = "cmdCopyFileShared";
  cut.truncateAt = 5;
  cut.count = 1;
  ASSERT_TRUE(server->SetFault(cut));
  // Filled beforehand so that the empty check below proves that a failed copy clears the caller's
  // key and does not merely leave it untouched.
  std::u16string cutKey = u"stale";
  EXPECT_NE(mgr.CopyFile(u"\\Docs\\a.txt", u"\\Other\\b.txt", cutKey, 0, 1, WKey("kim:/Docs/a.txt"),
                         WKey("kim:/Other"), u"b.txt"),
            0);
  EXPECT_TRUE(cutKey.empty());
  ASSERT_TRUE(server->ClearFaults());

  EXPECT_EQ(mgr.HVODeleteFile(u"\\Docs\\Made", newKey, u"Made", 0, 0, 0, 0), 0);
  mgr.CancelAll();
  mgr.CloseWebdav();
}

TEST_F(SockMgrBasics, TempFilesSurviveASecondManagersInitialize) {
  std::u16string temp = GetDataRootFolder() + u"\\temp";
  ASSERT_TRUE(plat::CreateDirectory(temp));
  {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the manager looks at the folder.
    std::ofstream(plat::HostPathOf(temp + u"\\old.tmp")) << "left over";
    std::ofstream(plat::HostPathOf(temp + u"\\keep.txt")) << "not a tmp";
  }
  CSockMgr first(nullptr, 0);
  ASSERT_EQ(first.Initialize(&login, 0, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(plat::HostPathOf(temp + u"\\old.tmp")));
  EXPECT_TRUE(std::filesystem::exists(plat::HostPathOf(temp + u"\\keep.txt")));
  // An upload's office copy made now survives a second manager opening.
  { std::ofstream(plat::HostPathOf(temp + u"\\office.tmp")) << "copy of a running upload"; }
  CSockMgr second(nullptr, 4);
  // The clean-up that removed old.tmp must not run again while the first manager is open, or it
  // would delete a copy that a running upload still reads.
  ASSERT_EQ(second.Initialize(&login, 1, nullptr), 1);
  EXPECT_TRUE(std::filesystem::exists(plat::HostPathOf(temp + u"\\office.tmp")));
  first.CancelAll();
  first.CloseWebdav();
  second.CancelAll();
  second.CloseWebdav();
}

TEST_F(SockMgrBasics, UploadSourcesAndPartBuffers) {
  CSockMgr mgr(nullptr, 0);
  std::u16string copy = u"C:\\Users\\kim\\copy.tmp";
  { std::ofstream(plat::HostPathOf(copy)) << "copy"; }
  {
    // The path of the copy is handed over with the token. The second call names none and still
    // gets the same token, so the copy belongs to the upload source and is deleted when the last
    // holder lets go.
    auto a = mgr.GetUploadSource(u"C:\\Users\\kim\\doc.docx", copy);
    auto b = mgr.GetUploadSource(u"C:\\Users\\kim\\doc.docx");
    EXPECT_EQ(a.get(), b.get());  // one live token per path
    EXPECT_EQ(mgr.UploadSourceCount(), 1u);
  }
  EXPECT_EQ(mgr.UploadSourceCount(), 0u);  // the last holder erased it
  EXPECT_FALSE(std::filesystem::exists(plat::HostPathOf(copy)));

  PartBufferPool& pool = mgr.PartBuffers();
  EXPECT_TRUE(mgr.HasPartBuffers());
  std::vector<std::shared_ptr<PartBufferPool::Buffer>> held;
  for (size_t i = 0; i < kPartBufferCount; ++i) {
    held.push_back(pool.Acquire());
    ASSERT_TRUE(held.back());
  }
  // An exhausted pool answers with an empty pointer at once and does not wait for a buffer, so
  // callers must check what they get.
  EXPECT_FALSE(pool.Acquire());
  PartBufferPool::Buffer* first = held.front().get();
  // Erasing drops the only reference to that buffer, which sends it back to the pool. The raw
  // pointer taken before serves for comparison only.
  held.erase(held.begin());
  auto again = pool.Acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), first);

  // A refill sets registered counters to kWaitBudget. After it is unregistered the counter keeps
  // its 5, although the test still holds it.
  auto counter = mgr.RegisterWaitCounter();
  counter->store(5);
  mgr.RefillUploadWaitBudgets();
  EXPECT_EQ(counter->load(), kWaitBudget);
  mgr.UnregisterWaitCounter(counter);
  counter->store(5);
  mgr.RefillUploadWaitBudgets();
  EXPECT_EQ(counter->load(), 5);
}

// ---- downloads ----

class Downloads : public SockMgrTest {
 protected:
  // Fixes the chunk size at 4,096 bytes; the callback counts, offsets and ranges in the tests
  // below are all worked out from it.
  std::map<std::string, std::u16string> PlistValues() override {
    return {{"NetworkConfig/FileBuffSizeDown", u"4096"}};
  }
  struct Call {
    bool hasData;
    int64_t offset, length;
    long status;
    int64_t position;
    int32_t code;
  };
  // Downloads into a real file; returns the callbacks.
  // `beforeWrite` runs in each call with data, before the data is read.
  std::vector<Call> Download(CSockMgr& mgr, const std::string& label, int64_t total, int64_t start,
                             const std::filesystem::path& file, bool cancelAfterFirst = false,
                             const std::function<void(int64_t offset)>& beforeWrite = {}) {
    std::vector<Call> calls;
    // Opening for both reading and writing keeps existing content, which a resumed download relies
    // on, but fails when the file does not exist. Only then does the next line create it.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) out.open(file, std::ios::out | std::ios::binary);
    bool cancel = false;
    CWebDAVController session;
    mgr.RequestDownload(session, WKey(label), total, cancel, start,
                        [&](const uint8_t* data, int64_t offset, int64_t length, long status, int64_t, int64_t position,
                            const NetThreadResonseCode&, int32_t code, bool& c) {
                          calls.push_back({data != nullptr, offset, length, status, position, code});
                          // Runs before the bytes are used, so if a later download overwrote this
                          // buffer meanwhile, the wrong bytes would land in the file and its hash
                          // would differ.
                          if (data && beforeWrite) beforeWrite(offset);
                          // The failure callback carries no data, so it must not touch the file.
                          // Chunks are written at the offset they report, not at the current file
                          // position.
                          if (data) {
                            out.seekp(offset);
                            out.write(reinterpret_cast<const char*>(data), length);
                          }
                          if (cancelAfterFirst) c = true;
                        });
    return calls;
  }
  // kim's file "<label>.bin" of `size` bytes, known to the seed by `label`;
  // `item` is the stand-in's record of it.
  void SeedFile(const std::string& label, int64_t size, Json::Value& item) {
    ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"kim","tree":[{"name":")" + label + R"(.bin","size":)" +
                             std::to_string(size) + "}]}]}"));
    auto key = server->KeyOf("kim", "/" + label + ".bin");
    ASSERT_TRUE(key);
    // Registers the server's key under the label, which is how Download finds it again through
    // WKey.
    seed["items"][label] = *key;
    item = ctltest::J(*server->Item(*key));
  }
  std::string ReadFile(const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Downloads, ChunksIntoARealFile) {
  Json::Value item;
  ASSERT_NO_FATAL_FAILURE(SeedFile("big", 100000, item));
  CSockMgr mgr(nullptr, 0);
  ASSERT_EQ(GetTransferSettings().fileBuffSizeDown, 4096);
  auto dir = plat::testing::MakeTempDir("dl");
  auto file = dir / "big.bin";

  auto calls = Download(mgr, "big", 100000, 0, file);
  ASSERT_EQ(calls.size(), 25u);  // 24 full chunks and one of 1,696 bytes
  EXPECT_EQ(calls.back().position, 100000);
  EXPECT_EQ(calls.back().length, 100000 - 24 * 4096);
  for (auto& c : calls) EXPECT_EQ(c.status, 0);
  EXPECT_EQ(Sha256Hex(ReadFile(file)), item["sha256"].asString());

  // Resumed from the middle: the rest only.
  ASSERT_TRUE(server->ClearRequests());
  // 98,304 is 24 times 4,096, so one short chunk of 1,696 bytes is left. The range header names
  // its last byte inclusively, hence 99999 for a total of 100,000.
  calls = Download(mgr, "big", 100000, 98304, file);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].offset, 98304);
  EXPECT_EQ(calls[0].position, 100000);
  ASSERT_EQ(Seen().size(), 2u);  // the address lookup, one range
  EXPECT_EQ(Seen()[1].Header("Range"), "bytes=98304-99999");
  // The hash covers the whole file, so it also shows that the 24 chunks from the first run were
  // kept.
  EXPECT_EQ(Sha256Hex(ReadFile(file)), item["sha256"].asString());

  // Starting at the total: no request, no callback.
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_TRUE(Download(mgr, "big", 100000, 100000, file).empty());
  EXPECT_TRUE(Seen().empty());
  // Starting past the total: one failure, code 6, no request.
  calls = Download(mgr, "big", 100000, 100001, file);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, kTransSizeMismatch);
  EXPECT_EQ(calls[0].status, kDownloadStatusFailed);
  EXPECT_TRUE(Seen().empty());
  std::filesystem::remove_all(dir);
}

// A chunk is passed on while the next one downloads, from a buffer that the
// next download leaves alone; the calls come one at a time and in order.
TEST_F(Downloads, TheNextChunkDownloadsWhileOneIsPassedOn) {
  Json::Value item;
  ASSERT_NO_FATAL_FAILURE(SeedFile("three", 12288, item));
  CSockMgr mgr(nullptr, 0);
  auto dir = plat::testing::MakeTempDir("dlo");
  auto file = dir / "three.bin";
  ASSERT_TRUE(server->ResetStats());
  // Counts the callbacks running at this moment; if two ever overlapped, `most` would reach 2.
  std::atomic<int> inside{0};
  int most = 0;
  bool nextAskedFor = false;
  int64_t lastOffset = -1;
  bool inOrder = true;
  auto calls = Download(mgr, "three", 12288, 0, file, false, [&](int64_t offset) {
    most = std::max(most, ++inside);
    inOrder = inOrder && offset > lastOffset;
    lastOffset = offset;
    // The first call holds itself open until the server has answered the second range. If the
    // manager fetched the next chunk only after the callback returned, the loop would run out and
    // `nextAskedFor` stay false.
    if (offset == 0) {
      // The second range is asked for and answered while this call runs.
      for (int i = 0; i < 1000 && !nextAskedFor; ++i) {
        auto stats = server->Stats()["downloadRequest"];
        // Two requests alone could mean that the second is still being sent; nothing in flight
        // means that its answer is out as well.
        nextAskedFor = stats.requests >= 2 && stats.inFlight == 0;
        if (!nextAskedFor) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    --inside;
  });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(nextAskedFor);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(inOrder);
  for (auto& c : calls) EXPECT_EQ(c.status, 0);
  // The first chunk's bytes were read after the second had arrived.
  EXPECT_EQ(Sha256Hex(ReadFile(file)), item["sha256"].asString());
  std::filesystem::remove_all(dir);
}

TEST_F(Downloads, FailuresEndWithOneCallback) {
  CSockMgr mgr(nullptr, 0);
  auto dir = plat::testing::MakeTempDir("dlf");
  struct Case {
    const char* name;
    Fault fault;
    int64_t total;
    int32_t code;
  };
  std::vector<Case> cases;
  {
    Fault f;
    f.route = "downloadRequest";
    f.replaceBody = true;
    f.body = "";
    cases.push_back({"empty answer", f, 10000, kTransSizeMismatch});
  }
  {
    Fault f;
    f.route = "downloadRequest";
    // The answer has 5,000 bytes where the download expects a total of 3,000, so the excess must
    // be noticed and not written past the end.
    f.body = std::string(5000, 'x');
    cases.push_back({"longer answer", f, 3000, kTransSizeMismatch});
  }
  {
    Fault f;
    f.route = "downloadRequest";
    f.close = true;
    cases.push_back({"closed", f, 10000, kTransSocketError});
  }
  {
    Fault f;
    f.route = "downloadRequest";
    f.status = 500;
    f.errorForm = "description";
    f.errorCode = "INTERNAL_ERROR";
    f.errorText = "broken";
    cases.push_back({"500", f, 10000, kTransResultError});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->SetFault(c.fault));
    auto calls = Download(mgr, "kim:/Docs/b.bin", c.total, 0, dir / "f.bin");
    // Only the longer answer produces a call ahead of the failure; in the other cases the failure
    // is the single callback.
    ASSERT_EQ(calls.size(), c.code == kTransSizeMismatch && std::string(c.name) == "longer answer" ? 2u : 1u);
    EXPECT_EQ(calls.back().code, c.code);
    EXPECT_EQ(calls.back().status, kDownloadStatusFailed);
    EXPECT_FALSE(calls.back().hasData);
  }
  ASSERT_TRUE(server->ClearFaults());
  // A file gone from the server: not found (2).
  seed["items"]["gone"] = "no-such-key";
  auto gone = Download(mgr, "gone", 10000, 0, dir / "g.bin");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].code, kTransFileNotFound);
  // Cancel asked for by the first chunk's call: the chunk that downloaded
  // while it ran is not passed on, no third is asked for, and the failure
  // reports the end of the first chunk.
  ASSERT_TRUE(server->ResetStats());
  auto calls = Download(mgr, "kim:/Docs/b.bin", 10000, 0, dir / "c.bin", true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].hasData);
  // A cancel is reported with code 0, so the end of a download has to be judged by its status, not
  // by the code.
  EXPECT_EQ(calls[1].code, 0);
  EXPECT_EQ(calls[1].status, kDownloadStatusFailed);
  EXPECT_EQ(calls[1].offset, 4096);
  EXPECT_EQ(calls[1].position, 4096);
  // Whether the second range was already asked for when the cancel came depends on timing, so one
  // or two requests are both right, but never three.
  EXPECT_LE(server->Stats()["downloadRequest"].requests, 2);
  std::filesystem::remove_all(dir);
}

// ---- parts and releases ----

class Parts : public SockMgrTest {
 protected:
  // Builds the state of a one-part upload: a real init exchange supplies the parallel key, and the
  // part holds ten bytes, the same as the file size. The state and the fixture share the buffer.
  ParallelFileInfo Begin(CSockMgr& mgr, const std::u16string& name) {
    ParallelFileInfo s;
    s.parentKey = Key("kim:/Docs");
    s.localPath = u"C:\\Users\\kim\\" + name;
    s.fileName = name;
    s.fileSize = 10;
    s.partSize = kPartSize;
    stPARALLEL_INIT_RESULT init;
    stWEBDAV_ERROR_INFO err;
    CWebDAVController c;
    // A fatal assertion cannot be used in a function that returns a value, so a failed init is
    // recorded and the set-up goes on.
    EXPECT_EQ(c.RequestParallelInit(&s, &init, &err, 20000), 0);
    s.parallelKey = init.parallelKey;
    s.source = mgr.GetUploadSource(s.localPath);
    // Each state gets its own slot, so an error left by one case does not stop the part of the
    // next.
    s.errorSlot = std::make_shared<std::atomic<int32_t>>(0);
    // Acquire runs before the old buffer is let go by the assignment, so the pool must be able to
    // spare two for a moment.
    buffer = mgr.PartBuffers().Acquire();
    buffer->partNo = 1;
    buffer->dataLength = 10;
    std::memcpy(buffer->data, "0123456789", 10);
    s.partBuffer = buffer;
    return s;
  }
  int PartRequests() {
    int n = 0;
    for (auto& r : Seen()) n += r.route == "parallelUploadRequest";
    return n;
  }
  std::shared_ptr<PartBufferPool::Buffer> buffer;
};

TEST_F(Parts, RetryOnceThenGiveUp) {
  CSockMgr mgr(nullptr, 0);
  ASSERT_EQ(mgr.Initialize(&login, 0, nullptr), 1);
  struct Case {
    const char* name;
    int failures;
    int requests;
    bool slotSet;
  };
  for (const Case& c : {Case{"first fails, retry succeeds", 1, 2, false}, Case{"both fail", 2, 2, true},
                        Case{"first succeeds", 0, 1, false}}) {
    SCOPED_TRACE(c.name);
    auto state = Begin(mgr, Utf8ToWide(std::string(c.name)) + u".bin");
    ASSERT_TRUE(server->ClearFaults());
    if (c.failures) {
      Fault f;
      f.route = "parallelUploadRequest";
      f.status = 500;
      // The fault lasts for as many exchanges as the case wants to fail: with 1 the retry gets
      // through, with 2 the retry is refused as well and the error slot is set.
      f.count = c.failures;
      ASSERT_TRUE(server->SetFault(f));
    }
    auto counter = mgr.RegisterWaitCounter();
    counter->store(7);
    ASSERT_TRUE(server->ClearRequests());
    mgr.UploadPart(state, 0);
    EXPECT_EQ(PartRequests(), c.requests);
    EXPECT_EQ(state.errorSlot->load() != 0, c.slotSet);
    // A part that got through refills the wait counters to kWaitBudget; one that failed twice
    // leaves them alone, so the 7 stored above remains.
    EXPECT_EQ(counter->load(), c.slotSet ? 7 : kWaitBudget);
    mgr.UnregisterWaitCounter(counter);
  }
  ASSERT_TRUE(server->ClearFaults());
  // Stop flag, closing flag or a set error slot: no request, counters refilled.
  for (int why = 0; why < 3; ++why) {
    SCOPED_TRACE(why);
    auto state = Begin(mgr, u"stop" + Utf8ToWide(std::to_string(why)) + u".bin");
    // Every round uses its own file name and so its own source token, which keeps this stop flag
    // from reaching the later rounds.
    if (why == 0) state.source->cancel = 1;
    if (why == 1) mgr.CancelAll();
    if (why == 2) state.errorSlot->store(24);
    auto counter = mgr.RegisterWaitCounter();
    counter->store(7);
    ASSERT_TRUE(server->ClearRequests());
    mgr.UploadPart(state, 0);
    EXPECT_EQ(PartRequests(), 0);
    // Skipping a part refills the counters although nothing was sent, unlike the part above that
    // failed twice.
    EXPECT_EQ(counter->load(), kWaitBudget);
    mgr.UnregisterWaitCounter(counter);
  }
  buffer.reset();  // part buffers go back before their manager
  mgr.CloseWebdav();
}

TEST_F(Parts, ReleaseDropsTheAddressEvenWhenTheResetFails) {
  CSockMgr mgr(nullptr, 0);
  auto state = Begin(mgr, u"released.bin");
  CSyncLogInfo db;
  std::string host, path;
  // The init exchange in Begin has stored the upload address under the local path. A return of 1
  // means that it was found, and host and path are filled for the release.
  ASSERT_EQ(db.GetUploadURLinfo(WideToUtf8(state.localPath), host, path), 1);
  Fault f;
  f.route = "parallelRestRequest";
  f.status = 500;
  ASSERT_TRUE(server->SetFault(f));
  ASSERT_TRUE(server->ClearRequests());
  mgr.ReleaseParallelUpload(state.localPath, host, path);
  // The reset is sent once and not repeated after the 500.
  ASSERT_EQ(Served(), std::vector<std::string>{"parallelRestRequest"});
  // The stored address must go even though the server refused the reset, or a later lookup for
  // this path would find the address of an upload already given up.
  EXPECT_NE(db.GetUploadURLinfo(WideToUtf8(state.localPath), host, path), 1);
  // The fixture outlives the manager, so its reference must be dropped by hand; `state` holds the
  // other one and is destroyed before `mgr`.
  buffer.reset();
}

}  // namespace
