// CTransFileList: the files in transfer of one sync manager.
#include "TransFileList.h"

#include <algorithm>
#include <cstring>

#include "LocalFileHelpers.h"
#include "MergeBase.h"
#include "PathUtil.h"
#include "SyncFolderNames.h"
#include "VeskLogger.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

// The path from its first "\" on, with "/" for "\".
std::u16string SlashPathWithoutDrive(const std::u16string& path) {
  // For example, "C:\Sync\Docs" gives "/Sync/Docs", while a text without a backslash is kept
  // whole.
  size_t at = path.find(u'\\');
  std::u16string out = at == std::u16string::npos ? path : path.substr(at);
  std::replace(out.begin(), out.end(), u'\\', u'/');
  return out;
}

// The entry's parent folder + "\<FileNotInFold>", double "\" made single.
std::u16string MarkerPathOf(const std::u16string& path) {
  std::u16string text = GetParentPathBackslash(path) + u"\\" + kFileNotInFoldMarker;
  std::u16string out;
  for (char16_t c : text)
    if (!(c == u'\\' && !out.empty() && out.back() == u'\\')) out += c;
  return out;
}

double Seconds(uint32_t fromTick) { return static_cast<double>(plat::TickCount() - fromTick) / 1000.0; }

double KbPerSecond(int64_t bytes, uint32_t fromTick) {
  // Bytes per millisecond scaled to KB per second: 2,048,000 bytes in 2,000 ms give 2,048,000 *
  // 1000 / (2000 * 1024) = 1000.
  return static_cast<double>(bytes) * 1000.0 / (static_cast<double>(plat::TickCount() - fromTick) * 1024.0);
}

// One byte below 50 MiB (52,428,800). Remove compares with ">", so an upload of exactly 50 MiB
// already gets its own timing line.
constexpr int64_t kLargestSequentialUpload = 0x31FFFFF;

}  // namespace

void CTransFileList::Clear() {
  // m_byPath holds iterators into m_entries, so the two must be emptied together; an index entry
  // left behind would point at a destroyed element.
  m_entries.clear();
  m_byPath.clear();
  m_nCount = 0;
  m_nUploadBeginTick = m_nDownloadBeginTick = 0;
  m_nUploadCount = m_nDownloadCount = 0;
  m_nUploadedBytes = m_nDownloadedBytes = 0;
}

// The begin of a batch. The tests do not look at the direction of the entry
// being added: the first addition writes both lines, and every addition
// while no download is listed takes the download begin tick again.
void CTransFileList::BeginBatch() {
  CVeskLogger& log = CVeskLogger::GetInstance();
  if (m_entries.empty()) {
    // An empty list means that no batch is running, so totals left from the last one must not
    // enter the new rate.
    m_nUploadCount = m_nDownloadCount = 0;
    m_nUploadedBytes = m_nDownloadedBytes = 0;
    m_nUploadBeginTick = plat::TickCount();
    log.WriteUploadTrace(u"<=====================Begain to upload files");
  } else if (m_nUploadCount == 0) {
    m_nUploadBeginTick = plat::TickCount();
    log.WriteUploadTrace(u"<=====================Begain to upload files");
  }
  if (m_nDownloadCount == 0) {
    m_nDownloadBeginTick = plat::TickCount();
    log.WriteUploadTrace(u"<=====================Begain to download files");
  }
}

void CTransFileList::Append(Entry entry) {
  std::lock_guard<std::mutex> g(m_lock);
  // Has to come before the counters and the list change, because it recognises a new batch by
  // their being zero or empty.
  BeginBatch();
  if (entry.direction == 0)
    ++m_nUploadCount;
  else
    ++m_nDownloadCount;
  // Taken before the entry is moved into the list, since its path is gone from here afterwards.
  std::u16string key = plat::ToLower(entry.path);
  m_entries.push_back(std::move(entry));
  // Paths that differ only in case share one queue. The same path may be listed more than once,
  // and its entries stay in the order they were added.
  m_byPath[std::move(key)].push_back(std::prev(m_entries.end()));
  m_nCount = m_entries.size();
}

