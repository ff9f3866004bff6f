#pragma once
// Shared pieces of the sync program's tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "SyncManager.h"
#include "engine_double.h"
#include "main_standin_kit.h"

namespace syncapptest {

// Makes the test's machine root an installed machine: the install folder is
// the build's dist/ (plist.ini, the string table, QBXSync.exe). Nothing may
// write into that folder.
void InstallMachine();

// Runs the calling thread's messages (the work window's, the engine
// double's receiver's) until `done` holds; false at the bound.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// A driver on the test's thread over the engine double, talking to a real
// stand-in main program (no sign-in, no sync program).
class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The digest of a block as the stand-in records it.
  static std::string DigestOf(const void* data, size_t size) { return standin::Sha256Hex(data, size); }

  EngineDouble engine;
  std::unique_ptr<CSyncManager> driver;
  standin::MainStandin main;
};

}  // namespace syncapptest
