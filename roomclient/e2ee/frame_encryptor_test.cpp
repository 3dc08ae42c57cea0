/*
 * Checks the encryptor and decryptor against second implementations kept here: byte-by-byte
 * escaping, AES-128-GCM called straight in OpenSSL, and a clear-length search, so that a mistake
 * shared by both sides of the production code still shows. The usual path is to encrypt a frame,
 * open it with openRef at a known clear length and compare with the input. Escaping tests need
 * chosen ciphertext bytes, so they fix the IV, work the plaintext back from the keystream and go
 * through EncryptFrameWithIV. The random generators have fixed seeds and repeat from run to run,
 * while IVs drawn by EncryptFrame do not.
 */
#include "roomclient/e2ee/frame_encryptor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "rtc/h264.h"

namespace roomclient::e2ee {
namespace {

using base::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The cast wraps past FF: seq(0x40, 200) runs from 40 to FF and goes on with 00 to 07.
Bytes seq(std::uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Both keys are 16 bytes because the reference helpers are fixed to AES-128. They differ in every
// byte (10..1F and 90..9F), so opening with the wrong one fails.
const Bytes kKey0 = seq(0x10, 16);
const Bytes kKey1 = seq(0x90, 16);

// Reference escaping and unescaping, byte by byte as the format states.
Bytes escapeRef(const Bytes& in) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : in) {
    // The bound includes 03 itself, or a real 03 after two zeros would be taken for an escape and
    // lost on the way back. The count restarts at the inserted byte: 00 00 00 00 becomes 00 00 03
    // 00 00, the third zero being the first of a new pair.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes unescapeRef(const Bytes& in) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : in) {
    // Clearing the count keeps a real 03 that follows the dropped one: 00 00 03 03 gives 00 00 03.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// AES-128-GCM straight from OpenSSL: ciphertext followed by the tag.
Bytes gcmSeal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()), 1);
  // A null output pointer makes OpenSSL take the bytes as associated data, which has to go in
  // before any plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
  // The tag can be read only once Final has run. Final adds no bytes in GCM mode, so the tag goes
  // directly behind the ciphertext.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Takes ciphertext followed by tag, as gcmSeal returns it. A failed tag check gives nullopt, so
// unauthenticated plaintext does not reach a comparison.
std::optional<Bytes> gcmOpen(const Bytes& key, const Bytes& iv, const Bytes& aad,
                             const Bytes& sealed) {
  // Without this check the unsigned subtraction below would wrap for input shorter than a tag.
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t m = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(m);
  int n = 0;
  // The chain keeps the order GCM needs: key and IV, associated data, ciphertext, then the
  // expected tag, which Final compares. The tag must be set before Final.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(m)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(sealed.data() + m)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + m, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Opens an encrypted frame with the reference helpers, given its clear length.
std::optional<Bytes> openRef(const Bytes& key, const Bytes& frame, std::size_t n, bool escaped,
                             std::uint8_t want_index = 0) {
  const Bytes header(frame.begin(), frame.begin() + static_cast<long>(n));
  Bytes body(frame.begin() + static_cast<long>(n), frame.end());
  if (escaped) body = unescapeRef(body);
  // 30 is the 16-byte tag, the 12-byte IV, the length byte and the index byte. The size is tested
  // first so that the two reads from the end stay in range.
  if (body.size() < 30 || body[body.size() - 2] != 12 || body.back() != want_index) {
    return std::nullopt;
  }
  // The last 14 bytes are the IV and two single-byte fields. Cutting them off leaves ciphertext
  // and tag, which is what gcmOpen expects.
  const Bytes iv(body.end() - 14, body.end() - 2);
  body.resize(body.size() - 14);
  auto pt = gcmOpen(key, iv, header, body);
  if (!pt) return std::nullopt;
  return cat({header, *pt});
}

// The search starts at from because the clear header has genuine start codes. 00 00 03 is
// accepted, being what an escape looks like. Writing i + 2 < size avoids the wrap that size - 2
// would have on a short buffer.
bool hasStartCodeLike(const Bytes& b, std::size_t from) {
  for (std::size_t i = from; i + 2 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] <= 2) return true;
  }
  return false;
}

// Each call builds a new provider holding kKey0 at index 0, so an encryptor and a decryptor made
// from two calls have just the key bytes in common.
std::shared_ptr<ExternalKeyProvider> provider() {
  auto p = std::make_shared<ExternalKeyProvider>();
  EXPECT_TRUE(p->SetRawKey(std::make_shared<std::vector<std::uint8_t>>(kKey0), 0).ok());
  return p;
}

