// The local IP addresses: the host name's IPv4 entries, and the address
// libcurl used for one HTTPS request.
#include "IPUtil.h"

#include "HttpRead.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"

bool CIPUtil::GetLocalIPAddress(std::vector<std::u16string>& list) {
  const std::string name = plat::HostName();
  if (name.empty()) return false;
  std::vector<std::string> addresses;
  if (!plat::HostIPv4Addresses(name, &addresses)) return false;
  for (const std::string& a : addresses) list.push_back(plat::Utf8To16(a));
  return true;
}

bool GetLocalIpForHost(std::string& out, const std::u16string& host) {
  CHttpRead http;
  if (!http.Connect(nullptr, host, 443)) return false;
  if (!http.SendRequest(2, nullptr, true)) return false;
  if (http.LastCurlCode() != 0) return false;
  std::string ip;
  if (!http.GetLocalIp(ip) || ip.empty()) return false;
  out = ip;
  return true;
}
