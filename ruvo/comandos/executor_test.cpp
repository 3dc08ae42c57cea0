/*
 * Checks the executor through the calls its injector records: what each command type yields, which
 * errors leave the injector untouched, what SoltarBotoes and Fechar release, and how Guarda and
 * Pronto refuse. Pressed state and the closed flag don't carry over between tests, as each builds
 * its own Montagem. Reading the calls with Tirar also empties the list, so a check sees just what
 * came after the previous one.
 */
#include "ruvo/comandos/executor.h"

#include <gtest/gtest.h>

#include "ruvo/comandos/anotador_teste.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ruvo {
namespace {

using teste::Anotador;

Comando Mover(double x, double y) {
  Comando c;
  c.Tipo = "mover";
  c.X = x;
  c.Y = y;
  return c;
}
Comando Botao(const char* b, const char* acao) {
  Comando c;
  c.Tipo = "botao";
  c.Botao = b;
  c.Acao = acao;
  return c;
}
Comando Roda(double dy) {
  Comando c;
  c.Tipo = "roda";
  c.Dy = dy;
  return c;
}
Comando Tecla(const char* k, const char* acao) {
  Comando c;
  c.Tipo = "tecla";
  c.Tecla = k;
  c.Acao = acao;
  return c;
}
Comando Tipo(const char* t) {
  Comando c;
  c.Tipo = t;
  return c;
}

// Two monitors side by side, with the second one (index 1) shown. The lambda reads tela at each
// call, so a test can change the arrangement after building; it also holds this, so a Montagem has
// to stay where it was built. inj is declared before ex because ex is initialised from it.
struct Montagem {
  std::shared_ptr<Anotador> inj = std::make_shared<Anotador>();
  Tela tela{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, 1};
  std::unique_ptr<Executor> ex = NovoExecutor(inj, [this] { return tela; });
};

TEST(Executor, DespachoPorTipo) {
  struct Caso {
    Comando cmd;
    Erro erro;  // vazio: sem erro
    std::vector<std::string> chamadas;
  };
  // Mover(0.5, 0.5) lands on the shown monitor: 1920 + 0.5 * 1280 = 2560 and 0.5 * 1024 = 512.
  // Mover(1, 1) stops at the last pixel, 1920 + 1279 = 3199, not at 3200. Rows with an error
  // expect no calls.
  const Caso casos[] = {
      {Mover(0.5, 0.5), {}, {"Mover 2560 512"}},
      {Mover(1, 1), {}, {"Mover 3199 1023"}},
      {Botao("meio", "desce"), {}, {"Botao meio 1"}},
      {Botao("dir", "sobe"), {}, {"Botao dir 0"}},
      {Roda(1), {}, {"Roda -120"}},
      {Roda(-2.5), {}, {"Roda 300"}},
      {Roda(0.004), {}, {"Roda 0"}},
      {Roda(0.1875), {}, {"Roda -23"}},  // -22,5: metade para longe do zero
      {Roda(-0.1875), {}, {"Roda 23"}},
      {Tecla("UP", "desce"), {}, {"Tecla 38 e 1"}},
      {Tecla("A", "sobe"), {}, {"Tecla 65 - 0"}},
      {Tecla("F13", "desce"), ErrTeclaSemCodigo, {}},
      {Comando::DeTexto("olá"), {}, {"Texto olá"}},
      {Tipo("tela"), ErrTipoDesconhecido, {}},
      {Tipo("pular"), ErrTipoDesconhecido, {}},
  };
  for (const auto& c : casos) {
    Montagem m;
    const Erro e = m.ex->Executar(c.cmd);
    if (c.erro) {
      EXPECT_TRUE(e.Is(c.erro)) << c.cmd.Tipo << ": " << e.Text();
    } else {
      EXPECT_FALSE(e) << c.cmd.Tipo << ": " << e.Text();
    }
    EXPECT_EQ(m.inj->Tirar(), c.chamadas) << c.cmd.Tipo;
  }
}

TEST(Executor, MoverSemMonitorMostrado) {
  Montagem m;
  // Valid indices here are 0 and 1, so 2 names no monitor.
  m.tela.Mostrado = 2;
  EXPECT_TRUE(m.ex->Executar(Mover(0.5, 0.5)).Is(ErrMonitorNaoExiste));
  m.ex->Tela = nullptr;  // sem arranjo: nenhum monitor
  EXPECT_TRUE(m.ex->Executar(Mover(0.5, 0.5)).Is(ErrMonitorNaoExiste));
  EXPECT_TRUE(m.inj->Tirar().empty());
}

TEST(Executor, SoltaOQueFicouApertado) {
  Montagem m;
  // Ends with esq, SHIFT and A down: dir and UP were released, and F13 has no code, so it is
  // refused and not remembered.
  for (const Comando& c :
       {Botao("esq", "desce"), Botao("dir", "desce"), Botao("dir", "sobe"), Tecla("SHIFT", "desce"),
        Tecla("A", "desce"), Tecla("UP", "desce"), Tecla("UP", "sobe"), Tecla("F13", "desce")}) {
    (void)m.ex->Executar(c);
  }
  m.inj->Tirar();

  // SoltarBotoes solta só os botões; as teclas continuam.
  m.ex->SoltarBotoes();
  EXPECT_EQ(m.inj->Tirar(), (std::vector<std::string>{"Botao esq 0"}));
  m.ex->SoltarBotoes();
  EXPECT_TRUE(m.inj->Tirar().empty());

  // The press succeeds, so SoltarBotoes has not closed the executor, and Fechar now has a button
  // to release as well as the two keys.
  ASSERT_FALSE(m.ex->Executar(Botao("meio", "desce")));
  m.inj->Tirar();
  m.ex->Fechar();
  EXPECT_EQ(m.inj->Tirar(true),
            (std::vector<std::string>{"Botao meio 0", "Tecla 16 - 0", "Tecla 65 - 0"}));
  m.ex->Fechar();
  EXPECT_TRUE(m.inj->Tirar().empty());

  // Fechado: nada mais é obedecido, com erro próprio.
  const Erro e = m.ex->Executar(Botao("esq", "desce"));
  EXPECT_TRUE(e.Is(ErrExecutorFechado));
  EXPECT_TRUE(m.inj->Tirar().empty());
}

TEST(Executor, GuardaFechaMenosNaEspera) {
  struct Caso {
    Erro recusa;
    bool fecha;
  };
  // Is finds ErrGuardaEspera through one or two layers of wrapping, but goes by identity and not
  // by text.
  const Caso casos[] = {
      {ErrGuardaEspera, false},
      {Erro::Wrap("o Zunto ainda não confirmou: %w", ErrGuardaEspera), false},
      {Erro::Wrap("vida: %w", Erro::Wrap("espera", ErrGuardaEspera)), false},
      // Mesmo texto, outro valor: fecha.
      {Erro::New("comando aguardando liberação"), true},
      {Erro::New("sem confirmação recente do Zunto"), true},
  };
  for (const auto& c : casos) {
    Montagem m;
    int prontos = 0;
    Erro guarda = c.recusa;
    // Captured by reference, so assigning guarda below changes the answer of the next call.
    m.ex->Guarda = [&] { return guarda; };
    m.ex->Pronto = [&](const Comando&) {
      ++prontos;
      return Erro();
    };
    EXPECT_TRUE(m.ex->Executar(Roda(1)).Is(c.recusa)) << c.recusa.Text();
    EXPECT_EQ(prontos, 0);  // a guarda vem antes de Pronto
    guarda = Erro();        // mesmo que a guarda passe agora
    const Erro depois = m.ex->Executar(Roda(1));
    if (c.fecha) {
      EXPECT_TRUE(depois.Is(ErrExecutorFechado)) << c.recusa.Text();
      EXPECT_TRUE(m.inj->Tirar().empty());
    } else {
      EXPECT_FALSE(depois) << c.recusa.Text();
      EXPECT_EQ(m.inj->Tirar(), (std::vector<std::string>{"Roda -120"}));
    }
  }
}

TEST(Executor, ProntoRecusaSemFechar) {
  Montagem m;
  const Erro espera = Erro::New("esperando a confirmação das imagens");
  std::vector<std::string> vistos;
  bool recusar = true;
  m.ex->Pronto = [&](const Comando& c) {
    vistos.push_back(c.Tipo);
    return recusar ? espera : Erro();
  };
  EXPECT_TRUE(m.ex->Executar(Botao("esq", "desce")).Is(espera));
  EXPECT_TRUE(m.inj->Tirar().empty());
  m.ex->Fechar();  // o botão recusado não conta como apertado
  EXPECT_TRUE(m.inj->Tirar().empty());

  // A second executor, since m is closed. The copied Pronto still refers to the same vistos and
  // recusar, so the list at the end holds one botao from m and two mover from n.
  Montagem n;
  n.ex->Pronto = m.ex->Pronto;
  EXPECT_TRUE(n.ex->Executar(Mover(0, 0)).Is(espera));
  recusar = false;
  EXPECT_FALSE(n.ex->Executar(Mover(0, 0)));
  EXPECT_EQ(n.inj->Tirar(), (std::vector<std::string>{"Mover 1920 0"}));
  EXPECT_EQ(vistos, (std::vector<std::string>{"botao", "mover", "mover"}));
}

}  // namespace
}  // namespace ruvo
