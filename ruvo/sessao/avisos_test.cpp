/*
 * Checks both steps by their literal wording: exchange type to reason, then reason to message. The
 * expected reasons are spelled out, not taken from the Motivo constants, so rewording a constant
 * that MotivoDaTroca returns makes a case fail.
 */
#include "ruvo/sessao/avisos.h"

#include <gtest/gtest.h>

namespace ruvo {
namespace {

TEST(MotivoDaTroca, TabelaDeTipos) {
  const std::pair<const char*, const char*> casos[] = {
      {"usado", "o pedido já tinha sido usado"},
      {"pontas", "o pedido não vale mais (o Tarumo mudou ou acabou)"},
      {"vencido", "o pedido venceu antes de o programa abrir"},
      {"ilegivel", "resposta do Zunto ilegível"},
      {"invalido", "o Zunto não reconheceu o pedido (programa de outro Zunto?)"},
      {"nao_vale", "o pedido não vale mais (o Tarumo mudou ou acabou)"},
      {"sem_resposta", "sem resposta do Zunto (internet, firewall ou antivírus)"},
      {"Usado", "erro interno"},
      {"outro", "erro interno"},
  };
  for (const auto& [tipo, motivo] : casos) {
    const Erro e = NovoErroTroca(tipo);
    EXPECT_EQ(e.Text(), std::string("troca recusada: ") + tipo);
    EXPECT_EQ(MotivoDaTroca(e), motivo) << tipo;
  }
}

TEST(MotivoDaTroca, AchaNaCadeiaOuDaErroInterno) {
  // Two wraps leave the ErroTroca two levels down, so the search must go past the outer errors.
  const Erro dentro = Erro::Wrap("troca: %w", Erro::Wrap("http: %w", NovoErroTroca("vencido")));
  EXPECT_EQ(MotivoDaTroca(dentro), "o pedido venceu antes de o programa abrir");
  // Same text as NovoErroTroca("usado") but without the detail: the reason comes from the
  // ErroTroca, not from reading the text.
  EXPECT_EQ(MotivoDaTroca(Erro::New("troca recusada: usado")), "erro interno");
  EXPECT_EQ(MotivoDaTroca(Erro()), "erro interno");
}

TEST(TextoParaPessoa, MostraOuCala) {
  // Each of these needs its own row; without one, the fallback would answer with mostrar true.
  for (const char* calado : {"Tarumo parou", "pessoa recusou", "atalho de parada",
                             "pessoa apertou Parar", "o Zunto encerrou a ajuda"}) {
    const auto t = TextoParaPessoa(calado);
    EXPECT_FALSE(t.mostrar) << calado;
    EXPECT_EQ(t.texto, "") << calado;
  }
  EXPECT_EQ(TextoParaPessoa("sem sinal").texto,
            "A conexão caiu e o controle parou por segurança.\n\nPeça a ajuda de novo pelo Zunto.");
  EXPECT_EQ(TextoParaPessoa("já existe uma ajuda em andamento neste computador").texto,
            "Já existe uma ajuda em andamento neste computador. Pare a anterior (botão Parar na "
            "faixa vermelha) e peça de novo.");
  EXPECT_TRUE(TextoParaPessoa("sala fechou").mostrar);
}

TEST(TextoParaPessoa, ReservaSoComTextoExato) {
  // "Sem sinal" misses its row by a capital, "sala fechou " by a trailing space, the next one by
  // its accents. The empty reason leaves "()" in the message.
  const char* reserva[] = {"erro interno",
                           "evento fora de hora",
                           "Sem sinal",
                           "sala fechou ",
                           "faixa de aviso nao ficou visivel",
                           ""};
  for (const char* m : reserva) {
    const auto t = TextoParaPessoa(m);
    EXPECT_TRUE(t.mostrar);
    EXPECT_EQ(t.texto, std::string("O controle parou por um erro do programa (") + m +
                           ").\n\nPeça a ajuda de novo pelo Zunto.");
  }
}

}  // namespace
}  // namespace ruvo
