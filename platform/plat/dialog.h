#pragma once
// Dialog windows: top-level windows described as a whole (title, size,
// frame, placement, controls by id and a list of painting steps) and shown,
// updated and hidden through one backend, which reports the user's actions
// back as events on the thread that made the window.
//
// Two backends: the recording backend (in this library; the default) keeps
// every window's latest description and lets a test, or a test client over
// a UNIX socket, read what is on screen and act on it; a desktop backend
// (a library of its own) draws the same descriptions as real windows.
// Sizes are client sizes: a framed window's frame lies outside them.
//
// Events reach the window's handler through a hidden plat window of the
// making thread, so they run inside that thread's message loop and inside
// modal loops too (thread messages stay queued until a modal ends).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/alert.h"

namespace plat::dlg {

struct Size {
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Rect&) const = default;
  bool Contains(int32_t px, int32_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// 0xRRGGBB.
using Color = uint32_t;

struct Font {
  std::u16string face;
  int32_t height = 12;  // pixels
  bool bold = false;
  bool underline = false;
  bool operator==(const Font&) const = default;
};

// The mouse cursors a window asks for.
enum class Cursor : uint8_t { kArrow, kHand, kWait, kSizeWE, kSizeNS, kSizeNWSE, kSizeNESW };

enum class ControlKind : uint8_t {
  kText,         // a coloured static text
  kButton,       // a push button drawn from three-piece state images
  kImageButton,  // a button drawn from one strip of state pictures
  kCheckBox,     // an image check box with its caption
  kList,         // a report list of `columns` and `itemCount` rows, its texts from the window's list source
  kHtml,         // an HTML view of the page file `text` (a Windows path), its calls through the HTML host
};

// A column of a kList control.
struct ListColumn {
  std::u16string title;
  int32_t width = 0;
  int8_t sortArrow = 0;  // 1 up (ascending), -1 down, 0 none
  Font font;             // its cells' font
  Color color = 0x000000;
  bool operator==(const ListColumn&) const = default;
};

// Text flags of a kText control.
inline constexpr uint32_t kTextSingleLine = 0x20;
inline constexpr uint32_t kTextCenter = 0x1;
inline constexpr uint32_t kTextVCenter = 0x4;
inline constexpr uint32_t kTextWordBreak = 0x10;
inline constexpr uint32_t kTextPathEllipsis = 0x4000;

inline constexpr size_t kMaxControlText = 1023;

struct Control {
  int32_t id = 0;
  ControlKind kind = ControlKind::kText;
  Rect rect;
  std::u16string text;  // at most kMaxControlText units
  Font font;
  Color textColor = 0x000000;
  Color backColor = 0xFFFFFF;
  Color hoverColor = 0x000000;
  Color pressedColor = 0x000000;
  uint32_t textFlags = 0;
  bool visible = true;
  bool checked = false;
  // kButton: 12 picture ids (left, middle, right for normal, hover, pressed,
  // disabled); kImageButton and kCheckBox: one strip id.
  std::vector<int32_t> images;
  int32_t imageStates = 0;
  std::u16string tooltip;
  // kList: the columns and the row count; the list holds no row, it asks
  // the window's list source for each cell it shows. Whole rows are
  // selected; a right click does nothing.
  std::vector<ListColumn> columns;
  int32_t itemCount = 0;
};

enum class PaintKind : uint8_t {
  kFill,   // rect in color
  kLine,   // from (rect.x, rect.y) to (rect.x + rect.w, rect.y + rect.h), 1 px
  kText,   // text at (rect.x, rect.y), or in rect with textFlags when rect.w > 0
  kImage,  // picture `image` at (rect.x, rect.y); a negative id is a system icon
};
inline constexpr int32_t kSystemWarningIcon = -1;

struct PaintOp {
  PaintKind kind = PaintKind::kFill;
  Rect rect;
  Color color = 0;
  std::u16string text;
  Font font;
  uint32_t textFlags = 0;
  int32_t image = 0;
};

struct Scene {
  std::u16string title;
  Size size;
  bool framed = true;       // caption and frame; false: the body drags the window
  // Unframed and resizable: the bands of kFrameBorder pixels along the edges
  // resize the window (FrameHitTest), the rest drags it; a resize comes back
  // as kResized with the new client size, which the next scene takes.
  bool resizable = false;
  bool topmost = false;
  bool activate = true;     // false: shown without taking the focus
  bool foreground = false;  // asked to come to the foreground
  int32_t icon = 0;         // icon id of the window, 0 for none
  Color background = 0xF0F0F0;
  std::vector<Control> controls;
  std::vector<PaintOp> paint;

  Control* Find(int32_t id);
  const Control* Find(int32_t id) const;
};

enum class EventKind : uint8_t {
  kCommand,           // a button of `id` pressed (a check box: its new state in `checked`)
  kClose,             // the frame's close box, Alt+F4 or Esc
  kListClick,         // list `id`: a left click on `row` (-1: no row) and `column`
  kListDoubleClick,   // list `id`: a double click on `row` (-1: no row) and `column`
  kHeaderClick,       // list `id`: a click on the header of `column`
  kTimer,             // the window's timer `id` fell due
  kResized,           // the user resized the window to the client `size`
  kDocumentComplete,  // HTML view `id` completed a document (every load)
};
struct Event {
  Event(EventKind k = EventKind::kCommand, int32_t i = 0, bool c = false) : kind(k), id(i), checked(c) {}
  EventKind kind = EventKind::kCommand;
  int32_t id = 0;
  bool checked = false;
  int32_t row = -1;
  int32_t column = -1;
  Size size;
};
using EventHandler = std::function<void(const Event&)>;

using WindowId = uint64_t;

// What a backend does; every call comes from the window's own thread,
// except MeasureText and MessageBox (any thread).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual void Create(WindowId window) = 0;
  virtual void Show(WindowId window, const Scene& scene) = 0;
  virtual void Hide(WindowId window) = 0;
  virtual void Destroy(WindowId window) = 0;
  virtual Size MeasureText(const Font& font, std::u16string_view text) = 0;
  virtual Size WorkArea() = 0;
  // A message box, modal on the calling thread; its answer.
  virtual int MessageBox(const plat::ui::AlertBox& box) = 0;
  // A modal loop on the calling thread until `done` holds: window messages,
  // timers and sends of plat are dispatched, thread messages stay queued.
  // Whatever makes `done` true wakes the loop with WakeModalLoop. The
  // default runs plat's own loop; a desktop backend runs its toolkit's.
  virtual void RunModalLoop(const std::function<bool()>& done);
  // Calls the page function `function` of the window's HTML view `control`
  // with one string (`argument`) or, when it is null, with the view's host
  // object; false when skipped (no view, no document, no such function as
  // far as the backend can tell). The default has no HTML views.
  virtual bool CallPage(WindowId window, int32_t control, std::u16string_view function,
                        const std::u16string* argument);
  // Minimizes a shown window; the default does nothing.
  virtual void Minimize(WindowId window);
};

// Wakes the modal loops of a thread, so that they look at their condition.
void WakeModalLoop(uint32_t threadId);
// Runs the current backend's modal loop on the calling thread, counted in
// ModalDepth.
void ModalLoopUntil(const std::function<bool()>& done);

// Installs the process's backend (null restores the recording one) and
// makes the layer plat's alert sink (the first time; the sink it replaces
// answers the recording backend's boxes that no test answers); returns the
// backend it replaces.
std::unique_ptr<Backend> SetBackend(std::unique_ptr<Backend> backend);
Backend& CurrentBackend();

// ---- the test answerer: end-to-end tests answer a program's dialogs from
// another process. Off unless the environment setting names the
// answerer's UNIX socket (in the test's own folder); a normal start never
// has it.
//
// Over the socket the program sends one JSON object a line:
//   {"event":"hello","pid":P}
//   {"event":"show","window":W,"question":Q,"title":..,"framed":B,
//    "controls":[{"id":..,"kind":"text|button|imageButton|checkBox|list|html",
//                 "text":..,"visible":B,"checked":B}],"texts":[painted texts]}
//   {"event":"hide","window":W}
//   {"event":"box","box":S,"caption":..,"text":..,"style":N}
//   {"event":"box-answered","box":S,"answer":A}
//   {"event":"reply","command":..,"ok":B[,"reason":..]}   (one per command)
// Q counts questions: it changes when the window appears or its texts
// change, not when a check box or a control's visibility does. Commands,
// one a line:
//   click W ID [Q]       a visible button (a check box: its state turned)
//   check W ID 0|1 [Q]   a visible check box set to that state
//   close W [Q]          the close box
//   answer S VALUE       the open box S
//   read PATH            a program of the test reads the file (a Windows
//                        path) whole in this process, as another program
//                        would: a placeholder hydrates first. Its reply
//                        comes when the read is done, with "size".
//   keep PATH            the user's "keep on this device" on an item (a
//   free PATH            Windows path), and "free up space": the item and
//                        all below it get the verb's pin attribute and each
//                        file goes to the placeholder provider of this
//                        process (QBXSyncHybrid.dll), which hydrates or
//                        dehydrates it; the reply, with the count of
//                        "items", comes when all are handed over.
// A command for a window not on screen, another question than Q (without
// Q: the one on screen when it came), a control that is not there, hidden
// or of another kind, or a box not open is refused and changes nothing.
// A window's command is checked on its thread as it lands, as a user's
// click is; its reply follows that check.
extern const char kTestAnswererSetting[];  // "QUENBOX_TEST_DIALOG_SOCKET"
// With the recording backend current and the setting naming a socket whose
// listener runs as this user: connects, holds message boxes for the
// answerer and reports to it from then on. False, and nothing changes,
// when the setting is unset or empty, or the socket cannot be reached or
// belongs to another user (the reason in `why`).
bool ConnectTestAnswerer(std::string* why = nullptr);
// Ends the connection (the held boxes stay held).
void DisconnectTestAnswerer();

// A hidden window owned by the calling thread; 0 when its event window
// cannot be made. Its handler runs on this thread.
WindowId CreateDialogWindow(EventHandler handler);
void DestroyDialogWindow(WindowId window);
// Shows (or updates in place) the window with the scene.
void ShowDialogWindow(WindowId window, const Scene& scene);
void HideDialogWindow(WindowId window);
void MinimizeDialogWindow(WindowId window);
bool IsDialogWindowShown(WindowId window);
// The scene last shown (empty while never shown).
Scene DialogWindowScene(WindowId window);

// Hands an event to the window's handler on its own thread (posted; any
// thread). False when the window is gone.
bool PostDialogEvent(WindowId window, const Event& event);

// Runs the window modally on the calling thread (its owner): shows the
// scene, then dispatches window messages and sends, not thread messages,
// until EndModal; returns EndModal's result. -1 when the window goes away
// meanwhile, or at once when it is not the calling thread's or already runs
// modally.
int RunModal(WindowId window, const Scene& scene);
// Ends the modal loop of the window (any thread); the window is hidden.
void EndModal(WindowId window, int result);
// The number of modal loops and message boxes running in the process.
int ModalDepth();

Size MeasureText(const Font& font, std::u16string_view text);

// ---- the frame of an unframed resizable window
// Hit-test codes.
inline constexpr int32_t kHtCaption = 2;
inline constexpr int32_t kHtLeft = 10;
inline constexpr int32_t kHtRight = 11;
inline constexpr int32_t kHtTop = 12;
inline constexpr int32_t kHtTopLeft = 13;
inline constexpr int32_t kHtTopRight = 14;
inline constexpr int32_t kHtBottom = 15;
inline constexpr int32_t kHtBottomLeft = 16;
inline constexpr int32_t kHtBottomRight = 17;
inline constexpr int32_t kFrameBorder = 5;
// The code of point (x, y) of window rectangle `window` (both in one
// coordinate space): a border is the 5-px band plus the edge line (x at
// most left + 5 is on the left one ...); corners first, then left, right,
// top, bottom; anything else the caption.
int32_t FrameHitTest(Rect window, int32_t x, int32_t y);
Cursor CursorOfHit(int32_t hit);
// The system size command of a border code (0xF001 left ... 0xF008
// bottom-right); 0 for any other code.
uint32_t SizeCommandOfHit(int32_t hit);

// ---- timers: kTimer events of the window, over plat's window timers (on
// plat's tick clock). Called on the window's thread; setting an id again
// restarts it. False when the window is not the calling thread's.
bool SetDialogTimer(WindowId window, uint32_t id, uint32_t periodMs);
void KillDialogTimer(WindowId window, uint32_t id);

// ---- lists: the window's cell texts and hot cursors, asked for by the
// backends on the window's thread for the rows they show.
struct ListSource {
  std::function<std::u16string(int32_t control, int32_t row, int32_t column)> cellText;
  // The cursor over a hot (hovered) cell; empty: the arrow.
  std::function<Cursor(int32_t control, int32_t row, int32_t column)> hotCursor;
};
void SetListSource(WindowId window, ListSource source);
// Empty for no source, no row or no column.
std::u16string ListCellText(WindowId window, int32_t control, int32_t row, int32_t column);
Cursor ListHotCursor(WindowId window, int32_t control, int32_t row, int32_t column);

// ---- the HTML host: an object of named methods the page calls, answered
// on the window's thread, and calls of the page's functions.
inline constexpr int32_t kDispUnknownName = static_cast<int32_t>(0x80020006);
inline constexpr int32_t kDispBadParamCount = static_cast<int32_t>(0x8002000E);
struct HostAnswer {
  int32_t code = 0;  // 0 (S_OK) or an error code
  bool hasValue = false;
  std::u16string value;
};
class HostObject {
 public:
  virtual ~HostObject();  // out of line: the type is the layer's own, emitted once
  // The method id of a name (exact, with case), or -1.
  virtual int32_t IdOfName(std::u16string_view name) = 0;
  virtual HostAnswer Invoke(int32_t id, const std::vector<std::u16string>& args) = 0;
};
void SetHostObject(WindowId window, int32_t control, std::shared_ptr<HostObject> host);
// A call of the page: the method by name, kDispUnknownName when there is
// none (or no host object).
HostAnswer CallHost(WindowId window, int32_t control, std::u16string_view name,
                    const std::vector<std::u16string>& args);
// Page calls through the backend (on the window's thread); false: skipped.
bool CallPageFunction(WindowId window, int32_t control, std::u16string_view function, std::u16string_view argument);
bool CallPageWithHost(WindowId window, int32_t control, std::u16string_view function);

// Centred placement of a window of `size` in the work area, clamped to it.
Rect CenteredOnWorkArea(Size size);

}  // namespace plat::dlg
