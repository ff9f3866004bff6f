#include "MergeJobDispatcher.h"

#include <algorithm>

#include "DebugTrace.h"
#include "plat/sysinfo.h"

namespace {

// Units compared together: kWords numbers of four units each.
constexpr size_t kWords = 6;
constexpr size_t kUnitsPerPass = 4 * kWords;
// Pops ahead whose path is fetched.
constexpr size_t kFetchAhead = 4;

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

// The units from `depth` on that every path of the group shares.
size_t SharedUnits(const SortEntry* first, const SortEntry* last, size_t depth) {
  const char16_t* lead = first->data;
  size_t shared = first->size > depth ? first->size - depth : 0;
  for (const SortEntry* e = first + 1; e != last && shared; ++e) {
    size_t n = std::min<size_t>(shared, e->size > depth ? e->size - depth : 0);
    size_t k = 0;
    while (k < n && e->data[depth + k] == lead[depth + k]) ++k;
    shared = k;
  }
  return shared;
}

// The order of the paths, ordinal on UTF-16 units: a sort of the whole list
// by the 24 units after those every path shares (held in the entries, so
// the sort reads no path), then of each group that agrees on them by the
// 24 units after those its paths share, and so on. In a group, a path that
// ends within the units compared is a prefix of every longer one (the
// missing units count as 0, and so do the longer paths' units there): the
// ended paths go first, shortest first. The groups wait on a list of their
// own, so that a long shared prefix costs no depth of calls.
template <class Paths>
std::vector<SortEntry> SortedOrder(const Paths& paths) {
  std::vector<SortEntry> order(paths.Count());
  for (size_t i = 0; i < paths.Count(); ++i) {
    std::u16string_view p = paths.At(i);
    order[i].data = p.data();
    order[i].size = static_cast<uint32_t>(p.size());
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
    g.depth += SharedUnits(first, last, g.depth);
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

void CMergeJobDispatcher::PathQueue::Paths::Add(std::u16string_view path) {
  if (path.size() > m_capacity - m_used) {
    size_t capacity = std::max<size_t>({2 * m_capacity, m_used + path.size(), 1024});
    std::unique_ptr<char16_t[]> grown(new char16_t[capacity]);
    std::copy_n(m_units.get(), m_used, grown.get());
    m_units = std::move(grown);
    m_capacity = capacity;
  }
  std::copy_n(path.data(), path.size(), m_units.get() + m_used);
  m_spans.push_back({m_used, path.size()});
  m_used += path.size();
}

void CMergeJobDispatcher::PathQueue::Paths::Arrange(const std::vector<uint32_t>& places) {
  std::vector<Span> spans(places.size());
  for (size_t i = 0; i < places.size(); ++i) spans[i] = m_spans[places[i]];
  m_spans.swap(spans);
}

void CMergeJobDispatcher::PathQueue::Paths::Clear() {
  m_used = 0;
  m_spans.clear();
}

void CMergeJobDispatcher::PathQueue::Paths::Release() {
  m_units.reset();
  m_used = 0;
  m_capacity = 0;
  std::vector<Span>().swap(m_spans);
}

void CMergeJobDispatcher::PathQueue::Push(std::u16string_view path) {
  if (m_keepTop && (m_fresh.Empty() || Before(path, m_fresh.At(m_freshTop)))) m_freshTop = m_fresh.Count();
  m_fresh.Add(path);
}

bool CMergeJobDispatcher::PathQueue::Top(std::u16string_view& top) const {
  bool any = false;
  auto consider = [&](std::u16string_view p) {
    if (!any || Before(p, top)) top = p;
    any = true;
  };
  if (m_keepTop && !m_fresh.Empty()) consider(m_fresh.At(m_freshTop));
  if (m_head < m_run.Count()) consider(m_run.At(m_head));
  if (!m_late.empty()) consider(m_late.front());
  return any;
}

void CMergeJobDispatcher::PathQueue::Settle() {
  if (m_fresh.Empty()) return;
  if (m_head == m_run.Count()) {
    // A new run of all the paths filed since the last one was taken: their
    // buffer, its paths in their order.
    std::vector<SortEntry> order = SortedOrder(m_fresh);
    std::vector<uint32_t> places(order.size());
    for (size_t i = 0; i < order.size(); ++i) places[m_largestFirst ? order.size() - 1 - i : i] = order[i].index;
    m_fresh.Arrange(places);
    m_run.Release();
    std::swap(m_run, m_fresh);
    m_head = 0;
  } else {
    auto after = [this](const std::u16string& a, const std::u16string& b) { return Before(b, a); };
    for (size_t i = 0; i < m_fresh.Count(); ++i) {
      m_late.emplace_back(m_fresh.At(i));
      std::push_heap(m_late.begin(), m_late.end(), after);
    }
    m_fresh.Clear();
  }
  m_freshTop = 0;
}

void CMergeJobDispatcher::PathQueue::Pop(std::u16string& out) {
  Settle();
  bool fromRun = m_head < m_run.Count() && (m_late.empty() || !Before(m_late.front(), m_run.At(m_head)));
  if (fromRun) {
    // The run's paths lie in filing order: the one a few pops ahead is
    // fetched meanwhile.
    if (m_head + kFetchAhead < m_run.Count()) m_run.Fetch(m_head + kFetchAhead);
    out.assign(m_run.At(m_head++));
    if (m_head == m_run.Count()) {
      m_run.Release();
      m_head = 0;
    }
  } else {
    auto after = [this](const std::u16string& a, const std::u16string& b) { return Before(b, a); };
    std::pop_heap(m_late.begin(), m_late.end(), after);
    out = std::move(m_late.back());
    m_late.pop_back();
  }
}

void CMergeJobDispatcher::AddJob(std::u16string_view path, int32_t schedule) {
  if (plat::DebugOutputEnabled()) DebugTrace(u"Start <%s>", std::u16string(path).c_str());
  if (!IsEnabled() || schedule < SCHEDULE_UPLOAD || schedule > SCHEDULE_CONFLICT) return;
  switch (schedule) {
    case SCHEDULE_DEL_SERVER:
    case SCHEDULE_DEL_LOCAL:
      m_deletes.Push(path);
      break;
    case SCHEDULE_MOVE_SERVER:
    case SCHEDULE_MOVE_LOCAL:
    case SCHEDULE_RENAME_SERVER:
    case SCHEDULE_RENAME_LOCAL:
      m_moves.Push(path);
      break;
    default: {  // 1, 2, 3 and 10: transfers and conflicts
      std::u16string_view top;
      if (m_deletes.Top(top)) {
        // Only the top deletion is compared, each side with a "\" appended
        // so that \a does not cover \ab.
        if (path.size() >= top.size() && path.substr(0, top.size()) == top &&
            (path.size() == top.size() || path[top.size()] == u'\\'))
          return;  // the item lies in the folder that is deleted first
      }
      m_transfers.Push(path);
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
    m_transfers.Pop(out);
  } else if (!m_moves.Empty()) {
    m_moves.Pop(out);
  } else if (!m_deletes.Empty()) {
    m_deletes.Pop(out);
  } else {
    return false;
  }
  m_jobCount.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}
