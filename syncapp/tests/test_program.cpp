// The sync program as a process (the program over the engine double): its
// start-up roads, its end with the main program and at logout, the
// keep-alive towards the thumbnail program, and the whole road from the
// stand-in main program's sign-in to an applied sync folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "DataFolders.h"
#include "TestInstall.h"
#include "testing/drive_server_kit.h"
#include "log_test_support.h"
#include "plat/kobj.h"
#include "plat/machine.h"
#include "plat/netmap.h"
#include "plat/process.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "syncapp_support.h"
#include "testing/machine_fixture.h"

namespace syncapptest {
namespace {

namespace fs = std::filesystem;

// The thumbnail program's pipe, counting keep-alives.
class ThumbnailPeer final : public IThumReqEvent {
 public:
  ThumbnailPeer() { server_ = StartAgentServer(kAgentServerThumbnail, 0, this); }
  ~ThumbnailPeer() override { StopAgentServer(server_); }
  bool Running() const { return server_ != nullptr; }
  void OnKeepAlive(const uint8_t* body) override {
    std::lock_guard<std::mutex> g(lock_);
    times_.push_back(std::chrono::steady_clock::now().time_since_epoch().count());
    bodies_.push_back(body ? body[0] : 0xFF);
  }
  void OnLoginInfo(const PIPE_LOGIN_INFO*) override {}
  void OnLogout() override {}
  void OnRequest120() override {}
  std::vector<int64_t> Times() const {
    std::lock_guard<std::mutex> g(lock_);
    return times_;
  }
  std::vector<uint8_t> Bodies() const {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<int64_t> times_;
  std::vector<uint8_t> bodies_;
  CAgentServer* server_ = nullptr;  // started once the members above exist
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallMachine(); }

  bool StartProgram() {
    plat::ProcessStartInfo info;
    info.application = plat::Utf8To16(plat::testing::TestHelper("syncapp_helper_qbxsync_double").string());
    info.command_line = plat::QuoteArgument(info.application);
    return plat::Process::Start(info, &program);
  }
  // The exit code once the program ended; -1 when it did not end in time.
  int ExitCode(uint32_t ms = 60000) {
    if (program.Wait(ms) != plat::kWaitObject0) {
      program.Terminate(9);
      return -1;
    }
    uint32_t code = 0;
    program.ExitCode(&code);
    return static_cast<int>(code);
  }
  std::vector<Json::Value> Record() const { return standin::ReadJsonLines(plat::MachineRoot() / "engine-double.jsonl"); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const Json::Value& line : Record())
      if (line.isMember("call")) calls.push_back(line["call"].asString());
    return calls;
  }
  std::vector<Json::Value> Boxes() const {
    std::vector<Json::Value> boxes;
    for (const Json::Value& line : Record())
      if (line.isMember("box")) boxes.push_back(line);
    return boxes;
  }
  bool WaitForRecord(const std::function<bool(const std::vector<Json::Value>&)>& done) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(Record())) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static std::string LogText() {
    std::string all;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(plat::MachineRoot()))
      if (e.is_regular_file() && e.path().extension() == ".log") all += logtest::ReadLogText(e.path());
    return all;
  }
  // Whether `text` is in any file of the machine root, as UTF-8 or UTF-16.
  static bool AnyFileHolds(const std::string& text) {
    const std::u16string wide = plat::Utf8To16(text);
    const std::string wideBytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(plat::MachineRoot())) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = logtest::ReadBytes(e.path());
      if (bytes.find(text) != std::string::npos || bytes.find(wideBytes) != std::string::npos) return true;
    }
    return false;
  }

  plat::Process program;
};

struct StartCase {
  const char* name;
  std::function<void(std::vector<plat::KHandle>&)> arrange;  // before the program starts
  bool mainWindow;
  std::vector<std::string> mainArgs;
  std::vector<std::string> logLines;
  bool box;  // the IDS_NEED_ADMIN box
};

