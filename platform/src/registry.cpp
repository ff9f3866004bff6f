// Registry keys and values over the SQLite store (registry_store.cpp).
#include "plat/registry.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include "plat/sysinfo.h"
#include "plat/wcase.h"
#include "fault_internal.h"
#include "registry_store.h"

// Names and value texts pass between memory and store as plain byte copies, and Units() reads
// stored bytes in place as 16-bit units.
static_assert(std::endian::native == std::endian::little, "names and texts are stored as UTF-16LE");

namespace plat::reg {

using namespace store;

namespace {

// A logical hive without rows of its own: MapLogical turns it into Software\Classes of the user
// and of the machine before any path is looked up.
constexpr int kHiveClasses = 5;
// Setting both bits is refused by the calls that take them; setting neither means the view of the
// parent key.
constexpr uint32_t kViewMask = kWow64_32Key | kWow64_64Key;
// Rights that change a key: set value, create sub-key, create link, delete,
// change permissions, change owner.
constexpr uint32_t kWriteRights = kSetValue | kCreateSubKey | kCreateLink | kDelete | 0x00040000u | 0x00080000u;
constexpr uintptr_t kPredefinedFirst = 0x80000000u;
// Larger values are read from the store on each query instead of filling the cache.
constexpr size_t kMaxCachedValueBytes = 64 * 1024;
constexpr uintptr_t kPredefinedLast = 0x80000005u;

// A stored key an open handle stands for.
struct Target {
  int hive = kHiveNone;
  // Row id of the key. A hive root has the hive's own number as id and an empty path, which is how
  // the delete calls recognise it.
  int64_t id = 0;
  bool vol = false;
  std::string path;  // folded path below the hive root
};

// An open key: where it was opened (logical hive and path, so that keys
// opened from it are found through the same view) and what it reached.
struct KeyObj {
  // Store generation the key was opened under; Resolve refuses the handle once the connection has
  // another one.
  uint64_t gen = 0;
  int hive = kHiveNone;  // kHiveMachine ... kHiveConfig or kHiveClasses
  std::vector<std::u16string> comps;
  // Granted rights without the view bits. Later calls test these bits, so a right not asked for at
  // opening is missing for the life of the handle.
  uint32_t access = 0;
  bool wow32 = false;
  bool predefined = false;
  int count = 0;  // targets: 1, or 2 for a classes key present in both hives
  // Reads go through the targets in order, while writes, deletions and the volatile flag use t[0]
  // alone.
  Target t[2];
};

// ---- Handle table ------------------------------------------------------------

struct Slot {
  // Raised each time the slot is filled, so a handle from an earlier use of the slot no longer
  // matches.
  uint32_t gen = 0;
  // Null while the slot is free.
  std::shared_ptr<const KeyObj> obj;
};

// `mu` guards both vectors. The objects themselves are const and shared, so a call can go on using
// its key without the lock while another thread closes the handle.
struct HandleTable {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
};

HandleTable& Handles() {
  // Allocated once and not destroyed, so that static destructors running at exit can still close
  // their keys.
  static HandleTable* t = new HandleTable;
  return *t;
}

Key AddHandle(std::shared_ptr<const KeyObj> obj) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  uint32_t idx;
  if (!t.free.empty()) {
    idx = t.free.back();
    t.free.pop_back();
  } else {
    idx = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[idx];
  // After a wrap the count skips 0, because SplitHandle takes a zero upper half as no handle of
  // this table.
  if (++s.gen == 0) s.gen = 1;
  s.obj = std::move(obj);
  // Generation in the upper half, slot index plus one in the lower. The first key opened gets slot
  // 0 and generation 1, so 0x0000000100000001; when it is closed and the slot used again, the new
  // handle is 0x0000000200000001 and the old one fails the generation test.
  uintptr_t v = (static_cast<uintptr_t>(s.gen) << 32) | (static_cast<uintptr_t>(idx) + 1);
  return reinterpret_cast<Key>(v);
}

bool SplitHandle(Key k, uint32_t* idx, uint32_t* gen) {
  uintptr_t v = reinterpret_cast<uintptr_t>(k);
  // Turns away null and the predefined handles, whose upper half is zero.
  if ((v >> 32) == 0 || (v & 0xFFFFFFFFu) == 0) return false;
  *gen = static_cast<uint32_t>(v >> 32);
  *idx = static_cast<uint32_t>(v & 0xFFFFFFFFu) - 1;
  return true;
}

std::shared_ptr<const KeyObj> FindHandle(Key k) {
  uint32_t idx, gen;
  if (!SplitHandle(k, &idx, &gen)) return nullptr;
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  // A closed handle whose slot has not been reused still matches the generation, but its object is
  // null, so the caller gets null in that case as well.
  if (idx >= t.slots.size() || t.slots[idx].gen != gen) return nullptr;
  return t.slots[idx].obj;
}

bool RemoveHandle(Key k) {
  uint32_t idx, gen;
  if (!SplitHandle(k, &idx, &gen)) return false;
  // Declared before the lock, so it is destroyed after the lock is released and the key object is
  // freed outside the mutex.
  std::shared_ptr<const KeyObj> dropped;
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  // The object test catches a second close of the same handle. Without it the index would enter
  // the free list twice and two later keys would share one slot.
  if (idx >= t.slots.size() || t.slots[idx].gen != gen || !t.slots[idx].obj) return false;
  dropped = std::move(t.slots[idx].obj);
  t.free.push_back(idx);
  return true;
}

bool IsPredefined(Key k) {
  uintptr_t v = reinterpret_cast<uintptr_t>(k);
  return v >= kPredefinedFirst && v <= kPredefinedLast;
}

// ---- Paths and views -----------------------------------------------------------

bool Eq(std::u16string_view a, std::u16string_view b) { return EqualsNoCase(a, b); }

// Splits "A\B\C" into its names: 161 for a leading "\" or an empty name
// inside, 87 for a name over 255 units; one trailing "\" is allowed.
ErrorCode ParsePath(std::u16string_view s, std::vector<std::u16string>* out) {
  // An empty path yields no names, so opening it gives another handle to the parent key itself.
  if (s.empty()) return err::kSuccess;
  if (s.front() == u'\\') return err::kBadPathname;
  // Just one separator is cut: "A\B\" gives A and B, while "A\\" becomes "A\", whose empty last
  // name is then refused in the loop.
  if (s.back() == u'\\') s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t bs = s.find(u'\\', start);
    size_t end = bs == std::u16string_view::npos ? s.size() : bs;
    if (end == start) return err::kBadPathname;
    if (end - start > kMaxKeyNameUnits) return err::kInvalidParameter;
    out->emplace_back(s.substr(start, end - start));
    if (bs == std::u16string_view::npos) break;
    start = bs + 1;
  }
  return err::kSuccess;
}

// The names below a classes root that the 32-bit view keeps apart; other names there are shared by
// both views.
bool IsRedirectedClass(std::u16string_view name) {
  for (std::u16string_view c : {u"CLSID", u"DirectShow", u"Interface", u"Media Type", u"MediaFoundation"})
    if (Eq(name, c)) return true;
  return false;
}

// Appends comps[from..] of a path below a classes root, as the view sees it.
void AppendClasses(std::vector<std::u16string>* out, const std::vector<std::u16string>& comps, size_t from,
                   bool wow32) {
  // Only the first name below the classes root decides. In the 32-bit view "CLSID\X" becomes
  // "WOW6432Node\CLSID\X", and ".txt\X" stays as it is.
  if (wow32 && comps.size() > from && IsRedirectedClass(comps[from])) out->emplace_back(u"WOW6432Node");
  out->insert(out->end(), comps.begin() + static_cast<ptrdiff_t>(from), comps.end());
}

struct PhysPath {
  int hive = kHiveNone;
  std::vector<std::u16string> comps;
};

// The stored paths a logical path reaches: one, or the user's and the
// machine's for a classes path (in that order).
int MapLogical(int hive, const std::vector<std::u16string>& comps, bool wow32, PhysPath out[2]) {
  if (hive == kHiveClasses) {
    // The user's path comes first, so when both keys exist the user's is t[0], its values hide the
    // machine's and writes go to it.
    for (int i = 0; i < 2; ++i) {
      out[i].hive = i == 0 ? kHiveUser : kHiveMachine;
      out[i].comps = {u"Software", u"Classes"};
      AppendClasses(&out[i].comps, comps, 0, wow32);
    }
    return 2;
  }
  out[0].hive = hive;
  std::vector<std::u16string>& p = out[0].comps;
  // Redirection concerns the Software branch alone. In the 32-bit view of the machine hive
  // "Software\App" maps to "Software\WOW6432Node\App", and "Software" itself to
  // "Software\WOW6432Node".
  if (wow32 && comps.size() >= 1 && Eq(comps[0], u"Software")) {
    bool classes = comps.size() >= 2 && Eq(comps[1], u"Classes");
    if (hive == kHiveMachine && !classes) {
      // A path that already names the 32-bit branch is kept, since a second WOW6432Node would lead
      // to a different key.
      if (comps.size() >= 2 && Eq(comps[1], u"WOW6432Node")) {
        p = comps;
      } else {
        p.push_back(comps[0]);
        p.emplace_back(u"WOW6432Node");
        p.insert(p.end(), comps.begin() + 1, comps.end());
      }
      return 1;
    }
    // Classes have their own rule in both hives. The rest of the user's Software branch has no
    // 32-bit copy and falls through to the unchanged path.
    if ((hive == kHiveMachine || hive == kHiveUser) && classes) {
      p = {comps[0], comps[1]};
      AppendClasses(&p, comps, 2, true);
      return 1;
    }
  }
  p = comps;
  return 1;
}

int HiveOfPredefined(Key k) {
  switch (reinterpret_cast<uintptr_t>(k)) {
    case 0x80000000u: return kHiveClasses;
    case 0x80000001u: return kHiveUser;
    case 0x80000002u: return kHiveMachine;
    case 0x80000003u: return kHiveUsers;
    case 0x80000005u: return kHiveConfig;
    // 0x80000004 lies inside the predefined range but has no hive here, so Resolve answers it with
    // kInvalidHandle.
    default: return kHiveNone;
  }
}

// ---- Store lookups -------------------------------------------------------------

std::string CacheKey(char kind, int64_t id, const std::string& tail) {
  std::string k;
  // One kind letter, eight raw id bytes, then the tail. The fixed width of the id keeps it from
  // running into the tail, and the letter keeps apart path lookups (K), existence (E), values (V),
  // value listings (L) and sub-key listings (C).
  k.reserve(9 + tail.size());
  k.push_back(kind);
  k.append(reinterpret_cast<const char*>(&id), sizeof id);
  k += tail;
  return k;
}

int64_t FindId(Conn* c, int hive, const std::string& path, bool* vol) {
  *vol = false;
  // A hive root needs no lookup, because its id is the hive number. A result of 0 means there is
  // no such key.
  if (path.empty()) return hive;
  // The tag is taken before the store is read and passed to CacheStore with the result; with 0 the
  // call does without the cache.
  uint64_t tag = CacheBegin(c);
  std::string ck;
  if (tag) {
    ck = CacheKey('K', hive, path);
    if (const CacheEntry* e = CacheFind(c, ck)) {
      *vol = e->vol;
      return e->found ? e->id : 0;
    }
  }
  // A miss is cached too, with `found` false, so repeated probes for an absent key need no further
  // query.
  CacheEntry e;
  {
    Scoped f(c, kFindKey);
    f.Int(1, hive);
    f.Blob(2, path);
    int rc = f.Step();
    if (rc == SQLITE_ROW) {
      e.found = true;
      e.id = sqlite3_column_int64(*f, 0);
      e.vol = sqlite3_column_int64(*f, 1) != 0;
    } else if (rc != SQLITE_DONE) {
      return 0;  // unreadable counts as missing, and is not kept
    }
  }
  *vol = e.vol;
  int64_t id = e.found ? e.id : 0;
  if (tag) CacheStore(c, tag, std::move(ck), std::move(e));
  return id;
}

bool KeyExists(Conn* c, int64_t id) {
  // Ids in this range are the hive roots, which count as existing without a query.
  if (id >= kHiveMachine && id <= kHiveConfig) return true;
  uint64_t tag = CacheBegin(c);
  std::string ck;
  if (tag) {
    ck = CacheKey('E', id, {});
    if (const CacheEntry* e = CacheFind(c, ck)) return e->found;
  }
  CacheEntry e;
  {
    Scoped s(c, kKeyExists);
    s.Int(1, id);
    int rc = s.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return true;  // cannot tell: let the call go on
    e.found = rc == SQLITE_ROW;
  }
  bool found = e.found;
  if (tag) CacheStore(c, tag, std::move(ck), std::move(e));
  return found;
}

// A value of key `id`: 0 with `*out` pointing at it, 2 when missing, or a
// read failure. `scratch` holds what was read when it is not cached.
ErrorCode LookupValue(Conn* c, int64_t id, const std::string& fold, CacheEntry* scratch, const CacheEntry** out) {
  // `*out` points into the cache or at `scratch`. Both callers copy the value out before they make
  // another lookup.
  uint64_t tag = CacheBegin(c);
  std::string ck;
  if (tag) {
    ck = CacheKey('V', id, fold);
    if (const CacheEntry* e = CacheFind(c, ck)) {
      *out = e;
      return e->found ? err::kSuccess : err::kFileNotFound;
    }
  }
  *scratch = CacheEntry{};
  {
    Scoped s(c, kGetVal);
    s.Int(1, id);
    s.Blob(2, fold);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      scratch->found = true;
      scratch->type = static_cast<uint32_t>(sqlite3_column_int64(*s, 0));
      // SQLite returns a null pointer for an empty blob, so an empty text stands in for it.
      const void* p = sqlite3_column_blob(*s, 1);
      scratch->data.assign(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(*s, 1)));
    } else if (rc != SQLITE_DONE) {
      return ReadFailure(rc);
    }
  }
  *out = scratch;
  ErrorCode r = scratch->found ? err::kSuccess : err::kFileNotFound;
  // The cache gets a copy because `*out` still points at `scratch`. Missing values have no data
  // and so pass the size test and are cached as well.
  if (tag && scratch->data.size() <= kMaxCachedValueBytes) CacheStore(c, tag, std::move(ck), *scratch);
  return r;
}

