// Compressor H.264: imagem RGBA -> unidade de acesso Annex B, uma por chamada,
// conferida antes de sair. O do Windows (Media Foundation) e o desta máquina
// (OpenH264) ficam atrás desta interface.
#pragma once

#include <string>

#include "base/bytes.h"
#include "ruvo/erro.h"
#include "ruvo/imagem.h"
#include "ruvo/relogio.h"

namespace ruvo {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Bytes vazios sem erro: nada saiu desta vez.
  virtual Resultado<base::Bytes> Comprimir(const Imagem& imagem, Duracao t) = 0;
  virtual void Fechar() = 0;
  virtual std::string Nome() = 0;
  virtual void PedirChave() = 0;
};

}  // namespace ruvo
