// The sync program's question and warning windows: scenes from the logic
// classes, the layer's events back into them, and questions of other
// threads handed to the main thread.
#include "SyncDialogs.h"

#include <algorithm>

#include "CheckedFormat.h"
#include "DialogText.h"
#include "FieldText.h"
#include "PaintOps.h"
#include "UiLanguage.h"
#include "plat/alert.h"
#include "plat/window.h"

using plat::dlg::Color;
using plat::dlg::Control;
using plat::dlg::ControlKind;
using plat::dlg::Event;
using plat::dlg::EventKind;
using plat::dlg::Font;
using plat::dlg::PaintKind;
using plat::dlg::PaintOp;
using plat::dlg::Scene;
using paint_ops::FillOp;
using paint_ops::ImageAt;
using paint_ops::LineOp;
using paint_ops::TextAt;

// An answer object: the thread that asked waits on it until the main thread
// answers, or a stop of the engine answers for the user.
struct CSyncDialogs::Question {
  std::mutex lock;
  std::condition_variable changed;
  // Goes from false to true once and stays there; the answer means something only after that.
  bool done = false;
  int answer = 0;

  // False when it was answered already.
  bool Answer(int value) {
    std::lock_guard<std::mutex> g(lock);
    // The first answer stands. The result lets the main thread see whether its answer counted or a
    // cancel came before it.
    if (done) return false;
    done = true;
    answer = value;
    changed.notify_all();
    return true;
  }
  bool Done() {
    std::lock_guard<std::mutex> g(lock);
    return done;
  }
  int Wait() {
    std::unique_lock<std::mutex> g(lock);
    // The predicate makes an answer given before the wait return at once and lets spurious wakeups
    // go back to waiting.
    changed.wait(g, [&] { return done; });
    return answer;
  }
};

namespace {

constexpr Color kStandardBack = 0xF0F0F0;
constexpr Color kFrameLine = 0x333333;
constexpr plat::dlg::Size kCloseImage{16, 16};  // one state of PNG 215

// Buttons drawn from three pieces per state: normal, hover, pressed,
// disabled, each left, middle, right.
std::vector<int32_t> StandardButtonImages() { return {457, 459, 458, 460, 462, 461, 463, 465, 464, 454, 456, 455}; }
// The same three pieces for all four states: the face stays as it is under the mouse, and only the
// caption colour can change.
std::vector<int32_t> FlatButtonImages() { return {466, 468, 467, 466, 468, 467, 466, 468, 467, 466, 468, 467}; }

// A control of a kind with its place, text, font and text colour.
Control BasicControl(int32_t id, ControlKind kind, Rect rect, std::u16string text, Font font, Color color) {
  Control c;
  c.id = id;
  c.kind = kind;
  c.rect = rect;
  c.text = std::move(text);
  c.font = std::move(font);
  c.textColor = color;
  return c;
}

Control TextControl(int32_t id, Rect rect, std::u16string text, Font font, Color color, Color back,
                    uint32_t flags = 0) {
  Control c = BasicControl(id, ControlKind::kText, rect, std::move(text), std::move(font), color);
  c.backColor = back;
  c.textFlags = flags;
  return c;
}

Control Button(int32_t id, Rect rect, std::u16string caption, Font font, Color color, Color hover,
               std::vector<int32_t> images) {
  Control c = BasicControl(id, ControlKind::kButton, rect, std::move(caption), std::move(font), color);
  c.hoverColor = hover;
  c.pressedColor = hover;
  c.images = std::move(images);
  return c;
}

// Shared by both conflict scenes, so each of their windows gets the same id when it is clicked.
Control CloseButton(Rect rect) {
  Control c;
  c.id = kIdConflictClose;
  c.kind = ControlKind::kImageButton;
  c.rect = rect;
  c.text = u"x";
  c.images = {kPngClose};
  c.imageStates = 4;
  return c;
}

Control CheckBox(int32_t id, Rect rect, std::u16string caption, Font font, Color color, Color back, bool checked) {
  Control c = BasicControl(id, ControlKind::kCheckBox, rect, std::move(caption), std::move(font), color);
  c.backColor = back;
  c.checked = checked;
  c.images = {kPngCheckBox};
  c.imageStates = 4;
  return c;
}

// A white body framed by a 1-pixel line along the client edge.
void FramedBody(Scene& s) {
  // Reads the scene's size, so callers set that first.
  const int32_t w = s.size.w, h = s.size.h;
  s.background = 0xFFFFFF;
  // The fill is added before the lines so that it does not cover them. The last pixel column and
  // row are w - 1 and h - 1.
  s.paint.push_back(FillOp({0, 0, w, h}, 0xFFFFFF));
  s.paint.push_back(LineOp(0, 0, w - 1, 0, kFrameLine));
  s.paint.push_back(LineOp(0, h - 1, w - 1, h - 1, kFrameLine));
  s.paint.push_back(LineOp(0, 0, 0, h - 1, kFrameLine));
  s.paint.push_back(LineOp(w - 1, 0, w - 1, h - 1, kFrameLine));
}

int32_t Width(const Font& font, std::u16string_view text) { return plat::dlg::MeasureText(font, text).w; }

}  // namespace

