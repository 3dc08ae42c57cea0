// O que o lado da sala de Real injeta: o conector do cliente da sala
// (roomclient/room.h, usado com os tipos dele) e o compasso da vigia de
// presença. Os testes trocam os dois.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "roomclient/room.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"

namespace ruvo::ligacao {

// Entra na sala com o endereço do motor e o token, sem opções de entrada;
// volta só quando a entrada terminou ou falhou. As chamadas dadas correm nas
// tarefas do cliente.
using ConectorSala = std::function<base::Result<std::shared_ptr<roomclient::Room>>(
    std::string_view url, std::string_view token, roomclient::RoomCallback callback)>;

// O compasso da vigia de presença de uma sala: Esperar volta no próximo
// tique, ou antes quando `feito` é pedido. Um por vigia, solto quando ela
// termina.
class Compasso {
 public:
  virtual ~Compasso() = default;
  virtual void Esperar(std::stop_token feito) = 0;
};

using NovoCompasso = std::function<std::unique_ptr<Compasso>()>;

inline const Erro ErrCompassoPeriodo = Erro::New("compasso: período tem de ser positivo");

// Um tique a cada `periodo` de relógio de verdade, sem acumular atraso;
// período zero ou negativo: ErrCompassoPeriodo (nunca chegaria ao futuro).
Resultado<std::unique_ptr<Compasso>> CompassoDeRelogio(Duracao periodo);

}  // namespace ruvo::ligacao
