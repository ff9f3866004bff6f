// Sync roots and names outside ASCII: every operation that takes a path
// finds what was stored in another letter case, with the system's own case
// mapping (Latin capitals with accents, Greek, Cyrillic; Hangul has no case,
// so there only the ASCII parts differ).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextConvert.h"
#include "db_test_support.h"

namespace {

struct Names {
  const char16_t* stored;  // as the caller first gave it
  const char16_t* other;   // the same path in other letter cases
  const char16_t* name;    // a folder below the personal root
  const char16_t* otherName;
};

const Names kCases[] = {
    {u"C:\\Users\\Élodie\\Drive", u"c:\\USERS\\éLODIE\\drive", u"Été", u"éTÉ"},
    {u"C:\\Ärger", u"C:\\äRGER", u"Übersicht", u"üBERSICHT"},
    {u"C:\\Σύνολο", u"C:\\ΣΎΝΟΛΟ", u"Φάκελοι", u"φΆΚΕΛΟΙ"},
    {u"C:\\Документы", u"C:\\дОКУМЕНТЫ", u"Отчёт", u"оТЧЁТ"},
    {u"C:\\Users\\김민준\\Sync", u"c:\\USERS\\김민준\\sync", u"문서", u"문서"},
};

SYNC_LOG_INFO RecordUnder(const std::u16string& root, const std::u16string& path, int32_t dir) {
  SYNC_LOG_INFO r{};
  CopyToFixed(r.file_name, 1024, path);
  CopyToFixed(r.relative_path, 1024, path.substr(root.size()));
  r.dir_flag = dir;
  r.file_resourcekey = u"RK";
  return r;
}

stSYNC_SETTING_FILTER Filter(const std::u16string& local, const std::u16string& server) {
  stSYNC_SETTING_FILTER f{};
  CopyToFixed(f.localpath, 1024, local);
  CopyToFixed(f.server_path, 1024, server);
  CopyToFixed(f.file_resourcekey, 520, u"RK1");
  f.is_folder = 1;
  return f;
}

class CaseMapping : public DbTest {};

TEST_F(CaseMapping, RootsAndNamesInAnyLetterCase) {
  for (const Names& c : kCases) {
    const std::u16string root = c.stored, other = c.other;
    SCOPED_TRACE(WideToUtf8(root));
    // one row per root, whatever the case of later calls
    ASSERT_EQ(db.SetSyncConfig(root.c_str()), 0);
    ASSERT_EQ(db.SetSyncConfig(other.c_str()), 0);
    EXPECT_EQ(db.GetSyncConfigListCount(), 2);

    // server time base, written and read in either case
    SyncFileTime t{0x89ABCDEFu, 0x01D00000u}, back{};
    EXPECT_EQ(db.SetServerTimeToSyncConfig(other.c_str(), t), 0);
    EXPECT_EQ(db.GetServerTimeFromSyncConfig(root.c_str(), back), 0);
    EXPECT_EQ(back.low, t.low);
    EXPECT_EQ(back.high, t.high);

    // the root's overlay, through the facade and the plain export
    int32_t state = -1;
    EXPECT_EQ(db.SetIconIndex(other.c_str(), 1, 3), 0);
    EXPECT_EQ(db.GetIconIndex(root.c_str(), 1, state), 0);
    EXPECT_EQ(state, 3);
    state = -1;
    EXPECT_EQ(HVODATA_GetIconIndex(&db, other.c_str(), 1, &state), 0);
    EXPECT_EQ(state, 3);

    // records below it, looked up, counted and moved in the other case
    const std::u16string personal = root + u"\\. Personal_Root";
    const std::u16string folder = personal + u"\\" + c.name;
    const std::u16string otherFolder = other + u"\\. PERSONAL_ROOT\\" + c.otherName;
    SYNC_LOG_INFO top = RecordUnder(root, folder, 1), child = RecordUnder(root, folder + u"\\Ωmega.txt", 0);
    ASSERT_EQ(db.SetSyncInfo(top), 0);
    ASSERT_EQ(db.SetSyncInfo(child), 0);
    SYNC_LOG_INFO got{};
    EXPECT_EQ(db.GetSyncInfo((otherFolder + u"\\ωMEGA.TXT").c_str(), got), 0);
    int32_t n = 0;
    EXPECT_EQ(db.GetSyncLogCountRecursively(otherFolder.c_str(), n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(db.GetIconIndex((otherFolder + u"\\ωMEGA.TXT").c_str(), 0, state), 0);
    SYNC_LOG_INFO moved = RecordUnder(root, personal + u"\\Ζ" + c.name, 1);
    EXPECT_EQ(db.MoveSyncInfo(otherFolder.c_str(), other.c_str(), moved), 0);
    EXPECT_EQ(db.GetSyncInfo((personal + u"\\ζ" + c.otherName + u"\\ΩMEGA.txt").c_str(), got), 0);
    EXPECT_EQ(WideToUtf8(got.relative_path),
              WideToUtf8(ToLowerCopyW(u"\\. Personal_Root\\Ζ" + std::u16string(c.name) + u"\\Ωmega.txt")));

    // selective-sync entries below the root
    stSYNC_SETTING_FILTER items[2] = {Filter(folder + u"\\A", u"/a"), Filter(root + u"\\Λοιπά", u"/b")};
    ASSERT_EQ(db.UpdateSyncConfig(other.c_str(), 2, items, 2), 0);
    std::vector<SYNC_CONFIG_INFO> roots;
    ASSERT_EQ(db.GetSyncConfigList(roots), 0);
    int selected = 0;
    for (const SYNC_CONFIG_INFO& r : roots) selected += r.syncType == 2;
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(db.UpdateLocalSyncConfig((other + u"\\λΟΙΠΆ").c_str(), (root + u"\\Άλλα").c_str()), 0);
    std::vector<stSYNC_SETTING_FILTER> entries;
    ASSERT_EQ(db.GetSyncLocalConfigList(entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(WideToUtf8(entries[1].localpath), WideToUtf8(root + u"\\Άλλα"));
    EXPECT_EQ(db.DeleteLocalSyncConfig(otherFolder.c_str()), 0);
    EXPECT_EQ(db.GetSyncLocalConfigListCount(), 1);
    EXPECT_EQ(db.ClearSyncConfigWithout(kRoot), 0);  // restores the fixture's list below
    ASSERT_EQ(db.SetSyncConfig(root.c_str()), 0);

    // upload-check entries
    std::string local = WideToUtf8(folder + u"\\Ωmega.txt"), otherLocal = WideToUtf8(otherFolder + u"\\ωMEGA.TXT");
    ASSERT_EQ(db.InsertUploadURL(local, "d.example", "put"), 1);
    std::string domain, action;
    EXPECT_EQ(db.GetUploadURLinfo(otherLocal, domain, action), 1);
    EXPECT_EQ(domain, "d.example");
    EXPECT_EQ(db.DeleteUploadURL(otherLocal), 1);
    std::vector<std::u16string> uploads;
    db.GetUploadUrlPathList(uploads);
    EXPECT_TRUE(uploads.empty());

    // the root's row goes in the other case
    EXPECT_EQ(db.DelSyncConfig(other.c_str()), 0);
    EXPECT_EQ(db.GetSyncConfigListCount(), 1);
    EXPECT_EQ(db.GetServerTimeFromSyncConfig(root.c_str(), back), kDbRowConvert);
  }
}

TEST_F(CaseMapping, LikeKeepsWildcardsEscapesAndNullsWithFolding) {
  struct Like {
    const char* text;
    const char* pattern;
    int result;  // -1: NULL
  };
  const Like cases[] = {
      {"ÄRGER\\x", "ärger\\%", 1},    {"ärger", "ÄRGER", 1},         {"ärgerx", "ärger_", 1},
      {"ärger", "ärger_", 0},          {"a%b", "a/%b", 1},            {"axb", "a/%b", 0},
      {"a_b", "a/_b", 1},              {"ΣΎΝΟΛΟ/x", "σύνολο//x", 1},  {"😀x", "_X", 1},
      {"Документы\\Б", "%\\б", 1},  {"abc", "%%c", 1},             {"abc", "%d", 0},
  };
  for (const Like& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
    std::string sql = std::string("SELECT '") + c.text + "' LIKE '" + c.pattern + "' ESCAPE '/';";
    EXPECT_EQ(Scalar(sql), c.result);
  }
  EXPECT_EQ(Scalar("SELECT ('ÄB' LIKE NULL) IS NULL;"), 1);
  EXPECT_EQ(Scalar("SELECT 'Ä' LIKE 'ä';"), 1);
  EXPECT_THROW(Scalar("SELECT 'a' LIKE 'a' ESCAPE '//';"), CppSQLite3Exception);
  EXPECT_EQ(Scalar("SELECT 'ΆΛΛΑ' = 'άλλα' COLLATE PATHNOCASE;"), 1);
  EXPECT_EQ(Scalar("SELECT 'ΆΛΛΑ' = 'άλλαx' COLLATE PATHNOCASE;"), 0);
  EXPECT_EQ(Scalar("SELECT 'b' > 'Ä' COLLATE PATHNOCASE;"), 0);
}

}  // namespace
