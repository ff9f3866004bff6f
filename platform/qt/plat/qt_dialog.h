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

namespace plat::qt {

// True when a display can be reached (DISPLAY or WAYLAND_DISPLAY, or a Qt
// platform named by QT_QPA_PLATFORM).
bool DisplayAvailable();
// The application object, made once on the calling thread, which becomes
// Qt's GUI thread; false when Qt cannot start.
bool EnsureApplication();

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
