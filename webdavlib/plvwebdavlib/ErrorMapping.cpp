// Error mapping, name clean-up and the local address notice.
#include "ErrorMapping.h"

#include <mutex>

#include "AppServices.h"
#include "CWebDAVController.h"
#include "PerformanceLog.h"

// ---- error tables ----------------------------------------------------------------------------

int32_t SocketErrorToWin32(int32_t code) {
  switch (code) {
    case 0: return 0;
    case -1000: return 2250;   // ERROR_NOT_CONNECTED
    case -999:
    case -997: return 10057;   // WSAENOTCONN
    case -998:
    case -996: return 10060;   // WSAETIMEDOUT
    case -995: return 10101;   // WSAEDISCON
    // An answer past the 64 MiB bound of CurlNetWork arrives as -994, so callers see it as a
    // memory error.
    case -994: return 8;       // ERROR_NOT_ENOUGH_MEMORY
    case -993: return 122;     // ERROR_INSUFFICIENT_BUFFER
    // An unlisted code must still come out as a failure, because callers take 0 as success.
    default: return 65;        // ERROR_NETWORK_ACCESS_DENIED
  }
}

int32_t ServerResultToWin32(int32_t code) {
  // Many server codes fold into one Win32 value, so the mapping cannot be reversed;
  // GetLastErrorInfo still gives the server's own code.
  switch (code) {
    case 0: return 0;
    case 12: case 36: case 37: case 57: case 102: case 1001: case 1011: case 1046: case 1047: case 1202:
    case 1998: case 2003:
      return 3;    // ERROR_PATH_NOT_FOUND
    case 15: case 101: case 200: case 1006: case 1007: case 1008: case 1009:
      return 183;  // ERROR_ALREADY_EXISTS
    case 20: case 1021:
      return 87;   // ERROR_INVALID_PARAMETER
    case 23: case 1003: case 1022:
      return 112;  // ERROR_DISK_FULL
    case 38: case 67:
      return 123;  // ERROR_INVALID_NAME
    case 60: case 61: case 62: case 1058: case 1059: case 1068: case 1089:
      return 33;   // ERROR_LOCK_VIOLATION
    case 213:
      return 1;    // ERROR_INVALID_FUNCTION
    case 1010: case 1042: case 1063:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case 1016:
      return 161;  // ERROR_BAD_PATHNAME
    // Kept under its own number, so a caller can tell it from the codes folded into shared values.
    case 3101:
      return 3101;
    default:
      return 5;    // ERROR_ACCESS_DENIED
  }
}

int32_t HttpStatusToWin32(int32_t status) {
  // Status 0 means no status was recorded and counts as no error here; a transport failure has to
  // show in the socket value. 204 gives 0, while 302 falls through to 12000.
  if (status == 0 || (status >= 200 && status <= 299)) return 0;
  switch (status) {
    case 400: return 12005;
    case 404: return 12027;
    case 405: return 12016;
    case 408: return 12002;
    case 423: return 33;
    case 500: return 12004;
    default: return 12000;
  }
}

int32_t ErrorTripleToWin32(int32_t socketError, int32_t httpStatus, int32_t resultCode) {
  if (socketError != 0) return SocketErrorToWin32(socketError);
  // Tested before the HTTP status because a server can report a failure inside a successful
  // answer: (0, 200, 1003) gives 112, while (0, 404, 0) gives 12027.
  if (resultCode != 0) return ServerResultToWin32(resultCode);
  return HttpStatusToWin32(httpStatus);
}

// Reads whatever the controller recorded last, so call it straight after the request it concerns,
// before another one replaces the codes.
int32_t CWebDAVController::HvoErrorToWin32() {
  PerformanceScope scope(u"HvoErrorToWin32");
  int32_t socketError = 0, httpStatus = 0, resultCode = 0;
  GetLastErrorCodes(socketError, httpStatus, resultCode);
  return ErrorTripleToWin32(socketError, httpStatus, resultCode);
}

