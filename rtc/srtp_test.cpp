/*
 * Checks SrtpSession in two ways: by behaviour between paired sessions, and byte for byte against
 * transforms rebuilt on OpenSSL. The parameterised tests run for each listed profile on fresh
 * pairs from NewSrtpPair, where what one end protects the other should accept once. Rtp and Rtcp
 * build packets whose bytes depend on their arguments alone, so a test can rebuild the expected
 * plaintext instead of storing it. In the cross-checks, one test pins Kdf to a known vector, and
 * the Expected functions use Kdf to derive the session keys for their comparison.
 */
#include "rtc/srtp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/secret.h"

namespace rtc {
namespace {

constexpr std::uint32_t kSsrc = 0x11223344;

// A failed random source marks the test as failed but still returns a buffer of the requested
// size, so callers carry on.
base::SecretBytes Random(std::size_t n) {
  base::SecretBytes s{base::Bytes(n)};
  EXPECT_TRUE(base::RandomBytes({s.data(), s.size()}).ok());
  return s;
}

base::SecretBytes Secret(std::string_view hex) { return base::SecretBytes(*base::DecodeHex(hex)); }

// Two ends of one DTLS-SRTP association: a's local keys are b's remote keys.
struct SrtpPair {
  std::unique_ptr<SrtpSession> a, b;
};

SrtpPair NewSrtpPair(SrtpProfile p) {
  const SrtpKeySizes sz = KeySizes(p);
  SrtpKeyMaterial ka{p, Random(sz.key), Random(sz.salt), Random(sz.key), Random(sz.salt)};
  // The members run local key, local salt, remote key, remote salt; b gets a's remote half first,
  // which crosses the two directions.
  SrtpKeyMaterial kb{p, ka.remote_key.Copy(), ka.remote_salt.Copy(), ka.local_key.Copy(),
                     ka.local_salt.Copy()};
  auto a = SrtpSession::New(ka);
  auto b = SrtpSession::New(kb);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(b.ok()) << b.error().Text();
  // ASSERT macros cannot be used in a function that returns a value, so a failure yields an empty
  // pair. That is why tests check s.a and s.b before using them.
  if (!a.ok() || !b.ok()) return {};
  return {std::move(*a), std::move(*b)};
}

// An RTP packet: V=2, PT 96, the payload a function of the sequence number.
base::Bytes Rtp(std::uint16_t seq, std::size_t payload = 160, std::uint32_t ssrc = kSsrc) {
  // The same arguments always give the same bytes. The retransmission test depends on this when it
  // builds the lost packet a second time.
  base::Bytes p(12 + payload);
  p[0] = 0x80;
  p[1] = 96;
  base::PutU16BE(&p[2], seq);
  base::PutU32BE(&p[4], 90000u + seq * 3000u);
  base::PutU32BE(&p[8], ssrc);
  // Varies with both sequence number and position, modulo 256: for seq 7 the payload starts 49,
  // 50, 51. A packet mistaken for its neighbour would therefore not compare equal.
  for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(seq * 7 + i);
  return p;
}

// A receiver report with one block.
base::Bytes Rtcp(std::uint32_t ssrc = kSsrc) {
  // 32 bytes are the 8-byte header with the sender's SSRC plus one 24-byte report block.
  base::Bytes p(32);
  p[0] = 0x81;
  p[1] = 201;
  // RTCP counts its length in 32-bit words minus one: 32 / 4 - 1 = 7.
  base::PutU16BE(&p[2], 7);
  base::PutU32BE(&p[4], ssrc);
  for (std::size_t i = 8; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

class SrtpProfileTest : public testing::TestWithParam<SrtpProfile> {};

// gtest takes only letters, digits and underscores in a parameter name, and each name must be
// unique, so ToString has to give such a name for every profile listed below.
std::string ProfileName(const testing::TestParamInfo<SrtpProfile>& p) {
  return std::string(ToString(p.param));
}

INSTANTIATE_TEST_SUITE_P(Srtp, SrtpProfileTest,
                         testing::Values(SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAeadAes256Gcm,
                                         SrtpProfile::kAes128CmSha1_80,
                                         SrtpProfile::kAes128CmSha1_32),
                         ProfileName);

TEST_P(SrtpProfileTest, RoundTripsBothDirectionsWithTheProfileOverhead) {
  const SrtpProfile p = GetParam();
  // Written out here rather than taken from SrtpRtpOverhead, so that the function is checked
  // against separate numbers.
  const std::size_t rtp_tag = p == SrtpProfile::kAes128CmSha1_80   ? 10
                              : p == SrtpProfile::kAes128CmSha1_32 ? 4
                                                                   : 16;
  EXPECT_EQ(SrtpRtpOverhead(p), rtp_tag);
  // SRTCP: 32-bit E||index and an 80-bit tag even for the _32 profile.
  EXPECT_EQ(SrtpRtcpOverhead(p), 4 + (rtp_tag == 16 ? 16u : 10u));

  SrtpPair s = NewSrtpPair(p);
  ASSERT_TRUE(s.a && s.b);
  // Both directions run because each uses its own keys and its own pair of contexts.
  for (auto [from, to] : {std::pair{s.a.get(), s.b.get()}, std::pair{s.b.get(), s.a.get()}}) {
    // 1002 is left out on purpose: a gap in the numbering must not stop the next packet from being
    // accepted.
    for (std::uint16_t seq : {1000, 1001, 1003}) {
      const base::Bytes plain = Rtp(seq);
      auto prot = from->ProtectRtp(plain);
      ASSERT_TRUE(prot.ok()) << prot.error().Text();
      EXPECT_EQ(prot->size(), plain.size() + rtp_tag);
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, prot->begin()));  // header clear
      // The payload must differ from the plaintext; a null cipher would still pass the size and
      // round-trip checks.
      EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), prot->begin() + 12));
      auto back = to->UnprotectRtp(*prot);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, plain);
    }
    const base::Bytes plain = Rtcp();
    auto prot = from->ProtectRtcp(plain);
    ASSERT_TRUE(prot.ok()) << prot.error().Text();
    EXPECT_EQ(prot->size(), plain.size() + SrtpRtcpOverhead(p));
    auto back = to->UnprotectRtcp(*prot);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }

  // In place, with the tail room reserved: no reallocation.
  base::Bytes packet = Rtp(2000, 1100);
  // The packet is 12 + 1100 = 1112 bytes, so this asks for 1260, the size ProtectRtpInPlace widens
  // it to.
  packet.reserve(packet.size() + kSrtpMaxOverhead);
  const std::uint8_t* data = packet.data();
  ASSERT_TRUE(s.a->ProtectRtpInPlace(packet).ok());
  // An unchanged address shows that the reserved tail was enough and the resize did not move the
  // buffer.
  EXPECT_EQ(packet.data(), data);
  ASSERT_TRUE(s.b->UnprotectRtpInPlace(packet).ok());
  EXPECT_EQ(packet, Rtp(2000, 1100));
}