void CTransFileList::AddItem(const CMergeBase& item) {
  Entry e;
  e.path = item.GetRelativePath();
  // Any schedule other than SCHEDULE_UPLOAD is booked as a download, with the size known from the
  // server side.
  if (item.GetSchedule() == SCHEDULE_UPLOAD) {
    e.direction = 0;
    e.size = item.GetSize(CMergeBase::kSourceLocal);
  } else {
    e.direction = 1;
    e.size = item.GetSize(CMergeBase::kSourceServer);
  }
  Append(std::move(e));
}

void CTransFileList::AddPath(const std::u16string& path, int64_t size, int32_t direction) {
  Entry e;
  e.path = path;
  e.size = size;
  // The parameter runs opposite to Entry::direction: 1 from the caller is stored as 0 (upload),
  // and every other value as 1 (download).
  e.direction = direction == 1 ? 0 : 1;
  Append(std::move(e));
}

// The caller must hold m_lock, which is not taken here. Of several entries with one path the
// oldest is returned; front() is valid because Remove drops a queue as soon as it is empty.
CTransFileList::EntryList::iterator CTransFileList::Find(const std::u16string& path) {
  if (m_entries.empty()) return m_entries.end();
  auto at = m_byPath.find(plat::ToLower(path));
  return at == m_byPath.end() ? m_entries.end() : at->second.front();
}

void CTransFileList::MarkStarted(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = Find(path);
  if (it == m_entries.end()) return;
  // The tick is the base of the timing line in Remove, and the flag is what lets GetNotices report
  // the entry. An unknown path changes nothing.
  it->startTick = plat::TickCount();
  it->started = 1;
}

void CTransFileList::Remove(const std::u16string& path) {
  CVeskLogger& log = CVeskLogger::GetInstance();
  std::lock_guard<std::mutex> g(m_lock);
  auto it = Find(path);
  if (it == m_entries.end()) {
    log.FileSystemWarningF(u"Can not find data in transfile list when end(%s)", path.c_str());
  } else {
    if (it->direction != 0) {
      // No result is passed in, so the full size counts toward the batch rate however the transfer
      // ended.
      m_nDownloadedBytes += it->size;
      --m_nDownloadCount;
    } else {
      if (it->size > kLargestSequentialUpload) {
        std::u16string name = GetLastPathComponent(it->path);
        log.WriteUploadTrace(u"-->%s parallel finish,cost time %0.2f s,speed %0.2fkb/s", name.c_str(),
                             Seconds(it->startTick), KbPerSecond(it->size, it->startTick));
      }
      m_nUploadedBytes += it->size;
      --m_nUploadCount;
    }
    // The index is put right while the entry still exists, as its path supplies the key and
    // erasing it invalidates the stored iterator.
    auto at = m_byPath.find(plat::ToLower(it->path));
    at->second.pop_front();  // the first of its path, as found
    if (at->second.empty()) m_byPath.erase(at);
    m_entries.erase(it);
    m_nCount = m_entries.size();
  }
  if (m_nUploadCount == 0) {
    log.WriteUploadTrace(u"=======================>End to upload files,cost times %0.2f s,speed %0.2fkb/s",
                         Seconds(m_nUploadBeginTick), KbPerSecond(m_nUploadedBytes, m_nUploadBeginTick));
    // BeginBatch clears the totals only when the list is empty. Downloads may still be listed
    // here, so the upload total is cleared separately.
    m_nUploadedBytes = 0;
  }
  if (m_nDownloadCount == 0) {
    log.WriteUploadTrace(u"=======================>End to download files,cost times %0.2f s,speed %0.2fkb/s",
                         Seconds(m_nDownloadBeginTick), KbPerSecond(m_nDownloadedBytes, m_nDownloadBeginTick));
    m_nDownloadedBytes = 0;
  }
}

