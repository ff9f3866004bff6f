// Owns a hidden window of the class named by argv[1] (QuenboxWndClass when
// absent) and records what it receives: prints "ready <handle>", then one line
// "msg <message> <wparam> <lparam>" per dispatched message, and for
// WM_COPYDATA "copydata <wparam> <dwData> <cbData> <bytes in hex>" (answering
// cbData + 1000). Message 0x8001 stops reading until the process ends (its
// queue fills up); 0x8002 ends the program; 0x8003 ends the process at once,
// without answering.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "plat/utf.h"
#include "plat/window.h"

int main(int argc, char** argv) {
  const std::u16string cls = plat::Utf8To16(argc > 1 ? argv[1] : "QuenboxWndClass");
  plat::win::RegisterWindowClass(cls, [](plat::win::Hwnd, uint32_t msg, uintptr_t w, intptr_t l) {
    if (msg == plat::win::kWmCopyData) {
      const auto* cd = reinterpret_cast<const plat::win::CopyData*>(l);
      std::string hex;
      for (uint32_t i = 0; i < cd->cbData; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(cd->lpData)[i]);
        hex += b;
      }
      std::printf("copydata %ju %ju %u %s\n", static_cast<uintmax_t>(w), static_cast<uintmax_t>(cd->dwData),
                  cd->cbData, hex.c_str());
      std::fflush(stdout);
      return static_cast<intptr_t>(cd->cbData) + 1000;
    }
    if (msg == 0x8003) ::_exit(0);
    std::printf("msg %u %ju %jd\n", msg, static_cast<uintmax_t>(w), static_cast<intmax_t>(l));
    std::fflush(stdout);
    if (msg == 0x8001) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (msg == 0x8002) plat::win::PostQuitMessage(0);
    return intptr_t{0};
  });
  const plat::win::Hwnd h = plat::win::CreateHiddenWindow(cls, u"");
  if (!h) return 3;
  std::printf("ready %d\n", h);
  std::fflush(stdout);
  plat::win::Message m;
  while (plat::win::GetMessage(&m) > 0) plat::win::DispatchMessage(m);
  return 0;
}
