#pragma once
// The sync program's question and warning windows over the dialog layer:
// the delete confirmation, the two conflict dialogs, the warning popup and
// the removed and renamed special-folder warnings. The logic classes decide
// (answers, texts, layouts); this file turns their state into scenes, and
// the layer's events back into their calls.
//
// Every window belongs to the main thread. A question raised on another
// thread (an engine thread) is handed to the main thread; a caller that must
// wait for the answer blocks on an answer object of its own. While the main
// thread is inside an engine call that stops the engine's threads, such a
// question is answered at once as closed (1019), and questions waiting then
// are answered so too: the engine thread that asked is what the call waits
// for.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConflictDialogs.h"
#include "DeleteDialog.h"
#include "DialogLayout.h"
#include "plat/dialog.h"

using plat::dlg::WindowId;

// Answers of the warnings (the dialog library's ids).
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerClosed = 1019;
inline constexpr int kAnswerPopupClosed = 1068;

// Picture ids of the resource folder.
inline constexpr int32_t kIconApp = 222;
inline constexpr int32_t kPngCheckBox = 214;
inline constexpr int32_t kPngClose = 215;
inline constexpr int32_t kPngBackupWarning = 277;

// Synthetic command ids of the layer's events (no control has them).
inline constexpr int32_t kEventShowConflict = 2024;  // message 2024
inline constexpr int32_t kEventRunQueued = 0x7001;
inline constexpr int32_t kEventHide = 0x7002;

class CSyncDialogs {
 public:
  struct Hooks {
    // The delete answer (SetDeleteDialogState); the box's NotShowDeleteWaring.
    std::function<void(int)> deleteAnswer;
    std::function<bool()> saveNoDeleteAsk;
    // Code 10 after Yes, and code 15 after OK: HVOReadSyncSettingOnce (code
    // 10 only) and request 118.
    std::function<void()> readSyncSettingOnce;
    std::function<void()> showSyncSettings;
    // Request 117 with the folder path and the root code.
    std::function<void(const std::u16string&, int32_t)> restoreFolderLook;
    // The counted message boxes of the program.
    std::function<int(std::u16string_view text, std::u16string_view caption, uint32_t style)> messageBox;
    std::function<int()> confirmSyncSettings;
  };

  CSyncDialogs(Hooks hooks, IConflictOwner* conflictOwner, TextLookup lookup = LocalizedTextLookup());
  ~CSyncDialogs();
  CSyncDialogs(const CSyncDialogs&) = delete;
  CSyncDialogs& operator=(const CSyncDialogs&) = delete;

  // On the main thread: the hidden windows (conflict dialogs, the main
  // thread's call window); false when the call window cannot be made.
  bool Create();
  // On the main thread: every window destroyed, waiting questions answered
  // as closed, and later ones too.
  void Destroy();

  // ---- from the notices (any thread; run on the main thread)
  // Codes 16, 17, 18 (questions) and 21 (the restore notice).
  void ShowDeleteDialog(std::u16string_view text, int32_t code);
  // Code 20.
  void HideDeleteDialog();
  // Codes 2 (after the queue took the record): message 2024 to the dialog of
  // the queue's front record.
  void ShowNextConflict();
  // Code 11.
  void ShowRenameSpecialFolderWarning(std::u16string_view path);
  // The migration error's popup.
  void ShowWarningPopup(std::u16string_view text);
  // Code 10: the remove warning, then the settings question. On the main
  // thread it runs modally there; from another thread the caller waits for
  // the warning's answer (the settings question then goes on without it).
  // The warning's answer: 1 (OK) or 1019 (closed or cancelled).
  int AskRemovedSpecialFolders(const std::vector<std::u16string>& names);
  // Code 15: the not-NTFS box; OK asks for the sync settings.
  void ShowNotNtfs();

  // ---- engine calls that stop the engine's threads (main thread)
  // Questions of other threads waiting now are answered as closed, and new
  // ones are until EndEngineStop.
  void BeginEngineStop();
  void EndEngineStop();

  // ---- for tests and the end-to-end answerer
  WindowId DeleteWindow() const { return m_deleteWindow; }
  WindowId AskWindow() const { return m_askWindow; }
  WindowId BackupWindow() const { return m_backupWindow; }
  WindowId PopupWindow() const { return m_popupWindow; }
  WindowId RemoveWindow() const { return m_removeWindow; }
  WindowId RenameWindow() const { return m_renameWindow; }
  CDeleteDialogLogic& DeleteLogic() { return m_delete; }
  CConflictDialogHolder& Conflicts() { return m_conflicts; }
  // The questions of other threads not answered yet.
  size_t PendingQuestions() const;

  // ---- scenes (public for the layout tests)
  plat::dlg::Scene DeleteScene() const;
  plat::dlg::Scene AskScene() const;
  plat::dlg::Scene BackupScene() const;
  plat::dlg::Scene PopupScene() const;
  plat::dlg::Scene RemoveScene(const std::vector<std::u16string>& names) const;
  plat::dlg::Scene RenameScene() const;

 private:
  struct Question;

  void RunOnMain(std::function<void()> call);
  bool OnMainThread() const;
  void RunQueued();
  int RunRemoveWarning(const std::vector<std::u16string>& names, const std::shared_ptr<Question>& question);
  void AfterRemoveWarning(int answer);

  void OnDeleteEvent(const plat::dlg::Event& e);
  void OnAskEvent(const plat::dlg::Event& e);
  void OnBackupEvent(const plat::dlg::Event& e);
  void OnPopupEvent(const plat::dlg::Event& e);
  void OnRemoveEvent(const plat::dlg::Event& e);
  void OnRenameEvent(const plat::dlg::Event& e);
  void RefreshDelete();
  void RefreshAsk();
  void RefreshBackup();
  void RestoreFolderLook();

  std::u16string Text(const char* key) const { return m_lookup(key); }
  plat::dlg::Font FontOf(int32_t height, int32_t meiryoHeight, bool bold = false, const char* faceKey = "IDS_FONT_NAME") const;
  bool Meiryo() const;

  Hooks m_hooks;
  IConflictOwner* m_conflictOwner;
  TextLookup m_lookup;
  uint32_t m_mainThread = 0;

  WindowId m_callWindow = 0;
  WindowId m_deleteWindow = 0;
  WindowId m_askWindow = 0;
  WindowId m_backupWindow = 0;
  WindowId m_popupWindow = 0;
  WindowId m_removeWindow = 0;
  WindowId m_renameWindow = 0;

  CDeleteDialogLogic m_delete;
  CConflictDialogHolder m_conflicts;
  std::u16string m_popupText;
  std::u16string m_renamePath, m_renameDisplayName;

  mutable std::mutex m_lock;  // the calls queued for the main thread and the questions
  std::deque<std::function<void()>> m_queued;
  std::vector<std::shared_ptr<Question>> m_questions;
  int m_stopping = 0;
  bool m_closed = false;
  std::shared_ptr<Question> m_onScreen;  // the question whose warning runs now
};
