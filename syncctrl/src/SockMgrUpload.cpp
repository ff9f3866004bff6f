// CSockMgr's uploads: the dispatch, the registration with its supersede
// wait and office copies, the sequential upload with its retries and chunk
// loop, and the parallel upload with its part loop and result step.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "DataFolders.h"
#include "DebugTrace.h"
#include "FileOps.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "MergeBase.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "UploaderRunable.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

constexpr int32_t kChunkTimeoutMs = 360000;
constexpr int32_t kParallelStepTimeoutMs = 20000;
constexpr int32_t kLogGeneral = 1;
constexpr int32_t kLogInfo = 2;
constexpr int32_t kLogError = 8;

bool IsInUseError(uint32_t e) { return e == 5 || e == 32 || e == 33 || e == 183 || e == 15105; }

std::u16string Decimal(int64_t v) { return Utf8ToWide(std::to_string(v)); }

// Size and last-write time of an open file: what must stay the same while
// it is sent (a lock holds only among our own openers).
struct FileStamp {
  uint64_t size = 0;
  uint64_t lastWrite = 0;
  bool valid = false;
  bool operator==(const FileStamp& o) const { return valid && o.valid && size == o.size && lastWrite == o.lastWrite; }
};
FileStamp StampOf(const plat::File& f) {
  plat::FileInformation info;
  FileStamp s;
  if (!f.GetInformation(&info)) return s;
  s.size = info.size;
  s.lastWrite = info.last_write_time;
  s.valid = true;
  return s;
}

// The modification time an upload sends: whole seconds, as a stat call
// gives them, in local time.
uint64_t SentModifiedTime(plat::FileTime utc) {
  utc = utc / plat::kFileTimePerSecond * plat::kFileTimePerSecond;
  plat::FileTime local = utc;
  plat::FileTimeToLocalFileTime(utc, &local);
  return local;
}

// The server's answers that name a file the upload did not expect: the
// name is taken (a check that must not replace), the key is unknown.
constexpr int32_t kServerCodeNameTaken = 1015;
constexpr int32_t kServerCodeNotFound = 36;

// What the upload's decision saw of the file on the server: nothing, or
// the version it goes up over. The file keeps it from the decision on (the
// tree's server side may have taken a newer version from a listing since,
// one the decision never saw); an item with no upload decided gives its
// server side as it stands.
DecidedServerVersion KnownServerVersion(const CMergeBase& item) {
  const bool decidedUpload = item.GetSyncState() == FILE_SYNC_SCHEDULE && item.GetSchedule() == SCHEDULE_UPLOAD;
  if (decidedUpload && !item.IsDir())
    if (const DecidedServerVersion* decided = static_cast<const CMergeFile&>(item).GetDecidedServerVersion())
      return *decided;
  DecidedServerVersion now;
  if (!item.ExistsIn(CMergeBase::kSourceServer)) return now;
  now.onServer = true;
  now.key = item.GetServerResourceKey();
  now.size = item.GetSize(CMergeBase::kSourceServer);
  now.time = item.GetSourceStamp(CMergeBase::kSourceServer);
  return now;
}

double Seconds(uint64_t fromTick) { return static_cast<double>(plat::TickCount64() - fromTick) / 1000.0; }

std::mutex g_tempCopyLock;
int32_t g_tempCopyCounter = 0;

// The part list must cover the file exactly, each part fitting a buffer.
bool PartsCoverFile(std::vector<stPARALLEL_PART> parts, int64_t size) {
  if (parts.empty()) return false;
  std::sort(parts.begin(), parts.end(),
            [](const stPARALLEL_PART& a, const stPARALLEL_PART& b) { return a.startOffset < b.startOffset; });
  uint64_t next = 0;
  for (const auto& p : parts) {
    if (p.startOffset != next || p.sizeToWrite > static_cast<uint64_t>(kParallelPartDataMax)) return false;
    if (p.sizeToWrite == 0 && size != 0) return false;
    next += p.sizeToWrite;
  }
  return next == static_cast<uint64_t>(size);
}

}  // namespace

// ---- the retry decision --------------------------------------------------------------------------

int32_t TransErrToSyncResult(int32_t transErr, int32_t responseCode) {
  switch (transErr) {
    case 0: return SYNC_RES_SUCCESS;
    case kTransServerVersionChanged: return SYNC_RES_ALREADY_EXIST;
    case 0x40001:
    case 0x40002: return transErr;
    case 2: return SYNC_RES_NOT_EXIST;
    case 6: return responseCode == 415 ? SYNC_RES_SYNCLIMITEDFILEFAILED4DOWNLOAD : SYNC_RES_SERVER_IO_ERROR;
    case 8: return SYNC_RES_INCONSISTENT_FILE_SIZE;
    case 16: return 23;
    case 20: return SYNC_RES_LOCAL_ACCESS_DENIED;
    case 24: return responseCode == 404 ? SYNC_RES_NOT_EXIST : SYNC_RES_UNKNOWN;
    case 26: return 21;
    case 27: return SYNC_RES_LEN_FILENAME;
    case 28: return SYNC_RES_LEN_FULLPATH;
    case 7: break;
    default: return SYNC_RES_UNKNOWN;
  }
  switch (responseCode) {
    case 23: return SYNC_RES_BIG_CAPACITY;
    case 36:
    case 37: return SYNC_RES_NOT_EXIST;
    case 69:
    case 1069: return SYNC_RES_MULTIMEDIA_UP;
    case 71: return SYNC_RES_MALWARE;
    case 1001: return SYNC_RES_PARENT_NOT_EXIST;
    case 1003: return SYNC_RES_TOTAL_CAPACITY;
    case 1008:
    case 1009:
    case kServerCodeNameTaken: return SYNC_RES_ALREADY_EXIST;
    case 1010: return SYNC_RES_LEN_FOLDERNAME;
    case 1016: return SYNC_RES_NOT_ALLOWED_NAME;
    case 1022: return SYNC_RES_BIG_FILE;
    case 1042: return SYNC_RES_LEN_FULLPATH;
    case 1058:
    case 1059: return SYNC_RES_SERVER_IO_ERROR;
    case 1063: return SYNC_RES_LEN_FILENAME;
    case 1076: return SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD;
    case 1078: return SYNC_RES_FILE_IS_LOCKED;
    case 1089: return 0x100003;
    case 1206: return 0x8001A;
    case 1998:
    case 2001:
    case 2002:
    case 2003: return 0x8000D;
    case 2200: return 0x80016;
    default: return SYNC_RES_UNKNOWN;
  }
}

