// The tree loaders at 10,000 and 100,000 entries in 100 and 1,000 folders:
// - the database log loaded into the merge tree, against a plain SQLite
//   SELECT of the same rows into a vector;
// - a recursive local listing into the tree, against a readdir and stat walk
//   of the same folders;
// - a recursive server listing from the stand-in into the tree, against
//   libcurl reading the same pages (the folder pages and the file lists of
//   100 folders a request) on one kept connection.
// Each run reports items/s and the process's peak RSS after it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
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

// Relative path of the personal container. It is the prefix of every folder and file path that
// Log() writes, and the path of the container's own row.
constexpr char16_t kP[] = u"\\. Personal_Root";

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. The value is a high-water mark of
// the whole process: it never falls, so a small shape run after a large one still shows the large
// one's peak.
double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Call it after the timing loop, when state.iterations() is final. The rate flag divides by
// elapsed time, and the invert flag turns the second counter upside down. With 10,000 items, 3
// iterations and 0.03 s, the first gives 30,000 / 0.03 = 1,000,000 items/s. The second gives
// 0.00003 / 0.03 = 0.001, inverted to 1,000 ns per item.
void Report(benchmark::State& state, int64_t items) {
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(items * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ns/item"] = benchmark::Counter(
      static_cast<double>(items * state.iterations()) / 1e9,
      static_cast<benchmark::Counter::Flags>(benchmark::Counter::kIsRate | benchmark::Counter::kInvert));
  state.counters["peak RSS MiB"] = PeakRssMiB();
}

// The manager as the loaders see it.
struct Mgr : CHVOSyncMgr {
  // The root goes to two places, the merge tree's root node and the fixed path buffer of the base
  // class, and the two must name the same folder.
  explicit Mgr(const std::u16string& root) {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(root);
    CopyToFixed(m_szLocalRootPath, 2048, root);
  }
  // The manager keeps ownership, so the pointer is good only as long as the Mgr lives.
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
};

std::u16string Num(int64_t n) { return Utf8ToWide(std::to_string(n)); }

// ---- the database log ---------------------------------------------------------------------

struct LogWorld {
  CSyncLogInfo db;
  // Holds a pointer to db above. A LogWorld therefore has to stay at one address, which the
  // unique_ptr in the map gives it.
  std::unique_ptr<Mgr> mgr;
  std::string hostPath, table;
  // Set as the last step of building. Any earlier return leaves it false, and the benchmarks then
  // skip the shape.
  bool ok = false;
};

