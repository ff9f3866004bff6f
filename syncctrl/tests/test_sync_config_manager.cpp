// The sync configuration manager on a real sync database: coverage by
// select type and list order, selected items added, deleted and renamed
// (list and table agreeing after each), the resource-key and path changes
// of listed items, the setting's answers and pipe bodies, the new setting
// and its failure roads, the reload and its notice to the main program's
// window in another process, and a seeded run of readers beside a writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentRecords.h"
#include "CppSQLite3.h"
#include "DBManager.h"
#include "FindItemHelpers.h"
#include "LocalFileHelpers.h"
#include "SyncConfigManager.h"
#include "SyncCtrlRecords.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "plat/window.h"
#include "testing/window_owner_process.h"

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";

CSyncConfigManager& cfg() { return CSyncConfigManager::Instance(); }

struct Row {
  std::u16string local, server, key;
  auto operator<=>(const Row&) const = default;
};

std::string U8(const std::u16string& s) { return plat::Utf16To8(s); }

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << U8(r.local) << " | " << U8(r.server) << " | " << U8(r.key) << "}";
}

std::vector<Row> RowsOf(const std::vector<stSYNC_SETTING_FILTER>& list) {
  std::vector<Row> out;
  for (const auto& e : list) out.push_back({e.localpath, e.server_path, e.file_resourcekey});
  return out;
}

stSYNC_SETTING_FILTER Item(const std::u16string& local, const std::u16string& server, const std::u16string& key,
                           const std::u16string& topic = u"") {
  stSYNC_SETTING_FILTER f{};
  BoundedCopy(f.localpath, 1024, local);
  BoundedCopy(f.server_path, 1024, server);
  BoundedCopy(f.file_resourcekey, 520, key);
  BoundedCopy(f.topic, 128, topic);
  return f;
}

// A selected folder: its server path is its local path in "/" form.
stSYNC_SETTING_FILTER Folder(const std::u16string& local, const std::u16string& key) {
  return Item(local, SlashPathFromBackslashPath(local), key);
}

// A selected file: D\N with the server path D/<FileNotInFold>/N.
stSYNC_SETTING_FILTER File(const std::u16string& local, const std::u16string& key) {
  std::u16string server = SlashPathFromBackslashPath(local);
  const size_t cut = server.rfind(u'/');
  server = server.substr(0, cut) + u"/<FileNotInFold>" + server.substr(cut);
  return Item(local, server, key);
}

struct Body {
  PIPE_BODY_SYNC_SETTING* body = nullptr;
  uint32_t size = 0;
  ~Body() { std::free(body); }
  std::u16string List() const {
    if (size <= sizeof(PIPE_BODY_SYNC_SETTING)) return {};
    const auto* text = reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(body) + 2052);
    return std::u16string(text, (size - 2052) / 2);
  }
};

class SyncConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
    Reset();
    cfg().SetSyncLogInfo(&db);
  }
  void TearDown() override {
    Reset();
    db.CloseSyncLogMgr();
  }
  // The process-wide manager back to its state at construction.
  static void Reset() {
    cfg().SetSyncLogInfo(nullptr);
    cfg().ClearLists();
    cfg().SaveConfigCopy();
    cfg().SetReloadOnce();
    Body b;
    cfg().BuildSyncSettingPipeBody(b.body, &b.size);
  }
  int Apply(const std::u16string& path, int32_t type, std::vector<stSYNC_SETTING_FILTER> items,
            int32_t* result = nullptr) {
    stSYNC_SETTING s{};
    BoundedCopy(s.localRootPath, 1024, path);
    s.selectType = type;
    s.itemCount = static_cast<uint32_t>(items.size());
    s.items = items.empty() ? nullptr : items.data();
    s.result = result ? *result : 0;
    int r = cfg().ReUpdateSyncConfig(&s);
    if (result) *result = s.result;
    return r;
  }
  std::vector<Row> List() { return RowsOf(cfg().LocalConfig()); }
  std::vector<Row> Table() {
    std::vector<stSYNC_SETTING_FILTER> rows;
    EXPECT_EQ(db.GetSyncLocalConfigList(rows), 0);
    return RowsOf(rows);
  }
  std::vector<std::u16string> SyncPaths() {
    std::vector<SYNC_CONFIG_INFO> rows;
    EXPECT_EQ(db.GetSyncConfigList(rows), 0);
    std::vector<std::u16string> out;
    for (auto& r : rows) out.push_back(plat::ToLower(std::u16string(r.localpath)));
    return out;
  }
  // List and table hold the same items (the table in its own order).
  void ExpectListIsTable() {
    auto list = List(), table = Table();
    std::sort(list.begin(), list.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(list, table);
  }
  static std::vector<std::u16string> Locals(const std::vector<Row>& rows) {
    std::vector<std::u16string> out;
    for (auto& r : rows) out.push_back(r.local);
    return out;
  }
  static void ReadOnly(bool on) {
    GlobalDBManager().Db()->runStatement(on ? "PRAGMA query_only = 1;" : "PRAGMA query_only = 0;");
  }

  CSyncLogInfo db;
};

struct Coverage {
  const char16_t* path;
  int isFolder;
  bool covered;
  int relation;  // -1: not compared
};

