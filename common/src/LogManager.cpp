// The log manager: records, categories, flows, named writers, the shared log
// settings and the log folder.
#include "LogManager.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "DataFolders.h"
#include "LineBuffer.h"
#include "LogFile.h"
#include "ModuleState.h"
#include "PlistConfig.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/time.h"

namespace module_state {
// GetInstance works with these three together. The pointer is stored before the manager is ready
// and the flag after, so a non-null pointer alone doesn't mean that set-up has finished. The lock
// is recursive because preparing the manager may log, which brings the same thread back into
// GetInstance while it still holds the lock.
std::recursive_mutex g_managerInitLock;
std::atomic<CLogManager*> g_manager{nullptr};
std::atomic<bool> g_managerReady{false};
}  // namespace module_state

namespace {
using module_state::g_manager;

constexpr char16_t kShareMemName[] = u"Drive_log_Share_mem";
constexpr char16_t kShareMarkerName[] = u"Global\\Drive_log_Share_mem_mutex";
constexpr uint64_t kShareMemSize = 1148;
constexpr size_t kRecordSize = 1048;
constexpr size_t kNameUnits = 260;

// The layout processes exchange through the named mapping, copied as raw bytes in both directions.
// Changing a field's order, type or size breaks reading between programs built with different
// layouts.
struct SharedLogRecord {
  char16_t userFolder[kNameUnits];
  int32_t outputMode;
  int32_t levelValue;
  char16_t logName[kNameUnits];
};
// Two names of 260 two-byte units take 520 bytes each and the two integers 4 each: 520 + 4 + 4 +
// 520 = 1048, with no padding. The asserts stop the build if the layout drifts.
static_assert(sizeof(SharedLogRecord) == kRecordSize);
static_assert(offsetof(SharedLogRecord, outputMode) == 520);
static_assert(offsetof(SharedLogRecord, levelValue) == 524);
static_assert(offsetof(SharedLogRecord, logName) == 528);


// Cuts a longer name to 259 units so that the terminator fits in the 260-unit field.
void CopyName(char16_t* dst, const std::u16string& src) {
  size_t n = std::min<size_t>(src.size(), kNameUnits - 1);
  std::memcpy(dst, src.data(), n * 2);
  dst[n] = 0;
}

// Stops at the field's end as well as at a zero, since the other process may have left the field
// without a terminator.
std::u16string ReadName(const char16_t* src) {
  size_t n = 0;
  while (n < kNameUnits && src[n]) ++n;
  return std::u16string(src, n);
}

// A user folder name taken from another process becomes part of a path: it
// must be one plain path component.
bool IsSafeFolderComponent(const std::u16string& name) {
  // An empty name is accepted because PrepareLogFolder puts "Temp" in its place.
  if (name.empty()) return true;  // "Temp"
  // These would resolve to the data root itself or to its parent instead of a folder below the
  // root.
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
        return false;
      default:
        break;
    }
  }
  // Windows drops trailing blanks and dots from a path component, so such a name would refer to a
  // different folder than it spells.
  if (name.back() == u' ' || name.back() == u'.') return false;
  return true;
}

// Leading decimal digits with an optional sign; no digits gives 0; values
// beyond the 64-bit range are clamped.
long long LeadingNumber(const std::u16string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  long long v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    // Tested before the multiplication, so v * 10 + 9 still fits in the type. The remaining digits
    // are skipped once the value is clamped.
    if (v > (LLONG_MAX - 9) / 10) { v = LLONG_MAX; break; }
    v = v * 10 + (s[i] - u'0');
  }
  return neg ? -v : v;
}

}  // namespace

// ---- CLogRecord ----------------------------------------------------------------

CLogRecord::CLogRecord(int32_t category, bool flow, int32_t level, std::u16string_view source)
    : m_bFlow(flow), m_nCategory(category), m_nLevel(level), m_strSource(source) {}

// A record built up with the Append calls is written when it goes out of scope. One already passed
// to WriteLogRecord has empty text by then and isn't written twice.
CLogRecord::~CLogRecord() {
  if (!m_strText.empty()) WriteLogRecord(*this);
}

CLogRecord& CLogRecord::AppendText(std::u16string_view text) {
  m_strText.append(text);
  return *this;
}

