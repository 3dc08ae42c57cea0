/*
 * Exercises the virtual desktop from outside, through its public methods and the records an
 * injector sends. Layout texts are tried first, then pointer arithmetic, buttons, keys and typed
 * text, and finally blocking, the band's callbacks and the clock. Most tests connect
 * InjetorRegistros to Aplicar through its Enviar function, so encoding and decoding are checked
 * against each other; hand-built records cover cases where exact bits matter. Expected values are
 * read back through Ler or the small getters.
 */
#include "ruvo/plataforma/virtual/area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "ruvo/comandos/injetor.h"

namespace ruvo::area_virtual {
namespace {

// Each text must give the expected monitors and survive being written and read again. The monitors
// are compared, not the texts, because "1920x1080" is written back as "1920x1080+0+0".
TEST(LerMonitores, Validos) {
  struct Caso {
    const char* texto;
    std::vector<Monitor> esperado;
  };
  const Caso casos[] = {
      {"1920x1080", {{0, 0, 1920, 1080}}},
      {"1920x1080+0+0,1280x1024+1920+0", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}},
      {"1280x1024-1280+0", {{-1280, 0, 1280, 1024}}},
      {"800x600+10-20", {{10, -20, 800, 600}}},
      {"1x1", {{0, 0, 1, 1}}},
      // Encostados não se sobrepõem; limites exatos valem.
      {"10x10+0+0,10x10+10+0,10x10+0+10", {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10}}},
      {"16384x16384+65536-65536", {{65536, -65536, 16384, 16384}}},
      {"5x5-0+0", {{0, 0, 5, 5}}},
  };
  for (const auto& c : casos) {
    const auto r = LerMonitores(c.texto);
    ASSERT_TRUE(r.ok()) << c.texto;
    EXPECT_EQ(*r, c.esperado) << c.texto;
    // Escrever e ler de volta dá o mesmo arranjo.
    const auto volta = LerMonitores(EscreverMonitores(*r));
    ASSERT_TRUE(volta.ok()) << EscreverMonitores(*r);
    EXPECT_EQ(*volta, c.esperado);
  }
  EXPECT_EQ(EscreverMonitores({{0, 0, 1920, 1080}, {-1280, 5, 1280, 1024}}),
            "1920x1080+0+0,1280x1024-1280+5");

  std::string dezesseis;
  // Sixteen monitors of 10 × 10 side by side, with X from 0 to 150. The extra one at 160 only
  // touches its neighbour, so nothing but the count can refuse it.
  for (int i = 0; i < 16; ++i)
    dezesseis += (i ? "," : "") + std::string("10x10+") + std::to_string(i * 10) + "+0";
  const auto r = LerMonitores(dezesseis);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 16u);
  EXPECT_TRUE(LerMonitores(dezesseis + ",10x10+160+0").error().Is(ErrMonitoresInvalidos));
}

TEST(LerMonitores, Invalidos) {
  // The cases fail at different stages: most break the grammar, "0x1080" and the overlaps parse
  // but fail in validos, and 16385 and 65537 are one past their limits. In "1e3x10" the number
  // ends after 1 and the next character is not the x.
  const char* casos[] = {
      "",
      "1920",
      "1920x",
      "x1080",
      "1920X1080",
      "1920*1080",
      " 1920x1080",
      "1920x1080 ",
      "1920x1080\n",
      "1920 x1080",
      "0x1080",
      "1920x0",
      "16385x10",
      "01920x1080",
      "1920x1080+0",
      "1920x1080+0+0+0",
      "1920x1080++0+0",
      "1920x1080+-1+0",
      "1920x1080+0x0",
      "1920x1080+0+",
      "+1920x1080",
      "-1920x1080",
      "1920x1080+65537+0",
      "1920x1080+0-65537",
      "99999999999999999999x1",
      "1x99999999999999999999",
      "1e3x10",
      "\xEF\xBC\x91x1",  // dígito de largura total
      "1920x1080,",
      ",1920x1080",
      "1920x1080,,10x10+1920+0",
      "1920x1080;10x10",
      // Sobrepostos, inclusive iguais.
      "1920x1080+0+0,1920x1080+1919+0",
      "10x10,10x10",
      "100x100+0+0,10x10+50+50",
  };
  for (const char* c : casos) {
    EXPECT_TRUE(LerMonitores(c).error().Is(ErrMonitoresInvalidos)) << c;
  }
}

