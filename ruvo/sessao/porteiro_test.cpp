/*
 * Checks both gates together with a real reader, cipher and machine, using a sealing side that
 * plays the phone. Packets go through receber into PorteiroCifrado, which checks the sender and
 * opens the envelope before a command reaches Porteiro and the machine. The returned error shows
 * which step refused, and the order of those steps is what the tests protect. A command passes
 * only after liberar has taken the machine into the room with the banner visible.
 */
#include "ruvo/sessao/porteiro.h"

#include <vector>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// O celular sela com as famílias 17 e 18 sob a mesma K.
class PorteiroTest : public testing::Test {
 protected:
  const std::vector<std::uint8_t> k = std::vector<std::uint8_t>(32, 0x5A);
  RelogioManual relogio;
  std::shared_ptr<Maquina> maquina = Maquina::Nova(relogio.Funcao(), nullptr);
  std::shared_ptr<Cifrador> celular = NovoCifrador(k, {FamiliaComando, FamiliaPedido}).value();
  PorteiroCifrado portao;
  std::vector<std::pair<std::string, Aberto>> pedidos;

  void SetUp() override {
    portao.A = NovoAbridor(k, "ajuda-1", {FamiliaComando, FamiliaPedido}).value();
    portao.P = std::make_shared<Porteiro>();
    portao.P->L = NovoLeitor("celular-1", relogio.Funcao());
    portao.P->M = maquina;
  }

  void liberar() {
    for (int e : {Abriu, Aceitou, Entrou, FaixaApareceu}) maquina->Aplicar(e);
    ASSERT_FALSE(maquina->Liberado());
  }

  base::Bytes selar(std::uint8_t familia, std::string_view corpo) {
    CabecalhoCifra c;
    c.A = "ajuda-1";
    return celular->Cifrar(familia, base::AsBytes(corpo), c).value();
  }

  Resultado<Comando> receber(const base::Bytes& pacote, std::string_view de = "celular-1") {
    return portao.Receber(de, pacote);
  }

  static constexpr std::string_view mover = R"({"v":1,"t":"mover","x":0.5,"y":0.5})";
};

TEST_F(PorteiroTest, ComandoDoPedidorPassaEDaSinal) {
  liberar();
  // The command arrives at 9 s and the Tick runs at 18 s. Without the signal that a valid command
  // gives, 18 s would exceed the 10 s limit and end the session.
  relogio.Avancar(seconds(9));
  auto r = receber(selar(FamiliaComando, mover));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Tipo, "mover");
  // O sinal do comando adiou o "sem sinal".
  relogio.Avancar(seconds(9));
  maquina->Tick();
  EXPECT_EQ(maquina->Estado(), NaSala);
}

TEST_F(PorteiroTest, RemetenteErradoNaoAbreNemCobra) {
  liberar();
  const auto pacote = selar(FamiliaComando, mover);
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(receber(pacote, "intruso").error().Is(ErrRemetente));
    // The trailing space matters: the sender is compared exactly, with no trimming.
    EXPECT_TRUE(receber(pacote, "celular-1 ").error().Is(ErrRemetente));
  }
  EXPECT_TRUE(receber(pacote).ok());  // o contador não foi gasto pelo intruso

  // Without a Porteiro there is no reader to say who the requester is, so the gate refuses before
  // it opens the packet.
  PorteiroCifrado semPorteiro;
  semPorteiro.A = portao.A;
  EXPECT_TRUE(semPorteiro.Receber("celular-1", pacote).error().Is(ErrRemetente));
  // An empty sender would equal an empty requester, which is why the gate refuses an empty
  // requester before comparing.
  portao.P->L = NovoLeitor("", relogio.Funcao());
  EXPECT_TRUE(receber(selar(FamiliaComando, mover), "").error().Is(ErrRemetente));
}

TEST_F(PorteiroTest, LixoDoPedidorGastaAJanela) {
  liberar();
  base::Bytes lixo(40, 0x01);
  // A hundred unreadable packets use up the budget shared with commands, so the valid command that
  // follows gets ErrRitmo. One second later there is room again, and the command is sealed anew
  // because a number already opened is refused as a repeat.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(receber(lixo).error().Is(ErrCifraNumero));
  EXPECT_TRUE(receber(selar(FamiliaComando, mover)).error().Is(ErrRitmo));
  relogio.Avancar(seconds(1));
  EXPECT_TRUE(receber(selar(FamiliaComando, mover)).ok());
}

TEST_F(PorteiroTest, SemLiberacaoNadaELidoNemCobrado) {
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(receber(selar(FamiliaComando, mover)).error().Is(ErrForaDaSala));
  }
  liberar();
  maquina->MouseLocal();
  // The body is not a valid command, yet the answer is ErrMouseLocal: the machine is asked before
  // the reader sees the text.
  EXPECT_TRUE(receber(selar(FamiliaComando, "lixo")).error().Is(ErrMouseLocal));
  relogio.Avancar(seconds(2));
  EXPECT_TRUE(receber(selar(FamiliaComando, mover)).ok());
}

TEST_F(PorteiroTest, PedidosVaoAoDestino) {
  liberar();
  const auto pedido = selar(FamiliaPedido, R"({"t":"quadro"})");
  EXPECT_TRUE(receber(pedido).error().Is(ErrCifraPedidoSemDestino));
  portao.Pedido = [&](std::string_view de, const Aberto& a) { pedidos.emplace_back(de, a); };
  const auto outro = selar(FamiliaPedido, R"({"t":"video_visto"})");
  auto r = receber(outro);
  EXPECT_TRUE(r.error().Is(ErrCifraPedidoDeQuadro));
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].first, "celular-1");
  EXPECT_EQ(pedidos[0].second.Familia, FamiliaPedido);
  // This is the second packet sealed here; the first took number 1 even though it had no
  // destination.
  EXPECT_EQ(pedidos[0].second.Contador, 2u);
  EXPECT_EQ(base::AsText(pedidos[0].second.Claro), R"({"t":"video_visto"})");
  // Pedidos não precisam de liberação nem passam pelo leitor.
  maquina->Aplicar(FaixaSumiu);
  EXPECT_TRUE(receber(selar(FamiliaPedido, "{}")).error().Is(ErrCifraPedidoDeQuadro));
}

TEST_F(PorteiroTest, RepeticaoEFalhaDoLeitor) {
  liberar();
  const auto pacote = selar(FamiliaComando, mover);
  EXPECT_TRUE(receber(pacote).ok());
  EXPECT_TRUE(receber(pacote).error().Is(ErrCifraRepetidoOuMenor));
  // The envelope opens, so the reader's own error comes back unchanged through both gates.
  EXPECT_TRUE(receber(selar(FamiliaComando, R"({"v":2})")).error().Is(ErrVersao));
}

}  // namespace
}  // namespace ruvo
