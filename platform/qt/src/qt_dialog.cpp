// The dialog layer's Qt backend and the pump of plat's queue in Qt's loop.
#include "plat/qt_dialog.h"

#include <unistd.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QResizeEvent>
#include <QTableView>
#include <QEventLoop>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "plat/alert.h"
#include "plat/path.h"
#include "plat/qt_dialog_testing.h"

namespace plat::qt {

using namespace plat::dlg;

namespace {

// Copies the text, so the result does not depend on the source string's lifetime.
QString ToQ(const std::u16string& s) { return QString::fromStdU16String(s); }
// Red sits in bits 16 to 23, green in 8 to 15, blue in 0 to 7; higher bits are ignored. 0x255FCF
// gives red 0x25, green 0x5F, blue 0xCF.
QColor ToColor(Color c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// Both MeasureText and the painting code build their fonts here, so a measured text and a drawn
// one have the same size. Keep it the one place where a Font is turned into a QFont.
QFont ToFont(const Font& f) {
  QFont font;
  if (!f.face.empty()) font.setFamily(ToQ(f.face));
  // The height is in pixels, not points. Qt refuses a pixel size of zero or less, so such heights
  // become 1.
  font.setPixelSize(std::max(1, f.height));
  font.setBold(f.bold);
  font.setUnderline(f.underline);
  return font;
}

// A missing flag means left, top and unwrapped. kTextSingleLine wins over kTextWordBreak: with
// both set the text is not wrapped.
int ToAlign(uint32_t flags) {
  int a = (flags & kTextCenter) ? Qt::AlignHCenter : Qt::AlignLeft;
  a |= (flags & kTextVCenter) ? Qt::AlignVCenter : Qt::AlignTop;
  if ((flags & kTextWordBreak) && !(flags & kTextSingleLine)) a |= Qt::TextWordWrap;
  return a;
}

// ---- the pump -----------------------------------------------------------------------

struct ModalWait {
  // Both pointers are borrowed from the stack frame of RunModalLoop, which takes the entry out
  // again before that frame ends.
  const std::function<bool()>* done;
  QEventLoop* loop;
};

// State shared by the pump passes, the modal loops and RunQueueLoop. InstallQueuePump makes it
// once and nothing here deletes it, so the callbacks can go through g_pump.
struct Pump {
  QSocketNotifier* notifier = nullptr;
  QTimer* timer = nullptr;
  MessageFilter filter;
  // The running modal loops, innermost last.
  std::vector<ModalWait> modals;
  // Set when a pass takes WM_QUIT, so that RunQueueLoop can return the message's own exit code.
  bool quitSeen = false;
  int quitCode = 0;
};

// Null until InstallQueuePump has run. RunModalLoop and RunQueueLoop install the pump before they
// touch it.
Pump* g_pump = nullptr;  // the GUI thread's

// Each wait whose condition holds has its loop told to quit, outer ones included; an outer loop
// still returns only after the inner ones have unwound. Apart from the first test in RunModalLoop
// the conditions are looked at only here, so a change that causes no pump pass goes unnoticed
// until the next one.
void CheckModals() {
  for (const ModalWait& m : g_pump->modals)
    if ((*m.done)()) m.loop->quit();
}

// One pass takes the waiting messages, tests the modal conditions and sets the wake for the next
// window timer. It can be entered again from within itself, when a dispatched message opens a
// modal loop, so nothing may be assumed unchanged after DispatchMessage.
void PumpPass() {
  Pump& p = *g_pump;
  // Must come before the first PeekMessage: a message that arrives during the pass then raises the
  // descriptor again. Cleared afterwards, that signal would be lost and the message would sit
  // until something else woke the loop.
  plat::win::ClearQueueReady();
  // A bounded batch per pass keeps Qt's own events flowing; what is left
  // gets another pass at once.
  constexpr int kBatch = 4096;
  int taken = 0;
  plat::win::Message m;
  for (; taken < kBatch; ++taken) {
    // Asked again for each message, since the dispatch of the one before may have opened or ended
    // a modal dialog.
    const bool modal = ModalDepth() > 0;
    if (!plat::win::PeekMessage(&m, modal ? plat::win::kWindowMessagesOnly : 0)) break;
    if (m.hwnd == 0 && m.message == plat::win::kWmQuit) {
      p.quitSeen = true;
      p.quitCode = static_cast<int>(m.wparam);
      // Ends the application's loop; the code is also kept in the pump. The break leaves later
      // messages in the queue.
      QCoreApplication::exit(p.quitCode);
      break;
    }
    // A message the filter keeps still counts towards the batch, because continue runs the loop's
    // increment.
    if (p.filter && p.filter(m)) continue;
    plat::win::DispatchMessage(m);
  }
  CheckModals();
  // A full batch may have left messages behind, and the descriptor was cleared at the start, so
  // nothing would signal them. With 5000 waiting, this pass takes 4096 and the posted one the
  // other 904. The timer is left for that later pass to set.
  if (taken == kBatch) {
    QTimer::singleShot(0, [] { if (g_pump) PumpPass(); });
    return;
  }
  // Window timers that fall due do not raise the descriptor, so a Qt timer has to wake the loop
  // for them. No timer gives -1 and starts nothing. The cap of 1 << 30 ms, about 12 days, keeps
  // the value within an int; waking early merely leads to a pass that sets the timer again.
  const int64_t due = plat::win::MsUntilNextTimer();
  if (due >= 0) p.timer->start(static_cast<int>(std::min<int64_t>(due, 1 << 30)));
}

// A notifier of the queue's descriptor for the length of a nested loop: the
// outer one may be the one dispatching right now, and an event source that
// is being dispatched need not fire again inside it.
class NestedWake {
 public:
  // Build it on the GUI thread, since the descriptor belongs to the calling thread's queue. The
  // notifier ends with the object, so it has to live on the stack beside the nested loop it
  // serves.
  NestedWake() : m_notifier(plat::win::QueueReadyDescriptor(), QSocketNotifier::Read) {
    QObject::connect(&m_notifier, &QSocketNotifier::activated, [] { PumpPass(); });
  }

 private:
  QSocketNotifier m_notifier;
};

// ---- the widgets --------------------------------------------------------------------

Qt::CursorShape ToCursor(Cursor c) {
  switch (c) {
    case Cursor::kHand: return Qt::PointingHandCursor;
    case Cursor::kWait: return Qt::WaitCursor;
    case Cursor::kSizeWE: return Qt::SizeHorCursor;
    case Cursor::kSizeNS: return Qt::SizeVerCursor;
    case Cursor::kSizeNWSE: return Qt::SizeFDiagCursor;
    case Cursor::kSizeNESW: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

// Gives the edges that startSystemResize moves. A hit that is no border gives no edges, so
// mousePressEvent handles the caption itself before it calls this.
Qt::Edges EdgesOfHit(int32_t hit) {
  switch (hit) {
    case kHtLeft: return Qt::LeftEdge;
    case kHtRight: return Qt::RightEdge;
    case kHtTop: return Qt::TopEdge;
    case kHtBottom: return Qt::BottomEdge;
    case kHtTopLeft: return Qt::TopEdge | Qt::LeftEdge;
    case kHtTopRight: return Qt::TopEdge | Qt::RightEdge;
    case kHtBottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case kHtBottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

// An owner-data list: the model holds the row count and the columns only
// and asks the window's list source for each cell the view paints.
class ListModel final : public QAbstractTableModel {
 public:
  ListModel(WindowId window, int32_t control) : m_window(window), m_control(control) {}
  // A valid parent is a cell, and cells have no children; without the zero the table would look
  // like a tree to Qt.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_count; }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
  }
  // Cell texts are not cached: each request goes to the list source. That is why Update reports
  // existing rows as changed even when neither the count nor the columns differ.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.column() >= static_cast<int>(m_columns.size())) return {};
    const ListColumn& c = m_columns[static_cast<size_t>(index.column())];
    switch (role) {
      case Qt::DisplayRole:
        return ToQ(ListCellText(m_window, m_control, index.row(), index.column()));
      case Qt::FontRole: {
        QFont f = ToFont(c.font);
        f.setUnderline(c.font.underline);
        return f;
      }
      case Qt::ForegroundRole:
        return QBrush(ToColor(c.color));
      // An empty answer lets the view use its own default for the role.
      default:
        return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section >= static_cast<int>(m_columns.size())) return {};
    return ToQ(m_columns[static_cast<size_t>(section)].title);
  }
  // New columns start the view over; a new count adds or takes rows.
  void Update(const Control& c) {
    // Only the titles decide whether the columns are new. Equal titles also mean an equal number
    // of columns, so in the other branches m_columns can be replaced without telling the view
    // about added or removed columns.
    std::vector<std::u16string> titles, old;
    for (const ListColumn& col : c.columns) titles.push_back(col.title);
    for (const ListColumn& col : m_columns) old.push_back(col.title);
    const int count = std::max(0, c.itemCount);
    if (titles != old) {
      // Count and columns change together between begin and end, so the view never combines the
      // new count with the old columns. A reset drops the selection.
      beginResetModel();
      m_count = count;
      m_columns = c.columns;
      endResetModel();
    } else if (count != m_count) {
      // Rows added or taken at the end: the view keeps its state, and the
      // cost follows the change, not the number of rows.
      m_columns = c.columns;
      // Qt wants the first and last row affected, both inclusive. Going from 100 to 103 rows
      // inserts 100 to 102; going back removes the same range.
      if (count > m_count) {
        beginInsertRows(QModelIndex(), m_count, count - 1);
        // The count has to change between the begin and end calls, as the view reads rowCount on
        // both sides and expects the old value before and the new one after.
        m_count = count;
        endInsertRows();
      } else {
        beginRemoveRows(QModelIndex(), count, m_count - 1);
        m_count = count;
        endRemoveRows();
      }
      // Rows that stay may have new texts as well, and the model cannot tell which. With no rows
      // or no columns there is no valid last cell to name, so nothing is reported.
      if (m_count > 0 && !m_columns.empty())
        emit dataChanged(index(0, 0), index(m_count - 1, static_cast<int>(m_columns.size()) - 1));
    } else {
      m_columns = c.columns;
      if (m_count > 0 && !m_columns.empty())
        emit dataChanged(index(0, 0), index(m_count - 1, static_cast<int>(m_columns.size()) - 1));
      // The lower bound of 0 keeps the last section from becoming -1 when there are no columns.
      emit headerDataChanged(Qt::Horizontal, 0, std::max(0, static_cast<int>(m_columns.size()) - 1));
    }
  }

 private:
  WindowId m_window;
  int32_t m_control;
  int m_count = 0;
  std::vector<ListColumn> m_columns;
};

class ListView final : public QTableView {
 public:
  ListView(QWidget* parent, WindowId window, int32_t control)
      : QTableView(parent), m_model(window, control), m_window(window), m_control(control) {
    // The view does not take ownership of the model; it is a member, so it lives exactly as long
    // as the view.
    setModel(&m_model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    // Without tracking, the entered signals that set the cursor below would come only while a
    // button is held.
    setMouseTracking(true);
    setContextMenuPolicy(Qt::NoContextMenu);  // a right click does nothing
    verticalHeader()->hide();
    // Fixed heights spare the view from measuring rows, which would ask the list source for their
    // texts.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(18);
    horizontalHeader()->setHighlightSections(false);
    // Needed for sectionClicked. Qt's own sorting stays off: a click is only reported, and the
    // order of the rows is up to the list source.
    horizontalHeader()->setSectionsClickable(true);
    // The user may drag columns about. Qt reports the logical section, so kHeaderClick still
    // carries the column's index in the scene, not its place on screen.
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QObject::connect(horizontalHeader(), &QHeaderView::sectionClicked, [this](int section) {
      Event e(EventKind::kHeaderClick, m_control);
      e.column = section;
      PostDialogEvent(m_window, e);
    });
    QObject::connect(this, &QAbstractItemView::clicked, [this](const QModelIndex& i) { Post(EventKind::kListClick, i); });
    QObject::connect(this, &QAbstractItemView::doubleClicked,
                     [this](const QModelIndex& i) { Post(EventKind::kListDoubleClick, i); });
    // The cursor is set on the viewport, the child that lies under the mouse in the cell area.
    QObject::connect(this, &QAbstractItemView::entered, [this](const QModelIndex& i) {
      viewport()->setCursor(ToCursor(ListHotCursor(m_window, m_control, i.row(), i.column())));
    });
    QObject::connect(this, &QAbstractItemView::viewportEntered, [this] { viewport()->setCursor(Qt::ArrowCursor); });
  }
  void Update(const Control& c) {
    setGeometry(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
    m_model.Update(c);
    QHeaderView* header = horizontalHeader();
    int arrow = -1;
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const int width = c.columns[i].width;
      // A width is applied only when the scene's value changed, so one the user dragged survives
      // an update. With 120 in the scene and the column dragged to 200, another 120 leaves it at
      // 200, while 150 sets it to 150.
      if (i >= m_widths.size() || m_widths[i] != width) setColumnWidth(static_cast<int>(i), width);
      // The header shows one arrow; if several columns ask for it, the last wins.
      if (c.columns[i].sortArrow != 0) arrow = static_cast<int>(i);
    }
    m_widths.clear();
    for (const ListColumn& col : c.columns) m_widths.push_back(col.width);
    header->setSortIndicatorShown(arrow >= 0);
    if (arrow >= 0)
      header->setSortIndicator(arrow, c.columns[static_cast<size_t>(arrow)].sortArrow > 0 ? Qt::AscendingOrder
                                                                                         : Qt::DescendingOrder);
    setVisible(c.visible);
  }

 private:
  // An invalid index is reported as row and column -1.
  void Post(EventKind kind, const QModelIndex& i) {
    Event e(kind, m_control);
    e.row = i.isValid() ? i.row() : -1;
    e.column = i.isValid() ? i.column() : -1;
    PostDialogEvent(m_window, e);
  }

  ListModel m_model;
  WindowId m_window;
  int32_t m_control;
  // The widths the scene last asked for, not those on screen.
  std::vector<int> m_widths;
};

}  // namespace

// The HTML views' engine, when one is installed (another library).
namespace {
// The holder is allocated and never freed, so an engine still installed at exit is not destroyed
// by static cleanup after Qt has gone.
std::unique_ptr<HtmlViewEngine>& Engine() {
  static auto* engine = new std::unique_ptr<HtmlViewEngine>;
  return *engine;
}
}  // namespace

// The engine installed before is destroyed here. An HTML control shown while there was no engine
// gets its view at the next SetScene after one is installed.
void SetHtmlViewEngine(std::unique_ptr<HtmlViewEngine> engine) { Engine() = std::move(engine); }

namespace {

class SceneWidget;
// Owns the widgets by hand: they have no Qt parent, so an entry and its widget must go together,
// as in Destroy and the backend's destructor. There is no lock; use it on the GUI thread.
std::map<WindowId, SceneWidget*>& Widgets() {
  static auto* widgets = new std::map<WindowId, SceneWidget*>;
  return *widgets;
}

class ImageCache {
 public:
  explicit ImageCache(std::string folder) : m_folder(std::move(folder)) {}
  // Loads <folder>/<id>.png on first use, so id 7 reads 7.png. A picture that cannot be read is
  // remembered as a null image and the disk is not tried again. Entries are never removed and map
  // nodes do not move, so a returned pointer holds for the life of the cache.
  const QImage* Get(int32_t id) {
    if (m_folder.empty() || id <= 0) return nullptr;
    auto it = m_images.find(id);
    if (it == m_images.end())
      it = m_images.emplace(id, QImage(QString::fromStdString(m_folder + "/" + std::to_string(id) + ".png"))).first;
    return it->second.isNull() ? nullptr : &it->second;
  }

 private:
  std::string m_folder;
  std::map<int32_t, QImage> m_images;
};

class SceneWidget final : public QWidget {
 public:
  SceneWidget(WindowId id, ImageCache* images) : m_id(id), m_images(images) {
    // Hover looks and tooltips need mouse moves without a button held.
    setMouseTracking(true);
    // The Widgets map holds the pointer, so Qt must not delete the widget on a close.
    setAttribute(Qt::WA_DeleteOnClose, false);
  }

  // Replaces everything the window shows with a copy of the scene. Input never changes that copy;
  // it is posted as events, and the window looks different only once the program sends its next
  // scene.
  void SetScene(const Scene& scene) {
    Qt::WindowFlags flags = Qt::Window;
    if (!scene.framed) flags |= Qt::FramelessWindowHint;
    if (scene.topmost) flags |= Qt::WindowStaysOnTopHint;
    // Setting window flags hides a visible widget, so it is done only when they differ. Show()
    // calls show() afterwards, which brings it back.
    if (flags != windowFlags()) setWindowFlags(flags);
    setAttribute(Qt::WA_ShowWithoutActivating, !scene.activate);
    m_scene = scene;
    setWindowTitle(ToQ(scene.title));
    // A resize of a visible widget delivers resizeEvent before it returns. The flag keeps such a
    // change from going back to the program as one made by the user.
    m_applying = true;
    if (scene.resizable) {
      // The limits come before the resize: an earlier scene may have left a fixed size, which
      // would hold the window at its old measure. The minimum leaves two pixels between the
      // borders.
      setMinimumSize(2 * kFrameBorder + 2, 2 * kFrameBorder + 2);
      setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      if (size() != QSize(scene.size.w, scene.size.h)) resize(scene.size.w, scene.size.h);
    } else {
      setFixedSize(scene.size.w, scene.size.h);
    }
    m_applying = false;
    UpdateChildren();
    update();
  }
  QWidget* HtmlView(int32_t control) const {
    auto it = m_html.find(control);
    return it == m_html.end() ? nullptr : it->second;
  }
  QTableView* List(int32_t control) const {
    auto it = m_lists.find(control);
    return it == m_lists.end() ? nullptr : it->second;
  }
  const Scene& scene() const { return m_scene; }

 protected:
  // Draws the background, then the paint steps, then the controls, each over what came before. Hit
  // searches from the end for that reason, so the control drawn on top gets the click.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ToColor(m_scene.background));
    for (const PaintOp& op : m_scene.paint) PaintStep(p, op);
    for (size_t i = 0; i < m_scene.controls.size(); ++i)
      if (m_scene.controls[i].visible) PaintControl(p, m_scene.controls[i], static_cast<int>(i));
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    m_pressed = Hit(e->pos());
    // A window without a system frame is moved or resized by pressing where no clickable control
    // lies, texts included. The window system takes the drag over from here.
    if (m_pressed < 0 && !m_scene.framed && windowHandle()) {
      const int32_t hit = FrameHitOf(e->pos());
      if (hit != kHtCaption)
        windowHandle()->startSystemResize(EdgesOfHit(hit));
      else
        windowHandle()->startSystemMove();
    }
    update();
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (m_applying || !m_scene.resizable) return;
    const Size now{e->size().width(), e->size().height()};
    // A resize event that Qt delivers late, such as at the first show, arrives with m_applying
    // already off; its size equals the scene's and it is dropped here. m_scene.size is not
    // updated, as the program answers with a new scene.
    if (now == m_scene.size) return;
    Event resized(EventKind::kResized);
    resized.size = now;
    PostDialogEvent(m_id, resized);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    const int hit = Hit(e->pos());
    const int pressed = m_pressed;
    m_pressed = -1;
    update();
    // A click counts only when press and release hit the same control; releasing elsewhere cancels
    // it.
    if (hit < 0 || hit != pressed) return;
    const Control& c = m_scene.controls[static_cast<size_t>(hit)];
    // A check box reports the state it would change to: unchecked sends true. Its own mark stays
    // as it is until a new scene arrives. Other controls send false.
    PostDialogEvent(m_id, Event{EventKind::kCommand, c.id, c.kind == ControlKind::kCheckBox ? !c.checked : false});
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (m_scene.resizable && !m_scene.framed) setCursor(ToCursor(CursorOfHit(FrameHitOf(e->pos()))));
    int hover = -1;
    for (size_t i = 0; i < m_scene.controls.size(); ++i) {
      const Control& c = m_scene.controls[i];
      // Unlike Hit this counts texts too, so they can have tooltips. No early exit: the last match
      // is the one drawn on top.
      if (c.visible && c.rect.Contains(e->pos().x(), e->pos().y())) hover = static_cast<int>(i);
    }
    // Only a change of control touches the tooltip and repaints, not every move.
    if (hover != m_hover) {
      m_hover = hover;
      const Control* c = hover >= 0 ? &m_scene.controls[static_cast<size_t>(hover)] : nullptr;
      if (c && !c->tooltip.empty())
        QToolTip::showText(e->globalPos(), ToQ(c->tooltip), this);
      else
        QToolTip::hideText();
      update();
    }
  }
  void leaveEvent(QEvent*) override {
    m_hover = -1;
    update();
  }
  void closeEvent(QCloseEvent* e) override {
    // The program decides: it hides the window itself.
    e->ignore();
    PostDialogEvent(m_id, Event{EventKind::kClose, 0, false});
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) PostDialogEvent(m_id, Event{EventKind::kClose, 0, false});
  }

 private:
  // A window that cannot be resized is caption all over, so a press on its empty area moves it.
  int32_t FrameHitOf(QPoint pt) const {
    if (!m_scene.resizable) return kHtCaption;
    return FrameHitTest(Rect{0, 0, width(), height()}, pt.x(), pt.y());
  }

  // The child widgets of the scene's lists and HTML views.
  void UpdateChildren() {
    // Child widgets are matched to controls by id and reused from scene to scene, which keeps a
    // list's scroll position and selection. Ids absent from the new scene lose their widget at the
    // end.
    std::set<int32_t> lists, views;
    for (const Control& c : m_scene.controls) {
      if (c.kind == ControlKind::kList) {
        ListView*& view = m_lists[c.id];
        if (!view) view = new ListView(this, m_id, c.id);
        view->Update(c);
        lists.insert(c.id);
      } else if (c.kind == ControlKind::kHtml) {
        views.insert(c.id);
        QWidget*& view = m_html[c.id];
        if (!view && Engine()) view = Engine()->Make(this, m_id, c.id);
        // The null entry stays in the map, so HtmlView answers null and CallPage false, and the
        // next scene tries again.
        if (!view) continue;
        view->setGeometry(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
        view->setVisible(c.visible);
        // A page is loaded only when its path changed; otherwise each new scene would restart it.
        // A new view begins with an empty entry, so an empty path loads nothing.
        if (m_pages[c.id] != c.text) {
          m_pages[c.id] = c.text;
          std::filesystem::path host;
          // A page that maps nowhere loads nothing: the view stays blank.
          Engine()->Load(view, plat::ToHostPath(c.text, host) ? host.string() : std::string());
        }
      }
    }
    for (auto it = m_lists.begin(); it != m_lists.end();) {
      if (lists.count(it->first)) {
        ++it;
        continue;
      }
      delete it->second;
      // erase returns the next entry; the old iterator is no longer valid.
      it = m_lists.erase(it);
    }
    for (auto it = m_html.begin(); it != m_html.end();) {
      if (views.count(it->first)) {
        ++it;
        continue;
      }
      delete it->second;
      // Forgotten together with the view, so a control of the same id that comes back loads its
      // page anew.
      m_pages.erase(it->first);
      it = m_html.erase(it);
    }
  }

  // The clickable control under the point (buttons and check boxes).
  int Hit(QPoint pt) const {
    // The decrement inside the test lets the unsigned index reach 0 and stop there without
    // wrapping.
    for (size_t i = m_scene.controls.size(); i-- > 0;) {
      const Control& c = m_scene.controls[i];
      if (!c.visible || c.kind == ControlKind::kText || c.kind == ControlKind::kList || c.kind == ControlKind::kHtml)
        continue;
      if (c.rect.Contains(pt.x(), pt.y())) return static_cast<int>(i);
    }
    return -1;
  }

  void PaintStep(QPainter& p, const PaintOp& op) {
    switch (op.kind) {
      case PaintKind::kFill:
        p.fillRect(op.rect.x, op.rect.y, op.rect.w, op.rect.h, ToColor(op.color));
        break;
      case PaintKind::kLine:
        p.setPen(ToColor(op.color));
        // Width and height are the offset to the end point, not a box: x 10 with w 100 and h 0
        // ends at x 110 on the same row.
        p.drawLine(op.rect.x, op.rect.y, op.rect.x + op.rect.w, op.rect.y + op.rect.h);
        break;
      case PaintKind::kText: {
        p.setPen(ToColor(op.color));
        p.setFont(ToFont(op.font));
        if (op.rect.w > 0) {
          const QRect r(op.rect.x, op.rect.y, op.rect.w, op.rect.h);
          QString text = ToQ(op.text);
          if (op.textFlags & kTextPathEllipsis) text = p.fontMetrics().elidedText(text, Qt::ElideMiddle, r.width());
          // Text in a box wraps whatever its flags say; ToAlign decides only the alignment here.
          p.drawText(r, ToAlign(op.textFlags) | Qt::TextWordWrap, text);
        } else {
          // Without a width the text runs free from its top left corner. drawText wants the
          // baseline, so the font's ascent is added to y.
          p.drawText(op.rect.x, op.rect.y + p.fontMetrics().ascent(), ToQ(op.text));
        }
        break;
      }
      case PaintKind::kImage:
        if (op.image == kSystemWarningIcon) {
          const QIcon icon = style()->standardIcon(QStyle::SP_MessageBoxWarning);
          p.drawPixmap(op.rect.x, op.rect.y, icon.pixmap(32, 32));
          // Drawn by hand when the style has no such icon.
          if (icon.isNull()) DrawWarningSign(p, QRect(op.rect.x, op.rect.y, 32, 32));
        } else if (const QImage* img = m_images->Get(op.image)) {
          p.drawImage(op.rect.x, op.rect.y, *img);
        } else {
          DrawWarningSign(p, QRect(op.rect.x, op.rect.y, 16, 16));
        }
        break;
    }
  }

  static void DrawWarningSign(QPainter& p, QRect r) {
    QPolygon tri;
    tri << QPoint(r.center().x(), r.top()) << r.bottomRight() << r.bottomLeft();
    p.setPen(QColor(0x99, 0x66, 0x00));
    p.setBrush(QColor(0xF5, 0xC2, 0x11));
    p.drawPolygon(tri);
    // The painter is shared with the steps that follow, whose outlines would otherwise be filled
    // yellow.
    p.setBrush(Qt::NoBrush);
  }

  void PaintControl(QPainter& p, const Control& c, int index) {
    if (c.kind == ControlKind::kList || c.kind == ControlKind::kHtml) return;  // child widgets
    const QRect r(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
    // Both may hold at once; the pressed look is tested first below and wins.
    const bool hover = index == m_hover, pressed = index == m_pressed;
    p.setFont(ToFont(c.font));
    switch (c.kind) {
      case ControlKind::kText: {
        p.fillRect(r, ToColor(c.backColor));
        p.setPen(ToColor(c.textColor));
        QString text = ToQ(c.text);
        // Text counts as one line when it is flagged so or when wrapping was not asked for.
        const bool single = (c.textFlags & kTextSingleLine) != 0 || !(c.textFlags & kTextWordBreak);
        // Only a single line is shortened, in the middle for paths so that the file name stays
        // readable, otherwise at the end. Text with its own line breaks is left whole.
        if (single && !text.contains('\n'))
          text = p.fontMetrics().elidedText(text, (c.textFlags & kTextPathEllipsis) ? Qt::ElideMiddle : Qt::ElideRight,
                                            r.width());
        p.drawText(r, ToAlign(c.textFlags) | (single ? 0 : Qt::TextWordWrap), text);
        break;
      }
      case ControlKind::kButton: {
        const int state = pressed ? 2 : hover ? 1 : 0;
        // The pictures lie in groups of three per state: left, middle, right. Hover is state 1 and
        // uses entries 3, 4 and 5; entries 9 to 11 are not drawn here. With another number of
        // pictures, or one that cannot be loaded, the plain look is used.
        const QImage* left = c.images.size() == 12 ? m_images->Get(c.images[state * 3]) : nullptr;
        const QImage* mid = c.images.size() == 12 ? m_images->Get(c.images[state * 3 + 1]) : nullptr;
        const QImage* right = c.images.size() == 12 ? m_images->Get(c.images[state * 3 + 2]) : nullptr;
        if (left && mid && right) {
          p.drawImage(QRect(r.left(), r.top(), left->width(), r.height()), *left);
          // The end pieces keep their width and the middle one is stretched over the rest: a
          // button 100 wide with ends of 6 leaves 88.
          p.drawImage(QRect(r.left() + left->width(), r.top(), r.width() - left->width() - right->width(), r.height()),
                      *mid);
          // QRect::right() is the last pixel inside, hence the + 1. With left 10 and width 100 it
          // is 109, so a piece 6 wide starts at 104.
          p.drawImage(QRect(r.right() + 1 - right->width(), r.top(), right->width(), r.height()), *right);
        } else {
          p.fillRect(r, pressed ? QColor(0xE4, 0xE4, 0xE4) : hover ? QColor(0xF4, 0xF4, 0xF4) : QColor(Qt::white));
          p.setPen(QColor(0xC8, 0xC8, 0xC8));
          // drawRect puts its outline one pixel past the width and height, so the rectangle is
          // made smaller to stay inside the control.
          p.drawRect(r.adjusted(0, 0, -1, -1));
        }
        p.setPen(ToColor(pressed ? c.pressedColor : hover ? c.hoverColor : c.textColor));
        p.drawText(r, Qt::AlignCenter, ToQ(c.text));
        break;
      }
      case ControlKind::kImageButton: {
        const QImage* strip = c.images.empty() ? nullptr : m_images->Get(c.images[0]);
        if (strip && c.imageStates > 0) {
          // The states lie side by side at equal widths: a strip of 96 with 4 states gives 24
          // each, so hover starts at 24 and pressed at 48.
          const int w = strip->width() / c.imageStates;
          const int state = pressed ? 2 : hover ? 1 : 0;
          p.drawImage(r.topLeft(), *strip, QRect(state * w, 0, w, strip->height()));
        } else {
          p.setPen(QColor(hover ? 0x33 : 0x88, hover ? 0x33 : 0x88, hover ? 0x33 : 0x88));
          p.drawLine(r.topLeft() + QPoint(3, 3), r.bottomRight() - QPoint(3, 3));
          p.drawLine(r.topRight() + QPoint(-3, 3), r.bottomLeft() + QPoint(3, -3));
        }
        break;
      }
      case ControlKind::kCheckBox: {
        p.fillRect(r, ToColor(c.backColor));
        // The box is 13 pixels square and centred in height: in a control 19 high it starts 3
        // below the top.
        const QRect box(r.left(), r.top() + (r.height() - 13) / 2, 13, 13);
        const QImage* strip = c.images.empty() ? nullptr : m_images->Get(c.images[0]);
        if (strip && c.imageStates > 0) {
          const int w = strip->width() / c.imageStates;
          // The checked look is the third cell of the strip, the unchecked one the first. Hover
          // and press do not change it.
          p.drawImage(box.topLeft(), *strip, QRect((c.checked ? 2 : 0) * w, 0, w, strip->height()));
        } else {
          p.setPen(QColor(0x88, 0x88, 0x88));
          p.setBrush(Qt::white);
          p.drawRect(box.adjusted(0, 0, -1, -1));
          p.setBrush(Qt::NoBrush);
          if (c.checked) {
            p.setPen(QPen(QColor(0x25, 0x5F, 0xCF), 2));
            p.drawLine(box.left() + 3, box.top() + 6, box.left() + 5, box.top() + 9);
            p.drawLine(box.left() + 5, box.top() + 9, box.left() + 10, box.top() + 3);
          }
        }
        p.setPen(ToColor(c.textColor));
        // The text starts 18 pixels from the left, 5 clear of the box, and ends one pixel short of
        // the control's right edge.
        const QRect text(box.right() + 6, r.top(), r.width() - 19, r.height());
        p.drawText(text, Qt::AlignVCenter | ((c.textFlags & kTextWordBreak) ? Qt::TextWordWrap : 0), ToQ(c.text));
        break;
      }
      case ControlKind::kList:
      case ControlKind::kHtml:
        break;
    }
  }

  WindowId m_id;
  // Borrowed from the backend, which has to outlive the widget.
  ImageCache* m_images;
  Scene m_scene;
  // This and m_pressed are indexes into m_scene.controls, or -1. SetScene does not reset them, so
  // they may be out of range for a newer scene: compare them with a current index, but do not
  // index with them.
  int m_hover = -1;
  int m_pressed = -1;
  bool m_applying = false;  // a resize of the program's own, not the user's
  std::map<int32_t, ListView*> m_lists;
  std::map<int32_t, QWidget*> m_html;
  // The page path last handed to the engine for each view.
  std::map<int32_t, std::u16string> m_pages;
};

// ---- the backend --------------------------------------------------------------------

// Runs `f` on the GUI thread and waits for it.
template <typename F>
void OnGuiThread(F f) {
  // On the GUI thread itself the function is called directly, as a blocking queued call there
  // would wait for itself forever. From another thread the caller blocks until the GUI thread's
  // loop runs the call, so lambdas may capture locals by reference.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
}

class QtBackend final : public Backend {
 public:
  explicit QtBackend(std::string imageFolder) : m_images(std::move(imageFolder)) {}
  ~QtBackend() override {
    // The widgets point at m_images, and members are destroyed after this body, so the widgets
    // have to go first. The map is shared by the process: a second backend alive at the same time
    // would lose its windows too.
    for (auto& [id, w] : Widgets()) delete w;
    Widgets().clear();
  }
  const char* Name() const override { return "qt"; }
  // The widget is made at the first Show, once there is a scene for it.
  void Create(WindowId) override {}
  void Show(WindowId window, const Scene& scene) override {
    SceneWidget*& w = Widgets()[window];
    if (!w) w = new SceneWidget(window, &m_images);
    // Read before SetScene, which may hide the window by changing its flags. Read later, a visible
    // window would count as new and jump back to the centre.
    const bool wasVisible = w->isVisible();
    w->SetScene(scene);
    if (!wasVisible) {
      // Only a window that was not showing is centred; a visible one stays where the user put it.
      const Rect at = CenteredOnWorkArea(scene.size);
      w->move(at.x, at.y);
    }
    // Brought forward: a minimized window comes back first.
    if (scene.foreground && w->isMinimized())
      w->showNormal();
    else
      w->show();
    if (scene.topmost || scene.foreground) w->raise();
    // Taking the keyboard focus needs both flags; foreground alone only raises the window.
    if (scene.foreground && scene.activate) w->activateWindow();
  }
  void Hide(WindowId window) override {
    auto it = Widgets().find(window);
    // The widget is kept with its lists and loaded pages for the next Show.
    if (it != Widgets().end()) it->second->hide();
  }
  void Destroy(WindowId window) override {
    auto it = Widgets().find(window);
    if (it == Widgets().end()) return;
    delete it->second;
    Widgets().erase(it);
  }
  Size MeasureText(const Font& font, std::u16string_view text) override {
    Size s;
    OnGuiThread([&] {
      const QFontMetrics m(ToFont(font));
      // Measures a single line: the width is the text's advance, the height the font's line
      // height, even for an empty text. The length is passed because a view need not end in a
      // zero.
      s = {m.horizontalAdvance(QString::fromUtf16(text.data(), static_cast<int>(text.size()))), m.height()};
    });
    return s;
  }
  Size WorkArea() override {
    // The size used when Qt has no screen to ask.
    Size s{1920, 1040};
    OnGuiThread([&] {
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        s = {r.width(), r.height()};
      }
    });
    return s;
  }
  int MessageBox(const plat::ui::AlertBox& box) override {
    int answer = plat::ui::kIdOk;
    OnGuiThread([&] {
      QMessageBox mb;
      mb.setWindowTitle(ToQ(box.caption));
      mb.setText(ToQ(box.text));
      // The style's low four bits choose the buttons and the next four the icon: 0x31 splits into
      // icon 0x30 and button set 1.
      if ((box.style & 0xF0) == 0x30) mb.setIcon(QMessageBox::Warning);
      if ((box.style & 0xF0) == 0x10) mb.setIcon(QMessageBox::Critical);
      switch (box.style & 0xF) {
        case plat::ui::kMbOkCancel:
          mb.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
          break;
        case plat::ui::kMbYesNo:
          mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
          break;
        // Any other button set is shown with Ok alone.
        default:
          mb.setStandardButtons(QMessageBox::Ok);
      }
      // Called without a filter, this leaves one installed earlier in place.
      InstallQueuePump();  // the box's loop pumps window messages and sends
      NestedWake wake;
      switch (mb.exec()) {
        case QMessageBox::Cancel:
          answer = plat::ui::kIdCancel;
          break;
        case QMessageBox::Yes:
          answer = plat::ui::kIdYes;
          break;
        case QMessageBox::No:
          answer = plat::ui::kIdNo;
          break;
        default:
          // Ok; a box closed by its frame answers as its escape button.
          answer = (box.style & 0xF) == plat::ui::kMbOkCancel && mb.clickedButton() == nullptr ? plat::ui::kIdCancel
                                                                                               : plat::ui::kIdOk;
      }
    });
    return answer;
  }
  bool CallPage(WindowId window, int32_t control, std::u16string_view function,
                const std::u16string* argument) override {
    auto it = Widgets().find(window);
    QWidget* view = it == Widgets().end() ? nullptr : it->second->HtmlView(control);
    if (!view || !Engine()) return false;
    return Engine()->Call(view, std::u16string(function), argument);
  }
  void Minimize(WindowId window) override {
    auto it = Widgets().find(window);
    if (it != Widgets().end()) it->second->showMinimized();
  }
  void RunModalLoop(const std::function<bool()>& done) override {
    // A condition that already holds must not enter the loop, which would otherwise wait for a
    // pass to end it.
    if (done()) return;
    InstallQueuePump();
    NestedWake wake;
    QEventLoop loop;
    // Entered before the loop starts, so that the first pass already tests this condition. Nested
    // calls end in reverse order, so the last entry is this call's own when it is popped.
    g_pump->modals.push_back(ModalWait{&done, &loop});
    // What arrived before the loop waits is looked at once it runs.
    QTimer::singleShot(0, [] { if (g_pump) PumpPass(); });
    loop.exec();
    g_pump->modals.pop_back();
  }

 private:
  ImageCache m_images;
};

}  // namespace

// Looks at the environment only: one variable that is set and not empty is enough. It does not try
// to connect.
bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool EnsureApplication() {
  if (QCoreApplication::instance()) return true;
  // Asked first because QApplication ends the whole process when it cannot reach a display.
  if (!DisplayAvailable()) return false;
  // QApplication keeps references to argc and argv for its whole life, so they cannot be locals.
  static int argc = 1;
  static char name[] = "quenbox";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  // Otherwise closing the last dialog could end the loop of a program that goes on without
  // windows; here WM_QUIT ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  return true;
}

std::unique_ptr<Backend> MakeQtBackend(std::string imageFolder) {
  return std::make_unique<QtBackend>(std::move(imageFolder));
}

// The first call makes the pump and ties it to the calling thread's queue. Later calls only
// replace the filter, and only when they bring one, so the calls from MessageBox and RunModalLoop
// leave the program's filter alone.
void InstallQueuePump(MessageFilter filter) {
  if (g_pump) {
    if (filter) g_pump->filter = std::move(filter);
    return;
  }
  g_pump = new Pump;
  g_pump->filter = std::move(filter);
  g_pump->notifier = new QSocketNotifier(plat::win::QueueReadyDescriptor(), QSocketNotifier::Read);
  QObject::connect(g_pump->notifier, &QSocketNotifier::activated, [] { PumpPass(); });
  g_pump->timer = new QTimer;
  // Fires once; each complete pass sets it again for the timer due next.
  g_pump->timer->setSingleShot(true);
  QObject::connect(g_pump->timer, &QTimer::timeout, [] { PumpPass(); });
}

int RunQueueLoop(MessageFilter filter) {
  InstallQueuePump(std::move(filter));
  // A first pass once the loop runs takes what is already queued and sets the Qt timer for window
  // timers made earlier, which do not signal the descriptor.
  QTimer::singleShot(0, [] { PumpPass(); });
  const int code = QApplication::exec();
  // The code of a WM_QUIT comes first; exec's own result counts only when the loop was ended some
  // other way.
  return g_pump->quitSeen ? g_pump->quitCode : code;
}

QWidget* WidgetOf(WindowId window) {
  auto it = Widgets().find(window);
  // A hidden window counts as none, though its widget still exists.
  return it == Widgets().end() || !it->second->isVisible() ? nullptr : it->second;
}

QTableView* ListOf(WindowId window, int32_t control) {
  QWidget* w = WidgetOf(window);
  // The cast holds because WidgetOf takes its widgets from the map, which stores nothing but
  // SceneWidget.
  return w ? static_cast<SceneWidget*>(w)->List(control) : nullptr;
}

QWidget* HtmlViewOf(WindowId window, int32_t control) {
  QWidget* w = WidgetOf(window);
  return w ? static_cast<SceneWidget*>(w)->HtmlView(control) : nullptr;
}

}  // namespace plat::qt
