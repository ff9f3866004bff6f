// The change intake and the monitoring pass.
// - No-op jobs: a backlog of 1,000 and 100,000 modifies of unchanged synced
//   files (on the disk and in the tree, every side the same version), each
//   through AddChangeInfo, then one pass (the determine step applies the
//   record to the tree as the change records do, the item has nothing to do,
//   its row is written again). Reference in the same run: per job a plain
//   stat, a tree lookup and one SQLite row write (WAL, autocommit, as the
//   sync database).
// - Push reload of a server folder of 10,000 files (one level) against the
//   stand-in, against libcurl reading the same pages plus a plain walk of
//   the entries.
// - The manager's share of a save's way to the server: from the modify
//   handed to the intake (AddChangeInfo) through the monitoring pass, the
//   determine step and the upload action to the upload's start (the
//   transfer worker's start notice, right before its first request), p50
//   and p99 over 1,000 saves of 4 KiB files; beside a plain stat of the
//   same file and CSockMgr::StartUpload to the same start notice; and the
//   two in turns, in blocks of 50 saves, for a ratio both sides measure
//   under the same load. The watcher's part (write to job) is
//   bench_syncctrl_watch's.
// - Idle: a running manager in the monitoring stage for 60 s, and one
//   paused with a rename waiting in its queue: the context switches of
//   every thread of the process but the benchmark's own (the sync thread's
//   apart).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "DBManager.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "MsgReceiver.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgr_testing.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/path.h"
#include "plat/time.h"
#include "plat/window.h"
#include "testing/drive_server_kit.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

constexpr char16_t kP[] = u"\\. Personal_Root";

std::u16string Num(int64_t n) { return Utf8ToWide(std::to_string(n)); }

struct Mgr : CHVOSyncMgr {
  explicit Mgr(const std::u16string& root) {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(root);
    CopyToFixed(m_szLocalRootPath, 2048, root);
    m_pJobQueue = std::make_unique<CJobQueue>();
    m_nSyncThreadId = plat::CurrentThreadId();
    m_bMonitoring = 1;
    m_bTreeBuilt = 1;
    // As the run loop leaves it for the monitoring stage: the merge step's
    // job dispatcher is off (a determine files nothing with it).
    m_mergeDispatcher.SetEnabled(false);
    m_extraInfoWorker.Stop();
    // The events a started manager has (closed with it): the intake sets
    // the job event, and the pass looks at the run and stop events after
    // each job.
    m_hStopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    m_hJobEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
  }

  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
};

void Report(benchmark::State& state, int64_t jobs) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(jobs) * runs, benchmark::Counter::kIsRate);
  state.counters["ns/job"] = benchmark::Counter(
      static_cast<double>(jobs) * runs / 1e9,
      static_cast<benchmark::Counter::Flags>(benchmark::Counter::kIsRate | benchmark::Counter::kInvert));
}

// ---- no-op jobs ----------------------------------------------------------------------------

struct World {
  CSyncLogInfo db;
  std::unique_ptr<Mgr> mgr;
  std::vector<std::u16string> paths;  // below the root
  std::u16string root;
  bool ok = false;
};

