// Faults for tests: rules that make matching operations of the layer fail,
// stall, cut or shorten. Installed in-process or through the machine setting
// "fault.rules" (read once, at the process's first check).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fault_internal.h"
#include "file_internal.h"
#include "plat/errors.h"
#include "plat/module.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat {

namespace {

// Keeps one list of fault rules for the process and answers, before an operation runs, whether it
// should fail, wait, be shortened or be reset. Plain operations go through Hit, which InjectFault
// turns into a last error; streams go through BeforeRead and BeforeWrite, whose byte limits depend
// on AfterRead reporting what was read and Forget dropping the stream's records. An atomic state
// lets a process without rules skip the mutex; the rules and stream records are touched only under
// it. Delays are slept after the mutex is released, so a stalled operation does not hold up the
// others.
constexpr char kMachineKey[] = "fault.rules";

struct Rule {
  int id;
  FileFault fault;
};

struct Faults {
  std::mutex mu;
  std::vector<Rule> rules;
  int next_id = 1;
  bool machine_loaded = false;
  std::map<uint64_t, long long> read_bytes;  // per stream, while a cutting rule is installed
  std::set<uint64_t> cut;                    // streams a rule has reset
};

Faults& State() {
  // Allocated once and not destroyed, so checks made while the process shuts down still find a
  // live mutex and list.
  static Faults* f = new Faults;
  return *f;
}

// 0: machine rules not read yet; 1: no rule; 2: some rule.
std::atomic<int> g_state{0};

// Caller holds f.mu. With no rule left, no connection stays cut.
void UpdateState(Faults& f) {
  if (f.rules.empty()) {
    f.read_bytes.clear();
    f.cut.clear();
  }
  g_state.store(f.rules.empty() ? 1 : 2, std::memory_order_release);
}

// The key is compared only at the start of a field, and a value runs to the next '|' with no
// escaping. In "ops=3|error=5", looking for error skips to position 6 and returns "5". A missing
// field and an empty one both give empty text.
std::string Field(const std::string& rule, const char* name) {
  std::string key = std::string(name) + "=";
  size_t pos = 0;
  while (pos < rule.size()) {
    size_t end = rule.find('|', pos);
    if (end == std::string::npos) end = rule.size();
    if (rule.compare(pos, key.size(), key) == 0) return rule.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return {};
}

long long Number(const std::string& text, long long def) {
  if (text.empty()) return def;
  char* end = nullptr;
  // Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8. Trailing text such as
  // "12x" gives the default.
  long long v = std::strtoll(text.c_str(), &end, 0);
  return end && *end == 0 ? v : def;
}

std::string Serialise(const FileFault& r) {
  return "ops=" + std::to_string(r.operations) + "|error=" + std::to_string(r.error) +
         "|delay=" + std::to_string(r.delay_ms) + "|count=" + std::to_string(r.count) +
         "|reset=" + std::to_string(r.reset_after_bytes) + "|maxread=" + std::to_string(r.max_read_bytes) +
         "|path=" + Utf16To8(r.path_contains) + "|process=" + Utf16To8(r.process);
}

FileFault Parse(const std::string& text) {
  FileFault r;
  r.operations = static_cast<uint32_t>(Number(Field(text, "ops"), fop::kAll));
  r.error = static_cast<uint32_t>(Number(Field(text, "error"), 112));
  r.delay_ms = static_cast<uint32_t>(Number(Field(text, "delay"), 0));
  // A count of -1 is never used up: Match skips only 0, and only positive counts are lowered.
  r.count = static_cast<int>(Number(Field(text, "count"), -1));
  r.reset_after_bytes = Number(Field(text, "reset"), -1);
  r.max_read_bytes = static_cast<uint32_t>(Number(Field(text, "maxread"), 0));
  r.path_contains = Utf8To16(Field(text, "path"));
  r.process = Utf8To16(Field(text, "process"));
  return r;
}

const std::u16string& OwnExecutableName() {
  static const std::u16string name = [] {
    std::u16string p = MainExecutablePath();
    size_t slash = p.find_last_of(u"\\/");
    return slash == std::u16string::npos ? p : p.substr(slash + 1);
  }();
  return name;
}

// Caller holds f.mu.
void LoadMachineRules(Faults& f) {
  if (f.machine_loaded) return;
  f.machine_loaded = true;
  std::string all = MachineSetting(kMachineKey);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    // Empty pieces are skipped, so a doubled or trailing ';' adds no match-everything rule.
    if (end > pos) f.rules.push_back({f.next_id++, Parse(all.substr(pos, end - pos))});
    pos = end + 1;
  }
}

bool AnyRule() {
  int s = g_state.load(std::memory_order_acquire);
  if (s == 1) return false;
  if (s == 2) return true;
  Faults& f = State();
  // Several threads may see state 0 and queue here; machine_loaded makes the later ones skip the
  // load.
  std::lock_guard<std::mutex> lock(f.mu);
  LoadMachineRules(f);
  UpdateState(f);
  return !f.rules.empty();
}

// Caller holds f.mu. The first rule of `op` that matches the name and the
// process, or null.
Rule* Match(Faults& f, uint32_t op, std::u16string_view name) {
  for (auto& r : f.rules) {
    // A used-up rule stays in the list but is passed over, letting a later rule match. The
    // returned pointer is good only under the lock, since adding or removing rules can move the
    // elements.
    if (!(r.fault.operations & op) || r.fault.count == 0) continue;
    if (!r.fault.path_contains.empty() && FindNoCase(name, r.fault.path_contains) == std::u16string_view::npos)
      continue;
    if (!r.fault.process.empty() && FindNoCase(OwnExecutableName(), r.fault.process) == std::u16string_view::npos)
      continue;
    return &r;
  }
  return nullptr;
}

void Sleep(uint32_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int AddFileFault(const FileFault& fault) {
  AnyRule();  // machine rules first, so ids stay in installation order
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  int id = f.next_id++;
  f.rules.push_back({id, fault});
  UpdateState(f);
  return id;
}

void RemoveFileFault(int id) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  std::erase_if(f.rules, [id](const Rule& r) { return r.id == id; });
  UpdateState(f);
}

void ClearFileFaults() {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  f.rules.clear();
  f.read_bytes.clear();
  f.cut.clear();
  f.machine_loaded = true;  // cleared means cleared: the machine's rules are not read again
  UpdateState(f);
}

// Changes only the stored setting. A process that has already loaded its machine rules does not
// see the addition.
void AddMachineFault(const FileFault& fault) {
  std::string all = MachineSetting(kMachineKey);
  if (!all.empty()) all += ';';
  SetMachineSetting(kMachineKey, all + Serialise(fault));
}

void ClearMachineFaults() { SetMachineSetting(kMachineKey, ""); }

namespace faultdetail {

bool Active() { return AnyRule(); }

bool Hit(uint32_t op, std::u16string_view name, uint32_t* error) {
  if (!AnyRule()) return false;
  uint32_t code = 0, delay = 0;
  {
    Faults& f = State();
    std::lock_guard<std::mutex> lock(f.mu);
    Rule* r = Match(f, op, name);
    if (!r) return false;
    if (r->fault.count > 0) --r->fault.count;
    code = r->fault.error;
    delay = r->fault.delay_ms;
  }
  Sleep(delay);
  // A rule with error 0 only stalls: its count is still spent, but the operation goes ahead and
  // `error` is left untouched.
  if (code == 0) return false;
  *error = code;
  return true;
}

namespace {

// The check of one read (`length` set, may be shortened) or write (`length`
// null) on a stream.
StreamCheck StreamFault(uint32_t op, uint64_t stream, std::u16string_view name, size_t* length) {
  StreamCheck c;
  if (!AnyRule()) return c;
  uint32_t delay = 0;
  {
    Faults& f = State();
    std::lock_guard<std::mutex> lock(f.mu);
    // Looked at before the rules, so a cut stream stays cut even when the rule that cut it has no
    // count left.
    if (f.cut.count(stream)) {
      c.reset = true;
      return c;
    }
    Rule* r = Match(f, op, name);
    if (!r) return c;
    FileFault& ff = r->fault;
    delay = ff.delay_ms;
    if (ff.reset_after_bytes >= 0) {
      // Cut once the connection has read its bytes, for writes too.
      auto it = f.read_bytes.find(stream);
      long long done = it == f.read_bytes.end() ? 0 : it->second;
      // With a limit of 0 the first read is cut at once, while a write is cut only if the stream
      // has bytes recorded.
      if (done >= ff.reset_after_bytes && (length || it != f.read_bytes.end())) {
        // The count is spent per stream cut, not per read: with count 1, one stream is reset and
        // the rule is then used up.
        if (ff.count > 0) --ff.count;
        f.cut.insert(stream);
        f.read_bytes.erase(stream);
        c.reset = true;
        return c;
      }
      long long left = ff.reset_after_bytes - done;
      // With a limit of 100 and 60 bytes read, a request for 64 becomes 40; the next read then
      // finds 100 and is cut. For a read `left` is at least 1 here, so shortening never yields 0.
      if (length && static_cast<long long>(*length) > left) *length = static_cast<size_t>(left);
    } else if (ff.max_read_bytes == 0 && ff.error != 0) {
      if (ff.count > 0) --ff.count;
      c.fail = true;
      c.error = ff.error;
    }
    // Applies on top of the reset limit, so the smaller wins: 40 bytes left and a maximum of 16
    // give 16.
    if (length && ff.max_read_bytes && *length > ff.max_read_bytes) *length = ff.max_read_bytes;
  }
  Sleep(delay);
  return c;
}

}  // namespace

StreamCheck BeforeRead(uint32_t op, uint64_t stream, std::u16string_view name, size_t* length) {
  return StreamFault(op, stream, name, length);
}

StreamCheck BeforeWrite(uint32_t op, uint64_t stream, std::u16string_view name) {
  return StreamFault(op, stream, name, nullptr);
}

void AfterRead(uint64_t stream, long long n) {
  if (n <= 0 || g_state.load(std::memory_order_acquire) != 2) return;
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  for (auto& r : f.rules)
    if (r.fault.reset_after_bytes >= 0) {
      // Added once per read however many reset rules exist, and for every stream, whether or not a
      // rule matches its name.
      f.read_bytes[stream] += n;
      return;
    }
}

// Without this, a later stream given the same number would start with the old byte total or
// already cut. Nothing needs erasing in other states, as UpdateState empties both records when the
// last rule goes.
void Forget(uint64_t stream) {
  if (g_state.load(std::memory_order_acquire) != 2) return;
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mu);
  f.read_bytes.erase(stream);
  f.cut.erase(stream);
}

}  // namespace faultdetail

bool filedetail::InjectFault(uint32_t op, std::u16string_view path) {
  uint32_t error = 0;
  if (!faultdetail::Hit(op, path, &error)) return false;
  SetLastError(error);
  return true;
}

}  // namespace plat
