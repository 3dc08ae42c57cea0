// A máquina de consentimento e segurança de uma ajuda: decide se um comando
// remoto pode rodar agora e é o único lugar onde a sessão acaba — o primeiro
// motivo vence e a função de saída é chamada uma vez só.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/sessao/avisos.h"

namespace ruvo {

enum Estado : int {
  Inicial = 0,
  AguardandoAceite = 1,
  Trocando = 2,
  NaSala = 3,
  Encerrado = 4,
};

enum Evento : int {
  Abriu = 0,
  Aceitou = 1,
  Recusou = 2,
  Trocou = 3,
  Entrou = 4,
  ApertouParar = 5,
  ApertouAtalho = 6,
  SalaFechou = 7,
  QuemPedeSaiu = 8,
  ErroInterno = 9,
  FaixaApareceu = 10,
  FaixaSumiu = 11,
};

inline const Erro ErrForaDaSala = Erro::New("programa não está na sala");
inline const Erro ErrSemAceite = Erro::New("sem aceite local");
inline const Erro ErrFaixaInvisivel = Erro::New("faixa de aviso não está visível");
inline const Erro ErrMouseLocal = Erro::New("pausado: mouse local em uso");

class Maquina {
 public:
  static constexpr Duracao LimiteAceite = std::chrono::seconds(60);
  static constexpr Duracao LimiteTroca = std::chrono::seconds(15);
  static constexpr Duracao LimiteSinal = std::chrono::seconds(10);
  static constexpr Duracao LimiteFaixa = std::chrono::seconds(5);
  static constexpr Duracao PausaMouse = std::chrono::seconds(2);

  using Saida = std::function<void(const Motivo&)>;

  // agora vazio: relógio do sistema; sair pode ser vazio.
  static std::shared_ptr<Maquina> Nova(Relogio agora, Saida sair);
  Maquina(Relogio agora, Saida sair);

  ruvo::Estado Estado();
  void Aplicar(int evento);
  void Encerrar(const Motivo& motivo);
  void Sinal();
  void MouseLocal();
  void Tick();
  Erro Liberado();
  // O motivo gravado no fim (vazio antes dele).
  Motivo MotivoFinal();

 private:
  // Sob mu: encerra e devolve o motivo a entregar a sair depois de soltar mu.
  Motivo encerrarLocked(const Motivo& motivo);
  void vai(ruvo::Estado alvo, Instante agora_);
  void entregar(const Motivo& motivo);

  std::mutex mu;
  ruvo::Estado estado = Inicial;
  bool aceitou = false;
  bool faixa = false;
  Instante desde{};
  Instante faixaDesde{};
  Instante ultimoSinal{};
  Instante pausaAte{};
  const Relogio agora;
  const Saida sair;
  Motivo motivo;
};

}  // namespace ruvo
