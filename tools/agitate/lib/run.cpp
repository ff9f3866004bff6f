#include "run.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e_kit.h"
#include "fault_proxy.h"
#include "observe.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace qbx::agitate {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "agitator";
// Where the account's own drive lies in the sync folder, as the database names it.
constexpr const char* kDbRoot = "/. personal_root";

// The user's answers to the questions the engine puts (the stand-in main
// program's answerer; the newest matching rule answers): a deletion made in
// the folder is carried to the drive too (the second button of the delete
// questions, also the one after a restart's rebuild, "while you were
// signed out"); a conflict of the two sides is settled by the newer one; a
// drive change over an unsynced local one keeps the local one in its copy.
constexpr const char* kDeleteRule = "click:2 Cancel to delete";
constexpr const char* kNewerRule = "click:1042 Overwrite with the newer file";
constexpr const char* kBackupRule = "click:1030 Your changes are kept in a copy of the file.";
// The conflict question's controls that name its file.
constexpr int kConflictFileName = 1048, kConflictLocalFolder = 1049;

std::string Parent(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == 0 ? "/" : p.substr(0, s);
}
std::string Name(const std::string& p) { return p.substr(p.rfind('/') + 1); }

std::string ReadBytes(const fs::path& p) { return e2e::ReadAll(p); }

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The seed of the harness's account: the schedule's initial tree.
std::string SeedJson(const Schedule& s) {
  Json::Value account;
  account["userId"] = kAccount;
  account["userIdx"] = 100077;
  account["domainId"] = 300;
  account["location"] = 1;
  account["locationCode"] = "kr1";
  account["nickname"] = "Agitator";
  account["tree"] = Json::arrayValue;
  // Folders first (the initial tree lists them first), files into them.
  std::map<std::string, Json::Value*> folders{{"/", &account["tree"]}};
  int part = 0;
  for (const Write& w : s.initial) {
    Json::Value node;
    node["name"] = Name(w.path);
    if (w.size < 0) {
      node["children"] = Json::arrayValue;
    } else {
      node["content"] = Content(s.seed, 0, part++, w.size);
    }
    Json::Value& added = folders.at(Parent(w.path))->append(node);
    if (w.size < 0) folders[w.path] = &added["children"];
  }
  Json::Value seed;
  seed["accounts"].append(account);
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, seed);
}

class Runner {
 public:
  Runner(const RunOptions& o, RunResult& r)
      : opt_(o), res_(r), dataDir_(plat::testing::MakeTempDir("agitate-server")) {}
  ~Runner() {
    sys_.Stop();
    std::error_code ec;
    fs::remove_all(dataDir_, ec);
  }

  // The run, then its ending: a failing run keeps its logs however it
  // ended, also when the harness itself stopped it half-way (a restart that
  // did not come back, a system that did not come up).
  void Run() {
    Phases();
    End();
  }

