#include "DirWatcher.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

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

struct CDirWatcher::Core : IWatchedFolders, std::enable_shared_from_this<Core> {
  std::vector<std::unique_ptr<stWATCH_ENTRY>> entries;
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

  // A pass takes the analyzer's batch between two buffers, and only once
  // every buffer queued before it began has been decoded: a consumer that
  // runs behind (a busy machine, a batch released at the hold limit while
  // buffers keep coming) never has a rename pair or a created-then-deleted
  // item split between two passes.
  std::atomic<uint64_t> buffersQueued{0};
  std::mutex decodeLock;
  std::condition_variable decodedCv;
  uint64_t buffersDecoded = 0;  // under decodeLock
  bool consumerEnded = false;   // under decodeLock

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
  std::vector<stLOCAL_EVENT> TakeDecodedEvents();
  void EndDecoding(bool consumer);
  void DecodeBuffer(const stWATCH_BUFFER& copy);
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

std::u16string CDirWatcher::GetWatchedFolder(uint32_t index) const { return m_core->GetWatchedFolder(index); }

CLocalEventAnalyzer& CDirWatcher::Analyzer() { return m_core->analyzer; }

int CDirWatcher::Core::Start() {
  int64_t hold = kDefaultMaxEventHoldMs;
  try {
    hold = ParseInt64(ReadPlistValue(u"NetworkConfig", u"MaxEventHoldMs", u"10000"));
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
  }
  idleRequest.store(0);
  batchStart.store(0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!OpenEntry(*entries[i], i == 0)) {
      Stop();
      return 0;
    }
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
}

// ---- the completion thread -----------------------------------------------------------------

uint32_t CDirWatcher::Core::CompletionLoop() {
  const plat::KHandle port = this->port, queuedEvent = this->queuedEvent, processEvent = this->processEvent;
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
      if (!ArmRead(*entry)) DebugTrace(u"Failed to call ReadDirectoryChangesW() [errcode: %d]", plat::LastError());
      continue;
    }
    if (!ok && !overlapped && error == plat::kWaitTimeout) {
      DebugTrace(u"[INFO] *** Processing accumulated events ***");
      plat::SetEventObject(processEvent);
      continue;
    }
    if (!ok && overlapped && key) {
      auto* entry = reinterpret_cast<stWATCH_ENTRY*>(key);
      WriteLog(LogCategoryGeneral, LogLevelError,
               ErrorText(u"[ERROR] The watched folder can no longer be read, watching ends: errcode: ", error) + u" " +
                   entry->folder);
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
  const plat::KHandle queuedEvent = this->queuedEvent, processEvent = this->processEvent;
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
        plat::SetEventObject(processEvent);
      }
      continue;
    }
    if (!running.load()) return 0;
    // Woken by the next buffer or by Stop; no wake-ups while idle.
    if (plat::WaitForObject(queuedEvent, plat::kInfinite) == plat::kWaitFailed) return 0;
  }
}

void CDirWatcher::Core::DecodeBuffer(const stWATCH_BUFFER& copy) {
  uint32_t index = EntryIndexOf(copy.hDir);
  const std::u16string& folder = entries[index]->folder;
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
    std::u16string reported(name, count);
    std::u16string full = u"\\\\?\\" + folder + u"\\" + reported;
    std::u16string longForm = ToLongPathName(full);
    // The long form's spelling of the name (it stands for a short name of
    // the original). A form that kept "\\?\" is none: the item went away
    // between the existence test and the query, and the name as reported
    // holds; cut after the folder's length it would read "ync\name".
    const bool noLongForm = longForm.rfind(u"\\\\?\\", 0) == 0;
    std::u16string relative =
        noLongForm || longForm.size() + 4 < full.size() || longForm.size() < folder.size() + 1
            ? reported
            : longForm.substr(folder.size() + 1);
    DebugTrace(u"raise event <action: %s> <%s> ", ActionName(record->action), relative.c_str());
    if (IsDownloadTempName(relative)) {
      DebugTrace(u"filterd <action: %s> <%s>", ActionName(record->action), relative.c_str());
    } else {
      analyzer.AddEvent(stRAW_EVENT{record->action, relative, index, copy.tick});
    }
    if (record->next_entry_offset == 0 || quit.load()) break;
    offset += record->next_entry_offset;
  }
}

// ---- the monitor thread ----------------------------------------------------------------------

uint32_t CDirWatcher::Core::MonitorLoop() {
  const plat::KHandle stopEvent = this->stopEvent, processEvent = this->processEvent, port = this->port;
  for (;;) {
    plat::KHandle events[2] = {stopEvent, processEvent};
    uint32_t r = plat::WaitForObjects(events, false, plat::kInfinite);
    if (r != plat::kWaitObject0 + 1) return 0;  // the stop event, or a failed wait
    DebugTrace(u"Start");
    uint64_t seenCompletions = completions.load();
    batchStart.store(0);
    std::vector<stLOCAL_EVENT> list = TakeDecodedEvents();
    if (list.empty()) {
      idleRequest.store(seenCompletions + 1);
      plat::PostQueuedCompletion(port, 0, 0, &wakeOverlapped);
    } else {
      for (auto& event : list) Dispatch(event);
    }
    list.clear();
    plat::ResetEventObject(processEvent);
  }
}

std::vector<stLOCAL_EVENT> CDirWatcher::Core::TakeDecodedEvents() {
  const uint64_t queued = buffersQueued.load();
  std::unique_lock<std::mutex> g(decodeLock);
  decodedCv.wait(g, [&] { return buffersDecoded >= queued || quit.load() || consumerEnded; });
  return analyzer.TakeEvents();
}

void CDirWatcher::Core::Dispatch(const stLOCAL_EVENT& event) {
  switch (event.action) {
    case FILE_ACTION_REMOVED: {
      stDIR_CHANGE_EVENT record;
      record.action = FILE_ACTION_REMOVED;
      record.path = event.path;
      record.replaced = event.replaced;
      if (sink) sink->OnChangeEvent(&record);
      WriteLog(LogCategoryGeneral, LogLevelInfo, u"Del Point: watcher," + event.path);
      break;
    }
    case FILE_ACTION_ADDED:
    case FILE_ACTION_MODIFIED: {
      stLOCAL_EVENT checked = event;
      if (checked.action == FILE_ACTION_ADDED && checked.earlier.action == 0) checked.first_in_batch = 1;
      if (CheckTarget(checked)) {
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
      if (sink) sink->OnChangeEvent(&record);
      break;
    }
    default:
      DebugTrace(u"Unknown action: <%d>", static_cast<int>(event.action));
      break;
  }
}

bool CDirWatcher::Core::CheckTarget(const stLOCAL_EVENT& event) {
  std::u16string full = GetWatchedFolder(event.index) + u"\\" + event.path;
  stDIR_CHANGE_EVENT record;
  record.action = event.action;
  record.first_in_batch = event.first_in_batch;
  record.path = event.path;
  record.tick = event.tick;
  if (IsDirectoryPath(ToShortPathName(full))) {
    DebugTrace(u" Added %s", event.path.c_str());
    if (sink) sink->OnChangeEvent(&record);
    return false;
  }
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
  if (error == plat::err::kSharingViolation) return true;
  DebugTrace(u"Failed to check the target validation: [createfile's err: %d] target = %s", static_cast<int>(error),
             event.path.c_str());
  return false;
}
