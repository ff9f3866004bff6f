// Dialog windows over one backend, with their events delivered through a
// hidden window of the making thread, and the recording backend.
#include "plat/dialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "plat/dialog_testing.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace plat::dlg {

// Keeps a table of dialog windows and hands their scenes to one replaceable backend. Events go the
// other way: PostDialogEvent stores the event under a serial and posts a message to a hidden
// window of the thread that made the dialog, whose procedure calls the handler there. One lock
// guards the table, the queued events and the backend pointer, and is dropped before handlers or
// the backend run, as they may call back in. Modal calls pump messages until EndModal stores an
// answer and wakes them. The recording backend keeps scenes, pages and boxes under its own lock,
// so that tests can wait for them and answer.
Control* Scene::Find(int32_t id) {
  for (Control& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}
// Dropping const is harmless here, since the other Find only searches and changes nothing.
const Control* Scene::Find(int32_t id) const { return const_cast<Scene*>(this)->Find(id); }

namespace {

constexpr char16_t kEventClass[] = u"QuenboxDialogEvents";
// The message carries the dialog window in wparam and the event's serial in lparam; the event
// itself waits in State::pending.
constexpr uint32_t kMsgDialogEvent = win::kWmApp + 0x3A0;

struct Entry {
  EventHandler handler;
  win::Hwnd eventWindow = 0;
  // Set once at creation. Timers and modal loops are refused on other threads, because the
  // messages behind them arrive on this one.
  uint32_t ownerThread = 0;
  Scene scene;
  bool shown = false;
  bool modal = false;
  // Set by EndModal and read by the loop in RunModal; while it is set, further answers are
  // ignored.
  bool modalDone = false;
  int modalResult = 0;
  // Shared, so that a callback in progress keeps its source alive when the source is replaced or
  // the window destroyed meanwhile.
  std::shared_ptr<ListSource> list;
  std::map<int32_t, std::shared_ptr<HostObject>> hosts;  // by control
};

struct State {
  std::mutex lock;
  std::unique_ptr<Backend> backend;
  std::map<WindowId, Entry> windows;
  // The event window of each thread, with the dialog windows and loops
  // that use it; it goes when the last one does, so that no window of this
  // process outlives what uses it (a later machine root may give its handle
  // to another process's window).
  struct EventWindow {
    win::Hwnd hwnd = 0;
    int uses = 0;
  };
  std::map<uint32_t, EventWindow> eventWindows;  // by thread
  // Starts at 1, which leaves 0 free to mean "no window" in CreateDialogWindow and WaitShown.
  WindowId next = 1;
  // Events posted and not handled yet, by serial (the message carries it).
  std::map<uint64_t, std::pair<WindowId, Event>> pending;
  // Their conditions, run on the window's thread before they are handed on.
  std::map<uint64_t, std::function<bool(Event&)>> conditions;
  uint64_t nextEvent = 1;
};

State& S() {
  // Allocated and not freed, so the state is still usable by code that runs while static objects
  // are being destroyed.
  static State* s = new State;
  return *s;
}

// Atomic because loops on several threads count themselves here without taking the state lock.
std::atomic<int> g_modalDepth{0};

// A dialog timer is a timer of the event window whose id holds the dialog
// window in its high half.
uintptr_t TimerIdOf(WindowId window, uint32_t id) { return (static_cast<uintptr_t>(window) << 32) | id; }

void Deliver(WindowId window, const Event& event) {
  EventHandler handler;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    // A message may arrive after its dialog was destroyed; it is dropped here.
    if (it == S().windows.end()) return;
    // Copied, so the handler may destroy its own window without destroying the function object
    // that is running.
    handler = it->second.handler;
  }
  if (handler) handler(event);
}

intptr_t EventWindowProc(win::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == win::kWmTimer) {
    // Undoes TimerIdOf: timer 5 of window 3 has the id 0x300000005, whose high half gives 3 and
    // low half 5.
    Deliver(static_cast<WindowId>(wparam >> 32), Event(EventKind::kTimer, static_cast<int32_t>(wparam & 0xFFFFFFFF)));
    return 0;
  }
  if (msg != kMsgDialogEvent) return 0;
  Event event;
  std::function<bool(Event&)> condition;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().pending.find(static_cast<uint64_t>(lparam));
    // DestroyDialogWindow takes back the events of its window, so a message already under way
    // finds nothing and ends here.
    if (it == S().pending.end()) return 0;
    event = it->second.second;
    // Taken out before it is handled: the handler may run a nested loop, and the event must not be
    // found again.
    S().pending.erase(it);
    if (auto c = S().conditions.find(static_cast<uint64_t>(lparam)); c != S().conditions.end()) {
      condition = std::move(c->second);
      S().conditions.erase(c);
    }
  }
  // The condition gets the event by reference and may rewrite it before the handler sees it; false
  // drops the event.
  if (condition && !condition(event)) return 0;
  Deliver(wparam, event);
  return 0;
}

