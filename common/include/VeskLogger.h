#pragma once
// The collector client: the system's UTF-16 texts become UTF-8 events of five
// severities with a one-entry "FieldCode"/"clickCode" map, on a logger that
// carries the program, machine and account attributes. One per module.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/collector.h"

using VeskAttributes = std::map<std::string, std::string>;

// Severity codes of SendText.
inline constexpr int kVeskFatal = 0;
inline constexpr int kVeskError = 3;
inline constexpr int kVeskWarning = 4;
inline constexpr int kVeskInfo = 5;
inline constexpr int kVeskDebug = 7;

// Field indexes (FieldCode values).
enum VeskField : int {
  VeskFieldLogic = 0,
  VeskFieldApi = 1,
  VeskFieldCurl = 2,
  VeskFieldLogin = 3,
  VeskFieldFileSystem = 4,
  VeskFieldSyncError = 5,
  VeskFieldResourceKeyError = 6,
  VeskFieldDeleteAction = 7,
  VeskFieldUnknown = 8,
  VeskFieldMigrate = 9,
};

class CVeskLogger {
 public:
  static CVeskLogger& GetInstance(bool registerCrash = false);
  ~CVeskLogger();

  void Finish();
  void ForceFinish();
  // Finishes the module's client when one was made; makes none.
  static void FinishIfStarted();
  bool IsInitialized() const { return m_bInitialized; }
  void SetInitialized(bool v) { m_bInitialized = v; }

  bool SendText(const std::u16string& text, int severity, int fieldIndex);
  bool SendTextA(const std::string& text, int severity, int fieldIndex);
  bool SendClickEvent(const std::u16string& text, int clickIndex);
  bool SendErrorLine(const std::u16string& text);
  void SendFatal(std::u16string text, bool appendLastError);
  void SendError(std::u16string text, bool appendLastError);
  void SendWarning(std::u16string text, bool appendLastError);
  void SendInfo(std::u16string text, bool appendLastError);
  void SendErrorA(const std::string& text);
  void SendInfoWithAttributes(const std::string& text, VeskAttributes attributes);

  // Wide printf forms (Windows C runtime rules: %s is wide).
  void ErrorF(const char16_t* format, ...);
  void WarningF(const char16_t* format, ...);
  void FileSystemWarningF(const char16_t* format, ...);
  void InfoF(int fieldIndex, const char16_t* format, ...);
  void WriteUploadTrace(const char16_t* format, ...);

  void SetUserId(const char* userId);
  int AddAttribute(const char* key, const char* value);
  void AppendUploadTraceFile(const std::string& text, const std::string& fileName);

  bool UploadTraceOn() const { return m_bUploadTrace; }
  bool IsBuilt() const { return m_logger.IsBuilt(); }
  const VeskAttributes& FieldMap(int index) const { return m_fieldMaps[index]; }

  // Deployment settings (plist.ini [AppModuleInfo] "CollectorHost",
  // "CollectorProjectKey"); an empty host keeps events in the spool only.
  static std::string CollectorHost();
  static std::string ProjectKey();

 private:
  CVeskLogger();
  void Init(const std::string& name, bool registerCrash);
  void InitForProgram(const std::string& name, bool registerCrash);
  void InitForLibrary(const std::string& name);
  void FillMaps();
  void AddIdentityAttributes();
  int Call(int severity, const std::string& piece, const VeskAttributes& map);

  std::recursive_mutex m_lock;  // the client lock
  plat::collector::Logger m_logger;
  bool m_bUploadTrace = false;
  bool m_bInitialized = false;
  bool m_bInitRunning = false;
  VeskAttributes m_fieldMaps[10];
  VeskAttributes m_clickMaps[14];
};

// Cuts a UTF-16 text into UTF-8 pieces below `limit` bytes, never inside a
// character; an empty text gives one empty piece.
void SplitUtf8Chunks(size_t limit, const std::u16string& text, std::vector<std::string>& pieces);
inline constexpr size_t kVeskPieceLimit = 460800;

// CR LF "Error Code:" <last error> CR LF "ErrorMessage:" <system text>.
void AppendLastErrorText(std::u16string& text);

// 8-bit printf; a formatting error gives an empty string.
std::string FormatStringA(const char* format, ...);

// The per-thread hold-back of warnings and errors.
class CVeskMessageBatch {
 public:
  struct Message {
    int32_t kind;  // 0 warning, 1 file-system warning, 2 error
    std::u16string text;
  };
  static CVeskMessageBatch& GetInstance();
  bool IsBatching();
  void Begin();
  void UseSecondList();
  void AddMessage(const std::u16string& text, int32_t kind);
  void MergeSecondList(bool keep);
  void End(bool send);
  // The calling thread's first list (tests).
  std::vector<Message> FirstList();

 private:
  struct Batch {
    bool useSecond = false;
    std::vector<Message> first, second;
  };
  std::map<uint32_t, Batch> m_batches;
  std::mutex m_lock;
};
