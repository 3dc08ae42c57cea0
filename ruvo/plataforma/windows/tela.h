// A tela no Windows: a lista de monitores, a captura GDI das fotos e o
// ponteiro do sistema para o vídeo.
#pragma once

#include <optional>
#include <vector>

#include "ruvo/tela/captura.h"

namespace ruvo::windows {

inline const Erro ErrGDISemTela = Erro::New("captura: o Windows não entregou a tela");

// EnumDisplayMonitors + GetMonitorInfoW, o principal na frente; nunca vazia.
std::vector<Monitor> Monitores();

// Cópia GDI (SRCCOPY | CAPTUREBLT) do retângulo do monitor; sem estado e sem
// ponteiro.
class CapturaGDI : public Captura {
 public:
  Resultado<Imagem> Quadro(int indice) override;
};

// GetCursorInfo: a posição e o bit 0 das flags (cursor à mostra); nullopt
// quando a chamada falhou.
std::optional<Ponteiro> PonteiroDoWindows();

}  // namespace ruvo::windows
