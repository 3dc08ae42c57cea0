#include "rtc/rtcp.h"

#include <random>

#include <gtest/gtest.h>

namespace rtc {
namespace {

using base::Bytes;
using namespace std::chrono_literals;

// Packets written out field by field from the layouts in RFC 3550, RFC 4585,
// RFC 5104 and the REMB / transport-wide feedback drafts.

const Bytes kSenderReport = {
    0x81, 0xC8, 0x00, 0x0C,  // V=2 P=0 RC=1, PT=200, length 12 (52 bytes)
    0x11, 0x22, 0x33, 0x44,  // SSRC of sender
    0xE8, 0x00, 0x00, 0x01,  // NTP seconds
    0x80, 0x00, 0x00, 0x00,  // NTP fraction (0.5 s)
    0x00, 0x01, 0x00, 0x00,  // RTP timestamp
    0x00, 0x00, 0x00, 0x64,  // sender's packet count
    0x00, 0x00, 0x27, 0x10,  // sender's octet count
    0x55, 0x66, 0x77, 0x88,  // report block: SSRC
    0x40, 0xFF, 0xFF, 0xFE,  // fraction lost 64/256, cumulative lost -2
    0x00, 0x01, 0x00, 0x10,  // extended highest sequence number
    0x00, 0x00, 0x00, 0x20,  // interarrival jitter
    0xE8, 0x00, 0x80, 0x00,  // LSR
    0x00, 0x01, 0x00, 0x00,  // DLSR: 1 s
};

const Bytes kReceiverReport = {
    0x81, 0xC9, 0x00, 0x07,  // RC=1, PT=201, length 7
    0x0A, 0x0B, 0x0C, 0x0D,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // report block: SSRC
    0x00, 0x00, 0x00, 0x05,  // fraction lost 0, cumulative lost 5
    0x00, 0x00, 0xFF, 0xFF,  // extended highest sequence number
    0x00, 0x00, 0x01, 0x00,  // jitter
    0x00, 0x00, 0x00, 0x00,  // LSR: no SR yet
    0x00, 0x00, 0x00, 0x00,  // DLSR
};

const Bytes kSdesCnamePacket = {
    0x81, 0xCA, 0x00, 0x04,                                     // SC=1, PT=202, length 4
    0x11, 0x22, 0x33, 0x44,                                     // chunk SSRC
    0x01, 0x09, 'u',  's',  'e', 'r', '@', 'h', 'o', 's', 't',  // CNAME, 9 bytes
    0x00,                                                       // null item, on the boundary
};

const Bytes kByeWithReason = {
    0x81, 0xCB, 0x00, 0x03,                        // SC=1, PT=203, length 3
    0x11, 0x22, 0x33, 0x44,                        // SSRC
    0x05, 'd',  'o',  'n',  'e', '!', 0x00, 0x00,  // reason length 5, text, zero padding
};

const Bytes kPli = {
    0x81, 0xCE, 0x00, 0x02,  // FMT=1, PT=206, length 2
    0x0A, 0x0B, 0x0C, 0x0D,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // SSRC of media source
};

const Bytes kFir = {
    0x84, 0xCE, 0x00, 0x04,  // FMT=4, PT=206, length 4
    0x0A, 0x0B, 0x0C, 0x0D,  // SSRC of packet sender
    0x00, 0x00, 0x00, 0x00,  // SSRC of media source: unused
    0x11, 0x22, 0x33, 0x44,  // FCI: SSRC
    0x07, 0x00, 0x00, 0x00,  // Seq nr 7, reserved
};

const Bytes kNack = {
    0x81, 0xCD, 0x00, 0x04,  // FMT=1, PT=205, length 4
    0x0A, 0x0B, 0x0C, 0x0D,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // SSRC of media source
    0x03, 0xE8, 0x80, 0x05,  // PID 1000, BLP bits 0, 2, 15
    0xFF, 0xFE, 0x00, 0x03,  // PID 65534, BLP bits 0, 1: wraps to 0
};

const Bytes kRemb = {
    0x8F, 0xCE, 0x00, 0x05,  // FMT=15, PT=206, length 5
    0x0A, 0x0B, 0x0C, 0x0D,  // SSRC of packet sender
    0x00, 0x00, 0x00, 0x00,  // SSRC of media source: unused
    'R',  'E',  'M',  'B',   // unique identifier
    0x01, 0x0B, 0xD0, 0x90,  // Num SSRC 1, exp 2, mantissa 250000: 1 Mbit/s
    0x11, 0x22, 0x33, 0x44,  // SSRC feedback
};

const Bytes kTwccVector = {
    0x8F, 0xCD, 0x00, 0x06,        // FMT=15, PT=205, length 6
    0x0A, 0x0B, 0x0C, 0x0D,        // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,        // SSRC of media source
    0x00, 0x64, 0x00, 0x05,        // base sequence number 100, packet status count 5
    0xFF, 0xFF, 0xF0, 0x03,        // reference time -16 (x64 ms), feedback packet count 3
    0xD2, 0x50,                    // two-bit vector: small, none, large, small, small, (none, none)
    0x04, 0xFF, 0xFC, 0xFF, 0x00,  // deltas: 4, -4, 255, 0
    0x00,                          // zero padding
};

const Bytes kTwccRunAndBits = {
    0x8F, 0xCD, 0x00, 0x06,  // FMT=15, PT=205, length 6
    0x0A, 0x0B, 0x0C, 0x0D,  //
    0x11, 0x22, 0x33, 0x44,  //
    0xFF, 0xF8, 0x00, 0x0C,  // base sequence number 65528, packet status count 12
    0x00, 0x00, 0x10, 0x00,  // reference time 16, feedback packet count 0
    0x00, 0x0A,              // run length: not received x10
    0xB0, 0x00,              // one-bit vector: received x2 (the rest past the count)
    0x10, 0x20,              // deltas
    0x00, 0x00,              // zero padding
};

const Bytes kApp = {
    0x80, 0xCC, 0x00, 0x02,  // APP, subtype 0, length 2
    0x11, 0x22, 0x33, 0x44,  //
    'T',  'E',  'S',  'T',   //
};

const Bytes kPaddedReceiverReport = {
    0xA0, 0xC9, 0x00, 0x02,  // P=1, RC=0, PT=201, length 2
    0x0A, 0x0B, 0x0C, 0x0D,  //
    0x00, 0x00, 0x00, 0x04,  // 4 octets of padding, counting itself
};

Bytes Packets(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
T ParseOne(const Bytes& b) {
  auto r = ParseRtcpCompound(b);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok() || r->size() != 1 || !std::holds_alternative<T>((*r)[0])) {
    ADD_FAILURE() << "not a single packet of the expected type";
    return T{};
  }
  return std::get<T>((*r)[0]);
}

Bytes MustMarshal(const RtcpPacket& p) {
  auto r = Marshal(p);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : Bytes{};
}

const ReportBlock kBlockOfSr{0x55667788, 64, -2, 0x00010010, 32, 0xE8008000, 0x00010000};

TEST(RtcpParse, SenderReport) {
  const auto sr = ParseOne<SenderReport>(kSenderReport);
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.ntp, 0xE800000180000000ULL);
  EXPECT_EQ(sr.rtp_timestamp, 65536u);
  EXPECT_EQ(sr.packet_count, 100u);
  EXPECT_EQ(sr.octet_count, 10000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0], kBlockOfSr);
  EXPECT_EQ(MustMarshal(sr), kSenderReport);
}