// The deepest existing key of `p` (depth 0 is the hive root).
int64_t DeepestExisting(Conn* c, const PhysPath& p, size_t* depth, bool* vol) {
  // Tries the full path first and drops one name at a time. If "Software\App" exists and
  // "Software\App\One" is asked for, length 3 misses and length 2 hits, so depth is 2.
  for (size_t n = p.comps.size(); n > 0; --n) {
    int64_t id = FindId(c, p.hive, FoldPath(p.comps, n), vol);
    if (id) {
      *depth = n;
      return id;
    }
  }
  *depth = 0;
  *vol = false;
  // The root counts as existing and not volatile, so the caller gets a usable ancestor in any
  // case.
  return p.hive;
}

// Fills the targets of `obj` from its logical path; false when none exists.
bool Locate(Conn* c, KeyObj* obj) {
  PhysPath pp[2];
  int n = MapLogical(obj->hive, obj->comps, obj->wow32, pp);
  // Starts again from zero, since CreateKey calls this up to three times on the same object.
  obj->count = 0;
  for (int i = 0; i < n; ++i) {
    std::string path = FoldPath(pp[i].comps, pp[i].comps.size());
    bool vol = false;
    int64_t id = FindId(c, pp[i].hive, path, &vol);
    // Missing keys leave no gap: for a classes path found in the machine hive alone, t[0] is the
    // machine's key.
    if (!id) continue;
    Target& t = obj->t[obj->count++];
    t.hive = pp[i].hive;
    t.id = id;
    t.vol = vol;
    t.path = std::move(path);
  }
  return obj->count > 0;
}

