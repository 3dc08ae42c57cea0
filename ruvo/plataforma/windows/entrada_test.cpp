#include "ruvo/plataforma/windows/entrada.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ruvo/comandos/comando.h"
#include "ruvo/comandos/executor.h"
#include "ruvo/plataforma/windows/janela_teste.h"
#include "ruvo/plataforma/windows/tela.h"

namespace ruvo::windows {
namespace {

using teste::AreaDeTrabalho;

FuncaoTela TelaDoWindows() {
  return [] { return Tela{Monitores(), 0}; };
}

Comando Pedido(std::string tipo, std::string acao, std::string nome) {
  Comando c;
  c.Tipo = std::move(tipo);
  c.Acao = std::move(acao);
  if (c.Tipo == "tecla") {
    c.Tecla = std::move(nome);
  } else {
    c.Botao = std::move(nome);
  }
  return c;
}

using InjetorWindowsTeste = AreaDeTrabalho;

// Cada monitor presente, nos cantos e no meio: o cursor cai no pixel pedido.
// A ida a 0..65535 e a volta do Windows arredondam, então um pixel de
// diferença é o que se admite (a tolerância de 3 do detector cobre), mas
// nunca fora do monitor.
TEST_F(InjetorWindowsTeste, MoverPoeOCursorNoPixelDeCadaMonitor) {
  const std::vector<Monitor> ms = Monitores();
  auto inj = NovoInjetorWindows(TelaDoWindows());
  const std::pair<double, double> pontos[] = {{0, 0}, {1, 1}, {0.5, 0.5}, {0.25, 0.75}, {1, 0}};
  for (int i = 0; i < static_cast<int>(ms.size()); ++i) {
    for (const auto& [x, y] : pontos) {
      const auto px = Tela{ms, i}.Pixel(x, y);
      ASSERT_TRUE(px);
      inj->Mover(px->X, px->Y);
      // O Wine leva o movimento ao servidor X e lê a posição de volta: num
      // servidor recém-aberto, a leitura logo depois ainda pode ser a antiga.
      auto c = PosicaoDoCursor();
      teste::Esperar([&] {
        c = PosicaoDoCursor();
        return c && std::abs(c->X - px->X) <= 1 && std::abs(c->Y - px->Y) <= 1;
      });
      ASSERT_TRUE(c);
      SCOPED_TRACE(testing::Message()
                   << "monitor " << i << " (" << x << ", " << y << ") pixel " << px->X << ","
                   << px->Y << " cursor " << c->X << "," << c->Y);
      EXPECT_LE(std::abs(c->X - px->X), 1);
      EXPECT_LE(std::abs(c->Y - px->Y), 1);
      EXPECT_TRUE(teste::Dentro(ms[static_cast<std::size_t>(i)], c->X, c->Y));
    }
  }
  if (const auto esperados = teste::MonitoresEsperados()) {
    EXPECT_EQ(ms.size(), esperados->size());  // os dois monitores foram mesmo visitados
  }
}

// Acentos e um par substituto chegam inteiros a uma caixa de texto que tem o
// foco, como se digitados.
TEST_F(InjetorWindowsTeste, TextoChegaAUmaCaixaDeTexto) {
  const Monitor m = Monitores()[0];
  teste::JanelaTeste j(RECT{m.X + 40, m.Y + 200, m.X + 440, m.Y + 240}, {}, true);
  ASSERT_NE(j.Edit(), nullptr);
  SetForegroundWindow(j.Janela());
  SetFocus(j.Edit());
  ASSERT_TRUE(teste::Esperar(
      [&] { return GetForegroundWindow() == j.Janela() && GetFocus() == j.Edit(); }));

  const auto antes = Bloqueados();
  auto inj = NovoInjetorWindows(TelaDoWindows());
  inj->Texto("ação 😀 ok");
  const std::wstring esperado{L'a', 0xE7, 0xE3, L'o', L' ', 0xD83D, 0xDE00, L' ', L'o', L'k'};
  EXPECT_TRUE(teste::Esperar([&] { return teste::TextoDaJanela(j.Edit()) == esperado; }))
      << Estreito(teste::TextoDaJanela(j.Edit()));
  EXPECT_EQ(Bloqueados(), antes);
}

// O executor sobre o injetor do Windows: tecla e botão que ficaram apertados
// saem no Fechar, e o Windows vê as duas coisas soltas.
TEST_F(InjetorWindowsTeste, FecharSoltaTeclaEBotaoApertados) {
  // O botão desce num canto sem janela nenhuma: o cursor entrando numa janela
  // faz o Wine reler o teclado do servidor X, que não tem as teclas injetadas.
  const Monitor m = Monitores()[0];
  ASSERT_TRUE(SetCursorPos(m.X + m.L - 5, m.Y + m.A - 5));
  ASSERT_EQ(WindowFromPoint(POINT{m.X + m.L - 5, m.Y + m.A - 5}), GetDesktopWindow());

  auto ex = NovoExecutor(NovoInjetorWindows(TelaDoWindows()), TelaDoWindows());
  ASSERT_FALSE(ex->Executar(Pedido("tecla", "desce", "SHIFT")));
  ASSERT_FALSE(ex->Executar(Pedido("botao", "desce", "esq")));
  EXPECT_TRUE(teste::Esperar([] { return teste::Apertada(VK_SHIFT); }));
  EXPECT_TRUE(teste::Esperar([] { return teste::Apertada(VK_LBUTTON); }));
  ASSERT_TRUE(teste::Apertada(VK_SHIFT) && teste::Apertada(VK_LBUTTON));  // os dois juntos

  ex->Fechar();
  EXPECT_TRUE(teste::Esperar([] { return !teste::Apertada(VK_SHIFT); }));
  EXPECT_TRUE(teste::Esperar([] { return !teste::Apertada(VK_LBUTTON); }));
  // Fechado, não obedece mais nada.
  EXPECT_TRUE(ex->Executar(Pedido("tecla", "desce", "SHIFT")).Is(ErrExecutorFechado));
  EXPECT_FALSE(teste::Apertada(VK_SHIFT));
}

// Cada registro que o Windows recusa soma 1, e só esses. A recusa aqui é a
// de um registro INPUT_HARDWARE, que o Wine não aceita.
TEST_F(InjetorWindowsTeste, RecusaDoWindowsSomaUmPorRegistroEmBloqueados) {
  INPUT hw{};
  hw.type = INPUT_HARDWARE;
  if (SendInput(1, &hw, static_cast<int>(sizeof hw)) != 0) {
    GTEST_SKIP() << "este Windows aceita INPUT_HARDWARE: não há recusa a provocar";
  }
  RegistroEntrada bom = RegistroTecla(VK_SHIFT, false, false);
  EXPECT_TRUE(EnviarRegistro(bom));
  RegistroEntrada recusado = bom;
  recusado[0] = INPUT_HARDWARE;
  EXPECT_FALSE(EnviarRegistro(recusado));

  InjetorRegistros inj;
  inj.Tela = TelaDoWindows();
  inj.Enviar = [](const RegistroEntrada& r) {
    RegistroEntrada h = r;
    h[0] = INPUT_HARDWARE;
    return EnviarRegistro(h);
  };
  const auto antes = Bloqueados();
  inj.Texto("ação 😀");  // 7 unidades UTF-16, cada uma desce e sobe
  EXPECT_EQ(Bloqueados() - antes, 14u);
  inj.Tecla(VK_SHIFT, false, false);
  inj.Botao("esq", false);
  inj.Botao("nenhum", true);  // nome desconhecido: nada sai, nada conta
  EXPECT_EQ(Bloqueados() - antes, 16u);

  // O injetor do Windows de verdade: aceito, nada conta.
  auto real = NovoInjetorWindows(TelaDoWindows());
  real->Tecla(VK_SHIFT, false, false);
  real->Roda(0);
  EXPECT_EQ(Bloqueados() - antes, 16u);
}

}  // namespace
}  // namespace ruvo::windows
