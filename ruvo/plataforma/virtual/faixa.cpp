/*
 * Passes the agent's UI calls on to the Area, which holds the state, and turns a refused shortcut
 * into an error.
 */
#include "ruvo/plataforma/virtual/faixa.h"

#include <utility>

namespace ruvo::area_virtual {

FaixaVirtual::FaixaVirtual(Area& a) : area(a) {}

bool FaixaVirtual::FaixaVisivel() { return area.FaixaVisivel(); }

void FaixaVirtual::MostrarFaixa(std::string nome, std::function<void()> parar) {
  area.MostrarFaixa(TextoDaFaixa(nome), std::move(parar));
}

Resultado<std::function<void()>> FaixaVirtual::RegistrarAtalho(std::function<void()> atalho) {
  const auto senha = area.RegistrarAtalho(std::move(atalho));
  if (!senha) return ErrAtalhoIndisponivel;
  // Captures the area and not this, so the undo still works after the FaixaVirtual is gone.
  return std::function<void()>([a = &area, s = *senha] { a->DesfazerAtalho(s); });
}

void FaixaVirtual::TirarFaixa() { area.TirarFaixa(); }

}  // namespace ruvo::area_virtual
