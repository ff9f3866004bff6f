// Requests the server never answered. A server delete, move or rename, or a
// folder made on the server, that failed only because the server did not answer (the
// connection refused or cut, a failure of the server's own) is owed: its
// path waits here, and once the server answers again the path is read from
// both sides and decided again, as a pending path is. Nothing else would
// look at it before its folder is reloaded, the tree rebuilt or the program
// started again: a folder made during a cut, and all it holds, never
// reached the server. A push notice's reload of a folder whose listing the
// server failed is owed the same way: once the server answers, the notice's
// job is queued again and the pass takes it as it takes every notice. So is
// a file whose upload lost the connection (it left the tree): once the
// server answers, it is decided again while it is still here.
//
// Everything here runs on the root's sync thread. While nothing is owed the
// monitoring loop waits without a time limit; while something is, it asks
// the server at most once every 3 seconds whether it answers.
#include <string>
#include <utility>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SyncMgrLog.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kOwed[] = u"CHVOSyncMgr::RetryUnansweredPaths";
// The pace of the retry lists' workers.
constexpr uint32_t kUnansweredRetryMs = 3000;

// Below `folder` only when a separator follows its text: \ab is not inside \a.
bool IsInside(const std::u16string& path, const std::u16string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == u'\\' || path[folder.size()] == u'\\');
}

// One ask of the server's time: whether the server answers now.
bool ServerAnswers(CSockMgr& sockMgr) {
  int64_t serverTime = 0;
  const int32_t error = sockMgr.RequestGetServerTime(serverTime);
  if (error != 0) DebugTrace(u"The server does not answer yet [TransErr: %d]", error);
  return error == 0;
}

}  // namespace

void CHVOSyncMgr::OwePath(const std::u16string& path, int32_t kind, const char16_t* line) {
  if (path.empty()) return;
  // The first try comes one pace after the failure.
  if (m_unansweredPaths.empty() && m_owedMoves.empty()) m_nUnansweredTry = plat::TickCount();
  // Read from both sides, an item decided again covers an upload owed for
  // its path (the item stands in the tree again), and either covers a push
  // reload.
  const auto rank = [](int32_t owed) { return owed == kOwedPushReload ? 0 : owed == kOwedUpload ? 1 : 2; };
  const auto [at, added] = m_unansweredPaths.emplace(path, kind);
  if (!added && rank(at->second) < rank(kind)) at->second = kind;
  syncmgr::Info(kOwed, line + path + u">");
}

void CHVOSyncMgr::OweToServer(CMergeBase* item) {
  if (!item) return;
  OwePath(item->GetRelativePath(), item->IsDir() ? 1 : 0, u": the server did not answer; tried again once it answers <");
}

void CHVOSyncMgr::OweUploadToServer(CMergeBase* file) {
  if (!file || file->IsDir()) return;
  OwePath(file->GetRelativePath(), kOwedUpload,
          u": the server did not answer the upload; decided again once it answers <");
}

void CHVOSyncMgr::OweReloadToServer(const std::u16string& folderPath) {
  OwePath(folderPath, kOwedPushReload, u": the server did not answer the reload; made again once it answers <");
}

void CHVOSyncMgr::MoveOwedPaths(const std::u16string& from, const std::u16string& to) {
  if (from.empty() || m_unansweredPaths.empty() || plat::EqualsNoCase(from, to)) return;
  std::vector<std::pair<std::u16string, int32_t>> moved;
  for (auto it = m_unansweredPaths.begin(); it != m_unansweredPaths.end();) {
    const std::u16string& path = it->first;
    const int relation = IsPathUnder(path, from);
    const bool below = relation == kPathSame || relation == kPathUnderBase;
    if (!below) {
      ++it;
      continue;
    }
    moved.emplace_back(to + path.substr(from.size()), it->second);
    it = m_unansweredPaths.erase(it);
  }
  for (auto& [path, kind] : moved) {
    syncmgr::Info(kOwed, u": what is owed follows its folder's move <" + path + u">");
    m_unansweredPaths.emplace(std::move(path), kind);
  }
}

bool CHVOSyncMgr::IsOwedToServer(const std::u16string& relativePath) const {
  for (std::u16string path = relativePath; !path.empty();) {
    const auto at = m_unansweredPaths.find(path);
    if (at != m_unansweredPaths.end() && at->second != kOwedPushReload) return true;
    const size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos || cut == 0) break;
    path.resize(cut);
  }
  return false;
}

uint32_t CHVOSyncMgr::UnansweredRetryWaitMs() const {
  // A paused manager carries nothing out; its resume decides the tree again.
  if ((m_unansweredPaths.empty() && m_owedMoves.empty()) || !m_bFullSync.load()) return plat::kInfinite;
  const uint32_t since = plat::TickCount() - m_nUnansweredTry;
  return since >= kUnansweredRetryMs ? 0 : kUnansweredRetryMs - since;
}

