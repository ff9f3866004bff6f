#pragma once
// The categorised diagnostic log of every module: records, the per-module
// log manager, its flows and named writers, the shared log settings and the
// log upload entry points. Lines land in the shared daily UTF-16 files of the
// hidden log folder (see LogFile.h).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/kobj.h"

class LogFileItem;
class CustomLogFile;
struct LogFolderEntry;

// Levels, single bits. A level with none of the four bits is never written.
enum LogLevel : int32_t {
  LogLevelDebug = 1,
  LogLevelInfo = 2,
  LogLevelWarning = 4,
  LogLevelError = 8,
};

// The fixed category table (number -> name) of every manager.
enum LogCategory : int32_t {
  LogCategoryNoneType = 0,
  LogCategoryGeneral = 1,
  LogCategoryLogin = 2,
  LogCategoryLogout = 3,
  LogCategoryDrive = 4,
  LogCategorySync = 5,
  LogCategoryBuildTree = 6,
  LogCategoryBuildTreeLoadDB = 7,
  LogCategoryBuildTreeServerList = 8,
  LogCategoryBuildTreeLocalList = 9,
  LogCategoryBuildTreeUnsuccessList = 10,
  LogCategoryBuildTreeCompareList = 11,
  LogCategoryBuildTreeException = 12,
  LogCategoryBuildTreeUpdateList = 13,
  LogCategoryPlaceHolder = 14,
  LogCategoryMonitor = 15,
  LogCategoryMonitorLocalDelete = 16,
  LogCategoryMonitorServerDelete = 17,
  LogCategoryRunSyncDetermine = 18,
};

// Output flags of a record: bit 0 the log file, bit 1 Error lines also to the
// collector client.
inline constexpr int32_t kLogOutputFile = 1;
inline constexpr int32_t kLogOutputCollector = 2;

// One log record, built on the stack; it writes itself when it goes out of
// scope with a non-empty text.
class CLogRecord {
 public:
  CLogRecord(int32_t category, bool flow, int32_t level, std::u16string_view source = {});
  ~CLogRecord();
  CLogRecord(const CLogRecord&) = delete;
  CLogRecord& operator=(const CLogRecord&) = delete;

  CLogRecord& AppendText(std::u16string_view text);
  // The decimal digits of the value taken as unsigned 32-bit.
  CLogRecord& AppendInt(int32_t value);
  void SetOutputFlags(int32_t flags) { m_nOutputFlags = flags; }

  bool m_bFlow;
  int32_t m_nCategory;
  int32_t m_nLevel;
  std::u16string m_strText;
  std::u16string m_strSource;  // flow records: the flow id
  int32_t m_nOutputFlags = 3;
};

// Appends CR LF, hands the record to the module's manager, empties its text.
void WriteLogRecord(CLogRecord& record);

// Shorthand for the common one-line record.
void WriteLog(int32_t category, int32_t level, std::u16string_view text, int32_t outputFlags = 3);

class CLogManager {
 public:
  // The module's manager, built on first call.
  static CLogManager& GetInstance();
  ~CLogManager();

  // Main program at login: stores, rebuilds the folder, purges, publishes.
  bool SetLogSettings(int32_t outputMode, int32_t levelValue, const std::u16string& userFolder,
                      const std::u16string& logName);
  void ResetSettings();

  void WriteCategoryLog(int32_t category, const std::u16string& source, int32_t level,
                        const std::u16string& text, int32_t outputFlags);

  bool StartFlow(int32_t category, std::u16string& flowId);
  bool WriteFlowLog(int32_t category, const std::u16string& flowId, const std::u16string& text,
                    int32_t level);
  void DiscardFlow(const std::u16string& flowId);
  bool EndFlow(int32_t category, const std::u16string& flowId, int32_t level);
  void MakeFlowId(int32_t category, std::u16string& flowId);

  void WriteNamedFileLog(int32_t category, const std::u16string& source, int32_t level,
                         const std::u16string& text, int32_t outputFlags);
  bool StartNamedFlow(int32_t category, std::u16string& flowId);
  bool WriteNamedFlowLog(int32_t category, const std::u16string& flowId, const std::u16string& text);
  void DiscardNamedFlow(int32_t category, const std::u16string& flowId);
  bool EndNamedFlow(int32_t category, const std::u16string& flowId, int32_t level, int32_t outputFlags);
  void DeleteNamedLogs();

