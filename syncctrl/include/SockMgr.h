#pragma once
// CSockMgr: the sync engine's gateway to the drive server. Two server
// sessions (query and action), a FIFO worker pool for uploads, the transfer
// slot accounting, the ranged download loop, part uploads with their buffer
// pool and wait counters, and the table of files being uploaded.
//
// A session serves one request operation at a time: each holds a recursive
// lock across a whole operation (the call, all its pages, the reading of its
// codes). Cancels of the running request stay outside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CWebDAVController.h"
#include "PoolCore.h"
#include "ServerItems.h"
#include "SyncCtrlRecords.h"
#include "TransferRecords.h"

// Process-wide transfer settings (plist.ini, NetworkConfig).
struct TransferSettings {
  int64_t fileBuffSizeUp = 4194304;
  int64_t fileBuffSizeDown = 4194304;
  int64_t minTempFileSize = 4194304;
};
TransferSettings GetTransferSettings();

// What a try of an upload may have put on the server without an answer
// that says so: the key its first exchange was given (empty: that exchange
// got no answer, so no byte went in), and the size and time it sent.
struct UnansweredSend {
  std::u16string key;
  int64_t size = -1;
  uint64_t time = 0;
};

// The error codes of a session's last request.
struct SockErrorCodes {
  int32_t socketError = 0;
  int32_t httpStatus = 0;
  int32_t resultCode = 0;
  // The texts belonging to the HTTP status and the result code (trace lines).
  std::u16string httpText;
  std::u16string resultText;
};

// Status value of a failed or cancelled download chunk (STATUS_UNSUCCESSFUL).
inline constexpr long kDownloadStatusFailed = static_cast<long>(0xC0000001u);

// A download's receiver: data (may be null), chunk offset, chunk length,
// status, total size, position after the chunk, response codes (HTTP status
// or the request's return value; the sink's result code), transfer result
// code, cancel flag.
using DownloadChunkCallback =
    std::function<void(const uint8_t* data, int64_t offset, int64_t length, long status, int64_t total,
                       int64_t position, const NetThreadResonseCode& codes, int32_t transErr, bool& cancel)>;

// The 4 MiB buffers of the part uploads; at most 20 per manager.
// A buffer carries its part record (number, offset, size, data, filled
// length); its capacity is kPartSize.
class PartBufferPool {
 public:
  using Buffer = stPARALLEL_PART_BUFFER;
  explicit PartBufferPool(size_t count);
  // An empty handle when every buffer is held; the last release of a handle
  // gives the buffer back.
  std::shared_ptr<Buffer> Acquire();
  void Release(Buffer* buffer);
  size_t Count() const { return m_buffers.size(); }

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Buffer>> m_buffers;
  std::deque<Buffer*> m_free;
};
inline constexpr int64_t kPartSize = 0x400000;
inline constexpr size_t kPartBufferCount = 20;
inline constexpr int32_t kWaitBudget = 3600;  // waits of 100 ms
// The downloader's workers, each of which holds a transfer connection.
inline constexpr size_t kDownloadWorkers = 12;

// Outcomes of a parallel upload's part loop.
enum ParallelUploadOutcome : int32_t {
  PARA_UPLOAD_FILE_OPEN_FAILED = 0,
  PARA_UPLOAD_INIT_FAILED = 1,
  PARA_UPLOAD_STATUS_FAILED = 2,
  PARA_UPLOAD_COMPLETE_FAILED = 3,
  PARA_UPLOAD_OVERTIME = 5,
  PARA_UPLOAD_CANCELED = 6,
  PARA_UPLOAD_COMPLETE = 7,
};
struct ParallelUploadResult {
  int32_t code = PARA_UPLOAD_FILE_OPEN_FAILED;
  std::u16string name;
  bool fileChanged = false;  // rewritten while its parts were read
  void Set(int32_t c);
};

// Sequential uploads below this size, parallel ones from it.
inline constexpr int64_t kParallelUploadThreshold = 0x3200000;