CLogRecord& CLogRecord::AppendInt(int32_t value) {
  // The value is printed as unsigned 32-bit, so -1 appears as 4294967295.
  std::string d = std::to_string(static_cast<uint32_t>(value));
  m_strText.append(d.begin(), d.end());
  return *this;
}

void WriteLogRecord(CLogRecord& record) {
  record.m_strText += u"\r\n";
  CLogManager& m = CLogManager::GetInstance();
  // For a flow record the source string carries the flow id, and the output flags aren't used.
  // Other records go to the category writer with both source and flags.
  if (record.m_bFlow)
    m.WriteFlowLog(record.m_nCategory, record.m_strSource, record.m_strText, record.m_nLevel);
  else
    m.WriteCategoryLog(record.m_nCategory, record.m_strSource, record.m_nLevel, record.m_strText,
                       record.m_nOutputFlags);
  // Besides giving up the storage, this leaves the text empty, which is what tells the destructor
  // that nothing remains to be written.
  std::u16string().swap(record.m_strText);
}

void WriteLog(int32_t category, int32_t level, std::u16string_view text, int32_t outputFlags) {
  CLogRecord r(category, false, level);
  r.SetOutputFlags(outputFlags);
  r.m_strText.reserve(text.size() + 2);  // and the line end
  r.AppendText(text);
  WriteLogRecord(r);
}

// ---- Construction ----------------------------------------------------------------

CLogManager& CLogManager::GetInstance() {
  CLogManager* m = g_manager.load(std::memory_order_acquire);
  // The fast path needs both values. While the flag is still false, other threads go on to the
  // lock and wait there until the first caller has finished Initialise.
  if (m && module_state::g_managerReady.load(std::memory_order_acquire)) return *m;
  std::lock_guard<std::recursive_mutex> lock(module_state::g_managerInitLock);
  // Read again under the lock: another thread may have created the manager while this one waited,
  // or this may be the creating thread calling back in.
  m = g_manager.load();
  if (!m) {
    // Published before the folder is prepared: a log call made by the
    // preparation itself (same thread) finds the manager without a folder
    // and its line is dropped.
    m = new CLogManager;
    g_manager.store(m, std::memory_order_release);
    m->Initialise();
    module_state::g_managerReady.store(true, std::memory_order_release);
  }
  return *m;
}

CLogManager::CLogManager() {
  static const char16_t* const names[] = {
      u"NoneType", u"General", u"Login", u"Logout", u"Drive", u"Sync", u"BuildTree", u"BuildTree-LoadDB",
      u"BuildTree-ServerList", u"BuildTree-LocalList", u"BuildTree-UnsuccessList", u"BuildTree-CompareList",
      u"BuildTree-Exception", u"BuildTree-UpdateList", u"PlaceHolder", u"Monitor", u"Monitor-LocalDelete",
      u"Monitor-ServerDelete", u"RunSync-Determine"};
  // The array index is the category number, so 0 is "NoneType" and 5 is "Sync". The loop bound has
  // to match the 19 names, and inserting a name in the middle renumbers those after it.
  for (int32_t i = 0; i < 19; ++i) m_categories[i] = names[i];
}

// The order matters: the defaults come first, then the configured limits, then the folder, because
// the purge at the end needs both the limits and the folder path.
void CLogManager::Initialise() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_nOutputMode = 3;
  m_nLevelValue = 2;
  ReadLogManagerSettings();
  PrepareLogFolder();
  PurgeOldLogFiles(m_strLogFolder);
}

CLogManager::~CLogManager() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_namedWriters.clear();
  CloseSharedMapping();
  m_pCategoryWriter.reset();
}

// Looks up with find, not operator[], so asking for an unknown number doesn't add it to the table
// and make it a known category.
std::u16string CLogManager::CategoryName(int32_t category) const {
  auto it = m_categories.find(category);
  return it == m_categories.end() ? std::u16string() : it->second;
}

bool CLogManager::IsKnownCategory(int32_t category) const { return m_categories.count(category) != 0; }

// textSize is the number of units the caller will append after the tag, so one reservation covers
// the whole line. Category 2 adds "[Login]"; an unknown category adds nothing, and StartFlow
// relies on that.
void CLogManager::AppendCategoryTag(std::u16string& out, int32_t category, size_t textSize) const {
  auto it = m_categories.find(category);
  out.reserve(out.size() + (it == m_categories.end() ? 0 : it->second.size() + 2) + textSize);
  if (it == m_categories.end()) return;
  out += u'[';
  out += it->second;
  out += u']';
}

