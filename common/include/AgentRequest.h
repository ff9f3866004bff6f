#pragma once
// The request clients of the agent pipes. One client object per target pipe,
// one pipe connection per request: open (with a bounded wait), write one
// framed request, read the answer into the caller's buffer, close.
//
// Result codes: 0 success; 1 the server answered without status 1 (or no
// answer buffer was given); 2 the pipe could not be opened; 3 a message
// buffer could not be allocated; 4 reading the answer failed; 5 writing the
// request failed; 6 the exchange failed (any non-zero code of SendRequest);
// 7 the sync engine does not know the item (attribute query); 233 the
// exchange of SendAccessRestrictStatus failed.
//
// Part of qbxcommon: any program or library of the product may link it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AgentRecords.h"
#include "plat/errors.h"
#include "plat/pipe.h"

inline constexpr int kAgentOk = 0;
inline constexpr int kAgentNotHandled = 1;
inline constexpr int kAgentOpenFailed = 2;
inline constexpr int kAgentNoMemory = 3;
inline constexpr int kAgentReadFailed = 4;
inline constexpr int kAgentWriteFailed = 5;
inline constexpr int kAgentExchangeFailed = 6;
inline constexpr int kAgentNotFound = 7;
inline constexpr int kAgentRestrictSendFailed = 233;

// An open pipe connection of a client; null is the invalid handle.
using AgentPipeHandle = std::unique_ptr<plat::PipeClient>;

// Opens the pipe; when that fails, waits up to `waitMs` for a free instance
// and, if one is reported free, opens once more. `*error` (when given) is 0,
// or why the last attempt failed: 2 no such pipe, 231 busy, 121 time-out ...
AgentPipeHandle OpenOrCreateNamedPipeHandle(std::u16string_view name, uint32_t waitMs = 1000,
                                            plat::ErrorCode* error = nullptr);

class CCommAgentRequest {
 public:
  CCommAgentRequest();
  virtual ~CCommAgentRequest();
  CCommAgentRequest(const CCommAgentRequest&) = delete;
  CCommAgentRequest& operator=(const CCommAgentRequest&) = delete;

  // One open without retry; with retry up to 51 attempts, 100 ms apart,
  // while the instance is busy. An absent pipe fails at once.
  virtual AgentPipeHandle GetNamedPipeHandle(bool retry);

  // Writes `size` request bytes; with `wantAnswer` 1 reads the 16-byte answer
  // header and, when the status is 1 and a buffer of at least 16 bytes is
  // given, exactly *answerSize - 16 more bytes after it (*answerSize becomes
  // the bytes read). Codes 0, 1, 2, 4, 5.
  int SendRequest(const void* request, uint32_t size, int wantAnswer, void* answer, uint32_t* answerSize,
                  bool retry);

  static bool WritePipe(plat::PipeClient* pipe, const void* bytes, uint32_t count);
  static bool ReadPipe(plat::PipeClient* pipe, void* buffer, uint32_t count, uint32_t* read);

  int32_t SenderKind() const { return m_nSenderKind; }
  const char16_t* PipeName() const { return m_szPipeName; }

 protected:
  // Sets the pipe name, truncated to 1023 characters.
  void SetPipeName(std::u16string_view name);
  // Builds header + body in a fresh buffer (null when it cannot be allocated).
  std::unique_ptr<uint8_t[]> BuildMessage(uint32_t id, uint32_t status, const void* body, uint32_t bodyLength,
                                          uint32_t* total) const;

  int32_t m_nSenderKind = 0;
  char16_t m_szPipeName[1024] = {};
};

// ---- Sync program client ----------------------------------------------------------------

// The sync setting as its callers hold it (answer of id 16, request of id 18).
struct stSYNC_SETTING_INFO {
  bool present = false;
  std::u16string rootPath;
  uint8_t firstFlag = 0;
  uint8_t wholeRootFlag = 0;
  std::map<std::u16string, std::u16string> folders;  // folder -> value
};

class CHVOSyncAgentRequest : public CCommAgentRequest {
 public:
  CHVOSyncAgentRequest();
  ~CHVOSyncAgentRequest() override;

  // Opens under the process-wide mutex; when the pipe is absent and starting
  // is allowed, starts QBXSync.exe from this program's folder (once per
  // call). Retries while the pipe is busy or the program is on its way.
  AgentPipeHandle GetNamedPipeHandle(bool retry) override;

  int GetPid(uint32_t* pid);
  int SendSyncReq(const char16_t* text1, const char16_t* text2, uint32_t id);
  // At most 3 entries are sent.
  int SendSyncConfigList(const PIPE_SYNC_CONFIG_ENTRY* entries, const char16_t* text1, const char16_t* text2,
                         int count);
  // Sends id 6 when `change` is 1, else id 5.
  int SendLoginInfoReq(const char16_t* email, const char16_t* userId, const char16_t* domain, int32_t port,
                       const char16_t* cookie, int64_t loginValue, int32_t value2, int32_t value3, int change,
                       int32_t value4, int32_t value5, const char16_t* service, int32_t trailing);
  int SendReqSyncFailLog();
  // Clears start allowed first: afterwards nothing starts the sync program.
  int SendLogoutEvent();
  int SendSyncFailErrCode(const char16_t* text, int32_t code1, int32_t code2);
  int SendDiskSpace(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5, int64_t v6, int64_t v7);
  // Appends the answer's entries (at most 3).
  int GetSyncConfig(std::vector<PIPE_SYNC_CONFIG_ENTRY>* entries);
  // Codes 0, 1, 2, 3, 4, 5.
  int GetSyncSetting(stSYNC_SETTING_INFO* setting);
  int SetSyncSetting(const stSYNC_SETTING_INFO& setting);
  int SendOperCurrentSync();
  int GetCurrentSyncState(int32_t* state, int32_t* counter1, int32_t* counter2);
  // The count; 0 on any failure.
  int GetErrorlogCount();
  // `subItems` gains an empty entry for each folder it lacks. 0 without
  // sending when `folders` is empty.
  int IsSyncFolderUnCheck(const std::vector<std::u16string>& folders,
                          std::map<std::u16string, std::vector<std::u16string>>& subItems, int32_t* code,
                          std::map<std::u16string, int32_t>* numbers);
  int GetSynchronizationState(int32_t* state);
  // Null sends the header alone.
  int SendNotiInfo(const PIPE_SYNC_NOTI_INFO* info);
  int ShowMigrateFailedItem();
  int SendAccessRestrictStatus(bool flag);

