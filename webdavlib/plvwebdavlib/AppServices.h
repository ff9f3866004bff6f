#pragma once
// The few login-layer services the REST requests use: the API host of this
// deployment, the access-restriction notice (registry value and message to
// the main program's window).
#include <cstdint>
#include <string>

// plist.ini [HostConfig] "ApiHost" (else [AppModuleInfo] "ApiHost", else the
// installation's default name) with the server phase's prefix in front.
std::string GetDeploymentApiHost();

// The part after the last ":" trimmed of blanks, tabs, vertical tabs and line
// feeds; empty when the text has no ":".
std::u16string TextAfterLastColonTrimmed(const std::u16string& text);

// REG_SZ "RestrictIp" under HKCU <product root>\LoginOpt\<recent_id0>; an
// empty text deletes the value.
void SaveRestrictIp(const std::u16string& text);

// Message 3125 (wParam 0, lParam = flag) to the window of class
// QuenboxWndClass when it exists.
inline constexpr uint32_t kMsgAccessRestriction = 3125;
void PostAccessRestrictionToMainWindow(uint8_t flag);

// Posts to the first top-level window of the class when it exists (in any
// process of the machine root and user); false when there is none or the
// post failed.
bool PostToWindowOfClass(const char16_t* windowClass, uint32_t msg, uintptr_t wparam, intptr_t lparam);

