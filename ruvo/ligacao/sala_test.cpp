#include "ruvo/ligacao/sala.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "roomclient/testing/bench.h"
#include "ruvo/ligacao/ligacao.h"

namespace ruvo::ligacao {
namespace {

using namespace std::chrono_literals;

// Prazo folgado para o que uma tarefa de fundo precisa fazer.
constexpr auto Folga = 10s;

// Participante remoto só com identidade.
class Remoto final : public roomclient::RemoteParticipant {
 public:
  explicit Remoto(std::string id) : id_(std::move(id)) {}
  std::string Identity() const override { return id_; }
  std::string SID() const override { return "PA_" + id_; }

 private:
  std::string id_;
};

// A sala e o participante local numa peça só: a mesma superfície estreita
// que a ligação usa do cliente.
class SalaFalsa final : public roomclient::Room,
                        public roomclient::LocalParticipant,
                        public std::enable_shared_from_this<SalaFalsa> {
 public:
  struct Publicado {
    Contexto ctx;
    roomclient::DataPacket pacote;
    roomclient::DataPublishOptions opcoes;  // as funções de opção aplicadas em ordem
  };

  // Room.
  std::shared_ptr<roomclient::LocalParticipant> GetLocalParticipant() override {
    return shared_from_this();
  }
  std::vector<std::shared_ptr<roomclient::RemoteParticipant>> GetRemoteParticipants() override {
    std::lock_guard l(mu);
    return presentes;
  }
  void DisconnectWithReason(roomclient::DisconnectReason reason) override {
    std::function<void()> recuperacao;
    {
      std::lock_guard l(mu);
      motivos.push_back(reason);
      if (recuperando) recuperacao = cb.OnDisconnected;
    }
    // Uma recuperação interrompida pela saída ainda avisa, antes de voltar.
    if (recuperacao) recuperacao();
  }

  // LocalParticipant.
  std::string Identity() const override { return "pc-1"; }
  std::string SID() const override { return "PA_pc-1"; }
  base::Error PublishDataPacketCtx(const base::ContextPtr& ctx,
                                   const roomclient::DataPacket& pacote,
                                   std::vector<roomclient::DataPublishOption> opcoes) override {
    roomclient::DataPublishOptions o;
    for (const auto& f : opcoes) f(o);
    std::lock_guard l(mu);
    publicados.push_back({ctx, pacote, std::move(o)});
    return erroPublicar;
  }
  void SetSubscriptionPermission(const roomclient::SubscriptionPermission&) override {}
  base::Result<roomclient::LocalTrackPublication> PublishTrack(
      const std::shared_ptr<roomclient::LocalTrack>&,
      const roomclient::TrackPublicationOptions&) override {
    return roomclient::ErrNoPeerConnection;
  }
  base::Error UnpublishTrack(std::string_view) override { return roomclient::ErrTrackNotFound; }

  void Presentes(const std::vector<std::string>& ids) {
    std::lock_guard l(mu);
    presentes.clear();
    for (const auto& id : ids) presentes.push_back(std::make_shared<Remoto>(id));
  }
  std::vector<Publicado> Publicados() {
    std::lock_guard l(mu);
    return publicados;
  }
  std::vector<roomclient::DisconnectReason> Motivos() {
    std::lock_guard l(mu);
    return motivos;
  }

  roomclient::RoomCallback cb;  // o que Entrar deu ao cliente
  Erro erroPublicar;
  bool recuperando = false;

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<roomclient::RemoteParticipant>> presentes;
  std::vector<Publicado> publicados;
  std::vector<roomclient::DisconnectReason> motivos;
};

using Motivos = std::vector<roomclient::DisconnectReason>;
constexpr auto PedidoDoCliente = roomclient::DisconnectReason::CLIENT_INITIATED;

// Conector que entrega as salas dadas, uma por entrada, e anota os pedidos.
struct ConectorFalso {
  struct Pedido {
    std::string url, token;
  };
  std::vector<base::Result<std::shared_ptr<roomclient::Room>>> respostas;
  std::vector<std::shared_ptr<SalaFalsa>> salas;
  std::vector<Pedido> pedidos;

