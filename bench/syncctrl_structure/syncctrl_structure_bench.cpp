// The structural changes of one sync manager and of the controller, each
// beside a reference doing the same work with the plain calls underneath,
// in the same run:
// - a reset's folder walk (_MoveFolder) of 10,000 files in 100 folders on
//   one volume / a plain rename walk of the same tree;
// - the same across file systems (the target on /dev/shm) / a plain copy
//   walk (and, to show what a move adds, one removing each source);
// - the rows and tree of a moved folder of 10,000 files (_PostProcessMove) /
//   one SQLite UPDATE of the same rows;
// - the account clean-up's recycling of 10,000 files
//   (DelPersonAndSharedLocalFiles) / RecycleItem on each file.
//
//   build/bench/bench_syncctrl_structure
//   QBX_STRUCTURE_BENCH_FILES=2000 build/bench/bench_syncctrl_structure   (a shorter run)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>

#include "DBManager.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "PathUtil.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "bench_machine.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
const int kFiles = EnvInt("QBX_STRUCTURE_BENCH_FILES", 10'000);
constexpr int kFolders = 100;
constexpr char16_t kRoot[] = u"C:\\Sync";

std::u16string N(int i) { return plat::Utf8To16(std::to_string(i)); }

// kFiles small files in kFolders folders below `top`.
void MakeTree(const std::u16string& top) {
  const fs::path host = plat::HostPathOf(top);
  fs::remove_all(host);
  const int perFolder = std::max(1, kFiles / kFolders);
  for (int d = 0; d < kFolders; ++d) {
    fs::path folder = host / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < perFolder; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "data " << f;
  }
}

void Clear(const std::u16string& path) {
  std::error_code ec;
  fs::remove_all(plat::HostPathOf(path), ec);
}

// The manager as the walk and the upkeep see it: members set by hand.
struct BenchMgr : CHVOSyncMgr {
  BenchMgr() {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    std::u16string(kRoot).copy(m_szLocalRootPath, 2047);
    m_pJobQueue = std::make_unique<CJobQueue>();
  }
};

// The plain walks: folders made as found, each file renamed (plain, or
// written through) / copied (and its source removed, as any move must).
enum class Plain { kRename, kRenameWriteThrough, kCopy, kCopyRemove };
void PlainWalk(const std::u16string& from, const std::u16string& to, Plain how) {
  plat::CreateDirectory(to);
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(from + u"\\*.*", &fd);
  if (!find) return;
  do {
    const std::u16string name = fd.file_name;
    if (plat::IsDotEntry(name)) continue;
    if (fd.attributes & plat::fattr::kDirectory)
      PlainWalk(from + u"\\" + name, to + u"\\" + name, how);
    else if (how == Plain::kCopy)
      plat::CopyFile(from + u"\\" + name, to + u"\\" + name, false);
    else if (how == Plain::kCopyRemove) {
      if (plat::CopyFile(from + u"\\" + name, to + u"\\" + name, false)) plat::DeleteFile(from + u"\\" + name);
    }
    else if (how == Plain::kRenameWriteThrough)
      plat::MoveFileEx(from + u"\\" + name, to + u"\\" + name, plat::fmove::kWriteThrough);
    else
      plat::MoveFile(from + u"\\" + name, to + u"\\" + name);
  } while (find.Next(&fd));
}

// The other file system: drive V: on /dev/shm.
struct OtherVolume {
  fs::path root;
  OtherVolume() {
    std::string tmpl = "/dev/shm/qbx-bench-volume-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
    fs::create_directories(root / "drive");
    ::setenv("QUENBOX_DRIVE_V", (root / "drive").c_str(), 1);
  }
  ~OtherVolume() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

OtherVolume& Volume() {
  static OtherVolume v;
  return v;
}

// ---- the reset's folder walk ----------------------------------------------------------------

// `plain`: 0 the walk under test, else the reference 1 plain, 2 written
// through (one volume) or with the sources removed (across).
void WalkBench(benchmark::State& state, bool across, int plain) {
  benchmachine::Prepare();
  if (across && Volume().root.empty()) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  const std::u16string from = u"C:\\Old", to = across ? u"V:\\New" : u"C:\\New";
  BenchMgr mgr;
  for (auto _ : state) {
    MakeTree(from);
    Clear(to);
    const auto start = Clock::now();
    if (plain)
      PlainWalk(from, to,
                across ? (plain == 2 ? Plain::kCopyRemove : Plain::kCopy)
                       : (plain == 2 ? Plain::kRenameWriteThrough : Plain::kRename));
    else
      mgr._MoveFolder(from, to, across ? 0 : 1, {}, {});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  Clear(from);
  Clear(to);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_MoveFolderOneVolume(benchmark::State& s) { WalkBench(s, false, 0); }
void BM_PlainRenameWalk(benchmark::State& s) { WalkBench(s, false, 1); }
void BM_PlainRenameWalkWrittenThrough(benchmark::State& s) { WalkBench(s, false, 2); }
void BM_MoveFolderAcrossFileSystems(benchmark::State& s) { WalkBench(s, true, 0); }
void BM_PlainCopyWalk(benchmark::State& s) { WalkBench(s, true, 1); }
void BM_PlainCopyAndRemoveWalk(benchmark::State& s) { WalkBench(s, true, 2); }
BENCHMARK(BM_MoveFolderOneVolume)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRenameWalk)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRenameWalkWrittenThrough)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveFolderAcrossFileSystems)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyWalk)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyAndRemoveWalk)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the upkeep of a moved folder ----------------------------------------------------------------

