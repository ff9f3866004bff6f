// The main program's questions and sync folder changes over the real sync
// pipe into the application object (answers on the server's thread, the
// rest on the test's thread), and the driver's handling of a new sync
// setting over the engine double and the machine root's folders.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "AgentRequest.h"
#include "ClientIdentity.h"
#include "FieldText.h"
#include "HVOSync.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/collector.h"
#include "plat/file.h"
#include "plat/pipe.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

constexpr char16_t kUser[] = u"kim";

// The body of a new sync setting as the main program sends it.
std::vector<uint8_t> SettingBody(std::u16string_view root, uint8_t wholeFolder, std::u16string_view items) {
  // The zero fill ends rootPath behind the copied text, so root must be shorter than the field.
  std::vector<uint8_t> body(sizeof(PIPE_BODY_SYNC_SETTING), 0);
  body[0] = 1;
  std::memcpy(body.data() + offsetof(PIPE_BODY_SYNC_SETTING, rootPath), root.data(), root.size() * 2);
  body[offsetof(PIPE_BODY_SYNC_SETTING, wholeRootFlag)] = wholeFolder;
  if (!items.empty()) {
    const size_t at = body.size();
    // The item text follows the fixed head with a terminator of its own: "/A|k1:/B|k2" is 11
    // units, so the body grows by (11 + 1) * 2 = 24 bytes. Without items the body ends exactly at
    // the head.
    body.resize(at + (items.size() + 1) * 2, 0);
    std::memcpy(body.data() + at, items.data(), items.size() * 2);
  }
  return body;
}

// Runs the application object on the test's thread, which plays the program's main thread:
// requests posted to it stand still until Loop takes messages, while the pipe server answers
// questions on a thread of its own. The tests use that split to tell which thread did the work.
class AgentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    InstallMachine();
    ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
    app = std::make_unique<CHVOSync>(engine);
    app->InitModule();
    ASSERT_TRUE(app->InitSyncApplication());
    ASSERT_TRUE(main.WaitForCopyData(kCopyDataStarted, 1, 30000));
    // Taken once start-up is through, so later checks compare with this baseline instead of
    // assuming zero.
    copiesBefore = LiveRequestCopies();
  }
  void TearDown() override {
    if (app) app->Shutdown();
    // Read while the application still exists; it decides whether the loop below waits for a quit
    // message after main.Quit().
    const bool watching = app && app->MainThreadId() != 0;
    app.reset();
    main.Quit();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // When the application was watching, the loop runs until the quit message has been taken, or
    // for 30 seconds; left in the queue, it would meet whatever runs next on this thread.
    // Otherwise `quit` starts true and the loop is skipped.
    for (bool quit = !watching; !quit && std::chrono::steady_clock::now() < end;) {
      plat::win::Message m;
      while (plat::win::PeekMessage(&m, 0, 0, 0, true)) quit = quit || m.message == plat::win::kWmQuit;
      if (!quit) plat::win::WaitMessage(5);
    }
    ResetLogManagerForTest();
  }
  // Changes a copy and sets it back whole, so answers given earlier in a test stay in force unless
  // `change` touches them.
  void Answer(const std::function<void(EngineAnswers&)>& change) {
    EngineAnswers a = engine.Answers();
    change(a);
    engine.SetAnswers(a);
  }
  // The main thread's loop until `done` holds.
  bool Loop(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      plat::win::Message m;
      // The queue is drained before `done` is asked, so Loop([] { return true; }) makes one pass
      // over what is waiting. A quit message is passed over and does not end the loop.
      while (plat::win::PeekMessage(&m, 0, 0, 0, true)) {
        if (m.message == plat::win::kWmQuit) continue;
        // True would mean the application consumed the message itself; the requests handled here
        // must go on to DispatchMessage.
        EXPECT_FALSE(app->PreTranslateMessage(m));
        plat::win::DispatchMessage(m);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      plat::win::WaitMessage(5);
    }
  }
  // Runs `client` on a thread of its own while this thread takes no
  // messages: only the server's thread can answer.
  static void FromAnotherThread(const std::function<void()>& client) {
    // The join lets a client capture the caller's locals by reference. A client that needed this
    // thread to take messages would wait in vain.
    std::thread t(client);
    t.join();
  }
  // A posted request sent from another thread, then handled here: its copy
  // is live until this thread takes the message, and freed once handled.
  bool SendAndHandle(const std::function<void()>& client) {
    FromAnotherThread(client);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // No messages are taken here, so the count has to rise by exactly one and stay there until
    // Loop runs. It is polled because the client's return alone does not prove that the copy
    // exists yet.
    while (LiveRequestCopies() != copiesBefore + 1) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Loop([&] { return LiveRequestCopies() == copiesBefore; });
  }
  // One raw frame; the answer's body (empty when there is none).
  static std::vector<uint8_t> RawExchange(uint32_t id, const std::vector<uint8_t>& body) {
    // Failures give an empty result too: no pipe, a failed write, or an answer shorter than the
    // 16-byte header. A caller has to check the size before it reads fields.
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!c) return {};
    // Header and body leave in one write: a 16-byte body makes a 32-byte message whose header says
    // 16.
    std::vector<uint8_t> m(16 + body.size());
    const PIPE_MSG_HEADER h{id, kAgentSenderSync, 0, static_cast<uint32_t>(body.size())};
    std::memcpy(m.data(), &h, 16);
    if (!body.empty()) std::memcpy(m.data() + 16, body.data(), body.size());
    if (!c->Write(m.data(), static_cast<uint32_t>(m.size()))) return {};
    // The answer is gathered in pieces of up to 4096 bytes until a read fails or brings nothing;
    // then the header is cut off.
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    uint32_t got = 0;
    while (c->Read(buf, sizeof buf, &got) && got > 0) all.insert(all.end(), buf, buf + got);
    if (all.size() < 16) return {};
    return std::vector<uint8_t>(all.begin() + 16, all.end());
  }

  // Declared before the application that is built over it, so it is destroyed later.
  EngineDouble engine;
  standin::MainStandin main;
  std::unique_ptr<CHVOSync> app;
  int64_t copiesBefore = 0;
};

