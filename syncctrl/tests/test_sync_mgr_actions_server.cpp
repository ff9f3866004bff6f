// The sync actions against the drive service stand-in: an upload handed to
// the transfer manager and booked by its callback, folders made on the
// server (a server failure, its own code or a bare HTTP error, with the
// half-made folder deleted between two attempts, a name the server has
// already, a limit of the service not tried again), deletes by key and by
// parent and name (one the server did not answer or carry out kept to do),
// and a download booked although the last request before it was answered
// 404.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "PathUtil.h"
#include "actions_support.h"
#include "mqtt_test_support.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "sockmgr_fixture.h"

namespace {

using namespace acttest;
using ctltest::Fault;
using namespace std::chrono_literals;

class ServerActions : public socktest::SockMgrTest, public ActionsWorld {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    Init(false);
    personal->SetServerResourceKey(u"kroot");
    docs->SetServerResourceKey(WKey("kim:/Docs"));
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), 1);
    ASSERT_EQ(mgr->m_spSockMgr->Initialize(&login, 0, nullptr), 1);
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    Fini(false);
    socktest::SockMgrTest::TearDown();
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (auto& r : Seen())
      if (!r.route.empty()) out.push_back(r.route);
    return out;
  }
  // Starts the file's upload from an empty job queue, waits for it to end
  // and books it.
  void UploadAndBook(CMergeFile* f) {
    while (mgr->m_pJobQueue->GetSize() != 0) {
      JOB drop;
      mgr->m_pJobQueue->Pop(drop);
    }
    EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(mgr->m_finishedUploads.Count(), 1u);
    mgr->ProcessFinishedUploads();
  }
  std::string ServerBytes(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    return key ? server->Control("GET", "content?key=" + *key).body : std::string();
  }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Routes()) n += r == route;
    return n;
  }
};

TEST_F(ServerActions, AnUploadIsHandedOverAndBookedByItsCallback) {
  CMergeFile* f = Scheduled(docs, u"up.txt", SCHEDULE_UPLOAD, true, false, 8, kT);
  synctest::Put(f->GetLocalPath(), "hello up");
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mgr->m_finishedUploads.Count(), 1u);
  mgr->ProcessFinishedUploads();
  const Json::Value item = ItemAt("/Docs/up.txt");
  EXPECT_EQ(item["size"].asInt64(), 8);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetServerResourceKey(), Utf8ToWide(*server->KeyOf("kim", "/Docs/up.txt")));
  EXPECT_FALSE(mgr->m_transFileList.Contains(f->GetRelativePath()));
}

TEST_F(ServerActions, AFolderIsMadeOnTheServer) {
  CMergeDir* d = ScheduledDir(docs, u"New", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(d->GetLocalPath()));
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_SUCCESS);
  const auto key = server->KeyOf("kim", "/Docs/New");
  ASSERT_TRUE(key);
  EXPECT_EQ(d->GetServerResourceKey(), Utf8ToWide(*key));
  EXPECT_TRUE(d->ExistsIn(kServer));
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"cmdCreateFolder"}));
}

// A folder the tree holds under a lower-cased name (read back from the
// database, which keeps names so) while the local disk spells it otherwise:
// the server's folder takes the user's name, letter case included.
TEST_F(ServerActions, AFolderIsMadeOnTheServerUnderItsLocalSpelling) {
  CMergeDir* d = ScheduledDir(docs, u"reports q3", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(docs->GetLocalPath()) / "Reports Q3");
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_SUCCESS);
  const auto key = server->KeyOf("kim", "/Docs/Reports Q3");
  ASSERT_TRUE(key);
  EXPECT_EQ(ItemAt("/Docs/Reports Q3")["name"].asString(), "Reports Q3");
  EXPECT_EQ(d->GetServerResourceKey(), Utf8ToWide(*key));
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SUCCESS);
}

// A server failure (its own code, or a bare HTTP server error) may leave
// the folder half-made: an empty one is deleted before the next attempt,
// which makes it anew.
TEST_F(ServerActions, AServerFailureDeletesTheHalfMadeFolderBeforeTheNextAttempt) {
  const struct {
    const char* what;
    Fault fault;
    const char16_t* name;
  } cases[] = {
      {"code 1059", Fault{.route = "cmdCreateFolder", .count = 1, .errorForm = "message", .errorCode = "1059"},
       u"Twice"},
      {"bare 502", Fault{.route = "cmdCreateFolder", .count = 1, .status = 502}, u"Again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/Docs/" + WideToUtf8(c.name);
    std::u16string halfMade;
    ASSERT_EQ(mgr->m_spSockMgr->CreateDirectory(u"\\Docs\\" + std::u16string(c.name), WKey("kim:/Docs"), halfMade),
              0);
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(c.fault));
    CMergeDir* d = ScheduledDir(docs, c.name, SCHEDULE_UPLOAD, true, false);
    fs::create_directories(synctest::Host(d->GetLocalPath()));
    EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_SUCCESS);
    ASSERT_TRUE(server->ClearFaults());
    EXPECT_EQ(Count("cmdCreateFolder"), 2);
    ASSERT_EQ(Count("cmdDelete"), 1);
    for (auto& r : Seen()) {
      if (r.route == "cmdDelete") {
        EXPECT_EQ(r.QueryValue("resourceKey").value_or(""), WideToUtf8(halfMade));
      }
    }
    const auto key = server->KeyOf("kim", path);
    ASSERT_TRUE(key);
    EXPECT_NE(Utf8ToWide(*key), halfMade);
    EXPECT_EQ(d->GetServerResourceKey(), Utf8ToWide(*key));
  }
}