bool CHVOSyncMgr::UnansweredRetryReady() {
  if ((m_unansweredPaths.empty() && m_owedMoves.empty()) || !m_bFullSync.load()) return false;
  if (plat::TickCount() - m_nUnansweredTry < kUnansweredRetryMs) return false;
  m_nUnansweredTry = plat::TickCount();
  if (m_bSuspended.load() || !m_spSockMgr || m_nRunState.load() == SYNC_STATE_CLOSE) return false;
  return ServerAnswers(*m_spSockMgr);
}

void CHVOSyncMgr::RetryUnansweredPaths() {
  // The owed moves first: the paths below are those of the items' new places.
  CarryOwedMoves();
  PendingPathSet work;
  work.swap(m_unansweredPaths);
  std::u16string last;
  for (auto it = work.begin(); it != work.end(); ++it) {
    const std::u16string& path = it->first;
    if (m_nRunState.load() == SYNC_STATE_CLOSE) {
      // What was not tried stays owed (a restart decides it from its row).
      m_unansweredPaths.insert(it, work.end());
      return;
    }
    if (IsInside(path, last)) continue;  // decided again with its folder
    // At or below the new place of a move the server has not answered yet:
    // its server side is still at the old place, read after the move.
    if (IsAtOrBelowOwedMove(path)) {
      m_unansweredPaths.emplace(path, it->second);
      continue;
    }
    if (it->second == kOwedPushReload) {
      // The notice's own job again, for the pass that follows (its listing
      // failing again owes it again).
      syncmgr::Info(kOwed, u": the server answers again; the reload is made again <" + path + u">");
      JOB job;
      job.path = path;
      job.kind = kChangePushNotice;
      job.server = 1;
      job.folder = 1;
      if (m_pJobQueue) m_pJobQueue->Push(job);
      continue;
    }
    // A file whose upload lost the connection, new to the server's copy
    // (its row went with it), gone here since (deleted or moved away by the
    // user): the server's copy alone would be taken for another client's
    // new file and brought back down. Nothing of the user's is left to send.
    // (One whose row named the server's version kept its item and row.)
    if (it->second == kOwedUpload && !GetMergeItemByPath(path) &&
        !plat::PathFileExists(ToShortPathName(std::u16string(m_szLocalRootPath) + path))) {
      syncmgr::Info(kOwed, u": the file whose upload was not answered is gone here; nothing to send <" + path + u">");
      continue;
    }
    syncmgr::Info(kOwed, u": the server answers again; decided again <" + path + u">");
    JOB job;
    job.path = path;
    job.kind = kChangeReload;
    job.folder = it->second == 1 ? 1 : 0;
    job.pass_through = 1;
    ProcessFinishedUploads();
    CMergeBase* item = _DetermineSyncing(job);
    if (!item) {
      // Not read: a reload the server did not answer leaves the item as it
      // stands, and it stays owed. One gone from the tree has nothing left.
      if (GetMergeItemByPath(path)) m_unansweredPaths.emplace(path, it->second);
      continue;
    }
    last = path;
    if (item->GetSchedule() != SCHEDULE_DOWNLOAD) {
      const std::u16string itemPath = item->GetRelativePath();
      _WaitForTransFileFinished();
      if (!IsStillTheItemAt(item, itemPath)) {
        // An upload that ended meanwhile took it out of the tree: still owed.
        m_unansweredPaths.emplace(path, it->second);
        continue;
      }
    }
    // An action the server does not answer again owes its path again.
    const SYNC_RES result = _DoingSync(item, true);
    DebugTrace(u"--<RESULT>-- [res: %s] <%s>", SyncResultName(result), path.c_str());
  }
  // A move that waited for a folder made just now goes after it.
  if (!m_owedMoves.empty() && m_nRunState.load() != SYNC_STATE_CLOSE) CarryOwedMoves();
}

bool CHVOSyncMgr::WaitUntilTheServerAnswers(bool* wasAway) {
  if (wasAway) *wasAway = false;
  if (!m_spSockMgr) return false;
  for (;;) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return false;
    if (ServerAnswers(*m_spSockMgr)) return m_nRunState.load() != SYNC_STATE_CLOSE;
    if (wasAway) *wasAway = true;
    if (!WaitOnePaceOfTries()) return false;
  }
}

bool CHVOSyncMgr::ListingFailedByTheServer() {
  const int32_t status = m_spSockMgr ? m_spSockMgr->LastQueryHttpStatus() : 0;
  return status >= 500 && status <= 599;
}

bool CHVOSyncMgr::WaitOnePaceOfTries() {
  // The stop event is the close's (a stop while paused passes through the
  // monitoring loop, not here).
  if (plat::WaitForObject(m_hStopEvent, kUnansweredRetryMs) == plat::kWaitObject0) {
    plat::SetEventObject(m_hStopEvent);  // the loop's own wait sees it too
    return false;
  }
  return m_nRunState.load() != SYNC_STATE_CLOSE;
}
