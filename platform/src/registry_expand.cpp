// %NAME% expansion of expandable text.
#include <cstdlib>
#include <cstring>

#include "plat/errors.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "plat/wcase.h"

// Replaces %NAME% references in UTF-16 text. The string form scans left to right and hands each
// name found between two percent signs to LookupVariable. That tries the process environment,
// first by exact name and then ignoring case, and falls back to the fixed Windows values of
// MachineVariable. The buffer form runs the string form and adds the size reporting a C caller
// needs.
extern char** environ;

namespace plat {

namespace {

// Variables a Windows session always has, named after the machine's Windows
// folders, for a process whose environment lacks them.
bool MachineVariable(std::u16string_view name, std::u16string* value) {
  auto is = [&](std::u16string_view n) { return EqualsNoCase(name, n); };
  if (is(u"USERPROFILE")) {
    *value = u"C:\\Users\\" + UserName();
  } else if (is(u"LOCALAPPDATA")) {
    *value = u"C:\\Users\\" + UserName() + u"\\AppData\\Local";
  } else if (is(u"APPDATA")) {
    *value = u"C:\\Users\\" + UserName() + u"\\AppData\\Roaming";
  } else if (is(u"ProgramFiles") || is(u"ProgramW6432")) {
    *value = u"C:\\Program Files";
  } else if (is(u"ProgramFiles(x86)")) {
    *value = u"C:\\Program Files (x86)";
  } else if (is(u"ProgramData")) {
    *value = u"C:\\ProgramData";
  } else if (is(u"SystemDrive")) {
    *value = u"C:";
  } else if (is(u"SystemRoot") || is(u"windir")) {
    *value = u"C:\\Windows";
  } else if (is(u"USERNAME")) {
    *value = UserName();
  } else {
    return false;
  }
  return true;
}

bool LookupVariable(std::u16string_view name, std::u16string* value) {
  std::string n8 = Utf16To8(name);
  // An entry such as A=B=C could otherwise answer to the name "A=B", so a name with "=" skips the
  // environment.
  if (n8.find('=') == std::string::npos) {
    if (const char* v = std::getenv(n8.c_str())) {
      *value = Utf8To16(v);
      return true;
    }
    // Windows names ignore case.
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      std::u16string k = Utf8To16(std::string_view(*e, static_cast<size_t>(eq - *e)));
      if (EqualsNoCase(k, name)) {
        *value = Utf8To16(eq + 1);
        return true;
      }
    }
  }
  return MachineVariable(name, value);
}

}  // namespace

std::u16string ExpandEnvironmentText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char16_t ch = text[i];
    if (ch != u'%') {
      out.push_back(ch);
      ++i;
      continue;
    }
    // With "a" unknown, "%a%windir%" first yields "%a", then the second "%" opens "%windir%",
    // giving "%aC:\Windows".
    size_t close = text.find(u'%', i + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::u16string_view name = text.substr(i + 1, close - i - 1);
    std::u16string value;
    if (!name.empty() && LookupVariable(name, &value)) {
      // The value is not scanned again, so percent signs inside it stay as they are.
      out += value;
      i = close + 1;
    } else {
      // Not a variable: keep "%name" and let the closing "%" open the next.
      out.push_back(u'%');
      out.append(name);
      i = close;
    }
  }
  return out;
}

uint32_t ExpandEnvironmentText(const char16_t* src, char16_t* dst, uint32_t dst_units) {
  if (!src) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  std::u16string r = ExpandEnvironmentText(std::u16string_view(src));
  // Counts units with the terminator: "C:" needs 3. A null or too small buffer is left untouched
  // and the caller learns the size from the result.
  uint32_t need = static_cast<uint32_t>(r.size() + 1);
  if (dst && dst_units >= need) {
    std::memcpy(dst, r.data(), r.size() * 2);
    dst[r.size()] = u'\0';
  }
  return need;
}

}  // namespace plat