 private:
  void Phases();
  void End();
  void KeepLogs();
  void Print(const std::string& line) {
    if (opt_.print)
      opt_.print(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count();
  }
  // The account's own drive in the sync folder: the server's "/x" is LocalRoot() / "x".
  fs::path LocalRoot() const { return sys_.PersonalRoot(); }
  fs::path Local(const std::string& p) const { return p == "/" ? LocalRoot() : LocalRoot() / p.substr(1); }
  void Note(const Op& op, const std::string& how) { res_.timeline.push_back({Now(), op.Describe() + ": " + how}); }
  Event& Record(const Op& op, Side side, Event::What what, const std::string& path) {
    Event e;
    e.tMs = Now();
    e.op = op.index;
    e.side = side;
    e.what = what;
    e.path = path;
    return res_.history.Add(std::move(e));
  }
  void NotApplied(const Op& op, Side side, Event::What what, const std::string& why) {
    Event& e = Record(op, side, what, op.path);
    e.to = op.to;
    e.applied = false;
    e.note = why;
    Note(op, "not applied (" + why + ")");
  }

  // Local edits
  void LocalWrite(const Op& op, const std::string& path, const std::string& bytes, bool atomically);
  void LocalOp(const Op& op);
  // Remote edits
  bool RemoteWrite(const Op& op, const std::string& path, const std::string& bytes);
  void RemoteOp(const Op& op);
  // Faults
  void FaultOp(const Op& op);
  void EndFaults();

  // A file the engine put down as a placeholder and has not filled yet is
  // read through the sync program first, as any program that opens it
  // reads it (the placeholder layer catches reads in that process only):
  // what the harness then sees and replaces is the file's content. False
  // when its data did not come.
  bool HasItsData(const fs::path& file);
  // What the other client sees on the server at `path` (path -> hash): the
  // file, or every file of the folder.
  std::map<std::string, std::string> ServerSaw(const std::string& path);
  // The stand-in main program's record of the questions answered "newer
  // wins" (it starts again with every restart, so it is taken before one).
  void TakeConflictAnswers();
  std::vector<std::string> OpenQuestions();

  void Observe();
  std::vector<std::string> CrashesSoFar();

  // Both sides as the quiet phase compares them (hashes by path, folders),
  // the engine's exclusions and conflict backup copies left out.
  struct Sides {
    std::map<std::string, std::string> local, server;
    std::set<std::string> localFolders, serverFolders;
  };
  bool ReadSides(Sides* v);
  // The paths that stand on one side only or differ, in order.
  static std::vector<std::string> Differing(const Sides& v);
  static bool HadFullDrive(const Schedule& s);
  // After a full-drive fault: the check that the refused items name their
  // failures, then the engine's next build (a clean restart of the sync
  // program) unless the sides agree without it.
  void NextBuildAfterRefusals(const std::function<bool()>& agree);

  const RunOptions& opt_;
  RunResult& res_;
  fs::path dataDir_;  // the stand-in's data, kept over its restarts
  e2e::System sys_;
  FaultProxy serviceProxy_, pushProxy_;
  Clock::time_point t0_;
  int64_t t0Ns_ = 0;  // t0_ on the monotonic clock the stand-in main program stamps its events with
  // A fault's end, due at `atMs`; `onProxy`: it only switches a fault
  // proxy, which another thread may do.
  struct FaultEnd {
    int64_t atMs;
    std::function<void()> end;
    bool onProxy;
  };
  std::vector<FaultEnd> ends_;  // fault ends due
  void EndDueFaults(std::vector<FaultEnd>& ends) {
    std::erase_if(ends, [&](FaultEnd& e) {
      if (e.atMs > Now()) return false;
      e.end();
      return true;
    });
  }
  // Runs `restart` (seconds long) while the proxies' faults that fall due
  // meanwhile end on time: the schedule's loop, which ends them, waits for
  // the restart, and a cut left on through it refused the main program's
  // sign-in to its end.
  bool WhileProxyFaultsEnd(const std::function<bool()>& restart);
  // The sync programs the harness ended itself (SIGKILL, or stopped for the
  // next build): their exits are no crash.
  std::set<int> killedPids_;
  std::vector<std::string> crashes_;
};

void Runner::LocalWrite(const Op& op, const std::string& path, const std::string& bytes, bool atomically) {
  const fs::path file = Local(path);
  std::error_code ec;
  if (!fs::is_directory(file.parent_path(), ec)) return NotApplied(op, Side::kLocal, Event::What::kWrite, "no folder");
  std::map<std::string, std::string> saw;
  if (fs::is_regular_file(file, ec)) {
    if (!HasItsData(file)) return NotApplied(op, Side::kLocal, Event::What::kWrite, "its placeholder's data did not come");
    saw[path] = HashOf(ReadBytes(file));
  } else if (fs::exists(file, ec)) {
    return NotApplied(op, Side::kLocal, Event::What::kWrite, "a folder is there");
  }
  if (atomically) {
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".~save");
    WriteBytes(temp, bytes);
    fs::rename(temp, file, ec);
    if (ec) return NotApplied(op, Side::kLocal, Event::What::kWrite, "rename over: " + ec.message());
  } else {
    WriteBytes(file, bytes);
  }
  Event& e = Record(op, Side::kLocal, Event::What::kWrite, path);
  e.hash = HashOf(bytes);
  e.size = static_cast<int64_t>(bytes.size());
  e.saw = std::move(saw);
  Note(op, "wrote " + e.hash);
}

