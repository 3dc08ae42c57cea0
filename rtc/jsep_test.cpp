#include "rtc/jsep.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

const std::string kFp =
    "DD:09:47:D9:7E:C1:DD:6C:FA:13:28:58:CC:F6:7C:E4:7D:8E:CC:FD:BE:3C:0F:34:02:1F:B1:14:48:5C:9B:"
    "A0";

// An offer as werift 0.25 writes it (loopback candidate only).
const std::string kWeriftOffer =
    "v=0\r\n"
    "o=- 12863341 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:626da4e5384a0ce2d0d93678a 1 udp 2116026367 127.0.0.1 44410 typ host generation 0 "
    "ufrag d8b4\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:d8b4\r\n"
    "a=ice-pwd:bdead8f9be709e56ca4a46\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 " +
    kFp +
    "\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:65536\r\n";

// Credentials and fingerprint at session level, no max-message-size, an
// audio section rejected before the data.
const std::string kSessionLevelAnswer =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 " +
    kFp +
    "\r\n"
    "a=ice-ufrag:f00d\r\n"
    "a=ice-pwd:0123456789abcdef012345\r\n"
    "a=setup:active\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:a\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:d\r\n"
    "a=sctp-port:5001\r\n";

TEST(Jsep, ReadsWeriftOffer) {
  const auto s = ParseSdp(kWeriftOffer);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto r = ReadRemoteData(*s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->transport.ice_ufrag, "d8b4");
  EXPECT_EQ(r->transport.ice_pwd, "bdead8f9be709e56ca4a46");
  EXPECT_TRUE(r->transport.trickle);
  ASSERT_EQ(r->transport.fingerprints.size(), 1u);
  EXPECT_EQ(FormatFingerprint(r->transport.fingerprints[0].digest), kFp);
  EXPECT_EQ(r->transport.setup, Setup::kActpass);
  ASSERT_EQ(r->transport.candidates.size(), 1u);
  EXPECT_EQ(r->transport.candidates[0].port, 44410);
  EXPECT_TRUE(r->transport.end_of_candidates);
  EXPECT_EQ(r->data.mid, "0");
  EXPECT_EQ(r->data.sctp_port, 5000);
  EXPECT_EQ(r->data.max_message_size, 65536u);
  // As the answerer we take the DTLS client side.
  EXPECT_EQ(*NegotiateDtlsRole(false, r->transport.setup), DtlsRole::kClient);
}

TEST(Jsep, SessionLevelValuesAndDefaults) {
  const auto s = ParseSdp(kSessionLevelAnswer);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto r = ReadRemoteData(*s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->transport.ice_ufrag, "f00d");
  EXPECT_FALSE(r->transport.trickle);
  EXPECT_EQ(r->transport.setup, Setup::kActive);
  EXPECT_EQ(r->data.mid, "d");
  EXPECT_EQ(r->data.sctp_port, 5001);
  EXPECT_EQ(r->data.max_message_size, kDefaultMaxMessageSize);
  // Our offer was answered with active: we are the DTLS server.
  EXPECT_EQ(*NegotiateDtlsRole(true, r->transport.setup), DtlsRole::kServer);
}

TEST(Jsep, UnusableRemoteDescriptions) {
  const auto without = [](std::string text, const std::string& line) {
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return text.erase(at, line.size());
  };
  const std::string cases[] = {
      without(kWeriftOffer, "a=fingerprint:sha-256 " + kFp + "\r\n"),
      without(kWeriftOffer, "a=ice-pwd:bdead8f9be709e56ca4a46\r\n"),
      without(kSessionLevelAnswer,
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\n"
              "a=sctp-port:5001\r\n"),
      [&] {
        std::string t = kWeriftOffer;
        t.replace(t.find("m=application 9"), 15, "m=application 0");
        return t;
      }(),
  };
  for (const std::string& text : cases) {
    const auto s = ParseSdp(text);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_TRUE(ReadRemoteData(*s).error().Is(ErrJsepUnusable)) << text;
  }
}

TEST(Jsep, SetupNegotiation) {
  const struct {
    bool offerer;
    rtc::Setup remote;
    std::optional<DtlsRole> role;
  } cases[] = {
      {false, Setup::kActpass, DtlsRole::kClient}, {false, Setup::kPassive, DtlsRole::kClient},
      {false, Setup::kActive, DtlsRole::kServer},  {false, Setup::kHoldconn, std::nullopt},
      {true, Setup::kActive, DtlsRole::kServer},   {true, Setup::kPassive, DtlsRole::kClient},
      {true, Setup::kActpass, std::nullopt},       {true, Setup::kHoldconn, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = NegotiateDtlsRole(c.offerer, c.remote);
    if (c.role) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.role);
    } else {
      EXPECT_TRUE(r.error().Is(ErrJsepSetup));
    }
  }
}

TEST(Jsep, BuildsTheDataDescription) {
  TransportParameters t;
  t.ice_ufrag = "uFrg";
  t.ice_pwd = "pwdpwdpwdpwdpwdpwdpwdp";
  t.fingerprints.push_back({"sha-256", *ParseFingerprint(kFp)});
  t.setup = Setup::kActive;
  Origin o;
  o.session_id = 42;
  o.session_version = 2;
  const std::string text = BuildDataDescription(o, t, {}).ToString();
  EXPECT_EQ(text,
            "v=0\r\n"
            "o=- 42 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=msid-semantic: WMS\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=mid:0\r\n"
            "a=ice-ufrag:uFrg\r\n"
            "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 " +
                kFp +
                "\r\n"
                "a=setup:active\r\n"
                "a=sctp-port:5000\r\n"
                "a=max-message-size:262144\r\n");
  // And it reads back as what it says.
  const auto back = ReadRemoteData(*ParseSdp(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->transport.ice_ufrag, "uFrg");
  EXPECT_EQ(back->data.max_message_size, kLocalMaxMessageSize);
}

}  // namespace
}  // namespace rtc