// Each hook may be left empty: the callbacks test it when they run, and a missing saveNoDeleteAsk
// counts as false.
CSyncDialogs::CSyncDialogs(Hooks hooks, IConflictOwner* conflictOwner, TextLookup lookup)
    : m_hooks(std::move(hooks)),
      m_conflictOwner(conflictOwner),
      m_lookup(std::move(lookup)),
      m_delete([this](int answer) { if (m_hooks.deleteAnswer) m_hooks.deleteAnswer(answer); },
               [this] { return m_hooks.saveNoDeleteAsk ? m_hooks.saveNoDeleteAsk() : false; }) {
  m_conflicts.SetOwner(conflictOwner);
  m_conflicts.SetPoster([this](bool backup) {
    // Asked while the question handles a show message: it looks again once
    // that one is done (a loop, not a re-entry, and no post per record).
    if (!backup && m_askShowing) {
      m_askAgain = true;
      return;
    }
    // The target is looked up at each request. Before Create and after Destroy the handle is 0 and
    // the request is dropped.
    const WindowId target = backup ? m_backupWindow : m_askWindow;
    if (target) plat::dlg::PostDialogEvent(target, Event{EventKind::kCommand, kEventShowConflict, false});
  });
}

CSyncDialogs::~CSyncDialogs() { Destroy(); }

// Before Create no thread counts as the main thread, since the stored id is still 0.
bool CSyncDialogs::OnMainThread() const { return m_mainThread != 0 && plat::win::CurrentThreadId() == m_mainThread; }

bool CSyncDialogs::Create() {
  if (m_callWindow) return true;
  // The thread that calls Create becomes the main thread: queued calls run there, and calls made
  // from it run directly.
  m_mainThread = plat::win::CurrentThreadId();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = false;
  }
  // This window shows nothing; it exists to receive the event that starts RunQueued on the main
  // thread.
  m_callWindow = plat::dlg::CreateDialogWindow([this](const Event& e) {
    if (e.kind == EventKind::kCommand && e.id == kEventRunQueued) RunQueued();
  });
  m_deleteWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnDeleteEvent(e); });
  m_backupWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnBackupEvent(e); });
  m_askWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnAskEvent(e); });
  m_popupWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnPopupEvent(e); });
  m_removeWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnRemoveEvent(e); });
  m_renameWindow = plat::dlg::CreateDialogWindow([this](const Event& e) { OnRenameEvent(e); });
  // Only the call window decides success. The other handles may be 0, and the code that shows
  // those windows tests for it.
  return m_callWindow != 0;
}

void CSyncDialogs::Destroy() {
  std::vector<std::shared_ptr<Question>> waiting;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Set under the same lock that guards the question list: a question is either in the list
    // copied here or is refused by AskRemovedSpecialFolders. No asking thread is left waiting.
    m_closed = true;
    // Copies of the pointers keep each question alive while it is answered, even if its asking
    // thread wakes and lets go of its own.
    waiting = m_questions;
    // Calls still queued are dropped without running. A thread that waits on one of them gets its
    // answer from the loop below.
    m_queued.clear();
  }
  for (auto& q : waiting) q->Answer(kAnswerClosed);
  if (m_removeWindow) plat::dlg::EndModal(m_removeWindow, kAnswerClosed);
  // Goes through the addresses of the members, so each handle is also set to 0. That makes a
  // second Destroy harmless for the windows and lets Create build them again.
  for (WindowId* w : {&m_callWindow, &m_deleteWindow, &m_backupWindow, &m_askWindow, &m_popupWindow,
                      &m_removeWindow, &m_renameWindow}) {
    if (*w) plat::dlg::DestroyDialogWindow(*w);
    *w = 0;
  }
}

// Counts a question until its asking thread has removed it, so one that was just answered may
// still be included.
size_t CSyncDialogs::PendingQuestions() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_questions.size();
}

// Runs the call at once on the main thread, otherwise queues it and posts an event. A queued call
// can run long after this returns, so it must hold copies of what it uses, not references to the
// caller's data. After Destroy the call is dropped silently.
void CSyncDialogs::RunOnMain(std::function<void()> call) {
  if (OnMainThread()) {
    call();
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed || !m_callWindow) return;
    m_queued.push_back(std::move(call));
  }
  plat::dlg::PostDialogEvent(m_callWindow, Event{EventKind::kCommand, kEventRunQueued, false});
}

