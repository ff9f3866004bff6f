#pragma once
// The Qt backend's widgets, for tests that look at pixels and click.
#include "plat/dialog.h"

class QWidget;

namespace plat::qt {

// The widget showing the window now, null when none.
QWidget* WidgetOf(plat::dlg::WindowId window);

}  // namespace plat::qt
