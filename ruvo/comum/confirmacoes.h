// O que a sessão pergunta a quem mostra a tela (as fotos ou o vídeo): se o
// celular já confirmou uma imagem e qual geração da tela ele confirmou; e o
// aviso ao celular de por que um comando foi barrado.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/comum/contexto.h"
#include "ruvo/comum/erro.h"

namespace ruvo {

class Confirmacoes {
 public:
  virtual ~Confirmacoes() = default;
  virtual bool PrimeiroConfirmado() = 0;
  virtual bool GeracaoConfirmada(std::uint64_t g) = 0;
  virtual bool AvisarRecusa(std::string_view por) = 0;
};

// Envia bytes a uma identidade da sala (dados confiáveis, tópico "tela").
using EnvioSala =
    std::function<Erro(const Contexto& ctx, std::string_view destino, base::ByteView dados)>;

}  // namespace ruvo