// The sync result of an upload attempt (the upload's retry decision).
int32_t TransErrToSyncResult(int32_t transErr, int32_t responseCode);
// Office documents of at least MinTempFileSize bytes get a copy in the data
// folder's temp folder to be uploaded from; empty: upload in place.
std::u16string MakeUploadTempCopy(const std::u16string& localPath, int64_t size);
// What MakeUploadTempCopy takes for an office document: a path ending in
// ".doc", ".xls" or ".ppt", or the same with "x", in any case, with at least
// one character (no line break) before it.
bool IsOfficeDocumentPath(std::u16string_view path);

class CMergeBase;
namespace plat {
class File;
}

class CSockMgr : public IWebDAVCallback, public IUploadRunableCallback {
 public:
  using FIFOPool = Harnwick::FIFOPool;

  CSockMgr(IUploadRunableCallback* owner, int32_t poolBase);
  ~CSockMgr() override;
  CSockMgr(const CSockMgr&) = delete;
  CSockMgr& operator=(const CSockMgr&) = delete;

  int32_t Initialize(const stSYNC_LOGIN_INFO* login, int32_t socketIndex, CHVOSyncCallback* host);
  void UpdateLoginInfo(const stSYNC_LOGIN_INFO* login);
  // The sync folder's path, kept in a fixed buffer of MAX_PATH units (a
  // longer path is cut, always terminated).
  void SetBasePath(const std::u16string& path);
  std::u16string BasePath();
  // Cancels and drains what runs (as CancelAll), then closes both sessions:
  // safe whether or not CancelAll came first. Closing stays as it was.
  int32_t CloseWebdav();
  // Closing: breaks off every running transfer's connection, fails every
  // later request and waits until the pool has no task left. Each transfer
  // still ends with its one finished notice. From a transfer's notice (on a
  // worker of the pool) it and CloseWebdav wait for every other task; the
  // manager must not be destroyed there.
  void CancelAll();
  bool IsClosing() const { return m_bClosing.load(); }
  // For an owner that is going, after CancelAll: waits until the pool has
  // no task left, then stops and joins its workers. The object may live on
  // (the downloader and the listing caches hold it) with its sessions and
  // lists, but no thread: a transfer started afterwards never runs. Not
  // from a worker of the pool.
  void EndWorkers();
  int32_t GetFreeTransferSlots();
  void WaitForAllTransfers();
  static const char* GetSyncIdentKey();
  virtual std::u16string GetUserId();
  void GetLastResultCode(int32_t kind, int32_t* out);
  // The HTTP status of the query session's last request (the listings go
  // there); 0 when it got none (a cut, nothing sent yet).
  int32_t LastQueryHttpStatus();
  static void GetResultCode(const int32_t codes[3], int32_t kind, int32_t* out);
  int32_t ClassifyResult(const std::u16string& requestName, const SockErrorCodes& codes, int32_t ignored = 0);
  // The transfer result code of a result class.
  static int32_t ClassToTransCode(int32_t resultClass);