void ExpectCoverage(const std::vector<Coverage>& cases) {
  for (const auto& c : cases) {
    int relation = -1;
    EXPECT_EQ(cfg().CheckPathInSyncConfig(c.path, c.isFolder, &relation), c.covered) << U8(c.path);
    if (c.relation != -1) {
      EXPECT_EQ(relation, c.relation) << U8(c.path);
    }
  }
}

TEST_F(SyncConfigTest, TheWholeDriveCoversThePersonalRootOnly) {
  ASSERT_EQ(Apply(kRoot, 1, {}), 1);
  ExpectCoverage({
      {u"\\. Personal_Root", 1, true, 3},
      {u"\\. Personal_Root\\A\\b.txt", 0, true, 3},
      {u"\\. Group_Root\\Team", 1, false, 3},
      {u"\\. Shared_folder\\x", 0, false, 3},
      {u"\\Elsewhere\\x", 1, false, -1},
  });
  int relation = -1;
  EXPECT_FALSE(cfg().CheckPathInSyncConfig(u"\\Elsewhere", 1, &relation));
  EXPECT_EQ(relation, -1);
  EXPECT_TRUE(cfg().IsWholeDriveSelected());
  EXPECT_TRUE(cfg().HasSingleSelectedConfig());
  EXPECT_EQ(cfg().GetSingleConfigPath(), kRoot);
}

TEST_F(SyncConfigTest, SelectedItemsCoverThemselvesWhatLiesInThemAndWhatHoldsThem) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Folder(u"\\. Personal_Root\\A", u"ka"), File(u"\\. Personal_Root\\Docs\\f.txt", u"kf"),
                   Folder(u"\\. Group_Root\\Team\\X", u"kx")}),
            1);
  ExpectCoverage({
      {u"\\. Personal_Root\\A", 1, true, 1},
      {u"\\. personal_root\\a", 1, true, 1},
      {u"\\. Personal_Root\\A\\x.txt", 0, true, 3},
      {u"\\. Personal_Root\\A\\sub", 1, true, 3},
      {u"\\. Personal_Root", 1, true, 2},
      {u"\\. Personal_Root\\AB", 1, false, -1},  // a sibling whose name begins with A's
      {u"\\. Personal_Root\\AB\\c", 1, false, -1},
      {u"\\. Personal_Root\\Docs\\f.txt", 0, true, 1},
      {u"\\. Personal_Root\\Docs\\g.txt", 0, false, -1},
      {u"\\. Personal_Root\\Docs", 1, true, 2},
      {u"\\. Group_Root\\Team", 1, true, 2},
      {u"\\. Group_Root\\Team\\X\\deep\\er", 1, true, 3},
      {u"\\. Public_Root\\Team\\X", 1, false, -1},  // another root: its entries are not compared
      {u"\\. Shared_folder", 1, false, -1},
      {u"\\Other\\A", 1, false, -1},
  });
  EXPECT_FALSE(cfg().IsWholeDriveSelected());

  // The list's order decides: an item seen inside the path makes the
  // relation 2 even when a later item is the path itself.
  ASSERT_EQ(Apply(kRoot, 2, {Folder(u"\\. Personal_Root\\P\\Q", u"q"), Folder(u"\\. Personal_Root\\P", u"p")}), 1);
  ExpectCoverage({{u"\\. Personal_Root\\P", 1, true, 2}});
  ASSERT_EQ(Apply(kRoot, 2, {Folder(u"\\. Personal_Root\\P", u"p"), Folder(u"\\. Personal_Root\\P\\Q", u"q")}), 1);
  ExpectCoverage({{u"\\. Personal_Root\\P", 1, true, 1}});

  // Nothing selected, or select type 3: nothing is covered.
  for (int32_t type : {0, 3}) {
    cfg().ClearLists();
    ASSERT_EQ(Apply(u"C:\\None", type, {}), 1) << type;
    ExpectCoverage({{u"\\. Personal_Root\\A", 1, false, -1}, {u"\\. Personal_Root", 1, false, -1}});
  }
}

TEST_F(SyncConfigTest, AddingTakesOnlyWhatIsNotCoveredAndMarksFiles) {
  ASSERT_EQ(Apply(kRoot, 2, {}), 1);
  EXPECT_FALSE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\New", 1, nullptr));
  std::u16string server;
  EXPECT_EQ(cfg().AddLocalConfig(u"\\. Personal_Root\\New", u"kn", 1, &server), 1);
  EXPECT_EQ(server, u"/. Personal_Root/New");
  EXPECT_EQ(cfg().AddLocalConfig(u"\\. Personal_Root\\Docs\\f.txt", u"kf", 0, &server), 1);
  EXPECT_EQ(server, u"/. Personal_Root/Docs/<FileNotInFold>/f.txt");
  int relation = -1;
  EXPECT_TRUE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\Docs\\f.txt", 0, &relation));
  EXPECT_EQ(relation, 1);
  ExpectListIsTable();
  EXPECT_EQ(Table().size(), 2u);

  // Already covered: nothing written anywhere.
  server = u"unchanged";
  EXPECT_EQ(cfg().AddLocalConfig(u"\\. Personal_Root\\New", u"kn", 1, &server), 0);
  EXPECT_EQ(cfg().AddLocalConfig(u"\\. personal_root\\new\\child", u"kc", 1, &server), 0);
  EXPECT_EQ(cfg().AddLocalConfig(u"\\. Personal_Root\\Docs\\f.txt", u"kf", 0, &server), 0);
  EXPECT_EQ(cfg().AddLocalConfig(u"", u"k", 1, &server), 0);
  EXPECT_EQ(server, u"unchanged");
  EXPECT_EQ(Table().size(), 2u);
  ExpectListIsTable();

  // A path longer than the record's field is cut with its terminator.
  const std::u16string deep = u"\\. Personal_Root\\" + std::u16string(1100, u'd');
  EXPECT_EQ(cfg().AddLocalConfig(deep, u"kd", 1), 1);
  auto list = cfg().LocalConfig();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::u16string(list[2].localpath).size(), 1023u);
  EXPECT_EQ(list[2].is_folder, 0);  // the list does not keep the folder flag
}