  ConectorSala Funcao() {
    return [this](std::string_view url, std::string_view token,
                  roomclient::RoomCallback cb) -> base::Result<std::shared_ptr<roomclient::Room>> {
      pedidos.push_back({std::string(url), std::string(token)});
      if (pedidos.size() <= respostas.size()) return respostas[pedidos.size() - 1];
      auto s = std::make_shared<SalaFalsa>();
      s->cb = std::move(cb);
      salas.push_back(s);
      return std::shared_ptr<roomclient::Room>(s);
    };
  }
};

// Compasso à mão: o teste dá cada tique e espera a vigia tratá-lo.
class Batuta {
 public:
  NovoCompasso Funcao() {
    return [this]() -> std::unique_ptr<Compasso> {
      std::lock_guard l(mu);
      ++vivas;
      return std::make_unique<Manual>(*this);
    };
  }

  // Dá um tique; verdadeiro quando a vigia o tratou (voltou a esperar ou
  // terminou) dentro do prazo.
  bool Tique() {
    std::unique_lock l(mu);
    ++dados;
    cv.notify_all();
    const bool ok =
        cv.wait_for(l, Folga, [&] { return (dados == 0 && esperando > 0) || vivas == 0; });
    dados = 0;  // sem vigia, o tique se perde
    return ok;
  }
  // Verdadeiro quando não resta vigia dentro do prazo.
  bool Terminou() {
    std::unique_lock l(mu);
    return cv.wait_for(l, Folga, [&] { return vivas == 0; });
  }
  int Vivas() {
    std::lock_guard l(mu);
    return vivas;
  }

 private:
  class Manual final : public Compasso {
   public:
    explicit Manual(Batuta& dono) : b(dono) {}
    ~Manual() override {
      std::lock_guard l(b.mu);
      --b.vivas;
      b.cv.notify_all();
    }
    void Esperar(std::stop_token feito) override {
      std::unique_lock l(b.mu);
      ++b.esperando;
      b.cv.notify_all();
      if (b.cv.wait(l, feito, [&] { return b.dados > 0; })) --b.dados;
      --b.esperando;
      b.cv.notify_all();
    }

   private:
    Batuta& b;
  };

  std::mutex mu;
  std::condition_variable_any cv;
  int dados = 0, esperando = 0, vivas = 0;
};

// Contagem das chamadas da sessão.
struct Sessao {
  struct Recebido {
    std::string de;
    base::Bytes dados;
    friend bool operator==(const Recebido&, const Recebido&) = default;
  };
  std::mutex mu;
  std::vector<Recebido> recebidos;
  int sinais = 0, saidas = 0, fechadas = 0;

  ChamadasSala Chamadas() {
    return {
        [this](std::string_view de, base::ByteView d) {
          std::lock_guard l(mu);
          recebidos.push_back({std::string(de), base::Bytes(d.begin(), d.end())});
        },
        [this] {
          std::lock_guard l(mu);
          ++sinais;
        },
        [this] {
          std::lock_guard l(mu);
          ++saidas;
        },
        [this] {
          std::lock_guard l(mu);
          ++fechadas;
        },
    };
  }
  int Sinais() {
    std::lock_guard l(mu);
    return sinais;
  }
  int Saidas() {
    std::lock_guard l(mu);
    return saidas;
  }
  int Fechadas() {
    std::lock_guard l(mu);
    return fechadas;
  }
};

Passe passe(std::string motor = "wss://motor.exemplo") {
  Passe p;
  p.Token = "tok-1";
  p.Sala = "sala-1";
  p.Motor = std::move(motor);
  p.Identidade = "pc-1";
  p.QuemPede = "tel-1";
  return p;
}

// Um Real com o conector e o compasso de teste.
struct Montagem {
  ConectorFalso conector;
  Batuta batuta;
  Sessao sessao;
  Real real;