struct Rows {
  CSyncLogInfo db;
  bool open = false;
  Rows() {
    benchmachine::Prepare();
    open = db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") == 1 && db.SetSyncConfig(kRoot) == 0;
  }
  // The folder \. Personal_Root\From\Big with kFiles file rows, and \. Personal_Root\To.
  void Fill() {
    GlobalDBManager().Db()->runStatement("DELETE FROM tb_file_info_personal;");
    db.BeginSyncTransaction();
    auto put = [&](const std::u16string& relative, int dir) {
      SYNC_LOG_INFO r;
      r.dir_flag = dir;
      (std::u16string(kRoot) + relative).copy(r.file_name, 1023);
      relative.copy(r.relative_path, 1023);
      r.file_resourcekey = u"k" + relative;
      db.SetSyncInfo(r);
    };
    for (const char16_t* d : {u"\\. Personal_Root", u"\\. Personal_Root\\From", u"\\. Personal_Root\\To",
                              u"\\. Personal_Root\\From\\Big"})
      put(d, 1);
    for (int i = 0; i < kFiles; ++i) put(u"\\. Personal_Root\\From\\Big\\f" + N(i) + u".txt", 0);
    db.EndSyncTransaction();
  }
};

Rows& TheRows() {
  static Rows r;
  return r;
}

void BM_PostProcessMoveFolder(benchmark::State& state) {
  Rows& rows = TheRows();
  if (!rows.open) {
    state.SkipWithError("database");
    return;
  }
  for (auto _ : state) {
    rows.Fill();
    BenchMgr mgr;
    mgr.m_pSyncLogInfo = &rows.db;
    CMergeDir* personal = mgr.m_pMergeRoot->AddSubDir(u". Personal_Root", 0, 0, u"kp");
    CMergeDir* from = personal->AddSubDir(u"From", 0, 0, u"kf");
    personal->AddSubDir(u"To", 0, 0, u"kt");
    CMergeDir* big = from->AddSubDir(u"Big", 0, 0, u"kb");
    for (int i = 0; i < kFiles; ++i) big->AddSubFile(u"f" + N(i) + u".txt", 5, 1, 0, u"k" + N(i), 0);
    big->SetMoveRenameInfo(u"Big", u"\\. Personal_Root\\To", kMoveRecordMove, true);
    const auto start = Clock::now();
    if (!mgr._PostProcessMove(big, FILE_SYNC_SUCCESS)) state.SkipWithError("not done");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PostProcessMoveFolder)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Where the time goes: the database's move of the rows alone.
void BM_MoveSyncInfoOfTheRows(benchmark::State& state) {
  Rows& rows = TheRows();
  if (!rows.open) {
    state.SkipWithError("database");
    return;
  }
  for (auto _ : state) {
    rows.Fill();
    SYNC_LOG_INFO row;
    row.dir_flag = 1;
    std::u16string(u"C:\\Sync\\. Personal_Root\\To\\Big").copy(row.file_name, 1023);
    std::u16string(u"\\. Personal_Root\\From\\Big").copy(row.relative_path, 1023);
    const auto start = Clock::now();
    if (rows.db.MoveSyncInfo(u"C:\\Sync\\. Personal_Root\\From\\Big", kRoot, row) != 0)
      state.SkipWithError("not moved");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_MoveSyncInfoOfTheRows)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the same rows re-keyed by one statement.
void BM_SqliteUpdateOfTheRows(benchmark::State& state) {
  Rows& rows = TheRows();
  if (!rows.open) {
    state.SkipWithError("database");
    return;
  }
  for (auto _ : state) {
    rows.Fill();
    const auto start = Clock::now();
    GlobalDBManager().Db()->runStatement(
        "UPDATE tb_file_info_personal SET "
        "file_name = replace(file_name, 'c:\\sync\\. personal_root\\from\\big', 'c:\\sync\\. personal_root\\to\\big'), "
        "relative_path = replace(relative_path, '\\. personal_root\\from\\big', '\\. personal_root\\to\\big') "
        "WHERE file_name LIKE 'c:\\sync\\. personal_root\\from\\big%';");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_SqliteUpdateOfTheRows)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the account clean-up's recycling -------------------------------------------------------------

void RecycleBench(benchmark::State& state, bool plain) {
  benchmachine::Prepare();
  CHVOSyncCtrl ctrl;
  if (ctrl.GetLogInfo()->OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") != 1 ||
      ctrl.GetLogInfo()->SetSyncConfig(kRoot) != 0) {
    state.SkipWithError("database");
    return;
  }
  const std::u16string top = std::u16string(kRoot) + u"\\. Personal_Root\\Old";
  for (auto _ : state) {
    MakeTree(top);
    std::list<stSYNC_SHARED_INFO> files;
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < std::max(1, kFiles / kFolders); ++f)
        files.push_back({top + u"\\d" + N(d) + u"\\f" + N(f) + u".txt", 0});
    // Both sides start from an empty bin.
    std::error_code ec;
    fs::remove_all(plat::TrashFolderFor(top), ec);
    const auto start = Clock::now();
    if (plain)
      for (const auto& f : files) plat::RecycleItem(f.file_name);
    else
      ctrl.DelPersonAndSharedLocalFiles(files, {});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Clear(top);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_DelPersonAndSharedLocalFiles(benchmark::State& s) { RecycleBench(s, false); }
void BM_PlainTrashWalk(benchmark::State& s) { RecycleBench(s, true); }
BENCHMARK(BM_DelPersonAndSharedLocalFiles)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTrashWalk)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
