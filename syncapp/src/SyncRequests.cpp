// The agent requests of the sync program: the sink operations on the agent
// server's thread, their heap copies, and the main thread's handling.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FieldText.h"
#include "HVOSync.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "VeskLogger.h"
#include "ClickStats.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// Raised on the thread that shows a box and read on the agent server's thread, where
// OnSyncLogoutEvent uses it to choose how the process ends.
std::atomic<int32_t> g_openMessageBoxes{0};
// Goes up in NewRequestCopy and down in FreeRequestCopy, so it is zero when every copy has been
// given back.
std::atomic<int64_t> g_liveRequestCopies{0};

// A body read from a heap copy (which need not be aligned for the record).
template <typename T>
T ReadCopy(intptr_t copy) {
  // T must be trivially copyable, and the copy must hold at least sizeof(T) bytes; the size is not
  // checked here.
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(copy), sizeof(T));
  return value;
}

}  // namespace

// ---- message boxes --------------------------------------------------------------------

int32_t OpenMessageBoxCount() { return g_openMessageBoxes.load(); }

int ModalMessageBox(uintptr_t owner, std::u16string_view text, std::u16string_view caption, uint32_t style) {
  // The count spans the whole modal call. A counter rather than a flag keeps it right when one box
  // opens while another is still up.
  g_openMessageBoxes.fetch_add(1);
  const int answer = plat::ui::MessageBox(owner, text, caption, style);
  g_openMessageBoxes.fetch_sub(1);
  return answer;
}

int ConfirmSyncSettings(uintptr_t owner) {
  std::u16string text, caption;
  LoadLocalizedString(text, "IDS_SYNC_CONFIRMSYNCSETTINGS");
  LoadLocalizedString(caption, "IDS_APP_NAME");
  return ModalMessageBox(owner, text, caption, plat::ui::kMbYesNo);
}

// ---- heap copies ------------------------------------------------------------------------

void* NewRequestCopy(const void* body, size_t size) {
  // An empty body still gets one byte, so a null result means only that memory ran out.
  void* copy = std::malloc(size ? size : 1);
  if (!copy) return nullptr;
  if (size) std::memcpy(copy, body, size);
  g_liveRequestCopies.fetch_add(1);
  return copy;
}

void FreeRequestCopy(void* copy) {
  // Null is ignored before the counter is touched, so the count moves only for real copies.
  if (!copy) return;
  std::free(copy);
  g_liveRequestCopies.fetch_sub(1);
}

int64_t LiveRequestCopies() { return g_liveRequestCopies.load(); }

// This list must match the requests posted through PostRequestCopy. A missing id would leak its
// copy in the default case of _ProcessSyncMessage; an id posted with a plain value would have that
// number freed as a pointer.
bool RequestCarriesCopy(uintptr_t id) {
  switch (id) {
    case PCMD_SYNC_MANUAL:
    case PCMD_SYNC_AUTO:
    case PCMD_SYNC_CONFIG:
    case PCMD_SYNC_LOGIN_INFO:
    case PCMD_SYNC_CHANGE_LOGIN_INFO:
    case PCMD_SYNC_ERROR:
    case PCMD_SYNC_DISK_SPACE:
    case PCMD_SYNC_SET_SYNCSETTING:
    case PCMD_SYNC_NOTI_INFO:
      return true;
    default:
      return false;
  }
}

// ---- body conversions -----------------------------------------------------------------

