/*
 * Each class here describes one call to the drive service as a set of overrides on RequestData.
 * The constructor takes the parameter record, the Make methods turn it into path, header lines and
 * body, and ParseResponse writes the answer into the result record. Records are passed as raw
 * pointers and cast back to their type inside the methods, so they have to outlive the call and be
 * of exactly the type the class expects. Some steps depend on earlier ones, which makes the order
 * URL, headers, body, answer part of the contract. A parallel upload is spread over several
 * classes that share one ParallelFileInfo.
 */
#pragma once
// The REST request classes of the drive service's catalogue (ids 1000-1016
// and the move/rename request, which has none). Each is created for one call
// with (processor, parameter record, timeout in ms) and run by
// RequestProcessor::Execute with its result record as context.
#include <cstdint>
#include <string>

#include "RequestData.h"
#include "WebDAVRecords.h"

// ---- Listing and properties ---------------------------------------------------------------------

class ResourceListRequest : public RequestData {  // 1000, result stRESOURCE_LIST_RESULT
 public:
  ResourceListRequest(RequestProcessor* processor, stRESOURCE_LIST_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  // Empty because the listing is a GET without a body and adds no header lines of its own.
  void MakeHeaders() override {}
  void MakeBody() override;
  // Nothing is taken from header lines; the result is built from the answer's body alone.
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

class GetPropertyRequest : public RequestData {  // 1003, result stPROPERTY_RESULT
 public:
  GetPropertyRequest(RequestProcessor* processor, stRESOURCE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  // The share records inside the result are set only when the server sent them, so callers must be
  // ready for their absence.
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

// URL -> host (after the first "//" up to the next "/") and path (from that
// slash on, query included). Null or empty: both empty, true. A text not
// matching ".*//.*/.*": both unchanged, false.
bool SplitUrlHostPath(const char* url, std::string& host, std::string& path);

// ---- Upload, download, parallel upload ---------------------------------------------------------

class CheckUploadRequest : public RequestData {  // 1001, result stFILE_ACTION_RESULT
 public:
  // stMOVE_PARAM also serves upload, download and move/rename, and each class reads its own
  // subset. This one needs the parent folder's id and path and the file's name, size, modified
  // time and overwrite value.
  CheckUploadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
  // Owns the JSON text that m_pBody points into. It has to stay unchanged until the body has been
  // sent.
  std::string m_strBodyText;
};

class UploadRequest : public RequestData {  // 1002, error only
 public:
  // Reads host and file size from the record straight away, so the record must be non-null and
  // filled before construction. Later changes to those two fields are not noticed.
  UploadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  // Points at the caller's part buffer without copying it; the buffer must remain valid until the
  // request has finished.
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

class DownloadRequest : public RequestData {  // 1004, result stDOWNLOAD_RESULT
 public:
  // Copies the host out of the record at once, so param must not be null and its host must already
  // be set.
  DownloadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  // Stores a pointer to the received text, not a copy. The pointer holds only as long as that text
  // does, unless TakeAnswer moves the text into the result.
  void ParseResponse(const char* text, int32_t length, void* result) override;
  void TakeAnswer(std::string& body, void* result) override;
};

// Pieces of an upload URL, with the query kept without its '?', so that an API name can be
// inserted between path and query.
struct stUPLOAD_URL_PARTS {
  std::string host;
  std::string path;
  std::string query;
};
// Cuts at the first '?': "/u/f?k=1" gives "/u/f" and "k=1". Neither output may be the same string
// as url, which is read again after path has been written.
void SplitPathAndQuery(const std::string& url, std::string& path, std::string& query);
stUPLOAD_URL_PARTS MakeUploadUrlParts(const std::string& host, const std::string& url);
// Appends in place and returns the same string, which lets a call be used directly as an argument.
std::string& AppendDecimal(std::string& text, int64_t value);

// Opens a parallel upload. The key and the part list go only into the result record; the later
// requests read the key from ParallelFileInfo, so the caller has to carry it over.
class ParallelInitRequest : public RequestData {  // 1005, result stPARALLEL_INIT_RESULT
 public:
  ParallelInitRequest(RequestProcessor* processor, ParallelFileInfo* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

// Sends a single part, chosen by the record's partBuffer, so a file of several parts takes several
// of these requests. The answer's body is ignored.
class ParallelUploadRequest : public RequestData {  // 1006
 public:
  ParallelUploadRequest(RequestProcessor* processor, ParallelFileInfo* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char*, int32_t, void*) override {}
};

// Calls parallel-reset.api for the record's parallel key. No body goes out and no result is read.
class ParallelRestRequest : public RequestData {  // 1008
 public:
  ParallelRestRequest(RequestProcessor* processor, ParallelFileInfo* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char*, int32_t, void*) override {}
};

// Calls parallel-upload-complete.api with the overwrite flag and key that the part uploads also
// send, but without a part number.
class ParallelCompleteRequest : public RequestData {  // 1009
 public:
  ParallelCompleteRequest(RequestProcessor* processor, ParallelFileInfo* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char*, int32_t, void*) override {}
};

// ---- File link, move and rename ----------------------------------------------------------------

class ActionFileLinkRequest : public RequestData {  // 1014/1015/1016, result stFILE_LINK_RESULT
 public:
  ActionFileLinkRequest(RequestProcessor* processor, stLINK_ACTION_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
  // Backing store for the body of a create call; the other two actions leave it unused.
  std::string m_strBodyText;
};

class MoveOrRenameRequest : public RequestData {  // id 0, error only
 public:
  MoveOrRenameRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override;
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
  std::string m_strBodyText;
  // Set in MakeUrl and read in MakeBody, so path and JSON key agree only when the two run in that
  // order.
  bool m_bIsRename = false;
};

// ---- Collaboration drives and activity ---------------------------------------------------------

class MessageFolderGetListRequest : public RequestData {  // 1012, result stGROUP_DRIVE_LIST_RESULT
 public:
  MessageFolderGetListRequest(RequestProcessor* processor, stCOLLABO_DRIVE_LIST_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

class MessageFolderDomainLinkConfigRequest : public RequestData {  // 1013, result stLINK_CONFIG_RESULT
 public:
  MessageFolderDomainLinkConfigRequest(RequestProcessor* processor, stCOLLABO_DRIVE_PARAM* param,
                                       int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

// The context is a plain std::string here, not a record. It travels as void*, so the compiler
// cannot notice a wrong type.
class GetActivityListRequest : public RequestData {  // 1010, result std::string
 public:
  GetActivityListRequest(RequestProcessor* processor, stACTIVITY_LIST_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

class GetActivityResourceRequest : public RequestData {  // 1011, result std::string
 public:
  GetActivityResourceRequest(RequestProcessor* processor, stACTIVITY_RESOURCE_PARAM* param, int32_t timeoutMs);
  void MakeUrl() override;
  void MakeHeaders() override {}
  void MakeBody() override;
  void OnHeaderLine(const char*, int32_t) override {}
  void ParseResponse(const char* text, int32_t length, void* result) override;
};

// Acceptable server resource key: one or more ASCII letters or digits. A
// refused key appends its reason to `logText`.
bool CheckResourceKey(const std::u16string& key, std::u16string& logText);
