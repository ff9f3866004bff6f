// The socket session and exchanges of the older command API against the
// drive service stand-in.
#include "legacy_fixture.h"

#include <chrono>
#include <thread>

#include "LegacyRecords.h"
#include "SocketWrapper.h"
#include "plat/sysinfo.h"

namespace legacytest {
namespace {

class LegacySocket : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    wrapper = std::make_unique<SocketWrapper>();
    wrapper->SetController(&controller);
    ASSERT_EQ(wrapper->InitSocket(1), 1);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the wrapper goes while the base fixture and the
    // controller it points to still exist.
    wrapper.reset();
    LegacyTest::TearDown();
  }
  // Matches a part of the path, without the query. The leading slash in the argument matters:
  // "/file/upload.api" does not match "/file/checkupload.api", so checks and uploads can be
  // counted apart. A retry counts as a request of its own.
  size_t Count(const std::string& pathPart) {
    size_t n = 0;
    for (auto& r : Seen())
      if (r.path.find(pathPart) != std::string::npos) ++n;
    return n;
  }
  // A parallel-upload check of a 1000-byte file in two parts into /Docs.
  stPARALLEL_CHECK_PARAM ParallelCheck(const std::u16string& name) {
    stPARALLEL_CHECK_PARAM cp;
    cp.fileSize = 1000;
    cp.concurrency = 2;
    cp.modifiedTime = plat::NowFileTime();
    cp.parentKey = WKey("kim:/Docs");
    cp.writeMode = u"none";
    cp.name = name;
    return cp;
  }
  // Returns a copy made under the controller's lock, so the caller can compare it without holding
  // the lock.
  std::vector<int32_t> Callbacks() {
    std::lock_guard<std::mutex> g(controller.lock);
    return controller.callbacks;
  }
  // Declared before the wrapper and therefore destroyed after it, since the wrapper keeps a
  // pointer to it.
  TestController controller;
  std::unique_ptr<SocketWrapper> wrapper;
};

TEST_F(LegacySocket, SessionIsMadeOnce) {
  // Here 1 means that the call made the session and 0 that there already was one, unlike the Run
  // calls, where 0 is success. SetUp has already received the 1.
  EXPECT_EQ(wrapper->InitSocket(1), 0);
  EXPECT_TRUE(wrapper->HasSession());
  EXPECT_EQ(wrapper->ConnectServer(Utf8ToWide(std::string(kStorageHost)), 1, 0), 1);
  EXPECT_EQ(wrapper->ConnectServer(Utf8ToWide(std::string(kStorageHost)), 1, 0), 0);  // already connected
  EXPECT_TRUE(wrapper->IsConnected());
}

TEST_F(LegacySocket, FolderMadeOverTheSocketIsSeenByTheRestSide) {
  stCREATE_FOLDER_PARAM p{3, u"", WKey("kim:/Docs"), u"New Folder"};
  stCREATE_FOLDER_RESULT r;
  stWEBDAV_ERROR_INFO st;
  ASSERT_EQ(wrapper->RunCreateFolder(&p, &r.header, &st, 20000), 0);
  EXPECT_EQ(r.header.code, 0);
  EXPECT_EQ(st.status, 200);
  auto key = server->KeyOf("kim", "/Docs/New Folder");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(r.resourceKey), *key);
  auto req = Last();
  EXPECT_EQ(req.path, "/rl/11/file/mkdir.api");
  EXPECT_EQ(req.query, "resourceKey=" + Key("kim:/Docs") + "&resourceName=New%20Folder");
  EXPECT_EQ(req.Header("Pnotify"), "N");
  EXPECT_EQ(req.host, kStorageHost);
  EXPECT_EQ(controller.GetLastRequestType(), 12);
}

