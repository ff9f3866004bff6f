#pragma once
// The desktop session as the product's shell helpers see it: whether the
// desktop shell (the file manager session) runs, opening a file-manager
// window on a folder or with an item selected, the file-manager windows of
// the session and their refresh, and the Recycle Bin icon notice.
//
// On a real session the shell counts as running while the session has a
// display (WAYLAND_DISPLAY or DISPLAY); folder windows open through
// xdg-open (argv, never a shell string); the windows of other programs are
// not visible, so the window list is empty. Tests and the demo drive it by
// machine settings:
//   "desktop.shell"   "running" / "stopped" overrides the display test;
//   "desktop.record"  "1": launches and refreshes are recorded (in
//                     <run>/desktop-record.txt) instead of reaching the host;
//   "desktop.windows" the window list: location URLs separated by "|";
//                     "none" makes the window list unavailable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::desktop {

// True while the desktop shell of the session runs.
bool ShellRunning();

// Opens a file-manager window on `folder` (a Windows path); with
// `select_item`, on the folder of `folder` showing that item. False with the
// last error set when the launch fails (2 when the path maps nowhere).
bool OpenFileManager(std::u16string_view path, bool select_item);

// Opens an address (a web page, a help page) in the user's browser, the
// address passed as one argument; false with the last error set when the
// launch fails (87 for an empty address).
bool OpenAddress(std::u16string_view address);

// The file-manager windows' location URLs ("file:///C:/..."), in window
// order; nullopt when the window list is unavailable.
std::optional<std::vector<std::u16string>> ShellWindowLocations();
// Refreshes window number `index` of ShellWindowLocations; false when there
// is no such window.
bool RefreshShellWindow(size_t index);

// Tells the shell that an item changed (SHChangeNotify): `event` is the
// shell's change kind (0x2000 an item updated, 0x1000 a folder's contents
// ...), `flags` the form of the items (5: wide paths). There is no file
// manager here that listens; while "desktop.record" is "1" the notice is
// recorded as "notify <event in hex> <item1>[|<item2>]".
inline constexpr uint32_t kShcneUpdateDir = 0x1000;
inline constexpr uint32_t kShcneUpdateItem = 0x2000;
inline constexpr uint32_t kShcnfPathW = 5;
void ShellChangeNotify(uint32_t event, uint32_t flags, std::u16string_view item1, std::u16string_view item2 = {});

// What was recorded while "desktop.record" is "1": lines "open <path>",
// "select <path>", "address <address>", "refresh <url>", "notify <event> <path>".
std::vector<std::u16string> RecordedActions();

}  // namespace plat::desktop
