/*
 * Shows two list windows of failed items, one for migration and one for sync, on a shared skinned
 * frame. The frame creates the dialog, turns its current state into a complete Scene for each show
 * or refresh, and routes window events to hooks that the two windows supply: columns, cell texts,
 * sorting and clicks. The migration window keeps its own rows, while the sync window reads them
 * from a CDlgSyncFailLog and registers there as listener. Create has to succeed before a window
 * can appear, because showing and refreshing do nothing without a window handle.
 */
#include "FailLogWindows.h"

#include <algorithm>

#include "CheckedFormat.h"
#include "ClickStats.h"
#include "DialogText.h"
#include "PaintOps.h"
#include "PathUtil.h"
#include "plat/desktop.h"
#include "plat/file.h"

using plat::dlg::Color;
using plat::dlg::Control;
using plat::dlg::ControlKind;
using plat::dlg::Cursor;
using plat::dlg::Event;
using plat::dlg::EventKind;
using plat::dlg::Font;
using plat::dlg::ListColumn;
using plat::dlg::PaintKind;
using plat::dlg::PaintOp;
using plat::dlg::Scene;
using paint_ops::ImageAt;
using paint_ops::LineOp;
using paint_ops::TextAt;

namespace {

// Guards g_pictureCheck, which may be replaced while another thread asks for a picture.
std::mutex g_pictureLock;
PictureCheck g_pictureCheck;

constexpr size_t kFieldUnits = 1023;  // a 1024-unit field with its terminator
constexpr size_t kShortPathLimit = 260;

Control ImageButton(int32_t id, Rect rect, int32_t image, bool visible) {
  Control c;
  c.id = id;
  c.kind = ControlKind::kImageButton;
  c.rect = rect;
  c.images = {image};
  c.imageStates = 4;
  c.visible = visible;
  return c;
}

// Cuts at the first NUL and then at the field limit, so 1500 units without a NUL keep their first
// 1023.
std::u16string Field(std::u16string text) {
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  if (text.size() > kFieldUnits) text.resize(kFieldUnits);
  return text;
}

}  // namespace

void SetPictureCheck(PictureCheck check) {
  std::lock_guard<std::mutex> g(g_pictureLock);
  g_pictureCheck = std::move(check);
}

bool PictureAvailable(int32_t id) {
  PictureCheck check;
  {
    // The check is copied under the lock and called after it is released, so a check that itself
    // calls SetPictureCheck cannot deadlock.
    std::lock_guard<std::mutex> g(g_pictureLock);
    check = g_pictureCheck;
  }
  // With no check installed, every picture counts as available.
  return !check || check(id);
}

// Fixed margins around a client area of any size. For 600 x 371 the OK button lands at 277, 329
// and the list at 23, 97 with 556 x 217, which ends at 314, above the separator line that
// BuildScene draws at 321.
ListWindowLayout LayoutListWindow(Size client) {
  ListWindowLayout l;
  l.caption = {39, 15, 262, 13};
  // The image buttons size themselves to one state of their strips.
  l.minimize = {client.w - 41, 8, 15, 14};
  l.close = {client.w - 24, 8, 15, 14};
  l.ok = {client.w / 2 - 23, client.h - 42, 55, 27};
  l.list = {23, 97, client.w - 44, client.h - 154};
  return l;
}

void OpenItemPlace(const std::u16string& path) {
  // A path of more than 260 units is tested for existence through its short form; exactly 260
  // still goes as it is.
  const bool exists = plat::PathFileExists(path.size() > kShortPathLimit ? ToShortPathName(path) : path);
  if (exists && path.size() <= kShortPathLimit) {
    // The path goes as one argument: a quote in it cannot end it early.
    plat::desktop::OpenFileManager(path, true);
    return;
  }
  if (exists) {
    // An existing item with a long path opens its parent folder instead. The last backslash
    // decides, then the last slash, and without either nothing opens.
    size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos) cut = path.rfind(u'/');
    if (cut == std::u16string::npos) return;
    plat::desktop::OpenFileManager(path.substr(0, cut), false);
    return;
  }
  const size_t cut = path.rfind(u'\\');
  if (cut == std::u16string::npos) return;
  plat::desktop::OpenFileManager(path.substr(0, cut + 1), false);
}

