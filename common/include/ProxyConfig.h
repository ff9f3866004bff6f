#pragma once
// The proxy chosen by the user (userplist.ini, passwords protected per user),
// shared by every network client of the process. Reads and writes of the
// shared instance are guarded by a reader/writer lock.
#include <shared_mutex>
#include <string>

using ProxyServerType = int;  // 0 none, 1 HTTP/HTTPS, 2 SOCKS5
inline constexpr ProxyServerType kProxyTypeNone = 0;
inline constexpr ProxyServerType kProxyTypeHttp = 1;
inline constexpr ProxyServerType kProxyTypeSocks5 = 2;

struct ProxyServerInfo {  // UTF-8 texts
  std::string host;
  std::string port;
  std::string username;
  std::string password;
};

class CProxyConfig {
 public:
  static CProxyConfig& GetInstance();
  CProxyConfig();  // loads

  bool Load();
  bool Reload();
  void Save();
  bool IsEnabled() const;
  void SetEnabled(bool on);
  bool GetCurrent(ProxyServerType& type, ProxyServerInfo& info) const;
  bool SetProxy(ProxyServerType type, const ProxyServerInfo& info);
  // Never log the result: it may carry the password.
  std::string BuildProxyUrl() const;
  bool GetHttpsProxyAddress(std::u16string& address) const;

  static std::string TypeToText(ProxyServerType type);
  static ProxyServerType TextToType(const std::string& text);

  // Protected password form: Base64 of the per-user protected blob; a value
  // that does not unprotect is taken as an old plain password.
  static std::u16string ProtectPassword(const std::string& password);
  static std::string UnprotectPassword(const std::u16string& stored);

 private:
  struct NoLoad {};
  explicit CProxyConfig(NoLoad) {}
  bool LoadLocked();
  void SaveLocked();
  mutable std::shared_mutex m_lock;
  bool m_bEnabled = false;
  ProxyServerType m_nType = 0;
  ProxyServerInfo m_slots[3];
};