stSYNC_LOGIN_INFO ConvertLoginBody(const PIPE_LOGIN_INFO& body) {
  // The record starts zeroed, so whatever is not assigned below stays zero. Several names differ
  // between the two sides, such as value2 for userIdx and service for blockedExtensions, so the
  // pairs must be kept as they are.
  stSYNC_LOGIN_INFO record{};
  CopyFieldText(record.userId, body.userId);
  CopyFieldText(record.email, body.email);
  // The target is raw bytes with no alignment promised, so the value is copied bytewise instead of
  // being assigned through a pointer.
  std::memcpy(record.unused + 4, &body.loginValue, sizeof body.loginValue);
  CopyFieldText(record.cookie, body.cookie);
  CopyFieldText(record.domain, body.domain);
  record.port = body.port;
  record.userIdx = body.value2;
  record.serverMode = body.value3;
  record.keepData = body.value4;
  record.extraValue = body.value5;
  CopyFieldText(record.blockedExtensions, body.service);
  record.externalGroupRestricted = body.trailing;
  return record;
}

stSYNC_SETTING_LIST ConvertConfigBody(const PIPE_SYNC_CONFIG_LIST& body) {
  stSYNC_SETTING_LIST list;
  int32_t count = body.count;
  // The count comes from the request and bounds the loop over two fixed arrays. A count of -3
  // becomes 0, and one above kMaxSyncSettings becomes that maximum, so the valid leading entries
  // are still used.
  if (count < 0 || count > kMaxSyncSettings) {
    CLogRecord(LogCategorySync, false, LogLevelWarning)
        .AppendText(u": Sync config count out of range|count:")
        .AppendInt(count);
    count = std::clamp(count, 0, kMaxSyncSettings);
  }
  list.count = count;
  CopyFieldText(list.text1, body.text1);
  CopyFieldText(list.text2, body.text2);
  for (int32_t i = 0; i < count; ++i) {
    const PIPE_SYNC_CONFIG_ENTRY& in = body.entries[i];
    stSYNC_SETTING& out = list.entries[i];
    // The kind travels in unused0, and OnGetSyncConfig hands it back from there, so the field does
    // carry data despite its name.
    out.unused0 = in.kind;
    out.syncId = in.value;
    CopyFieldText(out.localRootPath, in.path1);
    CopyFieldText(out.serverRootPath, in.path2);
  }
  return list;
}

// ---- posting (the agent server's thread) ----------------------------------------------

void CHVOSync::PostRequestCopy(uint32_t id, const void* body, size_t size) {
  // The caller's body is copied because the main thread handles the message after this call has
  // returned. If no memory is left, the request is dropped without a log line.
  void* copy = NewRequestCopy(body, size);
  if (!copy) return;
  // A successful post passes ownership to the main thread, which frees the copy in
  // _ProcessSyncMessage. On failure nobody else will, so it is freed here; touching it after
  // success would race with the main thread.
  if (!plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, reinterpret_cast<intptr_t>(copy))) {
    CLogRecord(LogCategorySync, false, LogLevelWarning)
        .AppendText(u": Sync request not handed to the main thread|msg:")
        .AppendInt(static_cast<int32_t>(id));
    FreeRequestCopy(copy);
  }
}

void CHVOSync::PostRequestId(uint32_t id) { plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, 0); }

// The value itself travels in the message parameter, so an id sent this way must not be listed in
// RequestCarriesCopy.
void CHVOSync::PostRequestValue(uint32_t id, int32_t value) {
  plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, value);
}

