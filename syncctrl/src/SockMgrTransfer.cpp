// CSockMgr's transfer entry points: the ranged download loop, the upload of
// one part with its one retry, and the release of a stored upload address.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "CurlNetWork.h"
#include "DebugTrace.h"
#include "SockMgr.h"
#include "SockMgr_testing.h"

namespace {
constexpr int32_t kDownloadTimeoutMs = 70000;
constexpr int32_t kPartTimeoutMs = 360000;
constexpr int32_t kResetTimeoutMs = 20000;
}  // namespace

namespace {

std::atomic<bool> g_hookSet{false};
std::mutex g_hookLock;
std::function<void()> g_beforeNextExchange;

void BeforeNextDownloadExchange() {
  if (!g_hookSet.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = g_beforeNextExchange;
  }
  if (hook) hook();
}

}  // namespace

void sockmgr_testing::SetBeforeNextDownloadExchange(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hookSet.store(static_cast<bool>(hook), std::memory_order_release);
  g_beforeNextExchange = std::move(hook);
}

namespace {

// Passes a download's chunks on, one at a time and in order, from a thread of
// its own, so that the next chunk downloads while the last one is written.
// With no thread to spare, a chunk is passed on by the poster itself.
class ChunkRelay {
 public:
  ~ChunkRelay() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_quit = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // Only once the call posted before has returned (Wait).
  void Post(std::function<void()> job) {
    if (!m_thread.joinable() && !m_noThread) {
      try {
        m_thread = std::thread([this] { Serve(); });
      } catch (const std::system_error&) {
        m_noThread = true;
      }
    }
    if (m_noThread) {
      job();
      return;
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_job = std::move(job);
    }
    m_cv.notify_all();
  }

  // Until the posted call has returned.
  void Wait() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return !m_job; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      m_cv.wait(g, [this] { return m_job || m_quit; });
      if (!m_job) return;
      g.unlock();
      m_job();
      g.lock();
      m_job = nullptr;
      m_cv.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::function<void()> m_job;
  bool m_quit = false;
  bool m_noThread = false;
  std::thread m_thread;  // last: it goes first
};

}  // namespace

