#pragma once
// Timed scopes per thread, appended as tab-separated lines to
// <module folder>\PerformLog<pid>.log when plist.ini [AppModuleInfo]
// "PerformanceLog" is "on" (any letter case). Costs a pointer test when off.
#include <cstdarg>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class PerformanceLog {
 public:
  struct Entry {
    uint64_t begin = 0;  // local FILETIME values
    uint64_t end = 0;    // 0: still open
  };

  explicit PerformanceLog(int mode);
  ~PerformanceLog();

  // The module's instance (null until CreateInstance).
  static PerformanceLog* Instance();
  static PerformanceLog* CreateInstance(int mode);
  // Ends the instance's flush thread and frees it; the next CreateInstance
  // makes a new one.
  static void DestroyInstance();

  static std::u16string BeginScope(const char16_t* format, ...);
  static void EndScope(std::u16string text);
  void BeginEntry(const char16_t* format, ...);
  void EndEntry(const char16_t* format, ...);
  void WriteLogFile();  // caller holds the mutex

  bool IsOn() const { return m_bOn; }
  std::u16string TraceFilePath() const;
  // Most closed entries held while the file cannot be written; older ones go.
  static constexpr size_t kMaxHeldEntries = 100000;

 private:
  void BeginLiteral(const std::u16string& text);
  void EndLiteral(const std::u16string& text);
  std::unordered_map<uint32_t, std::unordered_map<std::u16string, std::list<Entry>>> m_entries;
  std::thread m_writer;
  bool m_bRunning = false;
  int m_nMode = 0;
  uint32_t m_dwProcessId = 0;
  std::u16string m_strFolder;
  void* m_hMutex = nullptr;
  bool m_bOn = false;
  size_t m_nClosedHeld = 0;
};

// Scope guard over BeginScope/EndScope.
class PerformanceScope {
 public:
  explicit PerformanceScope(const char16_t* text) : m_text(PerformanceLog::BeginScope(u"%s", text)) {}
  // Takes over a scope BeginScope opened (its formatted text).
  struct Opened {
    std::u16string text;
  };
  explicit PerformanceScope(Opened opened) : m_text(std::move(opened.text)) {}
  ~PerformanceScope() { PerformanceLog::EndScope(std::move(m_text)); }

 private:
  std::u16string m_text;
};