std::unique_ptr<FrameEncryptor> encryptor(std::shared_ptr<KeyProvider> p, Codec c = kCodecH264) {
  auto e = NewFrameEncryptor(std::move(p), c);
  EXPECT_TRUE(e) << e.error().Text();
  return std::move(e).value();
}

// SPS, PPS, and an IDR slice whose header bytes are 65 88.
const Bytes kSPS = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const Bytes kPPS = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
// Type 5, since 65 & 1F is 5. The start code, the NAL header and one more byte make 6 bytes,
// exactly the clear length of a frame that begins with this, so tests use kIDRHead.size() as n.
const Bytes kIDRHead = {0, 0, 0, 1, 0x65, 0x88};

TEST(FrameEncryptor, IDRAccessUnitKeepsHeadersClear) {
  // The plaintext holds a 00 00 01 of its own. It lies behind the first coded slice, where the
  // search for the clear length has already stopped, so it is encrypted like any other byte.
  const Bytes payload = {0x84, 0x00, 0x2F, 0xFF, 0x00, 0x00, 0x01, 0x7A, 0x10};
  const Bytes frame = cat({kSPS, kPPS, kIDRHead, payload});
  const std::size_t n = kSPS.size() + kPPS.size() + kIDRHead.size();  // ... 65 88 stay clear
  auto e = encryptor(provider());
  auto a = e->EncryptFrame(frame);
  auto b = e->EncryptFrame(frame);
  ASSERT_TRUE(a && b);
  for (const Bytes* out : {&*a, &*b}) {
    // A lower bound, because the number of escapes depends on the random IV.
    ASSERT_GE(out->size(), frame.size() + 30);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + static_cast<long>(n), out->begin()));
    EXPECT_EQ((*out)[out->size() - 2], 0x0C);
    EXPECT_EQ(out->back(), 0x00);
    EXPECT_FALSE(hasStartCodeLike(*out, n));
    EXPECT_EQ(openRef(kKey0, *out, n, true), frame);
    // With n one too small, 88 moves from the associated data into the ciphertext and the tag no
    // longer matches.
    EXPECT_FALSE(openRef(kKey0, *out, n - 1, true));  // the header is authenticated
  }
  EXPECT_NE(*a, *b);  // fresh IV each time
}

TEST(FrameEncryptor, ClearLengthAndPassThrough) {
  // n is the offset of the slice's NAL header plus 2. In the first row 41 is at offset 10, giving
  // 12. Where that sum reaches or passes the end nothing is left to encrypt, so the row says 0: in
  // the last one 65 is at offset 5 and 7 exceeds the 6 bytes.
  const struct {
    const char* name;
    Bytes frame;
    std::size_t n;  // 0: returned unchanged
  } cases[] = {
      {"aud + P slice", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x33, 0x44}, 12},
      {"3-byte start code", {0, 0, 1, 0x65, 0x88, 0x80, 0x81}, 5},
      {"IDR with nal_ref_idc 1", {0, 0, 1, 0x25, 0x88, 0x80}, 5},
      {"SEI then slice", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x21, 0xE0, 0x01}, 11},
      {"one encrypted byte", {0, 0, 0, 1, 0x65, 0x88, 0x99}, 6},
      {"slice header ends the frame", {0, 0, 0, 1, 0x65, 0x88}, 0},
      {"SPS and PPS only", cat({kSPS, kPPS}), 0},
      {"three bytes", {0, 0, 1}, 0},
      {"empty", {}, 0},
      {"no start code", {0x65, 0x88, 0x84, 0x00, 0x11, 0x22}, 0},
      {"start code at the end", {0x12, 0x34, 0, 0, 0, 1}, 0},
      {"slice type 5 after a 4-byte code near the end", {0xAA, 0, 0, 0, 1, 0x65}, 0},
  };
  auto e = encryptor(provider());
  for (const auto& c : cases) {
    auto out = e->EncryptFrame(c.frame);
    ASSERT_TRUE(out) << c.name;
    if (c.n == 0) {
      EXPECT_EQ(*out, c.frame) << c.name;
      continue;
    }
    EXPECT_EQ(out->size() >= c.frame.size() + 30, true) << c.name;
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + static_cast<long>(c.n), out->begin()))
        << c.name;
    EXPECT_EQ(openRef(kKey0, *out, c.n, true), c.frame) << c.name;
  }
}

