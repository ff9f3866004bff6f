// qbx-machine: prepares a machine root.
//   qbx-machine setup --dist <dir>   install the product over the build's dist/
//   qbx-machine remove               remove the install link and values
//   qbx-machine pin <windows path>   keep an item on this device (its pin
//                                    attribute, as a user sets it)
// The machine root is QUENBOX_MACHINE (or its default).
#include <cstdio>
#include <cstring>
#include <string>

#include "TestInstall.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/utf.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qbx-machine setup --dist <dir>\n"
               "       qbx-machine remove\n"
               "       qbx-machine pin <windows path>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::string error;
  if (command == "setup") {
    std::string dist;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--dist") == 0 && i + 1 < argc) {
        dist = argv[++i];
      } else {
        return Usage();
      }
    }
    if (dist.empty()) return Usage();
    if (!InstallMachineRoot(dist, &error)) {
      std::fprintf(stderr, "qbx-machine: %s\n", error.c_str());
      return 1;
    }
    std::printf("installed %s on machine root %s\n", dist.c_str(), plat::MachineRoot().c_str());
    return 0;
  }
  if (command == "remove") {
    if (!UninstallMachineRoot(&error)) {
      std::fprintf(stderr, "qbx-machine: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "pin") {
    if (argc != 3) return Usage();
    const std::u16string path = plat::Utf8To16(argv[2]);
    const uint32_t attributes = plat::GetFileAttributes(path);
    if (attributes == plat::kInvalidFileAttributes ||
        !plat::SetFileAttributes(path, (attributes & ~plat::fattr::kUnpinned) | plat::fattr::kPinned)) {
      std::fprintf(stderr, "qbx-machine: cannot pin %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  return Usage();
}