void ParallelUploadResult::Set(int32_t c) {
  code = c;
  switch (c) {
    case PARA_UPLOAD_FILE_OPEN_FAILED: name = u"PARA_UPLOAD_FILE_OPEN_FAILED"; break;
    case PARA_UPLOAD_INIT_FAILED: name = u"PARA_UPLOAD_INIT_FAILED"; break;
    case PARA_UPLOAD_STATUS_FAILED: name = u"PARA_UPLOAD_STATUS_FAILED"; break;
    case PARA_UPLOAD_COMPLETE_FAILED: name = u"PARA_UPLOAD_COMPLETE_FAILED"; break;
    case PARA_UPLOAD_OVERTIME: name = u"PARA_UPLOAD_OVERTIME"; break;
    case PARA_UPLOAD_CANCELED: name = u"PARA_UPLOAD_CANCELED"; break;
    case PARA_UPLOAD_COMPLETE: name = u"PARA_UPLOAD_COMPLETE"; break;
    default: name.clear();
  }
}

// ---- registration -----------------------------------------------------------------------------

namespace {

// The path up to `end` ends in ".doc", ".xls" or ".ppt" in any case, after
// at least one character, with no line break before.
bool HasOfficeExtensionAt(std::u16string_view path, size_t end) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (end < 5 || path[end - 4] != u'.') return false;
  std::u16string ext;
  for (size_t i = end - 3; i < end; ++i) ext += lower(path[i]);
  if (ext != u"doc" && ext != u"xls" && ext != u"ppt") return false;
  for (size_t i = 0; i + 4 < end; ++i)
    if (path[i] == u'\n' || path[i] == u'\r') return false;
  return true;
}

}  // namespace

bool IsOfficeDocumentPath(std::u16string_view path) {
  size_t end = path.size();
  if (HasOfficeExtensionAt(path, end)) return true;
  return end > 0 && (path[end - 1] == u'x' || path[end - 1] == u'X') && HasOfficeExtensionAt(path, end - 1);
}

std::u16string MakeUploadTempCopy(const std::u16string& localPath, int64_t size) {
  if (size < GetTransferSettings().minTempFileSize) return {};
  if (!IsOfficeDocumentPath(localPath)) return {};
  std::u16string data = GetDataRootFolder();
  if (data.empty()) return {};
  int32_t counter;
  {
    std::lock_guard<std::mutex> g(g_tempCopyLock);
    counter = g_tempCopyCounter++;
  }
  const plat::FileTime now = plat::NowFileTime();
  const int64_t seconds = static_cast<int64_t>(now / plat::kFileTimePerSecond) - 11644502400LL;
  const int64_t fraction = static_cast<int64_t>(now % plat::kFileTimePerSecond) * 100;
  std::u16string folder = data + u"\\temp";
  CreateDirectoryTree(folder.c_str());
  std::u16string copy = folder + u"\\" + Decimal(seconds) + u"_" + Decimal(fraction) + u"_" + Decimal(counter) + u".tmp";
  if (!plat::CopyFile(ToShortPathName(localPath), ToShortPathName(copy), true)) return {};
  return copy;
}

std::shared_ptr<CancelToken> CSockMgr::PrepareUpload(const std::u16string& localPath, int64_t& size,
                                                     uint64_t& modifiedTime, bool& superseded, TakenUpload* taken) {
  std::unique_lock<std::mutex> lock(m_uploadSourceLock);
  superseded = false;
  if (taken) *taken = TakenUpload{};
  std::shared_ptr<LastPiece> piece;  // the older upload's, while it runs
  bool brokeOff = false;
  for (auto it = m_uploadSources.find(localPath); it != m_uploadSources.end();
       it = m_uploadSources.find(localPath)) {
    if (brokeOff) {
      m_uploadSourceGone.wait(lock);
      continue;
    }
    // An older upload of the same file is still running: break it off and
    // wait until it has let go of its token. What is taken of it here is let
    // go outside the lock (its release routine takes the lock).
    std::shared_ptr<CancelToken> older = it->second.lock();
    std::shared_ptr<CWebDAVController> connection;
    // One that has ended already (its token not let go yet) noted what it
    // left: an answered try replaced nothing of another's, an unanswered one
    // is known by its note. Taken for broken off, its bytes were taken to
    // stand under the name, and a file another client put there meanwhile
    // was replaced.
    bool olderEnded = false;
    if (older) {
      olderEnded = older->ended.load() != 0;
      piece = older->lastPiece;
      // Its whole body has gone: the server stores it even if the answer
      // is cut off, maybe after this upload's bytes. It is waited for (as
      // long as its request may take); a try that fails without an answer
      // is broken off before the next.
      if (!olderEnded && piece->going) {
        lock.unlock();
        older.reset();
        lock.lock();
        m_uploadSourceGone.wait(lock, [&] {
          return !piece->going || m_uploadSources.find(localPath) == m_uploadSources.end();
        });
        continue;
      }
      older->cancel = 1;
      connection = older->connection;
    }
    lock.unlock();
    if (connection) {
      connection->DisconnectServer();
      connection->UninitWebDAV();
    }
    connection.reset();
    older.reset();
    superseded = !olderEnded;
    brokeOff = true;
    lock.lock();
  }
  // What the server took of the older upload stands under the name now.
  if (taken && piece && !piece->taken.key.empty()) *taken = piece->taken;
  std::u16string copy = MakeUploadTempCopy(localPath, size);
  plat::FileAttributeData data;
  if (plat::GetFileAttributesEx(ToShortPathName(copy.empty() ? localPath : copy), &data)) {
    size = static_cast<int64_t>(data.size());
    modifiedTime = SentModifiedTime(data.last_write_time.value());
  }
  return MakeUploadToken(localPath, copy);
}

