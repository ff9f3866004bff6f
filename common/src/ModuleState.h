#pragma once
// The module-wide state behind the log manager, the log writers' cost text,
// the collector client and the performance recorder: defined beside the code
// that uses it, declared here for the test library's resets
// (common_testing.h), which product binaries do not link.
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

class CLogManager;
class CVeskLogger;
class PerformanceLog;

namespace module_state {

// LogManager.cpp: the module's manager, published once it is ready.
extern std::recursive_mutex g_managerInitLock;
extern std::atomic<CLogManager*> g_manager;
extern std::atomic<bool> g_managerReady;

// LogFile.cpp: the module's last write cost in milliseconds, as its
// "WriteCostTime=" text shows it (kNoWriteCost before the first write).
inline constexpr int64_t kNoWriteCost = INT64_MIN;
extern std::atomic<int64_t> g_costMs;
}  // namespace module_state
// LogFile.cpp: closes the day's file the module keeps open for its lines
// and forgets the log folder's listing and the writers' shared state.
void CloseKeptLogFile();
// LogFile.cpp: a file of a log folder was made or removed, or the folder
// made, outside the writers: every writer of every process lists its folder
// again at its next line.
void NoteLogFolderChange();
namespace module_state {

// VeskLogger.cpp: the client (made at first use, lives to process exit) and
// the module name and program version read at its initialisation (empty:
// the running module's own).
std::recursive_mutex& VeskInitMutex();
extern CVeskLogger* g_vesk;
extern std::mutex g_veskNameLock;
extern std::u16string g_veskModuleName;
extern std::u16string g_veskVersion;

// PerformanceLog.cpp: the process's recorder.
extern std::mutex g_perfLock;
extern PerformanceLog* g_perf;

}  // namespace module_state
