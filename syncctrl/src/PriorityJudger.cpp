/*
 * Tells whether a path lies in a folder whose files were opened often of late. OnFileOpen stores
 * opens in the database, spaced by the configured interval, and has old rows trimmed.
 * IsPriorityItem rebuilds the folder list from the recent rows once the interval has passed, then
 * looks up the path's folder. The list is replaced whole through an atomic shared pointer, so
 * lookups read it without m_lock, which covers inserts and rebuilds. Rows are lower-cased and
 * relative to the sync root, so a queried path must be relative too.
 */
#include "PriorityJudger.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "LogManager.h"
#include "PlistConfig.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

// The log of priority folders, throttled process-wide: the number of
// folders the last productive rebuild added, and the number recorded when
// folders were last logged.
int32_t g_lastAdded = 0;
int32_t g_lastLogged = -1;
std::mutex g_throttleLock;

int32_t ReadSetting(const char16_t* key) {
  int64_t v = ParseInt64(ReadPlistValue(u"PriorityJudger", key, u""));
  // Clamped before the cast, so a value of 5,000,000,000 becomes INT32_MAX and does not wrap.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// The root "C:\Sync" gives the marker "c:\sync\.". The list starts empty and not null, since
// IsPriorityItem dereferences it without a check.
PriorityJudger::PriorityJudger(CSyncLogInfo* db, std::u16string localRootPath)
    : m_db(db), m_rootMarker(plat::ToLower(localRootPath) + u"\\."),
      m_maxValidRecord(ReadSetting(u"MaxValidRecord")), m_threshHold(ReadSetting(u"ThreshHold")),
      m_validTimeInterval(ReadSetting(u"ValidTimeInterVal")), m_folders(std::make_shared<const FolderList>()) {}

// Drops trailing separators, then cuts at the last backslash: "\.docs\a.txt" gives "\.docs", "\a"
// gives "\", and "a" stays "a".
std::u16string PriorityJudger::FolderOf(std::u16string_view path) {
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.remove_suffix(1);
  size_t last = path.rfind(u'\\');
  if (last == std::u16string_view::npos) return std::u16string(path);
  if (last == 0) return u"\\";
  return std::u16string(path.substr(0, last));
}

void PriorityJudger::OnFileOpen(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::u16string lower = plat::ToLower(path);
  // Only files of this sync folder: its path (any letter case), then a
  // container folder ("\." begins every one).
  if (m_rootMarker.size() <= 2 || lower.size() <= m_rootMarker.size() ||
      lower.compare(0, m_rootMarker.size(), m_rootMarker) != 0)
    return;
  int64_t now = plat::UnixTimeNow();
  if (now - m_lastInsert <= m_validTimeInterval) return;
  // Stamped before the database is touched, so a failed insert uses up the interval as well.
  m_lastInsert = now;
  if (!m_db) return;
  // Stepping back two characters keeps the "\.": "c:\sync\.docs\a.txt" becomes "\.docs\a.txt".
  std::u16string relative = lower.substr(m_rootMarker.size() - 2);  // from the "\" on
  int32_t id = 0;
  if (m_db->InsertOpenFileInfo(relative, id) != 0) return;
  int32_t count = 0;
  if (m_db->GetOpenFileInfoCount(count) != 0) return;
  // Trimming waits until the rows exceed twice the maximum, so it does not run at each insert.
  // With a maximum of 100, 201 rows and newest id 201, the call gets 101.
  if (count > 2LL * m_maxValidRecord) m_db->DeleteOpenFileInfo(id - m_maxValidRecord);
}

// Called with m_lock held. The time is stamped first, so other threads stop trying to rebuild and
// use the old list meanwhile.
void PriorityJudger::Rebuild(int64_t now) {
  m_lastRebuild.store(now, std::memory_order_release);
  std::vector<std::u16string> rows;
  if (m_db && m_maxValidRecord > 0) m_db->GetRecentOpenFileInfo(m_maxValidRecord, rows);
  std::unordered_map<std::u16string, int32_t> perFolder;
  for (const std::u16string& row : rows) ++perFolder[FolderOf(row)];
  auto folders = std::make_shared<FolderList>();
  for (auto& [folder, n] : perFolder)
    if (n > m_threshHold) folders->push_back(folder);
  {
    std::lock_guard<std::mutex> throttle(g_throttleLock);
    // Compares with the count of an earlier rebuild, so growth is logged one rebuild late. If 3
    // folders are found each time, the first rebuild logs (0 > -1), the second logs (3 > 0), and
    // the third does not (3 > 3).
    if (g_lastAdded > g_lastLogged) {
      g_lastLogged = g_lastAdded;
      for (const std::u16string& f : *folders) WriteLog(LogCategorySync, LogLevelInfo, u"PriorityFolder: " + f);
    }
    if (!folders->empty()) g_lastAdded = static_cast<int32_t>(folders->size());
  }
  std::atomic_store_explicit(&m_folders, std::shared_ptr<const FolderList>(std::move(folders)),
                             std::memory_order_release);
}

bool PriorityJudger::IsPriorityItem(const std::u16string& path) {
  int64_t now = plat::UnixTimeNow();
  if (now - m_lastRebuild.load(std::memory_order_acquire) > m_validTimeInterval) {
    std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
    // Another thread rebuilding (or recording an open): the list in force answers.
    if (lock.owns_lock() && now - m_lastRebuild.load(std::memory_order_acquire) > m_validTimeInterval) Rebuild(now);
  }
  std::u16string folder = FolderOf(plat::ToLower(path));
  std::shared_ptr<const FolderList> list = std::atomic_load_explicit(&m_folders, std::memory_order_acquire);
  return std::find(list->begin(), list->end(), folder) != list->end();
}