World& Files(int64_t count) {
  static auto* worlds = new std::map<int64_t, std::unique_ptr<World>>();
  auto& slot = (*worlds)[count];
  if (slot) return *slot;
  benchmachine::Prepare();
  slot = std::make_unique<World>();
  World& w = *slot;
  const std::u16string user = u"mon" + Num(count);
  w.root = u"C:\\Mon" + Num(count);
  WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", user, 1,
                      plat::reg::kAllAccess);
  if (w.db.OpenSyncLogMgr(user.c_str(), u"\\PLVSyncLog_new.db") != 1) return w;
  w.db.SetSyncConfig(w.root.c_str());
  w.db.UpdateSyncConfig(w.root.c_str(), 1, nullptr, 0);
  w.db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1);
  w.mgr = std::make_unique<Mgr>(w.root);
  w.mgr->m_pSyncLogInfo = &w.db;
  CMergeDir* personal = w.mgr->Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
  personal->SetServerResourceKey(u"root");
  for (CMergeDir* d : {personal}) {
    d->SetExistsIn(CMergeBase::kSourceLocal, true);
    d->SetExistsIn(CMergeBase::kSourceServer, true);
    d->SetSyncState(FILE_SYNC_SUCCESS);
  }
  for (int64_t d = 0; d < (count + 99) / 100; ++d) {
    const std::u16string folderName = u"d" + Num(d);
    CMergeDir* folder = personal->AddSubDir(folderName, 0, CMergeBase::kSourceLog, u"kd" + Num(d));
    folder->SetServerResourceKey(u"kd" + Num(d));
    folder->SetExistsIn(CMergeBase::kSourceLocal, true);
    folder->SetExistsIn(CMergeBase::kSourceServer, true);
    folder->SetSyncState(FILE_SYNC_SUCCESS);
    const std::u16string folderPath = std::u16string(kP) + u"\\" + folderName;
    std::filesystem::create_directories(plat::HostPathOf(w.root + folderPath));
    for (int64_t f = 0; f < 100 && d * 100 + f < count; ++f) {
      const std::u16string name = u"f" + Num(f) + u".txt";
      const std::u16string relative = folderPath + u"\\" + name;
      std::ofstream(plat::HostPathOf(w.root + relative), std::ios::binary) << "0123456789";
      plat::FileAttributeData data;
      if (!plat::GetFileAttributesEx(w.root + relative, &data)) return w;
      plat::FileTime local = 0;
      plat::FileTimeToLocalFileTime(data.last_write_time.value(), &local);
      const auto time = static_cast<int64_t>(local);
      CMergeFile* file = folder->AddSubFile(name, 10, time, CMergeBase::kSourceLog, u"kf" + Num(d) + u"_" + Num(f), 0);
      file->SetSourceTimes(10, time, CMergeBase::kSourceLocal);
      file->SetSourceTimes(10, time, CMergeBase::kSourceServer);
      file->SetServerResourceKey(u"kf" + Num(d) + u"_" + Num(f));
      file->SetLogResourceKey(file->GetServerResourceKey());
      file->SetSyncState(FILE_SYNC_SUCCESS);
      w.paths.push_back(relative);
    }
  }
  w.ok = static_cast<int64_t>(w.paths.size()) == count;
  return w;
}

