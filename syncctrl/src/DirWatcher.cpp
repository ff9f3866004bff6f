#include "DirWatcher.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "DebugTrace.h"
#include "FileOps.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "TextConvert.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/text.h"
#include "plat/thread.h"
#include "plat/time.h"
#include "plat/wcase.h"

// ---- the buffer queue ----------------------------------------------------------------

CWatchBufferQueue::CWatchBufferQueue() {
  Node* dummy = new Node;
  m_first = m_last = dummy;
  m_cursor.store(dummy);
  m_tail.store(dummy);
}

CWatchBufferQueue::~CWatchBufferQueue() {
  Clear();
  delete m_first;
}

void CWatchBufferQueue::Push(stWATCH_BUFFER* buffer) {
  Node* node = new Node;
  node->item = buffer;
  m_last->next = node;
  m_last = node;
  m_tail.store(node, std::memory_order_release);
  Node* cursor = m_cursor.load(std::memory_order_acquire);
  while (m_first != cursor) {
    Node* next = m_first->next;
    delete m_first;
    m_first = next;
  }
}

stWATCH_BUFFER* CWatchBufferQueue::Pop() {
  Node* cursor = m_cursor.load(std::memory_order_relaxed);
  if (cursor == m_tail.load(std::memory_order_acquire)) return nullptr;
  Node* next = cursor->next;
  stWATCH_BUFFER* item = next->item;
  next->item = nullptr;
  m_cursor.store(next, std::memory_order_release);
  return item;
}

void CWatchBufferQueue::Clear() {
  while (stWATCH_BUFFER* item = Pop()) delete item;
  Node* cursor = m_cursor.load();
  while (m_first != cursor) {
    Node* next = m_first->next;
    delete m_first;
    m_first = next;
  }
}

// ---- the watcher's state, shared with its threads ----------------------------------------

namespace {

// Why the monitor was woken (bits).
constexpr uint32_t kPassQuiet = 1;  // the quiet window passed without a notification
constexpr uint32_t kPassHold = 2;   // the hold limit released a batch that notifications keep open
constexpr uint32_t kPassEnded = 4;  // the watch has ended: the last pass

// Paths of events held back in a pass, and everything that touches them
// (the same path, one below it, one above it), compared ignoring case.
class HeldPaths {
 public:
  bool Touches(const stLOCAL_EVENT& e) const {
    return !m_paths.empty() && (Touches(e.path) || (!e.old_path.empty() && Touches(e.old_path)));
  }
  void Add(const stLOCAL_EVENT& e) {
    Add(e.path);
    if (!e.old_path.empty()) Add(e.old_path);
  }

 private:
  bool Touches(const std::u16string& path) const {
    std::u16string p = plat::ToLower(path);
    if (m_paths.count(p) || m_above.count(p)) return true;
    for (size_t cut = p.find(u'\\'); cut != std::u16string::npos; cut = p.find(u'\\', cut + 1))
      if (m_paths.count(p.substr(0, cut))) return true;
    return false;
  }
  void Add(const std::u16string& path) {
    std::u16string p = plat::ToLower(path);
    for (size_t cut = p.find(u'\\'); cut != std::u16string::npos; cut = p.find(u'\\', cut + 1))
      m_above.insert(p.substr(0, cut));
    m_paths.insert(std::move(p));
  }
  std::unordered_set<std::u16string> m_paths, m_above;
};

}  // namespace

struct CDirWatcher::Core : IWatchedFolders, std::enable_shared_from_this<Core> {
  std::vector<std::unique_ptr<stWATCH_ENTRY>> entries;
  std::vector<plat::FolderStamp> rootStamps;  // each entry's folder as Start found it
  CLocalEventAnalyzer analyzer;
  IDirChangeEvent* sink = nullptr;
  std::atomic<uint32_t> waitTime{kQuietWindowMs};
  std::atomic<uint32_t> running{0};
  std::atomic<uint32_t> quit{0};
  std::atomic<int> live{0};  // threads not yet ended
  plat::KHandle port;
  plat::KHandle completionThread, monitorThread, consumerThread;
  plat::KHandle stopEvent, processEvent;
  plat::KHandle queuedEvent;  // the consumer's wake-up: a buffer queued, or the end
  CWatchBufferQueue queue;