// The calling thread's event window, one use more; 0 when it cannot be made.
win::Hwnd AcquireEventWindow() {
  const uint32_t thread = win::CurrentThreadId();
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().eventWindows.find(thread);
    // A window left behind with no uses by a release from another thread is taken up again here,
    // its count going from 0 to 1.
    if (it != S().eventWindows.end() && it->second.hwnd) {
      ++it->second.uses;
      return it->second.hwnd;
    }
  }
  static std::once_flag registered;
  std::call_once(registered, [] { win::RegisterWindowClass(kEventClass, EventWindowProc); });
  const win::Hwnd h = win::CreateHiddenWindow(kEventClass);
  if (!h) return 0;
  std::lock_guard<std::mutex> g(S().lock);
  // The lock was dropped in between, but entries are added under the caller's own thread id, so no
  // other thread can have made this one.
  S().eventWindows[thread] = State::EventWindow{h, 1};
  return h;
}

// One use less of the thread's event window; the last one destroys it (on
// its own thread; from another one it stays until that thread's next use).
void ReleaseEventWindow(uint32_t thread) {
  win::Hwnd gone = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().eventWindows.find(thread);
    // The count goes down inside the test: 2 becomes 1 and returns, 1 becomes 0 and goes on to
    // give the window up.
    if (it == S().eventWindows.end() || --it->second.uses > 0) return;
    if (thread != win::CurrentThreadId()) {
      // The entry stays with its handle, so that the thread's next AcquireEventWindow finds the
      // window instead of making a second one.
      it->second.uses = 0;
      return;
    }
    gone = it->second.hwnd;
    S().eventWindows.erase(it);
  }
  win::DestroyWindow(gone);
}

// A use of the calling thread's event window for as long as it lives.
class EventWindowUse {
 public:
  EventWindowUse() : m_hwnd(AcquireEventWindow()) {}
  ~EventWindowUse() {
    // When no window could be made no use was counted, so there is none to give back.
    if (m_hwnd) ReleaseEventWindow(win::CurrentThreadId());
  }

 private:
  win::Hwnd m_hwnd;
};

// The sink that SetBackend installs for alert boxes. An open box counts in ModalDepth just as a
// modal loop does.
int BoxThroughBackend(const plat::ui::AlertBox& box) {
  ++g_modalDepth;
  const int answer = CurrentBackend().MessageBox(box);
  --g_modalDepth;
  return answer;
}

// Points into the backend that State owns, under the same lock; null when the current backend is
// of another type.
RecordingBackend* g_recording = nullptr;

// The sink the layer took over from (a program's or a test's own), which
// answers the recording backend's boxes nobody else answers.
std::mutex g_outerLock;
plat::ui::AlertSink g_outerSink;
// The sink is taken over once only. On a second SetBackend the sink in place would be
// BoxThroughBackend, and saving that as the outer sink would make unanswered boxes call themselves
// without end.
bool g_sinkTaken = false;

}  // namespace

// Null selects a new recording backend. The caller receives the backend that was in place, or null
// the first time, and owns it from then on.
std::unique_ptr<Backend> SetBackend(std::unique_ptr<Backend> backend) {
  if (!backend) backend = std::make_unique<RecordingBackend>();
  std::unique_ptr<Backend> old;
  {
    std::lock_guard<std::mutex> g(S().lock);
    g_recording = dynamic_cast<RecordingBackend*>(backend.get());
    old = std::move(S().backend);
    S().backend = std::move(backend);
  }
  std::lock_guard<std::mutex> g(g_outerLock);
  if (!g_sinkTaken) {
    g_outerSink = plat::ui::SetAlertSink(BoxThroughBackend);
    g_sinkTaken = true;
  }
  return old;
}