// One database per shape, written once: F folders below the personal
// container, the rest files spread over them.
LogWorld& Log(int64_t entries, int64_t folders) {
  // Kept to the end: a manager ended among the statics at exit would stop
  // the downloader that ended before it.
  static auto& worlds = *new std::map<std::pair<int64_t, int64_t>, std::unique_ptr<LogWorld>>;
  // A new key gives a null slot. It is filled before the work starts, so a failed build is cached
  // as well: later calls get the same world with ok still false and do not try again.
  auto& slot = worlds[{entries, folders}];
  if (slot) return *slot;
  benchmachine::Prepare();
  slot = std::make_unique<LogWorld>();
  LogWorld& w = *slot;
  // User and root both carry the shape, for example log10000x100, which keeps the databases apart
  // and lets the file search below tell them from each other by the user name in the path.
  const std::u16string user = u"log" + Num(entries) + u"x" + Num(folders);
  const std::u16string root = u"C:\\Log" + Num(entries) + u"x" + Num(folders);
  WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", user, 1,
                      plat::reg::kAllAccess);
  if (w.db.OpenSyncLogMgr(user.c_str(), u"\\PLVSyncLog_new.db") != 1) return w;
  w.db.SetSyncConfig(root.c_str());
  w.db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1);
  // Writes one record and returns true when SetSyncInfo answers 0. file_name takes the full path
  // and relative_path the part below the root. Every row gets the same fixed file time.
  auto row = [&](const std::u16string& rel, int32_t dir, const std::u16string& key, int64_t size) {
    SYNC_LOG_INFO r{};
    CopyToFixed(r.file_name, 1024, root + rel);
    CopyToFixed(r.relative_path, 1024, rel);
    r.dir_flag = dir;
    r.sync_state = 0;
    r.file_resourcekey = key;
    r.file_size = size;
    r.file_time = plat::FileTimeRecord::Of(0x01D0000012345678ull);
    return w.db.SetSyncInfo(r) == 0;
  };
  // All rows are written between one begin and one end call. The end call comes before the check
  // of written, so it also runs when a row has failed.
  w.db.BeginSyncTransaction();
  // The container is a row of its own on top of the entries. For 10,000 entries in 100 folders the
  // table holds 1 + 100 + 9,900 = 10,001 rows, which is why both log benchmarks expect entries +
  // 1.
  bool written = row(kP, 1, u"root", 0);
  for (int64_t d = 0; d < folders && written; ++d)
    written = row(std::u16string(kP) + u"\\d" + Num(d), 1, u"kd" + Num(d), 0);
  // The remainder deals the files out in turn: with 100 folders, file 250 lands in d50. Each
  // folder of that shape ends with 9,900 / 100 = 99 files.
  for (int64_t f = 0; f < entries - folders && written; ++f)
    written = row(std::u16string(kP) + u"\\d" + Num(f % folders) + u"\\f" + Num(f) + u".txt", 0, u"kf" + Num(f),
                  f);
  w.db.EndSyncTransaction();
  if (!written) return w;
  // The file the facade wrote, for the plain read.
  for (auto& e : std::filesystem::recursive_directory_iterator(plat::HostPathOf(u"C:\\")))
    if (e.path().filename() == "PLVSyncLog_new.db" && e.path().string().find(WideToUtf8(user)) != std::string::npos)
      w.hostPath = e.path().string();
  // The plain SELECT names its table directly, so it needs the name the database layer uses for
  // this kind of root.
  CDBManager::TableNameOfRootKind(OLBRIX_FOLDER_PERSONAL, w.table);
  w.mgr = std::make_unique<Mgr>(root);
  w.mgr->m_pSyncLogInfo = &w.db;
  w.ok = !w.hostPath.empty() && !w.table.empty();
  return w;
}

// The config manager is a single instance while each shape has its own database. It must be
// pointed at this one and reloaded before a load, or it would still be set to the shape used
// before.
void Select(LogWorld& w) {
  CSyncConfigManager::Instance().SetSyncLogInfo(&w.db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
}

void BM_LoadLogFromDb(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  LogWorld& w = Log(entries, folders);
  if (!w.ok) return state.SkipWithError("database not written");
  Select(w);
  uint32_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the tree is kept out of the timing, and each load starts from an empty root instead
    // of meeting the nodes of the previous iteration.
    w.mgr->Root()->ClearChildren();
    state.ResumeTiming();
    if (w.mgr->_LoadingLogFromDB(count, false) != BUILD_OK) return state.SkipWithError("load failed");
  }
  // The container's row is part of the count but not of the reported rate, which is based on
  // entries alone.
  if (count != static_cast<uint32_t>(entries + 1)) return state.SkipWithError("rows missing");
  Report(state, entries);
}

// The strings own their text, because SQLite's column pointers stop being valid at the next step
// or at finalize. The order of the fields matters: the reader fills them by position.
struct PlainRow {
  std::string fileName, relativePath, parentPath, key, time;
  int64_t dir, state, size, attribute;
};

