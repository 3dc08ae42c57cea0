// A vida da ajuda: uma concessão curta que cada resposta aceita do Zunto
// estende, que carrega a liberação do controle, a rodada do portal e a ordem
// de encerrar. Ao caducar ou ao ser encerrada, aposenta e corta a sessão.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ruvo/comandos/executor.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/sessao/passe.h"

namespace ruvo {

// Erro próprio da vida aposentada. O executor tem outro com o mesmo texto:
// são valores distintos.
inline const Erro ErrAjudaEncerrada = Erro::New("ajuda encerrada");
// Só espera: o executor continua aberto (ErrGuardaEspera pela cadeia).
inline const Erro ErrAindaNaoConfirmou =
    Erro::Wrap("o Zunto ainda não confirmou a ajuda", ErrGuardaEspera);
inline const Erro ErrSemConfirmacao = Erro::New("sem confirmação recente do Zunto");
// A ordem de fim do portal; continua sendo ErrAjudaEncerrada pela cadeia.
inline const Erro ErrZuntoMandouEncerrar =
    Erro::Wrap("%w: o Zunto mandou encerrar", ErrAjudaEncerrada);

// Relógio da vida: tempo monotônico decorrido, como duração.
using RelogioVida = std::function<Duracao()>;

class Vida {
 public:
  // Carência inicial, validade máxima por resposta, números lembrados,
  // tique do laço e intervalo mínimo de um pedido extra.
  static constexpr Duracao Carencia = std::chrono::seconds(3);
  static constexpr Duracao ValidadeMaxima = std::chrono::seconds(3);
  static constexpr std::uint64_t Lembrados = 17;
  static constexpr Duracao Tique = std::chrono::seconds(1);
  static constexpr Duracao IntervaloMinimo = std::chrono::milliseconds(200);

  Vida(std::string ajuda, std::string conexao, RelogioVida relogio,
       std::function<void(const Erro&)> cortar);

  std::uint64_t Enviar();
  bool Receber(const Eco& eco);
  Erro Valer();
  void Conferir() { (void)Valer(); }
  void Encerrar() { aposentar(ErrAjudaEncerrada); }
  std::uint64_t Rodada();
  bool Liberado();

  void aposentar(const Erro& erro);

 private:
  // Sob mu: aposenta e diz se o corte ainda precisa ser chamado.
  bool aposentarLocked();
  void cortarFora(bool deve, const Erro& erro);

  std::mutex mu;
  const std::string ajuda;
  const std::string conexao;
  const RelogioVida agora;
  const std::function<void(const Erro&)> cortar;
  std::uint64_t proximo = 1;
  std::map<std::uint64_t, Duracao> enviadoEm;
  std::uint64_t ultimoN = 0;
  Duracao validade{0};
  std::uint64_t rodada = 0;
  bool liberado = false;
  bool aposentada = false;
  bool cortou = false;
  Duracao carencia{0};
};

// relogio vazio: o tempo decorrido desde esta chamada.
std::shared_ptr<Vida> NovaVida(std::string ajuda, std::string conexao, RelogioVida relogio,
                               std::function<void(const Erro&)> cortar);

}  // namespace ruvo
