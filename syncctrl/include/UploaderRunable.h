#pragma once
// CUploaderRunable: one sequential upload as a task of the transfer
// manager's pool. Announces the start, runs the upload function on its own
// copy of the request, and announces the end with the result record.
#include <string>

#include "TransferRecords.h"

class CUploaderRunable {
 public:
  // Takes the function over (the argument is left empty); the sink may be null.
  CUploaderRunable(UploadFunction&& function, std::u16string relativePath, IUploadRunableCallback* sink,
                   const FileUploadPara& request);
  // The same, taking the request over.
  CUploaderRunable(UploadFunction&& function, std::u16string relativePath, IUploadRunableCallback* sink,
                   FileUploadPara&& request);
  void Run();

 private:
  UploadFunction m_function;
  std::u16string m_relativePath;
  std::u16string m_unused;
  IUploadRunableCallback* m_pSink = nullptr;
  FileUploadPara m_request;
};