// A resolved key argument: an open handle's object, or one made for a
// predefined hive.
struct Ref {
  // Keeps the object alive for the whole call, even if another thread closes the handle meanwhile.
  std::shared_ptr<const KeyObj> held;
  KeyObj local;
  // Points at `*held` or at `local` inside this same struct, so a copied Ref would still point
  // into the first one.
  const KeyObj* p = nullptr;
  const KeyObj* operator->() const { return p; }
};

ErrorCode Resolve(Key k, Conn* c, Ref* r) {
  if (IsPredefined(k)) {
    int hive = HiveOfPredefined(k);
    if (hive == kHiveNone) return err::kInvalidHandle;
    KeyObj& o = r->local;
    o.gen = c->gen;
    o.hive = hive;
    // A predefined hive grants all rights at this stage; writes to the machine hive are still held
    // back by MachineWriteAllowed.
    o.access = kAllAccess;
    o.predefined = true;
    if (hive == kHiveClasses) {
      // The classes root is the one predefined key that depends on stored rows: at least one of
      // the two Software\Classes keys must exist.
      if (!Locate(c, &o)) return err::kFileNotFound;
    } else {
      o.count = 1;
      o.t[0].hive = hive;
      o.t[0].id = hive;
    }
    r->p = &o;
    return err::kSuccess;
  }
  r->held = FindHandle(k);
  // A handle from another store generation is refused, since its row ids belong to that
  // generation.
  if (!r->held || r->held->gen != c->gen) return err::kInvalidHandle;
  r->p = r->held.get();
  return err::kSuccess;
}

// The key still exists (predefined hives always do).
ErrorCode CheckAlive(Conn* c, const KeyObj* o) {
  // A handle outlives its key, because deletion removes rows and leaves the handle table alone.
  // Calls that find nothing ask here, to tell a deleted key from a missing item.
  if (o->predefined) return err::kSuccess;
  return KeyExists(c, o->t[0].id) ? err::kSuccess : err::kKeyDeleted;
}

bool MachineWriteAllowed(int hive) { return hive != kHiveMachine || IsElevated(); }

// Opens a connection and resolves `k` in one go.
// A test fault rule on the key (named by its path below the hive).
ErrorCode StoreFault(const KeyObj* o) {
  if (!faultdetail::Active()) return err::kSuccess;
  // Joins the logical names, such as "Software\App", without any WOW6432Node the view adds. A
  // predefined hive gives an empty name.
  std::u16string name;
  for (const auto& part : o->comps) {
    if (!name.empty()) name += u'\\';
    name += part;
  }
  uint32_t code = 0;
  return faultdetail::Hit(fop::kRegistry, name, &code) ? static_cast<ErrorCode>(code) : err::kSuccess;
}