  // The switch to the unbounded wait: the monitor asks for it after an
  // empty pass, with the completion count seen when the pass began; the
  // completion thread alone makes it, and only when no completion came since.
  std::atomic<uint64_t> completions{0};
  std::atomic<uint64_t> idleRequest{0};  // completion count + 1; 0 none
  plat::Overlapped wakeOverlapped;        // a completion that only wakes the completion thread
  // The longest a batch is held while notifications keep coming, and the
  // tick of the batch's first buffer (0: none yet).
  uint32_t maxHoldMs = kDefaultMaxEventHoldMs;
  std::atomic<uint64_t> batchStart{0};  // (1 << 32) | tick
  std::atomic<uint32_t> passReason{0};  // kPass* bits since the last pass began

  // A pass takes the analyzer's batch between two buffers (a buffer is
  // decoded whole under decodeLock), so a rename or move pair, whose two
  // records travel in one buffer, is never split between passes. A pass
  // after the quiet window also waits until every buffer queued before it
  // began has been decoded; one at the hold limit takes what is decoded.
  std::atomic<uint64_t> buffersQueued{0};
  std::mutex decodeLock;
  std::condition_variable decodedCv;
  uint64_t buffersDecoded = 0;  // under decodeLock
  bool consumerEnded = false;   // under decodeLock
  std::vector<stDIR_WATCH_LOST> notices;  // under decodeLock: decoded, not yet told

  // The end of the watch: 0 while it runs, else kDirWatchReadFailed or
  // kDirWatchRootGone; told by the last pass, after which nothing is.
  std::atomic<uint32_t> endedKind{0};
  std::atomic<uint32_t> endedError{0};
  std::atomic<bool> stopping{false};
  bool endTold = false;  // monitor thread

  ~Core() override {
    queue.Clear();
    for (plat::KHandle* h : {&stopEvent, &processEvent, &queuedEvent, &port}) {
      if (*h) plat::CloseKHandle(*h);
      *h = {};
    }
    for (auto& e : entries) {
      if (e->hDir) plat::CloseKHandle(e->hDir);
      e->hDir = {};
    }
  }

  std::u16string GetWatchedFolder(uint32_t index) const override {
    return index < entries.size() ? entries[index]->folder : std::u16string();
  }

  int Start();
  void Stop();
  bool OpenEntry(stWATCH_ENTRY& entry, bool first);
  bool ArmRead(stWATCH_ENTRY& entry);
  uint32_t CompletionLoop();
  uint32_t ConsumerLoop();
  uint32_t ConsumeBuffers();
  uint32_t MonitorLoop();
  void Wake(uint32_t reason);
  void EndWatch(uint32_t kind, uint32_t error);
  std::vector<stLOCAL_EVENT> TakeDecodedEvents(bool waitForQueued);
  void EndDecoding(bool consumer);
  void DecodeBuffer(const stWATCH_BUFFER& copy);
  void AddNotice(uint32_t kind, std::u16string path);
  bool RootsStillThere() const;
  void Pass(uint32_t reason);
  void Dispatch(const stLOCAL_EVENT& event);
  bool CheckTarget(const stLOCAL_EVENT& event);
  uint32_t EntryIndexOf(plat::KHandle dir) const;
};

