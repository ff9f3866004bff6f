// The sync client's open step: starting the stand-in QBXSync.exe from this
// program's folder, the logout that forbids it, answers the client must not
// trust, and the two path helpers that ask the sync program for its root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "AgentRequest.h"
#include "AgentServer.h"
#include "SyncFolderNames.h"
#include "SyncRootScan.h"
#include "agent_test_support.h"
#include "agent_test_values.h"
#include "plat/fault_testing.h"
#include "plat/wcase.h"

namespace {

using namespace agenttest;

// Ends the stand-in whose pid the sync server reported.
void EndStandIn(uint32_t pid) {
  plat::Process p;
  if (pid && plat::Process::Open(pid, &p)) p.Terminate(0, 2000);
}

// Takes every connection the server serves at once, so that the next client
// finds the pipe busy.
std::vector<std::unique_ptr<plat::PipeClient>> HoldEveryConnection(std::u16string_view name) {
  std::vector<std::unique_ptr<plat::PipeClient>> held;
  while (held.size() < CAgentServer::kMaxConnections) {
    auto c = plat::PipeClient::Open(name);
    if (!c && plat::PipeClient::WaitForPipe(name, 2000)) c = plat::PipeClient::Open(name);
    if (!c) break;
    held.push_back(std::move(c));
  }
  return held;
}

class SyncClient : public ::testing::Test {
 protected:
  void SetUp() override { record_ = RecordFile(); }
  void TearDown() override {
    ::unsetenv("QBX_AGENT_HYBRID_ROOT");
    EndStandIn(standIn_);
  }
  // The pid of the running stand-in (0 when none answers).
  uint32_t StandInPid() {
    CHVOSyncAgentRequest c;
    uint32_t pid = 0;
    if (c.GetPid(&pid) == 0) standIn_ = pid;
    return pid;
  }
  std::filesystem::path record_;
  uint32_t standIn_ = 0;
};

TEST_F(SyncClient, AbsentSyncPipeStartsQBXSyncFromTheClientsFolderOnce) {
  InstallPlist();
  InstallPrograms();
  // A request without an answer: the installed client starts the program
  // from its own folder and retries until its pipe exists.
  ASSERT_EQ(RunInstalledClient({u"faillog"}), 0);
  EXPECT_EQ(WaitRecord(record_, "OnSyncFailLog"), "OnSyncFailLog id=7");
  uint32_t pid = StandInPid();
  ASSERT_NE(pid, 0u);
  std::u16string image = plat::ProcessImagePath(pid);
  EXPECT_TRUE(plat::EqualsNoCase(image, kInstall + u"\\QBXSync.exe")) << plat::Utf16To8(image);
  int ready = 0;
  for (const std::string& l : RecordLines(record_)) ready += l.rfind("ready", 0) == 0;
  EXPECT_EQ(ready, 1);
}

TEST_F(SyncClient, ABusyInstanceStartsNoSecondSyncProgram) {
  InstallPlist();
  InstallPrograms();
  HostProcess host(kAgentServerSync, true, kSyncAgentPipeName);
  ASSERT_TRUE(host.Started());
  // Other clients hold every connection for 3 s.
  auto holder = HoldEveryConnection(kSyncAgentPipeName);
  ASSERT_EQ(holder.size(), CAgentServer::kMaxConnections);
  auto t0 = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    holder.clear();
  });
  int rc = RunInstalledClient({u"faillog"});
  auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_EQ(WaitRecord(record_, "OnSyncFailLog"), "OnSyncFailLog id=7");
  // A second sync program would have found the name taken.
  int ready = 0, failed = 0;
  for (const std::string& l : RecordLines(record_)) {
    ready += l.rfind("ready", 0) == 0;
    failed += l.rfind("start failed", 0) == 0;
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(failed, 0);
}

TEST_F(SyncClient, MainClientFailsAtOnceWithoutItsPipeAndWaitsWhileItIsBusy) {
  InstallPlist();
  CHalvoAgentRequest c;
  int32_t value = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.GetPersonalOffState(&value), 6);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  HostProcess host(kAgentServerMain, true, kMainAgentPipeName);
  ASSERT_TRUE(host.Started());
  auto holder = HoldEveryConnection(kMainAgentPipeName);
  ASSERT_EQ(holder.size(), CAgentServer::kMaxConnections);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.clear();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.GetPersonalOffState(&value), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(value, 11);
  release.join();
}

