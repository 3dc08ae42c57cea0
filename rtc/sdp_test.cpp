/*
 * Feeds sample session descriptions through ParseSdp, inspects the resulting model field by field,
 * and writes the model out to see that it survives another parse. The sample texts are constants
 * built before the tests run and shared by the per-sample tests and the random mutation test,
 * which edits copies. Tests of valid input go through MustParse and usually finish in
 * ExpectRoundTrip, while the rejection table and the size caps call ParseSdp directly to look at
 * the error. The fingerprint in the samples and the one behind FingerprintBytes are the same
 * digest, so changing one means changing the others.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <random>

namespace rtc {
namespace {

// Thirty-two bytes as colon-separated hex pairs. The letters must stay upper case because
// FingerprintText compares this text with what FormatFingerprint writes, which would differ for
// lower-case digits.
constexpr std::string_view kFingerprintHex =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:"
    "08";

// Dereferences the parse result directly, so the constant has to remain well-formed hex. A new
// vector is returned on each call, which lets a caller alter its own copy.
base::Bytes FingerprintBytes() { return *ParseFingerprint(kFingerprintHex); }

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n". The input must use bare LF: text
// that already has CRLF would come out with two CRs per line, and the parser rejects a CR inside a
// line.
std::string Crlf(std::string_view lf) {
  std::string out;
  for (const char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Shaped like a Chromium data-channel offer: candidates first, credentials
// and DTLS parameters in the media section.
const std::string kChromeData = Crlf(
    "v=0\n"
    "o=- 4215775240449105457 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 "
    "network-id 1\n"
    "a=candidate:1467250027 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation "
    "0 network-id 1\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.7 46243 typ srflx raddr 192.168.0.196 "
    "rport 46243 generation 0 network-id 1 network-cost 10\n"
    "a=ice-ufrag:Vmf7\n"
    "a=ice-pwd:4N0b5Hk2ynZ9P5r1d3GzGk8q\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:"
    "43:F0:A1:58:D0:A1:2C:19:08\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n");

// Shaped like a Firefox data-channel offer, with LF line ends, the
// fingerprint (lower case) and ICE credentials at session level.
const std::string kFirefoxData =
    "v=0\n"
    "o=mozilla...THIS_IS_SDPARTA-128.0 3472212553640186823 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:sha-256 6b:8b:f0:65:5f:78:e2:51:3b:ac:6f:f3:3f:46:1b:35:dc:b8:5f:64:1a:24:c2:"
    "43:f0:a1:58:d0:a1:2c:19:08\n"
    "a=group:BUNDLE 0\n"
    "a=ice-options:trickle\n"
    "a=ice-ufrag:8d6f2e1a\n"
    "a=ice-pwd:b3f1c0a9e2d4f6a8b0c2e4f6a8b0c2d4\n"
    "a=msid-semantic:WMS *\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=sendrecv\n"
    "a=candidate:0 1 UDP 2122252543 4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local 52316 typ host\n"
    "a=candidate:1 1 UDP 2122187007 2001:db8::5 40222 typ host\n"
    "a=candidate:2 1 TCP 2105524479 4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local 9 typ host "
    "tcptype active\n"
    "a=end-of-candidates\n"
    "a=mid:0\n"
    "a=setup:actpass\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:1073741823\n";

// Video (H.264 with RTX) and data, bundled.
const std::string kVideoData = Crlf(
    "v=0\n"
    "o=- 8403615332048243445 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS screen\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=ice-ufrag:Vmf7\n"
    "a=ice-pwd:4N0b5Hk2ynZ9P5r1d3GzGk8q\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:"
    "43:F0:A1:58:D0:A1:2C:19:08\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
    "a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=sendonly\n"
    "a=msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
    "a=rtcp-mux\n"
    "a=rtcp-rsize\n"
    "a=rtpmap:96 H264/90000\n"
    "a=rtcp-fb:96 goog-remb\n"
    "a=rtcp-fb:96 transport-cc\n"
    "a=rtcp-fb:96 ccm fir\n"
    "a=rtcp-fb:96 nack\n"
    "a=rtcp-fb:96 nack pli\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:97 rtx/90000\n"
    "a=fmtp:97 apt=96\n"
    "a=ssrc-group:FID 2231627014 632943048\n"
    "a=ssrc:2231627014 cname:4TOk42mSjXCkVIa6\n"
    "a=ssrc:2231627014 msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
    "a=ssrc:632943048 cname:4TOk42mSjXCkVIa6\n"
    "a=ssrc:632943048 msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=bundle-only\n"
    "a=mid:1\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n");

// For input that should be valid. A parse failure is recorded with the error text, but the calling
// test carries on with an empty description, which is why callers assert the number of media
// sections before they index into them.
SessionDescription MustParse(std::string_view text) {
  auto r = ParseSdp(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // The conditional keeps value() from being called on a failed result, since the EXPECT above
  // does not leave the function.
  return r.ok() ? std::move(r).value() : SessionDescription{};
}

// Writing and parsing again gives the same model, and writing that gives
// the same text.
void ExpectRoundTrip(const SessionDescription& sd) {
  // The description must already hold its lists in the parser's order. Rtpmaps in another order
  // than the m= formats, for example, would be written in format order, come back sorted, and
  // compare unequal although nothing was lost.
  const std::string text = sd.ToString();
  const auto again = ParseSdp(text);
  // ASSERT leaves only this helper, not the test that called it. It has to come before the
  // dereferences below.
  ASSERT_TRUE(again.ok()) << again.error().Text() << "\n" << text;
  EXPECT_EQ(*again, sd) << text;
  // Model equality alone would miss a writer whose output depends on something outside the
  // compared fields. Comparing the second text with the first shows that writing has reached a
  // fixed point.
  EXPECT_EQ(again->ToString(), text);
}

// Covers CRLF input with the credentials, fingerprint and setup in the media section, so the
// Effective lookups here must pick the section's own values.
TEST(Sdp, ChromeDataChannelOffer) {
  const SessionDescription sd = MustParse(kChromeData);
  EXPECT_EQ(sd.origin.username, "-");
  EXPECT_EQ(sd.origin.session_id, 4215775240449105457u);
  EXPECT_EQ(sd.origin.session_version, 2u);
  EXPECT_EQ(sd.origin.address, "127.0.0.1");
  EXPECT_EQ(sd.session_name, "-");
  ASSERT_EQ(sd.groups.size(), 1u);
  EXPECT_EQ(sd.groups[0].semantics, "BUNDLE");
  EXPECT_EQ(sd.groups[0].mids, std::vector<std::string>{"0"});
  EXPECT_TRUE(sd.extmap_allow_mixed);
  // The sample has a space after the colon, "a=msid-semantic: WMS", which must not end up in the
  // stored semantic. The Firefox sample has no such space and gives the same value.
  EXPECT_EQ(sd.msid_semantic, "WMS");
  EXPECT_TRUE(sd.msid_semantic_ids.empty());
  // An empty list shows that each session attribute of the sample landed in a modelled field. An
  // attribute the parser stopped recognising would turn up here rather than cause an error.
  EXPECT_TRUE(sd.other_attributes.empty());

  ASSERT_EQ(sd.media.size(), 1u);
  const MediaSection& m = sd.media[0];
  EXPECT_EQ(m.Kind(), MediaKind::kApplication);
  EXPECT_EQ(m.port, 9);
  EXPECT_EQ(m.proto, kProtoDataChannel);
  EXPECT_EQ(m.formats, std::vector<std::string>{std::string(kFormatDataChannel)});
  ASSERT_TRUE(m.connection);
  EXPECT_EQ(m.connection->address, "0.0.0.0");
  EXPECT_EQ(m.mid, "0");
  EXPECT_EQ(sd.EffectiveIceUfrag(m), "Vmf7");
  EXPECT_EQ(sd.EffectiveIcePwd(m), "4N0b5Hk2ynZ9P5r1d3GzGk8q");
  // The lookup returns a span, which has no equality operator, so its elements are copied into a
  // vector. Taking begin and end from two calls works because both spans view the same vector
  // inside the description.
  EXPECT_EQ(
      std::vector<std::string>(sd.EffectiveIceOptions(m).begin(), sd.EffectiveIceOptions(m).end()),
      std::vector<std::string>{"trickle"});
  ASSERT_EQ(m.fingerprints.size(), 1u);
  EXPECT_EQ(m.fingerprints[0].algorithm, kSha256);
  EXPECT_EQ(m.fingerprints[0].digest, FingerprintBytes());
  EXPECT_EQ(sd.EffectiveSetup(m), Setup::kActpass);
  // Comparing an optional with a plain number is false when the optional is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(m.sctp_port, 5000);
  EXPECT_EQ(m.max_message_size, 262144u);
  // The sample has no direction line. The field must stay empty instead of being filled with
  // sendrecv, or the writer would add a line that was not in the input; only EffectiveDirection
  // supplies the default.
  EXPECT_EQ(m.direction, std::nullopt);
  EXPECT_EQ(m.EffectiveDirection(), Direction::kSendRecv);
  ASSERT_EQ(m.candidates.size(), 3u);
  EXPECT_EQ(m.candidates[1].transport, CandidateTransport::kTcp);
  // The second candidate is the TCP one, and its type comes from the "tcptype active" pair after
  // "typ host".
  EXPECT_EQ(m.candidates[1].tcp_type, TcpType::kActive);
  EXPECT_EQ(m.candidates[2].type, CandidateType::kServerReflexive);
  EXPECT_EQ(m.candidates[2].related_address, "192.168.0.196");
  // Pairs after the known candidate fields are kept as named extensions with text values, hence
  // "10" and not a number.
  EXPECT_EQ(m.candidates[2].Extension("network-cost"), "10");
  EXPECT_FALSE(m.end_of_candidates);
  EXPECT_TRUE(m.other_attributes.empty());
  ExpectRoundTrip(sd);
}

// Covers bare LF line ends and the opposite placement: credentials, options and fingerprint sit at
// session level, so the Effective lookups must fall back.
TEST(Sdp, FirefoxDataChannelOffer) {
  const SessionDescription sd = MustParse(kFirefoxData);
  EXPECT_EQ(sd.origin.username, "mozilla...THIS_IS_SDPARTA-128.0");
  EXPECT_EQ(sd.origin.session_version, 0u);
  EXPECT_EQ(sd.msid_semantic, "WMS");
  EXPECT_EQ(sd.msid_semantic_ids, std::vector<std::string>{"*"});
  EXPECT_EQ(sd.ice_options, std::vector<std::string>{"trickle"});
  ASSERT_EQ(sd.media.size(), 1u);
  const MediaSection& m = sd.media[0];
  // The section's own fields stay empty after parsing. The session's values are found at lookup
  // time and not copied in, otherwise the writer would emit them twice.
  EXPECT_TRUE(m.ice_ufrag.empty());
  EXPECT_TRUE(m.fingerprints.empty());
  // Session-level values stand in for the section's.
  EXPECT_EQ(sd.EffectiveIceUfrag(m), "8d6f2e1a");
  EXPECT_EQ(sd.EffectiveIcePwd(m), "b3f1c0a9e2d4f6a8b0c2e4f6a8b0c2d4");
  EXPECT_EQ(sd.EffectiveIceOptions(m).size(), 1u);
  // The sample spells the algorithm "sha-256" and the digest in lower case, while the query uses
  // "SHA-256" and bytes parsed from upper-case hex. Neither difference in case may affect the
  // match.
  EXPECT_TRUE(AnyFingerprintMatches(sd.EffectiveFingerprints(m), "SHA-256", FingerprintBytes()));
  base::Bytes other = FingerprintBytes();
  // Flips the lowest bit of the last byte, 0x08 to 0x09, so a comparison that stopped early or
  // looked only at a prefix would wrongly match.
  other.back() ^= 1;
  EXPECT_FALSE(AnyFingerprintMatches(sd.EffectiveFingerprints(m), kSha256, other));
  // The digest is the right one but the algorithm name is not, which must be enough to refuse the
  // match.
  EXPECT_FALSE(AnyFingerprintMatches(sd.EffectiveFingerprints(m), "sha-1", FingerprintBytes()));
  // This sample spells out a=sendrecv, so the field is set, unlike in the Chromium sample where
  // the same effective direction comes from an empty field.
  EXPECT_EQ(m.direction, Direction::kSendRecv);
  EXPECT_EQ(m.max_message_size, 1073741823u);
  ASSERT_EQ(m.candidates.size(), 3u);
  EXPECT_EQ(m.candidates[0].address, "4e1b3f0a-6c5d-4a9e-b1c2-0d3e4f5a6b7c.local");
  // A ".local" host name has to be accepted as a candidate address and classed as a name, not
  // rejected for failing to parse as an IP address.
  EXPECT_EQ(ClassifyAddress(m.candidates[0].address), AddressKind::kName);
  EXPECT_EQ(ClassifyAddress(m.candidates[1].address), AddressKind::kIPv6);
  // This sample writes the transports as "UDP" and "TCP" where the Chromium one uses lower case;
  // both spellings must be recognised.
  EXPECT_EQ(m.candidates[2].tcp_type, TcpType::kActive);
  EXPECT_TRUE(m.end_of_candidates);
  ExpectRoundTrip(sd);
}

// The older form (draft-ietf-mmusic-sctp-sdp-05), as Chromium wrote it
// before RFC 8841: the SCTP port as the m= format and in a=sctpmap.
const std::string kOlderData = Crlf(
    "v=0\n"
    "o=- 5523283536734375451 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE data\n"
    "m=application 9 DTLS/SCTP 5000\n"
    "c=IN IP4 0.0.0.0\n"
    "a=ice-ufrag:Vmf7\n"
    "a=ice-pwd:4N0b5Hk2ynZ9P5r1d3GzGk8q\n"
    "a=mid:data\n"
    "a=sctpmap:5000 webrtc-datachannel 1024\n");

// In this form the port appears twice, as the m= format and in a=sctpmap. It must fill sctpmap and
// leave sctp_port empty, since setting both would make the writer add an a=sctp-port line.
TEST(Sdp, OlderDataChannelForm) {
  const SessionDescription sd = MustParse(kOlderData);
  ASSERT_EQ(sd.media.size(), 1u);
  const MediaSection& m = sd.media[0];
  EXPECT_EQ(m.Kind(), MediaKind::kApplication);
  EXPECT_EQ(m.proto, kProtoDataChannelSctpMap);
  EXPECT_EQ(m.formats, std::vector<std::string>{"5000"});
  // The extra parentheses are needed because the macro would otherwise split the braced
  // initialiser at its commas.
  EXPECT_EQ(m.sctpmap, (SctpMap{5000, "webrtc-datachannel", 1024}));
  EXPECT_EQ(m.sctp_port, std::nullopt);
  EXPECT_TRUE(m.other_attributes.empty());
  ExpectRoundTrip(sd);
  // The stream count is optional.
  const SessionDescription bare = MustParse(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=application 9 DTLS/SCTP 5001\na=sctpmap:5001 webrtc-datachannel\n");
  // Uses at(0) because no size assertion precedes it: if MustParse returned an empty description,
  // this throws instead of reading past the end.
  EXPECT_EQ(bare.media.at(0).sctpmap, (SctpMap{5001, "webrtc-datachannel", std::nullopt}));
  ExpectRoundTrip(bare);
}

// Exercises the RTP attributes and two bundled sections, then compares the written video section
// with literal text. The comparison matters because a round trip alone would accept any order the
// parser can read back.
TEST(Sdp, VideoAndDataOffer) {
  const SessionDescription sd = MustParse(kVideoData);
  EXPECT_EQ(sd.msid_semantic_ids, std::vector<std::string>{"screen"});
  EXPECT_EQ(sd.groups, (std::vector<Group>{{"BUNDLE", {"0", "1"}}}));
  ASSERT_EQ(sd.media.size(), 2u);
  const MediaSection& v = sd.media[0];
  // Compares addresses, so the lookup must return a pointer into the description's own media list
  // and not to a copy.
  EXPECT_EQ(sd.FindMedia("0"), &v);
  EXPECT_EQ(v.Kind(), MediaKind::kVideo);
  EXPECT_EQ(v.proto, kProtoRtp);
  EXPECT_EQ(v.formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(v.direction, Direction::kSendOnly);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_TRUE(v.rtcp_rsize);

  ASSERT_EQ(v.rtpmaps.size(), 2u);
  EXPECT_EQ(v.rtpmaps[0], (RtpMap{96, "H264", 90000, std::nullopt}));
  EXPECT_EQ(v.rtpmaps[1], (RtpMap{97, "rtx", 90000, std::nullopt}));
  const Fmtp* h264 = v.FindFmtp(96);
  ASSERT_NE(h264, nullptr);
  // The raw parameter text is checked apart from the parsed view because it is what gets written
  // back; rebuilding it from the map would reorder the keys alphabetically.
  EXPECT_EQ(h264->parameters,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264->Params(), (std::map<std::string, std::string>{{"level-asymmetry-allowed", "1"},
                                                                {"packetization-mode", "1"},
                                                                {"profile-level-id", "42e01f"}}));
  EXPECT_EQ(v.FindFmtp(97)->Param("apt"), "96");
  // All five entries share payload type 96, so they must keep their input order. "nack" and "nack
  // pli" are separate entries, the first with an empty parameter.
  const std::vector<RtcpFeedback> fb = v.FeedbackFor(96);
  ASSERT_EQ(fb.size(), 5u);
  EXPECT_EQ(fb[0], (RtcpFeedback{96, "goog-remb", ""}));
  EXPECT_EQ(fb[2], (RtcpFeedback{96, "ccm", "fir"}));
  EXPECT_EQ(fb[3], (RtcpFeedback{96, "nack", ""}));
  EXPECT_EQ(fb[4], (RtcpFeedback{96, "nack", "pli"}));
  EXPECT_TRUE(v.FeedbackFor(97).empty());

  ASSERT_EQ(v.extmaps.size(), 3u);
  EXPECT_EQ(v.extmaps[2],
            (ExtMap{4, Direction::kSendOnly, "urn:ietf:params:rtp-hdrext:sdes:mid", ""}));
  ASSERT_EQ(v.msids.size(), 1u);
  EXPECT_EQ(v.msids[0], (Msid{"screen", "9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b"}));
  ASSERT_EQ(v.ssrc_groups.size(), 1u);
  EXPECT_EQ(v.ssrc_groups[0], (SsrcGroup{"FID", {2231627014u, 632943048u}}));
  ASSERT_EQ(v.ssrcs.size(), 4u);
  EXPECT_EQ(v.ssrcs[0], (SsrcAttribute{2231627014u, "cname", "4TOk42mSjXCkVIa6"}));
  // The attribute text is split at its first colon only, and the rest is kept whole, including the
  // space between the two ids.
  EXPECT_EQ(v.ssrcs[3],
            (SsrcAttribute{632943048u, "msid", "screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b"}));
  // a=rtcp has no field in the model, so it is kept as a name and value and written after the
  // modelled attributes.
  ASSERT_EQ(v.other_attributes.size(), 1u);
  EXPECT_EQ(v.other_attributes[0], (Attribute{"rtcp", "9 IN IP4 0.0.0.0"}));

  const MediaSection& d = sd.media[1];
  // Port 0 together with a=bundle-only is still a live section here and must be kept with its
  // attributes.
  EXPECT_EQ(d.port, 0);
  EXPECT_TRUE(d.bundle_only);
  EXPECT_TRUE(d.ice_ufrag.empty());
  EXPECT_EQ(d.sctp_port, 5000);
  ExpectRoundTrip(sd);

  // The written video section, in the conventional order.
  const std::string text = sd.ToString();
  // Differs from the input in three places: a=mid moves ahead of the ICE lines, a=fmtp:96 moves
  // ahead of the feedback for 96, and a=rtcp moves to the end. The closing m= line proves that
  // nothing else is written after a=rtcp.
  const std::string video = Crlf(
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\n"
      "c=IN IP4 0.0.0.0\n"
      "a=mid:0\n"
      "a=ice-ufrag:Vmf7\n"
      "a=ice-pwd:4N0b5Hk2ynZ9P5r1d3GzGk8q\n"
      "a=ice-options:trickle\n"
      "a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:"
      "C2:43:F0:A1:58:D0:A1:2C:19:08\n"
      "a=setup:actpass\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\n"
      "a=sendonly\n"
      "a=msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
      "a=rtcp-mux\n"
      "a=rtcp-rsize\n"
      "a=rtpmap:96 H264/90000\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
      "a=rtcp-fb:96 goog-remb\n"
      "a=rtcp-fb:96 transport-cc\n"
      "a=rtcp-fb:96 ccm fir\n"
      "a=rtcp-fb:96 nack\n"
      "a=rtcp-fb:96 nack pli\n"
      "a=rtpmap:97 rtx/90000\n"
      "a=fmtp:97 apt=96\n"
      "a=ssrc-group:FID 2231627014 632943048\n"
      "a=ssrc:2231627014 cname:4TOk42mSjXCkVIa6\n"
      "a=ssrc:2231627014 msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
      "a=ssrc:632943048 cname:4TOk42mSjXCkVIa6\n"
      "a=ssrc:632943048 msid:screen 9f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b\n"
      "a=rtcp:9 IN IP4 0.0.0.0\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n");
  EXPECT_NE(text.find(video), std::string::npos) << text;
}

// Starts from a model built by hand, so the writer is tested without relying on the parser to fill
// the fields. Media, port and proto are left at their defaults, which the expected m= line
// therefore pins down.
TEST(Sdp, WritesOfferInConventionalOrder) {
  SessionDescription sd;
  sd.origin.session_id = 4611731400430051336u;
  sd.origin.session_version = 2;
  sd.groups.push_back({"BUNDLE", {"0"}});
  sd.msid_semantic = "WMS";
  MediaSection m;
  m.formats = {std::string(kFormatDataChannel)};
  // The connection is optional, so a default one must be assigned to get a c= line in the section.
  // The session's is left empty, and the expected text has no c= between s= and t=.
  m.connection = Connection{};
  m.mid = "0";
  m.ice_ufrag = "Vmf7";
  m.ice_pwd = "4N0b5Hk2ynZ9P5r1d3GzGk8q";
  m.ice_options = {"trickle"};
  m.fingerprints.push_back({std::string(kSha256), FingerprintBytes()});
  m.setup = Setup::kActpass;
  m.sctp_port = 5000;
  m.max_message_size = 262144;
  m.candidates.push_back(*ParseCandidate("candidate:1 1 udp 2130706431 10.0.0.5 50000 typ host"));
  m.end_of_candidates = true;
  sd.media.push_back(m);

  // Compares the whole text, so lines for unset fields would show up as well, such as a direction
  // line or a session-level fingerprint.
  EXPECT_EQ(sd.ToString(),
            Crlf("v=0\n"
                 "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
                 "s=-\n"
                 "t=0 0\n"
                 "a=group:BUNDLE 0\n"
                 "a=msid-semantic: WMS\n"
                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                 "c=IN IP4 0.0.0.0\n"
                 "a=mid:0\n"
                 "a=ice-ufrag:Vmf7\n"
                 "a=ice-pwd:4N0b5Hk2ynZ9P5r1d3GzGk8q\n"
                 "a=ice-options:trickle\n"
                 "a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:"
                 "64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\n"
                 "a=setup:actpass\n"
                 "a=sctp-port:5000\n"
                 "a=max-message-size:262144\n"
                 "a=candidate:1 1 udp 2130706431 10.0.0.5 50000 typ host\n"
                 "a=end-of-candidates\n"));
  ExpectRoundTrip(sd);
}

TEST(Sdp, KeepsWhatItDoesNotModel) {
  // Gathers inputs that are unusual yet valid: an empty session name, b= ahead of i= and c=, a
  // blank line, an unknown line letter, an rtpmap whose first word is not a number, an unsupported
  // candidate transport, and a last line without a line end.
  const std::string text =
      "v=0\n"
      "o=- 1 1 IN IP4 127.0.0.1\n"
      "s=\n"
      "b=AS:30\n"
      "i=session info\n"
      "c=IN IP4 192.0.2.1\n"
      "t=0 0\n"
      "x=unknown letter\n"
      "\n"
      "a=sendrecv\n"
      "a=x-custom:with: colons and spaces\n"
      "a=flag-only\n"
      "a=empty-value:\n"
      "m=application 9/2 UDP/DTLS/SCTP webrtc-datachannel\n"
      "b=AS:500\n"
      "i=media info\n"
      "a=mid:data\n"
      "a=x-google-flag:conference\n"
      "a=rtpmap:webrtc-datachannel whatever\n"
      "a=candidate:1 1 ssltcp 1 10.0.0.1 443 typ host\n"
      "a=rtcp-mux-only\n"
      "a=fmtp:96";  // no final line end
  const SessionDescription sd = MustParse(text);
  // An empty s= value must replace the default "-" and not be mistaken for a missing line, which
  // is an error.
  EXPECT_EQ(sd.session_name, "");
  ASSERT_TRUE(sd.connection);
  EXPECT_EQ(sd.connection->address, "192.0.2.1");
  // The input has b= before i=, but the list is stored in writing order. Without that sorting the
  // round trip would give back a different model.
  EXPECT_EQ(sd.other_lines,
            (std::vector<SdpLine>{{'i', "session info"}, {'b', "AS:30"}, {'x', "unknown letter"}}));
  // A direction is modelled only inside a media section, so sendrecv at session level is kept as a
  // plain attribute. "a=flag-only" has no value while "a=empty-value:" has an empty one; merging
  // the two would lose the colon on writing.
  EXPECT_EQ(sd.other_attributes, (std::vector<Attribute>{{"sendrecv", std::nullopt},
                                                         {"x-custom", "with: colons and spaces"},
                                                         {"flag-only", std::nullopt},
                                                         {"empty-value", ""}}));
  ASSERT_EQ(sd.media.size(), 1u);
  const MediaSection& m = sd.media[0];
  EXPECT_EQ(m.port_count, 2u);
  EXPECT_EQ(m.mid, "data");
  EXPECT_EQ(m.other_lines, (std::vector<SdpLine>{{'i', "media info"}, {'b', "AS:500"}}));
  // The rtpmap and the ssltcp candidate have familiar names but contents the model cannot hold, so
  // they are kept verbatim instead of being dropped or rejected.
  EXPECT_EQ(m.other_attributes,
            (std::vector<Attribute>{{"x-google-flag", "conference"},
                                    {"rtpmap", "webrtc-datachannel whatever"},
                                    {"candidate", "1 1 ssltcp 1 10.0.0.1 443 typ host"},
                                    {"rtcp-mux-only", std::nullopt}}));
  EXPECT_TRUE(m.candidates.empty());
  // The final line is read although the text ends without a line break, and a payload type with no
  // parameters after it is accepted as an empty string.
  ASSERT_EQ(m.fmtps.size(), 1u);
  EXPECT_EQ(m.fmtps[0].parameters, "");
  ExpectRoundTrip(sd);
  // The c= line belongs between i= and b=, and t= between b= and the unknown letter, so the kept
  // lines are spread around the modelled ones.
  EXPECT_TRUE(sd.ToString().starts_with(
      Crlf("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=\ni=session info\nc=IN IP4 192.0.2.1\nb=AS:30\n"
           "t=0 0\nx=unknown letter\na=sendrecv\n")))
      << sd.ToString();
}

// The formats are "97 96". The rtpmaps arrive as 99, 96, 97 and must be stored as 97, 96, 99, with
// the type that the m= line does not list placed last.
TEST(Sdp, OrdersRtpAttributesByFormat) {
  // rtpmaps out of m= order, a payload type not in the m= line, and "*"
  // feedback first: parsing puts them in the order the writer uses.
  const SessionDescription sd = MustParse(
      "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 97 96\n"
      "a=rtcp-fb:* nack\n"
      "a=rtpmap:99 VP8/90000\n"
      "a=rtpmap:96 H264/90000\n"
      "a=fmtp:96 packetization-mode=1\n"
      "a=rtpmap:97 rtx/90000\n"
      "a=rtcp-fb:96 nack pli\n");
  const MediaSection& m = sd.media[0];
  ASSERT_EQ(m.rtpmaps.size(), 3u);
  EXPECT_EQ(m.rtpmaps[0].payload_type, 97);
  EXPECT_EQ(m.rtpmaps[1].payload_type, 96);
  EXPECT_EQ(m.rtpmaps[2].payload_type, 99);
  ASSERT_EQ(m.rtcp_feedback.size(), 2u);
  EXPECT_EQ(m.rtcp_feedback[0].payload_type, 96);
  EXPECT_EQ(m.rtcp_feedback[1].payload_type, std::nullopt);
  // For 96 the result is its own "nack pli" plus the "*" entry; for 97 only the "*" entry applies.
  EXPECT_EQ(m.FeedbackFor(96).size(), 2u);
  EXPECT_EQ(m.FeedbackFor(97).size(), 1u);
  ExpectRoundTrip(sd);
}

TEST(Sdp, FmtpParams) {
  // Covers each splitting rule: spaces around items are trimmed, the empty item in ";;" is
  // dropped, "0-15" has no '=' and maps to an empty value, and "x= a=b" splits at the first '='
  // with the value trimmed to "a=b". The second minptime loses to the first.
  const Fmtp f{111, " minptime=10; useinbandfec=1;;0-15 ;x= a=b ;minptime=20"};
  EXPECT_EQ(f.Params(),
            (std::map<std::string, std::string>{
                {"minptime", "10"}, {"useinbandfec", "1"}, {"0-15", ""}, {"x", "a=b"}}));
  EXPECT_EQ(f.Param("minptime"), "10");
  // A missing key gives no value, which a caller can tell apart from the empty string of an item
  // without '='.
  EXPECT_EQ(f.Param("missing"), std::nullopt);
}

TEST(Sdp, FingerprintText) {
  EXPECT_EQ(FormatFingerprint(FingerprintBytes()), kFingerprintHex);
  EXPECT_EQ(FormatFingerprint(base::Bytes{0x0a, 0xff}), "0A:FF");
  EXPECT_EQ(ParseFingerprint("0a:Ff"), (base::Bytes{0x0a, 0xff}));
  // In turn: no bytes, half a byte, a trailing and a leading colon, a trailing colon after two
  // bytes, no separator, a wrong separator, a digit that is not hex, an empty pair, and leading
  // space. Input must match the form exactly, with nothing trimmed.
  for (const char* bad :
       {"", "0", "0A:", ":0A", "0A:FF:", "0AFF", "0A-FF", "0G:00", "0A::FF", " 0A:FF"}) {
    EXPECT_EQ(ParseFingerprint(bad), std::nullopt) << bad;
  }
  // Builds 65 bytes, one pair plus 64 more, which is over the limit. Dropping the first three
  // characters leaves 64 bytes, which must still be accepted, so the pair of checks fixes the
  // limit exactly.
  std::string long_hex = "00";
  for (int i = 1; i < 65; ++i) long_hex += ":00";
  EXPECT_EQ(ParseFingerprint(long_hex), std::nullopt);
  EXPECT_TRUE(ParseFingerprint(long_hex.substr(3)));
  const Fingerprint fp{"sha-256", FingerprintBytes()};
  EXPECT_TRUE(fp.Matches("Sha-256", FingerprintBytes()));
  // One byte shorter than the stored digest, so the lengths alone must make the match fail.
  EXPECT_FALSE(fp.Matches("sha-256", base::Bytes(31)));
}

TEST(Sdp, RejectsMalformed) {
  // A complete and valid session, so that text appended to it is the only possible cause of an
  // error. The next two strings extend it with a data section and a video section for attributes
  // tested inside a section.
  const std::string head = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  const std::string data = head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
  const std::string video = head + "m=video 9 UDP/TLS/RTP/SAVPF 96\n";
  struct Case {
    std::string text;
    // A pointer to the shared error object, since the check below is by identity and not by
    // message text.
    const base::Error* error;
  };
  // Some entries depend on details. The NUL case passes an explicit length of 6, as the string
  // would otherwise end at the NUL. 18446744073709551616 is 2^64, one more than the fields can
  // hold. Payload type 300 must be reported and not wrap to 44 in a byte. Repeated a=setup:active
  // is a duplicate even though the values agree. The oversized text is also a malformed line, so
  // the size has to be checked before any line is parsed.
  const Case cases[] = {
      {"", &ErrSdpVersion},
      {"\n\n", &ErrSdpVersion},
      {"v=1\no=- 1 1 IN IP4 127.0.0.1\ns=-\n", &ErrSdpVersion},
      {"o=- 1 1 IN IP4 127.0.0.1\nv=0\ns=-\n", &ErrSdpVersion},
      {"v=0\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- 1 1 IN IP4\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- 1  1 IN IP4 127.0.0.1\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- x 1 IN IP4 127.0.0.1\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- 18446744073709551616 1 IN IP4 127.0.0.1\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- 1 -1 IN IP4 127.0.0.1\ns=-\n", &ErrSdpOrigin},
      {"v=0\no=- 1 1 IN IP4 127.0.0.1\n", &ErrSdpSessionName},
      {"v=0\no=- 1 1 IN IP4 127.0.0.1\nt=0 0\ns=-\n", &ErrSdpSessionName},
      {head + "s=again\n", &ErrSdpSyntax},
      {data + "v=0\n", &ErrSdpSyntax},
      {head + "hello\n", &ErrSdpSyntax},
      {head + "A=b\n", &ErrSdpSyntax},
      {head + "=x\n", &ErrSdpSyntax},
      {head + "a=\n", &ErrSdpSyntax},
      {head + "a=:x\n", &ErrSdpSyntax},
      {head + "a=na me\n", &ErrSdpSyntax},
      {head + std::string("a=x\0y\n", 6), &ErrSdpSyntax},
      {head + "a=x\ry\n", &ErrSdpSyntax},
      {"v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0\n", &ErrSdpTiming},
      {"v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=now 0\n", &ErrSdpTiming},
      {head + "c=IN IP4\n", &ErrSdpConnection},
      {data + "c=IN IP4 0.0.0.0 x\n", &ErrSdpConnection},
      {data + "c=IN IP4 0.0.0.0\nc=IN IP4 0.0.0.0\n", &ErrSdpDuplicate},
      {head + "m=application\n", &ErrSdpMediaLine},
      {head + "m=application 9 UDP/DTLS/SCTP\n", &ErrSdpMediaLine},
      {head + "m=application 65536 UDP/DTLS/SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=application 9x UDP/DTLS/SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=application -9 UDP/DTLS/SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=application 9/0 UDP/DTLS/SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=application 9  UDP/DTLS/SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=application 9 UDP//SCTP webrtc-datachannel\n", &ErrSdpMediaLine},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF h264\n", &ErrSdpMediaLine},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 96 128\n", &ErrSdpPayloadType},
      {data + "a=sctp-port:65536\n", &ErrSdpAttribute},
      {data + "a=sctp-port:abc\n", &ErrSdpAttribute},
      {data + "a=sctp-port\n", &ErrSdpAttribute},
      {data + "a=sctpmap:5000\n", &ErrSdpAttribute},
      {data + "a=sctpmap:port webrtc-datachannel\n", &ErrSdpAttribute},
      {data + "a=sctpmap:70000 webrtc-datachannel\n", &ErrSdpAttribute},
      {data + "a=sctpmap:5000 webrtc-datachannel -1\n", &ErrSdpAttribute},
      {data + "a=sctpmap:5000 webrtc-datachannel 1024 x\n", &ErrSdpAttribute},
      {data + "a=sctpmap\n", &ErrSdpAttribute},
      {data + "a=max-message-size:-1\n", &ErrSdpAttribute},
      {data + "a=max-message-size:18446744073709551616\n", &ErrSdpAttribute},
      {data + "a=setup:maybe\n", &ErrSdpAttribute},
      {head + "a=setup:act pass\n", &ErrSdpAttribute},
      {data + "a=mid:\n", &ErrSdpAttribute},
      {data + "a=ice-ufrag:abc\n", &ErrSdpAttribute},
      {data + "a=ice-ufrag:ab-cd\n", &ErrSdpAttribute},
      {data + "a=ice-pwd:short\n", &ErrSdpAttribute},
      {head + "a=ice-pwd:" + std::string(257, 'x') + "\n", &ErrSdpAttribute},
      {data + "a=ice-options:\n", &ErrSdpAttribute},
      {data + "a=fingerprint:sha-256 6B:8B\n", &ErrSdpAttribute},
      {data + "a=fingerprint:sha-256\n", &ErrSdpAttribute},
      {head + "a=fingerprint:sha-256 " + std::string(kFingerprintHex) + " \n", &ErrSdpAttribute},
      {data + "a=fingerprint:sha-256 ZZ:8B\n", &ErrSdpAttribute},
      {head + "a=group:BUNDLE  0\n", &ErrSdpAttribute},
      {head + "a=group\n", &ErrSdpAttribute},
      {head + "a=ice-lite:yes\n", &ErrSdpAttribute},
      {head + "a=msid-semantic:\n", &ErrSdpAttribute},
      {data + "a=rtcp-mux:1\n", &ErrSdpAttribute},
      {data + "a=sendrecv:x\n", &ErrSdpAttribute},
      {video + "a=rtpmap:96 H264\n", &ErrSdpAttribute},
      {video + "a=rtpmap:96 H264/0\n", &ErrSdpAttribute},
      {video + "a=rtpmap:96 H264/90000/\n", &ErrSdpAttribute},
      {video + "a=rtpmap:96 H264/90000/1/2\n", &ErrSdpAttribute},
      {video + "a=rtpmap:96\n", &ErrSdpAttribute},
      {video + "a=rtpmap\n", &ErrSdpAttribute},
      {video + "a=rtcp-fb:96\n", &ErrSdpAttribute},
      {video + "a=extmap:0 urn:x\n", &ErrSdpAttribute},
      {video + "a=extmap:257 urn:x\n", &ErrSdpAttribute},
      {video + "a=extmap:5000 urn:x\n", &ErrSdpAttribute},
      {video + "a=extmap:1/sideways urn:x\n", &ErrSdpAttribute},
      {video + "a=extmap:1\n", &ErrSdpAttribute},
      {video + "a=msid:\n", &ErrSdpAttribute},
      {video + "a=msid:s \n", &ErrSdpAttribute},
      {video + "a=msid:s t u\n", &ErrSdpAttribute},
      {video + "a=msid:" + std::string(65, 's') + "\n", &ErrSdpAttribute},
      {video + "a=ssrc:abc cname:x\n", &ErrSdpAttribute},
      {video + "a=ssrc:4294967296 cname:x\n", &ErrSdpAttribute},
      {video + "a=ssrc:1\n", &ErrSdpAttribute},
      {video + "a=ssrc-group:FID 1 x\n", &ErrSdpAttribute},
      {video + "a=rtpmap:128 H264/90000\n", &ErrSdpPayloadType},
      {video + "a=fmtp:300 x=1\n", &ErrSdpPayloadType},
      {video + "a=rtcp-fb:999 nack\n", &ErrSdpPayloadType},
      {data + "a=mid:0\na=mid:1\n", &ErrSdpDuplicate},
      {data + "a=setup:active\na=setup:active\n", &ErrSdpDuplicate},
      {data + "a=ice-ufrag:abcd\na=ice-ufrag:abcd\n", &ErrSdpDuplicate},
      {data + "a=sctp-port:5000\na=sctp-port:5000\n", &ErrSdpDuplicate},
      {data + "a=sctpmap:5000 webrtc-datachannel\na=sctpmap:5001 webrtc-datachannel\n",
       &ErrSdpDuplicate},
      {video + "a=sendonly\na=recvonly\n", &ErrSdpDuplicate},
      {video + "a=rtpmap:96 H264/90000\na=rtpmap:96 VP8/90000\n", &ErrSdpDuplicate},
      {video + "a=fmtp:96 a=1\na=fmtp:96 a=2\n", &ErrSdpDuplicate},
      {head + "a=msid-semantic: WMS\na=msid-semantic: WMS\n", &ErrSdpDuplicate},
      {data + "a=candidate:1 1 udp 1 10.0.0.1 99999 typ host\n", &ErrCandidateSyntax},
      {data + "a=candidate\n", &ErrCandidateSyntax},
      {data + "a=candidate:candidate:1 1 udp 1 10.0.0.1 1 typ host\n", &ErrCandidateSyntax},
      {std::string(kMaxSdpSize + 1, 'x'), &ErrSdpTooLarge},
  };
  for (const Case& tc : cases) {
    // Labels a failure with the start of the input, with control characters escaped. The cut at
    // 200 characters keeps the oversized case from filling the log.
    SCOPED_TRACE(testing::PrintToString(tc.text.substr(0, 200)));
    const auto r = ParseSdp(tc.text);
    // Must be an ASSERT because error() is read next; it also means the first input wrongly
    // accepted ends the whole table.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(*tc.error)) << r.error().Text();
  }
}

TEST(Sdp, CapsSize) {
  const std::string head = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  std::string lines = head;
  // The four lines of the head come on top, giving 16388 lines. At four bytes each the added lines
  // take 65536 bytes, and the check below confirms that the size cap is not what rejects the text.
  for (std::size_t i = 0; i < kMaxSdpLines; ++i) lines += "a=x\n";
  EXPECT_LE(lines.size(), kMaxSdpSize);
  EXPECT_TRUE(ParseSdp(lines).error().Is(ErrSdpTooLarge));

  std::string sections = head;
  // The "<=" adds one section too many, 257 in all. That is far below the line and size caps, so
  // only the section cap can trigger.
  for (std::size_t i = 0; i <= kMaxMediaSections; ++i) {
    sections += "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n";
  }
  EXPECT_TRUE(ParseSdp(sections).error().Is(ErrSdpTooLarge));
  // Exactly at the caps is fine.
  sections.resize(sections.rfind("m="));
  // Cutting the text at the last "m=" leaves exactly 256 sections, which shows that the cap itself
  // is still allowed.
  EXPECT_TRUE(ParseSdp(sections).ok());
  EXPECT_EQ(ParseSdp(sections)->media.size(), kMaxMediaSections);

  // Long format lists with many feedback lines stay cheap to order.
  std::string wide = head + "m=video 9 UDP/TLS/RTP/SAVPF";
  // Each format takes three bytes, so the list is 120000 bytes long and repeats payload types 90
  // to 99, 4000 times each. With the 7000 feedback lines of 18 bytes below, the text stays just
  // under the size cap.
  for (int i = 0; i < 40000; ++i) wide += " 9" + std::to_string(i % 10);
  wide += "\n";
  for (int i = 0; i < 7000; ++i) wide += "a=rtcp-fb:" + std::to_string(90 + i % 10) + " nack\n";
  ASSERT_LE(wide.size(), kMaxSdpSize);
  const auto parsed = ParseSdp(wide);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->media[0].rtcp_feedback[0].payload_type, 90);
  // Since each payload type occurs many times in the m= line, its feedback must be written only
  // once; repeating it per occurrence would change the model or exceed a cap. The CRLF ends add
  // about 7000 bytes to the text, which still fits.
  EXPECT_EQ(ParseSdp(parsed->ToString()).value(), parsed.value());
}

// Random edits of valid descriptions never crash the parser, and whatever
// it accepts is written back as text it accepts again, to the same model.
TEST(Sdp, MutatedInputs) {
  const std::string samples[] = {kChromeData, kFirefoxData, kVideoData};
  // Characters that mean something to the grammar, such as separators, line ends, digits and
  // letters, plus one byte outside ASCII. Drawing from this set reaches deeper parsing paths more
  // often than fully random bytes would.
  constexpr std::string_view kBytes = " :/=\r\n\t0129aAz*-.;\xff";
  // The fixed seed makes a build repeat the same edits on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int iter = 0; iter < 10000; ++iter) {
    std::string s = samples[iter % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can remove the last characters, and the emptiness check keeps the modulo below from
    // dividing by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 5) {
        case 0:
          s[at] = kBytes[rng() % kBytes.size()];
          break;
        case 1:
          // Keeps the low byte of the random number, so any value can occur, including NUL.
          s[at] = static_cast<char>(rng());
          break;
        case 2:
          // Asks for 1 to 16 characters; erase stops at the end of the string, so no bounds check
          // is needed.
          s.erase(at, 1 + rng() % 16);
          break;
        case 3:
          // Copies up to 64 characters from elsewhere in the text, which can repeat attributes or
          // splice two lines together. substr returns a separate string, so inserting it into its
          // own source is fine.
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 64));
          break;
        default:
          // Inserts a run of 1 to 12 equal digits, which can push ports, payload types and ids
          // beyond their ranges.
          s.insert(at, std::string(1 + rng() % 12, "0123456789"[rng() % 10]));
          break;
      }
    }
    const auto r = ParseSdp(s);
    if (!r.ok()) {
      // Rejection is a normal outcome here, but it must come with a message.
      EXPECT_FALSE(r.error().Text().empty());
      continue;
    }
    ++accepted;
    const std::string text = r->ToString();
    const auto again = ParseSdp(text);
    ASSERT_TRUE(again.ok()) << again.error().Text() << "\n--- input\n" << s;
    // The models are compared and not the texts, because an accepted input may have its lines in
    // another order than the writer uses.
    ASSERT_EQ(*again, *r) << "--- input\n" << s << "\n--- written\n" << text;
  }
  // The loop must exercise the accepting path as well.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace rtc
