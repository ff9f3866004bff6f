// The push intake of the sync control interface: each kind and removal
// type to its road into the active manager, an unconfigured root type, the
// manual resync while the tree is built, notices posted to the host's main thread in order; the
// owner lookups against the drive service stand-in (the pause, the quit
// that ends it) and names from a lookup that cannot be folder names (over
// group lists the stand-in answers as the test chooses).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "HVOSyncDLLInterface.h"
#include "MqttSyncController.h"
#include "MsgReceiver.h"
#include "RootLists.h"
#include "controller_fixture.h"
#include "determine_support.h"
#include "plat/process.h"
#include "plat/window.h"
#include "push_road_support.h"

using namespace dettest;

namespace {

using namespace std::chrono_literals;
namespace win = plat::win;

// A manager that keeps the jobs handed to it, by road.
struct IntakeMgr : DetermineMgr {
  std::vector<std::pair<std::string, JOB>> jobs;
  int PushJob(const JOB& job) override {
    jobs.emplace_back("PushJob", job);
    return 1;
  }
  void AddChangeInfo(const JOB* job) override { jobs.emplace_back("AddChangeInfo", *job); }
};

CHVOSyncDLLInterface& Iface() { return CSingleton<CHVOSyncDLLInterface>::GetInstance(); }

class IntakeTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    Iface().Controller().ExchangeActiveSyncMgrForTesting(&intake);
  }
  void TearDown() override {
    Iface().Controller().ExchangeActiveSyncMgrForTesting(nullptr);
    Iface().Controller().SetProcessMainThreadID(0);
    DetermineTest::TearDown();
  }
  IntakeMgr intake;
};

TEST_F(IntakeTest, EachKindAndRemovalTypeTakesItsRoad) {
  const std::u16string docs = std::u16string(kP) + u"\\Docs";
  struct Row {
    EventChangeInfo kind;
    std::u16string path, second;
    DELETE_FOLDER_TYPE removal;
    const char* road;
    std::u16string jobPath, jobNewPath;
    int32_t jobRemoval;
  };
  const std::vector<Row> rows = {
      // A removal names the folder in the second path, always as type 10.
      {kChangeDeleted, u"\\x", docs, DELETE_FOLDER_NONE, "PushJob", docs, u"", DELETE_FOLDER_SHARED_REMOVED},
      // A rename or move: the old path is the second one.
      {kChangeRenamed, docs + u"\\New", docs + u"\\Old", DELETE_FOLDER_RENAMED, "AddChangeInfo", docs + u"\\Old",
       docs + u"\\New", DELETE_FOLDER_RENAMED},
      {kChangeMoved, docs + u"\\B\\f", docs + u"\\A\\f", DELETE_FOLDER_NONE, "AddChangeInfo", docs + u"\\A\\f",
       docs + u"\\B\\f", DELETE_FOLDER_NONE},
      {kChangePushNotice, docs, u"", DELETE_FOLDER_PUBLIC_UPDATE, "PushJob", docs, u"", DELETE_FOLDER_PUBLIC_UPDATE},
      {kChangePushNotice, docs, u"", DELETE_FOLDER_GROUP_UPDATE, "PushJob", docs, u"", DELETE_FOLDER_GROUP_UPDATE},
      {kChangeReload, u"\\", u"", DELETE_FOLDER_NONE, "PushJob", u"\\", u"", DELETE_FOLDER_NONE},  // the root
      {kChangePushNotice, docs, u"", DELETE_FOLDER_NONE, "AddChangeInfo", docs, u"", DELETE_FOLDER_NONE},
      {kChangeUpdate, docs + u"\\f", u"", DELETE_FOLDER_NONE, "AddChangeInfo", docs + u"\\f", u"",
       DELETE_FOLDER_NONE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.path) + " kind " + std::to_string(r.kind));
    intake.jobs.clear();
    EXPECT_TRUE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(r.kind, r.path, r.second, u"detail", true,
                                                                   OLBRIX_FOLDER_PERSONAL, r.removal));
    ASSERT_EQ(intake.jobs.size(), 1u);
    const auto& [road, job] = intake.jobs[0];
    EXPECT_EQ(road, r.road);
    EXPECT_EQ(job.path, r.jobPath);
    EXPECT_EQ(job.new_path, r.jobNewPath);
    EXPECT_EQ(job.value3, r.jobRemoval);
    EXPECT_EQ(job.kind, r.kind);
    EXPECT_EQ(job.server, 1);
    EXPECT_EQ(job.folder, 1);
    EXPECT_EQ(job.pass_through, 0);
    EXPECT_EQ(job.third_path, u"detail");
  }
}