void Runner::LocalOp(const Op& op) {
  std::error_code ec;
  const fs::path file = Local(op.path);
  const uint64_t seed = res_.schedule.seed;
  switch (op.kind) {
    case Kind::kLocalCreate:
    case Kind::kLocalOverwrite:
      if (op.kind == Kind::kLocalOverwrite && !fs::is_regular_file(file, ec))
        return NotApplied(op, Side::kLocal, Event::What::kWrite, "no such file");
      return LocalWrite(op, op.path, Content(seed, op.index, 0, op.size), false);
    case Kind::kLocalEditorSave:
      if (!fs::is_regular_file(file, ec)) return NotApplied(op, Side::kLocal, Event::What::kWrite, "no such file");
      return LocalWrite(op, op.path, Content(seed, op.index, 0, op.size), true);
    case Kind::kLocalAppend:
    case Kind::kLocalTruncate: {
      if (!fs::is_regular_file(file, ec)) return NotApplied(op, Side::kLocal, Event::What::kWrite, "no such file");
      if (!HasItsData(file)) return NotApplied(op, Side::kLocal, Event::What::kWrite, "its placeholder's data did not come");
      const std::string before = ReadBytes(file);
      if (op.kind == Kind::kLocalAppend) {
        std::ofstream(file, std::ios::binary | std::ios::app) << Content(seed, op.index, 0, op.size);
      } else if (static_cast<int64_t>(before.size()) > op.size) {
        fs::resize_file(file, static_cast<uintmax_t>(op.size), ec);
      }
      const std::string after = ReadBytes(file);
      Event& e = Record(op, Side::kLocal, Event::What::kWrite, op.path);
      e.hash = HashOf(after);
      e.size = static_cast<int64_t>(after.size());
      e.saw[op.path] = HashOf(before);
      return Note(op, "now " + e.hash);
    }
    case Kind::kLocalBigThenChange: {
      LocalWrite(op, op.path, Content(seed, op.index, 0, op.size), false);
      std::this_thread::sleep_for(std::chrono::milliseconds(op.secondAfterMs));  // the schedule's pace
      return LocalWrite(op, op.path, Content(seed, op.index, 1, op.secondSize), false);
    }
    case Kind::kLocalRename:
    case Kind::kLocalMove: {
      const fs::path to = Local(op.to);
      if (!fs::exists(file, ec)) return NotApplied(op, Side::kLocal, Event::What::kMove, "no such item");
      if (fs::exists(to, ec)) return NotApplied(op, Side::kLocal, Event::What::kMove, "the target exists");
      if (!fs::is_directory(to.parent_path(), ec)) return NotApplied(op, Side::kLocal, Event::What::kMove, "no target folder");
      fs::rename(file, to, ec);
      if (ec) return NotApplied(op, Side::kLocal, Event::What::kMove, ec.message());
      Event& e = Record(op, Side::kLocal, Event::What::kMove, op.path);
      e.to = op.to;
      // What this side moved: the bytes now at the new place (a placeholder
      // whose data is not here holds nothing of its own, and is left out).
      if (fs::is_directory(to, ec)) {
        Tree t;
        ReadLocalTree(to, &t);
        for (const auto& [p, st] : t.files) {
          if (st.placeholderOnDisk < 0) e.saw[op.path + p] = st.hash;
          e.moved.insert(op.path + p);
        }
        e.sawFolders.insert(op.path);
        for (const auto& f : t.folders) e.sawFolders.insert(op.path + f);
        e.foldersKnown = true;
      } else {
        const std::string bytes = ReadBytes(to);
        if (PlaceholderDataOnDisk(to, static_cast<int64_t>(bytes.size())) < 0) e.saw[op.path] = HashOf(bytes);
        e.moved.insert(op.path);
      }
      e.movedKnown = true;
      return Note(op, "moved");
    }
    case Kind::kLocalDelete:
    case Kind::kLocalDeleteFolder: {
      if (!fs::exists(file, ec)) return NotApplied(op, Side::kLocal, Event::What::kDelete, "no such item");
      std::map<std::string, std::string> saw;
      std::set<std::string> sawFolders;
      const bool folder = fs::is_directory(file, ec);
      if (folder) {
        Tree t;
        ReadLocalTree(file, &t);
        bool read = false;
        for (const auto& [p, st] : t.files)
          if (st.placeholderOnDisk >= 0) {
            if (!HasItsData(file / p.substr(1)))
              return NotApplied(op, Side::kLocal, Event::What::kDelete, "a placeholder's data in it did not come");
            read = true;
          }
        if (read) ReadLocalTree(file, &t);
        for (const auto& [p, st] : t.files) saw[op.path + p] = st.hash;
        sawFolders.insert(op.path);
        for (const auto& f : t.folders) sawFolders.insert(op.path + f);
      } else {
        if (!HasItsData(file)) return NotApplied(op, Side::kLocal, Event::What::kDelete, "its placeholder's data did not come");
        saw[op.path] = HashOf(ReadBytes(file));
      }
      fs::remove_all(file, ec);
      if (ec) {
        // The removal stops at an entry it cannot remove (a file that came
        // down into the folder meanwhile): the files it removed before are
        // deleted by the user all the same.
        const std::string why = ec.message();
        for (const auto& [p, hash] : saw) {
          std::error_code gone;
          if (!fs::exists(Local(p), gone) && !gone) Record(op, Side::kLocal, Event::What::kDelete, p).saw[p] = hash;
        }
        return NotApplied(op, Side::kLocal, Event::What::kDelete, why);
      }
      Event& e = Record(op, Side::kLocal, Event::What::kDelete, op.path);
      e.saw = std::move(saw);
      e.sawFolders = std::move(sawFolders);
      e.foldersKnown = folder;
      return Note(op, "deleted");
    }
    case Kind::kLocalMakeTree: {
      int part = 0;
      for (const Write& w : op.tree) {
        if (w.size < 0) {
          if (!fs::is_directory(Local(Parent(w.path)), ec)) {
            NotApplied(op, Side::kLocal, Event::What::kMakeFolder, "no folder for " + w.path);
            return;
          }
          fs::create_directory(Local(w.path), ec);
          if (ec) return NotApplied(op, Side::kLocal, Event::What::kMakeFolder, ec.message());
          Record(op, Side::kLocal, Event::What::kMakeFolder, w.path);
        } else {
          LocalWrite(op, w.path, Content(seed, op.index, part++, w.size), false);
        }
      }
      return;
    }
    default:
      return;
  }
}

bool Runner::RemoteWrite(const Op& op, const std::string& path, const std::string& bytes) {
  // Stamped now, as a client stamps what it sends (two uploads of one size
  // must not look like one version).
  char stamp[40];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  // The other client writes over only what it saw there, as a client does:
  // where it saw nothing its upload makes a new file, which the server
  // refuses when a file of that name landed after the look (this side's
  // upload, between the look and the write). It then looks again and
  // writes over what it sees now. Written over unseen, this side's file
  // was replaced by a write that never saw it, and counted as lost.
  std::map<std::string, std::string> saw;
  bool written = false;
  for (int look = 0; look < 2 && !written; ++look) {
    saw.clear();
    const std::optional<std::string> old = sys_.ServerContent(path);
    if (old) saw[path] = HashOf(*old);
    if (opt_.betweenRemoteLookAndWrite) opt_.betweenRemoteLookAndWrite(sys_, path);
    written = sys_.UploadAsOtherClient(Parent(path), Name(path), bytes, old.has_value(), stamp).has_value();
    if (written || old || !sys_.ServerContent(path)) break;
  }
  if (!written) {
    NotApplied(op, Side::kRemote, Event::What::kWrite, "the upload was refused");
    return false;
  }
  Event& e = Record(op, Side::kRemote, Event::What::kWrite, path);
  e.hash = HashOf(bytes);
  e.size = static_cast<int64_t>(bytes.size());
  e.saw = std::move(saw);
  Note(op, "uploaded " + e.hash);
  return true;
}

