#pragma once
// Records of the transfers: result codes, the upload callback interface and
// its notice records, the per-file cancel token.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CWebDAVController;

// Transfer result codes of every request operation and runner.
enum TransErrCode : int32_t {
  kTransOk = 0,
  kTransFileNotFound = 2,
  kTransParallelOpenFailed = 3,
  kTransNotInitialized = 4,
  kTransReadFailed = 5,
  kTransResultError = 7,
  kTransFileShort = 8,
  kTransOther = 16,
  kTransOpenFailed = 19,
  kTransFileInUse = 20,
  kTransHttpError = 24,
  kTransClosing = 26,
  kTransTreeRefused3111 = 33,
  kTransConnClosed = 0x40001,
  kTransSocketError = 0x40002,
  kTransTreeRefused4101 = 0x80006,
  kTransTreeRefused3101 = 0x80007,
  kTransCancelled = 0x80008,
  // The server holds a version of the file its upload's decision did not
  // see (another client's, written since): nothing was sent.
  kTransServerVersionChanged = 0x80009,
};
// Connection-level codes: the busy state drops to 0 and runners reconnect.
inline constexpr int32_t kTransConnectionBit = 0x40000;
// Download size mismatch (more than was left, or a start past the total).
inline constexpr int32_t kTransSizeMismatch = 6;

// The status codes of one transfer request.
struct NetThreadResonseCode {
  int32_t httpStatus = 0;
  int32_t systemError = 0;
  int32_t resultCode = 0;
  uint8_t requestSent = 0;
};

// An upload the server took: the key it stands under, the size and time sent.
struct TakenUpload {
  std::u16string key;
  int64_t size = -1;
  uint64_t time = 0;
};

// The last piece of a sequential upload's body, shared with a newer upload
// of the path that waits for its answer (read and written under the
// registry mutex).
struct LastPiece {
  bool going = false;  // being sent, or sent and not answered yet
  TakenUpload taken;   // filled at the end when the server took the upload
};

// One per file being uploaded; shared by every task of that upload. The
// manager's release routine runs when the last reference goes.
struct CancelToken {
  std::u16string localPath;
  std::u16string tempCopyPath;  // empty: uploaded in place
  // Set when a newer upload of the same path supersedes this one; read by the
  // running upload between chunks and by the part tasks.
  std::atomic<uint8_t> cancel{0};
  // Set (under the registry mutex) once a sequential upload has noted what
  // it left on the server; a newer upload of the path that finds it set
  // takes that note, not the older one's possible bytes, for what stands
  // under the name.
  std::atomic<uint8_t> ended{0};
  // The controller carrying the upload now (under the registry mutex).
  std::shared_ptr<CWebDAVController> connection;
  // While a sequential upload's try sends the last of its body and waits
  // for the answer, its piece is going. The server stores a body that has
  // arrived whole whether or not its answer still finds us: a newer upload
  // of the path waits for that answer instead of breaking the try off, and
  // learns from the piece what the server took.
  std::shared_ptr<LastPiece> lastPiece = std::make_shared<LastPiece>();
};

// One upload request, built by CSockMgr::StartUpload and copied whole into
// the runnable.
struct FileUploadPara {
  std::u16string localPath;
  std::u16string parentKey;      // the parent folder's server resource key
  uint64_t modifiedTime = 0;     // FILETIME, local time
  std::shared_ptr<CancelToken> token;
  int64_t startOffset = 0;
  int64_t totalSize = 0;
  int64_t size = 0;              // the size handed on in the finished notice
  int32_t index = -1;
  std::u16string text1, text2, text3;  // text2 is handed on in the finished notice
  uint8_t flag = 0;
  int64_t index2 = -1;
  // Set by the upload when a newer upload of the same file broke it off.
  uint8_t superseded = 0;
  // What the upload's decision saw on the server. A file it did not see
  // there goes up without replacing one (another client may have put one
  // there since); one it saw goes up only over that version (its key,
  // size and time, the time a local file time, to the second).
  uint8_t overwrite = 1;
  std::u16string knownKey;
  int64_t knownSize = -1;
  int64_t knownTime = 0;
};

// The upload function of a runnable (CSockMgr::UploadSequential bound to its manager).
using UploadFunction = std::function<int32_t(FileUploadPara&, std::u16string&, NetThreadResonseCode&)>;

struct RESPONSE_FILESTART {
  std::u16string relativePath;
  std::u16string localPath;
};

// The finished notice. An upload's size and modification time are those of
// what was sent (read from the file it opened), not those it was asked for.
struct RESPONSEINFO {
  std::u16string relativePath;
  std::u16string secondText;
  int32_t transErrCode = 0;
  NetThreadResonseCode codes;
  std::u16string resultText;
  uint64_t modifiedTime = 0;
  uint64_t size = 0;
  uint8_t parallel = 0;
  int32_t value = 0;
  uint8_t direction = 0;  // 0 upload, 1 download
  std::u16string errorText;
  // 1 when a newer upload of the same file broke this one off: its result
  // (0 on the sequential road) books nothing, the newer upload reports.
  uint8_t superseded = 0;
};

class IUploadRunableCallback {
 public:
  virtual ~IUploadRunableCallback() = default;
  virtual void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) = 0;
  virtual void OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) = 0;
};
