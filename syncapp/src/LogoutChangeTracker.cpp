// The logged-out change tracker over the platform's storage change tracker,
// its read state per account, and the log record of the changes.
#include "LogoutChangeTracker.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <utility>

#include "LogManager.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/changetrack.h"
#include "plat/file.h"
#include "plat/registry.h"
#include "plat/utf.h"

namespace {

constexpr char16_t kReadFlagValue[] = u"LogoutChangeReadFlag";
constexpr char16_t kLineBreak[] = u"\r\n";
constexpr char16_t kPrefix[] = u"LogoutChangeTracker: ";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A path split as the lexical rules see it: root name, root separator, then
// the components (a run of separators counts once; a trailing separator
// leaves one empty component).
struct SplitPath {
  // The drive ('C:') or the server ('\\srv'), empty for a path with neither. This and the parts
  // are views into the string given to Split, which has to outlive them.
  std::u16string_view rootName;
  bool rootSeparator = false;
  std::vector<std::u16string_view> parts;

  // A drive letter, its colon and a separator, or a root name that begins
  // with two separators.
  bool Absolute() const {
    // '\\srv' is absolute without a separator after it, while 'C:a' is not, since a drive needs
    // one.
    if (rootName.size() >= 2 && IsSeparator(rootName[0]) && IsSeparator(rootName[1])) return true;
    return !rootName.empty() && rootSeparator;
  }
};

// Purely lexical, the disk is not asked. 'C:\a\\b\' gives the root name 'C:', a root separator and
// the parts 'a', 'b' and an empty one. A path of separators alone has no parts.
SplitPath Split(std::u16string_view p) {
  SplitPath s;
  size_t at = 0;
  if (p.size() >= 2 && p[1] == u':' &&
      ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) {
    s.rootName = p.substr(0, 2);
    at = 2;
  } else if (p.size() >= 3 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2])) {
    // The scan begins behind the two leading separators and ends at the next one. A path with
    // three separators in front does not get here; its run counts as a plain root separator.
    size_t end = 2;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    s.rootName = p.substr(0, end);
    at = end;
  }
  if (at < p.size() && IsSeparator(p[at])) {
    s.rootSeparator = true;
    while (at < p.size() && IsSeparator(p[at])) ++at;
  }
  while (at < p.size()) {
    size_t end = at;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    s.parts.push_back(p.substr(at, end - at));
    at = end;
    if (at < p.size()) {
      while (at < p.size() && IsSeparator(p[at])) ++at;
      if (at == p.size()) s.parts.push_back(std::u16string_view());  // a trailing separator
    }
  }
  return s;
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------

std::u16string_view ChangeTypeText(int32_t type) {
  // Indexed directly by the change type, so the order is fixed by the type numbers: 0 is the
  // creation, 9 the lost tracking. A new text goes in at the place of its number.
  static constexpr std::u16string_view kTexts[] = {
      u"was created.",
      u"was deleted permanently.",
      u"was moved or renamed.",
      u"has contents changed.",
      u"was moved out to other folder.",
      u"was moved into from other folder.",
      u"has contents replaced.",
      u"has index changed.",
      u"has ecryption changed.",
      u"Too many changes or tracker buffer was reset.",
  };
  // The range test comes before the lookup because the type arrives from the platform as a signed
  // number; -1 or 10 gives the fallback text.
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTexts))) return u"not defined";
  return kTexts[type];
}

std::u16string_view ReadFlagLabel(uint32_t value) {
  switch (value) {
    case kReadInto: return u"Into";
    case kReadOutOf: return u"OutOf";
    case kReadReset: return u"Reset";
    case kReadIntoAfterReset: return u"IntoAfterReset";
    default: return u"UnKnow";
  }
}

// The previous path is added just for a move or rename; for other types it is left out even when
// it is set.
std::u16string FormatChangeLine(const LogoutChange& change) {
  std::u16string line = change.path;
  line += u' ';
  line += change.TypeText();
  if (change.type == kChangeMovedOrRenamed) line += u" Previous path: " + change.previousPath;
  return line;
}

// Returns the text with its log level. A lone tracking-lost entry gives a one-line warning; the
// same entry behind other changes becomes an ordinary line of the list, at info level.
std::pair<std::u16string, int32_t> FormatChangeList(const std::vector<LogoutChange>& changes) {
  if (changes.empty()) return {std::u16string(kPrefix) + u"No changes." + kLineBreak, LogLevelInfo};
  if (changes.size() == 1 && changes[0].type == kChangeTrackingLost)
    return {std::u16string(kPrefix) + std::u16string(changes[0].TypeText()) + kLineBreak, LogLevelWarning};
  std::u16string text = std::u16string(kPrefix) + kLineBreak;
  for (const LogoutChange& c : changes) text += FormatChangeLine(c) + kLineBreak;
  return {std::move(text), LogLevelInfo};
}

