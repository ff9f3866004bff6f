// The sync-root registry: default roots, the id index, the walk up through
// nested group and public folders, write flags and the parent part, and
// lookups beside registrations on other threads, remembered lookups and the
// change count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SyncRootRegistry.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

const uint64_t kBlockA[3] = {0x0000000500000004ull, 0x11, 0x22};
const uint64_t kBlockB[3] = {0x0000000900000001ull, 0x33, 0x44};

TEST(SyncRootRegistry, DefaultRootsInOrder) {
  CSyncRootRegistry reg;
  struct Row {
    const char16_t* path;
    uint32_t kind;
    int64_t id;
    int32_t permission;
  } rows[] = {
      {u"\\", 16, 0, 1},
      {u"\\. Personal_Root", 64, -16777216, 7},
      {u"\\. Shared_folder", 1, -1, 1},
      {u"\\. Group_Root", 256, -1048576, 1},
      {u"\\. Public_Root", 4096, -4294967296LL, 1},
  };
  for (const Row& r : rows) {
    FileAdvancedInfo e;
    ASSERT_TRUE(reg.GetEntry(r.path, e)) << plat::Utf16To8(r.path);
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.id, r.id);
    EXPECT_EQ(e.permission, r.permission);
    EXPECT_EQ(e.writeFlag, -1);
    EXPECT_EQ(e.path, plat::ToLower(r.path));
  }
  // The root's id 0 is never indexed; the others are.
  std::u16string p;
  EXPECT_FALSE(reg.GetIdPath(0, p));
  ASSERT_TRUE(reg.GetIdPath(-1, p));
  EXPECT_EQ(p, u"\\. shared_folder");
}

TEST(SyncRootRegistry, ItemBelowDefaultContainer) {
  CSyncRootRegistry reg;
  FileAdvancedInfoWithParent out;
  ASSERT_EQ(reg.FindRootForPath(u"\\. shared_folder\\x\\y.txt", out), 1);
  EXPECT_EQ(out.item.id, -1);
  EXPECT_EQ(out.item.permission, 1);
  EXPECT_EQ(out.item.kind, 0u);        // the item's own kind stays
  EXPECT_TRUE(out.item.path.empty());  // and so does its path
  EXPECT_EQ(out.parent.kind, 1u);
  EXPECT_EQ(out.parent.path, u"\\. shared_folder");
  EXPECT_EQ(out.parent.permission, 1);
  EXPECT_EQ(out.ancestorKinds, 17u);
}

TEST(SyncRootRegistry, PathsThatFindNothingLeaveTheRecord) {
  CSyncRootRegistry reg;
  for (std::u16string path : {u"C:\\Users\\kim\\x.txt", u"", u"relative\\x"}) {
    FileAdvancedInfoWithParent out;
    out.item.id = 77;
    out.ancestorKinds = 5;
    EXPECT_EQ(reg.FindRootForPath(path, out), 0);
    EXPECT_EQ(out.item.id, 77);
    EXPECT_EQ(out.ancestorKinds, 5u);
    EXPECT_FALSE(reg.IsParentReadOnly(path + u"\\a"));
  }
  // Nothing registered at all.
  CSyncRootRegistry empty;
  empty.UnregisterRoot(u"\\");
  for (auto p : {u"\\. personal_root", u"\\. shared_folder", u"\\. group_root", u"\\. public_root"})
    empty.UnregisterRoot(p);
  FileAdvancedInfoWithParent out;
  out.item.id = 9;
  EXPECT_EQ(empty.FindRootForPath(u"\\a", out), 0);
  EXPECT_EQ(out.item.id, 9);
}

