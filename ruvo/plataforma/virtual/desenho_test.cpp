/*
 * Checks the drawing by comparing pixels of two renders that differ in one piece of state, and
 * checks the capture by comparing object identity. Desenho renders with a fixed hour so the clock
 * does not disturb the comparisons, and Comparar counts the differences and tells whether they
 * stay inside an expected rectangle. Those rectangles come from Dispor, so the tests follow the
 * layout instead of repeating its numbers.
 */
#include "ruvo/plataforma/virtual/desenho.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "ruvo/plataforma/virtual/area.h"

namespace ruvo::area_virtual {
namespace {

// Has no bounds test: x and y must be inside the image.
const std::uint8_t* Pixel(const Imagem& im, int x, int y) { return im->Linha(y) + 4 * x; }

bool Vermelho(const Imagem& im, int x, int y) {
  const std::uint8_t* p = Pixel(im, x, y);
  // Same values as corFaixa, compared exactly, so no tolerance hides another shade of red.
  return p[0] == 180 && p[1] == 30 && p[2] == 30;
}

// Quantos pixels diferem, e se todos caem dentro de r.
struct Diferenca {
  int Pixels = 0;
  bool SoDentro = true;
};
// Walks the size of a, so b must be at least as large. All four bytes count, alpha included.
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
  // EXPECT and not ASSERT because a fatal assertion needs a function that returns void; a failure
  // yields a null image.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

TEST(Desenho, TamanhoAlfaEMonitorQueNaoExiste) {
  // Inclui monitores minúsculos: tudo que sai da imagem é recortado.
  Area a({{0, 0, 1920, 1080}, {1920, 0, 1, 1}, {1921, 0, 100, 50}, {-1280, -200, 1280, 1024}});
  a.MostrarFaixa("Alguém", [] {});
  const auto mon = a.Monitores();
  // In the 1 × 1 monitor the taskbar starts at y = 1 - 20 = -19, so only its last row falls in the
  // image. This exercises clipping on negative coordinates.
  for (int i = 0; i < static_cast<int>(mon.size()); ++i) {
    const auto r = a.Desenhar(i);
    ASSERT_TRUE(r.ok());
    const Imagem& im = *r;
    ASSERT_EQ(im->L, mon[i].L);
    ASSERT_EQ(im->A, mon[i].A);
    ASSERT_EQ(im->Passo, 4 * mon[i].L);
    ASSERT_EQ(im->Pix.size(), 4u * mon[i].L * mon[i].A);
    // Starts at 3 and jumps by 4 to visit only the alpha bytes.
    for (std::size_t k = 3; k < im->Pix.size(); k += 4) ASSERT_EQ(im->Pix[k], 255) << i;
  }
  EXPECT_TRUE(a.Desenhar(-1).error().Is(ErrMonitorForaDaArea));
  // Four monitors make 0 to 3 valid, so -1 and 4 are the nearest indices outside on each side.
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
      // The button ends 20 pixels before the right edge and the label starts at x = 12, so both
      // columns show bare band.
      if (!Vermelho(im, im->L - 5, y) || !Vermelho(im, 2, y)) return false;
    }
    // The button starts at L - 130 and y = 6, which puts this pixel just inside its corner.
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
  // The text alone is not enough to show the band; FaixaMostrada is still false.
  EXPECT_TRUE(nenhumVermelho(Desenho(e, 0)));
  e.FaixaMostrada = true;
  EXPECT_TRUE(faixa(Desenho(e, 0)));
  EXPECT_TRUE(nenhumVermelho(Desenho(e, 1)));
  // O rótulo aparece em branco na faixa.
  const Imagem com = Desenho(e, 0);
  bool branco = false;
  // Starts where the label does and needs a single white pixel on row 20, so it does not depend on
  // the shapes of the letters.
  for (int x = 12; x < 300 && !branco; ++x) {
    const std::uint8_t* p = Pixel(com, x, 20);
    branco = p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
  EXPECT_TRUE(branco);
  // FaixaMostrada is still true here, so this proves that hiding wins over showing.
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
  // The minimum rules out a change of the cursor alone, which is 2 × 18 pixels at this scale.
  EXPECT_GT(d.Pixels, 500);
  EXPECT_TRUE(d.SoDentro);

  // Muito texto: quebra, e o fim continua visível dentro da área.
  e.Texto = std::string(3000, 'x') + "fim";
  const Imagem fim = Desenho(e, 0);
  // Only the final character changes, so a difference appears only if the end of the text was
  // really drawn.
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
  // The hours differ in the last digit alone, the smallest change the clock can show.
  const auto d = Comparar(Desenho(e, 0, {10, 20, 30}), Desenho(e, 0, {10, 20, 31}), relogio);
  EXPECT_GT(d.Pixels, 0);
  EXPECT_TRUE(d.SoDentro);
  // A mesma hora dá a mesma imagem.
  EXPECT_EQ(Desenho(e, 0, {1, 2, 3})->Pix, Desenho(e, 0, {1, 2, 3})->Pix);
}

TEST(Desenho, DobrarParaAFonte) {
  // Includes the neighbours of the accepted ranges: DEL comes right after '~', and '×' lies among
  // the accented capitals without being a letter.
  const std::pair<char32_t, char> casos[] = {
      {U'a', 'a'}, {U'~', '~'},  {U'á', 'a'}, {U'Ã', 'A'}, {U'ç', 'c'},    {U'Ç', 'C'},
      {U'ê', 'e'}, {U'Í', 'I'},  {U'õ', 'o'}, {U'Ú', 'U'}, {U'ü', 'u'},    {U'—', '-'},
      {U'“', '"'}, {U'’', '\''}, {U'😀', '?'}, {U'×', '?'}, {U'\x7F', '?'}, {U'\n', '?'},
  };
  for (const auto& [c, esperado] : casos) {
    EXPECT_EQ(Dobrar(c), esperado) << static_cast<std::uint32_t>(c);
  }
}

TEST(Desenho, MarcaSoNoPrincipalEDaCorDoNumero) {
  Estado e;
  e.Monitores = {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
  const Retangulo marca = Dispor(1920, 1080).Marca;
  // A side of 208 is expected at this size; an empty block would let the comparisons below pass
  // without testing anything.
  ASSERT_GT(marca.L, 100);
  ASSERT_EQ(marca.L, marca.A);
  // Fora da janela e da faixa: só o bloco muda.
  EXPECT_FALSE(marca.Contem(Dispor(1920, 1080).Janela.X, marca.Y));
  EXPECT_GE(marca.Y, AlturaFaixa);
  const Imagem sem = Desenho(e, 0);
  const Imagem semNoOutro = Desenho(e, 1);
  // 8 and 14 check the return to the start and the end of the cycle of seven; 100 gives 99 % 7 + 1
  // = 2, green.
  const struct {
    std::uint32_t n;
    std::uint8_t r, g, b;
  } casos[] = {
      {1, 255, 0, 0},     {2, 0, 255, 0}, {3, 255, 255, 0},    {4, 0, 0, 255},
      {7, 255, 255, 255}, {8, 255, 0, 0}, {14, 255, 255, 255}, {100, 0, 255, 0},
  };
  for (const auto& c : casos) {
    e.Marca = c.n;
    const Imagem im = Desenho(e, 0);
    const auto d = Comparar(sem, im, marca);
    // Equality with the area proves that the whole block was painted, and SoDentro that nothing
    // leaked out of it.
    EXPECT_EQ(d.Pixels, marca.L * marca.A) << c.n;
    EXPECT_TRUE(d.SoDentro) << c.n;
    const std::uint8_t* p = Pixel(im, marca.X + marca.L / 2, marca.Y + marca.A / 2);
    EXPECT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}), (std::array{c.r, c.g, c.b})) << c.n;
    EXPECT_EQ(Desenho(e, 1)->Pix, semNoOutro->Pix) << c.n;
  }
  // Marcas seguidas nunca repetem a cor, e nenhuma é preta.
  for (std::uint32_t n = 1; n < 50; ++n) {
    // Up to 49 the pairs cross the end of the cycle seven times, from 7 to 8 through 49 to 50.
    EXPECT_NE(CorDaMarca(n), CorDaMarca(n + 1)) << n;
    EXPECT_NE(CorDaMarca(n), (std::array<std::uint8_t, 3>{0, 0, 0})) << n;
  }
}

