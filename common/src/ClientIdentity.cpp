// Client identity, user agent, product names, machine description and
// small identity helpers.
#include "ClientIdentity.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "DataFolders.h"
#include "OsInfo.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/errtext.h"
#include "plat/netmap.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/utf.h"

namespace {

constexpr const char* kDefaultUserAgentPrefix = "Harnwick_Drive_TevrinOlbrix/";
constexpr const char16_t* kSmbiosKey = u"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data";
constexpr const char16_t* kOneDriveSetupKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OneDriveSetup.exe";

// The service's web hosts: deployment settings of plist.ini [HostConfig].
std::u16string HelpHost() { return GetServiceHostName(u"HelpHost"); }
std::u16string GuideHost() { return GetServiceHostName(u"GuideHost"); }
std::u16string InternalHost() { return GetServiceHostName(u"InternalHost"); }

// Keeps only the low byte of each UTF-16 unit: ASCII passes unchanged, while U+0141 comes out as
// 0x41, "A".
std::string NarrowLow8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

bool IsTrimChar(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\n'; }

// Strips the characters IsTrimChar accepts from both ends; blanks inside stay, so "en US" and
// "enUS" still differ.
std::string TrimForCompare(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimChar(s[b])) ++b;
  while (e > b && IsTrimChar(s[e - 1])) --e;
  if (b == e) return s;  // only trim characters: compared unchanged
  return s.substr(b, e - b);
}

// The whole byte is matched, so a value without a case of its own, such as 5, gives "(Other)". So
// does the 0 that the caller passes when the structure is too short to hold the field.
const char* ChassisWord(uint8_t chassis) {
  switch (chassis) {
    case 2: return "(Unknown)";
    case 3: return "(Desktop)";
    case 4: return "(Low Profile Desktop)";
    case 6: return "(Mini Tower)";
    case 7: return "(Tower)";
    case 8: return "(Portable)";
    case 9: return "(Laptop)";
    case 10: return "(Notebook)";
    case 14: return "(Sub Notebook)";
    default: return "(Other)";
  }
}

// Appends words to a zero-terminated text in a fixed buffer. A word of n
// characters is written (with one blank and the terminator) only while the
// remaining size is greater than n + 2; the remaining size drops by n + 1 in
// every case and never below 0.
class WordSink {
 public:
  WordSink(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    // Appending starts behind the text already in the buffer, so the caller must have put a
    // terminator there before the first use.
    pos_ = buffer && size ? strnlen(buffer, size) : 0;
    if (pos_ >= size_) pos_ = size_;  // not terminated: nothing may be written
    remaining_ = static_cast<int64_t>(size_ - pos_);
  }
  void Append(std::string_view word) {
    const int64_t n = static_cast<int64_t>(word.size());
    // With an empty buffer of 10, "Dell" (n = 4) passes since 10 > 6 and leaves 5. "XPS" (n = 3)
    // then fails since 5 > 5 is false, and leaves 1.
    if (remaining_ > n + 2 && pos_ + word.size() + 2 <= size_) {
      std::memcpy(buffer_ + pos_, word.data(), word.size());
      pos_ += word.size();
      buffer_[pos_++] = ' ';
      buffer_[pos_] = '\0';
    }
    remaining_ = std::max<int64_t>(0, remaining_ - (n + 1));
  }