// With a fixed IV the keystream is known, so the plaintext can be chosen to
// give any ciphertext wanted. Returns the plaintext giving want_ct.
Bytes plaintextFor(const Bytes& iv, const Bytes& want_ct) {
  // GCM encrypts by XOR with a keystream set by key and IV, so sealing zeros yields the keystream
  // itself. Associated data changes the tag but not the keystream, which is why it can be empty
  // here though the real frame has a header. The 16 tag bytes at the end are ignored.
  const Bytes keystream = gcmSeal(kKey0, iv, {}, Bytes(want_ct.size(), 0));
  Bytes pt(want_ct.size());
  for (std::size_t i = 0; i < pt.size(); ++i) {
    pt[i] = static_cast<std::uint8_t>(want_ct[i] ^ keystream[i]);
  }
  return pt;
}

// The encryptor's output for a chosen IV, and the one built by hand:
// clear header, then the reference escaping of ciphertext | tag | IV | 0C 00.
std::pair<Bytes, Bytes> encryptChosen(const Bytes& header, const Bytes& iv, const Bytes& pt) {
  // The header must be one whose clear length is its whole size, such as kIDRHead; otherwise the
  // encryptor would split header and pt elsewhere and the two results would differ.
  const Bytes sealed = gcmSeal(kKey0, iv, header, pt);
  // Tag, IV and the last two bytes are escaped together with the ciphertext as one stream, since a
  // run of zeros may cross from one part into the next.
  const Bytes want = cat({header, escapeRef(cat({sealed, iv, {0x0C, 0x00}}))});
  auto state = NewCipherState(kKey0, 0);
  EXPECT_TRUE(state);
  std::array<std::uint8_t, 12> iva;
  std::copy(iv.begin(), iv.end(), iva.begin());
  auto out = EncryptFrameWithIV(kCodecH264, cat({header, pt}), 0, state->get(), iva);
  EXPECT_TRUE(out);
  return {out ? *out : Bytes{}, want};
}

TEST(FrameEncryptor, EscapingWithAChosenIV) {
  // Start-code-like runs in the ciphertext: one across a 64-byte block and
  // one across the 16384-byte piece in which the encryptor works.
  const std::size_t m = 17000;
  const Bytes iv = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2};  // escaped in the trailer too
  Bytes want_ct(m);
  std::mt19937 rng(7);
  // Values are 1 to 255, so the zeros in the ciphertext are just the runs placed below and the
  // escapes they cause can be counted.
  for (auto& b : want_ct) b = static_cast<std::uint8_t>(1 + rng() % 255);
  auto put = [&](std::size_t at, Bytes run) {
    std::copy(run.begin(), run.end(), want_ct.begin() + static_cast<long>(at));
  };
  put(100, {0, 0, 1});
  // Four zeros gain one escape. The offsets checked later also need the random byte at 2004 to be
  // above 3, as it follows a new pair of zeros and would otherwise be escaped too.
  put(2000, {0, 0, 0, 0});
  put(3000, {0, 0, 3});
  // 04 is the lowest value that needs no escape, so this run does not shift the ones behind it.
  put(3500, {0, 0, 4});
  // The zeros at 4094 and 4095 end a 64-byte block and the 02 at 4096 (64 * 64) opens the next, so
  // the escape depends on the zero count carried between blocks.
  put(4094, {0, 0, 2});
  // Byte 16383 is the last of the first piece and the other two open the second, so the count has
  // to survive from one appendEscaped call to the next.
  put(16383, {0, 0, 1});
  const Bytes pt = plaintextFor(iv, want_ct);
  const auto [out, want] = encryptChosen(kIDRHead, iv, pt);
  EXPECT_EQ(out, want);

  const std::size_t n = kIDRHead.size();
  const auto at = [&](std::size_t i, std::size_t len) {
    return Bytes(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + len));
  };
  // Each run moves the later ones by the escapes it gained.
  EXPECT_EQ(at(n + 100, 4), (Bytes{0, 0, 3, 1}));
  EXPECT_EQ(at(n + 2000 + 1, 5), (Bytes{0, 0, 3, 0, 0}));
  EXPECT_EQ(at(n + 3000 + 2, 4), (Bytes{0, 0, 3, 3}));
  EXPECT_EQ(at(n + 3500 + 3, 3), (Bytes{0, 0, 4}));
  EXPECT_EQ(at(n + 4094 + 3, 4), (Bytes{0, 0, 3, 2}));
  EXPECT_EQ(at(n + 16383 + 4, 4), (Bytes{0, 0, 3, 1}));
  // IV 00 00 01, eight zeros, 02; then 0C 00 (the tag before it ends non-zero).
  ASSERT_NE(out[out.size() - 20], 0);
  // IV, length and index are 14 bytes and gain five escapes, hence 19: one before the 01, three
  // between the four pairs of zeros and one before the 02. A zero at the end of the tag would pair
  // with the IV's first zero and shift them, which the assertion above rules out.
  EXPECT_EQ(at(out.size() - 19, 19),
            (Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 2, 0x0C, 0x00}));
  EXPECT_FALSE(hasStartCodeLike(out, n));

  auto dec = NewFrameDecryptor(provider(), kCodecH264);
  ASSERT_TRUE(dec);
  auto back = (*dec)->DecryptFrame(out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, cat({kIDRHead, pt}));
}

