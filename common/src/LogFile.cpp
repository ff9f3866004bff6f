// Log file writers: lines and flow blocks into the shared daily UTF-16 files.
#include "LogFile.h"

#include "LineBuffer.h"
#include "LogManager.h"
#include "ModuleState.h"
#include "NamedMutexLock.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

#include <atomic>
#include <cstring>

// The module's last write cost, shared by all its writers.
namespace module_state {
std::atomic<int64_t> g_costMs{kNoWriteCost};
}  // namespace module_state

namespace {

constexpr char16_t kFileMutexName[] = u"Global\\Drive_log_file_mutex";
// What the writers of all processes tell each other, in shared memory
// beside the global file mutex.
constexpr char16_t kSharedStateName[] = u"Global\\Drive_log_file_state";
// How long a writer goes by the shared state alone before it looks at its
// folder by the folder's path again: a change made by anyone but a writer
// (a file or the folder removed, renamed or replaced by hand) is seen at
// that look.
constexpr uint64_t kFolderPathLookMs = 1000;

using module_state::g_costMs;

// The decimal digits of `u`, last first; their count.
int ReversedDigits(unsigned long long u, char16_t (&digits)[24]) {
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + u % 10);
    u /= 10;
  } while (u);
  return n;
}

unsigned long long Magnitude(long long v) {
  return v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

// printf's "%<width>d" ("%0<width>d" with `zero`) of `v`, appended: the
// line header is formatted at every line.
void AppendDecimal(std::u16string& out, long long v, int width, bool zero) {
  char16_t digits[24];
  int n = ReversedDigits(Magnitude(v), digits);
  const bool neg = v < 0;
  int pad = width - n - (neg ? 1 : 0);
  if (!zero)
    for (; pad > 0; --pad) out += u' ';
  if (neg) out += u'-';
  for (; pad > 0; --pad) out += u'0';
  while (n) out += digits[--n];
}

// The same into a buffer (zero padded, as printf's "%0<width>d"); the units
// written.
size_t PutDecimal(char16_t* out, long long v, int width) {
  char16_t digits[24];
  int n = ReversedDigits(Magnitude(v), digits);
  const bool neg = v < 0;
  size_t at = 0;
  if (neg) out[at++] = u'-';
  for (int pad = width - n - (neg ? 1 : 0); pad > 0; --pad) out[at++] = u'0';
  while (n) out[at++] = digits[--n];
  return at;
}

// The cost is kept as its number (as "%d" shows it) and written out where
// a line starts: no text is made and no lock taken per line.
void SetLastWriteCost(uint64_t ms) { g_costMs.store(static_cast<int>(ms), std::memory_order_relaxed); }

// "WriteCostTime=<ms>" appended, nothing before the module's first write.
void AppendLastWriteCost(std::u16string& out) {
  const int64_t ms = g_costMs.load(std::memory_order_relaxed);
  if (ms == module_state::kNoWriteCost) return;
  out += u"WriteCostTime=";
  AppendDecimal(out, ms, 0, false);
}

// Equal texts, compared as bytes (the texts' order is never asked here).
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// "%4d<sep>%02d<sep>%02d" of the year, month and day.
void AppendDate(std::u16string& out, const plat::SystemTime& st, char16_t sep) {
  AppendDecimal(out, st.year, 4, false);
  out += sep;
  AppendDecimal(out, st.month, 2, true);
  out += sep;
  AppendDecimal(out, st.day, 2, true);
}

// The texts of one local second, made once for every line of that second on
// this thread: the line header's date and time up to the seconds, and the
// day's text of the file names.
struct SecondTexts {
  bool made = false;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char16_t stamp[40] = {};  // "[%4d.%02d.%02d %02d:%02d:%02d."
  uint8_t stampLen = 0;
  char16_t today[24] = {};  // "%4d_%02d_%02d"
  uint8_t todayLen = 0;
};
thread_local SecondTexts t_second;

uint8_t CopyText(char16_t* to, size_t room, const std::u16string& text) {
  size_t n = std::min(text.size(), room);
  std::copy_n(text.data(), n, to);
  return static_cast<uint8_t>(n);
}

const SecondTexts& TextsOf(const plat::SystemTime& st) {
  SecondTexts& c = t_second;
  if (c.made && c.second == st.second && c.minute == st.minute && c.hour == st.hour && c.day == st.day &&
      c.month == st.month && c.year == st.year)
    return c;
  std::u16string t;
  t += u'[';
  AppendDate(t, st, u'.');
  t += u' ';
  AppendDecimal(t, st.hour, 2, true);
  t += u':';
  AppendDecimal(t, st.minute, 2, true);
  t += u':';
  AppendDecimal(t, st.second, 2, true);
  t += u'.';
  c.stampLen = CopyText(c.stamp, std::size(c.stamp), t);
  t.clear();
  AppendDate(t, st, u'_');
  c.todayLen = CopyText(c.today, std::size(c.today), t);
  c.year = st.year;
  c.month = st.month;
  c.day = st.day;
  c.hour = st.hour;
  c.minute = st.minute;
  c.second = st.second;
  c.made = true;
  return c;
}

// "[%04d][%04d]" of the process and thread ids, made again on this thread
// only when either differs from the last line's (a forked child).
struct IdTexts {
  bool made = false;
  int process = 0, thread = 0;
  char16_t text[56] = {};
  uint8_t len = 0;
};
thread_local IdTexts t_ids;

const IdTexts& IdTextsOf(int process, int thread) {
  IdTexts& c = t_ids;
  if (c.made && c.process == process && c.thread == thread) return c;
  size_t n = 0;
  c.text[n++] = u'[';
  n += PutDecimal(c.text + n, process, 4);
  c.text[n++] = u']';
  c.text[n++] = u'[';
  n += PutDecimal(c.text + n, thread, 4);
  c.text[n++] = u']';
  c.len = static_cast<uint8_t>(n);
  c.process = process;
  c.thread = thread;
  c.made = true;
  return c;
}

std::u16string_view TodayView(const plat::SystemTime& st) {
  const SecondTexts& c = TextsOf(st);
  return std::u16string_view(c.today, c.todayLen);
}

std::u16string TodayText(const plat::SystemTime& st) { return std::u16string(TodayView(st)); }

std::u16string NewFileName() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return plat::WFormat(u"%4d_%02d_%02d_%02d_%02d_%02d", st.year, st.month, st.day, st.hour, st.minute,
                       st.second) +
         u".log";
}

}  // namespace