TEST(SyncRootRegistry, IdIndexKeepsTheTopmostFolder) {
  CSyncRootRegistry reg;
  reg.RegisterBasicRoot(u"\\. group_root\\team", 512, 5, 7);
  reg.RegisterBasicRoot(u"\\. group_root\\team\\sub", 512, 5, 7);
  std::u16string p;
  ASSERT_TRUE(reg.GetIdPath(5, p));
  EXPECT_EQ(p, u"\\. group_root\\team");
  // Any other path takes the entry over, through SetIdPath as through a registration.
  reg.SetIdPath(5, u"\\. Public_Root\\Co");
  ASSERT_TRUE(reg.GetIdPath(5, p));
  EXPECT_EQ(p, u"\\. public_root\\co");
  reg.SetIdPath(5, u"\\. public_root\\co\\deeper");
  ASSERT_TRUE(reg.GetIdPath(5, p));
  EXPECT_EQ(p, u"\\. public_root\\co");
  // Id 0 and an empty path change nothing.
  reg.SetIdPath(0, u"\\x");
  reg.SetIdPath(6, u"");
  EXPECT_FALSE(reg.GetIdPath(0, p));
  EXPECT_FALSE(reg.GetIdPath(6, p));
  // Unregistering a folder removes the id entries that point at it, and only those.
  reg.RegisterBasicRoot(u"\\. public_root\\co", 8192, 8, 7);
  reg.SetIdPath(9, u"\\. public_root\\co");
  reg.UnregisterRoot(u"\\. PUBLIC_ROOT\\CO");
  EXPECT_FALSE(reg.GetIdPath(5, p));
  EXPECT_FALSE(reg.GetIdPath(8, p));
  EXPECT_FALSE(reg.GetIdPath(9, p));
  FileAdvancedInfo e;
  EXPECT_FALSE(reg.GetEntry(u"\\. public_root\\co", e));
  EXPECT_TRUE(reg.GetEntry(u"\\. group_root\\team", e));
  // Unregistering what is not there does nothing.
  reg.UnregisterRoot(u"\\nothing");
  EXPECT_TRUE(reg.GetEntry(u"\\", e));
}

TEST(SyncRootRegistry, ExactMatchIgnoresCaseAndKeepsTheCallersPath) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. group_root\\team", 512, u"Kim", 3, 5, 4, 7, 1234, kBlockA, -1, 99);
  FileAdvancedInfoWithParent out;
  ASSERT_EQ(reg.FindRootForPath(u"\\. Group_Root\\Team", out), 1);
  EXPECT_EQ(out.item.kind, 512u);
  EXPECT_EQ(out.item.id, 5);
  EXPECT_EQ(out.item.path, u"\\. Group_Root\\Team");
  EXPECT_EQ(out.item.ownerName, u"Kim");
  EXPECT_EQ(out.item.subKind, 3);
  EXPECT_EQ(out.item.extraValue, 4);
  EXPECT_EQ(out.item.extraValue8, 1234);
  EXPECT_EQ(out.item.stamp, 99);
  EXPECT_EQ(out.item.groupPermission[0], kBlockA[0]);
  // The container above is the parent part; the group folder is no ancestor of itself.
  EXPECT_EQ(out.parent.kind, 256u);
  EXPECT_EQ(out.ancestorKinds, 256u | 16u);
  // A stamp already set in the receiving record is kept.
  FileAdvancedInfoWithParent stamped;
  stamped.item.stamp = 3;
  reg.FindRootForPath(u"\\. group_root\\team\\f.txt", stamped);
  EXPECT_EQ(stamped.item.stamp, 3);
}

