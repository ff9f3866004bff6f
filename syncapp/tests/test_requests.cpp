// Agent requests 4, 5, 6 and 8 over the real sync pipe into the application
// object on the test's thread (its main thread), the body conversions, and
// the message boxes the logout decision counts.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "AgentRequest.h"
#include "common_testing.h"
#include "FieldText.h"
#include "HVOSync.h"
#include "log_test_support.h"
#include "plat/alert.h"
#include "plat/collector.h"
#include "plat/settings.h"
#include "plat/pipe.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

// Polls every 2 ms for up to 30 seconds and handles no messages, unlike the fixture's Loop. It
// suits conditions that other threads bring about while this thread's queue must stay untouched.
// The condition is tried at least once.
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}


TEST(RequestBodies, LoginBodyIsMappedByFieldAndCutAtCapacity) {
  auto body = std::make_unique<PIPE_LOGIN_INFO>();
  std::memset(body.get(), 0, sizeof *body);
  // Every text fills its field without a terminator.
  std::fill(std::begin(body->email), std::end(body->email), u'e');
  std::fill(std::begin(body->userId), std::end(body->userId), u'u');
  std::fill(std::begin(body->cookie), std::end(body->cookie), u'c');
  std::fill(std::begin(body->domain), std::end(body->domain), u'd');
  std::fill(std::begin(body->service), std::end(body->service), u's');
  // The numbers all differ, so two fields swapped in the conversion would show.
  body->loginValue = 0x0102030405060708;
  body->port = 443;
  body->value2 = -1;
  body->value3 = 2;
  body->value4 = 1;
  body->value5 = 5;
  body->trailing = 7;
  const stSYNC_LOGIN_INFO r = ConvertLoginBody(*body);
  // A field filled to the end loses its last unit to the terminator, which is why the lengths are
  // 63, 3071 and 1023.
  EXPECT_EQ(FieldText(r.email), std::u16string(63, u'e'));
  EXPECT_EQ(FieldText(r.userId), std::u16string(63, u'u'));
  EXPECT_EQ(FieldText(r.cookie), std::u16string(3071, u'c'));
  EXPECT_EQ(FieldText(r.domain), std::u16string(63, u'd'));
  // The service text of the pipe body arrives in blockedExtensions.
  EXPECT_EQ(FieldText(r.blockedExtensions), std::u16string(1023, u's'));
  int64_t value = 0;
  // The login value has no member of its own in the result. It lies from offset 4 of unused, and
  // memcpy reads it there without needing alignment.
  std::memcpy(&value, r.unused + 4, 8);
  EXPECT_EQ(value, 0x0102030405060708);
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.userIdx, -1);
  EXPECT_EQ(r.serverMode, 2);
  EXPECT_EQ(r.keepData, 1);
  EXPECT_EQ(r.extraValue, 5);
  EXPECT_EQ(r.externalGroupRestricted, 7);
}

