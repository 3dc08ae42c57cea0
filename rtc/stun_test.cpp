/*
 * Exercises the STUN codec from both ends: fixed messages from RFC 5769 go through Parse, the
 * typed accessors and the integrity and fingerprint checks, and messages made by MessageBuilder
 * are parsed back the same way. A table pairs each sample with its expected header and the kind of
 * key that signed it, and several tests loop over that table. Malformed input comes from editing a
 * copy of a sample or from raw attribute bytes put behind a generated header, so that a chosen
 * rule is broken. The last test feeds seeded random mutations to the parser. The tests share
 * constant data alone, so they do not depend on the order they run in.
 */
#include "rtc/stun.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace rtc::stun {
namespace {

using base::Bytes;

// RFC 5769 test vectors, written out as they appear there.

// 2.1: Binding request, short-term credentials.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58,  // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
    0x80, 0x22, 0x00, 0x10,                                                  // SOFTWARE, 16
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04,  // PRIORITY, 4
    0x6e, 0x00, 0x01, 0xff,                          //
    0x80, 0x29, 0x00, 0x08,                          // ICE-CONTROLLED, 8
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,  //
    0x00, 0x06, 0x00, 0x09,                          // USERNAME, 9, padded with spaces
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,  //
    0x00, 0x08, 0x00, 0x14,                                      // MESSAGE-INTEGRITY, 20
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,  //
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT, 4
    0xe5, 0x7a, 0x3b, 0xcf,
};

// 2.2: Binding success, IPv4 XOR-MAPPED-ADDRESS.
const Bytes kSampleIPv4Response = {
    0x01, 0x01, 0x00, 0x3c,  // Binding success, length 60
    0x21, 0x12, 0xa4, 0x42,  //
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  //
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11, padded with a space
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,  //
    0x00, 0x20, 0x00, 0x08,                                      // XOR-MAPPED-ADDRESS, 8
    0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,              //
    0x00, 0x08, 0x00, 0x14,                                      // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74,  //
    0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,
};

// 2.3: Binding success, IPv6 XOR-MAPPED-ADDRESS.
const Bytes kSampleIPv6Response = {
    0x01, 0x01, 0x00, 0x48,  // Binding success, length 72
    0x21, 0x12, 0xa4, 0x42,  //
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  //
    0x80, 0x22, 0x00, 0x0b,                                                  // SOFTWARE
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,  //
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS, 20
    0x00, 0x02, 0xa1, 0x47,  //
    0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5,
    0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,              // MESSAGE-INTEGRITY
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84,  //
    0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,  //
    0x80, 0x28, 0x00, 0x04,                                      // FINGERPRINT
    0xc8, 0xfb, 0x0b, 0x4c,
};

// 2.4: Binding request, long-term credentials.
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60,  // Binding request, length 96
    0x21, 0x12, 0xa4, 0x42,  //
    0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e,  //
    0x00, 0x06, 0x00, 0x12,  // USERNAME, 18 (UTF-8), 2 bytes zero padding
    0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3,  //
    0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00,  //
    0x00, 0x15, 0x00, 0x1c,                                      // NONCE, 28
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c,  //
    0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41,  //
    0x00, 0x14, 0x00, 0x0b,  // REALM, 11, 1 byte zero padding
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00,  //
    0x00, 0x08, 0x00, 0x14,                                                  // MESSAGE-INTEGRITY
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8,              //
    0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66,
};

// Its bytes serve directly as the HMAC key of the first three samples; no hashing with username
// and realm takes place for short-term credentials.
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// "マトリックス"; the password is the SASLprep form of the RFC's one.
constexpr std::string_view kLongTermUsername =
    "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
constexpr std::string_view kLongTermRealm = "example.org";
constexpr std::string_view kLongTermPassword = "TheMatrIX";

// The transaction id shared by samples 2.1 to 2.3; the long-term sample has its own. It also takes
// part in decoding IPv6 XOR addresses, so a wrong id would spoil the address as well as the
// header.
const TransactionId kRfcId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                              0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

Bytes LongTermKeyBytes() {
  auto key = LongTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword);
  EXPECT_TRUE(key.ok());
  // The view refers to storage held by the local result, so the bytes are copied out before that
  // result is destroyed.
  return Bytes(key->view().begin(), key->view().end());
}

// One row of the sample table. It points at the sample instead of copying it, so the sample must
// outlive the table; both are namespace-level constants.
struct Vector {
  const char* name;
  const Bytes* bytes;
  Method method;
  Class cls;
  // Selects the key in KeyFor: the derived long-term key when true, the plain password bytes when
  // false.
  bool long_term;
  // False for the long-term sample, which ends with MESSAGE-INTEGRITY. Tests compare the result of
  // CheckFingerprint with this flag, since an absent fingerprint also yields false.
  bool has_fingerprint;
};

