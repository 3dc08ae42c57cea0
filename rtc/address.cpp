/*
 * Builds addresses from raw bytes or IP literals and writes them back as text. ParseIpAddress
 * picks the parser by the presence of a colon and passes the bytes to V4 or V6; a failed parse
 * gives nullopt. IpText cuts the port off ToString's output, so it depends on that format's last
 * colon and closing bracket.
 */
#include "rtc/address.h"

#include <algorithm>
#include <cstdio>

#include "base/bytes.h"
#include "base/ip.h"

namespace rtc {

Address Address::V4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  Address a;
  a.family = Family::kIPv4;
  // The other 12 bytes stay zero, which matters because operator== compares all 16.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

Address Address::V6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  Address a;
  a.family = Family::kIPv6;
  a.ip = ip;
  a.port = port;
  return a;
}

std::string Address::ToString() const {
  char buf[64];
  if (family == Family::kIPv4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = base::GetU16BE(ip.data() + 2 * i);
  // The longest run of two or more zero groups becomes "::" (the first one
  // on a tie).
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j > i ? j : i + 1;
  }
  std::string s = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += best_len - 1;
      continue;
    }
    // The "::" already supplies the colon before the group after the run: 2001:db8::1 has best 2
    // and best_len 5, so group 7 gets none.
    if (i > 0 && i != best + best_len) s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", port);
  return s + buf;
}

std::optional<Address> ParseIpAddress(std::string_view ip, std::uint16_t port) {
  if (ip.find(':') == std::string_view::npos) {
    const auto v4 = base::ParseIPv4(ip);
    if (!v4) return std::nullopt;
    return Address::V4(*v4, port);
  }
  const auto v6 = base::ParseIPv6(ip);
  if (!v6) return std::nullopt;
  return Address::V6(*v6, port);
}

std::string IpText(const Address& a) {
  const std::string s = a.ToString();
  if (a.family == Family::kIPv4) return s.substr(0, s.rfind(':'));
  const std::size_t close = s.find(']');
  return close == std::string::npos ? s : s.substr(1, close - 1);
}

}  // namespace rtc
