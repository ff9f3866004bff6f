#include "MergeJobDispatcher.h"

#include "DebugTrace.h"

void CMergeJobDispatcher::AddJob(std::u16string path, int32_t schedule) {
  DebugTrace(u"Start <%s>", path.c_str());
  if (!IsEnabled() || schedule < SCHEDULE_UPLOAD || schedule > SCHEDULE_CONFLICT) return;
  switch (schedule) {
    case SCHEDULE_DEL_SERVER:
    case SCHEDULE_DEL_LOCAL:
      m_deletes.push(std::move(path));
      break;
    case SCHEDULE_MOVE_SERVER:
    case SCHEDULE_MOVE_LOCAL:
    case SCHEDULE_RENAME_SERVER:
    case SCHEDULE_RENAME_LOCAL:
      m_moves.push(std::move(path));
      break;
    default: {  // 1, 2, 3 and 10: transfers and conflicts
      if (!m_deletes.empty()) {
        // Only the top deletion is compared, each side with a "\" appended
        // so that \a does not cover \ab.
        const std::u16string& top = m_deletes.top();
        size_t b = top.size() + 1;
        if (b <= path.size() + 1 && path.compare(0, top.size(), top) == 0 &&
            (path.size() == top.size() || path[top.size()] == u'\\'))
          return;  // the item lies in the folder that is deleted first
      }
      m_transfers.push(std::move(path));
      break;
    }
  }
  m_jobCount.fetch_add(1, std::memory_order_acq_rel);
}

bool CMergeJobDispatcher::PopJob(std::u16string& out) {
  DebugTrace(u"Start");
  if (!IsEnabled()) {
    DebugTrace(u"The dispatcher was not enable.");
    return false;
  }
  if (GetJobCount() == 0) {
    DebugTrace(u"There is no more job.");
    return false;
  }
  if (!m_transfers.empty()) {
    out = m_transfers.top();
    m_transfers.pop();
  } else if (!m_moves.empty()) {
    out = m_moves.top();
    m_moves.pop();
  } else if (!m_deletes.empty()) {
    out = m_deletes.top();
    m_deletes.pop();
  } else {
    return false;
  }
  m_jobCount.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}
