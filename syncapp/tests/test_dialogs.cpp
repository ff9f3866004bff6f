// The question and warning windows from the engine's notices to the answers
// the engine gets, over the recording backend: the delete confirmation,
// the conflict dialogs, the special-folder warnings, the migration error's
// popup and the boxes; questions of engine threads, also while the main
// thread waits in an engine call that stops those threads.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <chrono>
#include <thread>

#include "FieldText.h"
#include "HVOSync.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/dialog.h"
#include "plat/dialog_testing.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

using namespace plat::dlg;

constexpr char16_t kUser[] = u"kim";
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Quenbox";

stSYNC_LOGIN_INFO LoginOf(const char16_t* user) {
  stSYNC_LOGIN_INFO login{};
  std::char_traits<char16_t>::copy(login.userId, user, std::char_traits<char16_t>::length(user));
  login.port = 443;
  return login;
}

std::u16string Localized(const char* key) {
  std::u16string text;
  LoadLocalizedStringToText(key, text);
  return text;
}

// A signed-in driver with one sync root, its windows on the recording
// backend.
class DialogsTest : public DriverFixture {
 protected:
  void SetUp() override {
    SetBackend(nullptr);
    rec = CurrentRecordingBackend();
    DriverFixture::SetUp();
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", kUser,
                                    kRegistryPersistent, plat::reg::kAllAccess));
    for (const char16_t* name : {u"Logined", u"SyncOff"})
      ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kUser), name,
                                     name[0] == u'L' ? 1 : 0, kRegistryPersistent, false, plat::reg::kAllAccess));
    {
      CSyncLogInfo db;
      ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
      ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
      db.CloseSyncLogMgr();
    }
    driver->SetLoginInfo(LoginOf(kUser));
    ASSERT_EQ(driver->LocalSyncFolder(), kRoot);
    dialogs = driver->Dialogs();
    ASSERT_NE(dialogs, nullptr);
  }
  void TearDown() override {
    rec->SetBoxAnswerer(nullptr);
    rec->HoldBoxes(false);
    DriverFixture::TearDown();
  }

  void Click(WindowId w, int32_t id, bool checked = false) {
    ASSERT_TRUE(PostDialogEvent(w, Event{EventKind::kCommand, id, checked}));
  }
  void Close(WindowId w) { ASSERT_TRUE(PostDialogEvent(w, Event{EventKind::kClose, 0, false})); }
  // Pumps until the engine saw `call` `times` times in all.
  bool PumpUntilCall(const std::string& call, size_t times = 1) {
    return PumpUntil([&] { return engine.CountOf(call) >= times; });
  }
  // Runs what is queued for this thread now (posted events included).
  void Drain() { PumpUntil([] { return true; }); }
  bool PumpUntilShown(WindowId w, bool shown = true) {
    return PumpUntil([&] { return IsDialogWindowShown(w) == shown; });
  }

  RecordingBackend* rec = nullptr;
  CSyncDialogs* dialogs = nullptr;
};

// ---- delete confirmation