void LogChangeList(const std::vector<LogoutChange>& changes) {
  auto [text, level] = FormatChangeList(changes);
  CLogRecord(LogCategorySync, false, level).AppendText(text);
}

// ---- the tracker ------------------------------------------------------------------------

LogoutChangeTracker::LogoutChangeTracker(std::u16string folder, std::u16string account)
    : m_folder(std::move(folder)), m_account(std::move(account)) {}

uint32_t LogoutChangeTracker::ReadState(std::u16string_view account) {
  return ReadRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(account), kReadFlagValue, kReadOutOf);
}

// The flag lives in the registry under the account's key, so it outlasts the process. That is how
// ReadChanges can tell that an earlier read did not reach its end.
void LogoutChangeTracker::WriteState(uint32_t value) const {
  WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(m_account), kReadFlagValue, value,
                     kRegistryPersistent, false, plat::reg::kAllAccess);  // a failed write is ignored
}

void LogoutChangeTracker::SetReadStateOutOf() { WriteState(kReadOutOf); }

// The operation is put after 'Failed to', so callers pass a verb phrase such as 'read changes'.
void LogoutChangeTracker::ReportFailure(std::u16string_view operation, uint32_t code) const {
  std::u16string text = std::u16string(kPrefix) + u"Failed to ";
  text += operation;
  text += u" on folder " + m_folder + u" with error " + plat::changetrack::ErrorText(code) + kLineBreak;
  CVeskLogger::GetInstance().SendError(std::move(text), false);
}

namespace {

// The folder's tracker; throws the platform's error when it cannot be opened.
template <typename Error>
std::unique_ptr<plat::changetrack::Tracker> OpenTracker(const std::u16string& folder, const std::u16string& account) {
  std::unique_ptr<plat::changetrack::Tracker> tracker = plat::changetrack::Tracker::Open(folder, account);
  if (!tracker) {
    // Fetched before any other call can replace it. A zero code is turned into kPathNotFound, so
    // the thrown error does not look like success.
    const uint32_t code = plat::LastError();
    throw Error{code ? code : plat::err::kPathNotFound};
  }
  return tracker;
}

}  // namespace

// Opens and enables the tracker, then turns its batch into changes with paths relative to the
// folder. The batch is accepted only after the last change has been converted, so a PlatformError
// thrown earlier leaves it unaccepted. ReadChanges catches that error.
std::vector<LogoutChange> LogoutChangeTracker::ReadBatch() {
  auto tracker = OpenTracker<PlatformError>(m_folder, m_account);
  if (const uint32_t e = tracker->Enable()) throw PlatformError{e};
  std::vector<plat::changetrack::Change> batch;
  if (const uint32_t e = tracker->ReadBatch(&batch)) throw PlatformError{e};
  std::vector<LogoutChange> changes;
  bool lost = false;
  for (const plat::changetrack::Change& c : batch) {
    if (c.type == kChangeContentsChanged) {
      // A contents change of a directory is dropped. If the attributes cannot be read, for example
      // because the file has gone since, the change is kept; the invalid value is tested first so
      // that its bits are not taken for the directory flag.
      const uint32_t attributes = plat::GetFileAttributes(c.path);
      if (attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kDirectory)) continue;
    }
    changes.push_back({c.type, RelativeToFolder(c.path), RelativeToFolder(c.previousPath)});
    if (c.type == kChangeTrackingLost) {
      // Once tracking was lost the rest of the batch is not used: the tracker is reset, the lost
      // entry ends the list, and the accept below is skipped.
      if (const uint32_t e = tracker->Reset()) throw PlatformError{e};
      lost = true;
      break;
    }
  }
  if (!lost)
    if (const uint32_t e = tracker->AcceptChanges()) throw PlatformError{e};
  return changes;
}