void Select(World& w) {
  CSyncConfigManager::Instance().SetSyncLogInfo(&w.db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
}

void BM_NoOpJobs(benchmark::State& state) {
  const int64_t count = state.range(0);
  World& w = Files(count);
  if (!w.ok) return state.SkipWithError("files not made");
  Select(w);
  // The determine step of a modify, as the job pipeline applies it.
  syncmgr_testing::detail::StoreMonitorPipeline(
      [](CHVOSyncMgr* mgr, JOB& job) -> CMergeBase* {
        mgr->ApplyChangeInfoAdd(job);
        return mgr->GetMergeItemByPath(job.path);
      },
      nullptr);
  size_t left = 0;
  for (auto _ : state) {
    for (const std::u16string& path : w.paths) {
      JOB job;
      job.kind = kChangeModified;
      job.path = path;
      w.mgr->AddChangeInfo(&job);
    }
    w.mgr->DoMonitoringSync();
    left = w.mgr->m_pJobQueue->GetSize();
  }
  syncmgr_testing::detail::StoreMonitorPipeline(nullptr, nullptr);
  if (left != 0) return state.SkipWithError("jobs left");
  Report(state, count);
}

void BM_ReferenceStatLookupRowWrite(benchmark::State& state) {
  const int64_t count = state.range(0);
  World& w = Files(count);
  if (!w.ok) return state.SkipWithError("files not made");
  const std::string path = plat::HostPathOf(u"C:\\plain-mon" + Num(count) + u".db").string();
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return state.SkipWithError("open failed");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE rows (file_name TEXT PRIMARY KEY, dir_flag INTEGER, sync_state INTEGER, "
               "file_time TEXT, file_size INTEGER, relative_path TEXT, file_resourcekey TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO rows VALUES (?, 0, 0, ?, ?, ?, ?);", -1, &upsert, nullptr);
  std::vector<std::string> names;
  for (const auto& p : w.paths) names.push_back(WideToUtf8(w.root + p));
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (size_t i = 0; i < w.paths.size(); ++i) {
      plat::FileAttributeData data;
      plat::GetFileAttributesEx(w.root + w.paths[i], &data);
      CMergeBase* item = w.mgr->GetMergeItemByPath(w.paths[i]);
      found += item != nullptr;
      sqlite3_bind_text(upsert, 1, names[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(upsert, 2, static_cast<int64_t>(data.last_write_time.value()));
      sqlite3_bind_int64(upsert, 3, static_cast<int64_t>(data.size()));
      sqlite3_bind_text(upsert, 4, names[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 5, "key", -1, SQLITE_STATIC);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
    }
  }
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  if (found != count) return state.SkipWithError("items missing");
  Report(state, count);
}

// ---- push reload ----------------------------------------------------------------------------

constexpr int64_t kChildren = 10'000;
// The time of every seeded item (a local file time, as the tree and the
// listings hold it): the save benchmark's tree knows the server's version.
constexpr int64_t kOld = 133'000'000'000'000'000;

// kOld as the stand-in's update time (UTC milliseconds since 1970).
int64_t OldAsServerMs() {
  plat::FileTime utc = 0;
  if (!plat::LocalFileTimeToFileTime(static_cast<plat::FileTime>(kOld), &utc)) utc = static_cast<plat::FileTime>(kOld);
  return static_cast<int64_t>((utc - plat::kUnixEpochFileTime) / plat::kFileTimePerMs);
}

struct ServerWorld {
  qbx::drivetest::DriveServer server;
  std::shared_ptr<CSockMgr> sock;
  std::string cookie, folderKey;
  CSyncLogInfo db;
  bool ok = false;
  ServerWorld() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"tree":[{"name":"P","updateDate":)" +
                         std::to_string(OldAsServerMs()) + R"(,"generate":{"folders":1,"files":)" +
                         std::to_string(kChildren) + "}}]}]}");
    if (!s) return;
    Json::Value answer = benchstandin::ParseSeedAnswer(*s);
    cookie = answer["accounts"]["kim"]["cookie"].asString();
    folderKey = server.KeyOf("kim", "/P/d0").value_or("");
    if (folderKey.empty()) return;
    benchstandin::PointServerApiAt(server, cookie);
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, cookie);
    sock = std::make_shared<CSockMgr>(nullptr, 0);
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                        plat::reg::kAllAccess);
    if (db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") != 1) return;
    db.SetSyncConfig(u"C:\\Push");
    db.UpdateSyncConfig(u"C:\\Push", 1, nullptr, 0);
    db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1);
    ok = sock->Initialize(&login, 0, nullptr) == 1;
  }
};
ServerWorld& Server() {
  static ServerWorld w;
  return w;
}

void BM_PushReload(benchmark::State& state) {
  ServerWorld& w = Server();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  CSyncConfigManager::Instance().SetSyncLogInfo(&w.db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
  Mgr mgr(u"C:\\Push");
  mgr.m_spSockMgr = w.sock;
  mgr.m_pSyncLogInfo = &w.db;
  static int64_t syncId = 9500;
  size_t children = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mgr.Root()->ClearChildren();
    CMergeDir* personal = mgr.Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceServer, u"root");
    personal->SetServerResourceKey(u"root");
    CMergeDir* p = personal->AddSubDir(u"P", 0, CMergeBase::kSourceServer, u"");
    CMergeDir* d0 = p->AddSubDir(u"d0", 0, CMergeBase::kSourceServer, Utf8ToWide(w.folderKey));
    d0->SetServerResourceKey(Utf8ToWide(w.folderKey));
    mgr.m_nSyncID = ++syncId;  // a listing cache of its own
    JOB job;
    job.kind = kChangePushNotice;
    job.server = 1;
    job.folder = 1;
    job.path = std::u16string(kP) + u"\\P\\d0";
    state.ResumeTiming();
    if (mgr.ApplyChangeInfoReloadingForMqtt(job) != 1) return state.SkipWithError("reload failed");
    state.PauseTiming();
    children = d0->ChildCount();
    state.ResumeTiming();
  }
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
  if (children != static_cast<size_t>(kChildren)) return state.SkipWithError("children missing");
  Report(state, kChildren);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same folder page and file pages read with libcurl on one kept
