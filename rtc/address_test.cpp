/*
 * Checks IP text in both directions with two tables of cases. The first test parses literals,
 * compares the written form and parses the port-less text again, which must give an equal address.
 * The second formats raw IPv6 bytes and concentrates on which zero run is shortened.
 */
#include "rtc/address.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace rtc {
namespace {

TEST(Address, ParsesLiteralsAndWritesThemBack) {
  // A nullopt marks text that must be refused. The IPv4-mapped literal stays IPv6: 192.0 becomes
  // c000 and 2.1 becomes 201.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.0.2.1", "192.0.2.1:9"},
      {"2001:db8::1", "[2001:db8::1]:9"},
      {"::", "[::]:9"},
      {"::ffff:192.0.2.1", "[::ffff:c000:201]:9"},
      {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]:9"},
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"1::2::3", std::nullopt},
      {"abcd.local", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<Address> a = ParseIpAddress(text, 9);
    ASSERT_EQ(a.has_value(), want.has_value()) << text;
    if (a) {
      EXPECT_EQ(a->ToString(), *want);
      EXPECT_EQ(ParseIpAddress(IpText(*a), 9), a);
    }
  }
}

TEST(Address, ToStringIPv6) {
  struct Case {
    std::array<std::uint8_t, 16> ip;
    const char* want;
  };
  // In the fifth case the zero runs have two and three groups, so the later, longer one is
  // compressed.
  const Case cases[] = {
      {{}, "[::]:7"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:7"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "[fe80::]:7"},
      // A lone zero group stays; the first of two equal runs is compressed.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "[2001:db8:0:1:1:1:1:1]:7"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "[2001:0:0:1::1]:7"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "[2001:db8::1:0:0:1]:7"},
  };
  for (const Case& c : cases) EXPECT_EQ(Address::V6(c.ip, 7).ToString(), c.want);
}

}  // namespace
}  // namespace rtc
