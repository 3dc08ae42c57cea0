#include "ruvo/video/compressor_openh264.h"

#include <gtest/gtest.h>

#include <wels/codec_api.h>
#include "rtc/h264.h"

#include <string>
#include <vector>

namespace ruvo {
namespace {

using base::Bytes;

// Uma "tela": fundo azul-acinzentado, uma janela clara com "texto" e um
// ponteiro que anda k pixels.
Imagem tela(int l, int a, int k) {
  auto im = NovaImagemRGBA(l, a);
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) {
      std::uint8_t* p = im->Linha(y) + 4 * x;
      const bool janela = x > l / 8 && x < l * 3 / 4 && y > a / 8 && y < a * 7 / 8;
      const bool letra = janela && y % 12 < 7 && (x * 5 + y) % 7 < 3;
      const std::uint8_t c = letra ? 20 : janela ? 240 : 90;
      p[0] = c;
      p[1] = c;
      p[2] = janela ? c : 160;
      p[3] = 255;
    }
  }
  for (int y = 10; y < 26; ++y) {
    for (int x = 10 + k; x < 20 + k && x < l; ++x) {
      std::uint8_t* p = im->Linha(y) + 4 * x;
      p[0] = p[1] = p[2] = 0;
    }
  }
  return im;
}

std::vector<int> tipos(const Bytes& b) {
  std::vector<int> t;
  for (auto u : rtc::SplitAnnexB(b)) t.push_back(u.empty() ? -1 : u[0] & 0x1F);
  return t;
}

// Decodifica uma unidade de acesso com o decodificador do OpenH264 e dá o
// tamanho e a luma do pixel (x, y); o decodificador guarda as referências.
struct Decodificador {
  ISVCDecoder* dec = nullptr;
  Decodificador() {
    WelsCreateDecoder(&dec);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec->Initialize(&p);
  }
  ~Decodificador() {
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
  }
  bool decodificar(const Bytes& au, int x, int y, int& l, int& a, int& luma) {
    unsigned char* planos[3] = {};
    SBufferInfo info{};
    if (dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planos, &info) != 0) {
      return false;
    }
    if (info.iBufferStatus != 1) return false;
    l = info.UsrData.sSystemBuffer.iWidth;
    a = info.UsrData.sSystemBuffer.iHeight;
    luma = planos[0][y * info.UsrData.sSystemBuffer.iStride[0] + x];
    return true;
  }
};

TEST(CompressorOpenH264, ChaveNoComecoEPedidaDepoisPNoMeio) {
  std::vector<std::string> diario;
  auto c = NovoCompressorOpenH264(160, 96, [&](std::string_view s) { diario.emplace_back(s); });
  EXPECT_EQ(c->Nome(), "");
  Decodificador d;
  for (int k = 0; k < 6; ++k) {
    if (k == 4) c->PedirChave();
    auto r = c->Comprimir(tela(160, 96, k), std::chrono::milliseconds(33 * k));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_FALSE(r->empty()) << k;
    if (k == 0 || k == 4) {
      EXPECT_EQ(tipos(*r), (std::vector<int>{7, 8, 5})) << k;
      // SPS: profile_idc 66 com constraint_set0 e constraint_set1 (Baseline
      // restrito).
      const auto sps = rtc::SplitAnnexB(*r)[0];
      EXPECT_EQ(sps[1], 66);
      EXPECT_EQ(sps[2] & 0xC0, 0xC0);
    } else {
      EXPECT_EQ(tipos(*r), (std::vector<int>{1})) << k;
    }
    // O fluxo decodifica, no tamanho certo; o fundo fora da janela tem luma
    // ((66·90 + 129·90 + 25·160 + 128) >> 8) + 16 = 100.
    int l = 0, a = 0, luma = 0;
    ASSERT_TRUE(d.decodificar(*r, 2, 60, l, a, luma)) << k;
    EXPECT_EQ(l, 160);
    EXPECT_EQ(a, 96);
    EXPECT_NEAR(luma, 100, 4);
  }
  EXPECT_EQ(c->Nome(), "OpenH264");
  EXPECT_EQ(diario,
            std::vector<std::string>{"compressor de vídeo em uso: do sistema \"OpenH264\""});
}

