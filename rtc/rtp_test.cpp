#include "rtc/rtp.h"

#include <random>

#include <gtest/gtest.h>

namespace rtc {
namespace {

using base::Bytes;

// Packets written out field by field from the layouts of RFC 3550 5.1 and
// RFC 8285 4.2 / 4.3.

// V=2 P=0 X=0 CC=0, M=1 PT=96, seq 0x1234, ts 0xDEADBEEF, SSRC 0x11223344.
const Bytes kPlain = {
    0x80, 0xE0, 0x12, 0x34,  // V P X CC | M PT | sequence number
    0xDE, 0xAD, 0xBE, 0xEF,  // timestamp
    0x11, 0x22, 0x33, 0x44,  // SSRC
    0xAA, 0xBB,              // payload
};

// V=2 P=1 X=0 CC=2, M=0 PT=8, two CSRCs, 3 bytes of padding.
const Bytes kCsrcsAndPadding = {
    0xA2, 0x08, 0x00, 0x01,  //
    0x00, 0x00, 0x00, 0x10,  //
    0x01, 0x02, 0x03, 0x04,  //
    0xAA, 0xAA, 0xAA, 0xAA,  // CSRC 1
    0xBB, 0xBB, 0xBB, 0xBB,  // CSRC 2
    0x01, 0x02,              // payload
    0x00, 0x00, 0x03,        // padding, count 3
};

// X=1, one-byte form: id 1 (1 byte), id 2 (2 bytes), id 3 (4 bytes), two
// bytes of padding to the word boundary.
const Bytes kOneByteExtensions = {
    0x90, 0x60, 0x00, 0x02,        //
    0x00, 0x00, 0x00, 0x20,        //
    0x0A, 0x0B, 0x0C, 0x0D,        //
    0xBE, 0xDE, 0x00, 0x03,        // profile 0xBEDE, 3 words
    0x10, 0xFF,                    // id 1, L=0
    0x21, 0x01, 0x02,              // id 2, L=1
    0x33, 0x0A, 0x0B, 0x0C, 0x0D,  // id 3, L=3
    0x00, 0x00,                    // padding
    0x55,                          // payload
};

// X=1, two-byte form: id 1 empty, id 20 (3 bytes), one byte of padding.
const Bytes kTwoByteExtensions = {
    0x90, 0x60, 0x00, 0x03,        //
    0x00, 0x00, 0x00, 0x30,        //
    0x0A, 0x0B, 0x0C, 0x0D,        //
    0x10, 0x00, 0x00, 0x02,        // profile 0x1000, 2 words
    0x01, 0x00,                    // id 1, length 0
    0x14, 0x03, 0x0A, 0x0B, 0x0C,  // id 20, length 3
    0x00,                          // padding
    0x66, 0x77,                    // payload
};

RtpHeader Header(bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                 std::uint32_t ssrc) {
  RtpHeader h;
  h.marker = marker;
  h.payload_type = pt;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  return h;
}

struct Vector {
  const char* name;
  const Bytes* bytes;
  RtpHeader header;
  Bytes payload;
};

std::vector<Vector> Vectors() {
  std::vector<Vector> v;
  v.push_back({"plain", &kPlain, Header(true, 96, 0x1234, 0xDEADBEEF, 0x11223344), {0xAA, 0xBB}});
  {
    RtpHeader h = Header(false, 8, 1, 0x10, 0x01020304);
    h.csrcs = {0xAAAAAAAA, 0xBBBBBBBB};
    h.padding_size = 3;
    v.push_back({"csrcs and padding", &kCsrcsAndPadding, h, {0x01, 0x02}});
  }
  {
    RtpHeader h = Header(false, 96, 2, 0x20, 0x0A0B0C0D);
    h.extension = true;
    h.extension_profile = kRtpOneByteProfile;
    h.extensions = {{1, {0xFF}}, {2, {0x01, 0x02}}, {3, {0x0A, 0x0B, 0x0C, 0x0D}}};
    v.push_back({"one-byte extensions", &kOneByteExtensions, h, {0x55}});
  }
  {
    RtpHeader h = Header(false, 96, 3, 0x30, 0x0A0B0C0D);
    h.extension = true;
    h.extension_profile = kRtpTwoByteProfile;
    h.extensions = {{1, {}}, {20, {0x0A, 0x0B, 0x0C}}};
    v.push_back({"two-byte extensions", &kTwoByteExtensions, h, {0x66, 0x77}});
  }
  return v;
}

TEST(RtpTest, ParsesAndMarshalsHandWrittenPackets) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto pkt = ParseRtp(*v.bytes);
    ASSERT_TRUE(pkt.ok()) << pkt.error().Text();
    EXPECT_EQ(pkt->header, v.header);
    EXPECT_EQ(Bytes(pkt->payload.begin(), pkt->payload.end()), v.payload);

