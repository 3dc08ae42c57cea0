// A bancada inteira (sala, Zunto de teste e celular: bancada/bancada.mjs)
// como processo filho dirigido por linhas JSON, para os testes de ponta a
// ponta do programa. POSIX, só dos testes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rtc/interop/partner.h"

#ifndef BANCADA_DIR
#error "BANCADA_DIR aponta a pasta da bancada"
#endif
#ifndef RUVO_PORTA_TESTE
#error "RUVO_PORTA_TESTE é a porta do Zunto gravada no programa dos testes"
#endif

namespace ruvo::teste {

using json = nlohmann::json;

class BancadaToda {
 public:
  BancadaToda()
      : p(std::string(BANCADA_DIR) + "/bancada.mjs", {},
          {"--portal-port", std::to_string(RUVO_PORTA_TESTE)}) {
    // Cada pedaço de foto e cada candidato viram um evento: ninguém os lê.
    p.Drop({"candidate", "data", "offer", "subscriber_offer", "connect", "validate"});
    if (auto r = p.Next("ready")) {
      sala = (*r)["url"];
      zunto = (*r)["portal"];
    }
  }

  bool Pronta() const { return !sala.empty() && !zunto.empty(); }

  // O pedido e a resposta dele ("ok" ou "error", com o mesmo id).
  json Chamar(json pedido, std::chrono::seconds limite = std::chrono::seconds(60)) {
    const int id = ++ultimo;
    pedido["id"] = id;
    p.Send(pedido);
    auto r = p.NextWhere(
        [id](const json& m) {
          return (m["t"] == "ok" || m["t"] == "error") && m.contains("id") && m["id"] == id;
        },
        limite);
    if (!r) return json{{"t", "error"}, {"message", "a bancada não respondeu"}};
    return *r;
  }

  // Como Chamar, mas o teste falha quando a resposta não é "ok".
  json Ok(json pedido, std::chrono::seconds limite = std::chrono::seconds(60)) {
    const std::string t = pedido.value("t", "");
    json r = Chamar(std::move(pedido), limite);
    EXPECT_EQ(r["t"], "ok") << t << ": " << r.dump();
    return r;
  }

  // O próximo evento desse tipo que satisfaz o filtro.
  std::optional<json> Evento(const std::string& t,
                             const std::function<bool(const json&)>& filtro = nullptr,
                             std::chrono::seconds limite = std::chrono::seconds(30)) {
    return p.NextWhere([&](const json& m) { return m["t"] == t && (!filtro || filtro(m)); },
                       limite);
  }

  std::string sala;   // ws://… da sala
  std::string zunto;  // http://… do Zunto

 private:
  rtc::interop::Partner p;
  int ultimo = 0;
};

}  // namespace ruvo::teste