const Vector kVectors[] = {
    {"request", &kSampleRequest, Method::kBinding, Class::kRequest, false, true},
    {"ipv4_response", &kSampleIPv4Response, Method::kBinding, Class::kSuccessResponse, false, true},
    {"ipv6_response", &kSampleIPv6Response, Method::kBinding, Class::kSuccessResponse, false, true},
    {"long_term_request", &kSampleLongTermRequest, Method::kBinding, Class::kRequest, true, false},
};

Bytes KeyFor(const Vector& v) {
  // The begin and end iterators come from two separate AsBytes calls, yet form one valid range
  // because both views cover the same static characters.
  return v.long_term ? LongTermKeyBytes()
                     : Bytes(base::AsBytes(kShortTermPassword).begin(),
                             base::AsBytes(kShortTermPassword).end());
}

// Rebuilds m with the builder: same header, same attributes in the same
// order, integrity and fingerprint recomputed.
Bytes Rebuild(const Message& m, base::ByteView key) {
  MessageBuilder b(m.method(), m.cls(), m.transaction_id());
  bool fingerprint = false;
  for (const Attribute& a : m.attributes()) {
    // The stored HMAC is not copied: AddAttribute would append it as plain data, while this call
    // computes a new one over the rebuilt bytes. MESSAGE-INTEGRITY-SHA256 has no branch because
    // none of the samples carries it.
    if (a.type == kAttrMessageIntegrity) {
      b.AddMessageIntegrity(key);
    } else if (a.type == kAttrFingerprint) {
      // Only noted here and added after the loop, so the CRC covers the complete rebuilt message,
      // including the new HMAC.
      fingerprint = true;
    } else {
      b.AddAttribute(a.type, a.value);
    }
  }
  if (fingerprint) b.AddFingerprint();
  auto out = b.Finish();
  EXPECT_TRUE(out.ok()) << out.error().Text();
  // After a failed build the caller gets an empty buffer, which then fails its size comparison
  // instead of being read as a message.
  return out.ok() ? *out : Bytes();
}

TEST(StunMessageType, InterleavesMethodAndClass) {
  struct Case {
    Method method;
    Class cls;
    std::uint16_t type;
  };
  // Worked example, the last row: method 0x0B5 has low bits 0101, giving 0x005; its bits 4 to 6
  // are 011 and move up one place, giving 0x060; bit 7 moves up two, giving 0x200. Success is
  // class 2, so C1 is set, adding 0x100, and C0 is clear. The sum is 0x0365. The row with method
  // 0xFFF and class 3 sets all 14 bits and so gives 0x3FFF.
  const Case cases[] = {
      {Method::kBinding, Class::kRequest, 0x0001},
      {Method::kBinding, Class::kIndication, 0x0011},
      {Method::kBinding, Class::kSuccessResponse, 0x0101},
      {Method::kBinding, Class::kErrorResponse, 0x0111},
      {Method::kAllocate, Class::kRequest, 0x0003},
      {Method::kAllocate, Class::kErrorResponse, 0x0113},
      {Method::kRefresh, Class::kSuccessResponse, 0x0104},
      {Method::kSend, Class::kIndication, 0x0016},
      {Method::kData, Class::kIndication, 0x0017},
      {Method::kCreatePermission, Class::kRequest, 0x0008},
      {Method::kChannelBind, Class::kErrorResponse, 0x0119},
      {static_cast<Method>(0xFFF), Class::kErrorResponse, 0x3FFF},
      {static_cast<Method>(0x0B5), Class::kSuccessResponse, 0x0365},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageType(c.method, c.cls), c.type);
    // Going back from the type as well shows that the class bits do not leak into the method, nor
    // the method bits into the class.
    EXPECT_EQ(MethodOf(c.type), c.method);
    EXPECT_EQ(ClassOf(c.type), c.cls);
  }
}

TEST(StunRfc5769, ParsesAndVerifies) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(LooksLikeStun(*v.bytes));
    auto m = Parse(*v.bytes);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->method(), v.method);
    EXPECT_EQ(m->cls(), v.cls);
    EXPECT_TRUE(m->unknown_required().empty());
    const Bytes key = KeyFor(v);
    EXPECT_TRUE(CheckIntegrity(*m, key));
    // For the long-term sample the expected answer is false, as it has no FINGERPRINT to match.
    EXPECT_EQ(CheckFingerprint(*m), v.has_fingerprint);
    EXPECT_FALSE(CheckIntegrity(*m, base::AsBytes("wrong password")));
    // The key is right, but the samples have no SHA-256 attribute; absence has to count as failure
    // and not as nothing to check.
    EXPECT_FALSE(CheckIntegritySha256(*m, key));

    // Any changed byte before the checks breaks both.
    Bytes tampered = *v.bytes;
    // Offset 25 is the second value byte of the first attribute, after the 20-byte header and 4
    // bytes of type and length. The structure stays intact, so Parse still succeeds and just the
    // checks can notice: in the first sample 'T' (0x54) becomes 'U' (0x55).
    tampered[kHeaderSize + 5] ^= 0x01;
    auto t = Parse(tampered);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(CheckIntegrity(*t, key));
    EXPECT_FALSE(CheckFingerprint(*t));
  }
}

