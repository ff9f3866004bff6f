/*
 * Turns the caller's parameter records into HTTP requests and leads the answers back into the
 * caller's result records. A concrete command supplies the parts that differ (URL, extra header
 * lines, body), while WdHttpCommand holds the shared state: the untyped record pointer and the
 * account. An answer comes back through InterpretResponse, which for most commands ends in
 * InterpretLegacyReply with the command type as the selector. Records are held by raw pointer and
 * read when the request parts are built, so they must outlive the command. The building steps
 * return 1 for success and 0 for refusal.
 */
#pragma once
// The commands of the older command API that run over the HTTP readers
// (HttpWrapper). Each borrows the caller's parameters for one call; the
// constructor sets type, method and location, MakeUrl writes the URL.
#include <cstdint>
#include <memory>
#include <string>

#include "HttpCommandGenerator.h"
#include "LegacyParams.h"

// Reads an answer text through the reply dispatcher: 1 accepted, 0 not.
int InterpretLegacyReply(int32_t type, void* params, void* result, const char* body, int32_t httpStatus,
                         int32_t length);

// Commands whose reply reader is handed the caller's value (nothing of it
// enters the request) and whose InterpretResponse goes through the dispatcher.
class WdHttpCommand : public HttpCommandGenerator {
 public:
  int InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) override;
  // Default for commands without header lines of their own; those that answer 1 override it.
  // WdDownload and WdCopyFileShared also write such lines themselves, the others that answer 1
  // rely on the inherited AppendAdditionalHeader.
  int HasExtraHeader() override { return 0; }
  void* GetParams() const override { return m_pParam; }
  // The new pointer must be of the record type the command's constructor takes, because MakeUrl
  // casts it back unchecked. WdDownload builds its request from its own typed pointer, so this
  // does not change its request.
  void SetParams(void* params) { m_pParam = params; }
  // Account fields from the wrapper (sent only by the form download).
  void SetAccount(uint32_t userIndex, const std::string& userId) {
    m_dwUserIndex = userIndex;
    m_strUserId = userId;
  }

 protected:
  // Borrowed, not owned: no command here frees it. It may be null, which the commands that build
  // their URL from it answer with 0.
  void* m_pParam = nullptr;
  uint32_t m_dwUserIndex = 0;
  std::string m_strUserId;
};

class WdUserInfo : public WdHttpCommand {
 public:
  explicit WdUserInfo(void* callerValue);
  int MakeUrl() override;
};

class WdGetDiskSpace : public WdHttpCommand {
 public:
  explicit WdGetDiskSpace(const int32_t& spaceKind);
  int MakeUrl() override;

 private:
  // A reference, not a copy: the caller's variable must live as long as the command, and a
  // temporary must not be passed to the constructor.
  const int32_t& m_nKind;
};

// Serves two ways of downloading, chosen by formDownload in the record: one with a range header
// and no body, the other with a form body and no range header.
class WdDownload : public WdHttpCommand {
 public:
  WdDownload(stDOWNLOAD_PARAM* param, uint32_t userIndex, const std::string& userId);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
  int AppendContent(CWebDAVProtocol* protocol) override;
  int InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) override;
  stDOWNLOAD_PARAM* Param() const { return m_pDownload; }

 private:
  // The same record as m_pParam at construction, kept with its type so that the request steps need
  // no cast.
  stDOWNLOAD_PARAM* m_pDownload;
};

class WdGetServerTime : public WdHttpCommand {
 public:
  explicit WdGetServerTime(void* callerRecord);
  int MakeUrl() override;
};

class WdGetFolderListShared : public WdHttpCommand {
 public:
  explicit WdGetFolderListShared(stSHARED_FOLDER_LIST_PARAM* param);
  int MakeUrl() override;
};

class WdGetFileLegacyInfo : public WdHttpCommand {
 public:
  explicit WdGetFileLegacyInfo(stLEGACY_KEY_PARAM* param);
  int MakeUrl() override;
};

