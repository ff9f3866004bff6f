// Machine-wide change counts (see change_count.h): run/changes, mapped once
// per process and machine root.
#include "change_count.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "plat/machine.h"

namespace plat::changecount {

namespace {

constexpr size_t kPageBytes = 64;  // eight counters
constexpr unsigned kCounters = kPageBytes / sizeof(uint64_t);

struct Page {
  std::mutex mu;
  std::atomic<uint64_t*> counts{nullptr};  // never unmapped: readers may still hold it
  std::atomic<uint64_t> id{1};             // a new mapping (machine root) gets a new id
  bool hooked = false;
  bool failed = false;  // no page for this machine root
};

Page& ThePage() {
  static Page* p = new Page;
  return *p;
}

uint64_t* MapPage() {
  std::string path = RunDirText() + "/changes";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Growing an empty file zero-fills it; a second process doing the same
  // changes nothing.
  struct stat st {};
  void* m = MAP_FAILED;
  if (::fstat(fd, &st) == 0 &&
      (st.st_size >= static_cast<off_t>(kPageBytes) || ::ftruncate(fd, kPageBytes) == 0))
    m = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<uint64_t*>(m);
}

// The mapping and its id; null when there is none, or when the machine root
// changed meanwhile.
uint64_t* Counts(uint64_t* id) {
  Page& p = ThePage();
  uint64_t before = p.id.load(std::memory_order_acquire);
  uint64_t* c = p.counts.load(std::memory_order_acquire);
  if (!c) {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.hooked) {
      p.hooked = true;
      OnMachineRootChange([] {
        Page& pg = ThePage();
        std::lock_guard<std::mutex> l(pg.mu);
        pg.counts.store(nullptr, std::memory_order_release);
        pg.failed = false;
        pg.id.fetch_add(1, std::memory_order_acq_rel);
      });
    }
    c = p.counts.load(std::memory_order_acquire);
    if (!c && !p.failed) {
      c = MapPage();
      p.failed = c == nullptr;  // tried again for the next machine root
      p.counts.store(c, std::memory_order_release);
    }
  }
  *id = p.id.load(std::memory_order_acquire);
  return c && *id == before ? c : nullptr;
}

}  // namespace

bool Read(Kind k, Stamp* out) {
  *out = {};
  uint64_t id = 0;
  uint64_t* c = Counts(&id);
  if (!c || k >= kCounters) return false;
  out->page = id;
  out->count = __atomic_load_n(&c[k], __ATOMIC_SEQ_CST);
  return true;
}

void Note(Kind k) {
  uint64_t id = 0;
  uint64_t* c = Counts(&id);
  if (c && k < kCounters) __atomic_add_fetch(&c[k], 1, __ATOMIC_SEQ_CST);
}

uint64_t Raise(Kind k) {
  uint64_t id = 0;
  uint64_t* c = Counts(&id);
  if (!c || k >= kCounters) return 0;
  __atomic_add_fetch(&c[k], 1, __ATOMIC_SEQ_CST);
  return id;
}

void Lower(Kind k, uint64_t page) {
  if (!page) return;
  uint64_t id = 0;
  uint64_t* c = Counts(&id);
  if (!c || id != page || k >= kCounters) return;
  // A lowering past 0 (the page made again under a holder) wraps to a
  // count that no longer reaches 0: too high, never too low.
  __atomic_sub_fetch(&c[k], 1, __ATOMIC_SEQ_CST);
}

}  // namespace plat::changecount
