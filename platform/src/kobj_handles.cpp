// The handle table of kernel objects, sessions and the one-way signal.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kobj_internal.h"

namespace plat {

namespace kobj_detail {

// Maps the handle values callers hold to objects and the access given with each, and keeps the
// process's session number. LookupHandle copies the object's reference out under the table mutex,
// so a caller can go on using the object after another thread closes the handle. Wakes use the
// non-private futex call, because the words can lie in memory shared between processes.
void FutexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

// A handle is {generation << 32 | slot index + 1}; a closed slot's
// generation moves on, so a stale handle never finds the slot's next object.
struct Slot {
  std::shared_ptr<KObject> obj;
  uint32_t access = 0;
  uint32_t gen = 1;
};

struct Table {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
};

Table& Handles() {
  static Table* t = new Table;  // never destroyed: handles may close at exit
  return *t;
}

// The caller must hold t.mu, and the result is good only while it does, since a new slot can move
// the vector. A low half of 0 names no slot, so an all-zero handle fails here.
Slot* Find(Table& t, KHandle h) {
  uint32_t index = static_cast<uint32_t>(h.value & 0xFFFFFFFFu);
  uint32_t gen = static_cast<uint32_t>(h.value >> 32);
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot& s = t.slots[index - 1];
  if (s.gen != gen || !s.obj) return nullptr;
  return &s;
}

}  // namespace

bool LookupHandle(KHandle h, HandleRef* out) {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  Slot* s = Find(t, h);
  if (!s) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  out->obj = s->obj;
  out->access = s->access;
  return true;
}

}  // namespace kobj_detail

using namespace kobj_detail;

KHandle RegisterKObject(std::shared_ptr<KObject> object, uint32_t access) {
  if (!object) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    t.slots.emplace_back();
    index = static_cast<uint32_t>(t.slots.size() - 1);
  }
  Slot& s = t.slots[index];
  s.obj = std::move(object);
  s.access = access;
  // The first object gets index 0 and generation 1, so 0x100000001; once that is closed, the
  // slot's next handle is 0x200000001.
  return KHandle{(static_cast<uint64_t>(s.gen) << 32) | (index + 1)};
}

std::shared_ptr<KObject> KObjectOf(KHandle h) {
  HandleRef ref;
  if (!LookupHandle(h, &ref)) return nullptr;
  return ref.obj;
}

uint32_t KHandleAccess(KHandle h) {
  HandleRef ref;
  if (!LookupHandle(h, &ref)) return 0;
  return ref.access;
}

bool CloseKHandle(KHandle h) {
  std::shared_ptr<KObject> gone;  // released outside the lock: closing may wait
  {
    Table& t = Handles();
    std::lock_guard<std::mutex> lock(t.mu);
    Slot* s = Find(t, h);
    if (!s) {
      SetLastError(err::kInvalidHandle);
      return false;
    }
    gone = std::move(s->obj);
    s->obj.reset();
    s->access = 0;
    // Wraps to 1, not 0, so the upper half of an issued handle is never zero.
    s->gen = s->gen == 0xFFFFFFFFu ? 1 : s->gen + 1;
    t.free.push_back(static_cast<uint32_t>(h.value & 0xFFFFFFFFu) - 1);
  }
  gone.reset();
  return true;
}

KHandle DuplicateKHandle(KHandle h) {
  HandleRef ref;
  if (!LookupHandle(h, &ref)) return {};
  // The copy gets a slot of its own and is closed separately; ref keeps the object alive between
  // the two lockings of the table.
  return RegisterKObject(std::move(ref.obj), ref.access);
}

void SignalObject::Signal() {
  state_.store(1, std::memory_order_seq_cst);
  // The state is set before the count moves, so a thread that sees the new count also finds the
  // state set.
  seq_.fetch_add(1, std::memory_order_seq_cst);
  FutexWakeAll(&seq_);
}

// ---- sessions ----

namespace {
std::atomic<uint32_t> g_session{0};  // 0: not read yet

uint32_t SessionFromEnv() {
  const char* v = std::getenv("QUENBOX_SESSION_ID");
  if (v && *v) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The bound leaves room for the +1 in CurrentSessionId, where 0xFFFFFFFF would become 0, the
    // mark for unread. Text such as "3x" fails the end test and gives session 1.
    if (end && *end == 0 && n <= 0xFFFFFFFEu) return static_cast<uint32_t>(n);
  }
  return 1;
}
}  // namespace

uint32_t CurrentSessionId() {
  uint32_t s = g_session.load(std::memory_order_acquire);
  if (s == 0) {
    // Stored +1, so that session 0 (the services' session) is a value too.
    s = SessionFromEnv() + 1;
    g_session.store(s, std::memory_order_release);
  }
  return s - 1;
}

void SetCurrentSessionId(uint32_t session) {
  ::setenv("QUENBOX_SESSION_ID", std::to_string(session).c_str(), 1);
  g_session.store(session + 1, std::memory_order_release);
}

}  // namespace plat
