/*
 * Gathers paths deleted locally, asks the user about them once the deletions have paused, and
 * queues the jobs that carry the deletion out or revert it. AddPaths puts each path into the
 * collecting action of its sync manager and starts a worker thread if none is running. The worker
 * takes a ready action off the list, runs its Execute without the manager's lock, and puts it back
 * if the question could not be put. The manager's m_lock guards the list, the mode and the worker
 * handle, while each action's m_pathLock guards its heaps; where both are held, m_lock is taken
 * first.
 */
#include "LocalDeleteManager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <typeinfo>

#include "LogManager.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/text.h"
#include "plat/thread.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

// Measured from the latest path added, so a long run of deletions leads to one question rather
// than many.
constexpr int64_t kQuietPeriodMs = 1000;
constexpr auto kPassInterval = std::chrono::milliseconds(500);
constexpr int64_t kNotPutLogIntervalMs = 60000;  // a question that cannot be put is logged once a minute

using MinHeap = std::greater<std::u16string>;

// The conversions of a printf-style text, in order ('s', 'd' ...).
std::u16string ConversionsOf(const std::u16string& format) {
  // "%s and %d" gives "sd", and "%5ld" gives "d".
  std::u16string types;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    // The increment steps onto the character after the percent sign; "%%" is a literal sign and
    // adds nothing, nor does a lone sign at the end.
    if (++i < format.size() && format[i] == u'%') continue;
    while (i < format.size() && std::u16string_view(u"-+ #0123456789.").find(format[i]) != std::u16string_view::npos) ++i;
    while (i < format.size() && (format[i] == u'l' || format[i] == u'h')) ++i;
    if (i < format.size()) types += format[i];
  }
  return types;
}

// The localized text of `key` formatted with a name and/or a count, in the
// order `types` gives ("s" the name, "d" the count). A text whose
// conversions are not those is shown as it stands.
std::u16string LocalizedMessage(const char* key, const std::u16string& types, const std::u16string& name, int count) {
  std::u16string format;
  LoadLocalizedString(format, key);
  // Arguments are passed only to a text whose conversions match them in kind and order, as a
  // printf-style call would otherwise read a string as a number or the reverse.
  if (ConversionsOf(format) != types) return format;
  if (types.empty()) return plat::WFormat(format.c_str());
  if (types == u"s") return plat::WFormat(format.c_str(), name.c_str());
  if (types == u"sd") return plat::WFormat(format.c_str(), name.c_str(), count);
  return plat::WFormat(format.c_str(), count, name.c_str());  // "ds"
}

}  // namespace

// ---- CLocalDeleteAction ----------------------------------------------------------------

CLocalDeleteAction::CLocalDeleteAction(ILocalDeleteSyncMgr* syncMgr) : m_pSyncMgr(syncMgr) {}

CLocalDeleteAction::~CLocalDeleteAction() = default;

void CLocalDeleteAction::AddPath(const std::u16string& path, int uncounted) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> guard(m_pathLock);
  m_pending.push_back(path);
  // The smallest path is kept at the front. A folder's path is a prefix of those below it and so
  // sorts before them, which makes PopPath give the folder first.
  std::push_heap(m_pending.begin(), m_pending.end(), MinHeap());
  // Zero stands for no path added yet, so a clock reading of 0 is stored as 1.
  m_llLastAddTime = std::max<int64_t>(1, plat::ProcessClockMs());
  // An uncounted path is handled like the others but stays out of m_counted; Execute notices the
  // difference in size and asks even below the threshold.
  if (!uncounted) {
    m_counted.push_back(path);
    std::push_heap(m_counted.begin(), m_counted.end(), MinHeap());
  }
}

bool CLocalDeleteAction::IsReady() {
  int64_t last;
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    last = m_llLastAddTime;
  }
  // The division drops the remainder: 999 ms after the last path gives 0 and is too early, 1000 ms
  // gives 1.
  if (last == 0 || (plat::ProcessClockMs() - last) / kQuietPeriodMs < 1) return false;
  return !m_pSyncMgr || m_pSyncMgr->IsMonitoring();
}