void CSockMgr::RequestDownload(CWebDAVController& session, const std::u16string& resourceKey, int64_t totalSize,
                               bool& cancel, int64_t startOffset, const DownloadChunkCallback& callback) {
  DebugTrace(u"Start");
  // Registered while it downloads: CancelAll breaks its request off.
  struct Registration {
    CSockMgr& mgr;
    CWebDAVController& session;
    ~Registration() { mgr.UnregisterTransfer(&session); }
  } registration{*this, session};
  RegisterTransfer(&session);
  // A chunk's answer is held in memory: at most the transport's bound.
  const int64_t chunk = std::clamp<int64_t>(GetTransferSettings().fileBuffSizeDown, 1, CurlNetWork::kMaxAnswerBytes);
  int64_t remaining = totalSize - startOffset;
  int64_t start = startOffset;
  int64_t position = startOffset;
  int64_t passed = startOffset;  // the end of what was passed on
  stMOVE_PARAM param;
  param.fileId = resourceKey;
  param.offset = start;
  param.rangeEnd = start + std::min(remaining, chunk) - 1;
  NetThreadResonseCode codes;
  SockErrorCodes last;
  // A chunk that is not the last is passed on by the relay while the next one
  // downloads into the other buffer. The chunk's buffer is not reused before
  // the call that passed it has returned. The cancel the callback asks for is
  // taken over once it has returned: the chunk downloaded meanwhile is then
  // not passed on, and the failure reports the end of what was.
  std::string buffers[2];
  int turn = 0;
  bool relayCancel = false;
  ChunkRelay relay;
  auto settle = [&] {
    relay.Wait();
    if (relayCancel) std::atomic_ref<bool>(cancel).store(true);
    relayCancel = false;
  };
  auto fail = [&](int64_t at, const NetThreadResonseCode& c, int32_t code) {
    settle();
    if (callback) callback(nullptr, at, totalSize, kDownloadStatusFailed, totalSize, passed, c, code, cancel);
  };

  // The flag may be set from another thread (the downloader's cancel).
  auto cancelled = [&cancel] { return std::atomic_ref<bool>(cancel).load(); };
  while (remaining > 0 && remaining <= totalSize) {
    if (cancelled()) {
      fail(start, codes, 0);
      return;
    }
    if (IsClosing()) {
      fail(start, codes, kTransClosing);
      return;
    }
    param.offset = start;
    stDOWNLOAD_RESULT sink;
    sink.answer = &buffers[turn];
    stWEBDAV_ERROR_INFO error;
    if (start > startOffset) BeforeNextDownloadExchange();
    int32_t ret = session.RequestDownload(&param, &sink, &error, kDownloadTimeoutMs);
    session.GetLastErrorCodes(last.socketError, last.httpStatus, last.resultCode);
    int32_t cls = ClassifyResult(u"RequestDownload", last);
    if (cls != 0) {
      int32_t code = ClassToTransCode(cls);
      // A file gone from the server is reported as not found, as after the loop.
      if (last.socketError == 0 && last.httpStatus == 404) code = kTransFileNotFound;
      // Broken off by CancelAll: stopped, not lost.
      if (IsClosing()) code = kTransClosing;
      if (code & kTransConnectionBit) m_nBusy = 0;
      NetThreadResonseCode failed;
      failed.httpStatus = ret;
      failed.resultCode = sink.header.code;
      StoreLastCodes(last);
      fail(start, failed, code);
      return;
    }
    const int64_t n = sink.bodyLength;
    const int64_t chunkStart = start;
    codes.httpStatus = last.httpStatus;
    codes.resultCode = sink.header.code;
    if (n == 0) {
      // An empty answer moves nothing: asking again would never end.
      StoreLastCodes(last);
      fail(start, codes, kTransSizeMismatch);
      return;
    }
    position += n;
    start += n;
    remaining -= n;
    settle();
    if (cancelled()) {
      fail(chunkStart, codes, 0);
      return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(sink.body);
    passed = position;
    if (callback) {
      if (remaining > 0 && remaining <= totalSize) {
        relay.Post([&callback, &relayCancel, data, chunkStart, n, totalSize, position, codes] {
          callback(data, chunkStart, n, 0, totalSize, position, codes, 0, relayCancel);
        });
      } else {
        callback(data, chunkStart, n, 0, totalSize, position, codes, 0, cancel);
      }
    }
    turn ^= 1;
    // The next range ends a chunk further on, never past the last byte.
    param.rangeEnd = std::min(param.rangeEnd + std::min(chunk, remaining), totalSize - 1);
    if (param.rangeEnd < start) param.rangeEnd = start + std::min(chunk, remaining) - 1;
  }

  settle();
  SockErrorCodes stored;
  stored.httpStatus = codes.httpStatus;
  stored.resultCode = codes.resultCode;
  StoreLastCodes(stored);
  if (codes.httpStatus == 404)
    fail(start, codes, kTransFileNotFound);
  else if (remaining != 0)
    fail(start, codes, kTransSizeMismatch);
}

void CSockMgr::UploadPart(ParallelFileInfo state, int32_t depth) {
  bool stop = (state.source && state.source->cancel) || m_bClosing.load() ||
              (state.errorSlot && state.errorSlot->load() != 0);
  if (stop) {
    RefillUploadWaitBudgets();
    return;
  }
  auto session = NewTransferConnection();
  stWEBDAV_ERROR_INFO error;
  session->RequestParallelUpload(&state, nullptr, &error, kPartTimeoutMs);
  int32_t kind = session->GetLastErrorKind();
  session.reset();
  if (kind == 0) {
    RefillUploadWaitBudgets();
    return;
  }
  if (depth == 0) {
    UploadPart(state, 1);
    return;
  }
  if (state.errorSlot) state.errorSlot->store(kind);
}

void CSockMgr::ReleaseParallelUpload(const std::u16string& localPath, const std::string& uploadHost,
                                     const std::string& uploadPath) {
  ParallelFileInfo info;
  info.localPath = localPath;
  info.uploadHost = uploadHost;
  info.uploadUrl = uploadPath;
  info.forgetAddress = true;
  CWebDAVController session;
  stWEBDAV_ERROR_INFO error;
  session.RequestParallelReset(&info, nullptr, &error, kResetTimeoutMs);
}