TEST(StunRfc5769, AttributeValues) {
  auto req = Parse(kSampleRequest);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->transaction_id(), kRfcId);
  EXPECT_EQ(*req->GetSoftware(), "STUN test client");
  EXPECT_EQ(*req->GetPriority(), 0x6e0001ffu);
  EXPECT_EQ(*req->GetIceControlled(), 0x932ff9b151263b36u);
  // The value is the 9 bytes the length field announces; the three spaces of padding behind it
  // must not show up in the string.
  EXPECT_EQ(*req->GetUsername(), "evtj:h6vY");
  // ICE-CONTROLLED is present and ICE-CONTROLLING is not, so this tells the two types apart and
  // pins the error for an absent attribute.
  EXPECT_TRUE(req->GetIceControlling().error().Is(ErrAttributeMissing));

  auto v4 = Parse(kSampleIPv4Response);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4->GetSoftware(), "test vector");
  // The port is XORed with the top half of the cookie: 0xA147 ^ 0x2112 = 0x8055 = 32853. The
  // address is XORed with the whole cookie: E1 12 A6 43 ^ 21 12 A4 42 = C0 00 02 01, which is
  // 192.0.2.1.
  EXPECT_EQ(*v4->GetXorMappedAddress(), Address::V4({192, 0, 2, 1}, 32853));
  EXPECT_EQ(v4->GetXorMappedAddress()->ToString(), "192.0.2.1:32853");

  auto v6 = Parse(kSampleIPv6Response);
  ASSERT_TRUE(v6.ok());
  const Address want6 = Address::V6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11,
                                     0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                    32853);
  // For IPv6 the XOR mask is the cookie followed by the transaction id. The first four bytes 01 13
  // A9 FA give 20 01 0D B8 with the cookie, and the next four, A5 D3 F1 79, give 12 34 56 78 with
  // id bytes B7 E7 A7 01.
  EXPECT_EQ(*v6->GetXorMappedAddress(), want6);
  // Leading zeros are dropped within a group, so 0x0DB8 prints as db8 and 0x0011 as 11; the
  // brackets keep the port apart from the address.
  EXPECT_EQ(want6.ToString(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  auto lt = Parse(kSampleLongTermRequest);
  ASSERT_TRUE(lt.ok());
  EXPECT_EQ(*lt->GetUsername(), kLongTermUsername);
  EXPECT_EQ(*lt->GetNonce(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(*lt->GetRealm(), kLongTermRealm);
}

TEST(StunRfc5769, Reencodes) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto m = Parse(*v.bytes);
    ASSERT_TRUE(m.ok());
    const Bytes key = KeyFor(v);
    const Bytes again = Rebuild(*m, key);
    // 2.1-2.3 pad with spaces where the builder pads with zeros (which
    // changes both checks); 2.4 pads with zeros and comes back identical.
    if (v.long_term) {
      EXPECT_EQ(again, *v.bytes);
    }
    // Holds for the space-padded samples too: the builder fills padding with other bytes but uses
    // the same number of them.
    ASSERT_EQ(again.size(), v.bytes->size());
    auto back = Parse(again);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->attributes().size(), m->attributes().size());
    for (std::size_t i = 0; i < m->attributes().size(); ++i) {
      const std::uint16_t type = m->attributes()[i].type;
      EXPECT_EQ(back->attributes()[i].type, type);
      // Different padding changes the HMAC and the CRC, so their values may differ from the
      // sample. The other values are stored without padding and must be equal.
      if (type != kAttrMessageIntegrity && type != kAttrFingerprint) {
        EXPECT_EQ(back->attributes()[i], m->attributes()[i]);
      }
    }
    // The new HMAC was computed over the zero-padded bytes, and it must verify against those same
    // bytes.
    EXPECT_TRUE(CheckIntegrity(*back, key));
    EXPECT_EQ(CheckFingerprint(*back), v.has_fingerprint);
  }
}

