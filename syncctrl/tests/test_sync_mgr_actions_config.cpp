// A changed sync configuration carried to the local folder, on real
// folders: deselected folders removed (a table over selections and a small
// tree), the walk up from emptied folders stopping below the previous root,
// selected folders moved to a new root on one file system and across two,
// a move that failed keeping its source, and selection paths that would
// reach outside the root left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "actions_support.h"
#include "plat/fault_testing.h"

namespace {

using namespace acttest;

constexpr char16_t kOld[] = u"C:\\CfgOld";
constexpr char16_t kNew[] = u"C:\\CfgNew";

SyncConfigSet Selection(const std::vector<std::u16string>& paths) {
  SyncConfigSet out;
  for (const auto& p : paths) out.insert(_SYNCCONFIG_INFO{u"k" + p, p, u""});
  return out;
}

class ConfigChange : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    for (const char16_t* root : {kOld, kNew}) fs::remove_all(synctest::Host(root));
  }
  void TearDown() override {
    plat::ClearFileFaults();
    for (const char16_t* root : {kOld, kNew}) fs::remove_all(synctest::Host(root));
    ActionsTest::TearDown();
  }
  // The small tree below a root: files named after their folders.
  static void Tree(const std::u16string& root) {
    for (const char16_t* f : {u"\\. Personal_Root\\A\\a.txt", u"\\. Personal_Root\\A\\desktop.ini",
                              u"\\. Personal_Root\\A\\B\\b.txt", u"\\. Personal_Root\\A\\B\\C\\c.txt",
                              u"\\. Personal_Root\\A\\B\\D\\d.txt", u"\\. Personal_Root\\A\\E\\e.txt",
                              u"\\. Personal_Root\\X\\x.txt"})
      synctest::Put(root + f, "data");
  }
  static std::set<std::u16string> FilesBelow(const std::u16string& root) {
    std::set<std::u16string> out;
    const fs::path host = synctest::Host(root);
    if (!fs::exists(host)) return out;
    for (auto& e : fs::recursive_directory_iterator(host))
      if (e.is_regular_file()) {
        std::u16string rel = fs::relative(e.path(), host).u16string();
        for (auto& c : rel)
          if (c == u'/') c = u'\\';
        out.insert(u"\\" + rel);
      }
    return out;
  }
};

struct RemovalCase {
  const char* name;
  std::vector<std::u16string> previous, current;
  std::set<std::u16string> left;  // the files below the previous root afterwards
};

TEST_F(ConfigChange, DeselectedFoldersAreRemovedAndNarrowedOnesKeepTheirSelectedParts) {
  const std::set<std::u16string> all = {
      u"\\. Personal_Root\\A\\a.txt",       u"\\. Personal_Root\\A\\desktop.ini", u"\\. Personal_Root\\A\\B\\b.txt",
      u"\\. Personal_Root\\A\\B\\C\\c.txt", u"\\. Personal_Root\\A\\B\\D\\d.txt", u"\\. Personal_Root\\A\\E\\e.txt",
      u"\\. Personal_Root\\X\\x.txt"};
  const std::vector<RemovalCase> cases = {
      {"narrowed to a sub-folder",
       {u"/. Personal_Root/A"},
       {u"/. Personal_Root/A/B"},
       {u"\\. Personal_Root\\A\\desktop.ini", u"\\. Personal_Root\\A\\B\\b.txt", u"\\. Personal_Root\\A\\B\\C\\c.txt",
        u"\\. Personal_Root\\A\\B\\D\\d.txt", u"\\. Personal_Root\\X\\x.txt"}},
      {"narrowed to a deep folder and the folder's own files",
       {u"/. Personal_Root/A"},
       {u"/. Personal_Root/A/B/C", u"/. Personal_Root/A/<FileNotInFold>"},
       {u"\\. Personal_Root\\A\\a.txt", u"\\. Personal_Root\\A\\desktop.ini", u"\\. Personal_Root\\A\\B\\C\\c.txt",
        u"\\. Personal_Root\\X\\x.txt"}},
      {"a selection whose folder is not on the disk", {u"/. Personal_Root/Gone"}, {}, all},
      {"widened to the parent", {u"/. Personal_Root/A/B"}, {u"/. Personal_Root/A"}, all},
      {"the same selection", {u"/. Personal_Root/A"}, {u"/. Personal_Root/A"}, all},
      {"a files-only selection dropped",
       {u"/. Personal_Root/A/<FileNotInFold>"},
       {u"/. Personal_Root/X"},
       {u"\\. Personal_Root\\A\\desktop.ini", u"\\. Personal_Root\\A\\B\\b.txt", u"\\. Personal_Root\\A\\B\\C\\c.txt",
        u"\\. Personal_Root\\A\\B\\D\\d.txt", u"\\. Personal_Root\\A\\E\\e.txt", u"\\. Personal_Root\\X\\x.txt"}},
      {"a deselected folder",
       {u"/. Personal_Root/A", u"/. Personal_Root/X"},
       {u"/. Personal_Root/X"},
       {u"\\. Personal_Root\\X\\x.txt"}},
      {"paths that would leave the root", {u"/. Personal_Root/..", u"/../CfgNew", u"/. Personal_Root//A"}, {}, all},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(synctest::Host(kOld));
    Tree(kOld);
    synctest::Put(std::u16string(kNew) + u"\\outside.txt", "outside");
    mgr->ApplyChangedSyncConfigPaths(kOld, kOld, Selection(c.previous), Selection(c.current));
    EXPECT_EQ(FilesBelow(kOld), c.left);
    EXPECT_TRUE(synctest::Exists(std::u16string(kNew) + u"\\outside.txt"));
    EXPECT_TRUE(fs::is_directory(synctest::Host(kOld)));
  }
}

