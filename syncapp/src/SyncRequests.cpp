// The agent requests of the sync program: the sink operations on the agent
// server's thread, their heap copies, and the main thread's handling.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "FieldText.h"
#include "HVOSync.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "VeskLogger.h"
#include "plat/sysinfo.h"

namespace {

std::atomic<int32_t> g_openMessageBoxes{0};
std::atomic<int64_t> g_liveRequestCopies{0};

// A body read from a heap copy (which need not be aligned for the record).
template <typename T>
T ReadCopy(intptr_t copy) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(copy), sizeof(T));
  return value;
}

}  // namespace

// ---- message boxes --------------------------------------------------------------------

int32_t OpenMessageBoxCount() { return g_openMessageBoxes.load(); }

int ModalMessageBox(uintptr_t owner, std::u16string_view text, std::u16string_view caption, uint32_t style) {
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
  void* copy = std::malloc(size ? size : 1);
  if (!copy) return nullptr;
  if (size) std::memcpy(copy, body, size);
  g_liveRequestCopies.fetch_add(1);
  return copy;
}

void FreeRequestCopy(void* copy) {
  if (!copy) return;
  std::free(copy);
  g_liveRequestCopies.fetch_sub(1);
}

int64_t LiveRequestCopies() { return g_liveRequestCopies.load(); }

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
  stSYNC_LOGIN_INFO record{};
  CopyFieldText(record.userId, body.userId);
  CopyFieldText(record.email, body.email);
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
    out.unused0 = in.kind;
    out.syncId = in.value;
    CopyFieldText(out.localRootPath, in.path1);
    CopyFieldText(out.serverRootPath, in.path2);
  }
  return list;
}

// ---- posting (the agent server's thread) ----------------------------------------------

void CHVOSync::PostRequestCopy(uint32_t id, const void* body, size_t size) {
  void* copy = NewRequestCopy(body, size);
  if (!copy) return;
  if (!plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, reinterpret_cast<intptr_t>(copy))) {
    CLogRecord(LogCategorySync, false, LogLevelWarning)
        .AppendText(u": Sync request not handed to the main thread|msg:")
        .AppendInt(static_cast<int32_t>(id));
    FreeRequestCopy(copy);
  }
}

void CHVOSync::PostRequestId(uint32_t id) { plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, 0); }

void CHVOSync::PostRequestValue(uint32_t id, int32_t value) {
  plat::win::PostThreadMessage(m_mainThreadId, kMsgSyncRequest, id, value);
}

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
  if (CSyncManager* driver = m_pSyncManager.get()) driver->QuitMqtt();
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

// Not handled yet: the request is dropped, or its answer stays as the agent
// server preset it (zero, or the request's own body).
void CHVOSync::OnSetSyncSetting(uint32_t, uint32_t, const uint8_t*, uint32_t) {}
void CHVOSync::OnSyncOperCurrentSync(uint32_t) {}
void CHVOSync::OnGetSyncConfig(uint32_t, uint32_t, PIPE_SYNC_CONFIG_LIST*) {}
void CHVOSync::OnGetSyncSetting(uint32_t, uint32_t, uint8_t** body, uint32_t* length) {
  *body = nullptr;
  *length = 0;
}
void CHVOSync::OnIsSyncFolderUnCheck(uint32_t, uint32_t, uint8_t*, uint32_t) {}
void CHVOSync::OnGetCurrentSyncState(uint32_t, uint32_t, PIPE_SYNC_STATE*) {}
void CHVOSync::OnGetSynchronizationState(uint32_t, uint32_t, int32_t*) {}
void CHVOSync::OnGetErrorlogCount(uint32_t, uint32_t, int32_t*) {}
void CHVOSync::OnGetFileAdvancedAttributes(const std::u16string&, PIPE_FILE_ADVANCE_INFO_WITH_PARENT*) {}
int32_t CHVOSync::OnHasFileLink(const std::u16string&) { return 0; }
int32_t CHVOSync::OnIsMalware(const std::u16string&) { return 0; }
void CHVOSync::OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA*) {}
void CHVOSync::OnCheckLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) {}
void CHVOSync::OnAccessRestrictStatus(bool) {}

// ---- the main thread --------------------------------------------------------------------

void CHVOSync::_ProcessSyncMessage(uintptr_t id, intptr_t lparam) {
  std::u16string scope = PerformanceLog::BeginScope(u"%s_%d", u"CHVOSync::_ProcessSyncMessage", static_cast<int>(id));
  CSyncManager* driver = m_pSyncManager.get();
  switch (id) {
    case PCMD_SYNC_CONFIG: {
      plat::DebugOutput(u"PCMD_SYNC_CONFIG");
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
      plat::win::PostQuitMessage(0);
      break;
    default:
      // Requests not handled here still give their copy back.
      if (RequestCarriesCopy(id)) FreeRequestCopy(reinterpret_cast<void*>(lparam));
      break;
  }
  PerformanceLog::EndScope(std::move(scope));
}
