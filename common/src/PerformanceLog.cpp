// The performance trace: timed scopes per thread into PerformLog<pid>.log.
#include "PerformanceLog.h"

#include <chrono>
#include <vector>

#include "DataFolders.h"
#include "ModuleState.h"
#include "PlistConfig.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/process.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace module_state {
// Guards only the instance pointer. The recorded entries are guarded by the kernel mutex that the
// object holds.
std::mutex g_perfLock;
PerformanceLog* g_perf = nullptr;
}  // namespace module_state

namespace {

// Gives local time in units of 100 ns, but it passes through a system time and so moves in steps
// of one millisecond. Being wall-clock time, it can jump backwards when the clock is set.
uint64_t LocalNow() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  plat::FileTime ft = 0;
  plat::SystemTimeToFileTime(st, &ft);
  return ft;
}

std::u16string ClockText(uint64_t ft) {
  plat::SystemTime st{};
  plat::FileTimeToSystemTime(ft, &st);
  return plat::WFormat(u"%02d:%02d:%02d.%03d", st.hour, st.minute, st.second, st.milliseconds);
}

// Text beyond 1023 units is cut. The text serves as the key that joins a begin to its end, and the
// cut does not harm that because both sides go through here.
std::u16string FormatText(const char16_t* format, va_list ap) {
  char16_t buf[1024] = {};
  plat::WFormatToV(buf, 1024, format, ap);
  buf[1023] = 0;
  return buf;
}

plat::KHandle MutexOf(void* p) { return plat::KHandle{reinterpret_cast<uintptr_t>(p)}; }

// Opens the trace file for appending; a new file starts with the UTF-16 mark.
plat::File OpenTrace(const std::u16string& path) {
  plat::File f = plat::File::Open(path, plat::faccess::kGenericWrite | plat::faccess::kGenericRead,
                                  plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenAlways);
  if (!f) return f;
  if (f.Size() == 0) {
    // Marks the file as little-endian UTF-16, matching the raw string units that WriteLogFile puts
    // after it.
    static const uint8_t bom[2] = {0xFF, 0xFE};
    uint32_t w = 0;
    f.Write(bom, 2, &w);
  } else {
    f.Seek(0, plat::fseek::kEnd);
  }
  return f;
}

}  // namespace

