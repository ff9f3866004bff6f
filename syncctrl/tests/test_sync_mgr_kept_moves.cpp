// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database), stopped while the user moves
// a folder on the disk, into a folder renamed meanwhile, or deletes an item;
// another client writes a file into the folder at its old place. The start
// finds the item gone here and hands its server delete to the delete
// question. A push notice of the item's parent that comes before the
// question's answer walks the parent again: it does not carry out that
// delete unasked (the folder went to the recycle bin with the other
// client's file in it, before the answer's job could find the move). Nor
// does a notice of the removed folder itself take the delete's place: once
// answered, the delete goes to the server, and keeps what it did not see.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "JobQueue.h"
#include "MsgReceiver.h"
#include "RegistryAccess.h"
#include "SyncMgrRecords.h"
#include "plat/kobj.h"
#include "plat/window.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";

struct Road {
  const char* name;
  bool moved;  // X moved into the renamed folder, else deleted
  bool file;   // the item gone is the file keep.txt beside X, else the folder X
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class KeptMoveBase : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // Every delete the start finds is put to the user, who has not answered
    // yet (this process has no window to answer it).
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"LogoutDeleteCount", 1, 1,
                                   false, plat::reg::kAllAccess));
    std::filesystem::create_directories(synctest::Host(kPersonal));
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "A", "children": [{"name": "X", "children": [{"name": "b.txt", "content": "b in X"}]},
                                   {"name": "keep.txt", "content": "beside X"}]},
        {"name": "B", "children": [{"name": "Y", "children": [{"name": "f.txt", "content": "f in Y"}]}]}]}]})"))
        << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string At(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }
  // What a push notice of another client's change in A queues.
  void PushNoticeOfA() {
    JOB job;
    job.kind = kChangePushNotice;
    job.server = 1;
    job.folder = 1;
    job.path = u"\\. Personal_Root\\A";
    PushNotice(job);
  }
  void PushNotice(const JOB& job) {
    ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    plat::SetEventObject(mgr->m_hJobEvent);
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

class KeptMoveTest : public KeptMoveBase, public ::testing::WithParamInterface<Road> {};

TEST_P(KeptMoveTest, APushNoticeBeforeTheDeleteQuestionIsAnsweredDeletesNothingOnTheServer) {
  const Road& road = GetParam();
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil(
      [&] { return synctest::Exists(At(u"\\A\\X\\b.txt")) && synctest::Exists(At(u"\\B\\Y\\f.txt")); }, 30s));
  synctest::ReleaseAndWait(mgr);

  if (road.file) {
    std::filesystem::remove(synctest::Host(At(u"\\A\\keep.txt")));
  } else if (road.moved) {
    std::filesystem::rename(synctest::Host(At(u"\\B\\Y")), synctest::Host(At(u"\\B\\Z")));
    std::filesystem::rename(synctest::Host(At(u"\\A\\X")), synctest::Host(At(u"\\B\\Z\\X")));
  } else {
    std::filesystem::remove_all(synctest::Host(At(u"\\A\\X")));
  }
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "A", "children": [{"name": "X", "children": [{"name": "e.txt", "content": "theirs"}]}]}]}]})"))
      << server->LastError();

  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(PushNoticeOfA());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  std::this_thread::sleep_for(2s);

  // Nothing of the user's went to the recycle bin unasked: the other
  // client's file is on the server, in X at its old place or moved with it.
  const bool theirs = ServerContent("/A/X/e.txt") == "theirs" || ServerContent("/B/Z/X/e.txt") == "theirs";
  EXPECT_TRUE(theirs) << "the other client's file is only in the recycle bin";
  if (road.file) {
    EXPECT_EQ(ServerContent("/A/keep.txt"), "beside X") << "the file was deleted on the server unasked";
  } else {
    EXPECT_TRUE(server->KeyOf("kim", "/A/X") || server->KeyOf("kim", "/B/Z/X"))
        << "the folder was deleted on the server unasked";
  }
  EXPECT_EQ(ServerContent("/A/X/b.txt").value_or(ServerContent("/B/Z/X/b.txt").value_or("")), "b in X");
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptMoveTest,
                         ::testing::Values(Road{"FolderMovedIntoARenamedFolder", true, false},
                                           Road{"FolderDeleted", false, false}, Road{"FileDeleted", false, true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// A hidden window on the test thread standing for the sync program: the
// delete question reaches it, and it frees what is posted to it.
class Receiver {
 public:
  Receiver() {
    static const bool registered = plat::win::RegisterWindowClass(
        u"KeptMoveTestReceiver", [](plat::win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = plat::win::CreateHiddenWindow(u"KeptMoveTestReceiver");
  }
  ~Receiver() {
    Drain();
    plat::win::DestroyWindow(hwnd_);
  }
  plat::win::Hwnd hwnd() const { return hwnd_; }
  // Takes what is queued now; whether a delete question was among it.
  bool Drain() {
    bool asked = false;
    plat::win::Message m;
    while (plat::win::PeekMessage(&m, hwnd_)) {
      asked = asked || m.message == kMsgSyncDeleteQuestion;
      if (m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice || m.message == kMsgSyncState ||
          m.message == kMsgSyncDeleteReport || m.message == kMsgSyncDeleteQuestion ||
          m.message == kMsgRootFolderName)
        FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
    }
    return asked;
  }

 private:
  plat::win::Hwnd hwnd_ = 0;
};

// The user deletes the synced folder X while the engine is stopped; the
// start decides its server delete and puts it to the user. Before the
// answer, a push notice of X itself comes (another client wrote into it, or
// only touched it). The answer "delete from the drive too" carries the
// delete out: what was in sync goes from the server; the other client's
// file, which the user never saw, stays there and comes down here in X made
// again; with nothing unseen, X goes from the server whole.
struct Unseen {
  const char* name;
  bool theirs;  // another client wrote X/e.txt after the user deleted X
};
void PrintTo(const Unseen& unseen, std::ostream* os) { *os << unseen.name; }

class AnsweredDeleteTest : public KeptMoveBase, public ::testing::WithParamInterface<Unseen> {};

TEST_P(AnsweredDeleteTest, ANoticeOfTheDeletedFolderBeforeTheAnswerLeavesTheDeleteToTheAnswer) {
  const Unseen& road = GetParam();
  Receiver receiver;
  ASSERT_NE(receiver.hwnd(), 0);
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, receiver.hwnd());
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return synctest::Exists(At(u"\\A\\X\\b.txt")); }, 30s));
  synctest::ReleaseAndWait(mgr);
  receiver.Drain();

  std::filesystem::remove_all(synctest::Host(At(u"\\A\\X")));
  if (road.theirs) {
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "A", "children": [{"name": "X", "children": [{"name": "e.txt", "content": "theirs"}]}]}]}]})"))
        << server->LastError();
  }
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  bool asked = false;
  ASSERT_TRUE(WaitUntil([&] { return (asked = receiver.Drain() || asked) && mgr->m_bDeleteQuestionOpen.load(); }, 30s));
  JOB job;
  job.kind = kChangePushNotice;
  job.server = 1;
  job.folder = 1;
  job.path = u"\\. Personal_Root\\A\\X";
  ASSERT_NO_FATAL_FAILURE(PushNotice(job));
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  std::this_thread::sleep_for(1s);
  ctrl.SetDelDlgState(kDelDlgStateConfirm);

  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/A/X", "/A/X/b.txt", "/A/X/e.txt"})
      s += std::string("server ") + p + ": " + (server->KeyOf("kim", p) ? "there" : "none") + "; ";
    return s + "local X: " + (synctest::Exists(At(u"\\A\\X")) ? "there" : "none");
  };
  const auto settled = [&] {
    receiver.Drain();
    if (server->KeyOf("kim", "/A/X/b.txt")) return false;
    if (!road.theirs) return !server->KeyOf("kim", "/A/X") && !synctest::Exists(At(u"\\A\\X"));
    std::error_code ec;
    return ServerContent("/A/X/e.txt") == "theirs" &&
           std::filesystem::file_size(synctest::Host(At(u"\\A\\X\\e.txt")), ec) == 6 && !ec;
  };
  EXPECT_TRUE(WaitUntil(settled, 30s)) << sides();
  // And it stays so: nothing brings the deleted file back on either side.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(settled()) << sides();
  EXPECT_FALSE(synctest::Exists(At(u"\\A\\X\\b.txt"))) << sides();
  EXPECT_EQ(ServerContent("/A/keep.txt"), "beside X");
}

INSTANTIATE_TEST_SUITE_P(Roads, AnsweredDeleteTest,
                         ::testing::Values(Unseen{"TheirFileInIt", true}, Unseen{"NothingUnseen", false}),
                         [](const ::testing::TestParamInfo<Unseen>& info) { return std::string(info.param.name); });

}  // namespace