TEST_F(AgentRequests, QuestionsAreAnsweredOnTheServersThread) {
  std::vector<uint8_t> setting = SettingBody(u"C:\\Users\\kim\\Drive", 0, u"/A|k1:/B|k2");
  Answer([&](EngineAnswers& a) {
    a.syncState = 5;
    a.fileLink = 1;
    a.malware = 1;
    a.hybridResult = 3;
    a.hybridRoot = u"C:\\Users\\kim\\Hybrid";
    a.lockAnswer = PIPE_RES_LOCK_INFO{4, 5, 6};
    a.settingBody = setting;
  });
  FromAnotherThread([&] {
    CHVOHybridAgentRequest request;
    // Starting from -1 shows that each value was really written, since 0 is an expected answer.
    int32_t state = -1, total = -1, done = -1;
    EXPECT_EQ(request.GetCurrentSyncState(&state, &total, &done), 0);
    EXPECT_EQ(state, 5);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(request.GetErrorlogCount(), 0);  // nobody logged in

    stSYNC_SETTING_INFO info;
    EXPECT_EQ(request.GetSyncSetting(&info), 0);
    EXPECT_TRUE(info.present);
    EXPECT_EQ(info.rootPath, u"C:\\Users\\kim\\Drive");
    // The item text is split at ':' and each entry at '|': "/A|k1:/B|k2" gives /A with k1 and /B
    // with k2.
    EXPECT_EQ(info.folders, (std::map<std::u16string, std::u16string>{{u"/A", u"k1"}, {u"/B", u"k2"}}));

    int32_t value = -1;
    EXPECT_EQ(request.SendRequestFileLinkInfo(u"C:\\Users\\kim\\Drive\\a.txt", &value), 0);
    EXPECT_EQ(value, 1);
    value = -1;
    EXPECT_EQ(request.SendReqeustMalwareInfo(u"C:\\Users\\kim\\Drive\\b.exe", &value), 0);
    EXPECT_EQ(value, 1);

    HYBRID_SYNC_INFO_DATA hybrid{};
    EXPECT_EQ(request.GetHybridSyncInfo(&hybrid), 0);
    EXPECT_EQ(hybrid.state, 3);
    EXPECT_EQ(FieldText(hybrid.rootPath), u"C:\\Users\\kim\\Hybrid");

    // The entry count 2 and the byte length 6 are separate arguments; the engine call checked
    // below carries the count.
    const uint8_t entries[6] = {1, 2, 3, 4, 5, 6};
    int32_t v1 = 0, v2 = 0, v3 = 0;
    EXPECT_EQ(request.SendRequestLockInfo(2, sizeof entries, entries, &v1, &v2, &v3), 0);
    EXPECT_EQ((std::vector<int32_t>{v1, v2, v3}), (std::vector<int32_t>{4, 5, 6}));

    // An item the engine does not know is told apart from one it does.
    FileAdvancedInfoWithParent attributes;
    EXPECT_EQ(request.SendReqeustAttributeInfo(u"C:\\Users\\kim\\Drive\\c.txt", &attributes), 7);
  });
  Answer([](EngineAnswers& a) {
    a.advancedResult = 1;
    a.settingBody.clear();
  });
  FromAnotherThread([&] {
    CHVOHybridAgentRequest request;
    FileAdvancedInfoWithParent attributes;
    EXPECT_EQ(request.SendReqeustAttributeInfo(u"C:\\Users\\kim\\Drive\\c.txt", &attributes), 0);
    EXPECT_EQ(attributes.item.kind, 77u);
    // No setting from the engine: an empty answer.
    stSYNC_SETTING_INFO info;
    EXPECT_NE(request.GetSyncSetting(&info), 0);
    EXPECT_FALSE(info.present);
  });
  // The calls are recorded with the path they got, so these lines also show that it arrived
  // unchanged. The attribute question was asked in both rounds, hence 2.
  EXPECT_EQ(engine.CountOf("HDHasFileLink C:\\Users\\kim\\Drive\\a.txt"), 1u);
  EXPECT_EQ(engine.CountOf("HDIsMailware C:\\Users\\kim\\Drive\\b.exe"), 1u);
  EXPECT_EQ(engine.CountOf("HDCheckLockInfo 2"), 1u);
  EXPECT_EQ(engine.CountOf("HDGetHvoFileAdvancedAttributes C:\\Users\\kim\\Drive\\c.txt"), 2u);
  // Questions are answered in place and must leave no posted request behind.
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
}

