/*
 * Keeps the list of failed sync items, one row per sync id and target in any letter case. A
 * reported failure is given its final result code, reason text and help link, then either becomes
 * a new row or updates the item's existing one; later successes, removed syncs and a clear take
 * rows out again. Two indexes hold row positions, so whatever moves rows must rebuild them before
 * the lock is released. The lock guards rows, indexes and file and folder counts, while the event
 * and row counters are atomic so that the "new failures" question needs no lock. Query functions
 * answer whether a path, or a folder less its exclusions, has a failure.
 */
#include "SyncFailLog.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "CheckedFormat.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "SyncFolderNames.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// Least time in milliseconds between two disk passes of RemoveItem.
constexpr int32_t kMinDiskPassMs = 100;
// Failed uploads tested against the disk in one pass at most; the next pass
// goes on from the row after the last one tested, so a long list is covered
// over several passes instead of stalling one success.
constexpr size_t kDiskTestsPerPass = 512;
// Room for a path with its terminator, so stored targets hold at most 1023 units. Rows and the
// prefix used to look them up are cut to the same length; if the cuts differed, long paths would
// no longer match.
constexpr size_t kTargetUnits = 1024;

// A failure kind of the table: its reason key and its help page.
struct FailKind {
  int32_t result;
  const char* key;
  const char16_t* helpPath;
};