TEST_F(SyncConfigTest, DeletingRemovesTheItemAndWhatLiesBelowItButNoSibling) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Folder(u"\\. Personal_Root\\A", u"ka"), Folder(u"\\. Personal_Root\\A\\Deep", u"kd"),
                   Folder(u"\\. Personal_Root\\AB", u"kab"), Folder(u"\\. Personal_Root\\B", u"kb")}),
            1);
  ExpectListIsTable();
  cfg().DeleteLocalConfig(u"\\. personal_root\\a", 1);
  EXPECT_EQ(Locals(List()), (std::vector<std::u16string>{u"\\. Personal_Root\\AB", u"\\. Personal_Root\\B"}));
  ExpectListIsTable();
  EXPECT_TRUE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\AB\\x", 1, nullptr));
  EXPECT_FALSE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\A", 1, nullptr));

  // A path the configuration does not cover changes nothing.
  cfg().DeleteLocalConfig(u"\\. Personal_Root\\Z", 1);
  EXPECT_EQ(List().size(), 2u);
  ExpectListIsTable();

  // The personal root holds both: both go.
  cfg().DeleteLocalConfig(u"\\. Personal_Root", 1);
  EXPECT_TRUE(List().empty());
  ExpectListIsTable();
}

TEST_F(SyncConfigTest, RenamingMovesOnlyTheLeadingPathOnce) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Folder(u"\\. Personal_Root\\A", u"ka"), Folder(u"\\. Personal_Root\\A\\c", u"kc"),
                   Folder(u"\\. Personal_Root\\AB\\c", u"kab"), Folder(u"\\. Personal_Root\\X\\A", u"kxa"),
                   File(u"\\. Personal_Root\\Docs\\f.txt", u"kf")}),
            1);
  cfg().RenameLocalConfig(u"\\. personal_root\\a", u"\\. Personal_Root\\NewA", 1);
  const std::vector<Row> want = {
      {u"\\. Personal_Root\\NewA", u"/. Personal_Root/NewA", u"ka"},
      {u"\\. Personal_Root\\NewA\\c", u"/. Personal_Root/NewA/c", u"kc"},
      {u"\\. Personal_Root\\AB\\c", u"/. Personal_Root/AB/c", u"kab"},
      {u"\\. Personal_Root\\X\\A", u"/. Personal_Root/X/A", u"kxa"},
      {u"\\. Personal_Root\\Docs\\f.txt", u"/. Personal_Root/Docs/<FileNotInFold>/f.txt", u"kf"},
  };
  EXPECT_EQ(List(), want);
  ExpectListIsTable();

  // A selected file keeps its marker under its new name.
  cfg().RenameLocalConfig(u"\\. Personal_Root\\Docs\\f.txt", u"\\. Personal_Root\\Docs\\g.txt", 0);
  EXPECT_EQ(List().back(), (Row{u"\\. Personal_Root\\Docs\\g.txt", u"/. Personal_Root/Docs/<FileNotInFold>/g.txt",
                                u"kf"}));
  ExpectListIsTable();
  EXPECT_TRUE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\Docs\\g.txt", 0, nullptr));
  EXPECT_FALSE(cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\Docs\\f.txt", 0, nullptr));

  // Not covered: nothing renamed.
  cfg().RenameLocalConfig(u"\\. Personal_Root\\Q", u"\\. Personal_Root\\R", 1);
  EXPECT_EQ(List().size(), want.size());
  ExpectListIsTable();
}