// The server has the name already: its folder, with what others put in
// it, is never deleted.
TEST_F(ServerActions, AFolderTheServerHasAlreadyIsNotDeleted) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1058"}));
  CMergeDir* d = ScheduledDir(docs, u"Sub", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(d->GetLocalPath()));
  const SYNC_RES got = mgr->SyncDir(d, 3);
  EXPECT_NE(got, SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("cmdDelete"), 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/Sub/s.txt"));
}

TEST_F(ServerActions, ALimitOfTheServiceIsNotTriedAgain) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1063"}));
  CMergeDir* d = ScheduledDir(docs, u"Long", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(d->GetLocalPath()));
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_LEN_FILENAME);
  EXPECT_EQ(Count("cmdCreateFolder"), 1);
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_FAIL);
}

TEST_F(ServerActions, ServerDeletesByKeyAndByParentAndName) {
  CMergeFile* a = Scheduled(docs, u"a.txt", SCHEDULE_DEL_SERVER, false, true);
  a->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  EXPECT_EQ(mgr->SyncFile(a, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  EXPECT_EQ(docs->FindChild(u"a.txt"), nullptr);

  // Without a key: by the parent's key and the name.
  CMergeFile* b = Scheduled(docs, u"b.bin", SCHEDULE_DEL_SERVER, false, true);
  b->SetServerResourceKey(u"");
  EXPECT_EQ(mgr->SyncFile(b, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/b.bin"));

  // A synced folder: what its server copy holds is in the tree, in sync
  // by its row. It goes whole, in one request.
  CMergeDir* sub = ScheduledDir(docs, u"Sub", SCHEDULE_DEL_SERVER, false, true);
  sub->SetServerResourceKey(WKey("kim:/Docs/Sub"));
  sub->SetExistsIn(kLog, true);
  stSERVER_RESOURCE_INFO version;
  ASSERT_EQ(mgr->m_spSockMgr->HVOGetProperty(u"", WKey("kim:/Docs/Sub/s.txt"), version), 0);
  CMergeFile* s = sub->AddSubFile(u"s.txt", version.size, static_cast<int64_t>(version.updateTime), kLog,
                                  WKey("kim:/Docs/Sub/s.txt"), 0);
  s->SetSourceTimes(version.size, static_cast<int64_t>(version.updateTime), kServer);
  sub->AddSubDir(u"Deep", 0, kServer, WKey("kim:/Docs/Sub/Deep"))->SetExistsIn(kLog, true);
  const int deletes = Count("cmdDelete");
  EXPECT_EQ(mgr->SyncDir(sub, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("cmdDelete"), deletes + 1);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/Sub"));
  EXPECT_EQ(docs->FindChild(u"Sub"), nullptr);
}

// The user saved a file of the folder, the save went up and its booking is
// still to come when the folder's delete is carried out: the server's
// version is not the row's, but it is the user's own, and goes with the
// folder, whole.
TEST_F(ServerActions, AFolderDeletedHereTakesTheUsersOwnUploadNotYetBooked) {
  CMergeDir* sub = ScheduledDir(docs, u"Sub", SCHEDULE_DEL_SERVER, false, true);
  sub->SetServerResourceKey(WKey("kim:/Docs/Sub"));
  sub->SetExistsIn(kLog, true);
  sub->AddSubDir(u"Deep", 0, kServer, WKey("kim:/Docs/Sub/Deep"))->SetExistsIn(kLog, true);
  CMergeFile* s = sub->AddSubFile(u"s.txt", 99, kT, kLog, WKey("kim:/Docs/Sub/s.txt"), 0);
  s->SetSchedule(SCHEDULE_UPLOAD);
  mgr->m_transFileList.AddItem(*s);
  const int deletes = Count("cmdDelete");
  EXPECT_EQ(mgr->SyncDir(sub, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("cmdDelete"), deletes + 1);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/Sub"));
}

TEST_F(ServerActions, AFailingServerDeleteIsTriedThreeTimes) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdDelete", .status = 500}));
  CMergeFile* a = Scheduled(docs, u"a.txt", SCHEDULE_DEL_SERVER, false, true);
  a->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  EXPECT_NE(mgr->SyncDeleteFile(a, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("cmdDelete"), 3);
  EXPECT_EQ(a->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt"));
}

// A delete the server never answered (the connection cut, a server error)
// stays to do: the item keeps its place in the tree, its server presence
// and its row as synced, and the next decision deletes it once the server
// answers. A delete the server refused for good leaves the tree as before.
TEST_F(ServerActions, AServerDeleteTheServerNeverAnsweredStaysToDo) {
  struct Case {
    const char* what;
    Fault fault;
    bool folder;
    bool stays;
  } cases[] = {
      {"file, connection cut", Fault{.route = "cmdDelete", .close = true}, false, true},
      {"folder, connection cut", Fault{.route = "cmdDelete", .close = true}, true, true},
      {"folder, server failure", Fault{.route = "cmdDelete", .errorForm = "message", .errorCode = "1059"}, true,
       true},
      {"file, refused as locked", Fault{.route = "cmdDelete", .errorForm = "message", .errorCode = "1078"}, false,
       false},
      // A bare HTTP server error: the server did not carry the delete out.
      {"file, bare server error", Fault{.route = "cmdDelete", .status = 500}, false, true},
      {"folder, bare server error", Fault{.route = "cmdDelete", .status = 503}, true, true},
  };
  // The refused delete leaves b.bin on the server for the next case.
  const char* names[] = {"a.txt", "Cut", "Err", "b.bin", "b.bin", "Busy"};
  for (const char16_t* folder : {u"\\Docs\\Cut", u"\\Docs\\Err", u"\\Docs\\Busy"}) {
    std::u16string key;
    ASSERT_EQ(mgr->m_spSockMgr->CreateDirectory(folder, WKey("kim:/Docs"), key), 0);
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = names[n++];
    const std::u16string wname = Utf8ToWide(name);
    const std::string path = "/Docs/" + name;
    ASSERT_TRUE(server->KeyOf("kim", path));
    CMergeBase* item = c.folder ? static_cast<CMergeBase*>(ScheduledDir(docs, wname, SCHEDULE_NO, false, true))
                                : Scheduled(docs, wname, SCHEDULE_NO, false, true);
    item->SetServerResourceKey(Utf8ToWide(*server->KeyOf("kim", path)));
    if (c.folder) {
      item->SetExistsIn(kLog, true);
    } else {
      // Synced: the row and the tree hold the version the server has.
      stSERVER_RESOURCE_INFO version;
      ASSERT_EQ(mgr->m_spSockMgr->HVOGetProperty(u"", item->GetServerResourceKey(), version), 0);
      for (const int32_t side : {kLog, kServer})
        static_cast<CMergeFile*>(item)->SetSourceTimes(version.size, static_cast<int64_t>(version.updateTime), side);
    }
    item->SetSyncState(FILE_SYNC_SUCCESS);
    mgr->LogResult(item, 0, 2, nullptr);
    ASSERT_TRUE(RowOf(item->GetLocalPath()));
    const std::u16string relative = item->GetRelativePath();  // a refused delete frees the item
    Schedule(item, SCHEDULE_DEL_SERVER);
    ASSERT_TRUE(server->SetFault(c.fault));
    const SYNC_RES got = c.folder ? mgr->SyncDir(static_cast<CMergeDir*>(item), 3)
                                  : mgr->SyncFile(static_cast<CMergeFile*>(item), 3);
    EXPECT_NE(got, SYNC_RES_SUCCESS);
    ASSERT_TRUE(server->ClearFaults());
    EXPECT_TRUE(server->KeyOf("kim", path));
    const std::u16string local = std::u16string(kRoot) + u"\\. Personal_Root\\Docs\\" + wname;
    // Only what the server did not answer is owed, to be tried again.
    EXPECT_EQ(mgr->m_unansweredPaths.count(relative), c.stays ? 1u : 0u);
    if (!c.stays) {
      EXPECT_EQ(docs->FindChild(wname), nullptr);
      EXPECT_FALSE(RowOf(local));
      continue;
    }
    ASSERT_EQ(docs->FindChild(wname), item);
    EXPECT_TRUE(item->ExistsIn(kServer));
    const auto row = RowOf(local);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sync_state, 0);
    // Booked as failed and reported (a folder listed for the next build too).
    const auto results = sink.Results();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().result, got);
    const auto failures = Failures();
    if (c.folder) {
      EXPECT_NE(std::find(failures.begin(), failures.end(), plat::ToLower(item->GetRelativePath())), failures.end());
    }
    sink.Clear();
    // The next decision is the delete again, not a download.
    FILE_SYNC state;
    SCHEDULE schedule;
    if (c.folder)
      mgr->DetermineDirSyncJob(static_cast<CMergeDir*>(item), state, schedule);
    else
      mgr->DetermineFileSyncJob(static_cast<CMergeFile*>(item), state, schedule);
    EXPECT_EQ(schedule, SCHEDULE_DEL_SERVER);
    // The server answers again: the delete goes through.
    Schedule(item, SCHEDULE_DEL_SERVER);
    const SYNC_RES again = c.folder ? mgr->SyncDir(static_cast<CMergeDir*>(item), 3)
                                    : mgr->SyncFile(static_cast<CMergeFile*>(item), 3);
    EXPECT_EQ(again, SYNC_RES_SUCCESS);
    EXPECT_FALSE(server->KeyOf("kim", path));
    EXPECT_EQ(docs->FindChild(wname), nullptr);
    EXPECT_FALSE(RowOf(local));
  }
}

// Another client's version reached the server after the decision to
// upload: the upload replaces nothing. A file the decision saw nowhere on
// the server goes up without replacing one of its name; a file it saw goes
// up only over that version. The user's bytes are kept under a backup name
// beside the file, and the folder is listed again for the server's version.
TEST_F(ServerActions, AnUploadNeverReplacesAServerVersionItsDecisionDidNotSee) {
  const Json::Value theirs = ItemAt("/Docs/a.txt");
  ASSERT_EQ(theirs["size"].asInt64(), 11);
  // The server's time as the tree keeps it (a local file time).
  plat::FileTime serverTime = static_cast<plat::FileTime>(theirs["updated_ms"].asInt64() / 1000) * 10'000'000 +
                              116'444'736'000'000'000LL;
  plat::FileTimeToLocalFileTime(serverTime, &serverTime);
  struct Case {
    const char* name;
    bool sawOnServer;
    int64_t sawTime;  // the server version's time the decision saw
    bool sent;
    bool gone = false;  // the version the decision saw was deleted since (its key is unknown now)
  } cases[] = {
      {"a file the decision saw nowhere on the server", false, 0, false},
      {"an older version than the server holds", true, static_cast<int64_t>(serverTime) - 3600 * 10'000'000LL, false},
      {"a version deleted since, another client's file of the name there", true, static_cast<int64_t>(serverTime),
       false, true},
      {"the version the server holds", true, static_cast<int64_t>(serverTime), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs->DeleteChild(u"a.txt");
    // The upload is decided on the server version set here.
    CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, c.sawOnServer, 4, kT);
    if (c.sawOnServer) {
      f->SetSourceTimes(11, c.sawTime, kServer);
      f->SetServerResourceKey(c.gone ? u"deletedKey0000000000" : WKey("kim:/Docs/a.txt"));
    }
    Schedule(f, SCHEDULE_UPLOAD);
    synctest::Put(f->GetLocalPath(), "mine");
    ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
    // The copies beside the file (names ending in its name).
    std::map<std::string, std::string> copies;
    for (const auto& entry : fs::directory_iterator(synctest::Host(Docs())))
      if (const std::string n = entry.path().filename().string(); n != "a.txt" && n.ends_with("a.txt"))
        copies[n] = synctest::Slurp(Docs() + u"\\" + plat::Utf8To16(n));
    for (const auto& [n, bytes] : copies) fs::remove(synctest::Host(Docs()) / n);
    if (c.sent) {
      EXPECT_EQ(ServerBytes("/Docs/a.txt"), "mine");
      EXPECT_TRUE(copies.empty());
      continue;
    }
    EXPECT_EQ(ServerBytes("/Docs/a.txt"), "hello world") << "the other client's version";
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, "mine") << "the user's version";
    EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
    JOB job;
    ASSERT_TRUE(mgr->m_pJobQueue->Pop(job)) << "the folder is listed again";
    EXPECT_EQ(job.kind, kChangeReload);
    EXPECT_EQ(job.path, docs->GetRelativePath());
  }
  // The server holds the version this upload sends, though the decision saw
  // an older one: an earlier upload of the same file got there first. It
  // goes up, and nothing is kept twice.
  {
    const Json::Value now = ItemAt("/Docs/a.txt");
    ASSERT_EQ(now["size"].asInt64(), 4);
    const int64_t updatedSeconds = now["updated_ms"].asInt64() / 1000;
    docs->DeleteChild(u"a.txt");
    CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, true, 4, kT);
    f->SetSourceTimes(4, static_cast<int64_t>(serverTime) - 3600 * 10'000'000LL, kServer);
    f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
    Schedule(f, SCHEDULE_UPLOAD);
    synctest::Put(f->GetLocalPath(), "ours");
    fs::last_write_time(synctest::Host(f->GetLocalPath()),
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(updatedSeconds))));
    ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
    EXPECT_EQ(ServerBytes("/Docs/a.txt"), "ours");
    for (const auto& entry : fs::directory_iterator(synctest::Host(Docs()))) {
      const std::string n = entry.path().filename().string();
      EXPECT_FALSE(n != "a.txt" && n.ends_with("a.txt")) << "kept twice as " << n;
    }
  }
}

// The version the decision saw was renamed away by another client (its key
// now names /Docs/a.txt, with the size and time the decision saw) while the
// user saved it under its old name b.txt: the upload goes up under that
// name only where it replaces nothing. With nothing there it is a new
// file; a file another client put there stays, and the user's bytes are
// kept in a copy beside it.
TEST_F(ServerActions, AnUploadOverAVersionRenamedAwayReplacesNothingAtItsName) {
  const Json::Value renamed = ItemAt("/Docs/a.txt");
  plat::FileTime renamedTime = static_cast<plat::FileTime>(renamed["updated_ms"].asInt64() / 1000) * 10'000'000 +
                               116'444'736'000'000'000LL;
  plat::FileTimeToLocalFileTime(renamedTime, &renamedTime);
  ASSERT_TRUE(server->Seed(R"({"accounts":[{"userId":"kim","tree":[{"name":"Docs","children":[)"
                           R"({"name":"c.txt","content":"theirs"}]}]}]})"));
  // (the user's name, whether another client's file stands there)
  for (const auto& [name, another] : {std::pair{"b.txt", false}, std::pair{"c.txt", true}}) {
    SCOPED_TRACE(name);
    const std::u16string wide = plat::Utf8To16(name);
    CMergeFile* f = Scheduled(docs, wide, SCHEDULE_NO, true, true, 4, kT);
    f->SetSourceTimes(renamed["size"].asInt64(), static_cast<int64_t>(renamedTime), kServer);
    f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
    Schedule(f, SCHEDULE_UPLOAD);
    synctest::Put(f->GetLocalPath(), "mine");
    ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
    std::map<std::string, std::string> copies;
    for (const auto& entry : fs::directory_iterator(synctest::Host(Docs())))
      if (const std::string n = entry.path().filename().string(); n != name && n.ends_with(name))
        copies[n] = synctest::Slurp(Docs() + u"\\" + plat::Utf8To16(n));
    EXPECT_EQ(ServerBytes("/Docs/a.txt"), "hello world") << "the renamed version";
    if (!another) {
      EXPECT_EQ(ServerBytes(std::string("/Docs/") + name), "mine");
      EXPECT_TRUE(copies.empty());
      continue;
    }
    EXPECT_EQ(ServerBytes(std::string("/Docs/") + name), "theirs") << "the other client's file";
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, "mine") << "the user's version";
  }
}

