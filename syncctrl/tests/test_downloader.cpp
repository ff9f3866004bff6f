// The download scheduler: placeholders hydrated through the test provider
// from the drive service stand-in, read by simulated programs; the
// dispatcher's thresholds with downloads held in flight at the provider;
// refusals, alerts, cancels, the stop and the failures of a download.
#include <future>
#include <set>

#include "SelfChangeRegistry.h"
#include "SockMgr_testing.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "downloader_fixture.h"
#include "plat/desktop.h"
#include "plat/utf.h"

using namespace dltest;

namespace {

std::string Content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  return s;
}

struct Read {
  std::future<std::pair<bool, uint32_t>> done;
  std::string data;
};

}  // namespace

TEST_F(DownloaderTest, AReadHydratesThePlaceholderAndKeepsSizeAndTime) {
  const std::string content = Content(10000, 'a');
  Placeholder(u"a.bin", ServerFile("a.bin", content), 10000);
  plat::FileAttributeData before, after;
  ASSERT_TRUE(plat::GetFileAttributesEx(Path(u"a.bin"), &before));
  SetSyncEngineStarted(1);
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"a.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();
  ASSERT_TRUE(plat::GetFileAttributesEx(Path(u"a.bin"), &after));
  EXPECT_EQ(after.size(), 10000u);
  EXPECT_EQ(after.last_write_time.value(), before.last_write_time.value());
  // Reported: the transfer list had it, the notices came, the chunks were 4 KiB.
  ASSERT_TRUE(notices.WaitFinished(1));
  EXPECT_EQ(notices.started, std::vector<std::u16string>{Path(u"a.bin")});
  EXPECT_EQ(notices.finished[0].relativePath, Path(u"a.bin"));
  EXPECT_EQ(notices.finished[0].transErrCode, 0);
  EXPECT_EQ(notices.finished[0].direction, 1);
  EXPECT_EQ(WideToUtf8(notices.finished[0].resultText), server->KeyOf("kim", "/a.bin").value_or("?"));
  EXPECT_EQ(transList.Contains(Path(u"a.bin")), true);
  // The engine's own change was recorded before the hydration.
  std::u16string record;
  EXPECT_TRUE(CSelfChangeRegistry::GetRecord(Path(u"a.bin"), record));
  EXPECT_FALSE(host.itemInfoAsked.empty());
}

TEST_F(DownloaderTest, BeforeTheMergeNothingIsReported) {
  host.beforeMerge = true;
  const std::string content = Content(5000, 'b');
  Placeholder(u"b.bin", ServerFile("b.bin", content), 5000);
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"b.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();
  ASSERT_TRUE(Until([&] { return CDownloader::Instance().RunningCount() == 0; }));
  EXPECT_EQ(transList.GetCount(), 0u);
  std::lock_guard<std::mutex> g(notices.lock);
  EXPECT_TRUE(notices.started.empty());
  EXPECT_TRUE(notices.finished.empty());
}

// An identity of the previous layout (3,232 bytes) is read within its
// length; one of any other length fails the fetch at once.
TEST_F(DownloaderTest, IdentityLayouts) {
  const std::string content = Content(6000, 'c');
  const std::string key = ServerFile("old.bin", content);
  Placeholder(u"old.bin", key, 6000, 0, kPreviousExtraInfoLength);
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"old.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();

  Placeholder(u"odd.bin", key, 6000, 0, 1000);
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_FALSE(ReadAll(u"odd.bin", &got, &error));
  EXPECT_EQ(error, plat::cf::kErrorCloudFileUnsuccessful);
  EXPECT_TRUE(Served().empty());
}