  Montagem() {
    real.ConectarSala = conector.Funcao();
    real.CompassoVigia = batuta.Funcao();
  }
  FuncaoSair Entrar(const Passe& p = passe()) {
    auto sair = real.Entrar(p, sessao.Chamadas());
    EXPECT_TRUE(sair) << sair.error().Text();
    return sair ? *sair : FuncaoSair();
  }
  Erro Enviar(std::string_view destino = "tel-1", std::string_view dados = "x") {
    return real.EnviarDados(NovoContexto(), destino, base::AsBytes(dados));
  }
};

TEST(MotorOK, Tabela) {
  struct Caso {
    std::string_view url;
    bool ok;
  } casos[] = {
      {"wss://motor.exemplo", true},
      {"ws://127.0.0.1:7880", true},
      {"WS://host", true},
      {"Wss://[::1]:7880/rtc?x=1", true},
      {"wss://host", true},
      {"http://x", false},
      {"https://motor.exemplo", false},
      {"ws://", false},
      {"wss://:443", false},
      {"ws:host", false},
      {"wsx://host", false},
      {"ws://u@host", false},
      {"ws://host:0", false},
      {"", false},
  };
  for (const auto& c : casos) EXPECT_EQ(motorOK(c.url), c.ok) << c.url;
}

TEST(Entrar, MotorInvalidoNemTentaConectar) {
  for (std::string_view motor : {"http://x", "ws://", "ws:host", "", "https://motor"}) {
    Montagem m;
    const auto r = m.real.Entrar(passe(std::string(motor)), m.sessao.Chamadas());
    ASSERT_FALSE(r) << motor;
    EXPECT_TRUE(r.error().Is(ErrMotorInvalido)) << motor;
    EXPECT_EQ(r.error().Text(), "endereço do motor inválido");
    EXPECT_TRUE(m.conector.pedidos.empty()) << motor;
  }
}

TEST(Entrar, ConectaComMotorEToken) {
  for (std::string_view motor : {"wss://host", "WSS://host", "WS://host"}) {
    Montagem m;
    auto sair = m.Entrar(passe(std::string(motor)));
    ASSERT_EQ(m.conector.pedidos.size(), 1u);
    EXPECT_EQ(m.conector.pedidos[0].url, motor);
    EXPECT_EQ(m.conector.pedidos[0].token, "tok-1");
    sair();
  }
}

TEST(Entrar, FalhaDaConexao) {
  // O erro do cliente, em inglês, não passa adiante.
  const Erro doCliente = roomclient::ErrCouldNotEstablish;
  struct Caso {
    const char* nome;
    base::Result<std::shared_ptr<roomclient::Room>> resposta;
  } casos[] = {
      {"erro do cliente", doCliente},
      {"sala nula", std::shared_ptr<roomclient::Room>()},
  };
  for (const auto& c : casos) {
    Montagem m;
    m.conector.respostas = {c.resposta};
    const auto r = m.real.Entrar(passe(), m.sessao.Chamadas());
    ASSERT_FALSE(r) << c.nome;
    EXPECT_TRUE(r.error().Is(ErrNaoEntrouNaSala)) << c.nome;
    EXPECT_FALSE(r.error().Is(doCliente)) << c.nome;
    EXPECT_EQ(r.error().Text(), "não entrou na sala");
    EXPECT_TRUE(m.Enviar().Is(ErrForaDaSala)) << c.nome;
    EXPECT_EQ(m.real.ParticipanteLocal(), nullptr) << c.nome;
    EXPECT_EQ(m.batuta.Vivas(), 0) << c.nome;
  }
}

TEST(Entrar, SoAsDuasChamadasDoClienteEPacotesDeUsuarioComQuemMandou) {
  Montagem m;
  auto sair = m.Entrar();
  ASSERT_EQ(m.conector.salas.size(), 1u);
  const auto& cb = m.conector.salas[0]->cb;
  ASSERT_TRUE(cb.OnDataPacket);
  ASSERT_TRUE(cb.OnDisconnected);
  EXPECT_FALSE(cb.OnDisconnectedWithReason);
  EXPECT_FALSE(cb.OnReconnecting);
  EXPECT_FALSE(cb.OnSignalReconnecting);
  EXPECT_FALSE(cb.OnReconnected);
  EXPECT_FALSE(cb.OnParticipantConnected);
  EXPECT_FALSE(cb.OnParticipantDisconnected);
  EXPECT_FALSE(cb.OnLocalTrackPublished);
  EXPECT_FALSE(cb.OnLocalTrackUnpublished);
  EXPECT_FALSE(cb.OnDataReceived);

  const auto remoto = std::make_shared<Remoto>("tel-1");
  struct Caso {
    roomclient::DataPacket pacote;
    roomclient::DataReceiveParams params;
  } casos[] = {
      {roomclient::UserDataPacket{{1, 2, 3}, "tela"}, {remoto, "tel-1", "tela"}},
      {roomclient::ChatMessage{"c1", "oi"}, {remoto, "tel-1", ""}},
      {roomclient::UserDataPacket{{4}, "outro"}, {nullptr, "x-9", "outro"}},
      {roomclient::SipDTMF{1, "1"}, {remoto, "tel-1", ""}},
      {roomclient::UserDataPacket{}, {nullptr, "", ""}},
  };
  for (const auto& c : casos) cb.OnDataPacket(c.pacote, c.params);
  const std::vector<Sessao::Recebido> esperados = {{"tel-1", {1, 2, 3}}, {"x-9", {4}}, {"", {}}};
  EXPECT_EQ(m.sessao.recebidos, esperados);
  sair();
}

TEST(Vigia, PresencaDeQuemPede) {
  struct Caso {
    const char* nome;
    std::vector<std::vector<std::string>> tiques;  // presentes em cada tique
    std::vector<int> sinais, saidas;               // contagens depois de cada tique
    bool termina;                                  // a vigia acaba sozinha
  } casos[] = {
      {"chega atrasado",
       {{}, {}, {"outro"}, {"tel-1"}, {"outro", "tel-1"}},
       {0, 0, 0, 1, 2},
       {0, 0, 0, 0, 0},
       false},
      {"sai e volta",
       {{"tel-1"}, {"tel-1"}, {"outro"}, {"tel-1"}},
       {1, 2, 2, 2},
       {0, 0, 1, 1},
       true},
      {"nunca chega", {{}, {"outro"}, {}, {}}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"byte a byte", {{"TEL-1"}, {"tel-1 "}, {"tel-"}}, {0, 0, 0}, {0, 0, 0}, false},
  };
  for (const auto& c : casos) {
    Montagem m;
    auto sair = m.Entrar();
    auto& sala = *m.conector.salas.at(0);
    for (std::size_t i = 0; i < c.tiques.size(); ++i) {
      sala.Presentes(c.tiques[i]);
      ASSERT_TRUE(m.batuta.Tique()) << c.nome << " " << i;
      EXPECT_EQ(m.sessao.Sinais(), c.sinais[i]) << c.nome << " " << i;
      EXPECT_EQ(m.sessao.Saidas(), c.saidas[i]) << c.nome << " " << i;
    }
    EXPECT_EQ(m.batuta.Vivas(), c.termina ? 0 : 1) << c.nome;
    sair();
    ASSERT_TRUE(m.batuta.Terminou()) << c.nome;
    EXPECT_EQ(m.sessao.Fechadas(), 0) << c.nome;
  }
}

TEST(Vigia, SalaQueCaiAvisaEEncerraAVigia) {
  Montagem m;
  auto sair = m.Entrar();
  auto& sala = *m.conector.salas.at(0);
  sala.Presentes({"tel-1"});
  ASSERT_TRUE(m.batuta.Tique());
  sala.cb.OnDisconnected();
  EXPECT_EQ(m.sessao.Fechadas(), 1);
  ASSERT_TRUE(m.batuta.Terminou());
  EXPECT_EQ(m.sessao.Sinais(), 1);
  EXPECT_EQ(m.sessao.Saidas(), 0);
  sair();
  EXPECT_EQ(sala.Motivos(), Motivos{PedidoDoCliente});
}

TEST(Sair, DesligaComoPedidoDoClienteESemAvisos) {
  // "recuperação interrompida": o cliente ainda chama OnDisconnected de
  // dentro de DisconnectWithReason; a sessão, que já saiu, não ouve.
  for (const bool recuperando : {false, true}) {
    Montagem m;
    auto sair = m.Entrar();
    auto& sala = *m.conector.salas.at(0);
    sala.recuperando = recuperando;
    sala.Presentes({"tel-1"});
    ASSERT_TRUE(m.batuta.Tique());
    ASSERT_FALSE(m.Enviar());

    sair();
    EXPECT_EQ(sala.Motivos(), Motivos{roomclient::DisconnectReason(1)}) << recuperando;
    ASSERT_TRUE(m.batuta.Terminou());
    const Erro e = m.Enviar();
    EXPECT_TRUE(e.Is(ErrForaDaSala));
    EXPECT_EQ(e.Text(), "fora da sala");
    EXPECT_EQ(m.real.ParticipanteLocal(), nullptr);
    EXPECT_EQ(sala.Publicados().size(), 1u);
    EXPECT_EQ(m.sessao.Sinais(), 1);
    EXPECT_EQ(m.sessao.Saidas(), 0);
    EXPECT_EQ(m.sessao.Fechadas(), 0) << recuperando;
  }
}

TEST(EnviarDados, PacoteConfiavelSoParaODestino) {
  Montagem m;
  EXPECT_TRUE(m.Enviar().Is(ErrForaDaSala));
  auto sair = m.Entrar();
  auto& sala = *m.conector.salas.at(0);

  const Contexto ctx = NovoContexto();
  const std::string dados("\x00\x01\xff", 3);
  ASSERT_FALSE(m.real.EnviarDados(ctx, "tel-1", base::AsBytes(dados)));
  sala.erroPublicar = roomclient::ErrDataChannelNotFound;
  const Erro e = m.real.EnviarDados(ctx, "outro", base::AsBytes("y"));
  EXPECT_EQ(e, roomclient::ErrDataChannelNotFound);  // o mesmo valor, não um embrulho

  const auto p = sala.Publicados();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].ctx, ctx);
  const auto* pacote = std::get_if<roomclient::UserDataPacket>(&p[0].pacote);
  ASSERT_NE(pacote, nullptr);
  EXPECT_EQ(pacote->Payload, base::Bytes({0x00, 0x01, 0xff}));
  EXPECT_EQ(pacote->Topic, "tela");
  EXPECT_EQ(p[0].opcoes.Reliable, std::optional<bool>(true));
  EXPECT_EQ(p[0].opcoes.DestinationIdentities, std::vector<std::string>{"tel-1"});
  EXPECT_EQ(p[0].opcoes.Topic, "");
  EXPECT_EQ(p[1].opcoes.DestinationIdentities, std::vector<std::string>{"outro"});
  sair();
}