TEST_P(SrtpProfileTest, RejectsAnyFlippedBitAndStillTakesTheGenuinePacket) {
  SrtpPair s = NewSrtpPair(GetParam());
  ASSERT_TRUE(s.a && s.b);
  const base::Bytes rtp = *s.a->ProtectRtp(Rtp(7));
  const base::Bytes rtcp = *s.a->ProtectRtcp(Rtcp());
  for (const base::Bytes* packet : {&rtp, &rtcp}) {
    const bool is_rtp = packet == &rtp;
    // Header, payload, tag (and the SRTCP index).
    for (std::size_t at : {std::size_t{2}, std::size_t{14}, packet->size() - 1}) {
      base::Bytes forged = *packet;
      // Flipping this bit at offset 2 turns RTP sequence number 7 into 263. The header travels in
      // clear but is authenticated, so the change must still be caught.
      forged[at] ^= 0x01;
      auto r = is_rtp ? s.b->UnprotectRtp(forged) : s.b->UnprotectRtcp(forged);
      EXPECT_TRUE(r.error().Is(ErrSrtpAuth)) << at << ": " << r.error().Text();
    }
    // The genuine packet comes after its forgeries: had a rejected copy been entered in the replay
    // window, this would fail as a replay.
    auto r = is_rtp ? s.b->UnprotectRtp(*packet) : s.b->UnprotectRtcp(*packet);
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
}

TEST_P(SrtpProfileTest, RejectsReplays) {
  SrtpPair s = NewSrtpPair(GetParam());
  ASSERT_TRUE(s.a && s.b);
  const base::Bytes rtp = *s.a->ProtectRtp(Rtp(7));
  EXPECT_TRUE(s.b->UnprotectRtp(rtp).ok());
  EXPECT_TRUE(s.b->UnprotectRtp(rtp).error().Is(ErrSrtpReplay));
  // RTCP is tried separately because its replay check runs on the SRTCP index, not on RTP sequence
  // numbers.
  const base::Bytes rtcp = *s.a->ProtectRtcp(Rtcp());
  EXPECT_TRUE(s.b->UnprotectRtcp(rtcp).ok());
  EXPECT_TRUE(s.b->UnprotectRtcp(rtcp).error().Is(ErrSrtpReplay));
}

// A NACK answer: the sender protects a packet it already sent (same
// sequence number, same payload), and the receiver, which lost the first
// copy, takes it although 500 newer packets arrived meanwhile.
TEST_P(SrtpProfileTest, TakesRetransmissionsWithinTheWindow) {
  SrtpPair s = NewSrtpPair(GetParam());
  ASSERT_TRUE(s.a && s.b);
  constexpr std::uint16_t kFirst = 65000;  // crosses the rollover
  constexpr std::uint16_t kLost = kFirst + 100;
  base::Bytes first_copy;
  for (int i = 0; i <= 600; ++i) {
    // The cast wraps the number: i = 535 gives 65535, i = 536 gives 0, and the last packet is 64.
    const auto seq = static_cast<std::uint16_t>(kFirst + i);
    auto prot = s.a->ProtectRtp(Rtp(seq));
    ASSERT_TRUE(prot.ok()) << seq << ": " << prot.error().Text();
    // The sender has protected 65100, but the receiver never sees this copy, so its place in the
    // window stays open.
    if (seq == kLost) {
      first_copy = *prot;
      continue;
    }
    ASSERT_TRUE(s.b->UnprotectRtp(*prot).ok()) << seq;
  }
  // By now the sender has reached 64 in the next rollover period. libsrtp must place 65100 in the
  // previous one, 500 packets back, or the keystream would differ from the first copy's.
  auto again = s.a->ProtectRtp(Rtp(kLost));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, first_copy);  // same keystream, same packet
  auto back = s.b->UnprotectRtp(*again);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Rtp(kLost));
  // Received once; a second retransmission is a replay.
  EXPECT_TRUE(s.b->UnprotectRtp(first_copy).error().Is(ErrSrtpReplay));
}