TEST(SyncRootRegistry, PermissionBlockOnlyForGroupAndPublicKinds) {
  CSyncRootRegistry reg;
  struct Row {
    uint32_t kind;
    bool copied;
  } rows[] = {{2, false}, {512, true}, {2560, true}, {8192, true}, {1049088, true}, {1024, false}, {2048, false}};
  for (const Row& r : rows) {
    std::u16string path = u"\\. shared_folder\\k" + plat::Utf8To16(std::to_string(r.kind));
    reg.RegisterRoot(path, r.kind, u"o", 0, 1, 0, 7, 0, kBlockA, -1, 0);
    FileAdvancedInfo e;
    ASSERT_TRUE(reg.GetEntry(path, e));
    EXPECT_EQ(e.groupPermission[0], r.copied ? kBlockA[0] : 0u) << r.kind;
    EXPECT_EQ(e.groupPermission[1], r.copied ? kBlockA[1] : 4u) << r.kind;
  }
  // A null block keeps the default.
  reg.RegisterRoot(u"\\. group_root\\n", 512, u"o", 0, 1, 0, 7, 0, nullptr, -1, 0);
  FileAdvancedInfo e;
  ASSERT_TRUE(reg.GetEntry(u"\\. group_root\\n", e));
  EXPECT_EQ(e.groupPermission[1], 4u);
}

TEST(SyncRootRegistry, WriteFlagGivesTheParentPermission) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. group_root\\ro", 512, u"Lee", 1, 11, 2, 4, 0, kBlockA, 0, 0);
  reg.RegisterRoot(u"\\. group_root\\rw", 512, u"Lee", 1, 12, 2, 4, 0, kBlockA, -1, 0);
  struct Row {
    const char16_t* path;
    int32_t parentPermission;
    bool parentReadOnly;
  } rows[] = {
      {u"\\. group_root\\ro\\a.txt", 1, true},
      {u"\\. group_root\\ro\\d\\a.txt", 1, false},  // a grandchild: its parent is not registered
      {u"\\. group_root\\rw\\a.txt", 7, false},
      {u"\\. Group_Root\\RO\\b.txt", 1, true},
  };
  for (const Row& r : rows) {
    FileAdvancedInfoWithParent out;
    ASSERT_EQ(reg.FindRootForPath(r.path, out), 1);
    EXPECT_EQ(out.parent.permission, r.parentPermission) << plat::Utf16To8(r.path);
    EXPECT_EQ(out.parent.ownerName, u"Lee");
    EXPECT_EQ(out.item.permission, 4);  // the item part keeps the folder's own permission
    EXPECT_EQ(reg.IsParentReadOnly(r.path), r.parentReadOnly) << plat::Utf16To8(r.path);
  }
  EXPECT_FALSE(reg.IsParentReadOnly(u"\\. group_root\\ro"));
}

TEST(SyncRootRegistry, WalkThroughNestedGroupAndPublicFolders) {
  CSyncRootRegistry reg;
  // A public folder holding a group folder holding an ordinary shared folder
  // of the user (1032) and a registered folder without owner record.
  reg.RegisterRoot(u"\\. public_root\\co", 8192, u"Co", 1, 20, 2, 7, 100, kBlockA, -1, 0);
  reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team", 3, 21, 4, 4, 200, kBlockB, 0, 0);
  reg.RegisterRoot(u"\\. public_root\\co\\team\\mine", 1032, u"Me", 5, 22, 6, 7, 300, nullptr, -1, 0);
  reg.RegisterBasicRoot(u"\\. public_root\\co\\team\\mine\\plain", 16384, 23, 7);

  FileAdvancedInfoWithParent out;
  ASSERT_EQ(reg.FindRootForPath(u"\\. public_root\\co\\team\\mine\\x\\f.txt", out), 1);
  // The item part comes from the nearest registered folder ...
  EXPECT_EQ(out.item.id, 22);
  EXPECT_EQ(out.item.ownerName, u"Me");
  EXPECT_EQ(out.item.permission, 7);
  // ... but its block from the highest group or public folder.
  EXPECT_EQ(out.item.groupPermission[0], kBlockA[0]);
  EXPECT_EQ(out.ancestorKinds, 1032u | 512u | 8192u | 4096u | 16u);
  // The parent part is the 1032 folder, with its owner part (bit 1024).
  EXPECT_EQ(out.parent.kind, 1032u);
  EXPECT_EQ(out.parent.ownerName, u"Me");
  EXPECT_EQ(out.parent.extraValue8, 300);
  EXPECT_EQ(out.parent.permission, 7);
  EXPECT_EQ(out.parent.groupPermission[1], 4u);  // not a group kind: default block

  // Below the folder without owner record: its parent part carries none.
  FileAdvancedInfoWithParent below;
  ASSERT_EQ(reg.FindRootForPath(u"\\. public_root\\co\\team\\mine\\plain\\f", below), 1);
  EXPECT_EQ(below.item.id, 23);
  EXPECT_EQ(below.item.ownerName, u"");
  EXPECT_EQ(below.parent.kind, 16384u);
  EXPECT_EQ(below.parent.ownerName, u"");

  // Directly below the group folder: write flag 0 makes the parent read only,
  // the parent's block is the group folder's, the item's the public folder's.
  FileAdvancedInfoWithParent inTeam;
  ASSERT_EQ(reg.FindRootForPath(u"\\. public_root\\co\\team\\f", inTeam), 1);
  EXPECT_EQ(inTeam.parent.permission, 1);
  EXPECT_EQ(inTeam.parent.groupPermission[0], kBlockB[0]);
  EXPECT_EQ(inTeam.item.groupPermission[0], kBlockA[0]);
  EXPECT_EQ(inTeam.item.subKind, 3);
}