// A NULL column comes back as a null pointer and is turned into an empty string, since building a
// std::string from null is undefined.
std::string Col(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// The reference: the same rows, the same order, into a vector.
void BM_ReferenceSqliteSelect(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  LogWorld& w = Log(entries, folders);
  if (!w.ok) return state.SkipWithError("database not written");
  size_t n = 0;
  for (auto _ : state) {
    // Opening, preparing and closing are inside the timed loop, so each iteration pays for a fresh
    // connection as well as for the rows.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.hostPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return state.SkipWithError("open failed");
    sqlite3_stmt* s = nullptr;
    // The column order is tied to the indexes used below: text comes from 0, 5, 6, 7 and 3,
    // integers from 1, 2, 4 and 8. Moving a column here means changing those too.
    const std::string sql = "SELECT file_name, dir_flag, sync_state, file_time, file_size, relative_path, "
                            "parent_path, file_resourcekey, file_attribute FROM " + w.table +
                            " ORDER BY file_name ASC;";
    // If preparing fails, the statement stays null and the step loop yields no rows, so the count
    // check after the loop reports it.
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    std::vector<PlainRow> rows;
    while (sqlite3_step(s) == SQLITE_ROW)
      rows.push_back({Col(s, 0), Col(s, 5), Col(s, 6), Col(s, 7), Col(s, 3), sqlite3_column_int64(s, 1),
                      sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 8)});
    sqlite3_finalize(s);
    sqlite3_close(db);
    n = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  if (n != static_cast<size_t>(entries + 1)) return state.SkipWithError("rows missing");
  Report(state, entries);
}

// ---- the local disk -----------------------------------------------------------------------

struct DiskWorld {
  std::u16string root;
  std::unique_ptr<Mgr> mgr;
  bool ok = false;
};

// Builds the folders first and then the files, so each file's parent exists. As with the log, the
// slot is filled before the work, and a failure is remembered with ok false.
DiskWorld& Disk(int64_t entries, int64_t folders) {
  // Kept to the end: a manager ended among the statics at exit would stop
  // the downloader that ended before it.
  static auto& worlds = *new std::map<std::pair<int64_t, int64_t>, std::unique_ptr<DiskWorld>>;
  auto& slot = worlds[{entries, folders}];
  if (slot) return *slot;
  benchmachine::Prepare();
  slot = std::make_unique<DiskWorld>();
  DiskWorld& w = *slot;
  w.root = u"C:\\Disk" + Num(entries) + u"x" + Num(folders);
  if (!plat::CreateDirectory(w.root)) return w;
  for (int64_t d = 0; d < folders; ++d)
    if (!plat::CreateDirectory(w.root + u"\\d" + Num(d))) return w;
  for (int64_t f = 0; f < entries - folders; ++f) {
    // Opening for writing and closing at once leaves an empty file: the listing is about names and
    // attributes, not contents.
    FILE* fp = plat::OpenCFile(w.root + u"\\d" + Num(f % folders) + u"\\f" + Num(f) + u".txt", u"wb");
    if (!fp) return w;
    std::fclose(fp);
  }
  w.mgr = std::make_unique<Mgr>(w.root);
  w.ok = true;
  return w;
}

void BM_LocalListing(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  DiskWorld& w = Disk(entries, folders);
  if (!w.ok) return state.SkipWithError("tree not made");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.mgr->Root()->ClearChildren();
    state.ResumeTiming();
    // The result counts folders and files below the root but not the root itself, so it must equal
    // entries exactly, without the extra one of the log.
    n = w.mgr->_LoadSubFileList(w.mgr->Root(), w.root, CMergeBase::kSourceLocal, 0, 0, 1, 0);
  }
  if (n != entries) return state.SkipWithError("entries missing");
  Report(state, entries);
}

struct PlainEntry {
  std::string name;
  bool dir;
  int64_t size, mtime;
};

// Once fdopendir succeeds, the stream owns dirFd and closedir closes it, so the caller must not
// close it again. The recursion happens while the parent is still open, which costs one descriptor
// for each level of depth.
void Walk(int dirFd, std::vector<PlainEntry>& out) {
  DIR* d = fdopendir(dirFd);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // Skips exactly "." and "..", without which the walk would never end. Other names that begin
    // with a dot are kept.
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    struct stat st{};
    // Links are not followed, so a link to a folder is listed as an entry and not entered. An
    // entry whose stat fails is left out of the result.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    out.push_back({e->d_name, isDir, st.st_size, st.st_mtim.tv_sec});
    if (isDir) {
      // Opening relative to the parent's descriptor avoids building and resolving the full path
      // again at each level.
      int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) Walk(fd, out);
    }
  }
  closedir(d);
}

// The reference: readdir and stat of every entry of the same tree.
void BM_ReferenceReaddirStat(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  DiskWorld& w = Disk(entries, folders);
  if (!w.ok) return state.SkipWithError("tree not made");
  const std::string host = plat::HostPathOf(w.root).string();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<PlainEntry> out;
    // Walk takes over this descriptor. The top folder itself is not added to the vector, which
    // makes its size comparable with entries.
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open failed");
    Walk(fd, out);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (n != static_cast<size_t>(entries)) return state.SkipWithError("entries missing");
  Report(state, entries);
}

// ---- the server ---------------------------------------------------------------------------