TEST_P(SrtpProfileTest, RejectsPacketsBehindTheWindow) {
  SrtpPair s = NewSrtpPair(GetParam());
  ASSERT_TRUE(s.a && s.b);
  const base::Bytes old = *s.a->ProtectRtp(Rtp(1));
  // This is sequence number 4107, which leaves packet 1 a distance of 4106 behind, just past the
  // window of 4096.
  auto newest = s.a->ProtectRtp(Rtp(static_cast<std::uint16_t>(1 + kSrtpReplayWindow + 10)));
  ASSERT_TRUE(newest.ok());
  ASSERT_TRUE(s.b->UnprotectRtp(*newest).ok());
  // The old packet was never delivered, so the refusal comes from its age and not from a
  // duplicate.
  EXPECT_TRUE(s.b->UnprotectRtp(old).error().Is(ErrSrtpReplay));
}

TEST_P(SrtpProfileTest, RejectsOtherKeysAndMalformedPackets) {
  SrtpPair s = NewSrtpPair(GetParam());
  SrtpPair other = NewSrtpPair(GetParam());
  ASSERT_TRUE(s.a && s.b && other.b);
  const base::Bytes rtp = *s.a->ProtectRtp(Rtp(9));
  // The packet is well formed and new to this receiver, so the wrong key is the one reason left to
  // refuse it.
  EXPECT_TRUE(other.b->UnprotectRtp(rtp).error().Is(ErrSrtpAuth));
  EXPECT_TRUE(other.b->UnprotectRtcp(*s.a->ProtectRtcp(Rtcp())).error().Is(ErrSrtpAuth));

  base::Bytes bad_version = Rtp(10);
  // Sets the version bits to 1 instead of 2.
  bad_version[0] = 0x40;
  base::Bytes long_extension = Rtp(10, 8);
  long_extension[0] |= 0x10;
  // Claims an extension of 100 words, so the header would need 12 + 4 + 400 = 416 bytes in a
  // packet of 20.
  base::PutU16BE(&long_extension[14], 100);
  base::Bytes many_csrcs = Rtp(10, 20);
  // Claims 15 CSRCs, which need 12 + 60 = 72 bytes where the packet has 32.
  many_csrcs[0] |= 0x0f;
  // The 11-byte packet has a valid version and falls one byte short of the fixed header. Both
  // calls must refuse these inputs, since they share the same shape check.
  for (const base::Bytes& p :
       {base::Bytes{}, base::Bytes(11, 0x80), bad_version, long_extension, many_csrcs}) {
    EXPECT_TRUE(s.a->ProtectRtp(p).error().Is(ErrSrtpMalformed)) << p.size();
    EXPECT_TRUE(s.b->UnprotectRtp(p).error().Is(ErrSrtpMalformed)) << p.size();
  }
  // One byte short of the smallest RTCP packet accepted.
  EXPECT_TRUE(s.a->ProtectRtcp(base::Bytes(7, 0x80)).error().Is(ErrSrtpMalformed));
  // Cut anywhere, a protected packet is refused without touching memory
  // beyond it (ASan).
  for (std::size_t n = 12; n < rtp.size(); ++n) {
    EXPECT_FALSE(s.b->UnprotectRtp(base::ByteView(rtp).first(n)).ok()) << n;
  }
  const base::Bytes rtcp = *s.a->ProtectRtcp(Rtcp());
  // Eight is the matching lower bound for RTCP.
  for (std::size_t n = 8; n < rtcp.size(); ++n) {
    EXPECT_FALSE(s.b->UnprotectRtcp(base::ByteView(rtcp).first(n)).ok()) << n;
  }
}

