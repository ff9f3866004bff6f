#pragma once
// Alerts: message boxes shown to the user from any thread, and the
// platform's background task runner that alert code uses so that the
// thread raising an alert never waits for the user.
//
// There is no desktop UI yet: a message box goes to the alert sink. The
// default sink writes "alert: <caption>: <text>" to standard error and
// answers IDOK at once; tests install a sink of their own that records the
// box and answers it (possibly later, from another thread).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat::ui {

// Message box styles and answers (the values of the desktop API).
inline constexpr uint32_t kMbOk = 0x0;
inline constexpr uint32_t kMbOkCancel = 0x1;
inline constexpr uint32_t kMbYesNo = 0x4;
inline constexpr uint32_t kMbSetForeground = 0x10000;
inline constexpr uint32_t kMbTopmost = 0x40000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

struct AlertBox {
  uintptr_t owner = 0;  // owner window, 0 for none
  std::u16string text;
  std::u16string caption;
  uint32_t style = 0;
};

// Answers a box; called on the thread that shows it.
using AlertSink = std::function<int(const AlertBox&)>;

// Installs the process's sink (an empty one restores the default) and
// returns the one it replaces.
AlertSink SetAlertSink(AlertSink sink);

// Shows the box and returns the user's answer; blocks until answered.
int MessageBox(uintptr_t owner, std::u16string_view text, std::u16string_view caption, uint32_t style);

// Runs `task` on a background thread of its own, not waited for. False when
// no thread could be started (the task is then dropped).
bool RunBackgroundTask(std::function<void()> task);

}  // namespace plat::ui