TEST_F(LegacySocket, DeleteAndMoveWriteTheirHeaders) {
  stMOVE_PARAM mv;
  mv.resourceKey = WKey("kim:/Docs/a.txt");
  mv.parentKey = WKey("kim:/Other");
  mv.name = u"moved.txt";
  const char16_t target[] = u"Other/moved.txt";
  // std::end of the array lies behind its terminating null, so the copy moves 16 units for the 15
  // characters and leaves targetPath terminated.
  std::copy(std::begin(target), std::end(target), mv.targetPath);
  stRESULT_HEADER r;
  ASSERT_EQ(wrapper->RunMove(&mv, &r, nullptr, 20000), 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Other/moved.txt"));
  // The header gets a leading slash that targetPath does not have. Overwrite is F with the
  // parameter left at its defaults.
  EXPECT_EQ(Last().Header("Destination"), "/Other/moved.txt");
  EXPECT_EQ(Last().Header("Overwrite"), "F");

  stMOVE_PARAM del;
  // This delete names its target by parent key and name instead of by resource key. The kind 2
  // goes out as "waste" and the notify mode 3 as "all", and the dot of the name is escaped as %2E.
  del.parentKey = WKey("kim:/Other");
  del.name = u"moved.txt";
  del.deleteKind = 2;
  del.notifyMode = 3;
  ASSERT_EQ(wrapper->RunDelete(&del, &r, nullptr, 20000), 0);
  auto req = Last();
  EXPECT_EQ(req.query, "toParentKey=" + Key("kim:/Other") + "&resourceName=moved%2Etxt&deleteType=waste&notify=all"
                       "&forceDelete=false");
  EXPECT_EQ(req.Header("delete-type"), "waste");
  EXPECT_EQ(req.Header("Pnotify"), "N");
  EXPECT_FALSE(server->KeyOf("kim", "/Other/moved.txt"));
}

TEST_F(LegacySocket, FileSizeSumsTheKeysOfTheBody) {
  // Several keys travel in one string joined by "@@"; the request body repeats resourceKey once
  // for each of them.
  stFILE_SIZE_PARAM p{WKey("kim:/Docs/a.txt") + u"@@" + WKey("kim:/Docs/Sub"), u""};
  stFILE_SIZE_RESULT r;
  ASSERT_EQ(wrapper->RunGetFileSize(&p, &r.header, nullptr, 20000), 0);
  EXPECT_EQ(r.totalSize, 12);  // 11 + 1
  EXPECT_EQ(Last().bodyHead, "resourceKey=" + Key("kim:/Docs/a.txt") + "&resourceKey=" + Key("kim:/Docs/Sub"));
  // Without a key there is nothing to ask for, and the call fails with -1.
  stFILE_SIZE_PARAM empty{u"", u""};
  EXPECT_EQ(wrapper->RunGetFileSize(&empty, &r.header, nullptr, 20000), -1);
}

// Fills in what stays the same for all pieces of a file. fileSize is the size of the whole file,
// not of a piece; the caller adds offset, partData, partLength and the two flags for each call.
// partData is only a pointer into the caller's data, which therefore has to outlive the calls.
stMOVE_PARAM UploadParam(const std::u16string& parent, const std::u16string& name, const std::string& data) {
  stMOVE_PARAM p;
  p.parentKey = parent;
  p.name = name;
  p.fileSize = static_cast<int64_t>(data.size());
  p.modifiedTime = plat::NowFileTime();
  return p;
}

TEST_F(LegacySocket, UploadInOnePieceAndStreamed) {
  std::string data = "0123456789abcdef";
  stMOVE_PARAM one = UploadParam(WKey("kim:/Docs"), u"one.bin", data);
  one.requestHead = 1;
  one.waitForReply = 1;
  one.partData = reinterpret_cast<const uint8_t*>(data.data());
  one.partLength = static_cast<int32_t>(data.size());
  stFILE_ACTION_RESULT r;
  ASSERT_EQ(wrapper->RunUpload(&one, &r.header, nullptr), 0);
  EXPECT_EQ(r.header.code, 0);
  auto key = server->KeyOf("kim", "/Docs/one.bin");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(r.fileId), *key);
  EXPECT_EQ(J(*server->Item(*key))["size"].asInt64(), 16);
  // The call that carries the request head first asks the server whether the upload may go ahead,
  // and only then sends the PUT.
  EXPECT_EQ(Count("/file/checkupload.api"), 1u);
  EXPECT_NE(r.requestHead.find("PUT /rl/11/file/upload.api?"), std::string::npos);

  // Three pieces: head and first piece, data only, last piece waits.
  stMOVE_PARAM s = UploadParam(WKey("kim:/Docs"), u"three.bin", data);
  stFILE_ACTION_RESULT sr;
  s.requestHead = 1;
  s.partData = reinterpret_cast<const uint8_t*>(data.data());
  s.partLength = 5;
  ASSERT_EQ(wrapper->RunUpload(&s, &sr.header, nullptr), 0);
  // Later pieces send bytes only. They belong to the PUT begun by the first call, whose head is
  // handed back in through storedRequestHead.
  s.requestHead = 0;
  s.storedRequestHead = sr.requestHead;
  // The offset counts from the start of the file, while partData moves on by the length of the
  // piece before: 0 + 5 = 5, then 5 + 6 = 11, and the last 5 bytes end at 16.
  s.offset = 5;
  s.partData += 5;
  s.partLength = 6;
  ASSERT_EQ(wrapper->RunUpload(&s, &sr.header, nullptr), 0);
  s.offset = 11;
  s.partData += 6;
  s.partLength = 5;
  // The server can answer only once it has the 16 bytes, so just the last piece waits, and its
  // result brings the file's key.
  s.waitForReply = 1;
  ASSERT_EQ(wrapper->RunUpload(&s, &sr.header, nullptr), 0);
  auto k3 = server->KeyOf("kim", "/Docs/three.bin");
  ASSERT_TRUE(k3);
  EXPECT_EQ(WideToUtf8(sr.fileId), *k3);
  EXPECT_EQ(J(*server->Item(*k3))["size"].asInt64(), 16);

  // The file exists now: the check answers 1058 and nothing is uploaded.
  ASSERT_TRUE(server->ClearRequests());
  stMOVE_PARAM again = UploadParam(WKey("kim:/Docs"), u"one.bin", data);
  again.requestHead = 1;
  again.waitForReply = 1;
  again.partData = one.partData;
  again.partLength = 16;
  stFILE_ACTION_RESULT ar;
  // The exchange succeeded, so the return value is 0. The refusal shows only in the header code,
  // and fileId names the file that is already there.
  EXPECT_EQ(wrapper->RunUpload(&again, &ar.header, nullptr), 0);
  EXPECT_EQ(ar.header.code, 1058);
  EXPECT_EQ(WideToUtf8(ar.fileId), *key);
  EXPECT_EQ(Count("/file/upload.api"), 0u);
}