void ExpectSameAnswer(const FileAdvancedInfoWithParent& a, const FileAdvancedInfoWithParent& b) {
  for (auto [x, y] : {std::pair{&a.item, &b.item}, std::pair{&a.parent, &b.parent}}) {
    EXPECT_EQ(x->kind, y->kind);
    EXPECT_EQ(x->subKind, y->subKind);
    EXPECT_EQ(x->id, y->id);
    EXPECT_EQ(x->extraValue, y->extraValue);
    EXPECT_EQ(x->writeFlag, y->writeFlag);
    EXPECT_EQ(x->permission, y->permission);
    EXPECT_EQ(x->extraValue8, y->extraValue8);
    EXPECT_EQ(x->ownerName, y->ownerName);
    EXPECT_EQ(x->path, y->path);
    EXPECT_EQ(x->stamp, y->stamp);
    EXPECT_EQ(std::memcmp(x->groupPermission, y->groupPermission, sizeof x->groupPermission), 0);
  }
  EXPECT_EQ(a.ancestorKinds, b.ancestorKinds);
}

// A remembered lookup answers as a fresh one after every change of the
// registry, for the path it holds and for another path given with it; so
// does the rights answer.
TEST(SyncRootRegistry, RememberedLookupFollowsEveryChange) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. public_root\\co", 8192, u"Co", 1, 20, 2, 7, 100, kBlockA, -1, 9);
  reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team", 3, 21, 4, 4, 200, kBlockB, 0, 0);
  const std::u16string paths[] = {u"\\. public_root\\co\\team\\x", u"\\. Public_Root\\Co\\Team",
                                  u"\\. public_root\\co\\other", u"no\\leading"};
  std::function<void()> changes[] = {
      [] {},
      [&] { reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team2", 5, 21, 6, 7, 201, kBlockA, -1, 3); },
      [&] { reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team2", 5, 21, 6, 7, 201, kBlockA, -1, 3); },
      [&] { reg.RegisterBasicRoot(u"\\. public_root\\co\\team\\x", 0x400, 30, 4); },
      [&] { reg.UnregisterRoot(u"\\. public_root\\co"); },
      [&] { reg.SetIdPath(77, u"\\. public_root\\co\\team"); },
      [&] { reg.UnregisterRoot(u"\\. public_root\\co\\team"); },
      [&] { reg.RegisterRoot(u"\\. Public_Root\\CO", 8192, u"Co3", 1, 20, 2, 1, 100, kBlockB, 0, 0); },
      [] {
        CSyncRootRegistry other;  // another registry's changes move the count only
        other.RegisterBasicRoot(u"\\x", 2, 5, 1);
      },
  };
  // One memo per path, kept across the changes, and one that every path
  // passes in turn.
  RootLookupMemo memos[std::size(paths)], shared;
  for (size_t step = 0; step < std::size(changes); ++step) {
    changes[step]();
    for (size_t i = 0; i < std::size(paths); ++i) {
      const std::u16string& path = paths[i];
      RootLookupMemo& memo = memos[i];
      for (int64_t stamp : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "step " << step << " " << plat::Utf16To8(path) << " stamp " << stamp);
        FileAdvancedInfoWithParent fresh, remembered, again, other;
        fresh.item.stamp = remembered.item.stamp = again.item.stamp = other.item.stamp = stamp;
        const int expected = reg.FindRootForPath(path, fresh);
        EXPECT_EQ(reg.FindRootForPath(path, remembered, memo), expected);
        EXPECT_EQ(reg.FindRootForPath(path, again, memo), expected);
        EXPECT_EQ(reg.FindRootForPath(path, other, shared), expected);  // the memo held another path
        ExpectSameAnswer(remembered, fresh);
        ExpectSameAnswer(again, fresh);
        ExpectSameAnswer(other, fresh);
        // The rights alone, remembered in the same memo, as the whole answer has them.
        const CSyncRootRegistry::RootRights rights = reg.FindRootRights(path, memo);
        EXPECT_EQ(rights.kind, fresh.item.kind);
        EXPECT_EQ(rights.permission, fresh.item.permission);
        EXPECT_EQ(rights.ancestorKinds, fresh.ancestorKinds);
      }
    }
  }
}

