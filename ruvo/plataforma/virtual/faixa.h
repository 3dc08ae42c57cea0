// A faixa de aviso e o atalho de parada da área virtual: a UI do agente
// sobre a Area, que guarda o rótulo e os callbacks; quem aperta o botão ou o
// atalho (o controle, os testes) chama Area::ApertarParar / ApertarAtalho.
#pragma once

#include <functional>
#include <string>

#include "ruvo/comum/erro.h"
#include "ruvo/plataforma/virtual/area.h"
#include "ruvo/sessao/ui.h"

namespace ruvo::area_virtual {

// Atalho pedido sem faixa mostrada.
inline const Erro ErrAtalhoIndisponivel = Erro::New("área virtual: atalho indisponível");

class FaixaVirtual : public UI {
 public:
  // A área precisa viver mais que a faixa e que as funções de desfazer.
  explicit FaixaVirtual(Area& area);

  bool FaixaVisivel() override;
  // Rótulo: TextoDaFaixa(nome).
  void MostrarFaixa(std::string nome, std::function<void()> parar) override;
  // Só com a faixa mostrada; desfazer só apaga este registro, nunca um mais
  // novo.
  Resultado<std::function<void()>> RegistrarAtalho(std::function<void()> atalho) override;
  void TirarFaixa() override;

 private:
  Area& area;
};

}  // namespace ruvo::area_virtual
