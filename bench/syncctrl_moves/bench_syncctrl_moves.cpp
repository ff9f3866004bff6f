// Moves and renames of one sync manager against the drive service stand-in,
// a moved sync root and conflict answers, each beside a plain reference in
// the same run:
// - server renames and server moves of files through SyncMoveFileAndDir /
//   a plain libcurl client sending the same requests (headers taken from the
//   engine's own request);
// - a sync root of files moved to a new root through
//   ApplyChangedSyncConfigPaths / a plain rename walk on one file system and
//   a plain copy-and-remove across two (the second a tmpfs);
// - conflict answers: from the host's call to the sync thread resumed, p50
//   and p99 over the questions.
// Counts: QBX_MOVES_BENCH_FILES (default 10000), QBX_MOVES_BENCH_QUESTIONS
// (default 1000).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "MsgReceiver.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncNoticeRecords.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/window.h"
#include "testing/drive_server_kit.h"

// Stands outside the unnamed namespace on purpose: a class of this name inside it would be a
// different type, and would not be the one whose access to the private members of CHVOSyncCtrl is
// granted.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
  static void SetCallback(CHVOSyncCtrl& c, CHVOSyncCallback* callback) { c.m_pCallback.store(callback); }
};

namespace {

namespace fs = std::filesystem;

// Unset, non-numeric, zero and negative values all fall back to def, because atoi gives 0 for text
// it cannot read: "abc" gives def, "250" gives 250.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
// Best a multiple of kFolders: the rates are worked out from kFiles, while the trees of many
// folders hold kFiles / kFolders files in each folder. 10000 gives 100 per folder and so exactly
// 10000 files.
const int kFiles = EnvInt("QBX_MOVES_BENCH_FILES", 10'000);
const int kQuestions = EnvInt("QBX_MOVES_BENCH_QUESTIONS", 1'000);
constexpr int kFolders = 100;
constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr int64_t kT = 133'000'000'000'000'000;

std::u16string W16(const std::string& s) { return Utf8ToWide(s); }
std::string N8(int i) { return std::to_string(i); }
std::u16string N(int i) { return W16(N8(i)); }

// One file as the server lists it: its bare name, its resource key, and the index i of the folder
// d<i> it was found in, which also picks the folder of the same index in a destination tree.
struct ServerFile {
  std::u16string name, key;
  int folder = 0;
};

// The one environment that all benchmarks share: server, account, database, engine objects and the
// merge tree. Member order matters, since members are destroyed in reverse: both transfer managers
// are built on mgr, and mgr points to db, so plain has to come after mgr and mgr after db.
struct World {
  qbx::drivetest::DriveServer server;
  std::string cookie;
  stSYNC_LOGIN_INFO login{};
  CSyncLogInfo db;
  std::unique_ptr<CHVOSyncMgr> mgr;
  std::unique_ptr<CSockMgr> plain;
  CMergeDir* personal = nullptr;
  std::map<std::string, std::string> keys;  // "<tree>/d<i>" -> key
  fs::path otherVolume;
  bool ok = false;
  // Set through Fail to the first step that did not work. The benchmarks pass it to SkipWithError
  // when ok is false.
  std::string why;

  // Returns false so that a step of Setup can store its reason and leave in one statement.
  bool Fail(const char* what) {
    why = what;
    return false;
  }
  // Runs once, from W(). The steps build on each other: the seed answer gives the cookie, the
  // cookie goes into the login, both transfer managers are initialized with that login, and the
  // merge tree comes last. The first failing step ends it.
  bool Setup() {
    // A drive on another file system for the root moved across two.
    otherVolume = fs::path("/dev/shm") / ("qbx-moves-bench-" + std::to_string(::getpid()));
    // The process id in the name keeps the folders of two runs at the same time apart. The
    // variable set next makes this folder the V: drive that the cross-volume benchmarks use.
    fs::create_directories(otherVolume);
    ::setenv("QUENBOX_DRIVE_V", otherVolume.c_str(), 1);
    // The world lives to the end of the program: its tmpfs folder goes then.
    static fs::path volume = otherVolume;
    // atexit takes a plain function pointer, so the lambda cannot capture; it reads the static
    // copy instead. That copy is built before the handler is registered, so it is destroyed only
    // after the handler has run. The error_code form keeps an exception from leaving an exit
    // handler.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(volume, ec);
    });
    benchmachine::Prepare();
    if (!server.Start()) return Fail("the stand-in did not start");
    // With 10000 files this is 100 per folder. With 50 the division gives 0, and the lower bound
    // of 1 keeps the trees from being empty.
    const int perFolder = std::max(1, kFiles / kFolders);
    Json::Value seed;
    Json::Value& a = seed["accounts"][0];
    a["userId"] = "kim";
    a["location"] = 11;
    a["quota"] = Json::Int64(1'000'000'000'000);
    a["fileMaxSize"] = Json::Int64(100'000'000'000);
    // Renames and moves change the server for good, so the engine and its reference each get their
    // own untouched tree. The trees ending in To are the targets of moves, and Spare supplies the
    // files for the sample requests.
    for (const char* tree : {"Ren", "RenRef", "Mv", "MvRef", "MvTo", "MvRefTo", "Spare", "SpareTo"}) {
      Json::Value t;
      t["name"] = tree;
      t["generate"]["folders"] = kFolders;
      const std::string name = tree;
      // Target trees get their folders but no files, so a moved file cannot meet one of the same
      // name.
      t["generate"]["files"] = name == "MvTo" || name == "MvRefTo" || name == "SpareTo" ? 0 : perFolder;
      a["tree"].append(t);
    }
    // One folder each with every file below it, for the folder renames.
    for (const char* tree : {"Big", "BigRef"}) {
      // The folder count is 1 here, so the file count is kFiles itself and not perFolder.
      Json::Value t;
      t["name"] = tree;
      t["generate"]["folders"] = 1;
      t["generate"]["files"] = kFiles;
      a["tree"].append(t);
    }
    Json::StreamWriterBuilder w;
    auto seeded = server.Seed(Json::writeString(w, seed));
    if (!seeded) return Fail("seed");
    cookie = benchstandin::ParseSeedAnswer(*seeded)["accounts"]["kim"]["cookie"].asString();
    // The keys are asked for once and kept, so that later lookups need no request. The map name
    // has no leading slash: the server's "/Ren/d7" is stored under "Ren/d7".
    for (const char* tree : {"Ren", "RenRef", "Mv", "MvRef", "MvTo", "MvRefTo", "Spare", "SpareTo"})
      for (int d = 0; d < kFolders; ++d) {
        auto key = server.KeyOf("kim", std::string("/") + tree + "/d" + N8(d));
        if (!key) return Fail("a seeded folder has no key");
        keys[std::string(tree) + "/d" + N8(d)] = *key;
      }
    for (const char* tree : {"Big", "BigRef"}) {
      auto key = server.KeyOf("kim", std::string("/") + tree + "/d0");
      if (!key) return Fail("a seeded folder has no key");
      keys[std::string(tree) + "/d0"] = *key;
    }
    benchstandin::PointServerApiAt(server, cookie);
    benchstandin::FillLogin(login, cookie);

    const std::u16string install = u"C:\\Program Files\\Quenbox";
    // Put in place before HybridModule is first asked for below, where IsLoaded decides whether
    // Setup goes on. Without overwrite_existing, a copy left by an earlier run would make
    // copy_file throw.
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(install + u"\\QBXSyncHybrid.dll"),
                  fs::copy_options::overwrite_existing);
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                        plat::reg::kAllAccess);
    // The account's installation key, as every login writes it: requests
    // carry it, and its first read is kept (without one, each request looks
    // the registry up again for it).
    SetUniqueKey(u"kim");
    if (db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") != 1) return Fail("database");
    // The root and its one selected folder are entered before the configuration manager is given
    // the database and told to reload.
    db.SetSyncConfig(kRoot);
    db.UpdateSyncConfig(kRoot, 1, nullptr, 0);
    db.AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1);
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    CSyncConfigManager::Instance().ReloadSyncConfig();
    fs::create_directories(plat::HostPathOf(std::u16string(kRoot) + u"\\. Personal_Root"));
    HybridModule& hybrid = HybridModule::Instance();
    if (!hybrid.IsLoaded()) return Fail("the provider did not load");
    hybrid.AddHybridProvider(kRoot);
    hybrid.StartHybridProvider();

    mgr = std::make_unique<CHVOSyncMgr>();
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    // No sync thread is started for this manager. The thread that runs Setup is recorded as the
    // sync thread, and the same thread later calls SyncMoveFileAndDir and SolveSubFileConflict.
    mgr->m_nSyncThreadId = plat::CurrentThreadId();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_nSyncID = 1;
    // std::size counts the terminating zero of the array, so the copy is terminated too: 8 units
    // for the 7 characters of the root.
    std::copy_n(kRoot, std::size(kRoot), mgr->m_szLocalRootPath);
    // Twice the core count, held between 4 and 8: one core gives 4, three give 6, sixteen give 8.
    // hardware_concurrency may return 0 when the count is unknown, which also ends up as 4.
    const int poolBase = static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 4u, 8u));
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), poolBase);
    if (mgr->m_spSockMgr->Initialize(&login, 0, nullptr) != 1) return Fail("transfer manager");
    // A second manager of the same pool size for listings and sample requests, so that these do
    // not go through the one being measured.
    plain = std::make_unique<CSockMgr>(mgr.get(), poolBase);
    if (plain->Initialize(&login, 0, nullptr) != 1) return Fail("reference transfer manager");
    personal = mgr->m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
    Synced(personal, u"root");
    return true;
  }
  // Marks an item as present on both sides and already synchronized, so that only what a benchmark
  // schedules afterwards is left to do.
  static void Synced(CMergeBase* item, const std::u16string& key) {
    item->SetExistsIn(CMergeBase::kSourceLocal, true);
    item->SetExistsIn(CMergeBase::kSourceServer, true);
    item->SetServerResourceKey(key);
    item->SetSyncState(FILE_SYNC_SUCCESS);
    item->SetLogIconState(0);
  }
  // Finds or creates <tree>/d<i> in the merge tree, so repeated calls give the same folder. The
  // tree must be one whose keys Setup stored and i must be below kFolders: operator[] on the map
  // would otherwise quietly add an empty key.
  CMergeDir* Folder(const std::string& tree, int i) {
    CMergeDir* top = personal->FindSubDir(W16(tree));
    if (!top) {
      // The top folder gets a made-up key such as "kRen". The d<i> folders below it carry the
      // server's real keys.
      top = personal->AddSubDir(W16(tree), 0, CMergeBase::kSourceLog, u"k" + W16(tree));
      Synced(top, u"k" + W16(tree));
    }
    CMergeDir* d = top->FindSubDir(u"d" + N(i));
    if (!d) {
      const std::u16string key = W16(keys[tree + "/d" + N8(i)]);
      d = top->AddSubDir(u"d" + N(i), 0, CMergeBase::kSourceLog, key);
      Synced(d, key);
    }
    return d;
  }
  // Lists the server afresh on each call, folder by folder, so the result shows the names and
  // places left by earlier benchmarks.
  std::vector<ServerFile> Files(const std::string& tree) {
    std::vector<ServerFile> out;
    for (int i = 0; i < kFolders; ++i) {
      CSockMgr::ItemList items;
      plain->GetFileList(W16(keys[tree + "/d" + N8(i)]), items);
      for (auto& e : items) {
        if (e.isFolder) continue;
        // Keeps what follows the last separator of either kind: "/Ren/d3/a.txt" becomes "a.txt",
        // and a path without a separator is taken whole.
        const size_t at = e.path.find_last_of(u"/\\");
        out.push_back({at == std::u16string::npos ? e.path : e.path.substr(at + 1), e.resourceKey, i});
      }
    }
    return out;
  }
  // Turns each file of a tree into a merge item with one scheduled server action and returns the
  // items in listing order. The caller runs them; nothing is renamed or moved here.
  std::vector<CMergeFile*> Scheduled(const std::string& tree, SCHEDULE schedule, const std::string& toTree) {
    std::vector<CMergeFile*> items;
    for (const ServerFile& s : Files(tree)) {
      CMergeDir* d = Folder(tree, s.folder);
      CMergeFile* f = d->AddSubFile(s.name, 0, kT, CMergeBase::kSourceLog, s.key, 0);
      // Log, server and local side get the same size and time, so the item shows no change of
      // content beside its rename or move.
      f->SetSourceTimes(0, kT, CMergeBase::kSourceServer);
      f->SetSourceTimes(0, kT, CMergeBase::kSourceLocal);
      f->SetServerResourceKey(s.key);
      if (schedule == SCHEDULE_RENAME_SERVER) {
        // A rename carries only the new name and an empty target path: "a.txt" becomes "r_a.txt"
        // in its own folder.
        f->SetMoveRenameInfo(u"r_" + s.name, u"", kMoveRecordRename, false);
      } else {
        // Called for its effect only: the target folder has to be in the merge tree before the
        // move runs. A file of Mv/d3 goes to MvTo/d3 under its old name.
        Folder(toTree, s.folder);
        f->SetMoveRenameInfo(s.name, u"\\. Personal_Root\\" + W16(toTree) + u"\\d" + N(s.folder), kMoveRecordMove,
                             false);
      }
      mgr->UpdateFileSyncStateAndStatistics(f, FILE_SYNC_SCHEDULE, schedule);
      items.push_back(f);
    }
    return items;
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(otherVolume, ec);
  }
};