// ---- the frame ------------------------------------------------------------------------

CSkinnedListWindow::CSkinnedListWindow(TextLookup lookup) : m_lookup(std::move(lookup)) {}

// The window's callbacks hold this object's address, so the window must not outlive it.
CSkinnedListWindow::~CSkinnedListWindow() { Destroy(); }

// Calling it again once the window exists succeeds without making a second one. Size and columns
// are taken from Describe here once; later resizes, sorts and widening change the members.
bool CSkinnedListWindow::Create() {
  if (m_window) return true;
  m_window = plat::dlg::CreateDialogWindow([this](const Event& e) { OnEvent(e); });
  if (!m_window) return false;
  plat::dlg::ListSource source;
  source.cellText = [this](int32_t, int32_t row, int32_t column) {
    // The row is checked at the time of the call, since the list may ask for a row beyond the
    // present count, and CellText indexes without a check.
    return row < RowCount() ? CellText(row, column) : std::u16string();
  };
  source.hotCursor = [this](int32_t, int32_t row, int32_t column) { return HotCursor(row, column); };
  plat::dlg::SetListSource(m_window, std::move(source));
  const Setup setup = Describe();
  m_size = setup.size;
  m_skinLoaded = true;
  // One missing picture of the eight is enough to leave out the frame's outline.
  for (int32_t id = kPngFrameFirst; id < kPngFrameFirst + 8; ++id) m_skinLoaded = m_skinLoaded && PictureAvailable(id);
  // Without either icon the list stays without columns.
  m_iconsLoaded = PictureAvailable(kPngWarningSign) && PictureAvailable(kPngFolder);
  if (m_iconsLoaded) m_columns = setup.columns;
  return true;
}

void CSkinnedListWindow::Destroy() {
  if (!m_window) return;
  plat::dlg::DestroyDialogWindow(m_window);
  // The zero handle turns a second Destroy, and later shows or refreshes, into no-ops.
  m_window = 0;
}

bool CSkinnedListWindow::IsShown() const { return m_window && plat::dlg::IsDialogWindowShown(m_window); }

Font CSkinnedListWindow::GuideFont() const {
  const std::u16string face = Text("IDS_FONT_NAME");
  return Font{face.substr(0, 31), IsMeiryo(face) ? 16 : 12, false};
}

Font CSkinnedListWindow::CellFont(bool underline) {
  Font f{u"Dotum", 12, false};
  f.underline = underline;
  return f;
}

// Describes the whole window from the present members, so a change becomes visible by altering a
// member and sending a new scene.
Scene CSkinnedListWindow::BuildScene() const {
  const Setup setup = Describe();
  const ListWindowLayout l = LayoutListWindow(m_size);
  Scene s;
  s.title = Text("IDS_SYNC_FAIL_LIST");
  s.size = m_size;
  s.framed = false;
  s.resizable = true;
  s.icon = kListWindowIcon;
  s.background = 0xFFFFFF;
  const int32_t w = m_size.w, h = m_size.h;
  if (m_skinLoaded) {
    // The 1-px outline of the skinned frame.
    s.paint.push_back(LineOp(0, 0, w - 1, 0, 0x333333));
    s.paint.push_back(LineOp(0, h - 1, w - 1, h - 1, 0x333333));
    s.paint.push_back(LineOp(0, 0, 0, h - 1, 0x333333));
    s.paint.push_back(LineOp(w - 1, 0, w - 1, h - 1, 0x333333));
  }
  const Font guide = GuideFont();
  s.paint.push_back(TextAt(45, 56, FirstGuide(), guide, 0x666666));
  s.paint.push_back(TextAt(45, 78, Text("IDS_SYNC_FAIL_DCLICK_GUIDE"), guide, 0x666666));
  s.paint.push_back(LineOp(12, h - 50, w - 12, h - 50, 0xE2E2E2));
  if (m_iconsLoaded) {
    s.paint.push_back(ImageAt(15, 15, kPngFolder));
    s.paint.push_back(ImageAt(23, 54, kPngWarningSign));
  }

  Control caption;
  caption.id = kIdListCaption;
  caption.kind = ControlKind::kText;
  caption.rect = l.caption;
  caption.text = Text(setup.captionKey);
  const std::u16string face = Text("IDS_FONT_NAME");
  caption.font = Font{face.substr(0, 31), IsMeiryo(face) ? 17 : 13, true};
  caption.textColor = 0x000000;
  caption.backColor = 0xFFFFFF;
  caption.textFlags = plat::dlg::kTextSingleLine;
  s.controls.push_back(std::move(caption));
  s.controls.push_back(ImageButton(kIdListMinimize, l.minimize, kPngListMinimize, false));
  s.controls.push_back(ImageButton(kIdListClose, l.close, kPngListClose, true));

  Control ok;
  ok.id = kIdListOk;
  ok.kind = ControlKind::kButton;
  ok.rect = l.ok;
  ok.text = u"OK";
  ok.font = CellFont(false);
  s.controls.push_back(std::move(ok));

  Control list;
  list.id = kIdList;
  list.kind = ControlKind::kList;
  list.rect = l.list;
  list.columns = m_columns;
  // Without columns the count is zero too, whatever rows are stored.
  list.itemCount = m_columns.empty() ? 0 : RowCount();
  s.controls.push_back(std::move(list));
  return s;
}

