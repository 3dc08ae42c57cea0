/*
 * Checks that ICE candidate lines parse into the expected fields, print in one canonical form and
 * are refused when malformed, and that the address, priority and foundation helpers give known
 * results. The table tests walk an array of cases under SCOPED_TRACE, so a failure shows the input
 * that caused it. Accepted lines are printed with ToString and parsed again, and both values must
 * be equal; a seeded random test repeats that round trip on damaged lines.
 */
#include "rtc/candidate.h"

#include <gtest/gtest.h>

#include <random>

namespace rtc {
namespace {

TEST(Candidate, ParsesForms) {
  // The initialisers are positional, so a new field has to be added at the same place in each
  // case. The optionals keep absent apart from zero: the relay case expects rport 0 to be present.
  struct Case {
    std::string text;
    std::string foundation;
    std::uint16_t component;
    CandidateTransport transport;
    std::uint32_t priority;
    std::string address;
    std::uint16_t port;
    CandidateType type;
    std::optional<std::string> raddr;
    std::optional<std::uint16_t> rport;
    TcpType tcp_type;
    std::vector<std::pair<std::string, std::string>> extensions;
  };
  // The prefix may be "a=candidate:", "candidate:" or nothing, and udp, tcp and typ are read in
  // either case. The raddr, rport and tcptype values get their own fields, while other pairs stay
  // in extensions in the order they came: the first case keeps four, from generation to
  // network-cost.
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.5 rport "
       "46154 generation 0 ufrag EsAw network-id 1 network-cost 10",
       "842163049",
       1,
       CandidateTransport::kUdp,
       1677729535,
       "203.0.113.7",
       46154,
       CandidateType::kServerReflexive,
       "10.0.0.5",
       46154,
       TcpType::kNone,
       {{"generation", "0"}, {"ufrag", "EsAw"}, {"network-id", "1"}, {"network-cost", "10"}}},
      {"a=candidate:1 1 UDP 2122260223 10.0.0.5 51234 typ host",
       "1",
       1,
       CandidateTransport::kUdp,
       2122260223,
       "10.0.0.5",
       51234,
       CandidateType::kHost,
       std::nullopt,
       std::nullopt,
       TcpType::kNone,
       {}},
      {"3 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active generation 0",
       "3",
       1,
       CandidateTransport::kTcp,
       1518280447,
       "10.0.0.5",
       9,
       CandidateType::kHost,
       std::nullopt,
       std::nullopt,
       TcpType::kActive,
       {{"generation", "0"}}},
      {"candidate:4 2 udp 2122262782 2001:db8::1f 50000 typ host generation 0",
       "4",
       2,
       CandidateTransport::kUdp,
       2122262782,
       "2001:db8::1f",
       50000,
       CandidateType::kHost,
       std::nullopt,
       std::nullopt,
       TcpType::kNone,
       {{"generation", "0"}}},
      {"candidate:2395300328 1 udp 2113937151 4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local 63544 "
       "typ host generation 0 network-cost 999",
       "2395300328",
       1,
       CandidateTransport::kUdp,
       2113937151,
       "4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local",
       63544,
       CandidateType::kHost,
       std::nullopt,
       std::nullopt,
       TcpType::kNone,
       {{"generation", "0"}, {"network-cost", "999"}}},
      {"candidate:a+b/C 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0",
       "a+b/C",
       1,
       CandidateTransport::kUdp,
       41885439,
       "198.51.100.9",
       3478,
       CandidateType::kRelay,
       "0.0.0.0",
       0,
       TcpType::kNone,
       {}},
      {"candidate:5 1 udp 1845501695 ::ffff:192.0.2.1 5000 typ prflx",
       "5",
       1,
       CandidateTransport::kUdp,
       1845501695,
       "::ffff:192.0.2.1",
       5000,
       CandidateType::kPeerReflexive,
       std::nullopt,
       std::nullopt,
       TcpType::kNone,
       {}},
      {"candidate:6 1 TCP 1015021823 fe80::1 443 TYP relay raddr fe80::2 rport 9 tcptype passive",
       "6",
       1,
       CandidateTransport::kTcp,
       1015021823,
       "fe80::1",
       443,
       CandidateType::kRelay,
       "fe80::2",
       9,
       TcpType::kPassive,
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto r = ParseCandidate(tc.text);
    // ASSERT, not EXPECT: the result is dereferenced next, and after a failure there would be no
    // candidate to read.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const Candidate& c = *r;
    EXPECT_EQ(c.foundation, tc.foundation);
    EXPECT_EQ(c.component, tc.component);
    EXPECT_EQ(c.transport, tc.transport);
    EXPECT_EQ(c.priority, tc.priority);
    EXPECT_EQ(c.address, tc.address);
    EXPECT_EQ(c.port, tc.port);
    EXPECT_EQ(c.type, tc.type);
    EXPECT_EQ(c.related_address, tc.raddr);
    EXPECT_EQ(c.related_port, tc.rport);
    EXPECT_EQ(c.tcp_type, tc.tcp_type);
    EXPECT_EQ(c.extensions, tc.extensions);
    // The canonical text parses back to the same value.
    const auto again = ParseCandidate(c.ToString());
    ASSERT_TRUE(again.ok()) << c.ToString();
    EXPECT_EQ(*again, c);
  }
}

// The input differs from the canonical form in three ways: it has the "a=" prefix, upper-case
// keywords, and tcptype behind an extension. The output drops the first, lowers the second and
// puts tcptype ahead of generation.
TEST(Candidate, CanonicalText) {
  const auto r = ParseCandidate(
      "a=candidate:7 1 TCP 1518280447 10.0.0.5 9 TYP host generation 0 tcptype active");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ToString(),
            "candidate:7 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active generation 0");
  EXPECT_EQ(r->Extension("generation"), "0");
  EXPECT_EQ(r->Extension("ufrag"), std::nullopt);
}

