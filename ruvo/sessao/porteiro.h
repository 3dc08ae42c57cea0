// Os portões da entrada: Porteiro põe a máquina de segurança na frente do
// leitor de comandos; PorteiroCifrado confere o remetente, abre o envelope e
// encaminha comandos (família 17) ao Porteiro e pedidos (18) ao seu destino.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/cifra/cifra.h"
#include "ruvo/comandos/comando.h"
#include "ruvo/comum/erro.h"
#include "ruvo/sessao/maquina.h"

namespace ruvo {

class Porteiro {
 public:
  std::shared_ptr<Leitor> L;
  std::shared_ptr<Maquina> M;

  // Nada é lido (nem cobrado da janela) enquanto a máquina não libera.
  Resultado<Comando> Receber(std::string_view remetente, base::ByteView corpo);
};

class PorteiroCifrado {
 public:
  std::shared_ptr<Abridor> A;
  std::shared_ptr<Porteiro> P;
  // Destino dos pedidos (família 18); chamado na própria tarefa de entrega.
  std::function<void(std::string_view remetente, const Aberto&)> Pedido;

  // Sem lock próprio: roda na tarefa que entrega os dados da sala.
  Resultado<Comando> Receber(std::string_view remetente, base::ByteView pacote);
};

}  // namespace ruvo
