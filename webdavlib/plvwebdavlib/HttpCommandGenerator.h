#pragma once
// Base of every command of the older command API: its type, method, URL
// (path and query, may hold "{location}"), storage location and host, and the
// steps that write it as raw request text into a CWebDAVProtocol.
#include <cstdint>
#include <string>

#include "SyncLogInfo.h"
#include "WebDAVRecords.h"

class CWebDAVProtocol;
class CWebDAVParser;

// Command types.
enum LegacyCommandType : int32_t {
  cmdUserInfo = 4,
  cmdGetDiskSpace = 8,
  cmdCreateFolder = 12,
  cmdCreateFile = 13,
  cmdMove = 14,
  cmdDelete = 16,
  cmdCheckUpload = 17,
  cmdUpload = 18,
  cmdDownload = 19,
  cmdDoKickoutLegacy = 29,
  cmdGetServerTime = 36,
  cmdShareTakerGetFolderList = 50,
  cmdShareTakerCreateFolder = 52,
  cmdGetFileLegacyInfo = 75,
  cmdGetFileSize = 76,
  cmdKickoutSession = 77,
  cmdGetSyncUpdateList = 131,
  cmdOlbrixGetList = 177,
  cmdCompanyGetList = 178,
  cmdCheckParallelUpload = 301,
  cmdDoParallelUpload = 302,
  cmdParallelUploadRelease = 303,
  cmdLockFile = 306,
  cmdLockFileInfo = 307,
  cmdDomainLinkConfig = 400,
  cmdSharedDomainLinkConfig = 401,
  cmdGroupDomainLinkConfig = 402,
  cmdGetAllFolder = 403,
  cmdGetAllFileList = 404,
  cmdCopyFileShared = 405,
  cmdGetLoginList = 410,
  cmdDoKickout = 411,
  cmdAclCheck = 460,
};

// Display name of a type for log lines; "Unknown" for types without one.
const char16_t* GetCommandName(int32_t type);
// Types 12, 13, 14, 16, 17, 18, 19, 29, 52, 77, 301, 302, 303, 405.
bool IsStorageHostType(int32_t type);
// The types whose 5202 answer stores the access restriction.
bool IsAccessRestrictionType(int32_t type, bool socketPath);

class HttpCommandGenerator {
 public:
  HttpCommandGenerator();
  virtual ~HttpCommandGenerator();
  HttpCommandGenerator(const HttpCommandGenerator&) = delete;
  HttpCommandGenerator& operator=(const HttpCommandGenerator&) = delete;

  // The whole request text into the protocol; 1 or 0.
  virtual int MakeRequestHeader(CWebDAVProtocol* protocol);
  // Reads the parsed answer into the result record; the base answers 0.
  virtual int InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result);
  virtual int32_t GetCommandType() const { return m_nCommandType; }
  // Writes path and query into the URL; 1, or 0 when a parameter is missing.
  virtual int MakeUrl() = 0;
  // 1 when header lines or a body follow the standard header block.
  virtual int HasExtraHeader() = 0;
  virtual int AppendAdditionalHeader(CWebDAVProtocol* protocol);
  virtual int AppendContent(CWebDAVProtocol* protocol);

  std::u16string GetHost() const;
  // URL with the location put in (or "/rl/{location}" removed); also stored.
  std::string MakePath();
  void SetLocation(const std::u16string& resourceKey, const std::u16string& path);
  int AppendFormContent(CWebDAVProtocol* protocol, const char* contentType);

  void SetCommandType(int32_t type) { m_nCommandType = type; }
  void SetMethod(const std::string& method) { m_strMethod = method; }
  const std::string& GetMethod() const { return m_strMethod; }
  const std::string& GetUrl() const { return m_strUrl; }
  const std::u16string& GetLocation() const { return m_strLocation; }
  void SetLocationText(const std::u16string& location) { m_strLocation = location; }
  const std::u16string& GetExtraHeaderText() const { return m_strExtraHeader; }
  // The caller's parameter record handed to the reply reader (may be null).
  virtual void* GetParams() const { return nullptr; }

 protected:
  int32_t m_nCommandType = 0;
  std::string m_strMethod;
  std::string m_strUrl;
  std::u16string m_strExtraHeader;
  std::u16string m_strFormParams;
  std::u16string m_strLocation;
  CSyncLogInfo m_syncLog;
};