TEST(SrtpSessionTest, RefusesKeyMaterialOfTheWrongSize) {
  // Only the local salt is wrong, 14 bytes where this profile takes 12.
  SrtpKeyMaterial k{SrtpProfile::kAeadAes128Gcm, Random(16), Random(14), Random(16), Random(12)};
  EXPECT_TRUE(SrtpSession::New(k).error().Is(ErrSrtpKeyMaterial));
  k.local_salt = Random(12);
  // Succeeding after this single change shows that the salt length alone caused the refusal.
  EXPECT_TRUE(SrtpSession::New(k).ok());
  // The 16-byte keys that were right a moment ago are too short for the 256-bit profile.
  k.profile = SrtpProfile::kAeadAes256Gcm;
  EXPECT_TRUE(SrtpSession::New(k).error().Is(ErrSrtpKeyMaterial));
  // Stands for an unknown profile, which PoliciesFor turns down before any size is compared.
  k.profile = static_cast<SrtpProfile>(0x0005);
  EXPECT_TRUE(SrtpSession::New(k).error().Is(ErrSrtpKeyMaterial));
}

TEST(SrtpSessionTest, ProtectsAndUnprotectsFromTwoThreads) {
  SrtpPair s = NewSrtpPair(SrtpProfile::kAeadAes128Gcm);
  ASSERT_TRUE(s.a && s.b);
  std::vector<base::Bytes> incoming;
  // All incoming packets are made before the thread starts, so the threads share only session a,
  // one receiving while the other sends.
  for (std::uint16_t seq = 0; seq < 500; ++seq) incoming.push_back(*s.b->ProtectRtp(Rtp(seq)));
  int received = 0;
  std::thread t([&] {
    // Only this thread writes received, and it is read after the join, so it needs no atomic. The
    // same goes for sent on the main thread.
    for (const base::Bytes& p : incoming) received += s.a->UnprotectRtp(p).ok() ? 1 : 0;
  });
  int sent = 0;
  for (std::uint16_t seq = 0; seq < 500; ++seq) sent += s.a->ProtectRtp(Rtp(seq)).ok() ? 1 : 0;
  t.join();
  EXPECT_EQ(sent, 500);
  EXPECT_EQ(received, 500);
}