World* g_world = nullptr;
// Builds the world on first use, so a run whose filter picks no benchmark pays nothing for it.
// Setup is tried once; after a failure all later callers see ok false and the same reason. Setup
// must not call W() itself, as that would re-enter the initialization of a local static. The
// object is never deleted, which is why the tmpfs folder is removed by the atexit handler.
World& W() {
  static World& w = *(g_world = new World);
  static bool once = [] {
    w.ok = w.Setup();
    return true;
  }();
  (void)once;
  return w;
}

void Report(benchmark::State& state, int count, const char* what = "items/s") {
  // kIsRate divides by the measured time, which is wall time here since the benchmarks use
  // UseRealTime. 10000 items in one iteration of 2 seconds are shown as 5000 per second.
  state.counters[what] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}

// ---- the plain client ----------------------------------------------------------------------

size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

// One easy handle for a whole series of requests, so libcurl can keep its connection open between
// them. It owns the handle and both lists and must not be copied, since each copy would free them
// again.
struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  std::string host;
  explicit Curl(const qbx::drivetest::RecordedRequest& like) {
    for (const char* name : benchstandin::kHosts)
      resolve = curl_slist_append(resolve, (std::string(name) + ":443:127.0.0.1:" + std::to_string(W().server.Port()))
                                               .c_str());
    // Drops a port if there is one; without a colon find gives npos and substr keeps the whole
    // host.
    host = like.host.substr(0, like.host.find(':'));
    for (auto& [k, v] : like.headers) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(tolower(c));
      // libcurl writes these itself: the host comes from the URL, and the length must fit the new
      // body, not the recorded one. Names are compared in lower case but sent as they were
      // recorded.
      if (lk == "host" || lk == "content-length" || lk == "connection") continue;
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // libcurl keeps the list pointers without copying the lists, so they stay alive until the
    // destructor.
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, resolve);
    curl_easy_setopt(h, CURLOPT_CAINFO, W().server.CaFile().c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Without a write callback libcurl prints the answers to standard output. Returning the full
    // size tells it that the data was taken; any smaller number would abort the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  }
  ~Curl() {
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  bool Post(const std::string& target, const std::string& body) {
    const std::string url = "https://" + host + target;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The body is not copied by this option, so it has to outlive curl_easy_perform; the caller's
    // string does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Integer division keeps the class of the status: 204 / 100 is 2, 404 / 100 is 4. Without any
    // answer status stays 0 and counts as failed.
    return rc == CURLE_OK && status / 100 == 2;
  }
};

// The engine's request of that route, made once on a spare file.
std::optional<qbx::drivetest::RecordedRequest> EngineRequest(World& w, const std::string& route) {
  w.server.ClearRequests();
  auto spare = w.Files("Spare");
  // Kept across calls, so each sample request steps one place further in the list instead of
  // taking the same place again. When the spares run out the caller gets nullopt and skips its
  // benchmark.
  static int used = 0;
  if (spare.size() <= static_cast<size_t>(used)) return std::nullopt;
  const ServerFile& s = spare[used++];
  // Any other route name takes the move branch, so callers pass either "renameRequest" or
  // "moveRequest".
  if (route == "renameRequest")
    w.plain->MoveItem(u"\\x\\" + s.name, u"\\x\\q_" + s.name, 0, kMoveRecordRename, s.key,
                      W16(w.keys["Spare/d" + N8(s.folder)]), u"q_" + s.name);
  else
    w.plain->MoveItem(u"\\x\\" + s.name, u"\\y\\" + s.name, 0, kMoveRecordMove, s.key,
                      W16(w.keys["SpareTo/d" + N8(s.folder)]), s.name);
  // The recorded requests decide, not the return value of MoveItem. Listing requests have another
  // route and failed attempts another status, so both are passed over.
  for (auto& r : w.server.Requests())
    if (r.route == route && r.status / 100 == 2) return r;
  return std::nullopt;
}

// Changes the first match only and returns the text as it was when there is none.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Connections the stand-in saw since its requests were last cleared.
double Connections(World& w) {
  // Requests that share a connection come from the same peer, so the number of distinct peers is
  // the number of connections: 1000 requests over one kept connection give 1.
  std::set<std::string> peers;
  for (auto& r : w.server.Requests()) peers.insert(r.peer);
  return static_cast<double>(peers.size());
}

// ---- server renames and moves ----------------------------------------------------------------

void Run(benchmark::State& state, SCHEDULE schedule, const std::string& tree, const std::string& toTree) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // Listing the tree and building the items is not timed. The record is cleared after it, not
    // before, so that the counters leave out the listing requests.
    std::vector<CMergeFile*> items = w.Scheduled(tree, schedule, toTree);
    w.server.ClearRequests();
    state.ResumeTiming();
    int failed = 0;
    // The items run one after another on this thread, so the result is the engine's serial rate,
    // like that of the curl loop. Failures are counted and do not stop the run.
    for (CMergeFile* f : items) failed += w.mgr->SyncMoveFileAndDir(f, 3) != SYNC_RES_SUCCESS;
    state.PauseTiming();
    state.counters["not-success"] = failed;
    state.counters["connections"] = Connections(w);
    state.counters["requests"] = static_cast<double>(w.server.Requests().size());
    state.ResumeTiming();
  }
  Report(state, kFiles);
}

