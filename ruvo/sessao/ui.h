// A faixa vermelha de aviso com o botão Parar, e o atalho de parada.
#pragma once

#include <functional>
#include <string>

#include "ruvo/comum/erro.h"

namespace ruvo {

class UI {
 public:
  virtual ~UI() = default;
  virtual bool FaixaVisivel() = 0;
  virtual void MostrarFaixa(std::string nome, std::function<void()> parar) = 0;
  // Dá a função que desfaz o registro.
  virtual Resultado<std::function<void()>> RegistrarAtalho(std::function<void()> atalho) = 0;
  virtual void TirarFaixa() = 0;
};

}  // namespace ruvo