    auto out = MarshalRtp(v.header, v.payload);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, *v.bytes);

    // Into a caller buffer: exact size works, one byte less does not.
    Bytes buf(v.bytes->size());
    auto n = MarshalRtp(v.header, v.payload, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, v.bytes->size());
    EXPECT_EQ(buf, *v.bytes);
    EXPECT_TRUE(MarshalRtp(v.header, v.payload, std::span(buf).first(buf.size() - 1))
                    .error()
                    .Is(ErrRtpBufferTooSmall));
  }
}

TEST(RtpTest, SkipsPaddingElementsAndStopsAtIdFifteen) {
  const Bytes bytes = {
      0x90, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20, 0x0A, 0x0B, 0x0C, 0x0D,  //
      0xBE, 0xDE, 0x00, 0x02,                                                  //
      0x00, 0x10, 0xFF,                                                        // padding, id 1 L=0
      0x00,                                                                    // padding
      0xF3, 0x21, 0x01, 0x02,  // id 15: the rest of the block is ignored
      0x99,                    // payload
  };
  auto pkt = ParseRtp(bytes);
  ASSERT_TRUE(pkt.ok()) << pkt.error().Text();
  EXPECT_EQ(pkt->header.extensions, (std::vector<RtpExtension>{{1, {0xFF}}}));
  EXPECT_EQ(Bytes(pkt->payload.begin(), pkt->payload.end()), Bytes{0x99});

  // Another profile: the block is skipped, the payload still found.
  Bytes other = bytes;
  other[12] = 0x12;
  other[13] = 0x34;
  auto skipped = ParseRtp(other);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->header.extension);
  EXPECT_EQ(skipped->header.extension_profile, 0x1234);
  EXPECT_TRUE(skipped->header.extensions.empty());
  EXPECT_EQ(Bytes(skipped->payload.begin(), skipped->payload.end()), Bytes{0x99});
}

TEST(RtpTest, PaddingMayTakeTheWholePayload) {
  const Bytes bytes = {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x00, 0x03};
  auto pkt = ParseRtp(bytes);
  ASSERT_TRUE(pkt.ok());
  EXPECT_TRUE(pkt->payload.empty());
  EXPECT_EQ(pkt->header.padding_size, 3);
}