void BM_ServerRenames(benchmark::State& state) { Run(state, SCHEDULE_RENAME_SERVER, "Ren", ""); }
// Fixed at one iteration because the work cannot be repeated on the same tree: a second pass would
// list files already called "r_...". Wall time is used because the thread mostly waits for
// answers, which its CPU time would not show.
BENCHMARK(BM_ServerRenames)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceRenamesCurl(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  auto like = EngineRequest(w, "renameRequest");
  if (!like) return state.SkipWithError("no rename request to take after");
  // Cuts out the file key between "/files/" and the last slash; 7 is the length of "/files/". In
  // "/a/files/K12/rename" the match is at 2 and the last slash at 12, so 3 characters from
  // position 9 give "K12".
  const std::string likeKey = like->path.substr(like->path.find("/files/") + 7, like->path.rfind('/') -
                                                                                    like->path.find("/files/") - 7);
  for (auto _ : state) {
    state.PauseTiming();
    auto files = w.Files("RenRef");
    // A new client for the series. Only the handle is prepared here; the connection is made by the
    // first Post and so falls in the timed part.
    Curl curl(*like);
    w.server.ClearRequests();
    state.ResumeTiming();
    int failed = 0;
    for (const ServerFile& s : files) {
      Json::Value body;
      body["fileName"] = "r_" + WideToUtf8(s.name);
      Json::StreamWriterBuilder b;
      b["indentation"] = "";
      // Only the key in the recorded target is exchanged, so the rest of it stays as the engine
      // sent it. The empty indentation makes the JSON a single line.
      failed += !curl.Post(Replace(like->target, likeKey, WideToUtf8(s.key)), Json::writeString(b, body) + "\n");
    }
    state.counters["failed"] = failed;
    state.PauseTiming();
    state.counters["connections"] = Connections(w);
    state.counters["requests"] = static_cast<double>(w.server.Requests().size());
    state.ResumeTiming();
  }
  Report(state, kFiles);
}
BENCHMARK(BM_ReferenceRenamesCurl)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServerMoves(benchmark::State& state) { Run(state, SCHEDULE_MOVE_SERVER, "Mv", "MvTo"); }
// A second iteration would find the source tree empty, since the first one moved its files to
// MvTo.
BENCHMARK(BM_ServerMoves)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceMovesCurl(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  auto like = EngineRequest(w, "moveRequest");
  if (!like) return state.SkipWithError("no move request to take after");
  const std::string likeKey = like->path.substr(like->path.find("/files/") + 7, like->path.rfind('/') -
                                                                                    like->path.find("/files/") - 7);
  for (auto _ : state) {
    state.PauseTiming();
    auto files = w.Files("MvRef");
    Curl curl(*like);
    w.server.ClearRequests();
    state.ResumeTiming();
    int failed = 0;
    for (const ServerFile& s : files) {
      Json::Value body;
      // The same pairing as in Scheduled: a file from d7 goes to d7 of the target tree.
      body["toParentFileId"] = w.keys["MvRefTo/d" + N8(s.folder)];
      Json::StreamWriterBuilder b;
      b["indentation"] = "";
      failed += !curl.Post(Replace(like->target, likeKey, WideToUtf8(s.key)), Json::writeString(b, body) + "\n");
    }
    state.counters["failed"] = failed;
    state.PauseTiming();
    state.counters["connections"] = Connections(w);
    state.counters["requests"] = static_cast<double>(w.server.Requests().size());
    state.ResumeTiming();
  }
  Report(state, kFiles);
}
BENCHMARK(BM_ReferenceMovesCurl)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a folder renamed with every file below it ------------------------------------------------