TEST_F(DownloaderTest, NoRoomFailsTheFetchAlertsOnceAndUnpins) {
  AlertRecorder alerts;
  host.enoughSpace = false;
  const std::string key = ServerFile("big.bin", Content(8192, 'd'));
  Placeholder(u"big1.bin", key, 8192);
  Placeholder(u"big2.bin", key, 8192);
  uint32_t attrs = plat::GetFileAttributes(Path(u"big1.bin"));
  ASSERT_TRUE(plat::SetFileAttributes(Path(u"big1.bin"), attrs | kFileAttributePinned));
  ASSERT_TRUE(plat::GetFileAttributes(Path(u"big1.bin")) & kFileAttributePinned);
  ASSERT_TRUE(server->ClearRequests());
  uint32_t error = 0;
  EXPECT_FALSE(ReadAll(u"big1.bin", nullptr, &error));
  EXPECT_EQ(error, plat::cf::kErrorCloudFileUnsuccessful);
  EXPECT_FALSE(ReadAll(u"big2.bin", nullptr, &error));
  ASSERT_TRUE(alerts.WaitBoxes(1));
  EXPECT_EQ(alerts.Count(), 1u);
  std::u16string text;
  LoadLocalizedStringToText("IDS_SYNC_FAIL_NOT_ENOUGHSPACE", text);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(alerts.Box(0).text, text);
  EXPECT_EQ(alerts.Box(0).style, 0x50000u);
  std::u16string caption;
  LoadLocalizedStringToText("IDS_APP_NAME", caption);
  EXPECT_FALSE(caption.empty());
  EXPECT_EQ(alerts.Box(0).caption, caption);
  EXPECT_FALSE(plat::GetFileAttributes(Path(u"big1.bin")) & kFileAttributePinned);
  EXPECT_TRUE(Served().empty());
  // Once answered, the next refusal alerts again.
  // (the alert clears its flag just after the answer)
  alerts.Answer();
  EXPECT_TRUE(Until([&] {
    EXPECT_FALSE(ReadAll(u"big2.bin", nullptr, &error));
    return alerts.Count() >= 2;
  }));
}

