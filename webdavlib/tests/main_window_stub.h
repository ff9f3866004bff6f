#pragma once
// A hidden QuenboxWndClass window on the test's thread, standing in for the
// main program's window: what the library posts to it waits in the thread's
// queue until the test reads it.
#include <cstdint>
#include <vector>

#include "plat/window.h"

namespace wndtest {

class MainWindowStub {
 public:
  MainWindowStub() {
    // The class stays registered for the test program's life.
    plat::win::RegisterWindowClass(u"QuenboxWndClass", [](plat::win::Hwnd, uint32_t, uintptr_t, intptr_t) {
      return intptr_t{0};
    });
    hwnd = plat::win::CreateHiddenWindow(u"QuenboxWndClass", u"");
  }
  ~MainWindowStub() {
    if (hwnd) plat::win::DestroyWindow(hwnd);
    Drain();
  }
  // Everything posted so far (local posts are in the queue once posted).
  std::vector<plat::win::Message> Drain() {
    std::vector<plat::win::Message> out;
    plat::win::Message m;
    while (plat::win::PeekMessage(&m, 0, 0, 0, true)) out.push_back(m);
    return out;
  }
  plat::win::Hwnd hwnd = 0;
};

}  // namespace wndtest
