// The schedule is the seed's alone: the same seed draws the same
// operations, another seed others, every mix draws only its kinds, and
// every operation names paths that its drawn tree makes sense of.
#include <gtest/gtest.h>

#include <set>

#include "schedule.h"

namespace {

using namespace qbx::agitate;

// An unknown name is recorded as a failure but does not stop the caller, since a fatal assertion
// cannot be used in a function that returns a value.
Schedule DrawMix(const std::string& name, uint64_t seed, int64_t seconds) {
  Mix m;
  EXPECT_TRUE(MixByName(name, &m)) << name;
  return Draw(seed, seconds, m);
}

TEST(Schedule, TheSeedAloneDecidesTheSchedule) {
  const Schedule a = DrawMix("all", 42, 30), b = DrawMix("all", 42, 30), c = DrawMix("all", 43, 30);
  // The floor keeps the comparisons below from passing on two empty schedules.
  EXPECT_GT(a.ops.size(), 50u);
  EXPECT_EQ(a.Describe(), b.Describe());
  EXPECT_NE(a.Describe(), c.Describe());
  EXPECT_EQ(Content(42, 7, 0, 5000), Content(42, 7, 0, 5000));
  EXPECT_NE(HashOf(Content(42, 7, 0, 100)), HashOf(Content(42, 8, 0, 100)));
  EXPECT_NE(HashOf(Content(42, 7, 0, 3)), HashOf(Content(42, 7, 1, 3)));  // small writes stay distinct
  // Size zero gives the empty string whatever the seed and operation, so empty writes cannot be
  // told apart by content.
  EXPECT_EQ(Content(1, 1, 0, 0), "");
  EXPECT_EQ(Content(1, 1, 0, 70000).size(), 70000u);
}

TEST(Schedule, EachMixDrawsOnlyItsKinds) {
  struct Want {
    const char* mix;
    bool local, remote, faults, kill;  // kill: the sync program killed or the stand-in restarted
  };
  const Want wants[] = {{"none", false, false, false, false},  {"local", true, false, false, false},
                        {"remote", false, true, false, false}, {"both", true, true, false, false},
                        {"faults", true, true, true, false},   {"crash", true, true, false, true},
                        {"all", true, true, true, true}};
  // Each flag gathers over five seeds and is then compared both ways: an unwanted kind must not
  // turn up in any of them, and a wanted one must turn up at least once.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.mix);
    bool local = false, remote = false, faults = false, kill = false;
    for (uint64_t seed = 1; seed <= 5; ++seed)
      for (const Op& op : DrawMix(w.mix, seed, 60).ops) {
        local |= IsLocal(op.kind);
        remote |= IsRemote(op.kind);
        // Counted apart from the other faults, so that "crash" can ask for restarts and no other
        // fault, and "faults" for the reverse.
        const bool restart = op.kind == Kind::kFaultKillSync || op.kind == Kind::kFaultRestartServer;
        faults |= IsFault(op.kind) && !restart;
        kill |= restart;
      }
    EXPECT_EQ(local, w.local);
    EXPECT_EQ(remote, w.remote);
    EXPECT_EQ(faults, w.faults);
    EXPECT_EQ(kill, w.kill);
  }
  Mix m;
  EXPECT_FALSE(MixByName("nonsense", &m));
}