Backend& CurrentBackend() {
  {
    std::lock_guard<std::mutex> g(S().lock);
    if (S().backend) return *S().backend;
  }
  // Called with the lock released, because SetBackend takes the same mutex and it is not
  // recursive.
  SetBackend(nullptr);
  std::lock_guard<std::mutex> g(S().lock);
  return *S().backend;
}

RecordingBackend* CurrentRecordingBackend() {
  // Called for its side effect: when there is no backend yet, this makes the recording one and so
  // fills g_recording.
  CurrentBackend();
  std::lock_guard<std::mutex> g(S().lock);
  return g_recording;
}

// The handler will run on the calling thread, which therefore has to dispatch its window messages.
// Returns 0 when the thread's event window cannot be made.
WindowId CreateDialogWindow(EventHandler handler) {
  Backend& backend = CurrentBackend();
  const win::Hwnd events = AcquireEventWindow();
  if (!events) return 0;
  WindowId id;
  {
    std::lock_guard<std::mutex> g(S().lock);
    id = S().next++;
    Entry& e = S().windows[id];
    e.handler = std::move(handler);
    e.eventWindow = events;
    e.ownerThread = win::CurrentThreadId();
  }
  // The window is in the table before the backend hears of it, so an event posted from within
  // Create is accepted.
  backend.Create(id);
  return id;
}

void DestroyDialogWindow(WindowId window) {
  uint32_t owner = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return;
    owner = it->second.ownerThread;
    S().windows.erase(it);
    // Events still queued for the window go with it, together with their conditions, which may
    // hold objects alive.
    for (auto p = S().pending.begin(); p != S().pending.end();) {
      if (p->second.first != window) {
        ++p;
        continue;
      }
      // Must come before the next erase, since the key is read through the iterator that it
      // invalidates.
      S().conditions.erase(p->first);
      p = S().pending.erase(p);
    }
  }
  CurrentBackend().Destroy(window);
  // The use belongs to the thread that made the window, whichever thread destroys it.
  ReleaseEventWindow(owner);
}

void ShowDialogWindow(WindowId window, const Scene& scene) {
  // The texts are cut in a copy, which is both stored and shown, so DialogWindowScene returns what
  // the backend got and the caller's scene stays whole.
  Scene shown = scene;
  for (Control& c : shown.controls)
    if (c.text.size() > kMaxControlText) c.text.resize(kMaxControlText);
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return;
    it->second.scene = shown;
    it->second.shown = true;
  }
  CurrentBackend().Show(window, shown);
}

void HideDialogWindow(WindowId window) {
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    // Hiding a window that is gone or already hidden does not reach the backend. The scene is
    // kept, so DialogWindowScene still returns the last one.
    if (it == S().windows.end() || !it->second.shown) return;
    it->second.shown = false;
  }
  CurrentBackend().Hide(window);
}

void MinimizeDialogWindow(WindowId window) {
  if (IsDialogWindowShown(window)) CurrentBackend().Minimize(window);
}

void Backend::Minimize(WindowId) {}

bool IsDialogWindowShown(WindowId window) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(window);
  return it != S().windows.end() && it->second.shown;
}

Scene DialogWindowScene(WindowId window) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(window);
  return it == S().windows.end() ? Scene{} : it->second.scene;
}

bool PostDialogEvent(WindowId window, const Event& event) { return PostDialogEventIf(window, event, nullptr); }

// May be called from any thread. True means that the event was queued; it can still be dropped by
// its condition or by the window's destruction.
bool PostDialogEventIf(WindowId window, const Event& event, std::function<bool(Event&)> condition) {
  win::Hwnd target = 0;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return false;
    target = it->second.eventWindow;
    serial = S().nextEvent++;
    // Stored before the message is posted, because the owning thread may handle that message at
    // once and look the serial up.
    S().pending[serial] = {window, event};
    if (condition) S().conditions[serial] = std::move(condition);
  }
  if (win::PostMessage(target, kMsgDialogEvent, window, static_cast<intptr_t>(serial))) return true;
  std::lock_guard<std::mutex> g(S().lock);
  // No message will come to collect the event, so both entries are taken back.
  S().pending.erase(serial);
  S().conditions.erase(serial);
  return false;
}