TEST_F(SyncConfigTest, ListedItemsRekeyOrMoveTheirSelectedEntries) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Folder(u"\\. Personal_Root\\A", u"ka"), Folder(u"\\. Personal_Root\\B", u"kb"),
                   Folder(u"\\. Personal_Root\\C", u"kc")}),
            1);
  struct Case {
    const char16_t* path;
    bool folder;
    const char16_t* key;
    bool relevant;
    int flag;
  } cases[] = {
      {u"/. Personal_Root/A/", true, u"KA", true, 0},         // the item itself, same key
      {u"/. Personal_Root/A/in/", true, u"x", true, -1},       // inside
      {u"/. Personal_Root/", true, u"x", true, -1},            // above
      {u"/. Personal_Root/A/f.txt", false, u"x", true, -1},    // a file inside
      {u"/. Personal_Root/AB/", true, u"x", false, -1},        // a sibling
  };
  for (const auto& c : cases) {
    int flag = -1;
    EXPECT_EQ(cfg().CheckResourceKeyOrPathChanged(c.path, c.folder, c.key, &flag), c.relevant) << U8(c.path);
    EXPECT_EQ(flag, c.flag) << U8(c.path);
  }
  EXPECT_EQ(Locals(List()),
            (std::vector<std::u16string>{u"\\. Personal_Root\\A", u"\\. Personal_Root\\B", u"\\. Personal_Root\\C"}));

  // The item itself under a new key: re-keyed, moved to the end, stored.
  int flag = -1;
  EXPECT_TRUE(cfg().CheckResourceKeyOrPathChanged(u"/. Personal_Root/A/", true, u"ka2", &flag));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(List().back(), (Row{u"\\. Personal_Root\\A", u"/. Personal_Root/A", u"ka2"}));
  ExpectListIsTable();

  // The key of B met under another path: the entry follows it (lower-cased).
  flag = -1;
  EXPECT_TRUE(cfg().CheckResourceKeyOrPathChanged(u"/. Personal_Root/Moved/", true, u"KB", &flag));
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(List().back(), (Row{u"\\. personal_root\\moved", u"/. personal_root/moved", u"kb"}));
  EXPECT_EQ(Locals(List()), (std::vector<std::u16string>{u"\\. Personal_Root\\C", u"\\. Personal_Root\\A",
                                                         u"\\. personal_root\\moved"}));
  auto table = Table();
  EXPECT_NE(std::find(table.begin(), table.end(), Row{u"\\. personal_root\\moved", u"/. personal_root/moved", u"kb"}),
            table.end());
}

TEST_F(SyncConfigTest, TheSettingsAnswersBySelectType) {
  // Select type 2, two items: server paths of 3 and 4 units, keys of 5 and 6.
  ASSERT_EQ(Apply(kRoot, 2, {Item(u"\\p1", u"/p1", u"k2345", u"t1"), Item(u"\\p22", u"/p22", u"k23456")}), 1);
  {
    Body b;
    cfg().BuildSyncSettingPipeBody(b.body, &b.size);
    ASSERT_NE(b.body, nullptr);
    EXPECT_EQ(b.size, 2096u);
    EXPECT_EQ(b.body->present, 1);
    EXPECT_EQ(b.body->wholeRootFlag, 0);
    EXPECT_EQ(std::u16string(b.body->rootPath), kRoot);
    EXPECT_EQ(b.List(), std::u16string(u"/p1|k2345:/p22|k23456") + u'\0');
  }
  int kind = -1;
  std::u16string path;
  bool all = true;
  std::set<_SYNCCONFIG_INFO> set{{u"stale", u"/stale", u""}};
  cfg().GetSyncSettingSet(kind, &path, &all, &set);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(path, kRoot);
  EXPECT_FALSE(all);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->strServerPath, u"/p1");
  EXPECT_EQ(set.begin()->strTopic, u"t1");

  struct Case {
    int32_t type;
    uint32_t size;  // 0: no body
    uint8_t present, whole;
    int kind;
  } cases[] = {
      {1, 2052, 1, 1, 1}, {2, 2052, 1, 0, 1}, {0, 2052, 0, 0, 0}, {3, 2052, 0, 0, 0}, {5, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("select type " + std::to_string(c.type));
    // A path of its own: select type 0 reads back what the database holds.
    const std::u16string root = u"C:\\Type" + plat::Utf8To16(std::to_string(c.type));
    cfg().ClearLists();
    ASSERT_EQ(Apply(root, c.type, {}), 1);
    Body b;
    PIPE_BODY_SYNC_SETTING unused{};
    PIPE_BODY_SYNC_SETTING* made = &unused;
    cfg().BuildSyncSettingPipeBody(made, &b.size);
    if (made != &unused) b.body = made;
    EXPECT_EQ(b.size, c.size);
    if (c.size == 0) {
      EXPECT_EQ(made, &unused);  // left as the caller set it
    } else {
      ASSERT_NE(b.body, nullptr);
      EXPECT_EQ(b.body->present, c.present);
      EXPECT_EQ(b.body->wholeRootFlag, c.whole);
      EXPECT_EQ(b.body->reserved, 0);
      EXPECT_EQ(b.body->firstFlag, 0);
      EXPECT_EQ(std::u16string(b.body->rootPath), c.present ? root : u"");
    }
    kind = -1;
    path = u"untouched";
    set = {{u"k", u"/x", u""}};
    cfg().GetSyncSettingSet(kind, &path, nullptr, &set);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(path, c.type == 1 || c.type == 2 ? root : u"untouched");
    EXPECT_EQ(set.size(), c.type == 1 || c.type == 2 ? 0u : 1u);
  }
  // No configuration at all reads as select type 0.
  cfg().ClearLists();
  Body none;
  cfg().BuildSyncSettingPipeBody(none.body, &none.size);
  ASSERT_NE(none.body, nullptr);
  EXPECT_EQ(none.size, 2052u);
  EXPECT_EQ(none.body->present, 0);
}

TEST_F(SyncConfigTest, AfterReloadOnceOneBodyComesFromTheSavedCopies) {
  ASSERT_EQ(Apply(kRoot, 1, {}), 1);
  cfg().SaveConfigCopy();
  ASSERT_EQ(Apply(kRoot, 2, {Item(u"\\p1", u"/p1", u"k2345"), Item(u"\\p22", u"/p22", u"k23456")}), 1);
  cfg().SetReloadOnce();
  Body saved, current, again;
  cfg().BuildSyncSettingPipeBody(saved.body, &saved.size);
  cfg().BuildSyncSettingPipeBody(current.body, &current.size);
  cfg().BuildSyncSettingPipeBody(again.body, &again.size);
  EXPECT_EQ(saved.size, 2052u);
  EXPECT_EQ(saved.body->wholeRootFlag, 1);
  EXPECT_EQ(current.size, 2096u);
  EXPECT_EQ(again.size, 2096u);
}