// Several results share one text. The search takes the first match, so a result belongs in one
// entry only. A null help path means no link; the others start with a slash because they are
// appended directly to the host name.
constexpr FailKind kFailKinds[] = {
    {4, "tray_syncerror_parentfolder", nullptr},
    {5, "IDS_SYNC_FAIL_LOG_SKIP", nullptr},
    {7, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
    {-3, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
    {-2, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
    {8, "tray_syncerror_samefolder", nullptr},
    {24, "tray_syncerror_samefolder", nullptr},
    {0x80014, "tray_syncerror_samefolder", nullptr},
    {15, "IDS_ERROR_CHECK_PATHNOTFOUND", nullptr},
    {23, "IDS_ERROR_CHECK_PATHNOTFOUND", nullptr},
    {16, "tray_syncerror_usingfolder", nullptr},
    {19, "IDS_SYNC_FAIL_LOG_IMPROPER_SYNC", nullptr},
    {20, "IDS_SYNC_FAIL_NOT_ENOUGHSPACE", u"/jp/drive/tolvane/free-space-required-for-drive-installation-and-operation/"},
    {22, "error_sync_buildtree", nullptr},
    {25, "IDS_DOWNLOAD_VIRUS_FILE", nullptr},
    {0x8000A, "IDS_DOWNLOAD_VIRUS_FILE", nullptr},
    {27, "IDS_SYNC_FAIL_LOG_FILEENCRYPTED_SYNC", nullptr},
    {28, "IDS_INCLUDE_INACCESSIBLE_ITEMS", nullptr},
    {29, "IDS_ERROR_CHECK_SYNC_CAUSE2", nullptr},
    {30, "sync_error_resourcenotexist", nullptr},
    {0x40001, "IDS_SYNC_FAIL_NETWORK_DISCONNECT", u"/jp/drive/tolvane/can-not-connect-to-tevrin-olbrix-drive/"},
    {0x80001, "IDS_SYNC_FAIL_LOG_LENGTH", nullptr},
    {-82, "IDS_SYNC_FAIL_LOG_LENGTH", nullptr},
    {0x80002, "alert_name_inline_totalpath", u"/jp/drive/upload-download/files-and-folders-cannot-be-uploaded/"},
    {0x80003, "IDS_SYNC_FAIL_FOLDER_LENGTH", nullptr},
    {0x80004, "IDS_SYNC_FAIL_LOG_LARGELIMIT", nullptr},
    {-23, "IDS_SYNC_FAIL_LOG_LARGELIMIT", nullptr},
    {0x80005, "IDS_SYNC_FAIL_LOG_LIMIT", nullptr},
    {-10003, "IDS_SYNC_FAIL_LOG_LIMIT", nullptr},
    {0x80006, "IDS_SYNC_FAIL_LOG_LARGE", nullptr},
    {-22, "IDS_SYNC_FAIL_LOG_LARGE", nullptr},
    {0x80007, "IDS_SYNC_CONFIRM_READONLY_FOLDER_WARN", nullptr},
    {0x80008, "IDS_SYNC_FAIL_MULTIMEDIA_UP_RESTRICT", nullptr},
    {0x80009, "IDS_SYNC_FAIL_MULTIMEDIA_DW_RESTRICT", nullptr},
    {0x8000B, "tray_syncerror_changename", nullptr},
    {0x8000C, "IDS_SYNC_FAIL_LOG_VIRUS", nullptr},
    {0x8000F, "IDS_SYNCFAILED4UPLOADLIMITEDFILE", nullptr},
    {0x80010, "IDS_SYNCFAILED4DOWNLOADLIMITEDFILE", nullptr},
    {0x80011, "tray_syncerror_spcharacter", nullptr},
    {0x80012, "IDS_MOVE_SAMENAME_FILEEXIST", nullptr},
    {0x80013, "IDS_SYNC_FAIL_NOT_ALLOWED_LOCK_FILE", nullptr},
    {0x80015, "error_readonly_limit", nullptr},
    {0x80016, "error_external_limit", nullptr},
    {0x80017, "IDS_SYNC_FAIL_LOG_DELETE", u"/jp/drive/tolvane/deleted-folders-and-files-location/"},
    {-10002, "IDS_SYNC_FAIL_LOG_DELETE", nullptr},
    {0x80018, "error_sync_unmatch_folder", nullptr},
    {0x8001A, "error_invalid_share", nullptr},
    {0x8001B, "error_sync_unmatch_chgfilename", nullptr},
    {0x8001C, "error_sync_os_updated", nullptr},
    {0x8001E, "IDS_ERROR_FILE_IN_UPLOAD", nullptr},
    {0x8001F, "link_share_err_nopermit_write", nullptr},
    {0x80020, "link_share_err_nopermit_write", nullptr},
    {0x100003, "tray_syncerror_usingtrash", nullptr},
    {0x100004, "error_sync_unmatch_file", nullptr},
    {0x100005, "error_sync_os_restore", nullptr},
    {0x100006, "error_sync_corruption", nullptr},
};

// Null means the result has no entry, and AddFailItem then falls back to a general text that shows
// the raw codes.
const FailKind* FindKind(int32_t result) {
  for (const FailKind& kind : kFailKinds)
    if (kind.result == result) return &kind;
  return nullptr;
}

std::u16string Localized(const char* key) {
  std::u16string text;
  LoadLocalizedString(text, key);
  return text;
}

// A decimal number (optional sign, digits only, blanks around it allowed)
// that fits 64 signed bits; nullopt for anything else.
std::optional<int64_t> ParseDecimal(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' || text.back() == u'\n'))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  // Blank text or a sign alone is no number.
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, whose range holds the smallest value.
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Tested before multiplying, so the next line can't overflow. With -922337203685477580
    // gathered, a digit 8 still fits and gives the smallest value, while a 9 makes the bound
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The smallest value has no positive counterpart: 9223372036854775808 without a minus sign
    // ends here.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// The search goes on after the inserted text, so replacements are not scanned again: three
// backslashes folded by pairs leave two, not one. The searched text must not be empty, or the loop
// would never end.
void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::u16string::npos; at += with.size())
    text.replace(at, what.size(), with);
}

// An empty path stays empty, which lets GetPathRelation treat it as the root above everything.
std::u16string WithTrailingBackslash(std::u16string_view path) {
  std::u16string copy(path);
  if (!copy.empty() && copy.back() != u'\\') copy += u'\\';
  return copy;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The path that stands for the files directly in the row's folder.
std::u16string DirectFilesMarkerOf(std::u16string_view target) {
  // If the parent path already ends in a backslash, the join yields two in a row, which the
  // replacement folds into one.
  std::u16string m = GetParentPathBackslash(target) + u"\\" + kFileNotInFoldMarker;
  ReplaceAll(m, u"\\\\", u"\\");
  return m;
}

// Without a separator the whole target is the name; a target ending in one gives an empty name.
std::u16string FileNameOf(std::u16string_view target) {
  const size_t at = target.find_last_of(u"\\/");
  return std::u16string(at == std::u16string_view::npos ? target : target.substr(at + 1));
}

}  // namespace

// Answers 1 for the same path, 2 when b lies below a, 3 when a lies below b and 0 otherwise,
// ignoring case and the kind of slash. The closing backslash keeps "doc" from counting as the
// parent of "docs\a.txt", while "docs" against "docs\a.txt" gives 2. An empty a against a
// non-empty b gives 2 as well.
int GetPathRelation(std::u16string_view a, std::u16string_view b) {
  std::u16string x = WithTrailingBackslash(a);
  std::u16string y = WithTrailingBackslash(b);
  std::replace(x.begin(), x.end(), u'/', u'\\');
  std::replace(y.begin(), y.end(), u'/', u'\\');
  plat::ToLowerInPlace(x);
  plat::ToLowerInPlace(y);
  if (x == y) return 1;
  if (StartsWith(x, y)) return 3;
  if (StartsWith(y, x)) return 2;
  return 0;
}

std::u16string ToServerStylePath(std::u16string_view path) {
  std::u16string copy(path);
  std::replace(copy.begin(), copy.end(), u'\\', u'/');
  return copy;
}

// Gives the limit in whole GiB, read from the byte count after the last colon of the extra text.
// It is rounded down and never below 10: "x:21474836480" gives 20, while a missing, unreadable or
// smaller number gives 10.
std::u16string CDlgSyncFailLog::SizeLimitText(std::u16string_view extraText) {
  constexpr int64_t kGiB = 1073741824;
  int64_t limit = 10;
  const size_t colon = extraText.rfind(u':');
  if (colon != std::u16string_view::npos) {
    const std::optional<int64_t> bytes = ParseDecimal(extraText.substr(colon + 1));
    if (bytes && *bytes > 10 * kGiB) limit = *bytes / kGiB;
  }
  return plat::Utf8To16(std::to_string(limit));
}

// Lower-casing makes paths that differ only in case share one row. Lookups elsewhere build the
// same pair by hand, so a change here must be made there too.
CDlgSyncFailLog::Key CDlgSyncFailLog::KeyOf(const FailLogRow& row) { return {row.syncId, plat::ToLower(row.target)}; }

std::u16string CDlgSyncFailLog::LocalFolder() const {
  CFailLogOwner* owner = m_owner.load();
  if (!owner) return {};
  char16_t buffer[kTargetUnits] = {};
  if (!owner->GetLocalSyncFolder(0, buffer, kTargetUnits)) return {};
  // Ends the text even if the owner filled the whole buffer.
  buffer[kTargetUnits - 1] = u'\0';
  return buffer;
}

void CDlgSyncFailLog::NotifyChanged() {
  // The pointer is loaded once, so the null test and the call use the same listener.
  if (CFailLogListener* listener = m_listener.load()) listener->OnFailLogChanged();
}

// Fills in the caller's own row as well: result, reason, link and target may differ after the
// call. The order matters, since the sub-code rules and the override settle the result before the
// table is searched, and the target gets its final form before the key is built from it.
void CDlgSyncFailLog::AddFailItem(FailLogRow& row) {
  // 1. Sub-code rules.
  if (row.result == 1 && row.transErr == 19 && (row.subErr == 4 || row.subErr == 4393))
    row.result = 0x100006;
  else if (row.result == 17 && row.transErr == 20 && row.subErr == 5)
    row.result = 0x100005;
  // 2. The diagnostic override, read at every call.
  if (const std::optional<int64_t> forced = ParseDecimal(ReadPlistValue(u"AppModuleInfo", u"ErrorCode", u""))) {
    // The override replaces the result of whatever failure is being added; numbers outside 1 to 5
    // leave it alone.
    switch (*forced) {
      case 1:
      case 5: row.result = 0x100006; break;
      case 2: row.result = 0x80018; break;
      case 3: row.result = 0x8001B; break;
      case 4: row.result = 0x8001C; break;
      default: break;
    }
  }
  // 3. Reason and help link.
  const FailKind* kind = FindKind(row.result);
  if (kind) {
    row.reason = Localized(kind->key);
    if (row.result == 0x80006 || row.result == -22) ReplaceAll(row.reason, u"%d", SizeLimitText(row.extraText));
    row.helpUrl = kind->helpPath ? u"https://" + GetServiceHostName(u"HelpHost") + kind->helpPath : u"";
  } else {
    // The three codes go into the text itself, and only such unlisted results are sent to the
    // logger here.
    row.reason = FormatLocalized("IDS_SYNC_FAIL_LOG_DEF", {row.result, row.transErr, row.subErr}, 260);
    row.helpUrl.clear();
    CVeskLogger::GetInstance().SendText(row.reason, kVeskInfo, VeskFieldSyncError);
  }
  // 4. and 5.
  if (!row.helpUrl.empty()) row.linkText = Localized("view_detail");
  // These two results replace the path by a fixed text, so repeated ones of the same sync id share
  // one key and end up in a single row.
  if (row.result == 22 || row.result == 28) row.target = Localized("IDS_ERROR_CHECK_SYNC_ITEM");
  if (row.target.size() >= kTargetUnits) row.target.resize(kTargetUnits - 1);

  // 6. A new row, or the update of the item's row.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Counts events, not rows: an update of an existing row adds one too.
  m_newEvents.fetch_add(1);
  Key key = KeyOf(row);
  auto it = m_exact.find(key);
  if (it != m_exact.end()) {
    FailLogRow& existing = m_rows[it->second];
    // A failure without a table entry doesn't overwrite the reason already shown, unless the row's
    // result is still 0.
    if (kind || existing.result == 0) {
      existing.result = row.result;
      existing.reason = row.reason;
    }
    return;
  }
  // The size before push_back is the position the new row will get. The key is copied here and
  // moved on the next line, so the two inserts can't be swapped as they stand.
  m_index.emplace(key, m_rows.size());
  m_exact.emplace(std::move(key), m_rows.size());
  m_rows.push_back(row);
  m_rowCount.store(static_cast<int32_t>(m_rows.size()));
  if (row.isDir == 1)
    ++m_folderCount;
  else
    ++m_fileCount;
  NotifyChanged();  // still under the lock, as the window's count reads it again
}

void CDlgSyncFailLog::CountRemovalLocked(const FailLogRow& row) {
  // A seen row was already taken out of the counter when MarkShown set it to zero, so only unseen
  // rows lower it.
  if (row.seen == 0) m_newEvents.fetch_sub(1);
  if (row.isDir == 1)
    --m_folderCount;
  else
    --m_fileCount;
}

// Takes one flag per row, so the vector must be as long as the row list. Kept rows close up in
// their old order: with the middle one of three marked, the third moves to position 1 and the list
// shrinks to two.
void CDlgSyncFailLog::RemoveMarkedLocked(const std::vector<char>& gone) {
  size_t out = 0;
  for (size_t i = 0; i < m_rows.size(); ++i) {
    if (gone[i]) {
      CountRemovalLocked(m_rows[i]);
      continue;
    }
    if (out != i) m_rows[out] = std::move(m_rows[i]);
    ++out;
  }
  m_rows.resize(out);
  // The positions behind the gap have shifted, so both indexes would point at wrong rows without
  // this.
  RebuildIndexLocked();
  m_rowCount.store(static_cast<int32_t>(m_rows.size()));
}

void CDlgSyncFailLog::RebuildIndexLocked() {
  m_index.clear();
  m_exact.clear();
  for (size_t i = 0; i < m_rows.size(); ++i) {
    Key key = KeyOf(m_rows[i]);
    m_index.emplace(key, i);
    m_exact.emplace(std::move(key), i);
  }
}

// Returns whether the item or something below it had a row, even if that row was kept; listeners
// hear of it only when rows really went.
bool CDlgSyncFailLog::RemoveItemsUnder(const FailLogRow& item) {
  bool matched = false;
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::u16string prefix = item.target + u"\\";
    // The same cut as for stored targets, so an overlong prefix can still match them.
    if (prefix.size() > kTargetUnits - 1) prefix.resize(kTargetUnits - 1);
    const Key exact{item.syncId, plat::ToLower(item.target)};
    const std::u16string foldedPrefix = plat::ToLower(prefix);
    std::vector<char> gone;
    // The item itself and the rows below it: its key and the keys that
    // begin with its prefix lie together in the ordered index.
    auto consider = [&](size_t at) {
      matched = true;
      const FailLogRow& row = m_rows[at];
      // Rows with this result and sub-code stay in the list, though they count as matched.
      if (row.result == kFailDeletedOnServer && row.transErr == 2) return;
      if (gone.empty()) gone.assign(m_rows.size(), 0);
      gone[at] = 1;
    };
    // The item needs its own lookup because its key lacks the closing backslash. The range after
    // it takes "docs\a.txt" but leaves a sibling such as "docs (1)" alone.
    if (auto it = m_exact.find(exact); it != m_exact.end()) consider(it->second);
    for (auto it = m_index.lower_bound({item.syncId, foldedPrefix});
         it != m_index.end() && it->first.first == item.syncId && StartsWith(it->first.second, foldedPrefix); ++it)
      consider(it->second);
    removed = !gone.empty();
    if (removed) RemoveMarkedLocked(gone);
  }
  if (removed) NotifyChanged();
  return matched;
}

// Besides the item's own row, this uses the occasion to drop failed uploads whose local file no
// longer exists. The return value speaks only of the item: it can be false although the disk pass
// removed other rows.
bool CDlgSyncFailLog::RemoveItem(const FailLogRow& item) {
  bool matched = false;
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<char> gone;
    auto mark = [&](size_t at) {
      if (gone.empty()) gone.assign(m_rows.size(), 0);
      gone[at] = 1;
    };
    size_t itemRow = m_rows.size();
    if (auto it = m_exact.find({item.syncId, plat::ToLower(item.target)}); it != m_exact.end()) {
      matched = true;
      itemRow = it->second;
      const FailLogRow& row = m_rows[itemRow];
      if (!(row.result == kFailDeletedOnServer && row.transErr == 2)) mark(itemRow);
    }
    // Failed uploads whose local item is gone; the disk is asked at most
    // once per 100 ms, so a burst of successes costs one pass, not one each,
    // and a pass tests at most kDiskTestsPerPass of them.
    const uint64_t now = plat::TickCount64();
    const size_t rows = m_rows.size();
    // Other removals don't adjust the cursor, so it may lie past the end and then starts again at
    // 0.
    size_t at = m_diskCursor < rows ? m_diskCursor : 0;
    // The flag lets the very first pass run whatever the clock says.
    if (rows > 0 && (!m_diskPassDone || now - m_lastDiskPass >= kMinDiskPassMs)) {
      m_diskPassDone = true;
      m_lastDiskPass = now;
      const std::u16string folder = LocalFolder();
      size_t tested = 0;
      // Visits each row at most once, wrapping at the end. Rows passed over without a disk test
      // don't use up the pass's allowance.
      for (size_t seen = 0; seen < rows && tested < kDiskTestsPerPass; ++seen, at = (at + 1) % rows) {
        // The item's own row was decided above; testing it here could remove a row that was
        // deliberately kept.
        if (at == itemRow || m_rows[at].action != kScheduleUpload) continue;
        ++tested;
        std::u16string local = folder + m_rows[at].target;
        if (local.size() > kTargetUnits - 1) local.resize(kTargetUnits - 1);
        if (!plat::PathFileExists(ToShortPathName(local))) mark(at);
      }
    }
    if (!gone.empty()) {
      // The rows before the cursor that go move it back with the rest.
      size_t before = 0;
      // With the cursor at 7 and rows 2 and 5 going, it becomes 5 and still points at the same
      // row. This must be worked out before the rows are removed, while the flags match the
      // positions.
      for (size_t i = 0; i < at; ++i) before += gone[i] ? 1 : 0;
      at -= before;
      RemoveMarkedLocked(gone);
      removed = true;
    }
    m_diskCursor = at;
  }
  if (removed) NotifyChanged();
  return matched;
}

