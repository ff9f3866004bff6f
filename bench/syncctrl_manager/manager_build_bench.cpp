// The sync manager's two tree builds over a real sync database, a real
// folder and the drive service stand-in, at 10,000 and 100,000 items in 100
// and 1,000 folders (each shape its own account, folder and database; the
// three sources hold the same tree), with references of the same run:
// - BM_FullBuild: _BuildSyncDataByFullEstimation, each stage timed inside
//   the build (database log, local listing, server listing) beside its
//   plain reference: a SQLite SELECT of the same rows into a vector, a
//   readdir and stat walk of the same folder, libcurl reading the same
//   listing pages on one kept connection; ns/item, and the build's own peak
//   memory per 100,000 items;
// - BM_SelectiveBuildUnchanged: _BuildSyncDataBySelectiveEstimation of the
//   root just built (its update base time the server's, nothing changed
//   since) beside its three steps alone: the database load with the server
//   side, the local listing and the update-list request.
//
//   build/bench/bench_syncctrl_manager_build
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DBManager.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/file.h"
#include "plat/path.h"
#include "testing/drive_server_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts with a backslash because it is appended straight to a sync root such as C:\b10000x100,
// and it also serves as the relative path of the personal root's own row.
constexpr char16_t kP[] = u"\\. Personal_Root";
// Pairs of nominal item count and folder count. Files per folder are (items - folders) / folders,
// so {10'000, 100} gives 99 and {100'000, 100} gives 999. T itself comes on top, which makes the
// real totals 10,001 and 100,001. A new pair should divide evenly, or the tree comes out smaller
// than its label.
const std::pair<int64_t, int64_t> kShapes[] = {{10'000, 100}, {10'000, 1'000}, {100'000, 100}, {100'000, 1'000}};

std::u16string Num(int64_t n) { return Utf8ToWide(std::to_string(n)); }
std::string Name(const std::pair<int64_t, int64_t>& s) {
  return "b" + std::to_string(s.first) + "x" + std::to_string(s.second);
}
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A /proc status line looks like "VmRSS:   1234 kB". The prefix test with the colon picks the
// field, and atoll skips the blanks and stops at the unit. A field that is not found gives 0.
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string head = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) return std::atoll(line.c_str() + head.size());
  return 0;
}

// The resident set now, the peak reset to it (what was freed given back first).
int64_t ResetPeakKiB() {
  malloc_trim(0);
  // On Linux, writing 5 here sets VmHWM back to the current resident size. The stream is a
  // temporary, so the write is flushed and closed before the next line reads the status.
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}

// The manager with each stage of a build timed (the outer call of a listing
// only: it recurses through itself).
struct BuildMgr : CHVOSyncMgr {
  explicit BuildMgr(const std::u16string& root) {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(root);
    CopyToFixed(m_szLocalRootPath, 2048, root);
    m_extraInfoWorker.Stop();  // the placeholder binding's worker: left out
  }
  // Milliseconds summed over the calls since ResetTimes. One build may enter a stage more than
  // once, so the overrides add to these instead of assigning.
  double dbMs = 0, localMs = 0, serverMs = 0, updateMs = 0;
  int depth = 0;
  void ResetTimes() { dbMs = localMs = serverMs = updateMs = 0; }
  int _LoadingLogFromDB(uint32_t& count, bool selective) override {
    const auto t0 = Clock::now();
    int r = CHVOSyncMgr::_LoadingLogFromDB(count, selective);
    dbMs += MsSince(t0);
    return r;
  }
  int _LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                       int32_t listingMode, int32_t recursive, int32_t selectedOnly) override {
    // The base listing calls this virtual method again for subfolders. With depth above 0 the call
    // is already inside a timed one, and timing it again would count the same milliseconds twice.
    if (depth > 0)
      return CHVOSyncMgr::_LoadSubFileList(node, path, direction, flag, listingMode, recursive, selectedOnly);
    ++depth;
    const auto t0 = Clock::now();
    int r = CHVOSyncMgr::_LoadSubFileList(node, path, direction, flag, listingMode, recursive, selectedOnly);
    (direction == CMergeBase::kSideLocal ? localMs : serverMs) += MsSince(t0);
    --depth;
    return r;
  }
  int _LoadingServerSideUpdateFolderListV2() override {
    const auto t0 = Clock::now();
    int r = CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2();
    updateMs += MsSince(t0);
    return r;
  }
  // Lends the tree while the manager keeps ownership. The benchmarks use it to empty the root
  // between runs.
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
};

