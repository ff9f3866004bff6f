#pragma once
// The two failure-log windows of the sync program: the items the data
// migration could not move (CDlgMigrateFailLog) and the sync failure list
// (CSyncFailLogWindow, over CDlgSyncFailLog). Both share one frame: an
// unframed, resizable white window whose 5-px borders resize it and whose
// body drags it, with a caption, a hidden minimize button, a close cross,
// an OK button and an owner-data report list (the list asks for the texts
// of the cells it shows; no row is copied into it).
//
// Every call comes on the main thread, which owns the windows.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ConflictDialogs.h"
#include "SyncFailLog.h"
#include "plat/dialog.h"

using plat::dlg::Rect;
using plat::dlg::Size;
using plat::dlg::WindowId;

// Control ids of the frame.
inline constexpr int32_t kIdListOk = 1;
inline constexpr int32_t kIdListClose = 2;
inline constexpr int32_t kIdListMinimize = 1053;
inline constexpr int32_t kIdList = 1052;
inline constexpr int32_t kIdListCaption = 1064;

// Pictures of the frame.
inline constexpr int32_t kPngListClose = 215;
inline constexpr int32_t kPngListMinimize = 276;
inline constexpr int32_t kPngWarningSign = 277;
inline constexpr int32_t kPngFolder = 379;
inline constexpr int32_t kPngFrameFirst = 354;  // the eight frame pieces 354 to 361
inline constexpr int32_t kListWindowIcon = 222;

// Whether a picture of the resource folder can be loaded (the program
// answers from its picture folder; by default every picture can).
using PictureCheck = std::function<bool(int32_t id)>;
void SetPictureCheck(PictureCheck check);
bool PictureAvailable(int32_t id);

// Where the frame's controls go in a client rectangle of `client`.
struct ListWindowLayout {
  Rect caption, minimize, close, ok, list;
};
ListWindowLayout LayoutListWindow(Size client);

// Opens the place of a local item in the file manager: an existing item of
// at most 260 units selected in its folder; a longer one's folder (before
// its last "\", else its last "/"; nothing without either); a missing one's
// folder up to and including its last "\" (nothing without one).
void OpenItemPlace(const std::u16string& path);

// The frame. A derived window gives its texts, its columns, its cells and
// what its clicks do.
class CSkinnedListWindow {
 public:
  explicit CSkinnedListWindow(TextLookup lookup);
  virtual ~CSkinnedListWindow();
  CSkinnedListWindow(const CSkinnedListWindow&) = delete;
  CSkinnedListWindow& operator=(const CSkinnedListWindow&) = delete;

  // Makes the hidden window (the columns only when both icons load); false
  // when it cannot be made.
  bool Create();
  void Destroy();
  bool IsShown() const;
  WindowId Window() const { return m_window; }

  // The scene of the window as it is now (public for the tests).
  plat::dlg::Scene BuildScene() const;
  const std::vector<plat::dlg::ListColumn>& Columns() const { return m_columns; }
  int32_t SortColumn() const { return m_sortColumn; }
  int32_t SortDirection() const { return m_sortDirection; }
  Size ClientSize() const { return m_size; }

  // ---- the layer's events (public so that tests may play them)
  void OnEvent(const plat::dlg::Event& e);

 protected:
  struct Setup {
    Size size;
    const char* captionKey;
    std::vector<plat::dlg::ListColumn> columns;
  };
  // Shows the window in front with every row.
  void ShowInFront();
  // Shows the scene again when the window is shown (a change of the rows).
  void Refresh();
  void Hide();
  std::u16string Text(const char* key) const { return m_lookup(key); }
  plat::dlg::Font GuideFont() const;
  // The list's cell font: the frame's text font (Dotum 12).
  static plat::dlg::Font CellFont(bool underline);
  bool ColumnsMade() const { return !m_columns.empty(); }

