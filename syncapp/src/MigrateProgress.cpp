/*
 * Shows the progress of a migration in a dialog window whose body is an HTML page, driven by
 * script calls. OnMigrateStart creates the window on first use, passes the figures on and shows
 * it; the page gets its host object once its document is complete, and figures that come earlier
 * are dropped. A timer keeps the window up for a minimum time: whichever comes last, the timer or
 * OnMigrateEnd, hides it.
 */
#include "MigrateProgress.h"

#include <json/json.h>

#include "DataFolders.h"
#include "LogManager.h"
#include "TextConvert.h"

using plat::dlg::Control;
using plat::dlg::ControlKind;
using plat::dlg::Event;
using plat::dlg::EventKind;
using plat::dlg::HostAnswer;
using plat::dlg::PaintKind;
using plat::dlg::PaintOp;
using plat::dlg::Scene;

namespace {

constexpr int32_t kBand = 25;
// Four pixels less than the band's height, so the page overlaps the lower edge of the band.
constexpr int32_t kPageTop = 21;
constexpr plat::dlg::Color kBandColor = 0xFCFCFC;

void LogInfo(std::u16string_view text) { CLogRecord(LogCategoryGeneral, false, LogLevelInfo).AppendText(text); }

}  // namespace

// The page's host object: getText (0) and JsLog (1), each with exactly one
// argument.
class CDlgMigrateProgress::Host final : public plat::dlg::HostObject {
 public:
  explicit Host(const TextLookup& lookup) : m_lookup(lookup) {}
  int32_t IdOfName(std::u16string_view name) override {
    if (name == u"getText") return 0;
    if (name == u"JsLog") return 1;
    return -1;
  }
  HostAnswer Invoke(int32_t id, const std::vector<std::u16string>& args) override {
    HostAnswer answer;
    // An unknown id returns the untouched default answer; only a wrong number of arguments sets
    // the error code here.
    if (id != 0 && id != 1) return answer;
    if (args.size() != 1) {
      answer.code = plat::dlg::kDispBadParamCount;
      return answer;
    }
    if (id == 0) {
      answer.hasValue = true;
      answer.value = m_lookup(WideToUtf8(args[0]));
    } else {
      LogInfo(u"JS log:" + args[0]);
    }
    return answer;
  }

 private:
  // Refers to the dialog's own lookup, so the page must not call the host after the dialog is
  // gone. The dialog's destructor destroys the window first.
  const TextLookup& m_lookup;
};

CDlgMigrateProgress::CDlgMigrateProgress(TextLookup lookup)
    : m_lookup(std::move(lookup)), m_host(std::make_shared<Host>(m_lookup)) {}

CDlgMigrateProgress::~CDlgMigrateProgress() { Destroy(); }

void CDlgMigrateProgress::Destroy() {
  if (!m_window) return;
  plat::dlg::DestroyDialogWindow(m_window);
  m_window = 0;
  // A window created later loads the page anew, so updates have to wait for that document too.
  m_document = false;
}

std::u16string CDlgMigrateProgress::PagePath() const { return GetInstallPath() + u"\\Res\\migrateProgress.html"; }

bool CDlgMigrateProgress::IsShown() const { return m_window && plat::dlg::IsDialogWindowShown(m_window); }

bool CDlgMigrateProgress::Create() {
  if (m_window) return true;
  // The callback holds a plain this pointer, so the window must not outlive the object; the
  // destructor sees to that.
  m_window = plat::dlg::CreateDialogWindow([this](const Event& e) { OnEvent(e); });
  if (!m_window) return false;
  m_page = PagePath();
  plat::dlg::SetHostObject(m_window, kIdProgressBrowser, m_host);
  return true;
}

// Builds the whole scene from m_size and m_page each time, so showing it again after a resize is
// enough to lay it out anew.
Scene CDlgMigrateProgress::BuildScene() const {
  Scene s;
  const std::u16string appName = m_lookup("IDS_APP_NAME");
  s.title = appName;
  s.size = m_size;
  s.framed = false;
  s.resizable = true;
  s.icon = 222;
  s.background = 0xFFFFFF;
  PaintOp band;
  band.kind = PaintKind::kFill;
  band.rect = {0, 0, m_size.w, kBand};
  band.color = kBandColor;
  s.paint.push_back(band);
  PaintOp logo;
  logo.kind = PaintKind::kImage;
  logo.rect = {5, 0, 0, 0};
  logo.image = kPngProgressLogo;
  s.paint.push_back(logo);

  Control caption;
  caption.id = kIdProgressCaption;
  caption.kind = ControlKind::kText;
  caption.rect = {26, 2, 137, 14};
  caption.text = appName;
  caption.font = plat::dlg::Font{u"SF Pro Display", 12, false};
  caption.textColor = 0x000000;
  caption.backColor = kBandColor;
  caption.textFlags = plat::dlg::kTextSingleLine;
  s.controls.push_back(std::move(caption));

  Control minimize;
  minimize.id = kIdProgressMinimize;
  minimize.kind = ControlKind::kImageButton;
  minimize.rect = {615, 0, 25, 19};
  minimize.images = {kPngProgressMinimize};
  minimize.imageStates = 4;
  minimize.backColor = kBandColor;
  s.controls.push_back(std::move(minimize));

  Control browser;
  browser.id = kIdProgressBrowser;
  browser.kind = ControlKind::kHtml;
  browser.rect = {0, kPageTop, m_size.w, m_size.h - kPageTop};
  browser.text = m_page;
  s.controls.push_back(std::move(browser));
  return s;
}