// connection, each entry walked once.
void BM_ReferenceCurlListingAndWalk(benchmark::State& state) {
  ServerWorld& w = Server();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const std::string host = benchstandin::kHosts[0];
  const std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(w.server.Port());
  const std::string base = "https://" + host + "/service/rl/11/sync/";
  curl_slist* to = curl_slist_append(nullptr, connectTo.c_str());
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(h, CURLOPT_CAINFO, w.server.CaFile().c_str());
  curl_easy_setopt(h, CURLOPT_COOKIE, w.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto fetch = [&](const std::string& url, const std::string* body, Json::Value& out) {
    std::string text;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &text);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) return false;
    return reader->parse(text.data(), text.data() + text.size(), &out, nullptr);
  };
  size_t got = 0;
  int64_t walked = 0;
  for (auto _ : state) {
    got = 0;
    Json::Value folders;
    if (!fetch(base + "folder/list?resourceKey=" + w.folderKey + "&startNum=0&pagingRow=3000&service=drive", nullptr,
               folders))
      return state.SkipWithError("folder page failed");
    const std::string body = "resourceKey=" + w.folderKey + "&service=drive";
    for (int64_t start = 0;; start += 3000) {
      Json::Value page;
      if (!fetch(base + "file/list?startNum=" + std::to_string(start) + "&pagingRow=3000", &body, page))
        return state.SkipWithError("file list failed");
      const Json::Value& list = page["result"]["fileList"];
      for (const auto& f : list) walked += static_cast<int64_t>(f["resourceKey"].asString().size());
      got += list.size();
      if (list.size() < 3000) break;
    }
    benchmark::DoNotOptimize(walked);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(to);
  if (got != static_cast<size_t>(kChildren)) return state.SkipWithError("entries missing");
  Report(state, kChildren);
}

// ---- save to upload start -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr int kSaves = 1000;
constexpr int kSaveSize = 4096;

// The start and finished notices of uploads, by relative path.
struct UploadStamps {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::u16string, Clock::time_point> started;
  std::map<std::u16string, int32_t> finished;
  void Started(const std::u16string& path) {
    std::lock_guard<std::mutex> g(lock);
    started[path] = Clock::now();
    changed.notify_all();
  }
  void Finished(const std::u16string& path, int32_t code) {
    std::lock_guard<std::mutex> g(lock);
    finished[path] = code;
    changed.notify_all();
  }
  bool WaitStarted(const std::u16string& path, Clock::time_point& at) {
    std::unique_lock<std::mutex> g(lock);
    if (!changed.wait_for(g, std::chrono::seconds(60), [&] { return started.count(path) != 0; })) return false;
    at = started[path];
    return true;
  }
  bool WaitFinished(const std::u16string& path, int32_t& code) {
    std::unique_lock<std::mutex> g(lock);
    if (!changed.wait_for(g, std::chrono::seconds(60), [&] { return finished.count(path) != 0; })) return false;
    code = finished[path];
    return true;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    started.clear();
    finished.clear();
  }
};

// The manager's own notices, stamped on their way in.
struct SaveMgr : Mgr {
  explicit SaveMgr(const std::u16string& root) : Mgr(root) {}
  UploadStamps* stamps = nullptr;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) override {
    if (notice && stamps) stamps->Started(notice->relativePath);
    Mgr::OnUploadStarted(notice);
  }
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) override {
    const std::u16string path = notice ? notice->relativePath : std::u16string();
    const int32_t code = notice ? notice->transErrCode : -1;
    Mgr::OnUploadFinished(std::move(notice));
    if (stamps) stamps->Finished(path, code);
  }
};

