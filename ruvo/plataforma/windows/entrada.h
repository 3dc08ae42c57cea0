// Entrada no Windows: os registros INPUT vão ao SendInput um a um, e o
// cursor se lê com GetCursorPos.
#pragma once

#include <optional>

#include "ruvo/comandos/injetor.h"
#include "ruvo/tela/tela.h"

namespace ruvo::windows {

// Um SendInput com um registro de 40 bytes; falso quando o Windows inseriu
// 0 eventos.
bool EnviarRegistro(const RegistroEntrada& r);

// O InjetorRegistros com Enviar = EnviarRegistro.
std::shared_ptr<Injetor> NovoInjetorWindows(FuncaoTela tela);

// GetCursorPos; nullopt quando a chamada falhou.
std::optional<Ponto> PosicaoDoCursor();

}  // namespace ruvo::windows