TEST(RequestBodies, ConfigBodyClampsItsCount) {
  logtest::Install();
  auto body = std::make_unique<PIPE_SYNC_CONFIG_LIST>();
  std::memset(body.get(), 0, sizeof *body);
  // Eight bytes are the four UTF-16 units of the text. The zeroed body supplies the terminator.
  std::memcpy(body->text1, u"head", 8);
  for (int i = 0; i < 3; ++i) {
    body->entries[i].kind = 10 + i;
    body->entries[i].value = 100 + i;
    // Each entry gets its own letter, a, b or c, and no terminator, so the check below covers both
    // the order of the entries and the cut to 1023 units.
    std::fill(std::begin(body->entries[i].path1), std::end(body->entries[i].path1), u'a' + i);
    std::memcpy(body->entries[i].path2, u"/s", 4);
  }
  struct Case {
    int32_t count;
    int32_t kept;
    bool warned;
  };
  // The body has room for three entries. A count of 4 is cut to 3 and -2 is raised to 0, both with
  // a warning, while 0 and 3 are the ends of the range and pass silently.
  for (const Case c : {Case{1, 1, false}, Case{3, 3, false}, Case{4, 3, true}, Case{-2, 0, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.count);
    body->count = c.count;
    // The log keeps growing over the cases. Searching from the old length stops the warning of an
    // earlier case from counting for this one: the case with 0 comes right after two that warned.
    const std::string before = logtest::AllLogText(logtest::LogFolderOf(u""));
    const stSYNC_SETTING_LIST list = ConvertConfigBody(*body);
    EXPECT_EQ(list.count, c.kept);
    EXPECT_EQ(FieldText(list.text1), u"head");
    for (int i = 0; i < 3; ++i) {
      const stSYNC_SETTING& e = list.entries[i];
      if (i < c.kept) {
        EXPECT_EQ(e.unused0, 10 + i);
        EXPECT_EQ(e.syncId, 100 + i);
        EXPECT_EQ(FieldText(e.localRootPath), std::u16string(1023, u'a' + i));
        EXPECT_EQ(FieldText(e.serverRootPath), u"/s");
      } else {
        EXPECT_EQ(e.syncId, 0);  // entries past the count stay zero
        EXPECT_EQ(e.localRootPath[0], 0);
      }
      // Checked for kept and unused entries alike, because the pipe body supplies neither of these
      // fields.
      EXPECT_EQ(e.selectType, 0);
      EXPECT_EQ(e.items, nullptr);
    }
    const std::string after = logtest::AllLogText(logtest::LogFolderOf(u""));
    EXPECT_EQ(after.size() > before.size() && after.find("Sync config count out of range", before.size()) !=
                                                    std::string::npos,
              c.warned);
  }
}

TEST(MessageBoxes, CountedWhileOpen) {
  ResetLogManagerForTest();
  InstallMachine();
  std::vector<int32_t> countsSeen;
  std::vector<plat::ui::AlertBox> boxes;
  // The sink runs in place of a visible box, while that box still counts as open, so the count can
  // be read from inside. It captures locals by reference, hence the previous sink is put back
  // before the test ends.
  plat::ui::AlertSink previous = plat::ui::SetAlertSink([&](const plat::ui::AlertBox& box) {
    countsSeen.push_back(OpenMessageBoxCount());
    boxes.push_back(box);
    return box.style == plat::ui::kMbYesNo ? plat::ui::kIdNo : plat::ui::kIdOk;
  });
  EXPECT_EQ(OpenMessageBoxCount(), 0);
  EXPECT_EQ(ModalMessageBox(0, u"text", u"caption", plat::ui::kMbOk), plat::ui::kIdOk);
  EXPECT_EQ(ConfirmSyncSettings(0), plat::ui::kIdNo);
  plat::ui::SetAlertSink(previous);
  EXPECT_EQ(OpenMessageBoxCount(), 0);
  // The second box also sees 1 and not 2, so the first was counted down when it closed.
  EXPECT_EQ(countsSeen, (std::vector<int32_t>{1, 1}));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].style, plat::ui::kMbYesNo);
  EXPECT_FALSE(boxes[1].text.empty());
  // The text must not be the identifier itself, which shows that the string was found in the
  // resources.
  EXPECT_NE(boxes[1].text, u"IDS_SYNC_CONFIRMSYNCSETTINGS");
}

// The two start-up failures the collector hears of, in this process.
TEST(StartUpCollector, NotElevatedAndNoMainWindow) {
  ResetLogManagerForTest();
  InstallMachine();
  // Answers OK to whatever box the failing start-ups raise, so that the test does not wait for a
  // person.
  plat::ui::AlertSink previous = plat::ui::SetAlertSink([](const plat::ui::AlertBox&) { return plat::ui::kIdOk; });
  {
    logtest::RecordingCollector collector;
    // Without elevation the start stops early: there is no sync manager and no agent server yet.
    plat::SetMachineSetting("user.elevated", "0");
    EngineDouble engine;
    CHVOSync app(engine);
    app.InitModule();
    EXPECT_FALSE(app.InitSyncApplication());
    EXPECT_EQ(app.SyncManager(), nullptr);
    EXPECT_FALSE(app.AgentServerRunning());
    // Flushed before the collector is asked, so that reports still on their way are counted.
    plat::collector::Flush(10000);
    EXPECT_TRUE(collector.Has("[Sync][Admin]Process not Run As Admin,Uses("));
  }
  {
    logtest::RecordingCollector collector;
    // With elevation the start gets further, to the manager and the server, and then fails because
    // this test has started no main program.
    plat::SetMachineSetting("user.elevated", "1");
    EngineDouble engine;
    CHVOSync app(engine);
    app.InitModule();
    EXPECT_FALSE(app.InitSyncApplication());
    EXPECT_NE(app.SyncManager(), nullptr);
    EXPECT_TRUE(app.AgentServerRunning());  // left to the end of the process
    plat::collector::Flush(10000);
    EXPECT_TRUE(collector.Has("Can't find QuenboxWndClass handle."));
  }
  plat::ui::SetAlertSink(previous);
}