bool CLocalDeleteAction::HoldsPath(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  for (const auto& p : m_pending)
    if (plat::EqualsNoCase(p, path)) return true;
  return false;
}

// Replaces the leading oldText, compared with case, in the pending paths. m_counted keeps the old
// names, as only its size is read.
void CLocalDeleteAction::RenamePaths(std::u16string_view oldText, std::u16string_view newText) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  bool changed = false;
  for (auto& p : m_pending) {
    if (p.size() < oldText.size() || std::u16string_view(p).substr(0, oldText.size()) != oldText) continue;
    // The match must end at a separator or at the end of the path: renaming "a\b" changes "a\b"
    // and "a\b\c" but not "a\bc".
    if (p.size() > oldText.size() && p[oldText.size()] != u'\\' && p[oldText.size()] != u'/') continue;
    p = std::u16string(newText) + p.substr(oldText.size());
    changed = true;
  }
  // New names can sort differently, so the heap is rebuilt before the next pop relies on it.
  if (changed) std::make_heap(m_pending.begin(), m_pending.end(), MinHeap());
}

void CLocalDeleteAction::TakePathsOf(CLocalDeleteAction& other) {
  // scoped_lock takes both mutexes without risk of deadlock, whichever action is given as the
  // other.
  std::scoped_lock guard(m_pathLock, other.m_pathLock);
  for (auto& p : other.m_pending) {
    m_pending.push_back(std::move(p));
    std::push_heap(m_pending.begin(), m_pending.end(), MinHeap());
  }
  for (auto& p : other.m_counted) {
    m_counted.push_back(std::move(p));
    std::push_heap(m_counted.begin(), m_counted.end(), MinHeap());
  }
  other.m_pending.clear();
  other.m_counted.clear();
  // The later time wins, so paths that have just arrived get their full quiet period before the
  // question is put again.
  m_llLastAddTime = std::max(m_llLastAddTime, other.m_llLastAddTime);
}

size_t CLocalDeleteAction::CountTopLevelItems() {
  std::vector<std::u16string> sorted;
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    sorted = m_pending;
  }
  std::sort(sorted.begin(), sorted.end());
  size_t count = 0;
  std::u16string last;  // lower-cased, with "\"
  for (const auto& p : sorted) {
    // The added backslash keeps a sibling from passing for a child: "docs2\" does not begin with
    // "docs\", while "docs\a.txt\" does. For "docs", "docs\a.txt" and "music" the count is 2.
    std::u16string lower = plat::ToLower(p) + u"\\";
    if (last.empty() || lower.compare(0, last.size(), last) != 0) {
      ++count;
      last = std::move(lower);
    }
  }
  return count;
}

std::u16string CLocalDeleteAction::FirstItemName() {
  std::lock_guard<std::mutex> guard(m_pathLock);
  if (m_pending.empty()) return {};
  const std::u16string& smallest = m_pending.front();
  size_t cut = smallest.find_last_of(u"\\/");
  return cut == std::u16string::npos ? smallest : smallest.substr(cut + 1);
}

bool CLocalDeleteAction::PopPath(std::u16string* path) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  if (m_pending.empty()) return false;
  std::pop_heap(m_pending.begin(), m_pending.end(), MinHeap());
  *path = std::move(m_pending.back());
  m_pending.pop_back();
  return true;
}

size_t CLocalDeleteAction::PendingCount() {
  std::lock_guard<std::mutex> guard(m_pathLock);
  return m_pending.size();
}

size_t CLocalDeleteAction::CountedCount() {
  std::lock_guard<std::mutex> guard(m_pathLock);
  return m_counted.size();
}