// The user's edit of a synced file is decided for upload over the version
// the file was synced at; another client's newer version is on the server
// already, and a push notice's reload of the folder brings it into the
// tree before the upload goes (the file keeps its decided upload). The
// upload replaces only the version its decision saw: the other client's
// stays, and the user's bytes are kept in a copy beside it.
TEST_F(ServerActions, AListingBetweenTheDecisionAndTheUploadLeavesAnotherClientsVersion) {
  const Json::Value theirs = ItemAt("/Docs/a.txt");
  ASSERT_EQ(theirs["size"].asInt64(), 11);
  plat::FileTime serverTime = static_cast<plat::FileTime>(theirs["updated_ms"].asInt64() / 1000) * 10'000'000 +
                              116'444'736'000'000'000LL;
  plat::FileTimeToLocalFileTime(serverTime, &serverTime);
  const int64_t synced = static_cast<int64_t>(serverTime) - 3600 * 10'000'000LL;
  const std::u16string key = WKey("kim:/Docs/a.txt");
  CMergeFile* f = docs->AddSubFile(u"a.txt", 5, synced, kLog, key, 0);
  f->SetSourceTimes(5, synced, kServer);
  f->SetServerResourceKey(key);
  mgr->UpdateFileSyncStateAndStatistics(f, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  synctest::Put(f->GetLocalPath(), "mine");
  f->SetSourceTimes(4, kT, kLocal);
  mgr->DetermineItemState(f, 0);
  ASSERT_EQ(f->GetSchedule(), SCHEDULE_UPLOAD) << "the user's edit goes up";

  // The reload asks the parent where the folder stands: the root's real key.
  personal->SetServerResourceKey(u"root");
  JOB reload;
  reload.path = docs->GetRelativePath();
  reload.kind = kChangePushNotice;
  reload.folder = 1;
  reload.server = 1;
  reload.pass_through = 1;
  ASSERT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(reload), 1);
  ASSERT_EQ(docs->FindChild(u"a.txt"), f);
  ASSERT_EQ(f->GetSize(kServer), 11) << "the listing took the other client's version into the tree";
  ASSERT_EQ(f->GetSyncState(), FILE_SYNC_SCHEDULE);
  ASSERT_EQ(f->GetSchedule(), SCHEDULE_UPLOAD) << "the decision stands";

  ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
  std::map<std::string, std::string> copies;
  for (const auto& entry : fs::directory_iterator(synctest::Host(Docs())))
    if (const std::string n = entry.path().filename().string(); n != "a.txt" && n.ends_with("a.txt"))
      copies[n] = synctest::Slurp(Docs() + u"\\" + plat::Utf8To16(n));
  EXPECT_EQ(ServerBytes("/Docs/a.txt"), "hello world") << "the other client's version";
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, "mine") << "the user's version";
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
}

