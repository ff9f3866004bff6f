/*
 * Keeps a merged tree of folders and files in which an item holds what the log, the local disk and
 * the server say about it, plus a local and a server record of extra information. A folder finds
 * its children in a hash table keyed by lower-cased name, and passes changes in counts up its
 * chain of parents. The records are guarded by a mutex of the root, while links and tables are not
 * locked here. Changes to what a refresh reads raise a global count, which lets repeated refreshes
 * be skipped. Folders also register themselves in the sync root registry from their records.
 */
#include "MergeBase.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "DebugTrace.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncRootRegistry.h"
#include "plat/file.h"
#include "plat/sysinfo.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// A scheduled or pending item counts as one job of its folders; the state
// bookkeeping of the sync manager uses the same rule.
int32_t CountsAsJob(FILE_SYNC state) { return state == FILE_SYNC_SCHEDULE || state == FILE_SYNC_PENDING ? 1 : 0; }

// With no test installed no name counts as blocked.
std::atomic<FileLimitedTest> g_fileLimitedTest{nullptr};
std::mutex g_detachedRecordsLock;  // items that have no root

// The changes of every tree that an item's refresh reads (see
// MergeChangeCount); starts at 1, as 0 marks "never refreshed".
std::atomic<uint64_t> g_mergeChanges{1};

// Code that changes something a refresh reads must call this, or an old idle mark would let
// RestoreLocalExtraInfo skip work that is needed.
void NoteMergeChange() { g_mergeChanges.fetch_add(1); }

constexpr std::u16string_view kSharedRoot = u"sharedroot";
constexpr std::u16string_view kGroupRoot = u"grouproot";
constexpr std::u16string_view kPublicRoot = u"publicroot";
constexpr uint32_t kFlagsRegistered = 0x250E;

void Warn(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelWarning, text); }

// Writes a + b + c into the buffer, cut to fit with a terminator; false when
// it had to be cut (or there is no room at all).
bool PutText(char16_t* buffer, size_t capacity, std::u16string_view a, std::u16string_view b = {},
             std::u16string_view c = {}) {
  if (!buffer || capacity == 0) return false;
  size_t used = 0;
  bool whole = true;
  for (std::u16string_view part : {a, b, c}) {
    // One unit is kept back for the terminator. With a capacity of 4, "ab", "\" and "c" give "ab\"
    // and false, because no room is left for the last part.
    size_t room = capacity - 1 - used;
    size_t n = std::min(room, part.size());
    if (n < part.size()) whole = false;
    std::copy_n(part.data(), n, buffer + used);  // an empty view may hold no pointer
    used += n;
  }
  buffer[used] = 0;
  return whole;
}

// Stops at the capacity, so a field filled to its end without a terminator is not read past.
size_t TextLength(const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return n;
}

std::u16string FieldText(const char16_t* field, size_t capacity) {
  return std::u16string(field, TextLength(field, capacity));
}

// The text held with no spare room. A longer text than the storage holds
// is made at its size in one step (an assignment grew the storage past the
// size, and the shrink made it a second time).
void AssignText(std::u16string& to, std::u16string_view from) {
  if (from.size() > to.capacity()) {
    to = std::u16string(from);
    return;
  }
  to.assign(from);
  to.shrink_to_fit();
}

// Stores values in a record; false (logged, record unchanged) when memory
// is short.
template <class Values>
bool StoreRecord(ExtraInfoRecord& slot, const Values& values) {
  try {
    slot.Store(values);
    return true;
  } catch (const std::bad_alloc& e) {
    WriteLog(LogCategorySync, LogLevelError,
             u"Allocate memory for FILE_EXTRA_INFO_EX failed: " + plat::Utf8To16(e.what()));
    return false;
  }
}

// A record that is present but has no resource key counts as empty as well. Presence is tested
// first because the key is read through the block.
bool IsEmptyRecord(const ExtraInfoRecord& slot) { return !slot || slot.ResourceKey().empty(); }

// The 24-byte group permission block of a record.
void GroupBlockOf(const FILE_EXTRA_INFO_EX& r, uint8_t out[24]) {
  // The five numbers are laid end to end, 4 + 4 + 4 + 4 + 8 = 24 bytes, so two blocks can be
  // compared with memcmp without any padding in between.
  std::memcpy(out, &r.number10, 4);
  std::memcpy(out + 4, &r.number11, 4);
  std::memcpy(out + 8, &r.number12, 4);
  std::memcpy(out + 12, &r.number13, 4);
  std::memcpy(out + 16, &r.number14, 8);
}

