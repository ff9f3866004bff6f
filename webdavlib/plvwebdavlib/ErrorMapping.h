#pragma once
// One kind of error for the library's callers (a Win32 code), the clean-up of
// server display names into folder names, the white-space trims, and the
// local address of the last server connection, whose change is announced to
// the main program's window.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerItems.h"

// The three tables of CWebDAVController::HvoErrorToWin32, for callers that
// hold one value only. The socket table answers 0 for 0.
int32_t SocketErrorToWin32(int32_t code);
int32_t ServerResultToWin32(int32_t code);
int32_t HttpStatusToWin32(int32_t status);
// Socket result first, then the server result code, then the HTTP status.
int32_t ErrorTripleToWin32(int32_t socketError, int32_t httpStatus, int32_t resultCode);

// Forbidden characters (\ / : * ? " | < >) become blanks; trailing, then
// leading, blanks and dots go (unless the name is only blanks and dots);
// then the white-space trims.
void MakeValidFileName(std::u16string& name);
void MakeValidFileNames(std::vector<stGROUP_ROOT_INFO>& roots);

// Copies without leading / trailing blank, tab, vertical tab and line feed;
// a text made only of those comes back unchanged.
std::u16string TrimLeftWhitespace(const std::u16string& text);
std::u16string TrimRightWhitespace(const std::u16string& text);

// The private message posted (0, 0) to the main program's hidden window when
// the local address of the server connection changed.
inline constexpr uint32_t WM_LOCAL_IP_CHANGED = 3124;
inline constexpr const char16_t kMainWindowClass[] = u"QuenboxWndClass";

// An empty address is ignored; the first is stored silently; a different one
// is stored and WM_LOCAL_IP_CHANGED posted.
void SetLocalIpAddress(const std::u16string& address);
// Replaces the remembered address without any notice.
void SetLocalAddressText(const std::u16string& address);
bool IsSameLocalAddress(const std::u16string& text);
std::u16string GetLocalIpAddress();
// Posts WM_LOCAL_IP_CHANGED when the main program's window exists.
void PostLocalIpChanged();