// Gives the page one line of JSON with just the last path component: 3, 10 and 'C:\a\b.txt' become
// [3,10,"b.txt"] and a newline. Text without a separator is used whole, and text that ends in one
// gives an empty name.
std::u16string CDlgMigrateProgress::ProgressJson(int64_t completed, int64_t total, const std::u16string& text) {
  std::u16string slashed = text;
  for (char16_t& c : slashed)
    if (c == u'\\') c = u'/';
  const size_t slash = slashed.rfind(u'/');
  const std::u16string name = slash == std::u16string::npos ? slashed : slashed.substr(slash + 1);
  Json::Value record(Json::arrayValue);
  record.append(Json::Int64(completed));
  record.append(Json::Int64(total));
  record.append(WideToUtf8(name));
  Json::StreamWriterBuilder writer;
  // An empty indentation keeps the array on a single line.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Utf8ToWide(Json::writeString(writer, record) + "\n");
}

void CDlgMigrateProgress::SetMigrateProgress(int64_t completed, int64_t total, const std::u16string& text) {
  // No document yet (or no window): nothing to update, nothing logged.
  if (!m_window || !m_document) return;
  const std::u16string json = ProgressJson(completed, total, text);
  std::u16string slashed = text;
  for (char16_t& c : slashed)
    if (c == u'\\') c = u'/';
  // The log gets the full path with forward slashes, the page only the file name.
  LogInfo(slashed);
  plat::dlg::CallPageFunction(m_window, kIdProgressBrowser, u"SetMigrateProgress", json);
}

void CDlgMigrateProgress::OnMigrateStart(int64_t completed, int64_t total, const std::u16string& text) {
  if (!Create()) return;
  // Sent before the window is shown, so a page kept from an earlier run does not come up with old
  // figures. While the document is not complete this does nothing.
  SetMigrateProgress(completed, total, text);
  ShowProgress();
}

void CDlgMigrateProgress::ShowProgress() {
  m_running = true;
  // Cleared on each start; otherwise a short second run would be hidden at once by the elapsed
  // time of the first.
  m_minimumElapsed = false;
  Scene s = BuildScene();
  s.foreground = true;
  plat::dlg::ShowDialogWindow(m_window, s);
  plat::dlg::SetDialogTimer(m_window, kProgressTimer, kProgressMinimumMs);
}

// Fires once per showing, as it stops its own timer. If the migration still runs, it only notes
// that the minimum time is over; if it has ended, the hiding was left to this call.
void CDlgMigrateProgress::OnTimer() {
  if (m_running)
    m_minimumElapsed = true;
  else
    plat::dlg::HideDialogWindow(m_window);
  plat::dlg::KillDialogTimer(m_window, kProgressTimer);
}

void CDlgMigrateProgress::OnMigrateEnd() {
  if (!IsShown()) return;
  // Ending before the timer leaves the window up; clearing m_running then tells OnTimer to hide
  // it.
  if (m_minimumElapsed) plat::dlg::HideDialogWindow(m_window);
  m_running = false;
}

void CDlgMigrateProgress::SaveCppObject() {
  // From here on SetMigrateProgress lets updates through to the page.
  m_document = true;
  plat::dlg::CallPageWithHost(m_window, kIdProgressBrowser, u"SaveCppObject");
}

void CDlgMigrateProgress::OnEvent(const Event& e) {
  switch (e.kind) {
    case EventKind::kTimer:
      if (static_cast<uint32_t>(e.id) == kProgressTimer) OnTimer();
      break;
    case EventKind::kDocumentComplete:
      if (e.id == kIdProgressBrowser) SaveCppObject();
      break;
    case EventKind::kCommand:
      if (e.id == kIdProgressMinimize) plat::dlg::MinimizeDialogWindow(m_window);
      break;
    case EventKind::kResized:
      // Empty sizes are ignored, so they do not reach the layout. So is the size already stored,
      // which stops a resize event caused by showing the scene from starting another round.
      if (e.size.w > 0 && e.size.h > 0 && !(e.size == m_size)) {
        m_size = e.size;
        if (IsShown()) plat::dlg::ShowDialogWindow(m_window, BuildScene());
      }
      break;
    default:
      // No close: a close request does nothing.
      break;
  }
}
