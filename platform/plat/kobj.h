#pragma once
// Kernel objects: mutexes, events and shared-memory mappings, named or
// unnamed, shared by every process of one machine root, and waits on them
// (and on the other waitable objects of the layer: processes, threads).
//
// Names
//   "Global\X"        the machine-wide name space;
//   "Local\X", "X"    the name space of this process's session;
//   "Session\N\X"     the name space of session N.
// Names are case-sensitive (the prefixes too), at most 260 units after the
// prefix, and hold no further backslash (3). An empty name makes an unnamed
// object. Mutexes, events and mappings share one name space: a name taken by
// another kind of object gives 6. Objects of a machine root live under
// <machine root>/run/obj/, so separate machine roots never meet.
//
// Lifetime
//   A named object lives while any handle (or mapped view) to it is open in
//   any process, and goes away with the last one, also when its holders were
//   killed. Create on a live name returns the existing object and sets the
//   last error to 183 (kAlreadyExists); on a new object the last error is 0.
//   Open of a missing name gives 2.
//
// Mutexes are owned by a thread and recursive for it. When the owning thread
// ends or its process dies while owning it, the next wait gets kWaitAbandoned
// (+i) and owns it. Release by a thread that does not own it gives 288.
//
// Events reset by hand (manual) or on the one wait they release (auto).
//
// Handles are small values of KHandle; every one that a call returns is
// closed with CloseKHandle (or held in a UniqueKHandle). Every call sets the
// calling thread's last error (plat/errors.h) when it fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "plat/errors.h"

