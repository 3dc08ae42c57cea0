// O desenho de um monitor da área virtual: fundo, uma janela com o texto
// digitado, a barra de tarefas com o relógio e, no principal, a faixa
// vermelha. Função pura do retrato e da hora, para que os testes escolham a
// hora em vez de esperar o segundo virar.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "ruvo/comum/erro.h"
#include "ruvo/plataforma/virtual/area.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/imagem.h"

namespace ruvo::area_virtual {

// Hora local mostrada no relógio.
struct Hora {
  int H = 0;
  int M = 0;
  int S = 0;

  friend bool operator==(const Hora&, const Hora&) = default;
};
Hora HoraLocal();

struct Retangulo {
  int X = 0;
  int Y = 0;
  int L = 0;
  int A = 0;

  bool Contem(int x, int y) const { return x >= X && x < X + L && y >= Y && y < Y + A; }
};

// Onde cada parte fica num monitor l × a. Em monitores pequenos as partes
// podem sair da imagem; o desenho recorta.
struct Disposicao {
  int Escala = 1;     // pixels por ponto da fonte 5 × 7
  Retangulo Janela;   // a janela inteira, barra de título incluída
  Retangulo Titulo;   // a barra de título
  Retangulo Texto;    // onde o texto digitado aparece
  Retangulo Tarefas;  // a barra de tarefas, embaixo
  Retangulo Relogio;  // os 8 caracteres HH:MM:SS
  Retangulo Faixa;    // a faixa vermelha (só no principal)
  Retangulo Parar;    // o botão Parar, dentro da faixa
  Retangulo Marca;    // o bloco de medição, à esquerda da janela
};
Disposicao Dispor(int l, int a);

// A cor RGB do bloco da marca n ≥ 1: canais só 0 ou 255, nunca preta (o
// fundo ali é escuro), e marcas seguidas sempre de cores diferentes, para
// que a bancada reconheça a marca nova mesmo depois da compressão.
std::array<std::uint8_t, 3> CorDaMarca(std::uint32_t n);

// Desenha o monitor i de e com a hora h, sem ponteiro; a faixa e a marca
// saem só no monitor 0, a faixa só quando mostrada e não escondida; a
// janela do monitor 0 sai deslocada de e.Janela. ErrMonitorForaDaArea
// para i fora de e.Monitores.
Resultado<Imagem> DesenharMonitor(const Estado& e, int i, Hora h);

// Verdade quando a e b têm iguais tudo o que DesenharMonitor lê: com a mesma
// hora e o mesmo monitor, os dois desenhos saem pixel a pixel iguais.
bool MesmoDesenho(const Estado& a, const Estado& b);

// A captura do vídeo como a duplicação da tela do Windows: quando nada do
// desenho mudou (mesmo monitor, mesmo retrato, mesma hora), devolve o mesmo
// objeto da última vez, sem desenhar; quem vem depois reconhece a tela parada
// pela identidade. Com a duplicação quebrada, ErrDuplicacaoVirtual.
class DuplicacaoVirtual : public Captura {
 public:
  // Vazias: a área do processo e a hora local.
  explicit DuplicacaoVirtual(Area* area = nullptr, std::function<Hora()> hora = {});

  Resultado<Imagem> Quadro(int indice) override;

 private:
  Area& area;
  const std::function<Hora()> hora;
  std::mutex mu;
  int monitor = -1;
  Estado retrato;
  Hora quando;
  Imagem ultima;
};

// O caractere da fonte embutida (ASCII visível) que representa c: letras
// acentuadas do português perdem o acento, travessões e aspas tipográficas
// viram os equivalentes ASCII, o resto vira '?'.
char Dobrar(char32_t c);

}  // namespace ruvo::area_virtual