// Splits a path at "\" (and "/"), empty parts dropped.
std::vector<std::u16string_view> SplitPath(std::u16string_view path, char16_t sep) {
  // Only the given separator splits. With a backslash, "\a\\b" gives "a" and "b", while a "/"
  // stays inside its part.
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// plat's lower-case mapping, with the ASCII units mapped in line.
inline char16_t LowerUnit(char16_t c) {
  // The ASCII branch must agree with plat's mapping, since KeyOf hashes keys already lowered by
  // plat::ToLower and expects the hash made from the raw name.
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return plat::ToLowerUnit(c);
}

// The hash of a name's key, lower-casing as it goes.
uint32_t KeyHash(std::u16string_view name) {
  uint32_t h = 2166136261u;
  for (char16_t c : name) h = (h ^ LowerUnit(c)) * 16777619u;
  // These closing steps spread the high bits into the low ones, which are the only bits a table's
  // mask looks at.
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Whether two names give the same key.
bool SameKey(std::u16string_view a, std::u16string_view b) {
  // Names are mapped unit by unit, so a key has the length of its name and different lengths
  // cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && LowerUnit(a[i]) != LowerUnit(b[i])) return false;
  return true;
}

// Prints each total with the pending change in brackets, so it has to be called before the change
// is added.
void TraceStatistics(const std::u16string& path, const MERGE_STATISTICS& s, const MERGE_STATISTICS& d) {
  DebugTrace(u"update statistics <%s>: tf:%d(%d), td:%d(%d), sf:%d(%d), sd:%d(%d),tfj:%d(%d), tdj:%d(%d), "
             u"tff:%d(%d), tdf:%d(%d)",
             path.c_str(), s.tf, d.tf, s.td, d.td, s.sf, d.sf, s.sd, d.sd, s.tfj, d.tfj, s.tdj, d.tdj, s.tff, d.tff,
             s.tdf, d.tdf);
}

}  // namespace

void SetFileLimitedTest(FileLimitedTest test) {
  g_fileLimitedTest.store(test);
  // Idle marks left under the former test must not hold under the new one.
  NoteMergeChange();
}

// The sum moves when the trees or the registry report a change, so a refresh needs just one number
// to compare.
uint64_t MergeChangeCount() { return g_mergeChanges.load() + CSyncRootRegistry::ChangeCount(); }

bool IsValidMergeItemName(std::u16string_view name) {
  // Names are joined with backslashes into paths, so a separator, a terminator or a dot entry in a
  // name would make the path point elsewhere.
  if (name.empty() || name == u"." || name == u"..") return false;
  // Three plain compares a unit (a search for any of a set searches the set
  // for each unit).
  for (const char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

bool FileExtraInfoDiffers(const FILE_EXTRA_INFO_EX& a, const FILE_EXTRA_INFO_EX& b) {
  // The location path (text5) and permissionNo are left out, so records that differ only there
  // count as equal. ExtraInfoRecord::DiffersFrom follows the same list, and a new field has to be
  // considered in both.
  return a.resourceKey != b.resourceKey || a.linkType != b.linkType || a.shareOwnerId != b.shareOwnerId ||
         a.text4 != b.text4 || a.fileStateBits != b.fileStateBits || a.folderShareBits != b.folderShareBits ||
         a.rights != b.rights || a.resourceNo != b.resourceNo || a.shareNo != b.shareNo || a.number6 != b.number6 ||
         a.number7 != b.number7 || a.state != b.state || a.linkShareNo != b.linkShareNo ||
         a.number10 != b.number10 || a.number11 != b.number11 || a.number12 != b.number12 ||
         a.number13 != b.number13 || a.number14 != b.number14 || a.number15 != b.number15 ||
         a.number16 != b.number16 || a.number17 != b.number17;
}

// ===== ExtraInfoRecord ====

// The numbers widest first (no padding), the five text lengths, then the
// texts themselves (resource key, link type, share owner, fourth text,
// location path), without terminators.
struct ExtraInfoRecord::Block {
  uint64_t resourceNo = 0;
  uint64_t shareNo = 0;
  uint64_t number6 = 0;
  uint64_t number7 = 0;
  uint64_t linkShareNo = 0;
  uint64_t number14 = 0;
  uint64_t permissionNo = 0;
  uint32_t fileStateBits = 0;
  uint32_t folderShareBits = 0;
  // The defaults here and on the next line also decide what IsDefault accepts, and so which
  // records can share the common block.
  uint32_t rights = 7;
  int32_t state = -1;
  uint32_t number10 = 0;
  uint32_t number11 = 0;
  uint32_t number12 = 0;
  uint32_t number13 = 0;
  uint32_t number15 = 0;
  uint32_t number16 = 0;
  uint32_t number17 = 0;
  uint32_t length[5] = {0, 0, 0, 0, 0};

  bool operator==(const Block&) const = default;  // the numbers and the lengths
  size_t TextUnits() const { return size_t{length[0]} + length[1] + length[2] + length[3] + length[4]; }
  char16_t* Texts() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* Texts() const { return reinterpret_cast<const char16_t*>(this + 1); }
  // The start is found by adding the lengths before it: with lengths 3, 0 and 5, text 2 begins at
  // unit 3.
  std::u16string_view Text(int i) const {
    const char16_t* at = Texts();
    for (int j = 0; j < i; ++j) at += length[j];
    return {at, length[i]};
  }
  bool SameTexts(const Block& other) const {
    // Needs an earlier successful compare of the blocks, since only one side's total length is
    // used for both.
    return std::equal(Texts(), Texts() + TextUnits(), other.Texts());  // the lengths are equal
  }
  bool IsDefault() const { return TextUnits() == 0 && *this == Block(); }

  // A block holding the texts (the numbers the defaults); `reuse`, when
  // its texts take as many units, is written over instead.
  static Block* Make(const std::u16string_view (&texts)[5], Block* reuse = nullptr) {
    size_t units = 0;
    for (auto t : texts) units += t.size();
    // Building in place resets the numbers and lengths before the texts are copied in, so the
    // given texts must not lie inside the reused block.
    Block* block = reuse && reuse->TextUnits() == units
                       ? new (reuse) Block()
                       : new (::operator new(sizeof(Block) + units * sizeof(char16_t))) Block();
    char16_t* at = block->Texts();
    for (int i = 0; i < 5; ++i) {
      block->length[i] = static_cast<uint32_t>(texts[i].size());
      at = std::copy_n(texts[i].data(), texts[i].size(), at);
    }
    return block;
  }
};
// A record that holds nothing but defaults points to this one block instead of owning storage.
// Writers tell the two cases apart by comparing pointers with it.
ExtraInfoRecord::Block* ExtraInfoRecord::Shared() {
  // Seven 64-bit numbers, eleven 32-bit ones and five lengths make 56 + 44 + 20 = 120 bytes. The
  // texts start directly behind, so the block's alignment must suit char16_t.
  static_assert(sizeof(Block) == 120 && alignof(Block) >= alignof(char16_t));
  static Block* const shared = new Block();  // never written, never freed
  return shared;
}

// Going through Take spares the shared block and counts the loss of the record as a change.
ExtraInfoRecord::~ExtraInfoRecord() { Take(nullptr); }

// Every change of a record is counted before it is made (the writers hold
// the records mutex, as a refresh reads).
void ExtraInfoRecord::Take(Block* block) {
  NoteMergeChange();
  // Only a block of the record's own is freed. It has no destructor to run, so releasing the
  // storage is enough.
  if (m_block && m_block != Shared()) ::operator delete(m_block);
  m_block = block;
}

// Gives the record a private block before a number is written. An absent or shared record gets a
// fresh copy of the defaults, and a private one is used as it is.
ExtraInfoRecord::Block* ExtraInfoRecord::Own() {
  if (!m_block || m_block == Shared()) {
    NoteMergeChange();
    const Block* from = m_block ? m_block : Shared();
    std::u16string_view none[5];
    Block* block = Block::Make(none);
    *block = *from;  // the default numbers, no texts
    m_block = block;
  }
  return m_block;
}

// Absent and "present with defaults" are different states: after this call the record tests as
// present, but its resource key is still empty.
void ExtraInfoRecord::MakePresent() {
  if (m_block) return;
  NoteMergeChange();
  m_block = Shared();
}

void ExtraInfoRecord::LoadInto(FILE_EXTRA_INFO_EX& v) const {
  // Loading needs a present record, as there is no test for a missing block here.
  const Block& b = *m_block;
  std::u16string* texts[5] = {&v.resourceKey, &v.linkType, &v.shareOwnerId, &v.text4, &v.text5};
  const char16_t* at = b.Texts();
  for (int i = 0; i < 5; ++i) {
    if (b.length[i])
      texts[i]->assign(at, b.length[i]);
    else
      texts[i]->clear();
    at += b.length[i];
  }
  CopyExtraInfoNumbers(v, b);
}

FILE_EXTRA_INFO_EX ExtraInfoRecord::Load() const {
  FILE_EXTRA_INFO_EX v;
  LoadInto(v);
  return v;
}

// The getters read through the block untested, so the caller must know that the record is present.
// The returned views point into the block and end when the record is stored again or destroyed, so
// they belong under the records mutex.
std::u16string_view ExtraInfoRecord::ResourceKey() const { return m_block->Text(0); }
std::u16string_view ExtraInfoRecord::LinkType() const { return m_block->Text(1); }
std::u16string_view ExtraInfoRecord::LocationPath() const { return m_block->Text(4); }
uint32_t ExtraInfoRecord::Rights() const { return m_block->rights; }
uint64_t ExtraInfoRecord::ResourceNo() const { return m_block->resourceNo; }
uint64_t ExtraInfoRecord::LinkShareNo() const { return m_block->linkShareNo; }
uint64_t ExtraInfoRecord::PermissionNo() const { return m_block->permissionNo; }
uint32_t ExtraInfoRecord::FileStateBits() const { return m_block->fileStateBits; }
uint32_t ExtraInfoRecord::FolderShareBits() const { return m_block->folderShareBits; }

void ExtraInfoRecord::CopyTo(FILE_EXTRA_INFO& d) const {
  const Block& b = *m_block;
  PutFixedText(d.resourceKey, 259, b.Text(0));
  PutFixedText(d.linkType, 259, b.Text(1));
  PutFixedText(d.shareOwnerId, 259, b.Text(2));
  PutFixedText(d.text4, 259, b.Text(3));
  PutFixedText(d.text5, 511, b.Text(4));
  CopyExtraInfoNumbers(d, b);
}

// Tells whether CopyTo would keep every text whole. A text may not exceed its limit, and may not
// hold a zero unit, at which the flat form would end. RestoreLocalExtraInfoNow asks this before it
// leaves two equal records alone.
bool ExtraInfoRecord::FitsFlatForm() const {
  auto fits = [](std::u16string_view text, size_t units) {
    return text.size() <= units && text.find(u'\0') == std::u16string_view::npos;
  };
  const Block& b = *m_block;
  return fits(b.Text(0), 259) && fits(b.Text(1), 259) && fits(b.Text(2), 259) && fits(b.Text(3), 259) &&
         fits(b.Text(4), 511);
}

bool ExtraInfoRecord::SameAs(const ExtraInfoRecord& other) const {
  // The same pointer covers two records that share the default block. Otherwise both must be
  // present, and the lengths have to match before the texts are compared. Unlike DiffersFrom, this
  // includes the location path and permissionNo.
  return m_block == other.m_block || (*m_block == *other.m_block && m_block->SameTexts(*other.m_block));
}

// Leaves out the location path and permissionNo, as FileExtraInfoDiffers does. Both records must
// be present.
bool ExtraInfoRecord::DiffersFrom(const ExtraInfoRecord& other) const {
  const Block& a = *m_block;
  const Block& b = *other.m_block;
  for (int i = 0; i < 4; ++i)
    if (a.Text(i) != b.Text(i)) return true;
  return a.fileStateBits != b.fileStateBits || a.folderShareBits != b.folderShareBits || a.rights != b.rights ||
         a.resourceNo != b.resourceNo || a.shareNo != b.shareNo || a.number6 != b.number6 || a.number7 != b.number7 ||
         a.state != b.state || a.linkShareNo != b.linkShareNo || a.number10 != b.number10 ||
         a.number11 != b.number11 || a.number12 != b.number12 || a.number13 != b.number13 ||
         a.number14 != b.number14 || a.number15 != b.number15 || a.number16 != b.number16 ||
         a.number17 != b.number17;
}

template <class Values>
void ExtraInfoRecord::StoreTexts(const std::u16string_view (&texts)[5], const Values& v) {
  NoteMergeChange();
  // The shared block is not offered for reuse, because other records point to it.
  Block* own = m_block && m_block != Shared() ? m_block : nullptr;
  // When new storage is needed and memory is short, this throws before the record has been
  // touched, which is what lets StoreRecord report the record as unchanged.
  Block* block = Block::Make(texts, own);
  CopyExtraInfoNumbers(*block, v);
  // Values that turn out to be all defaults give up their storage and go back to the shared block.
  if (block->IsDefault()) {
    ::operator delete(block);
    // The record's own block has just been freed, so the pointer is cleared or Take would free it
    // a second time.
    if (block == own) m_block = nullptr;
    block = Shared();
  }
  // A block rewritten in place is already held, and Take would free it.
  if (block != m_block) Take(block);
}

void ExtraInfoRecord::Store(const FILE_EXTRA_INFO_EX& v) {
  const std::u16string_view texts[5] = {v.resourceKey, v.linkType, v.shareOwnerId, v.text4, v.text5};
  StoreTexts(texts, v);
}

void ExtraInfoRecord::Store(const FILE_EXTRA_INFO& flat) {
  // The lengths are bounded by the fields, so a field without a terminator is read to its end and
  // no further.
  const std::u16string_view texts[5] = {
      {flat.resourceKey, TextLength(flat.resourceKey, 260)}, {flat.linkType, TextLength(flat.linkType, 520)},
      {flat.shareOwnerId, TextLength(flat.shareOwnerId, 260)}, {flat.text4, TextLength(flat.text4, 260)},
      {flat.text5, TextLength(flat.text5, 512)}};
  StoreTexts(texts, flat);
}

void ExtraInfoRecord::SetFileStateBits(uint32_t bits) {
  // An equal value leaves the change count alone, so idle marks stay good. An absent record still
  // goes on and becomes present.
  if (m_block && m_block->fileStateBits == bits) return;
  NoteMergeChange();
  Own()->fileStateBits = bits;
}

void ExtraInfoRecord::SetRights(uint32_t rights) {
  if (m_block && m_block->rights == rights) return;
  NoteMergeChange();
  Own()->rights = rights;
}

// ===== CMergeBase ===================================================================================

CMergeBase::~CMergeBase() = default;

// Changes the name alone. A folder's stored relative path keeps the old name until
// RebuildRelativePath or UpdateSubDirSource renews it.
bool CMergeBase::TakeName(std::u16string_view name) {
  if (!IsValidMergeItemName(name)) {
    Warn(u"Merge tree: refused the item name <" + std::u16string(name) + u">");
    return false;
  }
  // The item stays under its key in the parent's table: a new name is no
  // rename there (RenameChild is).
  std::u16string key;
  // KeyOf works from the present name, so it has to run before the name is replaced. The answer is
  // false for an item without a parent or not entered in the parent's table.
  bool keyed = m_pParent && m_pParent->m_children.KeyOf(this, key);
  NoteMergeChange();
  AssignText(m_name, name);
  if (keyed) m_pParent->m_children.NameChanged(this, key);
  return true;
}

bool CMergeBase::SetName(std::u16string_view name) { return TakeName(name); }

std::u16string CMergeBase::GetRelativePath() const {
  if (!m_pParent) return {};
  // The root's relative path is empty, so a child "a" of the root gives "\a". The parent's stored
  // path is used, with no walk upwards.
  return m_pParent->m_relativePath + u"\\" + m_name;
}

bool CMergeBase::FormatRelativePath(char16_t* buffer, size_t capacity) const {
  if (!m_pParent) return false;
  return PutText(buffer, capacity, m_pParent->m_relativePath, u"\\", m_name);
}

bool CMergeBase::HasDesktopIni() const {
  std::u16string local = GetLocalPath();
  if (local.empty()) return false;
  return plat::PathFileExists(ToShortPathName(local + u"\\Desktop.ini"));
}

bool CMergeBase::ExistsIn(int32_t source) const {
  if (source < 0 || source > 2) return false;
  return (m_presence & (1u << source)) != 0;
}

void CMergeBase::SetExistsIn(int32_t source, bool present) {
  if (source < 0 || source > 2) return;
  uint8_t bit = static_cast<uint8_t>(1u << source);
  // No change is counted, as the refresh of the records does not read the presence bits.
  m_presence = present ? (m_presence | bit) : (m_presence & ~bit);
}

// This is the answer for items that keep no sizes: 0 for a valid source and -1 for an invalid one.
// CMergeFile has its own sizes.
int64_t CMergeBase::GetSize(int32_t source) const { return source < 0 || source > 2 ? -1 : 0; }
void CMergeBase::SetSize(int32_t, int64_t) {}

// Index 0 holds the log's value, 1 the local one and 2 the server's, as RecordSourceCommon fills
// them. An invalid source gives 0, which TryGetSourceStamp can tell from a stored 0.
int64_t CMergeBase::GetSourceStamp(int32_t source) const { return source < 0 || source > 2 ? 0 : m_time[source]; }

bool CMergeBase::TryGetSourceStamp(int32_t source, int64_t& time) const {
  if (source < 0 || source > 2) return false;
  time = m_time[source];
  return true;
}

// Takes the time first and the source second, the reverse of SetSize.
void CMergeBase::SetSourceStamp(int64_t time, int32_t source) {
  NoteMergeChange();
  if (source >= 0 && source <= 2) m_time[source] = time;
}

void CMergeBase::SetLogResourceKey(std::u16string_view key) {
  NoteMergeChange();
  AssignText(m_logResourceKey, key);
}

bool CMergeBase::IsSameResourceAsRoot() const {
  return m_pRoot && m_serverResourceKey == m_pRoot->m_serverResourceKey;
}

void CMergeBase::RecordSourceCommon(int32_t source, int64_t time, std::u16string_view resourceKey) {
  NoteMergeChange();
  switch (source) {
    case kSourceLocal:
      m_presence |= kPresentLocal;
      m_time[1] = time;
      break;
    case kSourceServer:
      m_presence |= kPresentServer;
      m_time[2] = time;
      // A server report without a key keeps the key already known, whereas a log entry below
      // replaces its key even with an empty one.
      if (!resourceKey.empty()) AssignText(m_serverResourceKey, resourceKey);
      break;
    case kSourceLog:
      m_presence |= kPresentLog;
      m_time[0] = time;
      AssignText(m_logResourceKey, resourceKey);
      break;
    default:
      break;
  }
}

void CMergeBase::ChangeSyncState(FILE_SYNC state) {
  FILE_SYNC old = m_syncState;
  m_syncState = state;
  // Without a parent there are no totals to correct. The state is counted when the item is entered
  // in a folder.
  if (old == state || !m_pParent) return;
  MERGE_STATISTICS delta;
  int32_t& jobs = IsDir() ? delta.tdj : delta.tfj;
  int32_t& fails = IsDir() ? delta.tdf : delta.tff;
  // Only the difference is passed up. From scheduled to failed gives jobs 0 - 1 = -1 and failures
  // 1 - 0 = +1, and from scheduled to pending gives 0 for both, so the walk up the parents is
  // skipped.
  jobs = CountsAsJob(state) - CountsAsJob(old);
  fails = (state == FILE_SYNC_FAIL) - (old == FILE_SYNC_FAIL);
  if (jobs || fails) m_pParent->AddStatistics(delta);
}

bool CMergeBase::SetMoveRenameInfo(std::u16string_view newName, std::u16string_view destinationFolder, int32_t kind,
                                   bool localSide) {
  // One record at a time: the caller has to call ReleaseMoveRenameInfo before it can set another.
  if (m_moveInfo) {
    DebugTrace(u"Move and rename information should been released in memory after finishing to use!!");
    return false;
  }
  auto info = std::make_unique<SYNC_MOVE_ADDITIONAL_INFO>();
  info->kind = kind;
  info->localSide = localSide ? 1 : 0;
  info->newName = std::u16string(newName);
  // The destination folder is kept for a move and stays empty for the other kinds.
  if (kind == kMoveRecordMove) info->destination = std::u16string(destinationFolder);
  m_moveInfo = std::move(info);
  return true;
}

void CMergeBase::ReleaseMoveRenameInfo() { m_moveInfo.reset(); }

// ---- extra information ----

std::mutex& CMergeBase::RecordsMutex() const { return m_pRoot ? m_pRoot->RecordsLock() : g_detachedRecordsLock; }

HybridModule& CMergeBase::Hybrid() const { return m_pRoot ? m_pRoot->Hybrid() : HybridModule::Instance(); }

namespace {

// The identity read once in the thread's living IdentityReadScope.
struct IdentityMemo {
  const CMergeBase* item = nullptr;
  bool have = false;
  FILE_EXTRA_INFO flat;
};
thread_local IdentityMemo t_identityMemo;

}  // namespace

CMergeBase::IdentityReadScope::IdentityReadScope(const CMergeBase* item) {
  IdentityMemo& memo = t_identityMemo;
  // While a scope for another item is alive on this thread, the new one stays inactive and its
  // item's reads are not remembered.
  if (!item || (memo.item && memo.item != item)) return;
  // A nested scope for the same item joins the memo as it is and keeps an identity already read.
  if (!memo.item) {
    memo.item = item;
    memo.have = false;
  }
  m_item = item;
  m_active = true;
}

void CMergeBase::IdentityReadScope::End() {
  if (!m_active) return;
  // An inner scope of the same item may have ended the read already.
  if (t_identityMemo.item == m_item) {
    t_identityMemo.item = nullptr;
    t_identityMemo.have = false;
  }
  m_active = false;
}

FILE_EXTRA_INFO CMergeBase::ReadPlaceholderIdentity() {
  IdentityMemo& memo = t_identityMemo;
  if (memo.item == this && memo.have) return memo.flat;
  FILE_EXTRA_INFO flat;
  // The read's result is not examined, so the fields start at zero and rights at the default 7 in
  // case it fills in nothing. A record stored from that has no resource key, counts as empty and
  // is read again on the next request.
  std::memset(&flat, 0, sizeof(flat));
  flat.rights = 7;
  std::u16string path = GetLocalPath();
  Hybrid().GetFileExtraInfoFromPlaceholder(path, &flat, !IsDir());
  // Kept only inside a scope for this very item, so that its local and server requests share one
  // read of the disk.
  if (memo.item == this) {
    memo.flat = flat;
    memo.have = true;
  }
  return flat;
}

// Returns a copy, so the caller can use it without the mutex. The first request for an empty
// record fills it from the placeholder, which means this call can read from the disk and must not
// be made with the mutex held.
std::optional<FILE_EXTRA_INFO_EX> CMergeBase::GetFileExtraInfo(int32_t side) {
  if (side != kSideLocal && side != kSideServer) {
    WriteLog(LogCategorySync, LogLevelWarning, u"CMergeBase::GetFileExtraInfo returns nullptr");
    return std::nullopt;
  }
  ExtraInfoRecord& slot = side == kSideLocal ? m_localExtra : m_serverExtra;
  {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    if (!IsEmptyRecord(slot)) return slot.Load();
  }
  // The placeholder is read without the mutex; a record another thread
  // stored meanwhile is kept.
  FILE_EXTRA_INFO flat = ReadPlaceholderIdentity();
  std::lock_guard<std::mutex> lock(RecordsMutex());
  if (!IsEmptyRecord(slot)) return slot.Load();
  if (!StoreRecord(slot, flat)) return std::nullopt;
  // What the placeholder says serves both sides, so an empty local record is filled along with the
  // server's and needs no second read.
  if (side == kSideServer && IsEmptyRecord(m_localExtra)) StoreRecord(m_localExtra, flat);
  return slot.Load();
}

void CMergeBase::SetServerResourceKey(std::u16string_view key) {
  NoteMergeChange();
  AssignText(m_serverResourceKey, key);
  // Makes sure a record exists before the key is put in. This locks the mutex itself, so it has to
  // come before the lock below.
  if (!GetFileExtraInfo(kSideServer)) return;
  std::lock_guard<std::mutex> lock(RecordsMutex());
  if (m_serverExtra && m_serverExtra.ResourceKey() != key) {
    FILE_EXTRA_INFO_EX server = m_serverExtra.Load();
    server.resourceKey.assign(key);
    // The state bits belonged to the former resource and do not carry over to the new key.
    server.fileStateBits = 0;
    StoreRecord(m_serverExtra, server);
  }
}

// Unlike SetServerResourceKey, this does not read the placeholder, and a record that is absent
// stays absent.
void CMergeBase::StoreServerResourceKey(std::u16string_view key) {
  NoteMergeChange();
  AssignText(m_serverResourceKey, key);
  std::lock_guard<std::mutex> lock(RecordsMutex());
  if (m_serverExtra && m_serverExtra.ResourceKey() != key) {
    FILE_EXTRA_INFO_EX server = m_serverExtra.Load();
    server.resourceKey.assign(key);
    server.fileStateBits = 0;
    StoreRecord(m_serverExtra, server);
  }
}

namespace {

// The item flags with the blocked bit as the item's name gives it.
uint32_t WithBlockedBit(uint32_t flags, const std::u16string& name) {
  FileLimitedTest limited = g_fileLimitedTest.load();
  // The bit is set or cleared by the name alone. With no test installed it is cleared, whatever
  // the given flags say.
  return limited && limited(name) != 0 ? flags | kItemFlagBlocked : flags & ~kItemFlagBlocked;
}

}  // namespace

// A local record is written to both sides, a server record to the server side only. Before
// storing, the old and new placeholder state are compared to decide on a refresh, and a folder is
// registered after the mutex is released.
void CMergeBase::SetFileExtraInfo(const FILE_EXTRA_INFO& record, int32_t side) {
  const uint32_t flags = WithBlockedBit(record.fileStateBits, m_name);
  bool folder = IsDir();
  bool serverEmpty;
  {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    // The reads and compares below go through the blocks, so both records have to be present, if
    // only with defaults.
    m_localExtra.MakePresent();
    m_serverExtra.MakePresent();
    serverEmpty = m_serverExtra.ResourceKey().empty();
  }
  // The old state is read from the placeholder before the server record overwrites it, as the
  // compare below would otherwise run against defaults. The call locks for itself, so it stands
  // between the two locked parts.
  if (!NeedsStateRefresh() && serverEmpty && side == kSideServer) GetFileExtraInfo(kSideServer);

  bool registerFolder = false;
  {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    if (!NeedsStateRefresh()) {
      // This compare has to precede the stores, which overwrite the old bits. The exclusive or
      // leaves the bits that changed, and only those shown in the placeholder matter here.
      bool refresh = folder ? ((m_serverExtra.FolderShareBits() ^ record.folderShareBits) & 0x8) != 0
                            : ((m_serverExtra.FileStateBits() ^ flags) & kItemFlagPlaceholderState) != 0;
      if (refresh) SetStateRefresh(true);
    }
    if (side == kSideLocal) {
      m_localExtra.Store(record);
      m_serverExtra.Store(record);
      registerFolder = folder;
    } else if (side == kSideServer) {
      m_serverExtra.Store(record);
      if (folder) {
        const FILE_EXTRA_INFO_EX l = m_localExtra.Load();
        uint8_t blockR[24], blockL[24];
        FILE_EXTRA_INFO_EX given;
        AssignFileExtraInfo(given, record);
        GroupBlockOf(given, blockR);
        GroupBlockOf(l, blockL);
        // Compares what bears on the registration. Keys, link fields, state bits, the location
        // path and permissionNo are left out, so a change in those alone does not register the
        // folder.
        bool same = given.shareOwnerId == l.shareOwnerId && record.folderShareBits == l.folderShareBits &&
                    record.rights == l.rights && record.shareNo == l.shareNo && record.number6 == l.number6 &&
                    record.number7 == l.number7 && record.state == l.state &&
                    std::memcmp(blockR, blockL, 24) == 0 && record.number15 == l.number15 &&
                    record.number16 == l.number16 && record.number17 == l.number17 && given.text4 == l.text4;
        if (!same) {
          plat::FileTimeRecord s = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(m_time[kSourceServer]));
          plat::FileTimeRecord t = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(m_time[kSourceLocal]));
          // Changed values are registered only when the server and local times lie in different
          // whole seconds.
          registerFolder = CompareFileTimeToSecond(&s, &t) != 0;
        }
      }
    }
    // The stores above put in the record's bits as given, so the server record gets the bits with
    // the blocked bit corrected afterwards. The local record keeps the bits as given.
    m_serverExtra.SetFileStateBits(flags);
  }
  // Paths are built and the registry is called without the records mutex held.
  if (registerFolder) RegisterFolder(record);
}

// Picks the registration by the parent's resource key first, and by the folder's own share bits
// only when the parent is none of the three special roots.
void CMergeBase::RegisterFolder(const FILE_EXTRA_INFO& r) {
  CMergeDir* parent = m_pParent;
  if (!parent) return;
  CSyncRootRegistry* registry = GetSyncRootRegistry();
  if (!registry) return;
  if (parent->IsSameResourceAsRoot()) return;  // folders directly in the sync root
  // The path in place when it fits (the queries register a folder on each
  // call), else whole.
  char16_t formatted[1024];
  std::u16string whole;
  std::u16string_view path;
  if (FormatServerPath(formatted, std::size(formatted))) {
    path = formatted;
  } else {
    whole = GetServerPath();
    path = whole;
  }
  int64_t serverTime = m_time[kSourceServer];
  auto parentIs = [&](std::u16string_view key) {
    // Either key will do, so a parent known only from the log is recognised too.
    return parent->m_serverResourceKey == key || parent->m_logResourceKey == key;
  };
  auto groupRegistration = [&](uint32_t kind) {
    registry->RegisterRoot(path, kind, FieldText(r.text4, 260), static_cast<int32_t>(r.number15), static_cast<int64_t>(r.shareNo),
                           static_cast<int32_t>(r.number16), static_cast<int32_t>(r.number10), serverTime,
                           &r.number10, r.state, static_cast<int64_t>(r.permissionNo));
  };
  if (parentIs(kSharedRoot)) {
    registry->UnregisterRoot(path);
    registry->RegisterRoot(path, kRegKindSharedFolder, FieldText(r.shareOwnerId, 260), static_cast<int32_t>(r.number6),
                           static_cast<int64_t>(r.shareNo), static_cast<int32_t>(r.number7),
                           static_cast<int32_t>(r.rights), serverTime, nullptr, -1,
                           static_cast<int64_t>(r.permissionNo));
  } else if (parentIs(kGroupRoot)) {
    groupRegistration(r.number17 == 4   ? kRegKindExternalGroupFolder
                      : r.number17 == 5 ? kRegKindGroupFolderOther
                                        : kRegKindGroupFolder);
  } else if (parentIs(kPublicRoot)) {
    groupRegistration(kRegKindPublicFolder);
  } else if (r.folderShareBits & kFlagsRegistered) {
    FileAdvancedInfoWithParent found;
    // The owner's name and sub kind of a nested folder come from the nearest registration at or
    // above the parent. RefreshAncestorExtraInfo therefore works from the top down.
    registry->FindRootForPath(parent->GetServerPath(), found);
    uint32_t kind = r.folderShareBits;
    // Below such a root, bits 0x4 and 0x8 together (0xC) become 0x408, and 0x4 alone becomes
    // 0x400. Both then take the branch that uses the ancestor's data.
    if (((found.item.kind | found.ancestorKinds) & 0x2200) && (kind & 0x4)) kind = (kind & 0x8) ? 0x408 : 0x400;
    if (kind & 0x400) {
      registry->RegisterRoot(path, kind, found.item.ownerName, found.item.subKind, static_cast<int64_t>(r.shareNo),
                             found.item.extraValue, static_cast<int32_t>(r.rights), serverTime, nullptr, r.state,
                             static_cast<int64_t>(r.permissionNo));
    } else {
      // Rights of 0 are registered as 7, the default of a record.
      registry->RegisterBasicRoot(path, kind, static_cast<int64_t>(r.shareNo),
                                  r.rights == 0 ? 7 : static_cast<int32_t>(r.rights));
    }
    if (r.folderShareBits & 0x8) registry->SetIdPath(static_cast<int64_t>(r.linkShareNo), path);
  } else if (r.folderShareBits == 0) {
    // A folder without share bits loses its registration. Bits that are not zero but match none of
    // the registered ones leave the registry as it is.
    registry->UnregisterRoot(path);
  }
}

bool CMergeBase::ExtraInfoDiffers() {
  bool serverFilled;
  {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    if (!m_serverExtra || !m_localExtra) return false;
    // Two empty records say nothing yet, so they are not reported as different.
    if (m_serverExtra.ResourceKey().empty() && m_localExtra.ResourceKey().empty()) return false;
    serverFilled = !m_serverExtra.ResourceKey().empty();
  }
  // Fills an empty local record from the placeholder, so that it is not reported as different just
  // because it had not been read. The mutex is released meanwhile because the call takes it.
  if (serverFilled) GetFileExtraInfo(kSideLocal);
  std::lock_guard<std::mutex> lock(RecordsMutex());
  return m_serverExtra.DiffersFrom(m_localExtra);
}

bool CMergeBase::HasPlaceholderStateFlags() {
  auto server = GetFileExtraInfo(kSideServer);
  if (!server) return false;
  // These are the same bits that SetFileExtraInfo watches to ask for a refresh: a share bit for
  // folders, the placeholder state for files.
  return IsDir() ? (server->folderShareBits & 0x8) != 0 : (server->fileStateBits & kItemFlagPlaceholderState) != 0;
}

void CMergeBase::ReplaceLocalExtraPath(std::u16string_view oldText, std::u16string_view newText) {
  if (oldText.empty()) return;
  std::lock_guard<std::mutex> lock(RecordsMutex());
  // When the text does not occur nothing is stored, so no change is counted and idle marks stay
  // good.
  if (!m_localExtra || plat::FindNoCase(m_localExtra.LocationPath(), oldText) == std::u16string::npos) return;
  FILE_EXTRA_INFO_EX local = m_localExtra.Load();
  std::u16string& path = local.text5;
  size_t pos = 0;
  while ((pos = plat::FindNoCase(path, oldText, pos)) != std::u16string::npos) {
    path.replace(pos, oldText.size(), newText);
    // Goes on behind the inserted text: replacing "\A" by "\AB" would otherwise find "\A" again in
    // its own result and not end.
    pos += newText.size();
  }
  StoreRecord(m_localExtra, local);
}

void CMergeBase::RefreshAncestorExtraInfo() {
  if (!m_pRoot) return;
  // The items along the server path are the item and its ancestors below
  // the root (the server root path is empty); a chain that does not reach
  // the root (a branch being moved) is walked by its path's names instead.
  CMergeBase* chain[64];
  size_t depth = 0;
  const CMergeBase* top = this;
  for (CMergeBase* at = this; at && at != m_pRoot && depth < 64; at = at->m_pParent) {
    chain[depth++] = at;
    top = at;
  }
  // A full array may have cut the chain short, so it is not trusted to reach the root either.
  if (depth == 64 || top->m_pParent != m_pRoot) {
    depth = 0;
    CMergeDir* current = m_pRoot;
    for (std::u16string_view part : SplitPath(GetServerPath(), u'\\')) {
      CMergeBase* found = current ? current->FindChild(part) : nullptr;
      if (!found) break;
      // With more than 64 items along the path the array is given up and the items are refreshed
      // while walking.
      if (depth == 64) return RefreshAlongPath();
      chain[depth++] = found;
      current = found->IsDir() ? static_cast<CMergeDir*>(found) : nullptr;
    }
    // The walk by names collects from the top down, and reversing it gives the order of the first
    // loop, the deepest item first.
    std::reverse(chain, chain + depth);
  }
  // Top down, the first component's item excepted.
  for (size_t i = depth - (depth ? 1 : 0); i-- > 0;) chain[i]->RestoreLocalExtraInfo();
}

// The same refresh with no limit on depth. It restores each item as it is found, skips the first,
// and ends at a name that is missing or lies below a file.
void CMergeBase::RefreshAlongPath() {
  CMergeDir* current = m_pRoot;
  bool first = true;
  for (std::u16string_view part : SplitPath(GetServerPath(), u'\\')) {
    CMergeBase* found = current ? current->FindChild(part) : nullptr;
    if (!found) break;
    if (!first) found->RestoreLocalExtraInfo();
    first = false;
    current = found->IsDir() ? static_cast<CMergeDir*>(found) : nullptr;
  }
}

// The local record stored again (both records take it, a folder is
// registered by it). A server record already equal to it, with the blocked
// bit the name gives, is left as it is: storing it again changes nothing
// but the registry.
void CMergeBase::RestoreLocalExtraInfo() {
  // A refresh that changed nothing changes nothing again while nothing it
  // reads has changed: the records, names, places, keys and times of the
  // trees and the registry (the change count), the blocked-extension test
  // (not counted: its list is the control object's; with one installed
  // every refresh runs).
  if (g_fileLimitedTest.load()) {
    RestoreLocalExtraInfoNow();
    return;
  }
  const uint64_t before = MergeChangeCount();
  if (IsDir()) {
    std::atomic<uint64_t>& idleAt = static_cast<CMergeDir*>(this)->m_refreshIdleAt;
    // An equal count means that nothing the last idle refresh read has changed since.
    if (idleAt.load(std::memory_order_acquire) == before) return;
    RestoreLocalExtraInfoNow();
    // The mark is left only when the refresh itself raised nothing. If it did change something,
    // the next call runs once more and marks then.
    if (MergeChangeCount() == before) idleAt.store(before, std::memory_order_release);
    return;
  }
  // A file's mark is 32 bits wide (from a count above that on, every
  // refresh of a file runs), and is left only by a refresh that found the
  // local record (one read from the placeholder may find more next time).
  std::atomic<uint32_t>& idleAt = static_cast<CMergeFile*>(this)->m_refreshIdleAt;
  // The value 0 means "never refreshed", and a larger count than 32 bits can hold could be
  // mistaken for an older one once cut down.
  const bool markable = before != 0 && before <= UINT32_MAX;
  if (markable && idleAt.load(std::memory_order_acquire) == before) return;
  const bool recordsOnly = RestoreLocalExtraInfoNow();
  if (markable && recordsOnly && MergeChangeCount() == before)
    idleAt.store(static_cast<uint32_t>(before), std::memory_order_release);
}

bool CMergeBase::RestoreLocalExtraInfoNow() {
  // The flat copy is made from the stored record in place; a missing or
  // empty one is read from the placeholder first.
  FILE_EXTRA_INFO flat;
  bool have = false, same = false;
  {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    if (!IsEmptyRecord(m_localExtra)) {
      const ExtraInfoRecord& local = m_localExtra;
      // Leaving the records alone requires all of this: both sides equal, the blocked bit already
      // as the name gives it, and texts that the flat form would carry unchanged.
      same = m_serverExtra && m_serverExtra.SameAs(local) &&
             WithBlockedBit(local.FileStateBits(), m_name) == local.FileStateBits() && local.FitsFlatForm();
      // An unchanged file needs no flat copy, while an unchanged folder still needs one to
      // register itself.
      if (!same || IsDir()) local.CopyTo(flat);
      have = true;
    }
  }
  // Taken before the placeholder is tried, this tells the caller whether the refresh relied on a
  // stored record alone.
  const bool recordsOnly = have;
  if (!have) {
    if (auto local = GetFileExtraInfo(kSideLocal)) {
      CopyItemAttributes(flat, *local);
      have = true;
    }
  }
  if (same) {
    // Storing equal records again would count a change and prevent the idle mark, so only the
    // registration is repeated.
    if (IsDir()) RegisterFolder(flat);
  } else if (have) {
    SetFileExtraInfo(flat, kSideLocal);
  }
  return recordsOnly;
}

bool CMergeBase::IsInOwnSharedFolder() {
  // The ancestors register themselves here, and the look-up below depends on those entries being
  // up to date.
  RefreshAncestorExtraInfo();
  CSyncRootRegistry* registry = GetSyncRootRegistry();
  if (!registry) return false;
  FileAdvancedInfoWithParent found;
  registry->FindRootForPath(GetServerPath(), found);
  // The item's own registration or one further up is enough.
  return ((found.item.kind | found.ancestorKinds) & kRegKindOwnShared) != 0;
}

bool CMergeBase::IsParentInOwnSharedFolder() { return m_pParent && m_pParent->IsInOwnSharedFolder(); }

// ===== CMergeFile ===================================================================================

CMergeFile::CMergeFile(std::u16string_view name) { AssignText(m_name, name); }

// Takes its counts off the parent but not its table entry. The entry has to be erased before the
// delete, as DestroyEntry does, or the table would keep a dead pointer.
CMergeFile::~CMergeFile() {
  if (m_pParent) m_pParent->UpdateStatisticsForChild(this, false);
}

std::u16string CMergeFile::GetLocalPath() const {
  if (!m_pParent) return {};
  return m_pParent->GetLocalPath() + u"\\" + m_name;
}

std::u16string CMergeFile::GetServerPath() const {
  if (!m_pParent) return {};
  return m_pParent->GetServerPath() + u"\\" + m_name;
}

template <class Format>
bool CMergeFile::FormatFromParent(char16_t* buffer, size_t capacity, Format format) const {
  if (!m_pParent || !buffer || capacity == 0) return false;
  if (!format(m_pParent, buffer, capacity)) return false;
  // The parent's path leaves at least its terminator's place, and the name is written from there.
  // A name that does not fit is cut and the result is false.
  size_t used = TextLength(buffer, capacity);
  return PutText(buffer + used, capacity - used, u"\\", m_name);
}

bool CMergeFile::FormatLocalPath(char16_t* buffer, size_t capacity) const {
  return FormatFromParent(buffer, capacity,
                          [](const CMergeDir* p, char16_t* b, size_t c) { return p->FormatLocalPath(b, c); });
}

bool CMergeFile::FormatServerPath(char16_t* buffer, size_t capacity) const {
  return FormatFromParent(buffer, capacity,
                          [](const CMergeDir* p, char16_t* b, size_t c) { return p->FormatServerPath(b, c); });
}

int64_t CMergeFile::GetSize(int32_t source) const { return source < 0 || source > 2 ? -1 : m_size[source]; }

void CMergeFile::SetSize(int32_t source, int64_t size) {
  if (source >= 0 && source <= 2) m_size[source] = size;
}

// Abnormal means a time that converts to nothing usable together with a size that differs from the
// other side's. Either one alone is accepted.
bool CMergeFile::IsAbnormalTime(int64_t size, int64_t time, int32_t source) const {
  plat::FileTime utc = 0;
  // A failed conversion is treated like the time 0.
  if (!plat::LocalFileTimeToFileTime(static_cast<plat::FileTime>(time), &utc)) utc = 0;
  if (utc != 0) return false;
  // Local data is measured against the server's size, and data from the server or the log against
  // the local size.
  int64_t other = source == kSourceLocal ? m_size[kSourceServer] : m_size[kSourceLocal];
  if (other == size) return false;
  DebugTrace(u"MergeFile is abnormal lowdate: %d, highdate: %d, size: [original=%d  update=%d]",
             static_cast<int32_t>(utc & 0xFFFFFFFFu), static_cast<int32_t>(utc >> 32), static_cast<int32_t>(other),
             static_cast<int32_t>(size));
  return true;
}

void CMergeFile::UpdateSource(std::u16string_view name, int64_t size, int64_t time, int32_t source,
                              std::u16string_view resourceKey, uint32_t flags, CMergeRootDir* root) {
  if (name != m_name) TakeName(name);
  // A null root means "keep the present one".
  if (root && root != m_pRoot) {
    NoteMergeChange();
    m_pRoot = root;
  }
  m_abnormal = 0;
  if (IsAbnormalTime(size, time, source)) m_abnormal = 1;
  RecordSourceCommon(source, time, resourceKey);
  switch (source) {
    case kSourceLocal:
      m_size[1] = size;
      break;
    case kSourceServer:
      // Server and log flags are kept apart, and flags given with a local update are not stored.
      m_serverFlags = flags;
      m_size[2] = size;
      break;
    case kSourceLog:
      m_size[0] = size;
      m_logFlags = flags;
      break;
    default:
      break;
  }
}

// Updates size, time and presence for a source whose name, key and flags are unchanged.
void CMergeFile::SetSourceTimes(int64_t size, int64_t time, int32_t source) {
  if (source < 0 || source > 2) return;
  m_abnormal = IsAbnormalTime(size, time, source) ? 1 : 0;
  SetExistsIn(source, true);
  NoteMergeChange();
  m_time[source] = time;
  m_size[source] = size;
}

void CMergeFile::ClearSource(int32_t source) {
  if (source < 0 || source > 2) return;
  SetExistsIn(source, false);
  m_size[source] = 0;
  NoteMergeChange();
  m_time[source] = 0;
}

void CMergeFile::RecordDecidedServerVersion() {
  // A record is made even when the server has no such file. Its onServer then stays false, which
  // differs from having no record at all.
  auto seen = std::make_unique<DecidedServerVersion>();
  if (ExistsIn(kSourceServer)) {
    seen->onServer = true;
    seen->key = m_serverResourceKey;
    seen->size = m_size[kSourceServer];
    seen->time = m_time[kSourceServer];
  }
  m_decided = std::move(seen);
}

void CMergeFile::SetExtraInfoState(int32_t value, bool toReadOnly) {
  // Only items present on the local disk carry rights to change.
  if (!(m_presence & kPresentLocal)) return;
  // For a read-only change any value with bit 4 is reduced to 1 altogether, so 7 becomes 1, not 3.
  if ((value & 4) && toReadOnly) value = 1;
  // Both records are filled first, outside the lock, since these calls lock for themselves.
  if (!GetFileExtraInfo(kSideServer) || !GetFileExtraInfo(kSideLocal)) return;
  std::lock_guard<std::mutex> lock(RecordsMutex());
  if (m_serverExtra && m_localExtra) {
    // Both sides get the same rights, so that this change does not make the records differ.
    m_serverExtra.SetRights(static_cast<uint32_t>(value));
    m_localExtra.SetRights(static_cast<uint32_t>(value));
  }
}

// ===== MergeChildTable ==============================================================================

MergeChildTable::~MergeChildTable() { delete[] m_slots; }

// Folders use this to take the whole table out before its items are deleted or moved, so nothing
// alters the table being walked.
void MergeChildTable::swap(MergeChildTable& other) noexcept {
  NoteMergeChange();
  std::swap(m_slots, other.m_slots);
  std::swap(m_size, other.m_size);
  std::swap(m_mask, other.m_mask);
  std::swap(m_apart, other.m_apart);
}

bool MergeChildTable::KeyMatches(const Slot& slot, std::u16string_view name) const {
  // The key is normally the item's name in lower case and is not stored. An item renamed without
  // RenameChild keeps its old key, which is then held in m_apart and marked by the flag.
  if (slot.flags & kApart) {
    auto it = m_apart->find(slot.item);
    return it != m_apart->end() && SameKey(it->second, name);
  }
  return SameKey(slot.item->m_name, name);
}

uint32_t MergeChildTable::Hash(std::u16string_view name) { return KeyHash(name); }

size_t MergeChildTable::Find(std::u16string_view name, uint32_t h) const {
  if (!m_slots) return npos;
  // Probes slot by slot and wraps at the end. The loop ends because Insert keeps at least a
  // quarter of the slots empty, so a free one is reached.
  for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
    const Slot& slot = m_slots[i];
    if (!slot.item) return npos;
    // The stored hash is compared first, so a name is read only when the hashes agree.
    if (slot.hash == h && KeyMatches(slot, name)) return i;
  }
}