TEST(StunRfc5769, TypedBuilderMatchesRequest) {
  // The sample request from typed calls: every byte matches except the
  // username padding and the two checks that cover it.
  MessageBuilder b(Method::kBinding, Class::kRequest, kRfcId);
  // The calls follow the attribute order of the sample, since the builder appends in call order
  // and the result is compared by position.
  b.AddSoftware("STUN test client")
      .AddPriority(0x6e0001ff)
      .AddIceControlled(0x932ff9b151263b36)
      .AddUsername("evtj:h6vY")
      .AddMessageIntegrity(base::AsBytes(kShortTermPassword))
      .AddFingerprint();
  auto out = b.Finish();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), kSampleRequest.size());
  // The header ends at 20, SOFTWARE at 40, PRIORITY at 48 and ICE-CONTROLLED at 60. USERNAME has
  // its 4-byte header at 60 and its 9 value bytes at 64 to 72, so its padding fills 73 to 75.
  const std::size_t username_padding = 73;  // 3 bytes
  // This range includes the header length, so the builder must have reached 88 by counting both
  // checks, though the checks themselves lie beyond the range.
  EXPECT_TRUE(std::equal(out->begin(), out->begin() + username_padding, kSampleRequest.begin()));
  EXPECT_EQ(Bytes(out->begin() + 73, out->begin() + 76), Bytes(3, 0));
  // MESSAGE-INTEGRITY starts at 76, right after the padding, and takes 24 bytes, which puts
  // FINGERPRINT at 100. Types and lengths are compared here; the values differ because of the
  // padding.
  EXPECT_EQ(std::memcmp(out->data() + 76, kSampleRequest.data() + 76, 4), 0);    // MI header
  EXPECT_EQ(std::memcmp(out->data() + 100, kSampleRequest.data() + 100, 4), 0);  // FP header
}

TEST(StunBuilder, TypedAttributesRoundTrip) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Address peer6 =
      Address::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478);
  const Address relayed = Address::V4({203, 0, 113, 7}, 49152);
  // Added both plain and XOR-encoded below, so that the two encodings of one address can be
  // compared.
  const Address mapped = Address::V4({198, 51, 100, 2}, 1);
  // Five bytes need three bytes of padding, so the attribute after it is found only if padding is
  // skipped correctly.
  const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // These numbers are the content of UNKNOWN-ATTRIBUTES, not attributes of the message, so they
  // must not turn up in unknown_required. Three entries take 6 bytes, which also calls for
  // padding.
  const std::uint16_t unknown[] = {0x7777, 0x0031, 0x0032};

  // One message carries the whole set, whether or not the attributes belong with this method and
  // class; the test is about encoding, not about a valid TURN exchange.
  MessageBuilder b(Method::kAllocate, Class::kErrorResponse, id);
  b.AddErrorCode(420, "Unknown Attribute")
      .AddUnknownAttributes(unknown)
      .AddMappedAddress(mapped)
      .AddXorMappedAddress(mapped)
      .AddXorPeerAddress(peer6)
      .AddXorRelayedAddress(relayed)
      .AddRealm("example.org")
      .AddNonce("n0nce")
      .AddChannelNumber(0x4001)
      .AddLifetime(600)
      .AddData(data)
      .AddRequestedTransport()
      .AddUseCandidate()
      .AddIceControlling(0x0123456789abcdef)
      .AddMessageIntegrity(base::AsBytes("k"))
      .AddMessageIntegritySha256(base::AsBytes("k"))
      .AddFingerprint();
  auto out = b.Finish();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto m = Parse(*out);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->method(), Method::kAllocate);
  EXPECT_EQ(m->cls(), Class::kErrorResponse);
  EXPECT_EQ(m->transaction_id(), id);
  EXPECT_EQ(m->GetErrorCode()->code, 420);
  EXPECT_EQ(m->GetErrorCode()->reason, "Unknown Attribute");
  EXPECT_EQ(*m->GetUnknownAttributes(), std::vector<std::uint16_t>(unknown, unknown + 3));
  EXPECT_EQ(*m->GetMappedAddress(), mapped);
  EXPECT_EQ(*m->GetXorMappedAddress(), mapped);
  // Both accessors return the same address, so this is what shows that the XOR form really differs
  // on the wire.
  EXPECT_NE(m->Find(kAttrXorMappedAddress)->value, m->Find(kAttrMappedAddress)->value);
  EXPECT_EQ(*m->GetXorPeerAddress(), peer6);
  EXPECT_EQ(m->GetXorPeerAddress()->ToString(), "[2001:db8::1]:3478");
  EXPECT_EQ(*m->GetXorRelayedAddress(), relayed);
  EXPECT_EQ(*m->GetRealm(), "example.org");
  EXPECT_EQ(*m->GetNonce(), "n0nce");
  EXPECT_EQ(*m->GetChannelNumber(), 0x4001);
  EXPECT_EQ(*m->GetLifetime(), 600u);
  // The view points into the message, so it is copied for the comparison while m is still alive.
  const base::ByteView got = *m->GetData();
  EXPECT_EQ(Bytes(got.begin(), got.end()), data);
  EXPECT_EQ(*m->GetRequestedTransport(), kTransportUdp);
  EXPECT_TRUE(m->HasUseCandidate());
  EXPECT_EQ(*m->GetIceControlling(), 0x0123456789abcdefu);
  // The finished header length counts all three checks, but this HMAC was computed when the length
  // ended with its own attribute. Verification must go back to that shorter length, or adding the
  // later checks would break it.
  EXPECT_TRUE(CheckIntegrity(*m, base::AsBytes("k")));
  EXPECT_TRUE(CheckIntegritySha256(*m, base::AsBytes("k")));
  EXPECT_FALSE(CheckIntegritySha256(*m, base::AsBytes("K")));
  EXPECT_TRUE(CheckFingerprint(*m));
  EXPECT_TRUE(m->unknown_required().empty());
}

