// QBXSync.exe: the sync program over the engine library.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FailLogWindows.h"
#include "HVOSync.h"
#include "SyncEngine.h"
#include "plat/dialog.h"
#ifdef QUENBOX_WITH_QT
#include <filesystem>

#include "DataFolders.h"
#include "UiLanguage.h"
#include "plat/path.h"
#include "plat/qt_dialog.h"
#endif
#ifdef QUENBOX_WITH_QTWEB
#include "plat/qt_web.h"
#endif

namespace {

#ifdef QUENBOX_WITH_QT
// Res\<language>\png of the install folder, the English one when the
// language has none.
std::string PictureFolder() {
  const std::u16string res = GetInstallPathOrModuleFolder() + u"\\Res\\";
  std::filesystem::path folder = plat::HostPathOf(res + GetUiLanguageCode() + u"\\png");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) folder = plat::HostPathOf(res + u"en_US\\png");
  return folder.string();
}
#endif

// The dialogs on the desktop when there is one; without, they are recorded
// only: questions stay open (the engine waits as for a user who does not
// answer) and boxes answer as plat's default.
void ChooseDialogBackend() {
  // An end-to-end test that answers the dialogs itself wants them recorded,
  // display or not.
  const char* answerer = std::getenv(plat::dlg::kTestAnswererSetting);
  const bool answered = answerer && *answerer;
#ifdef QUENBOX_WITH_QT
#ifdef QUENBOX_WITH_QTWEB
  // Before the application object: the progress window's page view. Qt
  // WebEngine needs a GL context, which the offscreen and minimal platforms
  // lack: there the page stays away (its calls are skipped).
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const bool gl = !qpa || (std::string_view(qpa) != "offscreen" && std::string_view(qpa) != "minimal");
  if (!answered && plat::qt::DisplayAvailable() && gl) plat::qt::EnableHtmlViews();
#endif
  if (!answered && plat::qt::DisplayAvailable() && plat::qt::EnsureApplication()) {
    const std::string pictures = PictureFolder();
    // The failure logs leave their lists without columns when an icon is
    // missing, as they would when it failed to load.
    SetPictureCheck([pictures](int32_t id) {
      std::error_code ec;
      return std::filesystem::is_regular_file(std::filesystem::path(pictures) / (std::to_string(id) + ".png"), ec);
    });
    plat::dlg::SetBackend(plat::qt::MakeQtBackend(pictures));
    SetMainLoopRunner([](CMessageFilter& filter) {
      return plat::qt::RunQueueLoop([&filter](const plat::win::Message& m) { return filter.PreTranslateMessage(m); });
    });
    return;
  }
#endif
  plat::dlg::SetBackend(nullptr);
  std::string why;
  if (answered && plat::dlg::ConnectTestAnswerer(&why)) {
    std::fprintf(stderr, "QBXSync: dialogs are recorded and answered by the test answerer\n");
    return;
  }
  if (answered) std::fprintf(stderr, "QBXSync: the test answerer cannot be used: %s\n", why.c_str());
  std::fprintf(stderr, "QBXSync: no display: dialogs are recorded only and their questions stay open\n");
}

}  // namespace

int main() {
  // The engine, like the application object, lives as long as the process.
  ChooseDialogBackend();
  ISyncEngine* engine = CreateSyncEngine().release();
  const int exitCode = SyncProgramMain(*engine);
  // Threads that end only with the process (the main-program watch, the
  // keep-alive, an agent server left by a failed start-up) still run: the
  // process ends here without running static destructors beneath them.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