// Empties the heap into the sync manager, folders before their contents. m_pathLock is held for
// each pop but not during PushJob; m_pSyncMgr must not be null, which both Execute methods check
// first.
void CLocalDeleteAction::PushJobs(int32_t kind) {
  std::u16string path;
  while (PopPath(&path)) {
    JOB job;
    job.path = path;
    job.kind = kind;
    m_pSyncMgr->PushJob(job);
  }
}

// Returns false only when the question could not be put; the paths are then still pending and
// RunWorker keeps the action. True means the action is finished and can be deleted.
bool CLocalDeleteAction::Execute() {
  m_nRunning = 1;
  size_t items = CountTopLevelItems();
  std::u16string name = FirstItemName();
  std::u16string text;
  // With several items the text names the first and gives the number of others: three items pass a
  // count of 2.
  if (items < 2)
    text = LocalizedMessage("hybrid_delete_checkpopup_single", u"s", name, 0);
  else if (m_nLogout)
    text = LocalizedMessage("alert_logout_delete", u"", name, 0);
  else
    text = LocalizedMessage("hybrid_delete_checkpopup", u"sd", name, static_cast<int>(items - 1));
  if (!m_pSyncMgr) return true;
  // At logout the user's setting to hide the warning is not consulted.
  bool considered = m_nLogout != 0 || GetNotShowDeleteWarning() == 0;
  size_t counted = CountedCount();
  // With a threshold of 10, three counted paths alone raise no question, but three counted and one
  // uncounted do, since 3 < 4.
  bool shown = considered && (counted >= GetLogoutDeleteCount() || counted < PendingCount());
  // A question left out counts as the default answer, so the deletions go ahead.
  int answer = shown ? m_pSyncMgr->AskDeleteConfirmation(text, m_nLogout) : ILocalDeleteSyncMgr::kAnswerDefault;
  if (answer == ILocalDeleteSyncMgr::kAnswerNotPut) {
    // Nothing goes to the server unasked: the question is put again at every
    // pass, and said in the log once a minute.
    int64_t now = plat::ProcessClockMs();
    if (m_llNotPutLogged == 0 || now - m_llNotPutLogged >= kNotPutLogIntervalMs) {
      m_llNotPutLogged = std::max<int64_t>(1, now);
      WriteLog(LogCategoryGeneral, LogLevelInfo, u"del alert, not shown, asked again later");
    }
    return false;
  }
  if (answer == ILocalDeleteSyncMgr::kAnswerConfirm)
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"del alert, click ok button");
  else if (answer == ILocalDeleteSyncMgr::kAnswerRevert)
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"del alert, click revert button");
  else
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"del alert, default");
  // Only the revert answer brings the items back; both confirm and default queue deletions.
  PushJobs(answer == ILocalDeleteSyncMgr::kAnswerRevert ? kChangeRevert : kChangeDeleted);
  return true;
}

// ---- LocalDeleteActionForOneDriveSetup ------------------------------------------------------

LocalDeleteActionForOneDriveSetup::~LocalDeleteActionForOneDriveSetup() = default;

// Besides collecting the path, drops its sync log entry at once, before any question is put.
void LocalDeleteActionForOneDriveSetup::AddPath(const std::u16string& path, int uncounted) {
  if (path.empty()) return;
  CLocalDeleteAction::AddPath(path, uncounted);
  if (m_pSyncMgr) m_pSyncMgr->DelSyncLogByPath(path);
}

