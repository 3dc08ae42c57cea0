#include "ruvo/plataforma/windows/tela.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>

#include "ruvo/plataforma/windows/janela_teste.h"

namespace ruvo::windows {
namespace {

using teste::AreaDeTrabalho;

// A lista bate com o que o próprio Windows diz: o principal primeiro, com o
// canto em (0, 0) e o tamanho das métricas da tela principal; todos dentro da
// área virtual. Com o arranjo do script de testes, bate com ele exatamente.
TEST(MonitoresDoWindows, PrincipalPrimeiroEDentroDaAreaVirtual) {
  ConscienciaDeDPI();
  const std::vector<Monitor> ms = Monitores();
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0], (Monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
  const Monitor v{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                  GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  EXPECT_EQ((Tela{ms, 0}.Virtual()), v);
  EXPECT_EQ(static_cast<int>(ms.size()), GetSystemMetrics(SM_CMONITORS));
  if (const auto esperados = teste::MonitoresEsperados()) {
    EXPECT_EQ(ms, *esperados);
  }
}

using CapturaGDITeste = AreaDeTrabalho;

std::array<std::uint8_t, 4> PixelDe(const ImagemRGBA& im, int x, int y) {
  const std::uint8_t* p = im.Linha(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Uma janela de 200×100 com três cores em lugares conhecidos de cada monitor
// sai na captura daquele monitor no mesmo lugar, com R, G e B na ordem da
// imagem e alfa 255.
TEST_F(CapturaGDITeste, JanelaDeCoresConhecidasSaiNoLugarCerto) {
  const std::vector<Monitor> ms = Monitores();
  CapturaGDI cap;
  for (int i = 0; i < static_cast<int>(ms.size()); ++i) {
    SCOPED_TRACE(testing::Message() << "monitor " << i);
    const Monitor& m = ms[static_cast<std::size_t>(i)];
    // Deslocamentos ímpares: um erro de um pixel ou de origem aparece.
    const int ox = 37 + 11 * i, oy = 53;
    teste::JanelaTeste j(RECT{m.X + ox, m.Y + oy, m.X + ox + 200, m.Y + oy + 100},
                         {{RECT{0, 0, 100, 50}, RGB(255, 0, 0)},
                          {RECT{100, 0, 200, 50}, RGB(0, 255, 0)},
                          {RECT{0, 50, 200, 100}, RGB(10, 20, 250)}});
    ASSERT_NE(j.Janela(), nullptr);
    struct Esperado {
      int x, y;
      std::array<std::uint8_t, 4> rgba;
    };
    const Esperado pontos[] = {
        {ox, oy, {255, 0, 0, 255}},            // canto de cima à esquerda
        {ox + 99, oy + 49, {255, 0, 0, 255}},  // último pixel do vermelho
        {ox + 100, oy, {0, 255, 0, 255}},
        {ox + 199, oy + 10, {0, 255, 0, 255}},
        {ox, oy + 50, {10, 20, 250, 255}},
        {ox + 199, oy + 99, {10, 20, 250, 255}},  // canto de baixo à direita
    };
    Imagem im;
    const bool viu = teste::Esperar([&] {
      auto q = cap.Quadro(i);
      if (!q) return false;
      im = *q;
      for (const Esperado& p : pontos) {
        if (PixelDe(*im, p.x, p.y) != p.rgba) return false;
      }
      return true;
    });
    ASSERT_TRUE(im);
    EXPECT_TRUE(viu) << "canto da janela na captura: " << int(PixelDe(*im, ox, oy)[0]) << ","
                     << int(PixelDe(*im, ox, oy)[1]) << "," << int(PixelDe(*im, ox, oy)[2]);
    EXPECT_EQ(im->L, m.L);
    EXPECT_EQ(im->A, m.A);
    EXPECT_EQ(im->Passo, 4 * m.L);
    // Logo fora da janela já não é o vermelho dela.
    EXPECT_NE(PixelDe(*im, ox - 1, oy + 10), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_NE(PixelDe(*im, ox + 10, oy - 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    bool opaca = true;
    for (int y = 0; y < im->A && opaca; y += 7) {
      for (int x = 0; x < im->L; x += 5) opaca = opaca && PixelDe(*im, x, y)[3] == 255;
    }
    EXPECT_TRUE(opaca);
  }
}

TEST(CapturaGDI, IndiceForaDaListaNaoExiste) {
  CapturaGDI cap;
  const int n = static_cast<int>(Monitores().size());
  for (int i : {-1, n, n + 5}) {
    auto q = cap.Quadro(i);
    ASSERT_FALSE(q) << i;
    EXPECT_TRUE(q.error().Is(ErrMonitorNaoExiste)) << q.error().Text();
  }
}

using PonteiroTeste = AreaDeTrabalho;

// O ponteiro do Windows está onde o cursor foi posto, em cada monitor, e
// esconder o cursor apaga o Visivel. O cursor que conta é o da thread em
// primeiro plano: a janela deste teste vai para a frente antes.
TEST_F(PonteiroTeste, PosicaoEVisibilidadeDoCursor) {
  for (const Monitor& m : Monitores()) {
    const int x = m.X + m.L / 3, y = m.Y + m.A - 7;
    ASSERT_TRUE(SetCursorPos(x, y));
    const auto p = PonteiroDoWindows();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Ponteiro{x, y, true}));
  }
  const Monitor m = Monitores()[0];
  teste::JanelaTeste j(RECT{m.X + 40, m.Y + 200, m.X + 240, m.Y + 300},
                       {{RECT{0, 0, 200, 100}, RGB(90, 90, 90)}});
  SetForegroundWindow(j.Janela());
  ASSERT_TRUE(teste::Esperar([&] { return GetForegroundWindow() == j.Janela(); }));
  ASSERT_TRUE(SetCursorPos(m.X + 140, m.Y + 250));
  ShowCursor(FALSE);
  const bool sumiu = teste::Esperar([] {
    const auto p = PonteiroDoWindows();
    return p && !p->Visivel;
  });
  ShowCursor(TRUE);
  EXPECT_TRUE(sumiu);
  const auto de_volta = PonteiroDoWindows();
  ASSERT_TRUE(de_volta);
  EXPECT_EQ(*de_volta, (Ponteiro{m.X + 140, m.Y + 250, true}));
}

}  // namespace
}  // namespace ruvo::windows