namespace plat {

namespace err {
inline constexpr ErrorCode kFileInvalid = 1006;      // an empty file cannot be mapped
inline constexpr ErrorCode kMappedAlignment = 1132;  // view offset not a multiple of 64 KiB
}  // namespace err

// One open handle to a kernel object. A value type: copying it does not
// duplicate the handle (use DuplicateKHandle); the null handle is {}.
struct KHandle {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(KHandle a, KHandle b) { return a.value == b.value; }
};

// Access rights of Open calls (and of the handles Create returns: all).
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kMutexModifyState = 0x0001;
inline constexpr uint32_t kMutexAllAccess = 0x001F0001;
inline constexpr uint32_t kEventModifyState = 0x0002;
inline constexpr uint32_t kEventAllAccess = 0x001F0003;
inline constexpr uint32_t kMapCopy = 0x0001;
inline constexpr uint32_t kMapWrite = 0x0002;
inline constexpr uint32_t kMapRead = 0x0004;
inline constexpr uint32_t kMapAllAccess = 0x000F001F;

// Page protection of mappings.
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;

// View offsets are multiples of this.
inline constexpr uint64_t kAllocationGranularity = 0x10000;

// An alertable wait that ended because it ran queued calls.
inline constexpr uint32_t kWaitIoCompletion = 0xC0;

// At most this many handles in one wait (more give 87).
inline constexpr size_t kMaxWaitObjects = 64;

// ---- Sessions -------------------------------------------------------------

// The session of this process: QUENBOX_SESSION_ID from the environment,
// default 1. Its named objects without "Global\" are its own.
uint32_t CurrentSessionId();
// Moves this process (and the processes it starts afterwards) to another
// session. For tests that play two sessions.
void SetCurrentSessionId(uint32_t session);

// ---- Handles ----------------------------------------------------------------

// Closes a handle of any kernel object of this layer. A null, closed or
// unknown handle gives false with 6.
bool CloseKHandle(KHandle h);

// A second handle to the same object with the same access.
KHandle DuplicateKHandle(KHandle h);

// Owns one handle; closes it when it goes.
class UniqueKHandle {
 public:
  UniqueKHandle() = default;
  explicit UniqueKHandle(KHandle h) : h_(h) {}
  UniqueKHandle(UniqueKHandle&& o) noexcept : h_(o.release()) {}
  UniqueKHandle& operator=(UniqueKHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueKHandle(const UniqueKHandle&) = delete;
  UniqueKHandle& operator=(const UniqueKHandle&) = delete;
  ~UniqueKHandle() { reset(); }

  KHandle get() const { return h_; }
  explicit operator bool() const { return static_cast<bool>(h_); }
  KHandle release() {
    KHandle h = h_;
    h_ = {};
    return h;
  }
  void reset(KHandle h = {}) {
    if (h_) CloseKHandle(h_);
    h_ = h;
  }

 private:
  KHandle h_;
};

// ---- Mutexes ----------------------------------------------------------------

// Creates the mutex `name` or returns the existing one (last error 183; the
// ownership request is then ignored). With `take_ownership` a new mutex is
// owned by the calling thread. Null handle on failure.
KHandle CreateMutexObject(std::u16string_view name, bool take_ownership = false);
KHandle CreateMutexObject(std::string_view utf8_name, bool take_ownership = false);

// Opens an existing mutex (2 when missing, 6 when the name is another kind).
KHandle OpenMutexObject(std::u16string_view name, uint32_t access = kMutexAllAccess);
KHandle OpenMutexObject(std::string_view utf8_name, uint32_t access = kMutexAllAccess);

// Releases one level of the calling thread's ownership (288 when it does
// not own the mutex).
bool ReleaseMutexObject(KHandle mutex);

// ---- Events -----------------------------------------------------------------

enum class EventReset { kAuto, kManual };

// Creates the event `name` or returns the existing one (183; the kind and
// the initial state are then those of the existing event).
KHandle CreateEventObject(std::u16string_view name, EventReset reset, bool signalled);
KHandle CreateEventObject(std::string_view utf8_name, EventReset reset, bool signalled);

KHandle OpenEventObject(std::u16string_view name, uint32_t access = kEventAllAccess);
KHandle OpenEventObject(std::string_view utf8_name, uint32_t access = kEventAllAccess);

// Signals the event: a manual one releases every waiter (and those that wait
// until ResetEventObject); an auto one releases exactly one waiter, now or
// later. The handle needs kEventModifyState (else 5).
bool SetEventObject(KHandle event);
bool ResetEventObject(KHandle event);

// ---- File mappings ----------------------------------------------------------

// Creates (or returns, with 183) the shared memory `name` of `size` bytes,
// zeroed when new. Size 0 gives 87 (for a new one). An existing mapping
// keeps its own size.
KHandle CreateSharedMemory(std::u16string_view name, uint64_t size,
                           uint32_t protect = kPageReadWrite);
KHandle CreateSharedMemory(std::string_view utf8_name, uint64_t size,
                           uint32_t protect = kPageReadWrite);

// An unnamed mapping of an open host file (the descriptor is duplicated; the
// caller keeps its own). Size 0 maps the file's size (an empty file gives
// 1006); a larger size grows a file opened for writing with kPageReadWrite.
KHandle CreateFileMappingOf(int host_fd, uint64_t size, uint32_t protect = kPageReadOnly);

// Opens an existing named mapping. kMapWrite (or all access) allows
// writable views.
KHandle OpenSharedMemory(std::u16string_view name, uint32_t access = kMapAllAccess);
KHandle OpenSharedMemory(std::string_view utf8_name, uint32_t access = kMapAllAccess);

// The size of a mapping (0 with 6 for another kind of handle).
uint64_t MappingSize(KHandle mapping);

// Maps `bytes` of the mapping from `offset` (0 bytes: to the end) with
// kMapRead and/or kMapWrite (kMapAllAccess = read-write). The view keeps
// the mapping alive until UnmapView, also after its handle is closed.
// Offsets not a multiple of kAllocationGranularity give 1132; a range
// beyond the mapping or more access than the handle has gives 5.
void* MapView(KHandle mapping, uint32_t access, uint64_t offset = 0, size_t bytes = 0);

// Unmaps a view by its start address (87 for an address that starts none).
bool UnmapView(const void* view);

// ---- Waits ------------------------------------------------------------------

// Waits until the object is signalled (an event set, a mutex free, a process
// or thread ended) or `ms` milliseconds pass (kInfinite: no limit).
// kWaitObject0, kWaitAbandoned (a mutex whose owner died: now owned),
// kWaitTimeout, or kWaitFailed with the last error (6 for a handle that
// cannot be waited on).
uint32_t WaitForObject(KHandle h, uint32_t ms);

// Waits for any one of `handles` (1 to kMaxWaitObjects): the lowest
// signalled index wins and only that object is taken (an auto event reset,
// a mutex owned): kWaitObject0 + i or kWaitAbandoned + i.
// With `wait_all`, waits until every object can be taken and takes them all
// (in index order, giving back what it took when one is missing, so others
// may see an auto event or a mutex taken for a moment): kWaitObject0, or
// kWaitAbandoned + i of the lowest abandoned mutex. The same object twice
// gives 87. A wait that includes a mutex notices its owner's death within
// 50 ms; a mutex waited for alone, at once.
uint32_t WaitForObjects(std::span<const KHandle> handles, bool wait_all, uint32_t ms);

// ---- Calls queued to a thread (run in its alertable waits) -------------------

// Queues `call` to the thread `tid` (a kernel thread id of this process, as
// plat::CurrentThreadId gives). It runs on that thread, in queue order, the
// next time the thread waits alertably. False with 6 when no such thread
// runs in this process.
bool QueueThreadCall(uint32_t tid, std::function<void()> call);

// As WaitForObject(s), but alertable: calls queued to the calling thread,
// pending or arriving during the wait, run in it, and the wait then ends
// with kWaitIoCompletion.
uint32_t WaitForObjectAlertable(KHandle h, uint32_t ms);
uint32_t WaitForObjectsAlertable(std::span<const KHandle> handles, bool wait_all, uint32_t ms);

// Sleeps `ms` (kInfinite: until a call comes): 0 after the time, or
// kWaitIoCompletion once queued calls have run.
uint32_t SleepAlertable(uint32_t ms);

}  // namespace plat
