#pragma once
// Serves first the folders the user works in. Each open of a file inside
// the sync folder is recorded (at most one per interval) in the sync
// database's table of recently opened files; the job queue asks for every
// job it takes whether the job's folder holds more recent opens than the
// threshold.
//
// Settings: plist.ini [PriorityJudger] MaxValidRecord, ThreshHold,
// ValidTimeInterVal (seconds); a missing or non-numeric value is 0. Read
// once, when the judger is made.
//
// Threads: OnFileOpen runs on the provider's callback threads and
// IsPriorityItem on every thread that queues jobs. The priority folders are
// an immutable list published as a whole; a rebuild makes a new one under
// the judger's mutex (a caller that finds a rebuild under way tests the
// list in force), so readers never see a list being built.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "JobQueue.h"  // IPriorityJudger

class CSyncLogInfo;

class PriorityJudger : public IPriorityJudger {
 public:
  // The manager's database facade (not owned) and its sync folder's local
  // path (no trailing separator).
  PriorityJudger(CSyncLogInfo* db, std::u16string localRootPath);

  // The full path of a file whose open completed. Paths outside the sync
  // folder are ignored.
  void OnFileOpen(const std::u16string& path);
  bool IsPriorityItem(const std::u16string& path) override;

  int32_t MaxValidRecord() const { return m_maxValidRecord; }
  int32_t ThreshHold() const { return m_threshHold; }
  int32_t ValidTimeInterVal() const { return m_validTimeInterval; }

  // The folder of a path: trailing separators dropped (the first unit
  // kept), cut before the last "\", "\" when nothing is left; a text
  // without "\" stays as it is.
  static std::u16string FolderOf(std::u16string_view path);

 private:
  using FolderList = std::vector<std::u16string>;
  void Rebuild(int64_t now);

  CSyncLogInfo* m_db;
  std::u16string m_rootMarker;  // the sync folder's path lower-cased, followed by "\."
  std::mutex m_lock;
  int32_t m_maxValidRecord = 0;
  int32_t m_threshHold = 0;
  int32_t m_validTimeInterval = 0;
  std::shared_ptr<const FolderList> m_folders;  // read and replaced with the atomic free functions
  int64_t m_lastInsert = 0;                     // under m_lock
  std::atomic<int64_t> m_lastRebuild{0};
};
