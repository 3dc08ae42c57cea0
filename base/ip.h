// IP address literals as text: the one reader of them, for URLs, ICE
// candidates and transport addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Dotted-quad IPv4 ("192.0.2.1"): four decimal parts of at most 255, without
// leading zeros ("010" reads as octal elsewhere).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);

// IPv6 (RFC 4291 section 2.2): eight groups of 1 to 4 hex digits, at most one
// "::" for a run of zero groups, and an IPv4 tail in place of the last two
// groups. No brackets, no zone.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text);

}  // namespace base