TEST(FrameEncryptor, EscapingDenseCiphertexts) {
  // Ciphertexts made mostly of 00..04 bytes, of lengths around the block and
  // piece sizes, against the reference escaping.
  std::mt19937 rng(11);
  const Bytes iv = seq(0x51, 12);
  // Four of the nine entries are zero, so pairs turn up in nearly every block and the byte-by-byte
  // path does most of the work. 04 and FF are the values that must stay unescaped.
  const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 2, 3, 4, 0xFF};
  // The lengths sit one below, at and one above a block, two blocks and a piece; 40000 takes three
  // pieces (16384 + 16384 + 7232).
  for (std::size_t m : {1, 2, 63, 64, 65, 127, 128, 129, 16383, 16384, 16385, 40000}) {
    Bytes want_ct(m);
    for (auto& b : want_ct) b = alphabet[rng() % sizeof(alphabet)];
    const Bytes pt = plaintextFor(iv, want_ct);
    const auto [out, want] = encryptChosen(kIDRHead, iv, pt);
    EXPECT_EQ(out, want) << m;
    EXPECT_FALSE(hasStartCodeLike(out, kIDRHead.size())) << m;
    EXPECT_EQ(NewFrameDecryptor(provider(), kCodecH264).value()->DecryptFrame(out).value(),
              cat({kIDRHead, pt}))
        << m;
  }
}

TEST(FrameEncryptor, OtherCodecs) {
  // H.265: VPS (type 32) clear, then an IDR_W_RADL slice (type 19, header
  // 26 01) whose header and one more byte stay clear.
  const Bytes h265 = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11, 0x22, 0x33};
  // Audio: the Opus TOC byte stays clear, no escaping.
  const Bytes opus = {0xFC, 0x00, 0x00, 0x00, 0x01, 0x02};
  // For H.265 the slice header starts at offset 11 and its two bytes plus one more stay clear,
  // giving 14.
  const struct {
    Codec codec;
    Bytes frame;
    std::size_t n;
    bool escaped;
  } cases[] = {{kCodecH265, h265, 14, true}, {kCodecAudio, opus, 1, false}};
  for (const auto& c : cases) {
    auto e = encryptor(provider(), c.codec);
    auto out = e->EncryptFrame(c.frame);
    ASSERT_TRUE(out);
    EXPECT_TRUE(
        std::equal(c.frame.begin(), c.frame.begin() + static_cast<long>(c.n), out->begin()));
    EXPECT_EQ(openRef(kKey0, *out, c.n, c.escaped), c.frame) << c.codec;
    if (!c.escaped) {
      // Without escaping the growth is exactly the 30-byte trailer, even though this frame
      // contains 00 00 00 01.
      EXPECT_EQ(out->size(), c.frame.size() + 30);
    }
    auto d = NewFrameDecryptor(provider(), c.codec);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->DecryptFrame(*out).value(), c.frame);
  }
  auto a = encryptor(provider(), kCodecAudio);
  // The clear length of 1 equals the frame size, so the frame comes back as it went in.
  EXPECT_EQ(a->EncryptFrame(Bytes{0xFC}).value(), Bytes{0xFC});
  auto h = encryptor(provider(), kCodecH265);
  const Bytes vps_only = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
  EXPECT_EQ(h->EncryptFrame(vps_only).value(), vps_only);
}

