// Vídeo da tela a 1920 × 1080.
//
// BM_ParaNV12: a nossa conversão contra ARGBToNV12 do libyuv sobre os mesmos
// pixels, medidas na mesma rodada (o libyuv lê B, G, R, A e escolhe o melhor
// caminho dele nesta CPU; a saída não precisa bater, só o tempo se compara).
// Uma instância por caminho ("caminho" = 0: o automático, o que o programa usa;
// 1: Portavel, 2: AVX2, 3: AVX512; o que a CPU não tem sai como erro).
// - automático: "razao" = ParaNV12 / libyuv; "razao_nucleo" é a mesma conta
//   sem a alocação do buffer de saída.
// - um caminho: "razao" = esse caminho / libyuv, num buffer já alocado.
// Meta: "razao" ≤ 1,3 no caminho AVX2 (a maioria dos PCs que pedem ajuda tem
// AVX2 e não AVX-512).
//
// BM_CompressorOpenH264: um quadro de uma tela de trabalho que muda pouco a
// cada quadro (ponteiro andando, um relógio mudando), NV12 incluído, numa
// thread. "fracao" = tempo de CPU da thread por quadro / 33,3 ms; meta: ≤ 0,5.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ruvo/video/compressor.h"
#include "ruvo/video/compressor_openh264.h"
#include "ruvo/video/yuv.h"

