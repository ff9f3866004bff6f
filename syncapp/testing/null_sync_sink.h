/*
 * Gives the sync request interface a class whose callbacks drop their arguments, so a test derives
 * from it and overrides just what it checks. Questions that fill a caller's buffer leave it as it
 * came, so the preset content is the answer. The setting question instead reports an empty body,
 * and the two questions answered by return value give 0. The class keeps no state, so its calls
 * may come in any order.
 */
#pragma once
// A sink for a sync agent server that takes every request and does nothing
// with it (answers stay as the server preset them); a test overrides the
// operations it looks at.
#include "AgentReqEvent.h"

class NullSyncSink : public ISyncReqEvent {
 public:
  void OnSyncManual(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override {}
  void OnSyncAuto(uint32_t, uint32_t, const PIPE_SYNC_REQ*) override {}
  void OnSyncConfig(uint32_t, uint32_t, const PIPE_SYNC_CONFIG_LIST*) override {}
  void OnSyncLoginInfo(uint32_t, uint32_t, const PIPE_LOGIN_INFO*) override {}
  void OnSyncFailLog(uint32_t) override {}
  void OnSyncLogoutEvent(uint32_t) override {}
  void OnSyncOperCurrentSync(uint32_t) override {}
  void OnSyncError(uint32_t, uint32_t, const PIPE_SYNC_ERROR*) override {}
  void OnSyncNotiInfo(uint32_t, uint32_t, const PIPE_SYNC_NOTI_INFO*) override {}
  void OnSyncDiskSpace(uint32_t, uint32_t, const PIPE_SYNC_DISK_SPACE*) override {}
  void OnGetSyncConfig(uint32_t, uint32_t, PIPE_SYNC_CONFIG_LIST*) override {}
  // Both pointers must be valid; the caller gets null with length 0, so there is no buffer to read
  // or release.
  void OnGetSyncSetting(uint32_t, uint32_t, uint8_t** body, uint32_t* length) override {
    *body = nullptr;
    *length = 0;
  }
  void OnSetSyncSetting(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
  void OnIsSyncFolderUnCheck(uint32_t, uint32_t, uint8_t*, uint32_t) override {}
  void OnGetCurrentSyncState(uint32_t, uint32_t, PIPE_SYNC_STATE*) override {}
  void OnGetSynchronizationState(uint32_t, uint32_t, int32_t*) override {}
  void OnGetErrorlogCount(uint32_t, uint32_t, int32_t*) override {}
  void OnRequestValue(uint32_t, int32_t) override {}
  void OnShowMigrateFailedItem(uint32_t) override {}
  void OnGetFileAdvancedAttributes(const std::u16string&, PIPE_FILE_ADVANCE_INFO_WITH_PARENT*) override {}
  int32_t OnHasFileLink(const std::u16string&) override { return 0; }
  int32_t OnIsMalware(const std::u16string&) override { return 0; }
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA*) override {}
  void OnCheckLockInfo(const PIPE_LOCK_QUERY*, PIPE_RES_LOCK_INFO*) override {}
  void OnAccessRestrictStatus(bool) override {}
};
