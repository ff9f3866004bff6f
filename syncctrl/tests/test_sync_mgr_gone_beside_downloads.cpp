// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user deletes a synced
// file just as the engine brings down another client's new file of the same
// name in another folder. The watcher hands the removal and the engine's
// addition on in one batch, which reads as a move of the user's file onto
// the new one. Carried out as that move on the server, the other client's
// file went to the recycle bin and the deleted file took its place; only the
// deleted file may leave the server, and the other client's file stays on
// both sides as it was written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/kobj.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";
constexpr char kOtherClient[] = "0A1B2C3D4E5";

std::string PathOfUrl(const std::string& url) {
  const size_t s = url.find("//");
  if (s == std::string::npos) return url;
  const size_t p = url.find('/', s + 2);
  return p == std::string::npos ? "/" : url.substr(p);
}

class RemovedBesideDownloadTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // The user asked not to be asked about deletes: they go to the server.
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"NotShowDeleteWaring", 1, 1,
                                   false, plat::reg::kAllAccess));
    std::filesystem::create_directories(synctest::Host(Local(u"\\Box")));
    std::filesystem::create_directories(synctest::Host(Local(u"\\Docs")));
    synctest::Put(Local(u"\\Box\\g h.txt"), "the user's file, as synced");
    synctest::Put(Local(u"\\Box\\keep.txt"), "keep");
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string Local(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  std::vector<std::string> Headers(const char* type) {
    return {"Cookie: " + otherCookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
            std::string("Content-Type: ") + type};
  }
  bool UploadAsOtherClient(const std::string& parent, const std::string& name, const std::string& content) {
    const auto key = server->KeyOf("kim", parent);
    if (!key) return false;
    Json::Value body;
    body["addonKey"] = "OTHERCLIENT";
    body["fileName"] = name;
    body["fileSize"] = Json::Int64(content.size());
    body["overwrite"] = false;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const auto check = server->Call("POST", "/rl/11/v1/files/" + *key + "?service=drive", Headers("application/json"),
                                    Json::writeString(w, body));
    if (check.status != 200) return false;
    const Json::Value v = legacytest::J(check.body);
    return server->Call("PUT", PathOfUrl(v["uploadUrl"].asString()), Headers("application/octet-stream"), content)
               .status == 200;
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    return synctest::ServerContent(*server, path);
  }
  void PushNoticeOf(const std::u16string& relative) {
    JOB job;
    job.kind = kChangePushNotice;
    job.server = 1;
    job.folder = 1;
    job.path = relative;
    ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    plat::SetEventObject(mgr->m_hJobEvent);
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

TEST_F(RemovedBesideDownloadTest, TheOtherClientsFileOfTheDeletedFilesNameStaysOnTheServer) {
  const std::string theirs = "the other client's new file";
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/g h.txt").has_value() && server->KeyOf("kim", "/Box/keep.txt").has_value() &&
           server->KeyOf("kim", "/Docs").has_value() &&
           synctest::RowState(ctrl, Local(u"\\Box\\g h.txt").c_str()) == 0;
  }));
  std::this_thread::sleep_for(2500ms);  // the engine's own records of the uploads age out

  // Another client writes a new file of that name into the other folder;
  // the user deletes the synced one, and the notice of the other client's
  // file arrives at once: the engine's download follows the removal within
  // the watcher's batch.
  ASSERT_TRUE(UploadAsOtherClient("/Docs", "g h.txt", theirs));
  std::filesystem::remove(synctest::Host(Local(u"\\Box\\g h.txt")));
  PushNoticeOf(u"\\. Personal_Root\\Docs");
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/g h.txt").has_value(); }, 30s))
      << "the deleted file stayed on the server";
  std::this_thread::sleep_for(2000ms);  // whatever would follow has followed
  EXPECT_EQ(ServerContent("/Docs/g h.txt"), theirs) << "the other client's file was replaced on the server";
  // Here it stands as brought down (a placeholder of the server's file).
  EXPECT_TRUE(synctest::Exists(Local(u"\\Docs\\g h.txt")));
  EXPECT_EQ(synctest::RowState(ctrl, Local(u"\\Docs\\g h.txt").c_str()), 0);
  EXPECT_FALSE(synctest::Exists(Local(u"\\Box\\g h.txt")));
  EXPECT_EQ(synctest::RowState(ctrl, Local(u"\\Box\\g h.txt").c_str()), -100);
  // The rest of the folder stays as it was.
  EXPECT_EQ(synctest::Slurp(Local(u"\\Box\\keep.txt")), "keep");
  EXPECT_EQ(ServerContent("/Box/keep.txt"), "keep");
}

}  // namespace