qbx::drivetest::DriveServer& Server();

// One shape: an account on the stand-in, its database and its folder, all
// with ". Personal_Root\T" holding F folders "d<i>" of M files "f<j>.txt".
struct Shape {
  // files is the count per folder, not the total: 100 folders of 99 files give items = 1 + 100 +
  // 9,900 = 10,001. The personal root is not included, which is why some checks below compare with
  // items + 1.
  int64_t folders = 0, files = 0, items = 0;  // items: T, its folders and files
  std::u16string user, root;
  std::string cookie, dbHostPath, table;
  CSyncLogInfo db;
  stSYNC_LOGIN_INFO login;
  bool ok = false;

  // Logs in with this shape's cookie and hands out a pointer to the login member, so the Shape
  // should outlive the manager. Returns null when Initialize does not answer 1, and callers test
  // for that before building.
  std::shared_ptr<CSockMgr> NewSocketManager() {
    benchstandin::FillLogin(login, cookie);
    auto s = std::make_shared<CSockMgr>(nullptr, 0);
    return s->Initialize(&login, 0, nullptr) == 1 ? s : nullptr;
  }
  // The process has one sync database open at a time: this shape's.
  bool Select() {
    // The recent user id, the cookie and the configuration singleton are process-wide, so a
    // benchmark has to call Select for its own shape before building: W() leaves the last shape
    // selected. The database is opened before the singleton is pointed at it, and the reload comes
    // last so that it reads this shape's settings.
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", user, 1,
                        plat::reg::kAllAccess);
    CWebDAVController::SetCookie(Utf8ToWide(cookie));
    if (db.OpenSyncLogMgr(user.c_str(), u"\\PLVSyncLog_new.db") != 1) return false;
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    CSyncConfigManager::Instance().ReloadSyncConfig();
    return true;
  }
};

struct World {
  // Keyed by the same pair as kShapes. Shapes are held by pointer, so the address of a shape's db,
  // given to the configuration singleton in Select, stays valid when the Shape is moved into the
  // map.
  std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Shape>> shapes;
  bool ok = false;
};

qbx::drivetest::DriveServer& Server() {
  // Created on first use and never deleted, so no static destructor can take the server away while
  // something still refers to it.
  static auto* server = new qbx::drivetest::DriveServer;
  return *server;
}

// Writes one row for the personal root, one for T and one per folder and file, so items + 1 rows
// in all. A single transaction spans them, which avoids a commit per row. The first failed row
// stops both loops through written, and the transaction is still ended before false is returned.
bool WriteRows(Shape& s) {
  auto row = [&](const std::u16string& rel, int32_t dir, const std::u16string& key) {
    SYNC_LOG_INFO r{};
    CopyToFixed(r.file_name, 1024, s.root + rel);
    CopyToFixed(r.relative_path, 1024, rel);
    r.dir_flag = dir;
    r.sync_state = 0;
    r.file_resourcekey = key;
    r.file_size = 0;
    r.file_time = plat::FileTimeRecord::Of(0x01D0000012345678ull);
    return s.db.SetSyncInfo(r) == 0;
  };
  const std::u16string top = std::u16string(kP) + u"\\T";
  s.db.BeginSyncTransaction();
  bool written = row(kP, 1, u"root") && row(top, 1, u"kt");
  for (int64_t d = 0; d < s.folders && written; ++d) {
    const std::u16string folder = top + u"\\d" + Num(d);
    written = row(folder, 1, u"kd" + Num(d));
    for (int64_t f = 0; f < s.files && written; ++f)
      written = row(folder + u"\\f" + Num(f) + u".txt", 0, u"kf" + Num(d) + u"_" + Num(f));
  }
  s.db.EndSyncTransaction();
  return written;
}