 private:
  char* buffer_;
  size_t size_;
  size_t pos_ = 0;
  int64_t remaining_ = 0;
};

// Low byte first: the bytes 34 12 give 0x1234. Going byte by byte also avoids any alignment demand
// on p.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Returns the stored id, or makes one from a new GUID and stores it. The id is the GUID as 32
// upper-case hex digits without dashes or braces (8 + 4 + 4 + 8 * 2). It is empty when no GUID
// could be made.
std::string GetClientId() {
  std::u16string stored = ReadUserPlistValue(u"Common", u"ClientId", u"");
  if (!stored.empty()) return WideToUtf8(stored);
  std::string id;
  plat::Guid g;
  if (plat::NewGuid(&g)) {
    id = plat::Format("%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3, g.data4[0],
                      g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  }
  // Stored even when empty, so that a later call tries again.
  WriteUserPlistValue(u"Common", u"ClientId", Utf8ToWide(id));
  return id;
}

std::string BuildUserAgent(const std::string& prefix) {
  std::string version = NarrowLow8(GetMainProgramVersion());
  std::u16string osVersion, osName;
  // The version comes first in this call but last in the text below; swapping the two would still
  // compile.
  GetWindowsNameAndVersion(osVersion, osName);
  char buffer[1024];
  plat::FormatTo(buffer, sizeof(buffer), "%s%s (%s (%s))", prefix.c_str(), version.c_str(),
                 NarrowLow8(osName).c_str(), NarrowLow8(osVersion).c_str());
  return buffer;
}

std::string GetDefaultUserAgent() { return BuildUserAgent(kDefaultUserAgentPrefix); }

std::u16string GetProductDisplayName() { return u"TEVRIN OLBRIX Drive"; }
std::u16string GetProductDisplayNameWithBackslash() { return u"\\TEVRIN OLBRIX Drive"; }

// The name follows the flag of the personal sync path; a flag other than 1 to 3 gives an empty
// name, which callers have to expect.
std::u16string GetProductFolderName() {
  switch (GetPersonalSyncPathVersionFlag()) {
    case 1: return u"OlbrixDrive";
    case 2: return u"TEVRIN OLBRIX Drive";
    case 3: return u"KASTELO OLBRIX Drive";
    default: return {};
  }
}

// An empty name stays empty instead of becoming a lone backslash, so appending the result to a
// path then leaves that path as it was.
std::u16string GetProductFolderNameWithBackslash() {
  std::u16string name = GetProductFolderName();
  return name.empty() ? name : u"\\" + name;
}

// Walks the SMBIOS structures in table order and appends words to the text already in the buffer.
// Type 1 supplies the system strings and type 3 the chassis word. When a type 1 string is the
// board maker's filler "System manufacturer", the strings of a later type 2 structure are used
// instead. Damaged data ends the walk, and what was appended before stays.
void AppendMachineTypeFromSmbios(const uint8_t* data, size_t len, char* buffer, size_t size) {
  if (!data || !buffer || size == 0 || len < 8) return;
  WordSink sink(buffer, size);
  size_t pos = 8 + Le16(data + 6);
  // The table length counts from byte 8 and is cut to the real size: a length of 100 in a blob of
  // 90 bytes gives an end of 90, so no read passes the data.
  size_t end = std::min(len, static_cast<size_t>(8) + Le16(data + 4));
  bool placeholder = false;
  while (pos + 2 <= end) {
    const uint8_t type = data[pos];
    const uint8_t formattedLength = data[pos + 1];
    if (type == 127) break;
    // Each structure starts with its type and length byte, so a length below 2 cannot be valid and
    // gives no reliable place to continue from.
    if (formattedLength < 2 || pos + formattedLength > end) break;  // truncated structure
    const uint8_t* formatted = data + pos;
    // A field beyond the formatted part reads as 0. String numbers start at 1, so such a field
    // names no string.
    auto byteAt = [&](size_t offset) -> uint8_t { return offset < formattedLength ? formatted[offset] : 0; };
    const uint8_t f4 = byteAt(4), f5 = byteAt(5), f6 = byteAt(6);
    if (type == 3) sink.Append(ChassisWord(byteAt(5)));
    // The strings: each ended by a NUL, the set by an extra NUL.
    size_t s = pos + formattedLength;
    uint8_t number = 0;
    bool terminated = false;
    // A structure without strings still ends in two NULs; the loop below would take the first of
    // them for an empty string number 1.
    if (s + 1 < end && data[s] == 0 && data[s + 1] == 0) {
      s += 2;  // no strings
      terminated = true;
    } else {
      while (s < end) {
        const uint8_t* str = data + s;
        size_t n = strnlen(reinterpret_cast<const char*>(str), end - s);
        if (s + n >= end) break;  // string runs past the table
        ++number;
        std::string_view text(reinterpret_cast<const char*>(str), n);
        // Fields 4 to 6 hold string numbers. With 1, 2 and 0 there, the first and second string
        // are used and a third is passed over. The words come out in the order of the strings, not
        // of the fields.
        const bool named = number == f4 || number == f5 || number == f6;
        if (type == 1 && !placeholder && named) {
          if (plat::EqualsNoCaseAscii(text, "System manufacturer"))
            placeholder = true;
          else
            sink.Append(text);
        } else if (type == 2 && placeholder && named) {
          // Reached only if the type 1 structure came earlier in the table, as that is where the
          // filler is noticed.
          sink.Append(text);
        }
        s += n + 1;
        // A NUL directly behind a string's own NUL closes the set, and s then stands on the next
        // structure.
        if (s < end && data[s] == 0) {
          ++s;
          terminated = true;
          break;
        }
      }
    }
    // Without the closing NUL the start of the next structure is unknown.
    if (!terminated) break;
    pos = s;
  }
}

// Returns false only when the registry key cannot be opened. Later failures return true, leave the
// buffer alone and set the last error, so a caller must check that the last error is 0 to know
// that the data was read. The buffer must hold terminated text on entry, since words are appended
// to it.
bool GetMachineTypeText(char* buffer, size_t size) {
  plat::reg::RegKey key;
  plat::ErrorCode rc = key.Open(plat::reg::kLocalMachine, kSmbiosKey, plat::reg::kQueryValue);
  if (rc != 0) {
    plat::SetLastError(rc);
    return false;
  }
  uint32_t type = 0, bytes = 0;
  // Asks for type and size alone; the second query below fetches the data and checks everything
  // again, as the value may have changed in between.
  rc = plat::reg::QueryValue(key, u"SMBiosData", &type, nullptr, &bytes);
  if (rc != 0 || type != plat::reg::kTypeBinary || bytes == 0) {
    key.Close();
    plat::SetLastError(plat::err::kBadKey);
    return true;
  }
  std::vector<uint8_t> data;
  try {
    data.resize(bytes);
  } catch (const std::bad_alloc&) {
    key.Close();
    plat::SetLastError(plat::err::kNotEnoughMemory);
    return true;
  }
  rc = plat::reg::QueryValue(key, u"SMBiosData", &type, data.data(), &bytes);
  key.Close();
  if (rc != 0 || type != plat::reg::kTypeBinary || bytes == 0) {
    plat::SetLastError(plat::err::kBadKey);
    return true;
  }
  // Cut to the size the second query reported, so that the parser sees no unused tail if the value
  // became shorter.
  data.resize(bytes);
  AppendMachineTypeFromSmbios(data.data(), data.size(), buffer, size);
  plat::SetLastError(0);
  return true;
}

// Takes the first Ethernet or Wi-Fi adapter, in the order of the list, that has a 6-byte address,
// an IPv4 address and a gateway. The form is "00-1A-2B-3C-4D-5E"; the result is empty when no
// adapter qualifies.
std::string GetMacAddressText() {
  for (const plat::NetAdapter& adapter : plat::NetworkAdapters()) {
    if (adapter.mac.size() != 6) continue;
    if (adapter.type != plat::kAdapterTypeEthernet && adapter.type != plat::kAdapterTypeWifi) continue;
    auto real = [](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(), [](const std::string& a) { return !a.empty() && a != "0.0.0.0"; });
    };
    if (!real(adapter.ipv4) || !real(adapter.gateways)) continue;
    const auto& m = adapter.mac;
    return plat::Format("%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  return {};
}

std::string GetDefaultRouteIpv4() {
  plat::DefaultRoute route;
  if (!plat::GetDefaultRoute(&route)) return {};
  return route.local_address;
}

std::u16string NewGuidString() {
  plat::Guid g;
  // Without a new GUID the all-zero one is formatted, so a caller that needs a unique value cannot
  // rely on the text alone.
  if (!plat::NewGuid(&g)) g = plat::Guid{};
  return plat::GuidToString(g);
}

// Cuts out what stands between the braces: "{1234-AB}" has them at 0 and 8, which leaves the 7
// characters "1234-AB". Text without a proper pair is returned whole.
std::u16string NewGuidText() {
  std::u16string braced = NewGuidString();
  size_t open = braced.find(u'{'), close = braced.find(u'}');
  if (open == std::u16string::npos || close == std::u16string::npos || close < open) return braced;
  return braced.substr(open + 1, close - open - 1);
}

// Follows the convention of the socket call: 0 for success, -1 for failure. The terminator must
// fit too, so a name of 8 characters needs a size of 9. On failure the buffer is not touched.
int GetHostName(char* buffer, int size) {
  constexpr int kSocketError = -1;
  if (!buffer || size <= 0) return kSocketError;
  std::string name = plat::HostName();
  if (name.size() + 1 > static_cast<size_t>(size)) return kSocketError;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

std::u16string SystemErrorText(uint32_t code) {
  std::string ansi;
  if (!plat::SystemErrorMessage(code, &ansi) || ansi.empty()) return u"Unknown exception";
  return AnsiToWide(ansi);
}

// Korean and English pages share one host, Japanese has its own. Any language code other than
// these two, an empty one included, leads to the English page.
std::u16string GetHelpGuideUrl(bool home) {
  const std::string code = WideToUtf8(GetUiLanguageCode());
  if (EqualsNoCaseTrimmed(code, "ko_KR"))
    return u"https://" + HelpHost() + (home ? u"/ko" : u"/ko/use-guides/drive/explorer/sync/");
  if (EqualsNoCaseTrimmed(code, "ja_JP"))
    return u"https://" + GuideHost() + (home ? u"/jp/" : u"/jp/drive/drive-guide/explorer/sync/");
  return u"https://" + HelpHost() + (home ? u"/en" : u"/en/use-guides/drive/explorer/sync/");
}

bool EqualsNoCaseTrimmed(const std::string& a, const std::string& b) {
  return plat::EqualsNoCaseAscii(TrimForCompare(a), TrimForCompare(b));
}

bool IsHttpsPort(uint32_t port) { return port == 443 || port == 10443; }

std::u16string GetConfiguredHostUrl(bool withScheme) {
  std::u16string host = GetConfiguredHost();
  if (host.empty()) return {};
  return withScheme ? u"https://" + host + u"/" : host;
}

// Looks under the current user only, and any failure to open the key counts as not registered.
bool IsOneDriveSetupRegistered() {
  plat::reg::RegKey key;
  return key.Open(plat::reg::kCurrentUser, kOneDriveSetupKey, plat::reg::kRead) == 0;
}

// Blocks the calling thread for up to 30 seconds. Redirects are followed, so the status judged at
// the end is that of the last response, and a server that answers with any status but 200 or 201
// counts as not reachable.
bool IsInternalHostReachable() {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = "https://" + WideToUtf8(InternalHost()) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Drops the body. Without a callback libcurl would write it to stdout, and returning less than
  // it was given would end the transfer with an error.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  struct curl_slist* connectTo = nullptr;
  // libcurl does not copy this list, so it must live until the transfer is over and is freed only
  // after that.
  for (const std::string& line : plat::netmap::ConnectToLines()) connectTo = curl_slist_append(connectTo, line.c_str());
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  const std::string bundle = plat::netmap::CaBundlePath();
  if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
  return ok && (status == 200 || status == 201);
}

// Only the low byte of each character survives, so the same XOR brings back text up to U+00FF but
// nothing above it.
std::vector<uint8_t> ScrambleStringToBytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<uint8_t>((c & 0xFF) ^ kScrambleMask));
  return out;
}

// High digit first and always two per byte: 0x0F gives "0F".
std::string BytesToHexUpper(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}
