// The user's proxy settings in userplist.ini, passwords protected per user.
#include "ProxyConfig.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "PlistConfig.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/ini.h"
#include "plat/protect.h"
#include "plat/text.h"

namespace {

// Indexed by proxy type: 1 is the HTTP section, 2 the SOCKS5 one. Slot 0 has no section, so loops
// over the slots start at 1.
constexpr const char16_t* kSlotSections[3] = {nullptr, u"proxyHttp", u"proxySocket5"};

// units counts the terminator too, so 128 leaves room for 127 characters. The buffer starts zeroed
// and the result ends at the first NUL, so a key that yields nothing gives an empty string.
std::u16string ReadValue(const std::u16string& file, const char16_t* section, const char16_t* key, uint32_t units) {
  std::vector<char16_t> buf(units, 0);
  plat::GetPrivateProfileString(section, key, u"", buf.data(), units, file.c_str());
  return std::u16string(buf.data());
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A rest of one or two bytes
// is padded to four characters: the single byte 0x4D gives indexes 19 and 16, hence "TQ==". Empty
// input gives an empty string.
std::string Base64Encode(const std::vector<uint8_t>& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kB64[v >> 18]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kB64[v >> 18]; out += kB64[(v >> 12) & 63]; out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kB64[v >> 18]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += '=';
  }
  return out;
}

// Strict decoder: the length must be a non-zero multiple of 4, and line breaks or blanks are
// rejected. out may hold part of the data after a failure, so use it only when the result is true.
bool Base64Decode(const std::string& in, std::vector<uint8_t>& out) {
  if (in.empty() || in.size() % 4) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int a = val(in[i]), b = val(in[i + 1]);
    // -2 marks padding and -1 a bad character. The first two characters of a group go straight
    // through val, so '=' there is rejected.
    int c = in[i + 2] == '=' ? -2 : val(in[i + 2]);
    int d = in[i + 3] == '=' ? -2 : val(in[i + 3]);
    if (a < 0 || b < 0 || c == -1 || d == -1) return false;
    // Padding may appear only in the last group, and the next check refuses '=' followed by a data
    // character.
    if ((c == -2 || d == -2) && i + 4 != in.size()) return false;
    if (c == -2 && d != -2) return false;
    // For "TQ==", a is 19 and b is 16: 19 << 2 is 76, plus 16 >> 4 gives 77, the original 0x4D.
    // The padded positions add no bytes.
    out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
    if (c >= 0) out.push_back(static_cast<uint8_t>(((b & 15) << 4) | (c >> 2)));
    if (d >= 0) out.push_back(static_cast<uint8_t>(((c & 3) << 6) | d));
  }
  return true;
}

// User name and password go into the proxy URL's user part: characters that
// would end or change that part are percent-encoded, so a password such as
// "p@ss:w/rd" cannot move the proxy to another host.
std::string EncodeUserInfo(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index into hex. The example
  // password becomes "p%40ss%3Aw%2Frd". Bytes from 0x80 up, such as those of UTF-8 letters, pass
  // unchanged.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c >= 0x80;
    if (plain) out += static_cast<char>(c);
    else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
  }
  return out;
}

}  // namespace

CProxyConfig& CProxyConfig::GetInstance() {
  // Published before it loads: loading may log, and logging may ask for the
  // proxy on the same thread.
  static std::recursive_mutex initLock;
  static std::atomic<CProxyConfig*> instance{nullptr};
  static std::atomic<bool> ready{false};
  // Fast path without the mutex, taken only once loading has finished. Until then other threads go
  // on to the lock and wait there for the loading thread.
  CProxyConfig* p = instance.load(std::memory_order_acquire);
  if (p && ready.load(std::memory_order_acquire)) return *p;
  // The mutex is recursive so that a nested call on the loading thread gets through. It finds the
  // pointer already set and returns the object while it is still being filled.
  std::lock_guard<std::recursive_mutex> lock(initLock);
  p = instance.load();
  if (!p) {
    // NoLoad keeps the constructor from reading the file, because the pointer has to be stored
    // before Load runs. The object is not deleted here, so references to it stay valid.
    p = new CProxyConfig(NoLoad{});
    instance.store(p, std::memory_order_release);
    p->Load();
    ready.store(true, std::memory_order_release);
  }
  return *p;
}

CProxyConfig::CProxyConfig() { Load(); }

// Encrypts, then encodes as base64 so that the blob fits on an ini line. A failed encryption gives
// an empty string, not the plain password.
std::u16string CProxyConfig::ProtectPassword(const std::string& password) {
  if (password.empty()) return {};
  std::vector<uint8_t> blob;
  const auto* p = reinterpret_cast<const uint8_t*>(password.data());
  if (!plat::ProtectData(std::span<const uint8_t>(p, password.size()), {}, &blob)) return {};
  return Utf8ToWide(Base64Encode(blob));
}

std::string CProxyConfig::UnprotectPassword(const std::u16string& stored) {
  if (stored.empty()) return {};
  std::string text = WideToUtf8(stored);
  std::vector<uint8_t> blob, data;
  // Decoding alone proves nothing, since a plain password such as "abcd" is valid base64 too. Only
  // when the unprotect step also succeeds is the text taken as encrypted.
  if (Base64Decode(text, blob) && plat::UnprotectData(blob, {}, &data))
    return std::string(data.begin(), data.end());
  return text;  // a password kept in plain text by an earlier version
}

bool CProxyConfig::Load() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  return LoadLocked();
}