TEST(Sair, NovaEntradaTrocaASalaESairDaVelhaNaoALimpa) {
  Montagem m;
  EXPECT_EQ(m.real.ParticipanteLocal(), nullptr);
  auto sairVelha = m.Entrar();
  auto sairNova = m.Entrar();
  ASSERT_EQ(m.conector.salas.size(), 2u);
  auto& velha = *m.conector.salas[0];
  auto& nova = *m.conector.salas[1];
  EXPECT_EQ(m.real.ParticipanteLocal(), nova.GetLocalParticipant());

  ASSERT_FALSE(m.Enviar());
  sairVelha();
  EXPECT_EQ(velha.Motivos(), Motivos{PedidoDoCliente});
  EXPECT_EQ(m.real.ParticipanteLocal(), nova.GetLocalParticipant());
  ASSERT_FALSE(m.Enviar());
  EXPECT_EQ(velha.Publicados().size(), 0u);
  EXPECT_EQ(nova.Publicados().size(), 2u);
  EXPECT_TRUE(nova.Motivos().empty());

  sairNova();
  EXPECT_TRUE(m.Enviar().Is(ErrForaDaSala));
  EXPECT_EQ(m.real.ParticipanteLocal(), nullptr);
  ASSERT_TRUE(m.batuta.Terminou());
}

