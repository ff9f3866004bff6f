// The move of a folder's rows by set statements against the same move done
// one row at a time (the reference below: one DELETE and one UPDATE or
// INSERT per descendant, in the order the table gives them), on a table of
// tree shapes. Both run on the same starting rows; every row of every file
// table, with its stored types, must come out the same.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "PathUtil.h"
#include "TextConvert.h"
#include "db_test_support.h"

namespace {

// Joins the two with one backslash, so rest must not start with one itself.
std::u16string P(const std::u16string& root, const std::u16string& rest) { return root + u"\\" + rest; }

// The manager's own connection, so the reference, the fixture and the set move work on the same
// tables. The manager must be open, since its pointer is dereferenced at once.
CppSQLite3DB& Conn() { return *GlobalDBManager().Db(); }

// A failing statement throws from here. MoveOneByOne relies on that to leave its loop and roll
// back.
void Run(const SqlText& s) {
  CppSQLite3Statement stmt = s.Prepare(Conn());
  stmt.runStatement();
}

// The move one row at a time; the item's own row as the set form writes it.
int32_t MoveOneByOne(const std::u16string& oldPath, const SYNC_LOG_INFO& record) {
  CDBManager& m = GlobalDBManager();
  // Rows are keyed by the lower-case UTF-8 path, so the old path may come in whatever letter case
  // the caller has. The base is converted the same way, because its byte length is later used to
  // cut the keys.
  const std::string oldKey = WideToUtf8(ToLowerCopyW(oldPath));
  const std::string newKey = WideToUtf8(ToLowerCopyW(record.file_name));
  const std::string baseKey = WideToUtf8(ToLowerCopyW(kRoot));
  std::string oldTable, newTable;
  if (!m.FindFileTableByPath(ToLowerCopyW(oldPath), oldTable) ||
      !m.FindFileTableByPath(ToLowerCopyW(record.file_name), newTable))
    return kDbNoTable;
  // The root decides the table. A move within one root can update rows in place, while a move to
  // another root has to insert them into the other table.
  const bool sameTable = oldTable == newTable;
  // A savepoint makes the many statements one unit: either the whole reference move stays or none
  // of it.
  Conn().runStatement("SAVEPOINT reference_move;");
  try {
    // Clears a stale row that already holds the new key. When only the letter case changes, both
    // keys are equal and the next delete removes that row anyway.
    if (!(sameTable && newKey == oldKey)) Run(SqlText("DELETE FROM " + newTable + " WHERE file_name = ?;").text(newKey));
    Run(SqlText("DELETE FROM " + oldTable + " WHERE file_name = ?;").text(oldKey));
    // No column list is given, so the nine values must be bound in the stored order of the
    // columns, from file_name to file_attribute.
    SqlText insert("INSERT INTO " + newTable + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    insert.text(newKey).num(record.dir_flag).num(record.sync_state).text(FileTimeToText(record.file_time));
    // The relative path is what remains of the new key after as many bytes as the base key has.
    // The new path must therefore lie under kRoot, and a key shorter than the base would make
    // substr throw.
    insert.num(record.file_size).text(newKey.substr(baseKey.size())).text(GetParentPathBackslashA(newKey));
    insert.text(WideToUtf8(record.file_resourcekey)).num(record.file_attribute);
    Run(insert);
    int32_t result = 0;
    // A file has no descendants, so its move ends with result 0 after its own row.
    if (record.dir_flag != 0) {
      struct Child {
        std::string key, time, resourceKey;
        int32_t dirFlag, syncState, attribute;
        int64_t size;
      };
      // The descendants are read completely before the first of them is written. Changing the
      // table while the query still steps through it could skip rows or meet moved ones again.
      std::vector<Child> children;
      {
        // The backslash before the percent sign keeps siblings out: for a folder a, the pattern
        // takes a\in.txt but not ab\out.txt. With '/' as the escape sign, the backslash stays an
        // ordinary character, and wildcards inside the folder's name are escaped to stand for
        // themselves.
        CppSQLite3Query q = SqlText("SELECT * FROM " + oldTable + " WHERE file_name LIKE ? ESCAPE '/';")
                                .text(CDBManager::EscapeLikePattern(oldKey) + "\\%")
                                .Prepare(Conn())
                                .runQuery();
        while (!q.atEnd()) {
          // Keys are cut to 99 UTF-16 units, counted before the conversion back to UTF-8. The cut
          // key matters for the insert into another table; the update within one table does not
          // touch the stored key.
          std::u16string key = Utf8ToWide(q.textValue("file_resourcekey", ""));
          if (key.size() > 99) key.resize(99);
          children.push_back({q.textValue("file_name", ""), q.textValue("file_time", ""), WideToUtf8(key),
                              q.intValue("dir_flag", 0), q.intValue("sync_state", 0), q.intValue("file_attribute", 0),
                              q.int64Value("file_size", 0)});
          q.moveNext();
        }
      }
      // A folder without descendants reports kDbNoRow, yet this is no failure: the savepoint is
      // still released and the folder's own row stays moved.
      if (children.empty()) result = kDbNoRow;
      for (const Child& c : children) {
        // The pattern is anchored at the start, so in a lower-case key the first match is the
        // leading folder path. Only that one is replaced: moving a to t\a turns a\f.txt into
        // t\a\f.txt.
        const size_t at = c.key.find(oldKey);
        if (at == std::string::npos) continue;
        std::string childNew = c.key;
        childNew.replace(at, oldKey.size(), newKey);
        const std::string relative = childNew.substr(baseKey.size());
        const std::string parent = GetParentPathBackslashA(childNew);
        // Removes a stale row at the child's new key. If the key does not change within the same
        // table, this delete would hit the very row that the update below is to write.
        if (!(sameTable && childNew == c.key))
          Run(SqlText("DELETE FROM " + newTable + " WHERE file_name = ?;").text(childNew));
        // Another table needs a whole new row built from the values read before. Within one table
        // only the three path columns change, so state, time, size, resource key and attribute
        // keep what is stored, including its type.
        if (!sameTable) {
          SqlText s("INSERT INTO " + newTable + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
          s.text(childNew).num(c.dirFlag).num(c.syncState).text(c.time).num(c.size).text(relative).text(parent);
          s.text(c.resourceKey).num(c.attribute);
          Run(s);
        } else {
          Run(SqlText("UPDATE " + newTable + " SET file_name = ?, relative_path = ?, parent_path = ? WHERE file_name = ?;")
                  .text(childNew)
                  .text(relative)
                  .text(parent)
                  .text(c.key));
        }
      }
    }
    Conn().runStatement("RELEASE reference_move;");
    return result;
  } catch (const CppSQLite3Exception& e) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
    // needed to end it. The caller then gets the SQLite code instead of an exception.
    Conn().runStatement("ROLLBACK TO reference_move;");
    Conn().runStatement("RELEASE reference_move;");
    return e.errorCode();
  }
}

// Every row of the four file tables with its stored types, in one order.
std::vector<std::string> Dump() {
  // quote() shows the stored type, as the text '7' and the number 7 come out differently. It also
  // turns NULL into the word NULL; a bare NULL would make the whole joined line NULL. Sorting by
  // that line makes the result independent of the order in which rows were written.
  std::vector<std::string> rows;
  for (const char* table : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"}) {
    CppSQLite3Query q = Conn().runQuery(
        (std::string("SELECT quote(file_name) || '|' || quote(dir_flag) || '|' || quote(sync_state) || '|' || "
                     "quote(file_time) || '|' || quote(file_size) || '|' || quote(relative_path) || '|' || "
                     "quote(parent_path) || '|' || quote(file_resourcekey) || '|' || quote(file_attribute) FROM ") +
         table + " ORDER BY 1;")
            .c_str());
    while (!q.atEnd()) {
      // The table name in front makes a row that landed in the wrong table count as a difference.
      rows.push_back(std::string(table) + ": " + q.textValue(0, ""));
      q.moveNext();
    }
  }
  return rows;
}

// An empty key means that Fill makes one from the row's number.
struct Row {
  std::u16string path;
  int32_t dir;
  std::u16string key;
};

// The first row must be the moved item itself, because the test takes the record's dir flag from
// it.
struct Shape {
  const char* name;
  std::vector<Row> rows;
  std::u16string from;  // the old path as the caller gives it
  std::u16string to;    // the record's new path
  int32_t expected;     // the result of both roads
};

class MoveRows : public DbTest {
 protected:
  // Runs twice for each shape and must give the same rows both times, so every value comes from
  // the shape or the row's number. It has to return void, as ASSERT_EQ needs that.
  void Fill(const Shape& shape) {
    Exec("DELETE FROM tb_file_info_personal; DELETE FROM tb_file_info_shared; DELETE FROM tb_file_info_group; "
         "DELETE FROM tb_file_info_public;");
    int n = 0;
    for (const Row& r : shape.rows) {
      ++n;
      // The numbers differ from row to row, so mixed-up rows show in the dump. The third row gets
      // 3, 30 and 9, and the key K3 if it names none.
      SYNC_LOG_INFO rec = MakeRecord(r.path, r.dir, n % 7, r.key.empty() ? u"K" + Utf8ToWide(std::to_string(n)) : r.key,
                                     n * 10, n * 3);
      ASSERT_EQ(db.SetSyncInfo(rec), 0) << shape.name;
    }
  }
};

TEST_F(MoveRows, TheSetMoveWritesWhatTheOneByOneMoveWrites) {
  // Longer than the 99 units a key may keep, so the move to another table has to show the cut.
  const std::u16string longKey(130, u'k');
  // The rows beside the moved folder are there to stay put. Read as a bare pattern, 50% _x would
  // also take 50x ax, with the percent sign matching x and the underscore matching a. In the empty
  // folder's shape, E2\x must not count as lying below E.
  const std::vector<Shape> shapes = {
      {"nested folders renamed in one root",
       {{P(kPersonal, u"A"), 1, u""},
        {P(kPersonal, u"A\\b"), 1, u""},
        {P(kPersonal, u"A\\b\\c"), 1, u""},
        {P(kPersonal, u"A\\b\\c\\d.txt"), 0, u""},
        {P(kPersonal, u"A\\x.txt"), 0, u""},
        {P(kPersonal, u"Other\\y.txt"), 0, u""}},
       P(kPersonal, u"A"),
       P(kPersonal, u"Renamed"),
       0},
      {"a folder moved deeper in one root, onto stale rows at the new keys",
       {{P(kPersonal, u"A"), 1, u""},
        {P(kPersonal, u"A\\f.txt"), 0, u""},
        {P(kPersonal, u"A\\s\\g.txt"), 0, u""},
        {P(kPersonal, u"T\\A"), 1, u"STALE"},
        {P(kPersonal, u"T\\A\\f.txt"), 0, u"STALE"},
        {P(kPersonal, u"T\\A\\only-there.txt"), 0, u""}},
       P(kPersonal, u"A"),
       P(kPersonal, u"T\\A"),
       0},
      {"LIKE and GLOB characters and quotes in names",
       {{P(kPersonal, u"50% _x [a]*?"), 1, u""},
        {P(kPersonal, u"50% _x [a]*?\\it's \"q\".txt"), 0, u""},
        {P(kPersonal, u"50% _x [a]*?\\sub\\%_.txt"), 0, u""},
        {P(kPersonal, u"50% _x [a]*?b\\stays.txt"), 0, u""},
        {P(kPersonal, u"50x ax [a]*?\\stays.txt"), 0, u""},
        {P(kPersonal, u"50% _x [a]*?/\\stays.txt"), 0, u""}},
       P(kPersonal, u"50% _x [a]*?"),
       P(kPersonal, u"to [b] 'q' %"),
       0},
      {"a change of letter case only",
       {{P(kPersonal, u"Docs"), 1, u""}, {P(kPersonal, u"Docs\\A.txt"), 0, u""}, {P(kPersonal, u"Docs\\S\\b"), 0, u""}},
       P(kPersonal, u"dOCS"),
       P(kPersonal, u"DOCS"),
       0},
      {"letters beyond ASCII",
       {{P(kPersonal, u"Ärger"), 1, u""},
        {P(kPersonal, u"Ärger\\Öl\\日本.txt"), 0, u""},
        {P(kPersonal, u"Ärgerlich\\x"), 0, u""}},
       P(kPersonal, u"ÄRGER"),
       P(kPersonal, u"Über"),
       0},
      {"a sibling with a common prefix",
       {{P(kPersonal, u"a"), 1, u""},
        {P(kPersonal, u"a\\in.txt"), 0, u""},
        {P(kPersonal, u"ab"), 1, u""},
        {P(kPersonal, u"ab\\out.txt"), 0, u""},
        {P(kPersonal, u"a b\\out.txt"), 0, u""},
        {P(kPersonal, u"a.txt"), 0, u""}},
       P(kPersonal, u"a"),
       P(kPersonal, u"c"),
       0},
      {"into another root's table, a long resource key, stale rows there",
       {{P(kPersonal, u"F"), 1, u""},
        {P(kPersonal, u"F\\x.txt"), 0, longKey},
        {P(kPersonal, u"F\\s\\y.txt"), 0, u""},
        {P(kShared, u"F"), 1, u"STALE"},
        {P(kShared, u"F\\x.txt"), 0, u"STALE"}},
       P(kPersonal, u"F"),
       P(kShared, u"F"),
       0},
      {"an empty folder", {{P(kPersonal, u"E"), 1, u""}, {P(kPersonal, u"E2\\x"), 0, u""}}, P(kPersonal, u"E"),
       P(kPersonal, u"Full"), kDbNoRow},
      {"a file", {{P(kPersonal, u"f.txt"), 0, u""}, {P(kPersonal, u"f.txt2"), 0, u""}}, P(kPersonal, u"F.TXT"),
       P(kPersonal, u"g.txt"), 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Fill(shape);
    const std::vector<std::string> before = Dump();
    SYNC_LOG_INFO record = MakeRecord(shape.to, shape.rows.front().dir, 4, u"KNEW", 77, 5);
    ASSERT_EQ(MoveOneByOne(shape.from, record), shape.expected);
    const std::vector<std::string> reference = Dump();
    // Guards against a shape in which nothing moves, where two moves that do nothing would agree.
    EXPECT_NE(reference, before);

    // The reference has changed the tables, so the starting rows are written anew before the set
    // move runs.
    Fill(shape);
    ASSERT_EQ(db.MoveSyncInfo(shape.from.c_str(), kRoot, record), shape.expected);
    EXPECT_EQ(Dump(), reference);
  }
}

// Both directions would make old and new keys overlap: the target lies inside the moved tree, or
// the moved tree inside the target. Such a move is answered with kDbNoTable, and the dump must not
// change.
TEST_F(MoveRows, AFolderMovedBelowItselfOrOntoAnAncestorMovesNothing) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {P(kPersonal, u"A"), P(kPersonal, u"A\\inner")},      // below itself
      {P(kPersonal, u"a"), P(kPersonal, u"A\\B\\deeper")},  // below itself, other case
      {P(kPersonal, u"A\\B"), P(kPersonal, u"A")},          // onto its parent
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(WideToUtf8(from + u" -> " + to));
    Exec("DELETE FROM tb_file_info_personal;");
    for (const char16_t* p : {u"A", u"A\\B", u"A\\B\\b.txt", u"A\\B\\b\\c.txt", u"A\\inner"})
      ASSERT_EQ(Put(P(kPersonal, p), std::u16string(p).find(u".txt") == std::u16string::npos ? 1 : 0), 0);
    const std::vector<std::string> before = Dump();
    SYNC_LOG_INFO record = MakeRecord(to, 1, 0, u"K");
    EXPECT_EQ(db.MoveSyncInfo(from.c_str(), kRoot, record), kDbNoTable);
    EXPECT_EQ(Dump(), before);
  }
  // A file may take a name below its old one (nothing lies below a file).
  SYNC_LOG_INFO file = MakeRecord(P(kPersonal, u"A\\B\\b.txt\\x"), 0);
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"A\\B\\b.txt").c_str(), kRoot, file), 0);
}

// The fault hits one descendant out of fifty, so rows written before it have to come back too.
TEST_F(MoveRows, AFailureInTheSubTreeLeavesEveryRowWhereItWas) {
  ASSERT_EQ(Put(P(kPersonal, u"M"), 1), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Put(P(kPersonal, u"M\\f" + Utf8ToWide(std::to_string(i))), 0), 0);
  const std::vector<std::string> before = Dump();
  // The condition looks at the new name, and of f0 to f49 only f37 ends that way.
  FailOn("UPDATE", "tb_file_info_personal", "NEW.file_name LIKE '%\\f37'");
  SYNC_LOG_INFO to = MakeRecord(P(kPersonal, u"N"), 1);
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"M").c_str(), kRoot, to), SQLITE_CONSTRAINT);
  EXPECT_EQ(Dump(), before);
  DropFaults();
  // The same move succeeds once the fault is gone, so the failed one left nothing behind that
  // blocks it.
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"M").c_str(), kRoot, to), 0);
  // The parent paths are lower-case like the keys. The folder's own row has the root as its
  // parent, so the count is 50 and not 51.
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where parent_path = 'c:\\sync\\. personal_root\\n'"), 50);
}

}  // namespace
