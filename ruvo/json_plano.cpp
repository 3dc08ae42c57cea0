#include "ruvo/json_plano.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace ruvo {
namespace {

// Compara o nome com a chave (minúscula) pela dobra de caixa simples do
// Unicode: além do ASCII, K (U+212A) dobra para k e ſ (U+017F) para s.
bool mesmaChave(std::string_view nome, std::string_view chave) {
  std::size_t i = 0;
  bool casou = true;
  const bool valido = base::ForEachCodePoint(nome, [&](char32_t c) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (i >= chave.size() || c != static_cast<unsigned char>(chave[i])) {
      casou = false;
      return false;
    }
    ++i;
    return true;
  });
  return valido && casou && i == chave.size();
}

class Leitura : public nlohmann::json_sax<nlohmann::json> {
 public:
  Leitura(std::span<const std::string_view> chaves,
          const std::function<bool(std::size_t, const ValorJSON&)>& membro)
      : chaves_(chaves), membro_(membro) {}

  bool null() override { return valor(ValorJSON{}); }
  bool boolean(bool b) override {
    ValorJSON v;
    v.tipo = ValorJSON::Tipo::Booleano;
    v.booleano = b;
    return valor(v);
  }
  bool number_integer(number_integer_t n) override {
    ValorJSON v;
    v.tipo = ValorJSON::Tipo::Numero;
    v.real = static_cast<double>(n);
    v.inteiro = n;
    return valor(v);
  }
  bool number_unsigned(number_unsigned_t n) override {
    ValorJSON v;
    v.tipo = ValorJSON::Tipo::Numero;
    v.real = static_cast<double>(n);
    if (n <= static_cast<number_unsigned_t>(INT64_MAX)) v.inteiro = static_cast<std::int64_t>(n);
    return valor(v);
  }
  bool number_float(number_float_t d, const string_t&) override {
    ValorJSON v;
    v.tipo = ValorJSON::Tipo::Numero;
    v.real = d;
    return valor(v);
  }
  bool string(string_t& s) override {
    ValorJSON v;
    v.tipo = ValorJSON::Tipo::Texto;
    v.texto = std::move(s);
    return valor(v);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return profundidade_++ == 0; }
  bool end_object() override {
    --profundidade_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool key(string_t& nome) override {
    for (std::size_t i = 0; i < chaves_.size(); ++i) {
      if (mesmaChave(nome, chaves_[i])) {
        chave_ = i;
        return true;
      }
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool valor(const ValorJSON& v) {
    // Escalar fora de objeto (o texto inteiro não é um objeto).
    if (profundidade_ != 1) return false;
    return membro_(chave_, v);
  }

  std::span<const std::string_view> chaves_;
  const std::function<bool(std::size_t, const ValorJSON&)>& membro_;
  int profundidade_ = 0;
  std::size_t chave_ = 0;
};

}  // namespace

bool LerObjetoPlano(std::string_view json, std::span<const std::string_view> chaves,
                    const std::function<bool(std::size_t, const ValorJSON&)>& membro) {
  // O leitor da biblioteca pularia um BOM; aqui ele não é espaço em branco.
  if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") return false;
  // Só um objeto serve: um texto que começa de outro jeito nem é lido.
  const auto inicio = json.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos || json[inicio] != '{') return false;
  Leitura leitura(chaves, membro);
  try {
    return nlohmann::json::sax_parse(json, &leitura, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ruvo
