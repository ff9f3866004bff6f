#pragma once
// The Qt backend's widgets, for tests that look at pixels and click.
#include "plat/dialog.h"

class QTableView;
class QWidget;

namespace plat::qt {

// The widget showing the window now, null when none.
QWidget* WidgetOf(plat::dlg::WindowId window);
// A shown window's list and HTML view of that control id, null when none.
QTableView* ListOf(plat::dlg::WindowId window, int32_t control);
QWidget* HtmlViewOf(plat::dlg::WindowId window, int32_t control);

}  // namespace plat::qt