// Gives the key under which this very item is entered. The key is worked out from m_apart or the
// name, and the probe then looks for the item's pointer, so another item with the same name does
// not count.
bool MergeChildTable::KeyOf(const CMergeBase* item, std::u16string& key) const {
  if (!m_slots || !item) return false;
  bool apart = false;
  if (m_apart) {
    auto it = m_apart->find(item);
    if (it != m_apart->end()) {
      key = it->second;
      apart = true;
    }
  }
  if (!apart) key = plat::ToLower(item->m_name);
  uint32_t h = KeyHash(key);
  for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
    const Slot& slot = m_slots[i];
    if (!slot.item) return false;
    if (slot.item == item) return slot.hash == h;
  }
}

// The entry stays in its slot, as its place depends on the key and not on the name. An item
// entered as "a.txt" and now named "b.txt" is still found under "a.txt", and taking the old name
// again drops the separate key. The item must be in the table, as KeyOf has confirmed.
void MergeChildTable::NameChanged(const CMergeBase* item, std::u16string_view key) {
  NoteMergeChange();
  uint32_t h = KeyHash(key);
  for (size_t i = h & m_mask; m_slots[i].item; i = (i + 1) & m_mask) {
    Slot& slot = m_slots[i];
    if (slot.item != item) continue;
    bool apart = !SameKey(item->m_name, key);
    if (apart) {
      if (!m_apart) m_apart = std::make_unique<std::unordered_map<const CMergeBase*, std::u16string>>();
      (*m_apart)[item] = plat::ToLower(key);
      slot.flags |= kApart;
    } else if (slot.flags & kApart) {
      m_apart->erase(item);
      slot.flags &= ~kApart;
    }
    return;
  }
}

