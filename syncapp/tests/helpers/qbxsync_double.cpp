// The sync program over the engine double, for the tests that run it as a
// process. It reads machine settings at start:
//   test.engine.record        host path of its JSON-lines record (default
//                             <machine root>/engine-double.jsonl)
//   test.engine.init, test.engine.needDataMigrate, test.engine.selectConfigCount,
//   test.engine.needSharedMigrate, test.engine.autoSyncResult: the double's answers
//   test.alert.hold           1: a message box stays open once recorded
//   test.dialogs.qt           1: the Qt backend (offscreen) and Qt's loop; its
//                             boxes are real and stay open until answered
// Every engine call is a line {"call": ...}; the call FinalizeSyncCtrl also
// tells whether the sync pipe still answered; every message box is a line
// {"box": text, "caption": ..., "style": ...}; the end is {"exit": code}.
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "HVOSync.h"
#include "PlistConfig.h"
#include "engine_double.h"
#include "plat/alert.h"
#include "plat/machine.h"
#include "plat/pipe.h"
#include "plat/settings.h"
#include "plat/utf.h"
#ifdef QUENBOX_WITH_QT
#include "plat/dialog.h"
#include "plat/qt_dialog.h"
#endif

namespace {

std::mutex g_lock;
std::ofstream g_out;

void Write(Json::Value line) {
  line["t_ns"] = Json::Int64(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  std::lock_guard<std::mutex> g(g_lock);
  g_out << Json::writeString(b, line) << '\n';
  g_out.flush();
}

}  // namespace

int main() {
  const std::string record =
      plat::MachineSetting("test.engine.record", (plat::MachineRoot() / "engine-double.jsonl").string());
  g_out.open(record, std::ios::binary | std::ios::app);

  syncapptest::EngineAnswers answers;
  answers.init = static_cast<int>(plat::MachineSettingInt("test.engine.init", 1));
  answers.needDataMigrate = plat::MachineSettingInt("test.engine.needDataMigrate", 0) != 0;
  answers.selectConfigCount = static_cast<int>(plat::MachineSettingInt("test.engine.selectConfigCount", 0));
  answers.needSharedMigrate = plat::MachineSettingInt("test.engine.needSharedMigrate", 0) != 0;
  answers.autoSyncResult = static_cast<int>(plat::MachineSettingInt("test.engine.autoSyncResult", 0));
  auto* engine = new syncapptest::EngineDouble(answers);
  engine->SetCallHook([](const std::string& call) {
    Json::Value line;
    line["call"] = call;
    if (call == "FinalizeSyncCtrl") {
      const std::u16string pipe = ReadPlistValue(u"CommAgent", u"SyncAppPipe", u"");
      line["syncPipe"] = plat::PipeClient::WaitForPipe(pipe, 1);
    }
    Write(line);
  });

  bool qt = false;
#ifdef QUENBOX_WITH_QT
  if (plat::MachineSettingInt("test.dialogs.qt", 0) != 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (plat::qt::EnsureApplication()) {
      plat::dlg::SetBackend(plat::qt::MakeQtBackend());
      SetMainLoopRunner([](CMessageFilter& filter) {
        return plat::qt::RunQueueLoop([&filter](const plat::win::Message& m) { return filter.PreTranslateMessage(m); });
      });
      qt = true;
    }
  }
  {
    Json::Value line;
    line["backend"] = qt ? "qt" : "none";
    Write(line);
  }
#endif
  const bool hold = plat::MachineSettingInt("test.alert.hold", 0) != 0;
  plat::ui::SetAlertSink([hold, qt](const plat::ui::AlertBox& box) {
    Json::Value line;
    line["box"] = plat::Utf16To8(box.text);
    line["caption"] = plat::Utf16To8(box.caption);
    line["style"] = box.style;
    Write(line);
#ifdef QUENBOX_WITH_QT
    if (qt) return plat::dlg::CurrentBackend().MessageBox(box);
#endif
    if (hold) {
      std::mutex never;
      std::condition_variable forever;
      std::unique_lock<std::mutex> g(never);
      forever.wait(g, [] { return false; });
    }
    return plat::ui::kIdOk;
  });

  const int exitCode = SyncProgramMain(*engine);
  Json::Value line;
  line["exit"] = exitCode;
  Write(line);
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