TEST_F(LegacySocket, DataOnlyCallOnADroppedConnectionSendsNothing) {
  std::string data = "abc";
  stMOVE_PARAM p = UploadParam(WKey("kim:/Docs"), u"x.bin", data);
  p.offset = 1;
  // Without a head the bytes only make sense on the connection where the PUT was begun. No such
  // connection is open here, so the call answers -995 instead of sending a body that belongs to no
  // request.
  p.requestHead = 0;
  p.partData = reinterpret_cast<const uint8_t*>(data.data());
  p.partLength = 3;
  stFILE_ACTION_RESULT r;
  EXPECT_EQ(wrapper->RunUpload(&p, &r.header, nullptr), -995);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(LegacySocket, TimeoutsAndRetries) {
  // A delete that times out is not retried.
  Fault slow;
  slow.path = "/file/delete.api";
  slow.delayMs = 400;
  ASSERT_TRUE(server->SetFault(slow));
  stMOVE_PARAM del;
  del.resourceKey = WKey("kim:/Docs/b.bin");
  stRESULT_HEADER r;
  auto t0 = std::chrono::steady_clock::now();
  // The answer is held back for 400 ms and the wait lasts 60 ms, so the call ends with -996, the
  // code for a timeout.
  EXPECT_EQ(wrapper->RunDelete(&del, &r, nullptr, 60), -996);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  // Waits past the server's delay before counting, so that a second attempt would have had time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(Count("/file/delete.api"), 1u);

  // An upload check whose connection closes is tried 5 times in all.
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->ClearRequests());
  Fault closed;
  closed.path = "/file/checkupload.api";
  closed.close = true;
  ASSERT_TRUE(server->SetFault(closed));
  std::string data = "zz";
  stMOVE_PARAM up = UploadParam(WKey("kim:/Docs"), u"z.bin", data);
  up.requestHead = 1;
  up.waitForReply = 1;
  up.partData = reinterpret_cast<const uint8_t*>(data.data());
  up.partLength = 2;
  stFILE_ACTION_RESULT ur;
  // A closed connection ends in -995, not in the -996 of a timeout. As the check never got an
  // answer, no upload follows.
  EXPECT_EQ(wrapper->RunUpload(&up, &ur.header, nullptr), -995);
  EXPECT_EQ(Count("/file/checkupload.api"), 5u);
  EXPECT_EQ(Count("/file/upload.api"), 0u);
}