TEST_F(SyncClient, AfterLogoutNothingIsStartedAndRequestsFailAtOnce) {
  InstallPlist();
  CHVOSyncAgentRequest c;
  EXPECT_EQ(c.SendLogoutEvent(), 6);
  EXPECT_FALSE(c.StartAllowed());
  EXPECT_EQ(c.SendOperCurrentSync(), 6);
  EXPECT_EQ(c.SendAccessRestrictStatus(false), 233);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(RecordLines(record_).empty());
  EXPECT_FALSE(plat::PipeClient::WaitForPipe(kSyncAgentPipeName, 10));
}

TEST_F(SyncClient, PathHelpersUseTheReportedHybridRoot) {
  InstallPlist();
  InstallPrograms();
  ::setenv("QBX_AGENT_HYBRID_ROOT", "C:\\Users\\me\\Vedora", 1);
  // The installed client starts the sync program, which then serves the
  // queries of this process too.
  ASSERT_EQ(RunInstalledClient({u"below", u"C:\\Users\\me\\Vedora\\docs\\a.txt"}), 0);
  EXPECT_EQ(WaitRecord(record_, "client below"), "client below rc=0 text=\\docs\\a.txt");
  ASSERT_NE(StandInPid(), 0u);
  EXPECT_EQ(GetPathBelowHybridSyncRoot(u"\\\\?\\C:\\Users\\me\\vedora\\b"), u"\\b");
  EXPECT_TRUE(HybridRootLacksPathPrefix(u"D:\\Elsewhere"));
  EXPECT_FALSE(HybridRootLacksPathPrefix(u"C:\\Users\\me"));
}

TEST_F(SyncClient, PathHelpersWithoutAnActiveRoot) {
  InstallPlist();
  InstallPrograms();
  ::setenv("QBX_AGENT_HYBRID_ROOT", "", 1);
  ASSERT_EQ(RunInstalledClient({u"below", u"C:\\Users\\me\\Vedora\\docs"}), 0);
  EXPECT_EQ(WaitRecord(record_, "client below"), "client below rc=0 text=C:\\Users\\me\\Vedora\\docs");
  ASSERT_NE(StandInPid(), 0u);
  EXPECT_FALSE(HybridRootLacksPathPrefix(u"D:\\Elsewhere"));
}

TEST_F(SyncClient, PathHelpersWhenTheSyncProgramCannotServe) {
  // No plist.ini: the stand-in finds no pipe name and ends; the client gives
  // up after its 51 attempts.
  InstallPrograms();
  ASSERT_EQ(RunInstalledClient({u"below", u"C:\\Users\\me\\Vedora\\docs"}), 0);
  EXPECT_EQ(WaitRecord(record_, "client below"), "client below rc=0 text=C:\\Users\\me\\Vedora\\docs");
  EXPECT_EQ(WaitRecord(record_, "start failed"), "start failed");
}

// A server of our own on the sync pipe that answers one request with the
// given bytes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::vector<uint8_t> answer) {
    server_ = plat::PipeServer::Create(kSyncAgentPipeName);
    thread_ = std::thread([this, answer] {
      if (!server_ || !server_->Connect()) return;
      std::vector<uint8_t> buf(kAgentMaxMessage);
      uint32_t got = 0;
      server_->Read(buf.data(), kAgentMaxMessage, &got);
      std::memcpy(&request_, buf.data(), sizeof request_);
      if (!answer.empty()) server_->Write(answer.data(), static_cast<uint32_t>(answer.size()));
      server_->Flush();
      server_->Disconnect();
      served_ = true;
    });
  }
  ~OneAnswerServer() { Join(); }
  // Waits for the one exchange (or ends the wait for it).
  void Join() {
    if (!thread_.joinable()) return;
    if (server_ && !served_) {
      // Give a client that is on its way a moment, then stop waiting.
      for (int i = 0; i < 100 && !server_->IsConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server_) server_->Close();
    thread_.join();
  }
  PIPE_MSG_HEADER request_{};
  std::atomic<bool> served_{false};

 private:
  std::unique_ptr<plat::PipeServer> server_;
  std::thread thread_;
};

std::vector<uint8_t> Header(uint32_t id, uint32_t sender, uint32_t status, uint32_t length) {
  std::vector<uint8_t> h(16);
  PIPE_MSG_HEADER v{id, sender, status, length};
  std::memcpy(h.data(), &v, 16);
  return h;
}

