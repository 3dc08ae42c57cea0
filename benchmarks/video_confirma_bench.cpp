// Um ciclo do confirmador de vídeo (sorteio do número, anúncio selado e
// entregue a um envio vazio, confirmação lida e aceita) contra só selar o
// mesmo corpo com o mesmo cabeçalho, medidos na mesma rodada. "razao" =
// ciclo / selo; o ciclo não deve custar muito mais que o selo que ele faz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/bytes.h"
#include "ruvo/cifra.h"
#include "ruvo/video_confirma.h"

namespace {

using namespace ruvo;
using RelogioBench = std::chrono::steady_clock;

void BM_ConfirmadorVideoCiclo(benchmark::State& state) {
  base::Bytes k(32, 0x5A);
  auto cif = NovoCifrador(k, {FamiliaFoto, FamiliaControle}).value();
  auto conf = NovoConfirmadorVideo();
  conf->Cif = cif;
  conf->Ajuda = "ajuda-bench-01";
  conf->Destino = "celular-bench";
  conf->Enviar = [](const Contexto&, std::string_view, base::ByteView b) {
    benchmark::DoNotOptimize(b.data());
    return Erro{};
  };
  conf->Geracao = [] { return std::uint64_t{3}; };
  conf->Servidor = [] { return std::uint64_t{2}; };

  Aberto pedido;
  pedido.Familia = FamiliaPedido;
  pedido.Cabecalho = {.F = FamiliaPedido, .A = "ajuda-bench-01", .R = 2, .G = 3};
  const std::string visto = R"({"t":"video_visto"})";
  pedido.Claro.assign(visto.begin(), visto.end());

  const std::string corpo = R"({"g":3,"n":1234567890123456,"t":"video"})";
  const CabecalhoCifra cab{.A = "ajuda-bench-01", .R = 2, .P = 1234567890123456, .G = 3};

  double sujeito = 0, referencia = 0;
  for (auto _ : state) {
    const auto t0 = RelogioBench::now();
    const Anunciado a = conf->Anunciar();
    pedido.Cabecalho.P = a.N;
    const Erro e = conf->ReceberPedido(pedido);
    const auto t1 = RelogioBench::now();
    auto selado = cif->Cifrar(FamiliaControle, base::AsBytes(corpo), cab);
    benchmark::DoNotOptimize(selado.value().data());
    const auto t2 = RelogioBench::now();
    if (a.erro || e) state.SkipWithError("ciclo falhou");
    sujeito += std::chrono::duration<double>(t1 - t0).count();
    referencia += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["razao"] = sujeito / referencia;
  state.counters["ciclo_us"] = sujeito / n * 1e6;
  state.counters["selo_us"] = referencia / n * 1e6;
}
BENCHMARK(BM_ConfirmadorVideoCiclo)->MinTime(1.0);

}  // namespace