namespace {

const char16_t* ActionName(uint32_t action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return u"FILE_ACTION_ADDED";
    case FILE_ACTION_REMOVED:
      return u"FILE_ACTION_REMOVED";
    case FILE_ACTION_MODIFIED:
      return u"FILE_ACTION_MODIFIED";
    case FILE_ACTION_RENAMED_OLD_NAME:
      return u"FILE_ACTION_RENAMED_OLD_NAME";
    case FILE_ACTION_RENAMED_NEW_NAME:
      return u"FILE_ACTION_RENAMED_NEW_NAME";
    case FILE_ACTION_MOVE:
      return u"FILE_ACTION_MOVE";
    case FILE_ACTION_RENAME:
      return u"FILE_ACTION_RENAME";
    default:
      return u"FILE_ACTION_UNKNOWN";
  }
}

std::u16string ErrorText(const char16_t* text, uint32_t error) {
  return std::u16string(text) + plat::WFormat(u"%u", error);
}

constexpr uint32_t kOpenFlags = plat::fflag::kBackupSemantics | plat::fflag::kOverlapped;  // 0x42000000
constexpr uint32_t kWatchShare = plat::fshare::kRead | plat::fshare::kWrite;

}  // namespace

// ---- lifecycle -------------------------------------------------------------------------------

CDirWatcher::CDirWatcher() : m_core(std::make_shared<Core>()) {}

CDirWatcher::~CDirWatcher() { Stop(); }

void CDirWatcher::Init(const std::vector<std::u16string>& folders, IDirChangeEvent* sink) {
  Stop();
  if (m_core->live.load() > 0) {
    // A thread of the last run outlived its stop and still uses that state.
    m_core = std::make_shared<Core>();
  } else {
    m_core->entries.clear();
  }
  for (const auto& folder : folders) {
    auto entry = std::make_unique<stWATCH_ENTRY>();
    entry->folder = ToLongPathName(folder);
    m_core->entries.push_back(std::move(entry));
  }
  m_core->sink = sink;
  m_core->analyzer.SetWatcher(m_core.get());
}

int CDirWatcher::Start() { return m_core->Start(); }

void CDirWatcher::Stop() { m_core->Stop(); }

bool CDirWatcher::HasWatchEnded() const { return m_core->endedKind.load() != 0; }

std::u16string CDirWatcher::GetWatchedFolder(uint32_t index) const { return m_core->GetWatchedFolder(index); }

CLocalEventAnalyzer& CDirWatcher::Analyzer() { return m_core->analyzer; }

int CDirWatcher::Core::Start() {
  int64_t hold = kDefaultMaxEventHoldMs;
  try {
    hold = ParseInt64(ReadPlistValue(u"NetworkConfig", u"MaxEventHoldMs",
                                     plat::WFormat(u"%u", kDefaultMaxEventHoldMs).c_str()));
  } catch (const std::out_of_range&) {
  }
  maxHoldMs = hold > 0 ? static_cast<uint32_t>(std::min<long long>(hold, 0x7FFFFFFF)) : kDefaultMaxEventHoldMs;
  stopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, false);
  processEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, false);
  queuedEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
  plat::ResetEventObject(stopEvent);
  plat::ResetEventObject(processEvent);
  waitTime.store(kQuietWindowMs);
  quit.store(0);
  {
    std::lock_guard<std::mutex> g(decodeLock);
    consumerEnded = false;
    notices.clear();
  }
  idleRequest.store(0);
  batchStart.store(0);
  passReason.store(0);
  endedKind.store(0);
  endedError.store(0);
  stopping.store(false);
  endTold = false;
  rootStamps.assign(entries.size(), plat::FolderStamp{});
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!OpenEntry(*entries[i], i == 0)) {
      Stop();
      return 0;
    }
    plat::GetFolderStamp(ToShortPathName(entries[i]->folder), &rootStamps[i]);
  }
  if (entries.empty()) {
    Stop();
    return 0;
  }
  running.store(1);
  std::shared_ptr<Core> self = shared_from_this();
  auto start = [&](uint32_t (Core::*loop)(), const char* name) {
    live.fetch_add(1);
    plat::KHandle h = plat::StartThread(
        [self, loop] {
          uint32_t rc = (self.get()->*loop)();
          self->live.fetch_sub(1);
          return rc;
        },
        nullptr, name);
    if (!h) live.fetch_sub(1);
    return h;
  };
  consumerThread = start(&Core::ConsumerLoop, "watch-consumer");
  if (consumerThread) monitorThread = start(&Core::MonitorLoop, "watch-monitor");
  if (monitorThread) completionThread = start(&Core::CompletionLoop, "watch-completion");
  if (!consumerThread || !monitorThread || !completionThread) {
    // Without all three the root would go unwatched while counted as watched.
    WriteLog(LogCategoryGeneral, LogLevelError, ErrorText(u"[ERROR]  Failed to create thread errcode: ", plat::LastError()));
    Stop();
    return 0;
  }
  return 1;
}

