#include "ruvo/plataforma/windows/dxgi.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvo/plataforma/windows/janela_teste.h"
#include "ruvo/plataforma/windows/tela.h"

namespace ruvo::windows {
namespace {

struct AvisoRecebido {
  std::string tipo;
  Erro erro;
};

// O Wine abre o dispositivo, acha a saída de cada monitor e recusa a
// duplicação com E_NOTIMPL: o erro sai pelo Aviso ("captura_falhou") e pelo
// retorno, a cada Quadro, porque cada um tenta abrir de novo.
TEST(CapturaDXGI, SemDuplicacaoOErroSaiPeloAvisoEPeloRetorno) {
  ConscienciaDeDPI();
  if (!teste::SobWine()) {
    GTEST_SKIP() << "a recusa da duplicação é a do Wine; fora dele o caminho é outro";
  }
  std::vector<AvisoRecebido> avisos;
  CapturaDXGI cap;
  cap.Aviso = [&](std::string_view tipo, const Erro& e) {
    avisos.push_back({std::string(tipo), e});
  };
  const int n = static_cast<int>(Monitores().size());
  for (int volta = 0; volta < 2; ++volta) {
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << "volta " << volta << " monitor " << i);
      avisos.clear();
      auto q = cap.Quadro(i);
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().Text(), "captura: DuplicateOutput falhou (0x80004001)");
      const auto* hr = q.error().As<FalhaHR>();
      ASSERT_NE(hr, nullptr);
      EXPECT_EQ(hr->Passo, "DuplicateOutput");
      EXPECT_EQ(hr->HR, 0x80004001u);
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].tipo, "captura_falhou");
      EXPECT_EQ(avisos[0].erro, q.error());  // o mesmo valor, não só o mesmo texto
    }
    cap.Fechar();  // e tudo se refaz na volta seguinte
  }
}

TEST(CapturaDXGI, IndiceForaDaListaNaoAvisa) {
  int avisos = 0;
  CapturaDXGI cap;
  cap.Aviso = [&](std::string_view, const Erro&) { ++avisos; };
  const int n = static_cast<int>(Monitores().size());
  for (int i : {-1, n}) {
    auto q = cap.Quadro(i);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(ErrMonitorNaoExiste));
  }
  EXPECT_EQ(avisos, 0);
}

// Fora do Wine há duplicação: o primeiro Quadro dá uma imagem do monitor ou
// ainda nenhum quadro.
TEST(CapturaDXGI, ComDuplicacaoDaImagemDoMonitor) {
  ConscienciaDeDPI();
  if (teste::SobWine()) GTEST_SKIP() << "o Wine não tem duplicação da área de trabalho";
  CapturaDXGI cap;
  const Monitor m = Monitores()[0];
  auto q = cap.Quadro(0);
  if (!q) {
    EXPECT_TRUE(q.error().Is(ErrSemPrimeiroQuadro)) << q.error().Text();
    return;
  }
  EXPECT_EQ((*q)->L, m.L);
  EXPECT_EQ((*q)->A, m.A);
}

}  // namespace
}  // namespace ruvo::windows