void MergeChildTable::Grow() {
  // Starts at 8 slots and doubles, so the capacity stays a power of two and the mask picks a slot.
  size_t capacity = m_slots ? 2 * (static_cast<size_t>(m_mask) + 1) : 8;
  Slot* fresh = new Slot[capacity]();
  size_t mask = capacity - 1;
  for (size_t i = 0; m_slots && i <= m_mask; ++i) {
    if (!m_slots[i].item) continue;
    // The stored hashes are used again, so no name is read and entries with a separate key need no
    // special care.
    size_t j = m_slots[i].hash & mask;
    while (fresh[j].item) j = (j + 1) & mask;
    fresh[j] = m_slots[i];
  }
  delete[] m_slots;
  m_slots = fresh;
  m_mask = static_cast<uint32_t>(mask);
}

// Does not look for an equal key, so the caller must have made sure that the name is free. The
// hash has to be that of the given name.
void MergeChildTable::Insert(std::u16string_view name, CMergeBase* item, uint32_t hash) {
  NoteMergeChange();
  // At most three quarters of the slots in use.
  if (!m_slots || 4 * (static_cast<size_t>(m_size) + 1) > 3 * (static_cast<size_t>(m_mask) + 1)) Grow();
  // Whether the item is a folder is noted in the slot, so the typed look-ups need not ask the
  // item.
  Slot slot{hash, item->IsDir() ? kDir : 0u, item};
  if (!SameKey(item->m_name, name)) {
    if (!m_apart) m_apart = std::make_unique<std::unordered_map<const CMergeBase*, std::u16string>>();
    (*m_apart)[item] = plat::ToLower(name);
    slot.flags |= kApart;
  }
  size_t i = slot.hash & m_mask;
  while (m_slots[i].item) i = (i + 1) & m_mask;
  m_slots[i] = slot;
  ++m_size;
}

