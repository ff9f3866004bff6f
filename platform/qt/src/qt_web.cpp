// HTML views over Qt WebEngine with the host object on a web channel.
#include "plat/qt_web.h"

#include <QApplication>
#include <QChildEvent>
#include <QFile>
#include <QKeyEvent>
#include <QUrl>
#include <QVariantMap>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>
#include <cstdlib>

#include "plat/qt_dialog.h"
#include "qt_web_bridge.h"

namespace plat::qt {

namespace {

using plat::dlg::Event;
using plat::dlg::EventKind;
using plat::dlg::WindowId;

// A JavaScript string literal of a UTF-16 text.
QString JsString(const std::u16string& text) {
  // Works one UTF-16 unit at a time; the halves of a surrogate pair pass through default and meet
  // again in out.
  QString out = "\"";
  for (char16_t c : text) {
    switch (c) {
      case u'"': out += "\\\""; break;
      case u'\\': out += "\\\\"; break;
      case u'\n': out += "\\n"; break;
      case u'\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x2028 || c == 0x2029 || c == u'<' || c == u'>')
          out += QString("\\u%1").arg(static_cast<unsigned>(c), 4, 16, QChar('0'));
        else
          out += QChar(c);
    }
  }
  return out + "\"";
}

// Builds the page's host object once the channel is up; calls made before
// wait for it. Any method name goes to the window (which knows its names).
constexpr char kShim[] = R"JS(
(function () {
  if (window.__quenboxHost) return;
  var ready = new Promise(function (resolve) {
    function start() {
      new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.quenboxHost); });
    }
    if (typeof qt !== 'undefined' && qt.webChannelTransport) start();
    else document.addEventListener('DOMContentLoaded', start);
  });
  function call(name, args) {
    return ready.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        bridge.invoke(name, args, function (answer) {
          if (answer && answer.code === 0) resolve(answer.value); else reject(answer ? answer.code : -1);
        });
      });
    });
  }
  window.__quenboxHost = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments).map(String)); };
    }
  });
})();
)JS";

// A web view tied to one control of one dialog window. Page to program goes through m_channel to
// m_bridge; program to page goes through Call, which m_complete and m_blank hold back until a
// document of ours has loaded.
class View final : public QWebEngineView {
 public:
  View(QWidget* parent, WindowId window, int32_t control)
      : QWebEngineView(parent), m_bridge(window, control), m_window(window), m_control(control) {
    setContextMenuPolicy(Qt::NoContextMenu);
    m_channel.registerObject("quenboxHost", &m_bridge);
    page()->setWebChannel(&m_channel);
    // The shim has to run at document creation and in the page's own world: later, or in an
    // isolated world, the page's scripts would not find window.__quenboxHost when they start.
    QWebEngineScript shim;
    shim.setName("quenbox-host");
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    QFile channelJs(":/qtwebchannel/qwebchannel.js");
    QString source;
    if (channelJs.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channelJs.readAll());
    // The channel library goes first in the same script, because the shim uses its QWebChannel
    // constructor.
    shim.setSourceCode(source + "\n" + kShim);
    page()->scripts().insert(shim);
    page()->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // A navigation started by the page itself also closes the gate, so Call returns false until
    // the new document is in.
    QObject::connect(this, &QWebEngineView::loadStarted, [this] { m_complete = false; });
    QObject::connect(this, &QWebEngineView::loadFinished, [this](bool ok) {
      m_complete = ok;
      if (ok) plat::dlg::PostDialogEvent(m_window, Event(EventKind::kDocumentComplete, m_control));
    });
  }
  // Clears m_complete at once instead of waiting for loadStarted: loading is asynchronous, and a
  // Call right after this one must not reach the old page.
  void LoadFile(const std::string& file) {
    m_complete = false;
    if (file.empty() || !QFile::exists(QString::fromStdString(file))) {
      setHtml(QString());  // a blank view; no document of ours
      m_blank = true;
      return;
    }
    m_blank = false;
    load(QUrl::fromLocalFile(QString::fromStdString(file)));
  }
  // Returns true once the script is handed to the page. The script's own result is dropped, so a
  // missing function or one that throws still gives true here. A null argument passes the host
  // object instead of a text; an empty text is passed as "".
  bool Call(const std::u16string& function, const std::u16string* argument) {
    if (!m_complete || m_blank) return false;
    const QString arg = argument ? JsString(*argument) : QString("window.__quenboxHost");
    // Both texts go into one arg call, which fills the places in a single pass; with two chained
    // calls a "%2" inside the function's name would be replaced as well.
    page()->runJavaScript(QString("(function () { var f = window[%1]; if (typeof f !== 'function') return false;"
                                  " try { f(%2); } catch (e) {} return true; })();")
                              .arg(JsString(function), arg));
    return true;
  }

 protected:
  bool event(QEvent* e) override {
    // The render widget comes as a child: its wheel events pass here first.
    if (e->type() == QEvent::ChildAdded)
      if (QObject* child = static_cast<QChildEvent*>(e)->child()) child->installEventFilter(this);
    return QWebEngineView::event(e);
  }
  // Returning true ends the event here. Control with the wheel would otherwise zoom the page.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Wheel && (static_cast<QWheelEvent*>(e)->modifiers() & Qt::ControlModifier)) return true;
    if (e->type() == QEvent::ContextMenu) return true;
    return QWebEngineView::eventFilter(watched, e);
  }

 private:
  // Declared before the channel so that it is destroyed after it: the channel holds a plain
  // pointer to the bridge.
  HostBridge m_bridge;
  QWebChannel m_channel;
  WindowId m_window;
  int32_t m_control;
  bool m_complete = false;
  bool m_blank = true;
};

// Keeps no state of its own. The casts rely on Load and Call being given widgets that Make
// returned.
class WebEngine final : public HtmlViewEngine {
 public:
  QWidget* Make(QWidget* parent, WindowId window, int32_t control) override {
    return new View(parent, window, control);
  }
  void Load(QWidget* view, const std::string& hostFile) override { static_cast<View*>(view)->LoadFile(hostFile); }
  bool Call(QWidget* view, const std::u16string& function, const std::u16string* argument) override {
    return static_cast<View*>(view)->Call(function, argument);
  }
};

}  // namespace

HostBridge::HostBridge(WindowId window, int32_t control) : m_window(window), m_control(control) {}

// The shim waits for this map: code 0 resolves its promise with value, another code rejects it
// with that code.
QVariantMap HostBridge::invoke(const QString& name, const QVariantList& args) {
  std::vector<std::u16string> texts;
  for (const QVariant& a : args) texts.push_back(a.toString().toStdU16String());
  const plat::dlg::HostAnswer answer = plat::dlg::CallHost(m_window, m_control, name.toStdU16String(), texts);
  QVariantMap out;
  out["code"] = answer.code;
  // Without a value the key is left out, so the page's promise resolves to undefined, which
  // differs from an empty text.
  if (answer.hasValue) out["value"] = QString::fromStdU16String(answer.value);
  return out;
}

// Call it before the application object is created: Qt takes the context sharing attribute only
// until then, so it is skipped when an application already exists.
void EnableHtmlViews() {
  if (!QCoreApplication::instance()) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (!std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // A value already in the environment wins, so flags can be changed from outside.
  if (!std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  SetHtmlViewEngine(std::make_unique<WebEngine>());
}

}  // namespace plat::qt