// Declares `e_`, `c` and the named Ref in the calling function and returns from that function on
// failure. It therefore fits once per scope, in functions returning ErrorCode, and argument checks
// that need no store belong before it.
#define REG_BEGIN(k, ref)                 \
  ErrorCode e_ = err::kSuccess;           \
  Conn* c = Get(&e_);                     \
  if (!c) return e_;                      \
  Ref ref;                                \
  if ((e_ = Resolve(k, c, &ref)) != 0) return e_; \
  if ((e_ = StoreFault(ref.p)) != 0) return e_

// ---- Value access --------------------------------------------------------------

// Reads a value's type and bytes (through the targets in order).
ErrorCode ReadValueBytes(Conn* c, const KeyObj* o, std::u16string_view name, uint32_t* type, std::string* bytes) {
  std::string fold = Fold(name);
  CacheEntry scratch;
  for (int i = 0; i < o->count; ++i) {
    const CacheEntry* e = nullptr;
    ErrorCode r = LookupValue(c, o->t[i].id, fold, &scratch, &e);
    if (r == err::kSuccess) {
      if (type) *type = e->type;
      if (bytes) *bytes = e->data;
      return err::kSuccess;
    }
    // A read failure ends the search. Going on to the machine's value would pass it off as the
    // effective one while the user's could not be read.
    if (r != err::kFileNotFound) return r;
  }
  ErrorCode alive = CheckAlive(c, o);
  return alive ? alive : err::kFileNotFound;
}

// Every value of a key in enumeration order (a classes key in both hives
// shows the user's values, then the machine's that the user's lack).
void LoadValues(Conn* c, const KeyObj* o, std::vector<CacheItem>* out) {
  for (int i = 0; i < o->count; ++i) {
    Scoped s(c, kAllVals);
    s.Int(1, o->t[i].id);
    while (s.Step() == SQLITE_ROW) {
      CacheItem v;
      const void* f = sqlite3_column_blob(*s, 1);
      v.fold.assign(static_cast<const char*>(f ? f : ""), sqlite3_column_bytes(*s, 1));
      // From the second target on, a value whose folded name is already listed is dropped, so the
      // user's value hides the machine's.
      if (i > 0 && std::any_of(out->begin(), out->end(), [&](const CacheItem& x) { return x.fold == v.fold; }))
        continue;
      const void* n = sqlite3_column_blob(*s, 0);
      // The column size is in bytes and the name in 16-bit units, hence the division.
      v.name.assign(static_cast<const char16_t*>(n ? n : u""), sqlite3_column_bytes(*s, 0) / 2);
      v.type = static_cast<uint32_t>(sqlite3_column_int64(*s, 2));
      const void* d = sqlite3_column_blob(*s, 3);
      v.data.assign(static_cast<const char*>(d ? d : ""), sqlite3_column_bytes(*s, 3));
      out->push_back(std::move(v));
    }
  }
}

// Every sub-key name in enumeration order (merged for a classes key).
void LoadChildren(Conn* c, const KeyObj* o, std::vector<CacheItem>* out) {
  for (int i = 0; i < o->count; ++i) {
    Scoped s(c, kAllChildren);
    s.Int(1, o->t[i].id);
    while (s.Step() == SQLITE_ROW) {
      CacheItem k;
      const void* f = sqlite3_column_blob(*s, 1);
      k.fold.assign(static_cast<const char*>(f ? f : ""), sqlite3_column_bytes(*s, 1));
      const void* n = sqlite3_column_blob(*s, 0);
      k.name.assign(static_cast<const char16_t*>(n ? n : u""), sqlite3_column_bytes(*s, 0) / 2);
      out->push_back(std::move(k));
    }
  }
  if (o->count > 1) {
    // The stable sort leaves the user's entry ahead of the machine's when the folded names are
    // equal, and unique keeps the first, so the user's spelling is shown. One target needs no
    // merging and keeps the store's order.
    std::stable_sort(out->begin(), out->end(), [](const CacheItem& a, const CacheItem& b) { return a.fold < b.fold; });
    out->erase(std::unique(out->begin(), out->end(),
                           [](const CacheItem& a, const CacheItem& b) { return a.fold == b.fold; }),
               out->end());
  }
}

// A listing of the key through the read cache, so that a walk by index reads
// the store once while nothing changes.
const std::vector<CacheItem>& Listing(Conn* c, const KeyObj* o, bool values, CacheEntry* scratch) {
  // The result refers to the cache or to `scratch`, so the caller must finish with it before
  // asking for another listing with the same scratch.
  uint64_t tag = CacheBegin(c);
  std::string ck;
  if (tag) {
    // A merged classes key adds its second id to the cache key. Otherwise it would share an entry
    // with a handle that reaches the user's key alone.
    ck = CacheKey(values ? 'L' : 'C', o->t[0].id,
                  o->count > 1 ? std::string(reinterpret_cast<const char*>(&o->t[1].id), 8) : std::string());
    if (const CacheEntry* e = CacheFind(c, ck)) return e->items;
  }
  scratch->items.clear();
  if (values)
    LoadValues(c, o, &scratch->items);
  else
    LoadChildren(c, o, &scratch->items);
  scratch->found = true;
  if (tag) CacheStore(c, tag, std::move(ck), *scratch);
  return scratch->items;
}

ErrorCode CopyName(std::u16string_view n, char16_t* name, uint32_t* name_units) {
  // The buffer needs room for the ending zero, but the length handed back leaves it out in both
  // outcomes. For "Run" a buffer of 3 units gives kMoreData and 3, and one of 4 succeeds and also
  // reports 3.
  if (n.size() + 1 > *name_units) {
    *name_units = static_cast<uint32_t>(n.size());
    return err::kMoreData;
  }
  std::memcpy(name, n.data(), n.size() * 2);
  name[n.size()] = u'\0';
  *name_units = static_cast<uint32_t>(n.size());
  return err::kSuccess;
}

ErrorCode CopyData(const std::string& bytes, void* data, uint32_t* size) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  // Without a buffer this is a size query and succeeds. With a buffer `size` must be set, which
  // the public calls check before they get here.
  if (!data) {
    if (size) *size = n;
    return err::kSuccess;
  }
  if (*size < n) {
    *size = n;
    return err::kMoreData;
  }
  std::memcpy(data, bytes.data(), n);
  *size = n;
  return err::kSuccess;
}