// The walk up from a removed folder takes the parents that hold nothing but
// desktop.ini, and never the previous root itself.
TEST_F(ConfigChange, EmptiedParentsGoUpToButNotIncludingThePreviousRoot) {
  synctest::Put(std::u16string(kOld) + u"\\. Personal_Root\\P\\Q\\q.txt", "q");
  synctest::Put(std::u16string(kOld) + u"\\. Personal_Root\\P\\desktop.ini", "ini");
  mgr->ApplyChangedSyncConfigPaths(kOld, kOld, Selection({u"/. Personal_Root/P/Q"}),
                                   Selection({u"/. Personal_Root/Other"}));
  EXPECT_FALSE(fs::exists(synctest::Host(std::u16string(kOld) + u"\\. Personal_Root")));
  EXPECT_TRUE(fs::is_directory(synctest::Host(kOld)));

  // A parent that holds something else stays.
  synctest::Put(std::u16string(kOld) + u"\\. Personal_Root\\P\\Q\\q.txt", "q");
  synctest::Put(std::u16string(kOld) + u"\\. Personal_Root\\P\\keep.txt", "keep");
  mgr->ApplyChangedSyncConfigPaths(kOld, kOld, Selection({u"/. Personal_Root/P/Q"}), Selection({u"/. Personal_Root/Z"}));
  EXPECT_EQ(FilesBelow(kOld), (std::set<std::u16string>{u"\\. Personal_Root\\P\\keep.txt"}));
}

TEST_F(ConfigChange, ARootMovedTakesTheSelectedFoldersAlongAndTheOldRootGoes) {
  synctest::OtherVolume other('V');
  ASSERT_TRUE(other.available());
  struct Road {
    const char* name;
    std::u16string from, to;
  };
  const std::vector<Road> roads = {{"one file system", kOld, kNew},
                                   {"across two", other.Drive() + u"\\CfgOld", kNew}};
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    fs::remove_all(synctest::Host(r.from));
    fs::remove_all(synctest::Host(r.to));
    synctest::Put(r.from + u"\\. Personal_Root\\A\\a.txt", "alpha");
    synctest::Put(r.from + u"\\. Personal_Root\\A\\B\\b.txt", "beta");
    synctest::Put(r.from + u"\\. Personal_Root\\X\\x.txt", "deselected");
    mgr->ApplyChangedSyncConfigPaths(r.from, r.to, Selection({u"/. Personal_Root/A", u"/. Personal_Root/X"}),
                                     Selection({u"/. Personal_Root/A"}));
    EXPECT_EQ(synctest::Slurp(r.to + u"\\. Personal_Root\\A\\a.txt"), "alpha");
    EXPECT_EQ(synctest::Slurp(r.to + u"\\. Personal_Root\\A\\B\\b.txt"), "beta");
    // A folder the new selection leaves out is not carried over.
    EXPECT_FALSE(synctest::Exists(r.to + u"\\. Personal_Root\\X\\x.txt"));
    EXPECT_FALSE(fs::exists(synctest::Host(r.from)));
  }
}

// Nothing reaches the new root: the source is kept, and so is the old root.
TEST_F(ConfigChange, AMoveThatFailedKeepsItsSource) {
  synctest::Put(std::u16string(kOld) + u"\\. Personal_Root\\A\\a.txt", "alpha");
  plat::FileFault fault;
  fault.path_contains = u"CfgNew";
  fault.operations = plat::fop::kMove | plat::fop::kCopy | plat::fop::kCreateDirectory | plat::fop::kOpen |
                     plat::fop::kWrite;
  fault.error = 5;
  plat::AddFileFault(fault);
  mgr->ApplyChangedSyncConfigPaths(kOld, kNew, Selection({u"/. Personal_Root/A"}), Selection({u"/. Personal_Root/A"}));
  plat::ClearFileFaults();
  EXPECT_EQ(synctest::Slurp(std::u16string(kOld) + u"\\. Personal_Root\\A\\a.txt"), "alpha");
  EXPECT_FALSE(synctest::Exists(std::u16string(kNew) + u"\\. Personal_Root\\A\\a.txt"));
}

// Select type 0 on either side (here: nothing configured before): nothing.
TEST_F(ConfigChange, WithoutAPreviousConfigurationNothingHappens) {
  Tree(kOld);
  config().ClearLists();
  mgr->ApplyChangedSyncConfig();
  EXPECT_EQ(FilesBelow(kOld).size(), 7u);
}

}  // namespace