// ---- dispatch ---------------------------------------------------------------------------------

bool CSockMgr::StartUpload(const CMergeBase& item, const std::u16string& localPath, const std::u16string& parentKey,
                           uint64_t modifiedTime, int64_t size, void*) {
  bool brokeOff = false;
  TakenUpload taken;
  std::shared_ptr<CancelToken> token = PrepareUpload(localPath, size, modifiedTime, brokeOff, &taken);
  bool sentBefore = false;
  bool unanswered = false;
  UnansweredSend earlier;
  {
    std::lock_guard<std::mutex> g(m_uploadSourceLock);
    // Its bytes may stand there, under the key the last upload was given.
    if (auto it = m_sentUnanswered.find(localPath); it != m_sentUnanswered.end()) {
      unanswered = true;
      earlier = it->second;
    }
    auto sent = m_lastSent.find(localPath);
    if (sent != m_lastSent.end() && sent->second == std::make_pair(size, modifiedTime)) sentBefore = true;
  }
  const bool superseded = brokeOff || sentBefore;
  const uint64_t below = m_nSlotCapacity > 1 ? static_cast<uint64_t>(m_nSlotCapacity - 1) : 1;
  const std::u16string relativePath = item.GetRelativePath();
  DecidedServerVersion known = KnownServerVersion(item);
  if (size >= kParallelUploadThreshold) {
    ParallelFileInfo state;
    state.parentKey = WideToUtf8(parentKey);
    state.localPath = localPath;
    state.fileName = item.GetName();
    state.modifiedTime = modifiedTime;
    state.fileSize = size;
    // An older upload of this file broken off for this one may have put its
    // bytes under the name already: they are this file's own, replaced.
    state.overwrite = known.onServer || superseded || unanswered || !taken.key.empty();
    state.partSize = kPartSize;
    state.source = std::move(token);
    // Each parallel upload holds a worker while its parts queue on the same
    // pool: at most half the slots run them, so parts always find workers.
    {
      std::unique_lock<std::mutex> lock(m_parallelLock);
      m_parallelDone.wait(lock, [&] { return m_nParallelUploads.load() < MaxParallelUploads(); });
      ++m_nParallelUploads;
    }
    Pool().WaitUntilBelow(below);
    Pool().Schedule([this, state = std::move(state), relativePath, localPath]() mutable {
      RequestCloudParallelUpload(state, relativePath, localPath);
      state = ParallelFileInfo{};  // the token goes before the next upload may start
      std::lock_guard<std::mutex> lock(m_parallelLock);
      --m_nParallelUploads;
      m_parallelDone.notify_all();
    });
    return true;
  }
  FileUploadPara request;
  request.localPath = localPath;
  request.parentKey = parentKey;
  request.modifiedTime = modifiedTime;
  request.overwrite = known.onServer ? 1 : 0;
  if (known.onServer) {
    request.knownKey = std::move(known.key);
    request.knownSize = known.size;
    request.knownTime = known.time;
  }
  // These very bytes went up before: what stands under the name is theirs.
  // Not so for an upload broken off for this one alone: the server took
  // nothing of it before its last piece went (waited for above: what it
  // took is `taken`, and a try left unanswered is known by its note below),
  // and replacing whatever the name holds put this file over another
  // client's file that the decision never saw.
  if (sentBefore) request.overwrite = 1;
  // An older upload of this file, waited for, was taken by the server after
  // the decision: this one goes over it (the version check looks at that
  // key), and the key booked is the one the server holds.
  if (!taken.key.empty() && (request.knownKey.empty() || request.knownKey == taken.key)) {
    request.overwrite = 1;
    request.knownKey = taken.key;
    request.knownSize = taken.size;
    request.knownTime = static_cast<int64_t>(taken.time);
  }
  // A file the decision saw nowhere on the server, whose last upload was
  // left unanswered: it replaces only the bytes that upload may have put
  // there (the version check looks at that key), and nothing where that
  // upload's first exchange got no answer.
  if (unanswered && request.knownKey.empty() && !earlier.key.empty()) {
    request.overwrite = 1;
    request.knownKey = earlier.key;
    request.knownSize = earlier.size;
    request.knownTime = static_cast<int64_t>(earlier.time);
  }
  request.token = std::move(token);
  request.startOffset = 0;
  request.totalSize = size;
  request.size = size;
  auto runnable = std::make_shared<CUploaderRunable>(
      UploadFunction([this](FileUploadPara& r, std::u16string& t, NetThreadResonseCode& c) {
        return UploadSequential(r, t, c);
      }),
      relativePath, this, std::move(request));
  request = FileUploadPara{};
  Pool().WaitUntilBelow(below);
  Pool().Schedule([runnable] { runnable->Run(); });
  return true;
}

