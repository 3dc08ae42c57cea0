/*
 * Runs both address readers over tables of texts, each paired with the expected bytes or with
 * nothing when the text must be refused.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Ip, IPv4Literals) {
  using V4 = std::array<std::uint8_t, 4>;
  // The refused rows cover a part over 255, too few and too many parts, an empty part, a trailing
  // space and letters.
  const struct {
    std::string_view text;
    std::optional<V4> want;
  } cases[] = {
      {"192.0.2.1", V4{192, 0, 2, 1}},
      {"0.0.0.0", V4{0, 0, 0, 0}},
      {"255.255.255.255", V4{255, 255, 255, 255}},
      {"010.0.0.1", std::nullopt},  // a leading zero: octal to some readers
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2..4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals covers both outcomes: a text wrongly accepted fails just as one wrongly
  // refused does.
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.text), c.want) << c.text;
}

TEST(Ip, IPv6Literals) {
  using V6 = std::array<std::uint8_t, 16>;
  // Seven groups before "::" are the most allowed, the gap then being a single zero group; the
  // same seven without "::" are refused. ":1::" fails on the empty group before its first colon.
  const struct {
    std::string_view text;
    std::optional<V6> want;
  } cases[] = {
      {"::", V6{}},
      {"::1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:DB8::a", V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}},
      {"1:2:3:4:5:6:7:8", V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::ffff:192.0.2.1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"12345::", std::nullopt},
      {"::g", std::nullopt},
      {":1::", std::nullopt},
      {"1.2.3.4::", std::nullopt},  // an IPv4 part only at the end
      {"::1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPv6(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace base
