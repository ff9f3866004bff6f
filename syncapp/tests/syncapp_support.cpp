#include "syncapp_support.h"

#include <chrono>

#include "TestInstall.h"
#include "common_testing.h"
#include "plat/window.h"
#include "testing/machine_fixture.h"

namespace syncapptest {

void InstallMachine() {
  std::string error;
  ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    plat::win::Message message;
    while (plat::win::PeekMessage(&message, 0, 0, 0, true)) plat::win::DispatchMessage(message);
    // Asked after the queue is drained and before the clock is read, so `done` gets one look even
    // with timeoutMs 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    plat::win::WaitMessage(5);
  }
}

void DriverFixture::SetUp() {
  ResetLogManagerForTest();  // the log manager reads this machine root's settings
  InstallMachine();
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
  driver = std::make_unique<CSyncManager>(engine, plat::win::CurrentThreadId());
  ASSERT_TRUE(driver->Load());
}

void DriverFixture::TearDown() {
  if (driver) driver->Uninit();
  driver.reset();
  ResetLogManagerForTest();
}

}  // namespace syncapptest
