#include "ruvo/comum/tarefas.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

TEST(Tarefas, DonoEsperaAsQueRodam) {
  std::atomic<int> feitas{0};
  std::promise<void> solta;
  auto sinal = solta.get_future().share();
  {
    Tarefas t;
    for (int i = 0; i < 4; ++i) {
      // Uma tarefa que rodasse dentro de Lancar esperaria o sinal que só vem
      // depois: desiste e não conta, e o teste falha em vez de travar.
      t.Lancar([&, sinal] {
        if (sinal.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++feitas;
      });
    }
    solta.set_value();
  }
  EXPECT_EQ(feitas.load(), 4);
}

// A última referência ao dono pode cair dentro de uma das suas tarefas: o
// destrutor roda ali mesmo e não espera por si.
TEST(Tarefas, DonoMorreDentroDaPropriaTarefa) {
  struct Dono {
    Tarefas t;
  };
  auto dono = std::make_shared<Dono>();
  std::promise<void> fim;
  auto pronto = fim.get_future();
  dono->t.Lancar([d = dono, &fim]() mutable {
    d.reset();  // a última referência
    fim.set_value();
  });
  dono.reset();
  ASSERT_EQ(pronto.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace ruvo
