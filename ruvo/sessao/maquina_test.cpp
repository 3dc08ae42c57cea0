/*
 * Checks the machine's transitions, deadlines, reasons and command gate against a clock moved by
 * hand, so limits can be tested to the nanosecond without sleeping. The fixture collects each
 * delivered reason in saidas, and the tests compare that list with what should have ended the
 * session. Table tests build a new machine per case and clear saidas first. The last test leaves
 * the fixture aside and uses real threads to check that competing ends deliver one reason.
 */
#include "ruvo/sessao/maquina.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class MaquinaTest : public testing::Test {
 protected:
  RelogioManual relogio;
  std::vector<Motivo> saidas;
  // The lambda reads m through this when the exit runs, long after m was assigned. relogio and
  // saidas are declared before m, so they are destroyed after it.
  std::shared_ptr<Maquina> m = Maquina::Nova(relogio.Funcao(), [this](const Motivo& mo) {
    // A saída pode consultar a máquina: ela já soltou o trinco.
    EXPECT_EQ(m->Estado(), Encerrado);
    saidas.push_back(mo);
  });

  void naSala() {
    for (int e : {Abriu, Aceitou, Trocou, Entrou}) m->Aplicar(e);
    ASSERT_EQ(m->Estado(), NaSala);
  }
};

TEST_F(MaquinaTest, TemposLimiteSaoEstritos) {
  struct Caso {
    std::vector<int> eventos;
    Duracao espera;
    Motivo motivo;
  } casos[] = {
      {{Abriu}, seconds(60), "ninguém respondeu à janela de aceite a tempo"},
      {{Abriu, Aceitou}, seconds(15), "troca do bilhete demorou demais"},
      {{Abriu, Aceitou, Trocou}, seconds(15), "troca do bilhete demorou demais"},
      {{Abriu, Aceitou, Entrou, FaixaApareceu}, seconds(10), "sem sinal"},
      {{Abriu, Aceitou, Entrou}, seconds(5), "faixa de aviso não ficou visível"},
  };
  // Each case stops exactly on its limit, where Tick must stay quiet, then goes one nanosecond
  // past it. The third case shows that Trocou does not restart the 15 s: they still count from
  // Aceitou. The fourth shows the banner so that the 5 s limit cannot fire before the 10 s one.
  for (const auto& c : casos) {
    saidas.clear();
    m = Maquina::Nova(relogio.Funcao(), [this](const Motivo& mo) { saidas.push_back(mo); });
    for (int e : c.eventos) m->Aplicar(e);
    relogio.Avancar(c.espera);
    m->Tick();
    EXPECT_TRUE(saidas.empty()) << c.motivo;
    relogio.Avancar(nanoseconds(1));
    m->Tick();
    EXPECT_EQ(saidas, std::vector<Motivo>{c.motivo});
    EXPECT_EQ(m->MotivoFinal(), c.motivo);
  }
  // Inicial não tem limite.
  auto inicial = Maquina::Nova(relogio.Funcao(), nullptr);
  relogio.Avancar(std::chrono::hours(24));
  inicial->Tick();
  EXPECT_EQ(inicial->Estado(), Inicial);
}

TEST_F(MaquinaTest, EventosForaDeHora) {
  const std::vector<std::vector<int>> casos = {
      {Abriu, Abriu},
      {Abriu, Entrou},
      {Aceitou},
      {Recusou},
      {Trocou},
      {Abriu, Trocou},
      {Abriu, Aceitou, Entrou, Entrou},
      {Abriu, Aceitou, Entrou, Trocou},
      {12},
      {-1},
  };
  // Each sequence is valid up to its last event, which alone must end the session. The values 12
  // and -1 lie just outside Evento and reach the default branch of Aplicar.
  for (const auto& eventos : casos) {
    saidas.clear();
    m = Maquina::Nova(relogio.Funcao(), [this](const Motivo& mo) { saidas.push_back(mo); });
    for (int e : eventos) m->Aplicar(e);
    EXPECT_EQ(saidas, std::vector<Motivo>{"evento fora de hora"});
  }
}

TEST_F(MaquinaTest, FinsPorEvento) {
  const std::pair<std::vector<int>, Motivo> casos[] = {
      {{Abriu, Recusou}, "pessoa recusou"},
      {{ApertouParar}, "pessoa apertou Parar"},
      {{Abriu, ApertouAtalho}, "atalho de parada"},
      {{Abriu, Aceitou, SalaFechou}, "sala fechou"},
      {{Abriu, Aceitou, Entrou, QuemPedeSaiu}, "Tarumo parou"},
      {{Abriu, ErroInterno}, "erro interno"},
  };
  for (const auto& [eventos, motivo] : casos) {
    saidas.clear();
    m = Maquina::Nova(relogio.Funcao(), [this](const Motivo& mo) { saidas.push_back(mo); });
    for (int e : eventos) m->Aplicar(e);
    EXPECT_EQ(saidas, std::vector<Motivo>{motivo});
  }
}