TEST_F(DialogsTest, DeleteQuestionsAnswerOnceAndTheBoxIsSavedFirst) {
  const WindowId w = dialogs->DeleteWindow();
  // The texts say what each answer does: OK (1) brings the items back,
  // Cancel (2) carries the deletion to the drive, as the engine reads them.
  EXPECT_NE(Localized("hybrid_delete_checkpopup_single").find(u"OK to restore"), std::u16string::npos);
  EXPECT_NE(Localized("alert_logout_delete").find(u"Cancel to delete"), std::u16string::npos);
  EXPECT_EQ(Localized("IDS_SYNC_OK"), u"OK");
  EXPECT_EQ(Localized("IDS_BTN_TEXT_CANCEL"), u"Cancel");

  engine.RaiseNotify(kNotifyDeleteConfirm, std::u16string(10000, u'q'));
  ASSERT_TRUE(PumpUntilShown(w));
  Scene s = DialogWindowScene(w);
  EXPECT_EQ(s.size, (Size{540, 180}));
  EXPECT_TRUE(s.topmost);
  EXPECT_FALSE(s.activate);
  EXPECT_EQ(s.title, Localized("IDS_APP_NAME"));
  ASSERT_NE(s.Find(-1), nullptr);
  EXPECT_EQ(s.Find(-1)->text.size(), 1023u);
  EXPECT_EQ(s.Find(-1)->rect, (Rect{81, 10, 444, 130}));
  EXPECT_EQ(s.Find(kIdDeleteOk)->rect, (Rect{324, 145, 90, 27}));
  EXPECT_EQ(s.Find(kIdDeleteCancel)->rect, (Rect{432, 145, 90, 27}));
  EXPECT_EQ(s.Find(kIdDeleteNoAsk)->rect, (Rect{35, 150, 216, 20}));
  EXPECT_TRUE(s.Find(kIdDeleteNoAsk)->visible);
  EXPECT_FALSE(s.Find(kIdDeleteNoAsk)->checked);
  ASSERT_GE(s.paint.size(), 2u);
  EXPECT_EQ(s.paint[0].rect, (Rect{0, 0, 540, 140}));
  EXPECT_EQ(s.paint[0].color, 0xFAFAFAu);
  EXPECT_EQ(s.paint[1].image, kSystemWarningIcon);
  EXPECT_EQ(s.paint[1].rect.x, 30);
  EXPECT_EQ(s.paint[1].rect.y, 40);

  // A second question while it is up replaces the text in place.
  engine.RaiseNotify(kNotifyDeleteConfirm, std::u16string(u"second"));
  ASSERT_TRUE(PumpUntil([&] { return DialogWindowScene(w).Find(-1)->text == u"second"; }));
  Click(w, kIdDeleteOk);
  ASSERT_TRUE(PumpUntilCall("SetDelDlgState 1"));
  EXPECT_FALSE(IsDialogWindowShown(w));
  Click(w, kIdDeleteOk);  // a late click answers nothing
  Click(w, kIdDeleteCancel);
  Drain();
  EXPECT_EQ(engine.CountOf("SetDelDlgState 2"), 0u);

  // Logged out: no box; closing answers 2.
  engine.RaiseNotify(kNotifyDeleteConfirmOther, std::u16string(u"while away"));
  ASSERT_TRUE(PumpUntilShown(w));
  EXPECT_FALSE(DialogWindowScene(w).Find(kIdDeleteNoAsk)->visible);
  Close(w);
  ASSERT_TRUE(PumpUntilCall("SetDelDlgState 2"));
  EXPECT_EQ(engine.CountOf("SetDelDlgState 1"), 1u);

  // The box ticked, then Cancel: the value is written, then 2.
  EXPECT_EQ(GetNotShowDeleteWarning(), 0u);
  engine.RaiseNotify(18, std::u16string(u"again"));
  ASSERT_TRUE(PumpUntilShown(w));
  Click(w, kIdDeleteNoAsk, true);
  ASSERT_TRUE(PumpUntil([&] { return DialogWindowScene(w).Find(kIdDeleteNoAsk)->checked; }));
  engine.SetCallHook([](const std::string& call) {
    if (call == "SetDelDlgState 2") {
      EXPECT_EQ(GetNotShowDeleteWarning(), 1u);
    }
  });
  Click(w, kIdDeleteCancel);
  ASSERT_TRUE(PumpUntilCall("SetDelDlgState 2", 2));
  engine.SetCallHook(nullptr);
  EXPECT_EQ(GetNotShowDeleteWarning(), 1u);

  // The restore notice: one way out besides closing, both 2; the raw text
  // pointer the engine posts is read too.
  const char16_t restored[] = u"put back";
  engine.RaiseNotify(kNotifyDeleteConfirmSetup, static_cast<void*>(const_cast<char16_t*>(restored)));
  ASSERT_TRUE(PumpUntilShown(w));
  s = DialogWindowScene(w);
  EXPECT_EQ(s.Find(-1)->text, u"put back");
  EXPECT_FALSE(s.Find(kIdDeleteOk)->visible);
  EXPECT_FALSE(s.Find(kIdDeleteNoAsk)->visible);
  EXPECT_EQ(s.Find(kIdDeleteCancel)->text, Localized("restore_string"));
  Click(w, kIdDeleteOk);  // hidden: nothing
  Click(w, kIdDeleteCancel);
  ASSERT_TRUE(PumpUntilCall("SetDelDlgState 2", 3));
  EXPECT_EQ(engine.CountOf("SetDelDlgState 1"), 1u);

  // A question after it has both buttons and the Cancel caption again; a
  // stopped sync manager (code 20, from an engine thread) hides it without
  // an answer.
  engine.RaiseNotify(kNotifyDeleteConfirm, std::u16string(u"last"));
  ASSERT_TRUE(PumpUntilShown(w));
  s = DialogWindowScene(w);
  EXPECT_TRUE(s.Find(kIdDeleteOk)->visible);
  EXPECT_EQ(s.Find(kIdDeleteCancel)->text, Localized("IDS_BTN_TEXT_CANCEL"));
  std::thread([&] { engine.RaiseNotify(kNotifySyncStopped); }).join();
  ASSERT_TRUE(PumpUntilShown(w, false));
  Click(w, kIdDeleteOk);
  Drain();
  EXPECT_EQ(engine.CountOf("SetDelDlgState 1"), 1u);
  EXPECT_EQ(engine.CountOf("SetDelDlgState 2"), 3u);
}