TEST_F(LegacySocket, AReplyDeliveredWhileIdleDoesNotWakeTheNextExchange) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  // Plays the part of the socket and delivers a complete answer that nobody asked for. If it were
  // kept, or left the wait signalled, the next command would take this "{}" for its own answer and
  // come back without a resource key.
  wrapper->OnReceive(stray.data(), static_cast<int32_t>(stray.size()));  // no exchange waits
  stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"After"};
  stCREATE_FOLDER_RESULT r;
  ASSERT_EQ(wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000), 0);
  EXPECT_EQ(r.header.code, 0);
  EXPECT_FALSE(r.resourceKey.empty());
}

TEST_F(LegacySocket, UploadWaitEndsOnCancel) {
  Fault slow;
  slow.path = "/file/upload.api";
  slow.delayMs = 3000;
  ASSERT_TRUE(server->SetFault(slow));
  std::string data = "cancel me";
  stMOVE_PARAM p = UploadParam(WKey("kim:/Docs"), u"c.bin", data);
  p.requestHead = 1;
  p.waitForReply = 1;
  p.partData = reinterpret_cast<const uint8_t*>(data.data());
  p.partLength = static_cast<int32_t>(data.size());
  stFILE_ACTION_RESULT r;
  // RunUpload takes no timeout argument, so the cancel from this second thread has to end the
  // wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wrapper->CancelWait();
  });
  auto t0 = std::chrono::steady_clock::now();
  // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that was not joined,
  // which ends the process.
  EXPECT_EQ(wrapper->RunUpload(&p, &r.header, nullptr), -995);
  // The server answers after 3000 ms and the cancel comes at 300 ms. A limit of 2500 ms proves
  // that the wait did not last until the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  canceller.join();
}