const std::pair<int64_t, int64_t> kShapes[] = {{10'000, 100}, {10'000, 1'000}, {100'000, 100}, {100'000, 1'000}};

struct ServerWorld {
  // Declared first and so destroyed last: the socket manager below is released while the server
  // still exists.
  qbx::drivetest::DriveServer server;
  std::shared_ptr<CSockMgr> sock;
  std::string cookie;
  std::map<std::pair<int64_t, int64_t>, std::string> keys;  // the tree of each shape
  bool ok = false;
  // Seeds one tree per shape under a single account, then reads back the resource key of each tree
  // and the account's cookie. The cookie has to be stored before NewSocketManager runs, because
  // the login is filled from it.
  ServerWorld() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    std::string tree;
    for (const auto& [entries, folders] : kShapes) {
      if (!tree.empty()) tree += ",";
      // Files are given per folder, so entries must divide evenly by folders. T10000x100 gets 100
      // folders of (10,000 - 100) / 100 = 99 files, 9,900 files and 10,000 entries together.
      tree += R"({"name":"T)" + std::to_string(entries) + "x" + std::to_string(folders) +
              R"(","generate":{"folders":)" + std::to_string(folders) + R"(,"files":)" +
              std::to_string((entries - folders) / folders) + "}}";
    }
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"tree":[)" + tree + "]}]}");
    if (!s) return;
    Json::Value answer = benchstandin::ParseSeedAnswer(*s);
    for (const auto& shape : kShapes)
      keys[shape] = answer["items"]["kim:/T" + std::to_string(shape.first) + "x" + std::to_string(shape.second)]
                        .asString();
    cookie = answer["accounts"]["kim"]["cookie"].asString();
    benchstandin::PointServerApiAt(server, cookie);
    sock = NewSocketManager();
    ok = sock != nullptr;
  }
  // A manager's end stops its socket manager's transfers: each run of the
  // listing gets one of its own.
  std::shared_ptr<CSockMgr> NewSocketManager() {
    // Static, so the address handed to Initialize stays valid after this returns. Each call
    // refills the same struct with the same login.
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, cookie);
    auto s = std::make_shared<CSockMgr>(nullptr, 0);
    return s->Initialize(&login, 0, nullptr) == 1 ? s : nullptr;
  }
};
// Built on the first call and then shared by the listing and the curl reference, so both read the
// same seeded trees.
ServerWorld& Server() {
  static ServerWorld w;
  return w;
}

void BM_ServerListing(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  ServerWorld& w = Server();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const std::u16string name = u"T" + Num(entries) + u"x" + Num(folders);
  Mgr mgr(u"C:\\Srv");
  mgr.m_spSockMgr = w.NewSocketManager();
  if (!mgr.m_spSockMgr) return state.SkipWithError("socket manager not started");
  static int64_t syncId = 9000;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mgr.Root()->ClearChildren();
    // ClearChildren has dropped the nodes of the last iteration, so the container and the top
    // folder are made anew and their pointers taken again. The top folder carries the key from
    // seeding, which identifies the tree to list.
    CMergeDir* personal = mgr.Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceServer, u"root");
    CMergeDir* top = personal->AddSubDir(name, 0, CMergeBase::kSourceServer, Utf8ToWide(w.keys[{entries, folders}]));
    mgr.m_nSyncID = ++syncId;  // a listing cache of its own: every page is read again
    // Cleared in each iteration, so the two request counters below describe the last listing and
    // not the sum of all.
    w.server.ClearRequests();
    state.ResumeTiming();
    n = mgr._LoadSubFileList(top, top->GetServerPath(), CMergeBase::kSourceServer, 0, 1, 1, 0);
  }
  if (n != entries) return state.SkipWithError("entries missing");
  int folderPages = 0, fileLists = 0;
  for (auto& q : w.server.Requests()) {
    folderPages += q.route == "cmdGetAllFolder";
    fileLists += q.route == "cmdGetAllFileList";
  }
  state.counters["folder pages"] = folderPages;
  state.counters["file requests"] = fileLists;
  Report(state, entries);
}

