// The engine's notices: what the sync program does with each code, which
// record it sends the main program and which state it changes.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FieldText.h"
#include "LogManager.h"
#include "SyncFolderNames.h"
#include "SyncManager.h"
#include "UiLanguage.h"
#include "plat/desktop.h"

namespace {

// The payload as a `T`, or null when it holds another type.
template <typename T>
const T* PayloadAs(const std::any& payload) {
  return std::any_cast<T>(&payload);
}

// The pointer a payload of type `T*` holds; null for another type.
template <typename T>
T* PointerIn(const std::any& payload) {
  // The type must match exactly: a payload holding a const T* is not found as T*.
  const auto* p = std::any_cast<T*>(&payload);
  return p ? *p : nullptr;
}

// A notice without data carries a nullptr, which is not the same as an any that holds nothing.
bool IsEmptyPayload(const std::any& payload) { return payload.type() == typeid(std::nullptr_t); }

constexpr int32_t kResultSuccessBit = 0x100000;
// The engine raises no 18; it is a question like 16.
constexpr int32_t kNotifyDeleteConfirmUnused = 18;

// The file name of a path below the sync folder: the part after its last "\".
std::u16string FileNameOf(const std::u16string& path) {
  const size_t at = path.rfind(u'\\');
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

}  // namespace

// Each code expects its own payload type, and a notice with another type is dropped silently.
// Payload pointers are only borrowed for the length of the call, except the failed migration item,
// which is taken over. The window, the dialogs and the lists may be absent, so each use tests for
// them.
void CSyncManager::OnSyncNotify(int32_t code, std::any payload) {
  switch (code) {
    case kNotifySyncResult:
      if (const stSYNC_FILE_RES* result = PointerIn<stSYNC_FILE_RES>(payload)) OnSyncResult(*result);
      break;
    case kNotifyProgress:
      if (const stSYNC_PROGRESS_INFO* progress = PointerIn<stSYNC_PROGRESS_INFO>(payload))
        SendSyncState(progress->value == 0 ? 3 : progress->value == 1 ? 4 : 5);
      break;
    case kNotifyTransferInfo:
      if (const void* record = PointerIn<void>(payload)) {
        int32_t kind = 0;
        // The record comes without a type, so only its kind field is copied out, by offset, to
        // learn how many bytes may be sent. The reset kind has its own, separate length.
        std::memcpy(&kind, static_cast<const uint8_t*>(record) + offsetof(SYNC_NOTI_TRANS_FILE_HEADER, kind), 4);
        const uint32_t size = kind == kTransferKindReset ? kTransferResetBytes : sizeof(SYNC_NOTI_TRANS_FILE_HEADER);
        SendCopyDataToMain(kCopyDataTransfer, size, record);
      }
      break;
    case kNotifyPendingToUser:
      if (IsEmptyPayload(payload)) SendCopyDataToMain(kCopyDataNewItems, 0, nullptr);
      break;
    case kNotifySyncState:
      // Two payload shapes share this code: a state record, which drives the work window's counts,
      // and a phase value, of which only the start of a merge matters here.
      if (const stSYNC_STATE* state = PointerIn<stSYNC_STATE>(payload)) {
        if (!m_workWindow) break;
        // A count of 0 leaves the earlier total standing.
        if ((state->state == 4 || state->state == 6) && state->count > 0)
          m_workWindow->SetTotalCount(state->count);
        else if (state->state == 5 || state->state == 7)
          m_workWindow->ResetCounts();
      } else if (SyncPhaseOfPayload(payload) == kSyncPhaseMergeStarts) {
        WaitLogoutChangeJob();
      }
      break;
    case kNotifyServerError8:
      if (IsEmptyPayload(payload)) SendCopyDataToMain(kCopyDataSessionClosed, 0, nullptr);
      break;
    case kNotifyServerError9:
      if (IsEmptyPayload(payload)) SendCopyDataToMain(kCopyDataSessionError, 0, nullptr);
      break;
    case kNotifyCookieChanged:
      if (const char16_t* const* cookie = PayloadAs<const char16_t*>(payload)) OnCookieChanged(*cookie);
      break;
    case kNotifyAddSyncSettingPath:
      if (const stSYNC_ADDSYNCSETTING_PATH* paths = PointerIn<stSYNC_ADDSYNCSETTING_PATH>(payload))
        ReportAddedSyncSetting(*paths);
      break;
    case kNotifyRegistrationRemovedFiles:
      if (IsEmptyPayload(payload)) SendCopyDataToMain(kCopyDataPlaceholderReset, 0, nullptr);
      break;
    case kNotifyDataMigrateResult:
    case kNotifySharedMigrateResult:
      if (const uint64_t* result = PayloadAs<uint64_t>(payload)) OnMigrateResult(code, *result);
      break;
    case kNotifyDataMigrateStart:
      if (const MIGRATE_PROGRESS* progress = PointerIn<MIGRATE_PROGRESS>(payload))
        m_migrateProgress.OnMigrateStart(progress->completed, progress->total, progress->text);
      break;
    case kNotifyDataMigrateItem:
      if (const MIGRATE_PROGRESS* progress = PointerIn<MIGRATE_PROGRESS>(payload))
        m_migrateProgress.SetMigrateProgress(progress->completed, progress->total, progress->text);
      break;
    case kNotifyDataMigrateEnd:
      if (PointerIn<MIGRATE_PROGRESS>(payload)) m_migrateProgress.OnMigrateEnd();
      break;
    case kNotifyMigrateFailedItem: {
      // The item is the program's from here on, whatever happens to it.
      std::unique_ptr<MIGRATE_FAILED_ITEM> item(static_cast<MIGRATE_FAILED_ITEM*>(PointerIn<void>(payload)));
      // Without a list to put it in, the item is just freed at the end of this block.
      if (item && m_migrateFailLog) {
        CLogRecord(LogCategoryGeneral, false, LogLevelInfo).AppendText(u"add migrate fail item:").AppendText(item->path);
        MIGRATE_FAIL_ROW row;
        row.kind = static_cast<uint32_t>(item->code);
        row.path = item->path;
        m_migrateFailLog->AddItem(std::move(row));
      }
      break;
    }
    case kNotifyMigrateFailedState:
      if (const void* state = PointerIn<void>(payload)) {
        int32_t value = 0;
        std::memcpy(&value, state, 4);
        SendDirectToMain(kCopyDataMigrateState, 4, &value);
      }
      break;
    case kNotifySharedMigrateStart:
      // The record only proves the payload's type; nothing from it is sent.
      if (PointerIn<MIGRATE_PROGRESS>(payload)) SendDirectToMain(kCopyDataSharedMigrateStart, 0, nullptr);
      break;
    case kNotifySharedMigrateItem:
      // Not const, because the method called may correct the record's total.
      if (MIGRATE_PROGRESS* progress = PointerIn<MIGRATE_PROGRESS>(payload))
        _ReprotSharedFolderMigrateProgress(*progress);
      break;
    case kNotifySharedMigrateEnd:
      if (PointerIn<MIGRATE_PROGRESS>(payload)) SendDirectToMain(kCopyDataSharedMigrateEnd, 0, nullptr);
      break;
    case kNotifyIsItemSyncFailed:
      // A question, not a report: the engine passes the address of a bool and reads the answer
      // once this call returns. An empty path or a missing failure list answers false.
      if (auto* question = PointerIn<std::pair<std::u16string, bool*>>(payload)) {
        if (question->second)
          *question->second = !question->first.empty() && m_failLog && m_failLog->IsInFailList(question->first);
      }
      break;
    case kNotifyTrayState:
      if (const _TRAYICON_STAT* state = PayloadAs<_TRAYICON_STAT>(payload)) SendSyncState(*state);
      break;
    case kNotifyConflict:
      if (const stSYNC_CONFLICT* record = PointerIn<stSYNC_CONFLICT>(payload)) {
        AddConflict(*record);
        // Asked for with each new record. If a dialog is already up it ignores the request, and
        // AnswerConflict asks again for the records still waiting.
        if (m_dialogs) m_dialogs->ShowNextConflict();
      }
      break;
    case kNotifyMissingSyncFolders: {
      const std::vector<std::u16string>* names = PayloadAs<std::vector<std::u16string>>(payload);
      // The names may come by value or through a pointer; both are accepted.
      if (!names) names = PointerIn<std::vector<std::u16string>>(payload);
      if (names && m_dialogs) m_dialogs->AskRemovedSpecialFolders(*names);
      break;
    }
    case kNotifyRootFolderName:
      if (const stSYNC_FILE_RES* result = PointerIn<stSYNC_FILE_RES>(payload))
        ShowRenameSpecialFolderWarning(FieldText(result->path));
      break;
    case kNotifyNotNtfs:
      if (m_dialogs) m_dialogs->ShowNotNtfs();
      break;
    case kNotifyDeleteConfirm:
    case kNotifyDeleteConfirmOther:
    case kNotifyDeleteConfirmUnused:
    case kNotifyDeleteConfirmSetup:
      // The text comes as a string or as an untyped pointer, which must then lead to a terminated
      // UTF-16 text. A null pointer shows no dialog.
      if (const std::u16string* text = PayloadAs<std::u16string>(payload))
        ShowDeleteDialog(*text, code);
      else if (const void* raw = PointerIn<void>(payload))
        ShowDeleteDialog(static_cast<const char16_t*>(raw), code);
      break;
    case kNotifySyncStopped:
      if (m_dialogs) m_dialogs->HideDeleteDialog();
      break;
    default:
      // 3 and 14 change nothing; every other code is unknown.
      break;
  }
}

// Handles one finished item: the shell is told, the item is counted, then the failure list either
// loses its row or gains one. Only a result that stays in the list reaches the main program as a
// failure.
void CSyncManager::OnSyncResult(const stSYNC_FILE_RES& result) {
  std::u16string path = FieldText(result.path);
  // 1. The shell learns of the item.
  std::u16string full = LocalSyncFolder();
  full += u'\\';
  // Skips the path's leading "\", since one was just added: "C:\Sync" and "\Docs\a.txt" give
  // "C:\Sync\Docs\a.txt". The test for empty is needed because append throws when its start lies
  // past the end.
  if (!path.empty()) full.append(path, 1);
  if (full.size() > 1023) full.resize(1023);
  plat::desktop::ShellChangeNotify(result.isFolder == 1 ? plat::desktop::kShcneUpdateDir
                                                        : plat::desktop::kShcneUpdateItem,
                                   plat::desktop::kShcnfPathW, full);
  // 3. One done item, unless an office temporary file merely went away.
  if (m_workWindow &&
      !((result.result & kResultSuccessBit) != 0 && IsOfficeTempFileName(FileNameOf(path))))
    m_workWindow->CountDone();
  // 2. The row the failure list keeps or removes.
  FailLogRow row;
  row.syncId = result.syncId;
  row.result = result.result;
  row.isDir = result.isFolder;
  row.action = result.action;
  row.transErr = result.transErr;
  row.subErr = result.subErr;
  // The path is moved away here, so anything that reads it, such as the shell path and the
  // temporary file test, has to come earlier.
  row.target = std::move(path);
  // 4. A success takes the item's rows away; 5. a failure (or any result
  // without a list) is listed and reported.
  const int32_t code = result.result;
  // Success is 0, 7 or any value with the success bit, whatever its other bits say.
  if ((code == 0 || code == 7 || (code & kResultSuccessBit) != 0) && m_failLog) {
    // For actions 4 and 5 the rows below the item go as well, not just its own.
    const bool matched = result.action == 4 || result.action == 5 ? m_failLog->RemoveItemsUnder(row)
                                                                    : m_failLog->RemoveItem(row);
    // The state is sent only if a row was really removed; an ordinary success with nothing listed
    // stays quiet.
    if (matched) SendSyncState(0);
    return;
  }
  row.extraText = FieldText(result.text);
  if (m_failLog) m_failLog->AddFailItem(row);
  SendCopyDataToMain(kCopyDataItemFailed, 0, nullptr);
}

void CSyncManager::ReportAddedSyncSetting(const stSYNC_ADDSYNCSETTING_PATH& paths) {
  // Path and key travel as one text split by "|". The length is in bytes and leaves out the
  // terminator: "\a|KEY" is 6 characters, so 12 bytes, and the receiver must go by the length.
  const std::u16string text = FieldText(paths.path) + u"|" + FieldText(paths.resourceKey);
  SendCopyDataToMain(kCopyDataAddedSetting, static_cast<uint32_t>(text.size() * sizeof(char16_t)), text.data());
}

void CSyncManager::OnCookieChanged(const char16_t* cookie) {
  if (!cookie) return;
  const std::u16string text(cookie);
  // The stored record changes and is copied under one lock: the main thread
  // reads it at the same time (a repeated login, a full resync).
  stSYNC_LOGIN_INFO record;
  {
    std::lock_guard<std::mutex> g(m_loginLock);
    CopyFieldText(m_login.cookie, text);
    record = m_login;
  }
  // Works on the copy once the lock is released, so the lock is not held through whatever the
  // change sets off.
  ChangeLoginInfo(record);
  // Posted, not sent: the main program gets the cookie when the work window handles the message,
  // and this thread does not wait for it.
  if (m_workWindow) m_workWindow->PostText(text);
}

void CSyncManager::OnMigrateResult(int32_t code, uint64_t result) {
  if (result == kMigrateDone) {
    // A finished data migration may start the shared folder one. That reports back under its own
    // code, so its result takes the other branch and cannot start it again.
    if (code == kNotifyDataMigrateResult && m_engine.IsNeedSharedFolderMigrate()) {
      SendMigrating(true);
      SendMigrateState(3);
      m_engine.SharedFolderMigrate();
    } else {
      // The settings are read again before they are applied, because the migration may have
      // changed what the database holds.
      ReadSyncConfigFromDb();
      ApplyConfigAndReport();
      // After a data migration with failed items the list is shown and state 0 is not sent. A
      // shared folder result sends it without asking about failed items.
      if (code == kNotifySharedMigrateResult || !m_engine.HasMigrateFailedItem())
        SendMigrateState(0);
      else if (m_migrateFailLog)
        m_migrateFailLog->ShowLog();
    }
  } else if (result == kMigrateDatabaseUnusable || result == kMigrateFailed) {
    ReportMigrateError(result);
  }
  SendMigrating(false);
}

void CSyncManager::ReportMigrateError(uint64_t kind) {
  SendMigrateState(2);
  // Stays as the text for a kind that is neither of the two below.
  std::u16string text = u"Migrate error";
  if (kind == kMigrateDatabaseUnusable)
    LoadLocalizedString(text, "mig_alert_error_dbload");
  else if (kind == kMigrateFailed)
    LoadLocalizedString(text, "mig_alert_errorstop");
  if (m_dialogs) m_dialogs->ShowWarningPopup(text);
}

// Called by the dialogs with the user's answer. The engine gets the front record while the queue
// still owns it, and only then is it popped, since popping destroys it. If others wait, the
// dialogs are asked to show the next one, which leads back here until the queue is empty.
void CSyncManager::AnswerConflict(ConflictSolution solution, int applyToAll) {
  size_t count = 0;
  stSYNC_CONFLICT* front = const_cast<stSYNC_CONFLICT*>(m_conflicts.PeekConflict(&count));
  if (!front) return;
  if (count > 0) m_engine.EventConfSolution(front, solution, applyToAll);
  if (m_conflicts.PopConflict() == 0) return;
  if (m_dialogs) m_dialogs->ShowNextConflict();
}

void CSyncManager::ShowDeleteDialog(std::u16string_view text, int32_t code) {
  if (m_dialogs) m_dialogs->ShowDeleteDialog(text, code);
}

void CSyncManager::ShowRenameSpecialFolderWarning(std::u16string_view path) {
  if (m_dialogs) m_dialogs->ShowRenameSpecialFolderWarning(path);
}

void CSyncManager::_ReprotSharedFolderMigrateProgress(MIGRATE_PROGRESS& progress) {
  // With no main window to receive it, the progress is neither computed nor logged.
  if (!plat::win::FindWindow(kMainWindowClass)) return;
  // Prevents a division by zero and is written into the caller's record. With a total of 0, 30
  // completed then counts as 30 percent.
  if (progress.total <= 0) progress.total = 100;
  // Computed wide: a count near the 64-bit limit must not overflow, and a
  // negative count is no progress.
  __int128 percent = static_cast<__int128>(progress.completed) * 100 / progress.total;
  // More completed than the total stays at 100: 250 of 200 computes to 125 and is cut.
  percent = std::clamp<__int128>(percent, 0, 100);
  // The percentage travels as the message's extra value; the record itself has no bytes.
  SendDirectToMain(kCopyDataSharedMigrateProgress, 0, nullptr, static_cast<uintptr_t>(percent));
  CLogRecord(LogCategoryGeneral, false, LogLevelInfo)
      .AppendText(u"Progress ")
      .AppendText(u"CSyncManager::_ReprotSharedFolderMigrateProgress")
      .AppendText(u" percent:")
      .AppendInt(static_cast<int32_t>(percent));
}
