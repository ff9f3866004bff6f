// A pin carried down a folder tree. The walk itself (the listings and the
// folders' own attributes) stays on the caller's thread (the top folder's
// own part on a helper while the failure marks are read); each file's part
// (its pinned attribute, the offline-availability look, hydrate-or-
// dehydrate) runs on a few helper threads while the walk goes on (a file
// the listing gives pinned, whose part is its queuing, in its place), and
// the paths they queue for hydration reach the queue in walk order. The call
// returns once every item is done, as a serial walk would. The failure
// marks of the tree are read once, before its listing: a file found
// unmarked is not looked up again (see plat::shellprop::StoredValuesUnder).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HydrationQueue.h"
#include "HydrationSink.h"
#include "PathUtil.h"
#include "Placeholder.h"
#include "plat/file.h"

namespace {

constexpr size_t kMaxHelpers = 4;

// One item's part of the walk, as PinTree does it for that item.
void PinItem(const std::u16string& p, uint32_t attributes) {
  if (attributes & plat::fattr::kPinned) {
    if (attributes & plat::fattr::kOffline) hybrid::HydrateOrDehydrateListed(p, attributes);
  } else {
    plat::SetFileAttributes(ToShortPathName(p), (attributes & ~plat::fattr::kUnpinned) | plat::fattr::kPinned);
    // Hydrate-or-dehydrate leaves a folder alone, so a folder's offline
    // availability (which lists the whole folder to tell an empty one) is
    // not read: the walk lists it next.
    if (attributes & plat::fattr::kDirectory) return;
    if (!CPlaceholder::IsOfflineAvailability(p.c_str())) CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  }
}

class Walk {
 public:
  // The failure marks below `root`, read once: an item found unmarked needs
  // no read of its own mark (one that is marked is read in its turn).
  explicit Walk(const std::u16string& root) : m_marks(hybrid::ReadFailureMarksUnder(root)) {}
  ~Walk() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_closing = true;
    }
    m_work.notify_all();
    for (auto& t : m_helpers) t.join();
  }

  // A file's part, handed to a helper; its queued paths keep its place. A
  // file the listing gives pinned is done here: its part is its queuing
  // (or nothing), cheaper than a hand-off to a helper.
  void Add(std::u16string path, uint32_t attributes) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (attributes & plat::fattr::kPinned) {
      const Item item{m_nextSeq++, std::move(path), attributes};
      ++m_open;
      lock.unlock();
      Run(item);
      return;
    }
    m_items.push_back({m_nextSeq++, std::move(path), attributes});
    ++m_open;
    const bool more = m_helpers.size() < kMaxHelpers && m_items.size() > 2 * m_helpers.size();
    if (more) {
      try {
        m_helpers.emplace_back([this] { Help(); });
      } catch (...) {
        // No thread: the item is done here, in its place.
        Item item = std::move(m_items.back());
        m_items.pop_back();
        lock.unlock();
        Run(item);
        return;
      }
    }
    lock.unlock();
    m_work.notify_one();
  }

  // Until every handed item is done (and its paths queued).
  void Finish() {
    std::unique_lock<std::mutex> lock(m_mu);
    if (m_helpers.empty()) {
      // Nothing started a helper (the items were done in place).
      return;
    }
    m_done.wait(lock, [this] { return m_open == 0; });
  }

 private:
  struct Item {
    uint64_t seq;
    std::u16string path;
    uint32_t attributes;
  };

  void Help() {
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
      m_work.wait(lock, [this] { return m_closing || !m_items.empty(); });
      if (m_items.empty()) return;
      Item item = std::move(m_items.front());
      m_items.pop_front();
      lock.unlock();
      Run(item);
      lock.lock();
    }
  }

  void Run(const Item& item) {
    std::vector<std::u16string> queued;
    hybrid::SetHydrationSinkForThisThread(&queued);
    hybrid::SetFailureMarksForThisThread(&m_marks);
    try {
      PinItem(item.path, item.attributes);
    } catch (...) {
    }
    hybrid::SetFailureMarksForThisThread(nullptr);
    hybrid::SetHydrationSinkForThisThread(nullptr);
    std::lock_guard<std::mutex> lock(m_mu);
    m_ready[item.seq] = std::move(queued);
    // The queue gets the paths of every item done so far, in walk order.
    while (!m_ready.empty() && m_ready.begin()->first == m_nextPush) {
      for (auto& p : m_ready.begin()->second) HydrationQueue::Instance().Push(std::move(p));
      m_ready.erase(m_ready.begin());
      ++m_nextPush;
      --m_open;
    }
    if (m_open == 0) m_done.notify_all();
  }

  const plat::shellprop::StoredValuesUnder m_marks;
  std::mutex m_mu;
  std::condition_variable m_work, m_done;
  std::deque<Item> m_items;
  std::vector<std::thread> m_helpers;
  std::map<uint64_t, std::vector<std::u16string>> m_ready;
  uint64_t m_nextSeq = 0, m_nextPush = 0;
  size_t m_open = 0;
  bool m_closing = false;
};

void WalkFolder(Walk& walk, const std::u16string& p) {
  plat::FindData d;
  plat::FindHandle h = plat::FindHandle::First(ToShortPathName(p + u"\\*.*"), &d);
  for (bool more = h.valid(); more; more = h.Next(&d)) {
    if (plat::IsDotEntry(d.file_name)) continue;
    std::u16string child = p + u"\\" + d.file_name;
    if (d.attributes & plat::fattr::kDirectory) {
      // A folder's own part comes before its listing, as in a serial walk.
      PinItem(child, d.attributes);
      WalkFolder(walk, child);
    } else {
      walk.Add(std::move(child), d.attributes);
    }
  }
}

}  // namespace

void CPlaceholder::PinTree(std::u16string_view path, uint32_t attributes) {
  if (path.empty()) return;
  std::u16string p(path);
  if (!(attributes & plat::fattr::kDirectory)) {
    PinItem(p, attributes);
    return;
  }
  // The folder's own part (its pin, which the layer writes down to what the
  // folder holds) runs on a helper while this thread reads the tree's
  // failure marks (a thread's first read opens its property store); the
  // listing begins once both are done. A mark stored meanwhile is seen all
  // the same (see plat::shellprop::StoredValuesUnder).
  std::thread own;
  try {
    own = std::thread([&] { PinItem(p, attributes); });
  } catch (...) {
    PinItem(p, attributes);
  }
  Walk walk(p);
  if (own.joinable()) own.join();
  WalkFolder(walk, p);
  walk.Finish();
}