std::u16string GetLastWriteCostText() {
  std::u16string text;
  AppendLastWriteCost(text);
  return text;
}

// ---- LogFileItem ------------------------------------------------------------

LogFileItem::LogFileItem(int32_t outputMode, int32_t levelValue, const std::u16string& folder,
                         const std::u16string& name, int32_t singleLogFileLimit, int32_t logStopOutputLimit)
    : m_nOutputMode(outputMode),
      m_nLevelValue(levelValue),
      m_nSingleLogFileLimit(singleLogFileLimit),
      m_nLogStopOutputLimit(logStopOutputLimit),
      m_strFolder(folder),
      m_strName(name) {}

LogFileItem::~LogFileItem() {
  if (m_hFileMutex) plat::CloseKHandle(m_hFileMutex);
}

void LogFileItem::WriteLine(const std::u16string& source, int32_t level, const std::u16string& text,
                            int32_t outputFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  FormatAndWrite(source, level, text, outputFlags);
}

bool LogFileItem::AppendFlow(const std::u16string&, const std::u16string&, int32_t) { return true; }
bool LogFileItem::BeginFlow(const std::u16string&) { return true; }
void LogFileItem::DiscardFlow(const std::u16string&) {}
void LogFileItem::EndFlow(const std::u16string&, const std::u16string&, int32_t, int32_t) {}

