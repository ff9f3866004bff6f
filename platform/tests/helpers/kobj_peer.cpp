// Second process for the kernel-object tests. One command per run:
//   hold-mutex <name>             take the mutex, print "owned <result>", hold it until
//                                 stdin closes (or the process is killed), release, exit 0
//   count <mutex> <mapping> <n>   n times: take the mutex, bump the uint32 at the start of
//                                 the mapping by a slow read-modify-write, release
//   count-reopen <mutex> <mapping> <n>  the same, creating and closing the mutex each time
//   wait-event <name> <ms>        print the wait's result; exit 0 when signalled, 1 otherwise
//   set-event <name>              open the event and set it
//   create <kind> <name>          create (mutex, event, mapping of 4096 bytes), print
//                                 "created <last error>", hold until stdin closes
//   open <kind> <name>            print "open <last error>" (0 when it opened)
//   map-write <name> <size> <text>  create the mapping, write text at 0, print
//                                 "ready <last error>", hold until stdin closes
//   map-read <name>               print the text at the start of the mapping
// Exit 3 on a usage or set-up error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "plat/kobj.h"

using namespace plat;

namespace {

void Say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void HoldUntilStdinCloses() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

KHandle Open(const std::string& kind, const std::string& name) {
  if (kind == "mutex") return OpenMutexObject(name);
  if (kind == "event") return OpenEventObject(name);
  return OpenSharedMemory(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 3;
  std::string cmd = argv[1];
  std::string name = argv[2];

  if (cmd == "hold-mutex") {
    KHandle m = CreateMutexObject(name);
    if (!m) return 3;
    uint32_t r = WaitForObject(m, kInfinite);
    Say("owned " + std::to_string(r));
    HoldUntilStdinCloses();
    ReleaseMutexObject(m);
    CloseKHandle(m);
    return 0;
  }
  if ((cmd == "count" || cmd == "count-reopen") && argc == 5) {
    bool reopen = cmd == "count-reopen";
    KHandle m = CreateMutexObject(name);
    KHandle map = CreateSharedMemory(std::string(argv[3]), 4096);
    if (!m || !map) return 3;
    auto* counter = static_cast<volatile uint32_t*>(MapView(map, kMapAllAccess));
    if (!counter) return 3;
    int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      if (reopen) {
        CloseKHandle(m);
        m = CreateMutexObject(name);
        if (!m) return 5;
      }
      uint32_t r = WaitForObject(m, 10000);
      if (r != kWaitObject0) return 4;
      uint32_t v = *counter;
      std::this_thread::yield();
      *counter = v + 1;
      ReleaseMutexObject(m);
    }
    UnmapView(const_cast<uint32_t*>(counter));
    CloseKHandle(map);
    CloseKHandle(m);
    return 0;
  }
  if (cmd == "wait-event" && argc == 4) {
    KHandle e = OpenEventObject(name, kSynchronize);
    if (!e) return 3;
    uint32_t r = WaitForObject(e, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    Say("wait " + std::to_string(r));
    return r == kWaitObject0 ? 0 : 1;
  }
  if (cmd == "set-event") {
    KHandle e = OpenEventObject(name, kEventModifyState);
    if (!e) return 3;
    return SetEventObject(e) ? 0 : 3;
  }
  if (cmd == "create" && argc == 4) {
    std::string kind = name;
    std::string n = argv[3];
    KHandle h = kind == "mutex"   ? CreateMutexObject(n)
                : kind == "event" ? CreateEventObject(n, EventReset::kManual, false)
                                  : CreateSharedMemory(n, 4096);
    Say("created " + std::to_string(h ? LastError() : 1000000 + LastError()));
    HoldUntilStdinCloses();
    return 0;
  }
  if (cmd == "open" && argc == 4) {
    KHandle h = Open(name, argv[3]);
    Say("open " + std::to_string(h ? 0 : LastError()));
    return 0;
  }
  if (cmd == "map-write" && argc == 5) {
    KHandle map = CreateSharedMemory(name, std::strtoull(argv[3], nullptr, 10));
    if (!map) return 3;
    ErrorCode created = LastError();
    char* view = static_cast<char*>(MapView(map, kMapAllAccess));
    if (!view) return 3;
    std::strcpy(view, argv[4]);
    Say("ready " + std::to_string(created));
    HoldUntilStdinCloses();
    UnmapView(view);
    CloseKHandle(map);
    return 0;
  }
  if (cmd == "map-read") {
    KHandle map = OpenSharedMemory(name, kMapRead);
    if (!map) {
      Say("missing " + std::to_string(LastError()));
      return 0;
    }
    const char* view = static_cast<const char*>(MapView(map, kMapRead));
    if (!view) return 3;
    Say(std::string("text ") + view);
    return 0;
  }
  return 3;
}
