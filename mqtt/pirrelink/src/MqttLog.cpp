/*
 * Passes log lines to one process-wide callback kept in an atomic, which SetLog may swap while
 * other threads log. Log and LogText load it once into a local, so a null stored meanwhile cannot
 * be called. Log formats and counts its lines; LogText hands its text on as it is.
 */
#include "MqttLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace pirrelink {
namespace {

std::atomic<MqttLogCallback> g_callback{nullptr};
std::atomic<unsigned long> g_formatted{0};

constexpr size_t kLineBuffer = 2048;

}  // namespace

bool LogEnabled() { return g_callback.load(std::memory_order_acquire) != nullptr; }

void Log(MQTTLogLevel level, const char* format, ...) {
  MqttLogCallback callback = g_callback.load(std::memory_order_acquire);
  if (!callback) return;
  g_formatted.fetch_add(1, std::memory_order_relaxed);
  char buffer[kLineBuffer];
  va_list args;
  va_start(args, format);
  int needed = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (needed < 0) return;
  // The returned length leaves out the terminator: 2047 fits the buffer, 2048 would be cut and
  // goes to the heap.
  if (static_cast<size_t>(needed) < kLineBuffer) {
    callback(level, std::string(buffer, static_cast<size_t>(needed)));
    return;
  }
  std::unique_ptr<char[]> heap(new (std::nothrow) char[static_cast<size_t>(needed) + 1]);
  if (!heap) return;
  // The first pass used up args, so the list is started again.
  va_start(args, format);
  vsnprintf(heap.get(), static_cast<size_t>(needed) + 1, format, args);
  va_end(args);
  callback(level, std::string(heap.get(), static_cast<size_t>(needed)));
}

void LogText(MQTTLogLevel level, const std::string& line) {
  MqttLogCallback callback = g_callback.load(std::memory_order_acquire);
  if (callback) callback(level, line);
}

unsigned long FormattedLineCount() { return g_formatted.load(); }

}  // namespace pirrelink

void SetLog(MqttLogCallback callback) { pirrelink::g_callback.store(callback, std::memory_order_release); }