void BM_FolderRenameWithFilesBelow(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    CMergeDir* top = w.personal->AddSubDir(u"Big", 0, CMergeBase::kSourceLog, u"kBig");
    World::Synced(top, u"kBig");
    const std::u16string key = W16(w.keys["Big/d0"]);
    CMergeDir* folder = top->AddSubDir(u"d0", 0, CMergeBase::kSourceLog, key);
    World::Synced(folder, key);
    CSockMgr::ItemList items;
    w.plain->GetFileList(key, items);
    for (auto& e : items) {
      const size_t at = e.path.find_last_of(u"/\\");
      const std::u16string name = at == std::u16string::npos ? e.path : e.path.substr(at + 1);
      CMergeFile* f = folder->AddSubFile(name, 0, kT, CMergeBase::kSourceLog, e.resourceKey, 0);
      f->SetSourceTimes(0, kT, CMergeBase::kSourceServer);
      f->SetSourceTimes(0, kT, CMergeBase::kSourceLocal);
      f->SetServerResourceKey(e.resourceKey);
      f->SetSyncState(FILE_SYNC_SUCCESS);
      // Each file gets its own database row before the rename, so the timed call has kFiles rows
      // below the folder to deal with.
      w.mgr->LogResult(f, 0, 0, nullptr);
    }
    w.mgr->LogResult(folder, 0, 1, nullptr);
    folder->SetMoveRenameInfo(u"d0r", u"", kMoveRecordRename, false);
    w.mgr->UpdateDirSyncStateAndStatistics(folder, FILE_SYNC_SCHEDULE, SCHEDULE_RENAME_SERVER);
    w.server.ClearRequests();
    state.ResumeTiming();
    // One call for the folder alone; the files below it are not scheduled themselves. That is why
    // the rate is given in rows and the number of requests is shown beside it.
    const SYNC_RES result = w.mgr->SyncMoveFileAndDir(folder, 3);
    state.PauseTiming();
    state.counters["not-success"] = result != SYNC_RES_SUCCESS;
    state.counters["requests"] = static_cast<double>(w.server.Requests().size());
    state.ResumeTiming();
  }
  Report(state, kFiles, "rows/s");
}
BENCHMARK(BM_FolderRenameWithFilesBelow)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One plain rename request, then one UPDATE of the same number of rows in a
// plain SQLite file of the database's row layout.
void BM_ReferenceFolderRenameRequestAndUpdate(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  auto like = EngineRequest(w, "renameRequest");
  if (!like) return state.SkipWithError("no rename request to take after");
  const std::string likeKey = like->path.substr(like->path.find("/files/") + 7, like->path.rfind('/') -
                                                                                    like->path.find("/files/") - 7);
  const fs::path file = plat::HostPathOf(u"C:\\ref-rows.db");
  // A file left by an earlier run would make CREATE TABLE fail and the inserts collide on the
  // primary key. Removing a file that does not exist is no error.
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite");
  sqlite3_exec(db,
               "CREATE TABLE rows (file_name TEXT, dir_flag INTEGER, sync_state INTEGER, file_time TEXT, file_size "
               "INTEGER, relative_path TEXT, parent_path TEXT, file_resourcekey TEXT, file_attribute INTEGER, "
               "PRIMARY KEY (file_name, parent_path));",
               nullptr, nullptr, nullptr);
  // One transaction around the inserts, since otherwise each row would be committed by itself. The
  // filling lies before the loop and is not timed.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?, 0, 0, '0', 0, ?, ?, 'k', 0);", -1, &ins, nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "c:\\sync\\. personal_root\\bigref\\d0\\f" + N8(i);
    const std::string rel = "\\. personal_root\\bigref\\d0\\f" + N8(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, as name and rel are gone after each round.
    sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, "c:\\sync\\. personal_root\\bigref\\d0", -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    Curl curl(*like);
    state.ResumeTiming();
    Json::Value body;
    body["fileName"] = "d0r";
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const bool sent =
        curl.Post(Replace(like->target, likeKey, w.keys["BigRef/d0"]), Json::writeString(b, body) + "\n");
    // For the row of f7, "\d0\f7" becomes "\d0r\f7" in both path columns, and the parent ending in
    // "\d0" gets its "r" appended. There is no open transaction, so the statement commits by
    // itself and the commit is timed too. Afterwards no row matches the WHERE any more, so this
    // can run only once.
    const int rc = sqlite3_exec(db,
                                "UPDATE rows SET file_name = replace(file_name, '\\d0\\', '\\d0r\\'), "
                                "relative_path = replace(relative_path, '\\d0\\', '\\d0r\\'), parent_path = "
                                "parent_path || 'r' WHERE parent_path = 'c:\\sync\\. personal_root\\bigref\\d0';",
                                nullptr, nullptr, nullptr);
    state.PauseTiming();
    state.counters["failed"] = !sent || rc != SQLITE_OK;
    // Rows changed by the UPDATE; equal to kFiles when the statement did the full work.
    state.counters["rows"] = sqlite3_changes(db);
    state.ResumeTiming();
  }
  sqlite3_close(db);
  fs::remove(file);
  Report(state, kFiles, "rows/s");
}
BENCHMARK(BM_ReferenceFolderRenameRequestAndUpdate)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a moved sync root -------------------------------------------------------------------------

