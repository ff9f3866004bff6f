#pragma once
// The sinks through which an agent server hands requests to its host. Each
// host program implements the interface of its server type and passes it to
// HVOAS_StartAgentServer; every operation runs on the server's thread.
// Pointers into bodies point into the server's receive buffer and are valid
// only during the call.
#include <cstdint>
#include <string>

#include "AgentRecords.h"

#define QBX_AGENT_INTERFACE __attribute__((visibility("default")))

class QBX_AGENT_INTERFACE IAgentReqEvent {
 public:
  virtual ~IAgentReqEvent() = default;
};

// The thumbnail login values of id 300; the server copies each text into its
// own field of PIPE_THUMB_LOGIN_INFO, truncated to its array.
struct AGENT_THUMB_LOGIN_VALUES {
  int32_t port = 0;
  std::u16string account;
  std::u16string domain;
  std::u16string service;
  std::u16string cookie;
};

// Main program (server type 0), operations in catalogue order.
class QBX_AGENT_INTERFACE IHalvoReqEvent : public IAgentReqEvent {
 public:
  // 100: `out` is zero-filled before the call.
  virtual void OnRequestShareInfo(uint32_t id, uint32_t sender, const char16_t* path, PIPE_SHARE_INFO* out) = 0;
  // 119: `out` preset to {1, 0}.
  virtual void OnRequestServiceInfo(PIPE_SERVICE_INFO* out) = 0;
  // 121: `out` preset to 1.
  virtual void OnRequestSharedFolderUseVersionInfo(const char16_t* path, int32_t* out) = 0;
  // 102.
  virtual void OnShlExtShareAction(uint32_t id, uint32_t sender, const PIPE_SHARE_ACTION* action) = 0;
  // 103: the head; `count` items of 2096 bytes follow it (the server checked
  // that they lie inside the body).
  virtual void OnShlExtAddonAction(uint32_t id, uint32_t sender, const PIPE_ADDON_ACTION* action) = 0;
  // 204: the query head with its entries after it; `out` zero.
  virtual void OnLockInfo(const PIPE_LOCK_QUERY* query, PIPE_RES_LOCK_INFO* out) = 0;
  // 104.
  virtual void OnSyncIdentKey(uint32_t id, uint32_t sender, const PIPE_SYNC_IDENT_KEY* key) = 0;
  // 105: `out` is zero-filled before the call.
  virtual void OnShlExtQueryLoginInfo(uint32_t id, uint32_t sender, PIPE_LOGIN_STATE* out) = 0;
  // 106.
  virtual int32_t OnCancelConnection(uint16_t value, bool flag) = 0;
  // 107: the whole message (header and the 72-byte PIPE_DISK_INFO body).
  virtual bool OnRequest107(PIPE_MSG_HEADER* message) = 0;
  // 109.
  virtual int32_t OnHasTargetFileLink(uint32_t id, uint32_t sender, const char16_t* path) = 0;
  // 202.
  virtual bool OnIsMalware(const char16_t* path) = 0;
  // 115, 116.
  virtual int32_t OnGetPersonalOffState() = 0;
  virtual int32_t OnGetIsWebOffice() = 0;
  // 114.
  virtual void OnConfigSyncSetting() = 0;
  // 117.
  virtual void OnChangeOlbrixDriveFolderIcon(const std::u16string& path, int32_t value) = 0;
  // 208: `record` is the caller's 4196-byte folder-icon record.
  virtual void OnChangeFolderIcon(const std::u16string& path, const uint8_t* record) = 0;
  // 118.
  virtual void OnShowConfigSyncSettingDlg() = 0;
  // 300.
  virtual void OnGetThumbNeedLoginInfo(AGENT_THUMB_LOGIN_VALUES* out) = 0;
  // 400.
  virtual bool OnGetAccessRestrictionStatus() = 0;
  // 401.
  virtual void OnShowAccessRestrictionWindow() = 0;
};

