// Network adapters, default route, host addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "process_common.h"

namespace plat {

namespace {

// Empty parts are kept, so positions stay meaningful: "a||b" gives three parts, and an empty text
// gives one empty part.
std::vector<std::string> SplitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t e = s.find(sep, start);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(start, e - start));
    start = e + 1;
  }
  return out;
}

// An empty text is valid and means no address. Parts may have one or two hex digits, so the value
// fits a byte.
bool ParseMac(const std::string& text, std::vector<uint8_t>* mac) {
  mac->clear();
  if (text.empty()) return true;
  for (const auto& part : SplitOn(text, ':')) {
    if (part.empty() || part.size() > 2) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(part.c_str(), &end, 16);
    // strtoul stops at the first character that is not a hex digit; anything left over makes the
    // part invalid.
    if (*end) return false;
    mac->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string Ipv4Text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN] = {};
  struct in_addr a {};
  // The value is already in network order and must not be swapped. The kernel prints the raw word
  // in its route table, so on a little-endian machine 0101A8C0 is 192.168.1.1.
  a.s_addr = network_order;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct Route {
  std::string iface;
  std::string gateway;
  uint32_t metric = 0;
};

// Default routes of /proc/net/route in file order.
std::vector<Route> DefaultRoutes() {
  std::vector<Route> routes;
  std::string text;
  if (!internal::ReadSmallFile("/proc/net/route", &text)) return routes;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    char iface[64] = {};
    unsigned dest = 0, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    // The width 63 leaves room for the terminator in iface. Addresses, flags and mask are
    // hexadecimal, the counters and the metric decimal. A line with fewer than eight fields is
    // skipped.
    if (std::sscanf(line.c_str(), "%63s %x %x %x %u %u %u %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                    &mask) != 8)
      continue;
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    if (dest != 0 || mask != 0 || !(flags & kUp)) continue;
    Route r;
    r.iface = iface;
    r.gateway = (flags & kGateway) ? Ipv4Text(gw) : "0.0.0.0";
    r.metric = metric;
    routes.push_back(r);
  }
  return routes;
}

// Each line reads name|type|mac|address/mask,...|gateway,... and blank lines or those starting
// with # are skipped. A file that cannot be read yields no adapters.
std::vector<NetAdapter> AdaptersFromFile(const std::string& file) {
  std::vector<NetAdapter> out;
  std::string text;
  if (!internal::ReadSmallFile(file, &text)) return out;
  std::istringstream in(text);
  std::string line;
  uint32_t index = 1;
  while (std::getline(in, line)) {
    line = internal::Trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto f = SplitOn(line, '|');
    // Fields absent from the end of a line become empty and surplus ones are dropped, so f[0] to
    // f[4] can be read without checks.
    f.resize(5);
    NetAdapter a;
    a.name = f[0];
    // Only lines that describe an adapter use up an index, so comments do not shift the numbering.
    a.index = index++;
    a.type = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    if (!a.type) a.type = kAdapterTypeOther;
    // A failed parse leaves the bytes read before the bad part, so they are discarded.
    if (!ParseMac(f[2], &a.mac)) a.mac.clear();
    for (const auto& am : SplitOn(f[3], ',')) {
      if (am.empty()) continue;
      auto slash = am.find('/');
      a.ipv4.push_back(am.substr(0, slash));
      // The text after the slash is kept as written, and an address without one gets a 24-bit
      // mask. ipv4 and masks therefore stay the same length, matched by position.
      a.masks.push_back(slash == std::string::npos ? "255.255.255.0" : am.substr(slash + 1));
    }
    for (const auto& g : SplitOn(f[4], ','))
      if (!g.empty()) a.gateways.push_back(g);
    a.up = true;
    out.push_back(std::move(a));
  }
  return out;
}

uint32_t AdapterType(const std::string& name) {
  std::string root = "/sys/class/net/" + name;
  std::string type;
  internal::ReadSmallFile(root + "/type", &type, 64);
  unsigned long t = std::strtoul(type.c_str(), nullptr, 10);
  if (t == 772) return kAdapterTypeLoopback;  // ARPHRD_LOOPBACK
  struct stat st {};
  // Wireless interfaces usually report the Ethernet type as well, so this test has to come before
  // the one for type 1.
  if (::stat((root + "/wireless").c_str(), &st) == 0 || ::stat((root + "/phy80211").c_str(), &st) == 0)
    return kAdapterTypeWifi;
  if (t == 1) return kAdapterTypeEthernet;  // ARPHRD_ETHER
  return kAdapterTypeOther;
}

}  // namespace

std::vector<NetAdapter> NetworkAdapters() {
  std::string file = MachineSetting("net.adapters.file");
  if (!file.empty()) return AdaptersFromFile(file);
  std::map<std::string, NetAdapter> by_name;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name) continue;
      // getifaddrs returns one entry per address, so an interface can appear several times. The
      // map merges them by name and also keeps interfaces that have no IPv4 address.
      NetAdapter& a = by_name[i->ifa_name];
      a.name = i->ifa_name;
      a.up = (i->ifa_flags & IFF_UP) != 0;
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        a.ipv4.push_back(Ipv4Text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        a.masks.push_back(i->ifa_netmask ? Ipv4Text(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr)
                                         : "0.0.0.0");
      }
    }
    ::freeifaddrs(list);
  }
  auto routes = DefaultRoutes();
  std::vector<NetAdapter> out;
  for (auto& [name, a] : by_name) {
    a.index = ::if_nametoindex(name.c_str());
    a.type = AdapterType(name);
    if (a.type != kAdapterTypeLoopback) {
      std::string mac;
      if (internal::ReadSmallFile("/sys/class/net/" + name + "/address", &mac, 64)) ParseMac(internal::Trim(mac), &a.mac);
      // An address of zeros only, as some virtual interfaces report, is treated as no address.
      if (std::all_of(a.mac.begin(), a.mac.end(), [](uint8_t b) { return b == 0; })) a.mac.clear();
    }
    for (const auto& r : routes)
      if (r.iface == name && r.gateway != "0.0.0.0") a.gateways.push_back(r.gateway);
    out.push_back(std::move(a));
  }
  // The map yields names in alphabetical order, so "eth0" with index 2 would come before "lo" with
  // index 1 without this sort.
  std::sort(out.begin(), out.end(), [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
  return out;
}

bool GetDefaultRoute(DefaultRoute* route) {
  std::string file = MachineSetting("net.adapters.file");
  if (!file.empty()) {
    for (const auto& a : AdaptersFromFile(file)) {
      // In a file of adapters, the first one with a gateway provides the default route, and its
      // first gateway and address are taken.
      if (a.gateways.empty()) continue;
      route->interface_name = a.name;
      route->gateway = a.gateways[0];
      route->local_address = a.ipv4.empty() ? "" : a.ipv4[0];
      route->metric = 0;
      return true;
    }
    return false;
  }
  auto routes = DefaultRoutes();
  // This points into routes, which must stay unchanged until the last use of best.
  const Route* best = nullptr;
  for (const auto& r : routes)
    if (!best || r.metric < best->metric) best = &r;  // the first wins a tie
  if (!best) return false;
  route->interface_name = best->iface;
  route->gateway = best->gateway;
  route->metric = best->metric;
  // Cleared first so that an interface with no IPv4 address reports an empty one and not what the
  // caller's object held before.
  route->local_address.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next)
      if (i->ifa_name && best->iface == i->ifa_name && i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        route->local_address = Ipv4Text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
      }
    ::freeifaddrs(list);
  }
  return true;
}

std::vector<std::string> HostIpv4Addresses() {
  std::vector<std::string> out;
  for (const auto& a : NetworkAdapters()) {
    // Loopback adapters are dropped by type and 127.x addresses by their prefix, since such an
    // address can also be set on another adapter.
    if (a.type == kAdapterTypeLoopback) continue;
    for (const auto& ip : a.ipv4)
      if (ip.rfind("127.", 0) != 0) out.push_back(ip);
  }
  return out;
}

std::string MacText(std::span<const uint8_t> mac) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < mac.size(); ++i) {
    // Two digits are printed even for small bytes, so 10 and 27 become "0A-1B".
    std::snprintf(b, sizeof b, "%.2X", mac[i]);
    if (i) out += '-';
    out += b;
  }
  return out;
}

}  // namespace plat