// The application object started on the test's thread against a stand-in
// main program and the engine double.
class SyncApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    InstallMachine();
    ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
    app = std::make_unique<CHVOSync>(engine);
    app->InitModule();
    ASSERT_TRUE(app->InitSyncApplication());
    ASSERT_TRUE(main.WaitForCopyData(kCopyDataStarted, 1, 30000));
  }
  void TearDown() override {
    // A test that shuts the application down itself sets shutDown, so that it is not done twice.
    if (app && !shutDown) app->Shutdown();
    // Read before app is reset. When it is false no quit message is expected, so quit starts out
    // true and the loop below is skipped.
    const bool watching = app && app->MainThreadId() != 0;
    app.reset();
    // The end of the main program reaches this thread as WM_QUIT from the
    // watch; it is taken here, not by the next test.
    main.Quit();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits at most 30 seconds. Other messages found on the way are removed without being
    // dispatched, since the application object is already gone.
    for (bool quit = !watching; !quit && std::chrono::steady_clock::now() < end;) {
      plat::win::Message m;
      while (plat::win::PeekMessage(&m, 0, 0, 0, true)) quit = quit || m.message == plat::win::kWmQuit;
      if (!quit) plat::win::WaitMessage(5);
    }
    ResetLogManagerForTest();
  }
  // The main thread's loop for a while: every message through the filter.
  bool Loop(const std::function<bool()>& done, bool* quit = nullptr) {
    return PumpUntilQuit(done, quit);
  }
  // Handles messages until done() holds or 30 seconds pass. A quit message does not end the loop,
  // it only sets the flag: a test that wants to stop there passes a done that reads the same flag.
  // done() is asked after the queue has been emptied, so messages already waiting are handled
  // first.
  bool PumpUntilQuit(const std::function<bool()>& done, bool* quit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      plat::win::Message m;
      while (plat::win::PeekMessage(&m, 0, 0, 0, true)) {
        if (m.message == plat::win::kWmQuit) {
          if (quit) *quit = true;
          // The quit message goes neither through the filter nor to a window.
          continue;
        }
        // The filter must claim none of these messages, since true would mean that it had consumed
        // one.
        EXPECT_FALSE(app->PreTranslateMessage(m));
        plat::win::DispatchMessage(m);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      plat::win::WaitMessage(5);
    }
  }
  // Writes a header and length zero bytes straight to the pipe, bypassing CHVOSyncAgentRequest, so
  // that a test can choose a length that does not fit the request. A length of 100 makes one write
  // of 116 bytes. False means that the pipe could not be opened or written, and says nothing about
  // how the request was judged.
  static bool RawRequest(uint32_t id, uint32_t length) {
    auto c = plat::PipeClient::Open(kSyncAgentPipeName);
    if (!c) return false;
    std::vector<uint8_t> m(16 + length, 0);
    const PIPE_MSG_HEADER h{id, kAgentSenderSync, 0, length};
    std::memcpy(m.data(), &h, 16);
    if (!c->Write(m.data(), static_cast<uint32_t>(m.size()))) return false;
    uint8_t buf[256];
    uint32_t got = 0;
    // Reads and drops the reply until the pipe yields no more, so the call returns after the
    // server has finished with this connection.
    while (c->Read(buf, sizeof buf, &got)) {
    }
    return true;
  }

  // app holds on to the engine it was built with, so engine is declared before it and outlives it.
  EngineDouble engine;
  standin::MainStandin main;
  std::unique_ptr<CHVOSync> app;
  bool shutDown = false;
};

TEST_F(SyncApplication, LoginConfigAndChangeReachTheDriverAndFreeTheirCopies) {
  // The count is shared by the process, so the tests compare it with its value at the start and
  // not with 0.
  const int64_t copiesBefore = LiveRequestCopies();
  std::thread client([] {
    CHVOSyncAgentRequest request;
    EXPECT_EQ(request.SendLoginInfoReq(u"kim@example.com", u"kim", u"api.quenbox.example", 443, u"VKX_SES=k1", 99, -1,
                                       0, 0, 1, 0, u"", 1),
              0);
    PIPE_SYNC_CONFIG_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    entry.value = 1;
    // Fourteen bytes are the seven units of the path. The zeroed entry ends it.
    std::memcpy(entry.path1, u"C:\\Sync", 14);
    EXPECT_EQ(request.SendSyncConfigList(&entry, u"", u"", 1), 0);
    EXPECT_EQ(request.SendLoginInfoReq(u"kim@example.com", u"kim", u"api.quenbox.example", 443, u"VKX_SES=k2", 99, -1,
                                       0, 1, 1, 0, u"", 1),
              0);
  });
  // The client finishes before this thread handles a single message, which shows that the requests
  // are answered without waiting for the main thread. Their effects appear in the Loop that
  // follows.
  client.join();
  // The changed login was sent last, so the loop waits for its call and then checks the two
  // earlier ones.
  ASSERT_TRUE(Loop([&] { return engine.CountOf("SetLoginInfo") == 1; }));
  EXPECT_EQ(engine.CountOf("InitSyncCtrl kim"), 1u);
  EXPECT_EQ(engine.CountOf("SetAutoSyncList 1 C:\\Sync"), 1u);
  const stSYNC_LOGIN_INFO init = engine.LastInitLogin();
  // The initial login still has the first cookie: the later one went through SetLoginInfo and did
  // not start the driver again.
  EXPECT_EQ(std::u16string(init.cookie), u"VKX_SES=k1");
  EXPECT_EQ(std::u16string(init.domain), u"api.quenbox.example");
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
  EXPECT_NE(logtest::AllLogText(logtest::LogFolderOf(u"")).find(": Sync process set log info message."),
            std::string::npos);
}