TEST(Area, ArranjoInicialETroca) {
  Area padrao;
  EXPECT_EQ(padrao.Monitores(), (std::vector<Monitor>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(padrao.Ponteiro(), (Ponto{960, 540}));
  // A zero width makes the whole layout invalid, so the default takes its place.
  Area invalida({{0, 0, 0, 10}});
  EXPECT_EQ(invalida.Monitores(), (std::vector<Monitor>{{0, 0, 1920, 1080}}));

  // O ponteiro começa no centro do principal, mesmo que não seja o primeiro à esquerda.
  Area a({{0, 0, 1000, 800}, {-500, 0, 500, 400}});
  EXPECT_EQ(a.Ponteiro(), (Ponto{500, 400}));
  // These two share the square from (5, 5) to (9, 9); the refusal must leave both old monitors in
  // place.
  EXPECT_TRUE(a.TrocarMonitores({{0, 0, 10, 10}, {5, 5, 10, 10}}).Is(ErrMonitoresInvalidos));
  EXPECT_EQ(a.Monitores().size(), 2u);
  EXPECT_TRUE(a.TrocarMonitores({{0, 0, 300, 200}}).ok());
  // The pointer was at (500, 400), outside the new layout on both axes, so it stops at the last
  // pixel of each.
  EXPECT_EQ(a.Ponteiro(), (Ponto{299, 199}));
  // Only x is outside, so only x is clamped.
  a.MouseLocal(-50, 120);
  EXPECT_EQ(a.Ponteiro(), (Ponto{0, 120}));
}

// Cada pixel da área virtual, pelo InjetorRegistros, cai exatamente nele.
TEST(Area, MoverIdaEVoltaPorCadaPixel) {
  // The second layout is 49152 pixels wide, close to the 65536 up to which the conversion is
  // exact. The third is a single pixel away from the origin, where n - 1 is zero.
  const std::vector<std::vector<Monitor>> arranjos = {
      {{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}, {1920, 300, 1600, 900}},
      {{0, 0, 16384, 100}, {-16384, 0, 16384, 100}, {16384, -4000, 16384, 4000}},
      {{7, -3, 1, 1}},
  };
  for (const auto& mon : arranjos) {
    Area a(mon);
    ASSERT_EQ(a.Monitores(), mon);
    InjetorRegistros inj;
    inj.Tela = [&] { return Tela{mon}; };
    inj.Enviar = [&](const RegistroEntrada& r) { return a.Aplicar(r); };
    const Monitor v = Tela{mon}.Virtual();
    // One line and one column are enough, since x and y are converted independently; this costs
    // width + height moves instead of their product.
    const int y0 = v.Y + v.A / 3, x0 = v.X + v.L / 2;
    for (int x = v.X; x < v.X + v.L; ++x) {
      inj.Mover(x, y0);
      ASSERT_EQ(a.Ponteiro(), (Ponto{x, y0})) << EscreverMonitores(mon) << " x=" << x;
    }
    for (int y = v.Y; y < v.Y + v.A; ++y) {
      inj.Mover(x0, y);
      ASSERT_EQ(a.Ponteiro(), (Ponto{x0, y})) << EscreverMonitores(mon) << " y=" << y;
    }
    // Fora da área: preso na borda.
    inj.Mover(v.X - 100, v.Y + v.A + 100);
    EXPECT_EQ(a.Ponteiro(), (Ponto{v.X, v.Y + v.A - 1}));
    // One record per pixel of the line and of the column, plus the move outside the area: 4800 +
    // 1400 + 1 for the first layout.
    EXPECT_EQ(a.Ler().Injetados, static_cast<std::uint64_t>(v.L) + v.A + 1);
  }
}

RegistroEntrada Mouse(std::int32_t dx, std::int32_t dy, std::uint32_t dados, std::uint32_t flags) {
  // The zeroed record already has type 0, the mouse; only the four fields that Aplicar reads are
  // filled in.
  RegistroEntrada r{};
  const auto por = [&](int i, std::uint32_t v) {
    // Lowest byte first, the order in which u32 puts them together again.
    for (int k = 0; k < 4; ++k) r[i + k] = static_cast<std::uint8_t>(v >> 8 * k);
  };
  por(8, static_cast<std::uint32_t>(dx));
  por(12, static_cast<std::uint32_t>(dy));
  por(16, dados);
  por(20, flags);
  return r;
}

TEST(Area, MouseRelativoEAbsolutoNoPrincipal) {
  Area a({{0, 0, 101, 51}, {-100, 0, 100, 51}});
  EXPECT_TRUE(a.Aplicar(Mouse(-30, 7, 0, 0x0001)));
  // The start is the centre of the main monitor, (50, 25), so -30 and +7 give (20, 32).
  EXPECT_EQ(a.Ponteiro(), (Ponto{20, 32}));
  EXPECT_TRUE(a.Aplicar(Mouse(-1000, 1000, 0, 0x0001)));
  // The area spans X -100..100 and Y 0..50, so the large move stops in its lower left corner.
  EXPECT_EQ(a.Ponteiro(), (Ponto{-100, 50}));
  // Absoluto sem VIRTUALDESK: 0..65535 no monitor principal.
  EXPECT_TRUE(a.Aplicar(Mouse(32768, 65535, 0, 0x8001)));
  // On the main monitor, 101 wide, 32768 gives x = 50. Measured over the whole area, 201 wide from
  // -100, it would give 0, so the test tells the two references apart.
  EXPECT_EQ(a.Ponteiro(), (Ponto{50, 50}));
  // Sem MOVE as coordenadas não contam.
  EXPECT_TRUE(a.Aplicar(Mouse(0, 0, 0, 0xC000)));
  EXPECT_EQ(a.Ponteiro(), (Ponto{50, 50}));
  // Bits desconhecidos: registro inválido.
  EXPECT_FALSE(a.Aplicar(Mouse(0, 0, 0, 0x0201)));
  EXPECT_EQ(a.Ponteiro(), (Ponto{50, 50}));
}

TEST(Area, BotoesRodaETeclas) {
  Area a;
  InjetorRegistros inj;
  inj.Tela = [] { return Tela{{{0, 0, 1920, 1080}}}; };
  inj.Enviar = [&](const RegistroEntrada& r) { return a.Aplicar(r); };

  inj.Botao("esq", true);
  inj.Botao("meio", true);
  inj.Botao("dir", true);
  // Released between other actions, to show that a release removes only its own button.
  inj.Botao("meio", false);
  inj.Roda(-120);
  inj.Roda(360);
  inj.Tecla(0x10, false, true);  // Shift
  inj.Tecla(0x26, true, true);   // seta para cima, estendida
  inj.Tecla(0x10, false, false);
  Estado e = a.Ler();
  // Alphabetical because the buttons live in a set, although "esq" was pressed first.
  EXPECT_EQ(e.Botoes, (std::vector<std::string>{"dir", "esq"}));
  // -120 + 360: the amounts are summed with their sign.
  EXPECT_EQ(e.Roda, 240);
  EXPECT_EQ(e.Teclas, (std::vector<std::uint16_t>{0x26}));
  // Four button records, two wheel records and three key records.
  EXPECT_EQ(e.Injetados, 9u);
  EXPECT_EQ(e.Texto, "");

  // Registros inválidos não mudam nada nem contam.
  RegistroEntrada tipo2{};
  tipo2[0] = 2;
  // A Unicode record must carry virtual key 0; setting the Unicode bit on a record for key 0x41
  // breaks that rule.
  RegistroEntrada unicodeComVk = RegistroTecla(0x41, false, true);
  unicodeComVk[12] |= 0x04;
  RegistroEntrada scan = RegistroTecla(0x41, false, true);
  // 0x08 is not among the three keyboard flags that Aplicar accepts.
  scan[12] |= 0x08;
  // The last entry has virtual key 0 without the Unicode bit, so it names no key at all.
  for (const auto& r : {tipo2, unicodeComVk, scan, RegistroTecla(0, false, true)}) {
    EXPECT_FALSE(a.Aplicar(r));
  }
  EXPECT_EQ(a.Ler().Injetados, 9u);
  EXPECT_EQ(a.Ler().Teclas, (std::vector<std::uint16_t>{0x26}));
}

// Registro Unicode cru de uma unidade UTF-16, descendo.
RegistroEntrada Unidade(char16_t u) {
  RegistroEntrada r{};
  // Type 1 is the keyboard. The unit goes into the scan field at 10 and 11, and the key at 8 and 9
  // stays zero, as Aplicar requires.
  r[0] = 1;
  r[10] = static_cast<std::uint8_t>(u);
  r[11] = static_cast<std::uint8_t>(u >> 8);
  r[12] = 0x04;
  return r;
}

TEST(Area, TextoUnicodeEnterEBackspace) {
  Area a;
  InjetorRegistros inj;
  // Tela is left unset because keys and text carry no coordinates.
  inj.Enviar = [&](const RegistroEntrada& r) { return a.Aplicar(r); };

  inj.Texto("Olá 😀");
  EXPECT_EQ(a.Ler().Texto, "Olá 😀");
  EXPECT_EQ(a.Ler().Injetados, 12u);  // 6 unidades, desce e sobe
  // Backspace apaga o emoji inteiro (as duas unidades), depois o espaço.
  inj.Tecla(0x08, false, true);
  inj.Tecla(0x08, false, false);
  EXPECT_EQ(a.Ler().Texto, "Olá ");
  inj.Tecla(0x08, false, true);
  inj.Tecla(0x0D, false, true);
  // The carriage return is stored as a line break and the tab is kept as it is.
  inj.Texto("ç\r\t");
  EXPECT_EQ(a.Ler().Texto, "Olá\nç\n\t");
  // Both keys were pressed again without a release, so they are still held. The characters sent as
  // Unicode never enter this set.
  EXPECT_EQ(a.Ler().Teclas, (std::vector<std::uint16_t>{0x08, 0x0D}));

  // Substitutos sozinhos somem; o caractere seguinte fica.
  Area b;
  // The lone DC00 has nothing pending and is dropped, the first D83D is discarded when "c"
  // arrives, and the second is replaced by the third, which then joins DE00.
  for (const char16_t u : {u'a', char16_t(0xDC00), u'b', char16_t(0xD83D), u'c', char16_t(0xD83D),
                           char16_t(0xD83D), char16_t(0xDE00)}) {
    // A dropped half is still a valid record, so Aplicar returns true.
    EXPECT_TRUE(b.Aplicar(Unidade(u)));
  }
  EXPECT_EQ(b.Ler().Texto, "abc😀");
}

TEST(Area, TextoGuardaSoOFimSemPartirPares) {
  Area a;
  // 2048 emojis e um "x": 4097 unidades; cortar uma partiria o primeiro par.
  for (int i = 0; i < 2048; ++i) {
    a.Aplicar(Unidade(0xD83D));
    a.Aplicar(Unidade(0xDE00));
  }
  // The 2048 pairs fill exactly 4096 units without any cut; this one more unit triggers it.
  a.Aplicar(Unidade(u'x'));
  const std::string t = a.Ler().Texto;
  EXPECT_TRUE(base::ValidUtf8(t));
  const auto u16 = base::ToUtf16(t);
  ASSERT_TRUE(u16.has_value());
  // Counted in UTF-16 because the limit is in units: 2047 whole pairs and the "x".
  EXPECT_EQ(u16->size(), 4095u);
  // The last five bytes are the four of the emoji and the one of the "x".
  EXPECT_EQ(t.substr(t.size() - 5), "😀x");
}

TEST(Area, BloqueadaRecusaTudoEContaNoProcesso) {
  Area a;
  InjetorRegistros inj;
  inj.Tela = [] { return Tela{{{0, 0, 1920, 1080}}}; };
  inj.Enviar = [&](const RegistroEntrada& r) { return a.Aplicar(r); };
  inj.Texto("a");
  const Estado antes = a.Ler();

  a.Bloquear(true);
  // The counter belongs to the process, and other tests may have raised it, so only the difference
  // is compared.
  const std::uint64_t recusados = Bloqueados();
  inj.Mover(10, 10);
  inj.Botao("esq", true);
  inj.Roda(120);
  inj.Tecla(0x41, false, true);
  inj.Texto("bc");  // 4 registros
  // One each for the move, the button, the wheel and the key, plus four for the text.
  EXPECT_EQ(Bloqueados() - recusados, 8u);
  const Estado e = a.Ler();
  EXPECT_TRUE(e.Bloqueada);
  EXPECT_EQ(e.Ponteiro, antes.Ponteiro);
  EXPECT_TRUE(e.Botoes.empty());
  EXPECT_EQ(e.Roda, 0);
  EXPECT_TRUE(e.Teclas.empty());
  EXPECT_EQ(e.Texto, "a");
  EXPECT_EQ(e.Injetados, antes.Injetados);

  a.Bloquear(false);
  inj.Mover(10, 10);
  EXPECT_EQ(a.Ponteiro(), (Ponto{10, 10}));
  // Unblocking stops the count, and the accepted move adds nothing to it.
  EXPECT_EQ(Bloqueados() - recusados, 8u);
}

TEST(Area, FaixaVisibilidadeECallbacksQueChamamDeVolta) {
  Area a;
  EXPECT_FALSE(a.FaixaVisivel());
  EXPECT_FALSE(a.ApertarParar());
  EXPECT_FALSE(a.ApertarAtalho());
  // Without a band shown there is nothing to attach the shortcut to, so no number is given.
  EXPECT_FALSE(a.RegistrarAtalho([] {}).has_value());

  int parou = 0, atalhos = 0;
  // O botão tira a faixa e consulta a área de dentro do callback: nenhum
  // lock da área pode estar seguro.
  a.MostrarFaixa("rótulo", [&] {
    ++parou;
    // The band is still up when its callback starts: ApertarParar does not take it down, the
    // callback does.
    EXPECT_TRUE(a.FaixaVisivel());
    a.TirarFaixa();
    EXPECT_FALSE(a.Ler().FaixaMostrada);
  });
  std::uint64_t senha = 0;
  const auto registrado = a.RegistrarAtalho([&] {
    // The callback removes its own registration. It captures senha by reference, since the number
    // is known only after RegistrarAtalho returns and must be filled in before the first press.
    ++atalhos;
    a.DesfazerAtalho(senha);
  });
  ASSERT_TRUE(registrado.has_value());
  senha = *registrado;
  EXPECT_TRUE(a.FaixaVisivel());
  EXPECT_EQ(a.Ler().TextoFaixa, "rótulo");
  EXPECT_TRUE(a.Ler().AtalhoRegistrado);

  a.EsconderFaixa(true);
  EXPECT_FALSE(a.FaixaVisivel());
  // Hiding is separate from removing: the band counts as shown throughout, and only its visibility
  // changes.
  EXPECT_TRUE(a.Ler().FaixaMostrada);
  EXPECT_TRUE(a.Ler().FaixaEscondida);
  a.EsconderFaixa(false);
  EXPECT_TRUE(a.FaixaVisivel());

  EXPECT_TRUE(a.ApertarAtalho());
  EXPECT_EQ(atalhos, 1);
  // The first press undid the registration, so there is no callback left to run.
  EXPECT_FALSE(a.ApertarAtalho());
  EXPECT_TRUE(a.ApertarParar());
  EXPECT_EQ(parou, 1);
  const Estado e = a.Ler();
  EXPECT_FALSE(e.FaixaMostrada);
  EXPECT_EQ(e.TextoFaixa, "");
  // TirarFaixa also dropped the stop callback, so a second press does nothing.
  EXPECT_FALSE(a.ApertarParar());
  EXPECT_EQ(parou, 1);
}

// As injeções aplicadas e as marcas levam o instante do relógio dado; uma
// injeção recusada ou inválida não mexe no instante.
TEST(Area, InstantesDaInjecaoEDaMarca) {
  RelogioManual relogio;
  Area a({}, relogio.Funcao());
  // Before the first injection the instant keeps its default value.
  EXPECT_EQ(a.Ler().UltimaInjecao, Instante{});
  InjetorRegistros inj;
  inj.Tela = [&] { return Tela{a.Monitores()}; };
  inj.Enviar = [&](const RegistroEntrada& r) { return a.Aplicar(r); };

  relogio.Avancar(5ms);
  const Instante primeiro = relogio.Agora();
  inj.Mover(10, 20);
  EXPECT_EQ(a.Ler().UltimaInjecao, primeiro);

  relogio.Avancar(7ms);
  a.Bloquear(true);
  inj.Mover(30, 40);
  RegistroEntrada lixo{};
  lixo[0] = 9;  // tipo desconhecido
  a.Bloquear(false);
  EXPECT_FALSE(a.Aplicar(lixo));
  // The clock now stands at 12 ms after the start, yet the instant still shows 5 ms, as one record
  // was blocked and the other had an unknown type.
  EXPECT_EQ(a.Ler().UltimaInjecao, primeiro);
  inj.Mover(30, 40);
  EXPECT_EQ(a.Ler().UltimaInjecao, relogio.Agora());

  relogio.Avancar(3ms);
  // Marcar returns the instant of the change itself, without touching UltimaInjecao.
  EXPECT_EQ(a.Marcar(12), relogio.Agora());
  a.MoverJanela(-40, 25);
  const Estado e = a.Ler();
  EXPECT_EQ(e.Marca, 12u);
  EXPECT_EQ(e.Janela, (Ponto{-40, 25}));
  // Removing the block is dated in the same way as showing it.
  EXPECT_EQ(a.Marcar(0), relogio.Agora());
  EXPECT_EQ(a.Ler().Marca, 0u);
}

}  // namespace
}  // namespace ruvo::area_virtual
