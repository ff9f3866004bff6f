// The sync actions of one sync manager against the drive service stand-in
// and the placeholder provider, each beside a reference doing the same work
// with the plain call underneath, in the same run and on the same layer:
// - uploads of 1 KiB through SyncFile / the same files to StartUpload;
// - placeholder downloads in 100 folders through SyncFile / CreatePlaceholder;
// - folders made on the server through SyncDir / CreateDirectory;
// - folders made locally through SyncDir / folder placeholders;
// - server deletes through SyncFile / HVODeleteFile;
// - local deletes through SyncFile / RecycleItem.
// Counts: QBX_ACTIONS_BENCH_FILES (default 10000) for uploads, downloads and
// deletes, QBX_ACTIONS_BENCH_FOLDERS (default 1000) for folder creations,
// QBX_ACTIONS_BENCH_DELETES (default the files' count) for server deletes.
// Each repetition works on items of its own (new folder names, a newly
// seeded delete tree), so --benchmark_repetitions gives like runs.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DBManager.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/time.h"
#include "testing/drive_server_kit.h"

namespace {

namespace fs = std::filesystem;

// An unset, non-numeric, zero or negative value gives the default: "500" yields 500, while "abc"
// converts to 0 and yields def.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
// These are set at program start in the order written, and kDeletes reads kFiles, so it has to
// stay below it. Setting only the files' count to 500 makes the deletes 500 too.
const int kFiles = EnvInt("QBX_ACTIONS_BENCH_FILES", 10'000);
const int kFolderCount = EnvInt("QBX_ACTIONS_BENCH_FOLDERS", 1'000);
const int kDeletes = EnvInt("QBX_ACTIONS_BENCH_DELETES", kFiles);
// Items are spread over the folders by index modulo this number: 10,000 files put 100 in each
// folder, and file 205 lands in d5.
constexpr int kFolders = 100;
constexpr int kSmall = 1024;
constexpr char16_t kRoot[] = u"C:\\Sync";
// One fixed time serves the file items and the reference calls that need one, so both sides work
// with equal values.
constexpr int64_t kT = 133'000'000'000'000'000;

std::u16string W16(const std::string& s) { return Utf8ToWide(s); }
std::u16string N(int i) { return W16(std::to_string(i)); }

// Counts the reference's finished uploads.
struct Sink : IUploadRunableCallback {
  // Guards both counts, which are raised in the upload callback and read by the waiting benchmark
  // thread.
  std::mutex lock;
  std::condition_variable changed;
  // A failed upload raises both counts, so waiting on finished ends once all uploads have ended,
  // whatever their result.
  int finished = 0, failed = 0;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART>) override {}
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override {
    std::lock_guard<std::mutex> g(lock);
    ++finished;
    failed += n->transErrCode != 0;
    changed.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(lock);
    // Returns at once if the count is already reached, and false if it is not reached within 30
    // minutes.
    return changed.wait_for(g, std::chrono::minutes(30), [&] { return finished >= n; });
  }
};

// The state that the benchmarks share: one seeded account, a sync manager whose fields are filled
// in by hand, and a second transfer manager for the references. The sync manager holds a plain
// pointer to db, so db must outlive it; main ends the parts in that order.
struct World {
  qbx::drivetest::DriveServer server;
  std::string cookie;
  stSYNC_LOGIN_INFO login{};
  CSyncLogInfo db;
  std::unique_ptr<CHVOSyncMgr> mgr;
  std::unique_ptr<CSockMgr> plain;  // the references' transfer manager
  Sink sink;
  CMergeDir* personal = nullptr;
  std::map<std::string, std::string> keys;  // "<tree>/d<i>" -> key
  bool ok = false;
  std::string why;

  // Returns false so that Setup can record the reason and leave in one statement; the benchmarks
  // show the text when they skip.
  bool Fail(const char* what) {
    why = what;
    return false;
  }
  bool Setup() {
    benchmachine::Prepare();
    if (!server.Start()) return Fail("the stand-in did not start");
    // Folders for each benchmark's two sides; the delete trees with their files.
    const int perFolder = std::max(1, kDeletes / kFolders);
    Json::Value seed;
    Json::Value& a = seed["accounts"][0];
    a["userId"] = "kim";
    a["location"] = 11;
    a["quota"] = Json::Int64(1'000'000'000'000);
    a["fileMaxSize"] = Json::Int64(100'000'000'000);
    for (const char* tree : {"Up", "UpRef", "Mk", "MkRef", "Del", "DelRef"}) {
      Json::Value t;
      t["name"] = tree;
      t["generate"]["folders"] = kFolders;
      // Finding "Del" at position 0 is a prefix test: Del and DelRef get files, the other four
      // trees get empty folders.
      t["generate"]["files"] = std::string(tree).rfind("Del", 0) == 0 ? perFolder : 0;
      a["tree"].append(t);
    }
    Json::StreamWriterBuilder w;
    auto seeded = server.Seed(Json::writeString(w, seed));
    if (!seeded) return Fail("seed");
    Json::Value answer = benchstandin::ParseSeedAnswer(*seeded);
    cookie = answer["accounts"]["kim"]["cookie"].asString();
    // This list must match the seeded one, since a folder without a key ends the setup. The path
    // /Up/d7 is noted under "Up/d7", the form in which Folder and the benchmarks look it up.
    for (const char* tree : {"Up", "UpRef", "Mk", "MkRef", "Del", "DelRef"})
      for (int d = 0; d < kFolders; ++d) {
        auto key = server.KeyOf("kim", std::string("/") + tree + "/d" + std::to_string(d));
        if (!key) return Fail("a seeded folder has no key");
        keys[std::string(tree) + "/d" + std::to_string(d)] = *key;
      }
    // Comes before the two transfer managers are initialized below, as they are given the login
    // but no server address.
    benchstandin::PointServerApiAt(server, cookie);
    benchstandin::FillLogin(login, cookie);

    const std::u16string install = u"C:\\Program Files\\Quenbox";
    // The provider library has to be in the install folder before HybridModule is first used
    // further down. Overwriting lets a run start over a copy left by an earlier one.
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(install + u"\\QBXSyncHybrid.dll"),
                  fs::copy_options::overwrite_existing);
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                        plat::reg::kAllAccess);
    if (db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") != 1) return Fail("database");
    db.SetSyncConfig(kRoot);
    db.UpdateSyncConfig(kRoot, 1, nullptr, 0);
    db.AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1);
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    // The reload follows the writing of the configuration rows and the attaching of db, so that
    // there is something to load.
    CSyncConfigManager::Instance().ReloadSyncConfig();
    // The folder on disk must be there before placeholders are made below it.
    fs::create_directories(plat::HostPathOf(std::u16string(kRoot) + u"\\. Personal_Root"));
    HybridModule& hybrid = HybridModule::Instance();
    if (!hybrid.IsLoaded()) return Fail("the provider did not load");
    hybrid.AddHybridProvider(kRoot);
    hybrid.StartHybridProvider();

    mgr = std::make_unique<CHVOSyncMgr>();
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    // Setup runs on the thread that runs the benchmarks, so the recorded id is that of the thread
    // that later calls SyncFile and SyncDir.
    mgr->m_nSyncThreadId = plat::CurrentThreadId();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    // A plain pointer: World keeps ownership, and the manager has to be gone before the database
    // is closed.
    mgr->m_pSyncLogInfo = &db;
    mgr->m_nSyncID = 1;
    // The size of the array includes the terminator, so eight units are copied for the seven
    // characters of the root.
    std::copy_n(kRoot, std::size(kRoot), mgr->m_szLocalRootPath);
    // As the sync manager sizes it: twice the processors, 4 to 8.
    const int poolBase = static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 4u, 8u));
    // This transfer manager reports to the sync manager through a raw pointer, so its transfers
    // must be stopped before the sync manager is destroyed.
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), poolBase);
    if (mgr->m_spSockMgr->Initialize(&login, 0, nullptr) != 1) return Fail("transfer manager");
    // The same pool size and login as above keep the two sides comparable; only the receiver of
    // the callbacks differs.
    plain = std::make_unique<CSockMgr>(&sink, poolBase);
    if (plain->Initialize(&login, 0, nullptr) != 1) return Fail("reference transfer manager");
    personal = mgr->m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
    Synced(personal, u"root");
    return true;
  }
  // Seeds one more tree \<name> of kFolders folders with `files` files each
  // into the account and notes its folders' keys.
  bool SeedTree(const std::string& name, int files) {
    Json::Value seed;
    Json::Value& a = seed["accounts"][0];
    a["userId"] = "kim";
    Json::Value t;
    t["name"] = name;
    t["generate"]["folders"] = kFolders;
    t["generate"]["files"] = files;
    a["tree"].append(t);
    Json::StreamWriterBuilder w;
    if (!server.Seed(Json::writeString(w, seed))) return false;
    for (int d = 0; d < kFolders; ++d) {
      auto key = server.KeyOf("kim", "/" + name + "/d" + std::to_string(d));
      if (!key) return false;
      keys[name + "/d" + std::to_string(d)] = *key;
    }
    return true;
  }
  // The delete tree of a repetition: the seeded one first, then new ones.
  std::string DeleteTree(const std::string& base, int run) {
    if (run == 0) return base;
    const std::string name = base + std::to_string(run);
    return SeedTree(name, std::max(1, kDeletes / kFolders)) ? name : std::string();
  }
  // Puts a node in the state of an item that exists on both sides with nothing left to do, so that
  // only the items scheduled below it are pending.
  static void Synced(CMergeBase* item, const std::u16string& key) {
    item->SetExistsIn(CMergeBase::kSourceLocal, true);
    item->SetExistsIn(CMergeBase::kSourceServer, true);
    item->SetServerResourceKey(key);
    item->SetSyncState(FILE_SYNC_SUCCESS);
    item->SetLogIconState(0);
  }
  // A synced folder's disk side: a folder placeholder in sync carrying its
  // server key, as the engine leaves every folder of a synced tree.
  static bool MakeSyncedFolder(CMergeDir* folder, const std::u16string& key) {
    const std::u16string local = folder->GetLocalPath();
    FILE_EXTRA_INFO id{};
    // Copies the key with its terminator, but never more than the array holds: a key of four
    // characters takes five units.
    std::copy_n(key.c_str(), std::min(key.size() + 1, std::size(id.resourceKey)), id.resourceKey);
    const plat::FileTime now = plat::NowFileTime();
    int32_t hr = 0;
    // The provider takes the parent folder and the name separately, so a path ending in \Up\d3 is
    // cut at its last backslash. That parent must already exist on disk.
    return HybridModule::Instance().CreatePlaceholder(local.substr(0, local.find_last_of(u'\\')), folder->GetName(),
                                                      &id, plat::fattr::kDirectory, now, now, now, 0, &hr);
  }
  // A synced folder \. Personal_Root\<tree>\d<i> with its server key, made
  // on disk as a synced tree's folders are (see MakeSyncedFolder).
  CMergeDir* Folder(const std::string& tree, int i) {
    CMergeDir* top = personal->FindSubDir(W16(tree));
    if (!top) {
      // The top folder gets a made-up key, such as "kUp"; the d folders below it carry the keys
      // noted from the server.
      top = personal->AddSubDir(W16(tree), 0, CMergeBase::kSourceLog, u"k" + W16(tree));
      Synced(top, u"k" + W16(tree));
      // The caller gets only a node pointer and no error, so the process ends here and no
      // benchmark runs on a folder missing from disk.
      if (!MakeSyncedFolder(top, u"k" + W16(tree))) std::abort();
    }
    CMergeDir* d = top->FindSubDir(u"d" + N(i));
    if (!d) {
      // Trees that exist only locally, such as Down, Loc and LDel, have no entry, and the map then
      // supplies an empty key.
      const std::u16string key = W16(keys[tree + "/d" + std::to_string(i)]);
      d = top->AddSubDir(u"d" + N(i), 0, CMergeBase::kSourceLog, key);
      Synced(d, key);
      if (!MakeSyncedFolder(d, key)) std::abort();
    }
    return d;
  }
  // The SyncFile and SyncDir calls look alike for uploads, downloads and deletes; the schedule set
  // here tells them apart. IsDir must be asked first, because the casts are unchecked.
  void Schedule(CMergeBase* item, SCHEDULE s) {
    if (item->IsDir())
      mgr->UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), FILE_SYNC_SCHEDULE, s);
    else
      mgr->UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SCHEDULE, s);
  }
  // The server files of a delete tree's folder: name -> key.
  std::vector<std::pair<std::u16string, std::u16string>> ServerFiles(const std::string& tree, int i) {
    CSockMgr::ItemList items;
    plain->GetFileList(W16(keys[tree + "/d" + std::to_string(i)]), items);
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (auto& e : items) {
      if (e.isFolder) continue;
      // Keeps what follows the last slash of either kind, so /Del/d0/a.txt gives a.txt; a path
      // without a slash is kept whole.
      const size_t at = e.path.find_last_of(u"/\\");
      out.emplace_back(at == std::u16string::npos ? e.path : e.path.substr(at + 1), e.resourceKey);
    }
    return out;
  }
};