// The clear length by the letter of the format: list every start, then take
// the first coded slice.
std::optional<std::size_t> clearLengthRef(const Bytes& f) {
  if (f.size() <= 3) return std::nullopt;
  std::vector<std::size_t> starts;
  // A start is recorded only when at least one byte follows the start code, so each index in
  // starts can be read below.
  for (std::size_t i = 0; i + 3 < f.size();) {
    if (i + 4 < f.size() && f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 1) {
      starts.push_back(i + 4);
      i += 4;
    } else if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t p : starts) {
    const int t = f[p] & 0x1F;
    // The result may reach or pass the end of the frame, as with AA 00 00 00 01 65, which gives 7
    // for 6 bytes. Callers compare it with the size and expect an unchanged frame then.
    if (p < f.size() && (t == 1 || t == 5)) return p + 2;
  }
  return std::nullopt;
}

TEST(FrameEncryptor, ClearLengthMatchesTheRuleOnRandomFrames) {
  auto e = encryptor(provider());
  std::mt19937 rng(3);
  // Zeros and ones are repeated so that start codes form often in at most 23 bytes. 65, 41 and 25
  // read as coded slices, 67, 09 and FF do not, and 01 after a start code counts as type 1.
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 1, 0x65, 0x41, 0x67, 0x09, 0x25, 0xFF};
  for (int i = 0; i < 5000; ++i) {
    Bytes f(rng() % 24);
    for (auto& b : f) b = alphabet[rng() % sizeof(alphabet)];
    const auto n = clearLengthRef(f);
    auto out = e->EncryptFrame(f);
    ASSERT_TRUE(out);
    if (!n || *n >= f.size()) {
      EXPECT_EQ(*out, f);
    } else {
      EXPECT_EQ(openRef(kKey0, *out, *n, true), f);
    }
  }
}

// A provider whose index and keys the test sets directly.
class FakeProvider : public KeyProvider {
 public:
  // Atomic because the parallel test changes it while other threads encrypt. The map has no such
  // protection and must be filled before threads start.
  std::atomic<std::uint32_t> index{0};
  std::map<std::uint32_t, Bytes> keys;
  std::uint32_t CurrentKeyIndex() const override { return index.load(); }
  base::Result<base::SecretBytes> GetKey(std::uint32_t i) const override {
    auto it = keys.find(i);
    // Returned bare, without the index in its text, so wrapped messages from this provider end in
    // "no key at index" with no number.
    if (it == keys.end()) return ErrNoKeyAtIndex;
    return base::SecretBytes(it->second);
  }
};

TEST(FrameEncryptor, ConstructionErrors) {
  auto bad_codec = NewFrameEncryptor(provider(), 3);
  EXPECT_TRUE(bad_codec.error().Is(ErrUnsupportedCodec));
  EXPECT_EQ(bad_codec.error().Text(), "e2ee: unsupported codec 3");
  // Codec is a plain int, so values outside the three constants, negative ones included, compile
  // and have to be refused at run time.
  EXPECT_EQ(NewFrameEncryptor(provider(), -1).error().Text(), "e2ee: unsupported codec -1");
  EXPECT_TRUE(NewFrameEncryptor(nullptr, kCodecH264).error() == ErrNilKeyProvider);

  auto empty = NewFrameEncryptor(std::make_shared<ExternalKeyProvider>(), kCodecH264);
  EXPECT_TRUE(empty.error().Is(ErrNoKeyAtIndex));
  EXPECT_EQ(empty.error().Text(), "get initial key: no key at index 0");

  auto fake = std::make_shared<FakeProvider>();
  // This provider hands out a key of whatever length it holds, so the 15 bytes get as far as the
  // cipher, where the size is checked.
  fake->keys[0] = Bytes(15, 1);
  auto short_key = NewFrameEncryptor(fake, kCodecH264);
  EXPECT_TRUE(short_key.error().Is(ErrInvalidKeySize));
  EXPECT_EQ(short_key.error().Text(), "create cipher: invalid AES key size 15");
  fake->keys[0] = Bytes(32, 1);  // AES accepts it (AES-256)
  EXPECT_TRUE(NewFrameEncryptor(fake, kCodecH264));

  const Bytes frame = cat({kIDRHead, {1, 2, 3}});
  auto nil = EncryptH264Frame(frame, 0, nullptr);
  EXPECT_TRUE(nil.error() == ErrNilBlockCipher);
}