struct PlainSink : IUploadRunableCallback {
  UploadStamps* stamps = nullptr;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> n) override { stamps->Started(n->relativePath); }
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override { stamps->Finished(n->relativePath, n->transErrCode); }
};

constexpr char16_t kSaveRoot[] = u"C:\\Save";

// 2,000 files of the stand-in's /P/d0, synced long ago (the tree holds the
// server's empty files), each saved with 4 KiB before its run: the first
// thousand for the runs of each side, the second for the plain side of the
// run of both in turns.
struct SaveWorld {
  UploadStamps stamps;
  std::unique_ptr<SaveMgr> mgr;
  std::vector<std::u16string> paths;  // below the root
  bool ok = false;
  bool saved = false;  // a run of saves or uploads was made
  SaveWorld() {
    ServerWorld& w = Server();
    if (!w.ok) return;
    mgr = std::make_unique<SaveMgr>(kSaveRoot);
    mgr->stamps = &stamps;
    mgr->m_pSyncLogInfo = &w.db;
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, w.cookie);
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), 8);
    if (mgr->m_spSockMgr->Initialize(&login, 0, nullptr) != 1) return;
    CMergeDir* personal = mgr->Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
    CMergeDir* p = personal->AddSubDir(u"P", 0, CMergeBase::kSourceLog, u"");
    const std::u16string pKey = Utf8ToWide(w.server.KeyOf("kim", "/P").value_or(""));
    CMergeDir* d0 = p->AddSubDir(u"d0", 0, CMergeBase::kSourceLog, Utf8ToWide(w.folderKey));
    auto synced = [](CMergeDir* d, const std::u16string& key) {
      d->SetServerResourceKey(key);
      d->SetLogResourceKey(key);
      d->SetExistsIn(CMergeBase::kSourceLocal, true);
      d->SetExistsIn(CMergeBase::kSourceServer, true);
      d->SetSyncState(FILE_SYNC_SUCCESS);
    };
    synced(personal, u"root");
    synced(p, pKey);
    synced(d0, Utf8ToWide(w.folderKey));
    const std::u16string folder = std::u16string(kP) + u"\\P\\d0";
    std::filesystem::create_directories(plat::HostPathOf(kSaveRoot + folder));
    for (int i = 0; i < 2 * kSaves; ++i) {
      const std::u16string name = u"f" + Num(i) + u".txt";
      const auto key = w.server.KeyOf("kim", "/P/d0/" + WideToUtf8(name));
      if (!key) return;
      CMergeFile* f = d0->AddSubFile(name, 0, kOld, CMergeBase::kSourceLog, Utf8ToWide(*key), 0);
      f->SetSourceTimes(0, kOld, CMergeBase::kSourceLocal);
      f->SetSourceTimes(0, kOld, CMergeBase::kSourceServer);
      f->SetServerResourceKey(Utf8ToWide(*key));
      f->SetLogResourceKey(Utf8ToWide(*key));
      f->SetSyncState(FILE_SYNC_SUCCESS);
      paths.push_back(folder + u"\\" + name);
      std::ofstream(plat::HostPathOf(kSaveRoot + paths.back()), std::ios::binary);
    }
    ok = true;
  }
  // A save: 4 KiB and a new time on the file.
  void Save(int i, char fill) {
    std::ofstream(plat::HostPathOf(kSaveRoot + paths[i]), std::ios::binary) << std::string(kSaveSize, fill);
  }
  // Before a run (a repetition saves the same files again): its saves come
  // a second after the last run's at least, as a time within the second of
  // the last upload is no change to the tree.
  void BeforeRun() {
    if (saved) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    saved = true;
  }
};
SaveWorld& Saves() {
  static auto* w = new SaveWorld;  // left to the process's end, with its uploads' pool
  return *w;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50 us"] = us[us.size() / 2];
  state.counters["p99 us"] = us[us.size() * 99 / 100];
}