TEST_F(AgentRequests, FolderUncheckAnswersEachFolderSortedAndWithinItsRoom) {
  // The engine is asked with backslashes, while the results come back under the slash paths of the
  // request: the 2 given for \B is returned for /B.
  Answer([](EngineAnswers& a) { a.uploading = {{u"\\B", 2}, {u"\\A", 0}}; });
  FromAnotherThread([&] {
    CHVOSyncAgentRequest request;
    std::map<std::u16string, std::vector<std::u16string>> subItems{{u"/B", {u"/B/x", u"/B/y"}}};
    int32_t code = -1;
    std::map<std::u16string, int32_t> numbers;
    EXPECT_EQ(request.IsSyncFolderUnCheck({u"/B", u"/A"}, subItems, &code, &numbers), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(numbers, (std::map<std::u16string, int32_t>{{u"/A", 0}, {u"/B", 2}}));
  });
  // Items below a folder follow it in the same engine call; /A has none and is asked alone.
  EXPECT_EQ(engine.CountOf("IsSyncFolderHasUploading \\B \\B\\x \\B\\y"), 1u);
  EXPECT_EQ(engine.CountOf("IsSyncFolderHasUploading \\A"), 1u);

  // Items too short to carry their "|0" make an answer longer than the
  // request: whole entries that do not fit are left out, and it is logged.
  Answer([](EngineAnswers& a) { a.uploading = {{u"AB", 2}, {u"CD", 2}}; });
  // The frame is built by hand: 4 zero bytes, five UTF-16 units and a terminator, 4 + 10 + 2 = 16
  // bytes. The full answer "AB|2:CD|2" with its terminator would need 4 + 20 = 24, so the second
  // entry has to go.
  std::vector<uint8_t> body(4, 0);
  for (char16_t c : std::u16string(u"AB:CD")) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(0);
  }
  body.insert(body.end(), {0, 0});
  const std::vector<uint8_t> answer = RawExchange(PCMD_SYNC_FOLDER_UNCHECK, body);
  ASSERT_EQ(answer.size(), body.size());
  int32_t result;
  std::memcpy(&result, answer.data(), 4);
  EXPECT_EQ(result, 2);
  // The 12 bytes behind the result make 6 units: the four of "AB|2" and two zeros.
  std::u16string text((answer.size() - 4) / 2, 0);
  std::memcpy(text.data(), answer.data() + 4, text.size() * 2);
  // The explicit length keeps the two zeros in the comparison; without it the expected text would
  // end after "AB|2".
  EXPECT_EQ(text, std::u16string(u"AB|2\0\0", 6));
  EXPECT_NE(logtest::AllLogText(logtest::LogFolderOf(u"")).find(": Folder uncheck answer cut to its room|kept:1|of:2"),
            std::string::npos);
}