TEST(FrameEncryptor, RotatesWhenTheIndexChanges) {
  auto fake = std::make_shared<FakeProvider>();
  fake->keys[0] = kKey0;
  fake->keys[1] = kKey1;
  auto e = encryptor(fake);
  const Bytes frame = cat({kIDRHead, seq(1, 50)});
  const std::size_t n = kIDRHead.size();
  EXPECT_EQ(openRef(kKey0, e->EncryptFrame(frame).value(), n, true, 0), frame);
  fake->index = 1;
  EXPECT_EQ(openRef(kKey1, e->EncryptFrame(frame).value(), n, true, 1), frame);
  // The lookup fails before the stored cipher state is replaced, so the encryptor still holds the
  // one for index 1 and can be used again.
  fake->index = 9;
  auto missing = e->EncryptFrame(frame);
  EXPECT_TRUE(missing.error().Is(ErrNoKeyAtIndex));
  EXPECT_EQ(missing.error().Text(), "get key for index 9: no key at index");
  // The trailer has one byte for the key index, in which 256 would read as 0 and point the
  // receiver to the wrong key.
  fake->index = 256;
  EXPECT_TRUE(e->EncryptFrame(frame).error() == ErrKeyIndexTooLarge);
  // The stored state is still that of index 1, so this call has to build the cipher for key 0
  // anew.
  fake->index = 0;
  EXPECT_EQ(openRef(kKey0, e->EncryptFrame(frame).value(), n, true, 0), frame);
}

