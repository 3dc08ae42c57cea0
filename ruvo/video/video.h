// Como a sessão vê o vídeo da tela: a fonte, e as faces opcionais de queda e
// de troca de tela, descobertas em tempo de execução.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"

namespace ruvo {

class FonteVideo {
 public:
  virtual ~FonteVideo() = default;
  // quemPede: identidade de quem pediu; k: a chave de 32 bytes da ajuda (quem
  // chama apaga a sua cópia depois).
  virtual Erro Iniciar(std::string_view quemPede, base::ByteView k) = 0;
  virtual void Parar() = 0;
};

class QuedaDeVideo {
 public:
  virtual ~QuedaDeVideo() = default;
  virtual void AoCair(std::function<void(const Erro&)> cb) = 0;
};

class TrocaDeTelaVideo {
 public:
  virtual ~TrocaDeTelaVideo() = default;
  virtual void TrocarTela(std::uint64_t g, int monitor) = 0;
};

}  // namespace ruvo