// Start-up roads that end the program with 0: what it logged, whether it
// reached the main program (code 15) and the thumbnail program (209).
TEST_F(ProgramTest, StartUpFailuresEndWithZero) {
  const StartCase cases[] = {
      {"second instance",
       [](std::vector<plat::KHandle>& held) {
         held.push_back(plat::CreateEventObject(u"QuenboxSyncObject", plat::EventReset::kAuto, false));
       },
       true, {}, {": Check duplicate process fail, sync process have existed."}, false},
      {"not elevated", [](std::vector<plat::KHandle>&) { plat::SetMachineSetting("user.elevated", "0"); }, true, {}, {},
       true},
      {"no main window", [](std::vector<plat::KHandle>&) {}, false, {}, {": Start drive exe monitor thread fail."},
       false},
      {"code 15 answered 1", [](std::vector<plat::KHandle>&) {}, true, {"--answer", "15=1"}, {": Sync prepare fail."},
       false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetMachineSetting("user.elevated", "1");
    ThumbnailPeer thumbnail;
    ASSERT_TRUE(thumbnail.Running());
    std::vector<plat::KHandle> held;
    c.arrange(held);
    standin::MainStandin main;
    if (c.mainWindow) {
      std::vector<std::string> args = {"--no-login", "--no-sync"};
      args.insert(args.end(), c.mainArgs.begin(), c.mainArgs.end());
      ASSERT_TRUE(main.Start(args));
    }
    const size_t logBefore = LogText().size();
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(ExitCode(), 0);
    const std::string log = LogText().substr(logBefore);
    EXPECT_NE(log.find(": Begin sync exe"), std::string::npos);
    EXPECT_EQ(log.find(": End sync exe"), std::string::npos);  // no shutdown after a failed start
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line;
    const std::vector<Json::Value> boxes = Boxes();
    EXPECT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box && !boxes.empty()) {
      EXPECT_EQ(boxes[0]["style"].asUInt(), 0x30u);
      EXPECT_FALSE(boxes[0]["box"].asString().empty());
      EXPECT_NE(boxes[0]["box"].asString(), "IDS_NEED_ADMIN");
    }
    // The engine was never reached; the keep-alive never went out.
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(thumbnail.Times().empty());
    if (c.mainWindow) {
      const bool answered15 = std::string(c.name) == "code 15 answered 1";
      EXPECT_EQ(main.CopyData(kCopyDataStarted).size(), answered15 ? 1u : 0u);
    }
    for (plat::KHandle h : held) plat::CloseKHandle(h);
    std::error_code ec;
    fs::remove(plat::MachineRoot() / "engine-double.jsonl", ec);
  }
}

TEST_F(ProgramTest, EventNameIsTheAppNameWithSyncObject) {
  // An install folder of its own (not the build's dist/) whose AppName is
  // empty: the event is "SyncObject".
  std::string error;
  ASSERT_TRUE(UninstallMachineRoot(&error)) << error;
  logtest::Install({{"AppModuleInfo/AppName", u""}, {"AppModuleInfo/Appname", u""}});
  plat::KHandle other = plat::CreateEventObject(u"SyncObject", plat::EventReset::kAuto, false);
  ASSERT_TRUE(other);
  ASSERT_TRUE(StartProgram());
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_NE(LogText().find(": Check duplicate process fail, sync process have existed."), std::string::npos);
  plat::CloseKHandle(other);
}

// A normal run ended by the main program: keep-alives every 5 s from the
// prepare step on, and the whole shutdown with the agent server stopped
// before the engine is finalised.
TEST_F(ProgramTest, RunsUntilTheMainProgramEndsThenShutsDownInOrder) {
  ThumbnailPeer thumbnail;
  ASSERT_TRUE(thumbnail.Running());
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
  ASSERT_TRUE(StartProgram());
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataStarted, 1, 60000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thumbnail.Times().size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<int64_t> times = thumbnail.Times();
  ASSERT_GE(times.size(), 2u);
  const int64_t started = main.CopyData(kCopyDataStarted)[0]["t_ns"].asInt64();
  EXPECT_GT(times[0], started);  // never before the prepare step
  EXPECT_GE(times[1] - times[0], int64_t{4500} * 1000 * 1000);
  EXPECT_EQ(thumbnail.Bodies()[0], 1);

  EXPECT_EQ(main.Quit(), 0);
  EXPECT_EQ(ExitCode(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopDataMigrate", "FinalizeSyncCtrl"}));
  for (const Json::Value& line : Record()) {
    if (line["call"].asString() == "FinalizeSyncCtrl") {
      EXPECT_FALSE(line["syncPipe"].asBool());
    }
  }
  const std::string log = LogText();
  EXPECT_NE(log.find(": End sync exe"), std::string::npos);
}

class LogoutTest : public ProgramTest {
 protected:
  // Starts the program beside a stand-in and logs it in from the test.
  void StartAndLogIn() {
    ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(main.WaitForCopyData(kCopyDataStarted, 1, 60000));
    CHVOSyncAgentRequest request;
    ASSERT_EQ(request.SendLoginInfoReq(u"kim", u"kim", u"api.quenbox.example", 443, u"VKX_SES=k", 1, -1, 0, 0, 1, 0,
                                       u"", 1),
              0);
    ASSERT_TRUE(WaitForRecord([](const std::vector<Json::Value>& lines) {
      for (const Json::Value& l : lines)
        if (l["call"].asString().rfind("InitSyncCtrl", 0) == 0) return true;
      return false;
    }));
  }
  int Logout() {
    CHVOSyncAgentRequest request;
    return request.SendLogoutEvent();
  }
  standin::MainStandin main;
};

TEST_F(LogoutTest, WithoutABoxTheProgramShutsDown) {
  StartAndLogIn();
  EXPECT_EQ(Logout(), 0);
  EXPECT_EQ(ExitCode(), 0);
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  const auto quit = std::find(calls.begin(), calls.end(), "QuitMqtt");
  const auto finalize = std::find(calls.begin(), calls.end(), "FinalizeSyncCtrl");
  EXPECT_LT(quit, finalize);
  EXPECT_EQ(calls.back(), "FinalizeSyncCtrl");
  EXPECT_NE(LogText().find(": End sync exe"), std::string::npos);
  EXPECT_TRUE(main.Command("ping"));  // the main program runs on
}

TEST_F(LogoutTest, WithABoxOpenTheProgramEndsAtOnce) {
  // The engine refuses the login; its box stays open.
  plat::SetMachineSetting("test.engine.init", "0");
  plat::SetMachineSetting("test.alert.hold", "1");
  StartAndLogIn();
  ASSERT_TRUE(WaitForRecord([](const std::vector<Json::Value>& lines) {
    for (const Json::Value& l : lines)
      if (l["box"].asString() == "Fail to load HVOSyncCtrl.dll") return true;
    return false;
  }));
  Logout();
  EXPECT_EQ(ExitCode(), 0);
  // Push was stopped; nothing of the shutdown ran.
  const std::vector<std::string> calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "QuitMqtt"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "FinalizeSyncCtrl"), calls.end());
  for (const Json::Value& line : Record()) EXPECT_FALSE(line.isMember("exit"));
  EXPECT_EQ(LogText().find(": End sync exe"), std::string::npos);
}

