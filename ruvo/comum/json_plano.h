// Leitura estrita de um objeto JSON plano (só valores escalares), comum ao
// cabeçalho do envelope e ao JSON dos comandos: nomes de chave sem distinção
// de caixa, chave desconhecida recusada, null = ausente, nada além de espaço
// depois do objeto.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ruvo {

struct ValorJSON {
  enum class Tipo { Nulo, Booleano, Numero, Texto };
  Tipo tipo = Tipo::Nulo;
  bool booleano = false;
  // Número: sempre como double; inteiro quando o token não tem fração nem
  // expoente e cabe em 64 bits com sinal.
  double real = 0;
  std::optional<std::int64_t> inteiro;
  // Texto já decodificado; só vale durante a chamada de membro.
  std::string_view texto;
};

// O nome de membro casa com a chave (minúscula ASCII) pela dobra de caixa
// simples do Unicode: além do ASCII, K (U+212A) dobra para k e ſ (U+017F)
// para s.
bool MesmaChaveJSON(std::string_view nome, std::string_view chave);

// Chama membro(i, valor) para cada membro, onde i é o índice em chaves (todas
// em minúsculas ASCII) do nome casado sem distinção de caixa. Falha (false)
// se o texto não for exatamente um objeto JSON, se houver chave fora da lista,
// valor objeto ou lista, ou se membro devolver false.
bool LerObjetoPlano(std::string_view json, std::span<const std::string_view> chaves,
                    const std::function<bool(std::size_t, const ValorJSON&)>& membro);

// Como LerObjetoPlano, mas membros de nome fora da lista são pulados, seja
// qual for o valor (até objetos e listas aninhados), como faz um leitor JSON
// leniente; os da lista continuam só escalares.
bool LerObjetoIgnorandoOutras(std::string_view json, std::span<const std::string_view> chaves,
                              const std::function<bool(std::size_t, const ValorJSON&)>& membro);

// O texto como string JSON entre aspas (escapes do RFC 8259; UTF-8 inválido
// vira U+FFFD).
std::string CitarJSON(std::string_view texto);

}  // namespace ruvo
