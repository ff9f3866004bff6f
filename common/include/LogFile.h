#pragma once
// The log file writers: one line, or one finished flow block, into the shared
// daily UTF-16 log files of the log folder, each write whole under the global
// file mutex "Global\Drive_log_file_mutex".
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/time.h"

// One file of the log folder as a listing saw it.
struct LogFolderEntry {
  std::u16string name;
  uint64_t created = 0;  // UTC file time
  uint32_t size = 0;     // low 32 bits, as the purge counts them
  bool isLog = false;    // "*.log": a purge candidate
  bool held = false;     // the file this process keeps open for its lines: its purge counts it, never deletes it
};

class LogFileItem {
 public:
  LogFileItem(int32_t outputMode, int32_t levelValue, const std::u16string& folder,
              const std::u16string& name, int32_t singleLogFileLimit, int32_t logStopOutputLimit);
  virtual ~LogFileItem();
  LogFileItem(const LogFileItem&) = delete;
  LogFileItem& operator=(const LogFileItem&) = delete;

  virtual void WriteLine(const std::u16string& source, int32_t level, const std::u16string& text,
                         int32_t outputFlags);
  virtual bool AppendFlow(const std::u16string& flowId, const std::u16string& text, int32_t level);
  virtual bool BeginFlow(const std::u16string& flowId);
  virtual void DiscardFlow(const std::u16string& flowId);
  virtual void EndFlow(const std::u16string& flowId, const std::u16string& closingText, int32_t level,
                       int32_t outputFlags);

  void SetFolder(const std::u16string& folder);
  std::u16string GetFolder();
  const std::u16string& GetName() const { return m_strName; }

  void FormatAndWrite(const std::u16string& source, int32_t level, const std::u16string& text,
                      int32_t outputFlags);
  // The same with the text in two pieces (a flow's block and its closing
  // line), put one after the other into the line.
  void FormatAndWrite(const std::u16string& source, int32_t level, std::u16string_view text,
                      std::u16string_view tail, int32_t outputFlags);
  static std::u16string FormatLineHeader(const std::u16string& source, int32_t level);
  static std::u16string FormatLineHeader(const std::u16string& source, int32_t level, const plat::SystemTime& now);
  // The same header appended to `out`.
  static void AppendLineHeader(std::u16string& out, std::u16string_view source, int32_t level,
                               const plat::SystemTime& now);
  static std::u16string GetLevelTag(int32_t level);

  // File steps, run by AppendToFile under the global file mutex. The day's
  // file is kept open by the module between lines (one for all its writers):
  // the two openers give it (null: no file), valid until the mutex is let go.
  void AppendToFile(const std::u16string& line);
  // The same with the local time the line was made at (its day picks the file).
  void AppendToFile(const std::u16string& line, const plat::SystemTime& now);
  plat::File* OpenCurrentFile();
  plat::File* OpenCurrentFile(const plat::SystemTime& now, const std::u16string& today);
  plat::File* OpenNewFile();
  bool NeedsNewFile(plat::File& file, uint64_t byteCount);
  // The same test from a creation time (UTC file time, 0: unknown) and a size.
  bool NeedsNewFileFor(uint64_t created, int64_t size, uint64_t byteCount);
  // ... and from the file's local creation date (null: unknown) and `now`.
  bool NeedsNewFileOn(const plat::SystemTime* fileDay, const plat::SystemTime& now, int64_t size,
                      uint64_t byteCount) const;
  int32_t TodayFileCount() const { return m_nTodayFileCount; }

 protected:
  plat::KHandle m_hFileMutex;  // the global file mutex, opened on the first write
  int32_t m_nOutputMode;
  int32_t m_nLevelValue;
  int32_t m_nTodayFileCount = 0;
  int32_t m_nSingleLogFileLimit;
  int32_t m_nLogStopOutputLimit;
  bool m_bStopReported = false;
  std::recursive_mutex m_lock;
  std::u16string m_strFolder;
  std::u16string m_strName;
};

// The category writer: lines and flows (blocks written with an empty source).
class CustomLogFile : public LogFileItem {
 public:
  using LogFileItem::LogFileItem;
  ~CustomLogFile() override;
  bool AppendFlow(const std::u16string& flowId, const std::u16string& text, int32_t level) override;
  bool BeginFlow(const std::u16string& flowId) override;
  void DiscardFlow(const std::u16string& flowId) override;
  void EndFlow(const std::u16string& flowId, const std::u16string& closingText, int32_t level,
               int32_t outputFlags) override;

 protected:
  virtual bool FlowSourceIsId() const { return false; }
  // Flow ids are looked up, never listed in order: compared by length,
  // then as bytes.
  struct FlowIdLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
      if (a.size() != b.size()) return a.size() < b.size();
      return std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) < 0;
    }
  };
  std::map<std::u16string, std::u16string, FlowIdLess> m_flows;
};

// A flow-only writer (named flows): lines are ignored, blocks carry the flow
// id as their source.
class FlowLogFileItem : public CustomLogFile {
 public:
  using CustomLogFile::CustomLogFile;
  void WriteLine(const std::u16string&, int32_t, const std::u16string&, int32_t) override {}

 protected:
  bool FlowSourceIsId() const override { return true; }
};

// The module's "WriteCostTime=" text (empty before the module's first write).
std::u16string GetLastWriteCostText();