void LogFileItem::SetFolder(const std::u16string& folder) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_strFolder = folder;
}

std::u16string LogFileItem::GetFolder() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_strFolder;
}

std::u16string LogFileItem::GetLevelTag(int32_t level) {
  switch (level) {
    case LogLevelDebug: return u"[Debug]";
    case LogLevelInfo: return u"[Info]";
    case LogLevelWarning: return u"[Warning]";
    case LogLevelError: return u"[Error]";
    default: return {};
  }
}

std::u16string LogFileItem::FormatLineHeader(const std::u16string& source, int32_t level) {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return FormatLineHeader(source, level, st);
}

std::u16string LogFileItem::FormatLineHeader(const std::u16string& source, int32_t level, const plat::SystemTime& st) {
  std::u16string h;
  AppendLineHeader(h, source, level, st);
  return h;
}

void LogFileItem::AppendLineHeader(std::u16string& h, std::u16string_view source, int32_t level,
                                   const plat::SystemTime& st) {
  // "[%4d.%02d.%02d %02d:%02d:%02d.%03d][%04d][%04d]", cut to 63 units; the
  // text up to the seconds is the second's, made once.
  const SecondTexts& c = TextsOf(st);
  char16_t buf[96];
  size_t n = c.stampLen;
  std::copy_n(c.stamp, n, buf);
  n += PutDecimal(buf + n, st.milliseconds, 3);
  buf[n++] = u']';
  const IdTexts& ids =
      IdTextsOf(static_cast<int>(plat::CurrentProcessId()), static_cast<int>(plat::CurrentThreadId()));
  std::copy_n(ids.text, ids.len, buf + n);
  n += ids.len;
  if (n > 63) n = 63;
  std::u16string_view tag;
  switch (level) {
    case LogLevelDebug: tag = u"[Debug]"; break;
    case LogLevelInfo: tag = u"[Info]"; break;
    case LogLevelWarning: tag = u"[Warning]"; break;
    case LogLevelError: tag = u"[Error]"; break;
    default: break;
  }
  h.reserve(h.size() + n + (source.empty() ? 0 : source.size() + 2) + tag.size());
  h.append(buf, n);
  if (!source.empty()) {
    h += u'[';
    h += source;
    h += u']';
  }
  h += tag;
}

void LogFileItem::FormatAndWrite(const std::u16string& source, int32_t level, const std::u16string& text,
                                 int32_t outputFlags) {
  FormatAndWrite(source, level, std::u16string_view(text), std::u16string_view(), outputFlags);
}

void LogFileItem::FormatAndWrite(const std::u16string& source, int32_t level, std::u16string_view text,
                                 std::u16string_view tail, int32_t outputFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if ((level & 0xF) == 0) return;
  // One reading of the clock for the line's header and its file's day.
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  // The line made in one buffer (this thread's, kept between lines): the
  // cost, the header, the text.
  thread_local LineSlot slot;
  LineBuffer buffer(slot);
  std::u16string& line = buffer.text();
  line.reserve(32 + 96 + source.size() + text.size() + tail.size());
  AppendLastWriteCost(line);
  AppendLineHeader(line, source, level, now);
  line += text;
  line += tail;
  if (m_nOutputMode & 1) plat::DebugOutput(line);
  if ((m_nOutputMode & 2) && (outputFlags & 1)) {
    uint64_t start = plat::TickCount64();
    AppendToFile(line, now);
    SetLastWriteCost(plat::TickCount64() - start);
  }
  if ((outputFlags & 2) && (level & LogLevelError)) CVeskLogger::GetInstance(false).SendErrorLine(line);
}