void MakeRoot(const std::u16string& root) {
  const std::string data(256, 'x');
  for (int i = 0; i < kFiles; ++i) {
    // Files are dealt out in turn: file 250 goes to d50.
    const fs::path folder = plat::HostPathOf(root + u"\\. Personal_Root\\A\\d" + N(i % kFolders));
    // The first kFolders values of i visit each folder once, so each one exists before its first
    // file is written.
    if (i < kFolders) fs::create_directories(folder);
    std::ofstream(folder / ("f" + N8(i) + ".txt"), std::ios::binary).write(data.data(), 256);
  }
}

SyncConfigSet SelectionA() {
  // The one selected folder, the same that MakeRoot fills. RootMove passes it as both the old and
  // the new selection, so only the root differs.
  SyncConfigSet s;
  s.insert(_SYNCCONFIG_INFO{u"kA", u"/. Personal_Root/A", u""});
  return s;
}

void RootMove(benchmark::State& state, const std::u16string& from, const std::u16string& to) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // Both roots are cleared first, because the engine's benchmark and its references use the same
    // paths one after the other.
    fs::remove_all(plat::HostPathOf(from));
    fs::remove_all(plat::HostPathOf(to));
    MakeRoot(from);
    state.ResumeTiming();
    w.mgr->ApplyChangedSyncConfigPaths(from, to, SelectionA(), SelectionA());
    state.PauseTiming();
    // Counts regular files only, so that the number can be held against kFiles; folders would add
    // to it.
    size_t arrived = 0;
    for (auto& e : fs::recursive_directory_iterator(plat::HostPathOf(to))) arrived += e.is_regular_file();
    state.counters["arrived"] = static_cast<double>(arrived);
    state.ResumeTiming();
  }
  Report(state, kFiles, "files/s");
}

