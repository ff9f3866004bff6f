// Second process for the ini tests: writes <count> keys "<prefix><i>" = "<i>"
// into section "Shared" of the given ini file (a Windows path), one write
// each, in the machine root named by QUENBOX_MACHINE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/ini.h"
#include "plat/utf.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ini_writer <file> <prefix> <count>\n");
    return 2;
  }
  std::u16string file = plat::Utf8To16(argv[1]);
  std::u16string prefix = plat::Utf8To16(argv[2]);
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    std::u16string key = prefix + plat::Utf8To16(std::to_string(i));
    std::u16string value = plat::Utf8To16(std::to_string(i));
    if (!plat::WritePrivateProfileString(u"Shared", key.c_str(), value.c_str(), file.c_str())) return 1;
  }
  return 0;
}