void CTransFileList::GetNotices(std::vector<stTRANS_FILE_NOTICE>& out) {
  std::lock_guard<std::mutex> g(m_lock);
  // Walks from the newest entry back and stops at four records. The vector is not cleared, so
  // records the caller already had in it count toward the four; entries not yet started do not.
  for (auto it = m_entries.rbegin(); it != m_entries.rend() && out.size() < 4; ++it) {
    if (!it->started) continue;
    stTRANS_FILE_NOTICE n;
    std::memset(&n, 0, sizeof n);
    std::u16string name = GetLastPathComponent(it->path);
    // Longer names are cut to 1023 characters; the memset above has already zeroed what follows a
    // shorter one.
    std::memcpy(n.fileName, name.data(), std::min<size_t>(name.size(), 1023) * sizeof(char16_t));
    n.size = it->size;
    out.push_back(n);
  }
}

bool CTransFileList::Contains(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  return Find(path) != m_entries.end();
}

bool CTransFileList::Contains(const CMergeBase& item) {
  std::lock_guard<std::mutex> g(m_lock);
  return !m_entries.empty() && Find(item.GetRelativePath()) != m_entries.end();
}

int32_t CTransFileList::UploadsOf(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  auto at = m_byPath.find(plat::ToLower(path));
  if (at == m_byPath.end()) return 0;
  int32_t n = 0;
  // Find would give only the oldest entry, so the whole queue is walked to count repeated uploads
  // and pass over downloads of the same path.
  for (const auto& e : at->second) n += e->direction == 0 ? 1 : 0;
  return n;
}

// True if a listed upload is the folder itself, or lies under it and under none of the paths in
// leaveOut. With folder "\Docs" and leaveOut "\Docs\Old", an upload of "\Docs\Old\a.txt" is passed
// over, while "\Docs\b.txt" gives true.
bool CTransFileList::HasUploadUnder(const std::u16string& folderText, const std::vector<std::u16string>& leaveOut) {
  const std::u16string folder = plat::ToLower(folderText);
  std::vector<std::u16string> list;
  list.reserve(leaveOut.size());
  // Keeps the order of leaveOut, because the loop below uses one index for both the lowered text
  // and the original.
  for (const auto& p : leaveOut) list.push_back(plat::ToLower(p));
  // The marker is looked for in the texts as given (it is written in mixed case).
  const bool folderMarked = HasFileNotInFoldMarker(folderText);

  std::lock_guard<std::mutex> g(m_lock);
  for (const Entry& e : m_entries) {
    if (e.direction != 0) continue;
    // Without a backslash, npos + 1 wraps to 0 and the whole path is taken as the name.
    std::u16string name = plat::ToLower(e.path.substr(e.path.find_last_of(u'\\') + 1));
    if (name == u"autorun.inf" || name == u"desktop.ini") continue;
    const std::u16string entry = plat::ToLower(e.path);
    const bool shared = IsSharedFolderPath(entry);
    // An empty folder text does not reach into shared folders; an empty leaveOut text is held to
    // the same rule below.
    if (folder.empty() && shared) continue;

    int relation = IsPathUnder(folder, entry);
    // An exact match is decided before leaveOut is looked at, so leaving out a path cannot hide
    // it.
    if (relation == kPathSame) return true;
    if (relation == kPathBaseUnder) {
      if (list.empty()) return true;
      bool covered = false;
      for (size_t i = 0; i < list.size(); ++i) {
        const std::u16string& l = list[i];
        if (l.empty() && shared) continue;
        int r = IsPathUnder(l, entry);
        if (r == kPathSame || r == kPathBaseUnder) {
          covered = true;
        } else if (r == kPathUnrelated && HasFileNotInFoldMarker(leaveOut[i])) {
          int m = IsPathUnder(SlashPathWithoutDrive(l), MarkerPathOf(entry));
          covered = m == kPathSame || m == kPathBaseUnder;
        }
        if (covered) break;
      }
      if (!covered) return true;
      // A covered entry is finished here and does not go on to the marker test after this block.
      continue;
    }
    if (folderMarked && IsPathUnder(SlashPathWithoutDrive(folder), MarkerPathOf(entry)) == kPathSame) return true;
  }
  return false;
}

std::vector<CTransFileList::Entry> CTransFileList::Entries() {
  std::lock_guard<std::mutex> g(m_lock);
  // Returns copies, so the caller can walk them without the lock while transfers come and go.
  return std::vector<Entry>(m_entries.begin(), m_entries.end());
}