// Gives the second column the width the first leaves free, but does not shrink it. At 600 wide the
// list has 556, so 556 - 200 = 356 replaces the initial 352.
void CSkinnedListWindow::WidenReasonColumn() {
  if (m_columns.size() < 2) return;
  const int32_t listWidth = LayoutListWindow(m_size).list.w;
  m_columns[1].width = std::max(m_columns[1].width, listWidth - m_columns[0].width);
}

void CSkinnedListWindow::ShowInFront() {
  if (!m_window) return;
  // Widening happens on the step from hidden to shown and before BuildScene, which copies the
  // columns into the scene. A window already on screen keeps its column widths.
  if (!IsShown()) WidenReasonColumn();
  Scene s = BuildScene();
  s.foreground = true;
  plat::dlg::ShowDialogWindow(m_window, s);
}

void CSkinnedListWindow::Refresh() {
  // A hidden window needs no update, because the next show builds its scene afresh. The foreground
  // flag is left alone here, so a refresh does not ask for the front.
  if (IsShown()) plat::dlg::ShowDialogWindow(m_window, BuildScene());
}

void CSkinnedListWindow::Hide() {
  if (m_window) plat::dlg::HideDialogWindow(m_window);
}

void CSkinnedListWindow::OnHeaderClick(int32_t column) {
  if (column < 0 || column >= static_cast<int32_t>(m_columns.size())) return;
  // A newly chosen column starts at direction 1, and repeated clicks on it give 0, 1, 0 and so on.
  // The comparison needs the old m_sortColumn, so that is overwritten afterwards.
  m_sortDirection = column == m_sortColumn ? (m_sortDirection == 1 ? 0 : 1) : 1;
  m_sortColumn = column;
  for (size_t i = 0; i < m_columns.size(); ++i)
    m_columns[i].sortArrow = static_cast<int32_t>(i) != column ? 0 : m_sortDirection == 1 ? 1 : -1;
  // SortRows reads the column and direction set above, and Refresh then sends the new order and
  // arrows together.
  SortRows();
  Refresh();
}

void CSkinnedListWindow::OnEvent(const Event& e) {
  switch (e.kind) {
    case EventKind::kCommand:
      // The OK button, the skinned close button and the window's own close event all end in OnOk.
      if (e.id == kIdListOk || e.id == kIdListClose) OnOk();
      break;
    case EventKind::kClose:
      OnOk();
      break;
    case EventKind::kHeaderClick:
      if (e.id == kIdList) OnHeaderClick(e.column);
      break;
    case EventKind::kListDoubleClick:
      // The handlers index the rows directly, so rows outside the current count are stopped here.
      if (e.id == kIdList && e.row >= 0 && e.row < RowCount()) OnDoubleClick(e.row);
      break;
    case EventKind::kListClick:
      if (e.id == kIdList && e.row >= 0 && e.row < RowCount()) OnClick(e.row, e.column);
      break;
    case EventKind::kResized:
      // Empty sizes are ignored, and so is a repeat of the current size; otherwise a scene sent
      // with m_size could set off another refresh.
      if (e.size.w > 0 && e.size.h > 0 && !(e.size == m_size)) {
        m_size = e.size;
        Refresh();
      }
      break;
    default:
      break;
  }
}