std::map<std::string, std::string> Runner::ServerSaw(const std::string& path) {
  std::map<std::string, std::string> saw;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  if (const auto c = sys_.ServerContent(path)) {
    saw[path] = HashOf(*c);
  } else if (sys_.ServerTree(&files, &folders)) {
    for (const auto& [p, bytes] : files)
      if (p.rfind(path + "/", 0) == 0) saw[p] = HashOf(bytes);
  }
  return saw;
}

// A move by the other client takes what the server held there, which its
// listing named: a file it does not name (one of this side's, not sent yet)
// was not moved by it. An empty listing tells nothing.
void KnowWhatMoved(Event& e) {
  for (const auto& [p, h] : e.saw) e.moved.insert(p);
  e.movedKnown = !e.saw.empty();
}

void Runner::RemoteOp(const Op& op) {
  const uint64_t seed = res_.schedule.seed;
  switch (op.kind) {
    case Kind::kRemoteCreate:
      RemoteWrite(op, op.path, Content(seed, op.index, 0, op.size));
      return;
    case Kind::kRemoteOverwrite:
      if (!sys_.ServerContent(op.path)) return NotApplied(op, Side::kRemote, Event::What::kWrite, "no such file");
      RemoteWrite(op, op.path, Content(seed, op.index, 0, op.size));
      return;
    case Kind::kRemoteBigThenChange:
      RemoteWrite(op, op.path, Content(seed, op.index, 0, op.size));
      std::this_thread::sleep_for(std::chrono::milliseconds(op.secondAfterMs));  // the schedule's pace
      RemoteWrite(op, op.path, Content(seed, op.index, 1, op.secondSize));
      return;
    case Kind::kRemoteRename: {
      std::map<std::string, std::string> saw = ServerSaw(op.path);
      if (!sys_.RenameAsOtherClient(op.path, Name(op.to)))
        return NotApplied(op, Side::kRemote, Event::What::kMove, "the rename was refused");
      Event& e = Record(op, Side::kRemote, Event::What::kMove, op.path);
      e.to = op.to;
      e.saw = std::move(saw);
      KnowWhatMoved(e);
      return Note(op, "renamed");
    }
    case Kind::kRemoteMove: {
      const std::map<std::string, std::string> saw = ServerSaw(op.path);
      if (!sys_.MoveAsOtherClient(op.path, Parent(op.to)))
        return NotApplied(op, Side::kRemote, Event::What::kMove, "the move was refused");
      const std::string moved = (Parent(op.to) == "/" ? "" : Parent(op.to)) + "/" + Name(op.path);
      {
        Event& e = Record(op, Side::kRemote, Event::What::kMove, op.path);
        e.to = moved;
        e.saw = saw;
        KnowWhatMoved(e);
      }
      if (moved != op.to) {
        // The move keeps the name; the schedule's new name is a rename after it.
        std::map<std::string, std::string> there;
        for (const auto& [p, h] : saw) there[moved + p.substr(op.path.size())] = h;
        if (!sys_.RenameAsOtherClient(moved, Name(op.to)))
          return Note(op, "moved, the rename after it was refused");
        Event& e = Record(op, Side::kRemote, Event::What::kMove, moved);
        e.to = op.to;
        e.saw = std::move(there);
        KnowWhatMoved(e);
      }
      return Note(op, "moved");
    }
    case Kind::kRemoteDelete: {
      std::map<std::string, std::string> saw = ServerSaw(op.path);
      std::map<std::string, std::string> files;
      std::set<std::string> folders, sawFolders;
      const bool listed = !sys_.ServerContent(op.path) && sys_.ServerTree(&files, &folders);
      if (listed)
        for (const auto& f : folders)
          if (f == op.path || f.rfind(op.path + "/", 0) == 0) sawFolders.insert(f);
      if (!sys_.DeleteAsOtherClient(op.path))
        return NotApplied(op, Side::kRemote, Event::What::kDelete, "the delete was refused");
      Event& e = Record(op, Side::kRemote, Event::What::kDelete, op.path);
      e.saw = std::move(saw);
      e.sawFolders = std::move(sawFolders);
      e.foldersKnown = listed && e.sawFolders.count(op.path) > 0;
      return Note(op, "deleted");
    }
    case Kind::kRemoteMakeFolder:
      if (!sys_.MakeFolderAsOtherClient(Parent(op.path), Name(op.path)))
        return NotApplied(op, Side::kRemote, Event::What::kMakeFolder, "the folder was refused");
      Record(op, Side::kRemote, Event::What::kMakeFolder, op.path);
      return Note(op, "made");
    default:
      return;
  }
}

std::vector<std::string> Runner::CrashesSoFar() {
  std::vector<std::string> out;
  for (const Json::Value& e : sys_.Main().Of("sync-exit")) {
    const int pid = e["pid"].asInt();
    if (!killedPids_.count(pid))
      out.push_back("the sync program (pid " + std::to_string(pid) + ") ended by itself with " + e["code"].toStyledString());
  }
  return out;
}