TEST(StunBuilder, EmptyKeyAndBareMessage) {
  const TransactionId id{};
  // With no attributes the result is the 20-byte header alone, with length 0.
  auto bare = MessageBuilder(Method::kBinding, Class::kIndication, id).Finish();
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, Bytes({0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0, 0}));
  // An empty key is a legal HMAC key, so it must produce an attribute that verifies instead of an
  // error.
  auto keyed =
      MessageBuilder(Method::kBinding, Class::kRequest, id).AddMessageIntegrity({}).Finish();
  ASSERT_TRUE(keyed.ok());
  auto m = Parse(*keyed);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(CheckIntegrity(*m, {}));
  EXPECT_FALSE(CheckIntegrity(*m, base::AsBytes("x")));
}

TEST(StunBuilder, Errors) {
  const TransactionId id{};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*build)(MessageBuilder&);
    base::Error want;
  };
  // The size cases turn on the 16-bit length field, whose largest multiple of 4 is 0xFFFC (65532).
  // A value of 65529 bytes pads to 65532, and its 4-byte header makes 65536, which is too long. A
  // value of 65524 bytes takes 65528 with its header and still fits, but the 8 bytes of
  // FINGERPRINT then bring the total to 65536.
  const Case cases[] = {
      {"attribute after integrity",
       [](MessageBuilder& b) { b.AddMessageIntegrity(base::AsBytes("k")).AddUsername("u"); },
       ErrAttributeOrder},
      {"attribute after fingerprint", [](MessageBuilder& b) { b.AddFingerprint().AddPriority(1); },
       ErrAttributeOrder},
      {"integrity after fingerprint",
       [](MessageBuilder& b) { b.AddFingerprint().AddMessageIntegrity(base::AsBytes("k")); },
       ErrAttributeOrder},
      {"sha1 after sha256",
       [](MessageBuilder& b) {
         // Both integrity attributes may appear in one message, but the SHA-1 one has to come
         // first.
         b.AddMessageIntegritySha256(base::AsBytes("k")).AddMessageIntegrity(base::AsBytes("k"));
       },
       ErrAttributeOrder},
      {"two fingerprints", [](MessageBuilder& b) { b.AddFingerprint().AddFingerprint(); },
       ErrAttributeOrder},
      {"error code 299", [](MessageBuilder& b) { b.AddErrorCode(299, "x"); }, ErrBadValue},
      {"error code 700", [](MessageBuilder& b) { b.AddErrorCode(700, "x"); }, ErrBadValue},
      {"address family 3",
       [](MessageBuilder& b) {
         Address a;
         // The cast makes a family that is neither IPv4 nor IPv6, so there is no address size to
         // encode.
         a.family = static_cast<Family>(3);
         b.AddXorMappedAddress(a);
       },
       ErrBadValue},
      {"value too long", [](MessageBuilder& b) { b.AddData(Bytes(0xFFFC - 3, 0)); }, ErrTooLong},
      {"message too long",
       [](MessageBuilder& b) { b.AddData(Bytes(0xFFFC - 8, 0)).AddFingerprint(); }, ErrTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuilder b(Method::kBinding, Class::kRequest, id);
    c.build(b);
    // The calls in build return the builder and not a result, so a failure becomes visible here;
    // the first error has to survive any later calls.
    auto out = b.Finish();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(c.want)) << out.error().Text();
  }
  // The largest message that fits.
  auto big = MessageBuilder(Method::kSend, Class::kIndication, id)
                 .AddData(Bytes(0xFFFC - 12, 0))
                 .AddFingerprint()
                 .Finish();
  ASSERT_TRUE(big.ok());
  // 65520 data bytes, 4 bytes of attribute header and 8 bytes of FINGERPRINT add up to exactly
  // 65532, the limit.
  EXPECT_EQ(big->size(), kHeaderSize + 0xFFFC);
  EXPECT_TRUE(Parse(*big).ok());
}

// Header + one attribute, for hand-made malformed messages.
Bytes Msg(std::initializer_list<std::uint8_t> body) {
  // A Binding request with the cookie, transaction id 1 to 12 and a length that is still zero.
  Bytes m = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.insert(m.end(), body);
  // The length is the raw body size with no rounding, so callers must write out the padding
  // themselves. A body may hold several attributes or none.
  base::PutU16BE(m.data() + 2, static_cast<std::uint16_t>(body.size()));
  return m;
}

