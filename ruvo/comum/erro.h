// Os erros do agente são valores com identidade (base::Error): quem chama
// reconhece um erro pela identidade ao longo da cadeia, nunca pelo texto.
#pragma once

#include "base/error.h"

namespace ruvo {

using Erro = base::Error;
template <class T>
using Resultado = base::Result<T>;

}  // namespace ruvo