TEST_F(SyncConfigTest, ANewSettingKeepsThePreviousListsAndZeroesTheRest) {
  ASSERT_EQ(Apply(u"C:\\Old", 2, {Folder(u"\\. Personal_Root\\A", u"ka")}), 1);
  EXPECT_EQ(SyncPaths(), std::vector<std::u16string>{u"c:\\old"});
  auto item = Item(u"\\. Group_Root\\T", u"/. Group_Root/T", u"kt", u"topic7");
  item.is_folder = 1;
  std::memset(item.reserved, 0xAB, sizeof item.reserved);
  BoundedCopy(item.tb_fail_folder_info, 520, u"fail");
  ASSERT_EQ(Apply(kRoot, 2, {item}), 1);
  // The old path's row is gone; the previous lists are kept.
  EXPECT_EQ(SyncPaths(), std::vector<std::u16string>{u"c:\\sync"});
  EXPECT_EQ(cfg().GetSingleConfigPath(), kRoot);
  EXPECT_EQ(cfg().GetSingleLastConfigPath(), u"C:\\Old");
  EXPECT_TRUE(cfg().HasSingleSelectedLastConfig());
  std::set<_SYNCCONFIG_INFO> last;
  cfg().CollectLastConfigEntries(last);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last.begin()->strServerPath, u"/. Personal_Root/A");
  // The new entry: path, server path, key and topic; nothing else.
  auto list = cfg().LocalConfig();
  ASSERT_EQ(list.size(), 1u);
  stSYNC_SETTING_FILTER want = Item(u"\\. Group_Root\\T", u"/. Group_Root/T", u"kt", u"topic7");
  EXPECT_EQ(std::memcmp(&list[0], &want, sizeof want), 0);
  EXPECT_TRUE(cfg().HasGroupRootConfig());
  ExpectListIsTable();

  // Select type 0: the database's configuration is read back; nothing is
  // copied into the previous lists (the reload empties them).
  ASSERT_EQ(Apply(u"C:\\Zero", 0, {}), 1);
  EXPECT_EQ(SyncPaths(), std::vector<std::u16string>{u"c:\\zero"});
  EXPECT_TRUE(plat::EqualsNoCase(cfg().GetSingleConfigPath(), u"C:\\Zero"));
  EXPECT_EQ(cfg().GetSingleLastConfigPath(), u"");  // a reload empties the previous sync list
  EXPECT_FALSE(cfg().HasSingleSelectedConfig());
  ExpectListIsTable();
}

TEST_F(SyncConfigTest, ARefusedSettingChangesNothing) {
  ASSERT_EQ(Apply(kRoot, 2, {Folder(u"\\. Personal_Root\\A", u"ka")}), 1);
  const auto list = List();
  const auto table = Table();
  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(List(), list);
    EXPECT_EQ(Table(), table);
    EXPECT_EQ(cfg().GetSingleConfigPath(), kRoot);
    EXPECT_EQ(SyncPaths(), std::vector<std::u16string>{u"c:\\sync"});
    EXPECT_EQ(cfg().GetSingleLastConfigPath(), u"");
  };

  // Items counted but not given.
  stSYNC_SETTING s{};
  BoundedCopy(s.localRootPath, 1024, kRoot);
  s.selectType = 2;
  s.itemCount = 2;
  EXPECT_EQ(cfg().ReUpdateSyncConfig(&s), 0);
  EXPECT_EQ(s.result, 1);
  unchanged("no items");
  EXPECT_EQ(cfg().ReUpdateSyncConfig(nullptr), 0);

  ReadOnly(true);
  // The same path: the update itself is refused (result 1).
  int32_t result = 0;
  EXPECT_EQ(Apply(kRoot, 2, {Folder(u"\\. Personal_Root\\B", u"kb")}, &result), 0);
  EXPECT_EQ(result, 1);
  unchanged("update refused");
  // Another path: the old row cannot be deleted (result untouched).
  result = 7;
  EXPECT_EQ(Apply(u"C:\\Other", 2, {Folder(u"\\. Personal_Root\\B", u"kb")}, &result), 0);
  EXPECT_EQ(result, 7);
  unchanged("old row kept");
  // Select type 0 on a path not stored yet: the insert is refused (result 1).
  cfg().ClearLists();
  result = 0;
  EXPECT_EQ(Apply(u"C:\\Other", 0, {}, &result), 0);
  EXPECT_EQ(result, 1);
  ReadOnly(false);
  EXPECT_EQ(SyncPaths(), std::vector<std::u16string>{u"c:\\sync"});
  EXPECT_EQ(Table(), table);

  // Without a database nothing can be stored.
  cfg().SetSyncLogInfo(nullptr);
  result = 0;
  EXPECT_EQ(Apply(kRoot, 1, {}, &result), 0);
  EXPECT_EQ(result, 1);
}