// One event empties the whole queue, so the events of calls already handled find nothing and
// return.
void CSyncDialogs::RunQueued() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_queued.empty()) return;
      // Taken out of the queue before it runs, and run without the lock. The call may then queue
      // further calls or open a modal window, during which a nested RunQueued goes on with the
      // next one.
      call = std::move(m_queued.front());
      m_queued.pop_front();
    }
    call();
  }
}

// The height depends on IDS_FONT_NAME whichever face key is given: FontOf(12, 16) is 16 high if
// that font is Meiryo and 12 if not.
plat::dlg::Font CSyncDialogs::FontOf(int32_t height, int32_t meiryoHeight, bool bold, const char* faceKey) const {
  Font f;
  f.face = Text(faceKey);
  f.height = IsMeiryo(Text("IDS_FONT_NAME")) ? meiryoHeight : height;
  f.bold = bold;
  return f;
}

bool CSyncDialogs::Meiryo() const { return IsMeiryo(Text("IDS_FONT_NAME")); }

// ---- the delete confirmation --------------------------------------------------------

void CSyncDialogs::ShowDeleteDialog(std::u16string_view text, int32_t code) {
  // The text is copied because the caller's view may be gone by the time a queued call runs.
  RunOnMain([this, text = std::u16string(text), code] {
    // Set anew for each dialog, so an earlier code 17 does not carry over to the next one.
    m_delete.SetLogoutDelete(code == 17);
    if (code == 21)
      m_delete.ShowRestoreNotice(text);
    else
      m_delete.ShowConfirm(text);
    RefreshDelete();
  });
}

void CSyncDialogs::HideDeleteDialog() {
  RunOnMain([this] {
    m_delete.Hide();
    RefreshDelete();
  });
}

// Draws the state of m_delete and changes nothing in it. Parts that do not apply stay in the scene
// with visible set to false.
Scene CSyncDialogs::DeleteScene() const {
  Scene s;
  s.title = Text("IDS_APP_NAME");
  s.size = kDeleteWindowSize;
  s.topmost = true;
  s.activate = false;
  s.foreground = true;
  s.icon = kIconApp;
  s.background = kStandardBack;
  const DeleteLayout l = LayoutDeleteDialog(s.size);
  const Font font = FontOf(12, 16);
  s.controls.push_back(TextControl(-1, l.message, m_delete.Text(), font, 0x000000, 0xFAFAFA));
  Control ok = Button(kIdDeleteOk, l.ok, Text("IDS_SYNC_OK"), font, 0x6E6E6E, 0xCF5F25, StandardButtonImages());
  ok.visible = m_delete.OkVisible();
  s.controls.push_back(ok);
  s.controls.push_back(Button(kIdDeleteCancel, l.cancel, Text(m_delete.SecondCaptionKey()), font, 0x6E6E6E,
                              0xCF5F25, StandardButtonImages()));
  Control box = CheckBox(kIdDeleteNoAsk, l.checkBox, Text("hybrid_popup_nopopup"), font, 0x000000, kStandardBack,
                         m_delete.BoxTicked());
  box.textFlags = plat::dlg::kTextWordBreak;
  box.visible = m_delete.BoxVisible();
  s.controls.push_back(box);
  s.paint.push_back(FillOp(l.bandFill, 0xFAFAFA));
  s.paint.push_back(ImageAt(30, 40, plat::dlg::kSystemWarningIcon));
  return s;
}

// Brings the window in line with the logic's state. Each path that changes m_delete here ends with
// this call; without it the change would not reach the screen.
void CSyncDialogs::RefreshDelete() {
  if (!m_deleteWindow) return;
  if (m_delete.Visible())
    plat::dlg::ShowDialogWindow(m_deleteWindow, DeleteScene());
  else
    plat::dlg::HideDialogWindow(m_deleteWindow);
}

void CSyncDialogs::OnDeleteEvent(const Event& e) {
  // The kind is tested before the id, because a close is recognised by its kind alone.
  if (e.kind == EventKind::kClose) {
    m_delete.OnClose();
  } else if (e.id == kEventHide) {
    m_delete.Hide();
  } else {
    m_delete.OnCommand(e.id, e.checked);
  }
  RefreshDelete();
}

// ---- the conflict dialogs -----------------------------------------------------------

void CSyncDialogs::ShowNextConflict() {
  RunOnMain([this] { m_conflicts.ShowNextConflict(); });
}

