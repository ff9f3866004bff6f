// The controller's account clean-up on the real database, real folders and
// the recycle bin: the personal and shared data dropped (a stray file keeps
// its folders, a failed clearing touches nothing, rows outside the sync
// folder are left), upload addresses of files that are gone released
// through the stand-in, failure marks cleared through the provider, the
// configured-folder difference, the unlink of another account's root, and
// sync turned off for the active root.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <mutex>

#include "DBManager.h"
#include "RegistryAccess.h"
#include "SyncNoticeRecords.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "actions_support.h"
#include "plat/file.h"
#include "plat/wcase.h"
#include "sockmgr_fixture.h"

namespace {

using namespace acttest;
using synctest::Exists;
using synctest::Put;
using synctest::Slurp;

std::string U8(const std::u16string& s) { return WideToUtf8(s); }

// Counts the lines that contain the text in all .log files anywhere below the data root, whichever
// component wrote them.
size_t CountLines(const std::string& part) {
  std::string all;
  // With an error code the iterator does not throw: a data root that cannot be opened gives the
  // end iterator and a count of 0.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(plat::HostPathOf(logtest::DataRoot()), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".log") all += logtest::ReadLogText(it->path());
  size_t n = 0;
  for (const std::string& line : logtest::SplitLines(all))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// An empty value deletes it (absent: nothing to delete).
void SetAccountFlag(const std::u16string& value) {
  const bool written = WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"ChangAccountFlag",
                                           value, 1, plat::reg::kAllAccess);
  if (!value.empty()) {
    ASSERT_TRUE(written);
  }
}

// Looks the item up by the path it had before it was recycled, without regard to case.
bool InTrash(const std::u16string& path) {
  for (const auto& item : plat::ListRecycleBin())
    if (plat::EqualsNoCase(item.original_path, path)) return true;
  return false;
}

// The host's callback: the codes and tray states it was told, on the
// calling thread.
struct TrayHost : CHVOSyncCallback {
  std::vector<std::pair<int32_t, int32_t>> notices;  // code, tray state (-1 for another payload)
  void OnSyncNotify(int32_t code, std::any payload) override {
    // The pointer form of any_cast gives null for a payload of another type, where the reference
    // form would throw.
    const _TRAYICON_STAT* state = std::any_cast<_TRAYICON_STAT>(&payload);
    notices.emplace_back(code, state ? static_cast<int32_t>(*state) : -1);
  }
  void OnNotifyCode(int32_t) override {}
};

class CleanupTest : public ActionsTest {
 public:
  // Writes one table row for a full local path. The path must begin with the sync root, since the
  // relative path is simply what follows it: the root plus "\\. Personal_Root\\A" gives "\\.
  // Personal_Root\\A". The item itself need not exist on disk.
  void Row(const std::u16string& local, bool dir) {
    SYNC_LOG_INFO r;
    r.dir_flag = dir ? 1 : 0;
    // This copy adds no terminator; the end of the text rests on the field being zero beforehand,
    // and the limit of 1023 keeps the last unit free for it.
    std::u16string_view(local).copy(r.file_name, 1023);
    std::u16string_view(local).substr(std::u16string(kRoot).size()).copy(r.relative_path, 1023);
    // A failed assertion in a helper leaves only the helper; the test that called it goes on.
    ASSERT_EQ(db().SetSyncInfo(r), 0);
  }
  int Count(const char* table) {
    // The table name goes into the statement unchanged, so pass only names written out in the
    // test.
    return GlobalDBManager().Db()->runScalar((std::string("SELECT count(*) FROM ") + table + ";").c_str());
  }
  // Paths below the personal root, and with S below the shared one. The rest is empty or begins
  // with a backslash, as none is added here.
  static std::u16string P(const std::u16string& rest) { return std::u16string(kRoot) + u"\\. Personal_Root" + rest; }
  static std::u16string S(const std::u16string& rest) { return std::u16string(kRoot) + u"\\. Shared_folder" + rest; }
};

// ---- the personal and shared data dropped ---------------------------------------------------

TEST_F(CleanupTest, ListedItemsGoToTheBinAndAStrayFileKeepsItsFolders) {
  Put(P(u"\\A\\B\\listed.txt"), "l");
  // This file gets no row, and desktop.ini below gets none either. The two differ in their effect:
  // a stray file keeps its folder, desktop.ini does not.
  Put(P(u"\\A\\B\\stray.txt"), "never in a table");
  Put(P(u"\\C\\c.txt"), "c");
  Put(P(u"\\C\\desktop.ini"), "[x]");
  Put(S(u"\\Team@Z1\\t.txt"), "t");
  for (const char16_t* d : {u"\\A", u"\\A\\B", u"\\C"}) Row(P(d), true);
  for (const char16_t* f : {u"\\A\\B\\listed.txt", u"\\C\\c.txt"}) Row(P(f), false);
  Row(S(u"\\Team@Z1"), true);
  Row(S(u"\\Team@Z1\\t.txt"), false);
  // Proves that the rows were written; without it the zero counts below could pass on tables that
  // were empty from the start.
  ASSERT_GT(Count("tb_file_info_personal"), 0);

  // Once the listed files are gone, B still holds stray.txt, so B stays, and so does A because it
  // holds B. C has only desktop.ini left and goes to the bin as a folder.
  ctrl.DelPersonalAndShared();
  EXPECT_EQ(Count("tb_file_info_personal"), 0);
  EXPECT_EQ(Count("tb_file_info_shared"), 0);
  EXPECT_FALSE(Exists(P(u"\\A\\B\\listed.txt")));
  // Gone from its place is not enough: the item must be found in the bin, from where a user can
  // restore it.
  EXPECT_TRUE(InTrash(P(u"\\A\\B\\listed.txt")));
  EXPECT_EQ(Slurp(P(u"\\A\\B\\stray.txt")), "never in a table");
  EXPECT_TRUE(Exists(P(u"\\A\\B")));
  EXPECT_TRUE(Exists(P(u"\\A")));
  EXPECT_FALSE(Exists(P(u"\\C"))) << "a folder with nothing but desktop.ini is empty";
  EXPECT_TRUE(InTrash(P(u"\\C")));
  EXPECT_FALSE(Exists(S(u"\\Team@Z1")));
}

TEST_F(CleanupTest, NothingOnDiskIsTouchedWhenTheTablesCannotBeCleared) {
  Put(P(u"\\A\\a.txt"), "a");
  Row(P(u"\\A"), true);
  Row(P(u"\\A\\a.txt"), false);
  // The trigger makes each deletion of a personal row fail. It fires per row, so it needs the rows
  // planted above; on an empty table the clearing would succeed.
  GlobalDBManager().Db()->runStatement(
      "CREATE TRIGGER q5_no_clear BEFORE DELETE ON tb_file_info_personal BEGIN SELECT RAISE(ABORT, 'planted'); END;");
  ctrl.DelPersonalAndShared();
  // Dropped before the checks, because the last part of the test clears the same table again and
  // expects success.
  GlobalDBManager().Db()->runStatement("DROP TRIGGER q5_no_clear;");
  // The file is still in place and the bin is empty, so a clean-up must have its tables cleared
  // before it recycles anything. In the other order a failure would leave rows for files already
  // gone.
  EXPECT_EQ(Slurp(P(u"\\A\\a.txt")), "a");
  EXPECT_TRUE(plat::ListRecycleBin().empty());
  EXPECT_EQ(ctrl.PersonAndSharedDB(), 1) << "the clearing works again";
  EXPECT_EQ(Count("tb_file_info_personal"), 0);
}

// A row is data from a file: one that names a place outside the sync
// folder, or climbs out of it, is never recycled.
TEST_F(CleanupTest, RowsOutsideTheSyncFolderAreLeft) {
  Put(u"C:\\Elsewhere\\keep.txt", "k");
  Put(u"C:\\Elsewhere\\Dir\\k2.txt", "k2");
  // Three ways to miss the inside of the sync folder: a path elsewhere, a path that begins with
  // the root but climbs out through "..", and the root itself. A comparison of the beginning alone
  // would accept the second.
  std::list<stSYNC_SHARED_INFO> files = {{u"C:\\Elsewhere\\keep.txt", 0},
                                         {std::u16string(kRoot) + u"\\..\\Elsewhere\\Dir\\k2.txt", 0},
                                         {std::u16string(kRoot), 0}};
  // The folder is empty, so emptiness would not protect it as it protects a folder with a stray
  // file; only its location does.
  std::list<stSYNC_SHARED_INFO> folders = {{u"C:\\Elsewhere\\Empty", 1}};
  std::filesystem::create_directories(synctest::Host(u"C:\\Elsewhere\\Empty"));
  // Rows that are skipped do not count as a failure: the result is 1 although nothing was
  // recycled.
  EXPECT_EQ(ctrl.DelPersonAndSharedLocalFiles(files, folders), 1);
  EXPECT_TRUE(Exists(u"C:\\Elsewhere\\keep.txt"));
  EXPECT_TRUE(Exists(u"C:\\Elsewhere\\Dir\\k2.txt"));
  EXPECT_TRUE(Exists(u"C:\\Elsewhere\\Empty"));
  EXPECT_TRUE(Exists(kRoot));
  EXPECT_TRUE(plat::ListRecycleBin().empty());
}

// ---- the configured folders the server no longer has --------------------------------------------

TEST(ServerFolderRemoved, MembersNeitherEqualToNorBelowAnyFolder) {
  using Set = std::set<std::u16string, std::less<>>;
  // No login and no start are needed, as the comparison works on the two sets alone.
  CHVOSyncCtrl ctrl;
  struct Case {
    // The result holds the members of a that b does not cover. With b = {/a}, /a is equal and /a/b
    // lies below, so only /c is left. /ab merely begins with the same letters and is not below /a;
    // /A differs, as case counts here; /a/b lies above /a/b/c and is not covered by it. An empty b
    // covers nothing.
    Set a, b, want;
  } cases[] = {
      {{u"/a", u"/a/b", u"/c"}, {u"/a"}, {u"/c"}},
      {{u"/a", u"/c"}, {}, {u"/a", u"/c"}},
      {{u"/ab"}, {u"/a"}, {u"/ab"}},
      {{u"/A"}, {u"/a"}, {u"/A"}},
      {{u"/a/b"}, {u"/a/b/c"}, {u"/a/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ctrl.ServerFolderRemoved(c.a, c.b), c.want);
}

// ---- failure marks --------------------------------------------------------------------------------

TEST_F(CleanupTest, FailureMarksOfExistingItemsAreCleared) {
  const std::u16string relative = u"\\. Personal_Root\\Docs\\failed.txt";
  Put(std::u16string(kRoot) + relative, "f");
  // The file is made a placeholder and then marked as failed; the assertion below makes sure that
  // the mark is there, or its later absence would prove nothing.
  HybridModule::Instance().ConvertToPlaceholder(std::u16string(kRoot) + relative, nullptr, true, 0);
  HybridModule::Instance().SetItemSyncFailed(std::u16string(kRoot) + relative);
  ASSERT_TRUE(g_isFailedItem((std::u16string(kRoot) + relative).c_str()));
  // Three records: a file that exists, one that is gone, and one whose relative path climbs out of
  // the root. They are stored relative, and the root is put in front only when the marks are
  // cleared.
  ASSERT_EQ(db().SetFailureLog(relative.c_str()), 0);
  ASSERT_EQ(db().SetFailureLog(u"\\. Personal_Root\\Docs\\gone.txt"), 0);
  ASSERT_EQ(db().SetFailureLog(u"\\..\\..\\outside.txt"), 0);
  // Without a root the relative records lead nowhere, so null and an empty text must both leave
  // the mark alone.
  ctrl.ReClearFailedItemIcon(nullptr);
  ctrl.ReClearFailedItemIcon(u"");
  EXPECT_TRUE(g_isFailedItem((std::u16string(kRoot) + relative).c_str())) << "no root, nothing done";
  ctrl.ReClearFailedItemIcon(kRoot);
  EXPECT_FALSE(g_isFailedItem((std::u16string(kRoot) + relative).c_str()));
  // Exactly one line: the record that climbs out is reported, the one for the missing file is not,
  // and the two calls without a root logged nothing of the kind.
  EXPECT_EQ(CountLines("a failure record outside the root is left"), 1u);
}

// ---- another account's placeholder root ---------------------------------------------------------

TEST_F(CleanupTest, TheRootOfAnotherAccountIsReleasedOnlyWhenTheAccountChanged) {
  TrayHost host;
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
  // The file itself is not created; the row alone shows whether the tables were cleared.
  Row(P(u"\\Docs\\x.txt"), false);
  SetAccountFlag(u"");
  ctrl.UnLinkAnotherUserHybridFolder();
  EXPECT_TRUE(host.notices.empty()) << "no account flag: nothing";
  SetAccountFlag(u"KIM");
  ctrl.UnLinkAnotherUserHybridFolder();
  EXPECT_TRUE(host.notices.empty()) << "the same account in other letters";
  EXPECT_EQ(Count("tb_file_info_personal"), 1);

  // Only now does the flag name another account. The host gets a single notice, and the row and
  // the configuration entries go with the old root.
  SetAccountFlag(u"lee");
  ctrl.UnLinkAnotherUserHybridFolder();
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], (std::pair<int32_t, int32_t>{kNotifyTrayState, TRAYICON_STAT_UNLINKING}));
  EXPECT_EQ(Count("tb_file_info_personal"), 0);
  EXPECT_FALSE(IsUnregisterHybirding()) << "set only around the unregistration";
  EXPECT_FALSE(ctrl.IsUnLinkAnotherUserHybridFolder());
  std::set<_SYNCCONFIG_INFO> entries;
  config().CollectConfigEntries(entries);
  EXPECT_TRUE(entries.empty());
  // One line after three calls: the calls without a flag and with the same account end before the
  // unlink is logged.
  EXPECT_EQ(CountLines("[Unlink]HvoGetChangAccountFlag"), 1u);
  // The host is a local and ends with this test body, while the controller belongs to the fixture
  // and lives on, so the pointer is taken back first.
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, nullptr);
}

// ---- sync turned off ----------------------------------------------------------------------------------

TEST_F(CleanupTest, SyncOffDropsTheRecordsOfTheRootAndItsParentAndTheManager) {
  const std::u16string drive = u"C:\\Users\\u\\Drive";
  // The configuration is stored for the drive folder, while the manager below has the personal
  // root inside it as its local root. The records to drop are therefore those of the root and of
  // its parent.
  ASSERT_EQ(db().SetSyncConfig(drive.c_str()), 0);
  SYNC_LOG_INFO r;
  r.dir_flag = 0;
  (drive + u"\\. Personal_Root\\a.txt").copy(r.file_name, 1023);
  std::u16string(u"\\. Personal_Root\\a.txt").copy(r.relative_path, 1023);
  ASSERT_EQ(db().SetSyncInfo(r), 0);
  // Not deleted by the test: after the exchange below the controller holds the manager, and
  // turning sync off has to let go of it.
  auto* active = new ActionsMgr();
  (drive + u"\\. Personal_Root").copy(active->m_szLocalRootPath, 2047);
  ctrl.HVOSetSyncOff(0);  // no manager yet: nothing
  // The exchange returns the manager that was active before; null confirms that the call above
  // really ran without one.
  ASSERT_EQ(ctrl.ExchangeActiveSyncMgrForTesting(active), nullptr);
  ctrl.HVOSetSyncOff(0);
  EXPECT_EQ(ctrl.GetActiveSyncMgr(), nullptr);
  std::vector<SYNC_CONFIG_INFO> configs;
  db().GetSyncConfigList(configs);
  for (const auto& c : configs) EXPECT_FALSE(plat::EqualsNoCase(c.localpath, drive)) << U8(c.localpath);
  SYNC_LOG_INFO out{};
  // Any value but 0 means that the row was not found.
  EXPECT_NE(db().GetSyncInfo((drive + u"\\. Personal_Root\\a.txt").c_str(), out), 0);
}

// ---- upload addresses against the stand-in --------------------------------------------------------------

class UploadAddresses : public socktest::SockMgrTest, public ActionsWorld {
 protected:
  // The server fixture comes first, as the login and the server used here are its own. The request
  // log is emptied last, so that it starts with what the test itself sends.
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    Init(false);
    ctrl.SetLoginInfo(&login);
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    // In the reverse order of the set-up: the local world ends while the server fixture still
    // stands.
    Fini(false);
    socktest::SockMgrTest::TearDown();
  }
  // An upload begun for `local`: its address stored as the upload stores it.
  void Begin(const std::u16string& local) {
    CWebDAVController c;
    ParallelFileInfo info;
    info.parentKey = server->KeyOf("kim", "/Docs").value_or("");
    info.localPath = local;
    info.fileName = local.substr(local.rfind(u'\\') + 1);
    info.fileSize = 10;
    info.partSize = 4 * 1024 * 1024;
    stPARALLEL_INIT_RESULT init;
    stWEBDAV_ERROR_INFO err;
    ASSERT_EQ(c.RequestParallelInit(&info, &init, &err, 20000), 0);
  }
  bool Stored(const std::u16string& local) {
    // The two texts are only there to be filled; the return value 1 says that an address is
    // stored.
    std::string h, p;
    return db().GetUploadURLinfo(WideToUtf8(local), h, p) == 1;
  }
};

TEST_F(UploadAddresses, OnlyTheAddressesOfFilesThatAreGoneAreReleased) {
  const std::u16string kept = Docs() + u"\\still.bin";
  const std::u16string gone = Docs() + u"\\gone.bin";
  // Only this file is put on disk, with ten bytes like the size given to the init request. The
  // other has a stored address and no file.
  Put(kept, "0123456789");
  Begin(kept);
  Begin(gone);
  ASSERT_TRUE(Stored(kept) && Stored(gone));
  // Emptied again, so that the requests of the two uploads just begun are not among those examined
  // below.
  ASSERT_TRUE(server->ClearRequests());
  ctrl.ClearUselessUploadUrl();
  EXPECT_TRUE(Stored(kept));
  EXPECT_FALSE(Stored(gone));
  int resets = 0;
  // Each comparison adds 0 or 1. The single reset belongs to the missing file; a second one would
  // mean that the kept upload had lost its address on the server.
  for (const auto& r : Seen()) resets += r.route == "parallelRestRequest";
  EXPECT_EQ(resets, 1);
}

}  // namespace