bool LogFileItem::NeedsNewFile(plat::File& file, uint64_t byteCount) {
  if (!file) return false;
  plat::FileTime created = 0;
  if (!file.GetTimes(&created, nullptr, nullptr)) created = 0;
  return NeedsNewFileFor(created, file.Size(), byteCount);
}

namespace {

// The local date of a creation time; false when it does not convert.
bool LocalDay(uint64_t created, plat::SystemTime* day) {
  plat::FileTime local = 0;
  return created && plat::FileTimeToLocalFileTime(created, &local) && plat::FileTimeToSystemTime(local, day);
}

}  // namespace

bool LogFileItem::NeedsNewFileFor(uint64_t created, int64_t size, uint64_t byteCount) {
  plat::SystemTime fileDay{}, now{};
  plat::GetLocalTimeNow(&now);
  bool known = LocalDay(created, &fileDay);
  return NeedsNewFileOn(known ? &fileDay : nullptr, now, size, byteCount);
}

bool LogFileItem::NeedsNewFileOn(const plat::SystemTime* fileDay, const plat::SystemTime& now, int64_t size,
                                 uint64_t byteCount) const {
  if (fileDay && (now.year > fileDay->year || now.month > fileDay->month || now.day > fileDay->day)) return true;
  if (size < 0) return false;
  uint64_t limit = static_cast<uint64_t>(m_nSingleLogFileLimit < 0 ? 0 : m_nSingleLogFileLimit);
  uint64_t usize = static_cast<uint64_t>(size);
  if (usize >= (1ull << 32) || usize > limit) return true;
  if (usize + byteCount <= limit || byteCount >= limit) return false;
  return true;
}

namespace {

// Shared by the writers of every module of every process of the machine,
// in a named mapping, zero when made. Written under the global file mutex
// (the folder change count also by the manager's folder steps outside it).
struct SharedLogState {
  // Bumped by whoever makes or removes a file of a log folder, or makes the
  // folder: a writer whose listing was taken at another count lists again.
  std::atomic<uint64_t> folderChanges;
  // The file the last line went into, by device and inode (0: none known),
  // and its size after that line: a writer whose file it is knows its size
  // without reading it, other processes' lines counted.
  std::atomic<uint64_t> fileDevice;
  std::atomic<uint64_t> fileInode;
  std::atomic<uint64_t> fileEnd;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

// This module's view of the shared state, mapped at first use (null when it
// cannot be mapped: then every line looks at the folder and the file
// itself, and the next line tries again).
std::atomic<SharedLogState*> g_sharedState{nullptr};
std::mutex g_sharedStateLock;

SharedLogState* SharedState() {
  if (SharedLogState* state = g_sharedState.load(std::memory_order_acquire)) return state;
  std::lock_guard<std::mutex> lock(g_sharedStateLock);
  if (SharedLogState* state = g_sharedState.load(std::memory_order_acquire)) return state;
  plat::KHandle mapping = plat::CreateSharedMemory(std::u16string_view(kSharedStateName), sizeof(SharedLogState));
  if (!mapping) return nullptr;
  void* view = plat::MapView(mapping, plat::kMapAllAccess, 0, sizeof(SharedLogState));
  plat::CloseKHandle(mapping);  // the view keeps the memory
  auto* state = static_cast<SharedLogState*>(view);
  g_sharedState.store(state, std::memory_order_release);
  return state;
}

// The log folder as this process listed it last, and the day's file the
// module keeps open for its lines (all its writers write into it).
// The listing is kept while the folder's stamp is unchanged and was taken
// well after the folder's last change, and for the same day: then nobody has
// made, removed or renamed a file there, so the file kept open is still the
// day's newest under its name. Writers tell each other of every file they
// make or remove (the shared folder change count), so between two looks at
// the folder by its path, a second apart at most, a line costs no look at
// the folder or the file at all; changes by anyone else are seen at the next
// look. Any change lists the folder again, and the file kept open stays only
// when it is still the newest of the day, by name and creation time, and not
// removed; otherwise it is closed and the newest opened (or a new one made).
// The current file's size, other processes' lines counted, is the shared
// end of the last line when that went into the same file, and otherwise read
// from the open file. Used under the global file mutex and its own lock
// (this process's threads).
struct LogFolderState {
  std::mutex mu;
  bool valid = false;
  std::u16string folder;
  std::u16string day;
  plat::FolderStamp stamp;
  uint64_t seenChanges = 0;   // the shared folder change count the listing was taken at
  uint64_t pathLookedAt = 0;  // tick of the last stamp by the folder's path
  std::vector<LogFolderEntry> entries;
  int32_t todayCount = 0;  // entries whose name holds the day's date
  // The purge over these entries, as they are now, deleted nothing with these
  // limits and deletes nothing up to that time (UTC file time).
  bool purgeQuiet = false;
  uint64_t purgeQuietUntil = 0;
  uint32_t purgeDays = 0, purgeMax = 0;