bool CDirWatcher::Core::OpenEntry(stWATCH_ENTRY& entry, bool first) {
  entry.hDir = plat::OpenDirectoryHandle(ToShortPathName(entry.folder), plat::kFileListDirectory, kWatchShare,
                                         plat::fdisp::kOpenExisting, kOpenFlags);
  if (!entry.hDir) {
    WriteLog(LogCategoryGeneral, LogLevelError,
             ErrorText(u"[ERROR] Failed to open monitor directory errcode: ", plat::LastError()));
    return false;
  }
  if (first) port = plat::CreateCompletionQueue();
  if (!port || !plat::AssociateWithCompletionQueue(port, entry.hDir, reinterpret_cast<uintptr_t>(&entry))) {
    WriteLog(LogCategoryGeneral, LogLevelError,
             ErrorText(u"[ERROR] Failed to create IoCompletionPort errcode: ", plat::LastError()));
    return false;
  }
  if (!ArmRead(entry)) {
    WriteLog(LogCategoryGeneral, LogLevelError,
             ErrorText(u"[ERROR] Failed to read information about directory changingerrcode: ", plat::LastError()));
    return false;
  }
  return true;
}

bool CDirWatcher::Core::ArmRead(stWATCH_ENTRY& entry) {
  return plat::ReadDirectoryChanges(entry.hDir, entry.buffer, kWatchBufferSize, true, kWatchFilter, &entry.bytes,
                                    &entry.overlapped);
}

void CDirWatcher::Core::Stop() {
  stopping.store(true);
  if (port) plat::PostQueuedCompletion(port, 0, 0, nullptr);
  WaitThreadAndClose(completionThread, 3000);
  completionThread = {};
  running.store(0);
  if (queuedEvent) plat::SetEventObject(queuedEvent);
  WaitThreadAndClose(consumerThread, 3000);
  consumerThread = {};
  if (stopEvent) plat::SetEventObject(stopEvent);
  WaitThreadAndClose(monitorThread, 3000);
  monitorThread = {};
  const bool ended = live.load() == 0;
  // A thread left running may still read the handle fields: they are
  // closed (a closed handle never finds another object) but left as they
  // are, and cleared only when every thread has ended.
  for (auto& e : entries) {
    if (e->hDir) plat::CloseKHandle(e->hDir);
    if (ended) e->hDir = {};
  }
  for (plat::KHandle* h : {&stopEvent, &processEvent, &queuedEvent, &port}) {
    if (*h) plat::CloseKHandle(*h);
    if (ended) *h = {};
  }
  endedKind.store(0);
}

// Wakes the monitor for a pass.
void CDirWatcher::Core::Wake(uint32_t reason) {
  passReason.fetch_or(reason);
  plat::SetEventObject(processEvent);
}

// The watch ends by itself (not by Stop): the last pass tells it.
void CDirWatcher::Core::EndWatch(uint32_t kind, uint32_t error) {
  if (stopping.load()) return;
  uint32_t none = 0;
  if (endedKind.compare_exchange_strong(none, kind)) {
    endedError.store(error);
  } else if (kind == kDirWatchRootGone) {
    endedKind.store(kind);  // a read that failed because the folder went
  }
  EndDecoding(false);
  Wake(kPassEnded);
}