// Two kinds of error are kept apart: ErrCandidateSyntax for a line that breaks the grammar,
// ErrCandidateUnsupported for a well-formed line whose transport or type is not known, as with
// ssltcp and anycast.
TEST(Candidate, RejectsMalformed) {
  struct Case {
    const char* text;
    const base::Error* error;
  };
  // The numbers probe the edges: component 0 and 257 lie just outside 1 to 256, priority 0 and
  // 2147483648 just outside 1 to 2^31 - 1, and port 65536 is one past the 16-bit range. 0001 has a
  // fitting value but is refused for its spelling, as are +1 and 0x10. The long foundation of
  // digits has 33 characters.
  const Case cases[] = {
      {"", &ErrCandidateSyntax},
      {"candidate:", &ErrCandidateSyntax},
      {"a=cand:1 1 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 host x", &ErrCandidateSyntax},
      {"candidate:1  1 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host ", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host generation", &ErrCandidateSyntax},
      {"candidate:f_o 1 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 1 typ host",
       &ErrCandidateSyntax},
      {"candidate:1 0 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 257 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 0001 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 -1 udp 1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 0 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 2147483648 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 99999999999 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp +1 10.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 65536 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 0x10 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 256.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 010.0.0.1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 2001:db8:::1 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 1:2:3:4:5:6:7:8:9 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 fe80::1%eth0 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 bad_name.local 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 a..local 1 typ host", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host raddr x rport 1", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 1.2.3.4 raddr 1.2.3.4", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ srflx rport 70000", &ErrCandidateSyntax},
      {"candidate:1 1 tcp 1 10.0.0.1 1 typ host tcptype sideways", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host gen\xC3\xA9 0", &ErrCandidateSyntax},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ host x \x7F", &ErrCandidateSyntax},
      {"candidate:1 1 ssltcp 1 10.0.0.1 443 typ host", &ErrCandidateUnsupported},
      {"candidate:1 1 udp 1 10.0.0.1 1 typ anycast", &ErrCandidateUnsupported},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto r = ParseCandidate(tc.text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(*tc.error)) << r.error().Text();
  }
}

TEST(Candidate, ClassifiesAddresses) {
  EXPECT_EQ(ClassifyAddress("192.0.2.1"), AddressKind::kIPv4);
  EXPECT_EQ(ClassifyAddress("::"), AddressKind::kIPv6);
  EXPECT_EQ(ClassifyAddress("::1"), AddressKind::kIPv6);
  EXPECT_EQ(ClassifyAddress("2001:db8:0:0:0:0:0:1"), AddressKind::kIPv6);
  EXPECT_EQ(ClassifyAddress("1:2:3:4:5:6:192.0.2.1"), AddressKind::kIPv6);
  EXPECT_EQ(ClassifyAddress("host.example.com"), AddressKind::kName);
  EXPECT_EQ(ClassifyAddress("1:2:3:4:5:6:7:192.0.2.1"), std::nullopt);
  EXPECT_EQ(ClassifyAddress("1::2:3:4:5:6:7:8"), std::nullopt);
  EXPECT_EQ(ClassifyAddress("12345::"), std::nullopt);
  EXPECT_EQ(ClassifyAddress("1.2.3.4.5"), std::nullopt);
  EXPECT_EQ(ClassifyAddress("abc"), std::nullopt);
  EXPECT_EQ(ClassifyAddress("name.local."), std::nullopt);
}

TEST(Candidate, PriorityAndFoundation) {
  // The priority is 2^24 * type preference + 2^8 * local preference + (256 - component). For a
  // host, 126 * 16777216 + 65535 * 256 + 255 = 2130706431; a type preference of 100 gives the
  // 1694498815 of the next check.
  EXPECT_EQ(ComputePriority(TypePreference(CandidateType::kHost), 65535, 1), 2130706431u);
  EXPECT_EQ(ComputePriority(TypePreference(CandidateType::kServerReflexive), 65535, 1),
            1694498815u);
  EXPECT_EQ(ComputePriority(TypePreference(CandidateType::kRelay), 0, 256), 0u);
  // The preference 255 counts as 126 and component 0 as 1, hence the same number as for the host
  // above.
  EXPECT_EQ(ComputePriority(255, 65535, 0), 2130706431u);  // clamped into range
  EXPECT_GT(ComputePriority(126, 1, 1), ComputePriority(110, 65535, 1));

  // Equal inputs have to give equal foundations, since ICE groups candidates by them; a change of
  // address or transport alone must change the result.
  const std::string a =
      ComputeFoundation(CandidateType::kHost, "10.0.0.5", CandidateTransport::kUdp, "");
  EXPECT_EQ(a, ComputeFoundation(CandidateType::kHost, "10.0.0.5", CandidateTransport::kUdp, ""));
  EXPECT_NE(a, ComputeFoundation(CandidateType::kHost, "10.0.0.6", CandidateTransport::kUdp, ""));
  EXPECT_NE(a, ComputeFoundation(CandidateType::kHost, "10.0.0.5", CandidateTransport::kTcp, ""));
  EXPECT_NE(a, ComputeFoundation(CandidateType::kServerReflexive, "10.0.0.5",
                                 CandidateTransport::kUdp, "stun.example.org:3478"));
  Candidate c;
  c.foundation = a;
  // Set because the parser refuses priority 0. The parse then shows that a computed foundation
  // keeps to the characters and length the parser accepts.
  c.priority = 1;
  c.address = "10.0.0.5";
  EXPECT_TRUE(ParseCandidate(c.ToString()).ok()) << c.ToString();
}

// Random edits never crash the parser, and what it accepts has a canonical
// text that parses back to the same value.
TEST(Candidate, MutatedInputs) {
  const std::string samples[] = {
      "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.5 rport "
      "46154 generation 0 network-cost 10",
      "candidate:3 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active generation 0",
      "candidate:1 1 UDP 2122252543 4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local 52316 typ host",
  };
  // Separators, digits and letters on both sides of the hex range, so that an edit often lands
  // close to valid text instead of being refused at once.
  constexpr std::string_view kBytes = " :./0129aAfz+-";
  // A fixed seed makes a failure repeat on the next run of the same build.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = samples[iter % 3];
    // One to three edits; the loop stops once s is empty, because rng() % s.size() would then
    // divide by zero.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = kBytes[rng() % kBytes.size()];
          break;
        case 1:
          s.erase(at, 1 + rng() % 4);
          break;
        default:
          // substr returns a copy, so inserting a piece of s into itself is well defined.
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8));
          break;
      }
    }
    const auto r = ParseCandidate(s);
    if (!r.ok()) continue;
    ++accepted;
    const auto again = ParseCandidate(r->ToString());
    ASSERT_TRUE(again.ok()) << s;
    ASSERT_EQ(*again, *r) << s;
  }
  // Guards against a test that passes because nearly nothing parses: over 1000 of the 20000 lines
  // must get as far as the round trip.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace rtc
