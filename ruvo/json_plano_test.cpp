#include "ruvo/json_plano.h"

#include <array>
#include <map>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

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

}  // namespace
}  // namespace ruvo
