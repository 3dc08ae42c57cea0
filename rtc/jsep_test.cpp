/*
 * Checks the SDP building and reading functions end to end, mostly by parsing literal SDP text,
 * calling the function and comparing fields or the written text. The first tests read remote
 * descriptions and settle the DTLS role; the later ones build offers and answers, and several
 * parse that output again to show that it reads back. OurTransport and OurVideo supply the local
 * side for the media tests, and tests change their copies where a case needs it. The parse result
 * is asserted before it is used in most tests, so a broken literal shows up as a parse error and
 * not as a wrong field.
 */
#include "rtc/jsep.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

// Must stay above the SDP strings that contain it: globals in one source file are initialized from
// top to bottom, and those strings are put together at start-up.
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
  // The count is asserted, not just expected, because the next check reads element 0 and an empty
  // list must end the test first.
  ASSERT_EQ(r->transport.fingerprints.size(), 1u);
  // The parsed digest is formatted again, so the comparison covers the parser and the formatter.
  EXPECT_EQ(FormatFingerprint(r->transport.fingerprints[0].digest), kFp);
  EXPECT_EQ(r->transport.setup, Setup::kActpass);
  ASSERT_EQ(r->transport.candidates.size(), 1u);
  EXPECT_EQ(r->transport.candidates[0].port, 44410);
  EXPECT_TRUE(r->transport.end_of_candidates);
  EXPECT_EQ(r->data.mid, "0");
  EXPECT_EQ(r->data.sctp_port, 5000);
  // This offer states 65536 itself. The fallback for a missing line is covered by the next test.
  EXPECT_EQ(r->data.max_message_size, 65536u);
  // As the answerer we take the DTLS client side.
  EXPECT_EQ(*NegotiateDtlsRole(false, r->transport.setup), DtlsRole::kClient);
}