TEST(Real, FimDoDonoEncerraAsVigias) {
  // Quem pediu nunca chegou e ninguém saiu: o destrutor não pode ficar
  // esperando a vigia para sempre.
  ConectorFalso conector;
  Batuta batuta;
  Sessao sessao;
  {
    Real r;
    r.ConectarSala = conector.Funcao();
    r.CompassoVigia = batuta.Funcao();
    ASSERT_TRUE(r.Entrar(passe(), sessao.Chamadas()));
    ASSERT_TRUE(batuta.Tique());
    EXPECT_EQ(batuta.Vivas(), 1);
  }
  EXPECT_EQ(batuta.Vivas(), 0);
  EXPECT_EQ(sessao.Sinais() + sessao.Saidas() + sessao.Fechadas(), 0);
}

TEST(CompassoDeRelogio, FeitoAcordaAEspera) {
  // A espera roda numa tarefa dona do que usa: se o pedido não a acordar, o
  // teste falha no prazo em vez de travar por uma hora.
  std::shared_ptr<Compasso> c = CompassoDeRelogio(std::chrono::hours(1)).value();
  std::stop_source feito;
  auto voltou = std::make_shared<std::promise<void>>();
  auto espera = voltou->get_future();
  std::thread([c, t = feito.get_token(), voltou] {
    c->Esperar(t);
    voltou->set_value();
  }).detach();
  feito.request_stop();
  ASSERT_EQ(espera.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "o pedido não acordou a espera";
  c->Esperar(feito.get_token());  // já pedido: volta na hora
  EXPECT_TRUE(feito.stop_requested());
}

TEST(CompassoDeRelogio, Tiqueia) {
  auto c = CompassoDeRelogio(std::chrono::milliseconds(1)).value();
  std::stop_source feito;
  for (int i = 0; i < 3; ++i) c->Esperar(feito.get_token());
}

// Sem período positivo o próximo tique nunca chegaria ao futuro.
TEST(CompassoDeRelogio, PeriodoSemDuracaoRecusado) {
  for (const Duracao p : {Duracao::zero(), Duracao(-1), Duracao(std::chrono::seconds(-1))}) {
    const auto c = CompassoDeRelogio(p);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(ErrCompassoPeriodo));
  }
}

