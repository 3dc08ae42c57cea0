// Selar e abrir um pedaço de foto de 14000 bytes (família 1, no sentido do
// celular) contra AES-256-GCM cru do OpenSSL sobre os mesmos bytes, medidos na
// mesma rodada. "razao" = envelope / cru; meta: ≤ 1,2.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "ruvo/cifra/cifra.h"

namespace {

using namespace ruvo;
using RelogioBench = std::chrono::steady_clock;

// Referência: contextos chaveados uma vez, saída pré-alocada, mesmos dados
// associados que o envelope autentica.
class GCMCru {
 public:
  // The key is set once here without an IV, so the key set-up stays out of the measured time.
  explicit GCMCru(const base::Bytes& k) : sela(EVP_CIPHER_CTX_new()), abre(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(sela, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
    EVP_DecryptInit_ex(abre, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  }
  ~GCMCru() {
    EVP_CIPHER_CTX_free(sela);
    EVP_CIPHER_CTX_free(abre);
  }
  // cifrado and volta must each hold claro.size() bytes and etiqueta 16. The result is true when
  // the tag matches on opening.
  bool selarEAbrir(const std::uint8_t* iv, const base::Bytes& ad, const base::Bytes& claro,
                   std::uint8_t* cifrado, std::uint8_t* etiqueta, std::uint8_t* volta) {
    const int n = static_cast<int>(claro.size());
    int len = 0;
    // A null cipher and key keep those from the constructor; only the IV changes.
    EVP_EncryptInit_ex(sela, nullptr, nullptr, nullptr, iv);
    // A null output marks these bytes as associated data, which must go in before the text.
    EVP_EncryptUpdate(sela, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(sela, cifrado, &len, claro.data(), n);
    // GCM adds no padding, so this writes nothing at cifrado + n, but the tag can be read only
    // after it.
    EVP_EncryptFinal_ex(sela, cifrado + n, &len);
    EVP_CIPHER_CTX_ctrl(sela, EVP_CTRL_GCM_GET_TAG, 16, etiqueta);
    EVP_DecryptInit_ex(abre, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(abre, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(abre, volta, &len, cifrado, n);
    // The tag has to be in place before the final call, which compares it.
    EVP_CIPHER_CTX_ctrl(abre, EVP_CTRL_GCM_SET_TAG, 16, etiqueta);
    return EVP_DecryptFinal_ex(abre, volta + n, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* sela;
  EVP_CIPHER_CTX* abre;
};

void BM_PedacoDeFoto(benchmark::State& state) {
  base::Bytes k(32);
  // The fixed seed gives the same key and piece on each run.
  std::mt19937 rng(1);
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  base::Bytes pedaco(14000);
  for (auto& b : pedaco) b = static_cast<std::uint8_t>(rng());

  auto cifrador = NovoCifrador(k, {FamiliaFoto}).value();
  auto abridor = NovoAbridor(k, "ajuda-bench-01", {FamiliaFoto}).value();
  const CabecalhoCifra cab{.A = "ajuda-bench-01", .R = 3, .P = 1234, .G = 2, .I = 0, .T = 9};

  GCMCru cru(k);
  // These values repeat those of cab by hand, with F added; change both together so the two sides
  // authenticate matching text.
  const std::string texto =
      CabecalhoCifra{.F = 1, .A = cab.A, .R = 3, .P = 1234, .G = 2, .I = 0, .T = 9}.texto().value();
  // The text goes in after 15 leading bytes. GCM's cost depends on the length of this data, not on
  // its contents.
  base::Bytes ad(15 + texto.size());
  std::memcpy(ad.data() + 15, texto.data(), texto.size());
  base::Bytes cifrado(pedaco.size()), volta(pedaco.size());
  std::uint8_t etiqueta[16];
  std::uint8_t iv[12] = {1};

  // Both sides run in each iteration and are summed apart, so a change in machine speed during the
  // run touches both.
  double sujeito = 0, referencia = 0;
  for (auto _ : state) {
    const auto t0 = RelogioBench::now();
    auto env = cifrador->Cifrar(FamiliaFoto, pedaco, cab);
    // env and aberto live until the iteration ends, so freeing them falls outside both time spans.
    auto aberto = abridor->Abrir(env.value());
    benchmark::DoNotOptimize(aberto.value().Claro.data());
    const auto t1 = RelogioBench::now();
    iv[11]++;
    benchmark::DoNotOptimize(
        cru.selarEAbrir(iv, ad, pedaco, cifrado.data(), etiqueta, volta.data()));
    const auto t2 = RelogioBench::now();
    sujeito += std::chrono::duration<double>(t1 - t0).count();
    referencia += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  // A ratio of total times, so the iteration count cancels out: 60 µs against 50 µs gives 1.2.
  state.counters["razao"] = sujeito / referencia;
  // Seconds per iteration turned into microseconds: 0.03 s over 1000 iterations is 30.
  state.counters["envelope_us"] = sujeito / n * 1e6;
  state.counters["cru_us"] = referencia / n * 1e6;
  // The rate is taken over the whole loop, raw pass included, so compare the two sides by the
  // counters. The 14000 must follow the size of pedaco.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 14000);
}
BENCHMARK(BM_PedacoDeFoto)->MinTime(1.0);

}  // namespace