TEST(Desenho, JanelaDeslocadaSoNoPrincipal) {
  Estado e;
  e.Monitores = {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
  e.Texto = "abc";
  const Disposicao d = Dispor(1920, 1080);
  const Imagem antes = Desenho(e, 0);
  const Imagem outroAntes = Desenho(e, 1);
  e.Janela = {100, 50};
  const Imagem depois = Desenho(e, 0);
  // A janela inteira, com sombra, na posição nova é a mesma de antes.
  for (int y = d.Janela.Y; y < d.Janela.Y + d.Janela.A; y += 7) {
    for (int x = d.Janela.X; x < d.Janela.X + d.Janela.L; x += 7) {
      // Each sampled point must reappear 100 to the right and 50 below. The step of 7 keeps the
      // check quick while still crossing title, text and body.
      ASSERT_EQ(std::memcmp(Pixel(antes, x, y), Pixel(depois, x + 100, y + 50), 4), 0)
          << x << "," << y;
    }
  }
  // The smallest rectangle holding the old and new positions, plus the 3 points of shadow that
  // stick out on the right and below.
  const Retangulo juntos{d.Janela.X, d.Janela.Y, d.Janela.L + 100 + 3 * d.Escala,
                         d.Janela.A + 50 + 3 * d.Escala};
  EXPECT_TRUE(Comparar(antes, depois, juntos).SoDentro);
  EXPECT_EQ(Desenho(e, 1)->Pix, outroAntes->Pix);
}

TEST(DuplicacaoVirtual, MesmaImagemEnquantoNadaMuda) {
  Area area({{0, 0, 64, 48}, {64, 0, 32, 24}});
  Hora h{9, 0, 0};
  // The clock function reads h by reference, so changing h below moves the time without waiting.
  DuplicacaoVirtual d(&area, [&] { return h; });
  const Imagem primeira = *d.Quadro(0);
  EXPECT_EQ(d.Quadro(0)->get(), primeira.get());
  // O ponteiro não é desenhado aqui: mexê-lo não muda a imagem.
  area.MouseLocal(10, 10);
  EXPECT_EQ(d.Quadro(0)->get(), primeira.get());

  // Cada mudança do que se desenha dá imagem nova, igual ao desenho direto.
  const std::vector<std::pair<const char*, std::function<void()>>> mudancas{
      {"hora", [&] { h.S = 1; }},
      {"marca", [&] { area.Marcar(3); }},
      {"janela", [&] { area.MoverJanela(2, 0); }},
      {"faixa", [&] { area.MostrarFaixa("ajuda", [] {}); }},
      {"esconder", [&] { area.EsconderFaixa(true); }},
  };
  Imagem antes = primeira;
  for (const auto& [nome, mudar] : mudancas) {
    mudar();
    const Imagem agora = *d.Quadro(0);
    // antes keeps the previous image alive, so a new one cannot reuse its address and pass for the
    // same. At 64 × 48 the block has side 0 and mark 3 changes no pixel; the new object appears
    // because state is compared, not pixels.
    EXPECT_NE(agora.get(), antes.get()) << nome;
    EXPECT_EQ(agora->Pix, Desenho(area.Ler(), 0, h)->Pix) << nome;
    EXPECT_EQ(d.Quadro(0)->get(), agora.get()) << nome;
    antes = agora;
  }
  const Imagem outro = *d.Quadro(1);
  EXPECT_EQ(outro->L, 32);
  EXPECT_NE(d.Quadro(0)->get(), antes.get());  // voltar ao 0 redesenha

  area.QuebrarDuplicacao(true);
  EXPECT_TRUE(d.Quadro(0).error().Is(ErrDuplicacaoVirtual));
  // Index 5 does not exist, yet the broken duplication is reported first; once repaired, the same
  // index gives the monitor error.
  EXPECT_TRUE(d.Quadro(5).error().Is(ErrDuplicacaoVirtual));
  area.QuebrarDuplicacao(false);
  EXPECT_TRUE(d.Quadro(5).error().Is(ErrMonitorForaDaArea));
}

}  // namespace
}  // namespace ruvo::area_virtual
