#pragma once
// Process-wide values of the server API library, shared by every controller
// of the process: the session cookie store and the process unique key.
#include <string>

// The session cookie text, copied under the store's lock.
std::u16string GetCookie();
// Replaces the session cookie text (the login layer after each login answer,
// the legacy controller's cookie update, the REST header handler).
void SetCookie(const std::u16string& value);

// 11 upper-case hex digits made once per process from a new GUID; the same
// buffer for the life of the process.
const char* GetProcessUniqueKey();