// The rights remembered for a holder's stamp come without the path only
// while the memo holds the lookup that left or met the stamp and no
// registry changed.
TEST(SyncRootRegistry, RememberedRightsKeepToTheirStamp) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. group_root\\team", 512, u"Team", 3, 21, 4, 1, 200, kBlockA, 0, 0);
  const std::u16string team = u"\\. Group_Root\\Team", other = u"\\. Personal_Root\\x";
  RootLookupMemo memo;
  CSyncRootRegistry::RootRights rights;
  FileAdvancedInfoWithParent fresh;
  reg.FindRootForPath(team, fresh);
  auto expectFresh = [&](const CSyncRootRegistry::RootRights& r) {
    EXPECT_EQ(r.kind, fresh.item.kind);
    EXPECT_EQ(r.permission, fresh.item.permission);
    EXPECT_EQ(r.ancestorKinds, fresh.ancestorKinds);
  };
  EXPECT_FALSE(reg.FindRememberedRights(5, memo, rights));  // nothing remembered
  reg.FindRootRights(team, memo, 5);
  ASSERT_TRUE(reg.FindRememberedRights(5, memo, rights));
  expectFresh(rights);
  EXPECT_EQ(rights.kind, 512u);
  EXPECT_FALSE(reg.FindRememberedRights(6, memo, rights));  // another stamp
  EXPECT_FALSE(reg.FindRememberedRights(0, memo, rights));  // no stamp
  reg.FindRootRights(team, memo, 7);                         // met again: the new stamp holds
  EXPECT_TRUE(reg.FindRememberedRights(7, memo, rights));
  reg.FindRootForPath(team, fresh, memo);                    // the same path without a stamp keeps it
  EXPECT_TRUE(reg.FindRememberedRights(7, memo, rights));
  reg.FindRootRights(other, memo);                           // another path drops it
  EXPECT_FALSE(reg.FindRememberedRights(7, memo, rights));
  reg.FindRootRights(team, memo, 8);
  reg.RegisterRoot(u"\\. group_root\\team", 512, u"Team", 3, 21, 4, 7, 200, kBlockA, 1, 0);
  EXPECT_FALSE(reg.FindRememberedRights(8, memo, rights));  // the registry changed
  fresh = FileAdvancedInfoWithParent();
  reg.FindRootForPath(team, fresh);
  reg.FindRootRights(team, memo, 9);
  ASSERT_TRUE(reg.FindRememberedRights(9, memo, rights));
  expectFresh(rights);
  EXPECT_EQ(rights.permission, 7);
  CSyncRootRegistry elsewhere;  // another registry does not take this one's memo
  EXPECT_FALSE(elsewhere.FindRememberedRights(9, memo, rights));
}

