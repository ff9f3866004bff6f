// CUploaderRunable: the start notice, the upload, the finished notice.
#include "UploaderRunable.h"

#include <memory>
#include <utility>

CUploaderRunable::CUploaderRunable(UploadFunction&& function, std::u16string relativePath,
                                   IUploadRunableCallback* sink, const FileUploadPara& request)
    : m_function(std::exchange(function, UploadFunction{})),
      m_relativePath(std::move(relativePath)),
      m_pSink(sink),
      m_request(request) {}

CUploaderRunable::CUploaderRunable(UploadFunction&& function, std::u16string relativePath,
                                   IUploadRunableCallback* sink, FileUploadPara&& request)
    : m_function(std::exchange(function, UploadFunction{})),
      m_relativePath(std::move(relativePath)),
      m_pSink(sink),
      m_request(std::move(request)) {}

void CUploaderRunable::Run() {
  // Without a function or a sink nothing runs, and neither notice is sent.
  if (!m_function || !m_pSink) return;
  auto start = std::make_shared<RESPONSE_FILESTART>();
  start->relativePath = m_relativePath;
  start->localPath = m_request.localPath;
  // Sent before the upload begins, on the same thread, so the sink sees the start ahead of the
  // finish.
  m_pSink->OnUploadStarted(std::move(start));

  std::u16string resultText;
  NetThreadResonseCode codes;
  int32_t result = m_function(m_request, resultText, codes);

  auto info = std::make_shared<RESPONSEINFO>();
  info->relativePath = m_relativePath;
  info->secondText = m_request.text2;
  // A failed upload is reported the same way as a good one; the sink tells them apart by this code
  // and the codes beside it.
  info->transErrCode = result;
  info->codes = codes;
  info->resultText = std::move(resultText);
  info->modifiedTime = m_request.modifiedTime;
  info->size = static_cast<uint64_t>(m_request.size);
  info->parallel = m_request.flag;
  info->value = 0;
  info->direction = 0;
  info->superseded = m_request.superseded;
  m_pSink->OnUploadFinished(std::move(info));
}