TEST_F(LegacySocket, SessionEndCodesByHostGroup) {
  Fault ended;
  ended.path = "/file/delete.api";
  ended.body = R"({"code":"2001","message":"api session closed"})";
  ended.replaceBody = true;
  // The fault is used up by one request, so the second delete meets only the fault set for it.
  ended.count = 1;
  ASSERT_TRUE(server->SetFault(ended));
  stMOVE_PARAM del;
  del.resourceKey = WKey("kim:/Docs/b.bin");
  stRESULT_HEADER r;
  EXPECT_EQ(wrapper->RunDelete(&del, &r, nullptr, 20000), 0);  // answered; the server's code is in the record
  EXPECT_EQ(r.code, 2001);
  EXPECT_TRUE(Callbacks().empty());  // 2001 ends API-group sessions only
  Fault ended2 = ended;
  ended2.body = R"({"code":"2002","message":"storage session closed"})";
  ASSERT_TRUE(server->SetFault(ended2));
  EXPECT_EQ(wrapper->RunDelete(&del, &r, nullptr, 20000), 0);
  // The delete goes to the storage host, so 2002 does concern its session and reaches the
  // controller, once. The call itself still returns 0, because the server answered.
  EXPECT_EQ(Callbacks(), (std::vector<int32_t>{2002}));
  int32_t kind, status, code;
  controller.GetLastErrorCodes(kind, status, code);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(code, 2002);
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST_F(LegacySocket, NotifyKickOutPushedBeforeAnAnswer) {
  auto queued = server->Call("POST", "/__legacy/notify?userId=kim&path=%2FKickOut.halvo",
                             {"X-Control-Token: " + server->ControlToken()});
  ASSERT_EQ(queued.status, 200) << queued.body;
  stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"Noticed"};
  stCREATE_FOLDER_RESULT r;
  // Queueing alone changes nothing on the client. The notice is read only with the next exchange,
  // where it comes ahead of the answer.
  EXPECT_FALSE(wrapper->WasKickedOut());
  ASSERT_EQ(wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000), 0);
  EXPECT_EQ(r.header.code, 0);  // the answer behind the notice is still the exchange's
  EXPECT_FALSE(r.resourceKey.empty());
  EXPECT_TRUE(wrapper->WasKickedOut());

  auto other = server->Call("POST", "/__legacy/notify?userId=kim&path=/a%20b",
                            {"X-Control-Token: " + server->ControlToken()});
  ASSERT_EQ(other.status, 200);
  stCREATE_FOLDER_PARAM p2{0, u"", WKey("kim:/Docs"), u"Noticed2"};
  ASSERT_EQ(wrapper->RunCreateFolder(&p2, &r.header, nullptr, 20000), 0);
  // The path is kept in decoded form, with the %20 as a space.
  EXPECT_EQ(wrapper->LastNoticePath(), u"/a b");
  // Without the control token the server refuses to queue a notice.
  EXPECT_EQ(server->Call("POST", "/__legacy/notify?userId=kim&path=x").status, 403);
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST_F(LegacySocket, ARetriedCommandSendsOneHeaderBlock) {
  // The first attempt's connection closes; the retry is one well-formed
  // request, its header lines once, with nothing pipelined behind it.
  Fault closed;
  closed.path = "parallel-checkupload";
  closed.close = true;
  // Only the first attempt is hit, so the command succeeds on its second request.
  closed.count = 1;
  ASSERT_TRUE(server->SetFault(closed));
  stPARALLEL_CHECK_PARAM cp = ParallelCheck(u"retried.bin");
  stPARALLEL_CHECK_RESULT check;
  ASSERT_EQ(wrapper->RunCheckParallelUpload(&cp, &check.header, nullptr, 20000), 0);
  EXPECT_EQ(check.header.code, 0);
  int32_t length = 0;
  // The wrapper still holds the text of the last request, here the retry. It is copied by its
  // length, not up to a null.
  const char* text = wrapper->Protocol()->GetRequestBuffer(&length);
  std::string request(text, static_cast<size_t>(length));
  size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The first and the last place being the same means that the line is not repeated. They would
  // also be equal if it were absent, which is why the loop below counts exactly one in each
  // request the server saw.
  EXPECT_EQ(request.find("trans-key:"), request.rfind("trans-key:")) << request;
  EXPECT_EQ(request.find("trans-key:", end), std::string::npos) << "nothing after the header block but the body";
  auto seen = Seen();
  ASSERT_EQ(Count("parallel-checkupload"), 2u);
  for (auto& r : seen) {
    int keys = 0;
    for (auto& [n, v] : r.headers) keys += n == "trans-key";
    EXPECT_EQ(keys, 1) << r.path;
  }
  // The kept connection serves the next command: no stray request closed it.
  stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"After Retry"};
  stCREATE_FOLDER_RESULT r;
  ASSERT_EQ(wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000), 0);
  auto after = Seen();
  ASSERT_GE(after.size(), 3u);
  // The same peer for the last two requests means that the retry and the new command shared one
  // connection.
  EXPECT_EQ(after[after.size() - 1].peer, after[after.size() - 2].peer);
}

TEST_F(LegacySocket, ReleasingTheSessionFromAnotherThreadEndsTheExchange) {
  // Wherever the release lands (before the exchange took the session, during
  // the send, in the wait), the exchange ends at once and uses nothing that
  // was freed; one that took the session before the release fails.
  Fault slow;
  slow.path = "/file/mkdir.api";
  slow.delayMs = 120;
  ASSERT_TRUE(server->SetFault(slow));
  int failed = 0;
  // The release comes 0 to 9.5 ms after the thread starts, in steps of 0.5 ms, while the answer
  // takes 120 ms. The rounds thus spread over the start, the send and the early wait.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own folder name, so a round that succeeds does not make a later one fail
    // on an existing folder.
    stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"Released " + Utf8ToWide(std::to_string(round))};
    stCREATE_FOLDER_RESULT r;
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
      wrapper->ReleaseSession();
    });
    auto t0 = std::chrono::steady_clock::now();
    // Adds 1 for a failed exchange. Success is allowed too: a release that lands before the
    // exchange took its session harms nothing.
    failed += wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000) != 0;
    // Far below the 20000 ms timeout, so an exchange that missed the release and sat out its wait
    // would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    releaser.join();
  }
  EXPECT_GT(failed, 0) << "no release reached a running exchange";
  ASSERT_TRUE(server->ClearFaults());
  stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"After Release"};
  stCREATE_FOLDER_RESULT r;
  EXPECT_EQ(wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000), 0) << "the session is made again";
}