// ---- the completion thread -----------------------------------------------------------------

uint32_t CDirWatcher::Core::CompletionLoop() {
  const plat::KHandle port = this->port, queuedEvent = this->queuedEvent;
  for (;;) {
    uint64_t request = idleRequest.exchange(0);
    if (request != 0 && request - 1 == completions.load()) {
      waitTime.store(plat::kInfinite);
      DebugTrace(u"[INFO] *** MONITOR_TIMEOUT_INFINITE ***");
    }
    uint32_t bytes = 0;
    uintptr_t key = 0;
    plat::Overlapped* overlapped = nullptr;
    bool ok = plat::GetQueuedCompletion(port, &bytes, &key, &overlapped, waitTime.load());
    uint32_t error = plat::LastError();
    if (ok && overlapped == &wakeOverlapped) continue;
    if (ok && overlapped) {
      completions.fetch_add(1);
      waitTime.store(kQuietWindowMs);
      auto* entry = reinterpret_cast<stWATCH_ENTRY*>(key);
      auto* copy = new (std::nothrow) stWATCH_BUFFER;
      if (copy) {
        copy->hDir = entry->hDir;
        std::memcpy(copy->buffer, entry->buffer, kWatchBufferSize);
        copy->bytes = entry->bytes = bytes;
        copy->overlapped = entry->overlapped;
        copy->tick = plat::TickCount();
        buffersQueued.fetch_add(1);
        queue.Push(copy);
        plat::SetEventObject(queuedEvent);
      }
      if (bytes == 0)
        WriteLog(LogCategoryGeneral, LogLevelWarning,
                 u"[WARN] Directory changes were lost (notification overflow) below " + entry->folder);
      if (!ArmRead(*entry)) {
        // The folder would report nothing more: the watch ends, and says so.
        error = plat::LastError();
        DebugTrace(u"Failed to call ReadDirectoryChangesW() [errcode: %d]", static_cast<int>(error));
        WriteLog(LogCategoryGeneral, LogLevelError,
                 ErrorText(u"[ERROR] The watched folder can no longer be read, watching ends: errcode: ", error) +
                     u" " + entry->folder);
        EndWatch(error == plat::err::kFileNotFound ? kDirWatchRootGone : kDirWatchReadFailed, error);
        return 0;
      }
      continue;
    }
    if (!ok && !overlapped && error == plat::kWaitTimeout) {
      DebugTrace(u"[INFO] *** Processing accumulated events ***");
      Wake(kPassQuiet);
      continue;
    }
    if (!ok && overlapped && key) {
      auto* entry = reinterpret_cast<stWATCH_ENTRY*>(key);
      WriteLog(LogCategoryGeneral, LogLevelError,
               ErrorText(u"[ERROR] The watched folder can no longer be read, watching ends: errcode: ", error) + u" " +
                   entry->folder);
      if (error != plat::err::kOperationAborted)
        EndWatch(error == plat::err::kFileNotFound ? kDirWatchRootGone : kDirWatchReadFailed, error);
    }
    DebugTrace(u"[INFO] Quit to monitor (errno code: %d)", ok ? 0 : static_cast<int>(error));
    EndDecoding(false);
    return 0;
  }
}

// ---- the consumer thread -------------------------------------------------------------------

uint32_t CDirWatcher::Core::EntryIndexOf(plat::KHandle dir) const {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i]->hDir == dir) return static_cast<uint32_t>(i);
  return 0;
}

// The watch (quit) or the consumer has ended: a pass waiting for buffers
// that will not be decoded now goes on with what it has.
void CDirWatcher::Core::EndDecoding(bool consumer) {
  {
    std::lock_guard<std::mutex> g(decodeLock);
    if (consumer)
      consumerEnded = true;
    else
      quit.store(1);
  }
  decodedCv.notify_all();
}

