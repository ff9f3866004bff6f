#pragma once
// Inside the kernel objects: the object record kept in shared memory, the
// per-process object that maps it, and the futex helpers the waits use.
//
// A named object is one file in <run>/obj/<name space>/, named by a hash of
// its name. Its first page is an ObjectRecord; a mapping's bytes follow from
// offset kDataOffset. Lifetime is kept with open-file-description locks on
// two bytes of the file:
//   byte 0 (guard): held exclusively, briefly, around create/open/close;
//   byte 1 (alive): held shared by every process that has the object open.
// Who takes the guard and then gets byte 1 exclusively is alone: the object
// is new (or left by killed processes) and is initialised, or, on close, it
// is the last holder and unlinks the file. Locks die with their process, so
// killed holders never keep an object alive.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "plat/kobj_object.h"

// Internal to the platform library: not exported.
#pragma GCC visibility push(hidden)
namespace plat::kobj_detail {

enum class Kind : uint32_t { kMutex = 1, kEvent = 2, kMapping = 3 };

inline constexpr uint32_t kRecordVersion = 1;
inline constexpr size_t kMaxNameUnits = 260;
inline constexpr uint64_t kDataOffset = 4096;

struct ObjectRecord {
  char magic[8];            // "QBXKOBJ\0"
  uint32_t version;
  uint32_t kind;            // Kind
  uint32_t manual_reset;    // events
  uint32_t protect;         // mappings
  uint64_t size;            // mappings: bytes of data
  std::atomic<uint32_t> seq;        // changes (and is woken) when the object may have become free
  std::atomic<uint32_t> waiters;    // threads about to sleep, or asleep, on seq
  std::atomic<uint32_t> signalled;  // events
  std::atomic<uint32_t> sets;       // events: count of sets, for manual-reset waiters
  uint32_t name_units;
  uint32_t reserved;
  char16_t name[kMaxNameUnits];     // the name after its prefix, to tell hash collisions
  alignas(64) pthread_mutex_t mutex;  // mutexes: robust, recursive, process-shared
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(offsetof(ObjectRecord, seq) % 4 == 0);
static_assert(sizeof(ObjectRecord) <= kDataOffset);

// One object as this process sees it: one descriptor and one mapping of the
// record, shared by all handles and views of this process.
class SharedObject final : public KObject {
 public:
  ~SharedObject() override;

  Kind kind = Kind::kMutex;
  int fd = -1;                     // -1 for unnamed mutexes and events
  ObjectRecord* rec = nullptr;     // null for file-backed mappings
  bool named = false;
  std::string dir;                 // named: the name-space folder
  std::string file;                // named: the file name in it
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t data_offset = 0;        // where a mapping's bytes start in fd
  uint64_t size = 0;               // mapping size
  uint32_t protect = 0;            // mapping protection
};

// The shared object a handle's object is, or null: one type test (nothing
// derives from SharedObject), no search of the class graph.
inline SharedObject* AsShared(KObject* o) {
  return o && typeid(*o) == typeid(SharedObject) ? static_cast<SharedObject*>(o) : nullptr;
}

// ---- futexes ----
void FutexWakeAll(std::atomic<uint32_t>* word);

// Wakes multi-object waiters of a record after a change.
inline void NotifyChange(ObjectRecord* r) {
  r->seq.fetch_add(1, std::memory_order_seq_cst);
  if (r->waiters.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&r->seq);
}

// ---- handle helpers (kobj_handles.cpp) ----
struct HandleRef {
  std::shared_ptr<KObject> obj;
  uint32_t access = 0;
};
// The object and access of a handle; false with last error 6 when bad.
bool LookupHandle(KHandle h, HandleRef* out);

// ---- named objects (kobj_named.cpp) ----
struct CreateParams {
  Kind kind;
  bool create;              // false: open only
  bool take_ownership = false;
  bool manual_reset = false;
  bool signalled = false;
  uint64_t size = 0;
  uint32_t protect = 0;
};
// Creates or opens the object `name` (UTF-16, with its prefix) and returns a
// handle with `access`; sets the last error (183/0 on create success).
KHandle CreateOrOpen(std::u16string_view name, const CreateParams& p, uint32_t access);

// Mutex primitives shared by the waits (kobj_named.cpp).
// Result of taking an object: 0 not taken, 1 taken, 2 taken abandoned.
int MutexTryLock(SharedObject* o);
void MutexUnlockUndo(SharedObject* o);
// Lets go of objects kept past their last handle for an owner that no
// longer owns them.
void ReleaseUnownedKept();

}  // namespace plat::kobj_detail
#pragma GCC visibility pop
