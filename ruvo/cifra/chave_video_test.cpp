/*
 * Checks the key derivation against fixed vectors, then the accepted sizes, then the search for a
 * piece of K at its edges. The inputs are counting sequences, so a position inside K can be read
 * off the first byte.
 */
#include "ruvo/cifra/chave_video.h"

#include <string>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using base::Bytes;

// Counts up from inicio, modulo 256: sequencia(0xA0, 32) goes from 0xA0 to 0xBF.
Bytes sequencia(std::uint8_t inicio, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(inicio + i);
  return b;
}

Bytes hex(std::string_view s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

Bytes bytes(const base::SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

// Vetores calculados fora daqui com HMAC-SHA-256 (RFC 5869) escrito à parte:
// passo 1 com os rótulos próprios, passo 2 com sal "LKFrameEncryptionKey" e
// 128 zeros de info.
TEST(ChaveVideo, VetoresConhecidos) {
  Bytes kUmBit = sequencia(0, 32);
  // The last byte goes from 0x1F to 0x1E; the frame key must change with that single bit.
  kUmBit[31] ^= 1;
  const struct {
    Bytes k;
    const char* material;  // nullptr: não conferido
    const char* quadro;
  } casos[] = {
      {sequencia(0, 32), "3fda0aec47946fed63461f0f04d1b839", "4037f70fee272564a97032494c150ee1"},
      {sequencia(0xA0, 32), "4d0d2977382b7f582f2d5eecf71299a0", "ad896c08c3395a9f0ebcff5561c5b5db"},
      {kUmBit, nullptr, "fb876b82c72d048b06d26f7345fe88d8"},
  };
  for (const auto& c : casos) {
    if (c.material != nullptr) {
      auto m = MaterialVideo(c.k);
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(bytes(*m), hex(c.material));
      // The steps run one by one here and chained below, and both ways must reach the same key.
      auto q = ChaveQuadro(m->view());
      ASSERT_TRUE(q);
      EXPECT_EQ(bytes(*q), hex(c.quadro));
    }
    for (int vez = 0; vez < 2; ++vez) {  // a mesma K dá sempre a mesma chave
      auto q = ChaveQuadroDaK(c.k);
      ASSERT_TRUE(q) << q.error().Text();
      EXPECT_EQ(bytes(*q), hex(c.quadro));
    }
  }
}

TEST(ChaveVideo, TamanhosErrados) {
  const std::pair<Bytes, Erro> daK[] = {
      {Bytes(31), ErrChaveVideoK}, {Bytes(33), ErrChaveVideoK}, {Bytes(), ErrChaveVideoK}};
  for (const auto& [k, erro] : daK) {
    EXPECT_TRUE(MaterialVideo(k).error() == erro) << k.size();
    EXPECT_TRUE(ChaveQuadroDaK(k).error() == erro) << k.size();
  }
  // 32 is the size of K, so K passed by mistake in place of the material is refused.
  for (std::size_t n : {0, 15, 17, 32}) {
    EXPECT_TRUE(ChaveQuadro(Bytes(n)).error() == ErrChaveVideoMaterialTamanho) << n;
  }
}

TEST(ChaveVideo, PedacoDaK) {
  const Bytes k = sequencia(0x40, 32);
  Bytes quaseFim = sequencia(0x40 + 16, 16);
  // Only the last byte differs from the end of k, 0xDF against 0x5F, so a comparison that stopped
  // one byte short would accept it.
  quaseFim[15] ^= 0x80;
  const struct {
    Bytes x;
    bool esperado;
  } casos[] = {
      {sequencia(0x40, 16), true},       // início
      {sequencia(0x41, 16), true},       // bytes 1 a 16
      {sequencia(0x40 + 16, 16), true},  // última posição (16)
      {quaseFim, false},
      {sequencia(0x40 + 17, 16), false},  // passaria do fim
      {Bytes(16, 0), false},
      {k, true},
      {sequencia(0x40, 33), false},
  };
  for (const auto& c : casos) EXPECT_EQ(pedacoDaK(c.x, k), c.esperado);
}

}  // namespace
}  // namespace ruvo
