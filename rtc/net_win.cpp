// Interface enumeration with GetAdaptersAddresses (the IP helper API).
// winsock2.h before anything that pulls in windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

#include "rtc/net.h"

namespace rtc::net {

// Asks Windows for its adapters in one buffer, then walks two nested lists, the adapters and each
// one's unicast addresses, copying IPv4 and IPv6 entries out with port 0. Up state is judged per
// adapter, link-local per address, and loopback from both. A failed query gives an empty result.
std::vector<InterfaceAddress> LocalAddresses() {
  std::vector<InterfaceAddress> out;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list can grow between the size query and the call: retry a few
  // times with the size the last call asked for.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as overflow so that the loop makes its first call.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call writes the needed size into size, which the next round's resize uses.
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The pointers followed from here on lead into buffer, so it must stay alive and unresized
  // during the walk.
  for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress i;
      i.loopback = loopback;
      // The length test keeps the memcpy below from reading past a shorter address.
      if (sa->sa_family == AF_INET && u->Address.iSockaddrLength >= int{sizeof(sockaddr_in)}) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &sin.sin_addr, 4);
        i.address = Address::V4(ip, 0);
        // A 127.x.x.x address counts as loopback even on an adapter of another type.
        i.loopback = i.loopback || ip[0] == 127;
        i.link_local = ip[0] == 169 && ip[1] == 254;
      } else if (sa->sa_family == AF_INET6 &&
                 u->Address.iSockaddrLength >= int{sizeof(sockaddr_in6)}) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        std::array<std::uint8_t, 16> ip;
        std::memcpy(ip.data(), &sin6.sin6_addr, 16);
        i.address = Address::V6(ip, 0);
        static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
        i.loopback = i.loopback || ip == kLoopback6;
        i.link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
      } else {
        continue;
      }
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace rtc::net