// ------------------------------------------- independent check with OpenSSL
//
// The transforms rebuilt from RFC 3711 and RFC 7714 with OpenSSL's
// primitives; libsrtp's output must match them byte for byte.

base::Bytes AesCtr(base::ByteView key, base::ByteView iv, base::ByteView in) {
  // Counter mode needs no padding, so output and input have equal length and there is no final
  // call. The IV must be a full 16-byte block, and a key of any length other than 32 is taken as
  // AES-128.
  base::Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr(), nullptr,
                               key.data(), iv.data()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// RFC 3711 section 4.3: with a key derivation rate of 0, the PRF input is
// the master salt with the label XORed into its eighth octet, times 2^16.
// The 96-bit salts of the AES-GCM profiles take the leading octets of the
// 112-bit field, the rest zero: the layout libsrtp uses (and so the peers
// that interoperate with it).
base::Bytes Kdf(base::ByteView master_key, base::ByteView master_salt, std::uint8_t label,
                std::size_t n) {
  // Starting from zeros leaves everything after the salt zero: two bytes after a 14-byte salt,
  // four after a 12-byte one. The last two serve as the block counter.
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt.data(), master_salt.size());
  iv[7] ^= label;
  // Encrypting n zero bytes returns the bare keystream, which is the derived key. Labels 0, 1 and
  // 2 give the RTP cipher key, authentication key and salt; 3, 4 and 5 give the same for RTCP.
  return AesCtr(master_key, iv, base::Bytes(n));
}

base::Bytes HmacSha1(base::ByteView key, base::ByteView data) {
  // Returns the whole 20-byte MAC; callers cut it to the tag length of their profile.
  base::Bytes out(20);
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &n);
  return out;
}

// SRTP with AES-CM and HMAC-SHA1 (RFC 3711 sections 4.1.1 and 4.2), ROC 0.
base::Bytes ExpectedCmSrtp(base::ByteView mkey, base::ByteView msalt, base::ByteView rtp,
                           std::size_t tag) {
  // The session cipher key is as long as the master key, the HMAC key is 20 bytes and the salt 14.
  const base::Bytes ke = Kdf(mkey, msalt, 0, mkey.size());
  const base::Bytes ka = Kdf(mkey, msalt, 1, 20);
  const base::Bytes ks = Kdf(mkey, msalt, 2, 14);
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), ks.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= rtp[8 + i];   // SSRC * 2^64
  for (int i = 0; i < 2; ++i) iv[12 + i] ^= rtp[2 + i];  // (ROC || SEQ) * 2^16
  // Assumes the bare 12-byte header that Rtp builds, with no CSRCs and no extension; a longer
  // header would be encrypted here by mistake.
  base::Bytes out(rtp.begin(), rtp.begin() + 12);
  const base::Bytes enc = AesCtr(ke, iv, rtp.subspan(12));
  out.insert(out.end(), enc.begin(), enc.end());
  // The rollover counter is covered by the MAC but never sent, so it is added to a copy and not to
  // the output.
  base::Bytes authenticated = out;
  authenticated.insert(authenticated.end(), {0, 0, 0, 0});  // ROC
  const base::Bytes mac = HmacSha1(ka, authenticated);
  // Keeps the leading bytes of the MAC, 10 or 4 depending on the profile.
  out.insert(out.end(), mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(tag));
  return out;
}

base::Bytes Encrypt(const EVP_CIPHER* cipher, base::ByteView key, base::ByteView iv,
                    base::ByteView aad, base::ByteView plain) {
  // Holds the ciphertext followed by the 16-byte tag.
  base::Bytes out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // No IV length is set, so OpenSSL's GCM default of 12 bytes applies and iv must have that size.
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.data()), 1);
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, not
  // encrypted. They have to go in before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n, &n), 1);
  // The tag can be fetched only after the final call has completed it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// SRTP with AES-GCM (RFC 7714 sections 8 and 9), ROC 0: the IV is