// Builds the object of a key opened below `parent`.
std::shared_ptr<KeyObj> ChildObj(Conn* c, const KeyObj* parent, std::vector<std::u16string>&& rel,
                                 uint32_t access) {
  // The object has no targets yet; Locate must fill them before t[0] is used.
  auto obj = std::make_shared<KeyObj>();
  obj->gen = c->gen;
  obj->hive = parent->hive;
  obj->comps = parent->comps;
  obj->comps.insert(obj->comps.end(), std::make_move_iterator(rel.begin()), std::make_move_iterator(rel.end()));
  obj->access = access & ~kViewMask;
  uint32_t view = access & kViewMask;
  // An explicit view bit wins, otherwise the parent's view carries on, so keys opened below a
  // 32-bit key stay in the 32-bit view without asking again.
  obj->wow32 = view ? (view == kWow64_32Key) : parent->wow32;
  return obj;
}

bool WantsWrite(uint32_t access) { return (access & kWriteRights) != 0; }

ErrorCode MachineOpenCheck(const KeyObj* o) {
  // A classes key passes even when it reaches the machine hive, and the write calls then test the
  // hive of t[0] themselves. For other keys Locate must have run, because t[0] is read here.
  if (o->hive == kHiveClasses || !WantsWrite(o->access)) return err::kSuccess;
  return MachineWriteAllowed(o->t[0].hive) ? err::kSuccess : err::kAccessDenied;
}

}  // namespace

// ---- Keys ------------------------------------------------------------------------

ErrorCode OpenKey(Key parent, std::u16string_view sub_key, uint32_t access, Key* result) {
  if (!result) return err::kInvalidParameter;
  *result = nullptr;
  if ((access & kViewMask) == kViewMask) return err::kInvalidParameter;
  std::vector<std::u16string> rel;
  if (ErrorCode e = ParsePath(sub_key, &rel)) return e;
  REG_BEGIN(parent, p);
  // Without this test, opening below a deleted parent would report a missing key instead of
  // kKeyDeleted.
  if ((e_ = CheckAlive(c, p.p))) return e_;
  std::shared_ptr<KeyObj> obj = ChildObj(c, p.p, std::move(rel), access);
  // REG_BEGIN tested the fault rule on the parent; this tests it on the path being opened.
  if ((e_ = StoreFault(obj.get()))) return e_;
  if (!Locate(c, obj.get())) return err::kFileNotFound;
  if ((e_ = MachineOpenCheck(obj.get()))) return e_;
  *result = AddHandle(std::move(obj));
  return err::kSuccess;
}

ErrorCode CreateKey(Key parent, std::u16string_view sub_key, uint32_t options, uint32_t access, Key* result,
                    uint32_t* disposition) {
  if (!result) return err::kInvalidParameter;
  *result = nullptr;
  if ((access & kViewMask) == kViewMask) return err::kInvalidParameter;
  std::vector<std::u16string> rel;
  if (ErrorCode e = ParsePath(sub_key, &rel)) return e;
  bool want_volatile = (options & kOptionVolatile) != 0;
  REG_BEGIN(parent, p);
  if ((e_ = CheckAlive(c, p.p))) return e_;
  std::shared_ptr<KeyObj> obj = ChildObj(c, p.p, std::move(rel), access);
  if ((e_ = StoreFault(obj.get()))) return e_;

  // Moves `obj` into the handle table, so it has to be the last use of `obj` on each path that
  // calls it.
  auto finish = [&](uint32_t disp) {
    if (ErrorCode e = MachineOpenCheck(obj.get())) return e;
    if (disposition) *disposition = disp;
    *result = AddHandle(std::move(obj));
    return err::kSuccess;
  };
  // An existing key is opened without starting a transaction, and without the parent needing the
  // right to create sub-keys.
  if (Locate(c, obj.get())) return finish(kOpenedExistingKey);

  Tx tx(c);
  if (tx.begin_rc() != SQLITE_OK) return WriteFailure(tx.begin_rc());
  if (Locate(c, obj.get())) return finish(kOpenedExistingKey);  // made by another process meanwhile
  if (!(p->access & kCreateSubKey)) return err::kAccessDenied;

  // Where the new keys go: the one stored path, or for a classes key the
  // user's classes when its nearest existing ancestor is there.
  PhysPath pp[2];
  int n = MapLogical(obj->hive, obj->comps, obj->wow32, pp);
  size_t depth[2] = {0, 0};
  int64_t anc[2] = {0, 0};
  bool anc_vol[2] = {false, false};
  for (int i = 0; i < n; ++i) anc[i] = DeepestExisting(c, pp[i], &depth[i], &anc_vol[i]);
  int pick = 0;
  // Depth 2 is Software\Classes itself, so the user's side is picked when it has a key below that
  // and reaches at least as deep as the machine's. For "X\Y" with X stored for the user alone the
  // depths are 3 and 2 and the user's side gets Y; with X in neither hive the machine's does.
  if (n == 2 && !(depth[0] > 2 && depth[0] >= depth[1])) pick = 1;
  const PhysPath& where = pp[pick];
  if (!MachineWriteAllowed(where.hive)) return err::kAccessDenied;
  // A lasting key below a volatile one would lose its parent, so the caller must ask for a
  // volatile key there.
  if (anc_vol[pick] && !want_volatile) return err::kChildMustBeVolatile;

  int64_t parent_id = anc[pick];
  // Inserts the missing levels from the top down. With "Software" stored and "Software\App\One"
  // wanted, depth is 1, so i = 2 adds App and i = 3 adds One.
  for (size_t i = depth[pick] + 1; i <= where.comps.size(); ++i) {
    Scoped ins(c, kInsertKey);
    std::string path = FoldPath(where.comps, i);
    std::string fold = Fold(where.comps[i - 1]);
    ins.Int(1, parent_id);
    ins.Int(2, where.hive);
    ins.Blob(3, path);
    ins.Blob(4, fold);
    ins.Blob(5, where.comps[i - 1].data(), where.comps[i - 1].size() * 2);
    ins.Int(6, want_volatile || anc_vol[pick] ? 1 : 0);
    int rc = ins.Step();
    if (rc != SQLITE_DONE) return WriteFailure(rc);
    // The row just added is the parent of the next level.
    parent_id = sqlite3_last_insert_rowid(c->db);
  }
  if (int rc = tx.Commit(); rc != SQLITE_OK) return WriteFailure(rc);
  // Looks the path up again to fill the targets with the new row's id before a handle is made.
  if (!Locate(c, obj.get())) return err::kCantWrite;
  return finish(kCreatedNewKey);
}

