#include "ruvo/plataforma/windows/compressor_mf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvo/plataforma/windows/janela_teste.h"

namespace ruvo::windows {
namespace {

Imagem Cinza(int l, int a) {
  auto im = NovaImagemRGBA(l, a);
  for (std::size_t i = 0; i < im->Pix.size(); i += 4) {
    im->Pix[i] = im->Pix[i + 1] = im->Pix[i + 2] = 128;
    im->Pix[i + 3] = 255;
  }
  return im;
}

struct DiarioDeTeste {
  std::vector<std::string> linhas;
  std::function<void(std::string_view)> Funcao() {
    return [this](std::string_view l) { linhas.emplace_back(l); };
  }
};

// O Wine não tem codificador H.264: a abertura registra a linha de "nenhum
// serviu" e falha com esse erro; daí em diante o compressor fica fechado e
// não registra mais nada.
TEST(CompressorMF, SemCodificadorFalhaComNenhumDepoisDaLinhaDoDiario) {
  if (!teste::SobWine()) GTEST_SKIP() << "fora do Wine há o codificador do sistema";
  DiarioDeTeste d;
  CompressorMF c;
  c.L = 64;
  c.A = 32;
  c.Diario = d.Funcao();
  auto r = c.Comprimir(Cinza(64, 32), std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNenhumCompressor)) << r.error().Text();
  EXPECT_EQ(d.linhas, (std::vector<std::string>{
                          "compressor: nenhum compressor H.264 deste Windows serviu (nem de placa "
                          "de vídeo, nem o do sistema)"}));
  EXPECT_EQ(c.Nome(), "");

  c.PedirChave();
  auto de_novo = c.Comprimir(Cinza(64, 32), std::chrono::milliseconds(33));
  ASSERT_FALSE(de_novo);
  EXPECT_TRUE(de_novo.error().Is(ErrCompressorFechado)) << de_novo.error().Text();
  EXPECT_EQ(d.linhas.size(), 1u);
}

// Tamanho sem sentido é recusado na abertura, antes de procurar codificador,
// e o compressor fica fechado.
TEST(CompressorMF, TamanhoImparOuNaoPositivoFechaNaAbertura) {
  const std::pair<int, int> tamanhos[] = {{3, 2}, {2, 3}, {0, 2}, {2, -2}};
  for (const auto& [l, a] : tamanhos) {
    SCOPED_TRACE(testing::Message() << l << "x" << a);
    DiarioDeTeste d;
    CompressorMF c;
    c.L = l;
    c.A = a;
    c.Diario = d.Funcao();
    auto r = c.Comprimir(Cinza(2, 2), std::chrono::milliseconds(0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCompressorTamanho)) << r.error().Text();
    EXPECT_TRUE(d.linhas.empty());
    auto depois = c.Comprimir(Cinza(2, 2), std::chrono::milliseconds(0));
    ASSERT_FALSE(depois);
    EXPECT_TRUE(depois.error().Is(ErrCompressorFechado));
  }
}

// Fora do Wine: um codificador síncrono do sistema serve e o diário diz qual.
TEST(CompressorMF, ComCodificadorDizQualEstaEmUso) {
  if (teste::SobWine()) GTEST_SKIP() << "o Wine não tem codificador H.264";
  DiarioDeTeste d;
  CompressorMF c;
  c.L = 64;
  c.A = 32;
  c.Diario = d.Funcao();
  auto r = c.Comprimir(Cinza(64, 32), std::chrono::milliseconds(0));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(c.Nome().empty());
  ASSERT_FALSE(d.linhas.empty());
  EXPECT_EQ(d.linhas.back().rfind("compressor de vídeo em uso: ", 0), 0u) << d.linhas.back();
}

}  // namespace
}  // namespace ruvo::windows
