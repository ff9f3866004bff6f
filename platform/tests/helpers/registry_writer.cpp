// Second process for the registry tests: writes `count` values below
// HKCU\Software\RegTest\<name> of the machine root it inherits, each as its
// own transaction: "v<i>" (text "value <i>") and then "counter" = i.
// Usage: plat_helper_registry_writer <name> <count>. Exit code 0 when every
// write succeeded, else the first failing result code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/registry.h"
#include "plat/utf.h"

int main(int argc, char** argv) {
  using namespace plat::reg;
  if (argc != 3) return 87;
  std::u16string path = u"Software\\RegTest\\" + plat::Utf8To16(argv[1]);
  int count = std::atoi(argv[2]);
  RegKey key;
  if (plat::ErrorCode e = key.Create(kCurrentUser, path)) return static_cast<int>(e);
  for (int i = 1; i <= count; ++i) {
    std::u16string n = plat::Utf8To16(std::to_string(i));
    if (plat::ErrorCode e = SetString(key, u"v" + n, u"value " + n)) return static_cast<int>(e);
    if (plat::ErrorCode e = SetDword(key, u"counter", static_cast<uint32_t>(i))) return static_cast<int>(e);
  }
  std::puts("done");
  return 0;
}