void Runner::FaultOp(const Op& op) {
  const int64_t end = Now() + op.durationMs;
  switch (op.kind) {
    case Kind::kFaultCut:
      serviceProxy_.SetDown(true);
      ends_.push_back({end, [this] { serviceProxy_.SetDown(false); }, true});
      break;
    case Kind::kFaultDelay:
      serviceProxy_.SetDelay(static_cast<int>(op.delayMs));
      ends_.push_back({end, [this] { serviceProxy_.SetDelay(0); }, true});
      break;
    case Kind::kFaultServerError: {
      drivetest::Fault f;
      f.path = "/rl/";
      f.status = op.status;
      sys_.Drive().SetFault(f);
      ends_.push_back({end, [this] { sys_.Drive().ClearFaults(); }, false});
      break;
    }
    case Kind::kFaultQuota:
      for (const char* route : {"checkUploadRequest", "UploadRequest"}) {
        drivetest::Fault f;
        f.route = route;
        f.status = 507;
        f.errorForm = "description";
        f.errorCode = "EXCEED_CAPACITY";
        f.errorText = "the drive is full";
        sys_.Drive().SetFault(f);
      }
      ends_.push_back({end, [this] { sys_.Drive().ClearFaults(); }, false});
      break;
    case Kind::kFaultBrokerDown:
      pushProxy_.SetDown(true);
      ends_.push_back({end, [this] { pushProxy_.SetDown(false); }, true});
      break;
    case Kind::kFaultRestartServer: {
      const bool back = sys_.RestartDriveService();
      Note(op, back ? "the stand-in is back" : "not back: " + sys_.LastError());
      if (!back) res_.error = "the stand-in did not come back: " + sys_.LastError();
      return;
    }
    case Kind::kFaultKillSync: {
      // The main program's recording starts again with it: what it saw first.
      for (const std::string& c : CrashesSoFar()) crashes_.push_back(c);
      TakeConflictAnswers();
      killedPids_.insert(sys_.SyncPid());
      const bool back = WhileProxyFaultsEnd([this] { return sys_.RestartSyncProgram(); });
      Note(op, back ? "sync program " + std::to_string(sys_.SyncPid()) + " started again" : "not back: " + sys_.LastError());
      if (!back) res_.error = "the sync program did not come back after SIGKILL: " + sys_.LastError();
      return;
    }
    default:
      return;
  }
  Note(op, "on");
}

bool Runner::WhileProxyFaultsEnd(const std::function<bool()>& restart) {
  // The stand-in's own faults stay with this thread (its control client is
  // not shared between threads).
  std::vector<FaultEnd> proxyEnds;
  std::erase_if(ends_, [&](FaultEnd& e) {
    if (!e.onProxy) return false;
    proxyEnds.push_back(std::move(e));
    return true;
  });
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::thread ender([&] {
    std::unique_lock<std::mutex> g(lock);
    while (!done) {
      EndDueFaults(proxyEnds);
      changed.wait_for(g, std::chrono::milliseconds(20));
    }
  });
  const bool back = restart();
  {
    std::lock_guard<std::mutex> g(lock);
    done = true;
  }
  changed.notify_all();
  ender.join();
  for (FaultEnd& e : proxyEnds) ends_.push_back(std::move(e));
  return back;
}

void Runner::EndFaults() {
  for (FaultEnd& e : ends_) e.end();
  ends_.clear();
  serviceProxy_.SetDown(false);
  serviceProxy_.SetDelay(0);
  pushProxy_.SetDown(false);
  sys_.Drive().ClearFaults();
}

bool Runner::HasItsData(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || PlaceholderDataOnDisk(file, static_cast<int64_t>(size)) < 0) return true;
  sys_.ReadAsAProgram(plat::Utf16To8(plat::WindowsPathOf(file)));
  return PlaceholderDataOnDisk(file, static_cast<int64_t>(fs::file_size(file, ec))) < 0 && !ec;
}

void Runner::TakeConflictAnswers() {
  const std::vector<Json::Value> shows = sys_.Dialogs("show");
  // The account's own drive as the questions name its folders.
  const std::string root = plat::Utf16To8(plat::WindowsPathOf(LocalRoot()));
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const Json::Value& a : sys_.DialogAnswers()) {
    if (a["rule"].asString() != kNewerRule) continue;
    for (const Json::Value& show : shows) {
      if (show["window"] != a["window"] || show["question"] != a["question"]) continue;
      std::string name, folder;
      for (const Json::Value& c : show["controls"]) {
        if (c["id"].asInt() == kConflictFileName) name = c["text"].asString();
        if (c["id"].asInt() == kConflictLocalFolder) folder = c["text"].asString();
      }
      if (name.empty() || lower(folder).rfind(lower(root), 0) != 0) break;
      std::string path = folder.substr(root.size());
      std::replace(path.begin(), path.end(), '\\', '/');
      Event e;
      e.tMs = (a["t_ns"].asInt64() - t0Ns_) / 1000000;
      e.what = Event::What::kNewerWins;
      e.path = path + "/" + name;
      res_.history.Add(std::move(e));
      break;
    }
  }
}

