// Os caminhos da conversão RGBA -> YUV (a de paraYUV, em compressor.h). O
// programa escolhe o melhor que a CPU tem, uma vez; testes e medições pedem um
// caminho pelo nome para comparar os bytes e o tempo de cada um.
#pragma once

#include <cstdint>
#include <string_view>

#include "ruvo/comum/erro.h"
#include "ruvo/tela/imagem.h"

namespace ruvo {

// Portavel é a referência: os outros dão exatamente os mesmos bytes.
enum class CaminhoYUV { Portavel, AVX2, AVX512 };

inline constexpr CaminhoYUV TodosCaminhosYUV[] = {CaminhoYUV::Portavel, CaminhoYUV::AVX2,
                                                  CaminhoYUV::AVX512};

constexpr std::string_view nomeCaminhoYUV(CaminhoYUV c) {
  switch (c) {
    case CaminhoYUV::Portavel:
      return "Portavel";
    case CaminhoYUV::AVX2:
      return "AVX2";
    case CaminhoYUV::AVX512:
      return "AVX512";
  }
  return "?";
}

inline const Erro ErrCaminhoYUVAusente =
    Erro::New("compressor: esta CPU (ou este build) não tem o caminho de conversão pedido");

// Se a CPU e o build têm o caminho. Portavel sempre.
bool caminhoYUVDisponivel(CaminhoYUV c);

// O caminho que paraYUV e ParaNV12 usam nesta máquina.
CaminhoYUV caminhoYUVAutomatico();

// paraYUV por um caminho dado, conferindo a imagem antes (os erros de
// conferirParaYUV); sem o caminho, ErrCaminhoYUVAusente e nada escrito.
Erro paraYUVPor(CaminhoYUV c, const ImagemRGBA& rgba, std::uint8_t* y, std::uint8_t* u,
                std::uint8_t* v, bool intercalado);

}  // namespace ruvo