void PlainWalk(benchmark::State& state, const std::u16string& from, const std::u16string& to, bool copy,
               bool durable = false) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(plat::HostPathOf(from));
    fs::remove_all(plat::HostPathOf(to));
    MakeRoot(from);
    const fs::path src = plat::HostPathOf(from);
    const fs::path dst = plat::HostPathOf(to);
    state.ResumeTiming();
    std::vector<fs::path> files;
    // The iterator gives a folder before its contents, so the target folder exists by the time its
    // files come.
    for (auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path target = dst / fs::relative(e.path(), src);
      if (e.is_directory()) {
        fs::create_directories(target);
      } else if (copy) {
        fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
        if (durable) {
          // fsync does not need write access on Linux, so opening the finished copy read-only is
          // enough to flush it.
          const int fd = ::open(target.c_str(), O_RDONLY);
          if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
          }
        }
        // Sources are only noted here and removed after the walk, so the copy is complete before
        // the first one goes. In rename mode the list stays empty.
        files.push_back(e.path());
      } else {
        // rename cannot cross file systems and throws there, so copy must be true whenever the two
        // roots lie on different ones.
        fs::rename(e.path(), target);
      }
    }
    for (auto& f : files) fs::remove(f);
    // Takes the folders that are left empty, and belongs to the timed work.
    fs::remove_all(src);
  }
  Report(state, kFiles, "files/s");
}