// The caller must hold m_lock exclusively. The mutex is not recursive, so calling a public locking
// method from here would deadlock. Without a file path it returns false and leaves the fields as
// they are.
bool CProxyConfig::LoadLocked() {
  std::u16string file = GetUserPlistPath();
  if (file.empty()) return false;
  m_bEnabled = ReadValue(file, u"proxyMain", u"switch", 128) == u"on";
  m_nType = TextToType(WideToUtf8(ReadValue(file, u"proxyMain", u"major", 128)));
  for (int slot = 1; slot <= 2; ++slot) {
    ProxyServerInfo& s = m_slots[slot];
    s.host = WideToUtf8(ReadValue(file, kSlotSections[slot], u"host", 128));
    s.port = WideToUtf8(ReadValue(file, kSlotSections[slot], u"port", 128));
    s.username = WideToUtf8(ReadValue(file, kSlotSections[slot], u"username", 128));
    // Not read through the 128-unit buffer, because the encoded blob can be longer: 96 bytes
    // already make 128 base64 characters.
    s.password = UnprotectPassword(plat::ReadProfileString(kSlotSections[slot], u"password", u"", file));
  }
  return true;
}

bool CProxyConfig::Reload() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  // Clears the slots first, so they end up empty if no file path is available. The switch and the
  // type keep their old values in that case.
  for (auto& s : m_slots) s = ProxyServerInfo{};
  return LoadLocked();
}

void CProxyConfig::Save() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  SaveLocked();
}

// Needs m_lock held exclusively, like LoadLocked. It writes the switch, the type and both slots,
// so a change to one setting rewrites the rest from memory.
void CProxyConfig::SaveLocked() {
  std::u16string file = GetUserPlistPath();
  if (file.empty()) return;
  plat::WritePrivateProfileString(u"proxyMain", u"switch", m_bEnabled ? u"on" : u"off", file.c_str());
  plat::WritePrivateProfileString(u"proxyMain", u"major", Utf8ToWide(TypeToText(m_nType)).c_str(), file.c_str());
  for (int slot = 1; slot <= 2; ++slot) {
    const ProxyServerInfo& s = m_slots[slot];
    const char16_t* sec = kSlotSections[slot];
    plat::WritePrivateProfileString(sec, u"host", Utf8ToWide(s.host).c_str(), file.c_str());
    plat::WritePrivateProfileString(sec, u"port", Utf8ToWide(s.port).c_str(), file.c_str());
    plat::WritePrivateProfileString(sec, u"username", Utf8ToWide(s.username).c_str(), file.c_str());
    plat::WritePrivateProfileString(sec, u"password", ProtectPassword(s.password).c_str(), file.c_str());
  }
}

bool CProxyConfig::IsEnabled() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_bEnabled;
}

void CProxyConfig::SetEnabled(bool on) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_bEnabled = on;
  SaveLocked();
}

// Copies type and slot under one lock, so the two belong together. A type other than 1 or 2 comes
// with an empty info; the result is true either way.
bool CProxyConfig::GetCurrent(ProxyServerType& type, ProxyServerInfo& info) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  type = m_nType;
  info = (m_nType == 1 || m_nType == 2) ? m_slots[m_nType] : ProxyServerInfo{};
  return true;
}

bool CProxyConfig::SetProxy(ProxyServerType type, const ProxyServerInfo& info) {
  // The type becomes an index into m_slots below, so it is checked before anything is changed.
  if (type != 1 && type != 2) {
    CVeskLogger::GetInstance(false).SendText(
        plat::WFormat(u"%dparameter proxy type value exception type=%d (Expect[1~2])", __LINE__, type), kVeskError,
        0);
    return false;
  }
  try {
    // The lock lives inside the try block, so it is released before the handler logs, and logging
    // may ask for the proxy. The fields are set before saving and keep the new values if the save
    // throws.
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_nType = type;
    m_slots[type] = info;
    SaveLocked();
    return true;
  } catch (const std::exception& e) {
    CVeskLogger& v = CVeskLogger::GetInstance(false);
    v.SendText(plat::WFormat(u"%d\n", __LINE__), kVeskWarning, 0);
    v.SendTextA(e.what(), kVeskWarning, 0);
    return false;
  }
}

std::string CProxyConfig::BuildProxyUrl() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  std::string url;
  if (m_nType == 1) url = "http://";
  else if (m_nType == 2) url = "socks5://";
  else return {};
  const ProxyServerInfo& s = m_slots[m_nType];
  if (!s.username.empty() || !s.password.empty())
    url += EncodeUserInfo(s.username) + ":" + EncodeUserInfo(s.password) + "@";
  if (!s.host.empty() && !s.port.empty()) {
    // atoi gives 0 for text that does not start with a number. Host and port are then left out,
    // and the result holds only the scheme and any credentials.
    int port = std::atoi(s.port.c_str());
    if (port != 0) url += s.host + ":" + std::to_string(port);
  }
  return url;
}

bool CProxyConfig::GetHttpsProxyAddress(std::u16string& address) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  // Type is tested before it is used as an index. On false, address keeps what the caller had in
  // it.
  if (!m_bEnabled || (m_nType != 1 && m_nType != 2) || m_slots[m_nType].host.empty()) return false;
  const ProxyServerInfo& s = m_slots[m_nType];
  address = plat::WFormat(u"https://%s:%d", Utf8ToWide(s.host).c_str(), std::atoi(s.port.c_str()));
  return true;
}

std::string CProxyConfig::TypeToText(ProxyServerType type) { return type == 2 ? "SOCKS" : "HTTP/HTTPS"; }

// The match is exact, including letter case. Text other than the two known names gives 0, which
// the URL builders treat as no proxy.
ProxyServerType CProxyConfig::TextToType(const std::string& text) {
  if (text == "HTTP/HTTPS") return 1;
  if (text == "SOCKS") return 2;
  return 0;
}
