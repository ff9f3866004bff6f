#include "LocalEventAnalyzer.h"

#include <algorithm>

#include "DebugTrace.h"
#include "FileOps.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "LocalEventVia.h"
#include "SelfChangeRegistry.h"

std::u16string CLocalEventAnalyzer::FullPath(const stRAW_EVENT& raw) const {
  std::u16string folder = m_pWatcher ? m_pWatcher->GetWatchedFolder(raw.index) : std::u16string();
  return folder + u"\\" + raw.path;
}

void CLocalEventAnalyzer::ClearPendingRecord() { m_pending = Pending{}; }

namespace {

// A chain told from its first path is a rename when that path lies in the
// new path's folder and a move when it lies in another: the intake carries
// a rename out inside the item's folder.
void KindByFolders(stLOCAL_EVENT& event) {
  if (event.old_path.empty()) return;
  const bool oneFolder = GetPathParent(event.old_path) == GetPathParent(event.path);
  event.action = oneFolder ? FILE_ACTION_RENAME : FILE_ACTION_MOVE;
  event.move_kind = oneFolder ? kMoveKindRename : kMoveKindMove;
}

}  // namespace

std::map<CLocalEventAnalyzer::Key, stLOCAL_EVENT>::iterator CLocalEventAnalyzer::MoveSourceOf(const stRAW_EVENT& raw) {
  if (!m_removalPending || m_pending.path == raw.path || m_pending.index != raw.index ||
      GetLastPathComponent(m_pending.path) != GetLastPathComponent(raw.path))
    return m_batch.end();
  return m_batch.find(Key(m_pending.path, raw.index));
}

void CLocalEventAnalyzer::TellPaired(stLOCAL_EVENT& event, const stLOCAL_EVENT& entry, const stRAW_EVENT& raw,
                                     bool chained, bool rename) {
  event.old_path = chained ? entry.earlier.old_path : m_pending.path;
  event.via = ViaOf(entry, event.old_path, chained ? &m_pending.path : nullptr);
  if (!chained) DropOwnOldName(entry, event.via);
  event.action = rename ? FILE_ACTION_RENAME : FILE_ACTION_MOVE;
  event.move_kind = rename ? kMoveKindRename : kMoveKindMove;
  if (chained) KindByFolders(event);
  event.own = IsOwnMove(m_pending.path, raw) ? 1 : 0;
  event.added = 0;
  event.renamed_in = 0;
  if (entry.modified || HasEventBelow(m_pending.path, m_pending.index)) event.modified = 1;
}

bool CLocalEventAnalyzer::IsOwnMove(const std::u16string& from, const stRAW_EVENT& raw) const {
  if (!IsSyncEngineStarted() || from.empty()) return false;
  // Known by the engine's record of the move alone: the record of the new
  // name may be the engine's last write there (an upload's booking reads
  // the file that stands under the name then), and a user's rename onto
  // that name just after it would match it. So for a folder: the record of
  // its name is renewed by every change in it, the record of its move is
  // made once, by the move.
  return CSelfChangeRegistry::IsOwnMoveEcho(FullPath(stRAW_EVENT{0, from, raw.index, 0}), FullPath(raw), raw.tick);
}

void CLocalEventAnalyzer::DropOwnOldName(const stLOCAL_EVENT& entry, std::vector<std::u16string>& via) {
  if (entry.earlier.move_kind == kMoveKindNone || entry.earlier.old_path.empty()) return;
  via.erase(std::remove(via.begin(), via.end(), entry.earlier.old_path), via.end());
}

bool CLocalEventAnalyzer::ChainsOnto(const stLOCAL_EVENT& entry, const stRAW_EVENT& raw) const {
  if (entry.earlier.move_kind == kMoveKindNone) return false;
  // The watcher may have read the engine's move before the engine's record
  // of it was there: at this later step the record is asked again, at the
  // tick the move was read.
  const bool own = entry.earlier.own ||
                   (IsSyncEngineStarted() && !entry.earlier.old_path.empty() &&
                    CSelfChangeRegistry::IsOwnMoveEcho(FullPath(stRAW_EVENT{0, entry.earlier.old_path, entry.index, 0}),
                                                       FullPath(stRAW_EVENT{0, entry.earlier.path, entry.index, 0}),
                                                       entry.tick));
  if (!own) return true;
  WriteLog(LogCategoryMonitor, LogLevelInfo,
           u":Own move " + entry.earlier.old_path + u" => " + entry.earlier.path + u" not chained onto");
  return false;
}