// The getters return copies made under the lock, so the result stays valid when another thread
// changes the settings.
std::u16string CLogManager::GetLogFolder() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_strLogFolder;
}
std::u16string CLogManager::GetUserFolderName() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_strUserFolder;
}
int32_t CLogManager::GetOutputMode() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_nOutputMode;
}
int32_t CLogManager::GetLevelValue() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_nLevelValue;
}

// ---- Category lines -----------------------------------------------------------------

bool CLogManager::EnsureCategoryWriter() {
  // The writer is created on first use and takes the mode, level, folder, name and limits in force
  // at that moment.
  if (m_pCategoryWriter) return true;
  m_pCategoryWriter = std::make_shared<CustomLogFile>(m_nOutputMode, m_nLevelValue, m_strLogFolder, m_strLogName,
                                                      m_nSingleLogFileLimit.load(), m_nLogStopOutputLimit.load());
  return static_cast<bool>(m_pCategoryWriter);
}

void CLogManager::WriteCategoryLog(int32_t category, const std::u16string& source, int32_t level,
                                   const std::u16string& text, int32_t outputFlags) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Only the thread that is running Initialise can get here through GetInstance before the flag is
  // set, since other threads wait on the init lock.
  if (!module_state::g_managerReady.load(std::memory_order_acquire)) return;  // still preparing the folder
  // Tried again on each category line until a published record has been read. After that the flag
  // stops further attempts.
  if (!m_bSharedLoaded) {
    int32_t mode = m_nOutputMode, levelValue = m_nLevelValue;
    std::u16string user = m_strUserFolder, name = m_strLogName;
    if (LoadSharedSettings()) {
      m_bSharedLoaded = true;
      PrepareLogFolder();
      PurgeOldLogFiles(m_strLogFolder);
      // Writers made before the record arrived still hold the earlier folder, so they are moved to
      // the new one.
      if (m_pCategoryWriter) m_pCategoryWriter->SetFolder(m_strLogFolder);
      for (auto& [key, writer] : m_namedWriters) writer->SetFolder(m_strLogFolder);
    } else {
      m_nOutputMode = mode;
      m_nLevelValue = levelValue;
      m_strUserFolder = user;
      m_strLogName = name;
    }
  }
  if (!EnsureCategoryWriter()) return;
  thread_local LineSlot slot;  // this thread's, kept between lines
  LineBuffer buffer(slot);
  std::u16string& line = buffer.text();
  AppendCategoryTag(line, category, text.size());
  line += text;
  m_pCategoryWriter->WriteLine(source, level, line, outputFlags);
}

// ---- Flows ------------------------------------------------------------------------------

bool CLogManager::StartFlow(int32_t category, std::u16string& flowId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!EnsureCategoryWriter()) return false;
  // The id is filled in before BeginFlow is asked, so the caller's string has changed even when
  // this returns false.
  MakeFlowId(category, flowId);
  if (!m_pCategoryWriter->BeginFlow(flowId)) return false;
  thread_local LineSlot slot;  // this thread's, kept between lines
  LineBuffer buffer(slot);
  std::u16string& line = buffer.text();
  // 14 is the length of ": Start Flow" plus the two line-end characters appended below.
  AppendCategoryTag(line, category, 14);
  if (!line.empty()) {  // a category of the table: the opening line
    line += u": Start Flow\r\n";
    m_pCategoryWriter->AppendFlow(flowId, line, 0);
  }
  return true;
}

bool CLogManager::WriteFlowLog(int32_t category, const std::u16string& flowId, const std::u16string& text,
                               int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Unlike StartFlow, this doesn't create a writer: without one no flow can have been started.
  if (!m_pCategoryWriter) return false;
  thread_local LineSlot slot;  // this thread's, kept between lines
  LineBuffer buffer(slot);
  std::u16string& line = buffer.text();
  AppendCategoryTag(line, category, text.size());
  line += text;
  return m_pCategoryWriter->AppendFlow(flowId, line, level);
}

void CLogManager::DiscardFlow(const std::u16string& flowId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_pCategoryWriter) m_pCategoryWriter->DiscardFlow(flowId);
}

