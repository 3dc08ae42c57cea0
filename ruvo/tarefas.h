// Tarefas próprias (envios, avisos) que não prendem quem as lança, mas que
// também não sobrevivem ao dono: o destrutor espera as que ainda rodam.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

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
      std::lock_guard l(mu);
      ++ativas;
    }
    std::thread([this, f = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
      (*f)();
      // O que a tarefa capturou morre antes da contagem baixar: depois dela
      // o dono pode sumir.
      f.reset();
      std::lock_guard l(mu);
      if (--ativas == 0) cv.notify_all();
    }).detach();
  }

  void Esperar() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ativas == 0; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::size_t ativas = 0;
};

}  // namespace ruvo