TEST(RtpTest, RejectsMalformedPackets) {
  const Bytes head = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto with = [&](std::uint8_t first, const Bytes& rest) {
    Bytes b = head;
    b[0] = first;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    base::Error want;
  };
  const Case cases[] = {
      {"empty", {}, ErrRtpTooShort},
      {"eleven bytes", Bytes(head.begin(), head.end() - 1), ErrRtpTooShort},
      {"version 1", with(0x40, {1, 2}), ErrRtpBadVersion},
      {"version 3", with(0xC0, {1, 2}), ErrRtpBadVersion},
      {"CC 3, two CSRCs", with(0x83, Bytes(8, 0xAA)), ErrRtpCsrcOverrun},
      {"CC 15, nothing", with(0x8F, {}), ErrRtpCsrcOverrun},
      {"X without block header", with(0x90, {0xBE, 0xDE, 0x00}), ErrRtpExtensionOverrun},
      {"block longer than packet", with(0x90, {0xBE, 0xDE, 0x00, 0x02, 0x10, 0xFF, 0, 0}),
       ErrRtpExtensionOverrun},
      {"one-byte element past block", with(0x90, {0xBE, 0xDE, 0x00, 0x01, 0x13, 1, 2, 3}),
       ErrRtpExtensionOverrun},
      {"two-byte element past block", with(0x90, {0x10, 0x00, 0x00, 0x01, 0x01, 0x05, 1, 2}),
       ErrRtpExtensionOverrun},
      {"two-byte id without length", with(0x90, {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07}),
       ErrRtpExtensionOverrun},
      {"padding count 0", with(0xA0, {0xAA, 0x00}), ErrRtpBadPadding},
      {"padding past payload", with(0xA0, {0xAA, 0x03}), ErrRtpBadPadding},
      {"padding into CSRCs", with(0xA1, {0, 0, 0, 0, 0xAA, 0x06}), ErrRtpBadPadding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRtp(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    EXPECT_TRUE(r.error().Is(ErrRtpMalformed));
  }
}

TEST(RtpTest, MarshalRejectsFieldsOutOfRange) {
  RtpHeader h = Header(false, 128, 0, 0, 0);
  EXPECT_TRUE(MarshalRtp(h, {}).error().Is(ErrRtpBadValue));
  h.payload_type = 0;
  h.csrcs.assign(16, 1);
  EXPECT_TRUE(MarshalRtp(h, {}).error().Is(ErrRtpBadValue));
  h.csrcs.clear();
  h.extensions = {{0, {1}}};
  EXPECT_TRUE(MarshalRtp(h, {}).error().Is(ErrRtpBadValue));
  h.extensions = {{1, Bytes(256, 1)}};
  EXPECT_TRUE(MarshalRtp(h, {}).error().Is(ErrRtpBadValue));
  // 17 bytes forces the two-byte form even with a small id.
  h.extensions = {{1, Bytes(17, 1)}};
  auto out = MarshalRtp(h, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(base::GetU16BE(out->data() + 12), kRtpTwoByteProfile);
  auto back = ParseRtp(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->header.extensions, h.extensions);
}

TEST(RtpTest, DemultiplexesRtcpByPayloadType) {
  struct Case {
    Bytes bytes;
    bool rtcp;
  };
  const Case cases[] = {
      {{0x80, 0xC8}, true},   // SR, 200
      {{0x81, 0xC9}, true},   // RR, 201
      {{0x80, 0xC0}, true},   // 192: 64 with the marker bit
      {{0x80, 0xDF}, true},   // 223: 95 with the marker bit
      {{0x80, 0x60}, false},  // PT 96
      {{0x80, 0xE0}, false},  // PT 96 with marker
      {{0x80, 0xBF}, false},  // PT 63 with marker
      {{0x80, 0x40}, true},   // 64 without the marker bit
      {{0x80}, false},       {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRtcp(c.bytes), c.rtcp) << (c.bytes.size() > 1 ? int{c.bytes[1]} : -1);
  }
  EXPECT_TRUE(LooksLikeRtpOrRtcp(kPlain));
  EXPECT_FALSE(LooksLikeRtpOrRtcp(Bytes{0x00, 0x01}));  // STUN
  EXPECT_FALSE(LooksLikeRtpOrRtcp(Bytes{0x16, 0xFE}));  // DTLS
}

TEST(RtpTest, SurvivesHostileInput) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  auto check = [](const Bytes& b) {
    auto pkt = ParseRtp(b);
    if (!pkt.ok()) {
      EXPECT_TRUE(pkt.error().Is(ErrRtpMalformed));
      return;
    }
    // The payload lies inside the input, and what parsed marshals back to
    // something that parses to the same header.
    EXPECT_GE(pkt->payload.data(), b.data());
    EXPECT_LE(pkt->payload.data() + pkt->payload.size(), b.data() + b.size());
    RtpHeader h = pkt->header;
    if (!h.extensions.empty() || h.extension) {
      h.extension = !h.extensions.empty();
      h.extension_profile = 0;
    }
    auto again = MarshalRtp(h, pkt->payload);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    auto back = ParseRtp(*again);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    back->header.extension_profile = 0;
    EXPECT_EQ(back->header, h);
  };
  for (const Vector& v : Vectors()) {
    for (std::size_t n = 0; n <= v.bytes->size(); ++n)
      check(Bytes(v.bytes->begin(), v.bytes->begin() + n));
  }
  const std::vector<Vector> vectors = Vectors();
  for (int i = 0; i < 20000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(rng() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
      if (!b.empty()) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3F));
    } else {
      const Bytes& base = *vectors[rng() % vectors.size()].bytes;
      b = base;
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(byte(rng));
      b.resize(rng() % (b.size() + 1));
    }
    check(b);
  }
}

}  // namespace
}  // namespace rtc
