/*
 * Turns a seed and a weighted mix of operation kinds into a fixed list of timed edits and faults,
 * and produces the bytes those edits write. Draw steps through random moments, picks a kind by
 * weight and has Fill choose paths and sizes against Model, a simulated tree that each accepted
 * edit updates, so later operations name items that earlier ones left there. Every random choice
 * goes through one Drawer, which makes the order of the calls part of the result: one draw more or
 * less shifts everything drawn after it. Content uses a generator of its own and leaves that
 * sequence alone.
 */
#include "schedule.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace qbx::agitate {

namespace {

constexpr int N = static_cast<int>(Kind::kKindCount);

struct KindInfo {
  Kind kind;
  const char* name;
};
constexpr KindInfo kKinds[] = {
    {Kind::kLocalCreate, "local-create"},
    {Kind::kLocalOverwrite, "local-overwrite"},
    {Kind::kLocalAppend, "local-append"},
    {Kind::kLocalTruncate, "local-truncate"},
    {Kind::kLocalEditorSave, "local-editor-save"},
    {Kind::kLocalBigThenChange, "local-big-then-change"},
    {Kind::kLocalRename, "local-rename"},
    {Kind::kLocalMove, "local-move"},
    {Kind::kLocalDelete, "local-delete"},
    {Kind::kLocalDeleteFolder, "local-delete-folder"},
    {Kind::kLocalMakeTree, "local-make-tree"},
    {Kind::kRemoteCreate, "remote-create"},
    {Kind::kRemoteOverwrite, "remote-overwrite"},
    {Kind::kRemoteBigThenChange, "remote-big-then-change"},
    {Kind::kRemoteRename, "remote-rename"},
    {Kind::kRemoteMove, "remote-move"},
    {Kind::kRemoteDelete, "remote-delete"},
    {Kind::kRemoteMakeFolder, "remote-make-folder"},
    {Kind::kFaultCut, "fault-cut"},
    {Kind::kFaultDelay, "fault-delay"},
    {Kind::kFaultServerError, "fault-server-error"},
    {Kind::kFaultQuota, "fault-quota"},
    {Kind::kFaultBrokerDown, "fault-broker-down"},
    {Kind::kFaultKillSync, "fault-kill-sync"},
    {Kind::kFaultRestartServer, "fault-restart-server"},
};
// Only the number of rows is checked here. KindName indexes the table by the enum value, so the
// rows must also stand in the order of the enum, or kinds are reported under each other's names.
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == N);

// The tree the harness believes in while it draws: one view for both
// sides (the sync is meant to make them one).
struct Model {
  // The root is there from the start and is never picked for removal or renaming. The sets are
  // ordered on purpose of repeatability: Pick walks to the n-th element, so the same seed needs
  // the same iteration order.
  std::set<std::string> folders{"/"};
  std::set<std::string> files;

  static std::string Parent(const std::string& p) {
    // An item at the top level has its only slash at position 0 and would give an empty string,
    // hence the special case: "/a.txt" gives "/", "/d1/a.txt" gives "/d1".
    const size_t s = p.rfind('/');
    return s == 0 ? "/" : p.substr(0, s);
  }
  static std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }
  bool Exists(const std::string& p) const { return files.count(p) || folders.count(p); }
  // Strictly below: a folder other than the root is not below itself. The check for a slash after
  // the prefix keeps siblings apart, so "/d10/x" is not below "/d1".
  static bool Below(const std::string& p, const std::string& folder) {
    return folder == "/" || (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
                             p[folder.size()] == '/');
  }
  // A folder takes everything under it along. Below leaves out the folder itself, which is why it
  // is erased separately at the end.
  void Remove(const std::string& p) {
    files.erase(p);
    if (!folders.count(p)) return;
    for (auto it = files.begin(); it != files.end();) it = Below(*it, p) ? files.erase(it) : std::next(it);
    for (auto it = folders.begin(); it != folders.end();) it = Below(*it, p) ? folders.erase(it) : std::next(it);
    folders.erase(p);
  }
  void Rename(const std::string& from, const std::string& to) {
    if (files.erase(from)) {
      files.insert(to);
      return;
    }
    // Keys of a set can't be changed in place, so both sets are rebuilt with the prefix swapped.
    // Renaming "/d1" to "/d2" turns "/d1/sub/e.txt" into "/d2" plus "/sub/e.txt"; paths outside
    // the folder are copied as they are.
    std::set<std::string> nf, nd;
    for (const auto& f : files) nf.insert(Below(f, from) ? to + f.substr(from.size()) : f);
    for (const auto& d : folders) nd.insert(d == from ? to : Below(d, from) ? to + d.substr(from.size()) : d);
    files.swap(nf);
    folders.swap(nd);
  }
};