// The whole answer remembered for a stamp comes without the path under the
// rights' terms, as a fresh lookup of the path gives it into a fresh record;
// never for a registered path itself (its record takes the path).
TEST(SyncRootRegistry, RememberedRootKeepsToItsStamp) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. public_root\\co", 8192, u"Co", 1, 20, 2, 7, 100, kBlockA, -1, 9);
  reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team", 3, 21, 4, 4, 200, kBlockB, 0, 0);
  const std::u16string below = u"\\. Public_Root\\Co\\Team\\x", team = u"\\. public_root\\co\\team";
  RootLookupMemo memo;
  auto remembered = [&](uint64_t stamp, FileAdvancedInfoWithParent& out) {
    int result = -1;
    return reg.FindRememberedRoot(stamp, memo, out, result) ? result : -1;
  };
  FileAdvancedInfoWithParent fresh, got;
  ASSERT_EQ(reg.FindRootForPath(below, fresh), 1);
  EXPECT_EQ(remembered(5, got), -1);  // nothing remembered
  reg.FindRootForPath(below, got, memo, 5);
  got = FileAdvancedInfoWithParent();
  ASSERT_EQ(remembered(5, got), 1);
  ExpectSameAnswer(got, fresh);
  EXPECT_EQ(got.parent.path, team);
  EXPECT_EQ(remembered(6, got), -1);  // another stamp
  EXPECT_EQ(remembered(0, got), -1);  // no stamp
  reg.RegisterRoot(u"\\. public_root\\co\\team", 512, u"Team", 3, 21, 4, 7, 200, kBlockB, 0, 0);
  EXPECT_EQ(remembered(5, got), -1);  // the registry changed
  // The registered path itself, remembered with a stamp.
  reg.FindRootRights(team, memo, 7);
  EXPECT_EQ(remembered(7, got), -1);
}

// The change count moves with what a lookup reads and stays for writes that
// leave everything as it was.
TEST(SyncRootRegistry, ChangeCountMovesOnlyWithChanges) {
  CSyncRootRegistry reg;
  struct Row {
    const char* what;
    std::function<void()> change;
    bool moves;
  } rows[] = {
      {"new entry", [&] { reg.RegisterBasicRoot(u"\\. shared_folder\\s", 2, 31, 1); }, true},
      {"same entry again", [&] { reg.RegisterBasicRoot(u"\\. Shared_Folder\\S", 2, 31, 1); }, false},
      {"other permission", [&] { reg.RegisterBasicRoot(u"\\. shared_folder\\s", 2, 31, 4); }, true},
      {"full record", [&] { reg.RegisterRoot(u"\\. shared_folder\\s", 2, u"P", 1, 31, 2, 4, 5, nullptr, -1, 6); },
       true},
      {"full record again",
       [&] { reg.RegisterRoot(u"\\. shared_folder\\s", 2, u"P", 1, 31, 2, 4, 5, nullptr, -1, 6); }, false},
      {"other owner", [&] { reg.RegisterRoot(u"\\. shared_folder\\s", 2, u"Q", 1, 31, 2, 4, 5, nullptr, -1, 6); },
       true},
      {"id moved to a new path", [&] { reg.SetIdPath(31, u"\\. group_root"); }, true},
      {"id path again", [&] { reg.SetIdPath(31, u"\\. group_root"); }, false},
      {"same record, id index changed",
       [&] { reg.RegisterRoot(u"\\. shared_folder\\s", 2, u"Q", 1, 31, 2, 4, 5, nullptr, -1, 6); }, true},
      {"absent path removed", [&] { reg.UnregisterRoot(u"\\. shared_folder\\none"); }, false},
      {"present path removed", [&] { reg.UnregisterRoot(u"\\. Shared_folder\\s"); }, true},
      {"published", [&] { PublishSyncRootRegistry(nullptr); }, true},
  };
  for (const Row& r : rows) {
    const uint64_t before = CSyncRootRegistry::ChangeCount();
    r.change();
    EXPECT_EQ(CSyncRootRegistry::ChangeCount() != before, r.moves) << r.what;
  }
}