  // The file kept open: append access (each line lands whole at the end,
  // whatever another process wrote meanwhile), sharing read, write and
  // delete, so no other opener, purge or rename is held off by it.
  plat::File file;
  std::u16string fileFolder;
  std::u16string fileName;
  uint64_t folderDevice = 0, folderInode = 0;  // the folder it was opened in
  uint64_t fileCreated = 0;                    // as listed (0: made here, not listed yet)
  plat::SystemTime fileDay{};                  // its local creation date
  bool fileDayKnown = false;
  uint64_t fileDevice = 0, fileInode = 0;      // the file itself (0: not known)

  void CloseFile() {
    file.Close();
    fileName.clear();
    fileFolder.clear();
    fileCreated = 0;
    fileDayKnown = false;
    fileDevice = fileInode = 0;
    for (auto& e : entries) e.held = false;
    purgeQuiet = false;
  }
  void MarkHeld() {
    for (auto& e : entries) e.held = file && folder == fileFolder && e.name == fileName;
    purgeQuiet = false;
  }
  // The file kept open is in `folder`, as listed.
  bool KeptIn(const std::u16string& folder) const {
    return file && SameText(fileFolder, folder) && folderDevice == stamp.device && folderInode == stamp.inode;
  }
  // The listing of `folder` for `day`, and the file kept open there, hold
  // without a look at either: no writer changed a log folder since the
  // listing, and the last look by the path is recent.
  bool HoldsUnlooked(const std::u16string& folder, std::u16string_view day, const SharedLogState* shared) const {
    return shared && valid && shared->folderChanges.load(std::memory_order_acquire) == seenChanges &&
           plat::TickCount64() - pathLookedAt < kFolderPathLookMs && SameText(this->folder, folder) &&
           SameText(this->day, day) &&
           stamp.Settled() && KeptIn(folder);
  }
  // The kept file's size: the shared end of the last line when that went
  // into it, else read from the file.
  int64_t FileSize(const SharedLogState* shared) const {
    if (shared && fileInode && shared->fileInode.load(std::memory_order_acquire) == fileInode &&
        shared->fileDevice.load(std::memory_order_acquire) == fileDevice)
      return static_cast<int64_t>(shared->fileEnd.load(std::memory_order_acquire));
    return file.Size();
  }
  // After `bytes` written to the kept file at `end`: the file the last line went into.
  void NoteWritten(SharedLogState* shared, uint64_t end) const {
    if (!shared) return;
    shared->fileDevice.store(fileDevice, std::memory_order_relaxed);
    shared->fileInode.store(fileInode, std::memory_order_relaxed);
    shared->fileEnd.store(end, std::memory_order_release);
  }
};

uint64_t FolderChangesNow() {
  SharedLogState* shared = SharedState();
  return shared ? shared->folderChanges.load(std::memory_order_acquire) : 0;
}

// A file of a log folder made or removed, or the folder made: every
// writer lists its folder again at its next line.
void BumpFolderChanges() {
  if (SharedLogState* shared = SharedState()) {
    shared->folderChanges.fetch_add(1, std::memory_order_acq_rel);
    shared->fileDevice.store(0, std::memory_order_release);
  }
}

LogFolderState& FolderState() {
  static LogFolderState* s = new LogFolderState;
  return *s;
}

// Caller holds s.mu. False when the folder cannot be listed. *fresh: the
// listing kept from before still holds.
bool RefreshListing(LogFolderState& s, const std::u16string& folder, const std::u16string& day, bool* fresh) {
  *fresh = false;
  // Taken before the look: a change counted later lists again.
  const uint64_t changes = FolderChangesNow();
  plat::FolderStamp now;
  if (!plat::GetFolderStamp(folder, &now)) {
    s.valid = false;
    return false;
  }
  s.pathLookedAt = plat::TickCount64();
  if (s.valid && s.seenChanges == changes && s.folder == folder && s.day == day && s.stamp.SameFolderState(now) &&
      s.stamp.Settled()) {
    *fresh = true;
    return true;
  }
  s.valid = false;
  s.entries.clear();
  s.todayCount = 0;
  s.purgeQuiet = false;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(folder + u"\\*.*", &fd);
  if (!find) return false;
  do {
    if (fd.attributes & plat::fattr::kDirectory) continue;
    std::u16string name(fd.file_name);
    bool isLog = plat::EndsWithNoCase(name, u".log");
    if (name.find(day) != std::u16string::npos) ++s.todayCount;
    s.entries.push_back({std::move(name), fd.creation_time.value(), fd.size_low, isLog});
  } while (find.Next(&fd));
  s.folder = folder;
  s.day = day;
  s.stamp = now;
  s.seenChanges = changes;
  s.valid = true;
  s.MarkHeld();
  return true;
}

// Opens (creating) a log file for appending; a new empty file gets the BOM.
plat::File OpenForAppend(const std::u16string& path) {
  plat::File f = plat::File::Open(path, plat::faccess::kAppendData, plat::fshare::kAll, plat::fdisp::kOpenAlways);
  if (!f) return f;
  if (plat::LastError() != plat::err::kAlreadyExists) BumpFolderChanges();  // made now
  int64_t n = f.SizeWhenOpened();
  if (n < 0) n = f.Size();
  if (n == 0) {
    static const uint8_t bom[2] = {0xFF, 0xFE};
    uint32_t written = 0;
    f.Write(bom, 2, &written);
  }
  return f;
}

bool StillLinked(const plat::File& f) {
  plat::FileInformation info;
  return f.GetInformation(&info) && info.link_count > 0;
}

// The kept file's device and inode, read once when it is opened.
void NoteFileIdentity(LogFolderState& s) {
  plat::FileInformation info;
  if (s.file.GetInformation(&info)) {
    s.fileDevice = info.volume_serial + 1ull;  // never 0 for a known file
    s.fileInode = info.file_index;
  } else {
    s.fileDevice = s.fileInode = 0;
  }
}

}  // namespace

void CloseKeptLogFile() {
  LogFolderState& s = FolderState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.CloseFile();
  s.valid = false;
  // The next line maps the shared state again, of the machine it then runs
  // on (the old view stays: a writer of another thread may still use it).
  g_sharedState.store(nullptr, std::memory_order_release);
}

void NoteLogFolderChange() { BumpFolderChanges(); }

// Caller holds the global file mutex and the folder state's lock.
plat::File* LogFileItem::OpenCurrentFile() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return OpenCurrentFile(st, TodayText(st));
}