// A null body posts nothing. The copy has the record's fixed size, and the main thread reads it
// back as the same type, chosen by the id; the similar handlers below work alike.
void CHVOSync::OnSyncManual(uint32_t id, uint32_t, const PIPE_SYNC_REQ* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncAuto(uint32_t id, uint32_t, const PIPE_SYNC_REQ* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncConfig(uint32_t id, uint32_t, const PIPE_SYNC_CONFIG_LIST* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncLoginInfo(uint32_t id, uint32_t, const PIPE_LOGIN_INFO* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncFailLog(uint32_t id) { PostRequestId(id); }

void CHVOSync::OnSyncLogoutEvent(uint32_t) {
  plat::DebugOutput(u"[exittest] OnSyncLogoutEvent call");
  // This comes before either way of ending, because std::_Exit runs no destructors or exit
  // handlers that could still do it.
  if (CSyncManager* driver = m_pSyncManager.get()) driver->QuitMqtt();
  // The post is tried only when no box is open. When it succeeds, the main thread ends its loop
  // through PCMD_SYNC_LOGOUT and shuts down in the normal way.
  if (OpenMessageBoxCount() == 0 &&
      plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, PCMD_SYNC_LOGOUT, 0))
    return;
  // A message box holds the main thread in its own loop (or the main thread
  // takes no more messages): the process ends here.
  std::_Exit(0);
}

void CHVOSync::OnSyncError(uint32_t id, uint32_t, const PIPE_SYNC_ERROR* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncNotiInfo(uint32_t id, uint32_t, const PIPE_SYNC_NOTI_INFO* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnSyncDiskSpace(uint32_t id, uint32_t, const PIPE_SYNC_DISK_SPACE* body) {
  if (body) PostRequestCopy(id, body, sizeof *body);
}

void CHVOSync::OnRequestValue(uint32_t id, int32_t value) { PostRequestValue(id, value); }

void CHVOSync::OnShowMigrateFailedItem(uint32_t id) { PostRequestId(id); }

void CHVOSync::OnSetSyncSetting(uint32_t id, uint32_t, const uint8_t* body, uint32_t length) {
  CSyncManager* driver = m_pSyncManager.get();
  // The engine unlinked another user's placeholder root at its start: the
  // request is dropped.
  if (driver && driver->IsUnLinkAnotherUserHybridFolder()) return;
  if (!body) return;
  // A copy of the length word and the body.
  std::vector<uint8_t> framed(size_t{4} + length);
  // The body varies in size and the message carries just a pointer, so the length goes in front:
  // 3000 bytes become a copy of 3004. HandleSetSyncSetting relies on this layout.
  std::memcpy(framed.data(), &length, 4);
  std::memcpy(framed.data() + 4, body, length);
  PostRequestCopy(id, framed.data(), framed.size());
}

// ---- answered on the agent server's thread (no window is touched) ------------------------

void CHVOSync::OnSyncOperCurrentSync(uint32_t) {
  plat::DebugOutput(u"OnSyncOperCurrentSync");
  if (CSyncManager* driver = m_pSyncManager.get()) driver->OperCurrentSync();
}

void CHVOSync::OnGetSyncConfig(uint32_t, uint32_t, PIPE_SYNC_CONFIG_LIST* body) {
  CSyncManager* driver = m_pSyncManager.get();
  if (!body || !driver) return;
  // Working from a copy lets the loop below run without the lock.
  const stSYNC_SETTING_LIST setting = driver->CopySyncSetting();  // under the manager lock
  const int32_t count = std::clamp(setting.count, 0, kMaxSyncSettings);
  body->count = count;
  // The two texts and the entries past the count stay as the requester sent them.
  for (int32_t i = 0; i < count; ++i) {
    // Entries are written only up to the clamped count, which keeps the loop within both arrays.
    PIPE_SYNC_CONFIG_ENTRY& out = body->entries[i];
    const stSYNC_SETTING& in = setting.entries[i];
    out.kind = in.unused0;
    out.value = in.syncId;
    CopyFieldText(out.path1, in.localRootPath);
    CopyFieldText(out.path2, in.serverRootPath);
  }
}

void CHVOSync::OnGetSyncSetting(uint32_t, uint32_t, uint8_t** body, uint32_t* length) {
  *body = nullptr;
  *length = 0;
  // The outputs are cleared first, so without a driver the answer is an empty body.
  if (CSyncManager* driver = m_pSyncManager.get()) driver->GetSyncSetting(body, length);  // the server frees it
}

// One buffer serves as question and answer: four bytes for the result code, then UTF-16 text. A
// length of 104 leaves room for 50 units, terminator included.
void CHVOSync::OnIsSyncFolderUnCheck(uint32_t, uint32_t, uint8_t* body, uint32_t length) {
  if (!body || length < 4) return;
  const size_t units = (length - 4) / 2;
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    // Each unit is copied bytewise because the body need not be aligned. The text ends at a zero
    // or at the end of the buffer, so a missing terminator does no harm.
    char16_t unit;
    std::memcpy(&unit, body + 4 + 2 * i, 2);
    if (unit == 0) break;
    text += unit;
  }
  std::map<std::u16string, int32_t> folders;
  CSyncManager* driver = m_pSyncManager.get();
  const int32_t result = driver ? driver->CheckFolderUncheck(text, folders) : 0;
  // The question is already copied out, so its area can be cleared. The zeros also terminate the
  // answer written later, which is why no terminator is added by hand.
  std::memset(body + 4, 0, length - 4);
  std::memcpy(body, &result, 4);
  // Only results 2 and 3 come with a folder list; for the others the code alone is the answer and
  // the text stays empty.
  if ((result != 2 && result != 3) || units == 0) return;
  // "path|code" joined by ":", within the text area with its terminator:
  // entries that do not fit are left out whole.
  std::u16string answer;
  size_t written = 0;
  for (const auto& [path, code] : folders) {
    // The map orders the entries by path. Folders \A with 2 and \B with 0 give \A|2:\B|0, nine
    // units, so ten are needed with the terminator; with room for nine, only \A|2 is kept.
    std::u16string entry = (answer.empty() ? u"" : u":") + path + u"|" + plat::Utf8To16(std::to_string(code));
    // The loop stops at the first entry that does not fit, even if a shorter one after it would,
    // so the answer is an unbroken start of the sorted list.
    if (answer.size() + entry.size() + 1 > units) break;
    answer += entry;
    ++written;
  }
  if (written < folders.size())
    CLogRecord(LogCategorySync, false, LogLevelWarning)
        .AppendText(u": Folder uncheck answer cut to its room|kept:")
        .AppendInt(static_cast<int32_t>(written))
        .AppendText(u"|of:")
        .AppendInt(static_cast<int32_t>(folders.size()));
  std::memcpy(body + 4, answer.data(), answer.size() * 2);
}

void CHVOSync::OnGetCurrentSyncState(uint32_t, uint32_t, PIPE_SYNC_STATE* body) {
  if (!body) return;
  CSyncManager* driver = m_pSyncManager.get();
  int32_t total = 0, done = 0;
  // The work window may be absent before CreateWindows or after Uninit; the counts then stay zero
  // while the state is still asked for.
  if (driver && driver->WorkWindow()) driver->WorkWindow()->GetCounts(&total, &done);
  body->state = driver ? driver->GetCurrentSyncState() : 0;
  body->counter1 = total;
  body->counter2 = done;
}

void CHVOSync::OnGetSynchronizationState(uint32_t, uint32_t, int32_t* body) {
  if (!body) return;
  CSyncManager* driver = m_pSyncManager.get();
  *body = driver ? driver->IsInSynchronization() : 0;
}

void CHVOSync::OnGetErrorlogCount(uint32_t, uint32_t, int32_t* body) {
  if (!body) return;
  CSyncManager* driver = m_pSyncManager.get();
  *body = driver ? driver->GetErrorlogCount() : 0;
}

void CHVOSync::OnGetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) {
  if (!out) return;
  // The record is cleared first because the driver returns without writing when the path is empty,
  // and is not called at all when absent. The requester then gets zeros instead of leftover bytes.
  std::memset(out, 0, sizeof *out);
  if (CSyncManager* driver = m_pSyncManager.get()) driver->GetFileAdvancedAttributes(path, out);
}

int32_t CHVOSync::OnHasFileLink(const std::u16string& path) {
  CSyncManager* driver = m_pSyncManager.get();
  return driver ? driver->HasFileLink(path) : 0;
}

int32_t CHVOSync::OnIsMalware(const std::u16string& path) {
  CSyncManager* driver = m_pSyncManager.get();
  return driver ? driver->IsMalware(path) : 0;
}

void CHVOSync::OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  if (CSyncManager* driver = m_pSyncManager.get()) driver->GetHybridSyncInfo(out);
}

void CHVOSync::OnCheckLockInfo(const PIPE_LOCK_QUERY* query, PIPE_RES_LOCK_INFO* out) {
  if (CSyncManager* driver = m_pSyncManager.get()) driver->CheckLockInfo(query, out);
}

void CHVOSync::OnAccessRestrictStatus(bool flag) {
  if (CSyncManager* driver = m_pSyncManager.get()) driver->SetAccessRestrictStatus(flag);
}

// ---- the main thread --------------------------------------------------------------------

void CHVOSync::_ProcessSyncMessage(uintptr_t id, intptr_t lparam) {
  // EndScope takes this text at the bottom, so a case has to leave with break; a return would skip
  // it and leave the measurement open.
  std::u16string scope = PerformanceLog::BeginScope(u"%s_%d", u"CHVOSync::_ProcessSyncMessage", static_cast<int>(id));
  CSyncManager* driver = m_pSyncManager.get();
  switch (id) {
    case PCMD_SYNC_CONFIG: {
      plat::DebugOutput(u"PCMD_SYNC_CONFIG");
      // The record is converted and the heap copy freed before the driver runs, so the copy is
      // given back with or without a driver and is not held during a long configuration.
      const stSYNC_SETTING_LIST list = ConvertConfigBody(ReadCopy<PIPE_SYNC_CONFIG_LIST>(lparam));
      FreeRequestCopy(reinterpret_cast<void*>(lparam));
      if (driver) driver->SetSyncInfoList(list);
      break;
    }
    case PCMD_SYNC_LOGIN_INFO:
    case PCMD_SYNC_CHANGE_LOGIN_INFO: {
      const bool change = id == PCMD_SYNC_CHANGE_LOGIN_INFO;
      plat::DebugOutput(change ? u"PCMD_SYNC_CHANGE_LOGIN_INFO" : u"PCMD_SYNC_LOGIN_INFO");
      const PIPE_LOGIN_INFO body = ReadCopy<PIPE_LOGIN_INFO>(lparam);
      if (!change) {
        WriteLog(LogCategorySync, LogLevelInfo, u": Sync process set log info message.");
        // The logger learns the user before the driver starts, so errors reported during the login
        // already carry the id. A login change leaves the logger's user as it is.
        CVeskLogger::GetInstance().SetUserId(WideToUtf8(FieldText(body.userId)).c_str());
      }
      const stSYNC_LOGIN_INFO record = ConvertLoginBody(body);
      FreeRequestCopy(reinterpret_cast<void*>(lparam));
      if (driver) {
        if (change)
          driver->ChangeLoginInfo(record);
        else
          driver->SetLoginInfo(record);
      }
      break;
    }
    case PCMD_SYNC_LOGOUT:
      // PostQuitMessage acts on the calling thread's queue, so it has to run here on the main
      // thread and could not be called from OnSyncLogoutEvent.
      plat::win::PostQuitMessage(0);
      break;
    case PCMD_SYNC_MANUAL: {
      const PIPE_SYNC_REQ body = ReadCopy<PIPE_SYNC_REQ>(lparam);
      FreeRequestCopy(reinterpret_cast<void*>(lparam));
      const std::u16string first = FieldText(body.text1);
      const std::u16string second = FieldText(body.text2);
      if (!driver) break;
      // With both texts empty everything is synced again through a fresh login; with a second text
      // only that path is. A first text alone starts nothing.
      if (first.empty() && second.empty()) {
        driver->ResyncAll();
      } else if (!second.empty()) {
        Czavavu::Instance().Send(u"result", u"rclick", u"resync", u"");
        driver->ManualResync(second.c_str());
      }
      break;
    }
    case PCMD_SYNC_FAIL_LOG:
      if (driver) driver->ShowSyncFailLog();
      break;
    case PCMD_SHOW_MIGRATE_FAILED_ITEM:
      if (driver) driver->ShowMigrateFailLog();
      break;
    case PCMD_SYNC_SET_SYNCSETTING:
      plat::DebugOutput(u"PCMD_SYNC_SET_SYNCSETTING");
      // The copy is used in place, so it is freed only after the handler returns. The free stands
      // here, not in the handler, which keeps it covered on each of the handler's early returns.
      HandleSetSyncSetting(reinterpret_cast<const uint8_t*>(lparam));
      FreeRequestCopy(reinterpret_cast<void*>(lparam));
      break;
    case PCMD_SYNC_NOTI_INFO:
      HandleSyncNotice(reinterpret_cast<PIPE_SYNC_NOTI_INFO*>(lparam));
      FreeRequestCopy(reinterpret_cast<void*>(lparam));
      break;
    // PCMD_SYNC_AUTO, PCMD_SYNC_ERROR and PCMD_SYNC_DISK_SPACE arrive here with a copy and have no
    // action of their own.
    default:
      // Requests not handled here still give their copy back.
      if (RequestCarriesCopy(id)) FreeRequestCopy(reinterpret_cast<void*>(lparam));
      break;
  }
  PerformanceLog::EndScope(std::move(scope));
}

void CHVOSync::HandleSetSyncSetting(const uint8_t* copy) {
  CSyncManager* driver = m_pSyncManager.get();
  if (!copy || !driver) return;
  uint32_t length;
  // The length is the one OnSetSyncSetting put in front, so it counts the body alone, without its
  // own four bytes.
  std::memcpy(&length, copy, 4);
  const uint8_t* body = copy + 4;
  // At most two tries are made, one right after the other. The driver reports false for a body
  // that is too short and for a sync folder that cannot be made.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (driver->SetSyncSetting(body, length)) return;
    std::u16string folder;
    // The folder starts at byte 2, where SetSyncSetting reads it too. It is read again just for
    // the error text and bounded by the length, since a short body is one of the failures reported
    // here.
    for (size_t at = 2; at + 2 <= length && folder.size() < 1024; at += 2) {
      char16_t unit;
      std::memcpy(&unit, body + at, 2);
      if (unit == 0) break;
      folder += unit;
    }
    CVeskLogger::GetInstance().SendError(u"Set sync setting failed ,strLocalFolder=" + folder + u",will be " +
                                             plat::Utf8To16(std::to_string(attempt)) + u" time retry",
                                         false);
  }
}

void CHVOSync::HandleSyncNotice(PIPE_SYNC_NOTI_INFO* notice) {
  CSyncManager* driver = m_pSyncManager.get();
  if (!notice || !driver) return;
  const std::u16string action = FieldText(notice->actionName);
  // Replaces a path field of the notice with its local form, in place. The reference to an array
  // of 1024 lets only fields of that exact size be passed, which the cut to 1023 units plus
  // terminator relies on.
  auto localize = [&](char16_t (&field)[1024], int folderType) {
    const std::u16string local = driver->FindFolderPathLocalPath(FieldText(field), folderType);
    if (local.empty()) return false;  // no local counterpart: the notice goes no further
    CopyFieldText(field, std::u16string_view(local).substr(0, 1023));
    return true;
  };
  // Lock notices carry their path in lockPath and folder changes in folderPath, so just the
  // matching field is translated. Any other action is forwarded as it came.
  if (plat::EqualsNoCase(action, u"filelock") || plat::EqualsNoCase(action, u"fileunlock")) {
    if (!localize(notice->lockPath, 0)) return;
  } else if (plat::EqualsNoCase(action, u"folder_change")) {
    if (!localize(notice->folderPath, 1)) return;
  }
  // The changed record is passed on whole while the copy is still alive; the caller frees it right
  // after this returns.
  driver->ForwardSyncNotice(notice, sizeof *notice);
}
