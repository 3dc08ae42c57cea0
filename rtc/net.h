// The machine's interface addresses, for ICE host candidates. The only
// operating-system specific code of the library lives behind this header
// (net_posix.cpp here; the Windows build brings its own).
#pragma once

#include <vector>

#include "rtc/address.h"

namespace rtc::net {

struct InterfaceAddress {
  Address address;  // port 0
  bool loopback = false;
  bool link_local = false;  // 169.254/16, fe80::/10
};

// Every address of every interface that is up, loopback included (callers
// filter); an enumeration failure gives an empty list.
std::vector<InterfaceAddress> LocalAddresses();

}  // namespace rtc::net