// Sync program (server type 1), operations in catalogue order.
class QBX_AGENT_INTERFACE ISyncReqEvent : public IAgentReqEvent {
 public:
  virtual void OnSyncManual(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* body) = 0;         // 2
  virtual void OnSyncAuto(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* body) = 0;           // 3
  virtual void OnSyncConfig(uint32_t id, uint32_t sender, const PIPE_SYNC_CONFIG_LIST* body) = 0; // 4
  virtual void OnSyncLoginInfo(uint32_t id, uint32_t sender, const PIPE_LOGIN_INFO* body) = 0;    // 5, 6
  virtual void OnSyncFailLog(uint32_t id) = 0;                                                    // 7
  virtual void OnSyncLogoutEvent(uint32_t id) = 0;                                                // 8
  virtual void OnSyncOperCurrentSync(uint32_t id) = 0;                                            // 19
  virtual void OnSyncError(uint32_t id, uint32_t sender, const PIPE_SYNC_ERROR* body) = 0;        // 9
  // 27: null when the request has no body.
  virtual void OnSyncNotiInfo(uint32_t id, uint32_t sender, const PIPE_SYNC_NOTI_INFO* body) = 0;
  virtual void OnSyncDiskSpace(uint32_t id, uint32_t sender, const PIPE_SYNC_DISK_SPACE* body) = 0; // 11
  // 13: fill count and entries.
  virtual void OnGetSyncConfig(uint32_t id, uint32_t sender, PIPE_SYNC_CONFIG_LIST* body) = 0;
  // 16: answer a body allocated with std::malloc (the server frees it with
  // std::free) and its byte size, or null / 0 for none.
  virtual void OnGetSyncSetting(uint32_t id, uint32_t sender, uint8_t** body, uint32_t* length) = 0;
  // 18: PIPE_BODY_SYNC_SETTING and its folder text.
  virtual void OnSetSyncSetting(uint32_t id, uint32_t sender, const uint8_t* body, uint32_t length) = 0;
  // 28: the folder-check body; the answer is written into it (same size).
  // The server checked that the text is NUL-terminated inside the body.
  virtual void OnIsSyncFolderUnCheck(uint32_t id, uint32_t sender, uint8_t* body, uint32_t length) = 0;
  virtual void OnGetCurrentSyncState(uint32_t id, uint32_t sender, PIPE_SYNC_STATE* body) = 0;      // 20
  virtual void OnGetSynchronizationState(uint32_t id, uint32_t sender, int32_t* body) = 0;          // 29
  virtual void OnGetErrorlogCount(uint32_t id, uint32_t sender, int32_t* body) = 0;                 // 22
  // Not called by the server.
  virtual void OnRequestValue(uint32_t id, int32_t value) = 0;
  virtual void OnShowMigrateFailedItem(uint32_t id) = 0;                                            // 210
  // 25 sub-kind 0: `out` is preset (InitFileAdvanceInfoWithParent).
  virtual void OnGetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) = 0;
  virtual int32_t OnHasFileLink(const std::u16string& path) = 0;                                    // 25/1
  virtual int32_t OnIsMalware(const std::u16string& path) = 0;                                      // 25/7
  // 25 sub-kind 9: `out` zero.
  virtual void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) = 0;
  // 26: the query head with its entries after it; `out` zero.
  virtual void OnCheckLockInfo(const PIPE_LOCK_QUERY* query, PIPE_RES_LOCK_INFO* out) = 0;
  virtual void OnAccessRestrictStatus(bool flag) = 0;                                               // 402
};

// Thumbnail program (server type 2).
class QBX_AGENT_INTERFACE IThumReqEvent : public IAgentReqEvent {
 public:
  virtual void OnLoginInfo(const PIPE_LOGIN_INFO* body) = 0;  // 110
  virtual void OnLogout() = 0;                                // 111
  virtual void OnRequest120() = 0;                            // 120
  virtual void OnKeepAlive(const uint8_t* body) = 0;          // 209: one byte
};