TEST(CompressorOpenH264, IDRPeriodicoTrazSPSePPS) {
  auto c = NovoCompressorOpenH264(64, 64, nullptr);
  std::vector<int> idrs;
  for (int k = 0; k <= 60; ++k) {
    auto r = c->Comprimir(tela(64, 64, k % 40), std::chrono::milliseconds(33 * k));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto t = tipos(*r);
    if (std::find(t.begin(), t.end(), 5) != t.end()) {
      EXPECT_EQ(t, (std::vector<int>{7, 8, 5})) << k;
      idrs.push_back(k);
    }
  }
  EXPECT_EQ(idrs, (std::vector<int>{0, 30, 60}));
}

TEST(CompressorOpenH264, TelaParadaSaiUmaVezACadaDez) {
  auto c = NovoCompressorOpenH264(160, 96, nullptr);
  Decodificador d;
  const Imagem parada = tela(160, 96, 0);
  // (imagem, chave pedida antes) → tipos da saída; vazio = nada desta vez.
  struct Caso {
    Imagem im;
    bool chave;
    std::vector<int> sai;
  };
  const std::vector<int> nada, p{1}, idr{7, 8, 5};
  std::vector<Caso> casos{{parada, false, idr}};
  for (int k = 0; k < 9; ++k) casos.push_back({parada, false, nada});
  casos.push_back({parada, false, p});  // a décima repetição sai
  casos.push_back({parada, false, nada});
  casos.push_back({parada, true, idr});  // pedida, a chave sai já
  casos.push_back({parada, false, nada});
  // Mesmos pixels noutro objeto: a parada se reconhece pela identidade.
  casos.push_back({std::make_shared<ImagemRGBA>(*parada), false, p});
  casos.push_back({tela(160, 96, 5), false, p});
  for (std::size_t k = 0; k < casos.size(); ++k) {
    if (casos[k].chave) c->PedirChave();
    auto r = c->Comprimir(casos[k].im, std::chrono::milliseconds(33 * k));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(tipos(*r), casos[k].sai) << k;
    if (r->empty()) continue;
    // Os quadros que saem formam um fluxo que decodifica sem os que não saíram.
    int l = 0, a = 0, luma = 0;
    ASSERT_TRUE(d.decodificar(*r, 2, 60, l, a, luma)) << k;
    EXPECT_NEAR(luma, 100, 4);
  }
}

TEST(CompressorOpenH264, TamanhoRuimFechaDeVez) {
  for (const auto& [l, a] :
       {std::pair{0, 64}, std::pair{64, -2}, std::pair{65, 64}, std::pair{64, 63}}) {
    auto c = NovoCompressorOpenH264(l, a, nullptr);
    auto r = c->Comprimir(tela(64, 64, 0), Duracao(0));
    EXPECT_TRUE(r.error().Is(ErrCompressorTamanho)) << l << "x" << a;
    EXPECT_EQ(r.error().Text(), "compressor: tamanho tem de ser par e positivo");
    EXPECT_TRUE(c->Comprimir(tela(64, 64, 0), Duracao(0)).error().Is(ErrCompressorFechado));
  }
}

TEST(CompressorOpenH264, FecharEImagensErradas) {
  auto c = NovoCompressorOpenH264(64, 64, nullptr);
  // Imagem de outro tamanho ou com lado ímpar: erro, e o compressor segue.
  EXPECT_TRUE(c->Comprimir(tela(32, 64, 0), Duracao(0)).error().Is(ErrCompressorOutroTamanho));
  auto impar = std::make_shared<ImagemRGBA>(*tela(64, 64, 0));
  impar->L = 63;
  EXPECT_EQ(c->Comprimir(impar, Duracao(0)).error().Text(),
            "compressor: tamanho 63x64 (tem de ser par)");
  EXPECT_TRUE(c->Comprimir(nullptr, Duracao(0)).error().Is(ErrCompressorImagemTorta));
  // A primeira saída ainda é a chave.
  auto r = c->Comprimir(tela(64, 64, 0), Duracao(0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tipos(*r), (std::vector<int>{7, 8, 5}));
  c->Fechar();
  c->Fechar();
  auto depois = c->Comprimir(tela(64, 64, 1), Duracao(0));
  EXPECT_TRUE(depois.error().Is(ErrCompressorFechado));
  EXPECT_EQ(depois.error().Text(), "compressor: fechado");
}

}  // namespace
}  // namespace ruvo
