/*
 * Drives the band through FaixaVirtual and presses the button and shortcut directly on the Area,
 * recording which callbacks ran.
 */
#include "ruvo/plataforma/virtual/faixa.h"

#include <gtest/gtest.h>

#include <vector>

#include "ruvo/plataforma/virtual/area.h"

namespace ruvo::area_virtual {
namespace {

TEST(FaixaVirtual, RotuloExato) {
  Area a;
  FaixaVirtual f(a);
  EXPECT_FALSE(f.FaixaVisivel());
  int parou = 0;
  f.MostrarFaixa("Ana", [&] { ++parou; });
  EXPECT_TRUE(f.FaixaVisivel());
  // The accents are written as bytes, so the comparison does not depend on the encoding of the
  // source.
  EXPECT_EQ(a.Ler().TextoFaixa,
            "Ana est\xC3\xA1 controlando seu mouse e teclado.   Parar: bot\xC3\xA3o ao lado ou "
            "Ctrl+Alt+Shift+P");
  EXPECT_TRUE(a.ApertarParar());
  EXPECT_EQ(parou, 1);
  f.TirarFaixa();
  EXPECT_FALSE(f.FaixaVisivel());
  // Taking the band down also retires its stop callback.
  EXPECT_FALSE(a.ApertarParar());
}

TEST(FaixaVirtual, AtalhoSoComFaixaEDesfazerNaoApagaONovo) {
  Area a;
  FaixaVirtual f(a);
  EXPECT_TRUE(f.RegistrarAtalho([] {}).error().Is(ErrAtalhoIndisponivel));
  EXPECT_FALSE(a.Ler().AtalhoRegistrado);

  std::vector<int> chamados;
  f.MostrarFaixa("Ana", [] {});
  auto d1 = f.RegistrarAtalho([&] { chamados.push_back(1); });
  ASSERT_TRUE(d1.ok());
  auto d2 = f.RegistrarAtalho([&] { chamados.push_back(2); });
  ASSERT_TRUE(d2.ok());
  (*d1)();  // velho: não apaga o 2
  // Registering 2 replaced 1, so this press reaches 2 and callback 1 never runs.
  EXPECT_TRUE(a.ApertarAtalho());
  (*d2)();
  EXPECT_FALSE(a.ApertarAtalho());
  EXPECT_FALSE(a.Ler().AtalhoRegistrado);

  // O atalho tira a faixa pela UI de dentro do callback; depois, um desfazer
  // antigo não apaga o registro da faixa seguinte.
  auto d3 = f.RegistrarAtalho([&] {
    chamados.push_back(3);
    // Removes the band while its own callback is running, so the Area must accept being called
    // back from inside it.
    f.TirarFaixa();
  });
  ASSERT_TRUE(d3.ok());
  EXPECT_TRUE(a.ApertarAtalho());
  EXPECT_FALSE(f.FaixaVisivel());
  EXPECT_FALSE(a.Ler().AtalhoRegistrado);
  EXPECT_TRUE(f.RegistrarAtalho([] {}).error().Is(ErrAtalhoIndisponivel));
  f.MostrarFaixa("Bia", [] {});
  auto d4 = f.RegistrarAtalho([&] { chamados.push_back(4); });
  ASSERT_TRUE(d4.ok());
  (*d3)();
  // The undo of 3 belongs to the earlier band and must leave 4 registered.
  EXPECT_TRUE(a.ApertarAtalho());
  // The order sums up the test: 1 was replaced before any press, and the others ran once each.
  EXPECT_EQ(chamados, (std::vector<int>{2, 3, 4}));
}

}  // namespace
}  // namespace ruvo::area_virtual