// ---- conflicts

stSYNC_FILE_CONFLICT FileConflict(const char16_t* path, int32_t newItem) {
  stSYNC_FILE_CONFLICT c;
  CopyFieldText(c.path, std::u16string(path));
  c.newItem = newItem;
  c.localSize = 1025;
  c.serverSize = 1048576;
  return c;
}

TEST_F(DialogsTest, ConflictsOneAtATimeWithRememberedAnswers) {
  const WindowId ask = dialogs->AskWindow();
  stSYNC_FILE_CONFLICT a = FileConflict(u"\\a.txt", 0), b = FileConflict(u"\\dir\\b.txt", 0),
                       c = FileConflict(u"\\c.txt", 1), d = FileConflict(u"\\d.txt", 0);
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&a));
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&b));
  ASSERT_TRUE(PumpUntilShown(ask));
  Scene s = DialogWindowScene(ask);
  EXPECT_EQ(s.size, (Size{480, 365}));  // mode 2: the item has a record
  EXPECT_FALSE(s.framed);
  EXPECT_EQ(s.Find(kIdFileName)->text, u"a.txt");
  EXPECT_EQ(s.Find(kIdLocalFolder)->text, kRoot);  // at the top of the sync folder
  EXPECT_EQ(s.Find(kIdServerFolder)->text, u"\\");
  EXPECT_FALSE(s.Find(kIdConflictCancel)->visible);
  bool sizeLine = false;
  for (const PaintOp& op : s.paint) sizeLine |= op.text.find(u"2KB") != std::u16string::npos;
  EXPECT_TRUE(sizeLine);
  EXPECT_EQ(driver->PeekConflict(nullptr), driver->PeekConflict(nullptr));
  size_t count = 0;
  driver->PeekConflict(&count);
  EXPECT_EQ(count, 2u);

  // Ticked and skipped: the first answered (1, 1); the second, same mode,
  // answered the same without a window.
  Click(ask, kIdApplyAll, true);
  Click(ask, kIdSkip);
  ASSERT_TRUE(PumpUntilCall("EventConfSolution \\dir\\b.txt 1 1"));
  EXPECT_EQ(engine.CountOf("EventConfSolution \\a.txt 1 1"), 1u);
  EXPECT_FALSE(IsDialogWindowShown(ask));
  // The other mode asks, the box still ticked; closing answers 1 with 0
  // and clears it.
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&c));
  ASSERT_TRUE(PumpUntilShown(ask));
  EXPECT_EQ(DialogWindowScene(ask).size, (Size{480, 350}));
  EXPECT_TRUE(DialogWindowScene(ask).Find(kIdApplyAll)->checked);
  Close(ask);
  ASSERT_TRUE(PumpUntilCall("EventConfSolution \\c.txt 1 0"));
  // Mode 2 still remembers skip.
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&d));
  ASSERT_TRUE(PumpUntilCall("EventConfSolution \\d.txt 1 1"));
  EXPECT_FALSE(IsDialogWindowShown(ask));
  driver->PeekConflict(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(DialogsTest, BackupNoticeComesFirstAndAnswersFour) {
  const WindowId ask = dialogs->AskWindow(), backup = dialogs->BackupWindow();
  stSYNC_CONFLICT_BACKUP_INFO bk;
  bk.form = kConflictFormBackup;
  CopyFieldText(bk.path, std::u16string(u"\\verylongfilename.docx"));
  CopyFieldText(bk.backupPath, std::u16string(u"\\backup_of_file.docx"));
  bk.serverTime = 133486382450000000ull;  // 2024-01-02 03:04:05
  CopyFieldText(bk.modifierName, std::u16string(u"Unknown User"));
  stSYNC_FILE_CONFLICT file = FileConflict(u"\\x.txt", 1);
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&bk));
  engine.RaiseNotify(kNotifyConflict, static_cast<stSYNC_CONFLICT*>(&file));
  ASSERT_TRUE(PumpUntilShown(backup));
  Drain();
  EXPECT_FALSE(IsDialogWindowShown(ask));
  const Scene s = DialogWindowScene(backup);
  EXPECT_EQ(s.size, (Size{555, 273}));
  EXPECT_EQ(s.Find(kIdBackupOk)->rect, (Rect{250, 227, 53, 23}));
  std::vector<std::u16string> texts;
  for (const PaintOp& op : s.paint)
    if (op.kind == PaintKind::kText) texts.push_back(op.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), u"verylongfil...docx"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), u"Unknown Us..."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), u"2024.01.02 03:04:05"), texts.end());
  // DESC14's three runs, the shortened backup name in bold between them.
  bool boldName = false;
  for (const PaintOp& op : s.paint) boldName |= op.text == u"backup_of_f...docx" && op.font.bold && op.rect.y == 198;
  EXPECT_TRUE(boldName);
  Close(backup);
  ASSERT_TRUE(PumpUntilCall("EventConfSolution \\verylongfilename.docx 4 0"));
  ASSERT_TRUE(PumpUntilShown(ask));
  Click(ask, kIdOverwrite);
  ASSERT_TRUE(PumpUntilCall("EventConfSolution \\x.txt 2 0"));
}

