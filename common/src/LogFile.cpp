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

// Opens (creating) a log file for appending; a new empty file gets the BOM.
// *size: the file's size once opened (with the BOM), -1 when unknown.
plat::File OpenLogFile(const std::u16string& path, int64_t* size = nullptr) {
  plat::File f = plat::File::Open(path, plat::faccess::kGenericWrite | plat::faccess::kGenericRead,
                                  plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenAlways);
  if (!f) return f;
  // Its size: as the open found it (nobody else writes while the global
  // mutex is held), else at the end (for appending) and its size in one step.
  int64_t n = f.SizeWhenOpened();
  if (n < 0 && !f.Seek(0, plat::fseek::kEnd, &n)) n = f.Size();
  if (n == 0) {
    static const uint8_t bom[2] = {0xFF, 0xFE};
    uint32_t written = 0;
    f.Write(bom, 2, &written);
    n = written;
  }
  if (size) *size = n;
  return f;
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
  std::u16string line = GetLastWriteCostText() + FormatLineHeader(source, level) + text;
  if (m_nOutputMode & 1) plat::DebugOutput(line);
  if ((m_nOutputMode & 2) && (outputFlags & 1)) {
    uint64_t start = plat::TickCount64();
    AppendToFile(line);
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

bool LogFileItem::NeedsNewFileFor(uint64_t created, int64_t size, uint64_t byteCount) {
  plat::FileTime local = 0;
  plat::SystemTime fileDay{}, now{};
  plat::GetLocalTimeNow(&now);
  if (created && plat::FileTimeToLocalFileTime(created, &local) && plat::FileTimeToSystemTime(local, &fileDay)) {
    if (now.year > fileDay.year || now.month > fileDay.month || now.day > fileDay.day) return true;
  }
  if (size < 0) return false;
  uint64_t limit = static_cast<uint64_t>(m_nSingleLogFileLimit < 0 ? 0 : m_nSingleLogFileLimit);
  uint64_t usize = static_cast<uint64_t>(size);
  if (usize >= (1ull << 32) || usize > limit) return true;
  if (usize + byteCount <= limit || byteCount >= limit) return false;
  return true;
}

namespace {

// The log folder as this process listed it last: kept while the folder's
// stamp is unchanged and was taken well after the folder's last change, and
// for the same day. The current file's size is taken from the open file at
// each write, so that other processes' lines are counted. Used under the
// global file mutex (and its own lock, for the threads of this process).
struct FolderListing {
  std::mutex mu;
  bool valid = false;
  std::u16string folder;
  std::u16string day;
  plat::FolderStamp stamp;
  std::vector<LogFolderEntry> entries;
};

FolderListing& Listing() {
  static FolderListing* l = new FolderListing;
  return *l;
}

// Caller holds l.mu. False when the folder cannot be listed.
bool RefreshListing(FolderListing& l, const std::u16string& folder, const std::u16string& day) {
  plat::FolderStamp now;
  if (!plat::GetFolderStamp(folder, &now)) {
    l.valid = false;
    return false;
  }
  if (l.valid && l.folder == folder && l.day == day && l.stamp.SameFolderState(now) && l.stamp.Settled())
    return true;
  l.valid = false;
  l.entries.clear();
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(folder + u"\\*.*", &fd);
  if (!find) return false;
  do {
    if (fd.attributes & plat::fattr::kDirectory) continue;
    std::u16string name(fd.file_name);
    bool isLog = plat::EndsWithNoCase(name, u".log");
    l.entries.push_back({std::move(name), fd.creation_time.value(), fd.size_low, isLog});
  } while (find.Next(&fd));
  l.folder = folder;
  l.day = day;
  l.stamp = now;
  l.valid = true;
  return true;
}

LogFolderEntry* FindEntry(FolderListing& l, const std::u16string& name) {
  for (auto& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

plat::File LogFileItem::OpenCurrentFile() {
  m_nTodayFileCount = 0;
  if (m_strFolder.empty()) return {};  // no data root: the line is lost
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  std::u16string today = TodayText(st);
  FolderListing& l = Listing();
  std::lock_guard<std::mutex> lock(l.mu);
  if (!RefreshListing(l, m_strFolder, today)) return {};
  const LogFolderEntry* best = nullptr;
  for (const auto& e : l.entries) {
    if (e.name.find(today) == std::u16string::npos) continue;
    ++m_nTodayFileCount;
    if (!best || e.created > best->created) best = &e;
  }
  std::u16string name;
  m_nCurrentCreated = 0;
  if (best) {
    name = best->name;
    m_nCurrentCreated = best->created;
  } else {
    name = NewFileName();
    ++m_nTodayFileCount;
    l.valid = false;  // the folder gets a file
  }
  plat::File f = OpenLogFile(m_strFolder + u"\\" + name, &m_nCurrentSize);
  // The size as it is now (other processes write into the file too).
  if (LogFolderEntry* e = best && l.valid ? FindEntry(l, name) : nullptr; e && m_nCurrentSize >= 0)
    e->size = static_cast<uint32_t>(m_nCurrentSize);
  return f;
}

plat::File LogFileItem::OpenNewFile() {
  m_nCurrentCreated = 0;  // made now, or today's file of this second
  plat::File f = OpenLogFile(m_strFolder + u"\\" + NewFileName(), &m_nCurrentSize);
  if (f) ++m_nTodayFileCount;
  FolderListing& l = Listing();
  std::lock_guard<std::mutex> lock(l.mu);
  l.valid = false;  // the folder has a new file (or the same one, reopened)
  return f;
}

void LogFileItem::AppendToFile(const std::u16string& line) {
  if (line.empty()) return;
  if (!m_hFileMutex) {
    m_hFileMutex = plat::CreateMutexObject(std::u16string_view(kFileMutexName));
    if (!m_hFileMutex) return;
  }
  NamedMutexLock global(m_hFileMutex);
  plat::File file = OpenCurrentFile();
  if (!file) return;
  uint64_t bytes = static_cast<uint64_t>(line.size()) * 2;
  // The day test takes the creation time the listing holds; a file this
  // process has just made is of today.
  if (m_nCurrentCreated ? NeedsNewFileFor(m_nCurrentCreated, m_nCurrentSize, bytes) : NeedsNewFile(file, bytes)) {
    file.Close();
    file = OpenNewFile();
    if (!file) return;
  }
  {
    // The purge over the listing.
    FolderListing& l = Listing();
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.valid && l.folder == m_strFolder) {
      if (CLogManager::GetInstance().PurgeListedLogFiles(m_strFolder, l.entries)) l.valid = false;
    } else {
      l.valid = false;
      CLogManager::GetInstance().PurgeOldLogFiles(m_strFolder);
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
  // At the end: where the open found it (nobody else writes while the
  // global mutex is held), so the write needs no position of its own.
  const auto* data = reinterpret_cast<const uint8_t*>(line.data());
  uint64_t off = 0;
  while (off < bytes) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bytes - off, 1u << 30));
    uint32_t written = 0;
    bool ok = m_nCurrentSize >= 0
                  ? file.WriteAt(static_cast<uint64_t>(m_nCurrentSize) + off, data + off, chunk, &written)
                  : file.Write(data + off, chunk, &written);
    if (!ok || written == 0) break;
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