bool LocalDeleteActionForOneDriveSetup::Execute() {
  m_nRunning = 1;
  size_t items = CountTopLevelItems();
  std::u16string name = FirstItemName();
  std::u16string text;
  if (items < 2) {
    text = LocalizedMessage("hybrid_delete_checkpopup_singleByonedrivesteup", u"s", name, 0);
  } else {
    // The English text gives the count before the name, other languages the name first; the type
    // string has to follow, or LocalizedMessage would return the text unformatted.
    bool english = GetUiLanguageCode().find(u"en_") != std::u16string::npos;
    text = LocalizedMessage("hybrid_delete_checkpopupByonedrivesteup", english ? u"ds" : u"sd", name,
                            static_cast<int>(items - 1));
  }
  if (!m_pSyncMgr) return true;
  // The result plays no part: whatever the user does, the paths are queued for the setup kind of
  // revert, and the action is never kept for another pass.
  m_pSyncMgr->AskOneDriveSetupDeleteConfirmation(text);
  PushJobs(kChangeRevertOneDriveSetup);
  return true;
}

// ---- CLocalDeleteManager --------------------------------------------------------------------

CLocalDeleteManager& CLocalDeleteManager::Instance() {
  // Held by pointer and never deleted, so no static destructor runs at exit while the worker may
  // still be using the object.
  static CLocalDeleteManager* manager = new CLocalDeleteManager;  // lives to process exit
  return *manager;
}

CLocalDeleteManager::CLocalDeleteManager() = default;

CLocalDeleteManager::~CLocalDeleteManager() {
  plat::KHandle worker;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_bQuit = true;
    for (auto* action : m_actions) delete action;
    m_actions.clear();
    // The worker closes m_hWorker itself on its way out, so the wait needs a handle of its own.
    if (m_hWorker) worker = plat::DuplicateKHandle(m_hWorker);
  }
  m_wake.notify_all();
  if (worker) {
    // Must come after m_lock is released, because the worker needs that lock to see m_bQuit and
    // leave.
    plat::WaitForObject(worker, plat::kInfinite);
    plat::CloseKHandle(worker);
  }
}

void CLocalDeleteManager::AddPaths(const std::u16string& path, ILocalDeleteSyncMgr* syncMgr, int uncounted,
                                   int logout) {
  if (path.empty() || !syncMgr) return;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Kept once for the manager, not per action: the value of the latest call applies to whichever
  // action the worker takes next.
  m_nLogout = logout;
  // A path joins the collecting action of its own sync manager only: the
  // question and the jobs of one root never carry another root's paths.
  CLocalDeleteAction* target = nullptr;
  for (auto* action : m_actions) {
    if (!action->m_nRunning && action->SyncMgr() == syncMgr) {
      target = action;
      break;
    }
  }
  if (target) {
    target->AddPath(path, uncounted);
  } else {
    if (m_bOneDriveSetupMode) {
      // Counts the setup actions created, not their paths; SetOneDriveSetupMode counts them down
      // again.
      ++m_nOneDriveSetupCount;
      syncMgr->ResetUpdateBaseTime();
      target = new LocalDeleteActionForOneDriveSetup(syncMgr);
    } else {
      target = new CLocalDeleteAction(syncMgr);
    }
    target->AddPath(path, uncounted);
    m_actions.push_back(target);
  }
  // A null handle means no worker will look at the list again, since RunWorker clears it under
  // this same lock. The new thread cannot pass its first lock until the handle has been stored.
  if (!m_actions.empty() && !m_hWorker && !m_bQuit)
    m_hWorker = plat::StartThread([this] { return WorkerProc(this); }, nullptr, "LocalDelete");
}

// Looks only at actions in the list; IsPathHeld also covers the one being executed.
bool CLocalDeleteManager::IsPathPending(std::u16string_view path) {
  if (path.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto* action : m_actions)
    if (action->HoldsPath(path)) return true;
  return false;
}