bool CLogManager::EndFlow(int32_t category, const std::u16string& flowId, int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_pCategoryWriter) {
    thread_local LineSlot slot;  // this thread's, kept between lines
    LineBuffer buffer(slot);
    std::u16string& closing = buffer.text();
    // The closing text is just the tag, such as "[Sync]", and stays empty for an unknown category.
    AppendCategoryTag(closing, category, 0);
    m_pCategoryWriter->EndFlow(flowId, closing, level, 1);
  }
  return true;
}

// Uses a GUID where one can be made; otherwise the id is the category name followed by the local
// time down to milliseconds.
void CLogManager::MakeFlowId(int32_t category, std::u16string& flowId) {
  flowId.clear();
  plat::Guid g;
  if (plat::NewGuid(&g)) {
    // "%08X%04X%04X" and eight "%02X": the GUID's 32 hex digits, upper case.
    char16_t digits[32];
    size_t at = 0;
    const auto put = [&](uint64_t value, int count) {
      // Goes from the highest hex digit to the lowest. With count 4 the shifts are 12, 8, 4 and 0,
      // so 0x0A3F gives "0A3F" with its leading zero kept.
      for (int shift = (count - 1) * 4; shift >= 0; shift -= 4)
        digits[at++] = u"0123456789ABCDEF"[(value >> shift) & 0xF];
    };
    put(g.data1, 8);
    put(g.data2, 4);
    put(g.data3, 4);
    // Eight bytes of two digits bring the total to 8 + 4 + 4 + 16 = 32, exactly the size of the
    // array.
    for (uint8_t b : g.data4) put(b, 2);
    flowId.assign(digits, at);
    return;
  }
  std::u16string name;
  {
    // StartNamedFlow calls this without holding the manager lock, while StartFlow already holds
    // it. The recursive mutex allows both.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    name = CategoryName(category);
  }
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  flowId = name + plat::WFormat(u"%4d%02d%02d%02d%02d%02d%3d", st.year, st.month, st.day, st.hour, st.minute,
                                st.second, st.milliseconds);
}

// ---- Named writers ---------------------------------------------------------------------------

void CLogManager::WriteNamedFileLog(int32_t category, const std::u16string& source, int32_t level,
                                    const std::u16string& text, int32_t outputFlags) {
  std::shared_ptr<LogFileItem> writer;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Plain named logs and named flows share one map. The added bit keeps them apart: for category
    // 5 the plain log has key 0x1005 and the flow writer has key 5.
    uint32_t key = static_cast<uint32_t>(category) | 0x1000u;
    auto it = m_namedWriters.find(key);
    if (it == m_namedWriters.end()) {
      auto cat = m_categories.find(category);
      // An unknown category has no name to build a file name from, so the line is dropped and no
      // writer is created.
      if (cat == m_categories.end()) return;
      // Category 1 is itself called "General", so its name is left out to avoid doubling the word.
      // Category 5 gives the log name followed by "SyncGeneral", category 1 the log name followed
      // by "General".
      std::u16string name = m_strLogName + (category == 1 ? std::u16string() : cat->second) + u"General";
      it = m_namedWriters
               .emplace(key, std::make_shared<LogFileItem>(m_nOutputMode, m_nLevelValue, m_strLogFolder, name,
                                                           m_nSingleLogFileLimit.load(),
                                                           m_nLogStopOutputLimit.load()))
               .first;
    }
    writer = it->second;
  }
  // Written after the manager lock is released, so a slow write here doesn't hold up other users
  // of the manager. The local shared pointer keeps the writer alive meanwhile.
  writer->WriteLine(source, level, text, outputFlags);
}

bool CLogManager::StartNamedFlow(int32_t category, std::u16string& flowId) {
  std::shared_ptr<LogFileItem> writer;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The key has no 0x1000 bit, which marks a flow writer. The other named-flow calls look up the
    // same key and don't create a writer, so this call has to come first.
    uint32_t key = static_cast<uint32_t>(category);
    auto it = m_namedWriters.find(key);
    if (it == m_namedWriters.end()) {
      auto cat = m_categories.find(category);
      if (cat == m_categories.end()) return false;
      it = m_namedWriters
               .emplace(key, std::make_shared<FlowLogFileItem>(m_nOutputMode, m_nLevelValue, m_strLogFolder,
                                                               m_strLogName + cat->second + u"Flow",
                                                               m_nSingleLogFileLimit.load(),
                                                               m_nLogStopOutputLimit.load()))
               .first;
    }
    writer = it->second;
  }
  MakeFlowId(category, flowId);
  return writer->BeginFlow(flowId);
}