TEST(Jsep, SessionLevelValuesAndDefaults) {
  const auto s = ParseSdp(kSessionLevelAnswer);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const auto r = ReadRemoteData(*s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // These credentials stand above the first m-line, so they can reach the data section just
  // through the session-level fallback.
  EXPECT_EQ(r->transport.ice_ufrag, "f00d");
  // There is no ice-options line in this text, and the struct's own default is true, so this fails
  // if the reader does not clear the flag.
  EXPECT_FALSE(r->transport.trickle);
  EXPECT_EQ(r->transport.setup, Setup::kActive);
  // The mid "d" shows that the audio section in front was passed over.
  EXPECT_EQ(r->data.mid, "d");
  // 5001 differs from the default of 5000, so a port that was not read would be noticed.
  EXPECT_EQ(r->data.sctp_port, 5001);
  EXPECT_EQ(r->data.max_message_size, kDefaultMaxMessageSize);
  // Our offer was answered with active: we are the DTLS server.
  EXPECT_EQ(*NegotiateDtlsRole(true, r->transport.setup), DtlsRole::kServer);
}

TEST(Jsep, UnusableRemoteDescriptions) {
  // Takes the text by value and cuts the line out of that copy, so the shared constants stay
  // whole. The line has to match to the letter, line ending included; the check prints it if the
  // text no longer contains it.
  const auto without = [](std::string text, const std::string& line) {
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return text.erase(at, line.size());
  };
  // Each entry breaks one requirement: no fingerprint, no ICE password, no application section
  // (the rejected audio stays), and an application section with port 0.
  const std::string cases[] = {
      without(kWeriftOffer, "a=fingerprint:sha-256 " + kFp + "\r\n"),
      without(kWeriftOffer, "a=ice-pwd:bdead8f9be709e56ca4a46\r\n"),
      without(kSessionLevelAnswer,
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\n"
              "a=sctp-port:5001\r\n"),
      [&] {
        std::string t = kWeriftOffer;
        // 15 is the length of "m=application 9", so just the port digit changes and the rest of
        // the m-line stays.
        t.replace(t.find("m=application 9"), 15, "m=application 0");
        return t;
      }(),
  };
  for (const std::string& text : cases) {
    const auto s = ParseSdp(text);
    // The damaged texts must still parse, so that the error below comes from ReadRemoteData and
    // not from the parser.
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_TRUE(ReadRemoteData(*s).error().Is(ErrJsepUnusable)) << text;
  }
}

TEST(Jsep, SetupNegotiation) {
  const struct {
    bool offerer;
    // The qualifier is needed: testing::Test has a member function named Setup, which hides the
    // enum inside a test body. In front of "::" just types and namespaces are looked up, so
    // Setup::kActive works without it.
    rtc::Setup remote;
    // No value means that the pair must fail with ErrJsepSetup.
    std::optional<DtlsRole> role;
  } cases[] = {
      {false, Setup::kActpass, DtlsRole::kClient}, {false, Setup::kPassive, DtlsRole::kClient},
      {false, Setup::kActive, DtlsRole::kServer},  {false, Setup::kHoldconn, std::nullopt},
      {true, Setup::kActive, DtlsRole::kServer},   {true, Setup::kPassive, DtlsRole::kClient},
      {true, Setup::kActpass, std::nullopt},       {true, Setup::kHoldconn, std::nullopt},
  };
  // The table pairs both sides with four setup values. The sides differ on actpass: valid in an
  // offer, where we choose to be the client, but an error in an answer, which has to decide.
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
  // The defaults give mid 0, port 5000 and the newer form, which is what the expected text shows.
  const LocalSection only[] = {DataSectionParameters{}};
  const std::string text = BuildOffer(o, t, only).ToString();
  // Comparing the whole text also pins the order of the lines, and shows that no candidate lines
  // appear when there are no candidates.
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
  // 262144 is not the 65536 assumed for a silent peer, so this value was read from the text.
  EXPECT_EQ(back->data.max_message_size, kLocalMaxMessageSize);
}


TransportParameters OurTransport() {
  TransportParameters t;
  t.ice_ufrag = "uFrg";
  t.ice_pwd = "pwdpwdpwdpwdpwdpwdpwdp";
  t.fingerprints.push_back({"sha-256", *ParseFingerprint(kFp)});
  // Right for an offer. Tests that build an answer set kActive on their copy, because BuildAnswer
  // writes the value as given.
  t.setup = Setup::kActpass;
  return t;
}

SendSectionParameters OurVideo() {
  SendSectionParameters v;
  v.mid = "1";
  // Both codecs are H.264 at 90000 Hz and differ in packetization mode, 1 for 102 and 0 for 96, so
  // a test can tell them apart by their fmtp alone.
  v.codecs = {H264ConstrainedBaseline(102), H264ConstrainedBaseline(96)};
  v.codecs[1].fmtp = "packetization-mode=0;profile-level-id=42e01f";
  // Not the default of 1, so an id that was not passed on would be noticed.
  v.mid_extension_id = 4;
  // Above 2147483647, so it would come out negative if it were written as a signed 32-bit number.
  v.ssrc = 3735928559;
  v.cname = "cn";
  v.stream_id = "st";
  v.track_id = "tr";
  return v;
}

TEST(Jsep, BuildsAnOfferWithAVideoTrack) {
  Origin o;
  o.session_id = 7;
  const LocalSection sections[] = {DataSectionParameters{}, OurVideo()};
  const std::string text = BuildOffer(o, OurTransport(), sections).ToString();
  // Video is the last section, so the text from its m-line to the end is that section alone.
  const std::string video = text.substr(text.find("m=video"));
  // The group lists the mids in the order of the sections.
  EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << text;
  EXPECT_EQ(video,
            "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=mid:1\r\n"
            "a=ice-ufrag:uFrg\r\n"
            "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 " +
                kFp +
                "\r\n"
                "a=setup:actpass\r\n"
                "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                "a=sendonly\r\n"
                "a=msid:st tr\r\n"
                "a=rtcp-mux\r\n"
                "a=rtcp-rsize\r\n"
                "a=rtpmap:102 H264/90000\r\n"
                "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                "a=rtcp-fb:102 nack\r\n"
                "a=rtcp-fb:102 nack pli\r\n"
                "a=rtcp-fb:102 ccm fir\r\n"
                "a=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n"
                "a=rtcp-fb:96 nack\r\n"
                "a=rtcp-fb:96 nack pli\r\n"
                "a=rtcp-fb:96 ccm fir\r\n"
                "a=ssrc:3735928559 cname:cn\r\n"
                "a=ssrc:3735928559 msid:st tr\r\n");
  // A removed track keeps its section, inactive, without stream or SSRC.
  SendSectionParameters gone = OurVideo();
  gone.direction = Direction::kInactive;
  // The data section keeps its place in front, so the m-lines of both offers line up.
  const LocalSection after[] = {DataSectionParameters{}, gone};
  const std::string text2 = BuildOffer(o, OurTransport(), after).ToString();
  EXPECT_NE(text2.find("a=inactive\r\n"), std::string::npos);
  EXPECT_EQ(text2.find("a=ssrc:"), std::string::npos);
  // The colon matters: without it the search would hit the session's "a=msid-semantic" line.
  EXPECT_EQ(text2.find("a=msid:"), std::string::npos);
}

// The video section of an answer to our offer, in the shapes browsers and
// servers write it.
TEST(Jsep, ReadsTheAnswerToOurVideo) {
  // Everything up to the end of the data section, which the rows share. Each row adds its own
  // video section, or nothing for the missing one.
  const std::string head =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 " +
      kFp + "\r\na=setup:active\r\na=sctp-port:5000\r\n";
  // The fields after rejected are compared for accepted rows; in rejected rows they are fillers.
  struct Case {
    const char* name;
    std::string video;
    bool rejected;
    std::uint8_t pt;
    std::optional<std::uint8_t> ext;
    bool nack, pli, fir;
  };
  // In the second row the name is in lower case and the packetization mode is absent, which counts
  // as 0: our 102 with mode 1 fails and our 96 matches. "a=rtcp-fb:* nack" applies to each format,
  // so nack is set without pli. In the third row 42001f is cut to 4200, which our 42e0 may be sent
  // to, while 640c from the High profile row matches neither codec.
  const Case cases[] = {
      {"browser answer",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
       "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=rtcp-mux\r\n"
       "a=rtpmap:102 H264/90000\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\n",
       false, 102, 4, true, true, true},
      {"only mode 0 kept: our second codec",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
       "a=rtpmap:96 h264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n"
       "a=rtcp-fb:* nack\r\n",
       false, 96, std::nullopt, true, false, false},
      {"Baseline profile accepted for Constrained Baseline",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
       "a=rtpmap:102 H264/90000\r\n"
       "a=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n",
       false, 102, std::nullopt, false, false, false},
      {"High profile only",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=640c1f\r\n",
       true, 0, std::nullopt, false, false, false},
      {"VP8 only",
       "m=video 9 UDP/TLS/RTP/SAVPF 100\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
       "a=rtpmap:100 VP8/90000\r\n",
       true, 0, std::nullopt, false, false, false},
      {"rejected", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n", true, 0,
       std::nullopt, false, false, false},
      {"missing", "", true, 0, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    const auto answer = ParseSdp(head + c.video);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().Text();
    const NegotiatedSend n = ReadSendAnswer(*answer, OurVideo());
    EXPECT_EQ(n.rejected, c.rejected) << c.name;
    if (c.rejected) continue;
    EXPECT_EQ(n.codec.payload_type, c.pt) << c.name;
    EXPECT_EQ(n.codec.clock_rate, 90000u) << c.name;
    // Compares optionals, so a row without an extmap line expects no id at all, not the 4 that we
    // offered.
    EXPECT_EQ(n.mid_extension_id, c.ext) << c.name;
    EXPECT_EQ(n.nack, c.nack) << c.name;
    EXPECT_EQ(n.pli, c.pli) << c.name;
    EXPECT_EQ(n.fir, c.fir) << c.name;
  }
}

// A server offer with audio and video from others and our data channels:
// the answer keeps the order and mids, takes the data section, and receives
// no media.
TEST(Jsep, AnswersAnOfferWithMediaWeDoNotWant) {
  // Five sections: audio with two formats, a data section, VP8 video, text with port 0 and a
  // second data section. The credentials stand at session level.
  const std::string offer =
      "v=0\r\no=- 9 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
      "a=fingerprint:sha-256 " +
      kFp +
      "\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\na=setup:actpass\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=ssrc:1 cname:x\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
      "a=sctp-port:5000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=sendonly\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "m=text 0 RTP/AVP 0\r\na=mid:3\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:4\r\n";
  const auto parsed = ParseSdp(offer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  TransportParameters t = OurTransport();
  t.setup = Setup::kActive;
  // The empty braces stand for a default origin and default data parameters. receive_video keeps
  // its default of false, so the video is not taken.
  const auto answer = BuildAnswer({}, t, *parsed, {});
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  const std::string text = answer->ToString();
  // Mids 3 and 4 are absent because their sections are rejected.
  EXPECT_NE(text.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << text;
  const auto back = ParseSdp(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // One answer section for each offered one, rejected ones included; the indexes used below rely
  // on it.
  ASSERT_EQ(back->media.size(), 5u);
  const MediaSection& audio = back->media[0];
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.EffectiveDirection(), Direction::kInactive);
  // Of the offered 111 and 0 the first is kept, and the next check wants its rtpmap line to come
  // along.
  EXPECT_EQ(audio.formats, std::vector<std::string>{"111"});
  ASSERT_NE(audio.FindRtpMap(111), nullptr);
  // The offer's SSRC describes the offerer's source and must not be copied into our answer.
  EXPECT_TRUE(audio.ssrcs.empty());
  EXPECT_EQ(back->media[1].Kind(), MediaKind::kApplication);
  EXPECT_EQ(back->media[1].mid, "1");
  EXPECT_EQ(back->media[1].port, 9);
  EXPECT_EQ(back->media[2].EffectiveDirection(), Direction::kInactive);
  // These two are rejected for different reasons: text was offered with port 0, and section 4
  // comes after a data section that was already taken. Their mids equal their indexes.
  for (int i : {3, 4}) {
    EXPECT_EQ(back->media[i].port, 0) << i;
    EXPECT_EQ(back->media[i].mid, std::to_string(i));
  }
  // The answer reads like any remote description would.
  const auto data = ReadRemoteData(*back);
  // The offer had its credentials at session level, while our answer writes them in each accepted
  // section; ReadRemoteData takes both.
  ASSERT_TRUE(data.ok()) << data.error().Text();
  EXPECT_EQ(data->data.mid, "1");
  // Without an application section there is nothing to answer with.
  const auto no_data =
      ParseSdp("v=0\r\no=- 9 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n");
  ASSERT_TRUE(no_data.ok());
  // The audio section could be answered, but without data channels the whole answer fails.
  EXPECT_TRUE(BuildAnswer({}, t, *no_data, {}).error().Is(ErrJsepUnusable));
}

// An offer in the older data-channel form (draft-ietf-mmusic-sctp-sdp-05),
// as some servers still send it: the SCTP port is the one in a=sctpmap, and
// the answer mirrors the form with our port.
TEST(Jsep, AnswersTheOlderDataChannelForm) {
  const std::string offer =
      "v=0\r\n"
      "o=- 3 1 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE data\r\n"
      "m=application 9 DTLS/SCTP 5001\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:0123456789abcdef012345\r\n"
      "a=fingerprint:sha-256 " +
      kFp +
      "\r\n"
      "a=setup:actpass\r\n"
      "a=mid:data\r\n"
      "a=sctpmap:5001 webrtc-datachannel 1024\r\n";
  const auto parsed = ParseSdp(offer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  const auto remote = ReadRemoteData(*parsed);
  ASSERT_TRUE(remote.ok()) << remote.error().Text();
  EXPECT_EQ(remote->data.form, SctpSdpForm::kSctpMap);
  EXPECT_EQ(remote->data.sctp_port, 5001);
  // This form has no size attribute, so the default is reported.
  EXPECT_EQ(remote->data.max_message_size, kDefaultMaxMessageSize);

  TransportParameters t = OurTransport();
  t.setup = Setup::kActive;
  DataSectionParameters ours;
  // Differs from the offered 5001, so the answer shows whose port was written.
  ours.sctp_port = 5000;
  ours.streams = 1024;
  const auto answer = BuildAnswer({}, t, *parsed, ours);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  const std::string text = answer->ToString();
  EXPECT_NE(text.find("a=group:BUNDLE data\r\n"), std::string::npos) << text;
  // The exact match also proves that no a=sctp-port or a=max-message-size line gets into the older
  // form.
  EXPECT_EQ(text.substr(text.find("m=")),
            "m=application 9 DTLS/SCTP 5000\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=mid:data\r\n"
            "a=ice-ufrag:uFrg\r\n"
            "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 " +
                kFp +
                "\r\n"
                "a=setup:active\r\n"
                "a=sctpmap:5000 webrtc-datachannel 1024\r\n");
  // The offerer reads our port back from it.
  const auto back = ReadRemoteData(*ParseSdp(text));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->data.sctp_port, 5000);

  // Without the sctpmap, or one for another application, it is no data
  // section.
  for (const std::string sctpmap : {"", "a=sctpmap:5001 bfcp 1\r\n"}) {
    std::string other = offer;
    // The sctpmap is the last line of the offer, so replacing up to the end removes that line
    // alone.
    other.replace(other.find("a=sctpmap:"), std::string::npos, sctpmap);
    const auto p = ParseSdp(other);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // The section is still an application section with a nonzero port, but DataForm gives nothing
    // for it. It is therefore rejected, and the answer is left without data channels.
    EXPECT_TRUE(BuildAnswer({}, t, *p, ours).error().Is(ErrJsepUnusable)) << sctpmap;
  }
}

}  // namespace
}  // namespace rtc
