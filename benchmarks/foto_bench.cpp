// Uma resposta de foto para uma tela 1920 × 1080 parecida com uma área de
// trabalho (janelas, texto, áreas lisas, uma foto em degradê), como o Enviador
// a dá: uma leitura da captura (resumo de mudança e redução juntos) +
// codificar sob o teto padrão + resumo do JPEG, contra um tjCompress2 cru da
// imagem já reduzida a 1280 × 720 na qualidade 60, medidos na mesma rodada.
// "razao" = resposta / cru; meta: ≤ 2.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include "ruvo/fotos/codificador.h"
#include "ruvo/fotos/quadros.h"
#include "ruvo/tela/imagem.h"

namespace {

using namespace ruvo;
using RelogioBench = std::chrono::steady_clock;

void retangulo(ImagemRGBA& im, int x0, int y0, int l, int a, std::uint8_t r, std::uint8_t g,
               std::uint8_t b) {
  for (int y = y0; y < y0 + a && y < im.A; ++y) {
    for (int x = x0; x < x0 + l && x < im.L; ++x) {
      std::uint8_t* p = im.Linha(y) + 4 * x;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

// Parágrafos de "texto": glifos de 6 × 9 com traços escuros sobre o fundo
// claro, palavras separadas por espaços, linhas de comprimento variado e uma
// linha em branco entre parágrafos.
void texto(ImagemRGBA& im, int x0, int y0, int l, int a, std::mt19937& rng) {
  int linha = 0;
  for (int y = y0; y + 9 < y0 + a; y += 20, ++linha) {
    if (rng() % 6 == 0) continue;  // fim de parágrafo
    const int fim = x0 + l - static_cast<int>(rng() % static_cast<unsigned>(l / 2));
    int x = x0;
    while (x + 8 < fim) {
      const int letras = 2 + static_cast<int>(rng() % 8);
      for (int k = 0; k < letras && x + 8 < fim; ++k, x += 8) {
        const std::uint32_t forma = rng();
        for (int t = 0; t < 3; ++t) {
          if (forma >> t & 1) retangulo(im, x + 2 * t, y + (forma >> 8 & 1) * 2, 1, 7, 30, 30, 35);
          if (forma >> (t + 4) & 1) retangulo(im, x, y + 3 * t, 6, 1, 30, 30, 35);
        }
      }
      x += 8;
    }
  }
}

// Degradê suave com ondulações, como uma foto desfocada.
void foto(ImagemRGBA& im, int x0, int y0, int l, int a) {
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) {
      std::uint8_t* p = im.Linha(y0 + y) + 4 * (x0 + x);
      const double u = static_cast<double>(x) / l, v = static_cast<double>(y) / a;
      p[0] = static_cast<std::uint8_t>(120 + 100 * u * std::sin(6 * v + 2 * u));
      p[1] = static_cast<std::uint8_t>(90 + 80 * v + 30 * std::cos(9 * u));
      p[2] = static_cast<std::uint8_t>(60 + 150 * (1 - v) * u);
    }
  }
}

Imagem areaDeTrabalho() {
  auto im = NovaImagemRGBA(1920, 1080);
  for (std::size_t i = 3; i < im->Pix.size(); i += 4) im->Pix[i] = 255;
  std::mt19937 rng(7);
  retangulo(*im, 0, 0, 1920, 1080, 0, 84, 147);   // fundo liso
  retangulo(*im, 0, 1040, 1920, 40, 32, 32, 40);  // barra de tarefas
  for (int i = 0; i < 12; ++i) retangulo(*im, 8 + 48 * i, 1046, 28, 28, 200, 200, 210);
  // Janela de texto: barra de título, corpo branco, texto.
  retangulo(*im, 60, 40, 1000, 900, 230, 230, 235);
  retangulo(*im, 60, 40, 1000, 32, 40, 90, 160);
  retangulo(*im, 70, 82, 980, 850, 255, 255, 255);
  texto(*im, 80, 92, 960, 830, rng);
  // Janela com a foto e uma legenda.
  retangulo(*im, 1100, 120, 760, 620, 230, 230, 235);
  retangulo(*im, 1100, 120, 760, 32, 40, 90, 160);
  foto(*im, 1110, 160, 740, 480);
  retangulo(*im, 1110, 650, 740, 80, 255, 255, 255);
  texto(*im, 1120, 660, 720, 60, rng);
  return im;
}

void BM_RespostaDeFoto(benchmark::State& state) {
  const Imagem tela = areaDeTrabalho();
  const Imagem reduzida = reduzir(tela, 1280, 1280);
  CodificadorJPEG cod;
  Mudanca mud;
  LeitorDeCaptura leitor;
  // A leitura única tem de dar a foto da codificação direta.
  {
    const auto leitura = leitor.Ler(tela, tetoPadrao);
    const auto pronta = cod.CodificarReduzida(tela, leitura.Primeira, tetoPadrao);
    const auto direta = cod.Codificar(tela);
    if (!pronta.ok() || !direta.ok() || pronta->JPEG != direta->JPEG ||
        leitura.Resumo != resumoMiniatura(*tela)) {
      state.SkipWithError("a leitura única não deu a foto da codificação direta");
      return;
    }
  }
  tjhandle h = tjInitCompress();

  double sujeito = 0, referencia = 0;
  std::size_t bytesFoto = 0, bytesCru = 0;
  for (auto _ : state) {
    const auto t0 = RelogioBench::now();
    mud.Esquecer();
    auto leitura = leitor.Ler(tela, tetoPadrao);
    const bool mudou = mud.MudouResumo(leitura.Resumo);
    auto r = cod.CodificarReduzida(tela, leitura.Primeira, tetoPadrao);
    leitura.Primeira.reset();
    const auto resumo = ResumoQuadro(r->JPEG);
    benchmark::DoNotOptimize(mudou);
    benchmark::DoNotOptimize(resumo.data());
    const auto t1 = RelogioBench::now();
    unsigned char* saida = nullptr;
    unsigned long tam = 0;
    tjCompress2(h, reduzida->Pix.data(), reduzida->L, reduzida->Passo, reduzida->A, TJPF_RGBA,
                &saida, &tam, TJSAMP_420, 60, 0);
    benchmark::DoNotOptimize(saida);
    tjFree(saida);
    const auto t2 = RelogioBench::now();
    sujeito += std::chrono::duration<double>(t1 - t0).count();
    referencia += std::chrono::duration<double>(t2 - t1).count();
    bytesFoto = r->JPEG.size();
    bytesCru = tam;
  }
  tjDestroy(h);
  const double n = static_cast<double>(state.iterations());
  state.counters["razao"] = sujeito / referencia;
  state.counters["resposta_ms"] = sujeito / n * 1e3;
  state.counters["cru_ms"] = referencia / n * 1e3;
  state.counters["jpeg_bytes"] = static_cast<double>(bytesFoto);
  state.counters["cru_bytes"] = static_cast<double>(bytesCru);
}
BENCHMARK(BM_RespostaDeFoto)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