TEST(RtcpParse, ReceiverReport) {
  const auto rr = ParseOne<ReceiverReport>(kReceiverReport);
  EXPECT_EQ(rr.ssrc, 0x0A0B0C0Du);
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0], (ReportBlock{0x11223344, 0, 5, 0xFFFF, 256, 0, 0}));
  EXPECT_EQ(MustMarshal(rr), kReceiverReport);
  EXPECT_TRUE(AcknowledgesSsrc(rr, 0x11223344));
  EXPECT_FALSE(AcknowledgesSsrc(rr, 0x0A0B0C0D));
  EXPECT_TRUE(AcknowledgesSsrc(ParseOne<SenderReport>(kSenderReport), 0x55667788));
  EXPECT_FALSE(AcknowledgesSsrc(ParseOne<PictureLossIndication>(kPli), 0x11223344));
}

TEST(RtcpParse, SourceDescriptionCname) {
  const auto sd = ParseOne<SourceDescription>(kSdesCnamePacket);
  ASSERT_EQ(sd.chunks.size(), 1u);
  EXPECT_EQ(sd.chunks[0].ssrc, 0x11223344u);
  EXPECT_EQ(sd.chunks[0].Cname(), "user@host");
  EXPECT_EQ(MustMarshal(sd), kSdesCnamePacket);
}

TEST(RtcpParse, GoodbyeWithReason) {
  const auto bye = ParseOne<Goodbye>(kByeWithReason);
  EXPECT_EQ(bye.ssrcs, std::vector<std::uint32_t>{0x11223344});
  EXPECT_EQ(bye.reason, "done!");
  EXPECT_EQ(MustMarshal(bye), kByeWithReason);
}