TEST(StunParse, RejectsMalformed) {
  Bytes bad_cookie = kSampleIPv4Response;
  // Offset 7 is the last byte of the cookie, so a comparison of just its first bytes would miss
  // this change.
  bad_cookie[7] ^= 1;
  Bytes top_bits = kSampleIPv4Response;
  top_bits[0] |= 0x80;
  Bytes long_length = kSampleIPv4Response;
  // The length goes from 60 to 64, still a multiple of 4, so the mismatch with the real size is
  // the one thing wrong.
  long_length[3] += 4;
  Bytes trailing = kSampleIPv4Response;
  // Four bytes keep the total aligned, so this fails because data follows the announced end, not
  // because of alignment.
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  // The message ends with 24 bytes of MESSAGE-INTEGRITY and 8 of FINGERPRINT. Rotating the last 32
  // bytes around the start of the final 8 swaps the two and leaves each one whole.
  Bytes fingerprint_not_last = kSampleIPv4Response;
  // Swap the order: FINGERPRINT then MESSAGE-INTEGRITY.
  std::rotate(fingerprint_not_last.end() - 32, fingerprint_not_last.end() - 8,
              fingerprint_not_last.end());
  Bytes unaligned = Msg({0x80, 0x22, 0x00, 0x01, 'a', 0, 0});
  // The body really is 7 bytes, so length and size agree and just the multiple-of-4 rule is
  // broken.
  base::PutU16BE(unaligned.data() + 2, 7);

  struct Case {
    const char* name;
    Bytes bytes;
    base::Error want;
  };
  // Some rows sit on an edge. Length 0xFFFF rounds up to 0x10000, which would wrap to 0 in 16 bits
  // and must still count as an overrun. The 12-byte SHA-256 value is a multiple of 4 but below the
  // minimum of 16. Type 0x8099 is optional and unknown, yet even that may not follow FINGERPRINT.
  const Case cases[] = {
      {"empty", {}, ErrTooShort},
      {"truncated header", Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19), ErrTooShort},
      {"truncated body", Bytes(kSampleRequest.begin(), kSampleRequest.end() - 4), ErrBadLength},
      {"bad cookie", bad_cookie, ErrBadCookie},
      {"leading bits", top_bits, ErrNotStun},
      {"length past the end", long_length, ErrBadLength},
      {"bytes past the length", trailing, ErrBadLength},
      {"length not multiple of 4", unaligned, ErrBadLength},
      {"attribute overruns", Msg({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'}),
       ErrAttributeOverrun},
      {"padding overruns", Msg({0x80, 0x22, 0x00, 0x01}), ErrAttributeOverrun},
      {"attribute length 0xFFFF", Msg({0x00, 0x06, 0xFF, 0xFF, 0, 0, 0, 0}), ErrAttributeOverrun},
      {"fingerprint not last", fingerprint_not_last, ErrFingerprintNotLast},
      {"fingerprint then unknown",
       Msg({0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4, 0x80, 0x99, 0x00, 0x00}), ErrFingerprintNotLast},
      {"fingerprint of 8 bytes", Msg({0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}),
       ErrMalformedAttribute},
      {"integrity of 16 bytes",
       Msg({0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       ErrMalformedAttribute},
      {"integrity-sha256 of 12 bytes",
       Msg({0x00, 0x1C, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ErrMalformedAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.bytes);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(c.want)) << m.error().Text();
  }
}

TEST(StunParse, LooksLikeStun) {
  EXPECT_TRUE(LooksLikeStun(kSampleRequest));
  // A header with no attributes is a complete message, so length 0 must be accepted.
  EXPECT_TRUE(LooksLikeStun(Msg({})));
  // A DTLS record header (first byte 20-63) and an RTP header (128-191).
  const Bytes dtls = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x0c, 1, 0, 0, 0, 0, 0, 0};
  Bytes rtp = kSampleRequest;
  // Cookie and length stay valid, so the leading bits alone have to reject this one.
  rtp[0] = 0x80;
  // The first byte, 22, is 0x16 and has leading bits 00 just like STUN, so the cookie and length
  // tests have to tell DTLS apart.
  EXPECT_FALSE(LooksLikeStun(dtls));
  EXPECT_FALSE(LooksLikeStun(rtp));
  // A cookie-less (RFC 3489) message, a truncated and a padded datagram.
  Bytes classic = kSampleRequest;
  classic[4] = 0;
  EXPECT_FALSE(LooksLikeStun(classic));
  Bytes padded = kSampleRequest;
  padded.push_back(0);
  // The header still says 88 while 89 bytes follow it; a datagram must match its length exactly,
  // not merely contain enough bytes.
  EXPECT_FALSE(LooksLikeStun(padded));
  EXPECT_FALSE(LooksLikeStun(Bytes(kSampleRequest.begin(), kSampleRequest.end() - 1)));
  EXPECT_FALSE(LooksLikeStun(Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19)));
}

TEST(StunParse, IgnoresAttributesAfterIntegrity) {
  // USERNAME, MESSAGE-INTEGRITY, then SOFTWARE and an unknown required
  // type: both ignored, and the integrity covers only what precedes it.
  const TransactionId id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto signed_part = MessageBuilder(Method::kBinding, Class::kRequest, id)
                         .AddUsername("a:b")
                         .AddMessageIntegrity(base::AsBytes("pw"))
                         .Finish();
  ASSERT_TRUE(signed_part.ok());
  Bytes bytes = *signed_part;
  // SOFTWARE with 2 value bytes and 2 of padding, then type 0x7FFF with an empty value: 12 bytes
  // in all.
  const std::uint8_t extra[] = {0x80, 0x22, 0x00, 0x02, 'x', 'y', 0, 0, 0x7f, 0xff, 0x00, 0x00};
  bytes.insert(bytes.end(), std::begin(extra), std::end(extra));
  // The length must cover the appended bytes or Parse would fail with ErrBadLength. It grows from
  // 32 to 44.
  base::PutU16BE(bytes.data() + 2, static_cast<std::uint16_t>(bytes.size() - kHeaderSize));

  auto m = Parse(bytes);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_FALSE(m->Has(kAttrSoftware));
  // Type 0x7FFF is below 0x8000 and would normally be reported; after the integrity attribute it
  // must not be, since anyone on the path could append it without the key.
  EXPECT_TRUE(m->unknown_required().empty());
  EXPECT_EQ(m->attributes().size(), 2u);
  // The HMAC was made with length 32 in the header, so the check must use that value and not the
  // 44 now stored there.
  EXPECT_TRUE(CheckIntegrity(*m, base::AsBytes("pw")));
}

TEST(StunParse, ReportsUnknownComprehensionRequired) {
  auto m = Parse(Msg({0x7f, 0xff, 0x00, 0x00,                   // unknown, required
                      0xc0, 0x01, 0x00, 0x01, 'z', 0, 0, 0,     // unknown, optional
                      0x00, 0x31, 0x00, 0x00,                   // unknown, required
                      0x7f, 0xff, 0x00, 0x00,                   // repeated
                      0x00, 0x24, 0x00, 0x04, 0,   0, 0, 1}));  // PRIORITY
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // Types appear in order of first appearance and the second 0x7FFF is dropped. 0xC001 is left out
  // because it lies in the optional range.
  EXPECT_EQ(m->unknown_required(), std::vector<std::uint16_t>({0x7fff, 0x0031}));
  // The list of attributes keeps what the list of unknown types leaves out: the repeated type and
  // the optional one are both counted.
  EXPECT_EQ(m->attributes().size(), 5u);
  EXPECT_EQ(m->Find(0xc001)->value, Bytes({'z'}));
  EXPECT_EQ(*m->GetPriority(), 1u);
}

TEST(StunParse, MalformedValuesFailOnlyTheirAccessor) {
  auto m = Parse(Msg({
      0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0,  // XOR-MAPPED, family 3
      0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0, 0, 0, 0, 0, 0,  // MAPPED, IPv6 family, 4 bytes
      0x00, 0x12, 0x00, 0x03, 0x00, 0x01, 0, 0,              // XOR-PEER, 3 bytes
      0x00, 0x09, 0x00, 0x04, 0,    0,    7, 0,              // ERROR-CODE class 7
      0x00, 0x0A, 0x00, 0x03, 0,    1,    0, 0,              // UNKNOWN-ATTRIBUTES, odd
      0x00, 0x24, 0x00, 0x03, 0,    0,    0, 0,              // PRIORITY, 3 bytes
      0x80, 0x29, 0x00, 0x04, 0,    0,    0, 0,              // ICE-CONTROLLED, 4 bytes
      0x00, 0x0C, 0x00, 0x02, 0x40, 0x00, 0, 0,              // CHANNEL-NUMBER, 2 bytes
      0x00, 0x19, 0x00, 0x01, 17,   0,    0, 0,              // REQUESTED-TRANSPORT, 1 byte
      0x00, 0x06, 0x00, 0x01, 'u',  0,    0, 0,              // a valid USERNAME
  }));
  // Each bad value has a well-formed type, length and padding, so parsing as a whole must succeed.
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(m->GetXorMappedAddress().error().Is(ErrMalformedAttribute));
  // The family byte says IPv6, which needs 16 address bytes, but an 8-byte value leaves 4 after
  // the reserved byte, family and port.
  EXPECT_TRUE(m->GetMappedAddress().error().Is(ErrMalformedAttribute));
  EXPECT_TRUE(m->GetXorPeerAddress().error().Is(ErrMalformedAttribute));
  // Class 7 with number 0 means code 700, one past the highest allowed code of 699.
  EXPECT_TRUE(m->GetErrorCode().error().Is(ErrMalformedAttribute));
  // Three bytes cannot be split into 16-bit types.
  EXPECT_TRUE(m->GetUnknownAttributes().error().Is(ErrMalformedAttribute));
  EXPECT_TRUE(m->GetPriority().error().Is(ErrMalformedAttribute));
  EXPECT_TRUE(m->GetIceControlled().error().Is(ErrMalformedAttribute));
  EXPECT_TRUE(m->GetChannelNumber().error().Is(ErrMalformedAttribute));
  // The protocol number itself is the right one, 17, but the value lacks the 3 reserved bytes that
  // complete it to 4.
  EXPECT_TRUE(m->GetRequestedTransport().error().Is(ErrMalformedAttribute));
  EXPECT_TRUE(m->GetXorRelayedAddress().error().Is(ErrAttributeMissing));
  EXPECT_TRUE(m->GetLifetime().error().Is(ErrAttributeMissing));
  EXPECT_EQ(*m->GetUsername(), "u");
  // An empty key must not make up for an absent MESSAGE-INTEGRITY.
  EXPECT_FALSE(CheckIntegrity(*m, {}));
  EXPECT_FALSE(CheckFingerprint(*m));
}

TEST(StunTransactionId, RandomAndDistinct) {
  auto a = NewTransactionId();
  auto b = NewTransactionId();
  ASSERT_TRUE(a.ok() && b.ok());
  // With 96 random bits a chance collision is negligible, so equal ids would point to a source
  // that repeats itself.
  EXPECT_NE(*a, *b);
}

// Random mutations of the vectors: Parse must never crash or read out of
// bounds, whatever it decides, and everything it accepts must be readable.
TEST(StunParse, SurvivesMutations) {
  // The fixed seed lets a failing iteration be reproduced by running the test again.
  std::mt19937 rng(20240611);
  const Bytes key(base::AsBytes(kShortTermPassword).begin(),
                  base::AsBytes(kShortTermPassword).end());
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = *kVectors[rng() % std::size(kVectors)].bytes;
    const int mutations = 1 + static_cast<int>(rng() % 4);
    // Truncation can leave the buffer empty, and taking a random offset modulo its size would then
    // divide by zero.
    for (int k = 0; k < mutations && !b.empty(); ++k) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 6) {
        case 0:  // flip a bit
          b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // random byte
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2:  // truncate
          b.resize(at);
          break;
        case 3:  // grow
          // Adds 0 to 8 bytes, so both aligned and unaligned sizes occur.
          b.resize(b.size() + rng() % 9, static_cast<std::uint8_t>(rng()));
          break;
        case 4:  // an attribute length field somewhere (word-aligned)
          // 24 bytes means at least one whole word after the header; with fewer, the modulus below
          // would be zero.
          if (b.size() >= 24) {
            // Picks the start of a 4-byte word after the header. With 108 bytes there are 22 such
            // words, at offsets 20 to 104, so the write at offset word + 2 ends within the buffer.
            // The word may be an attribute header or part of a value.
            const std::size_t word = kHeaderSize + 4 * (rng() % ((b.size() - kHeaderSize) / 4));
            base::PutU16BE(b.data() + word + 2, static_cast<std::uint16_t>(rng()));
          }
          break;
        case 5:  // keep the header length consistent with the size
          // The first test keeps the subtraction from wrapping below zero, the second keeps the
          // result within the 16-bit length field.
          if (b.size() >= kHeaderSize && b.size() - kHeaderSize <= 0xFFFF) {
            // Without this repair, messages that were cut or grown would fail the length test at
            // once and seldom reach the attribute parsing.
            base::PutU16BE(b.data() + 2, static_cast<std::uint16_t>(b.size() - kHeaderSize));
          }
          break;
      }
    }
    auto m = Parse(b);
    if (!m.ok()) continue;
    ++accepted;
    // Parse demands at least what LooksLikeStun does, so an accepted message that fails the quick
    // test would be lost in demultiplexing.
    ASSERT_TRUE(LooksLikeStun(b));
    (void)CheckIntegrity(*m, key);
    (void)CheckIntegritySha256(*m, key);
    (void)CheckFingerprint(*m);
    (void)m->GetXorMappedAddress();
    (void)m->GetMappedAddress();
    (void)m->GetUsername();
    (void)m->GetErrorCode();
    (void)m->GetUnknownAttributes();
    (void)m->GetPriority();
    (void)m->GetIceControlled();
    (void)m->GetData();
  }
  // The mutations must leave enough messages parseable to exercise the
  // accessors and the checks.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace rtc::stun
