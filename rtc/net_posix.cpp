// Interface enumeration with getifaddrs (Linux and the BSDs).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "rtc/net.h"

namespace rtc::net {

// Walks the list getifaddrs builds, which holds one node per address, so an interface with several
// addresses gives several entries. IPv4 and IPv6 addresses are copied out before the list is
// freed.
std::vector<InterfaceAddress> LocalAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // A node may carry no address, so the null test comes before sa_family is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddress a;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &sin.sin_addr, 4);
      a.address = Address::V4(ip, 0);
      a.link_local = ip[0] == 169 && ip[1] == 254;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      std::array<std::uint8_t, 16> ip;
      std::memcpy(ip.data(), &sin6.sin6_addr, 16);
      a.address = Address::V6(ip, 0);
      // The mask keeps the top two bits of the second byte: febf matches, fec0 does not.
      a.link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace rtc::net