TEST_F(SyncApplication, ShortBodiesNeverReachTheProgram) {
  const int64_t copiesBefore = LiveRequestCopies();
  // Three ways to be too short: a fragment of a list, a login lacking its last byte, and no body
  // at all. RawRequest returns true for them because the bytes were written.
  ASSERT_TRUE(RawRequest(PCMD_SYNC_CONFIG, 100));
  ASSERT_TRUE(RawRequest(PCMD_SYNC_LOGIN_INFO, sizeof(PIPE_LOGIN_INFO) - 1));
  ASSERT_TRUE(RawRequest(PCMD_SYNC_CHANGE_LOGIN_INFO, 0));
  // A whole login still arrives, and only it.
  ASSERT_TRUE(RawRequest(PCMD_SYNC_LOGIN_INFO, sizeof(PIPE_LOGIN_INFO)));
  // The whole login was sent last, so once it has been handled the short ones before it have had
  // their turn. A short login let through would have added an InitSyncCtrl call of its own.
  ASSERT_TRUE(Loop([&] { return engine.CountOf("InitSyncCtrl") == 1; }));
  EXPECT_EQ(engine.CountOf("SetAutoSyncList"), 0u);
  EXPECT_EQ(engine.CountOf("SetLoginInfo"), 0u);
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
}

TEST_F(SyncApplication, RequestsLeftQueuedAtShutdownAreFreed) {
  const int64_t copiesBefore = LiveRequestCopies();
  std::thread client([] {
    CHVOSyncAgentRequest request;
    PIPE_SYNC_CONFIG_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    EXPECT_EQ(request.SendSyncConfigList(&entry, u"", u"", 1), 0);
  });
  client.join();
  // WaitFor is used because Loop would handle the message, and this test needs it to be still
  // queued when the shutdown comes.
  ASSERT_TRUE(WaitFor([&] { return LiveRequestCopies() == copiesBefore + 1; }));  // posted, not handled
  // A second kind of leftover, text queued in the work window. The last check of the test shows
  // that it was not sent on to the main program during shutdown.
  ASSERT_TRUE(app->SyncManager()->WorkWindow()->PostText(u"VKX_SES=queued"));
  app->Shutdown();
  shutDown = true;
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
  EXPECT_EQ(engine.CountOf("SetAutoSyncList"), 0u);
  EXPECT_TRUE(main.CopyData(kCopyDataCookie).empty());
}

TEST_F(SyncApplication, CopyThatCannotBePostedIsFreedAtOnce) {
  // An application object whose main thread takes no messages.
  CHVOSync orphan(engine);
  const int64_t copiesBefore = LiveRequestCopies();
  auto body = std::make_unique<PIPE_SYNC_CONFIG_LIST>();
  std::memset(body.get(), 0, sizeof *body);
  // Called directly, without the pipe. The body stays the test's own, and the count going back to
  // its old value concerns the copy made inside the call.
  orphan.OnSyncConfig(PCMD_SYNC_CONFIG, kAgentSenderMain, body.get());
  EXPECT_EQ(LiveRequestCopies(), copiesBefore);
  EXPECT_NE(logtest::AllLogText(logtest::LogFolderOf(u"")).find(": Sync request not handed to the main thread|msg:4"),
            std::string::npos);
}

TEST_F(SyncApplication, LogoutWithoutABoxStopsPushThenEndsTheLoop) {
  std::thread client([] {
    CHVOSyncAgentRequest request;
    EXPECT_EQ(request.SendLogoutEvent(), 0);
  });
  client.join();
  // This thread has handled no message yet, so the call can't have come from the main loop.
  ASSERT_TRUE(engine.WaitForCall("QuitMqtt", 30000));  // on the server's thread, before the post
  bool quit = false;
  // The same flag is the condition and the output, so the loop ends once the quit message has been
  // taken.
  ASSERT_TRUE(Loop([&] { return quit; }, &quit));
  app->Shutdown();
  shutDown = true;
  const std::vector<std::string> calls = engine.Calls();
  // Room for QuitMqtt and the two closing calls. It also keeps the index size() - 2 in range.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "StopDataMigrate");
  EXPECT_EQ(calls.back(), "FinalizeSyncCtrl");
  EXPECT_FALSE(app->AgentServerRunning());
}

}  // namespace
}  // namespace syncapptest