  virtual Setup Describe() const = 0;
  virtual int32_t RowCount() const = 0;
  virtual std::u16string CellText(int32_t row, int32_t column) const = 0;
  virtual plat::dlg::Cursor HotCursor(int32_t, int32_t) const { return plat::dlg::Cursor::kArrow; }
  // The two guide texts drawn at (45, 56) and (45, 78).
  virtual std::u16string FirstGuide() const = 0;
  // The rows sorted by the sort column and direction.
  virtual void SortRows() = 0;
  virtual void OnDoubleClick(int32_t row) = 0;
  virtual void OnClick(int32_t, int32_t) {}
  // OK, the close cross or the system's close: hides the window.
  virtual void OnOk() { Hide(); }
  // Column 1 widened to the list's width less the other columns.
  virtual void WidenReasonColumn();

  TextLookup m_lookup;
  WindowId m_window = 0;
  Size m_size;
  std::vector<plat::dlg::ListColumn> m_columns;
  int32_t m_sortColumn = -1;
  int32_t m_sortDirection = 1;
  bool m_skinLoaded = false;
  bool m_iconsLoaded = false;

 private:
  void OnHeaderClick(int32_t column);
};

// One item the data migration could not move or clean up.
struct MIGRATE_FAIL_ROW {
  uint32_t kind = 0;  // 0 the source stayed, 1 not moved, others their code
  std::u16string reason;
  std::u16string path;
};

class CDlgMigrateFailLog final : public CSkinnedListWindow {
 public:
  explicit CDlgMigrateFailLog(TextLookup lookup = LocalizedTextLookup()) : CSkinnedListWindow(std::move(lookup)) {}

  // Fills the reason and appends the row (never merged with another); the
  // window is not shown.
  void AddItem(MIGRATE_FAIL_ROW row);
  // Shows the window in front with all rows.
  void ShowLog();

  const std::vector<MIGRATE_FAIL_ROW>& Rows() const { return m_rows; }
  std::u16string ReasonOf(uint32_t kind) const;

 private:
  Setup Describe() const override;
  int32_t RowCount() const override { return static_cast<int32_t>(m_rows.size()); }
  std::u16string CellText(int32_t row, int32_t column) const override;
  std::u16string FirstGuide() const override { return Text("mig_failitem_guide"); }
  void SortRows() override;
  void OnDoubleClick(int32_t row) override;

  std::mutex m_lock;  // an addition against a sort
  std::vector<MIGRATE_FAIL_ROW> m_rows;
};

// The sync failure list's window; it follows the list's changes.
class CSyncFailLogWindow final : public CSkinnedListWindow, public CFailLogListener {
 public:
  // `localFolder`: the local sync folder (the driver's).
  CSyncFailLogWindow(CDlgSyncFailLog& list, std::function<std::u16string()> localFolder,
                     TextLookup lookup = LocalizedTextLookup());
  ~CSyncFailLogWindow() override;

  // Every row seen, the headline counted, the window shown in front.
  void ShowFailLog();
  const std::u16string& Headline() const { return m_headline; }

  void OnFailLogChanged() override;
  void OnFailLogCleared() override;

 private:
  Setup Describe() const override;
  int32_t RowCount() const override { return static_cast<int32_t>(m_list.Rows().size()); }
  std::u16string CellText(int32_t row, int32_t column) const override;
  plat::dlg::Cursor HotCursor(int32_t row, int32_t column) const override;
  std::u16string FirstGuide() const override { return m_headline; }
  void SortRows() override;
  void OnDoubleClick(int32_t row) override;
  void OnClick(int32_t row, int32_t column) override;
  void OnOk() override;
  void WidenReasonColumn() override;
  void UpdateHeadline();

  CDlgSyncFailLog& m_list;
  std::function<std::u16string()> m_localFolder;
  std::u16string m_headline;
  // What the headline was made of (-1: not made yet).
  std::u16string m_headlineFormat;
  int32_t m_headlineFiles = -1;
  int32_t m_headlineFolders = -1;
};
