/*
 * Holds the jobs of the sync engine in one double-ended list guarded by m_lock, with the priority
 * jobs at the front and m_priorityCount marking where they end. Push asks the judger whether a
 * path deserves priority, and grants it only when no queued job concerns the same path, a folder
 * above it or an item below it. That test reads two counted hash tables, m_paths and m_folders,
 * which follow each insertion and removal while a judger is set. The query methods walk the list
 * itself and answer whether a local or pushed change is still waiting.
 */
#include "JobQueue.h"

#include <new>

#include "DebugTrace.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SyncFolderNames.h"
#include "plat/wcase.h"

namespace {

const std::u16string kMarkerWithSeparator = std::u16string(u"\\") + kFileNotInFoldMarker;

// "X\<FileNotInFold>" -> X.
bool MarkedFolder(std::u16string_view path, std::u16string_view* folder) {
  if (!HasFileNotInFoldMarker(path)) return false;
  *folder = path.substr(0, path.rfind(kMarkerWithSeparator));
  return true;
}

// The query methods count a job as a local change only when server is 0; jobs with another value
// there are passed over.
bool IsLocalAddOrModify(const JOB& job) {
  return job.server == 0 && (job.kind == kChangeAdded || job.kind == kChangeModified);
}

bool IsSharedRootJob(const JOB& job) { return IsSharedFolderPath(plat::ToLower(job.path)); }

// Tells whether a job is covered by an entry of the list: it is the entry's path or lies below it,
// or the entry is a marked folder and the job is a file directly in that folder.
bool IsExcluded(const JOB& job, const std::vector<std::u16string>& excluded) {
  for (const auto& e : excluded) {
    // An empty entry covers each job outside the shared folders, so shared ones must be named by
    // an entry of their own.
    if (e.empty()) {
      if (!IsSharedRootJob(job)) return true;
      continue;
    }
    int relation = IsPathUnder(job.path, e);
    if (relation == kPathSame || relation == kPathUnderBase) return true;
    std::u16string_view folder;
    // For "X\<marker>", the file job "X\a.txt" is covered, while "X\sub\a.txt" and folder jobs are
    // not.
    if (!job.folder && MarkedFolder(e, &folder) && IsPathUnder(GetPathParent(job.path), folder) == kPathSame)
      return true;
  }
  return false;
}

// Returns null when memory runs out, either for the JOB or for its strings; Push and PushFront
// then return 0 and leave the queue untouched.
std::unique_ptr<JOB> CopyJob(const JOB& job) {
  std::unique_ptr<JOB> copy(new (std::nothrow) JOB);
  if (!copy) {
    DebugTrace(u"[CJobQueue] Failed to allocate memory for JOB");
    return nullptr;
  }
  try {
    *copy = job;
  } catch (const std::bad_alloc&) {
    DebugTrace(u"[CJobQueue] Failed to allocate memory for JOB");
    return nullptr;
  }
  DebugTrace(u"file: [len: %d,%d][%s]\n", static_cast<int>(copy->path.size()), copy->kind, copy->path.c_str());
  return copy;
}

}  // namespace

CJobQueue::CJobQueue() = default;

CJobQueue::~CJobQueue() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_jobs.clear();
  m_paths.Clear();
  m_folders.Clear();
  m_count.store(0);
  m_priorityCount = 0;
}

// The tables are kept only while a judger is set, so they are rebuilt here from the jobs already
// queued; with a null judger they stay empty.
void CJobQueue::SetPriorityJudger(std::shared_ptr<IPriorityJudger> judger) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_judger = std::move(judger);
  m_paths.Clear();
  m_folders.Clear();
  for (const auto& job : m_jobs) AddPathLocked(job->path);
}

