// Faults for tests: rules that make matching file operations fail or slow.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "file_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace plat {

namespace {

struct Rule {
  int id;
  FileFault fault;
};

struct Faults {
  std::mutex mu;
  std::vector<Rule> rules;
  int next_id = 1;
};

Faults& State() {
  static Faults* f = new Faults;
  return *f;
}

std::atomic<bool> g_any{false};

}  // namespace

int AddFileFault(const FileFault& fault) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  int id = f.next_id++;
  f.rules.push_back({id, fault});
  g_any = true;
  return id;
}

void RemoveFileFault(int id) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  std::erase_if(f.rules, [id](const Rule& r) { return r.id == id; });
  g_any = !f.rules.empty();
}

void ClearFileFaults() {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  f.rules.clear();
  g_any = false;
}

bool filedetail::InjectFault(uint32_t op, std::u16string_view path) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  uint32_t error = 0, delay = 0;
  bool hit = false;
  {
    Faults& f = State();
    std::lock_guard<std::mutex> lock(f.mu);
    for (auto& r : f.rules) {
      if (!(r.fault.operations & op) || r.fault.count == 0) continue;
      if (!r.fault.path_contains.empty() && FindNoCase(path, r.fault.path_contains) == std::u16string_view::npos)
        continue;
      if (r.fault.count > 0) --r.fault.count;
      hit = true;
      error = r.fault.error;
      delay = r.fault.delay_ms;
      break;
    }
  }
  if (!hit) return false;
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (error == 0) return false;
  SetLastError(error);
  return true;
}

}  // namespace plat