TEST_F(SyncClient, AnswersTheClientDoesNotTrust) {
  {
    // Status 2 on id 1.
    OneAnswerServer s(Header(1, 99, 2, 0));
    CHVOSyncAgentRequest c;
    uint32_t pid = 0;
    EXPECT_EQ(c.GetPid(&pid), 6);
    EXPECT_EQ(pid, 0u);
  }
  {
    // A sync-setting length far above any frame: refused without allocating it.
    OneAnswerServer s(Header(16, 3, 1, 0x7FFFFFF0u));
    CHVOSyncAgentRequest c;
    stSYNC_SETTING_INFO setting;
    EXPECT_EQ(c.GetSyncSetting(&setting), 4);
    EXPECT_EQ(s.request_.id, 16u);
    EXPECT_EQ(s.request_.sender, 3u);
  }
  {
    // A folder text without its NUL is read within the answer.
    std::vector<uint8_t> a = Header(16, 3, 1, 2052 + 8);
    std::vector<uint8_t> body(2052 + 8, 0);
    body[0] = 1;
    const char16_t text[4] = {u'/', u'X', u'|', u'1'};
    std::memcpy(body.data() + 2052, text, 8);
    a.insert(a.end(), body.begin(), body.end());
    OneAnswerServer s(a);
    CHVOSyncAgentRequest c;
    stSYNC_SETTING_INFO setting;
    EXPECT_EQ(c.GetSyncSetting(&setting), 0);
    EXPECT_EQ(setting.folders, (std::map<std::u16string, std::u16string>{{u"/X", u"1"}}));
  }
  {
    // An answer shorter than the client's buffer expects: a read failure.
    std::vector<uint8_t> a = Header(20, 3, 1, 12);
    a.resize(16 + 4);
    OneAnswerServer s(a);
    CHVOSyncAgentRequest c;
    int32_t st = 0, x = 0, y = 0;
    EXPECT_EQ(c.GetCurrentSyncState(&st, &x, &y), 6);
  }
}

TEST_F(SyncClient, EmptyFolderListSendsNothingAndConfigListsAreCapped) {
  OneAnswerServer s({});
  CHVOSyncAgentRequest c;
  std::map<std::u16string, std::vector<std::u16string>> sub;
  int32_t code = -1;
  EXPECT_EQ(c.IsSyncFolderUnCheck({}, sub, &code, nullptr), 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(c.SendSyncConfigList(nullptr, u"", u"", 0), 0);
  s.Join();
  // The one request the server saw is the config list.
  EXPECT_EQ(s.request_.id, static_cast<uint32_t>(PCMD_SYNC_CONFIG));
  EXPECT_EQ(s.request_.length, sizeof(PIPE_SYNC_CONFIG_LIST));
}

// The pipe faults on the agent road, against a host in another process: a
// client whose reads bring a few bytes at a time still gets whole answers; a
// connection cut after some bytes, on either side, fails the request as a
// lost pipe does, and the next connection is served again.
TEST_F(SyncClient, PipeShortReadsAndCutsReachTheRequests) {
  InstallPlist();
  struct ClearRules {
    ~ClearRules() {
      plat::ClearFileFaults();
      plat::ClearMachineFaults();
    }
  } clear;
  auto rule = [](long long resetAfter, uint32_t maxRead, int count) {
    plat::FileFault f;
    f.operations = plat::fop::kPipeRead;
    f.path_contains = kMainAgentPipeName;
    f.error = 0;
    f.reset_after_bytes = resetAfter;
    f.max_read_bytes = maxRead;
    f.count = count;
    return f;
  };
  {
    HostProcess host(kAgentServerMain, true, kMainAgentPipeName);
    ASSERT_TRUE(host.Started());
    CHalvoAgentRequest c;
    int32_t value = 0;
    int id = plat::AddFileFault(rule(-1, 3, -1));
    EXPECT_EQ(c.GetPersonalOffState(&value), 0) << "the answer comes three bytes a read";
    EXPECT_EQ(value, 11);
    plat::RemoveFileFault(id);

    plat::AddFileFault(rule(10, 0, 1));  // within the answer's header
    value = 0;
    EXPECT_EQ(c.GetPersonalOffState(&value), 6);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(c.GetPersonalOffState(&value), 0) << "the rule's one cut is spent";
    EXPECT_EQ(value, 11);
  }
  // The server's side: its reads cut after 8 bytes of each connection, a
  // rule of the machine for the host's process only.
  plat::FileFault cut = rule(8, 0, -1);
  cut.process = u"agent_test_host";
  plat::AddMachineFault(cut);
  HostProcess host(kAgentServerMain, true, kMainAgentPipeName);
  ASSERT_TRUE(host.Started());
  CHalvoAgentRequest c;
  int32_t value = 0;
  EXPECT_EQ(c.GetPersonalOffState(&value), 6) << "the request never reached the server whole";
  EXPECT_EQ(value, 0);
}

}  // namespace