std::optional<bool> CSockMgr::LastSentMatches(const std::u16string& localPath, int64_t size, int64_t stamp) {
  std::lock_guard<std::mutex> g(m_uploadSourceLock);
  auto sent = m_lastSent.find(localPath);
  if (sent == m_lastSent.end()) return std::nullopt;
  return sent->second ==
         std::make_pair(size, static_cast<uint64_t>(stamp) / plat::kFileTimePerSecond * plat::kFileTimePerSecond);
}

bool CSockMgr::LastSentDiffersFrom(const std::u16string& localPath, int64_t size, int64_t stamp) {
  return LastSentMatches(localPath, size, stamp) == false;
}

bool CSockMgr::LastSentIs(const std::u16string& localPath, int64_t size, int64_t stamp) {
  return LastSentMatches(localPath, size, stamp) == true;
}

// ---- sequential -------------------------------------------------------------------------------

int32_t CSockMgr::UploadSequential(FileUploadPara& request, std::u16string& resultText, NetThreadResonseCode& codes) {
  bool kept = false;
  auto connection = NewTransferConnection(&kept);
  CVeskLogger& vesk = CVeskLogger::GetInstance();
  int32_t result = 0;
  bool retryAtOnce = false;
  // The decision saw no file of this name on the server (nor a version an
  // earlier upload may have left): a try left unanswered may have put this
  // file's bytes there, under the key its first exchange was given, and the
  // next try replaces those and nothing else.
  const bool sawNone = request.overwrite == 0;
  UnansweredSend own;
  for (int32_t attempt = 1;; ++attempt) {
    if (IsClosing()) return kTransClosing;
    if (!IsOpen()) {
      WriteLog(kLogGeneral, kLogError, u"Socket session is not initialized yet.");
      return kTransNotInitialized;
    }
    m_nBusy = 2;
    if (request.token && request.token->cancel) {
      WriteLog(kLogGeneral, kLogInfo, u"Sequential upload canceled " + request.localPath);
      request.superseded = 1;
      result = kTransCancelled;
      break;
    }
    if (attempt >= 2 && !retryAtOnce) {
      m_nRetryWaits.fetch_add(1);
      vesk.SendInfo(u"when upload fails, wait for " + Decimal(attempt) + u" s", false);
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 1000));
    }
    retryAtOnce = false;
    // A try that sent the file and got no answer may have put it there:
    // the next try replaces what it put. Where the decision saw nothing, the
    // version check makes sure what stands there is that try's.
    if (attempt >= 2 && codes.requestSent) {
      if (!sawNone) {
        request.overwrite = 1;
      } else if (!own.key.empty()) {
        request.overwrite = 1;
        request.knownKey = own.key;
        request.knownSize = own.size;
        request.knownTime = static_cast<int64_t>(own.time);
      }
    }
    result = RequestUpload(request, resultText, codes, connection);
    if (result != 0 && request.token) {
      // A failed try's answer is not waited for any longer: a newer upload
      // may break the next try off.
      std::lock_guard<std::mutex> g(m_uploadSourceLock);
      request.token->lastPiece->going = false;
      m_uploadSourceGone.notify_all();
    }
    if (result != 0 && result != kTransResultError && !resultText.empty())
      own = UnansweredSend{resultText, request.size, request.modifiedTime};
    int32_t response = result == kTransResultError ? codes.resultCode
                       : (codes.httpStatus != 0 && codes.httpStatus != 200) ? codes.httpStatus
                                                                            : codes.systemError;
    int32_t mapped = TransErrToSyncResult(result, response);
    // A file of that name the decision did not see is not asked for again.
    if (mapped == SYNC_RES_SUCCESS || mapped == SYNC_RES_NOT_EXIST || mapped == SYNC_RES_LOCAL_ACCESS_DENIED ||
        mapped == SYNC_RES_INCONSISTENT_FILE_SIZE || mapped == SYNC_RES_IMPROPER_TO_SYNC || mapped == 21 ||
        mapped == SYNC_RES_ALREADY_EXIST || (mapped & kSyncResLimitBit))
      break;
    if (attempt >= 3) break;
    if (mapped == SYNC_RES_DISCONNECT || mapped == SYNC_RES_SOCK_STATE) {
      // A kept connection that the server closed while it was idle fails so:
      // the next try goes on a new connection without the wait. The other
      // idle ones may be as dead (a server restart closes them all), so the
      // tries after it never take a kept one, and only the first try's
      // failure skips the wait.
      retryAtOnce = kept && attempt == 1;
      connection->UninitWebDAV();
      {
        std::lock_guard<std::mutex> g(m_uploadSourceLock);
        if (request.token) request.token->connection.reset();
      }
      connection = NewTransferConnection(&kept, false);
      vesk.FileSystemWarningF(u"(%s)happen socket error,will disconnect and retry(count:%d)",
                              request.localPath.c_str(), attempt);
    } else if (mapped != SYNC_RES_SERVER_IO_ERROR) {
      connection->SetNoProgress(0);
    }
  }
  RefillUploadWaitBudgets();
  {
    std::lock_guard<std::mutex> g(m_uploadSourceLock);
    if (request.token) {
      request.token->connection.reset();
      request.token->ended = 1;
      LastPiece& piece = *request.token->lastPiece;
      piece.going = false;
      if (result == 0 && !request.superseded && !resultText.empty())
        piece.taken = TakenUpload{resultText, request.size, request.modifiedTime};
      m_uploadSourceGone.notify_all();
    }
    // Sent and not answered: the next upload of the file may find these
    // bytes under its name, and replaces them. One that sent nothing, or
    // was broken off by a newer upload, replaced nothing (a broken-off
    // body never went, or the newer one waited for its answer): the note of
    // an earlier unanswered send stays for the next upload, unless a try of
    // its own left newer bytes there. A send left unanswered before any
    // key came (its check cut) put nothing there either: it keeps the key
    // of an earlier note.
    if (request.superseded || !codes.requestSent) {
      if (!own.key.empty()) m_sentUnanswered.insert_or_assign(request.localPath, own);
    } else if (result == 0 || result == kTransResultError) {
      m_sentUnanswered.erase(request.localPath);
    } else if (!own.key.empty() || m_sentUnanswered.find(request.localPath) == m_sentUnanswered.end()) {
      m_sentUnanswered.insert_or_assign(request.localPath, own);
    }
    if (result == 0 && !request.superseded) {
      if (m_lastSent.insert_or_assign(request.localPath, std::make_pair(request.totalSize, request.modifiedTime))
              .second)
        m_lastSentOrder.push_back(request.localPath);
      if (m_lastSentOrder.size() > 512) {
        m_lastSent.erase(m_lastSentOrder.front());
        m_lastSentOrder.pop_front();
      }
    }
  }
  return result;
}