// Guards the read with the stored flag. Normally it goes from OutOf to Into and back. Finding Into
// means the last read was broken off: the flag becomes Reset, the tracker is reset and the result
// is empty. The next call then reads under IntoAfterReset. If that flag is found, or an unknown
// one, the call only reports it and leaves it stored.
std::vector<LogoutChange> LogoutChangeTracker::ReadChanges() {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t state = ReadState(m_account);
  if (state == kReadOutOf || state == kReadReset) {
    // Written before the read, so a process that ends in the middle leaves its mark for the next
    // call.
    WriteState(state == kReadOutOf ? kReadInto : kReadIntoAfterReset);
    std::vector<LogoutChange> changes;
    try {
      changes = ReadBatch();
    } catch (const PlatformError& e) {
      ReportFailure(u"read changes", e.code);
      changes.clear();
    }
    // Also reached after a caught PlatformError: a failure that was reported does not count as a
    // broken-off read.
    WriteState(kReadOutOf);
    // Whole milliseconds, rounded down: 1999999 ns is logged as 1.
    const int64_t costMs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1000000;
    CLogRecord(LogCategorySync, false, LogLevelInfo)
        .AppendText(std::u16string(kPrefix) + u"ReadChanges on folder " + m_folder + u" costs " +
                    plat::Utf8To16(std::to_string(costMs)) + u" ms");
    return changes;
  }
  if (state == kReadInto) {
    // ResetTrackingChanges reports its failures and does not throw, so the next call reads again
    // whether or not the reset worked.
    WriteState(kReadReset);
    ResetTrackingChanges();
  }
  CVeskLogger::GetInstance().SendError(std::u16string(kPrefix) + u"Read status is abnormal " + m_folder +
                                           u" ReadStatus:  " + std::u16string(ReadFlagLabel(state)),
                                       false);
  return {};
}

void LogoutChangeTracker::ResetTrackingChanges() {
  try {
    auto tracker = OpenTracker<PlatformError>(m_folder, m_account);
    if (const uint32_t e = tracker->Reset()) throw PlatformError{e};
  } catch (const PlatformError& e) {
    ReportFailure(u"reset tracking changes", e.code);
  }
}

// Only switches the tracking on; the changes are collected later by ReadChanges. The success
// record is written only when both opening and enabling worked.
void LogoutChangeTracker::SubscribeTrackingChanges() {
  try {
    auto tracker = OpenTracker<PlatformError>(m_folder, m_account);
    if (const uint32_t e = tracker->Enable()) throw PlatformError{e};
  } catch (const PlatformError& e) {
    ReportFailure(u"subscribe tracking changes", e.code);
    return;
  }
  CLogRecord(LogCategorySync, false, LogLevelInfo)
      .AppendText(std::u16string(kPrefix) + u"Succeed to subscribe tracking changes on folder " + m_folder);
}

// ---- relative paths ---------------------------------------------------------------------

std::u16string LogoutChangeTracker::RelativeToFolder(std::u16string_view path) const {
  // An empty path comes back empty, which keeps the previous path of a change that has none. The
  // folder itself comes back as the full path, not as a dot.
  if (path.empty() || m_folder.empty() || path == m_folder) return std::u16string(path);
  const SplitPath p = Split(path);
  const SplitPath base = Split(m_folder);
  // No relative path leads from one root to another: 'D:\x' under a folder on 'C:' gives an empty
  // string. Names are compared unit for unit.
  if (p.rootName != base.rootName || p.Absolute() != base.Absolute() || (!p.rootSeparator && base.rootSeparator))
    return {};
  size_t shared = 0;
  while (shared < p.parts.size() && shared < base.parts.size() && p.parts[shared] == base.parts[shared]) ++shared;
  // The strings differ but their components do not, as with 'C:\a\\b' and 'C:\a\b'.
  if (shared == p.parts.size() && shared == base.parts.size()) return u".";
  // The number of steps up from the folder to the shared part. Folder 'C:\a\b\c' and path 'C:\a\x'
  // share one component, count becomes 2, and the result is '..\..\x'.
  int count = 0;
  for (size_t i = shared; i < base.parts.size(); ++i) {
    const std::u16string_view part = base.parts[i];
    if (part == u"..")
      --count;
    else if (!part.empty() && part != u".")
      ++count;
  }
  // The folder's own '..' parts lead above the shared part, and the names needed to come back down
  // are not known.
  if (count < 0) return {};
  // Nothing to climb and nothing left to name: 'C:\a\' under the folder 'C:\a' leaves just the
  // empty component of the trailing separator.
  if (count == 0 && (shared == p.parts.size() || p.parts[shared].empty())) return u".";
  std::u16string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += u'\\';
    out += u"..";
  }
  for (size_t i = shared; i < p.parts.size(); ++i) {
    if (!out.empty()) out += u'\\';
    out += p.parts[i];
  }
  return out;
}