int CJobQueue::Push(const JOB& job) {
  std::unique_ptr<JOB> copy = CopyJob(job);
  if (!copy) return 0;
  // A priority set by the caller is dropped here, whereas PushFront goes by it.
  copy->priority = 0;
  std::shared_ptr<IPriorityJudger> judger;
  {
    // The shared pointer is copied, so the judger outlives the unlocked call even if
    // SetPriorityJudger replaces it meanwhile.
    std::lock_guard<std::mutex> guard(m_lock);
    judger = m_judger;
  }
  // The judger reads the database: asked before the queue is locked.
  bool priority = judger && judger->IsPriorityItem(copy->path);
  DebugTrace(u"Enter CS");
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A job related to a queued one must go to the back, or it would overtake an earlier change of
    // the same item or folder. The test has to run before AddPathLocked, since the path would
    // otherwise match itself.
    if (priority && !HasRelatedJobLocked(copy->path)) {
      copy->priority = 1;
      // Inserted behind the earlier priority jobs, so these keep their order of arrival: with two
      // of them queued, the new one gets index 2.
      m_jobs.insert(m_jobs.begin() + static_cast<std::ptrdiff_t>(m_priorityCount), std::move(copy));
      ++m_priorityCount;
    } else {
      m_jobs.push_back(std::move(copy));
    }
    // Uses job.path because copy has been moved from by now.
    AddPathLocked(job.path);
    m_count.fetch_add(1);
  }
  DebugTrace(u"Leave CS");
  return 1;
}

int CJobQueue::PushFront(const JOB& job) {
  std::unique_ptr<JOB> copy = CopyJob(job);
  if (!copy) return 0;
  DebugTrace(u"Enter CS");
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (copy->priority) {
      m_jobs.push_front(std::move(copy));
      ++m_priorityCount;
    } else {
      // A job without priority goes ahead of the ordinary jobs but still behind the priority ones,
      // which keeps the front section unbroken.
      m_jobs.insert(m_jobs.begin() + static_cast<std::ptrdiff_t>(m_priorityCount), std::move(copy));
    }
    AddPathLocked(job.path);
    m_count.fetch_add(1);
  }
  DebugTrace(u"Leave CS");
  return 1;
}

bool CJobQueue::Pop(JOB& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_jobs.empty()) return false;
  if (m_count.load() <= 0) {
    DebugTrace(u"Abnormal Situation: QueueCnt = %d,  QueueSize = %d", m_count.load(), static_cast<int>(m_jobs.size()));
    return false;
  }
  std::unique_ptr<JOB> front = std::move(m_jobs.front());
  m_jobs.pop_front();
  // Priority jobs fill the front of the list, so while the count is above zero the job just taken
  // was one of them.
  if (m_priorityCount > 0) --m_priorityCount;
  RemovePathLocked(front->path);
  m_count.fetch_sub(1);
  DebugTrace(u"poped file: <action code: %d> <%s>", front->kind, front->path.c_str());
  out = std::move(*front);
  return true;
}

bool CJobQueue::HasQueuedAdd(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& job : m_jobs)
    if (IsLocalAddOrModify(*job) && plat::EqualsNoCase(job->path, path)) return true;
  return false;
}

bool CJobQueue::HasQueuedLocalDelete(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& job : m_jobs)
    if (job->server == 0 && job->kind == kChangeDeleted && plat::EqualsNoCase(job->path, path)) return true;
  return false;
}

bool CJobQueue::HasQueuedPushNotice(std::u16string_view folder) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& job : m_jobs)
    if (job->server == 1 && job->kind == kChangePushNotice && plat::EqualsNoCase(job->path, folder)) return true;
  return false;
}

// Tells whether a local add or modify is queued at the path, below it outside the excluded
// entries, or, for a marked query, as a file directly in the marked folder.
bool CJobQueue::HasPendingLocalChange(std::u16string_view path, const std::vector<std::u16string>& excluded) {
  std::u16string_view markedQuery;
  bool queryMarked = MarkedFolder(path, &markedQuery);
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& p : m_jobs) {
    const JOB& job = *p;
    std::u16string name = GetLastPathComponent(job.path);
    if (plat::EqualsNoCase(name, u"autorun.inf") || plat::EqualsNoCase(name, u"desktop.ini")) continue;
    if (path.empty() && IsSharedRootJob(job)) continue;
    if (!IsLocalAddOrModify(job)) continue;
    int relation = IsPathUnder(path, job.path);
    if (relation == kPathSame) return true;
    // The job lies below the queried path; the exclusions are asked only here, so a job for
    // exactly the queried path counts regardless of them.
    if (relation == kPathBaseUnder) {
      if (!IsExcluded(job, excluded)) return true;
      continue;
    }
    if (queryMarked && !job.folder && IsPathUnder(GetPathParent(job.path), markedQuery) == kPathSame) return true;
  }
  return false;
}

size_t CJobQueue::GetSize() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_jobs.size();
}

