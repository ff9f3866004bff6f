// QBXSync.exe: the sync program over the engine library.
#include <cstdio>
#include <cstdlib>

#include "HVOSync.h"
#include "SyncEngine.h"

int main() {
  // The engine, like the application object, lives as long as the process.
  ISyncEngine* engine = CreateSyncEngine().release();
  const int exitCode = SyncProgramMain(*engine);
  // Threads that end only with the process (the main-program watch, the
  // keep-alive, an agent server left by a failed start-up) still run: the
  // process ends here without running static destructors beneath them.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}