// The interface's start makes it the owner of the push controller: notices
// that may have been missed, for any reason, ask the active manager for a
// rebuild and wake its sync thread; never a job. Without an owner or a
// manager nothing happens.
TEST_F(IntakeTest, MissedNoticesAskTheActiveManagerForARebuild) {
  CMqttSyncController& push = CMqttSyncController::Instance();
  intake.m_hJobEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
  push.TellOwner(IMqttPushOwner::kReconnected);
  EXPECT_EQ(intake.m_bRebuildRequested.load(), 0) << "no owner before the start";
  EXPECT_EQ(Iface().InitSyncCtrl(nullptr, nullptr), 0);  // refused, the owner is set all the same
  for (IMqttPushOwner::Reason reason :
       {IMqttPushOwner::kReconnected, IMqttPushOwner::kLoggedIn, IMqttPushOwner::kNoticeDropped}) {
    SCOPED_TRACE(static_cast<int>(reason));
    intake.m_bRebuildRequested = 0;
    push.TellOwner(reason);
    EXPECT_EQ(intake.m_bRebuildRequested.load(), 1);
    EXPECT_EQ(plat::WaitForObject(intake.m_hJobEvent, 0), 0u);
  }
  EXPECT_TRUE(intake.jobs.empty());
  Iface().Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  intake.m_bRebuildRequested = 0;
  push.TellOwner(IMqttPushOwner::kReconnected);  // no manager: nothing to ask
  push.SetOwner(nullptr);
  Iface().Controller().ExchangeActiveSyncMgrForTesting(&intake);
  push.TellOwner(IMqttPushOwner::kReconnected);
  EXPECT_EQ(intake.m_bRebuildRequested.load(), 0);
  plat::CloseKHandle(intake.m_hJobEvent);
  intake.m_hJobEvent = {};
}

TEST_F(IntakeTest, NoticesWithoutAManagerOrAConfiguredRootTypeAreDropped) {
  const std::u16string docs = std::u16string(kP) + u"\\Docs";
  // Only the personal root is configured.
  for (OLBRIX_FOLDERTYPE type : {OLBRIX_FOLDER_SHARED, OLBRIX_FOLDER_GROUP, OLBRIX_FOLDER_PUBLIC, OLBRIX_FOLDER_UNKNOWN})
    EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, docs, u"", u"", true, type,
                                                                    DELETE_FOLDER_GROUP_UPDATE));
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, u"", u"", u"", true,
                                                                  OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE));
  Iface().Controller().ExchangeActiveSyncMgrForTesting(nullptr);
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, docs, u"", u"", true,
                                                                  OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE));
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessManualResync(docs));
  EXPECT_TRUE(intake.jobs.empty());
}

TEST_F(IntakeTest, AManualResyncIsRefusedWhileTheTreeIsBuilt) {
  const std::u16string docs = std::u16string(kP) + u"\\Docs";
  intake.m_bMonitoring = 0;  // the first build runs
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessManualResync(docs));
  EXPECT_TRUE(intake.jobs.empty());
  intake.m_bMonitoring = 1;
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessManualResync(u""));
  EXPECT_TRUE(CHVOSyncDLLInterface::ProcessManualResync(docs));
  ASSERT_EQ(intake.jobs.size(), 1u);
  const auto& [road, job] = intake.jobs[0];
  EXPECT_EQ(road, "AddChangeInfo");
  EXPECT_EQ(job.path, docs);
  EXPECT_EQ(job.kind, kChangeManualReload);
  EXPECT_EQ(job.server, 1);
  EXPECT_EQ(job.folder, 1);
  EXPECT_EQ(job.pass_through, 1);
  EXPECT_EQ(job.value3, -1);
}

