// The test hooks of common_testing.h, over the module state of ModuleState.h.
#include "common_testing.h"

#include "LogManager.h"
#include "ModuleState.h"
#include "PerformanceLog.h"
#include "VeskLogger.h"
#include "plat/collector.h"

// Puts process-wide logging state back to its start between tests, or plants values in it, taking
// the matching lock where the state has one. The manager pointer is swapped for null and its ready
// flag dropped before the object is deleted, and the kept log file and last write cost go with it,
// so the next test starts without them.
void ResetLogManagerForTest() {
  std::lock_guard<std::recursive_mutex> lock(module_state::g_managerInitLock);
  CLogManager* m = module_state::g_manager.exchange(nullptr);
  module_state::g_managerReady = false;
  delete m;
  CloseKeptLogFile();
  ResetLastWriteCostForTest();
}

void NoteLogFilesRemovedForTest() { NoteLogFolderChange(); }

void ResetLastWriteCostForTest() {
  module_state::g_costMs.store(module_state::kNoWriteCost);
}

void ResetVeskLoggerForTest() {
  std::lock_guard<std::recursive_mutex> lock(module_state::VeskInitMutex());
  if (CVeskLogger* v = module_state::g_vesk) {
    // Finish runs only for an initialized client, and before the object is deleted.
    if (v->IsInitialized()) plat::collector::Finish();
    delete v;
    module_state::g_vesk = nullptr;
  }
}

void SetVeskModuleNameForTest(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(module_state::g_veskNameLock);
  module_state::g_veskModuleName = name;
}

void SetVeskVersionForTest(const std::u16string& version) {
  std::lock_guard<std::mutex> lock(module_state::g_veskNameLock);
  module_state::g_veskVersion = version;
}

void DestroyPerformanceLogForTest() { PerformanceLog::DestroyInstance(); }