// Stays null when no benchmark has asked for the world, for example when a filter matches nothing,
// and main then has nothing to take down.
World* g_world = nullptr;

World& W() {
  // The object is allocated and never deleted, so its parts end in the order main chooses and not
  // during static destruction.
  static World& w = *(g_world = new World);
  // The static makes Setup run once, at the first benchmark. After a failure the later benchmarks
  // skip with the stored reason and do not try again.
  static bool once = [] {
    w.ok = w.Setup();
    return true;
  }();
  (void)once;
  return w;
}

// The rate divides by the measured wall time, without the paused parts: 10,000 files in 5 seconds
// show as 2,000 per second.
void Report(benchmark::State& state, int count) {
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}

// The requests the stand-in served since the last ResetStats, per item: the
// action and its reference should send the same.
void ReportRequests(benchmark::State& state, World& w, int count) {
  int64_t total = 0;
  for (auto& [route, stats] : w.server.Stats()) total += stats.requests;
  state.counters["requests/item"] = count ? static_cast<double>(total) / count : 0;
}

// ---- uploads -----------------------------------------------------------------------------

void WriteFiles(CMergeDir* folder, int first, int count, std::vector<std::u16string>* paths) {
  const std::string data(kSmall, 'x');
  for (int i = first; i < first + count; ++i) {
    const std::u16string path = folder->GetLocalPath() + u"\\f" + N(i) + u".txt";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before anything reads it.
    std::ofstream(plat::HostPathOf(path), std::ios::binary).write(data.data(), kSmall);
    if (paths) paths->push_back(path);
  }
}

