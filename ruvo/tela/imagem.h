// A imagem RGBA de uma captura: linhas de cima para baixo, 4 bytes por pixel
// (R, G, B, A), origem (0, 0), alfa 255. Circula como ponteiro compartilhado e
// imutável: a identidade é observável ("a mesma imagem") e cópias são
// explícitas.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ruvo {

struct ImagemRGBA {
  int L = 0;      // largura
  int A = 0;      // altura
  int Passo = 0;  // bytes por linha, ao menos 4·L
  std::vector<std::uint8_t> Pix;

  std::uint8_t* Linha(int y) { return Pix.data() + static_cast<std::size_t>(y) * Passo; }
  const std::uint8_t* Linha(int y) const {
    return Pix.data() + static_cast<std::size_t>(y) * Passo;
  }
};

using Imagem = std::shared_ptr<const ImagemRGBA>;

// Uma imagem nova l × a com linhas de exatamente 4·l bytes, toda zerada; quem
// a cria preenche os pixels (com alfa 255) antes de entregá-la como Imagem.
inline std::shared_ptr<ImagemRGBA> NovaImagemRGBA(int l, int a) {
  auto im = std::make_shared<ImagemRGBA>();
  im->L = l;
  im->A = a;
  im->Passo = 4 * l;
  im->Pix.assign(static_cast<std::size_t>(im->Passo) * static_cast<std::size_t>(a), 0);
  return im;
}

}  // namespace ruvo