TEST(SyncRootRegistry, OverwriteReplacesTheWholeRecord) {
  CSyncRootRegistry reg;
  reg.RegisterRoot(u"\\. shared_folder\\s", 2, u"Park", 7, 30, 8, 4, 55, nullptr, -1, 66);
  reg.RegisterBasicRoot(u"\\. Shared_Folder\\S", 2, 31, 1);
  FileAdvancedInfo e;
  ASSERT_TRUE(reg.GetEntry(u"\\. shared_folder\\s", e));
  EXPECT_EQ(e.ownerName, u"");
  EXPECT_EQ(e.subKind, 0);
  EXPECT_EQ(e.id, 31);
  EXPECT_EQ(e.stamp, 0);
  EXPECT_EQ(e.permission, 1);
}

// Lookups on several threads beside a thread that registers, overwrites and
// removes folders (run under ThreadSanitizer too): every answer is whole.
TEST(SyncRootRegistry, LookupsBesideRegistrations) {
  CSyncRootRegistry reg;
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0};
  RootLookupMemo memos[50];
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      while (!stop.load()) {
        int n = static_cast<int>(rng() % 50);
        FileAdvancedInfoWithParent out;
        std::u16string path = u"\\. group_root\\g" + plat::Utf8To16(std::to_string(n)) + u"\\f.txt";
        ASSERT_EQ(reg.FindRootForPath(path, out), 1);
        // Either the group folder (id n + 1, kind 512 ancestor) or the container.
        if (out.ancestorKinds & 512u) {
          ASSERT_EQ(out.item.id, n + 1);
          ASSERT_EQ(out.parent.ownerName, u"owner");
        } else {
          ASSERT_EQ(out.item.id, -1048576);
        }
        // The same through the folder's remembered lookup, shared by the threads.
        FileAdvancedInfoWithParent remembered;
        ASSERT_EQ(reg.FindRootForPath(path, remembered, memos[n]), 1);
        if (remembered.ancestorKinds & 512u) {
          ASSERT_EQ(remembered.item.id, n + 1);
          ASSERT_EQ(remembered.parent.ownerName, u"owner");
        } else {
          ASSERT_EQ(remembered.item.id, -1048576);
        }
        reg.IsParentReadOnly(path);
        ++lookups;
      }
    });
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) {
    int n = static_cast<int>(rng() % 50);
    std::u16string path = u"\\. group_root\\g" + plat::Utf8To16(std::to_string(n));
    if (rng() % 3 == 0)
      reg.UnregisterRoot(path);
    else
      reg.RegisterRoot(path, 512, u"owner", 0, n + 1, 0, 7, 0, kBlockA, static_cast<int32_t>(rng() % 2) - 1, 0);
    if (i > 2000 && lookups.load() > 300) break;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(lookups.load(), 0);
}

TEST(SyncRootRegistry, ProcessWidePointer) {
  EXPECT_EQ(GetSyncRootRegistry(), nullptr);
  CSyncRootRegistry reg;
  PublishSyncRootRegistry(&reg);
  EXPECT_EQ(GetSyncRootRegistry(), &reg);
  PublishSyncRootRegistry(nullptr);
  EXPECT_EQ(GetSyncRootRegistry(), nullptr);
}

}  // namespace
