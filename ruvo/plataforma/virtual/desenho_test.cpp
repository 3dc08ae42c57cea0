#include "ruvo/plataforma/virtual/desenho.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ruvo/plataforma/virtual/area.h"

namespace ruvo::area_virtual {
namespace {

const std::uint8_t* Pixel(const Imagem& im, int x, int y) { return im->Linha(y) + 4 * x; }

bool Vermelho(const Imagem& im, int x, int y) {
  const std::uint8_t* p = Pixel(im, x, y);
  return p[0] == 180 && p[1] == 30 && p[2] == 30;
}

// Quantos pixels diferem, e se todos caem dentro de r.
struct Diferenca {
  int Pixels = 0;
  bool SoDentro = true;
};
Diferenca Comparar(const Imagem& a, const Imagem& b, const Retangulo& r) {
  Diferenca d;
  for (int y = 0; y < a->A; ++y) {
    for (int x = 0; x < a->L; ++x) {
      if (std::memcmp(Pixel(a, x, y), Pixel(b, x, y), 4) == 0) continue;
      ++d.Pixels;
      if (!r.Contem(x, y)) d.SoDentro = false;
    }
  }
  return d;
}

Imagem Desenho(const Estado& e, int i, Hora h = {12, 34, 56}) {
  auto r = DesenharMonitor(e, i, h);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

TEST(Desenho, TamanhoAlfaEMonitorQueNaoExiste) {
  // Inclui monitores minúsculos: tudo que sai da imagem é recortado.
  Area a({{0, 0, 1920, 1080}, {1920, 0, 1, 1}, {1921, 0, 100, 50}, {-1280, -200, 1280, 1024}});
  a.MostrarFaixa("Alguém", [] {});
  const auto mon = a.Monitores();
  for (int i = 0; i < static_cast<int>(mon.size()); ++i) {
    const auto r = a.Desenhar(i);
    ASSERT_TRUE(r.ok());
    const Imagem& im = *r;
    ASSERT_EQ(im->L, mon[i].L);
    ASSERT_EQ(im->A, mon[i].A);
    ASSERT_EQ(im->Passo, 4 * mon[i].L);
    ASSERT_EQ(im->Pix.size(), 4u * mon[i].L * mon[i].A);
    for (std::size_t k = 3; k < im->Pix.size(); k += 4) ASSERT_EQ(im->Pix[k], 255) << i;
  }
  EXPECT_TRUE(a.Desenhar(-1).error().Is(ErrMonitorForaDaArea));
  EXPECT_TRUE(a.Desenhar(4).error().Is(ErrMonitorForaDaArea));
}

TEST(Desenho, FaixaSoNoPrincipalESoVisivel) {
  Estado e;
  e.Monitores = {{0, 0, 1280, 720}, {1280, 0, 1280, 720}};
  e.TextoFaixa = "Ana está controlando seu mouse e teclado.";
  const auto faixa = [](const Imagem& im) {
    // A coluna à direita do botão é toda vermelha nas 40 linhas, e só nelas;
    // o botão não é vermelho por dentro.
    for (int y = 0; y < AlturaFaixa; ++y) {
      if (!Vermelho(im, im->L - 5, y) || !Vermelho(im, 2, y)) return false;
    }
    return !Vermelho(im, im->L - 5, AlturaFaixa) && !Vermelho(im, im->L - 129, 7);
  };
  const auto nenhumVermelho = [](const Imagem& im) {
    for (int y = 0; y < AlturaFaixa; ++y) {
      for (int x = 0; x < im->L; ++x) {
        if (Vermelho(im, x, y)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(nenhumVermelho(Desenho(e, 0)));
  e.FaixaMostrada = true;
  EXPECT_TRUE(faixa(Desenho(e, 0)));
  EXPECT_TRUE(nenhumVermelho(Desenho(e, 1)));
  // O rótulo aparece em branco na faixa.
  const Imagem com = Desenho(e, 0);
  bool branco = false;
  for (int x = 12; x < 300 && !branco; ++x) {
    const std::uint8_t* p = Pixel(com, x, 20);
    branco = p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
  EXPECT_TRUE(branco);
  e.FaixaEscondida = true;
  EXPECT_TRUE(nenhumVermelho(Desenho(e, 0)));
}

TEST(Desenho, TextoDigitadoMudaSoAAreaDoTexto) {
  Estado e;
  e.Monitores = {{0, 0, 1920, 1080}};
  const Retangulo texto = Dispor(1920, 1080).Texto;
  const Imagem vazio = Desenho(e, 0);
  e.Texto = "Olá, mundo!\nsegunda linha 😀";
  const auto d = Comparar(vazio, Desenho(e, 0), texto);
  EXPECT_GT(d.Pixels, 500);
  EXPECT_TRUE(d.SoDentro);

  // Muito texto: quebra, e o fim continua visível dentro da área.
  e.Texto = std::string(3000, 'x') + "fim";
  const Imagem fim = Desenho(e, 0);
  e.Texto.back() = 'o';
  const auto d2 = Comparar(fim, Desenho(e, 0), texto);
  EXPECT_GT(d2.Pixels, 0);
  EXPECT_TRUE(d2.SoDentro);
  EXPECT_TRUE(Comparar(vazio, fim, texto).SoDentro);
}

TEST(Desenho, RelogioMudaACadaSegundoSoNoRelogio) {
  Estado e;
  e.Monitores = {{0, 0, 1920, 1080}};
  const Retangulo relogio = Dispor(1920, 1080).Relogio;
  const auto d = Comparar(Desenho(e, 0, {10, 20, 30}), Desenho(e, 0, {10, 20, 31}), relogio);
  EXPECT_GT(d.Pixels, 0);
  EXPECT_TRUE(d.SoDentro);
  // A mesma hora dá a mesma imagem.
  EXPECT_EQ(Desenho(e, 0, {1, 2, 3})->Pix, Desenho(e, 0, {1, 2, 3})->Pix);
}

TEST(Desenho, DobrarParaAFonte) {
  const std::pair<char32_t, char> casos[] = {
      {U'a', 'a'}, {U'~', '~'},  {U'á', 'a'}, {U'Ã', 'A'}, {U'ç', 'c'},    {U'Ç', 'C'},
      {U'ê', 'e'}, {U'Í', 'I'},  {U'õ', 'o'}, {U'Ú', 'U'}, {U'ü', 'u'},    {U'—', '-'},
      {U'“', '"'}, {U'’', '\''}, {U'😀', '?'}, {U'×', '?'}, {U'\x7F', '?'}, {U'\n', '?'},
  };
  for (const auto& [c, esperado] : casos) {
    EXPECT_EQ(Dobrar(c), esperado) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace ruvo::area_virtual
