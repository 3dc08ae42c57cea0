// Contexto de cancelamento: quem envia guarda um, criado no primeiro uso e
// cancelado quando para; cada envio confere antes de sair.
#pragma once

#include <atomic>
#include <memory>

namespace ruvo {

class Cancelamento {
 public:
  void Cancelar() { cancelado_.store(true, std::memory_order_release); }
  bool Cancelado() const { return cancelado_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelado_{false};
};

using Contexto = std::shared_ptr<Cancelamento>;

inline Contexto NovoContexto() { return std::make_shared<Cancelamento>(); }
inline bool Cancelado(const Contexto& c) { return !c || c->Cancelado(); }

}  // namespace ruvo