namespace {

using namespace ruvo;
using RelogioBench = std::chrono::steady_clock;

constexpr int L = 1920;
constexpr int A = 1080;

double segundos(RelogioBench::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuDaThread() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void pintar(ImagemRGBA& im, int x0, int y0, int l, int a, std::uint8_t r, std::uint8_t g,
            std::uint8_t b) {
  for (int y = std::max(0, y0); y < std::min(im.A, y0 + a); ++y) {
    for (int x = std::max(0, x0); x < std::min(im.L, x0 + l); ++x) {
      std::uint8_t* p = im.Linha(y) + 4 * x;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

// Uma área de trabalho: fundo em degradê, barra de tarefas, duas janelas com
// barras de título e linhas de "texto", ícones.
std::shared_ptr<ImagemRGBA> areaDeTrabalho() {
  auto im = NovaImagemRGBA(L, A);
  for (int y = 0; y < A; ++y) {
    for (int x = 0; x < L; ++x) {
      std::uint8_t* p = im->Linha(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(20 + y / 12);
      p[1] = static_cast<std::uint8_t>(60 + x / 30);
      p[2] = static_cast<std::uint8_t>(140 + (x + y) / 40);
      p[3] = 255;
    }
  }
  pintar(*im, 0, A - 48, L, 48, 32, 32, 36);
  for (int i = 0; i < 8; ++i) pintar(*im, 24, 24 + 100 * i, 64, 64, 200, 180, 60);
  std::mt19937 rng(3);
  const struct { int x, y, l, a; } janelas[] = {{180, 80, 1100, 760}, {900, 300, 900, 620}};
  for (const auto& j : janelas) {
    pintar(*im, j.x, j.y, j.l, 32, 0, 90, 180);
    pintar(*im, j.x, j.y + 32, j.l, j.a - 32, 250, 250, 250);
    for (int ly = j.y + 48; ly + 14 < j.y + j.a; ly += 22) {
      int x = j.x + 16;
      while (x < j.x + j.l - 60) {
        const int palavra = 20 + static_cast<int>(rng() % 70);
        for (int k = 0; k < palavra; k += 8) {
          pintar(*im, x + k, ly + static_cast<int>(rng() % 3), 5, 11, 30, 30, 30);
        }
        x += palavra + 10;
      }
    }
  }
  return im;
}

void BM_ParaNV12(benchmark::State& state) {
  const bool automatico = state.range(0) == 0;
  const CaminhoYUV caminho =
      automatico ? caminhoYUVAutomatico() : TodosCaminhosYUV[state.range(0) - 1];
  const std::string nome(nomeCaminhoYUV(caminho));
  if (!caminhoYUVDisponivel(caminho)) {
    state.SkipWithError(("esta CPU não tem o caminho " + nome).c_str());
    return;
  }
  state.SetLabel(automatico ? "automatico: " + nome : nome);
  auto im = areaDeTrabalho();
  std::mt19937 rng(1);
  // Pixels variados, para que nenhum atalho de dados iguais ajude.
  for (std::size_t i = 0; i < im->Pix.size(); i += 4) {
    im->Pix[i] = static_cast<std::uint8_t>(im->Pix[i] ^ (rng() & 7));
  }
  const Imagem imagem = im;
  const std::size_t n = static_cast<std::size_t>(L) * A;
  base::Bytes ref(n + n / 2), nucleo(n + n / 2);
  auto converter = [&] {
    if (automatico) {
      paraYUV(*im, nucleo.data(), nucleo.data() + n, nucleo.data() + n + 1, true);
      return;
    }
    const Erro e =
        paraYUVPor(caminho, *im, nucleo.data(), nucleo.data() + n, nucleo.data() + n + 1, true);
    if (e) state.SkipWithError(e.Text().c_str());
  };

  double sujeito = 0, semAlocar = 0, referencia = 0;
  for (auto _ : state) {
    const auto t0 = RelogioBench::now();
    if (automatico) {
      auto r = ParaNV12(imagem);
      benchmark::DoNotOptimize(r.value().data());
    }
    const auto t1 = RelogioBench::now();
    libyuv::ARGBToNV12(im->Pix.data(), im->Passo, ref.data(), L, ref.data() + n, L, L, A);
    benchmark::DoNotOptimize(ref.data());
    const auto t2 = RelogioBench::now();
    converter();
    benchmark::DoNotOptimize(nucleo.data());
    const auto t3 = RelogioBench::now();
    sujeito += segundos(t1 - t0);
    referencia += segundos(t2 - t1);
    semAlocar += segundos(t3 - t2);
  }
  const double q = static_cast<double>(state.iterations());
  state.counters["ms_libyuv"] = 1e3 * referencia / q;
  if (automatico) {
    state.counters["ms_ParaNV12"] = 1e3 * sujeito / q;
    state.counters["razao"] = sujeito / referencia;
    state.counters["razao_nucleo"] = semAlocar / referencia;
  } else {
    state.counters["ms_caminho"] = 1e3 * semAlocar / q;
    state.counters["razao"] = semAlocar / referencia;
  }
}
BENCHMARK(BM_ParaNV12)
    ->ArgName("caminho")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_CompressorOpenH264(benchmark::State& state) {
  auto im = areaDeTrabalho();
  const auto fundo = *im;
  auto c = NovoCompressorOpenH264(L, A, nullptr);
  int k = 0;
  // Um quadro: o ponteiro anda 6 pixels e o "relógio" da barra muda a cada 30.
  auto mudar = [&] {
    const int px = 300 + (6 * k) % 1200, py = 200 + (3 * k) % 600;
    for (int y = py - 6; y < py + 28; ++y) {
      if (y < 0 || y >= A) continue;
      std::copy_n(fundo.Linha(y) + 4 * (px - 12), 4 * 40, im->Linha(y) + 4 * (px - 12));
    }
    pintar(*im, px, py, 12, 20, 0, 0, 0);
    pintar(*im, px + 1, py + 1, 10, 18, 255, 255, 255);
    const int relogio = k / 30;
    pintar(*im, L - 120, A - 36, 100, 24, 32, 32, 36);
    for (int d = 0; d < 5; ++d) {
      pintar(*im, L - 116 + 20 * d, A - 32, 14, 16, 220, 220, 220);
      pintar(*im, L - 112 + 20 * d, A - 28, 6, 8 + (relogio + d) % 5, 32, 32, 36);
    }
    ++k;
  };
  // Aquece: o primeiro IDR e os ajustes iniciais do controle de taxa.
  for (int i = 0; i < 5; ++i) {
    mudar();
    auto r = c->Comprimir(std::make_shared<ImagemRGBA>(*im), std::chrono::milliseconds(33 * k));
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  double cpu = 0, parede = 0, bytes = 0;
  for (auto _ : state) {
    mudar();
    // Cada captura é uma imagem nova: a mesma de novo seria a tela parada,
    // que o compressor quase nunca comprime.
    const Imagem quadro = std::make_shared<ImagemRGBA>(*im);
    const double c0 = cpuDaThread();
    const auto t0 = RelogioBench::now();
    auto r = c->Comprimir(quadro, std::chrono::milliseconds(33 * k));
    const auto t1 = RelogioBench::now();
    cpu += cpuDaThread() - c0;
    parede += segundos(t1 - t0);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    bytes += static_cast<double>(r->size());
  }
  const double q = static_cast<double>(state.iterations());
  state.counters["ms_cpu"] = 1e3 * cpu / q;
  state.counters["ms_parede"] = 1e3 * parede / q;
  state.counters["bytes_por_quadro"] = bytes / q;
  state.counters["fracao"] = (cpu / q) / (1.0 / 30.0);
}
// 120 quadros: quatro IDRs periódicos entram na conta.
BENCHMARK(BM_CompressorOpenH264)->Unit(benchmark::kMillisecond)->Iterations(120);

}  // namespace