Scene CSyncDialogs::AskScene() const {
  // The cast is needed because this method is const and Ask is reached through a non-const object.
  // The reference is const, so the scene only reads the logic.
  const CConflictAskLogic& ask = const_cast<CSyncDialogs*>(this)->m_conflicts.Ask();
  // Two layouts exist: a mode other than the one without a record is drawn as the known one.
  const int32_t mode = ask.Mode() == kConflictModeNoRecord ? kConflictModeNoRecord : kConflictModeKnown;
  const bool meiryo = Meiryo();
  const Font labelBold = FontOf(12, 17, true);
  const Font small = FontOf(11, 16);
  const Font normalH = FontOf(12, 17);
  const std::u16string fileLabel = Text("IDS_SYNC_CONFIRM_FILENAME");
  const std::u16string localLabel = Text("IDS_SYNC_CONFIRM_LOCAL_FILEPATH");
  const std::u16string serverLabel = Text("IDS_SYNC_CONFIRM_HALVO_FILEPATH");
  // The labels are measured in the same fonts they are drawn with further down; change both
  // together, or the layout works with wrong widths.
  const ConflictLayout l =
      LayoutConflictDialog(mode, LayoutLanguageOf(GetUiLanguageCode()), Width(labelBold, fileLabel),
                           Width(small, localLabel), Width(small, serverLabel), kCloseImage);
  Scene s;
  s.title = Text("IDS_SYNC_CONFIRM_MANUALSYNC");
  s.size = l.window;
  s.framed = false;
  s.foreground = true;
  s.icon = kIconApp;
  FramedBody(s);
  const int32_t W = s.size.w;
  // The lower part is placed relative to this offset, so it moves as a block when the layout
  // differs by mode or font.
  const int32_t d = l.paintTop;
  // The texts drawn on the body.
  Font title = FontOf(13, 13, true, "IDS_FONT_NAME2");
  // FontOf picks the height by IDS_FONT_NAME, but the title uses the face of IDS_FONT_NAME2. So it
  // was given 13 for both cases above and is corrected here by its own face.
  if (IsMeiryo(Text("IDS_FONT_NAME2"))) title.height = 19;
  s.paint.push_back(TextAt(20, mode == kConflictModeKnown && meiryo ? 8 : 14, Text("IDS_SYNC_CONFIRM_AUTOSYNC"),
                           title, 0x000000));
  if (mode == kConflictModeNoRecord) {
    // Centred by hand from the measured width: a text 200 wide in a window 500 wide starts at 150.
    for (auto [y, key] : {std::pair{60, "IDS_SYNC_CONFIRM_DESC1"}, std::pair{77, "IDS_SYNC_CONFIRM_DESC2"}}) {
      const std::u16string t = Text(key);
      s.paint.push_back(TextAt((W - Width(normalH, t)) / 2, y, t, normalH, 0x333333));
    }
  } else {
    PaintOp desc = TextAt(60, 50, Text("IDS_SYNC_CONFIRM_DESC3"), normalH, 0x333333);
    // TextAt leaves the extent at 0, but centring and the ellipsis need a box. It runs from 50
    // down to 121, or to 131 with Meiryo, which makes it 71 or 81 high, with 60 free at each side.
    desc.rect = {60, 50, W - 120, (meiryo ? 131 : 121) - 50};
    desc.textFlags = plat::dlg::kTextCenter | plat::dlg::kTextVCenter | plat::dlg::kTextPathEllipsis;
    s.paint.push_back(desc);
  }
  s.paint.push_back(LineOp(30, d + 22, W - 30, d + 22, 0xF1F1F1));
  s.paint.push_back(TextAt(60, d + 42, fileLabel, labelBold, 0x333333));
  s.paint.push_back(TextAt(60, d + 67, localLabel, small, 0x666666));
  const auto& texts = ask.CurrentTexts();
  const std::u16string localLine = texts.localSize + u" " + texts.localDate;
  const std::u16string serverLine = texts.serverSize + u" " + texts.serverDate;
  s.paint.push_back(TextAt((W - Width(normalH, localLine)) / 2, d + 82, localLine, small, 0x8B8C90));
  s.paint.push_back(TextAt(60, d + 103, serverLabel, small, 0x666666));
  s.paint.push_back(TextAt((W - Width(normalH, serverLine)) / 2, d + 118, serverLine, small, 0x8B8C90));
  s.paint.push_back(LineOp(30, d + 151, W - 30, d + 151, 0xF1F1F1));
  // The controls.
  const Font buttonFont = FontOf(12, 17);
  s.controls.push_back(CloseButton(l.close));
  s.controls.push_back(Button(kIdOverwrite, l.overwrite, u"Overwrite with the newer file", buttonFont, 0x6E6E6E,
                              0x255FCF, StandardButtonImages()));
  s.controls.push_back(Button(kIdSkip, l.skip, u"Skip", buttonFont, 0x6E6E6E, 0x255FCF, StandardButtonImages()));
  Control cancel = Button(kIdConflictCancel, l.cancel, u"Cancel", buttonFont, 0x6E6E6E, 0x255FCF,
                          StandardButtonImages());
  // Part of the scene but not shown.
  cancel.visible = false;
  s.controls.push_back(cancel);
  Font nameFont = FontOf(11, 16);
  Font folderFont = FontOf(16, 16, false, "IDS_UI_FONTNAME4");
  // The three tuples sit in one initializer list and must have the same type, hence the explicit
  // Color around the numbers.
  for (auto [id, rect, text, color, font] :
       {std::tuple{kIdFileName, l.fileName, texts.fileName, Color{0x406ECC}, nameFont},
        std::tuple{kIdLocalFolder, l.localFolder, texts.localFolder, Color{0x8B8C90}, folderFont},
        std::tuple{kIdServerFolder, l.serverFolder, texts.serverFolder, Color{0x8B8C90}, folderFont}}) {
    Control c = TextControl(id, rect, text, font, color, 0xFFFFFF, plat::dlg::kTextSingleLine);
    // The control shows a single line, so the tooltip carries the full name or folder when that
    // line is too narrow.
    c.tooltip = text;
    s.controls.push_back(c);
  }
  s.controls.push_back(CheckBox(kIdApplyAll, l.applyAll, Text("IDS_SYNC_APPLY_ALLFILES"), FontOf(12, 17), 0x333333,
                                0xFFFFFF, ask.ApplyAll()));
  return s;
}

