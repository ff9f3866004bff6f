#pragma once
// The local IP addresses of this machine: those the host name resolves to,
// and the one a connection to a given host leaves from.
#include <string>
#include <vector>

class CIPUtil {
 public:
  CIPUtil() = default;
  virtual ~CIPUtil() = default;
  // Appends the host name's IPv4 addresses in the name service's order
  // (what is in the list stays); true also when there are none, false when
  // the host name or its entry cannot be had.
  static bool GetLocalIPAddress(std::vector<std::u16string>& list);
};

// The local address of one HTTPS request to the host on port 443; false, with
// `out` unchanged, when the request or the address failed.
bool GetLocalIpForHost(std::string& out, const std::u16string& host);