plat::File* LogFileItem::OpenCurrentFile(const plat::SystemTime& st, const std::u16string& today) {
  m_nTodayFileCount = 0;
  LogFolderState& s = FolderState();
  if (m_strFolder.empty()) return nullptr;  // no data root: the line is lost
  bool fresh = false;
  if (!RefreshListing(s, m_strFolder, today, &fresh)) {
    s.CloseFile();  // the folder is gone: so is the line
    return nullptr;
  }
  m_nTodayFileCount = s.todayCount;
  const bool keptHere = s.KeptIn(m_strFolder);
  if (fresh && keptHere) return &s.file;
  const LogFolderEntry* best = nullptr;
  for (const auto& e : s.entries) {
    if (e.name.find(today) == std::u16string::npos) continue;
    if (!best || e.created > best->created) best = &e;
  }
  if (best && keptHere && s.fileName == best->name && (s.fileCreated == best->created || !s.fileCreated) &&
      StillLinked(s.file)) {
    if (!s.fileCreated) {
      s.fileCreated = best->created;
      s.fileDayKnown = LocalDay(s.fileCreated, &s.fileDay);
    }
    return &s.file;
  }
  s.CloseFile();
  std::u16string name;
  if (best) {
    name = best->name;
    s.fileCreated = best->created;
    s.fileDayKnown = LocalDay(s.fileCreated, &s.fileDay);
  } else {
    name = NewFileName();
    ++m_nTodayFileCount;
    s.valid = false;  // the folder gets a file
    s.fileDay = st;
    s.fileDayKnown = true;
  }
  s.file = OpenForAppend(m_strFolder + u"\\" + name);
  if (!s.file) {
    s.CloseFile();
    return nullptr;
  }
  s.fileName = std::move(name);
  s.fileFolder = m_strFolder;
  s.folderDevice = s.stamp.device;
  s.folderInode = s.stamp.inode;
  NoteFileIdentity(s);
  s.MarkHeld();
  return &s.file;
}