// Stays off unless the setting reads "on" in any letter case. Mode 0 writes at each scope end and
// mode 1 writes from a background thread; no other mode writes anything.
PerformanceLog::PerformanceLog(int mode) {
  std::u16string setting = ReadPlistValue(u"AppModuleInfo", u"PerformanceLog", u"");
  if (plat::ToLower(setting) != u"on") return;
  plat::KHandle mutex = plat::CreateMutexObject(std::string_view("PerformanceLog"));
  if (!mutex) return;  // without the mutex the trace stays off
  m_hMutex = reinterpret_cast<void*>(static_cast<uintptr_t>(mutex.value));
  m_bOn = true;
  // Must be set before the thread starts, or its loop would end at once.
  m_bRunning = true;
  m_nMode = mode;
  // The process id and the folder both go into TraceFilePath, so they are set before the trial
  // open below.
  m_dwProcessId = plat::CurrentProcessId();
  m_strFolder = GetModuleFolder();
  // The module folder (the install folder) may not be writable; the trace
  // then goes to the data root's Temp folder.
  if (!OpenTrace(TraceFilePath())) {
    std::u16string temp;
    // If no temp folder is available either, the module folder stays, and WriteLogFile then copes
    // with the failed open.
    if (GetTempFolderPath(temp)) m_strFolder = temp;
  }
  if (mode == 1) {
    m_writer = std::thread([this] {
      while (m_bRunning) {
        plat::KHandle h = MutexOf(m_hMutex);
        uint32_t w = plat::WaitForObject(h, plat::kInfinite);
        // Abandoned means that the previous owner ended without releasing the mutex. Ownership
        // passes to this thread all the same, so it must be released as usual.
        if (w == plat::kWaitObject0 || w == plat::kWaitAbandoned) {
          WriteLogFile();
          plat::ReleaseMutexObject(h);
        }
        // Pauses for about one second in 20 slices of 50 ms, so that the destructor's join does
        // not have to wait out the whole pause.
        for (int i = 0; i < 20 && m_bRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
}

PerformanceLog::~PerformanceLog() {
  m_bRunning = false;
  // The thread uses the mutex handle, so it has to be finished before the handle is closed.
  if (m_writer.joinable()) m_writer.join();
  if (m_hMutex) plat::CloseKHandle(MutexOf(m_hMutex));
}

PerformanceLog* PerformanceLog::Instance() {
  std::lock_guard<std::mutex> lock(module_state::g_perfLock);
  return module_state::g_perf;
}

// The mode counts only in the call that creates the object; later calls return the existing one
// and ignore theirs.
PerformanceLog* PerformanceLog::CreateInstance(int mode) {
  std::lock_guard<std::mutex> lock(module_state::g_perfLock);
  if (!module_state::g_perf) module_state::g_perf = new PerformanceLog(mode);
  return module_state::g_perf;
}

// The pointer is cleared under the lock but the object is deleted outside it. The destructor may
// wait for the writer thread, and meanwhile Instance can return null to others without blocking.
void PerformanceLog::DestroyInstance() {
  PerformanceLog* p;
  {
    std::lock_guard<std::mutex> lock(module_state::g_perfLock);
    p = module_state::g_perf;
    module_state::g_perf = nullptr;
  }
  delete p;
}

std::u16string PerformanceLog::TraceFilePath() const {
  return plat::WFormat(u"%s\\PerformLog%d.log", m_strFolder.c_str(), static_cast<int>(m_dwProcessId));
}

// Returns the formatted text, which the caller hands to EndScope to close the same entry. With the
// trace off the text is empty, and EndLiteral ignores that.
std::u16string PerformanceLog::BeginScope(const char16_t* format, ...) {
  PerformanceLog* p = Instance();
  if (!p || !p->m_bOn) return {};
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatText(format, ap);
  va_end(ap);
  p->BeginLiteral(text);
  return text;
}

void PerformanceLog::EndScope(std::u16string text) {
  PerformanceLog* p = Instance();
  if (p && p->m_bOn) p->EndLiteral(text);
}

// EndEntry finds this entry by thread and formatted text, so it must be called on the same thread
// with arguments that format alike.
void PerformanceLog::BeginEntry(const char16_t* format, ...) {
  if (!format || !*format || !m_bOn) return;
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatText(format, ap);
  va_end(ap);
  BeginLiteral(text);
}

void PerformanceLog::EndEntry(const char16_t* format, ...) {
  if (!format || !*format || !m_bOn) return;
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatText(format, ap);
  va_end(ap);
  EndLiteral(text);
}

void PerformanceLog::BeginLiteral(const std::u16string& text) {
  if (text.empty() || !m_bOn) return;
  uint32_t tid = plat::CurrentThreadId();
  // Taken before the wait, so time spent waiting for the mutex here counts towards the scope.
  // EndLiteral also reads the clock first, which keeps its own wait out.
  uint64_t now = LocalNow();
  plat::KHandle h = MutexOf(m_hMutex);
  uint32_t w = plat::WaitForObject(h, plat::kInfinite);
  if (w != plat::kWaitObject0 && w != plat::kWaitAbandoned) return;
  // An end of 0 marks the entry as still open.
  m_entries[tid][text].push_back({now, 0});
  plat::ReleaseMutexObject(h);
}

void PerformanceLog::EndLiteral(const std::u16string& text) {
  if (text.empty() || !m_bOn) return;
  uint32_t tid = plat::CurrentThreadId();
  uint64_t now = LocalNow();
  plat::KHandle h = MutexOf(m_hMutex);
  uint32_t w = plat::WaitForObject(h, plat::kInfinite);
  if (w != plat::kWaitObject0 && w != plat::kWaitAbandoned) return;
  auto& list = m_entries[tid][text];
  if (!list.empty()) {
    // Counts an entry only when it goes from open to closed, so a repeated end does not count it
    // twice.
    if (list.back().end == 0) ++m_nClosedHeld;
    // Since 0 stands for open, a clock value of 0 is stored as 1.
    list.back().end = now ? now : 1;
  }
  if (m_nMode == 0) WriteLogFile();
  plat::ReleaseMutexObject(h);
}

// Both callers hold the kernel mutex, and a new caller must as well, because the entry lists are
// changed here. Closed entries are written and removed, while open ones stay for a later pass.
void PerformanceLog::WriteLogFile() {
  plat::File f = OpenTrace(TraceFilePath());
  if (!f) {
    // Nothing can be written: hold at most kMaxHeldEntries closed entries.
    if (m_nClosedHeld > kMaxHeldEntries) {
      for (auto& [tid, texts] : m_entries)
        for (auto& [text, list] : texts) list.remove_if([](const Entry& e) { return e.end != 0; });
      m_nClosedHeld = 0;
    }
    return;
  }
  std::u16string out;
  for (auto& [tid, texts] : m_entries) {
    for (auto& [text, list] : texts) {
      for (auto it = list.begin(); it != list.end();) {
        if (it->end == 0) {
          ++it;
          continue;
        }
        int64_t d = static_cast<int64_t>(it->end) - static_cast<int64_t>(it->begin);
        // The clock may have been set back between begin and end; such a scope is shown with zero
        // length.
        if (d < 0) d = 0;
        // The duration is in units of 100 ns: 15230000 splits into 1 second and 5230000 units,
        // which times 100 is 523000000 ns, printed as 1.523000000.
        out += plat::WFormat(u"%d\t%s\t%s\t%s\t%lld.%09lld\t\r\n", static_cast<int>(tid), text.c_str(),
                             ClockText(it->begin).c_str(), ClockText(it->end).c_str(),
                             static_cast<long long>(d / 10000000), static_cast<long long>((d % 10000000) * 100));
        it = list.erase(it);
        if (m_nClosedHeld) --m_nClosedHeld;
      }
    }
  }
  if (!out.empty()) {
    uint32_t w = 0;
    // The length is in bytes, two for each UTF-16 unit.
    f.Write(out.data(), static_cast<uint32_t>(out.size() * 2), &w);
  }
}