class Drawer {
 public:
  Drawer(uint64_t seed) : rng_(seed) {}
  // Uniform in 0 to n-1. Zero is handled apart because n - 1 would wrap round to the largest
  // value.
  uint64_t U(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Both ends are included, so Between(0, 2) gives 0, 1 or 2. b must not be less than a.
  int64_t Between(int64_t a, int64_t b) { return a + static_cast<int64_t>(U(static_cast<uint64_t>(b - a + 1))); }
  bool Chance(int percent) { return U(100) < static_cast<uint64_t>(percent); }
  // The container must not be empty: U(0) gives 0 and the end iterator would be dereferenced. Fill
  // checks for that before it picks, or picks from a list that holds at least one folder.
  template <class C>
  std::string Pick(const C& c) {
    auto it = c.begin();
    std::advance(it, static_cast<long>(U(c.size())));
    return *it;
  }
  // Most files are small; a few are some hundred KiB.
  int64_t FileSize() {
    // Of 100 values, 5 give an empty file, 75 up to 4 KiB, 15 up to 64 KiB and 5 up to 400000
    // bytes. A roll of 83, for example, draws from 4097 to 65536.
    const uint64_t r = U(100);
    if (r < 5) return 0;
    if (r < 80) return Between(1, 4096);
    if (r < 95) return Between(4097, 65536);
    return Between(65537, 400000);
  }
  // Lets Draw feed its time gaps from the same generator, so times and choices form one sequence
  // under one seed.
  std::mt19937_64& Rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Names come from small pools, so that both sides meet on the same names.
const char* const kFileNames[] = {"a.txt", "b.txt", "c.md", "d.bin", "e.txt", "f.log", "g h.txt", "i.dat"};
const char* const kFolderNames[] = {"d1", "d2", "d3", "Docs", "sub"};

std::string FreeName(Drawer& d, const Model& m, const std::string& folder, bool asFolder) {
  // Exists looks at files and folders alike, so a name is free only if neither has it. The path is
  // returned but not entered in the model; the caller must do that before it asks for another
  // name.
  for (int tries = 0; tries < 20; ++tries) {
    const std::string name = asFolder ? kFolderNames[d.U(std::size(kFolderNames))]
                                      : kFileNames[d.U(std::size(kFileNames))];
    const std::string p = Model::Join(folder, name);
    if (!m.Exists(p)) return p;
  }
  // Pools used up in that folder: a numbered name.
  for (int i = 1;; ++i) {
    const std::string p = Model::Join(folder, (asFolder ? "n" : "n") + std::to_string(i) + (asFolder ? "" : ".txt"));
    if (!m.Exists(p)) return p;
  }
}

// Folders of the model that are not the root and not below `item`.
std::vector<std::string> FoldersOutside(const Model& m, const std::string& item) {
  // Leaving out the item and what lies below it keeps a folder from being moved into itself. The
  // root stays in the result, so an item can also move up to the top level.
  std::vector<std::string> out;
  for (const auto& f : m.folders)
    if (f != item && !Model::Below(f, item)) out.push_back(f);
  return out;
}

// Counts slashes, so "/" and "/d1" both have depth 1 and "/d1/sub" has depth 2.
int Depth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

// Fills `op` for `kind`; false when the model has nothing to work on.
bool Fill(Drawer& d, Model& m, Kind kind, Op& op) {
  // Folders that may take a new item, with the root among them, so the list is never empty. The
  // limit applies to the place chosen, not to the whole tree: a moved folder brings its subfolders
  // along and can end up deeper.
  std::vector<std::string> deepEnough;
  for (const auto& f : m.folders)
    if (Depth(f) < 3) deepEnough.push_back(f);
  // Skipping the first element skips the root: "/" is a prefix of every other path and so sorts
  // first.
  std::vector<std::string> nonRootFolders(std::next(m.folders.begin()), m.folders.end());
  switch (kind) {
    case Kind::kLocalCreate:
    case Kind::kRemoteCreate: {
      op.path = FreeName(d, m, d.Pick(deepEnough), false);
      op.size = d.FileSize();
      m.files.insert(op.path);
      return true;
    }
    case Kind::kLocalOverwrite:
    case Kind::kRemoteOverwrite:
    case Kind::kLocalEditorSave:
    case Kind::kLocalAppend:
    case Kind::kLocalTruncate:
      // The model holds names and no sizes, so changes of content need no update to it.
      if (m.files.empty()) return false;
      op.path = d.Pick(m.files);
      op.size = kind == Kind::kLocalAppend ? d.Between(1, 2048) : kind == Kind::kLocalTruncate ? d.Between(0, 64)
                                                                                               : d.FileSize();
      return true;
    case Kind::kLocalBigThenChange:
    case Kind::kRemoteBigThenChange: {
      // About half of the big writes hit an existing file, if there is one; the others make a new
      // one. The insert below does nothing for a path already in the set.
      const bool existing = !m.files.empty() && d.Chance(50);
      op.path = existing ? d.Pick(m.files) : FreeName(d, m, d.Pick(deepEnough), false);
      op.size = d.Between(1 << 20, 3 << 20);
      op.secondSize = d.FileSize();
      op.secondAfterMs = d.Between(20, 600);
      m.files.insert(op.path);
      return true;
    }
    case Kind::kLocalRename:
    case Kind::kRemoteRename: {
      const bool folder = !nonRootFolders.empty() && d.Chance(25);
      // With no files and the folder roll missed, this gives up even if folders exist; Draw then
      // rolls again.
      if (!folder && m.files.empty()) return false;
      op.path = folder ? d.Pick(nonRootFolders) : d.Pick(m.files);
      // The old name is still in the model while the new one is sought, so the two always differ.
      op.to = FreeName(d, m, Model::Parent(op.path), folder);
      m.Rename(op.path, op.to);
      return true;
    }
    case Kind::kLocalMove:
    case Kind::kRemoteMove: {
      const bool folder = !nonRootFolders.empty() && d.Chance(25);
      if (!folder && m.files.empty()) return false;
      op.path = folder ? d.Pick(nonRootFolders) : d.Pick(m.files);
      std::vector<std::string> targets;
      // The current parent is left out because moving there would change nothing. With only the
      // root present, a file at the top level has no target and the kind is refused before the
      // model is touched.
      for (const auto& f : FoldersOutside(m, op.path))
        if (f != Model::Parent(op.path) && Depth(f) < 3) targets.push_back(f);
      if (targets.empty()) return false;
      const std::string into = d.Pick(targets);
      const std::string name = op.path.substr(op.path.rfind('/') + 1);
      op.to = Model::Join(into, name);
      // The name is kept where possible. If the target folder already has it, a fresh one is
      // drawn, so in the model a move never lands on another item.
      if (m.Exists(op.to)) op.to = FreeName(d, m, into, folder);
      m.Rename(op.path, op.to);
      return true;
    }
    case Kind::kLocalDelete:
      if (m.files.empty()) return false;
      op.path = d.Pick(m.files);
      m.Remove(op.path);
      return true;
    case Kind::kRemoteDelete: {
      const bool folder = !nonRootFolders.empty() && d.Chance(20);
      if (!folder && m.files.empty()) return false;
      op.path = folder ? d.Pick(nonRootFolders) : d.Pick(m.files);
      m.Remove(op.path);
      return true;
    }
    case Kind::kLocalDeleteFolder:
      if (nonRootFolders.empty()) return false;
      op.path = d.Pick(nonRootFolders);
      m.Remove(op.path);
      return true;
    case Kind::kLocalMakeTree: {
      // Only the root and folders directly under it, since the new tree can add up to two more
      // levels of its own.
      std::vector<std::string> top;
      for (const auto& f : m.folders)
        if (Depth(f) < 2) top.push_back(f);
      op.path = FreeName(d, m, d.Pick(top), true);
      m.folders.insert(op.path);
      op.tree.push_back({op.path, -1});
      // Parents for the rest of the tree come from this list alone, so everything lands inside the
      // new folder. A folder joins it only after its own entry in op.tree, which keeps parents
      // ahead of their contents there.
      std::vector<std::string> made{op.path};
      const int folders = static_cast<int>(d.Between(0, 2));
      for (int i = 0; i < folders; ++i) {
        const std::string f = FreeName(d, m, d.Pick(made), true);
        m.folders.insert(f);
        made.push_back(f);
        op.tree.push_back({f, -1});
      }
      const int files = static_cast<int>(d.Between(1, 5));
      for (int i = 0; i < files; ++i) {
        const std::string f = FreeName(d, m, d.Pick(made), false);
        m.files.insert(f);
        op.tree.push_back({f, d.FileSize()});
      }
      return true;
    }
    case Kind::kRemoteMakeFolder: {
      op.path = FreeName(d, m, d.Pick(deepEnough), true);
      m.folders.insert(op.path);
      return true;
    }
    case Kind::kFaultCut:
    case Kind::kFaultBrokerDown:
      op.durationMs = d.Between(500, 5000);
      return true;
    case Kind::kFaultDelay:
      op.durationMs = d.Between(1000, 6000);
      op.delayMs = d.Between(50, 1500);
      return true;
    case Kind::kFaultServerError: {
      static const int kStatus[] = {500, 502, 503};
      op.status = kStatus[d.U(3)];
      op.durationMs = d.Between(500, 4000);
      return true;
    }
    case Kind::kFaultQuota:
      op.status = 507;
      op.durationMs = d.Between(500, 4000);
      return true;
    case Kind::kFaultKillSync:
    // The duration stays 0 for these one-off faults.
    case Kind::kFaultRestartServer:
      return true;
    case Kind::kKindCount:
      break;
  }
  return false;
}

void SetWeight(Mix& m, Kind k, int w) { m.weights[static_cast<int>(k)] = w; }

// Weights are relative to the sum over the whole mix. These add up to 42 and the remote ones to
// 25, so in "both" a local create comes up in 10 of 67 rolls.
void LocalEdits(Mix& m) {
  SetWeight(m, Kind::kLocalCreate, 10);
  SetWeight(m, Kind::kLocalOverwrite, 8);
  SetWeight(m, Kind::kLocalAppend, 4);
  SetWeight(m, Kind::kLocalTruncate, 2);
  SetWeight(m, Kind::kLocalEditorSave, 4);
  SetWeight(m, Kind::kLocalBigThenChange, 1);
  SetWeight(m, Kind::kLocalRename, 4);
  SetWeight(m, Kind::kLocalMove, 3);
  SetWeight(m, Kind::kLocalDelete, 3);
  SetWeight(m, Kind::kLocalDeleteFolder, 1);
  SetWeight(m, Kind::kLocalMakeTree, 2);
}

void RemoteEdits(Mix& m) {
  SetWeight(m, Kind::kRemoteCreate, 8);
  SetWeight(m, Kind::kRemoteOverwrite, 6);
  SetWeight(m, Kind::kRemoteBigThenChange, 1);
  SetWeight(m, Kind::kRemoteRename, 3);
  SetWeight(m, Kind::kRemoteMove, 2);
  SetWeight(m, Kind::kRemoteDelete, 3);
  SetWeight(m, Kind::kRemoteMakeFolder, 2);
}

void NetworkFaults(Mix& m) {
  SetWeight(m, Kind::kFaultCut, 1);
  SetWeight(m, Kind::kFaultDelay, 1);
  SetWeight(m, Kind::kFaultServerError, 1);
  SetWeight(m, Kind::kFaultQuota, 1);
  SetWeight(m, Kind::kFaultBrokerDown, 1);
}

}  // namespace

const char* KindName(Kind kind) {
  const int i = static_cast<int>(kind);
  return i >= 0 && i < N ? kKinds[i].name : "?";
}
// These three tests compare positions in the enum, so a new kind must be placed inside its own
// group there.
bool IsLocal(Kind kind) { return kind <= Kind::kLocalMakeTree; }
bool IsRemote(Kind kind) { return kind >= Kind::kRemoteCreate && kind <= Kind::kRemoteMakeFolder; }
bool IsFault(Kind kind) { return kind >= Kind::kFaultCut && kind < Kind::kKindCount; }

std::vector<std::string> MixNames() { return {"none", "local", "remote", "both", "faults", "crash", "all"}; }

bool MixByName(const std::string& name, Mix* out) {
  // Built in a local so that *out stays untouched when the name is unknown. "none" succeeds with
  // all weights at 0, for which Draw returns no operations.
  Mix m;
  m.name = name;
  if (name == "none") {
  } else if (name == "local") {
    LocalEdits(m);
  } else if (name == "remote") {
    RemoteEdits(m);
  } else if (name == "both") {
    LocalEdits(m);
    RemoteEdits(m);
  } else if (name == "faults") {
    LocalEdits(m);
    RemoteEdits(m);
    NetworkFaults(m);
  } else if (name == "crash") {
    LocalEdits(m);
    RemoteEdits(m);
    SetWeight(m, Kind::kFaultKillSync, 1);
    SetWeight(m, Kind::kFaultRestartServer, 1);
  } else if (name == "all") {
    LocalEdits(m);
    RemoteEdits(m);
    NetworkFaults(m);
    SetWeight(m, Kind::kFaultKillSync, 1);
    SetWeight(m, Kind::kFaultRestartServer, 1);
    m.seedTree = true;
  } else {
    return false;
  }
  *out = m;
  return true;
}

std::string Op::Describe() const {
  char head[64];
  std::snprintf(head, sizeof head, "#%d +%lldms ", index, static_cast<long long>(atMs));
  std::string s = head + std::string(KindName(kind));
  if (!path.empty()) s += " " + path;
  if (!to.empty()) s += " -> " + to;
  switch (kind) {
    case Kind::kLocalCreate:
    case Kind::kLocalOverwrite:
    case Kind::kLocalEditorSave:
    case Kind::kRemoteCreate:
    case Kind::kRemoteOverwrite:
      s += " (" + std::to_string(size) + " bytes)";
      break;
    case Kind::kLocalAppend:
      s += " (+" + std::to_string(size) + " bytes)";
      break;
    case Kind::kLocalTruncate:
      s += " (to " + std::to_string(size) + " bytes)";
      break;
    case Kind::kLocalBigThenChange:
    case Kind::kRemoteBigThenChange:
      s += " (" + std::to_string(size) + " bytes, then " + std::to_string(secondSize) + " bytes after " +
           std::to_string(secondAfterMs) + "ms)";
      break;
    case Kind::kLocalMakeTree:
      // A folder is shown with a trailing slash and a file with its size, as in "/d1/
      // /d1/a.txt(120)".
      for (const Write& w : tree) s += " " + w.path + (w.size < 0 ? "/" : "(" + std::to_string(w.size) + ")");
      break;
    case Kind::kFaultDelay:
      s += " " + std::to_string(delayMs) + "ms for " + std::to_string(durationMs) + "ms";
      break;
    case Kind::kFaultServerError:
    case Kind::kFaultQuota:
      s += " " + std::to_string(status) + " for " + std::to_string(durationMs) + "ms";
      break;
    case Kind::kFaultCut:
    case Kind::kFaultBrokerDown:
      s += " for " + std::to_string(durationMs) + "ms";
      break;
    default:
      break;
  }
  return s;
}

std::string Schedule::Describe() const {
  std::string s = "schedule seed=" + std::to_string(seed) + " seconds=" + std::to_string(seconds) + " mix=" + mix +
                  " ops=" + std::to_string(ops.size()) + "\n";
  for (const Write& w : initial)
    s += "  initial " + w.path + (w.size < 0 ? "/" : " (" + std::to_string(w.size) + " bytes)") + "\n";
  for (const Op& op : ops) s += "  " + op.Describe() + "\n";
  return s;
}

Schedule Draw(uint64_t seed, int64_t seconds, const Mix& mix) {
  Schedule sch;
  sch.seed = seed;
  sch.seconds = seconds;
  sch.mix = mix.name;
  Drawer d(seed);
  Model m;
  // The sizes come from the same generator before the first gap is drawn, so the seeded tree also
  // shifts every operation that follows. Parents are listed before what they contain.
  if (mix.seedTree) {
    for (const char* f : {"/Docs", "/d1", "/d1/sub"}) {
      m.folders.insert(f);
      sch.initial.push_back({f, -1});
    }
    for (const char* f : {"/a.txt", "/Docs/b.txt", "/d1/c.md", "/d1/sub/e.txt"}) {
      m.files.insert(f);
      sch.initial.push_back({f, d.FileSize()});
    }
  }
  int total = 0;
  for (int w : mix.weights) total += w;
  // Needed for the weighted pick below: with all weights at 0 its loop would run past the end of
  // the array.
  if (total == 0 || seconds <= 0) return sch;
  // Exponential gaps give irregular spacing, with bursts and pauses. At a mean of 250 ms a
  // 10-second run has about 40 moments, a few of which may stay unused.
  std::exponential_distribution<double> gap(1.0 / static_cast<double>(mix.meanGapMs));
  const int64_t end = seconds * 1000;
  int64_t faultBusyUntil = 0;  // one fault at a time, so that each is seen alone in a report
  for (double t = gap(d.Rng()); t < static_cast<double>(end); t += gap(d.Rng())) {
    Op op;
    op.atMs = static_cast<int64_t>(t);
    bool filled = false;
    for (int tries = 0; tries < 10 && !filled; ++tries) {
      // Walks the weights until the roll falls inside one. With the local weights 10, 8, 4 and so
      // on, a roll of 12 passes the first, leaving 2, which is under 8, so the second kind is
      // taken. A weight of 0 can't be hit.
      int r = static_cast<int>(d.U(static_cast<uint64_t>(total)));
      int k = 0;
      while (r >= mix.weights[k]) r -= mix.weights[k++];
      op.kind = static_cast<Kind>(k);
      // Checked before Fill, so a refused fault costs one of the ten tries but leaves the model
      // alone.
      if (IsFault(op.kind) && op.atMs < faultBusyUntil) continue;
      // Fill may have set a path before it returns false, so it works on a copy and no leftovers
      // reach the next try. The model needs no such copy, as Fill changes it only on the way to
      // returning true.
      Op attempt = op;
      if (Fill(d, m, op.kind, attempt)) {
        op = attempt;
        filled = true;
      }
    }
    if (!filled) continue;
    // Adds a second of calm after the fault: a cut at 3000 ms lasting 2000 ms blocks other faults
    // until 6000 ms. One-off faults with duration 0 still block for that second.
    if (IsFault(op.kind)) faultBusyUntil = op.atMs + op.durationMs + 1000;
    // Numbered from 1 by position in the list, so moments left unused make no gaps in the numbers.
    op.index = static_cast<int>(sch.ops.size()) + 1;
    sch.ops.push_back(op);
  }
  return sch;
}

std::string Content(uint64_t seed, int opIndex, int part, int64_t size) {
  std::string s = "agitate seed " + std::to_string(seed) + " op " + std::to_string(opIndex) + " part " +
                  std::to_string(part) + "\n";
  if (size <= 0) return {};
  // The header is never cut, because it is what makes small contents distinct. A size of 10 for
  // seed 1, op 2, part 0 therefore gives 27 bytes, more than Describe prints.
  if (size <= static_cast<int64_t>(s.size())) return s;
  std::mt19937_64 r(seed * 1000003u + static_cast<uint64_t>(opIndex) * 31u + static_cast<uint64_t>(part));
  s.reserve(static_cast<size_t>(size));
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 \n";
  while (static_cast<int64_t>(s.size()) < size) {
    uint64_t v = r();
    // Each 64-bit value supplies up to eight characters, one per byte. 38 is the length of kChars
    // without its terminating zero and must change along with it.
    for (int i = 0; i < 8 && static_cast<int64_t>(s.size()) < size; ++i, v >>= 8) s += kChars[(v & 0xff) % 38];
  }
  return s;
}

std::string HashOf(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  // Read as unsigned so that bytes from 0x80 up are not sign-extended into the upper bits before
  // the XOR.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Room for 16 digits and the terminating zero; the format pads with zeros, so the text has the
  // same length for every hash.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace qbx::agitate