  bool StartAllowed() const { return m_nStartAllowed != 0; }

 protected:
  bool _RunSyncProcess();
  // Sends with retry; 0, 3 or 6.
  int SendSimple(uint32_t id, const void* body, uint32_t bodyLength);
  int SendEcho(uint32_t id, void* body, uint32_t bodyLength);

  char16_t m_szCommandLine[255] = {};
  int32_t m_nStartAllowed = 1;
};

// ---- Hybrid (placeholder) queries of the sync program ---------------------------------------

// The in-process form of the attribute answer is the engine's own
// FileAdvancedInfoWithParent (SyncEngineRecords.h).

// Converts the pipe record into the in-process form.
void ConvertFileAdvanceInfo(const PIPE_FILE_ADVANCE_INFO_WITH_PARENT& in, FileAdvancedInfoWithParent* out);

class CHVOHybridAgentRequest : public CHVOSyncAgentRequest {
 public:
  CHVOHybridAgentRequest();
  ~CHVOHybridAgentRequest() override;

  // 0 with the record filled; 6 or 3 with it untouched.
  int GetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* info);
  // 7 (record untouched) when the engine does not know the item.
  int SendReqeustAttributeInfo(const char16_t* path, FileAdvancedInfoWithParent* info);
  int SendRequestFileLinkInfo(const char16_t* path, int32_t* hasLink);
  int SendReqeustMalwareInfo(const char16_t* path, int32_t* isMalware);
  // `data` holds `length` bytes of the engine's lock-query entries.
  int SendRequestLockInfo(int32_t count, int32_t length, const void* data, int32_t* value1, int32_t* value2,
                          int32_t* value3);

 private:
  int QueryHybrid(int32_t subKind, const char16_t* path, void* answer, uint32_t answerSize);
};

// ---- Main program client ----------------------------------------------------------------

// Sender 1 on "\\.\Pipe\Quenbox"; every request opens with retry.
class CHalvoAgentRequest : public CCommAgentRequest {
 public:
  CHalvoAgentRequest();
  ~CHalvoAgentRequest() override;

  int SendToRequestShareInfo(const char16_t* path, PIPE_SHARE_INFO* info);                      // 100
  int SendShlExtShareAction(const PIPE_SHARE_ACTION& action);                                   // 102
  // Each item path is written into a 2096-byte entry.
  int SendShlExtAddonAction(int32_t context, int32_t action, const std::vector<std::u16string>& items); // 103
  int SendSyncIdentKey(const uint8_t* key, int32_t length);                                     // 104
  int SendShlExtQueryLoginInfo(int32_t* state, std::u16string* account);                        // 105
  int SendCancelConnection(uint16_t value, bool flag, int32_t* result);                         // 106
  int SendToHalvoGetDiskInfo(PIPE_DISK_INFO* info);                                             // 107
  int SendHasTargetFileLink(const char16_t* path, int32_t* result);                             // 109
  int SendConfigSyncSetting();                                                                  // 114
  int GetPersonalOffState(int32_t* value);                                                      // 115
  int GetIsWebOffice(int32_t* value);                                                           // 116
  int ChangeOlbrixDriveFolderIcon(const char16_t* path, int32_t value);                         // 117
  int ShowConfigSyncSettingDlg();                                                               // 118
  int SendToRequestServiceInfo(PIPE_SERVICE_INFO* info);                                        // 119
  int SendToRequestSharedFolderUseVersionInfo(const char16_t* path, int32_t* value);            // 121
  int SendIsMalware(const char16_t* path, int32_t* result);                                     // 202
  // Each path is written into a 2096-byte entry.
  int SendLockInfo(const std::vector<std::u16string>& paths, PIPE_RES_LOCK_INFO* result);       // 204
  int ChangeFolderIcon(const char16_t* path, const uint8_t* record);                            // 208 (4196 bytes)
  int GetThumbNeedLoginInfo(PIPE_THUMB_LOGIN_INFO* info);                                       // 300
  int GetAccessRestrictionStatus(int32_t* restricted);                                          // 400
  int ShowAccessRestrictionWindow();                                                            // 401

 private:
  int Exchange(uint32_t id, uint32_t status, const void* body, uint32_t bodyLength, void* answerBody,
               uint32_t answerBodySize);
};

// ---- Thumbnail program client ----------------------------------------------------------

// Sender 1 on "\\.\Pipe\QuenboxThumbnail"; one open without retry, no answer.
class CHVOThumbAgentRequest : public CCommAgentRequest {
 public:
  CHVOThumbAgentRequest();
  ~CHVOThumbAgentRequest() override;

  int SendLoginInfo(const PIPE_LOGIN_INFO& info);  // 110
  int SendLogout();                                // 111
  int SendKeepAlive(uint8_t value = 1);            // 209

 private:
  int Send(uint32_t id, const void* body, uint32_t bodyLength);
};
