/*
 * Gathers small services around configuration, registry and window messages: it builds the API
 * host from the first source that has one, and passes the access-restriction notice on as a stored
 * text and a posted message.
 */
#include "AppServices.h"

#include "plat/window.h"

#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UserValues.h"

std::string GetDeploymentApiHost() {
  LoadHostConfig();
  std::u16string host = ReadPlistValue(u"HostConfig", u"ApiHost", u"");
  if (host.empty()) host = ReadPlistValue(u"AppModuleInfo", u"ApiHost", u"");
  if (host.empty()) host = GetServiceHostName(u"ApiHost");  // the installation's default
  return ApiHostPrefixA() + WideToAnsi(host);
}

// For "a:b: 42\n" the last colon is at 3, the rest is " 42\n", and trimming to b = 1, e = 3 gives
// "42". A colon at the very end gives an empty text.
std::u16string TextAfterLastColonTrimmed(const std::u16string& text) {
  size_t colon = text.rfind(u':');
  if (colon == std::u16string::npos) return {};
  std::u16string part = text.substr(colon + 1);
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\n'; };
  size_t b = 0, e = part.size();
  while (b < e && blank(part[b])) ++b;
  while (e > b && blank(part[e - 1])) --e;
  return part.substr(b, e - b);
}

void SaveRestrictIp(const std::u16string& text) {
  WriteRegistryString(plat::reg::kCurrentUser, GetAccountKeyPath(GetRecentAccountId()), u"RestrictIp", text,
                      kRegistryPersistent, plat::reg::kAllAccess);
}

bool PostToWindowOfClass(const char16_t* windowClass, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  // Posted, never sent: no transport thread waits for the window's thread.
  const plat::win::Hwnd window = plat::win::FindWindow(windowClass ? windowClass : u"");
  return window != 0 && plat::win::PostMessage(window, msg, wparam, lparam);
}

// The flag is unsigned, so it arrives as 0 to 255 and not negative. The result is dropped: a
// missing window is no error here.
void PostAccessRestrictionToMainWindow(uint8_t flag) {
  PostToWindowOfClass(u"QuenboxWndClass", kMsgAccessRestriction, 0, static_cast<intptr_t>(flag));
}
