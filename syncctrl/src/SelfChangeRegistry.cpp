/*
 * Remembers the changes and moves the engine makes itself, so that a later event for the same path
 * can be recognised as their echo. A file record holds size, write time and path and is checked
 * against the file on disk; a folder record holds just a tick and is checked against a time
 * window. Moves have their own table, followed backwards from target to source. All of it sits in
 * one process-wide registry under a shared mutex, with lower-cased paths as keys. Records are
 * copied out before the disk is read, so the lock is not held during file access.
 */
#include "SelfChangeRegistry.h"

#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "FileOps.h"
#include "PathUtil.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

constexpr uint32_t kFolderWindowMs = 2000;

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::u16string, std::u16string> records;  // lower-cased path -> record text
  // The engine's own moves: lower-cased target -> (lower-cased source,
  // tick), with the order they came in, so that old ones are let go.
  std::unordered_map<std::u16string, std::pair<std::u16string, uint32_t>> moves;
  // A target moved to again gets a second entry here while the map keeps just the newest, so the
  // queue can be longer than the map.
  std::deque<std::pair<uint32_t, std::u16string>> moveOrder;
};

// How long a move's record is kept: well past the folder window, so that an
// echo read within that window and handed on late still finds it.
constexpr uint32_t kMoveKeepMs = 120000;
constexpr size_t kMoveKeepMax = 4096;

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives to process exit
  return *r;
}

std::atomic<int32_t> g_engineStarted{0};

std::u16string KeyOf(std::u16string_view path) { return plat::ToLower(path); }

// The parts between the vertical bars, empty ones kept.
std::vector<std::u16string> SplitParts(std::u16string_view text) {
  // "a||b" gives "a", "" and "b". The number of parts tells the records apart: one for a folder's
  // tick, four for a file. The bar is not allowed in Windows file names, so a path adds no parts.
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find(u'|', start);
    parts.emplace_back(text.substr(start, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - start));
    if (bar == std::u16string_view::npos) break;
    start = bar + 1;
  }
  return parts;
}

// The halves of the time are written as signed numbers, so a low half of 0x80000000 reads
// "-2147483648". FileMatches casts the same way before it compares.
std::u16string FileRecordText(int64_t size, int32_t low, int32_t high, std::u16string_view path) {
  return plat::WFormat(u"%lld|%d|%d|%s", static_cast<long long>(size), low, high, std::u16string(path).c_str());
}

// A path has one record; a newer one replaces it, even if one is for a file and the other for a
// folder.
void Store(std::u16string_view path, std::u16string text) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  r.records[KeyOf(path)] = std::move(text);
}

bool IsFolder(std::u16string_view path) { return IsDirectoryPath(ToShortPathName(path)); }

// The file record's four parts of `path`; false for none or another shape.
bool FileRecordParts(std::u16string_view path, std::vector<std::u16string>* parts) {
  std::u16string text;
  if (path.empty() || !CSelfChangeRegistry::GetRecord(path, text)) return false;
  *parts = SplitParts(text);
  return parts->size() == 4;
}

// True when the file at `path` has the size and local last-write time of a
// file record's parts, and the record names `recorded` (case ignored).
bool FileMatches(const std::vector<std::u16string>& parts, std::u16string_view recorded, std::u16string_view path) {
  plat::File file = plat::File::Open(ToShortPathName(path), plat::faccess::kGenericRead,
                                     plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting,
                                     plat::fattr::kNormal);
  if (!file) return false;
  int64_t size = file.Size();
  // Sizes are compared as text, so the record must hold the plain decimal form that FileRecordText
  // writes.
  if (size < 0 || plat::WFormat(u"%lld", static_cast<long long>(size)) != parts[0]) return false;
  plat::FileTime written = 0, local = 0;
  // The record holds local time, so the UTC time read from the file is converted before the halves
  // are compared.
  if (!file.GetTimes(nullptr, nullptr, &written) || !plat::FileTimeToLocalFileTime(written, &local)) return false;
  return static_cast<int32_t>(plat::FileTimeLow(local)) == WStringToInt(parts[1]) &&
         static_cast<int32_t>(plat::FileTimeHigh(local)) == WStringToInt(parts[2]) &&
         plat::EqualsNoCase(recorded, parts[3]);
}

}  // namespace

// Takes ownership: the items are freed with the vector on return. Null items are skipped.
void CSelfChangeRegistry::Record(std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items) {
  for (auto& item : items) {
    if (!item) continue;
    // The view made next reads up to a null, so a completely filled path buffer has to be ended
    // first.
    item->path[std::size(item->path) - 1] = 0;
    std::u16string_view path(item->path);
    if (item->is_file) {
      Store(path, FileRecordText(item->size, static_cast<int32_t>(item->last_write_time.low),
                                 static_cast<int32_t>(item->last_write_time.high), path));
    } else {
      Store(path, plat::WFormat(u"%d", static_cast<int32_t>(plat::TickCount())));
    }
  }
}

void CSelfChangeRegistry::Record(std::unique_ptr<stSELF_CHANGE_ITEM> item) {
  std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items;
  items.push_back(std::move(item));
  Record(std::move(items));
}

void CSelfChangeRegistry::Remove(std::u16string_view path) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  r.records.erase(KeyOf(path));
}

bool CSelfChangeRegistry::GetRecord(std::u16string_view path, std::u16string& text) {
  std::u16string key = KeyOf(path);
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  auto it = r.records.find(key);
  if (it == r.records.end()) return false;
  text = it->second;
  return true;
}

