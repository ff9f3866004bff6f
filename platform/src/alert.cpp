// Alerts: the sink that answers message boxes, and background tasks.
#include "plat/alert.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "plat/utf.h"

namespace plat::ui {

namespace {

// Guards the stored sink while it is swapped or copied; it is not held while a sink runs.
std::mutex g_sinkMutex;
AlertSink& Sink() {
  static AlertSink sink;
  return sink;
}

int DefaultSink(const AlertBox& box) {
  std::fprintf(stderr, "alert: %s: %s\n", Utf16To8(box.caption).c_str(), Utf16To8(box.text).c_str());
  // The low four bits of the style pick the answer, so that nobody has to be there to click.
  return (box.style & 0xF) == kMbYesNo ? kIdYes : kIdOk;
}

}  // namespace

AlertSink SetAlertSink(AlertSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  AlertSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

int MessageBox(uintptr_t owner, std::u16string_view text, std::u16string_view caption, uint32_t style) {
  AlertBox box{owner, std::u16string(text), std::u16string(caption), style};
  AlertSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = Sink();
  }
  // Runs after the lock is released, so a sink may itself call MessageBox or SetAlertSink without
  // deadlocking.
  return sink ? sink(box) : DefaultSink(box);
}

bool RunBackgroundTask(std::function<void()> task) {
  if (!task) return false;
  try {
    // An exception that leaves the task ends the process; the catch below covers a thread that
    // cannot start.
    std::thread([t = std::move(task)] { t(); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace plat::ui