// ---- special folders, the not-NTFS box and the migration error

TEST_F(DialogsTest, RemovedFoldersFromAnEngineThreadThenTheSettingsQuestion) {
  rec->SetBoxAnswerer([](const plat::ui::AlertBox& box) {
    return box.text == Localized("IDS_SYNC_CONFIRMSYNCSETTINGS") ? plat::ui::kIdYes : plat::ui::kIdNo;
  });
  const WindowId w = dialogs->RemoveWindow();
  std::thread sync([&] { engine.RaiseNotify(kNotifyMissingSyncFolders, std::vector<std::u16string>{u"Documents"}); });
  // The warning runs modally on the main thread (inside the pump below);
  // the user acts from outside.
  std::thread user([&] {
    const auto isWarning = [](const Scene& sc) { return sc.Find(4) && sc.Find(4)->text == u"(Documents)"; };
    ASSERT_EQ(rec->WaitShown(isWarning, 30000), w);
    const Scene s = DialogWindowScene(w);
    EXPECT_EQ(s.size, (Size{530, 190}));
    EXPECT_EQ(s.Find(kAnswerOk)->rect, (Rect{225, 120, 60, 25}));
    // Shown just before its modal loop begins: wait for the loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ModalDepth() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ModalDepth(), 1);
    Click(w, kAnswerOk);
  });
  ASSERT_TRUE(PumpUntilCall("HVOReadSyncSettingOnce"));
  user.join();
  sync.join();
  EXPECT_FALSE(IsDialogWindowShown(w));
  EXPECT_TRUE(main.WaitFor([](const standin::Events& events) {
    for (const Json::Value& e : events)
      if (e["event"] == "pipe" && e["op"] == "OnShowConfigSyncSettingDlg") return true;
    return false;
  }, 30000));

  // Code 15: OK asks for the settings again, Cancel does not.
  rec->SetBoxAnswerer([](const plat::ui::AlertBox& box) {
    EXPECT_EQ(box.text, Localized("IDS_NOT_NTFS"));
    EXPECT_EQ(OpenMessageBoxCount(), 1);
    return plat::ui::kIdCancel;
  });
  engine.RaiseNotify(kNotifyNotNtfs);
  EXPECT_EQ(rec->Boxes().size(), 2u);
}