// ---- the migration failures -------------------------------------------------------------

std::u16string CDlgMigrateFailLog::ReasonOf(uint32_t kind) const {
  if (kind == 0) return Field(Text("IDS_MIGRATE_ERROR_DELSRC"));
  if (kind == 1) return Field(Text("IDS_MIGRATE_ERROR_MOVEFAILED"));
  // The table's default reason takes the code and its two sub-codes, which
  // a migration item does not have. The kind goes as the %d of its bits.
  const int32_t code = static_cast<int32_t>(kind);
  return FormatChecked("IDS_SYNC_FAIL_LOG_DEF", Text("IDS_SYNC_FAIL_LOG_DEF"), {code, 0, 0}, kFieldUnits + 1);
}

// The reason is turned into text once, on entry. The row goes to the end whatever the sort order,
// until a header click sorts again.
void CDlgMigrateFailLog::AddItem(MIGRATE_FAIL_ROW row) {
  row.reason = ReasonOf(row.kind);
  row.path = Field(std::move(row.path));
  {
    // The lock ends before Refresh, so it is not held while the window is redrawn.
    std::lock_guard<std::mutex> g(m_lock);
    m_rows.push_back(std::move(row));
  }
  Refresh();
}

void CDlgMigrateFailLog::ShowLog() { ShowInFront(); }

CSkinnedListWindow::Setup CDlgMigrateFailLog::Describe() const {
  return Setup{{600, 371},
               "IDS_OPEN_MIGRATE_FAIL_LOG",
               {ListColumn{Text("IDS_SYNC_FAIL_ITEM"), 200, 0, CellFont(false), 0x000000},
                ListColumn{Text("IDS_SYNC_FAIL_REASON"), 352, 0, CellFont(false), 0x000000}}};
}

std::u16string CDlgMigrateFailLog::CellText(int32_t row, int32_t column) const {
  const MIGRATE_FAIL_ROW& r = m_rows[static_cast<size_t>(row)];
  return column == 0 ? r.path : column == 1 ? r.reason : std::u16string();
}

// Column 0 sorts by path, comparing code units, so "Z" comes before "a". The reason column sorts
// by the kind number, not by the text shown. Descending order swaps the operands, which keeps the
// strict ordering std::sort requires; equal rows may change places.
void CDlgMigrateFailLog::SortRows() {
  const bool ascending = m_sortDirection == 1;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_sortColumn == 0) {
    std::sort(m_rows.begin(), m_rows.end(), [&](const MIGRATE_FAIL_ROW& a, const MIGRATE_FAIL_ROW& b) {
      return ascending ? a.path < b.path : b.path < a.path;
    });
  } else {
    std::sort(m_rows.begin(), m_rows.end(), [&](const MIGRATE_FAIL_ROW& a, const MIGRATE_FAIL_ROW& b) {
      return ascending ? a.kind < b.kind : b.kind < a.kind;
    });
  }
}

void CDlgMigrateFailLog::OnDoubleClick(int32_t row) { OpenItemPlace(m_rows[static_cast<size_t>(row)].path); }

// ---- the sync failures -----------------------------------------------------------------

CSyncFailLogWindow::CSyncFailLogWindow(CDlgSyncFailLog& list, std::function<std::u16string()> localFolder,
                                       TextLookup lookup)
    : CSkinnedListWindow(std::move(lookup)), m_list(list), m_localFolder(std::move(localFolder)) {
  // The list is held by reference and called again in the destructor, so it must outlive this
  // window.
  m_list.SetListener(this);
}

// Takes the listener back so that later changes of the list do not reach a destroyed window.
CSyncFailLogWindow::~CSyncFailLogWindow() { m_list.SetListener(nullptr); }

