// Contexto de cancelamento: o mesmo base::Context do cliente da sala, para
// que cancelar um envio do agente também solte a espera dentro do cliente.
// Quem envia guarda um, criado no primeiro uso e cancelado quando para; cada
// envio confere antes de sair.
#pragma once

#include <memory>

#include "base/context.h"

namespace ruvo {

using Contexto = std::shared_ptr<base::Context>;

inline Contexto NovoContexto() { return base::Context::WithCancel(base::Context::Background()); }
inline bool Cancelado(const Contexto& c) { return !c || c->Done(); }
// Cancelar roda o que o cliente da sala pendurou no contexto: fora do lock de
// quem chama.
inline void Cancelar(const Contexto& c) {
  if (c) c->Cancel();
}

}  // namespace ruvo
