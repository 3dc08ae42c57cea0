// Transport addresses (IP and port) as every layer passes them: STUN
// attributes, candidates, sockets and interfaces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

// The values are STUN's address family codes.
enum class Family : std::uint8_t { kIPv4 = 0x01, kIPv6 = 0x02 };

struct Address {
  Family family = Family::kIPv4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, the rest stay zero
  std::uint16_t port = 0;

  static Address V4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
  static Address V6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);
  std::size_t ip_size() const { return family == Family::kIPv4 ? 4 : 16; }
  // "192.0.2.1:3478", "[2001:db8::1]:3478" (RFC 5952 form).
  std::string ToString() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// An IPv4 or IPv6 literal (base/ip.h) as an address; nothing for host names
// and malformed text.
std::optional<Address> ParseIpAddress(std::string_view ip, std::uint16_t port);
// The address without the port, as candidates write it ("192.0.2.1",
// "2001:db8::1").
std::string IpText(const Address& a);

}  // namespace rtc