uint32_t CDirWatcher::Core::ConsumerLoop() {
  uint32_t rc = ConsumeBuffers();
  EndDecoding(true);
  return rc;
}

uint32_t CDirWatcher::Core::ConsumeBuffers() {
  const plat::KHandle queuedEvent = this->queuedEvent;
  for (;;) {
    stWATCH_BUFFER* copy = quit.load() ? nullptr : queue.Pop();
    if (copy) {
      {
        std::lock_guard<std::mutex> g(decodeLock);
        DecodeBuffer(*copy);
        ++buffersDecoded;
      }
      decodedCv.notify_all();
      uint32_t tick = copy->tick;
      delete copy;
      // A batch that notifications keep open is released after the hold
      // limit, at this buffer's end, where no rename pair is split.
      uint64_t start = batchStart.load();
      if (start == 0) {
        batchStart.store((uint64_t{1} << 32) | tick);
      } else if (tick - static_cast<uint32_t>(start) >= maxHoldMs) {
        batchStart.store(0);
        DebugTrace(u"[INFO] *** Processing accumulated events ***");
        Wake(kPassHold);
      }
      continue;
    }
    if (!running.load()) return 0;
    // Woken by the next buffer or by Stop; no wake-ups while idle.
    if (plat::WaitForObject(queuedEvent, plat::kInfinite) == plat::kWaitFailed) return 0;
  }
}

// Under decodeLock. One notice of a kind and subtree waits at a time.
void CDirWatcher::Core::AddNotice(uint32_t kind, std::u16string path) {
  for (const auto& n : notices)
    if (n.kind == kind && n.path == path) return;
  stDIR_WATCH_LOST notice;
  notice.kind = kind;
  notice.path = std::move(path);
  notices.push_back(std::move(notice));
}

void CDirWatcher::Core::DecodeBuffer(const stWATCH_BUFFER& copy) {
  uint32_t index = EntryIndexOf(copy.hDir);
  if (copy.bytes == 0) {
    // The buffer overflowed: what happened in the folder meanwhile is unknown.
    AddNotice(kDirWatchOverflow, std::u16string());
    return;
  }
  uint32_t offset = 0;
  for (;;) {
    if (offset + 12 > kWatchBufferSize) break;
    const auto* record = reinterpret_cast<const plat::FileNotifyInformation*>(copy.buffer + offset);
    char16_t name[1024];
    size_t count = 0;
    size_t room = (kWatchBufferSize - offset - 12) / 2;
    size_t units = std::min<size_t>(record->file_name_length / 2, room);
    while (count < units && count < 1023 && record->file_name[count] != 0) {
      name[count] = record->file_name[count];
      ++count;
    }
    // The names are the items' own: this system keeps no short names to
    // turn into long ones.
    std::u16string relative(name, count);
    if (record->action == plat::faction::kUnwatched || record->action == plat::faction::kWatchedAgain) {
      AddNotice(record->action == plat::faction::kUnwatched ? kDirWatchGap : kDirWatchGapClosed, std::move(relative));
    } else {
      DebugTrace(u"raise event <action: %s> <%s> ", ActionName(record->action), relative.c_str());
      if (IsDownloadTempName(relative)) {
        DebugTrace(u"filterd <action: %s> <%s>", ActionName(record->action), relative.c_str());
      } else {
        analyzer.AddEvent(stRAW_EVENT{record->action, std::move(relative), index, copy.tick});
      }
    }
    if (record->next_entry_offset == 0 || quit.load()) break;
    offset += record->next_entry_offset;
  }
}

// ---- the monitor thread ----------------------------------------------------------------------