// A ligação sobre o cliente de verdade, contra o servidor de sala da
// bancada: quem pede é um participante virtual.
TEST(Bancada, EntrarVigiarReceberEnviarESair) {
  roomclient::testing::Bench bancada;
  std::mutex mu;
  std::condition_variable cv;
  int sinais = 0, saiu = 0, fechou = 0;
  std::vector<std::pair<std::string, std::string>> recebidos;

  Real r;
  r.ConectarSala = [](std::string_view url, std::string_view token, roomclient::RoomCallback cb) {
    roomclient::JoinOptions o;
    o.LoopbackOnly = true;  // os testes ficam no loopback
    return roomclient::ConnectToRoomWithToken(url, token, std::move(cb), o);
  };
  Passe p;
  p.Motor = bancada.url();
  p.Token = bancada.Token("agente");
  p.QuemPede = "fone";
  ChamadasSala c;
  c.Receber = [&](std::string_view de, base::ByteView dados) {
    std::lock_guard l(mu);
    recebidos.emplace_back(std::string(de), std::string(base::AsText(dados)));
    cv.notify_all();
  };
  c.Sinal = [&] {
    std::lock_guard l(mu);
    ++sinais;
    cv.notify_all();
  };
  c.QuemPedeSaiu = [&] {
    std::lock_guard l(mu);
    ++saiu;
    cv.notify_all();
  };
  c.SalaFechou = [&] {
    std::lock_guard l(mu);
    ++fechou;
  };
  auto sair = r.Entrar(p, c);
  ASSERT_TRUE(sair.ok()) << sair.error().Text();

  // Quem pede chega depois do agente: o sinal vem no tique seguinte.
  bancada.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, Folga, [&] { return sinais > 0; }));
  }
  bancada.Call({{"t", "virtual_send"},
                {"from", "fone"},
                {"to", {"agente"}},
                {"payload", roomclient::testing::B64("toque")}});
  ASSERT_FALSE(r.EnviarDados(NovoContexto(), "fone", base::AsBytes("foto")));
  auto d = bancada.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], roomclient::testing::B64("foto"));
  EXPECT_EQ((*d)["topic"], "tela");
  EXPECT_EQ((*d)["label"], "_reliable");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, Folga, [&] { return !recebidos.empty(); }));
    EXPECT_EQ(recebidos[0], std::make_pair(std::string("fone"), std::string("toque")));
  }

  bancada.Call({{"t", "virtual_leave"}, {"identity", "fone"}});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, Folga, [&] { return saiu > 0; }));
  }
  (*sair)();
  EXPECT_EQ(r.EnviarDados(NovoContexto(), "fone", base::AsBytes("x")), ErrForaDaSala);
  auto saida = bancada.Next("client_leave");
  ASSERT_TRUE(saida);
  EXPECT_EQ((*saida)["reason"], "CLIENT_INITIATED");
  std::lock_guard l(mu);
  EXPECT_EQ(saiu, 1);
  EXPECT_EQ(fechou, 0);
}

}  // namespace
}  // namespace ruvo::ligacao