// Later entries may move into the freed slot, so slot numbers found earlier do not hold after this
// call.
void MergeChildTable::EraseAt(size_t slot) {
  NoteMergeChange();
  // The separate key is found by the item's pointer, so it goes before the slot is overwritten.
  if (m_slots[slot].flags & kApart) m_apart->erase(m_slots[slot].item);
  // Backward shift: each later slot of the run moves into the hole unless
  // its home lies after the hole.
  size_t hole = slot;
  for (size_t j = (hole + 1) & m_mask; m_slots[j].item; j = (j + 1) & m_mask) {
    size_t home = m_slots[j].hash & m_mask;
    // Both distances are taken round the end of the table. With the hole at 2, an entry at 4 whose
    // home is 1 gives 3 >= 2 and moves, while one whose home is 3 gives 1 >= 2 and stays, as a
    // probe from 3 would miss it in slot 2.
    if (((j - home) & m_mask) >= ((j - hole) & m_mask)) {
      m_slots[hole] = m_slots[j];
      hole = j;
    }
  }
  // The last hole is emptied, which ends the run for later probes.
  m_slots[hole] = Slot{0, 0, nullptr};
  --m_size;
}

// ===== CMergeDir ====================================================================================

CMergeDir::CMergeDir(std::u16string_view name) {
  AssignText(m_name, name);
  ResetMap();
}