// 00 00 || SSRC || ROC || SEQ XOR the session salt, the header is the
// associated data, the 16-octet tag follows the ciphertext.
base::Bytes ExpectedGcmSrtp(base::ByteView mkey, base::ByteView msalt, base::ByteView rtp) {
  const base::Bytes ke = Kdf(mkey, msalt, 0, mkey.size());
  const base::Bytes ks = Kdf(mkey, msalt, 2, 12);
  std::array<std::uint8_t, 12> iv{};
  // Bytes 0 and 1 stay zero, as do 6 to 9 for the rollover counter. SSRC 0xcafebabe with sequence
  // number 0x1234 gives 00 00 ca fe ba be 00 00 00 00 12 34 before the salt is mixed in.
  std::memcpy(iv.data() + 2, rtp.data() + 8, 4);
  std::memcpy(iv.data() + 10, rtp.data() + 2, 2);
  for (int i = 0; i < 12; ++i) iv[i] ^= ks[i];

  base::Bytes out(rtp.begin(), rtp.begin() + 12);
  const base::Bytes ct = Encrypt(ke.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), ke, iv,
                                 rtp.first(12), rtp.subspan(12));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// SRTCP (RFC 3711 sections 3.4 and 4.1.1; RFC 7714 sections 9.1 and 10)
// for the given SRTCP index, with the encryption flag set.
base::Bytes ExpectedSrtcp(SrtpProfile p, base::ByteView mkey, base::ByteView msalt,
                          base::ByteView rtcp, std::uint32_t index) {
  std::array<std::uint8_t, 4> e_index{};
  // The top bit is the encryption flag and the other 31 are the index, so index 1 becomes 80 00 00
  // 01.
  base::PutU32BE(e_index.data(), 0x80000000u | index);
  const base::Bytes ke = Kdf(mkey, msalt, 3, mkey.size());
  // The first RTCP header and the sender's SSRC stay in clear; encryption starts at byte 8.
  base::Bytes out(rtcp.begin(), rtcp.begin() + 8);
  if (p == SrtpProfile::kAeadAes128Gcm || p == SrtpProfile::kAeadAes256Gcm) {
    const base::Bytes ks = Kdf(mkey, msalt, 5, 12);
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data() + 2, rtcp.data() + 4, 4);
    // The IV takes the index without the encryption flag, unlike the associated data below.
    base::PutU32BE(iv.data() + 8, index);
    for (int i = 0; i < 12; ++i) iv[i] ^= ks[i];
    base::Bytes aad = out;
    // The index word is authenticated right after the header, although in the packet it follows
    // the tag.
    aad.insert(aad.end(), e_index.begin(), e_index.end());
    const base::Bytes ct = Encrypt(ke.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), ke, iv,
                                   aad, rtcp.subspan(8));
    out.insert(out.end(), ct.begin(), ct.end());
    out.insert(out.end(), e_index.begin(), e_index.end());
    return out;
  }
  const base::Bytes ka = Kdf(mkey, msalt, 4, 20);
  const base::Bytes ks = Kdf(mkey, msalt, 5, 14);
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), ks.data(), 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= rtcp[4 + i];
  std::array<std::uint8_t, 4> idx{};
  base::PutU32BE(idx.data(), index);
  // Bytes 10 to 13 hold the index, which leaves the last two for the block counter.
  for (int i = 0; i < 4; ++i) iv[10 + i] ^= idx[i];
  const base::Bytes enc = AesCtr(ke, iv, rtcp.subspan(8));
  out.insert(out.end(), enc.begin(), enc.end());
  out.insert(out.end(), e_index.begin(), e_index.end());
  // The MAC covers header, ciphertext and index word, so the index must be appended before it is
  // computed. The order in the packet is then index first and tag last, the reverse of the GCM
  // layout.
  const base::Bytes mac = HmacSha1(ka, out);
  // Ten bytes for both AES-CM profiles, the one with the short RTP tag included.
  out.insert(out.end(), mac.begin(), mac.begin() + 10);
  return out;
}