int32_t CSockMgr::RequestUpload(FileUploadPara& request, std::u16string& resultText, NetThreadResonseCode& codes,
                                const std::shared_ptr<CWebDAVController>& connection) {
  CVeskLogger& vesk = CVeskLogger::GetInstance();
  if (request.token) {
    std::lock_guard<std::mutex> g(m_uploadSourceLock);
    request.token->connection = connection;
  }
  const uint64_t startTick = plat::TickCount64();
  const std::u16string name = GetLastPathComponent(request.localPath);
  const std::u16string& copy = request.token ? request.token->tempCopyPath : std::u16string();
  plat::File file = plat::File::Open(ToShortPathName(copy.empty() ? request.localPath : copy),
                                     plat::faccess::kGenericRead, plat::fshare::kRead | plat::fshare::kWrite,
                                     plat::fdisp::kOpenExisting, plat::fattr::kNormal);
  if (!file) {
    uint32_t e = plat::LastError();
    codes.systemError = static_cast<int32_t>(e);
    vesk.InfoF(VeskFieldUnknown, u"when upload %s, open fails, error code:%d", request.localPath.c_str(),
               static_cast<int>(e));
    if (e == plat::err::kFileNotFound) return kTransFileNotFound;
    return IsInUseError(e) ? kTransFileInUse : kTransOpenFailed;
  }
  // The file may have changed since the upload was registered: what goes is
  // the file as it is now, and the request (which the finished notice reads)
  // carries its size and time.
  const FileStamp now = StampOf(file);
  const int64_t size = now.valid ? static_cast<int64_t>(now.size) : std::max<int64_t>(file.Size(), 0);
  request.size = size;
  request.totalSize = size;
  if (now.valid) request.modifiedTime = SentModifiedTime(now.lastWrite);
  if (!file.Lock(0, static_cast<uint64_t>(size), plat::frlock::kFailImmediately)) {
    uint32_t e = plat::LastError();
    codes.systemError = static_cast<int32_t>(e);
    vesk.InfoF(VeskFieldUnknown, u"when upload %s, lock file fails, error code:%d", request.localPath.c_str(),
               static_cast<int>(e));
    file.Close();
    return IsInUseError(e) ? kTransFileInUse : kTransOpenFailed;
  }

  SockErrorCodes last;
  stFILE_ACTION_RESULT reply;
  // The look at the server's version comes with the first piece, after the
  // upload check (SendChunks).
  int32_t result = SendChunks(request, file, size, resultText, codes, connection, last, reply);

  codes.httpStatus = last.httpStatus;
  codes.resultCode = last.resultCode;
  file.Unlock(0, static_cast<uint64_t>(size));
  file.Close();
  resultText = reply.fileId;
  if (result != 0) {
    std::u16string message(reply.header.message, std::find(std::begin(reply.header.message),
                                                            std::end(reply.header.message), u'\0'));
    vesk.FileSystemWarningF(u"%s upload Failed[%d],[%u:%s]", name.c_str(), result,
                            static_cast<unsigned>(reply.header.code), message.c_str());
  } else {
    const uint64_t elapsed = plat::TickCount64() - startTick;
    vesk.WriteUploadTrace(u"%s Succeed,time %0.2f s,speed %0.2f kb/s", name.c_str(), Seconds(startTick),
                          static_cast<double>(size) * 1000.0 / (static_cast<double>(elapsed) * 1024.0));
  }
  return result;
}