Scene CSyncDialogs::BackupScene() const {
  const CConflictBackupLogic& backup = const_cast<CSyncDialogs*>(this)->m_conflicts.Backup();
  Scene s;
  s.title = Text("IDS_APP_NAME");
  s.size = kBackupWindowSize;
  s.framed = false;
  s.icon = kIconApp;
  FramedBody(s);
  const BackupLayout l = LayoutBackupDialog(s.size, kCloseImage);
  const Font bold = FontOf(12, 17, true);
  const Font normal = FontOf(12, 17);
  constexpr Color kText = 0x333333, kBlue = 0x255FCF;
  s.paint.push_back(ImageAt(26, 26, kPngBackupWarning));
  // A bold label, then a blue run and a closing run right after it.
  auto labelled = [&](int32_t y, const char* head, const char* blue, const char* tail) {
    const std::u16string h = Text(head), b = Text(blue), t = Text(tail);
    s.paint.push_back(TextAt(47, y, h, bold, kText));
    // 52 is the start at 47 plus a gap of 5. With a head 60 wide and a blue run 40 wide, the blue
    // run starts at 112 and the tail at 152.
    const int32_t bx = 52 + Width(bold, h);
    s.paint.push_back(TextAt(bx, y, b, bold, kBlue));
    s.paint.push_back(TextAt(bx + Width(bold, b), y, t, bold, kText));
  };
  labelled(26, "IDS_SYNC_CONFIRM_DESC6", "IDS_SYNC_CONFIRM_DESC7", "IDS_SYNC_CONFIRM_DESC8");
  s.paint.push_back(TextAt(47, 43, Text("IDS_SYNC_CONFIRM_DESC9"), bold, kText));
  labelled(60, "IDS_SYNC_CONFIRM_DESC10", "IDS_SYNC_CONFIRM_DESC11", "IDS_SYNC_CONFIRM_DESC12");
  s.paint.push_back(LineOp(26, 92, 523, 92, 0xD9D9D9));
  const auto& texts = backup.CurrentTexts();
  // Keys and values form two columns, at 47 and 156, with rows 17 apart; a further row would also
  // have to move the line at 168.
  for (auto [y, key, value] : {std::tuple{107, "IDS_SYNC_CONFIRM_FILENAME", texts.fileName},
                               std::tuple{124, "IDS_SYNC_CONFIRM_MODIFIER", texts.modifierShort},
                               std::tuple{141, "IDS_SYNC_CONFIRM_MODIFIED_TIME", texts.time}}) {
    s.paint.push_back(TextAt(47, y, Text(key), normal, kText));
    s.paint.push_back(TextAt(156, y, value, normal, kText));
  }
  s.paint.push_back(LineOp(26, 168, 523, 168, 0xD9D9D9));
  // This text may be empty in a language; then no paint step is added for it.
  if (std::u16string desc13 = Text("IDS_SYNC_CONFIRM_DESC13"); !desc13.empty())
    s.paint.push_back(TextAt(47, 183, desc13, normal, kText));
  const std::u16string desc14 =
      FormatChecked("IDS_SYNC_CONFIRM_DESC14", Text("IDS_SYNC_CONFIRM_DESC14"), {texts.backupName}, 1024);
  // The sentence is formatted as a whole, so that each language can put the name where it belongs,
  // and then cut around the name to draw that part bold.
  const NameRuns runs = SplitAroundName(desc14, texts.backupName);
  // Each run starts where the one before it ended, measured in its own font: with 'before' 100
  // wide and the name 80 wide the runs start at 47, 147 and 227. An empty run takes no space.
  int32_t x = 47;
  for (auto [text, font] : {std::pair{runs.before, normal}, std::pair{runs.name, bold}, std::pair{runs.after, normal}}) {
    if (text.empty()) continue;
    s.paint.push_back(TextAt(x, 198, text, font, kText));
    x += Width(font, text);
  }
  s.controls.push_back(CloseButton(l.close));
  s.controls.push_back(Button(kIdBackupOk, l.ok, u"OK", normal, 0x6E6E6E, kBlue, StandardButtonImages()));
  return s;
}