TEST(FrameEncryptor, ParallelEncryptionWithRotation) {
  auto fake = std::make_shared<FakeProvider>();
  fake->keys[0] = kKey0;
  fake->keys[1] = kKey1;
  auto e = encryptor(fake);
  const Bytes frame = cat({kSPS, kPPS, kIDRHead, seq(0, 255), seq(0, 255)});
  const std::size_t n = kSPS.size() + kPPS.size() + kIDRHead.size();
  std::vector<std::vector<Bytes>> outs(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // One thread alone switches the index, every ten rounds between 0 and 1, while the others
        // encrypt.
        if (t == 0 && i % 10 == 0) fake->index = static_cast<std::uint32_t>((i / 10) % 2);
        auto r = e->EncryptFrame(frame);
        // Each thread appends to its own list, so no lock is needed. A failed encryption adds
        // nothing and shows up in the count of 100 below.
        if (r) outs[t].push_back(std::move(r).value());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<Bytes> ivs;
  for (const auto& list : outs) {
    ASSERT_EQ(list.size(), 100u);
    for (const Bytes& out : list) {
      const std::uint8_t index = out.back();
      ASSERT_LE(index, 1);
      // Opening with the key named in the frame proves that index and cipher state were picked
      // together; a frame sealed under one key and labelled with the other would not open.
      EXPECT_EQ(openRef(index == 0 ? kKey0 : kKey1, out, n, true, index), frame);
      ivs.insert(Bytes(out.end() - 14, out.end() - 2));
    }
  }
  // Four threads with 100 frames each; a repeat within a thread or across two would leave the set
  // smaller.
  EXPECT_EQ(ivs.size(), 400u);
}

TEST(FrameDecryptor, RejectsTamperingAndGarbage) {
  auto e = encryptor(provider());
  const Bytes frame = cat({kSPS, kPPS, kIDRHead, seq(0x40, 200)});
  const Bytes good = e->EncryptFrame(frame).value();
  auto d = NewFrameDecryptor(provider(), kCodecH264).value();
  EXPECT_EQ(d->DecryptFrame(good).value(), frame);

  EXPECT_TRUE(NewFrameDecryptor(provider(), 7).error().Is(ErrUnsupportedCodec));
  const std::size_t n = kSPS.size() + kPPS.size() + kIDRHead.size();
  Bytes flipped = good;
  flipped[n + 5] ^= 0x01;
  Bytes header_changed = good;
  header_changed[6] ^= 0x01;  // inside the SPS: still a frame, different AAD
  Bytes wrong_index = good;
  // No key is stored at index 3, so the lookup fails before any decryption is tried.
  wrong_index.back() = 3;
  Bytes bad_iv_len = good;
  bad_iv_len[bad_iv_len.size() - 2] = 16;
  // Three bytes follow the clear header. They pass the two-byte minimum and the IV length check
  // (0C is 12), then fail because a trailer takes 30. The single 05 in the table stops at the
  // first of these checks.
  const Bytes short_body = cat({kIDRHead, {0x10, 0x0C, 0x00}});
  const struct {
    Bytes frame;
    base::Error want;
  } cases[] = {
      {flipped, ErrDecryptionFailed}, {header_changed, ErrDecryptionFailed},
      {wrong_index, ErrNoKeyAtIndex}, {bad_iv_len, ErrUnsupportedIVLength},
      {short_body, ErrFrameTooShort}, {cat({kIDRHead, {0x05}}), ErrFrameTooShort},
  };
  for (const auto& c : cases) {
    auto r = d->DecryptFrame(c.frame);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
  }
  EXPECT_EQ(d->DecryptFrame(bad_iv_len).error().Text(), "unsupported iv length 16");
  EXPECT_EQ(d->DecryptFrame(wrong_index).error().Text(), "get key for index 3: no key at index 3");

  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    Bytes f;
    if (i % 2 == 0) {
      f.resize(rng() % 300);
      for (auto& b : f) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
      // A quarter of the rounds put a slice header in front of longer random data, so the
      // decryptor gets past the clear-length search and reaches its trailer checks.
      if (f.size() > 8 && i % 4 == 0) std::copy(kIDRHead.begin(), kIDRHead.end(), f.begin());
    } else {
      f = good;
      // XOR with 1 to 255 changes the chosen byte, but a later pick of the same position can undo
      // it, which is why the check below leaves out frames equal to good.
      for (int j = 0; j < 3; ++j) f[rng() % f.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (rng() % 3 == 0) f.resize(rng() % (f.size() + 1));
    }
    auto r = d->DecryptFrame(f);
    if (r && f != good) {
      // Only frames with nothing encrypted pass, and they pass unchanged.
      EXPECT_EQ(*r, f) << i;
    }
  }
}

// The video path: an encrypted frame goes through the RTP payloader and a
// receiver's depacketizer, which puts 00 00 00 01 before each unit, and
// comes out byte for byte, so it decrypts. With key index 0 its last byte is
// zero: a payloader that dropped the zeros ending a unit would lose it.
TEST(FrameEncryptor, EncryptedFrameCrossesThePayloaderWhole) {
  // The four-byte form matters: the depacketizer writes that one, and the clear header is
  // associated data, so a three-byte start code would come back changed and the tag would fail.
  const Bytes sc = {0, 0, 0, 1};
  std::mt19937 rng(5);
  Bytes slice = {0x65, 0x88, 0x84};
  // About a third of the bytes are set to zero, so the slice has many zero runs before encryption.
  for (int i = 0; i < 3000; ++i) slice.push_back(static_cast<std::uint8_t>(rng() % 3 ? rng() : 0));
  slice.push_back(0x80);
  const Bytes frame = cat(
      {sc, {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40}, sc, {0x68, 0xCE, 0x3C, 0x80}, sc, slice});
  auto state = NewCipherState(kKey0, 0);
  ASSERT_TRUE(state);
  // With key, IV and frame fixed the sealed bytes are the same on each run. The zero IV puts a
  // long zero run in the trailer, so escapes near the end of the unit cross the payloader too.
  auto sealed = EncryptFrameWithIV(kCodecH264, frame, 0, state->get(), {});
  ASSERT_TRUE(sealed) << sealed.error().Text();
  ASSERT_EQ(sealed->back(), 0);

  rtc::H264Payloader payloader;
  rtc::H264Depacketizer depacketizer;
  const std::vector<Bytes> payloads = payloader.Payload(1200, *sealed);
  std::vector<rtc::H264AccessUnit> units;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Sequence numbers without gaps, one shared timestamp and the marker on the last packet
    // describe a single access unit, hence the one unit expected below.
    auto got = depacketizer.Push(static_cast<std::uint16_t>(i), 9000, i + 1 == payloads.size(),
                                 payloads[i]);
    ASSERT_FALSE(got.dropped) << got.dropped.Text();
    for (auto& u : got.access_units) units.push_back(std::move(u));
  }
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].annexb, *sealed);
  auto opened = NewFrameDecryptor(provider(), kCodecH264).value()->DecryptFrame(units[0].annexb);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, frame);
}

}  // namespace
}  // namespace roomclient::e2ee