// The same with the desktop backend: the box is a real one in Qt's loop.
TEST_F(LogoutTest, WithAQtBoxOpenTheProgramEndsAtOnce) {
  plat::SetMachineSetting("test.engine.init", "0");
  plat::SetMachineSetting("test.dialogs.qt", "1");
  StartAndLogIn();
  ASSERT_TRUE(WaitForRecord([](const std::vector<Json::Value>& lines) {
    for (const Json::Value& l : lines)
      if (l["box"].asString() == "Fail to load HVOSyncCtrl.dll") return true;
    return false;
  }));
  bool onQt = false;
  for (const Json::Value& line : Record()) onQt |= line["backend"].asString() == "qt";
  if (!onQt) GTEST_SKIP() << "no Qt backend in this build";
  Logout();
  EXPECT_EQ(ExitCode(), 0);
  const std::vector<std::string> calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "QuitMqtt"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "FinalizeSyncCtrl"), calls.end());
  for (const Json::Value& line : Record()) EXPECT_FALSE(line.isMember("exit"));
}

// The program itself (dist/QBXSync.exe) over the engine library: without a
// push service the engine refuses the login (its push session tells the main
// program, code 50), the program says so with its box, and it shuts down at
// logout.
TEST_F(ProgramTest, TheProgramOverTheEngineLibraryRefusesALoginWithoutPush) {
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login"}));
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataStarted, 1, 60000));
  CHVOSyncAgentRequest request;
  ASSERT_EQ(request.SendLoginInfoReq(u"kim", u"kim", u"api.quenbox.example", 443, u"VKX_SES=k", 1, -1, 0, 0, 1, 0,
                                     u"", 1),
            0);
  EXPECT_TRUE(main.WaitForCopyData(50, 1, 60000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LogText().find("SyncManager load HVOSyncCtrl.dll fail.") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(request.SendLogoutEvent(), 0);
  ASSERT_TRUE(main.WaitForEvent("sync-exit", 60000));
  EXPECT_EQ(main.Of("sync-exit")[0]["code"].asInt(), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("CSyncManager::SetLoginInfo: SyncManager load HVOSyncCtrl.dll fail."), std::string::npos);
  EXPECT_EQ(log.find("not available in this engine library"), std::string::npos);
  EXPECT_NE(log.find(": End sync exe"), std::string::npos);
}

// The demo's road: the stand-in main program signs in against the drive
// service stand-in, starts the sync program, logs it in and hands it the
// sync folder; the engine gets both, the main program hears back, and the
// session cookie is in no file of the machine.
TEST_F(ProgramTest, SignInToAppliedFolderKeepsTheCookieOutOfEveryFile) {
  qbx::drivetest::DriveServer drive;
  qbx::drivetest::StartOptions options;
  options.demo = true;
  ASSERT_TRUE(drive.Start(options)) << drive.LastError();
  plat::netmap::InstallTestCa(drive.CaPem());
  plat::netmap::AddMapping("api.quenbox.example", 443, "127.0.0.1", drive.Port());
  const std::optional<std::string> cookie = drive.CookieOf("demo");
  ASSERT_TRUE(cookie);
  const fs::path cookieFile = plat::testing::MakeTempDir("cookie") / "cookie.txt";
  std::ofstream(cookieFile) << *cookie << "\n";

  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--cookie-file", cookieFile.string(), "--sync-program",
                          plat::testing::TestHelper("syncapp_helper_qbxsync_double").string(), "--sync-folder",
                          "C:\\Users\\demo\\Quenbox", "--settings", "config"}));
  ASSERT_TRUE(main.WaitForEvent("signed-in", 60000));
  fs::remove_all(cookieFile.parent_path());
  ASSERT_TRUE(main.WaitForEvent("sync-start", 60000));
  plat::Process sync;
  ASSERT_TRUE(plat::Process::Open(main.Of("sync-start")[0]["pid"].asUInt(), &sync));
  ASSERT_TRUE(WaitForRecord([](const std::vector<Json::Value>& lines) {
    for (const Json::Value& l : lines)
      if (l["call"].asString() == "SetAutoSyncList 1 C:\\Users\\demo\\Quenbox") return true;
    return false;
  }));
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataSyncFolder, 1, 60000));
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].rfind("InitSyncCtrl ", 0), 0u);
  EXPECT_EQ(main.Of("request").size(), 2u);

  // The sync program ends with the main program.
  EXPECT_EQ(main.Quit(), 0);
  EXPECT_EQ(sync.Wait(60000), plat::kWaitObject0);
  // Every part of the cookie that is a secret: in no file.
  for (const char* name : {"VKX_SES=", "OLBRIX_SES="}) {
    const size_t at = cookie->find(name);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + std::strlen(name);
    const std::string value = cookie->substr(from, cookie->find(';', from) - from);
    ASSERT_GE(value.size(), 8u);
    EXPECT_FALSE(AnyFileHolds(value)) << name;
  }
}