void CSyncDialogs::RefreshAsk() {
  if (!m_askWindow) return;
  if (m_conflicts.Ask().Visible())
    plat::dlg::ShowDialogWindow(m_askWindow, AskScene());
  else
    plat::dlg::HideDialogWindow(m_askWindow);
}

void CSyncDialogs::RefreshBackup() {
  if (!m_backupWindow) return;
  if (m_conflicts.Backup().Visible())
    plat::dlg::ShowDialogWindow(m_backupWindow, BackupScene());
  else
    plat::dlg::HideDialogWindow(m_backupWindow);
}

// A show event looks for the next conflict, the check box stores its tick, and the other ids go to
// the logic as commands. The window is refreshed once at the end, after the loop has settled, so
// records passed over in between do not flicker up.
void CSyncDialogs::OnAskEvent(const Event& e) {
  CConflictAskLogic& ask = m_conflicts.Ask();
  if (e.kind == EventKind::kClose)
    ask.OnClose();
  else if (e.id == kEventShowConflict) {
    m_askShowing = true;
    do {
      // Cleared before the call, not after it: a request that the poster notes during
      // OnShowMessage must still be there for the loop test.
      m_askAgain = false;
      ask.OnShowMessage();
    } while (m_askAgain);
    m_askShowing = false;
  } else if (e.id == kIdApplyAll)
    ask.SetApplyAll(e.checked);
  else
    ask.OnCommand(e.id);
  RefreshAsk();
}

// Needs no loop as the ask dialog does: the poster posts each backup request as an event of its
// own, even one made during OnShowMessage.
void CSyncDialogs::OnBackupEvent(const Event& e) {
  CConflictBackupLogic& backup = m_conflicts.Backup();
  if (e.kind == EventKind::kClose)
    backup.OnClose();
  else if (e.id == kEventShowConflict)
    backup.OnShowMessage();
  else
    backup.OnCommand(e.id);
  RefreshBackup();
}

// ---- the warning popup --------------------------------------------------------------

void CSyncDialogs::ShowWarningPopup(std::u16string_view text) {
  RunOnMain([this, text = std::u16string(text)] {
    // Kept in a member because PopupScene reads it from there. A second warning replaces the text
    // of one still on screen.
    m_popupText = text;
    if (m_popupWindow) plat::dlg::ShowDialogWindow(m_popupWindow, PopupScene());
  });
}

Scene CSyncDialogs::PopupScene() const {
  const Font font = FontOf(14, 18);
  // The window is sized from its text: each line is measured in the font it is drawn with, and the
  // layout works from those sizes.
  std::vector<plat::dlg::Size> lines;
  for (const std::u16string& line : SplitCrLfLines(m_popupText)) lines.push_back(plat::dlg::MeasureText(font, line));
  const PopupLayout l = LayoutPopup(lines);
  Scene s;
  s.title = Text("IDS_APP_NAME");
  s.size = l.window;
  s.background = 0xFAFAFA;
  s.paint.push_back(FillOp(l.body, 0xFAFAFA));
  s.paint.push_back(FillOp(l.footer, 0xE6E6E6));
  // LineOp wants two end points, so the layout's rect is turned into them; both use the same y,
  // which keeps the line horizontal.
  s.paint.push_back(LineOp(l.footerLine.x, l.footerLine.y, l.footerLine.x + l.footerLine.w, l.footerLine.y, 0xDCDCDC));
  s.controls.push_back(TextControl(256, l.textArea, m_popupText, font, 0x000000, 0xFAFAFA));
  s.controls.push_back(
      Button(kAnswerOk, l.ok, Text("IDS_SYNC_OK"), FontOf(12, 16), 0x6E6E6E, 0x255FCF, StandardButtonImages()));
  return s;
}

void CSyncDialogs::OnPopupEvent(const Event& e) {
  // OK ends it with 1, closing with 1068; nobody reads either.
  if (e.kind == EventKind::kClose || e.id == kAnswerOk) plat::dlg::HideDialogWindow(m_popupWindow);
}

// ---- the rename warning -------------------------------------------------------------