  // IWebDAVCallback
  void OnRequestError(uint64_t key, int32_t* code) override;
  void OnRequestNotice(const char16_t* text) override;
  // IUploadRunableCallback
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) override;
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) override;

  // ---- request operations (transfer result codes) ----
  int32_t CreateDirectory(const std::u16string& folderPath, const std::u16string& parent, std::u16string& reply);
  // By key (text1), or without one by the parent's key and the name (text2).
  int32_t HVODeleteFile(const std::u16string& path, const std::u16string& text1, const std::u16string& text2,
                        int32_t v1, int32_t v2, int32_t v3, int32_t v4, const std::u16string& parentKey = {});
  int32_t CopyFile(const std::u16string& source, const std::u16string& target, std::u16string& newKey,
                   int32_t copyOption, int32_t label, const std::u16string& text1, const std::u16string& text2,
                   const std::u16string& text3);
  int32_t HVOGetFolderTotalSize(const std::u16string& folderPath, int64_t& size);
  int32_t HVOGetProperty(const std::u16string& path, const std::u16string& resourceKey,
                         stSERVER_RESOURCE_INFO& out);
  int32_t HVOGetPropertyDetail(const std::u16string& resourceKey, std::u16string& updateUser);
  // The server's time as a FILETIME value.
  int32_t RequestGetServerTime(int64_t& serverTime);
  struct UpdateEntry {
    std::u16string resourceKey, resourceName;
    int64_t createTime = 0, updateTime = 0;
  };
  // Changes since the base time, 10,000 per page, keyed by resource key.
  int32_t RequestGetSyncUpdateList(const std::u16string& folderPath, const std::u16string& folderKey,
                                   int64_t baseTime, int64_t& serverTime,
                                   std::multimap<std::u16string, UpdateEntry>& out);

  using ItemList = std::list<stSERVER_FILE_ITEM>;
  int32_t MoveItem(const std::u16string& source, const std::u16string& target, int32_t moveOption, int32_t label,
                   const std::u16string& fileId, const std::u16string& targetParentId, const std::u16string& newName);
  std::u16string GetLockInfo(const std::u16string& resourceKey, const std::u16string& path);
  int32_t GetFileList(const std::u16string& folderKey, ItemList& items);
  int32_t GetPublicFolderList(const std::u16string& folderPath, const std::u16string& folderKey, ItemList& items);
  int32_t GetGroupFolderList(const std::u16string& folderKey, ItemList& items, const std::u16string& folderPath);
  int32_t GetGroupRootList(const std::u16string& folderKey, ItemList& items);
  int32_t GetSharedFolderList(const std::u16string& folderKey, ItemList& items, const std::u16string& folderPath);
  int32_t GetSharedRootList(const std::u16string& folderKey, ItemList& items);
  int32_t GetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>& roots);
  int32_t GetAllFileList(const std::vector<std::u16string>& keys, ItemList& items, const std::u16string& folderPath);
  int32_t GetTotalFolderList(const std::u16string& folderKey, const std::u16string& folderPath, ItemList& items);
  // Root entries of the pseudo-paths.
  static void GroupRootToItem(const stGROUP_ROOT_INFO& root, bool isPublic, stSERVER_FILE_ITEM& item);
  static void SharedRootToItem(const SharingOwnerFolderInfo& root, stSERVER_FILE_ITEM& item);

  // ---- transfers ----
  void RequestDownload(CWebDAVController& session, const std::u16string& resourceKey, int64_t totalSize,
                       bool& cancel, int64_t startOffset, const DownloadChunkCallback& callback);
  void UploadPart(ParallelFileInfo state, int32_t depth);
  void ReleaseParallelUpload(const std::u16string& localPath, const std::string& uploadHost,
                             const std::string& uploadPath);

  // ---- uploads ----
  // Queues the upload of the item's file on the pool (sequential below
  // kParallelUploadThreshold bytes, parallel from it); waits for a free slot
  // first. Always true: the outcome comes through the upload callback.
  bool StartUpload(const CMergeBase& item, const std::u16string& localPath, const std::u16string& parentKey,
                   uint64_t modifiedTime, int64_t size, void* extra = nullptr);
  // Whether the last upload of the path this session that the server took
  // sent another version than `size` and `stamp` (the file's write time as
  // a local file time, to the second); false when none is remembered.
  bool LastSentDiffersFrom(const std::u16string& localPath, int64_t size, int64_t stamp);
  // Whether that last upload sent `size` and `stamp` (to the second); false
  // when none is remembered.
  bool LastSentIs(const std::u16string& localPath, int64_t size, int64_t stamp);
  // Whether the last upload of the path sent `size` and `stamp` (to the
  // second); empty when none is remembered.
  std::optional<bool> LastSentMatches(const std::u16string& localPath, int64_t size, int64_t stamp);
  // Registers the upload of the path: supersedes (and waits for) an older
  // upload of it, makes the office copy, reads the size and time of what is
  // sent into the in/out arguments. An older upload whose body has all gone
  // is waited for, not broken off: `taken` gets what the server took of it
  // (an empty key: nothing, or none was waited for).
  std::shared_ptr<CancelToken> PrepareUpload(const std::u16string& localPath, int64_t& size, uint64_t& modifiedTime,
                                             bool& superseded, TakenUpload* taken = nullptr);
  int32_t UploadSequential(FileUploadPara& request, std::u16string& resultText, NetThreadResonseCode& codes);
  int32_t RequestUpload(FileUploadPara& request, std::u16string& resultText, NetThreadResonseCode& codes,
                        const std::shared_ptr<CWebDAVController>& connection);
  void RequestCloudParallelUpload(ParallelFileInfo& info, const std::u16string& itemPath,
                                  const std::u16string& localPath);
  void UploadParallel(ParallelFileInfo& info, const std::shared_ptr<CWebDAVController>& connection,
                      plat::File* file, ParallelUploadResult& outcome, std::u16string& errorText);
  std::shared_ptr<RESPONSEINFO> FinishParallelUpload(ParallelFileInfo& info,
                                                     const std::shared_ptr<CWebDAVController>& connection,
                                                     plat::File* file, const ParallelUploadResult& outcome,
                                                     int32_t retry);
  // A controller for one transfer, registered while it is held so that
  // CancelAll breaks it off; one made while closing is stopped at once.
  // Controllers come back to a bounded list of idle ones when their last
  // holder lets go with their connection sound (no error, not stopped, not
  // closed, nothing half sent, the proxy choice unchanged), and the next
  // transfer takes the one used last; the list is emptied by CancelAll (and
  // so by CloseWebdav). A new
  // connection checks its server as ever: a kept one was checked when made.
  // `kept` (when given) tells whether a kept one was handed out.
  // `mayKeep` false: a new connection even when kept ones are idle.
  std::shared_ptr<CWebDAVController> NewTransferConnection(bool* kept = nullptr, bool mayKeep = true);
  // Transfer connections held now, and idle ones kept whose connection is
  // still up (under the proxy choice of now).
  size_t TransferConnectionCount();
  size_t IdleTransferConnectionCount();
  // Idle connections kept at most: one for each worker of the pool and of
  // the downloader, each of which holds one at a time.
  size_t IdleTransferConnectionLimit() const { return m_nIdleLimit; }
  // Parallel uploads queued or running now.
  int32_t RunningParallelUploads() const { return m_nParallelUploads.load(); }
  // Waits before a sequential upload's next try, so far.
  uint64_t UploadRetryWaits() const { return m_nRetryWaits.load(); }

  // The upload-source table: finds or creates the file's token.
  std::shared_ptr<CancelToken> GetUploadSource(const std::u16string& localPath, const std::u16string& tempCopy = {});
  size_t UploadSourceCount();
  // Wait counters of the running parallel uploads.
  std::shared_ptr<std::atomic<int32_t>> RegisterWaitCounter();
  void UnregisterWaitCounter(const std::shared_ptr<std::atomic<int32_t>>& counter);
  void RefillUploadWaitBudgets();
  // The part-buffer pool, made by the first parallel upload.
  PartBufferPool& PartBuffers();
  bool HasPartBuffers();

  // Parallel uploads queued or running at once: half the slot capacity, at least 1.
  int32_t MaxParallelUploads() const { return m_nSlotCapacity / 2 > 0 ? m_nSlotCapacity / 2 : 1; }

  // ---- accessors ----
  CWebDAVController& QueryController() { return *m_pQuery; }
  CWebDAVController& ActionController() { return *m_pAction; }
  FIFOPool& Pool() { return *m_pool.pool; }
  int32_t SlotCapacity() const { return m_nSlotCapacity; }
  bool IsOpen() const { return m_nSessionOpen.load() != 0; }
  int32_t BusyState() const { return m_nBusy.load(); }
  int32_t SocketIndex() const { return m_nSocketIndex; }
  const stSYNC_LOGIN_INFO& LoginInfo() const { return m_login; }
  // The session lock a request operation holds.
  std::recursive_mutex& QueryLock() { return m_queryLock; }

 private:
  // Steps 2 to 4 of the standard frame: 0 to go on, else the code to return.
  int32_t BeginFrame();
  SockErrorCodes ReadCodes(CWebDAVController& session);
  int32_t Finish(const std::u16string& name, const SockErrorCodes& codes, bool store = true);
  void StoreLastCodes(const SockErrorCodes& codes);
  void CloseSessions();
  int32_t ListFrame(int32_t kind, const char16_t* name, const std::u16string& folderKey,
                    const std::u16string& folderPath, ItemList& items);
  void ReleaseUploadSource(CancelToken* token);
  // A connection the caller owns, registered for a scope (downloads).
  void RegisterTransfer(CWebDAVController* connection);
  void UnregisterTransfer(CWebDAVController* connection);
  // A new registry entry for the path (the registry mutex held).
  std::shared_ptr<CancelToken> MakeUploadToken(const std::u16string& localPath, const std::u16string& tempCopy);
  // Sends the chunks of one open, share-locked file.
  // 0 when the upload may go: it saw no server file, or the server still
  // holds (or no longer holds) the version it saw; else the request's
  // failure or kTransServerVersionChanged. The version seen, gone or now
  // under another name, takes the request's overwrite away.
  int32_t CheckServerVersion(FileUploadPara& request, CWebDAVController& connection,
                             NetThreadResonseCode& codes);
  int32_t SendChunks(FileUploadPara& request, plat::File& file, int64_t size, std::u16string& resultText,
                     NetThreadResonseCode& codes, const std::shared_ptr<CWebDAVController>& connection,
                     SockErrorCodes& last, stFILE_ACTION_RESULT& reply);

  std::atomic<int32_t> m_nSessionOpen{0};
  std::atomic<bool> m_bClosing{false};
  std::atomic<bool> m_bDestroying{false};  // the owner may be partly gone: notices are dropped
  std::mutex m_transferLock;               // the registry below; m_bClosing is set under it
  // A controller may be registered more than once (a pooled one that a
  // download registers for its loop as well).
  std::multiset<CWebDAVController*> m_transfers;
  // A kept controller with the proxy choice it was handed out under.
  struct IdleTransfer {
    std::unique_ptr<CWebDAVController> connection;
    std::string proxy;
  };
  std::vector<IdleTransfer> m_idleTransfers;  // under m_transferLock
  size_t m_nIdleLimit = 0;
  // Lets go of a transfer controller: back to the idle list, or deleted.
  void ReturnTransferConnection(CWebDAVController* connection, std::string proxy);
  int32_t m_nSocketIndex = 0;
  std::atomic<int32_t> m_nBusy{0};
  std::mutex m_waitCounterLock;
  std::mutex m_partLock;
  std::list<std::shared_ptr<std::atomic<int32_t>>> m_waitCounters;
  stSYNC_LOGIN_INFO m_login;
  std::mutex m_loginLock;
  char16_t m_szBasePath[260] = {};  // under m_loginLock
  std::unique_ptr<CWebDAVController> m_pQuery;
  std::unique_ptr<CWebDAVController> m_pAction;
  std::recursive_mutex m_queryLock;
  std::recursive_mutex m_actionLock;
  std::mutex m_sessionLock;
  std::atomic<int32_t> m_nLastHttpStatus{0};
  std::atomic<int32_t> m_nLastResultCode{0};
  int32_t m_nThirdCode = 0;
  std::atomic<CHVOSyncCallback*> m_pHost{nullptr};
  Harnwick::PoolHandle<FIFOPool> m_pool;
  int32_t m_nSlotCapacity = 0;
  std::mutex m_uploadSourceLock;
  std::condition_variable m_uploadSourceGone;  // an entry left the upload registry
  std::atomic<int32_t> m_nParallelUploads{0};
  std::atomic<uint64_t> m_nRetryWaits{0};
  std::mutex m_parallelLock;
  std::condition_variable m_parallelDone;
  std::mutex m_partDoneLock;
  std::condition_variable m_partDone;  // a part task ended
  std::unique_ptr<PartBufferPool> m_pPartBuffers;
  IUploadRunableCallback* m_pOwner = nullptr;
  std::map<std::u16string, std::weak_ptr<CancelToken>> m_uploadSources;
  // Files whose last upload sent its bytes and ended without an answer that
  // says what the server made of them (a connection cut under it, a server
  // restart): what stands under the name may be those bytes, under the key
  // the upload's first exchange named, with the size and time it sent.
  std::map<std::u16string, UnansweredSend> m_sentUnanswered;
  // The size and time of the last uploads the server took, the latest 512
  // files: a second upload of those very bytes, decided before the first
  // one was booked, finds them under its name.
  std::map<std::u16string, std::pair<int64_t, uint64_t>> m_lastSent;
  std::deque<std::u16string> m_lastSentOrder;
};
