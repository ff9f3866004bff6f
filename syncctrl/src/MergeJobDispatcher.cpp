#include "MergeJobDispatcher.h"

#include <algorithm>

#include "DebugTrace.h"

namespace {

// Units compared together: kWords numbers of four units each.
constexpr size_t kWords = 6;
constexpr size_t kUnitsPerPass = 4 * kWords;

struct SortEntry {
  uint64_t words[kWords];  // the path's units from the group's depth
  const char16_t* data;    // the path's units, so that a pass reads only them
  uint32_t size;
  uint32_t index;  // the path's place in the filed list
};

// The path's units from `at` as numbers that order as they do, four to a
// number, units past the end counted as 0.
void FillWords(SortEntry& e, size_t at) {
  for (size_t w = 0; w < kWords; ++w) {
    uint64_t word = 0;
    for (size_t k = 0; k < 4; ++k, ++at) word = (word << 16) | (at < e.size ? e.data[at] : 0u);
    e.words[w] = word;
  }
}

bool WordsBefore(const SortEntry& a, const SortEntry& b) {
  for (size_t w = 0; w < kWords; ++w)
    if (a.words[w] != b.words[w]) return a.words[w] < b.words[w];
  return false;
}

bool WordsEqual(const SortEntry& a, const SortEntry& b) {
  for (size_t w = 0; w < kWords; ++w)
    if (a.words[w] != b.words[w]) return false;
  return true;
}

// The order of the paths, ordinal on UTF-16 units: a sort of the whole list
// by the units from 0 to 23 (held in the entries, so the sort reads no
// path), then of each group that agrees on them by the units from 24 to
// 47, and so on. In a group, a path that ends within the units compared is
// a prefix of every longer one (the missing units count as 0, and so do
// the longer paths' units there): the ended paths go first, shortest
// first. The groups wait on a list of their own, so that a long shared
// prefix costs no depth of calls.
std::vector<SortEntry> SortedOrder(const std::vector<std::u16string>& paths) {
  std::vector<SortEntry> order(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    order[i].data = paths[i].data();
    order[i].size = static_cast<uint32_t>(paths[i].size());
    order[i].index = static_cast<uint32_t>(i);
  }
  struct Group {
    size_t first, last, depth;
  };
  std::vector<Group> groups{{0, order.size(), 0}};
  while (!groups.empty()) {
    Group g = groups.back();
    groups.pop_back();
    SortEntry* first = order.data() + g.first;
    SortEntry* last = order.data() + g.last;
    for (SortEntry* e = first; e != last; ++e) FillWords(*e, g.depth);
    // A group that agrees on these units (a prefix all its paths share)
    // needs no sort.
    if (!std::all_of(first, last, [&](const SortEntry& e) { return WordsEqual(e, *first); }))
      std::sort(first, last, WordsBefore);
    for (SortEntry* a = first; a != last;) {
      SortEntry* b = a + 1;
      while (b != last && WordsEqual(*b, *a)) ++b;
      if (b - a > 1) {
        size_t end = g.depth + kUnitsPerPass;
        SortEntry* rest = std::partition(a, b, [&](const SortEntry& e) { return e.size <= end; });
        std::sort(a, rest, [](const SortEntry& x, const SortEntry& y) { return x.size < y.size; });
        if (b - rest > 1)
          groups.push_back({static_cast<size_t>(rest - order.data()), static_cast<size_t>(b - order.data()), end});
      }
      a = b;
    }
  }
  return order;
}

}  // namespace

void CMergeJobDispatcher::PathQueue::Push(std::u16string path) {
  if (m_keepTop && (m_fresh.empty() || Before(path, m_fresh[m_freshTop]))) m_freshTop = m_fresh.size();
  m_fresh.push_back(std::move(path));
}

const std::u16string* CMergeJobDispatcher::PathQueue::Top() const {
  const std::u16string* top = nullptr;
  auto consider = [&](const std::u16string& p) {
    if (!top || Before(p, *top)) top = &p;
  };
  if (m_keepTop && !m_fresh.empty()) consider(m_fresh[m_freshTop]);
  if (m_head < m_run.size()) consider(m_run[m_head]);
  if (!m_late.empty()) consider(m_late.front());
  return top;
}

void CMergeJobDispatcher::PathQueue::Settle() {
  if (m_fresh.empty()) return;
  if (m_head == m_run.size()) {
    // A new run of all the paths filed since the last one was taken.
    std::vector<SortEntry> order = SortedOrder(m_fresh);
    m_run.clear();
    m_run.reserve(order.size());
    if (m_largestFirst)
      for (auto e = order.rbegin(); e != order.rend(); ++e) m_run.push_back(std::move(m_fresh[e->index]));
    else
      for (const SortEntry& e : order) m_run.push_back(std::move(m_fresh[e.index]));
    m_head = 0;
  } else {
    auto after = [this](const std::u16string& a, const std::u16string& b) { return Before(b, a); };
    for (std::u16string& p : m_fresh) {
      m_late.push_back(std::move(p));
      std::push_heap(m_late.begin(), m_late.end(), after);
    }
  }
  m_fresh.clear();
  m_freshTop = 0;
}

std::u16string CMergeJobDispatcher::PathQueue::Pop() {
  Settle();
  std::u16string out;
  bool fromRun = m_head < m_run.size() && (m_late.empty() || !Before(m_late.front(), m_run[m_head]));
  if (fromRun) {
    out = std::move(m_run[m_head++]);
    if (m_head == m_run.size()) {
      m_run.clear();
      m_head = 0;
    }
  } else {
    auto after = [this](const std::u16string& a, const std::u16string& b) { return Before(b, a); };
    std::pop_heap(m_late.begin(), m_late.end(), after);
    out = std::move(m_late.back());
    m_late.pop_back();
  }
  return out;
}

void CMergeJobDispatcher::AddJob(std::u16string path, int32_t schedule) {
  DebugTrace(u"Start <%s>", path.c_str());
  if (!IsEnabled() || schedule < SCHEDULE_UPLOAD || schedule > SCHEDULE_CONFLICT) return;
  switch (schedule) {
    case SCHEDULE_DEL_SERVER:
    case SCHEDULE_DEL_LOCAL:
      m_deletes.Push(std::move(path));
      break;
    case SCHEDULE_MOVE_SERVER:
    case SCHEDULE_MOVE_LOCAL:
    case SCHEDULE_RENAME_SERVER:
    case SCHEDULE_RENAME_LOCAL:
      m_moves.Push(std::move(path));
      break;
    default: {  // 1, 2, 3 and 10: transfers and conflicts
      if (const std::u16string* top = m_deletes.Top()) {
        // Only the top deletion is compared, each side with a "\" appended
        // so that \a does not cover \ab.
        if (path.size() >= top->size() && path.compare(0, top->size(), *top) == 0 &&
            (path.size() == top->size() || path[top->size()] == u'\\'))
          return;  // the item lies in the folder that is deleted first
      }
      m_transfers.Push(std::move(path));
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
  if (!m_transfers.Empty()) {
    out = m_transfers.Pop();
  } else if (!m_moves.Empty()) {
    out = m_moves.Pop();
  } else if (!m_deletes.Empty()) {
    out = m_deletes.Pop();
  } else {
    return false;
  }
  m_jobCount.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}