TEST_F(AgentRequests, ResyncRequestsRunOnTheMainThread) {
  Answer([](EngineAnswers& a) { a.hybridRoot = u"C:\\Users\\kim\\Hybrid"; });
  struct Case {
    const char16_t* first;
    const char16_t* second;
    size_t inits;       // InitSyncCtrl calls the request adds
    const char* manual; // the engine's manual resync, or none
  };
  // Two empty texts ask for a full start, seen as one more InitSyncCtrl. A second text names one
  // item: below the hybrid root that root is cut off, so C:\Users\kim\Hybrid\Docs\a.txt becomes
  // \Docs\a.txt, and elsewhere the path stays whole. A first text alone leads to neither call.
  const Case cases[] = {
      {u"", u"", 1, nullptr},
      {u"x", u"C:\\Users\\kim\\Hybrid\\Docs\\a.txt", 0, "ProcessManualResync \\Docs\\a.txt"},
      {u"", u"D:\\Other\\b.txt", 0, "ProcessManualResync D:\\Other\\b.txt"},
      {u"only the first", u"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.second));
    // Differences are checked because the engine's record runs on through the whole test, start-up
    // and earlier cases included.
    const size_t inits = engine.CountOf("InitSyncCtrl");
    const size_t manuals = engine.CountOf("ProcessManualResync");
    ASSERT_TRUE(SendAndHandle(
        [&] { EXPECT_EQ(CHVOSyncAgentRequest().SendSyncReq(c.first, c.second, PCMD_SYNC_MANUAL), 0); }));
    EXPECT_EQ(engine.CountOf("InitSyncCtrl"), inits + c.inits);
    EXPECT_EQ(engine.CountOf("ProcessManualResync"), manuals + (c.manual ? 1 : 0));
    if (c.manual) {
      // This count covers the whole test, which works because each expected path belongs to one
      // case.
      EXPECT_EQ(engine.CountOf(c.manual), 1u);
    }
  }
}

TEST_F(AgentRequests, SettingThatCannotBeAppliedIsTriedTwiceAndReported) {
  // A file where the folder's parent would be: the folder cannot be made.
  FILE* f = plat::OpenCFile(u"C:\\Blocked", u"wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  logtest::RecordingCollector collector;
  stSYNC_SETTING_INFO setting;
  setting.rootPath = u"C:\\Blocked\\Drive";
  setting.wholeRootFlag = 1;
  // The 0 speaks for the sending alone; that the setting could not be applied shows in the
  // collected messages.
  ASSERT_TRUE(SendAndHandle([&] { EXPECT_EQ(CHVOSyncAgentRequest().SetSyncSetting(setting), 0); }));
  plat::collector::Flush(10000);
  EXPECT_TRUE(collector.Has("Set sync setting failed ,strLocalFolder=C:\\Blocked\\Drive,will be 1 time retry"));
  EXPECT_TRUE(collector.Has("Set sync setting failed ,strLocalFolder=C:\\Blocked\\Drive,will be 2 time retry"));
  EXPECT_FALSE(collector.Has("will be 3 time retry"));
  // A folder that cannot be made must keep the new list from reaching the engine.
  EXPECT_EQ(engine.CountOf("SetAutoSyncList"), 0u);

  // While the engine has unlinked another user's placeholder root, a new
  // setting is dropped before it reaches the main thread.
  Answer([](EngineAnswers& a) { a.unlinkedAnotherUser = true; });
  // The first setting may have asked this already, so the wait below looks for one call more than
  // now.
  const size_t asked = engine.CountOf("IsUnLinkAnotherUserHybridFolder");
  FromAnotherThread([&] { EXPECT_EQ(CHVOSyncAgentRequest().SetSyncSetting(setting), 0); });
  ASSERT_TRUE(engine.WaitForCall("IsUnLinkAnotherUserHybridFolder", 30000, asked + 1));
  // The absence of a copy cannot be waited for; 50 ms after the engine was asked give a wrongly
  // made one time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
  // One pass handles a message that was posted after all, so that its failures would enter the
  // count below.
  ASSERT_TRUE(Loop([] { return true; }));
  plat::collector::Flush(10000);
  size_t failures = 0;
  for (const std::string& m : collector.Messages()) failures += m.find("Set sync setting failed") != std::string::npos;
  // Both belong to the two tries of the first setting; the dropped one adds none.
  EXPECT_EQ(failures, 2u);
}

TEST_F(AgentRequests, NoticesGetTheirLocalPathOrGoNoFurther) {
  Answer([](EngineAnswers& a) {
    a.localPaths = {{u"/Team/doc.txt", u"C:\\Users\\kim\\Drive\\Team\\doc.txt"},
                    {u"/Team/Sub", u"C:\\Users\\kim\\Drive\\Team\\Sub"}};
  });
  struct Case {
    const char16_t* action;
    const char16_t* lockPath;
    const char16_t* folderPath;
    const char* lookup;            // the engine call, or none
    const char16_t* localLock;     // the forwarded record's lock path
    const char16_t* localFolder;   // and folder path; null: nothing forwarded
  };
  // The action, compared without regard to case, picks the path to translate: lock and unlock look
  // up lockPath with 0, FOLDER_CHANGE looks up folderPath with 1, and the other path stays as
  // sent. /Gone.txt has no local path, so its notice ends there; auto_accept asks nothing and goes
  // on unchanged.
  const Case cases[] = {
      {u"FileLock", u"/Team/doc.txt", u"", "FindFolderPathLocalPath /Team/doc.txt 0",
       u"C:\\Users\\kim\\Drive\\Team\\doc.txt", u""},
      {u"fileunlock", u"/Team/doc.txt", u"/Team/Sub", "FindFolderPathLocalPath /Team/doc.txt 0",
       u"C:\\Users\\kim\\Drive\\Team\\doc.txt", u"/Team/Sub"},
      {u"FOLDER_CHANGE", u"/Team/doc.txt", u"/Team/Sub", "FindFolderPathLocalPath /Team/Sub 1", u"/Team/doc.txt",
       u"C:\\Users\\kim\\Drive\\Team\\Sub"},
      {u"filelock", u"/Gone.txt", u"", "FindFolderPathLocalPath /Gone.txt 0", nullptr, nullptr},
      {u"auto_accept", u"/Team/doc.txt", u"/Team/Sub", nullptr, u"/Team/doc.txt", u"/Team/Sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.action));
    auto notice = std::make_unique<PIPE_SYNC_NOTI_INFO>();
    // Zeroed whole because the digest compared below covers the full record, the unused ends of
    // its text fields included.
    std::memset(notice.get(), 0, sizeof *notice);
    notice->notiType = 3;
    CopyFieldText(notice->actionName, c.action);
    CopyFieldText(notice->lockPath, c.lockPath);
    CopyFieldText(notice->folderPath, c.folderPath);
    const size_t forwarded = main.CopyData(kCopyDataSyncNotice).size();
    // The first two cases make the same lookup, so the count is compared with its value before the
    // send.
    const size_t lookups = c.lookup ? engine.CountOf(c.lookup) : 0;
    ASSERT_TRUE(SendAndHandle([&] { EXPECT_EQ(CHVOSyncAgentRequest().SendNotiInfo(notice.get()), 0); }));
    if (c.lookup) {
      EXPECT_EQ(engine.CountOf(c.lookup), lookups + 1);
    }
    if (!c.localLock) continue;  // the count at the end shows nothing was sent
    auto expected = std::make_unique<PIPE_SYNC_NOTI_INFO>(*notice);
    // Cleared before the local text goes in, so that no rest of the old path can alter the digest.
    std::memset(expected->lockPath, 0, sizeof expected->lockPath);
    std::memset(expected->folderPath, 0, sizeof expected->folderPath);
    CopyFieldText(expected->lockPath, c.localLock);
    CopyFieldText(expected->folderPath, c.localFolder);
    ASSERT_TRUE(main.WaitForCopyData(kCopyDataSyncNotice, forwarded + 1, 30000));
    const auto got = main.CopyData(kCopyDataSyncNotice);
    EXPECT_EQ(got.back()["cbData"].asUInt(), sizeof(PIPE_SYNC_NOTI_INFO));
    EXPECT_EQ(got.back()["sha256"].asString(), standin::Sha256Hex(expected.get(), sizeof *expected));
  }
  // Five notices less the one without a local path.
  EXPECT_EQ(main.CopyData(kCopyDataSyncNotice).size(), 4u);
}

// The driver applying a new sync setting.
class SyncSetting : public DriverFixture {
 protected:
  static constexpr char16_t kRoot[] = u"C:\\Users\\kim\\KASTELO OLBRIX Drive";
  // Leaves the driver logged in as kUser with kRoot already synced, so a test can see that root
  // kept or replaced. Registry values, version flag and database are written first, because the
  // login at the end is the step after which the engine's list must hold the stored root.
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", kUser,
                                    kRegistryPersistent, plat::reg::kAllAccess));
    for (const auto& [name, value] : {std::pair{u"Logined", 1u}, std::pair{u"SyncOff", 0u}})
      ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kUser), name, value,
                                     kRegistryPersistent, false, plat::reg::kAllAccess));
    SetPersonalSyncPathVersionFlag(kUser, 3);
    CSyncLogInfo db;
    ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    db.CloseSyncLogMgr();
    stSYNC_LOGIN_INFO login{};
    CopyFieldText(login.userId, kUser);
    CopyFieldText(login.domain, u"api.quenbox.example");
    login.port = 443;
    login.userIdx = -1;
    driver->SetLoginInfo(login);
    ASSERT_EQ(CurrentRoot(), kRoot);
  }
  std::u16string CurrentRoot() {
    // Looks at the first entry of the last list the engine was given; empty when there is no list
    // yet.
    const std::vector<stSYNC_SETTING> list = engine.LastAutoSyncList();
    return list.empty() ? u"" : FieldText(list[0].localRootPath);
  }
  // Counts the removals recorded with 1, the syncId that the applied settings carry.
  size_t Removals() { return engine.CountOf("DelAutoSync 1"); }
};