CSkinnedListWindow::Setup CSyncFailLogWindow::Describe() const {
  return Setup{{650, 371},
               "IDS_SYNC_NEWUI_FAILLOG_TITLE",
               {ListColumn{Text("IDS_SYNC_FAIL_ITEM"), 200, 0, CellFont(false), 0x000000},
                ListColumn{Text("IDS_SYNC_FAIL_REASON"), 298, 0, CellFont(false), 0x000000},
                // The link column: underlined, in blue.
                ListColumn{u"", 83, 0, CellFont(true), 0x0000FF}}};
}

std::u16string CSyncFailLogWindow::CellText(int32_t row, int32_t column) const {
  const FailLogRow& r = m_list.Rows()[static_cast<size_t>(row)];
  return column == 0 ? r.target : column == 1 ? r.reason : column == 2 ? r.linkText : std::u16string();
}

Cursor CSyncFailLogWindow::HotCursor(int32_t row, int32_t column) const {
  // The hand appears over the link column when the row has an address. The row is checked here
  // because the frame passes it on unchecked.
  if (column == 2 && row >= 0 && row < RowCount() && !m_list.Rows()[static_cast<size_t>(row)].helpUrl.empty())
    return Cursor::kHand;
  return Cursor::kArrow;
}

void CSyncFailLogWindow::UpdateHeadline() {
  // Every change of the list asks (each success removes): the text is made
  // again only when the counts or the format differ from the last time.
  std::u16string format = Text("IDS_SYNC_FAIL_HEADLINE");
  const int32_t files = m_list.FileCount(), folders = m_list.FolderCount();
  if (files == m_headlineFiles && folders == m_headlineFolders && format == m_headlineFormat) return;
  m_headline = FormatChecked("IDS_SYNC_FAIL_HEADLINE", format, {files, folders}, kFieldUnits + 1);
  // The format is moved after its last use above; together with the two counts it is the key for
  // the next comparison.
  m_headlineFormat = std::move(format);
  m_headlineFiles = files;
  m_headlineFolders = folders;
}

void CSyncFailLogWindow::ShowFailLog() {
  m_list.MarkShown();
  // The headline is brought up to date before the scene is built.
  UpdateHeadline();
  ShowInFront();
}

void CSyncFailLogWindow::OnFailLogChanged() {
  // The headline follows the list even while the window is hidden, when Refresh does nothing.
  UpdateHeadline();
  Refresh();
}

void CSyncFailLogWindow::OnFailLogCleared() { OnFailLogChanged(); }

void CSyncFailLogWindow::SortRows() {
  // The rows belong to the list, so it does the sorting.
  m_list.SortRows(m_sortColumn, m_sortDirection == 1);
  UpdateHeadline();
}

void CSyncFailLogWindow::WidenReasonColumn() {
  if (m_columns.size() < 3) return;
  const int32_t listWidth = LayoutListWindow(m_size).list.w;
  // The link column keeps its width as well: at 650 wide the list has 606, and 606 - 200 - 83 =
  // 323 replaces the initial 298.
  m_columns[1].width = std::max(m_columns[1].width, listWidth - m_columns[0].width - m_columns[2].width);
}

void CSyncFailLogWindow::OnDoubleClick(int32_t row) {
  const FailLogRow& r = m_list.Rows()[static_cast<size_t>(row)];
  const std::u16string folder = Field(m_localFolder ? m_localFolder() : std::u16string());
  // Results 22 and 28 name no item: their target is a text.
  OpenItemPlace(r.result == 22 || r.result == 28 ? folder : folder + r.target);
}

void CSyncFailLogWindow::OnClick(int32_t row, int32_t column) {
  if (column != 2) return;
  // The address is copied, so it stays valid even if the list changes while it is being opened.
  const std::u16string url = m_list.Rows()[static_cast<size_t>(row)].helpUrl;
  if (!url.empty()) plat::desktop::OpenAddress(url);
}

// Each way of closing sends the same event. The window is hidden, not destroyed, so sort order and
// column widths last until the next show.
void CSyncFailLogWindow::OnOk() {
  Czavavu::Instance().Send(u"failpopup", u"ok_bt", u"closepopup", u"");
  Hide();
}
