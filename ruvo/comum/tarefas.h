// Tarefas próprias (envios, avisos) que não prendem quem as lança, mas que
// também não sobrevivem ao dono: o destrutor espera as que ainda rodam.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/thread.h"

namespace ruvo {

class Tarefas {
 public:
  Tarefas() = default;
  ~Tarefas() { Esperar(); }
  Tarefas(const Tarefas&) = delete;
  Tarefas& operator=(const Tarefas&) = delete;

  template <class F>
  void Lancar(F&& f) {
    {
      std::lock_guard l(e_->mu);
      ++e_->ativas;
    }
    // A tarefa segura o estado, não o dono: se o dono morrer dentro dela
    // (a última referência solta ali), a contagem continua válida.
    base::Detach(
        std::thread([e = e_, f = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
          atual() = e.get();
          (*f)();
          // O que a tarefa capturou morre antes da contagem baixar: depois dela
          // o dono pode sumir.
          f.reset();
          atual() = nullptr;
          std::lock_guard l(e->mu);
          if (--e->ativas == 0) e->cv.notify_all();
        }));
  }

  // Espera as tarefas em curso; chamada de dentro de uma delas, não espera
  // por ela mesma.
  void Esperar() {
    const std::size_t propria = atual() == e_.get() ? 1 : 0;
    std::unique_lock l(e_->mu);
    e_->cv.wait(l, [&] { return e_->ativas <= propria; });
  }

 private:
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t ativas = 0;
  };

  static const Estado*& atual() {
    thread_local const Estado* e = nullptr;
    return e;
  }

  std::shared_ptr<Estado> e_ = std::make_shared<Estado>();
};

}  // namespace ruvo
