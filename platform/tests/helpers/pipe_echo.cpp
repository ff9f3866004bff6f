// Serves the pipe named by argv[1]: each message is answered with the same
// bytes; "quit" ends the program. Prints "ready" once the pipe exists.
#include <cstdio>
#include <cstring>
#include <vector>

#include "plat/pipe.h"
#include "plat/utf.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto server = plat::PipeServer::Create(plat::Utf8To16(argv[1]));
  if (!server) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(0x40000);
  for (;;) {
    if (!server->Connect()) return 4;
    uint32_t got = 0;
    if (server->Read(buf.data(), buf.size(), &got)) {
      if (got == 4 && std::memcmp(buf.data(), "quit", 4) == 0) return 0;
      server->Write(buf.data(), got);
      server->Flush();
    }
    server->Disconnect();
  }
}