int32_t CSockMgr::CheckServerVersion(FileUploadPara& request, CWebDAVController& connection,
                                     NetThreadResonseCode& codes) {
  if (request.knownKey.empty()) return 0;
  stRESOURCE_PARAM param{request.knownKey, u""};
  stPROPERTY_RESULT property;
  stWEBDAV_ERROR_INFO error;
  connection.RequestProperty(&param, &property, &error, kChunkTimeoutMs);
  const SockErrorCodes last = ReadCodes(connection);
  const int32_t cls = ClassifyResult(u"RequestProperty", last);
  // Gone from the server meanwhile: the edit puts it back, where nothing
  // stands (another client may have put a file of that name there since).
  if (cls == 4 && (last.httpStatus == 404 || last.resultCode == kServerCodeNotFound)) {
    request.overwrite = 0;
    return 0;
  }
  if (cls != 0) {
    codes.httpStatus = last.httpStatus;
    codes.resultCode = last.resultCode;
    const int32_t code = ClassToTransCode(cls);
    if (code & kTransConnectionBit) m_nBusy = 0;
    return code;
  }
  // Both times are local file times, as the listings give them.
  const plat::FileTimeRecord now = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(property.info.updateTime));
  const plat::FileTimeRecord known = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(request.knownTime));
  if (property.info.size == request.knownSize && CompareFileTimeToSecond(&now, &known) == 0) {
    // The version seen, renamed away by another client meanwhile: the name
    // this upload writes may hold another file now, which it must not
    // replace. It goes up only where nothing stands (refused otherwise, as
    // an upload of a file the decision saw nowhere).
    const std::u16string serverName = GetLastPathComponent(property.info.path);
    if (!serverName.empty() && !plat::EqualsNoCase(serverName, GetLastPathComponent(request.localPath))) {
      CVeskLogger::GetInstance().FileSystemWarningF(
          u"(%s) the server's copy is now named %s: sent without replacing a file of this name",
          request.localPath.c_str(), serverName.c_str());
      request.overwrite = 0;
    }
    return 0;
  }
  // The server holds the very version this upload sends (the same size and
  // time to the second): an earlier upload of this file got there first
  // (one decided beside this one, for the rename and the save of one
  // batch). Nobody else's version is replaced.
  const plat::FileTimeRecord sent = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(request.modifiedTime));
  if (request.modifiedTime != 0 && property.info.size == request.size && CompareFileTimeToSecond(&now, &sent) == 0)
    return 0;
  CVeskLogger::GetInstance().FileSystemWarningF(
      u"(%s) the server holds another version (%I64d bytes) than the upload was decided on (%I64d bytes): not sent",
      request.localPath.c_str(), static_cast<long long>(property.info.size),
      static_cast<long long>(request.knownSize));
  return kTransServerVersionChanged;
}

int32_t CSockMgr::SendChunks(FileUploadPara& request, plat::File& file, int64_t size, std::u16string&,
                             NetThreadResonseCode& codes, const std::shared_ptr<CWebDAVController>& connection,
                             SockErrorCodes& last, stFILE_ACTION_RESULT& reply) {
  CVeskLogger& vesk = CVeskLogger::GetInstance();
  const std::u16string name = GetLastPathComponent(request.localPath);
  const int64_t chunk = std::clamp<int64_t>(GetTransferSettings().fileBuffSizeUp, 1, int64_t{1} << 30);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(chunk, std::max<int64_t>(size, 1))));
  const FileStamp opened = StampOf(file);

  stMOVE_PARAM p;
  p.parentFileId = request.parentKey;
  p.parentKey = request.parentKey;
  p.fileName = name;
  p.modifiedTime = request.modifiedTime;
  p.fileSize = size;
  p.overwrite = request.overwrite;
  stWEBDAV_ERROR_INFO error;
  int64_t offset = 0;
  bool lastChunk = false;
  bool streamOpen = false;  // a request body begun and not ended
  int32_t result = 0;
  // The upload check's answer named another file than the one this upload
  // replaces: another client renamed that one away and put a file of this
  // name in its place since the decision.
  bool anotherFileThere = false;
  // The version look found the file gone from the server, or renamed away:
  // the check was made to replace it, and is made again without.
  bool nothingToReplace = false;
  // The version look's refusal or failure: nothing of the body went.
  int32_t versionLook = 0;
  bool checkAgain = false;
  do {
    checkAgain = false;
    if (IsClosing()) {
      result = kTransClosing;
      break;
    }
    if (!IsOpen()) {
      result = kTransNotInitialized;
      break;
    }
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(chunk, size - offset));
    uint32_t got = 0;
    if (!file.ReadAt(static_cast<uint64_t>(offset), buffer.data(), want, &got)) {
      uint32_t e = plat::LastError();
      WriteLog(kLogGeneral, kLogError, u"ReadFileData fail ReadFile1");
      std::u16string text = u"when upload " + name + u",read file data fails, " + Decimal(kTransReadFailed) +
                            u",error code:" + Decimal(e);
      int64_t onDisk = 0, validated = 0;
      if (HybridModule::Instance().GetFileDiskAndValidatedSize(&file, &onDisk, &validated))
        text += u",disk size:" + Decimal(onDisk) + u",valid size:" + Decimal(validated);
      vesk.SendInfo(text, false);
      result = kTransReadFailed;
      break;
    }
    if (got == 0 && size > 0) {
      result = kTransFileShort;
      break;
    }
    if (offset + got == size) lastChunk = true;
    // The file must be what it was when opened, else the upload would mix
    // two versions: checked before the last chunk goes.
    if (lastChunk && !(StampOf(file) == opened)) {
      result = kTransFileInUse;
      break;
    }
    if (lastChunk && request.token) {
      // Once the last piece goes the server may store the file whatever
      // becomes of the answer: a newer upload of it waits for that answer.
      // One that superseded this upload already keeps it from going.
      p.beforeBody = [this, token = request.token] {
        std::lock_guard<std::mutex> g(m_uploadSourceLock);
        if (token->cancel) return false;
        token->lastPiece->going = true;
        return true;
      };
    }
    if (offset == 0 && p.overwrite && !request.knownKey.empty()) {
      // An upload that replaces the version it saw replaces that file only:
      // the check answers with the key of the file the name holds now. And
      // that version only: the service's upload replaces whatever the file
      // holds, so the look at its version comes last, between the check's
      // answer and the body. Made before the check, it left the check's
      // whole exchange to another client's version, which a slow network
      // makes seconds long: that version landed unseen and was replaced.
      p.beforeBody = [this, &p, &request, &codes, &connection, &anotherFileThere, &nothingToReplace,
                      &versionLook, next = std::move(p.beforeBody)] {
        if (p.fileId != request.knownKey) {
          anotherFileThere = true;
          return false;
        }
        versionLook = CheckServerVersion(request, *connection, codes);
        if (versionLook != 0) return false;
        if (!request.overwrite) {
          nothingToReplace = true;
          return false;
        }
        return next ? next() : true;
      };
    }
    p.partData = buffer.data();
    p.partLength = static_cast<int32_t>(got);
    p.offset = offset;
    p.uploadMarker = offset == 0 ? 0 : 1;
    if (offset != 0) {
      // The first chunk's answer: the upload address and file id go on.
      p.fileId = reply.fileId;
      p.urlPath = reply.uploadPath;
      p.host = reply.uploadHost;
    }
    connection->RequestUpload(&p, &reply, &error, nullptr, kChunkTimeoutMs);
    if (offset == 0 && p.overwrite && !request.knownKey.empty()) p.beforeBody = nullptr;
    if (versionLook != 0) {
      // Nothing went: no key of this upload's stands anywhere.
      reply = stFILE_ACTION_RESULT{};
      result = versionLook;
      break;
    }
    const bool another = std::exchange(anotherFileThere, false);
    if (another || std::exchange(nothingToReplace, false)) {
      // Nothing of the body went. The file goes up only where nothing
      // stands, as an upload of a file the decision saw nowhere: a new
      // check without overwrite, which the server refuses while a file of
      // this name is there.
      if (another)
        vesk.FileSystemWarningF(u"(%s) the name holds another file than the upload was decided on: sent without "
                                u"replacing it",
                                request.localPath.c_str());
      request.overwrite = 0;
      p.overwrite = 0;
      reply = stFILE_ACTION_RESULT{};
      checkAgain = true;
      continue;
    }
    codes.requestSent = 1;
    streamOpen = !lastChunk;
    if (request.token && request.token->cancel) {
      WriteLog(kLogGeneral, kLogInfo, u"_Uploading canceled " + request.localPath);
      request.superseded = 1;
      result = 0;
      break;
    }
    last = ReadCodes(*connection);
    int32_t cls = ClassifyResult(u"RequestUpload", last);
    if (cls == 0 && offset == 0 && (reply.fileId.empty() || reply.uploadPath.empty()))
      cls = -1;  // an answer without the upload address or the file id
    if (cls == 0) {
      offset += got;
      DebugTrace(u"ACCUM [sent len: %lld] [filesize: %lld]", static_cast<long long>(offset),
                 static_cast<long long>(size));
      continue;
    }
    result = ClassToTransCode(cls);
    if (result & kTransConnectionBit) m_nBusy = 0;
    vesk.FileSystemWarningF(
        u"(%s) RequestUpload fail[nErrCode:%d,enTransRes:%d],total(%I64d),llOffSet(%I64d)->will break and retry",
        name.c_str(), last.socketError, result, static_cast<long long>(size), static_cast<long long>(offset));
    break;
  } while (checkAgain || offset < size);
  // A body begun and not ended would go on as the connection's next request.
  if (result != 0 && streamOpen) connection->DisconnectServer();
  return result;
}