// Points outside the rectangle count as the nearest edge or corner, and the whole inside counts as
// caption.
int32_t FrameHitTest(Rect r, int32_t x, int32_t y) {
  const int32_t right = r.x + r.w, bottom = r.y + r.h;
  const bool left = x <= r.x + kFrameBorder, rightSide = x >= right - kFrameBorder;
  const bool top = y <= r.y + kFrameBorder, bottomSide = y >= bottom - kFrameBorder;
  // Corners are tested before edges: at the top left point both flags are set, and asking for left
  // alone first would lose the corner.
  if (top && left) return kHtTopLeft;
  if (top && rightSide) return kHtTopRight;
  if (bottomSide && left) return kHtBottomLeft;
  if (bottomSide && rightSide) return kHtBottomRight;
  if (left) return kHtLeft;
  if (rightSide) return kHtRight;
  if (top) return kHtTop;
  if (bottomSide) return kHtBottom;
  return kHtCaption;
}

Cursor CursorOfHit(int32_t hit) {
  switch (hit) {
    case kHtLeft:
    case kHtRight:
      return Cursor::kSizeWE;
    case kHtTop:
    case kHtBottom:
      return Cursor::kSizeNS;
    case kHtTopLeft:
    case kHtBottomRight:
      return Cursor::kSizeNWSE;
    case kHtTopRight:
    case kHtBottomLeft:
      return Cursor::kSizeNESW;
    default:
      return Cursor::kArrow;
  }
}

// The last digit numbers the edge or corner, 1 to 8. A hit that sizes nothing, such as the
// caption, gives 0.
uint32_t SizeCommandOfHit(int32_t hit) {
  switch (hit) {
    case kHtLeft: return 0xF001;
    case kHtRight: return 0xF002;
    case kHtTop: return 0xF003;
    case kHtTopLeft: return 0xF004;
    case kHtTopRight: return 0xF005;
    case kHtBottom: return 0xF006;
    case kHtBottomLeft: return 0xF007;
    case kHtBottomRight: return 0xF008;
    default: return 0;
  }
}

bool SetDialogTimer(WindowId window, uint32_t id, uint32_t periodMs) {
  win::Hwnd events = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end() || it->second.ownerThread != win::CurrentThreadId()) return false;
    events = it->second.eventWindow;
  }
  // Dialogs of one thread share its event window, so the dialog's id is mixed into the timer id;
  // two of them can then both use timer 1.
  return win::SetTimer(events, TimerIdOf(window, id), periodMs);
}

void KillDialogTimer(WindowId window, uint32_t id) {
  win::Hwnd events = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end() || it->second.ownerThread != win::CurrentThreadId()) return;
    events = it->second.eventWindow;
  }
  win::KillTimer(events, TimerIdOf(window, id));
}

void SetListSource(WindowId window, ListSource source) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(window);
  // A new object replaces the old one rather than being written over it, as a callback may be
  // running from the old one on another thread.
  if (it != S().windows.end()) it->second.list = std::make_shared<ListSource>(std::move(source));
}

namespace {
std::shared_ptr<ListSource> ListOf(WindowId window) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(window);
  return it == S().windows.end() ? nullptr : it->second.list;
}
}  // namespace

std::u16string ListCellText(WindowId window, int32_t control, int32_t row, int32_t column) {
  const std::shared_ptr<ListSource> list = ListOf(window);
  // A negative row or column yields empty text without asking the source. ListHotCursor makes no
  // such check and passes them on.
  if (!list || !list->cellText || row < 0 || column < 0) return {};
  return list->cellText(control, row, column);
}

Cursor ListHotCursor(WindowId window, int32_t control, int32_t row, int32_t column) {
  const std::shared_ptr<ListSource> list = ListOf(window);
  if (!list || !list->hotCursor) return Cursor::kArrow;
  return list->hotCursor(control, row, column);
}

void SetHostObject(WindowId window, int32_t control, std::shared_ptr<HostObject> host) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(window);
  if (it != S().windows.end()) it->second.hosts[control] = std::move(host);
}

HostAnswer CallHost(WindowId window, int32_t control, std::u16string_view name,
                    const std::vector<std::u16string>& args) {
  std::shared_ptr<HostObject> host;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it != S().windows.end()) {
      auto h = it->second.hosts.find(control);
      if (h != it->second.hosts.end()) host = h->second;
    }
  }
  // A control without a host object and a name the host does not know both end as -1, and so give
  // the same answer. The local pointer keeps the host alive through Invoke.
  const int32_t id = host ? host->IdOfName(name) : -1;
  if (id < 0) {
    HostAnswer unknown;
    unknown.code = kDispUnknownName;
    return unknown;
  }
  return host->Invoke(id, args);
}