// Caller holds the global file mutex and the folder state's lock.
plat::File* LogFileItem::OpenNewFile() {
  LogFolderState& s = FolderState();
  s.CloseFile();
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  std::u16string name = NewFileName();
  s.valid = false;  // the folder has a new file (or the same one, reopened)
  s.file = OpenForAppend(m_strFolder + u"\\" + name);
  if (!s.file) {
    s.CloseFile();
    return nullptr;
  }
  ++m_nTodayFileCount;
  s.fileName = std::move(name);
  s.fileFolder = m_strFolder;
  s.folderDevice = s.stamp.device;
  s.folderInode = s.stamp.inode;
  s.fileCreated = 0;  // made now, or today's file of this second
  s.fileDay = st;
  s.fileDayKnown = true;
  NoteFileIdentity(s);
  return &s.file;
}

void LogFileItem::AppendToFile(const std::u16string& line) {
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  AppendToFile(line, now);
}

void LogFileItem::AppendToFile(const std::u16string& line, const plat::SystemTime& now) {
  if (line.empty()) return;
  if (!m_hFileMutex) {
    m_hFileMutex = plat::CreateMutexObject(std::u16string_view(kFileMutexName));
    if (!m_hFileMutex) return;
  }
  NamedMutexLock global(m_hFileMutex);
  LogFolderState& s = FolderState();
  std::lock_guard<std::mutex> lock(s.mu);
  SharedLogState* shared = SharedState();
  const std::u16string_view todayView = TodayView(now);
  plat::File* file = nullptr;
  const bool unlooked = s.HoldsUnlooked(m_strFolder, todayView, shared);
  if (unlooked) {
    file = &s.file;
    m_nTodayFileCount = s.todayCount;
  } else {
    file = OpenCurrentFile(now, std::u16string(todayView));
    if (!file) return;
  }
  uint64_t bytes = static_cast<uint64_t>(line.size()) * 2;
  int64_t size = s.FileSize(shared);
  if (NeedsNewFileOn(s.fileDayKnown ? &s.fileDay : nullptr, now, size, bytes)) {
    // A new file of this second is the file kept open when that is the
    // second's file already (the lines of a second past the limit go on into
    // it): with no change to the folder since its listing, the open would
    // find that same file again, so it is kept as it is, counted among
    // today's files as the open counts it.
    if (unlooked && SameText(NewFileName(), s.fileName)) {
      ++m_nTodayFileCount;
    } else {
      file = OpenNewFile();
      if (!file) return;
      size = file->Size();
    }
  }
  // The purge over the listing (the file kept open counted, never deleted);
  // not run again over the same listing and limits before a file of it
  // expires, when it would delete nothing.
  bool fresh = false;
  if (!s.valid) RefreshListing(s, m_strFolder, std::u16string(todayView), &fresh);
  if (s.valid && SameText(s.folder, m_strFolder)) {
    CLogManager& manager = CLogManager::GetInstance();
    const uint32_t days = manager.LogExpireDays(), max = manager.StoreMaxLimit();
    if (!s.purgeQuiet || s.purgeDays != days || s.purgeMax != max || plat::NowFileTime() > s.purgeQuietUntil) {
      uint64_t until = 0;
      if (manager.PurgeListedLogFiles(m_strFolder, s.entries, &until)) {
        s.valid = false;
        BumpFolderChanges();
      } else {
        s.purgeQuiet = true;
        s.purgeQuietUntil = until;
        s.purgeDays = days;
        s.purgeMax = max;
      }
    }
  }
  int64_t over = static_cast<int64_t>(m_nTodayFileCount - 1) * static_cast<int64_t>(m_nSingleLogFileLimit);
  if (over > static_cast<int64_t>(m_nLogStopOutputLimit)) {
    if (!m_bStopReported) {
      m_bStopReported = true;
      CVeskLogger::GetInstance(false).SendText(m_strName + u" log too many, stop log", kVeskInfo, 0);
    }
    return;
  }
  // One write: the line lands whole at the end of the file.
  const auto* data = reinterpret_cast<const uint8_t*>(line.data());
  uint64_t off = 0;
  while (off < bytes) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bytes - off, 1u << 30));
    uint32_t written = 0;
    if (!file->Write(data + off, chunk, &written) || written == 0) {
      s.CloseFile();  // the next line opens the day's file again
      s.valid = false;
      if (shared) shared->fileDevice.store(0, std::memory_order_release);
      return;
    }
    off += written;
  }
  if (size >= 0) s.NoteWritten(shared, static_cast<uint64_t>(size) + bytes);
  else if (shared) shared->fileDevice.store(0, std::memory_order_release);
}