TEST_F(SyncSetting, TheFolderAlwaysCarriesTheDriveFolderName) {
  struct Case {
    const char16_t* asked;
    const char16_t* applied;
    bool removesTheOldRoot;
  };
  // The rows depend on their order, as each setting starts from the root the row before it left:
  // the first must find kRoot still synced, and the third replaces the folder made below Docs.
  const Case cases[] = {
      // The same folder in another case is the folder already synced (made,
      // being missing, with the drive folder's own spelling).
      {u"C:\\Users\\kim\\kastelo olbrix drive", kRoot, false},
      // A folder of another name is moved into its parent's drive folder.
      {u"C:\\Users\\kim\\Docs\\Mine", u"C:\\Users\\kim\\Docs\\KASTELO OLBRIX Drive", true},
      {u"C:\\Sync", u"C:\\KASTELO OLBRIX Drive", true},  // below the drive's root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.asked));
    const size_t removals = Removals();
    const std::vector<uint8_t> body = SettingBody(c.asked, 1, u"");
    ASSERT_TRUE(driver->SetSyncSetting(body.data(), static_cast<uint32_t>(body.size())));
    EXPECT_EQ(CurrentRoot(), c.applied);
    EXPECT_EQ(Removals(), removals + (c.removesTheOldRoot ? 1 : 0));
    EXPECT_NE(plat::GetFileAttributes(c.applied), plat::kInvalidFileAttributes);  // made when missing
    const stSYNC_SETTING applied = engine.LastAutoSyncList()[0];
    EXPECT_EQ(applied.selectType, 1);
    EXPECT_EQ(applied.syncId, 1);
    EXPECT_EQ(applied.firstSync, 1);
    EXPECT_EQ(applied.itemCount, 0u);
  }
  // Without a drive folder name for the account the folder stays as asked.
  SetPersonalSyncPathVersionFlag(kUser, 4);
  // The flag was changed after the login and still takes effect, so the folder name has to be
  // worked out when a setting is applied.
  const std::vector<uint8_t> body = SettingBody(u"C:\\Users\\kim\\Plain", 1, u"");
  ASSERT_TRUE(driver->SetSyncSetting(body.data(), static_cast<uint32_t>(body.size())));
  EXPECT_EQ(CurrentRoot(), u"C:\\Users\\kim\\Plain");
}

