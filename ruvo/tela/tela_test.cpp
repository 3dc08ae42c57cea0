#include "ruvo/tela/tela.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ruvo {
namespace {

TEST(Tela, ExemploDeDoisMonitores) {
  const Tela t{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, 1};
  const auto p = t.Pixel(0.5, 0.5);
  ASSERT_TRUE(p.ok());
  // 1920 + round(639,5) e 0 + round(511,5).
  EXPECT_EQ(*p, (Ponto{2560, 512}));
  EXPECT_EQ(t.Virtual(), (Monitor{0, 0, 3200, 1080}));
  // 2560·65535/3199 = 52444,39 e 512·65535/1079 = 31097,24.
  EXPECT_EQ(NormalizarVirtual(t.Virtual(), 2560, 512), (Ponto{52444, 31097}));
}

TEST(Tela, PixelCasos) {
  struct Caso {
    Tela tela;
    double x, y;
    Ponto esperado;
  };
  const Caso casos[] = {
      // x = 1 cai na última coluna, nunca uma além.
      {{{{0, 0, 1920, 1080}}, 0}, 1, 1, {1919, 1079}},
      {{{{0, 0, 1920, 1080}}, 0}, 0, 0, {0, 0}},
      // Monitor à esquerda do principal: pixels negativos.
      {{{{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}}, 1}, 0, 0, {-1280, -200}},
      // Metade para longe do zero: 1,5 -> 2 e -0,5 -> -1.
      {{{{10, 20, 4, 2}}, 0}, 0.5, -0.5, {12, 19}},
      // Sem limitar: fora de 0..1 sai do monitor.
      {{{{0, 0, 101, 101}}, 0}, 2, -1, {200, -100}},
      // Monitor de 1 pixel: sempre a origem dele.
      {{{{5, 6, 1, 1}}, 0}, 1, 1, {5, 6}},
  };
  for (const auto& c : casos) {
    const auto p = c.tela.Pixel(c.x, c.y);
    ASSERT_TRUE(p.ok()) << c.x << "," << c.y;
    EXPECT_EQ(*p, c.esperado) << c.x << "," << c.y;
  }
}

TEST(Tela, MonitorMostradoQueNaoExiste) {
  const Tela invalidas[] = {
      {{}, 0},
      {{{0, 0, 1920, 1080}}, 1},
      {{{0, 0, 1920, 1080}}, -1},
      {{{0, 0, 0, 1080}}, 0},
      {{{0, 0, 1920, -1}}, 0},
  };
  for (const auto& t : invalidas) {
    EXPECT_TRUE(t.Pixel(0.5, 0.5).error().Is(ErrMonitorNaoExiste));
  }
}

TEST(Tela, VirtualENormalizar) {
  EXPECT_EQ(Tela{}.Virtual(), Monitor{});
  // Mostrado não conta; a borda esquerda negativa vira 0 e a última coluna e
  // a última linha viram 65535.
  const Tela t{{{0, 0, 1920, 1080}, {-1280, -100, 1280, 1024}}, 7};
  const Monitor v = t.Virtual();
  EXPECT_EQ(v, (Monitor{-1280, -100, 3200, 1180}));
  EXPECT_EQ(NormalizarVirtual(v, -1280, -100), (Ponto{0, 0}));
  EXPECT_EQ(NormalizarVirtual(v, 1919, 1079), (Ponto{65535, 65535}));
  // Um monitor só: (1919, 1079) -> (65535, 65535).
  const Monitor um = Tela{{{0, 0, 1920, 1080}}, 0}.Virtual();
  EXPECT_EQ(NormalizarVirtual(um, 1919, 1079), (Ponto{65535, 65535}));
  // Metade para longe do zero nos dois sentidos: ±32767,5 -> ±32768; sem
  // limitar fora da área virtual.
  EXPECT_EQ(NormalizarVirtual({0, 0, 3, 3}, 1, -1), (Ponto{32768, -32768}));
  EXPECT_EQ(NormalizarVirtual({0, 0, 3, 3}, 4, 0), (Ponto{131070, 0}));
  // Largura ou altura de até 1 pixel dá 0.
  EXPECT_EQ(NormalizarVirtual({0, 0, 1, 0}, 50, 50), (Ponto{0, 0}));
}

TEST(Tela, ArredondarSemComportamentoIndefinido) {
  EXPECT_EQ(Arredondar(2.5), 3);
  EXPECT_EQ(Arredondar(-2.5), -3);
  EXPECT_EQ(Arredondar(std::nan("")), 0);
  EXPECT_EQ(Arredondar(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(Arredondar(-1e300), std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace ruvo