bool CallPageFunction(WindowId window, int32_t control, std::u16string_view function, std::u16string_view argument) {
  const std::u16string arg(argument);
  // The pointer tells the two kinds of call apart: a string, even an empty one, is passed by
  // address, while CallPageWithHost passes null.
  return CurrentBackend().CallPage(window, control, function, &arg);
}

bool CallPageWithHost(WindowId window, int32_t control, std::u16string_view function) {
  return CurrentBackend().CallPage(window, control, function, nullptr);
}

bool Backend::CallPage(WindowId, int32_t, std::u16string_view, const std::u16string*) { return false; }

void Backend::RunModalLoop(const std::function<bool()>& done) {
  // The condition is checked before each wait, so a loop whose condition already holds never
  // blocks. GetMessage sleeps until a message comes, so a change made on another thread needs
  // WakeModalLoop after it.
  while (!done()) {
    win::Message m;
    win::GetMessage(&m, win::kWindowMessagesOnly);
    win::DispatchMessage(m);
  }
}

void WakeModalLoop(uint32_t threadId) {
  win::Hwnd wake = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().eventWindows.find(threadId);
    if (it != S().eventWindows.end()) wake = it->second.hwnd;
  }
  // A window message: the loop dispatches it and looks at its condition.
  if (wake) win::PostMessage(wake, win::kWmNull, 0, 0);
}

void ModalLoopUntil(const std::function<bool()>& done) {
  // The loop is woken through this thread's event window.
  EventWindowUse use;
  ++g_modalDepth;
  CurrentBackend().RunModalLoop(done);
  --g_modalDepth;
}

// Returns the result given to EndModal, or -1 when the loop was refused or the window was
// destroyed while it ran.
int RunModal(WindowId window, const Scene& scene) {
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    // Only the owner's loop gets the window's events; a second loop of the
    // same window would take the first one's answer.
    if (it == S().windows.end() || it->second.ownerThread != win::CurrentThreadId() || it->second.modal)
      return -1;
    it->second.modal = true;
    // Clears the answer of an earlier run, which would otherwise end this one at once.
    it->second.modalDone = false;
  }
  // Shown only after the flags are set, so that an EndModal arriving during the show is accepted;
  // the loop then finds it on its first check.
  ShowDialogWindow(window, scene);
  int result = -1;
  ModalLoopUntil([&] {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return true;
    if (!it->second.modalDone) return false;
    // Cleared together with reading the answer, so the window can be run modally again.
    it->second.modal = false;
    result = it->second.modalResult;
    return true;
  });
  HideDialogWindow(window);
  return result;
}

void EndModal(WindowId window, int result) {
  uint32_t owner = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    // Only the first answer of a running modal window counts; a later one, or one outside a modal
    // run, is ignored.
    if (it == S().windows.end() || !it->second.modal || it->second.modalDone) return;
    it->second.modalDone = true;
    it->second.modalResult = result;
    owner = it->second.ownerThread;
  }
  // The answer is stored before the wake is posted, so the loop sees it when it checks its
  // condition again.
  WakeModalLoop(owner);
}

int ModalDepth() { return g_modalDepth.load(); }

Size MeasureText(const Font& font, std::u16string_view text) { return CurrentBackend().MeasureText(font, text); }

Rect CenteredOnWorkArea(Size size) {
  const Size area = CurrentBackend().WorkArea();
  // A window larger than the area starts at its edge: for a width of 1000 on 800, (800 - 1000) / 2
  // is -100 and x becomes 0.
  const int32_t x = std::max(0, (area.w - size.w) / 2);
  const int32_t y = std::max(0, (area.h - size.h) / 2);
  return {x, y, size.w, size.h};
}

// ---- the recording backend

void RecordingBackend::Create(WindowId) {}

