// Registros trocados com o portal: o passe, o pedido de vida e o eco.
#pragma once

#include <cstdint>
#include <string>

#include "base/secret.h"
#include "ruvo/comum/relogio.h"

namespace ruvo {

struct Passe {
  std::string Token;
  std::string Sala;
  std::string Motor;
  std::string Identidade;
  std::string QuemPede;
  std::string NomeQuemPede;
  base::SecretBytes Chave;  // K: 32 bytes, ou vazia
  std::string Ajuda;
  bool Video = false;
  std::string VidaConexao;
  std::string VidaSegredo;
};

struct PedidoVida {
  std::string Ajuda;
  std::string Conexao;
  std::string Segredo;
  std::uint64_t N = 0;
};

struct Eco {
  std::string Ajuda;
  std::string Conexao;
  std::uint64_t N = 0;
  Duracao Por{0};
  std::uint64_t RodadaAtual = 0;
  bool ControleLiberado = false;
  bool Fim = false;
};

}  // namespace ruvo