// A folder the server refused for want of its parent marks what it holds
// failed; made on the server later by a pending folder's walk (the push
// reload of its parent), it takes what it holds along: the file goes up.
TEST_F(ServerActions, AFileFailedWithItsFolderGoesUpOnceAPushReloadMakesTheFolder) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1001"}));
  CMergeDir* d = ScheduledDir(docs, u"New", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(d->GetLocalPath()));
  CMergeFile* f = Scheduled(d, u"n.txt", SCHEDULE_UPLOAD, true, false, 5, kT);
  synctest::Put(f->GetLocalPath(), "hello");
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_PARENT_NOT_EXIST);
  ASSERT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_DO_NOT_SCHEDULED);
  ASSERT_TRUE(server->ClearFaults());

  // The push reload of Docs: Docs pending (its state kept), the folder to
  // make again.
  Schedule(d, SCHEDULE_UPLOAD);
  docs->SetSchedule(SCHEDULE_PENDING_DIR);
  mgr->DoingSyncForPendingDir(docs);
  ASSERT_TRUE(server->KeyOf("kim", "/Docs/New"));
  ASSERT_TRUE(mgr->m_transFileList.Contains(f->GetRelativePath()) || mgr->m_finishedUploads.Count() != 0)
      << "the file's upload was started";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mgr->m_finishedUploads.Count(), 1u) << "the file went up";
  mgr->ProcessFinishedUploads();
  EXPECT_EQ(ServerBytes("/Docs/New/n.txt"), "hello");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
}