CMergeDir::~CMergeDir() {
  if (!m_children.empty()) {
    DebugTrace(u"Start");
    MergeChildTable children;
    // The children go first, while this folder and its link to the parent are intact. By the time
    // the folder takes itself off the parent's totals, its own are down to nothing and no child is
    // subtracted twice.
    children.swap(m_children);
    // Each subtracts itself from this folder and its ancestors.
    children.ForEach([](CMergeBase* child) { delete child; });
  }
  delete m_rootMemo.load();
  if (m_pParent) m_pParent->UpdateStatisticsForChild(this, false);
}

void CMergeDir::ResetMap() {
  MergeChildTable fresh;
  m_children.swap(fresh);
}

std::u16string CMergeDir::GetLocalPath() const {
  if (!m_pRoot) return {};
  return m_pRoot->GetLocalRootPath() + m_relativePath;
}

bool CMergeDir::FormatLocalPath(char16_t* buffer, size_t capacity) const {
  if (!m_pRoot) return false;
  return PutText(buffer, capacity, m_pRoot->GetLocalRootPath(), m_relativePath);
}

std::u16string CMergeDir::GetServerPath() const {
  if (!m_pRoot) return {};
  return m_pRoot->GetServerRootPath() + m_relativePath;
}

bool CMergeDir::FormatServerPath(char16_t* buffer, size_t capacity) const {
  if (!m_pRoot) return false;
  return PutText(buffer, capacity, m_pRoot->GetServerRootPath(), m_relativePath);
}

uint32_t CMergeDir::GetLogFlags() const {
  // The stale mark is added to the answer and not to the stored flags, so it disappears once the
  // list is fresh.
  return m_childListStale ? (m_logFlags | kItemFlagChildrenNotListed) : m_logFlags;
}