ErrorCode CloseKey(Key key) {
  // Predefined handles have no slot in the table, so closing one does nothing.
  if (IsPredefined(key)) return err::kSuccess;
  return RemoveHandle(key) ? err::kSuccess : err::kInvalidHandle;
}

namespace {

// Deletes the stored tree below `t` (and `t` itself when `self`); `t` is
// not a hive root. Below "A\B" are the paths from "A\B" + "\" up to, not
// including, "A\B" + "]" (the unit after "\").
ErrorCode DeleteStoredTree(Conn* c, const Target& t, bool self) {
  // The length 2 is needed because the literals begin with a zero byte and would otherwise count
  // as empty. The range takes "A\B\C" for "A\B" but leaves "A\BC", whose next unit C sorts below
  // the separator.
  std::string lo = t.path, hi = t.path;
  lo.append("\0\\", 2);
  hi.append("\0]", 2);
  for (Stmt st : {kDelTreeVals, kDelTreeKeys}) {
    Scoped s(c, st);
    s.Int(1, t.hive);
    s.Blob(2, lo);
    s.Blob(3, hi);
    if (int rc = s.Step(); rc != SQLITE_DONE) return WriteFailure(rc);
  }
  {
    // The range above starts below the key itself, so its own values go here, also when the key is
    // to stay.
    Scoped s(c, kDelKeyVals);
    s.Int(1, t.id);
    if (int rc = s.Step(); rc != SQLITE_DONE) return WriteFailure(rc);
  }
  if (self) {
    Scoped s(c, kDelKey);
    s.Int(1, t.id);
    if (int rc = s.Step(); rc != SQLITE_DONE) return WriteFailure(rc);
  }
  return err::kSuccess;
}

// The target a key below `parent` names (for deletion): the first one found.
ErrorCode LocateChild(Conn* c, const KeyObj* parent, std::u16string_view sub_key, uint32_t view,
                      std::shared_ptr<KeyObj>* out) {
  std::vector<std::u16string> rel;
  if (ErrorCode e = ParsePath(sub_key, &rel)) return e;
  if (ErrorCode e = CheckAlive(c, parent)) return e;
  *out = ChildObj(c, parent, std::move(rel), view & kViewMask);
  if (!Locate(c, out->get())) return err::kFileNotFound;
  return err::kSuccess;
}

}  // namespace

ErrorCode DeleteKey(Key parent, std::u16string_view sub_key, uint32_t view) {
  if ((view & kViewMask) == kViewMask) return err::kInvalidParameter;
  REG_BEGIN(parent, p);
  std::shared_ptr<KeyObj> obj;
  // An empty `sub_key` names the parent itself, so the key behind the handle is then the one
  // deleted.
  if ((e_ = LocateChild(c, p.p, sub_key, view, &obj))) return e_;
  // For a classes key in both hives this is the user's copy; the machine's stays and shows through
  // afterwards.
  const Target& t = obj->t[0];
  if (t.path.empty()) return err::kAccessDenied;  // a hive root
  if (!MachineWriteAllowed(t.hive)) return err::kAccessDenied;
  Tx tx(c);
  if (tx.begin_rc() != SQLITE_OK) return WriteFailure(tx.begin_rc());
  // Asked again inside the transaction, because another process may have deleted the key since it
  // was located.
  if (!KeyExists(c, t.id)) return err::kFileNotFound;
  {
    Scoped s(c, kHasChildren);
    s.Int(1, t.id);
    if (s.Step() == SQLITE_ROW) return err::kAccessDenied;
  }
  if ((e_ = DeleteStoredTree(c, t, true))) return e_;
  if (int rc = tx.Commit(); rc != SQLITE_OK) return WriteFailure(rc);
  return err::kSuccess;
}

ErrorCode DeleteTree(Key key, std::u16string_view sub_key) {
  REG_BEGIN(key, p);
  std::shared_ptr<KeyObj> obj;
  // Without a sub-key name the contents of the key go and the key stays, so open handles to it
  // remain usable.
  bool self = !sub_key.empty();
  if (!self) {
    if ((e_ = CheckAlive(c, p.p))) return e_;
    // All three rights are needed together, as the handle's own key is emptied of both sub-keys
    // and values.
    if ((p->access & (kDelete | kEnumerateSubKeys | kQueryValue)) != (kDelete | kEnumerateSubKeys | kQueryValue))
      return err::kAccessDenied;
  } else if ((e_ = LocateChild(c, p.p, sub_key, 0, &obj))) {
    return e_;
  }
  const Target& t = self ? obj->t[0] : p->t[0];
  if (t.path.empty()) return err::kAccessDenied;  // a hive root
  if (!MachineWriteAllowed(t.hive)) return err::kAccessDenied;
  Tx tx(c);
  if (tx.begin_rc() != SQLITE_OK) return WriteFailure(tx.begin_rc());
  if (!KeyExists(c, t.id)) return self ? err::kFileNotFound : err::kKeyDeleted;
  if ((e_ = DeleteStoredTree(c, t, self))) return e_;
  if (int rc = tx.Commit(); rc != SQLITE_OK) return WriteFailure(rc);
  return err::kSuccess;
}

ErrorCode IsVolatile(Key key, bool* is_volatile) {
  if (!is_volatile) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  // The answer for an open handle is the flag read at opening; the store is asked just whether the
  // key still exists.
  if ((e_ = CheckAlive(c, p.p))) return e_;
  *is_volatile = p->t[0].vol;
  return err::kSuccess;
}

// ---- Values ------------------------------------------------------------------------

ErrorCode QueryValue(Key key, std::u16string_view name, uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  if (!(p->access & kQueryValue)) return err::kAccessDenied;
  std::string fold = Fold(name);
  CacheEntry scratch;
  for (int i = 0; i < p->count; ++i) {
    const CacheEntry* v = nullptr;
    ErrorCode r = LookupValue(c, p->t[i].id, fold, &scratch, &v);
    if (r == err::kFileNotFound) continue;
    if (r != err::kSuccess) return r;
    // Set before the copy, so the caller learns the type even when the buffer is too small or
    // absent.
    if (type) *type = v->type;
    return CopyData(v->data, data, size);
  }
  if ((e_ = CheckAlive(c, p.p))) return e_;
  return err::kFileNotFound;
}

