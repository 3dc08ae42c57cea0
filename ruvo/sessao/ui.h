// A faixa vermelha de aviso com o botão Parar, e o atalho de parada.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// O rótulo da faixa: "<nome> está controlando seu mouse e teclado.   Parar:
// botão ao lado ou Ctrl+Alt+Shift+P" (três espaços antes de "Parar:").
inline std::string TextoDaFaixa(std::string_view nome) {
  return std::string(nome) +
         " está controlando seu mouse e teclado.   Parar: botão ao lado ou Ctrl+Alt+Shift+P";
}

}  // namespace ruvo