// create_directories also makes the missing parents, so the first folder brings the root, the
// personal root and T with it, and a folder that already exists is no error. Newly made files stay
// empty, matching the file_size of 0 in the rows.
bool MakeFolder(Shape& s) {
  const std::filesystem::path top = plat::HostPathOf(s.root + kP + u"\\T");
  for (int64_t d = 0; d < s.folders; ++d) {
    const std::filesystem::path folder = top / ("d" + std::to_string(d));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    for (int64_t f = 0; f < s.files; ++f) {
      const int fd = ::open((folder / ("f" + std::to_string(f) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  return true;
}

// Builds all shapes once, on the first call, and hands the same World to later ones. Any failure
// returns early with ok still false. Callers must test ok before looking up a shape, because
// operator[] on a missing key would insert a null pointer that they then dereference.
World& W() {
  static World* w = [] {
    auto* world = new World;
    benchmachine::Prepare();
    qbx::drivetest::DriveServer& server = Server();
    if (!server.Start()) return world;
    std::string accounts;
    for (const auto& shape : kShapes) {
      if (!accounts.empty()) accounts += ",";
      // For {10'000, 100} this yields user b10000x100 with a generated tree T of 100 folders and
      // 99 files, the same numbers that WriteRows and MakeFolder use. All accounts go out in a
      // single seed call, whose answer carries their cookies.
      accounts += R"({"userId":")" + Name(shape) + R"(","location":11,"tree":[{"name":"T","generate":{"folders":)" +
                  std::to_string(shape.second) + R"(,"files":)" +
                  std::to_string((shape.first - shape.second) / shape.second) + "}}]}";
    }
    auto seeded = server.Seed(R"({"accounts":[)" + accounts + "]}");
    if (!seeded) return world;
    Json::Value answer = benchstandin::ParseSeedAnswer(*seeded);
    bool pointed = false;
    for (const auto& shape : kShapes) {
      auto s = std::make_unique<Shape>();
      s->folders = shape.second;
      s->files = (shape.first - shape.second) / shape.second;
      s->items = 1 + s->folders + s->folders * s->files;
      s->user = Utf8ToWide(Name(shape));
      s->root = u"C:\\" + s->user;
      s->cookie = answer["accounts"][Name(shape)]["cookie"].asString();
      if (!pointed) benchstandin::PointServerApiAt(server, s->cookie);
      pointed = true;
      // Select has to come before the configuration and row writes below, since it opens the
      // database they go to.
      if (!s->Select()) return world;
      s->db.SetSyncConfig(s->root.c_str());
      s->db.UpdateSyncConfig(s->root.c_str(), 1, nullptr, 0);
      s->db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1);
      if (!WriteRows(*s) || !MakeFolder(*s)) return world;
      for (auto& e : std::filesystem::recursive_directory_iterator(plat::HostPathOf(u"C:\\")))
        if (e.path().filename() == "PLVSyncLog_new.db" && e.path().string().find(Name(shape)) != std::string::npos)
          s->dbHostPath = e.path().string();
      CDBManager::TableNameOfRootKind(OLBRIX_FOLDER_PERSONAL, s->table);
      // The references need the database's host path and table name, and the requests need the
      // cookie. A shape lacking one of them is still stored, and its benchmarks are skipped
      // through this flag while other shapes can run.
      s->ok = !s->dbHostPath.empty() && !s->table.empty() && !s->cookie.empty();
      world->shapes[shape] = std::move(s);
    }
    world->ok = true;
    return world;
  }();
  return *w;
}

// ---- the references -------------------------------------------------------------------------

std::string Col(sqlite3_stmt* s, int i) {
  // sqlite3_column_text returns null for an SQL NULL, and building a std::string from null is
  // undefined, so NULL reads as an empty string.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// The rows of the file table, in the loader's order, into a vector.
size_t ReferenceSelect(const Shape& s) {
  struct Row {
    std::string fileName, relativePath, parentPath, key, time;
    int64_t dir, state, size, attribute;
  };
  sqlite3* db = nullptr;
  // A second, read-only connection that bypasses CSyncLogInfo. A failed open returns 0 rows, which
  // can never equal items + 1, so the caller reports the failure.
  if (sqlite3_open_v2(s.dbHostPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 0;
  sqlite3_stmt* q = nullptr;
  const std::string sql = "SELECT file_name, dir_flag, sync_state, file_time, file_size, relative_path, "
                          "parent_path, file_resourcekey, file_attribute FROM " + s.table + " ORDER BY file_name ASC;";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
  std::vector<Row> rows;
  while (sqlite3_step(q) == SQLITE_ROW)
    rows.push_back({Col(q, 0), Col(q, 5), Col(q, 6), Col(q, 7), Col(q, 3), sqlite3_column_int64(q, 1),
                    sqlite3_column_int64(q, 2), sqlite3_column_int64(q, 4), sqlite3_column_int64(q, 8)});
  sqlite3_finalize(q);
  sqlite3_close(db);
  // Keeps the optimizer from discarding the filled vector, which is part of the cost being
  // measured.
  benchmark::DoNotOptimize(rows.data());
  return rows.size();
}

struct PlainEntry {
  std::string name;
  bool dir;
  int64_t size, mtime;
};

void Walk(int dirFd, std::vector<PlainEntry>& out) {
  // fdopendir takes over the descriptor, so the closedir at the end closes it too and callers must
  // not close it themselves.
  DIR* d = fdopendir(dirFd);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // Skips exactly "." and "..". A plain test for a leading dot would also drop ".
    // Personal_Root", whose second character is a space, and with it the whole tree.
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    struct stat st{};
    // Without following links, a symbolic link is counted as an entry but not as a directory, so
    // the recursion cannot run in a circle through one.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    out.push_back({e->d_name, isDir, st.st_size, st.st_mtim.tv_sec});
    if (isDir) {
      int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) Walk(fd, out);
    }
  }
  closedir(d);
}

// Starts at the sync root, so the personal root counts as an entry too and a full walk gives items
// + 1.
size_t ReferenceWalk(const Shape& s) {
  std::vector<PlainEntry> out;
  int fd = open(plat::HostPathOf(s.root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  Walk(fd, out);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl treats a return value other than the number of bytes handed over as an error and
  // aborts the transfer.
  return size * n;
}

// The listing pages the server listing reads: the folder tree of the
// personal root in pages of 3,000, then the files of 100 folders a request.
size_t ReferenceCurlPaging(const Shape& s) {
  const std::string host = benchstandin::kHosts[0];
  const std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(Server().Port());
  const std::string base = "https://" + host + "/service/rl/11/sync/";
  curl_slist* to = curl_slist_append(nullptr, connectTo.c_str());
  CURL* h = curl_easy_init();
  // Sends the connection to the local port while the URL, and with it the Host header and the
  // certificate name check, keeps the service's host name. libcurl does not copy this list, so it
  // is freed only after the handle is cleaned up.
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(h, CURLOPT_CAINFO, Server().CaFile().c_str());
  curl_easy_setopt(h, CURLOPT_COOKIE, s.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto fetch = [&](const std::string& url, const std::string* body, Json::Value& out) {
    std::string text;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &text);
    if (body) {
      // libcurl keeps this pointer without copying the data. The body lives in the caller's loop
      // until the transfer has returned, which is long enough.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      // The handle is reused so that its connection stays open, and its options persist with it.
      // Asking for GET explicitly undoes a POST that an earlier request may have set.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) return false;
    return reader->parse(text.data(), text.data() + text.size(), &out, nullptr);
  };
  size_t got = 0;
  std::vector<std::string> keys{"root"};
  bool failed = false;
  for (int64_t start = 0; !failed; start += 3000) {
    Json::Value page;
    if (!fetch(base + "folder/list?resourceKey=root&startNum=" + std::to_string(start) + "&pagingRow=3000&service=drive",
               nullptr, page)) {
      failed = true;
      break;
    }
    const Json::Value& list = page["result"]["folderList"];
    for (const auto& f : list) keys.push_back(f["resourceKey"].asString());
    got += list.size();
    // A page shorter than 3,000 is the last one. With 1,000 folders plus T the first page holds
    // 1,001 entries and ends the loop, while a list of exactly 3,000 would cost one more, empty
    // page.
    if (list.size() < 3000) break;
  }
  // The keys are "root", T and the folders. For 1,000 folders that is 1,002 keys, so 11 batches
  // with 2 keys in the last one.
  for (size_t at = 0; at < keys.size() && !failed; at += 100) {
    std::string body;
    for (size_t i = at; i < std::min(keys.size(), at + 100); ++i) body += "resourceKey=" + keys[i] + "&";
    body += "service=drive";
    for (int64_t start = 0;; start += 3000) {
      Json::Value page;
      if (!fetch(base + "file/list?startNum=" + std::to_string(start) + "&pagingRow=3000", &body, page)) {
        // The break leaves just the paging loop; the flag is what ends the loop over the batches
        // and turns the result into 0.
        failed = true;
        break;
      }
      const Json::Value& list = page["result"]["fileList"];
      got += list.size();
      if (list.size() < 3000) break;
    }
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(to);
  return failed ? 0 : got;
}

// Items below the personal root present in all three sources.
int64_t InAllThree(CMergeDir* folder) {
  // The folder passed in is not counted, only what lies below it. Called on the personal root it
  // gives T, the folders and the files, which equals items when the three sources agree.
  int64_t n = 0;
  folder->ForEachChild([&](CMergeBase* child) {
    n += child->GetPresence() == 7 ? 1 : 0;
    if (child->IsDir()) n += InAllThree(static_cast<CMergeDir*>(child));
  });
  return n;
}
CMergeDir* Personal(BuildMgr& m) { return m.Root()->FindSubDir(u". Personal_Root"); }

void Ratio(benchmark::State& state, const char* name, double ours, double reference) {
  state.counters[std::string(name) + " ms"] = ours;
  state.counters[std::string(name) + " ref ms"] = reference;
  // A reference time of 0 gives a ratio of 0 instead of a division by zero.
  state.counters[std::string(name) + " x"] = reference > 0 ? ours / reference : 0;
}

// Runs the full build on an emptied tree, then the three references, and reports each stage as a
// ratio. Google Benchmark's timer is paused around setup and references, and the counters come
// from the separate Clock readings. A reference that saw a different number of items skips the
// run, since its time would not be comparable.
void BM_FullBuild(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in or tree not made");
  Shape& s = *w.shapes[{state.range(0), state.range(1)}];
  if (!s.ok || !s.Select()) return state.SkipWithError("shape not made");
  BuildMgr mgr(s.root);
  mgr.m_pSyncLogInfo = &s.db;
  mgr.m_spSockMgr = s.NewSocketManager();
  if (!mgr.m_spSockMgr) return state.SkipWithError("socket manager not started");
  // Static, so the number keeps rising across shapes and iterations and no build reuses the id of
  // an earlier one.
  static int64_t syncId = 7000;
  double total = 0, dbRef = 0, localRef = 0, serverRef = 0;
  int64_t peakKiB = 0, found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mgr.Root()->ClearChildren();
    mgr.ResetTimes();
    mgr.m_nSyncID = ++syncId;  // a listing cache of its own: every page is read again
    const int64_t before = ResetPeakKiB();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int result = mgr._BuildSyncDataByFullEstimation();
    total += MsSince(t0);
    state.PauseTiming();
    // Read straight after the build, before the references allocate their own vectors and raise
    // the high-water mark. Subtracting the resident size from before leaves the build's own
    // growth.
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM") - before);
    if (result != BUILD_OK) return state.SkipWithError("the full build failed");
    CMergeDir* personal = Personal(mgr);
    found = personal ? InAllThree(personal) : 0;
    // The references, in the same run.
    auto t1 = Clock::now();
    const size_t rows = ReferenceSelect(s);
    dbRef += MsSince(t1);
    t1 = Clock::now();
    const size_t entries = ReferenceWalk(s);
    localRef += MsSince(t1);
    t1 = Clock::now();
    const size_t listed = ReferenceCurlPaging(s);
    serverRef += MsSince(t1);
    // The table and the disk both hold an entry for the personal root itself, hence items + 1. The
    // server listing starts below it and returns just items.
    if (rows != static_cast<size_t>(s.items) + 1 || entries != static_cast<size_t>(s.items) + 1 ||
        listed != static_cast<size_t>(s.items))
      return state.SkipWithError("a reference did not see the tree");
    state.ResumeTiming();
  }
  if (found != s.items) {
    static std::string why;
    why = "the build missed items: " + std::to_string(found) + " of " + std::to_string(s.items) + " in all three";
    return state.SkipWithError(why.c_str());
  }
  const double runs = static_cast<double>(state.iterations());
  Ratio(state, "db", mgr.dbMs, dbRef / runs);  // the last run's stages
  Ratio(state, "local", mgr.localMs, localRef / runs);
  Ratio(state, "server", mgr.serverMs, serverRef / runs);
  state.counters["build ms"] = total / runs;
  state.counters["ns/item"] = total / runs * 1e6 / static_cast<double>(s.items);
  // Scaled to a common size so that shapes compare: a peak of 20,480 KiB over 10,001 items is 20
  // MiB, reported as about 200 MiB per 100,000.
  state.counters["peak MiB/100k"] = static_cast<double>(peakKiB) / 1024.0 * 100'000.0 / static_cast<double>(s.items);
}

void BM_SelectiveBuildUnchanged(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in or tree not made");
  Shape& s = *w.shapes[{state.range(0), state.range(1)}];
  if (!s.ok || !s.Select()) return state.SkipWithError("shape not made");
  BuildMgr mgr(s.root);
  mgr.m_pSyncLogInfo = &s.db;
  mgr.m_spSockMgr = s.NewSocketManager();
  if (!mgr.m_spSockMgr) return state.SkipWithError("socket manager not started");
  // Nothing changed on the server since now.
  int64_t serverTime = 0;
  if (mgr.m_spSockMgr->RequestGetServerTime(serverTime) != 0 || serverTime == 0)
    return state.SkipWithError("no server time");
  // Moves the base time up to the server's present time, so the update-list request has no later
  // change to report.
  s.db.SetServerTimeToSyncConfig(s.root.c_str(), plat::FileTimeRecord::Of(static_cast<plat::FileTime>(serverTime)));
  static int64_t syncId = 8000;
  double total = 0, parts = 0;
  int lists = 0, updates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mgr.Root()->ClearChildren();
    mgr.ResetTimes();
    mgr.m_nSyncID = ++syncId;
    // Empties the request log so that what is read after the build comes from this build alone.
    // The log is also read before the steps are run on their own, because the third one sends
    // requests itself.
    Server().ClearRequests();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int result = mgr._BuildSyncDataBySelectiveEstimation();
    total += MsSince(t0);
    state.PauseTiming();
    if (result != BUILD_OK) {
      static std::string why;
      why = "the selective build failed: " + std::to_string(result);
      return state.SkipWithError(why.c_str());
    }
    for (auto& q : Server().Requests()) {
      // Counts the two full-listing routes. The sum over all iterations must stay 0, checked after
      // the loop, or the selective path fell back to listing the server. The next line searches
      // for "pdate" so that it matches both "Update" and "update".
      lists += q.route == "cmdGetAllFolder" || q.route == "cmdGetAllFileList";
      updates += q.route.find("pdate") != std::string::npos;
    }
    // Its three steps alone, on a fresh tree.
    mgr.Root()->ClearChildren();
    // The tree was emptied just above because the build left it filled, and the steps should start
    // from the same state as the build did.
    uint32_t count = 0;
    auto t1 = Clock::now();
    // The qualified names call the base versions directly instead of the timing overrides. One
    // clock reading spans the three steps, so the ratio shows what the build adds beyond them.
    const int db = mgr.CHVOSyncMgr::_LoadingLogFromDB(count, true);
    const int local = mgr.CHVOSyncMgr::_LoadSubFileList(mgr.Root(), s.root, CMergeBase::kSideLocal, 1, 0, 1, 0);
    const int update = mgr.CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2();
    parts += MsSince(t1);
    // The listing signals failure with a negative value, unlike the other two steps, which answer
    // BUILD_OK on success.
    if (db != BUILD_OK || local < 0 || update != BUILD_OK) return state.SkipWithError("a step alone failed");
    state.ResumeTiming();
  }
  if (lists != 0) return state.SkipWithError("the selective build listed the server");
  const double runs = static_cast<double>(state.iterations());
  Ratio(state, "selective", total / runs, parts / runs);
  state.counters["update requests/run"] = updates / runs;
  state.counters["ns/item"] = total / runs * 1e6 / static_cast<double>(s.items);
}

// Passes items as range(0) and folders as range(1), the order in which the benchmarks form the map
// key. Taking them from kShapes guarantees that a lookup finds an entry that W() made.
void Shapes(benchmark::internal::Benchmark* b) {
  for (const auto& [items, folders] : kShapes) b->Args({items, folders});
}

}  // namespace

// Wall time is reported because a build also waits for the disk and the server, which CPU time
// would leave out. With one iteration, the last run's stage times and the averaged reference times
// describe the same run.
BENCHMARK(BM_FullBuild)->Apply(Shapes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectiveBuildUnchanged)->Apply(Shapes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
