// O lado da sala de Real: entrar, a vigia de presença de quem pediu, sair e
// mandar dados.
#include "ruvo/ligacao/sala.h"

#include <condition_variable>
#include <utility>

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

bool presente(const std::vector<RemoteParticipantInfo>& participantes, std::string_view quem) {
  for (const auto& p : participantes) {
    if (p.Identity == quem) return true;
  }
  return false;
}

// Até `feito`: Sinal a cada tique em que quem pediu está na sala; depois de
// visto, a primeira ausência chama QuemPedeSaiu uma vez e encerra. Quem nunca
// chegou continua sendo esperado: o limite de espera é da máquina.
void vigiar(Room& sala, const std::string& quemPede, const ChamadasSala& chamadas,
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

std::unique_ptr<Compasso> CompassoDeRelogio(Duracao periodo) {
  return std::make_unique<CompassoReal>(periodo);
}

bool motorOK(std::string_view url) {
  const auto u = DividirURL(url);
  return u && (u->Esquema == "ws" || u->Esquema == "wss") && !u->Host.empty();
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

  RoomCallback cb;
  cb.OnDisconnected = [feito, fechou = chamadas.SalaFechou]() mutable {
    feito.request_stop();
    if (fechou) fechou();
  };
  cb.OnDataPacket = [receber = chamadas.Receber](const DataPacket& pacote,
                                                 const DataReceiveParams& params) {
    const auto* dados = dynamic_cast<const UserDataPacket*>(&pacote);
    if (dados != nullptr && receber) receber(params.SenderIdentity, dados->Payload);
  };
  if (!ConectarSala) return ErrNaoEntrouNaSala;
  auto conectada = ConectarSala(motor, token, std::move(cb));
  if (!conectada || !*conectada) return ErrNaoEntrouNaSala;
  std::shared_ptr<Room> nova = std::move(*conectada);

  {
    std::lock_guard l(muSala);
    sala = nova;
  }

  auto compasso = CompassoVigia ? CompassoVigia() : nullptr;
  if (!compasso) compasso = CompassoDeRelogio(TiqueVigia);
  vigias.Lancar(
      [nova, quemPede, chamadas, compasso = std::move(compasso), feito, dono = fim.get_token()] {
        // O fim do dono também encerra a vigia.
        std::stop_callback encerrar(dono, [feito]() mutable { feito.request_stop(); });
        vigiar(*nova, quemPede, chamadas, *compasso, feito.get_token());
      });

  return FuncaoSair([this, nova, feito]() mutable {
    feito.request_stop();
    {
      std::lock_guard l(muSala);
      if (sala == nova) sala.reset();
    }
    nova->DisconnectWithReason(CLIENT_INITIATED);
  });
}

Erro Real::EnviarDados(const Contexto& ctx, std::string_view destino, base::ByteView dados) {
  std::shared_ptr<Room> s;
  {
    std::lock_guard l(muSala);
    s = sala;
  }
  if (!s) return ErrForaDaSala;
  UserDataPacket pacote;
  pacote.Payload.assign(dados.begin(), dados.end());
  pacote.Topic = std::string(TopicoTela);
  DataPublishOptions opcoes;
  opcoes.Reliable = true;
  opcoes.DestinationIdentities = {std::string(destino)};
  return s->PublishDataPacket(ctx, std::move(pacote), std::move(opcoes));
}

}  // namespace ruvo::ligacao
