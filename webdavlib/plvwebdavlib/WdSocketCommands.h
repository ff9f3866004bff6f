#pragma once
// The commands of the older command API that run over the command socket
// (SocketWrapper): create folder, delete, move, upload check, upload, file
// size and the three parallel-upload steps. All end their head with their
// own header lines; their answers go through the reply dispatcher.
#include <cstdint>
#include <string>

#include "HttpCommandGenerator.h"
#include "LegacyParams.h"

class WdSocketCommand : public HttpCommandGenerator {
 public:
  int InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) override;
  int HasExtraHeader() override { return 1; }
  void* GetParams() const override { return m_pParam; }

 protected:
  void* m_pParam = nullptr;
};

// "A", "O", "P", "N" for notify modes 0 to 3; null for others.
const char16_t* NotifyLetter(int32_t mode);
// The path itself when it starts with "/", else "/" + path.
std::u16string EnsureLeadingSlash(const std::u16string& path);

class WdCreateFolder : public WdSocketCommand {
 public:
  explicit WdCreateFolder(stCREATE_FOLDER_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};

class WdDelete : public WdSocketCommand {
 public:
  explicit WdDelete(stMOVE_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};

class WdMove : public WdSocketCommand {
 public:
  explicit WdMove(stMOVE_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};

class WdCheckUpload : public WdSocketCommand {
 public:
  explicit WdCheckUpload(stMOVE_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};

// Made as type 13 ("PUT"), its URL written, then turned into WdUpload.
class WdCreateFile : public WdSocketCommand {
 public:
  explicit WdCreateFile(stMOVE_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
  // The Content-Length value of the upload head.
  int64_t UploadContentLength() const;

 protected:
  stMOVE_PARAM* P() const { return static_cast<stMOVE_PARAM*>(m_pParam); }
};

class WdUpload : public WdCreateFile {
 public:
  explicit WdUpload(stMOVE_PARAM* param);
  // Type 18, "PUT": the command turned from a WdCreateFile whose URL is made.
  void TurnIntoUpload();
  int MakeUrl() override;
  // Writes nothing and answers 1 when the record's request-head flag is 0.
  int MakeRequestHeader(CWebDAVProtocol* protocol) override;
};

class WdGetFileSize : public WdSocketCommand {
 public:
  explicit WdGetFileSize(stFILE_SIZE_PARAM* param);
  int MakeUrl() override;
  int AppendContent(CWebDAVProtocol* protocol) override;
};

class WdCheckParallelUpload : public WdSocketCommand {
 public:
  explicit WdCheckParallelUpload(stPARALLEL_CHECK_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};

class WdDoParallelUpload : public WdSocketCommand {
 public:
  explicit WdDoParallelUpload(stPARALLEL_PART_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
  int MakeRequestHeader(CWebDAVProtocol* protocol) override;
};

class WdParallelUploadRelease : public WdSocketCommand {
 public:
  explicit WdParallelUploadRelease(stPARALLEL_RELEASE_PARAM* param);
  int MakeUrl() override;
  int AppendAdditionalHeader(CWebDAVProtocol* protocol) override;
};