TEST_F(DownloaderTest, RestrictionsAlertOnceAndStillDownloadOrRefuse) {
  AlertRecorder alerts;
  const std::string content = Content(3000, 'e');
  const std::string key = ServerFile("m.bin", content);
  for (const char16_t* n : {u"m1.bin", u"m2.bin", u"blocked.bin"}) Placeholder(n, key, 3000);
  host.restrictions[Path(u"m1.bin")] = 1;
  host.restrictions[Path(u"m2.bin")] = 1;
  host.restrictions[Path(u"blocked.bin")] = 4;
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"m1.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();
  ASSERT_TRUE(ReadAll(u"m2.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();
  ASSERT_TRUE(alerts.WaitBoxes(1));
  EXPECT_EQ(alerts.Count(), 1u);
  std::u16string virus;
  LoadLocalizedStringToText("IDS_DOWNLOAD_VIRUS_FILE", virus);
  EXPECT_FALSE(virus.empty());
  EXPECT_EQ(alerts.Box(0).text, virus);
  // Restriction 4: refused, nothing asked of the server.
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_FALSE(ReadAll(u"blocked.bin", nullptr, &error));
  EXPECT_EQ(error, plat::cf::kErrorCloudFileUnsuccessful);
  EXPECT_TRUE(Served().empty());
  EXPECT_EQ(alerts.Count(), 1u);
}

// Ordinary requests start while fewer than 9 are queued or running; a
// priority request goes while at most 11 are, and holds ordinary ones back
// until the pool is idle; never more than 12 at once.
TEST_F(DownloaderTest, DispatcherThresholds) {
  const std::string key = ServerFile("p.bin", Content(4096, 'f'));
  std::vector<std::u16string> ordinary, priority;
  for (int i = 0; i < 11; ++i) ordinary.push_back(u"o" + Utf8ToWide(std::to_string(i)) + u".bin");
  for (int i = 0; i < 4; ++i) priority.push_back(u"hot\\p" + Utf8ToWide(std::to_string(i)) + u".bin");
  ASSERT_TRUE(plat::CreateDirectory(Path(u"hot")));
  for (auto& n : ordinary) Placeholder(n, key, 4096);
  for (auto& n : priority) {
    Placeholder(n, key, 4096);
    host.priorityPaths.insert(u"\\" + n);
  }
  provider.hold(1);
  std::vector<std::future<uint32_t>> reads;
  auto start = [&](const std::u16string& n) {
    reads.push_back(std::async(std::launch::async, [this, n] {
      uint32_t e = 0;
      return ReadAll(n, nullptr, &e) ? 0u : e;
    }));
  };
  auto& dl = CDownloader::Instance();
  for (int i = 0; i < 10; ++i) start(ordinary[i]);
  ASSERT_EQ(provider.waitHeld(9, 15000), 9);
  ASSERT_TRUE(Until([&] { return dl.PendingCount() == 1; }));
  EXPECT_EQ(dl.RunningCount(), 9u);
  // Three priority requests go (at 9, 10 and 11); the fourth waits at 12.
  for (int i = 0; i < 4; ++i) start(priority[i]);
  ASSERT_EQ(provider.waitHeld(12, 15000), 12);
  ASSERT_TRUE(Until([&] { return dl.PendingCount() == 2; }));
  EXPECT_TRUE(dl.PriorityDownloadActive());
  // Five finish: the waiting priority request goes; the ordinary one stays.
  provider.release(5);
  ASSERT_EQ(provider.waitHeld(8, 15000), 8);
  ASSERT_TRUE(Until([&] { return dl.PendingCount() == 1; }));
  start(ordinary[10]);
  ASSERT_TRUE(Until([&] { return dl.PendingCount() == 2; }));
  // The rest finish: the pool drains and the ordinary ones go.
  provider.release(8);
  ASSERT_EQ(provider.waitHeld(2, 15000), 2);
  EXPECT_TRUE(Until([&] { return dl.PendingCount() == 0; }));
  EXPECT_FALSE(dl.PriorityDownloadActive());
  EXPECT_EQ(provider.peakHeld(), 12);
  provider.hold(0);
  for (auto& r : reads) EXPECT_EQ(r.get(), 0u);
}

// The same bounds seen by the stand-in, with every download held at its
// gate: 9 ordinary in flight, 3 priority ones beside them, never more.
TEST_F(DownloaderTest, AtTheStandInsGate) {
  const std::string key = ServerFile("g.bin", Content(4096, 'j'));
  ASSERT_TRUE(plat::CreateDirectory(Path(u"hot")));
  std::vector<std::u16string> names;
  for (int i = 0; i < 12; ++i) names.push_back(u"g" + Utf8ToWide(std::to_string(i)) + u".bin");
  for (int i = 0; i < 5; ++i) {
    names.push_back(u"hot\\g" + Utf8ToWide(std::to_string(i)) + u".bin");
    host.priorityPaths.insert(u"\\" + names.back());
  }
  for (auto& n : names) Placeholder(n, key, 4096);
  ASSERT_TRUE(server->ResetStats());
  qbx::drivetest::Gate gate;
  gate.route = "downloadRequest";
  ASSERT_TRUE(server->AddGate(gate));
  auto inFlight = [&] { return server->Stats()["downloadRequest"].inFlight; };
  std::vector<std::future<uint32_t>> reads;
  auto start = [&](const std::u16string& n) {
    reads.push_back(std::async(std::launch::async, [this, n] {
      uint32_t e = 0;
      return ReadAll(n, nullptr, &e) ? 0u : e;
    }));
  };
  for (int i = 0; i < 12; ++i) start(names[i]);
  ASSERT_TRUE(Until([&] { return inFlight() == 9 && CDownloader::Instance().PendingCount() == 3; }));
  for (int i = 12; i < 17; ++i) start(names[i]);
  ASSERT_TRUE(Until([&] { return inFlight() == 12 && CDownloader::Instance().PendingCount() == 5; }));
  ASSERT_TRUE(server->OpenGates());
  for (auto& r : reads) EXPECT_EQ(r.get(), 0u);
  auto stats = server->Stats()["downloadRequest"];
  EXPECT_EQ(stats.peak, 12);
  EXPECT_EQ(stats.requests, 17);
}

TEST_F(DownloaderTest, CancelByPath) {
  const std::string key = ServerFile("c.bin", Content(12288, 'g'));
  Placeholder(u"run.bin", key, 12288);
  // An absent path: true, and the shell hears of the path and its folder.
  EXPECT_TRUE(CDownloader::Instance().CancelDownload(Path(u"absent.bin")));
  CDownloader::Instance().OnCancelFetchData(Path(u"absent.bin"));
  auto notified = [&] {
    auto acts = plat::desktop::RecordedActions();
    return std::find(acts.begin(), acts.end(), u"notify 0x2000 " + Path(u"absent.bin")) != acts.end() &&
           std::find(acts.begin(), acts.end(), u"notify 0x1000 " + std::u16string(kRoot)) != acts.end();
  };
  EXPECT_TRUE(Until(notified));

  // A running one (its first chunk held): cancelled, the reader fails.
  provider.hold(1);
  auto read = std::async(std::launch::async, [this] {
    uint32_t e = 0;
    return ReadAll(u"run.bin", nullptr, &e) ? 0u : e;
  });
  ASSERT_EQ(provider.waitHeld(1, 15000), 1);
  auto task = CDownloader::Instance().FindRunning(Path(u"run.bin"));
  ASSERT_TRUE(task);
  auto cancel = std::async(std::launch::async, [&] { return CDownloader::Instance().CancelDownload(Path(u"RUN.bin")); });
  ASSERT_TRUE(Until([&] { return task->CancelRequested(); }));
  provider.release(1);
  EXPECT_TRUE(cancel.get());
  EXPECT_EQ(read.get(), plat::cf::kErrorCloudFileUnsuccessful);
  ASSERT_TRUE(notices.WaitFinished(1));
}

// Downloads one after another take the transfer manager's kept connection
// (libcurl keeps one per host on it); a cancelled download's connection is
// not kept, and the next download makes a new one.
TEST_F(DownloaderTest, DownloadsOneAfterAnotherGoOnKeptConnections) {
  const std::string content = Content(10000, 'k');
  const std::string key = ServerFile("k.bin", content);
  for (int i = 0; i < 4; ++i) Placeholder(u"k" + Utf8ToWide(std::to_string(i)) + u".bin", key, 10000);
  Placeholder(u"kc.bin", key, 10000);
  Placeholder(u"kn.bin", key, 10000);
  ASSERT_TRUE(server->ClearRequests());
  for (int i = 0; i < 4; ++i) {
    std::string got;
    uint32_t error = 0;
    ASSERT_TRUE(ReadAll(u"k" + Utf8ToWide(std::to_string(i)) + u".bin", &got, &error)) << error;
    EXPECT_TRUE(got == content);
    ASSERT_TRUE(Until([&] { return CDownloader::Instance().RunningCount() == 0; }));
  }
  ASSERT_TRUE(Until([&] { return sockMgr->IdleTransferConnectionCount() == 1; }));
  std::set<std::string> peers, hosts;
  int downloads = 0;
  for (auto& r : Seen()) {
    peers.insert(r.peer);
    hosts.insert(r.host);
    downloads += r.route == "downloadRequest";
  }
  EXPECT_EQ(downloads, 12) << "three chunks each";
  EXPECT_EQ(peers.size(), hosts.size()) << "one connection per host for all four";

  // A running download cancelled between two of its exchanges (its next one
  // waits for the cancel), when there is no request to break off: its
  // connection goes all the same.
  std::promise<void> cancelSeen;
  struct Gate {
    std::promise<void>& seen;
    bool open = false;
    void Open() {
      if (!open) seen.set_value();
      open = true;
    }
    ~Gate() {
      Open();
      sockmgr_testing::SetBeforeNextDownloadExchange({});
    }
  } gate{cancelSeen};
  sockmgr_testing::SetBeforeNextDownloadExchange(
      [seen = cancelSeen.get_future().share()] { seen.wait_for(std::chrono::seconds(15)); });
  provider.hold(1);
  auto read = std::async(std::launch::async, [this] {
    uint32_t e = 0;
    return ReadAll(u"kc.bin", nullptr, &e) ? 0u : e;
  });
  ASSERT_EQ(provider.waitHeld(1, 15000), 1);
  auto task = CDownloader::Instance().FindRunning(Path(u"kc.bin"));
  ASSERT_TRUE(task);
  auto cancel = std::async(std::launch::async, [&] { return CDownloader::Instance().CancelDownload(Path(u"kc.bin")); });
  ASSERT_TRUE(Until([&] { return task->CancelRequested(); }));
  gate.Open();
  provider.release(1);
  cancel.wait();
  provider.hold(0);
  EXPECT_EQ(read.get(), plat::cf::kErrorCloudFileUnsuccessful);
  ASSERT_TRUE(Until([&] { return CDownloader::Instance().RunningCount() == 0; }));
  EXPECT_EQ(sockMgr->IdleTransferConnectionCount(), 0u);
  ASSERT_TRUE(server->ClearRequests());
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"kn.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content);
  for (auto& r : Seen()) EXPECT_FALSE(peers.count(r.peer)) << "a new connection after the cancel";
}

// A download on a kept connection that the server closes under its first
// exchange (as a restart closes every idle one), before any answer: the
// exchange goes again on a new connection and the read gets the file. Cut
// there too, the fetch fails: nothing tries a third time.
TEST_F(DownloaderTest, AKeptConnectionCutUnderTheFirstExchangeGoesOnANewOne) {
  const std::string content = Content(10000, 'r');
  const std::string key = ServerFile("r.bin", content);
  for (const char16_t* n : {u"warm.bin", u"cut.bin", u"twice.bin"}) Placeholder(n, key, 10000);
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"warm.bin", &got, &error)) << error;
  struct Case {
    const char16_t* name;
    int cuts;  // exchanges the server cuts
    bool read;
    size_t downloads;  // exchanges of the chunks seen
  } cases[] = {
      {u"cut.bin", 1, true, 4},     // the cut one, then the three chunks on a new connection
      {u"twice.bin", 2, false, 2},  // the new one cut as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    ASSERT_TRUE(Until([&] { return sockMgr->IdleTransferConnectionCount() == 1; }));
    qbx::drivetest::Fault f;
    f.route = "downloadRequest";
    f.close = true;
    f.count = c.cuts;
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(f));
    got.clear();
    EXPECT_EQ(ReadAll(c.name, &got, &error), c.read) << error;
    if (c.read) {
      EXPECT_TRUE(got == content) << got.size();
    }
    ASSERT_TRUE(Until([&] { return CDownloader::Instance().RunningCount() == 0; }));
    std::vector<std::string> peers;
    std::string kept;
    for (auto& r : Seen()) {
      if (r.route == "getPropertyRequest" && kept.empty()) kept = r.peer;
      if (r.route == "downloadRequest") peers.push_back(r.peer);
    }
    ASSERT_EQ(peers.size(), c.downloads);
    EXPECT_EQ(peers[0], kept) << "the first exchange on the kept connection";
    EXPECT_NE(peers[1], peers[0]) << "the next on another";
    ASSERT_TRUE(server->ClearFaults());
  }
}

