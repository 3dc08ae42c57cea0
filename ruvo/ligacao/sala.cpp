// O lado da sala de Real: entrar, a vigia de presença de quem pediu, sair e
// mandar dados.
#include "ruvo/ligacao/sala.h"

#include <atomic>
#include <condition_variable>
#include <utility>
#include <variant>

#include "base/url.h"
#include "ruvo/ligacao/ligacao.h"

namespace ruvo::ligacao {
namespace {

class CompassoReal final : public Compasso {
 public:
  explicit CompassoReal(Duracao p) : periodo(p), proximo(std::chrono::steady_clock::now() + p) {}

  void Esperar(std::stop_token feito) override {
    std::unique_lock l(mu);
    cv.wait_until(l, feito, proximo, [] { return false; });
    // Tiques perdidos (vigia demorada) não se acumulam: o próximo fica no
    // futuro, na mesma fase.
    const auto agora = std::chrono::steady_clock::now();
    while (proximo <= agora) proximo += periodo;
  }

 private:
  const Duracao periodo;
  std::chrono::steady_clock::time_point proximo;
  std::mutex mu;
  std::condition_variable_any cv;
};

bool presente(const std::vector<std::shared_ptr<roomclient::RemoteParticipant>>& participantes,
              std::string_view quem) {
  for (const auto& p : participantes) {
    if (p && p->Identity() == quem) return true;
  }
  return false;
}

// Até `feito`: Sinal a cada tique em que quem pediu está na sala; depois de
// visto, a primeira ausência chama QuemPedeSaiu uma vez e encerra. Quem nunca
// chegou continua sendo esperado: o limite de espera é da máquina.
void vigiar(roomclient::Room& sala, const std::string& quemPede, const ChamadasSala& chamadas,
            Compasso& compasso, std::stop_token feito) {
  bool visto = false;
  for (;;) {
    compasso.Esperar(feito);
    if (feito.stop_requested()) return;
    if (presente(sala.GetRemoteParticipants(), quemPede)) {
      visto = true;
      if (chamadas.Sinal) chamadas.Sinal();
    } else if (visto) {
      if (chamadas.QuemPedeSaiu) chamadas.QuemPedeSaiu();
      return;
    }
  }
}

}  // namespace

Resultado<std::unique_ptr<Compasso>> CompassoDeRelogio(Duracao periodo) {
  if (periodo <= Duracao::zero()) return ErrCompassoPeriodo;
  return std::unique_ptr<Compasso>(std::make_unique<CompassoReal>(periodo));
}

bool motorOK(std::string_view url) {
  const auto u = base::ParseUrl(url);
  return u && (u->scheme == "ws" || u->scheme == "wss") && !u->host.empty();
}

Real::~Real() {
  fim.request_stop();
  vigias.Esperar();
}

Resultado<FuncaoSair> Real::Entrar(const Passe& passe, ChamadasSala chamadas) {
  // Cópia só do que a entrada usa: a chave não precisa de mais uma cópia.
  const std::string motor = passe.Motor, token = passe.Token, quemPede = passe.QuemPede;
  if (!motorOK(motor)) return ErrMotorInvalido;

  // "Feito": pedir de novo não faz nada, e o pedido acorda a vigia.
  std::stop_source feito;
  // A saída pedida por nós: uma recuperação que ela interrompe ainda termina
  // em OnDisconnected, mas a sessão já saiu e não ouve "sala fechou".
  auto saindo = std::make_shared<std::atomic<bool>>(false);

  roomclient::RoomCallback cb;
  cb.OnDisconnected = [feito, saindo, fechou = chamadas.SalaFechou]() mutable {
    feito.request_stop();
    if (fechou && !saindo->load()) fechou();
  };
  cb.OnDataPacket = [receber = chamadas.Receber](const roomclient::DataPacket& pacote,
                                                 const roomclient::DataReceiveParams& params) {
    const auto* dados = std::get_if<roomclient::UserDataPacket>(&pacote);
    if (dados != nullptr && receber) receber(params.SenderIdentity, dados->Payload);
  };
  auto conectada = ConectarSala ? ConectarSala(motor, token, std::move(cb))
                                : roomclient::ConnectToRoomWithToken(motor, token, std::move(cb));
  // O erro do cliente (em inglês) não chega à sessão.
  if (!conectada || !*conectada) return ErrNaoEntrouNaSala;
  std::shared_ptr<roomclient::Room> nova = std::move(*conectada);

  {
    std::lock_guard l(muSala);
    sala = nova;
  }

  auto compasso = CompassoVigia ? CompassoVigia() : nullptr;
  if (!compasso) compasso = std::move(CompassoDeRelogio(TiqueVigia).value());
  vigias.Lancar(
      [nova, quemPede, chamadas, compasso = std::move(compasso), feito, dono = fim.get_token()] {
        // O fim do dono também encerra a vigia.
        std::stop_callback encerrar(dono, [feito]() mutable { feito.request_stop(); });
        vigiar(*nova, quemPede, chamadas, *compasso, feito.get_token());
      });

  return FuncaoSair([this, nova, feito, saindo]() mutable {
    saindo->store(true);
    feito.request_stop();
    {
      std::lock_guard l(muSala);
      if (sala == nova) sala.reset();
    }
    nova->DisconnectWithReason(roomclient::DisconnectReason::CLIENT_INITIATED);
  });
}

std::shared_ptr<roomclient::LocalParticipant> Real::ParticipanteLocal() {
  std::shared_ptr<roomclient::Room> s;
  {
    std::lock_guard l(muSala);
    s = sala;
  }
  return s ? s->GetLocalParticipant() : nullptr;
}

Resultado<std::shared_ptr<TrilhaVideo>> Real::PublicarVideo(std::string_view quemPede,
                                                            base::ByteView k, int l, int a,
                                                            std::function<void()> pedirChave) {
  auto local = ParticipanteLocal();
  if (!local) return ErrForaDaSala;
  return ligacao::PublicarVideo(std::make_shared<participanteReal>(std::move(local)), quemPede, k,
                                l, a, std::move(pedirChave));
}

Erro Real::EnviarDados(const Contexto& ctx, std::string_view destino, base::ByteView dados) {
  auto local = ParticipanteLocal();
  if (!local) return ErrForaDaSala;
  return local->PublishDataPacketCtx(
      ctx,
      roomclient::UserDataPacket{base::Bytes(dados.begin(), dados.end()), std::string(TopicoTela)},
      {roomclient::WithDataPublishReliable(true),
       roomclient::WithDataPublishDestination({std::string(destino)})});
}

}  // namespace ruvo::ligacao
