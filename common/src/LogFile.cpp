// Log file writers: lines and flow blocks into the shared daily UTF-16 files.
#include "LogFile.h"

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

// The module's last write cost, shared by all its writers.
namespace module_state {
std::mutex g_costLock;
std::u16string g_costText;
}  // namespace module_state

namespace {

constexpr char16_t kFileMutexName[] = u"Global\\Drive_log_file_mutex";

using module_state::g_costLock;
using module_state::g_costText;

// printf's "%<width>d" ("%0<width>d" with `zero`) of `v`, appended: the
// line header is formatted at every line.
void AppendDecimal(std::u16string& out, long long v, int width, bool zero) {
  char16_t digits[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[n++] = static_cast<char16_t>(u'0' + u % 10);
    u /= 10;
  } while (u);
  int pad = width - n - (neg ? 1 : 0);
  if (!zero)
    for (; pad > 0; --pad) out += u' ';
  if (neg) out += u'-';
  for (; pad > 0; --pad) out += u'0';
  while (n) out += digits[--n];
}

void SetLastWriteCost(uint64_t ms) {
  std::u16string text = u"WriteCostTime=";
  AppendDecimal(text, static_cast<int>(ms), 0, false);
  std::lock_guard<std::mutex> lock(g_costLock);
  g_costText = std::move(text);
}

// "%4d<sep>%02d<sep>%02d" of the year, month and day.
void AppendDate(std::u16string& out, const plat::SystemTime& st, char16_t sep) {
  AppendDecimal(out, st.year, 4, false);
  out += sep;
  AppendDecimal(out, st.month, 2, true);
  out += sep;
  AppendDecimal(out, st.day, 2, true);
}

std::u16string TodayText(const plat::SystemTime& st) {
  std::u16string t;
  AppendDate(t, st, u'_');
  return t;
}

std::u16string NewFileName() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return plat::WFormat(u"%4d_%02d_%02d_%02d_%02d_%02d", st.year, st.month, st.day, st.hour, st.minute,
                       st.second) +
         u".log";
}

}  // namespace

std::u16string GetLastWriteCostText() {
  std::lock_guard<std::mutex> lock(g_costLock);
  return g_costText;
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
  // "[%4d.%02d.%02d %02d:%02d:%02d.%03d][%04d][%04d]", cut to 63 units
  std::u16string h;
  h.reserve(64);
  h += u'[';
  AppendDate(h, st, u'.');
  const struct {
    char16_t before;
    long long value;
    int width;
  } fields[] = {{u' ', st.hour, 2},
                {u':', st.minute, 2},
                {u':', st.second, 2},
                {u'.', st.milliseconds, 3},
                {u']', static_cast<int>(plat::CurrentProcessId()), 4},
                {u']', static_cast<int>(plat::CurrentThreadId()), 4}};
  for (const auto& f : fields) {
    if (f.before == u']') h += u"][";
    else h += f.before;
    AppendDecimal(h, f.value, f.width, true);
  }
  h += u']';
  if (h.size() > 63) h.resize(63);
  if (!source.empty()) h += u"[" + source + u"]";
  h += GetLevelTag(level);
  return h;
}

void LogFileItem::FormatAndWrite(const std::u16string& source, int32_t level, const std::u16string& text,
                                 int32_t outputFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if ((level & 0xF) == 0) return;
  // One reading of the clock for the line's header and its file's day.
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  std::u16string line = GetLastWriteCostText();
  const std::u16string header = FormatLineHeader(source, level, now);
  line.reserve(line.size() + header.size() + text.size());
  line += header;
  line += text;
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

// The log folder as this process listed it last, and the day's file the
// module keeps open for its lines (all its writers write into it).
// The listing is kept while the folder's stamp is unchanged and was taken
// well after the folder's last change, and for the same day: then nobody has
// made, removed or renamed a file there, so the file kept open is still the
// day's newest under its name. Any such change lists the folder again, and
// the file kept open stays only when it is still the newest of the day, by
// name and creation time, and not removed; otherwise it is closed and the
// newest opened (or a new one made). The current file's size is read from
// the open file at each write, so that other processes' lines are counted.
// Used under the global file mutex and its own lock (this process's threads).
struct LogFolderState {
  std::mutex mu;
  bool valid = false;
  std::u16string folder;
  std::u16string day;
  plat::FolderStamp stamp;
  std::vector<LogFolderEntry> entries;
  int32_t todayCount = 0;  // entries whose name holds the day's date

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

  void CloseFile() {
    file.Close();
    fileName.clear();
    fileFolder.clear();
    fileCreated = 0;
    fileDayKnown = false;
    for (auto& e : entries) e.held = false;
  }
  void MarkHeld() {
    for (auto& e : entries) e.held = file && folder == fileFolder && e.name == fileName;
  }
};

LogFolderState& FolderState() {
  static LogFolderState* s = new LogFolderState;
  return *s;
}

// Caller holds s.mu. False when the folder cannot be listed. *fresh: the
// listing kept from before still holds.
bool RefreshListing(LogFolderState& s, const std::u16string& folder, const std::u16string& day, bool* fresh) {
  *fresh = false;
  plat::FolderStamp now;
  if (!plat::GetFolderStamp(folder, &now)) {
    s.valid = false;
    return false;
  }
  if (s.valid && s.folder == folder && s.day == day && s.stamp.SameFolderState(now) && s.stamp.Settled()) {
    *fresh = true;
    return true;
  }
  s.valid = false;
  s.entries.clear();
  s.todayCount = 0;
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
  s.valid = true;
  s.MarkHeld();
  return true;
}

// Opens (creating) a log file for appending; a new empty file gets the BOM.
plat::File OpenForAppend(const std::u16string& path) {
  plat::File f = plat::File::Open(path, plat::faccess::kAppendData, plat::fshare::kAll, plat::fdisp::kOpenAlways);
  if (!f) return f;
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

}  // namespace

void CloseKeptLogFile() {
  LogFolderState& s = FolderState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.CloseFile();
  s.valid = false;
}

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
  bool keptHere = s.file && s.fileFolder == m_strFolder && s.folderDevice == s.stamp.device &&
                  s.folderInode == s.stamp.inode;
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
  const std::u16string today = TodayText(now);
  plat::File* file = OpenCurrentFile(now, today);
  if (!file) return;
  uint64_t bytes = static_cast<uint64_t>(line.size()) * 2;
  if (NeedsNewFileOn(s.fileDayKnown ? &s.fileDay : nullptr, now, file->Size(), bytes)) {
    file = OpenNewFile();
    if (!file) return;
  }
  // The purge over the listing (the file kept open counted, never deleted).
  bool fresh = false;
  if (!s.valid) RefreshListing(s, m_strFolder, today, &fresh);
  if (s.valid && s.folder == m_strFolder) {
    if (CLogManager::GetInstance().PurgeListedLogFiles(m_strFolder, s.entries)) s.valid = false;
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
      break;
    }
    off += written;
  }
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
  it->second += FormatLineHeader(u"", level);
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
  block += FormatLineHeader(u"", level);
  block += closingText;
  block += u": End Flow\r\n";
  FormatAndWrite(FlowSourceIsId() ? flowId : std::u16string(), level, block, outputFlags);
}
