/*
 * Checks the two URL parsers against accepted and rejected inputs, comparing parsed values in full
 * and requiring ErrTurnUrl for each rejection. No network is used.
 */
#include "rtc/turn_transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rtc/ice_agent.h"

namespace rtc {
namespace {

TEST(TurnUrl, Parse) {
  using K = TurnTransportKind;
  // An empty want means that the URL must be refused. The accepted rows also fix the defaults:
  // 3478 for turn:, 5349 for turns:, and no brackets kept around an IPv6 host.
  const struct {
    const char* url;
    std::optional<TurnUrl> want;
  } cases[] = {
      {"turn:turn.example.com", TurnUrl{K::kUdp, "turn.example.com", 3478}},
      {"turn:192.0.2.7:3479", TurnUrl{K::kUdp, "192.0.2.7", 3479}},
      {"TURN:192.0.2.7?transport=UDP", TurnUrl{K::kUdp, "192.0.2.7", 3478}},
      {"turn:192.0.2.7?transport=tcp", TurnUrl{K::kTcp, "192.0.2.7", 3478}},
      {"turns:turn.example.com", TurnUrl{K::kTls, "turn.example.com", 5349}},
      {"turns:turn.example.com:443?transport=tcp", TurnUrl{K::kTls, "turn.example.com", 443}},
      {"turn:[2001:db8::1]:3480", TurnUrl{K::kUdp, "2001:db8::1", 3480}},
      {"turns:[2001:db8::1]", TurnUrl{K::kTls, "2001:db8::1", 5349}},
      // turns over UDP would be DTLS.
      {"turns:192.0.2.7?transport=udp", std::nullopt},
      {"turn:192.0.2.7?transport=sctp", std::nullopt},
      {"turn:192.0.2.7?foo=bar", std::nullopt},
      {"stun:192.0.2.7", std::nullopt},
      {"turn:", std::nullopt},
      {"turn:192.0.2.7:", std::nullopt},
      {"turn:192.0.2.7:0", std::nullopt},
      {"turn:192.0.2.7:65536", std::nullopt},
      {"turn:192.0.2.7:12a", std::nullopt},
      {"turn:user@192.0.2.7", std::nullopt},
      {"turn:[2001:db8::1", std::nullopt},
      {"turn:[192.0.2.7]", std::nullopt},
      {"turn:[2001:db8::1]x", std::nullopt},
      {"turn:host/path", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the URL in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.url);
    auto got = ParseTurnUrl(c.url);
    if (!c.want) {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrTurnUrl));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(StunUrl, Parse) {
  EXPECT_EQ(ParseStunUrl("stun:192.0.2.7").value(), *ParseIpAddress("192.0.2.7", 3478));
  // An explicit port replaces the default, and the bracketed literal has to compare equal to the
  // same address parsed without brackets.
  EXPECT_EQ(ParseStunUrl("stun:[2001:db8::1]:19302").value(),
            *ParseIpAddress("2001:db8::1", 19302));
  // In order: a host name, which is valid in a TURN URL but not here, port zero, the wrong scheme
  // and an empty host.
  for (const char* bad : {"stun:stun.example.com", "stun:192.0.2.7:0", "turn:192.0.2.7", "stun:"}) {
    SCOPED_TRACE(bad);
    auto got = ParseStunUrl(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrTurnUrl));
  }
}

}  // namespace
}  // namespace rtc