// One save through the manager, timed from the modify handed to the intake
// to the upload's start (into `us`, when given); its upload waited for and
// booked untimed. False, with `error`, when the upload did not start or end.
bool ManagerSave(benchmark::State& state, SaveWorld& w, int i, char fill, std::vector<double>* us, int& failed,
                 const char*& error) {
  state.PauseTiming();
  w.Save(i, fill);
  state.ResumeTiming();
  const auto t0 = Clock::now();
  JOB job;
  job.kind = kChangeModified;
  job.path = w.paths[i];
  w.mgr->AddChangeInfo(&job);
  w.mgr->DoMonitoringSync();
  Clock::time_point started;
  if (!w.stamps.WaitStarted(w.paths[i], started)) {
    error = "no upload started";
    return false;
  }
  if (us) us->push_back(std::chrono::duration<double, std::micro>(started - t0).count());
  state.PauseTiming();
  int32_t code = 0;
  if (!w.stamps.WaitFinished(w.paths[i], code)) {
    error = "the upload did not finish";
    return false;
  }
  failed += code != 0;
  w.mgr->ProcessFinishedUploads();  // booked here, not in the next save's pass
  state.ResumeTiming();
  return true;
}

// The reference's socket manager, with a sink of its own for the notices.
struct PlainUploads {
  UploadStamps stamps;
  PlainSink sink;
  std::shared_ptr<CSockMgr> sock;
  bool Start() {
    sink.stamps = &stamps;
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, Server().cookie);
    sock = std::make_shared<CSockMgr>(&sink, 8);
    return sock->Initialize(&login, 0, nullptr) == 1;
  }
};

// One save the plain way, timed from the stat of the file to the upload's
// start (into `us`, when given): the file's attributes read, and StartUpload
// with them.
bool PlainSave(benchmark::State& state, SaveWorld& w, PlainUploads& plain, int i, char fill, std::vector<double>* us,
               int& failed, const char*& error) {
  state.PauseTiming();
  w.Save(i, fill);
  CMergeFile* item = static_cast<CMergeFile*>(w.mgr->GetMergeItemByPath(w.paths[i]));
  state.ResumeTiming();
  const auto t0 = Clock::now();
  const std::u16string local = std::u16string(kSaveRoot) + w.paths[i];
  plat::FileAttributeData data;
  if (!plat::GetFileAttributesEx(local, &data)) {
    error = "stat failed";
    return false;
  }
  plat::FileTime time = 0;
  plat::FileTimeToLocalFileTime(data.last_write_time.value(), &time);
  plain.sock->StartUpload(*item, local, item->GetParent()->GetServerResourceKey(), static_cast<uint64_t>(time),
                          static_cast<int64_t>(data.size()));
  Clock::time_point started;
  if (!plain.stamps.WaitStarted(w.paths[i], started)) {
    error = "no upload started";
    return false;
  }
  if (us) us->push_back(std::chrono::duration<double, std::micro>(started - t0).count());
  state.PauseTiming();
  int32_t code = 0;
  if (!plain.stamps.WaitFinished(w.paths[i], code)) {
    error = "the upload did not finish";
    return false;
  }
  failed += code != 0;
  // The tree takes the version sent as the manager books its own: the
  // next upload of the file, the manager's or this one's, goes up over it.
  if (code == 0) {
    item->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(time), CMergeBase::kSourceLocal);
    item->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(time), CMergeBase::kSourceServer);
    item->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(time), CMergeBase::kSourceLog);
  }
  state.ResumeTiming();
  return true;
}