void RecordingBackend::Show(WindowId window, const Scene& scene) {
  std::shared_ptr<RecordingListener> listener;
  {
    std::lock_guard<std::mutex> g(m_lock);
    listener = m_listener;
    // The order is that of appearing: showing a visible window again keeps its place, while one
    // that was hidden goes to the end.
    if (!m_scenes.count(window)) m_order.push_back(window);
    m_scenes[window] = scene;
    m_log.push_back("show " + std::to_string(window) + " " + Utf16To8(scene.title));
    for (const Control& c : scene.controls) {
      if (c.kind != ControlKind::kHtml) continue;
      auto [it, fresh] = m_pages.try_emplace({window, c.id});
      // Showing the same file again keeps the page's state. Another file resets it, so it must be
      // completed anew before calls to it succeed.
      if (!fresh && it->second.file == c.text) continue;
      it->second = Page{};
      it->second.file = c.text;
      m_log.push_back("load " + Utf16To8(c.text));
  }
  m_changed.notify_all();
  }
  if (listener) listener->Shown(window, scene);
}

void RecordingBackend::Hide(WindowId window) {
  std::shared_ptr<RecordingListener> listener;
  {
    std::lock_guard<std::mutex> g(m_lock);
    listener = m_listener;
    // The scenes and the order list hold the same windows, so a window just erased from one is
    // sure to be found in the other.
    if (m_scenes.erase(window)) m_order.erase(std::find(m_order.begin(), m_order.end(), window));
    m_log.push_back("hide " + std::to_string(window));
    m_changed.notify_all();
  }
  if (listener) listener->Hidden(window);
}

void RecordingBackend::Destroy(WindowId window) {
  // Runs even for a window that is already hidden, in which case the log gets another hide line.
  // Pages outlive hiding and are dropped only below.
  Hide(window);
  std::lock_guard<std::mutex> g(m_lock);
  for (auto it = m_pages.begin(); it != m_pages.end();)
    it = it->first.first == window ? m_pages.erase(it) : std::next(it);
}

void RecordingBackend::Minimize(WindowId window) {
  std::lock_guard<std::mutex> g(m_lock);
  m_log.push_back("minimize " + std::to_string(window));
}

bool RecordingBackend::CallPage(WindowId window, int32_t control, std::u16string_view function,
                                const std::u16string* argument) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_pages.find({window, control});
  // The call succeeds only once CompletePage has marked the page complete and named this function
  // among its functions.
  const bool there = it != m_pages.end() && it->second.complete && it->second.functions.count(std::u16string(function));
  // Failed calls are recorded too, with the last field set, so a test can see calls that came too
  // early.
  m_pageCalls.push_back(PageCall{window, control, std::u16string(function), argument ? *argument : std::u16string(),
                                 argument == nullptr, !there});
  m_changed.notify_all();
  return there;
}

void RecordingBackend::CompletePage(WindowId window, int32_t control, std::set<std::u16string> functions) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    Page& page = m_pages[{window, control}];
    page.complete = true;
    page.functions = std::move(functions);
  }
  // Posted after the page is marked complete, so the handler of this event can call the page's
  // functions at once.
  PostDialogEvent(window, Event(EventKind::kDocumentComplete, control));
}

std::vector<RecordingBackend::PageCall> RecordingBackend::PageCalls() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pageCalls;
}

Size RecordingBackend::MeasureText(const Font& font, std::u16string_view text) {
  // Made-up metrics that depend on no installed font: five characters at height 16 measure 5 * 8 =
  // 40 by 18. The minimum of 1 keeps tiny fonts from measuring zero wide.
  const int32_t unit = std::max(1, font.height / 2);
  return {static_cast<int32_t>(text.size()) * unit, font.height + 2};
}

