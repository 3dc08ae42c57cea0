#include "ruvo/comum/canal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using namespace std::chrono_literals;

TEST(Canal, VagaUnicaEPrazo) {
  Canal<int> c(1);
  EXPECT_TRUE(c.TentarEnviar(1));
  EXPECT_FALSE(c.TentarEnviar(2));
  EXPECT_EQ(c.Receber(0ms), 1);
  EXPECT_EQ(c.Receber(0ms), std::nullopt);
  auto camp = std::make_shared<Campainha>();
  c.Ligar(camp);
  const auto visto = camp->Toques();
  std::thread t([&] { c.Enviar(3); });
  const bool tocou = camp->Esperar(visto, 10s);
  // Um envio que esperasse vaga num canal vazio nunca tocaria: o fechamento
  // o solta, e o teste falha em vez de travar no join.
  if (!tocou) c.Fechar();
  t.join();
  ASSERT_TRUE(tocou);
  EXPECT_EQ(c.TentarReceber(), 3);
  c.Fechar();
  EXPECT_FALSE(c.Enviar(4));
  EXPECT_EQ(c.Receber(10s), std::nullopt);
}

}  // namespace
}  // namespace ruvo
