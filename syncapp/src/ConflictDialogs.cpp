// The conflict queue and the two conflict dialogs' logic.
#include "ConflictDialogs.h"

#include "DialogText.h"
#include "FieldText.h"
#include "UiLanguage.h"

// Makes the copy in the record's own type, so the dialogs can later find the extra fields again by
// dynamic_cast. A record of neither derived type becomes a file conflict with only the common
// fields filled in.
std::unique_ptr<stSYNC_CONFLICT> CopyConflictRecord(const stSYNC_CONFLICT& record) {
  // The record's real type decides what may be read: a form that claims
  // more than the object holds is never read past its end.
  if (record.form == kConflictFormBackup)
    if (const auto* backup = dynamic_cast<const stSYNC_CONFLICT_BACKUP_INFO*>(&record))
      return std::make_unique<stSYNC_CONFLICT_BACKUP_INFO>(*backup);
  if (const auto* file = dynamic_cast<const stSYNC_FILE_CONFLICT*>(&record))
    return std::make_unique<stSYNC_FILE_CONFLICT>(*file);
  auto copy = std::make_unique<stSYNC_FILE_CONFLICT>();
  static_cast<stSYNC_CONFLICT&>(*copy) = record;
  // Such a copy has no backup fields, so it must not be routed to the backup dialog by its form.
  if (copy->form == kConflictFormBackup) copy->form = kConflictFormPlain;
  return copy;
}

// The queue owns a copy, so the caller's record may go away after the call.
void CConflictQueue::AddConflict(const stSYNC_CONFLICT& record) { m_records.push_back(CopyConflictRecord(record)); }

// The pointer stays the queue's and is good only until PopConflict removes the front record. An
// empty queue gives null and a count of 0.
const stSYNC_CONFLICT* CConflictQueue::PeekConflict(size_t* count) const {
  if (count) *count = m_records.size();
  return m_records.empty() ? nullptr : m_records.front().get();
}

// Returns how many records remain, so 0 means either that the last one was just removed or that
// there was none.
size_t CConflictQueue::PopConflict() {
  if (m_records.empty()) return 0;
  m_records.pop_front();
  return m_records.size();
}

TextLookup LocalizedTextLookup() {
  return [](const std::string& key) {
    std::u16string text;
    LoadLocalizedStringToText(key, text);
    return text;
  };
}

namespace {

// A field's text cut as a buffer of `units` with its terminator cuts it.
template <size_t N>
std::u16string CutField(const char16_t (&field)[N], size_t units) {
  std::u16string text = FieldText(field);
  // The terminator counts as one of the units: with 64 units at most 63 characters stay.
  if (text.size() + 1 > units) text.resize(units - 1);
  return text;
}

}  // namespace

CConflictAskLogic::CConflictAskLogic(TextLookup lookup) : m_lookup(std::move(lookup)) {}

// m_busy is set before the queue is looked at and stays set while a record is on screen, so
// further show messages are ignored. The exits that show nothing must clear it again, or no later
// conflict would appear.
ShowOutcome CConflictAskLogic::OnShowMessage() {
  if (m_visible || m_busy) return ShowOutcome::kIgnored;
  m_busy = true;
  size_t count = 0;
  const stSYNC_CONFLICT* record = m_owner ? m_owner->PeekConflict(&count) : nullptr;
  if (!record) {
    m_busy = false;
    return ShowOutcome::kNothing;
  }
  m_current = record;
  // New items and existing ones are separate modes, each with its own remembered answer.
  m_mode = record->newItem != 0 ? 1 : 2;
  // A remembered answer answers before anything is shown: the texts would
  // be seen by nobody.
  if (record->form != kConflictFormBackup)
    if (const int32_t remembered = Remembered(m_mode)) {
      // The owner removes the record from its queue while answering, so neither record nor
      // m_current may be read after this call.
      m_owner->AnswerConflict(static_cast<ConflictSolution>(remembered), 1);
      m_busy = false;
      m_current = nullptr;
      return ShowOutcome::kAnsweredUnseen;
    }
  std::u16string root = m_owner->LocalSyncRootText();
  if (root.size() > 1023) root.resize(1023);
  const std::u16string path = FieldText(record->path);
  m_texts = Texts{};
  m_texts.fileName = PathFileName(path);
  // The root and the path are joined without a separator, so the path must bring its own. With
  // root "C:\Sync" and path "\Docs\a.txt" the local folder is "C:\Sync\Docs", the server folder
  // "\Docs" and the name "a.txt".
  m_texts.localFolder = PathParent(root + path);
  m_texts.serverFolder = PathParent(path);
  if (record->form != kConflictFormBackup) {
    if (const auto* file = dynamic_cast<const stSYNC_FILE_CONFLICT*>(record)) {
      const std::u16string capacity = m_lookup("IDS_SYNC_STATIC_CAPACITY");
      const std::u16string date = m_lookup("IDS_SYNC_STATIC_MODIFYDATE");
      m_texts.localSize = ConflictSizeLine(capacity, file->localSize);
      m_texts.serverSize = ConflictSizeLine(capacity, file->serverSize);
      m_texts.localDate = ConflictDateLine(date, file->localTime);
      m_texts.serverDate = ConflictDateLine(date, file->serverTime);
    }
  }
  m_visible = true;
  return ShowOutcome::kShown;
}

