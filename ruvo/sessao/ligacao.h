// Como a sessão vê a ligação com o Zunto e com a sala: trocar o bilhete pelo
// passe e entrar na sala; e a face opcional de mandar dados a uma identidade.
#pragma once

#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/comum/contexto.h"
#include "ruvo/comum/erro.h"
#include "ruvo/sessao/passe.h"

namespace ruvo {

// As quatro funções que a sessão entrega ao entrar na sala.
struct ChamadasSala {
  std::function<void(std::string_view de, base::ByteView dados)> Receber;
  std::function<void()> Sinal;         // quem pediu foi visto na sala
  std::function<void()> QuemPedeSaiu;  // quem pediu, já visto, sumiu
  std::function<void()> SalaFechou;    // a conexão da sala caiu
};

using FuncaoSair = std::function<void()>;

class Ligacao {
 public:
  virtual ~Ligacao() = default;
  virtual Resultado<Passe> Trocar(std::string_view bilhete) = 0;
  // Dá a função que sai da sala.
  virtual Resultado<FuncaoSair> Entrar(const Passe& passe, ChamadasSala chamadas) = 0;
};

// Face opcional de uma Ligacao.
class EnviaDados {
 public:
  virtual ~EnviaDados() = default;
  virtual Erro EnviarDados(const Contexto& ctx, std::string_view destino, base::ByteView dados) = 0;
};

}  // namespace ruvo