std::vector<std::string> Runner::OpenQuestions() {
  std::map<std::string, Json::Value> open;  // window or box -> its question
  for (const Json::Value& d : sys_.Dialogs()) {
    const std::string what = d["what"].asString();
    if (what == "show") open["window " + d["window"].asString()] = d;
    if (what == "hide") open.erase("window " + d["window"].asString());
    if (what == "box") open["box " + d["box"].asString()] = d;
    if (what == "box-answered") open.erase("box " + d["box"].asString());
  }
  std::vector<std::string> out;
  for (const auto& [id, d] : open) {
    std::string text = d["what"].asString() == "box" ? d["caption"].asString() + "\n" + d["text"].asString()
                                                     : e2e::System::DialogText(d);
    std::replace(text.begin(), text.end(), '\n', ' ');
    out.push_back("a question of the sync program is open, nobody answers it: " + text.substr(0, 300));
  }
  return out;
}

bool Runner::ReadSides(Sides* v) {
  Tree l;
  std::map<std::string, std::string> files;
  if (!ReadLocalTree(LocalRoot(), &l, [this](const fs::path& p) { return HasItsData(p); }) ||
      !sys_.ServerTree(&files, &v->serverFolders))
    return false;
  for (const auto& [p, st] : l.files)
    if (!EngineExcludes(Name(p))) v->local[p] = st.hash;
  for (const auto& [p, b] : files)
    if (!EngineExcludes(Name(p))) v->server[p] = HashOf(b);
  v->localFolders = std::move(l.folders);
  std::erase_if(v->localFolders, [](const std::string& f) { return EngineExcludes(Name(f)); });
  std::erase_if(v->serverFolders, [](const std::string& f) { return EngineExcludes(Name(f)); });
  // A conflict backup copy may stay local (as the checks allow).
  std::erase_if(v->local, [&](const auto& f) {
    return !v->server.count(f.first) && !BackupOriginal(Name(f.first), Rules().backupPrefix).empty();
  });
  return true;
}