// libcurl may deliver one answer in several pieces, hence the append. Returning anything but the
// full size would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The reference: the same pages read with libcurl on one kept connection,
// each answer parsed for its keys.
void BM_ReferenceCurlPaging(benchmark::State& state) {
  const int64_t entries = state.range(0), folders = state.range(1);
  ServerWorld& w = Server();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const std::string host = benchstandin::kHosts[0];
  // Requests keep the API host's name in the URL, and with it the TLS name check, while the
  // connection itself goes to the local server's port.
  const std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(w.server.Port());
  const std::string base = "https://" + host + "/service/rl/11/sync/";
  const std::string topKey = w.keys[{entries, folders}];
  curl_slist* to = curl_slist_append(nullptr, connectTo.c_str());
  // One handle serves all requests, which is what lets libcurl keep the connection open between
  // them.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(h, CURLOPT_CAINFO, w.server.CaFile().c_str());
  curl_easy_setopt(h, CURLOPT_COOKIE, w.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A null body means GET, otherwise POST. Returns false when the transfer fails or the answer is
  // not valid JSON.
  auto fetch = [&](const std::string& url, const std::string* body, Json::Value& out) {
    std::string text;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &text);
    if (body) {
      // libcurl does not copy these bytes, so the caller's string has to live until the transfer
      // is done.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      // Options stay on the handle, so GET must be set again after the POSTs of an earlier
      // iteration.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) return false;
    return reader->parse(text.data(), text.data() + text.size(), &out, nullptr);
  };
  size_t got = 0;
  int requests = 0;
  for (auto _ : state) {
    // The top folder's own key is in the list too, so files lying directly in it would be asked
    // for as well.
    std::vector<std::string> keys{topKey};
    got = 0;
    requests = 0;
    for (int64_t start = 0;; start += 3000) {
      Json::Value page;
      if (!fetch(base + "folder/list?resourceKey=" + topKey + "&startNum=" + std::to_string(start) +
                     "&pagingRow=3000&service=drive",
                 nullptr, page))
        return state.SkipWithError("folder page failed");
      const Json::Value& list = page["result"]["folderList"];
      for (const auto& f : list) keys.push_back(f["resourceKey"].asString());
      got += list.size();
      ++requests;
      // A short page ends the paging. A page of exactly 3,000 leads to one more request, which may
      // come back empty.
      if (list.size() < 3000) break;
    }
    // For 1,000 folders there are 1,001 keys, hence 11 batches, the last with a single key. At 9
    // files a folder no batch fills a page, so 10,000 entries take 1 + 11 = 12 requests.
    for (size_t at = 0; at < keys.size(); at += 100) {
      std::string body;
      for (size_t i = at; i < std::min(keys.size(), at + 100); ++i) body += "resourceKey=" + keys[i] + "&";
      body += "service=drive";
      for (int64_t start = 0;; start += 3000) {
        Json::Value page;
        if (!fetch(base + "file/list?startNum=" + std::to_string(start) + "&pagingRow=3000", &body, page))
          return state.SkipWithError("file list failed");
        const Json::Value& list = page["result"]["fileList"];
        got += list.size();
        ++requests;
        if (list.size() < 3000) break;
      }
    }
  }
  // The handle goes first, because it refers to the connect list without a copy of its own.
  curl_easy_cleanup(h);
  curl_slist_free_all(to);
  if (got != static_cast<size_t>(entries)) return state.SkipWithError("entries missing");
  state.counters["requests"] = requests;
  Report(state, entries);
}

// These shapes must match kShapes: a shape that was not seeded would find an empty key in the
// server benchmarks. Wall time is used so that waiting on disk and network counts, and the
// iteration count is fixed at 3.
void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({10'000, 100})->Args({10'000, 1'000})->Args({100'000, 100})->Args({100'000, 1'000});
  b->ArgNames({"entries", "folders"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

// Each loader is registered next to its reference. Because peak RSS belongs to the process, run
// one benchmark alone with a filter to get its own figure.
BENCHMARK(BM_LoadLogFromDb)->Apply(Shapes);
BENCHMARK(BM_ReferenceSqliteSelect)->Apply(Shapes);
BENCHMARK(BM_LocalListing)->Apply(Shapes);
BENCHMARK(BM_ReferenceReaddirStat)->Apply(Shapes);
BENCHMARK(BM_ServerListing)->Apply(Shapes);
BENCHMARK(BM_ReferenceCurlPaging)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