// ---- CustomLogFile -----------------------------------------------------------

CustomLogFile::~CustomLogFile() = default;

bool CustomLogFile::BeginFlow(const std::u16string& flowId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_flows.emplace(flowId, std::u16string()).second;
}

bool CustomLogFile::AppendFlow(const std::u16string& flowId, const std::u16string& text, int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_flows.find(flowId);
  if (it == m_flows.end()) return false;
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  AppendLineHeader(it->second, {}, level, now);
  it->second += text;
  return true;
}

void CustomLogFile::DiscardFlow(const std::u16string& flowId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_flows.erase(flowId);
}

void CustomLogFile::EndFlow(const std::u16string& flowId, const std::u16string& closingText, int32_t level,
                            int32_t outputFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_flows.find(flowId);
  if (it == m_flows.end()) return;
  std::u16string block = std::move(it->second);
  m_flows.erase(it);
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  // The closing line is made apart and follows the block into the written
  // line: the block is copied once, never grown.
  thread_local LineSlot slot;
  LineBuffer closing(slot);
  std::u16string& tail = closing.text();
  AppendLineHeader(tail, {}, level, now);
  tail += closingText;
  tail += u": End Flow\r\n";
  if (FlowSourceIsId())
    FormatAndWrite(flowId, level, block, tail, outputFlags);
  else
    FormatAndWrite(std::u16string(), level, block, tail, outputFlags);
}