bool CLocalDeleteManager::IsPathHeld(std::u16string_view path) {
  if (path.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // m_pCurrent stays valid while m_lock is held, as the worker clears it under that lock before
  // deleting the action.
  if (m_pCurrent && m_pCurrent->HoldsPath(path)) return true;
  for (auto* action : m_actions)
    if (action->HoldsPath(path)) return true;
  return false;
}

void CLocalDeleteManager::RenamePendingPaths(std::u16string_view oldText, std::u16string_view newText) {
  if (oldText.empty() || newText.empty()) return;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The running action is included because its paths may still be waiting for the user's answer,
  // and its jobs must carry the new names.
  if (m_pCurrent) m_pCurrent->RenamePaths(oldText, newText);
  for (auto* action : m_actions) action->RenamePaths(oldText, newText);
}

void CLocalDeleteManager::ClearAll() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto* action : m_actions) delete action;
  m_actions.clear();
  // The worker is using this action without m_lock, so it cannot be deleted here. A zero makes
  // RunWorker drop it, instead of keeping it, if its question was not put.
  if (m_pCurrent) m_pCurrent->m_nRunning = 0;
}

int32_t CLocalDeleteManager::SetOneDriveSetupMode(int enter) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (enter) {
    if (m_bOneDriveSetupMode) return 1;
    m_bOneDriveSetupMode = true;
    int32_t old = m_nOneDriveSetupCount;
    m_nOneDriveSetupCount = 0;
    return old;
  }
  if (!m_bOneDriveSetupMode) return 0;
  // Each call to leave takes off one action, and the mode ends when none remain: after three
  // actions the calls return 2, then 1, then 1 again with the mode off. If none was created, the
  // first call ends it.
  if (--m_nOneDriveSetupCount > 0) return m_nOneDriveSetupCount;
  m_nOneDriveSetupCount = 0;
  m_bOneDriveSetupMode = false;
  return 1;
}

bool CLocalDeleteManager::IsWorkerRunning() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return static_cast<bool>(m_hWorker);
}

uint32_t CLocalDeleteManager::WorkerProc(CLocalDeleteManager* self) {
  self->RunWorker();
  return 0;
}

void CLocalDeleteManager::RunWorker() {
  for (;;) {
    CLocalDeleteAction* action = nullptr;
    int32_t logout = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      // Seeing the list empty and giving up the worker is one step, so that
      // a path added meanwhile starts a new worker.
      if (m_actions.empty() || m_bQuit) {
        plat::CloseKHandle(m_hWorker);
        m_hWorker = {};
        return;
      }
      // The first ready action: one root still collecting (or not yet
      // monitoring) does not hold back another's question.
      for (auto it = m_actions.begin(); it != m_actions.end(); ++it) {
        if (!(*it)->IsReady()) continue;
        action = *it;
        // Leaving the list and becoming m_pCurrent happen under one lock, so IsPathHeld never
        // misses the path in between.
        m_actions.erase(it);
        m_pCurrent = action;
        logout = m_nLogout;
        break;
      }
    }
    if (action) {
      action->m_nLogout = logout;
      // Runs without m_lock, since a question can stay open for long and AddPaths and the queries
      // must go on meanwhile.
      bool done = action->Execute();
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      m_pCurrent = nullptr;
      if (!done && action->m_nRunning && !m_bQuit) {
        // Kept for the next pass; paths that arrived meanwhile for the same
        // question join it.
        action->m_nRunning = 0;
        for (auto it = m_actions.begin(); it != m_actions.end();) {
          CLocalDeleteAction* other = *it;
          // The type is compared too, so a setup action and an ordinary one of the same root stay
          // apart: they ask different questions and queue different jobs.
          if (!other->m_nRunning && typeid(*other) == typeid(*action) && other->SyncMgr() == action->SyncMgr()) {
            action->TakePathsOf(*other);
            delete other;
            it = m_actions.erase(it);
          } else {
            ++it;
          }
        }
        // Back at the front, it is the first to be looked at in the next pass.
        m_actions.insert(m_actions.begin(), action);
      } else {
        delete action;
      }
    }
    std::unique_lock<std::recursive_mutex> pause(m_lock);
    // Releases m_lock while waiting, which works because the worker holds the recursive lock only
    // once here. Setting m_bQuit ends the pause early.
    m_wake.wait_for(pause, kPassInterval, [this] { return m_bQuit; });
  }
}