uint32_t CDirWatcher::Core::MonitorLoop() {
  const plat::KHandle stopEvent = this->stopEvent, processEvent = this->processEvent;
  for (;;) {
    plat::KHandle events[2] = {stopEvent, processEvent};
    uint32_t r = plat::WaitForObjects(events, false, plat::kInfinite);
    if (r != plat::kWaitObject0 + 1) return 0;  // the stop event, or a failed wait
    // Reset first: a wake-up during the pass brings another pass.
    plat::ResetEventObject(processEvent);
    Pass(passReason.exchange(0));
  }
}

std::vector<stLOCAL_EVENT> CDirWatcher::Core::TakeDecodedEvents(bool waitForQueued) {
  const uint64_t queued = buffersQueued.load();
  std::unique_lock<std::mutex> g(decodeLock);
  if (waitForQueued) decodedCv.wait(g, [&] { return buffersDecoded >= queued || quit.load() || consumerEnded; });
  return analyzer.TakeEvents();
}

// Whether each watched folder still stands where it stood at Start.
bool CDirWatcher::Core::RootsStillThere() const {
  for (size_t i = 0; i < entries.size(); ++i) {
    plat::FolderStamp now;
    if (!plat::GetFolderStamp(ToShortPathName(entries[i]->folder), &now) || now.device != rootStamps[i].device ||
        now.inode != rootStamps[i].inode)
      return false;
  }
  return true;
}

void CDirWatcher::Core::Pass(uint32_t reason) {
  DebugTrace(u"Start");
  const uint64_t seenCompletions = completions.load();
  batchStart.store(0);
  const bool final = (reason & kPassEnded) != 0 || endedKind.load() != 0;
  if (final && endTold) {
    // The watch has ended and said so: nothing more is told.
    TakeDecodedEvents(false);
    std::lock_guard<std::mutex> g(decodeLock);
    notices.clear();
    return;
  }
  // Removals go out only when the tree has been quiet (or the watch ended):
  // a batch released at the hold limit while removals keep coming may be
  // the start of the whole folder's removal (rm -rf of the sync folder).
  const bool releaseRemovals = final || (reason & kPassQuiet) != 0 || (reason & kPassHold) == 0;
  std::vector<stLOCAL_EVENT> list = TakeDecodedEvents(releaseRemovals);
  std::vector<stDIR_WATCH_LOST> lost;
  {
    std::lock_guard<std::mutex> g(decodeLock);
    lost.swap(notices);
  }
  bool removals = false;
  for (const auto& e : list) removals |= e.action == FILE_ACTION_REMOVED;
  if ((final || (releaseRemovals && removals)) && !RootsStillThere()) {
    // No removal of a folder that is gone reaches the sink: the watch ends.
    WriteLog(LogCategoryGeneral, LogLevelError, u"[ERROR] The watched folder is gone, watching ends: " +
                                                    (entries.empty() ? std::u16string() : entries[0]->folder));
    EndWatch(kDirWatchRootGone, 0);
    list.clear();
    lost.clear();
  }
  if (list.empty() && lost.empty() && endedKind.load() == 0) {
    idleRequest.store(seenCompletions + 1);
    plat::PostQueuedCompletion(port, 0, 0, &wakeOverlapped);
  }
  HeldPaths held;
  for (auto& event : list) {
    if (!releaseRemovals && (event.action == FILE_ACTION_REMOVED || held.Touches(event))) {
      // Held back, with everything after it that touches its path, so that
      // the order the sink sees stays the order of the changes.
      held.Add(event);
      analyzer.RequeueEvent(event);
      continue;
    }
    Dispatch(event);
  }
  for (const auto& notice : lost)
    if (sink) sink->OnWatchLost(&notice);
  if (uint32_t kind = endedKind.load(); kind != 0 && !endTold) {
    endTold = true;
    stDIR_WATCH_LOST notice;
    notice.kind = kind;
    notice.ended = 1;
    notice.error = kind == kDirWatchReadFailed ? endedError.load() : 0;
    if (sink) sink->OnWatchLost(&notice);
  }
}