// The same file, its folder made later by a job of its own (a change of
// the folder the watcher told, carried out without a walk below it): the
// file goes up with it, nothing else would send it before the next build.
TEST_F(ServerActions, AFileFailedWithItsFolderGoesUpOnceTheFolderIsMadeByItsOwnJob) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1001"}));
  CMergeDir* d = ScheduledDir(docs, u"New", SCHEDULE_UPLOAD, true, false);
  fs::create_directories(synctest::Host(d->GetLocalPath()));
  CMergeFile* f = Scheduled(d, u"n.txt", SCHEDULE_UPLOAD, true, false, 5, kT);
  synctest::Put(f->GetLocalPath(), "hello");
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_PARENT_NOT_EXIST);
  ASSERT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  ASSERT_TRUE(server->ClearFaults());

  Schedule(d, SCHEDULE_UPLOAD);
  EXPECT_EQ(mgr->_DoingSync(d, false), SYNC_RES_SUCCESS);
  ASSERT_TRUE(server->KeyOf("kim", "/Docs/New"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mgr->m_finishedUploads.Count(), 1u) << "the file never went up";
  mgr->ProcessFinishedUploads();
  EXPECT_EQ(ServerBytes("/Docs/New/n.txt"), "hello");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
}

// Another client deleted a folder that holds a file new here: the folder
// stays, to be made on the server again, and what was in sync in it (a
// file, an empty folder) goes here as the other client deleted it. The
// server refuses the folder (its parent went meanwhile): the failed mark
// the folder passes down to what it holds says nothing of an item already
// decided for its delete here, which goes on. Kept by that mark, the item
// failed, and the next pass took it for a new one and sent it up again.
TEST_F(ServerActions, WhatIsDecidedForItsDeleteGoesAlthoughItsFolderIsRefused) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1046",
                                     .errorText = "no such resource"}));
  CMergeDir* box = docs->AddSubDir(u"Box", 0, kLog, u"kbox");
  box->SetExistsIn(kLocal, true);
  box->SetLogResourceKey(u"kbox");
  box->SetLogIconState(0);
  Schedule(box, SCHEDULE_UPLOAD);
  fs::create_directories(synctest::Host(box->GetLocalPath()));

  CMergeFile* synced = Scheduled(box, u"synced.txt", SCHEDULE_DEL_LOCAL, true, false);
  const std::u16string syncedLocal = synced->GetLocalPath();
  synctest::Put(syncedLocal, "in sync");
  plat::FileAttributeData data{};
  ASSERT_TRUE(plat::GetFileAttributesEx(ToShortPathName(syncedLocal), &data));
  plat::FileTime stamp = data.last_write_time.value();
  plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp);
  synced->SetSourceTimes(7, static_cast<int64_t>(stamp), kLog);
  synced->SetSourceTimes(7, static_cast<int64_t>(stamp), kLocal);
  synced->SetLogResourceKey(u"ksynced");
  synced->SetLogIconState(0);

  CMergeDir* old = box->AddSubDir(u"Old", 0, kLog, u"kold");
  old->SetExistsIn(kLocal, true);
  old->SetLogResourceKey(u"kold");
  old->SetLogIconState(0);
  Schedule(old, SCHEDULE_DEL_LOCAL);
  fs::create_directories(synctest::Host(old->GetLocalPath()));

  CMergeFile* fresh = Scheduled(box, u"new here.txt", SCHEDULE_UPLOAD, true, false, 8, kT);
  synctest::Put(fresh->GetLocalPath(), "new here");

  EXPECT_EQ(mgr->SyncDir(box, 3), SYNC_RES_UNKNOWN);
  ASSERT_EQ(box->GetLogIconState(), 1) << "the folder's failure shows";
  ASSERT_EQ(fresh->GetLogIconState(), 1) << "and is passed down to the new file";

  EXPECT_EQ(mgr->SyncFile(synced, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(syncedLocal)) << "the file the other client deleted stayed here";
  EXPECT_EQ(box->FindChild(u"synced.txt"), nullptr);
  EXPECT_EQ(mgr->SyncDir(old, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(box->GetLocalPath() + u"\\Old")) << "the folder the other client deleted stayed";
  EXPECT_EQ(box->FindChild(u"Old"), nullptr);
  EXPECT_EQ(synctest::Slurp(fresh->GetLocalPath()), "new here") << "the user's new file is kept";
  for (const std::u16string& failed : Failures()) {
    EXPECT_EQ(failed.find(u"synced.txt"), std::u16string::npos);
    EXPECT_EQ(failed.find(u"\\old"), std::u16string::npos);
  }
}

// An upload the server refuses (the drive is full) leaves the user's edit
// unsent: the file's row keeps the version last in sync, so that whatever
// reads the row back (a reload after a folder move, the next start) still
// sees the edit as a change to send, not the synced version to replace
// with the server's. Sent later, it no longer shows the failure.
TEST_F(ServerActions, ARefusedUploadKeepsTheVersionLastInSyncInTheRow) {
  const Json::Value synced = ItemAt("/Docs/a.txt");
  ASSERT_EQ(synced["size"].asInt64(), 11);
  plat::FileTime syncedTime = static_cast<plat::FileTime>(synced["updated_ms"].asInt64() / 1000) * 10'000'000 +
                              116'444'736'000'000'000LL;
  plat::FileTimeToLocalFileTime(syncedTime, &syncedTime);
  CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, true, 11, static_cast<int64_t>(syncedTime));
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  f->SetSourceTimes(11, static_cast<int64_t>(syncedTime), kLog);
  f->SetSyncState(FILE_SYNC_SUCCESS);
  mgr->LogResult(f, 0, 2, nullptr);
  ASSERT_TRUE(RowOf(f->GetLocalPath()));
  // The user's edit, then its upload refused.
  synctest::Put(f->GetLocalPath(), "mine");
  f->SetSourceTimes(4, kT, kLocal);
  Schedule(f, SCHEDULE_UPLOAD);
  for (const char* route : {"checkUploadRequest", "UploadRequest"})
    ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 507, .errorForm = "description",
                                       .errorCode = "EXCEED_CAPACITY", .errorText = "the drive is full"}));
  ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_EQ(ServerBytes("/Docs/a.txt"), "hello world");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  const auto row = RowOf(f->GetLocalPath());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sync_state, 1);
  EXPECT_EQ(row->file_size, 11) << "the synced version's size, not the edit's";
  EXPECT_EQ(static_cast<int64_t>(row->file_time.value()), static_cast<int64_t>(syncedTime));
  EXPECT_TRUE(g_isFailedItem(f->GetLocalPath().c_str())) << "the failure shows on the file";
  // Read back as the synced version, the row makes the edit an upload.
  docs->DeleteChild(u"a.txt");
  CMergeFile* again = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, true, 11, static_cast<int64_t>(syncedTime));
  again->SetSourceTimes(4, kT, kLocal);
  again->SetSourceTimes(row->file_size, static_cast<int64_t>(row->file_time.value()), kLog);
  again->SetSyncState(FILE_SYNC_SUCCESS);
  FILE_SYNC state;
  SCHEDULE schedule;
  mgr->DetermineFileSyncJob(again, state, schedule);
  EXPECT_EQ(schedule, SCHEDULE_UPLOAD);
  // Sent once the drive has room: the failure no longer shows on the file.
  docs->DeleteChild(u"a.txt");
  f = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, true, 11, static_cast<int64_t>(syncedTime));
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  f->SetSourceTimes(11, static_cast<int64_t>(syncedTime), kLog);
  f->SetSourceTimes(4, kT, kLocal);
  mgr->UpdateFileSyncStateAndStatistics(f, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  mgr->DetermineItemState(f, 0);
  ASSERT_EQ(f->GetSchedule(), SCHEDULE_UPLOAD);
  ASSERT_NO_FATAL_FAILURE(UploadAndBook(f));
  EXPECT_EQ(ServerBytes("/Docs/a.txt"), "mine");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(RowOf(f->GetLocalPath())->sync_state, 0);
  EXPECT_FALSE(g_isFailedItem(f->GetLocalPath().c_str())) << "booked in sync, shown in sync";
}