TEST_F(SyncSetting, SelectedFoldersAreReadOnlyWhenTheWholeFolderIsNot) {
  struct Case {
    uint8_t wholeFolder;
    const char16_t* items;
    int32_t kind;
    std::vector<std::u16string> local;
  };
  // An entry's path ends at its '|', and '/' becomes '\'. A last part <FileNotInFold> is cut, so
  // /A/<FileNotInFold> gives \A; the second /B is merged with the first, "broken" without a '|'
  // and "|empty" without a path are dropped, and the rest comes out sorted. An empty selection
  // keeps kind 2; with the whole folder, kind 1, the listed /A is ignored.
  const Case cases[] = {
      {0, u"/B|kb:/A/<FileNotInFold>|ka:/B|again:broken:|empty:/C|kc", 2, {u"\\A", u"\\B", u"\\C"}},
      {0, u"", 2, {}},
      {1, u"/A|ka", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.items));
    const std::vector<uint8_t> body = SettingBody(kRoot, c.wholeFolder, c.items);
    ASSERT_TRUE(driver->SetSyncSetting(body.data(), static_cast<uint32_t>(body.size())));
    const stSYNC_SETTING applied = engine.LastAutoSyncList()[0];
    EXPECT_EQ(applied.selectType, c.kind);
    EXPECT_EQ(engine.LastAutoSyncItems(), c.local);
  }
  EXPECT_EQ(Removals(), 0u);  // always the folder already synced
  // A body too short for its head is refused.
  const std::vector<uint8_t> body = SettingBody(kRoot, 1, u"");
  // Without items the body is exactly the head, so one byte less is the longest body that must be
  // refused.
  EXPECT_FALSE(driver->SetSyncSetting(body.data(), static_cast<uint32_t>(body.size() - 1)));
}

}  // namespace
}  // namespace syncapptest
