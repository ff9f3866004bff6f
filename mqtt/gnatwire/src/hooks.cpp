// The random draw and the reconnect sleep, each replaceable by tests.
#include <chrono>
#include <functional>
#include <random>

#include "../testing/gnatwire_testing.h"
#include "gnatwire_internal.h"
#include "plat/time.h"

namespace {

std::mutex g_hook_mutex;
std::function<int()> g_random;
std::function<void(int)> g_sleep;

}  // namespace

// One generator for the process, seeded once on first use: a draw never
// reseeds it, so the characters of a generated id and the reconnect delays
// of clients started at the same moment differ.
int gnat_random_draw() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  if (g_random) return g_random();
  static std::mt19937 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(plat::TickCount64())};
    return std::mt19937(seed);
  }());
  return static_cast<int>(generator() & 0x7FFFFFFF);
}

// Waits `ms`, ending early on a stop or once a disconnect was asked for.
void gnat_reconnect_sleep(gnatwire *gw, int ms) {
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_sleep;
  }
  if (hook) {
    hook(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(gw->sleep_mutex);
  gw->sleep_cv.wait_for(lock, std::chrono::milliseconds(ms),
                        [gw] { return gw->stop_requested.load() || gnat_state_get(gw) == gnat_cs_disconnecting; });
}

bool gnat_stopping(gnatwire *gw) { return gw->stop_requested.load(); }

namespace gnatwire_testing {

void SetRandomHook(std::function<int()> draw) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_random = std::move(draw);
}

void SetReconnectSleepHook(std::function<void(int ms)> sleep) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_sleep = std::move(sleep);
}

void ResetHooks() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_random = nullptr;
  g_sleep = nullptr;
  SetProxyReplyTimeout(0);
}

}  // namespace gnatwire_testing