TEST_F(IntakeTest, NoticesReachTheHostsMainThreadInOrderEachAsItsOwnCopy) {
  win::Message m;
  win::PeekMessage(&m);  // the thread's queue
  // Without a main thread nothing is posted.
  PIPE_SYNC_NOTI_INFO info{};
  CHVOSyncDLLInterface::PostSyncNotiToProcess(info);
  EXPECT_FALSE(win::PeekMessage(&m));
  Iface().Controller().SetProcessMainThreadID(static_cast<uint32_t>(plat::CurrentThreadId()));
  for (int i = 0; i < 3; ++i) {
    PIPE_SYNC_NOTI_INFO n{};
    n.notiType = 3;
    n.notiCode = 100 + i;
    CHVOSyncDLLInterface::PostSyncNotiToProcess(n);
  }
  std::vector<int64_t> codes;
  std::vector<void*> copies;
  while (win::PeekMessage(&m)) {
    if (m.message != kSyncNotiThreadMessage) continue;
    EXPECT_EQ(m.wparam, kSyncNotiCode);
    auto* r = reinterpret_cast<PIPE_SYNC_NOTI_INFO*>(m.lparam);
    codes.push_back(r->notiCode);
    copies.push_back(r);
  }
  EXPECT_EQ(codes, (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(std::set<void*>(copies.begin(), copies.end()).size(), 3u);
  for (void* c : copies) FreeReceiverRecord(c);
  // A thread that is not there takes nothing: the copy is freed (ASan: no leak).
  Iface().Controller().SetProcessMainThreadID(0x7ffffff0u);
  CHVOSyncDLLInterface::PostSyncNotiToProcess(info);
}

// ---- owner lookups ----------------------------------------------------------------------

class OwnerLookupTest : public ctltest::ControllerTest {};

// The group list names the owner; the lookups of a batch run together (each
// waits out its own pause), one batch per list.
TEST_F(OwnerLookupTest, ANameThatCannotBeAFolderNameGivesAReloadInsteadOfARename) {
  struct Row {
    std::string name, key;
    EventChangeInfo want;
  };
  const std::vector<std::vector<Row>> batches = {
      {
          {"Team", "@1", kChangeRenamed},  // a sound name: renamed
          {"", "", kChangeReload},
          {"Team", "\\..\\..\\x", kChangeReload},
          {"Team", "/x", kChangeReload},
          {"Team", ":x", kChangeReload},
          {"Team", std::string("a\0b", 3), kChangeReload},
          {"Team", "\x01", kChangeReload},
      },
      {{"..", "", kChangeReload}},  // the cleaning leaves nothing
  };
  for (const auto& rows : batches) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const Row& r : rows) list.emplace_back(r.name, r.key);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(mqtttest::AnswerRootList(*server, cookie, OLBRIX_FOLDER_GROUP, list));
    std::vector<EventChangeInfo> kinds(rows.size(), kChangeDeleted);
    std::vector<std::u16string> texts(rows.size(), u"unchanged");
    std::vector<std::thread> lookups;
    for (size_t i = 0; i < rows.size(); ++i)
      lookups.emplace_back([&, i] {
        CHVOSyncDLLInterface::GetGroupInfoByOwnerId(plat::Utf8To16(rows[i].key), u"Old name", kinds[i], texts[i]);
      });
    for (auto& t : lookups) t.join();
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].key);
      EXPECT_EQ(kinds[i], rows[i].want);
      EXPECT_EQ(texts[i], rows[i].want == kChangeRenamed ? plat::Utf8To16(rows[i].name + rows[i].key) : u"unchanged");
    }
  }
}

TEST_F(OwnerLookupTest, TheGroupListDecidesAfterThePauseAndAQuitEndsThePause) {
  std::vector<stGROUP_ROOT_INFO> roots;
  {
    CWebDAVController c;
    ASSERT_EQ(GetOlbrixList(&c, 1, roots), 0);
  }
  ASSERT_FALSE(roots.empty());
  const std::u16string key = roots[0].driveId;
  const std::u16string name = roots[0].name;
  struct Row {
    std::u16string owner, known;
    EventChangeInfo want;
  };
  const std::vector<Row> rows = {
      {key, name, kChangeReload},            // the same name
      {key, u"Former", kChangeRenamed},      // another name
      {u"no such owner", name, kChangeDeleted},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.owner));
    EventChangeInfo kind = kChangeUpdate;
    std::u16string text = u"unchanged";
    const auto t0 = std::chrono::steady_clock::now();
    CHVOSyncDLLInterface::GetGroupInfoByOwnerId(r.owner, r.known, kind, text);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);  // the server had time to apply the change
    EXPECT_EQ(kind, r.want);
    EXPECT_EQ(text, r.want == kChangeDeleted ? u"unchanged" : name + key);
  }
  // The push session quits during the pause: the lookup ends at once, as a
  // failed request does (reload).
  EventChangeInfo kind = kChangeUpdate;
  std::u16string text;
  std::thread lookup([&] { CHVOSyncDLLInterface::GetGroupInfoByOwnerId(key, u"Former", kind, text); });
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  Iface().QuitMqtt();
  lookup.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(kind, kChangeReload);
}

}  // namespace