void CSyncDialogs::ShowRenameSpecialFolderWarning(std::u16string_view path) {
  RunOnMain([this, path = std::u16string(path)] {
    // An empty key means the path has no display name; the warning is then shown with an empty
    // name.
    const std::string key = RenameDisplayNameKey(path);
    m_renameDisplayName = key.empty() ? std::u16string() : Text(key.c_str());
    // Path and name stay in members, because RestoreFolderLook needs them once the user has closed
    // the window. A second warning overwrites both.
    m_renamePath = path;
    if (m_renameWindow) plat::dlg::ShowDialogWindow(m_renameWindow, RenameScene());
  });
}

Scene CSyncDialogs::RenameScene() const {
  // Used with its default values: this window has a fixed size, and neither texts nor fonts are
  // measured for it.
  const RenameWarningLayout l;
  Scene s;
  s.title = Text("IDS_APP_NAME");
  s.size = l.window;
  s.background = 0xFAFAFA;
  s.foreground = true;
  s.paint.push_back(FillOp({0, 0, l.window.w, l.window.h}, 0xFAFAFA));
  s.controls.push_back(
      TextControl(3, l.title, Text("IDS_SYNC_RENAMESHAREDFOLDER_TITLE"), FontOf(14, 18, true), 0x000000, 0xFAFAFA));
  const std::u16string content = FormatChecked("IDS_SYNC_RENAMESHAREDFOLDER_CONTENT",
                                               Text("IDS_SYNC_RENAMESHAREDFOLDER_CONTENT"), {m_renameDisplayName}, 1025);
  s.controls.push_back(TextControl(4, l.content, content, FontOf(12, 16), 0x000000, 0xFAFAFA));
  s.controls.push_back(
      Button(kAnswerOk, l.ok, Text("IDS_SYNC_OK"), FontOf(12, 16), 0x6E6E6E, 0x255FCF, FlatButtonImages()));
  return s;
}

// Finds the folder's code by comparing the shown name with the texts of the current language. A
// code of 0 means there is nothing to restore, and the hook is not called.
void CSyncDialogs::RestoreFolderLook() {
  const int32_t code = RestoreRootCode(m_renameDisplayName, [this](const char* key) { return Text(key); });
  if (code != 0 && m_hooks.restoreFolderLook) m_hooks.restoreFolderLook(m_renamePath, code);
}

// OK and closing have the same effect: the user can only acknowledge the warning, and the folder's
// look is restored either way.
void CSyncDialogs::OnRenameEvent(const Event& e) {
  if (e.kind != EventKind::kClose && e.id != kAnswerOk) return;
  // Makes the restore run once per showing: a second click or close that arrives after the window
  // was hidden is ignored.
  if (!plat::dlg::IsDialogWindowShown(m_renameWindow)) return;
  plat::dlg::HideDialogWindow(m_renameWindow);
  RestoreFolderLook();
}

// ---- the remove warning (modal) -----------------------------------------------------

Scene CSyncDialogs::RemoveScene(const std::vector<std::u16string>& names) const {
  std::vector<int32_t> widths;
  const Font dialogFont;  // the dialog's own font
  for (const std::u16string& name : names) widths.push_back(Width(dialogFont, name));
  const bool meiryo = Meiryo();
  const RemoveWarningLayout l = LayoutRemoveWarning(widths, meiryo);
  Scene s;
  s.title = Text("IDS_APP_NAME");
  s.size = l.window;
  s.background = 0xFAFAFA;
  s.paint.push_back(FillOp({0, 0, l.window.w, l.window.h}, 0xFAFAFA));
  s.controls.push_back(
      TextControl(3, l.head, Text("IDS_REMOVE_SPECIALFOLDER_CONTENT1"), FontOf(12, 16, true), 0x000000, 0xFAFAFA));
  s.controls.push_back(TextControl(4, l.names, RemovedFolderListText(names), FontOf(14, 16, false, "IDS_UI_FONTNAME4"),
                                   0x000000, 0xFAFAFA));
  s.controls.push_back(TextControl(
      5, l.closing, Text("IDS_REMOVE_SPECIALFOLDER_CONTENT2") + u"\r\n" + Text("IDS_REMOVE_SPECIALFOLDER_CONTENT3"),
      FontOf(12, 16), 0x000000, 0xFAFAFA));
  s.controls.push_back(
      Button(kAnswerOk, l.ok, Text("IDS_SYNC_OK"), FontOf(12, 16), 0x6E6E6E, 0x255FCF, StandardButtonImages()));
  return s;
}

// Only ends the modal loop. The answer comes back from RunModal in RunRemoveWarning, which is
// where it is processed; other commands leave the window open.
void CSyncDialogs::OnRemoveEvent(const Event& e) {
  if (e.kind == EventKind::kClose)
    plat::dlg::EndModal(m_removeWindow, kAnswerClosed);
  else if (e.id == kAnswerOk)
    plat::dlg::EndModal(m_removeWindow, kAnswerOk);
}