namespace {
// The writer is shared with the map: one that DeleteNamedLogs drops lives on
// until the call that took it returns.
std::shared_ptr<LogFileItem> FindWriter(std::recursive_mutex& lock,
                                        std::map<uint32_t, std::shared_ptr<LogFileItem>>& map, uint32_t key) {
  // The lock covers just the lookup and the copying of the pointer; callers use the writer without
  // it.
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}
}  // namespace

bool CLogManager::WriteNamedFlowLog(int32_t category, const std::u16string& flowId, const std::u16string& text) {
  std::shared_ptr<LogFileItem> w = FindWriter(m_lock, m_namedWriters, static_cast<uint32_t>(category));
  if (!w) return false;
  // The text goes through as given, without the category tag that WriteFlowLog puts in front.
  return w->AppendFlow(flowId, text, 0);
}

void CLogManager::DiscardNamedFlow(int32_t category, const std::u16string& flowId) {
  std::shared_ptr<LogFileItem> w = FindWriter(m_lock, m_namedWriters, static_cast<uint32_t>(category));
  if (w) w->DiscardFlow(flowId);
}

bool CLogManager::EndNamedFlow(int32_t category, const std::u16string& flowId, int32_t level,
                               int32_t outputFlags) {
  std::shared_ptr<LogFileItem> w = FindWriter(m_lock, m_namedWriters, static_cast<uint32_t>(category));
  if (!w) return false;
  // Named flows close with an empty text and the caller's output flags, where EndFlow passes the
  // tag and a fixed 1.
  w->EndFlow(flowId, u"", level, outputFlags);
  return true;
}

void CLogManager::DeleteNamedLogs() {
  std::map<uint32_t, std::shared_ptr<LogFileItem>> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The swap leaves the map empty, so the next named log or flow start creates a fresh writer
    // with the settings in force then.
    gone.swap(m_namedWriters);
  }
  // Released outside the manager lock: a writer's last owner may be a call
  // that is still writing.
}

// ---- Settings -------------------------------------------------------------------------------

void CLogManager::ReadLogManagerSettings() {
  auto read = [](const char16_t* key) { return ReadPlistValue(u"LogManager", key, u""); };
  std::u16string v = read(u"LogExpireDays");
  if (!v.empty()) {
    long long n = LeadingNumber(v);
    // "30" and "30 days" both give 30, while 0, 365 and text without leading digits are ignored.
    if (n >= 1 && n <= 364) m_dwLogExpireDays = static_cast<uint32_t>(n);
  }
  // Sizes in MiB; values beyond the 32-bit byte fields are held at the
  // field's largest value.
  auto mib = [](long long n, long long max) { return n > max / 1048576 ? max : n * 1048576; };
  v = read(u"StoreMaxLimit");
  if (!v.empty()) {
    long long n = LeadingNumber(v);
    if (n > 0) m_dwStoreMaxLimit = static_cast<uint32_t>(mib(n, UINT32_MAX));
  }
  v = read(u"SingleLogFileLimit");
  if (!v.empty()) {
    long long n = LeadingNumber(v);
    if (n > 0) m_nSingleLogFileLimit = static_cast<int32_t>(mib(n, INT32_MAX));
  }
  v = read(u"LogStopOutputLimit");
  if (!v.empty()) {
    long long n = LeadingNumber(v);
    if (n > 0) m_nLogStopOutputLimit = static_cast<int32_t>(mib(n, INT32_MAX));
  }
}

bool CLogManager::SetLogSettings(int32_t outputMode, int32_t levelValue, const std::u16string& userFolder,
                                 const std::u16string& logName) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_nOutputMode = outputMode;
  m_nLevelValue = levelValue;
  m_strUserFolder = userFolder;
  m_strLogName = logName;
  // PrepareLogFolder leaves the path untouched when it can't get the data root. Clearing it first
  // means the purge then finds an empty path and returns, and doesn't work on the previous folder.
  m_strLogFolder.clear();
  ReadLogManagerSettings();
  PrepareLogFolder();
  PurgeOldLogFiles(m_strLogFolder);
  // The result tells only whether the settings were published. They are in force in this process
  // either way.
  return PublishSharedSettings();
}