// Replayed over the drawn tree, every op works on something that is there
// and makes something that is not; faults never overlap.
TEST(Schedule, EveryOpFitsTheTreeItWasDrawnFrom) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const Schedule s = DrawMix("all", seed, 60);
    std::set<std::string> files, folders{"/"};
    // A negative size marks a folder.
    for (const Write& w : s.initial) (w.size < 0 ? folders : files).insert(w.path);
    // "/d/a.txt" gives "/d"; "/a.txt" has its only slash at 0 and gives "/" instead of an empty
    // string.
    auto parent = [](const std::string& p) { return p.rfind('/') == 0 ? std::string("/") : p.substr(0, p.rfind('/')); };
    // Matches the path itself or what lies below it, slash included: moving "/d" to "/e" turns
    // "/d/a" into "/e/a" and leaves "/dx" alone. The sets are built anew because the keys of a set
    // cannot be changed in place.
    auto moveTree = [&](const std::string& from, const std::string& to) {
      std::set<std::string> nf, nd;
      auto re = [&](const std::string& p) {
        return p == from ? to : p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p;
      };
      for (const auto& f : files) nf.insert(re(f));
      for (const auto& d : folders) nd.insert(re(d));
      files.swap(nf);
      folders.swap(nd);
    };
    auto dropTree = [&](const std::string& at) {
      std::erase_if(files, [&](const std::string& f) { return f == at || f.rfind(at + "/", 0) == 0; });
      std::erase_if(folders, [&](const std::string& f) { return f == at || f.rfind(at + "/", 0) == 0; });
    };
    int64_t faultEnd = -1, last = -1;
    for (const Op& op : s.ops) {
      SCOPED_TRACE(op.Describe());
      // Operations come in order of time; two may share the same moment.
      EXPECT_GE(op.atMs, last);
      last = op.atMs;
      if (IsFault(op.kind)) {
        // A fault may start at the very moment the one before it ends: one at 200 lasting 3000
        // allows the next from 3200 on. Faults leave the tree as it is, so the replay skips the
        // rest.
        EXPECT_GE(op.atMs, faultEnd);
        faultEnd = op.atMs + op.durationMs;
        continue;
      }
      switch (op.kind) {
        case Kind::kLocalCreate:
        case Kind::kRemoteCreate:
        case Kind::kRemoteMakeFolder:
          EXPECT_FALSE(files.count(op.path) || folders.count(op.path));
          EXPECT_TRUE(folders.count(parent(op.path)));
          (op.kind == Kind::kRemoteMakeFolder ? folders : files).insert(op.path);
          break;
        case Kind::kLocalMakeTree:
          // Each entry joins the tree before the next is checked, so a folder has to be listed
          // ahead of what it holds.
          for (const Write& w : op.tree) {
            EXPECT_FALSE(files.count(w.path) || folders.count(w.path)) << w.path;
            EXPECT_TRUE(folders.count(parent(w.path))) << w.path;
            (w.size < 0 ? folders : files).insert(w.path);
          }
          break;
        case Kind::kLocalBigThenChange:
        case Kind::kRemoteBigThenChange:
          // Only the parent is required here: the path may be new or already a file, and inserting
          // it twice changes nothing.
          EXPECT_TRUE(folders.count(parent(op.path)));
          files.insert(op.path);
          break;
        case Kind::kLocalRename:
        case Kind::kRemoteRename:
        case Kind::kLocalMove:
        case Kind::kRemoteMove:
          EXPECT_TRUE(files.count(op.path) || folders.count(op.path));
          EXPECT_FALSE(files.count(op.to) || folders.count(op.to));
          EXPECT_TRUE(folders.count(parent(op.to)));
          // Moving "/d" to "/d/x" would put a folder inside itself.
          EXPECT_NE(op.to.rfind(op.path + "/", 0), 0u) << "into itself";
          // A rename keeps the parent folder; only a move may change it.
          if (op.kind == Kind::kLocalRename || op.kind == Kind::kRemoteRename) {
            EXPECT_EQ(parent(op.path), parent(op.to));
          }
          moveTree(op.path, op.to);
          break;
        case Kind::kLocalDelete:
        case Kind::kLocalDeleteFolder:
        case Kind::kRemoteDelete:
          EXPECT_TRUE(files.count(op.path) || folders.count(op.path));
          EXPECT_NE(op.path, "/");
          dropTree(op.path);
          break;
        default:
          // Every kind without a case above lands here and must name an existing file. A new kind
          // that adds, moves or removes paths needs its own case, or the replayed tree drifts from
          // the drawn one.
          EXPECT_TRUE(files.count(op.path)) << "edits an existing file";
          break;
      }
    }
  }
}

}  // namespace
