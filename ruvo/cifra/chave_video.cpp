/*
 * Turns the 32-byte K into the 16-byte frame key by running one HKDF helper twice, with a
 * different salt and info each time; the output of the first step is the input key of the second.
 * Both results are compared with K before they are handed back, and a failure in OpenSSL clears
 * its error queue and becomes one fixed error.
 */
#include "ruvo/cifra/chave_video.h"

#include <array>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ruvo {
namespace {

constexpr std::size_t kTamanhoK = 32;
constexpr std::size_t kTamanhoChave = 16;

constexpr std::string_view kSalPasso1 = "rotulo-k9 quadro pwx etapa-beta 7";
constexpr std::string_view kInfoPasso1 = "chave da cifra de quadro (AES-128, FrameCryptor)";
// Sal padrão de derivação do cifrador de quadros do LiveKit; info = 128 zeros.
constexpr std::string_view kSalLiveKit = "LKFrameEncryptionKey";
// The length matters: 128 zero bytes and an empty info give different keys.
constexpr std::array<unsigned char, 128> kInfoLiveKit{};

Resultado<base::SecretBytes> hkdf(base::ByteView chave, std::string_view sal, base::ByteView info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) {
    ERR_clear_error();
    return ErrChaveVideoHKDF;
  }
  // A local array because the parameter constructor wants a non-const char*; length 0 there means
  // "use strlen".
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(chave.data()),
                                        chave.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(sal.data()),
                                        sal.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, kTamanhoChave> saida{};
  const bool ok = EVP_KDF_derive(ctx, saida.data(), saida.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // libera zerando o estado interno
  if (!ok) {
    ERR_clear_error();
    base::Wipe(saida);
    return ErrChaveVideoHKDF;
  }
  base::SecretBytes r(saida);
  base::Wipe(saida);
  return r;
}

}  // namespace

// An empty x counts as found, since dif stays 0 at the first position.
bool pedacoDaK(base::ByteView x, base::ByteView k) {
  if (x.size() > k.size()) return false;
  // Percorre todas as posições, sem sair na primeira igual: o tempo não diz onde casou.
  std::uint8_t achou = 0;
  // With 16 bytes of x and 32 of k, i runs from 0 to 16, which makes 17 positions.
  for (std::size_t i = 0; i + x.size() <= k.size(); ++i) {
    std::uint8_t dif = 0;
    for (std::size_t j = 0; j < x.size(); ++j) dif |= static_cast<std::uint8_t>(x[j] ^ k[i + j]);
    achou |= static_cast<std::uint8_t>(dif == 0);
  }
  return achou != 0;
}

Resultado<base::SecretBytes> MaterialVideo(base::ByteView k) {
  if (k.size() != kTamanhoK) return ErrChaveVideoK;
  auto material = hkdf(k, kSalPasso1, base::AsBytes(kInfoPasso1));
  if (!material) return material;
  // A match would mean that whoever receives the material holds 16 of the 32 bytes of K.
  if (pedacoDaK(material->view(), k)) return ErrChaveVideoMaterialPedaco;
  return material;
}

Resultado<base::SecretBytes> ChaveQuadro(base::ByteView material) {
  if (material.size() != kTamanhoChave) return ErrChaveVideoMaterialTamanho;
  return hkdf(material, kSalLiveKit, kInfoLiveKit);
}

Resultado<base::SecretBytes> ChaveQuadroDaK(base::ByteView k) {
  auto material = MaterialVideo(k);
  if (!material) return material;
  auto chave = ChaveQuadro(material->view());
  if (!chave) return chave;
  // The second step yields new bytes, and ChaveQuadro never sees K, so the comparison has to be
  // made again here.
  if (pedacoDaK(chave->view(), k)) return ErrChaveVideoQuadroPedaco;
  return chave;
}

}  // namespace ruvo