class WdKickoutSession : public WdHttpCommand {
 public:
  explicit WdKickoutSession(stKICKOUT_SESSION_PARAM* param);
  int MakeUrl() override;
};

class WdGetSyncUpdateList : public WdHttpCommand {
 public:
  explicit WdGetSyncUpdateList(stSYNC_UPDATE_LIST_PARAM* param);
  int MakeUrl() override;
};

class WdOlbrixGetList : public WdHttpCommand {
 public:
  explicit WdOlbrixGetList(void* callerValue);
  int MakeUrl() override;
};

class WdCompanyGetList : public WdHttpCommand {
 public:
  explicit WdCompanyGetList(void* callerValue);
  int MakeUrl() override;
};

class WdLockFile : public WdHttpCommand {
 public:
  explicit WdLockFile(stLEGACY_KEY_PARAM* param);
  int MakeUrl() override;
};

class WdLockFileInfo : public WdHttpCommand {
 public:
  explicit WdLockFileInfo(stLEGACY_KEY_PARAM* param);
  int MakeUrl() override;
};

class WdDomainLinkConfig : public WdHttpCommand {
 public:
  explicit WdDomainLinkConfig(void* callerValue);
  int MakeUrl() override;
  // The command is a POST with nothing to send, so this reports success without touching the
  // protocol.
  int AppendContent(CWebDAVProtocol*) override { return 1; }
};

class WdSharedDomainLinkConfig : public WdHttpCommand {
 public:
  explicit WdSharedDomainLinkConfig(stLEGACY_KEY_PARAM* param);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }
};

class WdGroupDomainLinkConfig : public WdHttpCommand {
 public:
  explicit WdGroupDomainLinkConfig(const std::u16string& groupId);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }

 private:
  // An own copy, so the caller's string may go away after construction.
  std::u16string m_strGroupId;
};
// Creates the 402 command with its URL (empty when the id cannot be encoded).
std::shared_ptr<WdGroupDomainLinkConfig> MakeWdGroupDomainLinkConfig(const std::u16string& groupId);

class WdGetAllFolder : public WdHttpCommand {
 public:
  explicit WdGetAllFolder(stGET_ALL_FOLDER_PARAM* param);
  int MakeUrl() override;
};

// Puts a list of keys into a POST body instead of the URL, so the length of the list does not
// lengthen the URL. MakeUrl and AppendContent both refuse an empty list.
class WdGetAllFileList : public WdHttpCommand {
 public:
  explicit WdGetAllFileList(stGET_ALL_FILE_LIST_PARAM* param);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }
  int AppendContent(CWebDAVProtocol* protocol) override;
  // "resourceKey=k1&resourceKey=k2..." (UTF-8, not encoded)
  std::string FormBody() const;
};

class WdCopyFileShared : public WdHttpCommand {
 public:
  explicit WdCopyFileShared(stCOPY_FILE_SHARED_PARAM* param);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
  // No body is sent; all parameters of the copy are in the URL.
  int AppendContent(CWebDAVProtocol*) override { return 1; }
};

class WdGetLoginList : public WdHttpCommand {
 public:
  explicit WdGetLoginList(void* callerRecord);
  int MakeUrl() override;
};

class WdDoKickout : public WdHttpCommand {
 public:
  explicit WdDoKickout(stDO_KICKOUT_PARAM* param);
  int MakeUrl() override;
  int HasExtraHeader() override { return 1; }
  int AppendContent(CWebDAVProtocol* protocol) override;
  // Bypasses the dispatcher, since the reader of this answer needs the parser and not just its
  // body text.
  int InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) override;
};

class WdAclCheck : public WdHttpCommand {
 public:
  explicit WdAclCheck(const std::string& macAddress);
  int MakeUrl() override;

 private:
  // May be empty; the request then goes out without the macAddress parameter.
  std::string m_strMac;
};