void CLocalEventAnalyzer::AddEvent(const stRAW_EVENT& raw) {
  std::lock_guard<std::mutex> guard(m_lock);
  DebugTrace(u"Start");
  stLOCAL_EVENT event;
  event.index = raw.index;
  event.tick = raw.tick;
  event.sequence = m_sequence;
  bool keep = false;
  switch (raw.action) {
    case 1:
      keep = _AnalyzingAdd(raw, event);
      break;
    case 2:
    case 4: {
      event.action = raw.action;
      event.path = raw.path;
      auto it = m_batch.find(Key(raw.path, raw.index));
      if (it != m_batch.end() && it->second.added) {
        // An item made and taken away again within the batch is nothing to
        // sync, unless the engine made it (its download is booked and on
        // the server) or it came by a rename over a name that may have held
        // a file before the batch: the user's removal or rename of it must
        // reach both sides.
        // Made in the place of an item the batch removed first, the new one
        // cancels out, and the removal of the item that stood there is told.
        std::u16string record;
        const bool renamedIn = it->second.renamed_in != 0;
        const bool engineMade = IsSyncEngineStarted() && CSelfChangeRegistry::GetRecord(FullPath(raw), record);
        stLOCAL_EVENT removal;
        if (it->second.removed_first) {
          removal.action = 2;
          removal.path = raw.path;
          removal.index = raw.index;
          removal.tick = it->second.tick;
          removal.sequence = it->second.sequence;
        }
        m_batch.erase(it);
        if (!engineMade && !renamedIn) {
          DebugTrace(raw.action == 2 ? u"REMOVE ACTION IS CANCELED-OUT" : u"RENAME OLD ACTION IS CANCELED-OUT");
          if (removal.action == 2) m_output.push_back(std::move(removal));
          break;
        }
      }
      if (raw.action == 2)
        m_removalPending = 1;
      else
        m_oldNamePending = 1;
      m_pending = Pending{raw.action, raw.path, raw.index, raw.tick};
      keep = true;
      break;
    }
    case 3:
      keep = _AnalyzingModified(raw, event);
      break;
    case 5:
      keep = _AnalyzingRenameNew(raw, event);
      break;
    default:
      break;
  }
  DebugTrace(u"determinated event code: %d", static_cast<int>(event.action));
  if (keep) MergeLocked(std::move(event));
  ++m_sequence;
}

void CLocalEventAnalyzer::MergeLocked(stLOCAL_EVENT&& event) {
  Key key(event.path, event.index);
  auto it = m_batch.find(key);
  if (it == m_batch.end()) {
    m_batch.emplace(std::move(key), std::move(event));
    return;
  }
  stLOCAL_EVENT& entry = it->second;
  // A removal followed by a move or rename onto its path is reported on its
  // own; so is a move or rename that is then modified, or saved over (a new
  // file renamed onto its name, as editors save): merged, the change would
  // take the place of the move and its old path would never be told.
  if ((event.move_kind != kMoveKindNone && entry.action == 2) ||
      (entry.move_kind != kMoveKindNone && (event.action == 3 || event.action == 1))) {
    m_output.push_back(entry);
    entry.via.clear();  // told with it
  }
  // An item moved or renamed here and then removed, or replaced by another
  // moved onto its name, is gone from its old path too: the path joins the
  // names the path's later story passed through. Not so the old name of
  // the engine's own move: the tree has left it already.
  if (entry.move_kind != kMoveKindNone && !entry.own && (event.move_kind != kMoveKindNone || event.action == 2) &&
      !entry.old_path.empty())
    entry.via.push_back(entry.old_path);
  entry.earlier.action = entry.action;
  entry.earlier.old_path = std::move(entry.old_path);
  entry.earlier.path = entry.path;
  entry.earlier.move_kind = entry.move_kind;
  entry.earlier.own = entry.own;
  entry.own = event.own;
  entry.action = event.action;
  entry.old_path = std::move(event.old_path);
  entry.path = std::move(event.path);
  entry.move_kind = event.move_kind;
  entry.via.insert(entry.via.end(), std::make_move_iterator(event.via.begin()),
                   std::make_move_iterator(event.via.end()));
  if (event.action == 1 && event.added && event.move_kind == kMoveKindNone && entry.earlier.action == 2)
    entry.removed_first = 1;
  if (event.modified) entry.modified = 1;
  if (event.added) entry.added = 1;
  if (event.renamed_in) entry.renamed_in = 1;
  // An item created and then modified keeps the place of its creation.
  if (!(entry.action == 3 && entry.added)) entry.sequence = event.sequence;
}