// Takes every row of the sync id, including the kind that RemoveItem and RemoveItemsUnder keep.
bool CDlgSyncFailLog::RemoveSyncItems(int64_t syncId) {
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<char> gone(m_rows.size(), 0);
    for (size_t i = 0; i < m_rows.size(); ++i)
      if (m_rows[i].syncId == syncId) gone[i] = 1, removed = true;
    if (removed) RemoveMarkedLocked(gone);
  }
  if (removed) NotifyChanged();
  return removed;
}

void CDlgSyncFailLog::ClearAll() {
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_rows.clear();
    m_index.clear();
    m_exact.clear();
    m_rowCount.store(0);
    m_fileCount = 0;
    m_folderCount = 0;
  }
  // Sent after the lock is released, and also when the list was already empty.
  if (CFailLogListener* listener = m_listener.load()) listener->OnFailLogCleared();
}

void CDlgSyncFailLog::MarkShown() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The flags and the counter change under one lock; otherwise a removal in between could subtract
  // a row the counter no longer holds.
  for (FailLogRow& row : m_rows) row.seen = 1;
  m_newEvents.store(0);
}

void CDlgSyncFailLog::SortRows(int32_t column, bool ascending) {
  // Column 1 sorts by reason, 2 by link text and any other number by target.
  std::u16string FailLogRow::*key = column == 1 ? &FailLogRow::reason
                                    : column == 2 ? &FailLogRow::linkText
                                                  : &FailLogRow::target;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::sort(m_rows.begin(), m_rows.end(), [&](const FailLogRow& a, const FailLogRow& b) {
    // Descending order swaps the operands instead of negating the test, because std::sort needs
    // equal rows to compare false both ways. Rows with equal text may end up in any order.
    return ascending ? a.*key < b.*key : b.*key < a.*key;
  });
  RebuildIndexLocked();
  // The old cursor would now point at an unrelated row, so the next disk pass starts from the top.
  m_diskCursor = 0;
}

