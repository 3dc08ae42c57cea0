// O link de abertura "vexa-zunto://aceitar/?b=…&n=…&s=…": decide, antes de
// qualquer rede, se ele pode começar uma ajuda e extrai o bilhete e o nome de
// quem pediu. Estrito: só passa o formato exato que o portal produz.
#pragma once

#include <string>
#include <string_view>

#include "ruvo/comum/erro.h"

namespace ruvo {

inline const Erro ErrLinkInvalido = Erro::New("link inválido");
inline const Erro ErrLinkOutroServidor = Erro::New("link de outro servidor");

struct LinkLido {
  std::string Bilhete;  // "b" decodificado
  std::string Nome;     // "n" decodificado; vazio quando ausente
};

// link: o argumento da linha de comando, intacto; servidor: o endereço do
// portal gravado no programa. Erro: ErrLinkInvalido ou ErrLinkOutroServidor.
// Qualquer sequência de bytes dá um desses resultados.
Resultado<LinkLido> LerLink(std::string_view link, std::string_view servidor);

}  // namespace ruvo
