// Relógios injetáveis: todo componente que mede tempo recebe um, para que os
// testes avancem o tempo à mão em vez de dormir.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace ruvo {

using namespace std::chrono_literals;

// Monotônico; Instante{} é o "tempo zero" (nunca marcado).
using Instante = std::chrono::steady_clock::time_point;
using Duracao = std::chrono::nanoseconds;
using Relogio = std::function<Instante()>;

inline Instante AgoraDoSistema() { return std::chrono::steady_clock::now(); }

// O relógio dado, ou o do sistema quando vier vazio.
inline Relogio OuSistema(Relogio r) { return r ? std::move(r) : Relogio(AgoraDoSistema); }

// Relógio movido à mão, seguro entre tarefas. Começa longe do tempo zero
// para que "zero" continue significando "nunca".
class RelogioManual {
 public:
  RelogioManual() = default;
  Instante Agora() const {
    std::lock_guard l(mu);
    return t;
  }
  void Avancar(Duracao d) {
    std::lock_guard l(mu);
    t += d;
  }
  Relogio Funcao() {
    return [this] { return Agora(); };
  }

 private:
  mutable std::mutex mu;
  Instante t = Instante{} + std::chrono::hours(1000);
};

}  // namespace ruvo
