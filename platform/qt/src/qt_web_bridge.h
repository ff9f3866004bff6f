#pragma once
// The page's side of the host object: one invokable method that the page's
// shim calls with a method name and its arguments.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "plat/dialog.h"

namespace plat::qt {

class HostBridge final : public QObject {
  Q_OBJECT
 public:
  HostBridge(plat::dlg::WindowId window, int32_t control);
  // {code, value}: the window's answer.
  Q_INVOKABLE QVariantMap invoke(const QString& name, const QVariantList& args);

 private:
  plat::dlg::WindowId m_window;
  int32_t m_control;
};

}  // namespace plat::qt