TEST_F(LegacySocket, AnAnswerBeyondTheBoundAnswers994) {
  Fault huge;
  huge.path = "/file/mkdir.api";
  huge.noContentLength = true;
  // The server's own length line is left out and this one takes its place, so the client is told
  // of 100,000,000 bytes. The announced length alone makes it give up with -994.
  huge.rawHeaderLines = {"Content-Length: 100000000"};
  ASSERT_TRUE(server->SetFault(huge));
  stCREATE_FOLDER_PARAM p{0, u"", WKey("kim:/Docs"), u"Huge"};
  stCREATE_FOLDER_RESULT r;
  EXPECT_EQ(wrapper->RunCreateFolder(&p, &r.header, nullptr, 20000), -994);
  // The connection is dropped with the refused answer, so that nothing left of it can be read as
  // the answer to the next command, which connects again by itself.
  EXPECT_FALSE(wrapper->IsConnected());
  ASSERT_TRUE(server->ClearFaults());
  stCREATE_FOLDER_PARAM q{0, u"", WKey("kim:/Docs"), u"Normal"};
  EXPECT_EQ(wrapper->RunCreateFolder(&q, &r.header, nullptr, 20000), 0);
}

TEST_F(LegacySocket, ParallelUploadCheckPartsAndRelease) {
  std::string data(1000, 'p');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  stPARALLEL_CHECK_PARAM cp = ParallelCheck(u"par.bin");
  stPARALLEL_CHECK_RESULT check;
  ASSERT_EQ(wrapper->RunCheckParallelUpload(&cp, &check.header, nullptr, 20000), 0);
  ASSERT_EQ(check.parts.size(), 2u);
  EXPECT_EQ(Last().QueryValue("concurrency").value_or(""), "2");
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");

  // Lives outside the loop because the resource key is read from the reply to the last part, when
  // the file is complete.
  stDO_PARALLEL_RESULT last;
  for (const auto& part : check.parts) {
    stPARALLEL_PART_PARAM pp;
    // Each part is a whole request of its own, with head, data and reply, unlike the pieces of a
    // plain upload that share one PUT.
    pp.requestHead = 1;
    pp.waitForReply = 1;
    pp.partData = reinterpret_cast<const uint8_t*>(data.data() + part.startOffset);
    pp.partLength = static_cast<int32_t>(part.sizeToWrite);
    pp.partIndex = part.instanceId;
    pp.fileSize = 1000;
    pp.partSize = part.sizeToWrite;
    pp.partOffset = part.startOffset;
    pp.modifiedTime = cp.modifiedTime;
    pp.parentKey = cp.parentKey;
    pp.name = cp.name;
    pp.parallelKey = check.parallelKey;
    pp.serverAddress = check.serverAddress;
    ASSERT_EQ(wrapper->RunDoParallelUpload(&pp, &last.header, nullptr, 20000), 0);
    EXPECT_EQ(last.header.code, 0);
    // The length sent is that of the part; the 1000 bytes of the file go in fileSize.
    EXPECT_EQ(Last().Header("Content-Length"), std::to_string(part.sizeToWrite));
    EXPECT_FALSE(last.requestHead.empty());
  }
  auto key = server->KeyOf("kim", "/Docs/par.bin");
  ASSERT_TRUE(key);
  EXPECT_EQ(WideToUtf8(last.resourceKey), *key);
  EXPECT_EQ(J(*server->Item(*key))["size"].asInt64(), 1000);

  // The release needs the key and the server address that the check handed out.
  stPARALLEL_RELEASE_PARAM rp{check.parallelKey, u"", check.serverAddress};
  stRESULT_HEADER rel;
  EXPECT_EQ(wrapper->RunParallelUploadRelease(&rp, &rel, nullptr, 20000), 0);
  EXPECT_EQ(Last().path, "/rl/11/file/parallel-release.api");
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST_F(LegacySocket, FileSizeMakesThreeAttemptsAgainstASilentServer) {
  Fault slow;
  slow.path = "/file/getFileSize";
  slow.delayMs = 300;
  ASSERT_TRUE(server->SetFault(slow));
  stFILE_SIZE_PARAM p{WKey("kim:/Docs/a.txt"), u""};
  stFILE_SIZE_RESULT r;
  // Each attempt waits 30 ms and the server stays silent for 300 ms, so the three attempts all
  // time out. The delete above, by contrast, is sent only once.
  EXPECT_EQ(wrapper->RunGetFileSize(&p, &r.header, nullptr, 30), -996);
  // Lets the delayed requests run out before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(Count("/file/getFileSize"), 3u);
}

}  // namespace
}  // namespace legacytest
