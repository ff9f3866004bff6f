// Prints the service-type text the engine's socket-path request builder
// chooses in this process for the module kind of argv[1] (empty when the
// builder refuses the kind). Tests run it under other file names.
#include <cstdio>
#include <cstdlib>

#include "WebDAVProtocol.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  CWebDAVProtocol builder;
  if (!builder.Init(std::atoi(argv[1]), u"")) return 1;
  std::printf("%s\n", builder.ServiceType());
  return 0;
}