// Runs on the main thread and blocks it in a modal loop until there is an answer. The question is
// null when the main thread itself asked; m_onScreen then stays empty, and an engine stop does not
// end that warning.
int CSyncDialogs::RunRemoveWarning(const std::vector<std::u16string>& names,
                                   const std::shared_ptr<Question>& question) {
  if (!m_removeWindow) return kAnswerClosed;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Takes the question's lock while holding m_lock. Keep this order: code that holds a
    // question's lock must not go on to take m_lock.
    if (question && question->Done()) return kAnswerClosed;
    m_onScreen = question;
  }
  // Runs without m_lock, since other threads need it to cancel the question while the window is
  // open.
  const int answer = plat::dlg::RunModal(m_removeWindow, RemoveScene(names));
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_onScreen.reset();
  }
  // Anything other than OK counts as closed, so callers have two answers to deal with.
  return answer == kAnswerOk ? kAnswerOk : kAnswerClosed;
}

// Leads on to the settings only after OK here and a yes in the confirmation. The setting is read
// before the window is shown, so the order of the last two hooks matters. Without the confirmation
// hook nothing follows.
void CSyncDialogs::AfterRemoveWarning(int answer) {
  if (answer != kAnswerOk || !m_hooks.confirmSyncSettings) return;
  if (m_hooks.confirmSyncSettings() != plat::ui::kIdYes) return;
  if (m_hooks.readSyncSettingOnce) m_hooks.readSyncSettingOnce();
  if (m_hooks.showSyncSettings) m_hooks.showSyncSettings();
}

// Blocks the calling thread until the main thread has an answer or the question is cancelled,
// which gives kAnswerClosed.
int CSyncDialogs::AskRemovedSpecialFolders(const std::vector<std::u16string>& names) {
  // The main thread must not wait for itself: the queued call could not run and the wait would not
  // end.
  if (OnMainThread()) {
    const int answer = RunRemoveWarning(names, nullptr);
    AfterRemoveWarning(answer);
    return answer;
  }
  auto question = std::make_shared<Question>();
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Tested and entered under one lock, so BeginEngineStop and Destroy either find the question
    // in the list or have already made this test fail.
    if (m_closed || m_stopping > 0 || !m_callWindow) return kAnswerClosed;
    m_questions.push_back(question);
  }
  // Question and names are captured by value, as the asking thread can be released by a cancel and
  // return while this call is still queued. If Destroy drops the call, it has also answered the
  // question.
  RunOnMain([this, question, names] {
    if (question->Done()) return;  // cancelled before it came up
    const int answer = RunRemoveWarning(names, question);
    // A question cancelled while on screen keeps its cancelled answer, and
    // nothing follows it.
    if (question->Answer(answer)) AfterRemoveWarning(answer);
  });
  // Returns as soon as the answer is set. The follow-up in AfterRemoveWarning may still be running
  // on the main thread then.
  const int answer = question->Wait();
  std::lock_guard<std::mutex> g(m_lock);
  // Removed only now: as long as the thread waits, a stop has to be able to find the question.
  std::erase(m_questions, question);
  return answer;
}

// Cancels the open questions, so that a thread waiting for the user cannot hold up the stop, and
// refuses new ones until EndEngineStop. Each call needs its matching EndEngineStop.
void CSyncDialogs::BeginEngineStop() {
  std::vector<std::shared_ptr<Question>> waiting;
  bool onScreen = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A counter and not a flag, so overlapping stops keep questions refused until the last one has
    // ended.
    ++m_stopping;
    waiting = m_questions;
    onScreen = m_onScreen != nullptr;
  }
  // Answered before the window is closed: when RunModal then returns, the main thread's own answer
  // comes second, Answer gives false, and no settings window follows.
  for (auto& q : waiting) q->Answer(kAnswerClosed);
  if (onScreen) plat::dlg::EndModal(m_removeWindow, kAnswerClosed);
}

void CSyncDialogs::EndEngineStop() {
  std::lock_guard<std::mutex> g(m_lock);
  // A surplus call leaves the counter at 0, so it cannot cancel out a later BeginEngineStop.
  if (m_stopping > 0) --m_stopping;
}

// ---- the not-NTFS box ---------------------------------------------------------------

void CSyncDialogs::ShowNotNtfs() {
  // The caller gets no answer and, from another thread, does not wait for one; what follows from
  // OK happens here on the main thread.
  RunOnMain([this] {
    if (!m_hooks.messageBox) return;
    const int answer = m_hooks.messageBox(Text("IDS_NOT_NTFS"), Text("IDS_APP_NAME"), 0x30 | plat::ui::kMbOkCancel);
    if (answer == plat::ui::kIdOk && m_hooks.showSyncSettings) m_hooks.showSyncSettings();
  });
}
