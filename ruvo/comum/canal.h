// Canal entre tarefas: uma fila com vagas limitadas, envio sem esperar ou
// esperando vaga, recebimento com prazo, e uma campainha que acorda quem
// espera em mais de um canal ao mesmo tempo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ruvo {

// Toca a cada envio ou fechamento dos canais ligados a ela; quem espera anota
// os toques antes de olhar os canais, e nenhum toque se perde.
class Campainha {
 public:
  void Tocar() {
    {
      std::lock_guard l(mu);
      ++toques;
    }
    cv.notify_all();
  }
  std::uint64_t Toques() {
    std::lock_guard l(mu);
    return toques;
  }
  // Espera um toque depois de visto, até o prazo (tempo real); verdadeiro
  // quando tocou.
  bool Esperar(std::uint64_t visto, std::chrono::nanoseconds prazo) {
    std::unique_lock l(mu);
    return cv.wait_for(l, prazo, [&] { return toques != visto; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t toques = 0;
};

template <class T>
class Canal {
 public:
  explicit Canal(std::size_t n = 1) : vagas(n == 0 ? 1 : n) {}
  Canal(const Canal&) = delete;
  Canal& operator=(const Canal&) = delete;

  // Sem esperar: falso quando cheio ou fechado.
  bool TentarEnviar(T v) {
    {
      std::lock_guard l(mu);
      if (fechado || fila.size() >= vagas) return false;
      fila.push_back(std::move(v));
    }
    avisar();
    return true;
  }

  // Espera vaga; falso quando o canal fechou.
  bool Enviar(T v) {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return fechado || fila.size() < vagas; });
      if (fechado) return false;
      fila.push_back(std::move(v));
    }
    avisar();
    return true;
  }

  std::optional<T> TentarReceber() {
    std::optional<T> v;
    {
      std::lock_guard l(mu);
      if (fila.empty()) return std::nullopt;
      v = std::move(fila.front());
      fila.pop_front();
    }
    cv.notify_all();
    return v;
  }

  // Espera até o prazo (tempo real); nada quando o prazo passou ou o canal
  // fechou vazio.
  std::optional<T> Receber(std::chrono::nanoseconds prazo) {
    std::optional<T> v;
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, prazo, [&] { return fechado || !fila.empty(); })) return std::nullopt;
      if (fila.empty()) return std::nullopt;
      v = std::move(fila.front());
      fila.pop_front();
    }
    cv.notify_all();
    return v;
  }

  // Definitivo: envios passam a falhar; o que já estava na fila ainda sai.
  void Fechar() {
    {
      std::lock_guard l(mu);
      fechado = true;
    }
    avisar();
  }

  bool Fechado() {
    std::lock_guard l(mu);
    return fechado;
  }

  void Ligar(std::shared_ptr<Campainha> c) {
    std::lock_guard l(mu);
    campainhas.push_back(std::move(c));
  }

 private:
  void avisar() {
    cv.notify_all();
    std::vector<std::shared_ptr<Campainha>> cs;
    {
      std::lock_guard l(mu);
      cs = campainhas;
    }
    for (auto& c : cs) c->Tocar();
  }

  const std::size_t vagas;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> fila;
  bool fechado = false;
  std::vector<std::shared_ptr<Campainha>> campainhas;
};

// Põe o instante do relógio do sistema no canal a cada período, sem esperar
// vaga (um tique perdido não se acumula); para no destrutor.
class Tiquetaque {
 public:
  Tiquetaque(std::shared_ptr<Canal<std::chrono::steady_clock::time_point>> c,
             std::chrono::nanoseconds p)
      : canal(std::move(c)), periodo(p), tarefa([this] { laco(); }) {}
  ~Tiquetaque() {
    {
      std::lock_guard l(mu);
      parar = true;
    }
    cv.notify_all();
    tarefa.join();
  }
  Tiquetaque(const Tiquetaque&) = delete;
  Tiquetaque& operator=(const Tiquetaque&) = delete;

 private:
  void laco() {
    auto proximo = std::chrono::steady_clock::now() + periodo;
    std::unique_lock l(mu);
    while (!cv.wait_until(l, proximo, [&] { return parar; })) {
      canal->TentarEnviar(proximo);
      proximo += periodo;
    }
  }

  const std::shared_ptr<Canal<std::chrono::steady_clock::time_point>> canal;
  const std::chrono::nanoseconds periodo;
  std::mutex mu;
  std::condition_variable cv;
  bool parar = false;
  std::thread tarefa;  // último: começa com o resto pronto
};

}  // namespace ruvo
