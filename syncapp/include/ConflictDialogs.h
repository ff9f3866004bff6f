#pragma once
// The conflicts the engine reports, put to the user one at a time: the
// queue of owned records (the front one is on screen and freed only once
// answered) and the logic of the two conflict dialogs: the question for a
// file conflict (overwrite with the newer file or skip, with apply-to-all
// answers remembered per question mode) and the notice for a backup record
// (every way out answers "back up").
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "SyncNoticeRecords.h"

// An owned copy of the record, of its real kind: a backup record for form 1,
// a file conflict otherwise (a bare record becomes a file conflict with no
// sizes or times).
std::unique_ptr<stSYNC_CONFLICT> CopyConflictRecord(const stSYNC_CONFLICT& record);

class CConflictQueue {
 public:
  void AddConflict(const stSYNC_CONFLICT& record);
  // The front record or null, and the number queued.
  const stSYNC_CONFLICT* PeekConflict(size_t* count = nullptr) const;
  // Frees the front record; the number left (0 on an empty queue).
  size_t PopConflict();
  size_t Count() const { return m_records.size(); }
  void Clear() { m_records.clear(); }

 private:
  std::deque<std::unique_ptr<stSYNC_CONFLICT>> m_records;
};

// What the dialogs need of the driver.
class IConflictOwner {
 public:
  virtual ~IConflictOwner() = default;
  virtual const stSYNC_CONFLICT* PeekConflict(size_t* count) = 0;
  virtual void AnswerConflict(ConflictSolution solution, int applyToAll) = 0;
  // The local sync root (1,024 units at most).
  virtual std::u16string LocalSyncRootText() = 0;
};

using TextLookup = std::function<std::u16string(const std::string& key)>;
// The localized string table.
TextLookup LocalizedTextLookup();

// Control ids of the two dialogs.
enum ConflictControl : int32_t {
  kIdConflictCancel = 2,
  kIdConflictClose = 1004,
  kIdBackupOk = 1030,
  kIdOverwrite = 1042,
  kIdSkip = 1043,
  kIdApplyAll = 1044,
  kIdFileName = 1048,
  kIdLocalFolder = 1049,
  kIdServerFolder = 1050,
};

// What a show message did.
enum class ShowOutcome { kIgnored, kNothing, kAnsweredUnseen, kShown };

// The common state: the owner, the record on screen and the busy flag.
class CDlgSyncConfirm {
 public:
  virtual ~CDlgSyncConfirm() = default;
  void SetOwner(IConflictOwner* owner) { m_owner = owner; }
  bool Busy() const { return m_busy; }
  bool Visible() const { return m_visible; }
  const stSYNC_CONFLICT* Current() const { return m_current; }
  // Hides the window and clears the busy flag.
  virtual void HideAndIdle() {
    m_visible = false;
    m_busy = false;
    m_current = nullptr;
  }

 protected:
  IConflictOwner* m_owner = nullptr;
  const stSYNC_CONFLICT* m_current = nullptr;
  bool m_busy = false;
  bool m_visible = false;
};

// The question for a file conflict.
class CConflictAskLogic : public CDlgSyncConfirm {
 public:
  explicit CConflictAskLogic(TextLookup lookup = LocalizedTextLookup());

  // Message 2024: the front record taken and shown, or answered at once
  // through the remembered answer of its mode.
  ShowOutcome OnShowMessage();
  // A button of the dialog (1042, 1043, 1004 or 2); other ids do nothing.
  void OnCommand(int32_t id);
  // The frame's close and Esc: as the close button.
  void OnClose() { OnCommand(kIdConflictClose); }
  void SetApplyAll(bool ticked) { m_applyAll = ticked; }
  bool ApplyAll() const { return m_applyAll; }
  int32_t Mode() const { return m_mode; }
  // The remembered answer of a mode (1 or 2), 0 for none.
  int32_t Remembered(int32_t mode) const { return mode == 1 ? m_remembered[0] : mode == 2 ? m_remembered[1] : 0; }

  // The texts of the record on screen.
  struct Texts {
    std::u16string fileName, localFolder, serverFolder;
    std::u16string localSize, localDate, serverSize, serverDate;
  };
  const Texts& CurrentTexts() const { return m_texts; }

 private:
  void Answer(ConflictSolution solution, bool clearBox);

  TextLookup m_lookup;
  int32_t m_mode = 2;
  bool m_applyAll = false;
  int32_t m_remembered[2] = {0, 0};
  Texts m_texts;
};

// The notice for a backup record.
class CConflictBackupLogic : public CDlgSyncConfirm {
 public:
  ShowOutcome OnShowMessage();
  // 1030 (OK) and 1004 (close) answer 4; other ids do nothing.
  void OnCommand(int32_t id);
  void OnClose() { OnCommand(kIdConflictClose); }

  struct Texts {
    std::u16string path, backupPath, modifier, userName;  // cut to 1,023 / 63 units
    std::u16string fileName, backupName, modifierShort;    // shortened (15, 15, 10)
    std::u16string time;                                    // at most 31 units
  };
  const Texts& CurrentTexts() const { return m_texts; }

 private:
  Texts m_texts;
};

// Message 2024 (WM_USER+1000): show the front record.
inline constexpr uint32_t kMsgShowConflict = 0x400 + 1000;

// The two dialogs and where a show message goes: `post(form)` posts message
// 2024 to the backup dialog (form 1) or the question (any other form).
class CConflictDialogHolder {
 public:
  void SetOwner(IConflictOwner* owner);
  void SetPoster(std::function<void(bool backup)> post) { m_post = std::move(post); }
  // Looks at the queue's front record (never the newest) and posts the show
  // message to its dialog; nothing with an empty queue.
  void ShowNextConflict();
  CConflictAskLogic& Ask() { return m_ask; }
  CConflictBackupLogic& Backup() { return m_backup; }

 private:
  IConflictOwner* m_owner = nullptr;
  std::function<void(bool)> m_post;
  CConflictBackupLogic m_backup;
  CConflictAskLogic m_ask;
};