// With the clock paused, each file is written to disk and gets a node that exists only locally and
// is scheduled for upload. The timed part hands the files over and waits for the transfers to end.
void BM_UploadsThroughSyncFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CMergeFile*> items;
    for (int i = 0; i < kFiles; ++i) {
      CMergeDir* d = w.Folder("Up", i % kFolders);
      WriteFiles(d, i, 1, nullptr);
      CMergeFile* f = d->AddSubFile(u"f" + N(i) + u".txt", kSmall, kT, CMergeBase::kSourceLocal, u"", 0);
      w.Schedule(f, SCHEDULE_UPLOAD);
      items.push_back(f);
    }
    state.ResumeTiming();
    for (CMergeFile* f : items)
      if (w.mgr->SyncFile(f, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("an upload was not handed over");
    // Success from SyncFile means only that the upload was handed over, so the transfers are
    // awaited here to be part of the time. Polling adds about a millisecond at most to the whole
    // run, not to each file.
    while (w.mgr->m_finishedUploads.Count() < static_cast<size_t>(kFiles))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    // The finished uploads are worked off outside the measured time, as the reference has no such
    // step.
    w.mgr->ProcessFinishedUploads();
    state.ResumeTiming();
  }
  Report(state, kFiles);
}
BENCHMARK(BM_UploadsThroughSyncFile)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Same file sizes, names and spread over folders as the SyncFile side, in a tree of its own, but
// nothing is scheduled: the transfer manager is called directly.
void BM_ReferenceStartUpload(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CMergeFile*> items;
    std::vector<std::u16string> paths;
    for (int i = 0; i < kFiles; ++i) {
      CMergeDir* d = w.Folder("UpRef", i % kFolders);
      WriteFiles(d, i, 1, &paths);
      items.push_back(d->AddSubFile(u"f" + N(i) + u".txt", kSmall, kT, CMergeBase::kSourceLocal, u"", 0));
    }
    // Cleared before the first upload starts, or the count of an earlier repetition would satisfy
    // the wait at once.
    w.sink.finished = w.sink.failed = 0;
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i)
      w.plain->StartUpload(*items[i], paths[i], items[i]->GetParent()->GetServerResourceKey(), kT, kSmall);
    // Keeps the transfers themselves inside the measured time, like the wait on the SyncFile side.
    if (!w.sink.WaitFor(kFiles)) return state.SkipWithError("uploads did not finish");
  }
  Report(state, kFiles);
}
BENCHMARK(BM_ReferenceStartUpload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- placeholder downloads ---------------------------------------------------------------

void BM_DownloadsThroughSyncFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CMergeFile*> items;
    for (int i = 0; i < kFiles; ++i) {
      CMergeDir* d = w.Folder("Down", i % kFolders);
      CMergeFile* f = d->AddSubFile(u"p" + N(i) + u".bin", kSmall, kT, CMergeBase::kSourceServer, u"k" + N(i), 0);
      f->SetServerResourceKey(u"k" + N(i));
      w.Schedule(f, SCHEDULE_DOWNLOAD);
      items.push_back(f);
    }
    state.ResumeTiming();
    for (CMergeFile* f : items)
      if (w.mgr->SyncFile(f, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("a download failed");
  }
  Report(state, kFiles);
}
BENCHMARK(BM_DownloadsThroughSyncFile)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceCreatePlaceholder(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::u16string> folders;
    // Collected while paused, so that making the parent folders and building their paths stays out
    // of the time.
    for (int d = 0; d < kFolders; ++d) folders.push_back(w.Folder("DownRef", d)->GetLocalPath());
    const plat::FileTime now = plat::NowFileTime();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      FILE_EXTRA_INFO id{};
      const std::u16string key = u"k" + N(i);
      // The added one copies the terminator: "k9999" takes six units.
      std::copy_n(key.c_str(), key.size() + 1, id.resourceKey);
      int32_t hr = 0;
      if (!HybridModule::Instance().CreatePlaceholder(folders[i % kFolders], u"p" + N(i) + u".bin", &id, 128, now,
                                                      kT, kT, kSmall, &hr))
        return state.SkipWithError("a placeholder failed");
    }
  }
  Report(state, kFiles);
}
BENCHMARK(BM_ReferenceCreatePlaceholder)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- folder creations --------------------------------------------------------------------