// ---- parallel ---------------------------------------------------------------------------------

void CSockMgr::RequestCloudParallelUpload(ParallelFileInfo& info, const std::u16string& itemPath,
                                          const std::u16string& localPath) {
  PerformanceScope timed(u"CSockMgr::RequestCloudParallelUpload");
  info.errorSlot = std::make_shared<std::atomic<int32_t>>(0);
  auto connection = NewTransferConnection();
  IUploadRunableCallback* sink = m_pOwner;
  if (sink) {
    auto start = std::make_shared<RESPONSE_FILESTART>();
    start->relativePath = itemPath;
    start->localPath = localPath;
    OnUploadStarted(std::move(start));
  }
  const std::u16string copy = info.source ? info.source->tempCopyPath : std::u16string();
  plat::File file = plat::File::Open(ToShortPathName(copy.empty() ? localPath : copy), plat::faccess::kGenericRead,
                                     plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting,
                                     plat::fattr::kNormal);
  ParallelUploadResult outcome;
  std::u16string errorText;
  plat::File* opened = file ? &file : nullptr;
  UploadParallel(info, connection, opened, outcome, errorText);
  std::shared_ptr<RESPONSEINFO> result = FinishParallelUpload(info, connection, opened, outcome, 0);
  file.Close();
  if (sink) {
    result->relativePath = itemPath;
    result->modifiedTime = info.modifiedTime;
    result->size = static_cast<uint64_t>(info.fileSize);
    result->parallel = 1;
    if (result->errorText.empty()) result->errorText = errorText;
    OnUploadFinished(std::move(result));
  }
}