// A task that has not started: the cancel answers false at once; when it
// runs, its fetch fails without a request.
TEST_F(DownloaderTest, CancelOfATaskNotStarted) {
  stDOWNLOAD_TASK_PARAM p;
  p.resourceKey = u"never";
  p.localPath = Path(u"q.bin");
  p.fileSize = 4096;
  auto task = std::make_shared<CDownloadTask>(p, sockMgr);
  EXPECT_FALSE(task->Cancel(3000));
  ASSERT_TRUE(server->ClearRequests());
  task->Run();
  EXPECT_TRUE(Served().empty());
}

TEST_F(DownloaderTest, StopAnswersEveryFetch) {
  const std::string key = ServerFile("s.bin", Content(4096, 'h'));
  std::vector<std::future<uint32_t>> reads;
  provider.hold(1);
  for (int i = 0; i < 11; ++i) {
    std::u16string n = u"s" + Utf8ToWide(std::to_string(i)) + u".bin";
    Placeholder(n, key, 4096);
    reads.push_back(std::async(std::launch::async, [this, n] {
      uint32_t e = 0;
      return ReadAll(n, nullptr, &e) ? 0u : e;
    }));
  }
  ASSERT_EQ(provider.waitHeld(9, 15000), 9);
  ASSERT_TRUE(Until([&] { return CDownloader::Instance().PendingCount() == 2; }));
  auto stop = std::async(std::launch::async, [] { CDownloader::Instance().Stop(); });
  // The pending ones are gone once the stop has begun; then the held go on.
  ASSERT_TRUE(Until([&] { return CDownloader::Instance().PendingCount() == 0; }));
  provider.hold(0);
  stop.get();
  int ok = 0, failed = 0;
  for (auto& r : reads) {
    uint32_t e = r.get();
    EXPECT_TRUE(e == 0 || e == plat::cf::kErrorCloudFileUnsuccessful) << e;
    (e == 0 ? ok : failed)++;
  }
  EXPECT_EQ(ok, 9);  // their one chunk was in flight and completed the file
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(CDownloader::Instance().PendingCount(), 0u);
  EXPECT_EQ(CDownloader::Instance().RunningCount(), 0u);
}