ErrorCode SetValue(Key key, std::u16string_view name, uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return err::kInvalidParameter;
  if (name.size() > kMaxValueNameUnits) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  if (!(p->access & kSetValue)) return err::kAccessDenied;
  // The test is on the key that is written, which for a classes key may lie in the machine hive
  // although opening it for writing succeeded.
  if (!MachineWriteAllowed(p->t[0].hive)) return err::kAccessDenied;
  Tx tx(c);
  if (tx.begin_rc() != SQLITE_OK) return WriteFailure(tx.begin_rc());
  {
    Scoped s(c, kPutVal);
    std::string fold = Fold(name);
    s.Int(1, p->t[0].id);
    s.Blob(2, fold);
    // The name is stored as spelled for listings, beside the folded form used for lookups.
    s.Blob(3, name.data(), name.size() * 2);
    s.Int(4, type);
    s.Blob(5, data, size);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return WriteFailure(rc);
    // No changed row means the key's row is gone, so a deleted key is noticed without a separate
    // query.
    if (sqlite3_changes(c->db) == 0) return err::kKeyDeleted;
  }
  if (int rc = tx.Commit(); rc != SQLITE_OK) return WriteFailure(rc);
  return err::kSuccess;
}

ErrorCode DeleteValue(Key key, std::u16string_view name) {
  REG_BEGIN(key, p);
  if (!(p->access & kSetValue)) return err::kAccessDenied;
  if (!MachineWriteAllowed(p->t[0].hive)) return err::kAccessDenied;
  Tx tx(c);
  if (tx.begin_rc() != SQLITE_OK) return WriteFailure(tx.begin_rc());
  {
    Scoped s(c, kDelVal);
    std::string fold = Fold(name);
    s.Int(1, p->t[0].id);
    s.Blob(2, fold);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return WriteFailure(rc);
    // Nothing deleted has two causes, a deleted key or a value that was not there, and CheckAlive
    // tells them apart.
    if (sqlite3_changes(c->db) == 0) {
      if ((e_ = CheckAlive(c, p.p))) return e_;
      return err::kFileNotFound;
    }
  }
  if (int rc = tx.Commit(); rc != SQLITE_OK) return WriteFailure(rc);
  return err::kSuccess;
}

// ---- Enumeration -----------------------------------------------------------------------

ErrorCode EnumKey(Key key, uint32_t index, char16_t* name, uint32_t* name_units) {
  if (!name || !name_units) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  if (!(p->access & kEnumerateSubKeys)) return err::kAccessDenied;
  CacheEntry scratch;
  // The index is a position in the listing as it stands now. After key 0 is deleted the former key
  // 1 is at index 0, so a walk that deletes must not also advance.
  const std::vector<CacheItem>& all = Listing(c, p.p, false, &scratch);
  if (index < all.size()) return CopyName(all[index].name, name, name_units);
  // A deleted key lists nothing, so running past the end is the moment to find out.
  if ((e_ = CheckAlive(c, p.p))) return e_;
  return err::kNoMoreItems;
}

ErrorCode EnumValue(Key key, uint32_t index, char16_t* name, uint32_t* name_units, uint32_t* type, void* data,
                    uint32_t* size) {
  if (!name || !name_units || (data && !size)) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  if (!(p->access & kQueryValue)) return err::kAccessDenied;
  CacheEntry scratch;
  const std::vector<CacheItem>& all = Listing(c, p.p, true, &scratch);
  if (index >= all.size()) {
    if ((e_ = CheckAlive(c, p.p))) return e_;
    return err::kNoMoreItems;
  }
  const CacheItem& v = all[index];
  // When the name does not fit, the data size is still reported, so the caller can enlarge both
  // buffers and retry the same index.
  if (ErrorCode e = CopyName(v.name, name, name_units)) {
    if (size) *size = static_cast<uint32_t>(v.data.size());
    return e;
  }
  if (type) *type = v.type;
  return CopyData(v.data, data, size);
}

ErrorCode QueryKeyInfo(Key key, KeyInfo* info) {
  if (!info) return err::kInvalidParameter;
  REG_BEGIN(key, p);
  if (!(p->access & kQueryValue)) return err::kAccessDenied;
  if ((e_ = CheckAlive(c, p.p))) return e_;
  *info = KeyInfo{};
  CacheEntry scratch;
  const std::vector<CacheItem>& kids = Listing(c, p.p, false, &scratch);
  info->sub_keys = static_cast<uint32_t>(kids.size());
  // Lengths leave out the ending zero, so a buffer for EnumKey needs one unit more than this
  // maximum.
  for (auto& k : kids) info->max_sub_key_units = std::max<uint32_t>(info->max_sub_key_units, k.name.size());
  // Reuses `scratch`, which may overwrite what `kids` refers to, so the sub-keys must be dealt
  // with before this line.
  const std::vector<CacheItem>& vals = Listing(c, p.p, true, &scratch);
  info->values = static_cast<uint32_t>(vals.size());
  for (auto& v : vals) {
    info->max_value_name_units = std::max<uint32_t>(info->max_value_name_units, v.name.size());
    info->max_value_bytes = std::max<uint32_t>(info->max_value_bytes, v.data.size());
  }
  return err::kSuccess;
}

// ---- Typed helpers ---------------------------------------------------------------------

namespace {

// Copies the whole value in one read, which spares the typed getters a size query and the chance
// of a change between two calls.
ErrorCode ReadWhole(Key key, std::u16string_view name, uint32_t* type, std::string* bytes) {
  REG_BEGIN(key, p);
  if (!(p->access & kQueryValue)) return err::kAccessDenied;
  return ReadValueBytes(c, p.p, name, type, bytes);
}

std::u16string_view Units(const std::string& bytes) {
  // A view into `bytes`, which must outlive it; an odd last byte is left out.
  return std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
}

}  // namespace