TEST(RtcpParse, PictureLossIndication) {
  const auto pli = ParseOne<PictureLossIndication>(kPli);
  EXPECT_EQ(pli, (PictureLossIndication{0x0A0B0C0D, 0x11223344}));
  EXPECT_EQ(MustMarshal(pli), kPli);
}

TEST(RtcpParse, FullIntraRequest) {
  const auto fir = ParseOne<FullIntraRequest>(kFir);
  EXPECT_EQ(fir.sender_ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(fir.entries, std::vector<FirEntry>{(FirEntry{0x11223344, 7})});
  EXPECT_EQ(MustMarshal(fir), kFir);
}

TEST(RtcpParse, NackExpandsToLostSequenceNumbers) {
  const auto nack = ParseOne<TransportLayerNack>(kNack);
  EXPECT_EQ(nack.media_ssrc, 0x11223344u);
  EXPECT_EQ(nack.LostSequenceNumbers(),
            (std::vector<std::uint16_t>{1000, 1001, 1003, 1016, 65534, 65535, 0}));
  EXPECT_EQ(MustMarshal(nack), kNack);
  const std::vector<std::uint16_t> lost = {1000, 1001, 1003, 1016, 65534, 65535, 0};
  EXPECT_EQ(TransportLayerNack::FromSequenceNumbers(0x0A0B0C0D, 0x11223344, lost), nack);
}

TEST(RtcpParse, Remb) {
  const auto remb = ParseOne<ReceiverEstimatedMaximumBitrate>(kRemb);
  EXPECT_EQ(remb.sender_ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(remb.bitrate, 1000000u);
  EXPECT_EQ(remb.ssrcs, std::vector<std::uint32_t>{0x11223344});
  EXPECT_EQ(MustMarshal(remb), kRemb);
}

TEST(RtcpParse, TransportWideFeedback) {
  const auto fb = ParseOne<TransportWideFeedback>(kTwccVector);
  EXPECT_EQ(fb.base_seq, 100);
  EXPECT_EQ(fb.reference_time, -16);
  EXPECT_EQ(fb.fb_count, 3);
  EXPECT_EQ(fb.packets, (std::vector<TwccPacketStatus>{
                            {true, 4}, {false, 0}, {true, -4}, {true, 255}, {true, 0}}));
  EXPECT_EQ(MustMarshal(fb), kTwccVector);

  const auto runs = ParseOne<TransportWideFeedback>(kTwccRunAndBits);
  EXPECT_EQ(runs.base_seq, 65528);
  EXPECT_EQ(runs.reference_time, 16);
  ASSERT_EQ(runs.packets.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(runs.packets[i].received);
  EXPECT_EQ(runs.packets[10], (TwccPacketStatus{true, 0x10}));
  EXPECT_EQ(runs.packets[11], (TwccPacketStatus{true, 0x20}));
  // Our encoder picks its own chunks; the content must survive.
  EXPECT_EQ(ParseOne<TransportWideFeedback>(MustMarshal(runs)), runs);
}

// 65535 "not received" statuses in nine run-length chunks (8 x 8191 + 7):
// 40 bytes on the wire, half a megabyte parsed. One is fine; a second in
// the same compound is refused instead of growing memory further.
TEST(RtcpParse, TransportWideStatusesCappedPerCompound) {
  const base::Bytes one = {
      0x8F, 0xCD, 0x00, 0x09,                          // V=2 FMT=15, PT=205, length 9
      0x00, 0x00, 0x00, 0x01,                          // sender SSRC
      0x00, 0x00, 0x00, 0x02,                          // media SSRC
      0x00, 0x00, 0xFF, 0xFF,                          // base seq 0, status count 65535
      0x00, 0x00, 0x00, 0x00,                          // reference time 0, fb count 0
      0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF,  // run-length chunks
      0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF,  //
      0x00, 0x07, 0x00, 0x00,                          // the last 7, then 2 bytes of padding
  };
  ASSERT_EQ(ParseOne<TransportWideFeedback>(one).packets.size(), 65535u);
  base::Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  auto parsed = ParseRtcpCompound(two);
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().Is(ErrRtcpMalformed));
}

TEST(RtcpParse, CompoundKeepsOrderAndSkipsUnknownTypes) {
  const Bytes compound =
      Packets({kSenderReport, kSdesCnamePacket, kApp, kRemb, kNack, kPaddedReceiverReport});
  auto r = ParseRtcpCompound(compound);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_TRUE(std::holds_alternative<SenderReport>((*r)[0]));
  EXPECT_TRUE(std::holds_alternative<SourceDescription>((*r)[1]));
  const auto& app = std::get<UnknownRtcp>((*r)[2]);
  EXPECT_EQ(app.packet_type, kRtcpApp);
  EXPECT_EQ(app.body, Bytes(kApp.begin() + 4, kApp.end()));
  EXPECT_TRUE(std::holds_alternative<ReceiverEstimatedMaximumBitrate>((*r)[3]));
  EXPECT_TRUE(std::holds_alternative<TransportLayerNack>((*r)[4]));
  EXPECT_EQ(std::get<ReceiverReport>((*r)[5]), (ReceiverReport{0x0A0B0C0D, {}}));
  // Without the padding, the compound is rebuilt byte for byte.
  const Bytes unpadded = Packets({kSenderReport, kSdesCnamePacket, kApp, kRemb, kNack,
                                  MustMarshal(ReceiverReport{0x0A0B0C0D, {}})});
  auto rebuilt = MarshalCompound(*r);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, unpadded);
}

TEST(RtcpBuild, SenderCompoundRoundTrips) {
  SenderReport sr{0xCAFEBABE, 0x0123456789ABCDEFULL, 90000, 12, 3456, {kBlockOfSr}};
  SourceDescription sdes{{SdesChunk{0xCAFEBABE, {{rtc::kSdesCname, "a"}, {8, "xy"}}},
                          SdesChunk{0x1, {{rtc::kSdesCname, std::string(255, 'c')}}}}};
  Goodbye bye{{1, 2, 3}, ""};
  const std::vector<RtcpPacket> packets = {sr, sdes, bye};
  auto bytes = MarshalCompound(packets);
  ASSERT_TRUE(bytes.ok());
  auto back = ParseRtcpCompound(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, packets);
}

TEST(RtcpBuild, RejectsValuesThatDoNotFit) {
  EXPECT_TRUE(Marshal(ReceiverReport{1, std::vector<ReportBlock>(32)}).error().Is(ErrRtcpTooLarge));
  EXPECT_TRUE(Marshal(Goodbye{{}, std::string(256, 'x')}).error().Is(ErrRtcpTooLarge));
  EXPECT_TRUE(Marshal(SourceDescription{{SdesChunk{1, {{1, std::string(256, 'x')}}}}})
                  .error()
                  .Is(ErrRtcpTooLarge));
  EXPECT_TRUE(Marshal(ReceiverReport{1, {ReportBlock{1, 0, 1 << 23, 0, 0, 0, 0}}})
                  .error()
                  .Is(ErrRtcpTooLarge));
  EXPECT_TRUE(
      Marshal(TransportWideFeedback{1, 2, 0, 0, 0, {{true, 40000}}}).error().Is(ErrRtcpTooLarge));
  EXPECT_TRUE(Marshal(TransportLayerNack{1, 2, {}}).error().Is(ErrRtcpTooLarge));
}

TEST(RtcpBuild, RembRoundsDownToWhatTheWireCarries) {
  ReceiverEstimatedMaximumBitrate remb{1, 0x3FFFF, {}};
  EXPECT_EQ(ParseOne<ReceiverEstimatedMaximumBitrate>(MustMarshal(remb)).bitrate, 0x3FFFFu);
  remb.bitrate = 0x40001;  // 19 bits: the lowest one is lost
  EXPECT_EQ(ParseOne<ReceiverEstimatedMaximumBitrate>(MustMarshal(remb)).bitrate, 0x40000u);
  remb.bitrate = 2'500'000'000'000ULL;
  const auto back = ParseOne<ReceiverEstimatedMaximumBitrate>(MustMarshal(remb)).bitrate;
  EXPECT_LE(back, remb.bitrate);
  EXPECT_GT(back, remb.bitrate - remb.bitrate / (1 << 17));
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

TEST(RtcpParse, MalformedCompoundsAreOneError) {
  const std::vector<MalformedCase> cases = {
      {"empty", {}},
      {"bad version", {0x41, 0xC9, 0x00, 0x01, 0, 0, 0, 1}},
      {"header truncated", Packets({kPli, {0x81, 0xCE, 0x00}})},
      {"length past end", {0x81, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"RC overruns length", {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 1}},
      {"SR sender info truncated", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}},
      {"padding on a middle packet", Packets({kPaddedReceiverReport, kPli})},
      {"padding count zero", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"padding past the body", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 9}},
      {"padding eats the SSRC", {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 8}},
      {"SDES zero-length items without a null item",
       {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x00, 0x01, 0x00}},
      {"SDES item overruns", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x05, 'a', 'b'}},
      {"SDES nonzero chunk padding", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x00, 0x01, 0, 0}},
      {"SDES count overruns", {0x82, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x00, 0x00, 0, 0}},
      {"SDES bytes after the chunks", {0x80, 0xCA, 0x00, 0x01, 0, 0, 0, 1}},
      {"BYE count overruns", {0x82, 0xCB, 0x00, 0x01, 0, 0, 0, 1}},
      {"BYE reason overruns", {0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 0x09, 'a', 'b', 'c'}},
      {"feedback header truncated", {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 1}},
      {"PLI with FCI", {0x81, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
      {"FIR entry cut short", {0x84, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"NACK without pairs", {0x81, 0xCD, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"REMB count past the length",
       {0x8F, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0x02, 0, 0, 1}},
      {"TWCC run past the status count",
       {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x00, 0x03, 0, 0}},
      {"TWCC reserved symbol",
       {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0}},
      {"TWCC chunks past the length",
       {0x8F, 0xCD, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"TWCC deltas past the length", {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0,    0,    0,    2,
                                       0,    0,    0,    3,    0, 0, 0, 0, 0x40, 0x03, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    auto r = ParseRtcpCompound(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrRtcpMalformed)) << c.name << ": " << r.error().Text();
  }
}

// Re-marshalling a parsed packet and parsing it again must give the same
// bytes: whatever the parser accepts, the builder can say back.
void ExpectStableRoundTrip(const std::vector<RtcpPacket>& packets) {
  for (const RtcpPacket& p : packets) {
    auto once = Marshal(p);
    if (!once.ok()) {
      // Only an unknown body that is not word-aligned cannot be rebuilt.
      EXPECT_TRUE(std::holds_alternative<UnknownRtcp>(p)) << once.error().Text();
      continue;
    }
    auto again = ParseRtcpCompound(*once);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    ASSERT_EQ(again->size(), 1u);
    auto twice = Marshal((*again)[0]);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(*twice, *once);
  }
}

TEST(RtcpFuzz, HostileInputNeverCrashes) {
  const Bytes valid =
      Packets({kSenderReport, kReceiverReport, kSdesCnamePacket, kByeWithReason, kPli, kFir, kNack,
               kRemb, kTwccVector, kTwccRunAndBits, kApp, kPaddedReceiverReport});
  ASSERT_TRUE(ParseRtcpCompound(valid).ok());
  auto check = [](const Bytes& b) {
    auto r = ParseRtcpCompound(b);
    if (r.ok()) {
      ExpectStableRoundTrip(*r);
    } else {
      EXPECT_TRUE(r.error().Is(ErrRtcpMalformed));
    }
  };
  for (std::size_t n = 0; n < valid.size(); ++n) check(Bytes(valid.begin(), valid.begin() + n));
  for (std::size_t bit = 0; bit < valid.size() * 8; ++bit) {
    Bytes b = valid;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    check(b);
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 96);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Mostly well-formed headers, so the decoders behind them get exercised.
    if (b.size() >= 4 && i % 4 != 0) {
      b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x1F));
      b[1] = static_cast<std::uint8_t>(200 + rng() % 7);
      base::PutU16BE(b.data() + 2, static_cast<std::uint16_t>(b.size() / 4 - 1));
    }
    check(b);
  }
}

TEST(RtcpNtp, TimeConversions) {
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(NtpFromSystemTime(epoch), 2208988800ULL << 32);
  EXPECT_EQ(NtpFromSystemTime(epoch + 1500ms), (2208988801ULL << 32) | 0x80000000ULL);
  EXPECT_EQ(NtpFromSystemTime(epoch - 250ms), (2208988799ULL << 32) | 0xC0000000ULL);
  EXPECT_EQ(NtpMiddle32(0x1122334455667788ULL), 0x33445566u);
  EXPECT_EQ(CompactNtpToDuration(0x00018000), 1500ms);
  EXPECT_EQ(DurationToCompactNtp(1500ms), 0x00018000u);
  EXPECT_EQ(DurationToCompactNtp(-1s), 0u);

  const NtpAnchor anchor{std::chrono::steady_clock::time_point{} + 10s, epoch + 100s};
  EXPECT_EQ(anchor.ToNtp(anchor.steady + 1250ms), NtpFromSystemTime(epoch + 101250ms));
}

}  // namespace
}  // namespace rtc