// RFC 3711 appendix B.3: key derivation from a known master key and salt,
// which pins down the PRF input layout used by the checks below.
TEST(SrtpCrossCheckTest, KeyDerivationMatchesTheRfcVector) {
  const base::Bytes mkey = *base::DecodeHex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const base::Bytes msalt = *base::DecodeHex("0EC675AD498AFEEBB6960B3AABE6");
  EXPECT_EQ(Kdf(mkey, msalt, 0, 16), *base::DecodeHex("C61E7A93744F39EE10734AFE3FF7A087"));
  // Label 0 leaves the salt unchanged, so this second label is the one that shows the XOR lands on
  // the right byte.
  EXPECT_EQ(Kdf(mkey, msalt, 2, 14), *base::DecodeHex("30CBBC08863D8C85D49DB34A9AE1"));
}

TEST(SrtpCrossCheckTest, MatchesAnIndependentTransform) {
  struct Case {
    SrtpProfile profile;
    std::string_view key, salt;
  };
  for (const Case& c : {
           Case{SrtpProfile::kAes128CmSha1_80, "E1F97A0D3E018BE0D64FA32C06DE4139",
                "0EC675AD498AFEEBB6960B3AABE6"},
           Case{SrtpProfile::kAes128CmSha1_32, "E1F97A0D3E018BE0D64FA32C06DE4139",
                "0EC675AD498AFEEBB6960B3AABE6"},
           Case{SrtpProfile::kAeadAes128Gcm, "000102030405060708090a0b0c0d0e0f",
                "a0a1a2a3a4a5a6a7a8a9aaab"},
           Case{SrtpProfile::kAeadAes256Gcm,
                "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                "a0a1a2a3a4a5a6a7a8a9aaab"},
       }) {
    SCOPED_TRACE(ToString(c.profile));
    // Local and remote material can be the same because this test only protects; nothing is sent
    // back through the inbound context.
    SrtpKeyMaterial k{c.profile, Secret(c.key), Secret(c.salt), Secret(c.key), Secret(c.salt)};
    auto s = SrtpSession::New(k);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    for (std::uint16_t seq : {0x1234, 0x1235}) {
      // 61 payload bytes are three AES blocks and 13 bytes more, so a partial last block is
      // compared as well.
      const base::Bytes plain = Rtp(seq, 61, 0xcafebabe);
      auto prot = (*s)->ProtectRtp(plain);
      ASSERT_TRUE(prot.ok()) << prot.error().Text();
      // These views borrow from k, which stays alive and unchanged for the whole iteration.
      const base::ByteView mkey = k.local_key.view(), msalt = k.local_salt.view();
      const base::Bytes expected =
          c.profile == SrtpProfile::kAeadAes128Gcm || c.profile == SrtpProfile::kAeadAes256Gcm
              ? ExpectedGcmSrtp(mkey, msalt, plain)
              : ExpectedCmSrtp(mkey, msalt, plain, SrtpRtpOverhead(c.profile));
      EXPECT_EQ(*prot, expected) << seq;
    }
    // The SRTCP index is whatever libsrtp numbers from; everything else is
    // fixed by it.
    const base::Bytes rtcp = Rtcp(0xcafebabe);
    auto prot = (*s)->ProtectRtcp(rtcp);
    ASSERT_TRUE(prot.ok()) << prot.error().Text();
    // Taking off the 4-byte index word leaves 16 for GCM and 10 for AES-CM, which also tells the
    // two layouts apart.
    const std::size_t tag = SrtpRtcpOverhead(c.profile) - 4;
    const bool gcm = tag == 16;
    // The index is read from the packet, last under GCM and before the tag under AES-CM. The
    // 32-byte report becomes 52 or 46 bytes, which puts the word at offset 48 or 32. The mask
    // removes the encryption flag.
    const std::uint32_t index =
        base::GetU32BE(prot->data() + prot->size() - (gcm ? 4 : tag + 4)) & 0x7fffffffu;
    // ExpectedSrtcp sets the encryption flag itself, so a packet sent with the flag clear would
    // fail here even though the mask above dropped it.
    EXPECT_EQ(*prot,
              ExpectedSrtcp(c.profile, k.local_key.view(), k.local_salt.view(), rtcp, index));
  }
}

}  // namespace
}  // namespace rtc