void BM_RootMoveOneFileSystem(benchmark::State& state) { RootMove(state, u"C:\\RootA", u"C:\\RootB"); }
BENCHMARK(BM_RootMoveOneFileSystem)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_ReferenceRenameWalk(benchmark::State& state) { PlainWalk(state, u"C:\\RootA", u"C:\\RootB", false); }
BENCHMARK(BM_ReferenceRenameWalk)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// V: is the tmpfs folder made in Setup, so the files are read from memory and written to the file
// system behind C:.
void BM_RootMoveAcrossTwo(benchmark::State& state) { RootMove(state, u"V:\\RootA", u"C:\\RootC"); }
BENCHMARK(BM_RootMoveAcrossTwo)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_ReferenceCopyAndRemove(benchmark::State& state) { PlainWalk(state, u"V:\\RootA", u"C:\\RootC", true); }
BENCHMARK(BM_ReferenceCopyAndRemove)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The same with each copy flushed to the disk before its source goes, as the
// engine's cross-volume move writes through.
void BM_ReferenceCopyFlushAndRemove(benchmark::State& state) {
  PlainWalk(state, u"V:\\RootA", u"C:\\RootC", true, true);
}
BENCHMARK(BM_ReferenceCopyFlushAndRemove)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- conflict answers --------------------------------------------------------------------------