void BM_SaveToUploadStart(benchmark::State& state) {
  SaveWorld& w = Saves();
  if (!w.ok) return state.SkipWithError("stand-in or files not ready");
  CSyncConfigManager::Instance().SetSyncLogInfo(&Server().db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
  w.BeforeRun();
  w.stamps.Clear();  // the notices of a run before are not this one's
  std::vector<double> us;
  int failed = 0;
  const char* error = nullptr;
  for (auto _ : state) {
    for (int i = 0; i < kSaves; ++i)
      if (!ManagerSave(state, w, i, 'a', &us, failed, error)) return state.SkipWithError(error);
  }
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
  if (failed) return state.SkipWithError("an upload failed");
  Percentiles(state, us);
}

void BM_ReferenceStatAndStartUpload(benchmark::State& state) {
  SaveWorld& w = Saves();
  if (!w.ok) return state.SkipWithError("stand-in or files not ready");
  PlainUploads plain;
  if (!plain.Start()) return state.SkipWithError("socket manager not started");
  w.BeforeRun();
  std::vector<double> us;
  int failed = 0;
  const char* error = nullptr;
  for (auto _ : state) {
    for (int i = 0; i < kSaves; ++i)
      if (!PlainSave(state, w, plain, i, 'b', &us, failed, error)) return state.SkipWithError(error);
  }
  if (failed) return state.SkipWithError("an upload failed");
  Percentiles(state, us);
}

// The two above taken in turns, in blocks of 50 saves (the manager's of the
// first thousand files, the plain ones of the second), so that both meet the
// same load of the machine: the ratio of their percentiles holds where two
// runs apart, seconds from each other, can meet different loads. A block's
// first save is not counted: each counted save follows one of its own side,
// as in the runs above, not the other side's upload.
void BM_SaveToUploadStartInTurns(benchmark::State& state) {
  constexpr int kBlock = 50;
  SaveWorld& w = Saves();
  if (!w.ok) return state.SkipWithError("stand-in or files not ready");
  PlainUploads plain;
  if (!plain.Start()) return state.SkipWithError("socket manager not started");
  CSyncConfigManager::Instance().SetSyncLogInfo(&Server().db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
  w.BeforeRun();
  w.stamps.Clear();
  std::vector<double> engine, reference;
  int failed = 0;
  const char* error = nullptr;
  for (auto _ : state) {
    for (int block = 0; block < kSaves; block += kBlock) {
      for (int i = block; i < block + kBlock; ++i)
        if (!ManagerSave(state, w, i, 'c', i == block ? nullptr : &engine, failed, error))
          return state.SkipWithError(error);
      for (int i = block; i < block + kBlock; ++i)
        if (!PlainSave(state, w, plain, kSaves + i, 'c', i == block ? nullptr : &reference, failed, error))
          return state.SkipWithError(error);
    }
  }
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
  if (failed) return state.SkipWithError("an upload failed");
  std::sort(engine.begin(), engine.end());
  std::sort(reference.begin(), reference.end());
  const auto at = [](const std::vector<double>& v, size_t per100) { return v[v.size() * per100 / 100]; };
  state.counters["p50 us"] = at(engine, 50);
  state.counters["p99 us"] = at(engine, 99);
  state.counters["ref p50 us"] = at(reference, 50);
  state.counters["ref p99 us"] = at(reference, 99);
  state.counters["p50 ratio"] = at(engine, 50) / at(reference, 50);
  state.counters["p99 ratio"] = at(engine, 99) / at(reference, 99);
}

// ---- idle ----------------------------------------------------------------------------------------

// Each thread's context switches (voluntary and not), by thread id.
std::map<int64_t, int64_t> ThreadSwitches() {
  std::map<int64_t, int64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "status");
    std::string line;
    int64_t n = 0;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atoll(line.c_str() + line.find(':') + 1);
    out[std::atoll(e.path().filename().c_str())] = n;
  }
  return out;
}

// The listings answer at once: the run reaches the monitoring stage
// without a server.
class QuietMgr : public CHVOSyncMgr {
 public:
  int _LoadingLogFromDB(uint32_t& count, bool) override {
    count = 0;
    return 0;
  }
  int _LoadSubFileList(CMergeDir*, const std::u16string&, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    return 0;
  }
};

// A receiver window on this thread and a controller that names it.
struct Receiver {
  Receiver() {
    plat::win::RegisterWindowClass(u"MonitorBenchSink", [](plat::win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t {
      return 0;
    });
    hwnd = plat::win::CreateHiddenWindow(u"MonitorBenchSink");
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, hwnd);
  }
  ~Receiver() { plat::win::DestroyWindow(hwnd); }
  void Drain() {
    plat::win::Message m;
    while (plat::win::PeekMessage(&m, hwnd))
      if (m.wparam) FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
  }
  CHVOSyncCtrl ctrl;
  plat::win::Hwnd hwnd = 0;
};

