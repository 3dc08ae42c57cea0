#include "ruvo/sessao/vida.h"

#include <vector>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class VidaTest : public testing::Test {
 protected:
  Duracao t{0};
  std::vector<Erro> cortes;
  std::shared_ptr<Vida> v = NovaVida(
      "ajuda-1", "con-1", [this] { return t; },
      [this](const Erro& e) {
        // O corte roda fora do trinco: pode consultar a vida.
        EXPECT_FALSE(v->Liberado());
        cortes.push_back(e);
      });

  Eco eco(std::uint64_t n, Duracao por = seconds(3)) {
    Eco e;
    e.Ajuda = "ajuda-1";
    e.Conexao = "con-1";
    e.N = n;
    e.Por = por;
    return e;
  }
};

TEST_F(VidaTest, SemRespostaCaiDepoisDaCarencia) {
  EXPECT_EQ(v->Enviar(), 1u);
  t = seconds(3) - nanoseconds(1);
  EXPECT_TRUE(v->Valer().Is(ErrAindaNaoConfirmou));
  EXPECT_TRUE(cortes.empty());
  t = seconds(3);
  EXPECT_TRUE(v->Valer().Is(ErrSemConfirmacao));
  ASSERT_EQ(cortes.size(), 1u);
  EXPECT_TRUE(cortes[0].Is(ErrSemConfirmacao));
  EXPECT_TRUE(v->Valer().Is(ErrAjudaEncerrada));
  EXPECT_EQ(v->Enviar(), 0u);
  EXPECT_EQ(cortes.size(), 1u);
}

TEST_F(VidaTest, ValidadeLimitadaA3sDesdeOEnvio) {
  const auto n = v->Enviar();
  t = milliseconds(500);
  ASSERT_TRUE(v->Receber(eco(n, seconds(10))));
  t = seconds(3) - nanoseconds(1);
  EXPECT_FALSE(v->Valer());
  t = seconds(3);
  EXPECT_TRUE(v->Valer().Is(ErrSemConfirmacao));
}

TEST_F(VidaTest, RespostasRecusadas) {
  for (int i = 0; i < 3; ++i) v->Enviar();  // 1 a 3
  struct Caso {
    const char* nome;
    Eco e;
  } casos[] = {
      {"ajuda alheia",
       [&] {
         auto e = eco(1);
         e.Ajuda = "ajuda-2";
         return e;
       }()},
      {"conexão alheia",
       [&] {
         auto e = eco(1);
         e.Conexao = "con-1 ";
         return e;
       }()},
      {"número nunca enviado", eco(4)},
      {"número zero", eco(0)},
      {"por zero", eco(1, Duracao::zero())},
      {"por negativo", eco(1, -seconds(1))},
  };
  for (const auto& c : casos) EXPECT_FALSE(v->Receber(c.e)) << c.nome;
  // No limite exato a resposta já chegou tarde.
  t = seconds(2);
  EXPECT_FALSE(v->Receber(eco(2, seconds(2))));
  EXPECT_TRUE(v->Receber(eco(2, seconds(2) + nanoseconds(1))));
}

TEST_F(VidaTest, SoRespostasMaisNovasContam) {
  for (int i = 0; i < 5; ++i) v->Enviar();
  auto e5 = eco(5);
  e5.ControleLiberado = true;
  e5.RodadaAtual = 7;
  ASSERT_TRUE(v->Receber(e5));
  auto e4 = eco(4);
  e4.ControleLiberado = false;
  e4.RodadaAtual = 9;
  EXPECT_FALSE(v->Receber(e4));
  EXPECT_FALSE(v->Receber(e5));  // repetida
  EXPECT_TRUE(v->Liberado());
  EXPECT_EQ(v->Rodada(), 7u);

  const auto n6 = v->Enviar();
  auto e6 = eco(n6);
  e6.ControleLiberado = false;
  e6.RodadaAtual = 2;  // rodada menor não baixa
  ASSERT_TRUE(v->Receber(e6));
  EXPECT_FALSE(v->Liberado());
  EXPECT_EQ(v->Rodada(), 7u);
}

TEST_F(VidaTest, LembraSoOs17MaisNovos) {
  for (int i = 0; i < 20; ++i) v->Enviar();
  EXPECT_FALSE(v->Receber(eco(3)));
  EXPECT_TRUE(v->Receber(eco(4)));
}

TEST_F(VidaTest, ValidadeSoAvanca) {
  const auto n1 = v->Enviar();
  t = seconds(1);
  const auto n2 = v->Enviar();
  ASSERT_TRUE(v->Receber(eco(n1, seconds(3))));  // vale até 3 s
  ASSERT_TRUE(v->Receber(eco(n2, seconds(1))));  // daria só até 2 s
  t = seconds(3) - nanoseconds(1);
  EXPECT_FALSE(v->Valer());
  t = seconds(3);
  EXPECT_TRUE(v->Valer());
}

TEST_F(VidaTest, FimDoZuntoMesmoAtrasado) {
  const auto n = v->Enviar();
  t = seconds(30);
  auto fim = eco(n);
  fim.Fim = true;
  EXPECT_TRUE(v->Receber(fim));
  ASSERT_EQ(cortes.size(), 1u);
  EXPECT_TRUE(cortes[0].Is(ErrZuntoMandouEncerrar));
  EXPECT_TRUE(cortes[0].Is(ErrAjudaEncerrada));
  EXPECT_EQ(cortes[0].Text(), "ajuda encerrada: o Zunto mandou encerrar");
  EXPECT_FALSE(v->Liberado());
  EXPECT_EQ(v->Enviar(), 0u);
  v->Encerrar();
  v->aposentar(ErrSemConfirmacao);
  EXPECT_EQ(cortes.size(), 1u);
}

TEST_F(VidaTest, EncerrarAposentaComErroProprio) {
  v->Encerrar();
  ASSERT_EQ(cortes.size(), 1u);
  EXPECT_TRUE(cortes[0].Is(ErrAjudaEncerrada));
  EXPECT_FALSE(cortes[0].Is(ErrZuntoMandouEncerrar));
  EXPECT_TRUE(v->Valer().Is(ErrAjudaEncerrada));
}

// O executor só continua aberto diante da espera pela primeira confirmação;
// o fim da vida tem erro distinto do executor fechado, com o mesmo texto.
TEST(VidaExecutor, SoAEsperaDeixaOExecutorAberto) {
  EXPECT_TRUE(ErrAindaNaoConfirmou.Is(ErrGuardaEspera));
  for (const Erro& e : {ErrSemConfirmacao, ErrAjudaEncerrada, ErrZuntoMandouEncerrar}) {
    EXPECT_FALSE(e.Is(ErrGuardaEspera)) << e.Text();
  }
  EXPECT_FALSE(ErrAjudaEncerrada.Is(ErrExecutorFechado));
  EXPECT_FALSE(ErrExecutorFechado.Is(ErrAjudaEncerrada));
}

TEST(VidaRelogio, SemRelogioMedeDesdeACriacao) {
  auto v = NovaVida("a", "c", nullptr, nullptr);
  EXPECT_TRUE(v->Valer().Is(ErrAindaNaoConfirmou));
  Eco e;
  e.Ajuda = "a";
  e.Conexao = "c";
  e.N = v->Enviar();
  e.Por = seconds(3);
  EXPECT_TRUE(v->Receber(e));
  EXPECT_FALSE(v->Valer());
}

}  // namespace
}  // namespace ruvo