TEST_F(MaquinaTest, DepoisDoFimNadaMuda) {
  naSala();
  m->Encerrar("");
  EXPECT_EQ(saidas, std::vector<Motivo>{"erro interno"});
  // Runs through the twelve events plus one unknown value on either side. Aplicar returns before
  // its switch once the state is Encerrado, so not even the unknown values can replace the first
  // reason.
  for (int e = -1; e <= 12; ++e) m->Aplicar(e);
  m->Encerrar("sala fechou");
  relogio.Avancar(std::chrono::hours(1));
  m->Tick();
  m->Sinal();
  m->MouseLocal();
  EXPECT_EQ(saidas.size(), 1u);
  EXPECT_EQ(m->Estado(), Encerrado);
  EXPECT_EQ(m->MotivoFinal(), "erro interno");
  EXPECT_TRUE(m->Liberado().Is(ErrForaDaSala));
}

TEST_F(MaquinaTest, SemSaidaAindaGravaOMotivo) {
  auto sozinha = Maquina::Nova(relogio.Funcao(), nullptr);
  sozinha->Encerrar("o Zunto encerrou a ajuda");
  EXPECT_EQ(sozinha->Estado(), Encerrado);
  EXPECT_EQ(sozinha->MotivoFinal(), "o Zunto encerrou a ajuda");
}

TEST_F(MaquinaTest, LiberadoNaOrdemEPausaDoMouse) {
  EXPECT_TRUE(m->Liberado().Is(ErrForaDaSala));
  naSala();
  EXPECT_TRUE(m->Liberado().Is(ErrFaixaInvisivel));
  m->Aplicar(FaixaApareceu);
  EXPECT_FALSE(m->Liberado());
  m->MouseLocal();
  EXPECT_TRUE(m->Liberado().Is(ErrMouseLocal));
  relogio.Avancar(milliseconds(1500));
  // The second movement comes at 1.5 s and moves the end of the pause from 2 s to 3.5 s. At 3.499
  // s the gate still refuses; at 3.5 s it opens, because Liberado compares with a strict
  // less-than.
  m->MouseLocal();  // estende a pausa
  relogio.Avancar(milliseconds(1999));
  EXPECT_TRUE(m->Liberado().Is(ErrMouseLocal));
  relogio.Avancar(milliseconds(1));
  EXPECT_FALSE(m->Liberado());
  m->Aplicar(FaixaSumiu);
  EXPECT_TRUE(m->Liberado().Is(ErrFaixaInvisivel));
}

TEST_F(MaquinaTest, FaixaSumidaContaDesdeOPrimeiroAviso) {
  naSala();
  m->Aplicar(FaixaApareceu);
  m->Aplicar(FaixaSumiu);
  for (int i = 0; i < 20; ++i) {  // 5 s em passos de 250 ms
    relogio.Avancar(milliseconds(250));
    m->Sinal();
    // The banner is already gone, so this repeat must leave faixaDesde alone. If it restarted the
    // window, the Tick after the loop, at 5.001 s, would not end the session.
    m->Aplicar(FaixaSumiu);
    m->Tick();
  }
  EXPECT_TRUE(saidas.empty());
  relogio.Avancar(milliseconds(1));
  m->Tick();
  EXPECT_EQ(saidas, std::vector<Motivo>{"faixa de aviso não ficou visível"});
}

TEST_F(MaquinaTest, FaixaQueVoltaReiniciaAJanela) {
  naSala();
  relogio.Avancar(seconds(4));
  // The banner shows at 4 s and vanishes at once, so the 5 s count from there and not from entry.
  // At 9 s the limit is just reached; one nanosecond later it is passed.
  m->Aplicar(FaixaApareceu);
  m->Aplicar(FaixaSumiu);
  relogio.Avancar(seconds(5));
  m->Sinal();
  m->Tick();
  EXPECT_TRUE(saidas.empty());
  relogio.Avancar(nanoseconds(1));
  m->Tick();
  EXPECT_EQ(saidas, std::vector<Motivo>{"faixa de aviso não ficou visível"});
}

TEST_F(MaquinaTest, SinalDoPedidor) {
  naSala();
  m->Aplicar(FaixaApareceu);
  relogio.Avancar(seconds(9));
  m->Sinal();
  relogio.Avancar(seconds(9));
  m->Tick();
  EXPECT_TRUE(saidas.empty());
  // The last signal came at 9 s. The Tick at 18 s sees 9 s of silence and passes; this one sees
  // 10.1 s and ends the session.
  relogio.Avancar(milliseconds(1100));
  m->Tick();
  EXPECT_EQ(saidas, std::vector<Motivo>{"sem sinal"});
}

TEST(MaquinaConcorrencia, SaidaUmaVezComMuitasFontes) {
  std::atomic<int> saidas{0};
  std::shared_ptr<Maquina> m;
  m = Maquina::Nova(nullptr, [&](const Motivo&) {
    (void)m->Estado();
    saidas++;
  });
  for (int e : {Abriu, Aceitou, Entrou}) m->Aplicar(e);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        m->Sinal();
        m->Tick();
        (void)m->Liberado();
        if (k == 100) i % 2 ? m->Aplicar(SalaFechou) : m->Encerrar("sem sinal");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(saidas.load(), 1);
}

}  // namespace
}  // namespace ruvo