struct AnsweringHost : CHVOSyncCallback {
  CHVOSyncCtrl* ctrl = nullptr;
  // Atomic because the notification can arrive on the host thread while the benchmark thread reads
  // the value.
  std::atomic<int64_t> answeredAt{0};
  void OnSyncNotify(int32_t code, std::any payload) override {
    if (code != kNotifyConflict) return;
    // The pointer form of any_cast gives null for a payload of another type instead of throwing;
    // the record inside may be null as well, so both are checked.
    auto* const* record = std::any_cast<stSYNC_CONFLICT*>(&payload);
    if (!record || !*record) return;
    // Taken before the answer is given, so the measured time includes the call of
    // EventConfSolution itself.
    answeredAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    ctrl->EventConfSolution(*record, CONFLICT_SOLUTION_SKIP, 0);
  }
  void OnNotifyCode(int32_t) override {}
};

void BM_ConflictAnswerToResumedSyncThread(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  CHVOSyncCtrl ctrl;
  AnsweringHost host;
  host.ctrl = &ctrl;
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
  ctrl.ExchangeActiveSyncMgrForTesting(w.mgr.get());
  // The manager and the control point to each other for this benchmark only. Both links are undone
  // at the end, since ctrl dies with this function and the manager lives on.
  w.mgr->m_pCtrl = &ctrl;
  std::atomic<bool> stop{false};
  std::atomic<plat::win::Hwnd> hwnd{0};
  // The window is created, served and destroyed on this one thread, because window messages go to
  // the thread that created the window. The benchmark thread cannot do it, as it waits inside
  // SolveSubFileConflict.
  std::thread hostThread([&] {
    CMsgReceiver receiver;
    receiver.Create();
    receiver.Attach(&ctrl);
    // Zero means "not ready yet" to the waiting loop below, so a failed creation is stored as -1;
    // otherwise that loop would never end.
    hwnd.store(receiver.GetHwnd() ? receiver.GetHwnd() : static_cast<plat::win::Hwnd>(-1));
    while (!stop.load()) {
      plat::win::WaitMessage(20);
      plat::win::Message m;
      while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
    }
    receiver.DestroyWindow();
  });
  while (hwnd.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, hwnd.load());
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    CMergeDir* d = w.Folder("Spare", 0);
    std::vector<CMergeFile*> items;
    for (int i = 0; i < kQuestions; ++i) {
      CMergeFile* f = d->AddSubFile(u"c" + N(i) + u".txt", 1, kT, CMergeBase::kSourceLocal, u"", 0);
      f->SetSourceTimes(1, kT, CMergeBase::kSourceServer);
      // Local and server side have the same size and time; the conflict comes from the schedule
      // set here, not from a difference between them.
      w.mgr->UpdateFileSyncStateAndStatistics(f, FILE_SYNC_SCHEDULE, SCHEDULE_CONFLICT);
      items.push_back(f);
    }
    state.ResumeTiming();
    for (CMergeFile* f : items) {
      w.mgr->SolveSubFileConflict(f);
      // Questions are asked one at a time, so answeredAt belongs to the question that has just
      // returned. Both stamps come from steady_clock and can be compared across threads; with its
      // nanosecond tick, 250000 ticks are 0.25 ms.
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      ms.push_back(static_cast<double>(now - host.answeredAt.load()) / 1e6);
    }
  }
  // The host thread has to be joined before the links are cut and before ctrl and host go out of
  // scope, since it still uses them while it serves messages.
  stop.store(true);
  hostThread.join();
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, 0);
  ctrl.ExchangeActiveSyncMgrForTesting(nullptr);
  w.mgr->m_pCtrl = nullptr;
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 1000 sorted samples, p50 is element 500, p99 element 990 and the maximum element 999. A
    // single sample gives index 0 for all three.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
// The time shown for the benchmark covers all questions together; the delay of a single answer is
// in the counters.
BENCHMARK(BM_ConflictAnswerToResumedSyncThread)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
