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

Control* Scene::Find(int32_t id) {
  for (Control& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}
const Control* Scene::Find(int32_t id) const { return const_cast<Scene*>(this)->Find(id); }

namespace {

constexpr char16_t kEventClass[] = u"QuenboxDialogEvents";
constexpr uint32_t kMsgDialogEvent = win::kWmApp + 0x3A0;

struct Entry {
  EventHandler handler;
  win::Hwnd eventWindow = 0;
  uint32_t ownerThread = 0;
  Scene scene;
  bool shown = false;
  bool modal = false;
  bool modalDone = false;
  int modalResult = 0;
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
  WindowId next = 1;
};

State& S() {
  static State* s = new State;
  return *s;
}

std::atomic<int> g_modalDepth{0};

intptr_t PackEvent(const Event& e) {
  return (static_cast<intptr_t>(e.id) << 16) | (e.checked ? 0x100 : 0) | static_cast<uint8_t>(e.kind);
}
Event UnpackEvent(intptr_t v) {
  return Event{static_cast<EventKind>(v & 0xFF), static_cast<int32_t>(v >> 16), (v & 0x100) != 0};
}

intptr_t EventWindowProc(win::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (msg != kMsgDialogEvent) return 0;
  EventHandler handler;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(wparam);
    if (it == S().windows.end()) return 0;
    handler = it->second.handler;
  }
  if (handler) handler(UnpackEvent(lparam));
  return 0;
}

// The calling thread's event window, one use more; 0 when it cannot be made.
win::Hwnd AcquireEventWindow() {
  const uint32_t thread = win::CurrentThreadId();
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().eventWindows.find(thread);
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
    if (it == S().eventWindows.end() || --it->second.uses > 0) return;
    if (thread != win::CurrentThreadId()) {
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
    if (m_hwnd) ReleaseEventWindow(win::CurrentThreadId());
  }

 private:
  win::Hwnd m_hwnd;
};

int BoxThroughBackend(const plat::ui::AlertBox& box) {
  ++g_modalDepth;
  const int answer = CurrentBackend().MessageBox(box);
  --g_modalDepth;
  return answer;
}

RecordingBackend* g_recording = nullptr;

// The sink the layer took over from (a program's or a test's own), which
// answers the recording backend's boxes nobody else answers.
std::mutex g_outerLock;
plat::ui::AlertSink g_outerSink;
bool g_sinkTaken = false;

}  // namespace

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
  SetBackend(nullptr);
  std::lock_guard<std::mutex> g(S().lock);
  return *S().backend;
}

RecordingBackend* CurrentRecordingBackend() {
  CurrentBackend();
  std::lock_guard<std::mutex> g(S().lock);
  return g_recording;
}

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
  }
  CurrentBackend().Destroy(window);
  ReleaseEventWindow(owner);
}

void ShowDialogWindow(WindowId window, const Scene& scene) {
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
    if (it == S().windows.end() || !it->second.shown) return;
    it->second.shown = false;
  }
  CurrentBackend().Hide(window);
}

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

bool PostDialogEvent(WindowId window, const Event& event) {
  win::Hwnd target = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return false;
    target = it->second.eventWindow;
  }
  return win::PostMessage(target, kMsgDialogEvent, window, PackEvent(event));
}

void Backend::RunModalLoop(const std::function<bool()>& done) {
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

int RunModal(WindowId window, const Scene& scene) {
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    // Only the owner's loop gets the window's events; a second loop of the
    // same window would take the first one's answer.
    if (it == S().windows.end() || it->second.ownerThread != win::CurrentThreadId() || it->second.modal)
      return -1;
    it->second.modal = true;
    it->second.modalDone = false;
  }
  ShowDialogWindow(window, scene);
  int result = -1;
  ModalLoopUntil([&] {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(window);
    if (it == S().windows.end()) return true;
    if (!it->second.modalDone) return false;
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
    if (it == S().windows.end() || !it->second.modal || it->second.modalDone) return;
    it->second.modalDone = true;
    it->second.modalResult = result;
    owner = it->second.ownerThread;
  }
  WakeModalLoop(owner);
}

int ModalDepth() { return g_modalDepth.load(); }

Size MeasureText(const Font& font, std::u16string_view text) { return CurrentBackend().MeasureText(font, text); }

Rect CenteredOnWorkArea(Size size) {
  const Size area = CurrentBackend().WorkArea();
  const int32_t x = std::max(0, (area.w - size.w) / 2);
  const int32_t y = std::max(0, (area.h - size.h) / 2);
  return {x, y, size.w, size.h};
}

// ---- the recording backend

void RecordingBackend::Create(WindowId) {}

void RecordingBackend::Show(WindowId window, const Scene& scene) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_scenes.count(window)) m_order.push_back(window);
  m_scenes[window] = scene;
  m_log.push_back("show " + std::to_string(window) + " " + Utf16To8(scene.title));
  m_changed.notify_all();
}

void RecordingBackend::Hide(WindowId window) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_scenes.erase(window)) m_order.erase(std::find(m_order.begin(), m_order.end(), window));
  m_log.push_back("hide " + std::to_string(window));
  m_changed.notify_all();
}

void RecordingBackend::Destroy(WindowId window) { Hide(window); }

Size RecordingBackend::MeasureText(const Font& font, std::u16string_view text) {
  const int32_t unit = std::max(1, font.height / 2);
  return {static_cast<int32_t>(text.size()) * unit, font.height + 2};
}

int RecordingBackend::MessageBox(const plat::ui::AlertBox& box) {
  std::function<int(const plat::ui::AlertBox&)> answerer;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_boxes.push_back(box);
    m_log.push_back("box " + Utf16To8(box.caption) + ": " + Utf16To8(box.text));
    answerer = m_answerer;
    if (!answerer && m_hold) {
      serial = m_nextBox++;
      m_open.push_back(OpenBox{serial, box, win::CurrentThreadId()});
    }
    m_changed.notify_all();
  }
  if (answerer) return answerer(box);
  if (serial) {
    // Open until answered: the thread's windows and sends go on meanwhile.
    EventWindowUse use;
    RunModalLoop([&] {
      std::lock_guard<std::mutex> g(m_lock);
      return m_answers.count(serial) != 0;
    });
    std::lock_guard<std::mutex> g(m_lock);
    const int answer = m_answers[serial];
    m_answers.erase(serial);
    return answer;
  }
  plat::ui::AlertSink outer;
  {
    std::lock_guard<std::mutex> g(g_outerLock);
    outer = g_outerSink;
  }
  if (outer) return outer(box);
  std::fprintf(stderr, "alert: %s: %s\n", Utf16To8(box.caption).c_str(), Utf16To8(box.text).c_str());
  return (box.style & 0xF) == plat::ui::kMbYesNo ? plat::ui::kIdYes : plat::ui::kIdOk;
}

void RecordingBackend::HoldBoxes(bool hold) {
  std::lock_guard<std::mutex> g(m_lock);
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
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_open.size() >= count; });
}

bool RecordingBackend::AnswerBox(size_t index, int answer) {
  uint32_t thread = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (index >= m_open.size()) return false;
    m_answers[m_open[index].serial] = answer;
    thread = m_open[index].thread;
    m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(index));
    m_log.push_back("answer " + std::to_string(answer));
    m_changed.notify_all();
  }
  WakeModalLoop(thread);
  return true;
}

std::vector<WindowId> RecordingBackend::Shown() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_order;
}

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
  m_answerer = std::move(answerer);
}

std::vector<plat::ui::AlertBox> RecordingBackend::Boxes() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_boxes;
}

}  // namespace plat::dlg