// The program itself over the engine library on the real road: the stand-in
// main program signs in against the drive stand-in with its broker
// side-car and starts dist/QBXSync.exe; the engine starts for the account
// (its push session subscribes the account's topic) and is handed the sync
// folder.
TEST_F(ProgramTest, TheProgramOverTheEngineLibraryStartsTheEngineForTheAccount) {
  qbx::drivetest::DriveServer drive;
  qbx::drivetest::StartOptions options;
  options.demo = true;
  options.push = true;
  ASSERT_TRUE(drive.Start(options)) << drive.LastError();
  plat::netmap::InstallTestCa(drive.CaPem());
  for (const char* host : {"api.quenbox.example", "storage.quenbox.example", "acl.quenbox.example"})
    plat::netmap::AddMapping(host, 443, "127.0.0.1", drive.Port());
  plat::netmap::AddMapping("push.quenbox.example", 443, "127.0.0.1", drive.PushTlsPort());
  const std::optional<std::string> cookie = drive.CookieOf("demo");
  ASSERT_TRUE(cookie);
  const fs::path cookieFile = plat::testing::MakeTempDir("cookie") / "cookie.txt";
  std::ofstream(cookieFile) << *cookie << "\n";

  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--cookie-file", cookieFile.string(), "--sync-folder", "C:\\Users\\demo\\Quenbox"}));
  ASSERT_TRUE(main.WaitForEvent("signed-in", 60000));
  fs::remove_all(cookieFile.parent_path());
  ASSERT_TRUE(main.WaitForEvent("sync-start", 60000));
  plat::Process sync;
  ASSERT_TRUE(plat::Process::Open(main.Of("sync-start")[0]["pid"].asUInt(), &sync));
  // The account's topic subscribed by the engine's push session.
  const auto subscribed = [&] {
    const std::string events = drive.PushEvents().value_or("");
    return events.find("\"subscribe\"") != std::string::npos && events.find("\"demo\"") != std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!subscribed() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(subscribed());
  const auto applied = [&] { return LogText().find(": sync SetAutoSyncList begin") != std::string::npos; };
  while (!applied() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(applied()) << "the program's log:\n" << LogText() << "\nthe main program's record:\n" << [&] {
    std::string all;
    for (const Json::Value& e : main.All()) all += e.toStyledString();
    return all;
  }();
  EXPECT_EQ(LogText().find("SyncManager load HVOSyncCtrl.dll fail."), std::string::npos);

  EXPECT_EQ(main.Quit(), 0);
  EXPECT_EQ(sync.Wait(60000), plat::kWaitObject0);
}

}  // namespace
}  // namespace syncapptest
