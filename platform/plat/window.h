#pragma once
// Window classes, hidden top-level windows, per-thread message queues and
// posted messages, within a process and across the processes of one machine
// root and user.
//
// Sends wait for their answer: on the window's own thread a send is a plain
// call of its procedure; from another thread or process it waits while the
// owning thread runs it, which happens inside that thread's GetMessage,
// PeekMessage and WaitMessage (sent messages never appear in its queue). A
// thread waiting for a send still runs the sends made to its own windows.
// WM_COPYDATA carries its bytes to the other process; the receiver's record
// and bytes are valid during the call only.
//
// A window belongs to the thread that created it; its messages wait in that
// thread's queue until the thread gets and dispatches them. A process that
// owns windows listens on a socket in run/windows/ and lists each window in
// a registration file there ({handle, class, title, process, thread});
// FindWindow reads those files and skips windows of processes that are gone
// or belong to another user. Posts carry integers only and never wait: they
// fail with 1400 when the window is gone and 1816 when 10,000 messages wait
// in its queue already.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat::win {

using Hwnd = int32_t;  // positive, unique across the processes of a machine root

inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmUser = 0x0400;
inline constexpr uint32_t kWmApp = 0x8000;
inline constexpr uint32_t kPostQueueLimit = 10000;

inline constexpr uint32_t kErrInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrClassAlreadyExists = 1410;
inline constexpr uint32_t kErrClassDoesNotExist = 1411;
inline constexpr uint32_t kErrTimeout = 1460;
// The largest WM_COPYDATA payload sent to another process.
inline constexpr uint32_t kMaxCopyDataBytes = 16u << 20;

// As the window filter of GetMessage and PeekMessage: window messages and
// timers only; thread messages and a quit stay queued (a modal loop's view).
inline constexpr Hwnd kWindowMessagesOnly = -1;

struct Message {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// The record WM_COPYDATA's lparam points to.
struct CopyData {
  uintptr_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;  // may be null when cbData is 0
};

using WindowProc = std::function<intptr_t(Hwnd, uint32_t, uintptr_t, intptr_t)>;

// Class names compare without regard to case. False with 1410 when the
// class is registered already in this process.
bool RegisterWindowClass(std::u16string_view className, WindowProc proc);
// A hidden top-level window of the class, owned by the calling thread; 0 with
// 1411 for a class not registered, or the system's error.
Hwnd CreateHiddenWindow(std::u16string_view className, std::u16string_view title = {});
// On the owning thread only (5 otherwise); 1400 for a handle that is none.
bool DestroyWindow(Hwnd hwnd);
// True while the window exists (in any process of the machine root).
bool IsWindow(Hwnd hwnd);
// The first top-level window (in creation order) of the class whose title
// equals `title` (any title when empty); 0 when there is none.
Hwnd FindWindow(std::u16string_view className, std::u16string_view title = {});
// The owning thread's id, and the process's into *pid; 0 when gone.
uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* pid);

// hwnd 0 posts to the calling thread's own queue.
bool PostMessage(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
// To a thread of this process that has a queue (1400-free: 1444 when none).
bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wparam, intptr_t lparam);
void PostQuitMessage(int exitCode);

// Window timers. WM_TIMER (wparam the timer id) arises in the window's
// thread's queue only when no posted message matches the caller's filter,
// once per period however long the thread was away; its period restarts when
// it is taken. Setting an id the window already has replaces that timer; 0 ms
// is due at once. Due times follow plat's tick clock (TickCount64). False
// with 1400 for a window of another process or none.
inline constexpr uint32_t kWmTimer = 0x0113;
bool SetTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs);
// False with 1400 for no such window and with 0 for no such timer.
bool KillTimer(Hwnd hwnd, uintptr_t id);

// Calls the window's procedure and returns its result, waiting as long as it
// takes; 0 when the window is gone or its owner ends before it answers.
intptr_t SendMessage(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);
// The same, giving up after `timeoutMs`: false with 1460 then (the message is
// not run later when it has not started), false with 1400 when the window is
// gone or its owner ends first. True with the procedure's result in *result.
bool SendMessageTimeout(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                        intptr_t* result);

// Waits for a message of the calling thread (of the window and in the range
// [minMsg, maxMsg] when those are not 0). 1 with a message, 0 when it is
// WM_QUIT (its wparam holds the exit code).
int GetMessage(Message* msg, Hwnd hwnd = 0, uint32_t minMsg = 0, uint32_t maxMsg = 0);
// Without waiting; `remove` takes the message out of the queue.
bool PeekMessage(Message* msg, Hwnd hwnd = 0, uint32_t minMsg = 0, uint32_t maxMsg = 0, bool remove = true);
// Waits up to `timeoutMs` for any message in the calling thread's queue.
bool WaitMessage(uint32_t timeoutMs);
// Calls the window's procedure; 0 for a message without a window.
intptr_t DispatchMessage(const Message& msg);
// A descriptor of the calling thread's queue for another event loop to
// watch: it turns readable with each post, send, quit and timer change to
// the thread (and at once when something is queued already); reading it
// (8 bytes) clears it. A loop reads it first and then takes everything it
// wants, so nothing that arrives meanwhile goes unseen. Timers that fall due
// do not signal it: see MsUntilNextTimer. Valid while the thread lives.
int QueueReadyDescriptor();
// Milliseconds until the first timer of the calling thread's windows is due
// (0 when one is); -1 without one.
int64_t MsUntilNextTimer();
// Number of messages waiting in the calling thread's queue.
uint32_t QueuedMessageCount();
uint32_t CurrentThreadId();

}  // namespace plat::win