  // Log upload (the folder zipped and sent by one HTTPS PUT).
  bool StartUpload(const std::u16string& credential);
  bool StartUploadAndWait(const std::u16string& credential);
  bool IsUploading() const { return m_nUploading.load() != 0; }
  void SetUploading(int16_t value) { m_nUploading.store(value); }
  bool LastUploadResult() const { return m_bLastUploadResult; }

  // Shared settings and folder.
  bool PublishSharedSettings();
  bool LoadSharedSettings();
  bool CloseSharedMapping();
  bool PrepareLogFolder();
  void PurgeOldLogFiles(const std::u16string& folder);
  // The purge over a listing of the folder already made; the deleted files
  // leave the list. True when something was deleted. *quietUntil (when
  // given, after a run that deleted nothing): the UTC file time at which the
  // first file kept expires; until then a run over the same list with the
  // same limits deletes nothing either.
  bool PurgeListedLogFiles(const std::u16string& folder, std::vector<LogFolderEntry>& entries,
                           uint64_t* quietUntil = nullptr);
  void ReadLogManagerSettings();

  // Upload internals (public for the upload thread and tests).
  static uint32_t UploadThread(CLogManager* manager);
  bool UploadLogArchive();
  void CleanSendFolders();
  bool BuildUploadPath(std::u16string& path, const std::u16string& archiveName);
  static bool IsUploadSuccess(const std::string& body);
  bool MakeArchive(std::u16string& archivePath);

  // Accessors.
  std::u16string GetLogFolder();
  std::u16string GetUserFolderName();
  int32_t GetOutputMode();
  int32_t GetLevelValue();
  uint32_t LogExpireDays() const { return m_dwLogExpireDays; }
  uint32_t StoreMaxLimit() const { return m_dwStoreMaxLimit; }
  int32_t SingleLogFileLimit() const { return m_nSingleLogFileLimit; }
  int32_t LogStopOutputLimit() const { return m_nLogStopOutputLimit; }
  bool SharedSettingsLoaded() const { return m_bSharedLoaded; }
  // The category name, empty when the number is not in the table.
  std::u16string CategoryName(int32_t category) const;
  bool IsKnownCategory(int32_t category) const;

  // The upload storage host name (a deployment setting: plist.ini
  // [LogManager] "UploadHost", default below), without the phase prefix.
  static std::u16string StorageHostName();

 private:
  CLogManager();
  void Initialise();
  friend struct CLogManagerAccess;
  bool EnsureCategoryWriter();
  // "[<name>]" of a category in the table appended (nothing for another),
  // with room made for `textSize` units after it.
  void AppendCategoryTag(std::u16string& out, int32_t category, size_t textSize) const;

  bool m_bSharedLoaded = false;
  plat::KHandle m_hSharedMapping;
  int32_t m_nOutputMode = 3;
  int32_t m_nLevelValue = 2;
  // read by writers of any thread without the manager lock (lock order)
  std::atomic<uint32_t> m_dwLogExpireDays{30};
  std::atomic<uint32_t> m_dwStoreMaxLimit{838860800u};
  std::atomic<int32_t> m_nSingleLogFileLimit{20971520};
  std::atomic<int32_t> m_nLogStopOutputLimit{943718400};
  std::u16string m_strUserFolder;
  std::u16string m_strLogFolder;
  std::u16string m_strLogName;
  std::recursive_mutex m_lock;
  std::shared_ptr<CustomLogFile> m_pCategoryWriter;
  std::map<uint32_t, std::shared_ptr<LogFileItem>> m_namedWriters;
  std::map<int32_t, std::u16string> m_categories;
  // upload state
  std::u16string m_strUploadCredential;
  std::u16string m_strUploadUser;
  std::u16string m_strComputerName;
  bool m_bLastUploadResult = false;
  std::atomic<int16_t> m_nUploading{0};
};