TEST_F(DownloaderTest, FailedDownloadsEndWithTheirError) {
  const std::string content = Content(12288, 'i');
  const std::string key = ServerFile("f.bin", content);
  struct Case {
    const char* name;
    std::string key;
    bool cut;
    int refuse;
    int32_t code;
  };
  std::vector<Case> cases = {{"404", "no-such-key", false, 0, kTransFileNotFound},
                             {"cut answer", key, true, 0, -1},
                             {"refused chunk", key, false, 1, 26}};
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string rel = u"f" + Utf8ToWide(std::to_string(n)) + u".bin";
    Placeholder(rel, c.key, 12288);
    ASSERT_TRUE(server->ClearFaults());
    if (c.cut) {
      qbx::drivetest::Fault f;
      f.route = "downloadRequest";
      f.truncateAt = 100;
      f.count = 1;
      ASSERT_TRUE(server->SetFault(f));
    }
    provider.refuse(c.refuse);
    uint32_t error = 0;
    EXPECT_FALSE(ReadAll(rel, nullptr, &error));
    EXPECT_EQ(error, plat::cf::kErrorCloudFileUnsuccessful);
    ASSERT_TRUE(notices.WaitFinished(++n));
    int32_t code = notices.finished.back().transErrCode;
    if (c.code >= 0)
      EXPECT_EQ(code, c.code);
    else
      EXPECT_NE(code, 0);
  }
  // What arrived before a failure stays; the file reads whole afterwards.
  ASSERT_TRUE(server->ClearFaults());
  std::string got;
  uint32_t error = 0;
  ASSERT_TRUE(ReadAll(u"f2.bin", &got, &error)) << error;
  EXPECT_TRUE(got == content) << got.size();
}

// The lock flag: 0 from build 19041; before it, 1 unless NotLockFileFlag is set.
TEST_F(DownloaderTest, LockFlagByBuild) {
  struct Case {
    const char* build;
    uint32_t notLock;
    uint8_t want;
  };
  for (Case c : {Case{"19041", 0, 0}, Case{"18363", 0, 1}, Case{"18363", 1, 0}}) {
    SCOPED_TRACE(std::string(c.build) + " " + std::to_string(c.notLock));
    plat::SetMachineSetting("os.build", c.build);
    plat::reg::RegKey os;
    ASSERT_EQ(os.Create(plat::reg::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), 0u);
    ASSERT_EQ(plat::reg::SetString(os, u"CurrentBuild", plat::Utf8To16(c.build)), 0u);
    plat::reg::RegKey k;
    ASSERT_EQ(k.Create(plat::reg::kCurrentUser, GetProductRegistryRoot()), 0u);
    ASSERT_EQ(plat::reg::SetDword(k, u"NotLockFileFlag", c.notLock), 0u);
    CDownloader::Instance().Init(sockMgr, &transList, &host);
    EXPECT_EQ(CDownloader::Instance().LockFiles(), c.want);
  }
}