std::vector<std::string> Runner::Differing(const Sides& v) {
  std::vector<std::string> out;
  for (const auto& [p, h] : v.local) {
    const auto s = v.server.find(p);
    if (s == v.server.end() || s->second != h) out.push_back(p);
  }
  for (const auto& [p, h] : v.server)
    if (!v.local.count(p)) out.push_back(p);
  for (const std::string& f : v.localFolders)
    if (!v.serverFolders.count(f)) out.push_back(f);
  for (const std::string& f : v.serverFolders)
    if (!v.localFolders.count(f)) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

bool Runner::HadFullDrive(const Schedule& s) {
  return std::any_of(s.ops.begin(), s.ops.end(), [](const Op& op) { return op.kind == Kind::kFaultQuota; });
}

void Runner::NextBuildAfterRefusals(const std::function<bool()>& agree) {
  // The engine tries a refused upload again only at its next build (or when
  // the item changes again), and nothing builds again in the quiet. So: let
  // it settle (nothing in flight, the same differences five times a second
  // apart), see that every item that stands only here or differs names its
  // failure, and give it that build: the sync program stopped and started
  // again, as the user's next sign-in does.
  const auto start = Clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  std::vector<std::string> last;
  int same = 0, agreedInARow = 0;
  while (elapsed() < opt_.settleLimitMs) {
    agreedInARow = agree() ? agreedInARow + 1 : 0;
    if (agreedInARow >= 3) break;
    Sides v;
    std::map<std::string, int> states;
    std::set<std::string> failed;
    const bool read = ReadSides(&v) && ReadEngineMarks(plat::MachineRoot(), kDbRoot, &states, &failed, nullptr);
    const bool inFlight =
        std::any_of(states.begin(), states.end(), [](const auto& r) { return r.second == 2 || r.second == 4; });
    std::vector<std::string> now = read ? Differing(v) : std::vector<std::string>{};
    same = read && !inFlight && now == last ? same + 1 : 0;
    last = std::move(now);
    if (same >= 5) {
      res_.settled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  res_.settleMs = elapsed();
  if (agreedInARow >= 3) return;
  // Only what stands here or differs is the engine's to send again: an
  // item only on the server is another client's, brought down without a build.
  Sides v;
  std::map<std::string, int> states;
  std::set<std::string> failed;
  std::string why;
  if (!ReadSides(&v) || !ReadEngineMarks(plat::MachineRoot(), kDbRoot, &states, &failed, &why)) {
    res_.error = "the sides or the engine's database could not be read before the next build: " + why;
    return;
  }
  for (const std::string& p : Differing(v))
    if (v.local.count(p) || v.localFolders.count(p)) res_.differedBeforeNextBuild.push_back(p);
  res_.namedNoFailure = RefusalsNamingNoFailure(res_.differedBeforeNextBuild, states, failed, res_.settled);
  // Nothing of the engine's to send: a build would change nothing the checks
  // should see (and could hide a mark left wrong).
  if (res_.differedBeforeNextBuild.empty()) return;
  // The main program's recording starts again with it: what it saw first.
  for (const std::string& c : CrashesSoFar()) crashes_.push_back(c);
  TakeConflictAnswers();
  killedPids_.insert(sys_.SyncPid());
  res_.nextBuild = true;
  const bool back = sys_.RestartMain();
  res_.timeline.push_back({Now(), std::string("quiet: the next build after the full drive's refusals: ") +
                                      (back ? "sync program " + std::to_string(sys_.SyncPid()) + " started again"
                                            : "not back: " + sys_.LastError())});
  if (!back) res_.error = "the sync program did not come back for the next build: " + sys_.LastError();
}

void Runner::Observe() {
  Outcome& o = res_.outcome;
  // A program that opens a placeholder gets its data (the user's file is
  // what the sync program reads there); one whose data cannot come is
  // reported as such.
  ReadLocalTree(LocalRoot(), &o.local, [this](const fs::path& p) {
    res_.dataNotOnDevice.push_back("/" + p.lexically_relative(LocalRoot()).generic_string());
    return HasItsData(p);
  });
  std::map<std::string, std::string> files;
  std::map<std::string, int64_t> times;
  if (!sys_.ServerTree(&files, &o.server.folders, &times)) res_.error = "the server's tree could not be listed";
  o.server.files.clear();
  for (const auto& [p, b] : files) {
    const auto t = times.find(p);
    o.server.files[p] = {HashOf(b), static_cast<int64_t>(b.size()), t == times.end() ? -1 : t->second};
  }
  o.localTrash = ReadTrash(plat::MachineRoot());
  // The server's bin, each entry named by its place in it and its last path.
  std::vector<std::pair<std::string, std::string>> bin;
  if (!sys_.ServerBin(&bin)) res_.error = "the server's recycle bin could not be read";
  o.serverBin.clear();
  for (size_t i = 0; i < bin.size(); ++i)
    o.serverBin[std::to_string(i + 1) + ":" + bin[i].first] = {HashOf(bin[i].second),
                                                               static_cast<int64_t>(bin[i].second.size())};
  std::string why;
  o.dbRead = ReadEngineDatabase(plat::MachineRoot(), kDbRoot, &o.db, &o.stuck, &why);
  for (const std::string& q : OpenQuestions()) o.stuck.push_back(q);
  for (const std::string& n : res_.namedNoFailure) o.stuck.push_back("before the next build: " + n);
  TakeConflictAnswers();
  o.crashes = crashes_;
  for (const std::string& c : CrashesSoFar()) o.crashes.push_back(c);
  if (e2e::System::ProcessEnded(sys_.SyncPid()))
    o.crashes.push_back("the sync program (pid " + std::to_string(sys_.SyncPid()) + ") is gone");
  if (!sys_.Drive().Running()) o.crashes.push_back("the drive service stand-in is gone");
  const std::string logs = e2e::System::LogText();
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"})
    if (logs.find(mark) != std::string::npos) o.crashes.push_back(std::string("a sanitizer report in the logs: ") + mark);
}

void Runner::Phases() {
  Mix mix;
  if (!opt_.schedule && !MixByName(opt_.mix, &mix)) {
    res_.error = "no mix named " + opt_.mix;
    return;
  }
  res_.schedule = opt_.schedule ? *opt_.schedule : Draw(opt_.seed, opt_.seconds, mix);
  Print(res_.schedule.Describe());

  e2e::Options so;
  so.account = kAccount;
  so.seedJson = SeedJson(res_.schedule);
  so.askBeforeDeletes = false;  // the user ticked "do not ask again": local deletes go on unasked
  so.answerDialogs = true;
  so.dialogRules = {kDeleteRule, kNewerRule, kBackupRule};
  so.mainArgs = opt_.mainArgs;
  // After a crash the main program starts its sync program again and signs
  // in; the settings are the sync program's own (its database), not saved
  // again by the user.
  so.restartMainArgs = {"--settings", "none"};
  // The proxies start with the first mapping and follow a restarted stand-in.
  auto route = [](FaultProxy& proxy, uint16_t port) {
    if (proxy.Port() != 0) {
      proxy.SetTarget(port);
      return proxy.Port();
    }
    return proxy.Start(port) ? proxy.Port() : port;
  };
  so.routeService = [this, route](uint16_t port) { return route(serviceProxy_, port); };
  so.routePush = [this, route](uint16_t port) { return route(pushProxy_, port); };
  so.serverDataDir = dataDir_;
  // The sync program takes its test setting from the environment it inherits.
  if (!opt_.skipUploadOf.empty()) ::setenv("QUENBOX_TEST_SKIP_UPLOAD", opt_.skipUploadOf.c_str(), 1);
  const bool up = sys_.Start(so);
  ::unsetenv("QUENBOX_TEST_SKIP_UPLOAD");
  if (!up) {
    res_.error = "the system did not come up: " + sys_.LastError();
    return;
  }
  if (!sys_.WaitForPushSubscribed() || !sys_.WaitForFolderApplied()) {
    res_.error = "the engine did not subscribe or was not handed the folder\n" + sys_.Diagnostics();
    return;
  }
  // The first sync down: the account's own folder, and the initial tree in it.
  if (!sys_.WaitFor([&] {
        std::error_code ec;
        if (!fs::is_directory(LocalRoot(), ec)) return false;
        for (const Write& w : res_.schedule.initial)
          if (!fs::exists(Local(w.path), ec)) return false;
        return true;
      })) {
    res_.error = "the first sync did not bring down the account's folder\n" + sys_.Diagnostics();
    return;
  }
  res_.started = true;
  // The initial tree as the server holds it (written before the run began).
  {
    int part = 0;
    for (const Write& w : res_.schedule.initial) {
      Event e;
      e.tMs = -1;
      e.side = Side::kRemote;
      e.path = w.path;
      if (w.size < 0) {
        e.what = Event::What::kMakeFolder;
      } else {
        const std::string b = Content(res_.schedule.seed, 0, part++, w.size);
        e.hash = HashOf(b);
        e.size = static_cast<int64_t>(b.size());
      }
      res_.history.Add(e);
    }
  }

  t0_ = Clock::now();
  t0Ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t0_.time_since_epoch()).count();
  for (const Op& op : res_.schedule.ops) {
    // Pace: each op at its offset (the schedule's clock, not a wait for a condition).
    while (Now() < op.atMs) {
      EndDueFaults(ends_);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(20, op.atMs - Now() + 1)));
    }
    if (IsLocal(op.kind))
      LocalOp(op);
    else if (IsRemote(op.kind))
      RemoteOp(op);
    else
      FaultOp(op);
    if (!res_.error.empty()) return;
  }
  // A fault still on lasts its time, up to the end of the busy phase.
  while (!ends_.empty() && Now() < res_.schedule.seconds * 1000) {
    EndDueFaults(ends_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EndFaults();
  res_.busyMs = Now();

  // Quiet: the two sides agree and the engine's rows are settled, three
  // times in a row a second apart, or the limit passes.
  auto agree = [&] {
    Sides v;
    if (!ReadSides(&v) || !Differing(v).empty()) return false;
    // And the engine has booked it: no row still syncing or pending, and a
    // row for every file both sides hold (a download's row is written after
    // its file stands; one that never comes fails the database check).
    std::vector<DbRow> rows;
    std::vector<std::string> stuck;
    if (!ReadEngineDatabase(plat::MachineRoot(), kDbRoot, &rows, &stuck, nullptr) || !stuck.empty()) return false;
    std::set<std::string> booked;
    for (const DbRow& row : rows) booked.insert(e2e::Lower(row.path));
    for (const auto& [path, hash] : v.local)
      if (v.server.count(path) && !booked.count(e2e::Lower(path))) return false;
    return true;
  };
  if (HadFullDrive(res_.schedule)) NextBuildAfterRefusals(agree);
  const auto quietStart = Clock::now();
  int inARow = 0;
  while (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quietStart).count() < opt_.quietLimitMs) {
    inARow = agree() ? inARow + 1 : 0;
    if (inARow >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  res_.agreed = inARow >= 3;
  res_.quietMs = res_.settleMs +
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quietStart).count();

  Observe();
  Rules rules;
  rules.excluded = EngineExcludes;
  res_.report = Check(res_.history, res_.outcome, rules);
  res_.checked = true;
}

void Runner::End() {
  if ((!res_.Passed() || opt_.keepAlways) && !opt_.keepDir.empty()) KeepLogs();
  sys_.Stop();
  serviceProxy_.Stop();
  pushProxy_.Stop();
}

void Runner::KeepLogs() {
  std::error_code ec;
  fs::create_directories(opt_.keepDir, ec);
  for (fs::recursive_directory_iterator it(plat::MachineRoot(), fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_regular_file(ec) && (p.extension() == ".log" || p.extension() == ".jsonl" || p.extension() == ".db" || p.extension() == ".db-wal")) {
      // A file that cannot be copied is named and the walk goes on.
      const fs::path to = opt_.keepDir / p.lexically_relative(plat::MachineRoot());
      std::error_code copyError;
      fs::create_directories(to.parent_path(), copyError);
      if (!copyError) fs::copy_file(p, to, fs::copy_options::overwrite_existing, copyError);
      if (copyError) std::cerr << "agitate: not kept: " << p << ": " << copyError.message() << "\n";
    }
  }
  std::ofstream(opt_.keepDir / "report.txt") << res_.Text();
  std::ofstream(opt_.keepDir / "diagnostics.txt") << sys_.Diagnostics();
}

}  // namespace

std::string RunResult::Text() const {
  std::string s = "agitate seed=" + std::to_string(schedule.seed) + " seconds=" + std::to_string(schedule.seconds) +
                  " mix=" + schedule.mix + ": " + (Passed() ? "PASSED" : "FAILED") + "\n";
  if (!error.empty()) s += "harness: " + error + "\n";
  s += "busy " + std::to_string(busyMs) + "ms, quiet " + std::to_string(quietMs) + "ms" +
       (agreed ? " (the sides agreed)" : " (the sides did not agree in time)") + "\n";
  if (nextBuild) {
    s += "the next build after the full drive's refusals: the engine " +
         std::string(settled ? "settled" : "had not settled") + " after " + std::to_string(settleMs) + "ms, " +
         std::to_string(differedBeforeNextBuild.size()) + " items stood only here or differed:";
    for (const std::string& p : differedBeforeNextBuild) s += " " + p;
    s += "; the sync program stopped and started again\n";
  }
  s += "operations as they ran:\n";
  for (const TimelineEntry& t : timeline) s += "  +" + std::to_string(t.tMs) + "ms " + t.text + "\n";
  // A run the harness stopped before its checks has no verdict of theirs.
  s += checked ? report.Text(history) : std::string("the checks did not run\n");
  if (!dataNotOnDevice.empty()) {
    s += "placeholders without their data on disk though the folder is kept on the device (read through the sync "
         "program for the checks):";
    for (const std::string& p : dataNotOnDevice) s += " " + p;
    s += "\n";
  }
  return s;
}

RunResult RunOnce(const RunOptions& options) {
  RunResult r;
  Runner(options, r).Run();
  return r;
}

}  // namespace qbx::agitate