void CConflictAskLogic::OnCommand(int32_t id) {
  switch (id) {
    case kIdOverwrite:
      Answer(CONFLICT_SOLUTION_KEEP_NEWER, false);
      break;
    case kIdSkip:
      Answer(CONFLICT_SOLUTION_SKIP, false);
      break;
    case kIdConflictClose:
    case kIdConflictCancel:
      // Closing the window skips this one conflict and ignores a ticked box, so it cannot set an
      // answer for later ones.
      Answer(CONFLICT_SOLUTION_SKIP, true);
      break;
    default:
      break;
  }
}

void CConflictAskLogic::Answer(ConflictSolution solution, bool clearBox) {
  // Only a record on screen is answered: a late click after the window went
  // away answers nothing.
  if (!m_visible) return;
  if (clearBox) m_applyAll = false;
  const bool ticked = m_applyAll;
  IConflictOwner* owner = m_owner;
  // Hidden before the owner is called: the answer may ask for the next conflict at once, and a
  // dialog still visible would ignore that request. m_mode is read after this, so HideAndIdle must
  // leave it as it is.
  HideAndIdle();
  if (!owner) return;
  if (ticked) m_remembered[m_mode == 1 ? 0 : 1] = solution;
  owner->AnswerConflict(solution, ticked ? 1 : 0);
}

ShowOutcome CConflictBackupLogic::OnShowMessage() {
  if (m_visible || m_busy) return ShowOutcome::kIgnored;
  m_busy = true;
  size_t count = 0;
  const stSYNC_CONFLICT* record = m_owner ? m_owner->PeekConflict(&count) : nullptr;
  if (!record) {
    m_busy = false;
    return ShowOutcome::kNothing;
  }
  m_current = record;
  m_texts = Texts{};
  m_texts.path = CutField(record->path, 1024);
  if (const auto* backup = dynamic_cast<const stSYNC_CONFLICT_BACKUP_INFO*>(record)) {
    m_texts.backupPath = CutField(backup->backupPath, 1024);
    m_texts.modifier = CutField(backup->modifierName, 64);
    m_texts.userName = CutField(backup->userName, 64);
    m_texts.time = BackupTimeText(backup->serverTime).substr(0, 31);
  } else {
    // A record without the backup fields still gets a time line, made from time 0; its other
    // backup texts stay empty.
    m_texts.time = BackupTimeText(0);
  }
  m_texts.fileName = ShortenName(PathFileName(m_texts.path), 15);
  m_texts.backupName = ShortenName(PathFileName(m_texts.backupPath), 15);
  m_texts.modifierShort = ShortenName(m_texts.modifier, 10);
  m_visible = true;
  return ShowOutcome::kShown;
}

void CConflictBackupLogic::OnCommand(int32_t id) {
  // The close button counts as OK here: this dialog has just one answer.
  if (id != kIdBackupOk && id != kIdConflictClose) return;
  if (!m_visible) return;
  IConflictOwner* owner = m_owner;
  HideAndIdle();
  if (owner) owner->AnswerConflict(CONFLICT_SOLUTION_BACKUP, 0);
}

void CConflictDialogHolder::SetOwner(IConflictOwner* owner) {
  m_owner = owner;
  m_ask.SetOwner(owner);
  m_backup.SetOwner(owner);
}

// Posts only which dialog is wanted, true for the backup one. The dialog peeks at the queue itself
// when the message arrives, so no record pointer travels with it.
void CConflictDialogHolder::ShowNextConflict() {
  size_t count = 0;
  const stSYNC_CONFLICT* front = m_owner ? m_owner->PeekConflict(&count) : nullptr;
  if (!front || !m_post) return;
  m_post(front->form == kConflictFormBackup);
}