void CSockMgr::UploadParallel(ParallelFileInfo& info, const std::shared_ptr<CWebDAVController>& connection,
                              plat::File* file, ParallelUploadResult& outcome, std::u16string& errorText) {
  outcome.fileChanged = false;
  if (!file) {
    outcome.Set(PARA_UPLOAD_FILE_OPEN_FAILED);
    return;
  }
  const FileStamp opened = StampOf(*file);
  // Sent as the file is now (it may have changed since the upload was
  // registered): the init, the part list and the finished notice take the
  // size and time of the file opened.
  if (opened.valid) {
    info.fileSize = static_cast<int64_t>(opened.size);
    info.modifiedTime = SentModifiedTime(opened.lastWrite);
  }
  stPARALLEL_INIT_RESULT init;
  stWEBDAV_ERROR_INFO error;
  connection->RequestParallelInit(&info, &init, &error, kParallelStepTimeoutMs);
  bool badParts = false;
  if (connection->GetLastErrorKind() == 0) {
    info.parallelKey = init.parallelKey;
    info.resultText = init.fileId;
    info.parts = init.parts;
    // A list that does not cover the file, or points past its end, would
    // complete a file other than the one read.
    badParts = !PartsCoverFile(init.parts, info.fileSize) || init.fileId.empty();
  }
  if (connection->GetLastErrorKind() != 0 || badParts) {
    if (error.message[0]) errorText = error.message;
    outcome.Set(PARA_UPLOAD_INIT_FAILED);
    return;
  }

  ParallelFileInfo parts = info;
  auto budget = RegisterWaitCounter();
  auto spend = [&] {
    std::lock_guard<std::mutex> g(m_waitCounterLock);
    return --*budget > 0;
  };
  auto finish = [&](int32_t code) {
    UnregisterWaitCounter(budget);
    outcome.Set(code);
  };
  for (size_t i = 0; i < info.parts.size(); ++i) {
    if ((info.source && info.source->cancel) || IsClosing() || info.errorSlot->load() != 0) break;
    PartBufferPool& pool = PartBuffers();
    std::shared_ptr<PartBufferPool::Buffer> buffer;
    while (!(buffer = pool.Acquire())) {
      if (!spend()) {
        info.errorSlot->store(-996);
        finish(PARA_UPLOAD_OVERTIME);
        return;
      }
      std::unique_lock<std::mutex> lock(m_partDoneLock);
      m_partDone.wait_for(lock, std::chrono::milliseconds(100));
    }
    const stPARALLEL_PART& part = info.parts[i];
    buffer->partNo = static_cast<int64_t>(part.partNo);
    buffer->offset = static_cast<int64_t>(part.startOffset);
    buffer->size = static_cast<int64_t>(part.sizeToWrite);
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(part.sizeToWrite);
    if (!file->ReadAt(part.startOffset, buffer->data, want, &got) || got != want) {
      // A short part would be completed as if it were whole.
      info.errorSlot->store(kTransReadFailed);
      break;
    }
    buffer->dataLength = static_cast<int32_t>(got);
    ParallelFileInfo task = parts;
    task.partBuffer = std::move(buffer);
    Pool().Schedule([this, task = std::move(task)]() mutable {
      UploadPart(std::move(task), 0);
      std::lock_guard<std::mutex> lock(m_partDoneLock);
      m_partDone.notify_all();
    });
  }
  // Every part task holds the status word; the upload itself holds two.
  while (info.errorSlot.use_count() > 2) {
    if (!spend()) {
      info.errorSlot->store(-996);
      finish(PARA_UPLOAD_OVERTIME);
      // The part tasks still hold the state; they see the status and stop.
      return;
    }
    std::unique_lock<std::mutex> lock(m_partDoneLock);
    m_partDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return info.errorSlot.use_count() <= 2; });
  }
  const int32_t status = info.errorSlot->load();
  if ((info.source && info.source->cancel) || IsClosing()) {
    finish(PARA_UPLOAD_CANCELED);
  } else if (status == -1000 || status == -998 || status == -996) {
    finish(PARA_UPLOAD_OVERTIME);
  } else if (status != 0) {
    finish(PARA_UPLOAD_STATUS_FAILED);
  } else if (!(StampOf(*file) == opened)) {
    // Rewritten while its parts were read: the parts are of two versions.
    outcome.fileChanged = true;
    finish(PARA_UPLOAD_STATUS_FAILED);
  } else {
    connection->RequestParallelComplete(&info, nullptr, &error, kParallelStepTimeoutMs);
    finish(connection->GetLastErrorKind() != 0 ? PARA_UPLOAD_COMPLETE_FAILED : PARA_UPLOAD_COMPLETE);
  }
}

std::shared_ptr<RESPONSEINFO> CSockMgr::FinishParallelUpload(ParallelFileInfo& info,
                                                             const std::shared_ptr<CWebDAVController>& connection,
                                                             plat::File* file, const ParallelUploadResult& outcome,
                                                             int32_t retry) {
  auto result = std::make_shared<RESPONSEINFO>();
  stLAST_ERROR_INFO last = connection->GetLastErrorInfo();
  result->codes.httpStatus = last.httpStatus;
  result->codes.resultCode = last.resultCode;
  stWEBDAV_ERROR_INFO error;
  auto reset = [&] { connection->RequestParallelReset(&info, nullptr, &error, kParallelStepTimeoutMs); };
  switch (outcome.code) {
    case PARA_UPLOAD_FILE_OPEN_FAILED:
      result->transErrCode = kTransParallelOpenFailed;
      break;
    case PARA_UPLOAD_INIT_FAILED:
      reset();
      if (connection->GetLastErrorKind() == 0 && retry == 0) {
        ParallelUploadResult again;
        std::u16string text;
        info.errorSlot->store(0);
        UploadParallel(info, connection, file, again, text);
        std::shared_ptr<RESPONSEINFO> second = FinishParallelUpload(info, connection, file, again, 1);
        if (!text.empty()) second->errorText = text;
        return second;
      }
      result->transErrCode = kTransResultError;
      break;
    case PARA_UPLOAD_STATUS_FAILED:
    case PARA_UPLOAD_COMPLETE_FAILED:
      result->transErrCode = outcome.fileChanged ? kTransFileInUse : kTransResultError;
      reset();
      break;
    case PARA_UPLOAD_OVERTIME:
      result->transErrCode = kTransConnClosed;
      reset();
      break;
    case PARA_UPLOAD_CANCELED:
      result->transErrCode = kTransCancelled;
      result->superseded = info.source && info.source->cancel ? 1 : 0;
      reset();
      break;
    case PARA_UPLOAD_COMPLETE:
      result->transErrCode = 0;
      result->resultText = Utf8ToWide(info.resultText);
      break;
    default:
      result->transErrCode = kTransOther;
      reset();
      break;
  }
  if (outcome.code != PARA_UPLOAD_COMPLETE)
    WriteLog(kLogGeneral, kLogError, u"RequestCloudParallelUpload error  " + outcome.name);
  return result;
}