// The second argument has no effect for a folder, which takes the value as given, whereas a file
// may reduce it to 1.
void CMergeDir::SetExtraInfoState(int32_t value, bool) {
  if (!(m_presence & kPresentLocal)) return;
  if (!GetFileExtraInfo(kSideServer) || !GetFileExtraInfo(kSideLocal)) return;
  std::lock_guard<std::mutex> lock(RecordsMutex());
  if (m_serverExtra && m_localExtra) {
    m_serverExtra.SetRights(static_cast<uint32_t>(value));
    m_localExtra.SetRights(static_cast<uint32_t>(value));
  }
}

CMergeDir* CMergeDir::AddSubDir(std::u16string_view name, int64_t time, int32_t source,
                                std::u16string_view resourceKey) {
  if (!IsValidMergeItemName(name)) {
    Warn(u"Merge tree: refused the folder name <" + std::u16string(name) + u"> in <" + m_relativePath + u">");
    return nullptr;
  }
  auto* dir = new CMergeDir(name);
  dir->m_pRoot = m_pRoot;
  // InsertChild does not set a folder's relative path, so it is made here before the folder is
  // entered.
  AssignText(dir->m_relativePath, m_relativePath + u"\\" + std::u16string(name));
  dir->RecordSourceCommon(source, time, resourceKey);
  // This folder now owns the new one. An earlier item of the same name is replaced, and a replaced
  // folder hands its children over.
  InsertChild(dir);
  return dir;
}

CMergeFile* CMergeDir::AddSubFile(std::u16string_view name, int64_t size, int64_t time, int32_t source,
                                  std::u16string_view resourceKey, uint32_t flags) {
  if (!IsValidMergeItemName(name)) {
    Warn(u"Merge tree: refused the file name <" + std::u16string(name) + u"> in <" + m_relativePath + u">");
    return nullptr;
  }
  auto* file = new CMergeFile(name);
  file->m_pRoot = m_pRoot;
  // The file has no parent yet, so nothing is looked up in a table. The null root keeps the one
  // set just above.
  file->UpdateSource(name, size, time, source, resourceKey, flags, nullptr);
  InsertChild(file);
  return file;
}

void CMergeDir::UpdateSubDirSource(std::u16string_view parentRelativePath, std::u16string_view name, int64_t time,
                                   int32_t source, std::u16string_view resourceKey, CMergeRootDir* root) {
  // A folder keeps its stored name when only the letter case differs.
  if (!plat::EqualsNoCase(name, m_name) && TakeName(name))
    AssignText(m_relativePath, std::u16string(parentRelativePath) + u"\\" + m_name);
  // A null root leaves the folder in its present tree.
  if (root && root != m_pRoot) {
    NoteMergeChange();
    m_pRoot = root;
  }
  RecordSourceCommon(source, time, resourceKey);
}

void CMergeDir::DestroyEntry(size_t slot) {
  // The pointer is saved and the entry erased before the delete, so the table does not hold a dead
  // item at any point. The slot number is used up by this.
  CMergeBase* item = m_children.At(slot);
  m_children.EraseAt(slot);
  delete item;  // its destructor takes it off this folder's statistics
}

void CMergeDir::MoveChildrenInto(CMergeDir* from, CMergeDir* into) {
  MergeChildTable children;
  // The children are taken out first, since InsertChild and the destructors it may cause must not
  // touch the table being walked.
  children.swap(from->m_children);
  children.ForEach([&](CMergeBase* c) {
    // The counts come off the old folder and its ancestors while the parent link still points
    // there. InsertChild then adds them along the new chain, and merges folders that share a name
    // by calling back here.
    from->UpdateStatisticsForChild(c, false);
    NoteMergeChange();
    c->m_pParent = into;
    into->InsertChild(c);
  });
}

// The folder takes ownership of the child, and only a null child gives 0. When the name is taken
// the new item wins: an old folder's children pass to a new folder, and in other cases the old
// item goes with all that is below it.
int CMergeDir::InsertChild(CMergeBase* child) {
  if (!child) return 0;
  uint64_t start = plat::TickCount64();
  NoteMergeChange();
  // A child that already belongs to a tree keeps its root.
  if (!child->m_pRoot) child->m_pRoot = m_pRoot;
  if (plat::DebugOutputEnabled()) {
    std::u16string target = child->IsDir() ? static_cast<CMergeDir*>(child)->m_relativePath
                                           : m_relativePath + u"\\" + child->m_name;
    DebugTrace(u"Target: <%s>", target.c_str());
  }
  const uint32_t hash = MergeChildTable::Hash(child->m_name);  // one hash for the look-up and the entry
  size_t it = m_children.Find(child->m_name, hash);
  if (it != MergeChildTable::npos && m_children.At(it) != child) {
    CMergeBase* old = m_children.At(it);
    Warn(u"Merge tree: <" + old->m_name + u"> and <" + child->m_name + u"> share a name in <" + m_relativePath +
         u">; the earlier item is replaced");
    // The new item is not counted here yet: what it takes over counts in it
    // alone until it is entered below.
    child->m_pParent = nullptr;
    if (old->IsDir() && child->IsDir()) MoveChildrenInto(static_cast<CMergeDir*>(old), static_cast<CMergeDir*>(child));
    DestroyEntry(it);  // the children moved to another folder's table: this one is unchanged
  } else if (it != MergeChildTable::npos) {
    child->m_pParent = this;
    return 1;  // already there
  }
  child->m_pParent = this;
  m_children.Insert(child->m_name, child, hash);
  // Counted once the entry exists, with everything the child has collected below it.
  UpdateStatisticsForChild(child, true);
  uint64_t spent = plat::TickCount64() - start;
  if (spent > 100)
    WriteLog(LogCategoryBuildTree, LogLevelInfo,
             u"insert tree node cost time:" + plat::Utf8To16(std::to_string(spent)) + u"ms");
  return 1;
}

// Unlike InsertChild this refuses a taken name instead of replacing the item, and the caller still
// owns the child when the answer is false. The name is the key and may differ from the child's
// own. Root and relative path are not set here.
bool CMergeDir::AttachChild(std::u16string_view name, CMergeBase* child) {
  if (!child || !IsValidMergeItemName(name)) return false;
  if (m_children.Find(name) != MergeChildTable::npos) {
    DebugTrace(u"WARNNING: an item who has a same key already exists");
    return false;
  }
  NoteMergeChange();
  child->m_pParent = this;
  m_children.Insert(name, child);
  UpdateStatisticsForChild(child, true);
  return true;
}

// Moves an entry to another key without changing the item's own name. Until that name is set as
// well, Insert keeps the key separately, and SetName with the same name then removes that again. A
// result of 0 means nothing was changed.
int CMergeDir::RenameChild(std::u16string_view oldName, std::u16string_view newName) {
  size_t it = m_children.Find(oldName);
  if (it == MergeChildTable::npos) return 0;
  if (!IsValidMergeItemName(newName)) {
    Warn(u"Merge tree: refused the new name <" + std::u16string(newName) + u"> in <" + m_relativePath + u">");
    return 0;
  }
  CMergeBase* kept = m_children.At(it);
  size_t held = m_children.Find(newName);
  if (held != MergeChildTable::npos && m_children.At(held) == kept) return 1;  // a change of letter case only
  // A file taking a folder's name would lose everything below that folder, so this is refused
  // before anything is altered.
  if (held != MergeChildTable::npos && m_children.IsDirAt(held) && !kept->IsDir()) {
    Warn(u"Merge tree: the file <" + kept->m_name + u"> cannot take the name of the folder <" +
         m_children.At(held)->m_name + u"> in <" + m_relativePath + u">");
    return 0;
  }
  m_children.EraseAt(it);  // the item stays in this folder: statistics unchanged
  // Erasing may have moved entries to other slots, so the holder of the new name is looked up
  // again.
  held = m_children.Find(newName);
  if (held != MergeChildTable::npos) {
    CMergeBase* old = m_children.At(held);
    if (old->IsDir()) {
      // The kept item is a folder here, since a file against a folder was refused above.
      MoveChildrenInto(static_cast<CMergeDir*>(old), static_cast<CMergeDir*>(kept));
    } else {
      Warn(u"Merge tree: <" + kept->m_name + u"> replaces the file <" + old->m_name + u"> in <" + m_relativePath +
           u">");
    }
    DestroyEntry(held);
  }
  m_children.Insert(newName, kept);
  return 1;
}

int CMergeDir::DeleteChild(std::u16string_view name) {
  size_t it = m_children.Find(name);
  if (it == MergeChildTable::npos) return 0;
  DestroyEntry(it);
  return 1;
}

CMergeBase* CMergeDir::DetachChild(std::u16string_view name) {
  size_t it = m_children.Find(name);
  if (it == MergeChildTable::npos) return nullptr;
  CMergeBase* child = m_children.At(it);
  // The totals are corrected while the entry and the parent link still stand. Afterwards the
  // caller owns the child, which keeps its subtree, its own totals and its root.
  UpdateStatisticsForChild(child, false);
  m_children.EraseAt(it);
  NoteMergeChange();
  child->m_pParent = nullptr;
  return child;
}

void CMergeDir::ClearChildren() {
  DebugTrace(u"Start");
  MergeChildTable children;
  // The table is emptied before the deletes. This folder itself stays, so the children's
  // destructors can still correct its totals and those above.
  children.swap(m_children);
  children.ForEach([](CMergeBase* c) { delete c; });  // each takes itself off the statistics
}