bool CLocalEventAnalyzer::_AnalyzingAdd(const stRAW_EVENT& raw, stLOCAL_EVENT& event) {
  // Whether the item is a folder is asked only where it decides something:
  // an addition the engine may have made itself, or a move's pairing.
  int folder = -1;
  auto isFolder = [&] {
    if (folder < 0) folder = IsDirectoryPath(FullPath(raw)) ? 1 : 0;
    return folder == 1;
  };
  if (IsSyncEngineStarted()) {
    std::u16string full = FullPath(raw);
    std::u16string record;
    if (CSelfChangeRegistry::GetRecord(full, record) && isFolder() && CSelfChangeRegistry::IsSelfChange(full, raw.tick)) {
      // A folder's record is renewed by every change the engine makes in
      // it: within that window the user's folder moved onto its name (the
      // old one removed just before) would be taken for the engine's, and
      // its move would be told as the removal of its old path alone. Only
      // the engine's own recorded move is its own here.
      const bool movedHere = MoveSourceOf(raw) != m_batch.end();
      const std::u16string from = movedHere ? FullPath(stRAW_EVENT{0, m_pending.path, raw.index, 0}) : std::u16string();
      if (!movedHere || CSelfChangeRegistry::IsOwnMoveEcho(from, full, raw.tick)) {
        WriteLog(LogCategoryMonitor, LogLevelInfo, u":Skip _AnalyzingAdd path " + full);
        return false;
      }
    }
  }
  event.action = 1;
  event.added = 1;
  event.path = raw.path;
  if (m_removalPending) {
    if (auto it = MoveSourceOf(raw); it != m_batch.end() && (!it->second.modified || isFolder())) {
      TellPaired(event, it->second, raw, ChainsOnto(it->second, raw), false);
      m_batch.erase(it);
    }
    ClearPendingRecord();
    m_removalPending = 0;
  }
  return true;
}

bool CLocalEventAnalyzer::_AnalyzingModified(const stRAW_EVENT& raw, stLOCAL_EVENT& event) {
  if (IsSyncEngineStarted()) {
    std::u16string full = FullPath(raw);
    if (CSelfChangeRegistry::IsSelfChange(full, raw.tick)) {
      WriteLog(LogCategoryMonitor, LogLevelInfo, u":Skip _AnalyzingModified path " + full);
      return false;
    }
  }
  event.action = 3;
  event.path = raw.path;
  event.modified = 1;
  return true;
}

bool CLocalEventAnalyzer::_AnalyzingRenameNew(const stRAW_EVENT& raw, stLOCAL_EVENT& event) {
  event.action = 1;
  event.added = 1;
  event.path = raw.path;
  // An addition unless paired below.
  event.renamed_in = 1;
  if (m_oldNamePending) {
    if (GetPathParent(m_pending.path) == GetPathParent(raw.path)) {
      auto it = m_batch.find(Key(m_pending.path, m_pending.index));
      if (it != m_batch.end()) {
        stLOCAL_EVENT& entry = it->second;
        const bool chained = ChainsOnto(entry, raw);
        if (entry.modified && !IsDirectoryPath(FullPath(raw))) {
          // A file modified and then given a new name: removed under the
          // old name (the first of its chain), added under the new one.
          entry.action = 2;
          entry.replaced = 1;
          if (chained && !entry.earlier.old_path.empty()) entry.via.push_back(entry.earlier.old_path);
        } else {
          TellPaired(event, entry, raw, chained, true);
          m_batch.erase(it);
        }
      }
    }
    ClearPendingRecord();
    m_oldNamePending = 0;
  }
  return true;
}

bool CLocalEventAnalyzer::HasEventBelow(const std::u16string& folder, uint32_t index) const {
  const std::u16string prefix = folder + u"\\";
  const auto below = [&](const std::u16string& path) {
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
  };
  for (auto it = m_batch.lower_bound(Key(prefix, 0)); it != m_batch.end() && below(it->first.first); ++it)
    if (it->first.second == index) return true;
  for (const stLOCAL_EVENT& e : m_output)
    if (e.index == index && (below(e.path) || below(e.old_path))) return true;
  return false;
}

std::vector<stLOCAL_EVENT> CLocalEventAnalyzer::TakeEvents() {
  std::lock_guard<std::mutex> guard(m_lock);
  DebugTrace(u"Start");
  // Ordered by sequence number through pointers: each event moves once.
  std::vector<stLOCAL_EVENT*> order;
  order.reserve(m_batch.size() + m_output.size());
  for (auto& [key, event] : m_batch) order.push_back(&event);
  for (auto& event : m_output) order.push_back(&event);
  DebugTrace(u"final queue size = %d", static_cast<int>(order.size()));
  std::stable_sort(order.begin(), order.end(),
                   [](const stLOCAL_EVENT* a, const stLOCAL_EVENT* b) { return a->sequence < b->sequence; });
  std::vector<stLOCAL_EVENT> list;
  list.reserve(order.size());
  for (stLOCAL_EVENT* event : order) list.push_back(std::move(*event));
  m_batch.clear();
  m_output.clear();
  return list;
}

void CLocalEventAnalyzer::RequeueEvent(const stLOCAL_EVENT& event) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_output.push_back(event);
}
