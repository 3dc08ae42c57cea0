// A parte do cliente da sala que a ligação usa, com os nomes dele: entrar com
// o endereço do motor e o token, a lista de quem está na sala, mandar um
// pacote de dados a uma identidade e sair. O cliente de verdade se encaixa
// aqui; os testes usam uma sala falsa.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "ruvo/contexto.h"
#include "ruvo/erro.h"
#include "ruvo/relogio.h"

namespace ruvo::ligacao {

// Pacote de dados recebido; o agente só manda e só aceita UserDataPacket.
struct DataPacket {
  virtual ~DataPacket() = default;
};

struct UserDataPacket final : DataPacket {
  base::Bytes Payload;
  std::string Topic;
};

struct ChatMessage final : DataPacket {
  std::string Message;
};

struct SipDTMF final : DataPacket {
  std::uint32_t Code = 0;
  std::string Digit;
};

struct DataReceiveParams {
  std::string SenderIdentity;
  std::string Topic;
};

// O que WithDataPublishReliable e WithDataPublishDestination preenchem.
struct DataPublishOptions {
  std::optional<bool> Reliable;
  std::vector<std::string> DestinationIdentities;
  std::string Topic;
};

struct RemoteParticipantInfo {
  std::string Identity;
};

// Motivos de saída do protocolo (DisconnectReason).
inline constexpr int CLIENT_INITIATED = 1;

class Room {
 public:
  virtual ~Room() = default;
  // Sem erro: o pacote foi entregue ao canal confiável, atrás dos anteriores.
  virtual Erro PublishDataPacket(const Contexto& ctx, UserDataPacket pacote,
                                 DataPublishOptions opcoes) = 0;
  // Cópia de quem o servidor deu como presente e ainda não como saído.
  virtual std::vector<RemoteParticipantInfo> GetRemoteParticipants() = 0;
  // Não chama OnDisconnected.
  virtual void DisconnectWithReason(int reason) = 0;
};

// Chamadas nas tarefas do cliente da sala; vazia não faz nada.
struct RoomCallback {
  std::function<void()> OnDisconnected;  // a sala se perdeu de vez
  std::function<void(const DataPacket&, const DataReceiveParams&)> OnDataPacket;
};

// Volta só quando a entrada terminou ou falhou.
using RoomConnector = std::function<Resultado<std::shared_ptr<Room>>(
    std::string_view url, std::string_view token, RoomCallback callback)>;

// O compasso da vigia de presença de uma sala: Esperar volta no próximo
// tique, ou antes quando `feito` é pedido. Um por vigia, solto quando ela
// termina.
class Compasso {
 public:
  virtual ~Compasso() = default;
  virtual void Esperar(std::stop_token feito) = 0;
};

using NovoCompasso = std::function<std::unique_ptr<Compasso>()>;

// Um tique a cada `periodo` de relógio de verdade, sem acumular atraso.
std::unique_ptr<Compasso> CompassoDeRelogio(Duracao periodo);

}  // namespace ruvo::ligacao
