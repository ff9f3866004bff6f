#pragma once
// Reads the JSON answers of the older command API into the caller's result
// record. InterpretResponse picks the reader by command type; every reader
// answers 1 when it accepted the answer and 0 otherwise (the runners turn 0
// into a failed request). The record a type expects:
//   4 stUSER_INFO_RESULT, 8 stDISK_SPACE_RESULT, 12 stCREATE_FOLDER_RESULT,
//   13/17/18 stFILE_ACTION_RESULT (fileId = key), 14/16/77/303/306 stRESULT_HEADER,
//   19 stLEGACY_DOWNLOAD_RESULT, 36 stSERVER_TIME_RESULT, 50 stSERVER_FOLDER_LIST_RESULT,
//   75 stFILE_LEGACY_INFO_RESULT, 76 stFILE_SIZE_RESULT, 131 stSYNC_UPDATE_LIST_RESULT,
//   176 stCOMPANY_PROPERTY_RESULT, 177/178 stGROUP_DRIVE_LIST_RESULT,
//   301 stPARALLEL_CHECK_RESULT, 302 stDO_PARALLEL_RESULT, 304 stDATA_HOME_RESULT,
//   307 stLOCK_INFO_RESULT, 400/402 stLINK_CONFIG_RESULT, 401 stSHARED_LINK_CONFIG_RESULT,
//   403/404 stSERVER_RESOURCE_LIST_RESULT, 405 stCOPY_FILE_RESULT,
//   410 stLOGIN_LIST_RESULT, 460 stACL_CHECK_RESULT.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "LegacyRecords.h"
#include "WebDAVRecords.h"

class CWebDAVParser;

class HttpRespParser {
 public:
  // The process-wide instance (it holds no data).
  static HttpRespParser& Instance();

  // body: zero-terminated UTF-8; status and length matter to the download
  // reader only (socket commands pass 0 for both). params: the command's
  // parameter record (only the download reader tests it).
  int InterpretResponse(int32_t type, const void* params, void* result, const char* body, int32_t status,
                        int32_t length);

  // Envelope steps. result: the record's header.
  int ReadEnvelope(const char* name, stRESULT_HEADER* result, const char* body, Json::Value& root);
  int ReadEnvelopeChecked(const char* name, stRESULT_HEADER* result, const char* body, Json::Value& root);
  int InterpretResultOnly(const char* name, stRESULT_HEADER* result, const char* body, Json::Value& root,
                          Json::Value& resultValue);
  // True for a non-empty run of ASCII letters and digits; otherwise reports
  // the key (with the context in front) to the log collector.
  bool CheckResourceKey(std::u16string key, std::u16string context);

  // Simple replies.
  int InterpretResponseCreateFolder(stCREATE_FOLDER_RESULT* result, const char* body);
  int InterpretResponseUpload(stFILE_ACTION_RESULT* result, const char* body);
  int InterpretResponseMove(stRESULT_HEADER* result, const char* body);
  int InterpretResponseDelete(stRESULT_HEADER* result, const char* body);
  int InterpretResponseLogoutSession(stRESULT_HEADER* result, const char* body);
  int InterpretResponseParallelUploadRelease(stRESULT_HEADER* result, const char* body);
  int InterpretResponseCheckUpload(stFILE_ACTION_RESULT* result, const char* body);
  int InterpretResponseDoParallelUpload(stDO_PARALLEL_RESULT* result, const char* body);
  int InterpretResponseCheckParallelUpload(stPARALLEL_CHECK_RESULT* result, const char* body);
  int InterpretResponseFileSize(stFILE_SIZE_RESULT* result, const char* body);
  int InterpretResponseGetServerTime(stSERVER_TIME_RESULT* result, const char* body);
  int InterpretResponseShareTakerCopyFile(stCOPY_FILE_RESULT* result, const char* body);
  int InterpretResponseLockInfo(stLOCK_INFO_RESULT* result, const char* body);
  int InterpretResponseLockFile(stRESULT_HEADER* result, const char* body);
  int InterpretResponseDownload(const void* params, stLEGACY_DOWNLOAD_RESULT* result, const char* body,
                                int32_t status, int32_t length);
  int InterpretResponseAclCheck(stACL_CHECK_RESULT* result, const char* body);

  // List replies.
  int InterpretResponseGetAllFolderList(stSERVER_RESOURCE_LIST_RESULT* result, const char* body);
  int InterpretResponseGetMultiFileList(stSERVER_RESOURCE_LIST_RESULT* result, const char* body);
  int InterpretResponseGetSyncUpdateList(stSYNC_UPDATE_LIST_RESULT* result, const char* body);
  int InterpretResponseShareTakerGetFolderList(stSERVER_FOLDER_LIST_RESULT* result, const char* body);
  // mode 0: group drives, 1: company drives.
  int InterpretResponseAddonOlbrixGetList(stGROUP_DRIVE_LIST_RESULT* result, const char* body, int mode);
  int InterpretResponseMqttGetLoginList(stLOGIN_LIST_RESULT* result, const char* body);

  // Account and settings replies.
  int InterpretResponseGetUserInfo(stUSER_INFO_RESULT* result, const char* body);
  int InterpretResponseGetDiskSpace(stDISK_SPACE_RESULT* result, const char* body);
  int InterpretResponseGetDataHomeInfo(stDATA_HOME_RESULT* result, const char* body);
  int InterpretResponseGetCompanyProperty(stCOMPANY_PROPERTY_RESULT* result, const char* body);
  int InterpretResponseGetFileLegacyInfo(stFILE_LEGACY_INFO_RESULT* result, const char* body);
  int InterpretResponseGetDomainLinkConfig(stLINK_CONFIG_RESULT* result, const char* body);
  int InterpretResponseGetSharedDomainLinkConfig(stSHARED_LINK_CONFIG_RESULT* result, const char* body);
  int InterpretResponseGetGroupDomainLinkConfig(stLINK_CONFIG_RESULT* result, const char* body);
  void ReadLinkOptions(const Json::Value& obj, stLINK_CONFIG_RESULT* result);
  void ReadLinkAvailability(const Json::Value& obj, stLINK_CONFIG_RESULT* result);

  // Where reports to the log collector go: (severity, field code, text).
  // Default: CVeskLogger::SendText. An empty function restores the default.
  using ReportSink = std::function<void(int severity, int field, const std::u16string& text)>;
  static void SetReportSink(ReportSink sink);
  // The machine's own IPv4 addresses used by the login list's repeat check
  // (default: the addresses of the host name). An empty function restores it.
  using LocalAddressSource = std::function<std::vector<std::string>()>;
  static void SetLocalAddressSource(LocalAddressSource source);
};

// Type 411: reads the exchange parser's body. 1 when the code is 0.
int InterpretKickoutResponse(const CWebDAVParser* parser, stRESULT_HEADER* result);

// The IPv4 addresses of the machine's host name as dotted decimal texts;
// empty when the lookup fails.
std::vector<std::string> GetLocalIpv4Addresses();
