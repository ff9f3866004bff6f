// Second process for the placeholder tests: registers or drops a sync root
// (a Windows path) in the machine root named by QUENBOX_MACHINE.
//   register <path>    exit 0 when registered
//   unregister <path>  exit 0 when dropped
//   pin <path> <state> exit 0 when the item's pin is set to the state (a
//                      CF pin state number), for it alone
//   notinsync <path>   exit 0 when the item is marked not in sync
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/utf.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "pin") == 0) {
    plat::File f = plat::File::Open(plat::Utf8To16(argv[2]), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting,
                                    plat::fflag::kBackupSemantics);
    if (!f) return 1;
    return plat::cf::SetPinState(f, static_cast<uint32_t>(std::atoi(argv[3])), 0) == plat::cf::kOk ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "notinsync") == 0) {
    plat::File f = plat::File::Open(plat::Utf8To16(argv[2]), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting,
                                    plat::fflag::kBackupSemantics);
    int64_t usn = 0;
    return f && plat::cf::SetInSyncState(f, plat::cf::kNotInSync, 0, &usn) == plat::cf::kOk ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: syncroot_peer register|unregister|notinsync <path> | pin <path> <state>\n");
    return 2;
  }
  std::u16string path = plat::Utf8To16(argv[2]);
  if (std::strcmp(argv[1], "register") == 0) {
    plat::cf::SyncRegistration reg;
    reg.provider_name = u"PeerProvider";
    reg.provider_version = u"1.0";
    plat::cf::SyncPolicies pol;
    return plat::cf::RegisterSyncRoot(path, reg, pol, 0) == plat::cf::kOk ? 0 : 1;
  }
  if (std::strcmp(argv[1], "unregister") == 0) return plat::cf::UnregisterSyncRoot(path) == plat::cf::kOk ? 0 : 1;
  return 2;
}