RootLookupMemo& CMergeDir::RootMemo() const {
  RootLookupMemo* memo = m_rootMemo.load(std::memory_order_acquire);
  if (memo) return *memo;
  auto fresh = std::make_unique<RootLookupMemo>();
  // The memo is made on first use without a lock. When two threads race, the loser's copy is freed
  // by its unique_ptr and the exchange leaves the winner's pointer in `memo`. The folder's
  // destructor frees it.
  if (m_rootMemo.compare_exchange_strong(memo, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *memo;  // another thread's, made meanwhile
}

// Renews this folder alone from the parent's stored path. Subfolders hold paths of their own, so a
// moved branch has to be renewed from the top down.
void CMergeDir::RebuildRelativePath() {
  if (!m_pParent) return;
  NoteMergeChange();
  AssignText(m_relativePath, m_pParent->m_relativePath + u"\\" + m_name);
}

CMergeBase* CMergeDir::FindChild(std::u16string_view name) const {
  size_t it = m_children.Find(name);
  return it == MergeChildTable::npos ? nullptr : m_children.At(it);
}

CMergeDir* CMergeDir::FindSubDir(std::u16string_view name) const {
  size_t it = m_children.Find(name);
  // Answers null for a file of that name as well as for a missing one.
  return it != MergeChildTable::npos && m_children.IsDirAt(it) ? static_cast<CMergeDir*>(m_children.At(it))
                                                                 : nullptr;
}

CMergeFile* CMergeDir::FindSubFile(std::u16string_view name) const {
  size_t it = m_children.Find(name);
  return it != MergeChildTable::npos && !m_children.IsDirAt(it) ? static_cast<CMergeFile*>(m_children.At(it))
                                                                  : nullptr;
}

// The walk over a path from its first "\" on, "\" and "/" both separators
// (the lookups' "/" form), empty parts skipped.
CMergeDir* CMergeDir::Walk(std::u16string_view path, bool& found) const {
  // Returns the deepest folder reached, with `found` true only when every part was matched. If
  // just "a" exists, "\a\b" gives a and false.
  found = false;
  size_t first = path.find(u'\\');
  // What stands before the first backslash is dropped, so "C:\a\b" is walked as a and b.
  if (first != std::u16string_view::npos) path.remove_prefix(first);
  CMergeDir* current = nullptr;
  bool any = false;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find_first_of(u"\\/", pos);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > pos) {
      std::u16string_view part = path.substr(pos, end - pos);
      CMergeDir* next = (any ? current : this)->FindSubDir(part);
      // A miss on the first part gives null instead of this folder, so the caller can tell that
      // nothing matched.
      if (!next) return any ? current : nullptr;
      current = next;
      any = true;
    }
    pos = end + 1;
  }
  // A path without any name gives this folder, but `found` stays false, and FindDir therefore
  // answers null for it.
  if (!any) return const_cast<CMergeDir*>(this);
  found = true;
  return current;
}

// Finds the folder that holds the item, not the item itself: "\a\b\c.txt" gives the folder b.
// Every folder on the way has to exist.
CMergeDir* CMergeDir::FindItem(std::u16string_view path) const {
  size_t first = path.find(u'\\');
  if (first != std::u16string_view::npos) path.remove_prefix(first);
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.remove_suffix(1);
  size_t last = path.find_last_of(u"\\/");
  // Directly below this folder (the parent part is "/"), or no separator at all.
  if (last == 0) return nullptr;
  if (last != std::u16string_view::npos) path = path.substr(0, last);
  bool found = false;
  CMergeDir* dir = Walk(path, found);
  return found ? dir : nullptr;
}

// Also returns a partial match, which `found` tells from a full one.
CMergeDir* CMergeDir::FindNearestItem(std::u16string_view path, bool& found) const { return Walk(path, found); }

CMergeDir* CMergeDir::FindDir(std::u16string_view path) const {
  bool found = false;
  CMergeDir* dir = Walk(path, found);
  return found ? dir : nullptr;
}

int CMergeDir::CountChildrenIn(int32_t source, int32_t& files, int32_t& dirs) const {
  files = 0;
  dirs = 0;
  // The counts are already zero at this point, which is what an invalid source leaves. Only direct
  // children are counted.
  if (source < 0 || source > 2) return 1;
  m_children.ForEach([&](CMergeBase* c) {
    if (c->ExistsIn(source)) ++(c->IsDir() ? dirs : files);
  });
  return 1;
}

void CMergeDir::ClearSourceRecursive(int32_t source, bool recursive) {
  m_children.ForEach([&](CMergeBase* c) {
    if (c->IsDir()) {
      // A folder loses just its presence bit, while a file also has its size and time reset.
      c->SetExistsIn(source, false);
      // Without `recursive` the direct children are cleared and the levels below stay as they are.
      if (recursive) static_cast<CMergeDir*>(c)->ClearSourceRecursive(source, true);
    } else {
      static_cast<CMergeFile*>(c)->ClearSource(source);
    }
  });
}

void CMergeDir::SetSourceRecursive(int32_t source, bool present) {
  // Other sources are ignored, and sizes and times are not touched.
  if (source != kSourceServer) return;
  m_children.ForEach([&](CMergeBase* c) {
    c->SetExistsIn(source, present);
    if (c->IsDir()) static_cast<CMergeDir*>(c)->SetSourceRecursive(source, present);
  });
}

// Carries the change from this folder up to the root. The given record is altered on the way, so
// it cannot be used for a second call.
void CMergeDir::AddStatistics(MERGE_STATISTICS& d) {
  bool trace = plat::DebugOutputEnabled();
  for (CMergeDir* f = this; f; f = f->m_pParent) {
    if (trace) TraceStatistics(f->m_relativePath, f->m_stats, d);
    MERGE_STATISTICS& s = f->m_stats;
    s.tf += d.tf;
    s.td += d.td;
    s.sf += d.sf;
    s.sd += d.sd;
    s.tfj += d.tfj;
    s.tdj += d.tdj;
    s.tff += d.tff;
    s.tdf += d.tdf;
    // These two count direct children and apply to the first folder only. A file added in "\a\b"
    // raises tf and sf of b, but only tf of a and of the root.
    d.sf = 0;
    d.sd = 0;
  }
}

// Works out what the child contributes as a whole and hands it to AddStatistics, negated when the
// child leaves. The child's state and totals must be the same at both times for the totals to
// balance.
void CMergeDir::UpdateStatisticsForChild(const CMergeBase* child, bool add) {
  if (!child) return;
  MERGE_STATISTICS d;
  FILE_SYNC state = child->GetSyncState();
  if (!child->IsDir()) {
    d.tf = 1;
    d.sf = 1;
    d.tfj = CountsAsJob(state);
    d.tff = state == FILE_SYNC_FAIL;
  } else {
    const MERGE_STATISTICS& c = static_cast<const CMergeDir*>(child)->m_stats;
    d.tf = c.tf;
    // The folder counts itself on top of what is below it. One with 5 files and 2 folders in it
    // brings tf 5, td 3 and sd 1.
    d.td = c.td + 1;
    d.sd = 1;
    d.tfj = c.tfj;
    d.tdj = c.tdj + CountsAsJob(state);
    d.tff = c.tff;
    d.tdf = c.tdf + (state == FILE_SYNC_FAIL);
  }
  if (!add) {
    d.tf = -d.tf;
    d.td = -d.td;
    d.sf = -d.sf;
    d.sd = -d.sd;
    d.tfj = -d.tfj;
    d.tdj = -d.tdj;
    d.tff = -d.tff;
    d.tdf = -d.tdf;
  }
  AddStatistics(d);
}

bool CMergeDir::ContainsOwnSharedFolder() {
  if (IsInOwnSharedFolder()) return true;
  bool found = false;
  m_children.ForEach([&](CMergeBase* c) {
    // ForEach runs to its end, so the flag keeps it from descending further once one is found.
    if (!found && c->IsDir()) found = static_cast<CMergeDir*>(c)->ContainsOwnSharedFolder();
  });
  return found;
}

bool CMergeDir::HasMoveRestriction() {
  // A stale child list may hide a restricted folder, so the answer errs towards restricted.
  if (IsChildListStale()) return true;
  if (IsInOwnSharedFolder()) {
    bool readOnly = VisitFileExtraInfo(kSideServer, [](const FILE_EXTRA_INFO_EX* r) {
      // Rights without bit 4 count as read-only, and a missing record does not.
      return r != nullptr && (r->rights & 4) == 0;
    });
    if (readOnly) return true;
  }
  bool found = false;
  m_children.ForEach([&](CMergeBase* c) {
    if (!found && c->IsDir()) found = static_cast<CMergeDir*>(c)->HasMoveRestriction();
  });
  return found;
}

// Turns the local folder into a placeholder that carries the server record as its identity. The
// same record is then stored as the local one, which makes both sides agree and registers the
// folder.
void CMergeDir::ConvertToPlaceholder() {
  auto server = GetFileExtraInfo(kSideServer);
  if (!server) return;
  FILE_EXTRA_INFO flat;
  CopyItemAttributes(flat, *server);
  Hybrid().ConvertToPlaceholder(GetLocalPath(), &flat, false, 0);
  SetFileExtraInfo(flat, kSideLocal);
}

// ===== CMergeRootDir ================================================================================

CMergeRootDir::CMergeRootDir(std::u16string_view localRootPath, HybridModule* hybrid)
    : CMergeDir(u""), m_hybrid(hybrid) {
  // The root is its own root, which gives it the paths, the mutex and the hybrid module that the
  // other items reach through this pointer.
  m_pRoot = this;
  AssignText(m_localRootPath, localRootPath);
  // Setting the key may read the placeholder, which needs the root pointer and the local path, so
  // it comes last.
  SetServerResourceKey(u"top");
}

CMergeRootDir::~CMergeRootDir() {
  // The children go while the root is still whole.
  ClearChildren();
}

void CMergeRootDir::SetLocalRootPath(std::u16string_view path) {
  // The local paths of the whole tree start with this text, so marks left under the old one must
  // not hold.
  NoteMergeChange();
  AssignText(m_localRootPath, path);
}
void CMergeRootDir::SetServerRootPath(std::u16string_view path) {
  NoteMergeChange();
  AssignText(m_serverRootPath, path);
}

// A root made without a module of its own uses the common instance.
HybridModule& CMergeRootDir::Hybrid() const { return m_hybrid ? *m_hybrid : HybridModule::Instance(); }