void CDirWatcher::Core::Dispatch(const stLOCAL_EVENT& event) {
  const uint32_t invalid =
      HasNameWindowsCannotHold(event.path) || (!event.old_path.empty() && HasNameWindowsCannotHold(event.old_path));
  switch (event.action) {
    case FILE_ACTION_REMOVED: {
      stDIR_CHANGE_EVENT record;
      record.action = FILE_ACTION_REMOVED;
      record.path = event.path;
      record.replaced = event.replaced;
      record.invalid_name = invalid;
      record.via_paths = event.via;
      if (sink) sink->OnChangeEvent(&record);
      WriteLog(LogCategoryGeneral, LogLevelInfo, u"Del Point: watcher," + event.path);
      break;
    }
    case FILE_ACTION_ADDED:
    case FILE_ACTION_MODIFIED: {
      stLOCAL_EVENT checked = event;
      if (checked.action == FILE_ACTION_ADDED && checked.earlier.action == 0) checked.first_in_batch = 1;
      if (invalid) {
        // No path of this system names the item: it is told as it came,
        // flagged, as its removal is.
        stDIR_CHANGE_EVENT record;
        record.action = checked.action;
        record.first_in_batch = checked.first_in_batch;
        record.path = checked.path;
        record.tick = checked.tick;
        record.invalid_name = 1;
        if (sink) sink->OnChangeEvent(&record);
      } else if (CheckTarget(checked)) {
        DebugTrace(u"event pending for <%s>", checked.path.c_str());
        analyzer.RequeueEvent(event);
      }
      break;
    }
    case FILE_ACTION_MOVE:
    case FILE_ACTION_RENAME: {
      stDIR_CHANGE_EVENT record;
      record.action = event.action;
      record.old_path = event.old_path;
      record.path = event.path;
      record.modified = event.modified;
      record.tick = event.tick;  // when it was read: the intake knows the engine's own moves by it
      record.invalid_name = invalid;
      record.via_paths = event.via;
      if (sink) sink->OnChangeEvent(&record);
      break;
    }
    default:
      DebugTrace(u"Unknown action: <%d>", static_cast<int>(event.action));
      break;
  }
}

// A folder is told at once; a file when it can be opened for reading (held
// by a program that does not share reading, it waits for the next pass). A
// folder cannot be opened so, which tells it apart: the folder test is
// asked only when the open fails.
bool CDirWatcher::Core::CheckTarget(const stLOCAL_EVENT& event) {
  std::u16string full = GetWatchedFolder(event.index) + u"\\" + event.path;
  stDIR_CHANGE_EVENT record;
  record.action = event.action;
  record.first_in_batch = event.first_in_batch;
  record.path = event.path;
  record.tick = event.tick;
  std::u16string name = full.rfind(u"\\\\?\\", 0) == 0 ? full : u"\\\\?\\" + full;
  HybridModule& hybrid = HybridModule::Instance();
  plat::File file;
  if (hybrid.IsPlaceHolder(full, true) && !hybrid.IsOfflineAvailability(full)) {
    // No access rights: the test starts no download of the placeholder.
    file = plat::File::Open(name, 0, plat::fshare::kRead, plat::fdisp::kOpenExisting, 0);
  } else {
    file = plat::File::Open(name, plat::faccess::kGenericRead, plat::fshare::kAll, plat::fdisp::kOpenExisting,
                            plat::fattr::kNormal);
  }
  if (file) {
    file.Close();
    if (sink) sink->OnChangeEvent(&record);
    return false;
  }
  uint32_t error = plat::LastError();
  if (error == plat::err::kAccessDenied && IsDirectoryPath(ToShortPathName(full))) {
    DebugTrace(u" Added %s", event.path.c_str());
    if (sink) sink->OnChangeEvent(&record);
    return false;
  }
  if (error == plat::err::kSharingViolation) return true;
  DebugTrace(u"Failed to check the target validation: [createfile's err: %d] target = %s", static_cast<int>(error),
             event.path.c_str());
  return false;
}
