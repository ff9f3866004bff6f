// The stand-in main program against the drive service stand-in and a sync
// pipe of the test's own: the sign-in, the requests it sends, its main pipe,
// its control socket and what it records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "RegistryAccess.h"
#include "TestInstall.h"
#include "UserValues.h"
#include "main_standin_kit.h"
#include "null_sync_sink.h"
#include "plat/netmap.h"
#include "plat/utf.h"
#include "plat/window.h"
#include "testing/drive_server_kit.h"
#include "testing/machine_fixture.h"

namespace {

namespace fs = std::filesystem;

// The sync program's pipe, keeping the bodies of requests 4, 5, 8 and 18.
class SyncPipeRecorder final : public NullSyncSink {
 public:
  SyncPipeRecorder() { server_ = StartAgentServer(kAgentServerSync, 1, this); }
  // The server is stopped in the destructor body, before the members that its callbacks lock and
  // fill are destroyed.
  ~SyncPipeRecorder() override { StopAgentServer(server_); }
  // The id and the body are stored under one lock, so a test that saw the count rise in WaitFor
  // also reads the body that belongs to it. The struct is copied because Login reads it after this
  // callback has returned.
  void OnSyncLoginInfo(uint32_t id, uint32_t, const PIPE_LOGIN_INFO* body) override {
    std::lock_guard<std::mutex> g(lock_);
    ids_.push_back(id);
    login_ = *body;
    changed_.notify_all();
  }
  void OnSyncConfig(uint32_t id, uint32_t, const PIPE_SYNC_CONFIG_LIST* body) override {
    std::lock_guard<std::mutex> g(lock_);
    ids_.push_back(id);
    config_ = std::make_unique<PIPE_SYNC_CONFIG_LIST>(*body);
    changed_.notify_all();
  }
  void OnSetSyncSetting(uint32_t id, uint32_t, const uint8_t* body, uint32_t length) override {
    std::lock_guard<std::mutex> g(lock_);
    ids_.push_back(id);
    // Kept as raw bytes because the test checks fields at fixed offsets of the body. A later
    // request 18 replaces the earlier one.
    setting_.assign(body, body + length);
    changed_.notify_all();
  }
  // There is no body to keep, so the id alone shows that the logout came and where it stood among
  // the other requests.
  void OnSyncLogoutEvent(uint32_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  // Counts requests since construction, not since the last call: with two recorded, WaitFor(2)
  // returns true at once and WaitFor(3) waits for one more. False when 60 seconds pass without
  // enough of them.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(60), [&] { return ids_.size() >= count; });
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> g(lock_);
    return ids_;
  }
  PIPE_LOGIN_INFO Login() {
    std::lock_guard<std::mutex> g(lock_);
    return login_;
  }
  // Precondition: request 4 has been recorded. Until then the pointer is null and must not be
  // dereferenced.
  PIPE_SYNC_CONFIG_LIST Config() {
    std::lock_guard<std::mutex> g(lock_);
    return *config_;
  }
  std::vector<uint8_t> Setting() {
    std::lock_guard<std::mutex> g(lock_);
    return setting_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint32_t> ids_;
  PIPE_LOGIN_INFO login_{};
  std::unique_ptr<PIPE_SYNC_CONFIG_LIST> config_;
  std::vector<uint8_t> setting_;
  CAgentServer* server_ = nullptr;  // started once the members above exist
};

class MainStandinTest : public ::testing::Test {
 protected:
  // The drive service has to run before its certificate and port can be used. The mapping leads
  // api.quenbox.example:443 to the local port, so the program under test keeps the public name and
  // port, which the login checks rely on.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
    qbx::drivetest::StartOptions options;
    options.demo = true;
    ASSERT_TRUE(drive.Start(options)) << drive.LastError();
    plat::netmap::InstallTestCa(drive.CaPem());
    plat::netmap::AddMapping("api.quenbox.example", 443, "127.0.0.1", drive.Port());
    folder = plat::testing::MakeTempDir("standin");
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path CookieFile(const std::string& cookie) {
    const fs::path file = folder / "cookie.txt";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before a program is given the path.
    std::ofstream(file) << cookie << "\n";
    return file;
  }
  // WM_COPYDATA code 15, as the sync program sends it once it is up.
  static intptr_t SendStarted(int hwnd) {
    plat::win::CopyData record;
    record.dwData = 15;
    // Starts at -1 so that a send which stores no answer is not taken for the 0 the tests expect.
    intptr_t answer = -1;
    plat::win::SendMessageTimeout(hwnd, plat::win::kWmCopyData, 0, reinterpret_cast<intptr_t>(&record), 30000,
                                  &answer);
    return answer;
  }
  // Reads the bytes unchanged; a file that cannot be opened gives an empty string.
  static std::string FileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  qbx::drivetest::DriveServer drive;
  fs::path folder;
};

// Sign-in and delivery are two steps: the program signs in by itself, but holds the login and
// settings back until code 15 reaches its window. The test plays the sync program for both the
// pipe and that message.
TEST_F(MainStandinTest, SignsInAndSendsTheLoginAndSettingsOnceTheSyncProgramIsUp) {
  SyncPipeRecorder sync;
  const std::string cookie = *drive.CookieOf("demo");
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--cookie-file", CookieFile(cookie).string(), "--no-sync", "--sync-folder",
                          "C:\\Users\\demo\\Quenbox", "--logout"}));
  ASSERT_TRUE(main.WaitForEvent("signed-in", 60000));
  EXPECT_EQ(main.Of("signed-in")[0]["userId"].asString(), "demo");
  EXPECT_EQ(ReadRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u""), u"demo");
  EXPECT_EQ(GetResourceLocation(), u"1");  // the demo account's, from the user information
  EXPECT_TRUE(sync.Ids().empty());  // nothing before code 15
  EXPECT_EQ(SendStarted(main.Hwnd()), 0);
  // The answer to code 15 does not show that the requests have arrived, so wait for the login, the
  // setting and the logout that --logout adds.
  ASSERT_TRUE(sync.WaitFor(3));
  EXPECT_EQ(sync.Ids(), (std::vector<uint32_t>{PCMD_SYNC_LOGIN_INFO, PCMD_SYNC_SET_SYNCSETTING, PCMD_SYNC_LOGOUT}));

  const PIPE_LOGIN_INFO login = sync.Login();
  EXPECT_EQ(std::u16string(login.email), u"demo");
  EXPECT_EQ(std::u16string(login.userId), u"demo");
  EXPECT_EQ(std::u16string(login.domain), u"api.quenbox.example");
  EXPECT_EQ(plat::Utf16To8(login.cookie), cookie);
  EXPECT_EQ(login.port, 443);
  EXPECT_EQ(login.value2, -1);
  EXPECT_EQ(login.value4, 1);  // the engine keeps the account's data
  EXPECT_EQ(login.trailing, 1);
  EXPECT_GT(login.loginValue, 0);
  // The session cookie is in no file of the run folder.
  const size_t at = cookie.find("VKX_SES=") + 8;
  const std::string secret = cookie.substr(at, cookie.find(';', at) - at);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(main.RunDir())) {
    // Folders and sockets are passed over, as they cannot be read as text.
    if (e.is_regular_file()) {
      EXPECT_EQ(FileText(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(main.Quit(), 0);
}

// UTF-16 text of a request body from `offset` up to its terminator.
std::u16string BodyText(const std::vector<uint8_t>& body, size_t offset) {
  std::u16string text;
  for (size_t at = offset; at + 2 <= body.size(); at += 2) {
    char16_t unit;
    std::memcpy(&unit, body.data() + at, 2);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// The settings the stand-in sends after the login: by default what the sync
// tab's save sends (request 18: the folder, the all-folders flag 0 and the
// checked folders, the whole personal root unless others are chosen), or the
// older configuration list (request 4).
TEST_F(MainStandinTest, SendsTheSyncTabsSettingOrTheConfigurationList) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The request expected right after the login.
    uint32_t id;
    std::u16string items;  // request 18's selection text
  };
  // The second case passes Personal_Root before Group_Root and expects the reverse, joined by a
  // colon, so it fails if the program keeps the command line's order.
  const Case cases[] = {
      {"the whole personal root", {}, PCMD_SYNC_SET_SYNCSETTING, u"/. Personal_Root|root"},
      {"chosen folders, in path order",
       {"--select", "/. Personal_Root/Docs|K1", "--select", "/. Group_Root/Team|K2"},
       PCMD_SYNC_SET_SYNCSETTING,
       u"/. Group_Root/Team|K2:/. Personal_Root/Docs|K1"},
      {"the configuration list", {"--settings", "config"}, PCMD_SYNC_CONFIG, u""},
  };
  const std::string cookie = *drive.CookieOf("demo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so the ids start empty and the count of 2 below means this
    // case's requests.
    SyncPipeRecorder sync;
    standin::MainStandin main;
    std::vector<std::string> args = {"--cookie-file", CookieFile(cookie).string(), "--no-sync", "--sync-folder",
                                     "C:\\Users\\demo\\Quenbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(main.Start(args));
    ASSERT_TRUE(main.WaitForEvent("signed-in", 60000));
    EXPECT_EQ(SendStarted(main.Hwnd()), 0);
    ASSERT_TRUE(sync.WaitFor(2));
    EXPECT_EQ(sync.Ids(), (std::vector<uint32_t>{PCMD_SYNC_LOGIN_INFO, c.id}));
    if (c.id == PCMD_SYNC_SET_SYNCSETTING) {
      const std::vector<uint8_t> body = sync.Setting();
      // An ASSERT, since body[2051] is read directly below and would be out of bounds in a shorter
      // body.
      ASSERT_GT(body.size(), 2052u);
      EXPECT_EQ(BodyText(body, 2), u"C:\\Users\\demo\\Quenbox");
      EXPECT_EQ(body[2051], 0);  // not the all-folders form: the main program never sends it
      EXPECT_EQ(BodyText(body, 2052), c.items);
    } else {
      const PIPE_SYNC_CONFIG_LIST config = sync.Config();
      EXPECT_EQ(config.count, 1);
      EXPECT_EQ(std::u16string(config.entries[0].path1), u"C:\\Users\\demo\\Quenbox");
      EXPECT_EQ(std::u16string(config.entries[0].path2), u"/");
    }
    EXPECT_EQ(main.Quit(), 0);
  }
  standin::MainStandin bad;  // a selection without its key is a bad command line
  // The program gives no "ready" line for such arguments, which Start reports as false.
  EXPECT_FALSE(bad.Start({"--select", "/. Personal_Root"}));
}

// A failed sign-in is not a failed start: Start still succeeds, the reason comes later as an
// event, and the program goes on answering commands until it is told to quit.
TEST_F(MainStandinTest, BadSessionIsOneClearReasonAndNothingStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A fragment of the recorded reason, matched with find, so the full text may say more.
    std::string reason;
  };
  const Case cases[] = {
      {"refused cookie", {"--cookie-file", CookieFile("VKX_SES=not-a-session").string()}, "the session was refused"},
      {"no cookie at all", {}, "no session"},
      {"account missing from the seed answer", {"--account", "nobody", "--seed-answer", CookieFile("{}").string()},
       "no cookie for the account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::MainStandin main;
    ASSERT_TRUE(main.Start(c.args));
    ASSERT_TRUE(main.WaitForEvent("sign-in-failed", 60000));
    EXPECT_NE(main.Of("sign-in-failed")[0]["reason"].asString().find(c.reason), std::string::npos)
        << main.Of("sign-in-failed")[0]["reason"].asString();
    // --no-sync is not given here, so it is the failed sign-in that keeps the sync program from
    // starting.
    EXPECT_TRUE(main.Of("sync-start").empty());
    EXPECT_TRUE(main.Command("ping"));
    EXPECT_EQ(main.Quit(), 0);
  }
}

TEST_F(MainStandinTest, RecordsItsPipeTheSyncProgramsExitAndTakesCommands) {
  standin::MainStandin main;
  // /bin/false ends at once with code 1, which gives a known exit to record. --no-login lets it
  // start without a session.
  ASSERT_TRUE(main.Start({"--no-login", "--sync-program", "/bin/false"}));
  ASSERT_TRUE(main.WaitForEvent("sync-exit", 60000));
  EXPECT_EQ(main.Of("sync-exit")[0]["code"].asInt(), 1);
  // Equal pids tie the recorded exit to the process that was started.
  EXPECT_EQ(main.Of("sync-exit")[0]["pid"].asUInt(), main.Of("sync-start")[0]["pid"].asUInt());

  CHalvoAgentRequest pipe;
  EXPECT_EQ(pipe.ChangeOlbrixDriveFolderIcon(u"C:\\Users\\demo\\Quenbox", 3), 0);
  EXPECT_EQ(pipe.ShowConfigSyncSettingDlg(), 0);
  // Starts at -1, so the 0 below must have been written by the call.
  int32_t off = -1;
  pipe.GetPersonalOffState(&off);
  EXPECT_EQ(off, 0);  // answered empty
  ASSERT_TRUE(main.WaitFor([](const standin::Events& e) {
    int n = 0;
    for (const Json::Value& x : e) n += x["event"].asString() == "pipe";
    // Exactly three: a fourth pipe record would keep this false until the time runs out.
    return n == 3;
  }, 30000));
  const standin::Events requests = main.Of("pipe");
  // The records follow the order of the calls, not of the ids: 117, 118, then 115.
  EXPECT_EQ(requests[0]["id"].asUInt(), 117u);
  EXPECT_EQ(requests[0]["path"].asString(), "C:\\Users\\demo\\Quenbox");
  EXPECT_EQ(requests[0]["value"].asInt(), 3);
  EXPECT_EQ(requests[1]["id"].asUInt(), 118u);
  EXPECT_EQ(requests[2]["id"].asUInt(), 115u);

  Json::Value answer;
  // A refused command still fills in the answer, so the error text can be checked.
  EXPECT_FALSE(main.Command("frobnicate", &answer));
  EXPECT_EQ(answer["error"].asString(), "unknown command");
  // A code without a value is refused; with one, the value becomes the window's answer to that
  // WM_COPYDATA code, as the message below shows.
  EXPECT_FALSE(main.Command("answer 22"));
  EXPECT_TRUE(main.Command("answer 22 7"));
  plat::win::CopyData record;
  record.dwData = 22;
  intptr_t got = -1;
  ASSERT_TRUE(plat::win::SendMessageTimeout(main.Hwnd(), plat::win::kWmCopyData, 0,
                                            reinterpret_cast<intptr_t>(&record), 30000, &got));
  EXPECT_EQ(got, 7);
  ASSERT_TRUE(main.Command("recreate-window", &answer));
  // main.Hwnd() still gives the handle from the start, so the new one must differ from it and the
  // old window must be gone.
  EXPECT_NE(answer["hwnd"].asInt(), main.Hwnd());
  EXPECT_FALSE(plat::win::IsWindow(main.Hwnd()));
  EXPECT_EQ(main.Quit(), 0);
  // The recording is a file, so it can still be read after the program has ended.
  EXPECT_EQ(main.Of("exit").size(), 1u);
}

}  // namespace