// Goes back to the values Initialise starts from, but doesn't publish them, so a record in the
// shared mapping stays as it is.
void CLogManager::ResetSettings() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_nOutputMode = 3;
  m_nLevelValue = 2;
  m_strUserFolder.clear();
  m_strLogName.clear();
  m_strLogFolder.clear();
  ReadLogManagerSettings();
  PrepareLogFolder();
  PurgeOldLogFiles(m_strLogFolder);
}

bool CLogManager::PublishSharedSettings() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The marker exists before the mapping can: a reader that finds a new,
  // still zeroed mapping also finds the marker and skips it.
  plat::KHandle marker = plat::CreateMutexObject(std::u16string_view(kShareMarkerName));
  if (!marker) return false;
  // An existing mapping is reused, so processes that open the name keep seeing the same memory. A
  // new one is created only when none can be opened.
  plat::KHandle mapping = plat::OpenSharedMemory(std::u16string_view(kShareMemName), plat::kMapAllAccess);
  if (!mapping) mapping = plat::CreateSharedMemory(std::u16string_view(kShareMemName), kShareMemSize);
  if (!mapping) {
    plat::CloseKHandle(marker);
    return false;
  }
  // The old handle is closed only after the new one is held, so this process doesn't let go of the
  // mapping in between. The kept handle outlives this call so that readers can still open the
  // mapping later.
  if (m_hSharedMapping) plat::CloseKHandle(m_hSharedMapping);
  m_hSharedMapping = mapping;
  void* view = plat::MapView(mapping, plat::kMapAllAccess);
  if (!view) {
    plat::CloseKHandle(marker);
    return false;
  }
  SharedLogRecord rec;
  // Zeroing first clears the units behind each name, so no stack contents reach the other
  // processes.
  std::memset(&rec, 0, sizeof rec);
  CopyName(rec.userFolder, m_strUserFolder);
  CopyName(rec.logName, m_strLogName);
  rec.outputMode = m_nOutputMode;
  rec.levelValue = m_nLevelValue;
  std::memcpy(view, &rec, sizeof rec);
  plat::UnmapView(view);
  // Closing the marker is the signal that the record is complete: LoadSharedSettings refuses to
  // read while the marker can be opened.
  plat::CloseKHandle(marker);
  return true;
}

bool CLogManager::LoadSharedSettings() {
  plat::KHandle mapping = plat::OpenSharedMemory(std::u16string_view(kShareMemName), plat::kMapRead);
  if (!mapping) return false;
  // Looked for after the mapping is open. In the opposite order, a publisher could create both
  // objects between the two steps, and the reader would miss the marker.
  plat::KHandle marker = plat::OpenMutexObject(std::u16string_view(kShareMarkerName));
  if (marker) {
    plat::CloseKHandle(marker);
    plat::CloseKHandle(mapping);
    // A publisher may be in the middle of writing. WriteCategoryLog tries again with its next
    // line.
    return false;
  }
  void* view = plat::MapView(mapping, plat::kMapRead, 0, kRecordSize);
  if (!view) {
    plat::CloseKHandle(mapping);
    return false;
  }
  SharedLogRecord rec;
  // The record is copied out before it is checked, so the values tested are the values used even
  // if another process rewrites the mapping meanwhile.
  std::memcpy(&rec, view, sizeof rec);
  plat::UnmapView(view);
  plat::CloseKHandle(mapping);
  // A record with no output mode is none that a publisher wrote (a mapping
  // made by a publisher that has not written yet, or that failed).
  if (rec.outputMode == 0) return false;
  std::u16string user = ReadName(rec.userFolder);
  if (!IsSafeFolderComponent(user)) return false;  // never a path of another shape
  // The members change only after the checks have passed, so a refused record leaves the current
  // settings alone.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_nOutputMode = rec.outputMode;
  m_nLevelValue = rec.levelValue;
  m_strUserFolder = user;
  m_strLogName = ReadName(rec.logName);
  return true;
}

bool CLogManager::CloseSharedMapping() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_hSharedMapping) plat::CloseKHandle(m_hSharedMapping);
  // Clearing the handle makes a second call harmless and keeps PublishSharedSettings from closing
  // it again.
  m_hSharedMapping = {};
  return true;
}

