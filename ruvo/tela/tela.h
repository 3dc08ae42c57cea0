// Monitores, o arranjo mostrado a quem ajuda e as contas de coordenadas:
// ponto de 0 a 1 do monitor mostrado -> pixel da área de trabalho virtual ->
// coordenada absoluta de 0 a 65535 que a entrada de mouse do Windows pede.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ruvo/comum/erro.h"

namespace ruvo {

inline const Erro ErrMonitorNaoExiste = Erro::New("monitor mostrado não existe");

// Um retângulo de tela em pixels da área de trabalho virtual; X e Y podem ser
// negativos (monitor à esquerda ou acima do principal).
struct Monitor {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t L = 0;  // largura
  std::int32_t A = 0;  // altura

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Um ponto inteiro: pixel ou coordenada absoluta.
struct Ponto {
  int X = 0;
  int Y = 0;

  friend bool operator==(const Ponto&, const Ponto&) = default;
};

struct Tela {
  std::vector<Monitor> Monitores;
  int Mostrado = 0;  // índice do monitor mostrado

  // (x, y) de 0 a 1 no monitor mostrado -> pixel; x = 1 cai na última
  // coluna, nunca uma além. Sem limitar: fora de 0..1 sai fora do monitor.
  Resultado<Ponto> Pixel(double x, double y) const;

  // Menor retângulo que contém todos os monitores; lista vazia dá zeros.
  Monitor Virtual() const;
};

// Dá o arranjo atual; vazia equivale a um arranjo sem monitores.
using FuncaoTela = std::function<Tela()>;

// Pixel -> coordenada absoluta (0 a 65535 dentro de v), sem limitar.
Ponto NormalizarVirtual(const Monitor& v, int px, int py);

// double -> int arredondando metade para longe do zero; NaN dá 0 e o que
// passa do alcance de int satura (evita comportamento indefinido).
int Arredondar(double v);

}  // namespace ruvo