// The socket manager's last code belongs to whatever request came last:
// a placeholder made after someone else's 404 is booked all the same.
TEST_F(ServerActions, ADownloadAfterA404ElsewhereIsBooked) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdDelete", .count = 1, .status = 404}));
  EXPECT_NE(mgr->m_spSockMgr->HVODeleteFile(u"\\x", WKey("kim:/Docs/a.txt"), u"", 1, 0, 0, 0), 0);
  int32_t last = 0;
  mgr->m_spSockMgr->GetLastResultCode(0, &last);
  ASSERT_EQ(last, 404) << "the fixture's precondition";
  CMergeFile* f = Scheduled(docs, u"d.txt", SCHEDULE_DOWNLOAD, false, true, 5, kT);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  const auto results = sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, 0);
  EXPECT_EQ(results[0].subErr, 0);
}

// A placeholder a download left without its data (the sync program was
// stopped before the data came), found at the next start with no row of
// its own (a local file carrying its server identity), whose server copy
// another client deleted meanwhile: the identity's lookup is answered "not
// found". The placeholder holds no byte of the user's and goes to the
// recycle bin, reported deleted on the server, instead of failing at every
// pass. A file with data on disk (the user's writes into it) handed to the
// same handler stays, failed.
TEST_F(ServerActions, APlaceholderWithoutDataWhoseServerCopyIsGoneGoesAndOneWithDataStays) {
  struct Row {
    const char16_t* name;
    const char* written;  // null: no data on disk
  };
  for (const Row& r : {Row{u"nodata.txt", nullptr}, Row{u"written.txt", "the user's words"}}) {
    SCOPED_TRACE(plat::Utf16To8(r.name));
    CMergeFile* f = Scheduled(docs, r.name, SCHEDULE_DOWNLOAD, false, true, 10, kT);
    ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
    const std::u16string local = f->GetLocalPath();
    ASSERT_TRUE(IsPlaceholder(local, true));
    if (r.written) std::ofstream(synctest::Host(local), std::ios::binary | std::ios::trunc) << r.written;
    const std::optional<FILE_EXTRA_INFO_EX> identity = f->GetFileExtraInfo(CMergeBase::kSideLocal);
    ASSERT_TRUE(identity && !identity->resourceKey.empty());
    ASSERT_FALSE(server->KeyOf("kim", "/Docs/" + plat::Utf16To8(r.name))) << "no server copy";
    docs->DeleteChild(r.name);
    CMergeFile* found = docs->AddSubFile(r.name, 10, kT, kLocal, u"", 0);
    found->SetSourceTimes(10, kT, kLocal);
    found->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& e) { e = *identity; });
    Schedule(found, SCHEDULE_UPLOAD);
    sink.Clear();
    if (!r.written) {
      EXPECT_EQ(mgr->SyncFile(found, 3), SYNC_RES_SUCCESS);
      EXPECT_FALSE(synctest::Exists(local));
      EXPECT_EQ(found->GetSyncState(), FILE_SYNC_FAIL);
      const auto results = sink.Results();
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].result, SYNC_RES_DELETED_ON_SERVER);
      EXPECT_TRUE(Failures().empty());
    } else {
      // With its data here the file is sent up as it is; the handler of a
      // copy of a gone resource never takes it away.
      int32_t result = -1, sub = -1;
      EXPECT_EQ(mgr->_DispatchCopyFileEvent(found, result, sub), kTransResultError);
      EXPECT_EQ(synctest::Slurp(local), r.written);
      EXPECT_TRUE(sink.Results().empty());
      EXPECT_EQ(Failures(), std::vector<std::u16string>{plat::ToLower(found->GetRelativePath())});
    }
  }
  EXPECT_EQ(mqtttest::CountLines(".txt code=3"), 2u) << "both lookups answered not found";
}

}  // namespace