// What stands on disk now picks the check, not the kind of record: a path recorded as a file that
// is now a folder has four parts and is no match. A tick of 0 means the present.
bool CSelfChangeRegistry::IsSelfChange(std::u16string_view path, uint32_t tick) {
  std::u16string text;
  if (path.empty() || !GetRecord(path, text)) return false;
  std::vector<std::u16string> parts = SplitParts(text);
  if (IsFolder(path)) {
    if (tick == 0) tick = plat::TickCount();
    if (parts.size() != 1) return false;
    uint32_t recorded = static_cast<uint32_t>(WStringToInt(parts[0]));
    // Unsigned differences survive the tick counter's wrap: recorded 0xFFFFFF00 and tick 0x100 are
    // 512 ms apart. The second test accepts an event stamped before its record, such as tick 4000
    // against 5000.
    return static_cast<uint32_t>(tick - recorded) <= kFolderWindowMs ||
           static_cast<uint32_t>(recorded - tick) <= kFolderWindowMs;
  }
  return parts.size() == 4 && FileMatches(parts, path, path);
}

bool CSelfChangeRegistry::GetRecordedFileSize(std::u16string_view path, int64_t* size) {
  std::vector<std::u16string> parts;
  // Eighteen digits are at most 999,999,999,999,999,999, so the sum below cannot overflow 64 bits.
  // On failure size is left as it was.
  if (!FileRecordParts(path, &parts) || parts[0].empty() || parts[0].size() > 18) return false;
  int64_t value = 0;
  for (char16_t c : parts[0]) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (size) *size = value;
  return true;
}

// Checks the file now at one path against the record stored under another, for a file that was
// moved after it was recorded.
bool CSelfChangeRegistry::IsSelfChangeMovedTo(std::u16string_view recorded, std::u16string_view now) {
  std::vector<std::u16string> parts;
  return !now.empty() && FileRecordParts(recorded, &parts) && FileMatches(parts, recorded, now);
}

void CSelfChangeRegistry::RecordMove(std::u16string_view from, std::u16string_view to) {
  if (from.empty() || to.empty()) return;
  const uint32_t now = plat::TickCount();
  std::u16string key = KeyOf(to);
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  // Entries arrive in tick order, so checking from the front is enough. The oldest goes when it is
  // over 120,000 ms old or when the queue has reached 4,096.
  while (!r.moveOrder.empty() &&
         (r.moveOrder.size() >= kMoveKeepMax || static_cast<uint32_t>(now - r.moveOrder.front().first) > kMoveKeepMs)) {
    auto it = r.moves.find(r.moveOrder.front().second);
    // Erased only if the ticks agree: a later move to the same target has replaced the map entry,
    // which then belongs to a later queue entry.
    if (it != r.moves.end() && it->second.second == r.moveOrder.front().first) r.moves.erase(it);
    r.moveOrder.pop_front();
  }
  // The map entry is made first because the next line moves the key away.
  r.moves[key] = {KeyOf(from), now};
  r.moveOrder.emplace_back(now, std::move(key));
}

bool CSelfChangeRegistry::IsOwnMoveEcho(std::u16string_view from, std::u16string_view to, uint32_t tick) {
  if (from.empty() || to.empty()) return false;
  if (tick == 0) tick = plat::TickCount();
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> guard(r.lock);
  const std::u16string source = KeyOf(from);
  std::u16string target = KeyOf(to);
  // A chain of the engine's moves is told from its first path (the watcher
  // merges the steps of one batch): followed back from the target, a few
  // steps at the most, each within the window.
  const auto within = [tick](uint32_t recorded) {
    return static_cast<uint32_t>(tick - recorded) <= kFolderWindowMs ||
           static_cast<uint32_t>(recorded - tick) <= kFolderWindowMs;
  };
  // For moves a to b and b to c, asking about a and c finds c from b, then b from a, and answers
  // true. The step limit also ends a loop such as a to b and b to a.
  for (int step = 0; step < 8; ++step) {
    auto it = r.moves.find(target);
    if (it == r.moves.end() || !within(it->second.second)) return false;
    if (it->second.first == source) return true;
    // A move that changes nothing but letter case has equal keys and leads no further back.
    if (it->second.first == target) return false;
    target = it->second.first;
  }
  return false;
}

bool CSelfChangeRegistry::CopyRecordToPath(std::u16string_view path, std::u16string_view newPath) {
  std::vector<std::u16string> parts;
  if (newPath.empty() || !FileRecordParts(path, &parts)) return false;
  // The path inside the text is rewritten along with the key, because FileMatches compares it with
  // the path asked about.
  Store(newPath, parts[0] + u"|" + parts[1] + u"|" + parts[2] + u"|" + std::u16string(newPath));
  return false;
}

bool CSelfChangeRegistry::RefreshRecordPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  if (!FileRecordParts(path, &parts)) return false;
  Store(path, parts[0] + u"|" + parts[1] + u"|" + parts[2] + u"|" + std::u16string(path));
  return false;
}

bool IsSyncEngineStarted() { return g_engineStarted.load(std::memory_order_acquire) != 0; }

// Returns the previous flag, so a caller can tell whether it made the change. Any nonzero value is
// stored as 1.
int32_t SetSyncEngineStarted(int32_t flag) { return g_engineStarted.exchange(flag != 0 ? 1 : 0); }

// Skips leading white space, takes one sign and reads digits up to the first other character: "
// -12ab" gives -12, and text without digits gives 0.
int32_t WStringToInt(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // 2,147,483,648 itself is let through, since with a minus sign it is INT32_MIN. Larger values
    // stop here, before the 64-bit sum can overflow, and are clamped below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;  // saturates below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
