/*
 * Turns address text into bytes in network order, refusing text with anything left over. The IPv6
 * reader splits at the first double colon, reads each side into 16-bit groups and fills the gap
 * with zeros. The group reader hands a dotted tail to the IPv4 reader.
 */
#include "base/ip.h"

#include <vector>

namespace base {
namespace {

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The 16-bit groups of one side of "::"; an IPv4 tail (only where the text
// ends) counts as two.
bool ParseGroups(std::string_view s, bool ends_text, std::vector<std::uint16_t>& out) {
  // An empty side is valid next to "::", as in "::1". A wholly empty text also passes here, but
  // then fails the caller's count of eight.
  if (s.empty()) return true;
  while (true) {
    const std::size_t colon = s.find(':');
    const std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && ends_text && g.find('.') != std::string_view::npos) {
      const auto v4 = ParseIPv4(g);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // Also refuses stray colons: "1:" leaves an empty last group, and so does the second "::" of
    // "1::2::3". Four digits at most keep v within 16 bits.
    if (g.empty() || g.size() > 4) return false;
    std::uint16_t v = 0;
    for (const char c : g) {
      const auto d = HexDigit(c);
      if (!d) return false;
      v = static_cast<std::uint16_t>(v << 4 | *d);
    }
    out.push_back(v);
    // Stops the list from growing with long input; the callers check the exact count.
    if (out.size() > 8) return false;
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view p = text.substr(0, dot);
    // The count is tested before the store below, so a fifth part cannot write past the array.
    // Three digits at most keep v under 1000.
    if (parts == 4 || p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) {
      return std::nullopt;
    }
    int v = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[parts++] = static_cast<std::uint8_t>(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::vector<std::uint16_t> left, right;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, left) || left.size() != 8) return std::nullopt;
  } else {
    // At most seven groups in all, since "::" must stand for at least one.
    if (!ParseGroups(text.substr(0, gap), false, left) ||
        !ParseGroups(text.substr(gap + 2), true, right) || left.size() + right.size() > 7) {
      return std::nullopt;
    }
    // For "2001:db8::a", left grows from 2 to 7 groups with zeros, and the one group on the right
    // makes eight.
    left.resize(8 - right.size(), 0);
    left.insert(left.end(), right.begin(), right.end());
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(left[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(left[i]);
  }
  return out;
}

}  // namespace base