void BM_ServerFoldersThroughSyncDir(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The static counter survives repetitions and keeps the names apart: the first run makes n0 to
    // n999, the second starts at n1000.
    const int first = run++ * kFolderCount;
    std::vector<CMergeDir*> items;
    for (int i = 0; i < kFolderCount; ++i) {
      CMergeDir* d = w.Folder("Mk", i % kFolders);
      CMergeDir* n = d->AddSubDir(u"n" + N(first + i), 0, CMergeBase::kSourceLocal, u"");
      // The node is marked as existing locally, so its folder is put on disk before the upload is
      // scheduled.
      fs::create_directories(plat::HostPathOf(n->GetLocalPath()));
      w.Schedule(n, SCHEDULE_UPLOAD);
      items.push_back(n);
    }
    // Reset after the preparation, so that requests per item covers only the timed calls.
    w.server.ResetStats();
    state.ResumeTiming();
    for (CMergeDir* n : items)
      if (w.mgr->SyncDir(n, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("a server folder failed");
  }
  ReportRequests(state, w, kFolderCount);
  Report(state, kFolderCount);
}
BENCHMARK(BM_ServerFoldersThroughSyncDir)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Creates as many folders with the same spread, giving the parent's path and its seeded key
// directly, with no nodes and nothing on the local disk.
void BM_ReferenceCreateDirectory(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int first = run++ * kFolderCount;
    w.server.ResetStats();
    state.ResumeTiming();
    for (int i = 0; i < kFolderCount; ++i) {
      std::u16string key;
      if (w.plain->CreateDirectory(u"\\MkRef\\d" + N(i % kFolders) + u"\\n" + N(first + i),
                                   W16(w.keys["MkRef/d" + std::to_string(i % kFolders)]), key) != 0)
        return state.SkipWithError("a server folder failed");
    }
  }
  ReportRequests(state, w, kFolderCount);
  Report(state, kFolderCount);
}
BENCHMARK(BM_ReferenceCreateDirectory)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The mirror case of the server folders: the nodes exist only on the server side, with made-up
// keys, and the download schedule has SyncDir make them on disk.
void BM_LocalFoldersThroughSyncDir(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int first = run++ * kFolderCount;
    std::vector<CMergeDir*> items;
    for (int i = 0; i < kFolderCount; ++i) {
      CMergeDir* d = w.Folder("Loc", i % kFolders);
      CMergeDir* n = d->AddSubDir(u"n" + N(first + i), 0, CMergeBase::kSourceServer, u"kn" + N(first + i));
      n->SetServerResourceKey(u"kn" + N(first + i));
      w.Schedule(n, SCHEDULE_DOWNLOAD);
      items.push_back(n);
    }
    w.server.ResetStats();
    state.ResumeTiming();
    for (CMergeDir* n : items)
      if (w.mgr->SyncDir(n, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("a local folder failed");
  }
  ReportRequests(state, w, kFolderCount);
  Report(state, kFolderCount);
}
BENCHMARK(BM_LocalFoldersThroughSyncDir)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceFolderPlaceholders(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int first = run++ * kFolderCount;
    std::vector<std::u16string> folders;
    // One path per parent folder is enough; the timed loop picks it by index modulo kFolders, the
    // same spread as on the SyncDir side.
    for (int d = 0; d < kFolders; ++d) folders.push_back(w.Folder("LocRef", d)->GetLocalPath());
    w.server.ResetStats();
    state.ResumeTiming();
    for (int i = 0; i < kFolderCount; ++i) {
      FILE_EXTRA_INFO id{};
      const plat::FileTime now = plat::NowFileTime();
      int32_t hr = 0;
      if (!HybridModule::Instance().CreatePlaceholder(folders[i % kFolders], u"n" + N(first + i), &id, 16, now, now, now, 0,
                                                      &hr))
        return state.SkipWithError("a folder placeholder failed");
    }
  }
  ReportRequests(state, w, kFolderCount);
  Report(state, kFolderCount);
}
BENCHMARK(BM_ReferenceFolderPlaceholders)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- deletes -----------------------------------------------------------------------------

void BM_ServerDeletesThroughSyncFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  int count = 0;
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string tree = w.DeleteTree("Del", run++);
    if (tree.empty()) return state.SkipWithError("seed");
    std::vector<CMergeFile*> items;
    for (int d = 0; d < kFolders; ++d) {
      CMergeDir* folder = w.Folder(tree, d);
      // Folder has just made this folder on disk. Removing it leaves the files without a local
      // side, matching their nodes, which exist only on the server.
      fs::remove_all(plat::HostPathOf(folder->GetLocalPath()));
      for (auto& [name, key] : w.ServerFiles(tree, d)) {
        CMergeFile* f = folder->AddSubFile(name, 0, kT, CMergeBase::kSourceServer, key, 0);
        f->SetServerResourceKey(key);
        w.Schedule(f, SCHEDULE_DEL_SERVER);
        items.push_back(f);
      }
    }
    // Taken from the listing, since the division by folder can make it differ from kDeletes. An
    // empty tree ends the benchmark, as there would be nothing to measure.
    count = static_cast<int>(items.size());
    if (count == 0) return state.SkipWithError("the delete tree holds no files");
    w.server.ResetStats();
    state.ResumeTiming();
    for (CMergeFile* f : items)
      if (w.mgr->SyncFile(f, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("a server delete failed");
  }
  ReportRequests(state, w, count);
  Report(state, count);
}
BENCHMARK(BM_ServerDeletesThroughSyncFile)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceHVODeleteFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  int count = 0;
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string tree = w.DeleteTree("DelRef", run++);
    if (tree.empty()) return state.SkipWithError("seed");
    std::vector<std::pair<std::u16string, std::u16string>> files;
    // Listing happens before the statistics are reset, so its requests are not charged to the
    // deletes.
    for (int d = 0; d < kFolders; ++d)
      for (auto& entry : w.ServerFiles(tree, d)) files.push_back(entry);
    count = static_cast<int>(files.size());
    if (count == 0) return state.SkipWithError("the delete tree holds no files");
    w.server.ResetStats();
    state.ResumeTiming();
    for (auto& [name, key] : files)
      if (w.plain->HVODeleteFile(u"\\" + name, key, name, 1, 0, 0, 0) != 0)
        return state.SkipWithError("a server delete failed");
  }
  ReportRequests(state, w, count);
  Report(state, count);
}
BENCHMARK(BM_ReferenceHVODeleteFile)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The files are written anew for each iteration, because the deletes before it removed them. The
// nodes exist only locally and have no server key.
void BM_LocalDeletesThroughSyncFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CMergeFile*> items;
    for (int i = 0; i < kFiles; ++i) {
      CMergeDir* d = w.Folder("LDel", i % kFolders);
      WriteFiles(d, i, 1, nullptr);
      CMergeFile* f = d->AddSubFile(u"f" + N(i) + u".txt", kSmall, kT, CMergeBase::kSourceLocal, u"", 0);
      f->SetLogIconState(0);
      w.Schedule(f, SCHEDULE_DEL_LOCAL);
      items.push_back(f);
    }
    // With the statistics cleared here, requests per item shows whether deleting locally also
    // talks to the server.
    w.server.ResetStats();
    state.ResumeTiming();
    for (CMergeFile* f : items)
      if (w.mgr->SyncFile(f, 3) != SYNC_RES_SUCCESS) return state.SkipWithError("a local delete failed");
  }
  ReportRequests(state, w, kFiles);
  Report(state, kFiles);
}
BENCHMARK(BM_LocalDeletesThroughSyncFile)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Recycles files of the same names, size and spread by path alone, without nodes or a schedule.
void BM_ReferenceRecycleItem(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::u16string> paths;
    for (int i = 0; i < kFiles; ++i) WriteFiles(w.Folder("LDelRef", i % kFolders), i, 1, &paths);
    w.server.ResetStats();
    state.ResumeTiming();
    for (auto& p : paths)
      if (RecycleItem(p) != 0) return state.SkipWithError("a recycle failed");
  }
  ReportRequests(state, w, kFiles);
  Report(state, kFiles);
}
BENCHMARK(BM_ReferenceRecycleItem)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, because the shared world has to be taken down in a fixed order after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before any benchmark has run, so no world exists yet.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The manager and its transfer managers go before the process's
  // singletons they use; the stand-in stops with the world.
  if (g_world) {
    // Transfers are cancelled and connections closed while the sync manager still exists, since
    // its transfer manager reports back to it.
    g_world->mgr->m_spSockMgr->CancelAll();
    g_world->mgr->m_spSockMgr->CloseWebdav();
    g_world->plain->CancelAll();
    g_world->plain->CloseWebdav();
    // Both managers go before db is closed, because the sync manager holds a pointer to it.
    g_world->mgr.reset();
    g_world->plain.reset();
    HybridModule::Instance().DisconnectAllHybridProviders();
    // The configuration manager outlives this block, so it gives up its pointer to db before the
    // database is closed.
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    g_world->db.CloseSyncLogMgr();
    g_world->server.Stop();
  }
  return 0;
}
