#pragma once
// The desktop backend of the dialog layer, over Qt Widgets: each dialog
// window is a top-level widget drawn from its scene, its clicks, closes and
// Esc reported back as the layer's events. A program that uses it runs Qt's
// loop on its main thread; that thread's plat queue is pumped from the loop
// (window messages, sends and timers at once; thread messages and a quit
// only while no modal loop or box runs), so plat windows and Qt widgets
// live on the one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plat/dialog.h"
#include "plat/window.h"

class QWidget;

namespace plat::qt {

// True when a display can be reached (DISPLAY or WAYLAND_DISPLAY, or a Qt
// platform named by QT_QPA_PLATFORM).
bool DisplayAvailable();
// The application object, made once on the calling thread, which becomes
// Qt's GUI thread; false when Qt cannot start.
bool EnsureApplication();

// HTML views (ControlKind::kHtml): drawn by an engine another library
// installs; without one a view is not made and its page calls are skipped.
class HtmlViewEngine {
 public:
  virtual ~HtmlViewEngine() = default;
  // A child view of `parent` for the window's control; null when none.
  virtual QWidget* Make(QWidget* parent, plat::dlg::WindowId window, int32_t control) = 0;
  // Loads a host file (empty: nothing, the view stays blank).
  virtual void Load(QWidget* view, const std::string& hostFile) = 0;
  // The page's function with one string or, for null, the host object;
  // false when skipped (no document yet).
  virtual bool Call(QWidget* view, const std::u16string& function, const std::u16string* argument) = 0;
};
void SetHtmlViewEngine(std::unique_ptr<HtmlViewEngine> engine);

// The backend (EnsureApplication first). `imageFolder`: a host folder of
// <id>.png pictures; a picture that is missing is drawn plainly.
std::unique_ptr<plat::dlg::Backend> MakeQtBackend(std::string imageFolder = {});

// The calling (GUI) thread's plat queue pumped from Qt's loop; `filter`
// sees each message first and keeps it from dispatch by answering true.
using MessageFilter = std::function<bool(const plat::win::Message&)>;
void InstallQueuePump(MessageFilter filter = {});
// Qt's loop with the pump until a WM_QUIT of the thread's queue; its exit
// code.
int RunQueueLoop(MessageFilter filter = {});

}  // namespace plat::qt
