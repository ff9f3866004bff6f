// Second process for the collector tests: a library logger spooling under the
// given host folder posts <count> events of about 1 KiB, then ends its session.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/collector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: collector_spool <root> <count>\n");
    return 2;
  }
  plat::collector::Logger logger =
      plat::collector::LoggerBuilder("", "0123456789abcdef0123456789abcdef", "5.2.0.1").setLogRootPath(argv[1]).build();
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) logger.e(std::string(1000, 'x') + std::to_string(i), {});
  plat::collector::Finish();
  return plat::collector::SpoolFolder() == std::string(argv[1]) + "/collector/" ? 0 : 3;
}