TEST_F(DialogsTest, EngineQuestionsDoNotHoldAnEngineStop) {
  // A question waiting when the stop begins is answered as closed.
  std::promise<void> answered;
  std::thread early([&] {
    engine.RaiseNotify(kNotifyMissingSyncFolders, std::vector<std::u16string>{u"A"});
    answered.set_value();
  });
  // Not pumped: the main thread has not put it up yet.
  for (int i = 0; i < 30000 && dialogs->PendingQuestions() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(dialogs->PendingQuestions(), 1u);
  // While the main thread waits in SetAutoSyncList for the sync thread,
  // that thread asks: answered at once, nothing shown.
  std::future<void> late;
  engine.SetCallHook([&](const std::string& call) {
    if (call.rfind("SetAutoSyncList", 0) != 0) return;
    late = std::async(std::launch::async, [&] {
      engine.RaiseNotify(kNotifyMissingSyncFolders, std::vector<std::u16string>{u"B"});
    });
    EXPECT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the engine stop hung";
  });
  driver->SetSyncInfoList(driver->CopySyncSetting());
  engine.SetCallHook(nullptr);
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  early.join();
  Drain();
  EXPECT_FALSE(IsDialogWindowShown(dialogs->RemoveWindow()));
  EXPECT_EQ(dialogs->PendingQuestions(), 0u);
  EXPECT_EQ(engine.CountOf("HVOReadSyncSettingOnce"), 0u);
}

TEST_F(DialogsTest, RenamedRootWarningRestoresTheLookByDisplayName) {
  const WindowId w = dialogs->RenameWindow();
  stSYNC_FILE_RES result{};
  CopyFieldText(result.path, std::u16string(u"C:\\Users\\kim\\Quenbox\\. Group_Root"));
  engine.RaiseNotify(kNotifyRootFolderName, &result);
  ASSERT_TRUE(PumpUntilShown(w));
  const Scene s = DialogWindowScene(w);
  EXPECT_EQ(s.size, (Size{360, 160}));
  EXPECT_NE(s.Find(4)->text.find(Localized("IDS_OLBRIX_VIRTUAL_FOLDER_NAME")), std::u16string::npos);
  Close(w);  // the close box restores as OK does
  ASSERT_TRUE(PumpUntilShown(w, false));
  EXPECT_TRUE(main.WaitFor([](const standin::Events& events) {
    for (const Json::Value& e : events)
      if (e["op"] == "OnChangeOlbrixDriveFolderIcon")
        return e["value"] == 1 && e["path"] == "C:\\Users\\kim\\Quenbox\\. Group_Root";
    return false;
  }, 30000));

  // No root in the path: no display name, no request.
  CopyFieldText(result.path, std::u16string(u"Plain"));
  engine.RaiseNotify(kNotifyRootFolderName, &result);
  ASSERT_TRUE(PumpUntilShown(w));
  Click(w, kAnswerOk);
  ASSERT_TRUE(PumpUntilShown(w, false));
  size_t restores = 0;
  for (const Json::Value& e : main.Of("pipe")) restores += e["op"] == "OnChangeOlbrixDriveFolderIcon";
  EXPECT_EQ(restores, 1u);
}

TEST_F(DialogsTest, MigrationErrorShowsThePopupInItsOwnGeometry) {
  const WindowId w = dialogs->PopupWindow();
  engine.RaiseNotify(kNotifyDataMigrateResult, uint64_t{2});
  ASSERT_TRUE(PumpUntilShown(w));
  const std::u16string text = Localized("mig_alert_error_dbload");
  Scene s = DialogWindowScene(w);
  EXPECT_EQ(s.Find(256)->text, text);
  // The recording metric: 7 px a unit at height 14, a line 16 high.
  EXPECT_EQ(s.size, (Size{static_cast<int32_t>(text.size()) * 7 + 60, 16 + 115}));
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataMigrateState, 1, 30000));
  EXPECT_EQ(main.CopyData(kCopyDataMigrateState)[0]["cbData"].asUInt(), 4u);
  Click(w, kAnswerOk);
  ASSERT_TRUE(PumpUntilShown(w, false));
  // Another kind: the fixed text; two lines, the second one wider.
  engine.RaiseNotify(kNotifyDataMigrateResult, uint64_t{3});
  ASSERT_TRUE(PumpUntilShown(w));
  EXPECT_EQ(DialogWindowScene(w).Find(256)->text, Localized("mig_alert_errorstop"));
  dialogs->ShowWarningPopup(u"a\r\nbb");
  s = DialogWindowScene(w);
  EXPECT_EQ(s.size, (Size{14 + 60, 32 + 115}));
  EXPECT_EQ(s.Find(kAnswerOk)->rect, (Rect{74 - 110, 147 - 73, 80, 25}));
}

}  // namespace
}  // namespace syncapptest
