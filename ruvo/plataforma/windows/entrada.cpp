#include "ruvo/plataforma/windows/entrada.h"

#include <windows.h>

#include <cstring>

namespace ruvo::windows {

// O registro portátil é o INPUT de 64 bits byte a byte.
static_assert(sizeof(INPUT) == std::tuple_size_v<RegistroEntrada>);

bool EnviarRegistro(const RegistroEntrada& r) {
  INPUT in;
  std::memcpy(&in, r.data(), sizeof in);
  return SendInput(1, &in, static_cast<int>(sizeof in)) == 1;
}

std::shared_ptr<Injetor> NovoInjetorWindows(FuncaoTela tela) {
  auto inj = std::make_shared<InjetorRegistros>();
  inj->Tela = std::move(tela);
  inj->Enviar = EnviarRegistro;
  return inj;
}

std::optional<Ponto> PosicaoDoCursor() {
  POINT p;
  if (!GetCursorPos(&p)) return std::nullopt;
  return Ponto{static_cast<int>(p.x), static_cast<int>(p.y)};
}

}  // namespace ruvo::windows
