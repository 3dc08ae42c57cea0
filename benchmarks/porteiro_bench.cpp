// Caminho inteiro de um comando (abrir, portão, ler) contra a abertura crua
// do mesmo envelope em AES-256-GCM, medidos na mesma rodada.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "base/bytes.h"
#include "ruvo/sessao/porteiro.h"

namespace {

using namespace ruvo;
using Relogio_ = std::chrono::steady_clock;

// Abertura crua com um contexto chaveado uma vez, como faria qualquer
// implementação direta.
class AberturaCrua {
 public:
  explicit AberturaCrua(const std::vector<std::uint8_t>& k) : ctx(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  }
  ~AberturaCrua() { EVP_CIPHER_CTX_free(ctx); }
  bool abrir(const base::Bytes& env, std::uint8_t* saida) {
    const std::size_t h = base::GetU16BE(env.data() + 13);
    const std::size_t pre = 15 + h;
    const int n = static_cast<int>(env.size() - pre - 16);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, env.data() + 1);
    EVP_DecryptUpdate(ctx, nullptr, &len, env.data(), static_cast<int>(pre));
    EVP_DecryptUpdate(ctx, saida, &len, env.data() + pre, n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(env.data() + env.size() - 16));
    return EVP_DecryptFinal_ex(ctx, saida + len, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx;
};

void BM_CaminhoDoComando(benchmark::State& state) {
  const std::vector<std::uint8_t> k(32, 0x42);
  Instante t{};
  Relogio relogio = [&t] { return t += std::chrono::milliseconds(20); };
  auto maquina = Maquina::Nova(relogio, nullptr);
  for (int e : {Abriu, Aceitou, Entrou, FaixaApareceu}) maquina->Aplicar(e);
  PorteiroCifrado portao;
  portao.A = NovoAbridor(k, "ajuda-bench", {FamiliaComando, FamiliaPedido}).value();
  portao.P = std::make_shared<Porteiro>();
  portao.P->L = NovoLeitor("celular", relogio);
  portao.P->M = maquina;
  auto celular = NovoCifrador(k, {FamiliaComando}).value();
  AberturaCrua crua(k);

  constexpr int kLote = 256;
  const std::string_view mover = R"({"v":1,"t":"mover","x":0.4321,"y":0.8765})";
  std::vector<base::Bytes> lote(kLote);
  std::uint8_t saida[256];
  double sujeito = 0, referencia = 0;
  for (auto _ : state) {
    for (auto& env : lote) {
      CabecalhoCifra c;
      c.A = "ajuda-bench";
      env = celular->Cifrar(FamiliaComando, base::AsBytes(mover), c).value();
    }
    auto t0 = Relogio_::now();
    for (const auto& env : lote) {
      auto r = portao.Receber("celular", env);
      if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
      benchmark::DoNotOptimize(r);
    }
    auto t1 = Relogio_::now();
    for (const auto& env : lote) benchmark::DoNotOptimize(crua.abrir(env, saida));
    auto t2 = Relogio_::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    sujeito += s;
    referencia += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kLote);
  state.counters["razao"] = sujeito / referencia;
  state.counters["meta"] = 4.0;
}
BENCHMARK(BM_CaminhoDoComando)->UseManualTime()->MinTime(2.0);

}  // namespace