// The answer comes from the first that applies: the answerer, a held box waiting for AnswerBox or
// AnswerBoxBySerial, the outer sink, and last a default after a line on stderr.
int RecordingBackend::MessageBox(const plat::ui::AlertBox& box) {
  std::function<int(const plat::ui::AlertBox&)> answerer;
  std::shared_ptr<RecordingListener> listener;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    listener = m_listener;
    m_boxes.push_back(box);
    m_log.push_back("box " + Utf16To8(box.caption) + ": " + Utf16To8(box.text));
    answerer = m_answerer;
    if (!answerer && m_hold) {
      serial = m_nextBox++;
      // The thread is noted so that whoever answers can wake the loop that waits for this box.
      m_open.push_back(OpenBox{serial, box, win::CurrentThreadId()});
    }
    m_changed.notify_all();
  }
  if (answerer) return answerer(box);
  if (serial) {
    // Open until answered: the thread's windows and sends go on meanwhile.
    EventWindowUse use;
    if (listener) listener->BoxOpened(serial, box);
    RunModalLoop([&] {
      std::lock_guard<std::mutex> g(m_lock);
      // Waiting for its own serial keeps a box from taking the answer of another one open at the
      // same time.
      return m_answers.count(serial) != 0;
    });
    int answer;
    {
      std::lock_guard<std::mutex> g(m_lock);
      answer = m_answers[serial];
      m_answers.erase(serial);
      // Read again, as the listener may have been replaced while the box was open.
      listener = m_listener;
    }
    if (listener) listener->BoxAnswered(serial, answer);
    return answer;
  }
  plat::ui::AlertSink outer;
  {
    std::lock_guard<std::mutex> g(g_outerLock);
    outer = g_outerSink;
  }
  if (outer) return outer(box);
  std::fprintf(stderr, "alert: %s: %s\n", Utf16To8(box.caption).c_str(), Utf16To8(box.text).c_str());
  // The low four bits of the style choose the buttons; yes/no boxes are answered Yes and the
  // others OK.
  return (box.style & 0xF) == plat::ui::kMbYesNo ? plat::ui::kIdYes : plat::ui::kIdOk;
}

void RecordingBackend::HoldBoxes(bool hold) {
  std::lock_guard<std::mutex> g(m_lock);
  // Applies to boxes raised from now on; those already open still wait for their answer.
  m_hold = hold;
}

std::vector<plat::ui::AlertBox> RecordingBackend::OpenBoxes() const {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<plat::ui::AlertBox> boxes;
  for (const OpenBox& b : m_open) boxes.push_back(b.box);
  return boxes;
}

bool RecordingBackend::WaitOpenBoxes(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_lock);
  // Returns whether enough boxes are open at the end of the wait, so a timeout with too few gives
  // false.
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_open.size() >= count; });
}

// The caller must hold m_lock, as it is not taken here, and must wake the box's thread after
// releasing it.
bool RecordingBackend::AnswerOpen(size_t index, int answer) {
  if (index >= m_open.size()) return false;
  m_answers[m_open[index].serial] = answer;
  m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(index));
  m_log.push_back("answer " + std::to_string(answer));
  m_changed.notify_all();
  return true;
}

// The index counts the boxes still open, so it shifts: once box 0 is answered, the former box 1 is
// box 0.
bool RecordingBackend::AnswerBox(size_t index, int answer) {
  uint32_t thread = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (index >= m_open.size()) return false;
    // Read before AnswerOpen, which erases the entry.
    thread = m_open[index].thread;
    AnswerOpen(index, answer);
  }
  WakeModalLoop(thread);
  return true;
}

// The serial stays the same while other boxes come and go, which suits a caller that answers late.
bool RecordingBackend::AnswerBoxBySerial(uint64_t serial, int answer) {
  uint32_t thread = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    size_t index = 0;
    while (index < m_open.size() && m_open[index].serial != serial) ++index;
    if (index >= m_open.size()) return false;
    thread = m_open[index].thread;
    AnswerOpen(index, answer);
  }
  WakeModalLoop(thread);
  return true;
}

void RecordingBackend::SetListener(std::shared_ptr<RecordingListener> listener) {
  std::lock_guard<std::mutex> g(m_lock);
  // A notification already under way holds its own reference, so the old listener may still hear
  // of one event after this returns.
  m_listener = std::move(listener);
}

std::vector<WindowId> RecordingBackend::Shown() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_order;
}

// Returns the first match in order of appearing, or 0 after the timeout. The match function runs
// with m_lock held, so it must not call back into this backend.
WindowId RecordingBackend::WaitShown(const std::function<bool(const Scene&)>& match, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_lock);
  WindowId found = 0;
  m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    for (WindowId w : m_order)
      if (match(m_scenes.at(w))) return (found = w) != 0;
    return false;
  });
  return found;
}

std::vector<std::string> RecordingBackend::Log() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_log;
}

void RecordingBackend::SetBoxAnswerer(std::function<int(const plat::ui::AlertBox&)> answerer) {
  std::lock_guard<std::mutex> g(m_lock);
  // An answerer takes precedence over holding, so boxes raised while one is set are not put among
  // the open ones.
  m_answerer = std::move(answerer);
}

std::vector<plat::ui::AlertBox> RecordingBackend::Boxes() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_boxes;
}

HostObject::~HostObject() = default;

}  // namespace plat::dlg