// A manager started on an empty folder and left in its monitoring stage
// for 60 s; `paused`: first paused, with a rename put in its queue.
void IdleFor60s(benchmark::State& state, bool paused) {
  benchmachine::Prepare();
  const std::u16string root = paused ? u"C:\\IdlePaused" : u"C:\\Idle";
  plat::CreateDirectory(root);
  Receiver receiver;
  stSYNC_LOGIN_INFO login{};
  BoundedCopy(login.userId, 64, u"idle");
  receiver.ctrl.SetLoginInfo(&login);
  CSyncLogInfo* db = receiver.ctrl.GetLogInfo();
  db->OpenSyncLogMgr(u"idle", u"\\PLVSyncLog_idle.db");
  db->SetSyncConfig(root.c_str());
  CSyncConfigManager::Instance().SetSyncLogInfo(db);
  stSYNC_SETTING whole{};
  BoundedCopy(whole.localRootPath, 1024, root);
  whole.selectType = 1;
  CSyncConfigManager::Instance().ReUpdateSyncConfig(&whole);
  for (auto _ : state) {
    auto* mgr = new QuietMgr;
    stSYNC_MGR_SETTING s{};
    s.syncId = paused ? 12 : 11;
    s.autoSync = 1;
    BoundedCopy(s.localRootPath, 1024, root);
    if (!mgr->InitSyncMgr(&s, &receiver.ctrl)) {
      state.SkipWithError("the manager did not start");
      CHVOSyncMgr::Release(mgr);
      break;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (mgr->m_bMonitoring.load() == 0 && Clock::now() < deadline) {
      receiver.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (paused) {
      mgr->SetAutoSyncState(0);
      JOB rename;
      rename.kind = kChangeRenamed;
      rename.path = u"\\. Personal_Root\\a.txt";
      rename.new_path = u"\\. Personal_Root\\b.txt";
      mgr->PushJob(rename);
    }
    // Settle: the pass that entered the loop (or took the rename) may still
    // run once for what was queued before, and the Explorer refresh the
    // start asked for comes 30 s after it was asked.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    receiver.Drain();
    const int64_t self = static_cast<int64_t>(plat::CurrentThreadId());
    const int64_t syncThread = static_cast<int64_t>(mgr->m_nSyncThreadId);
    const auto before = ThreadSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const auto after = ThreadSwitches();
    int64_t others = 0, woken = 0, sync = 0;
    std::string names;  // of the threads that woke
    for (const auto& [tid, n] : after) {
      if (tid == self) continue;
      auto it = before.find(tid);
      const int64_t delta = n - (it == before.end() ? 0 : it->second);
      if (tid == syncThread) sync = delta;
      others += delta;
      if (delta <= 0) continue;
      ++woken;
      std::string comm;
      std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), comm);
      names += (names.empty() ? "" : ", ") + comm + " x" + std::to_string(delta);
    }
    state.SetLabel(names.empty() ? "no thread woke" : "woke: " + names);
    state.counters["threads"] = static_cast<double>(after.size() - 1);
    state.counters["switches"] = static_cast<double>(others);
    state.counters["threads woken"] = static_cast<double>(woken);
    state.counters["sync thread switches"] = static_cast<double>(sync);
    state.counters["monitoring"] = mgr->m_bMonitoring.load();
    state.counters["queued"] = mgr->m_pJobQueue ? static_cast<double>(mgr->m_pJobQueue->GetSize()) : -1;
    receiver.Drain();
    CHVOSyncMgr::Release(mgr);
    receiver.Drain();
  }
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
}
void BM_IdleMonitoring60s(benchmark::State& state) { IdleFor60s(state, false); }
void BM_IdlePausedWithRename60s(benchmark::State& state) { IdleFor60s(state, true); }

}  // namespace

BENCHMARK(BM_NoOpJobs)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoOpJobs)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferenceStatLookupRowWrite)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReferenceStatLookupRowWrite)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PushReload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReferenceCurlListingAndWalk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveToUploadStart)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReferenceStatAndStartUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveToUploadStartInTurns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleMonitoring60s)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdlePausedWithRename60s)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