bool CLogManager::PrepareLogFolder() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  char16_t buf[260] = {};
  if (!CopyDataRootFolder(buf, 260)) return false;
  std::u16string folder(buf);
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  folder += m_strUserFolder.empty() ? std::u16string(u"Temp") : m_strUserFolder;
  // The parent has to exist before "Log" can be created in it. The result isn't checked, as the
  // folder is often there already.
  plat::CreateDirectory(folder);
  folder += u"\\Log";
  m_strLogFolder = folder;
  uint32_t attrs = plat::GetFileAttributes(folder);
  if (attrs == plat::kInvalidFileAttributes || !(attrs & plat::fattr::kDirectory)) {
    if (plat::CreateDirectory(folder)) {
      // Hidden is set only on a folder created here; an existing one keeps its attributes.
      plat::SetFileAttributes(folder, plat::fattr::kHidden);
      NoteLogFolderChange();
    }
  }
  // True means that the path is known, not that the folder could be created.
  return true;
}

void CLogManager::PurgeOldLogFiles(const std::u16string& folder) {
  if (folder.empty()) return;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(folder + u"\\*.log", &fd);
  if (!find) return;
  std::vector<LogFolderEntry> entries;
  do {
    if (fd.attributes & plat::fattr::kDirectory) continue;
    entries.push_back({fd.file_name, fd.creation_time.value(), fd.size_low, true});
  } while (find.Next(&fd));
  find.Close();
  if (PurgeListedLogFiles(folder, entries)) NoteLogFolderChange();
}

// Works in two passes: files past the age limit go first, then the oldest of the rest until the
// total fits the store limit. Deleted files are also removed from the caller's list, and the
// result tells whether there were any.
bool CLogManager::PurgeListedLogFiles(const std::u16string& folder, std::vector<LogFolderEntry>& entries,
                                      uint64_t* quietUntil) {
  // Set before the early return, so a caller that gets no expiry time finds 0 and not an old
  // value.
  if (quietUntil) *quietUntil = 0;
  if (folder.empty()) return false;
  uint64_t now = plat::NowFileTime();
  // File times count units of 100 ns, and a day has 864000000000 of them, so 7 days make
  // 6048000000000.
  uint64_t age = static_cast<uint64_t>(m_dwLogExpireDays.load()) * 864000000000ull;
  uint64_t total = 0;
  bool deleted = false;
  uint64_t firstExpiry = UINT64_MAX;
  std::vector<size_t> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LogFolderEntry& e = entries[i];
    if (!e.isLog) continue;
    // A held file isn't deleted here, so its expiry is left out; once past, it would keep the
    // reported time in the past.
    if (!e.held) {
      uint64_t expiry = e.created > UINT64_MAX - age ? UINT64_MAX : e.created + age;
      firstExpiry = std::min(firstExpiry, expiry);
    }
    if (e.created + age < now) {
      // gone (a failed deletion too; the file this process keeps open is
      // treated as one whose deletion failed)
      if (e.held) continue;
      plat::DeleteFile(folder + u"\\" + e.name);
      // An empty name marks the entry for removal at the end. Erasing it now would shift the
      // indices stored in kept.
      entries[i].name.clear();
      deleted = true;
      continue;
    }
    kept.push_back(i);
    total += e.size;
  }
  uint64_t max = m_dwStoreMaxLimit.load();
  if (total > max) {
    // Oldest first; files with equal creation times keep their listing order.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](size_t a, size_t b) { return entries[a].created < entries[b].created; });
    for (size_t k = 0; k < kept.size() && total > max; ++k) {
      LogFolderEntry& e = entries[kept[k]];
      // Subtracted for a held file too, so newer files aren't deleted to make up for it. With a
      // limit of 100 and sizes 40, 50 and 30 from the oldest on, the total of 120 drops to 80
      // after the first and the loop stops.
      total -= e.size;
      if (e.held) continue;
      plat::DeleteFile(folder + u"\\" + e.name);
      e.name.clear();
      deleted = true;
    }
  }
  if (deleted) std::erase_if(entries, [](const LogFolderEntry& e) { return e.name.empty(); });
  // A file goes by age once `now` passes its expiry (it must be older than
  // the limit): strictly before that moment nothing new expires.
  if (!deleted && quietUntil) *quietUntil = firstExpiry;
  return deleted;
}