TEST_F(SyncConfigTest, AReloadTellsTheMainWindowOfAnotherProcessUnlessItFails) {
  plat::testing::WindowOwnerProcess main;
  ASSERT_GT(main.hwnd, 0);
  ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\A", u"/. Personal_Root/A", u"ka", 1), 0);
  cfg().ReloadSyncConfig();
  EXPECT_EQ(main.NextLine(10000), "msg 33837 0 1");
  EXPECT_EQ(cfg().GetSingleConfigPath(), kRoot);
  EXPECT_EQ(List().size(), 1u);

  // Posts from here on are told apart by a marker after each reload.
  auto marker = [&](int n) {
    ASSERT_TRUE(plat::win::PostMessage(main.hwnd, plat::win::kWmApp + 5, n, n));
    EXPECT_EQ(main.NextLine(10000), "msg " + std::to_string(plat::win::kWmApp + 5) + " " + std::to_string(n) + " " +
                                        std::to_string(n));
  };
  // The selected items' table cannot be read: they are emptied, no post.
  GlobalDBManager().Db()->runStatement("ALTER TABLE tb_sync_conf_local_info RENAME TO hidden;");
  cfg().ReloadSyncConfig();
  marker(1);
  EXPECT_EQ(cfg().GetSingleConfigPath(), kRoot);
  EXPECT_TRUE(List().empty());
  GlobalDBManager().Db()->runStatement("ALTER TABLE hidden RENAME TO tb_sync_conf_local_info;");
  cfg().ReloadSyncConfig();
  EXPECT_EQ(main.NextLine(10000), "msg 33837 0 1");
  EXPECT_EQ(List().size(), 1u);

  // The sync configuration cannot be read: it is emptied, the selected
  // items stay, no post.
  GlobalDBManager().Db()->runStatement("ALTER TABLE tb_sync_conf_info RENAME TO hidden;");
  cfg().ReloadSyncConfig();
  marker(2);
  EXPECT_EQ(cfg().GetSingleConfigPath(), u"");
  EXPECT_EQ(List().size(), 1u);
  GlobalDBManager().Db()->runStatement("ALTER TABLE hidden RENAME TO tb_sync_conf_info;");

  // Without a database a reload does nothing.
  cfg().SetSyncLogInfo(nullptr);
  cfg().ReloadSyncConfig();
  marker(3);
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(SyncConfigTest, RootPredicatesAndSharedFolderNames) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Folder(u"\\. Group_Root\\Team", u"kg"), Folder(u"\\. Public_Root\\Co", u"kp"),
                   Folder(u"\\. Shared_folder\\S", u"ks"), File(u"\\. Personal_Root\\Docs\\f", u"kf"),
                   Item(u"\\Top", u"/Top", u"kt")}),
            1);
  for (auto type : {OLBRIX_FOLDER_PERSONAL, OLBRIX_FOLDER_SHARED, OLBRIX_FOLDER_GROUP, OLBRIX_FOLDER_PUBLIC})
    EXPECT_TRUE(cfg().HasConfigUnderRootType(type)) << type;
  EXPECT_FALSE(cfg().HasConfigUnderRootType(OLBRIX_FOLDER_UNKNOWN));
  EXPECT_TRUE(cfg().HasGroupRootConfig());
  EXPECT_TRUE(cfg().HasPublicRootConfig());
  EXPECT_TRUE(cfg().HasSharedRootConfig());
  EXPECT_TRUE(cfg().SharesRootWithConfig(u"\\. GROUP_ROOT\\Other"));
  EXPECT_TRUE(cfg().SharesRootWithConfig(u"\\. Personal_Root"));
  EXPECT_FALSE(cfg().SharesRootWithConfig(u"\\Elsewhere"));

  struct Case {
    const char16_t* name;
    const char16_t* key;
    bool changed;
  } cases[] = {
      {u"Team2", u"kg", true},   {u"team", u"kg", false},  // the case alone is no new name
      {u"N", u"kg", false},                                  // too short to count
      {u"Team2", u"KG", false},                              // the key compares exactly
      {u"S2", u"ks", false},                                 // items under the shared root are skipped
      {u"g", u"kf", false},     {u"gg", u"kf", false},       // as are selected files
      {u"Top2", u"kt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cfg().IsSharedFolderNameChanged(c.name, c.key), c.changed) << U8(c.name) << " " << U8(c.key);

  // Fewer roots, and the shared root by its key alone.
  ASSERT_EQ(Apply(kRoot, 2, {Item(u"\\. Shared_folder", u"/. Shared_folder", u"SharedRoot")}), 1);
  EXPECT_TRUE(cfg().HasSharedRootConfig());
  EXPECT_FALSE(cfg().HasGroupRootConfig());
  EXPECT_FALSE(cfg().HasPublicRootConfig());
  EXPECT_FALSE(cfg().HasConfigUnderRootType(OLBRIX_FOLDER_PERSONAL));
  ASSERT_EQ(Apply(kRoot, 2, {Item(u"\\. Shared_folder", u"/. Shared_folder", u"x")}), 1);
  EXPECT_FALSE(cfg().HasSharedRootConfig());
  ASSERT_EQ(Apply(kRoot, 1, {Folder(u"\\. Group_Root\\Team", u"kg")}), 1);
  EXPECT_FALSE(cfg().SharesRootWithConfig(u"\\. Group_Root\\Team"));  // select type 2 only

  // Two configuration rows: no single path.
  ASSERT_EQ(db.SetSyncConfig(u"C:\\Second"), 0);
  cfg().ReloadSyncConfig();
  EXPECT_EQ(cfg().GetSingleConfigPath(), u"");
}

// One writer adds, renames, deletes and re-keys selected items on the real
// database while readers ask for coverage, collect the entries and build
// pipe bodies. Each body must be whole (its size the rule's for its own
// text); at the end list and table agree. Seeded and bounded by rounds.
TEST_F(SyncConfigTest, SeededReadersBesideAWriterSeeWholeStates) {
  ASSERT_EQ(Apply(kRoot, 2, {Folder(u"\\. Personal_Root\\Base", u"kbase")}), 1);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(seed + 100 + static_cast<uint32_t>(t));
      while (!done) {
        const std::u16string path = u"\\. Personal_Root\\F" + plat::Utf8To16(std::to_string(rng() % 8));
        int relation = 0;
        cfg().CheckPathInSyncConfig(path, 1, &relation);
        if (!cfg().CheckPathInSyncConfig(u"\\. Personal_Root\\Base\\x", 1, &relation) || relation != 3) ++faults;
        std::set<_SYNCCONFIG_INFO> entries;
        cfg().CollectConfigEntries(entries);
        Body b;
        cfg().BuildSyncSettingPipeBody(b.body, &b.size);
        size_t want = 2052;
        const std::u16string text = b.List();
        std::vector<std::u16string> pairs;
        SplitString(std::u16string_view(text).substr(0, text.empty() ? 0 : text.size() - 1), u":", pairs);
        for (const auto& p : pairs) want += (p.size() + 1) * 2;
        if (b.size != want || pairs.empty() || entries.empty()) ++faults;
      }
    });
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 400; ++i) {
    const std::u16string name = u"\\. Personal_Root\\F" + plat::Utf8To16(std::to_string(rng() % 8));
    switch (rng() % 4) {
      case 0: cfg().AddLocalConfig(name, u"k" + name.substr(17), 1); break;
      case 1: cfg().DeleteLocalConfig(name, 1); break;
      case 2: {
        // Never onto a name selected already: two entries of one path are
        // told apart differently by the list and by the table.
        const std::u16string to = u"\\. Personal_Root\\G" + plat::Utf8To16(std::to_string(i));
        cfg().RenameLocalConfig(name, to, 1);
        break;
      }
      default:  // a new key each time: re-keys the item itself, never moves another
        cfg().CheckResourceKeyOrPathChanged(SlashPathFromBackslashPath(name) + u"/", true,
                                            u"x" + plat::Utf8To16(std::to_string(i)), nullptr);
        break;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  ExpectListIsTable();
}

// ---- The walks against the plain scans --------------------------------------------------

// The coverage walk over every selected item, as the engine's rule states it.
bool ScanCoverage(const std::vector<stSYNC_SETTING_FILTER>& list, const std::u16string& path, int isFolder,
                  int* relation) {
  const int root = GetRootFolderType(path);
  if (root == kRootKindOther || list.empty()) return false;
  std::u16string target = SlashPathFromBackslashPath(path);
  if (!isFolder) {
    const size_t slash = target.rfind(u'/');
    if (slash != std::u16string::npos)
      target = target.substr(0, slash + 1) + u"<FileNotInFold>" + target.substr(slash);
    std::replace(target.begin(), target.end(), u'\\', u'/');
    ReplaceAllNoCase(target, u"//", u"/");
  }
  bool matched = false, contains = false;
  for (const auto& e : list) {
    const std::u16string b = BackslashPathFromSlashPath(std::u16string(e.server_path));
    if (GetRootFolderType(b) != root) continue;
    const int r = IsPathUnder(target, SlashPathFromBackslashPath(b));
    *relation = r;
    if (r == kPathSame || r == kPathUnderBase) {
      matched = true;
      break;
    }
    if (r == kPathBaseUnder) contains = true;
  }
  if (contains) *relation = kPathBaseUnder;
  return matched || contains;
}

// The listing's test over every selected item, changing the list as the
// engine's rule states it.
bool ScanListing(std::vector<stSYNC_SETTING_FILTER>& list, const std::u16string& path, bool isFolder,
                 const std::u16string& key, int* flag) {
  std::u16string item = path;
  if (!isFolder) {
    const size_t slash = path.rfind(u'/');
    item = slash == std::u16string::npos ? u"" : path.substr(0, slash + 1) + u"<FileNotInFold>" + path.substr(slash);
  }
  const std::u16string m = plat::ToLower(item);
  for (size_t i = 0; i < list.size(); ++i) {
    auto& e = list[i];
    const std::u16string h = plat::ToLower(std::u16string(e.server_path)) + u"/";
    if (h == m) {
      *flag = 0;
      if (!plat::EqualsNoCase(e.file_resourcekey, key)) {
        BoundedCopy(e.file_resourcekey, 520, key);
        std::rotate(list.begin() + i, list.begin() + i + 1, list.end());
      }
      return true;
    }
    if ((h.size() > m.size() && h.find(m) != std::u16string::npos) || (h.size() <= m.size() && m.starts_with(h)))
      return true;
    if (plat::EqualsNoCase(e.file_resourcekey, key)) {
      std::u16string n = m;
      if (isFolder && h.find(u"<filenotinfold>") != std::u16string::npos) n += u"<FileNotInFold>";
      if (!n.empty() && n.back() == u'/') n.pop_back();
      std::u16string local = n;
      std::replace(local.begin(), local.end(), u'/', u'\\');
      std::memset(e.server_path, 0, sizeof e.server_path);
      std::memset(e.localpath, 0, sizeof e.localpath);
      BoundedCopy(e.server_path, 1024, n);
      BoundedCopy(e.localpath, 1024, local);
      std::rotate(list.begin() + i, list.begin() + i + 1, list.end());
      return true;
    }
  }
  return false;
}

// Random selections of odd and ordinary items (nested, siblings, files,
// every root, paths in no root, trailing and missing "/", case changes)
// and random questions: the walks answer as the plain scans do, and the
// listing's test leaves the list as the scan leaves its copy.
TEST_F(SyncConfigTest, TheWalksAnswerAsThePlainScans) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](std::initializer_list<const char16_t*> from) { return std::u16string(from.begin()[rng() % from.size()]); };
  auto root = [&] {
    return pick({u". Personal_Root", u". personal_root", u". Group_Root", u". Shared_folder", u". Public_Root",
                 u"Other", u""});
  };
  auto components = [&](char16_t sep) {
    std::u16string out;
    const int depth = static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) out += sep + pick({u"a", u"A", u"ab", u"b", u"x y", u"<FileNotInFold>"});
    return out;
  };
  auto key = [&] { return pick({u"k1", u"K1", u"k2", u"k3", u"sharedroot", u""}); };
  int questions = 0;
  for (int table = 0; table < 120; ++table) {
    std::vector<stSYNC_SETTING_FILTER> items;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::u16string server = u"/" + root() + components(u'/');
      if (rng() % 8 == 0) server += u"/";
      if (rng() % 10 == 0) server = server.substr(1);
      items.push_back(Item(BackslashPathFromSlashPath(server), server, key()));
    }
    cfg().ClearLists();
    ASSERT_EQ(Apply(kRoot, 2, items), 1);
    for (int q = 0; q < 12; ++q, ++questions) {
      if (rng() % 2) {
        const std::u16string path = u"\\" + root() + components(u'\\');
        const int isFolder = static_cast<int>(rng() % 2);
        int want = -7, got = -7;
        const bool scan = ScanCoverage(cfg().LocalConfig(), path, isFolder, &want);
        EXPECT_EQ(cfg().CheckPathInSyncConfig(path, isFolder, &got), scan) << U8(path) << " " << isFolder;
        EXPECT_EQ(got, want) << U8(path) << " " << isFolder;
      } else {
        std::u16string path = u"/" + root() + components(u'/');
        if (rng() % 2) path += u"/";
        if (rng() % 10 == 0) path = path.substr(1);
        const bool isFolder = rng() % 2;
        const std::u16string k = key();
        auto copy = cfg().LocalConfig();
        int want = -7, got = -7;
        const bool scan = ScanListing(copy, path, isFolder, k, &want);
        EXPECT_EQ(cfg().CheckResourceKeyOrPathChanged(path, isFolder, k, &got), scan) << U8(path) << " " << isFolder;
        EXPECT_EQ(got, want) << U8(path);
        EXPECT_EQ(List(), RowsOf(copy)) << U8(path) << " " << U8(k);
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(questions, 1000);
}

// The server form of a local path below the shared, group and public roots:
// the top folder's local name becomes the server name its selected item keeps.
TEST_F(SyncConfigTest, ServerFormOfALocalPathTakesTheTopFolderNameOfItsSelectedItem) {
  ASSERT_EQ(Apply(kRoot, 2,
                  {Item(u"\\. Shared_folder\\Team", u"/. Shared_folder/Team (kim)", u"ks"),
                   Item(u"\\. Group_Root\\Dev\\Sub", u"/. Group_Root/Developers/Sub", u"kg"),
                   File(u"\\. Public_Root\\Co\\memo.txt", u"kf"),
                   Folder(u"\\. Personal_Root\\Docs", u"kd")}),
            1);
  struct Case {
    std::u16string path, want;
  } cases[] = {
      {u"\\. Shared_folder\\Team\\a\\b.txt", u"\\. Shared_folder\\Team (kim)\\a\\b.txt"},
      {u"\\. shared_folder\\TEAM", u"\\. shared_folder\\Team (kim)"},
      {u"\\. Group_Root\\Dev\\Other", u"\\. Group_Root\\Developers\\Other"},
      {u"\\. Public_Root\\Co\\x", u"\\. Public_Root\\Co\\x"},
      // No selected item with that top folder (a longer name is another folder).
      {u"\\. Shared_folder\\Teams\\a", u"\\. Shared_folder\\Teams\\a"},
      {u"\\. Shared_folder", u"\\. Shared_folder"},
      // Only the three roots are converted.
      {u"\\. Personal_Root\\Docs\\a", u"\\. Personal_Root\\Docs\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildServerPathFromLocal(c.path), c.want) << U8(c.path);
  int relation = -1;
  EXPECT_TRUE(cfg().CheckPathInSyncConfig(BuildServerPathFromLocal(u"\\. Shared_folder\\Team\\a"), 1, &relation))
      << "the server form is what the configuration covers";
  EXPECT_FALSE(cfg().CheckPathInSyncConfig(u"\\. Shared_folder\\Team\\a", 1, nullptr)) << "the local form is not";
}

}  // namespace