namespace {

// FNV-1a over the lower-cased units of the path (a unit a step). `part` gets the hash of
// the text before each backslash or slash; the result is the whole path's.
template <class F>
uint64_t FoldedHashes(std::u16string_view path, F part) {
  uint64_t h = 14695981039346656037ull;
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') part(h);
    h = (h ^ plat::ToLowerUnit(c)) * 1099511628211ull;
  }
  return h;
}

}  // namespace

// For "A\b\c" the whole path goes into m_paths, and "A" and "A\b" into m_folders. RemovePathLocked
// must be given the same text, or the counts no longer match.
void CJobQueue::AddPathLocked(const std::u16string& path) {
  if (!m_judger) return;
  m_paths.Add(FoldedHashes(path, [this](uint64_t part) { m_folders.Add(part); }));
}

void CJobQueue::RemovePathLocked(const std::u16string& path) {
  if (!m_judger) return;
  m_paths.Remove(FoldedHashes(path, [this](uint64_t part) { m_folders.Remove(part); }));
}

// A queued job of the same path, of a folder holding it, or of an item
// inside it: equal to it over the shorter length (case ignored), the longer
// one going on with a backslash or a slash.
bool CJobQueue::HasRelatedJobLocked(const std::u16string& path) const {
  bool folderQueued = false;
  // With "A\b" queued, asking for "A\b\c" finds the part "A\b" in m_paths; with "A\b\c" queued,
  // asking for "A\b" finds it in m_folders. Two paths with equal hashes would merely look related
  // and cost the job its priority.
  uint64_t whole = FoldedHashes(path, [&](uint64_t part) { folderQueued = folderQueued || m_paths.Contains(part); });
  return folderQueued || m_paths.Contains(whole) || m_folders.Contains(whole);
}

// ---- HashCounts ----------------------------------------------------------------------------

size_t CJobQueue::HashCounts::Home(uint64_t key) const {
  // The mask works only for a size that is a power of two, which Grow keeps by starting at 16 and
  // doubling.
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (m_slots.size() - 1);
}

// Gives the slot of the key, or the empty slot where it belongs. The table must not be empty, and
// needs a free slot for the probe to end.
size_t CJobQueue::HashCounts::Find(uint64_t key) const {
  size_t mask = m_slots.size() - 1;
  size_t i = Home(key);
  while (m_slots[i].key != 0 && m_slots[i].key != key) i = (i + 1) & mask;
  return i;
}

void CJobQueue::HashCounts::Grow() {
  std::vector<Slot> old = std::move(m_slots);
  m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot{0, 0});
  for (const Slot& s : old)
    if (s.key != 0) m_slots[Find(s.key)] = s;
}

void CJobQueue::HashCounts::Add(uint64_t key) {
  // Key 0 marks an empty slot, so a hash of 0 is stored as 1; Remove and Contains map it likewise.
  if (key == 0) key = 1;
  // Keeps the table at most three quarters full: 16 slots take 12 keys, and the 13th gives 52 > 48
  // and doubles them.
  if ((m_used + 1) * 4 > m_slots.size() * 3) Grow();
  Slot& s = m_slots[Find(key)];
  if (s.key == 0) {
    s = Slot{key, 0};
    ++m_used;
  }
  ++s.count;
}

void CJobQueue::HashCounts::Remove(uint64_t key) {
  if (key == 0) key = 1;
  if (m_slots.empty()) return;
  size_t hole = Find(key);
  if (m_slots[hole].key == 0 || --m_slots[hole].count > 0) return;
  // Backward-shift deletion: later entries of the run move into the hole
  // unless their home lies in the cyclic range (hole, j].
  size_t mask = m_slots.size() - 1;
  for (size_t j = (hole + 1) & mask; m_slots[j].key != 0; j = (j + 1) & mask) {
    size_t home = Home(m_slots[j].key);
    // Example with 16 slots, hole 14 and j 1: an entry with home 15 stays, while one with home 14
    // moves, since a probe starting at 14 would stop at the hole.
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      m_slots[hole] = m_slots[j];
      hole = j;
    }
  }
  m_slots[hole] = Slot{0, 0};
  --m_used;
}

bool CJobQueue::HashCounts::Contains(uint64_t key) const {
  if (key == 0) key = 1;
  return !m_slots.empty() && m_slots[Find(key)].key == key;
}

void CJobQueue::HashCounts::Clear() {
  m_slots.clear();
  m_used = 0;
}