int32_t CDlgSyncFailLog::GetFailCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return static_cast<int32_t>(m_rows.size());
}

// The row count is tested too because the event count can stay above zero when the list is empty:
// ClearAll leaves it as it is.
bool CDlgSyncFailLog::HasNewFailures() const { return m_newEvents.load() != 0 && m_rowCount.load() > 0; }

int32_t CDlgSyncFailLog::FileCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_fileCount;
}

int32_t CDlgSyncFailLog::FolderCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_folderCount;
}

// Hands out a copy, so the caller can read it without the lock while the list goes on changing.
std::vector<FailLogRow> CDlgSyncFailLog::CopyRows() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_rows;
}

bool CDlgSyncFailLog::IsInFailList(std::u16string_view path) const {
  if (path.empty()) return false;
  const std::u16string folded = plat::ToLower(path);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A plain scan, since the indexes are ordered by sync id first and the caller gives only a path.
  for (const FailLogRow& row : m_rows) {
    if (plat::EqualsNoCase(row.target, path)) return true;
    // A malware row also marks the folder directly above its target as failed.
    if (row.result == kFailMalware && plat::ToLower(GetParentPathBackslash(row.target)) == folded) return true;
  }
  return false;
}

// Tells whether a failed upload or conflict that still exists on disk lies in the folder and
// outside the excluded paths. An empty folder means the whole tree except shared folders; a null
// one gives false.
bool CDlgSyncFailLog::HasUploadFailureIn(const char16_t* folder, const std::vector<std::u16string>& excluded) const {
  if (!folder) return false;
  const std::u16string f = folder;
  const std::u16string lowerF = ToLowerCopyW(f);
  const bool folderHasMarker = HasFileNotInFoldMarker(f);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  const std::u16string local = LocalFolder();
  for (const FailLogRow& row : m_rows) {
    if (row.action != kScheduleUpload && row.action != kScheduleConflict) continue;
    const std::u16string name = FileNameOf(row.target);
    if (plat::EqualsNoCase(name, u"autorun.inf") || plat::EqualsNoCase(name, u"desktop.ini")) continue;
    const std::u16string lowerTarget = ToLowerCopyW(row.target);
    const bool inShared = IsSharedFolderPath(lowerTarget);
    if (f.empty() && inShared) continue;
    // The "\\?\" prefix lifts the usual Windows limit on path length.
    if (!plat::PathFileExists(u"\\\\?\\" + local + row.target)) continue;
    const int r = GetPathRelation(lowerF, lowerTarget);
    // A failure of the folder itself counts even if an exclusion would cover it.
    if (r == 1) return true;
    if (r == 2) {
      bool covered = false;
      for (const std::u16string& e : excluded) {
        // As with the folder, an empty exclusion stands for everything but the shared folders.
        if (e.empty() && inShared) continue;
        const int j = GetPathRelation(ToLowerCopyW(e), lowerTarget);
        if (j == 1 || j == 2) {
          covered = true;
          break;
        }
        // An exclusion may name only the files directly in a folder. Its marker path is no parent
        // of the file's real path, so the file's own marker path is compared instead; this applies
        // to files, not folders.
        if (j == 0 && row.isDir == 0 && HasFileNotInFoldMarker(e)) {
          const int k =
              GetPathRelation(ToLowerCopyW(ToServerStylePath(e)), ToLowerCopyW(DirectFilesMarkerOf(row.target)));
          if (k == 1 || k == 2) {
            covered = true;
            break;
          }
        }
      }
      // One row that no exclusion covers is enough.
      if (!covered) return true;
    } else if (row.isDir == 0 && folderHasMarker &&
               GetPathRelation(ToLowerCopyW(ToServerStylePath(f)), ToLowerCopyW(DirectFilesMarkerOf(row.target))) == 1) {
      return true;
    }
  }
  return false;
}