ErrorCode GetString(Key key, std::u16string_view name, std::u16string* out, uint32_t* type) {
  uint32_t t = 0;
  std::string b;
  if (ErrorCode e = ReadWhole(key, name, &t, &b)) return e;
  // Handed out before the type test, so a caller that gets kInvalidData can see what is stored.
  if (type) *type = t;
  if (t != kTypeSz && t != kTypeExpandSz) return err::kInvalidData;
  std::u16string_view u = Units(b);
  // Ends at the first zero. Text stored without one is taken whole, because find then gives npos.
  out->assign(u.substr(0, u.find(u'\0')));
  return err::kSuccess;
}

ErrorCode GetMultiString(Key key, std::u16string_view name, std::vector<std::u16string>* out) {
  uint32_t t = 0;
  std::string b;
  if (ErrorCode e = ReadWhole(key, name, &t, &b)) return e;
  if (t != kTypeMultiSz) return err::kInvalidData;
  out->clear();
  std::u16string_view u = Units(b);
  // For the units a 0 b 0 0 the loop takes "a", then "b", and stops at the empty item made by the
  // last zero. A final text without its zero is still accepted.
  while (!u.empty()) {
    size_t z = u.find(u'\0');
    std::u16string_view item = u.substr(0, z);
    if (item.empty()) break;  // the empty text that ends the list
    out->emplace_back(item);
    if (z == std::u16string_view::npos) break;
    u.remove_prefix(z + 1);
  }
  return err::kSuccess;
}

ErrorCode GetDword(Key key, std::u16string_view name, uint32_t* out) {
  uint32_t t = 0;
  std::string b;
  if (ErrorCode e = ReadWhole(key, name, &t, &b)) return e;
  // The size must match exactly, and `out` is left unchanged on failure.
  if (t != kTypeDword || b.size() != 4) return err::kInvalidData;
  std::memcpy(out, b.data(), 4);
  return err::kSuccess;
}

ErrorCode GetQword(Key key, std::u16string_view name, uint64_t* out) {
  uint32_t t = 0;
  std::string b;
  if (ErrorCode e = ReadWhole(key, name, &t, &b)) return e;
  if (t != kTypeQword || b.size() != 8) return err::kInvalidData;
  std::memcpy(out, b.data(), 8);
  return err::kSuccess;
}

ErrorCode GetBytes(Key key, std::u16string_view name, std::vector<uint8_t>* out, uint32_t* type) {
  std::string b;
  // Accepts a value of whatever type and returns its bytes as stored, ending zeros included.
  if (ErrorCode e = ReadWhole(key, name, type, &b)) return e;
  out->assign(b.begin(), b.end());
  return err::kSuccess;
}

ErrorCode SetString(Key key, std::u16string_view name, std::u16string_view text, uint32_t type) {
  if (type != kTypeSz && type != kTypeExpandSz) return err::kInvalidParameter;
  std::u16string data(text);
  // The ending zero is part of the stored data: "ab" takes 3 units, so 6 bytes.
  data.push_back(u'\0');
  return SetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size() * 2));
}

ErrorCode SetMultiString(Key key, std::u16string_view name, const std::vector<std::u16string>& texts) {
  std::u16string data;
  for (const auto& t : texts) {
    // An empty text would read back as the end of the list, and a zero inside one would split it
    // in two.
    if (t.empty() || t.find(u'\0') != std::u16string::npos) return err::kInvalidParameter;
    data += t;
    data.push_back(u'\0');
  }
  // Ends the list: "a" and "b" make 5 units, so 10 bytes. An empty list stores this single zero.
  data.push_back(u'\0');
  return SetValue(key, name, kTypeMultiSz, data.data(), static_cast<uint32_t>(data.size() * 2));
}

ErrorCode SetDword(Key key, std::u16string_view name, uint32_t value) {
  return SetValue(key, name, kTypeDword, &value, 4);
}

ErrorCode SetQword(Key key, std::u16string_view name, uint64_t value) {
  return SetValue(key, name, kTypeQword, &value, 8);
}

ErrorCode SetBinary(Key key, std::u16string_view name, const void* data, uint32_t size) {
  return SetValue(key, name, kTypeBinary, data, size);
}

ErrorCode ListSubKeys(Key key, std::vector<std::u16string>* out) {
  REG_BEGIN(key, p);
  if (!(p->access & kEnumerateSubKeys)) return err::kAccessDenied;
  // Needed first, since a deleted key would otherwise give an empty list and success.
  if ((e_ = CheckAlive(c, p.p))) return e_;
  CacheEntry scratch;
  out->clear();
  for (const CacheItem& k : Listing(c, p.p, false, &scratch)) out->push_back(k.name);
  return err::kSuccess;
}

ErrorCode ListValueNames(Key key, std::vector<std::u16string>* out) {
  REG_BEGIN(key, p);
  if (!(p->access & kQueryValue)) return err::kAccessDenied;
  if ((e_ = CheckAlive(c, p.p))) return e_;
  CacheEntry scratch;
  out->clear();
  for (const CacheItem& v : Listing(c, p.p, true, &scratch)) out->push_back(v.name);
  return err::kSuccess;
}

// ---- RegKey --------------------------------------------------------------------------------

ErrorCode RegKey::Open(Key parent, std::u16string_view sub_key, uint32_t access) {
  // Releases the key held so far, even if the new one then fails to open. `parent` must not be
  // this object's own handle, which is closed by the time OpenKey looks it up.
  Close();
  return OpenKey(parent, sub_key, access, &key_);
}

ErrorCode RegKey::Create(Key parent, std::u16string_view sub_key, uint32_t access, uint32_t options,
                         uint32_t* disposition) {
  Close();
  // CreateKey takes `options` before `access`, the reverse of this method.
  return CreateKey(parent, sub_key, options, access, &key_, disposition);
}

void RegKey::Close() {
  if (key_) CloseKey(key_);
  // Makes a second Close do nothing.
  key_ = nullptr;
}

ReadStamp CurrentReadStamp() {
  ErrorCode e = err::kSuccess;
  Conn* c = store::Get(&e);
  if (!c) return {};
  // The same counter tags cached reads. With no connection, or a count of 0, the caller gets an
  // empty stamp.
  const uint64_t count = store::CacheBegin(c);
  if (!count) return {};
  return ReadStamp{c->gen, c->forks, count};
}

}  // namespace plat::reg
