#include "ruvo/comum/json_plano.h"

#include <array>
#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvo {
namespace {

// Oráculo: o leitor estrito do nlohmann/json com as mesmas regras de chave.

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
    textos_.push_back(std::move(s));
    v.texto = textos_.back();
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
      if (MesmaChaveJSON(nome, chaves_[i])) {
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
  std::deque<std::string> textos_;
  std::size_t chave_ = 0;
};

bool lerComNlohmann(std::string_view json, std::span<const std::string_view> chaves,
                    const std::function<bool(std::size_t, const ValorJSON&)>& membro) {
  if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") return false;
  // O nlohmann trata um byte NUL como fim da entrada; em JSON ele nunca vale.
  if (json.find('\0') != std::string_view::npos) return false;
  const auto inicio = json.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos || json[inicio] != '{') return false;
  Leitura leitura(chaves, membro);
  try {
    return nlohmann::json::sax_parse(json, &leitura, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

constexpr std::array<std::string_view, 3> kChaves = {"v", "t", "k"};

// Lê e devolve o último valor visto por chave, ou nada quando recusa.
std::optional<std::map<std::string, ValorJSON>> ler(std::string_view json) {
  std::map<std::string, ValorJSON> m;
  const bool ok = LerObjetoPlano(json, kChaves, [&](std::size_t i, const ValorJSON& v) {
    m[std::string(kChaves[i])] = v;
    return true;
  });
  if (!ok) return std::nullopt;
  return m;
}

TEST(JSONPlano, RecusaOQueNaoEUmObjetoPlano) {
  const char* recusados[] = {
      "",
      "null",
      "[]",
      "1",
      "\"x\"",
      "{",
      "{}x",
      "{} {}",
      "{\"z\":1}",
      "{\"v\":{}}",
      "{\"v\":[]}",
      "{\"v\":1,}",
      "{'v':1}",
      "{\"v\":1e400}",
      "\xEF\xBB\xBF{}",
      "{\"t\":\"\xFF\"}",
      "{\"v\":01}",
      "{\"\":1}",
  };
  for (const char* j : recusados) EXPECT_FALSE(ler(j)) << j;
}

TEST(JSONPlano, AceitaEspacoCaixaENulo) {
  auto m = ler(" \t{ \"V\" : 1 , \"T\":null,\"\xE2\x84\xAA\":\"a\"}\r\n ");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["v"].inteiro, 1);
  EXPECT_EQ((*m)["t"].tipo, ValorJSON::Tipo::Nulo);
  EXPECT_EQ((*m)["k"].texto, "a");  // K (Kelvin) dobra para k
}

TEST(JSONPlano, NumerosInteirosOuNao) {
  struct Caso {
    const char* json;
    double real;
    bool inteiro;
  } casos[] = {
      {"{\"v\":1}", 1, true},
      {"{\"v\":-7}", -7, true},
      {"{\"v\":1.0}", 1, false},
      {"{\"v\":1e0}", 1, false},
      {"{\"v\":18446744073709551615}", 18446744073709551615.0, false},
      {"{\"v\":99999999999999999999}", 1e20, false},
  };
  for (const auto& c : casos) {
    auto m = ler(c.json);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ((*m)["v"].real, c.real) << c.json;
    EXPECT_EQ((*m)["v"].inteiro.has_value(), c.inteiro) << c.json;
  }
}

TEST(JSONPlano, IgnorandoOutrasPulaQualquerValor) {
  std::string t;
  auto ler = [&](std::string_view j) {
    t.clear();
    return LerObjetoIgnorandoOutras(j, kChaves, [&](std::size_t i, const ValorJSON& v) {
      if (i == 1) t = v.texto;
      return true;
    });
  };
  EXPECT_TRUE(ler(R"({"x":{"a":[1,{"b":null}],"c":"d"},"t":"quadro","y":[]})"));
  EXPECT_EQ(t, "quadro");
  EXPECT_FALSE(ler(R"({"x":{"a":[1,}]},"t":"quadro"})"));  // o pulado também é validado
  EXPECT_FALSE(ler(R"({"t":{"a":1}})"));                   // chave conhecida segue escalar
  EXPECT_FALSE(ler("{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}"));
  EXPECT_TRUE(ler("{\"x\":" + std::string(60, '[') + std::string(60, ']') + "}"));
}

TEST(JSONPlano, Citar) {
  EXPECT_EQ(CitarJSON("tela"), "\"tela\"");
  EXPECT_EQ(CitarJSON("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
  EXPECT_EQ(CitarJSON("\xFF"), "\"\xEF\xBF\xBD\"");
}

struct Membro {
  std::size_t chave;
  ValorJSON::Tipo tipo;
  bool booleano;
  double real;
  std::optional<std::int64_t> inteiro;
  std::string texto;
  bool operator==(const Membro&) const = default;
};

std::optional<std::vector<Membro>> coletar(
    bool (*ler)(std::string_view, std::span<const std::string_view>,
                const std::function<bool(std::size_t, const ValorJSON&)>&),
    std::string_view json) {
  std::vector<Membro> ms;
  const bool ok = ler(json, kChaves, [&](std::size_t i, const ValorJSON& v) {
    ms.push_back({i, v.tipo, v.booleano, v.real, v.inteiro, std::string(v.texto)});
    return true;
  });
  if (!ok) return std::nullopt;
  return ms;
}

// O leitor feito à mão concorda com o nlohmann em aceitação e valores, para
// entradas geradas ao acaso a partir de pedaços traiçoeiros e mutações.
TEST(JSONPlano, ConcordaComONlohmann) {
  const char* nomes[] = {"\"v\"", "\"T\"",  "\"k\"", "\"\\u0076\"", "\"\xE2\x84\xAA\"",
                         "\"x\"", "\"vv\"", "\"\"",  "v",           "\"\xC5\xBF\""};
  const char* valores[] = {
      "0",
      "-0",
      "1",
      "-1",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1E+2",
      "1e-2",
      "0.5e-3",
      "1.5",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.2250738585072014e-308",
      "1e308",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "0.1",
      "1.7976931348623157e308",
      "1.8e308",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "{}",
      "[]",
      "[1]",
      "\"\"",
      "\"a\"",
      "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud83dx\"",
      "\"\x01\"",
      "\"\\x\"",
      "\"\xFF\"",
      "\"\xC3\xA9\"",
      "\"\xED\xA0\x80\"",
      "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00\"",
      "\"\\uZZZZ\"",
      "\"sem fim",
  };
  const char* espacos[] = {"", " ", "\t", "\r\n", "\f", "\xC2\xA0"};
  std::mt19937 rng(20261215);
  auto um = [&](auto& lista) { return std::string(lista[rng() % std::size(lista)]); };
  int aceitos = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string j = rng() % 16 ? "" : um(espacos);
    j += "{";
    const int membros = static_cast<int>(rng() % 4);
    for (int m = 0; m < membros; ++m) {
      if (m) j += rng() % 16 ? "," : ",,";
      j += um(nomes) + (rng() % 8 ? "" : um(espacos)) + (rng() % 32 ? ":" : "") + um(valores);
    }
    j += rng() % 32 ? "}" : "";
    if (rng() % 8 == 0) j += um(espacos);
    if (rng() % 16 == 0) j += um(valores);
    for (int k = static_cast<int>(rng() % 3); k > 0 && !j.empty(); --k) {
      const std::size_t at = rng() % j.size();
      switch (rng() % 3) {
        case 0:
          j.erase(at, 1);
          break;
        case 1:
          j.insert(at, 1, static_cast<char>(rng()));
          break;
        default:
          j[at] = static_cast<char>(rng());
          break;
      }
    }
    const auto meu = coletar(LerObjetoPlano, j);
    const auto deles = coletar(lerComNlohmann, j);
    ASSERT_EQ(meu.has_value(), deles.has_value()) << testing::PrintToString(j);
    if (meu) {
      ++aceitos;
      ASSERT_EQ(*meu, *deles) << testing::PrintToString(j);
    }
  }
  EXPECT_GT(aceitos, 2000);  // o gerador exercita também o caminho de aceitação
}

}  // namespace
}  // namespace ruvo