// Gives the three codes unmapped. `out` may be null, since the same values are returned.
stLAST_ERROR_INFO CWebDAVController::GetLastErrorInfo(stLAST_ERROR_INFO* out) {
  stLAST_ERROR_INFO info;
  GetLastErrorCodes(info.socketError, info.httpStatus, info.resultCode);
  if (out) *out = info;
  return info;
}

// ---- names -----------------------------------------------------------------------------------

namespace {

// Carriage return is not in the set: a text ending in "\r\n" loses only the "\n".
bool IsTrimBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\n'; }
bool IsForbidden(char16_t c) {
  switch (c) {
    case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'|': case u'<': case u'>':
      return true;
    default:
      return false;
  }
}
bool IsBlankOrDot(char16_t c) { return c == u' ' || c == u'.'; }

}  // namespace

std::u16string TrimLeftWhitespace(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && IsTrimBlank(text[i])) ++i;
  return i == text.size() ? text : text.substr(i);
}

std::u16string TrimRightWhitespace(const std::u16string& text) {
  size_t e = text.size();
  while (e > 0 && IsTrimBlank(text[e - 1])) --e;
  return e == 0 ? text : text.substr(0, e);
}

// Works in place. For example "  a:b?. " first becomes "  a b . ", then loses its trailing and
// leading blanks and dots and ends as "a b".
void MakeValidFileName(std::u16string& name) {
  std::u16string s = name;
  for (char16_t& c : s)
    if (IsForbidden(c)) c = u' ';
  size_t e = s.size();
  while (e > 0 && IsBlankOrDot(s[e - 1])) --e;
  if (e > 0) s.resize(e);
  size_t b = 0;
  while (b < s.size() && IsBlankOrDot(s[b])) ++b;
  if (b < s.size()) s.erase(0, b);
  // The loops above stop at a tab or line feed, so these trims are what remove them: "\tdocs\n"
  // becomes "docs".
  name = TrimLeftWhitespace(TrimRightWhitespace(s));
}

// Each name is cleaned on its own and may end up equal to another: "a:b" and "a?b" both become "a
// b".
void MakeValidFileNames(std::vector<stGROUP_ROOT_INFO>& roots) {
  for (auto& r : roots) MakeValidFileName(r.name);
}

// ---- local address ---------------------------------------------------------------------------

namespace {

struct LocalAddressRecord {
  std::mutex lock;
  std::u16string address;
};

LocalAddressRecord& Record() {
  // Built on first use, which C++ makes thread-safe, so the record is ready even for a caller that
  // runs during static initialisation.
  static LocalAddressRecord r;
  return r;
}

}  // namespace

void SetLocalIpAddress(const std::u16string& address) {
  // Ignoring an empty address keeps the last known one across a lost connection: the sequence A,
  // empty, A posts nothing, while A, B posts once.
  if (address.empty()) return;
  LocalAddressRecord& r = Record();
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.address.empty()) {  // the first address is no change
      r.address = address;
      return;
    }
    if (r.address == address) return;
    r.address = address;
  }
  // Posted after the block has released the lock, so the window lookup does not hold up other
  // users of the record.
  PostLocalIpChanged();
}

void SetLocalAddressText(const std::u16string& address) {
  LocalAddressRecord& r = Record();
  std::lock_guard<std::mutex> g(r.lock);
  // An empty text is accepted here and resets the record, so the next SetLocalIpAddress counts as
  // the first and stays silent.
  r.address = address;
}

bool IsSameLocalAddress(const std::u16string& text) {
  LocalAddressRecord& r = Record();
  std::lock_guard<std::mutex> g(r.lock);
  // Before any address is stored, only an empty text matches.
  return r.address == text;
}

std::u16string GetLocalIpAddress() {
  LocalAddressRecord& r = Record();
  std::lock_guard<std::mutex> g(r.lock);
  return r.address;
}

void PostLocalIpChanged() { PostToWindowOfClass(kMainWindowClass, WM_LOCAL_IP_CHANGED, 0, 0); }
