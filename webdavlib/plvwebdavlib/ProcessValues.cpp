#include "ProcessValues.h"

#include <mutex>

#include "TextConvert.h"
#include "plat/sysinfo.h"

namespace {

struct CookieStore {
  std::mutex lock;
  std::u16string text;
};

CookieStore& Cookies() {
  static CookieStore store;
  return store;
}

}  // namespace

std::u16string GetCookie() {
  CookieStore& c = Cookies();
  std::lock_guard<std::mutex> g(c.lock);
  return c.text;
}

void SetCookie(const std::u16string& value) {
  CookieStore& c = Cookies();
  std::lock_guard<std::mutex> g(c.lock);
  c.text = value;
}

const char* GetProcessUniqueKey() {
  // A function-local static: two threads asking at once get the same key.
  static const std::string key = [] {
    plat::Guid guid;
    plat::NewGuid(&guid);
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: the group after the last hyphen.
    std::u16string text = plat::GuidToString(guid);
    size_t dash = text.rfind(u'-');
    std::u16string last = dash == std::u16string::npos ? text : text.substr(dash + 1);
    std::string ansi = WideToAnsi(last);
    if (ansi.size() > 11) ansi.resize(11);
    return ansi;
  }();
  return key.c_str();
}
