#include "ruvo/video/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ruvo/video/yuv.h"

namespace ruvo {
namespace {

using base::Bytes;

struct Cor {
  std::uint8_t r, g, b;
};

// Imagem l × a com passo dado (≥ 4·l), pintada por f(x, y); alfa variando,
// porque a conversão o ignora.
std::shared_ptr<ImagemRGBA> pintar(int l, int a, int passo, const std::function<Cor(int, int)>& f) {
  auto im = std::make_shared<ImagemRGBA>();
  im->L = l;
  im->A = a;
  im->Passo = passo;
  im->Pix.assign(static_cast<std::size_t>(passo) * static_cast<std::size_t>(a), 0xEE);
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) {
      const Cor c = f(x, y);
      std::uint8_t* p = im->Linha(y) + 4 * x;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = static_cast<std::uint8_t>(x * 37 + y);
    }
  }
  return im;
}

TEST(ParaNV12, CoresPuras) {
  // Valores das fórmulas feitos à mão; vermelho, verde e azul passam por
  // deslocamento de negativo (−9562 >> 8 = −38, não −37).
  struct Caso {
    Cor cor;
    std::uint8_t y, u, v;
  } casos[] = {
      {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},   {{255, 0, 0}, 82, 90, 240},
      {{0, 255, 0}, 144, 54, 34},       {{0, 0, 255}, 41, 240, 110},
  };
  for (const auto& c : casos) {
    auto r = ParaNV12(pintar(2, 2, 8, [&](int, int) { return c.cor; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Bytes{c.y, c.y, c.y, c.y, c.u, c.v}))
        << int(c.cor.r) << "," << int(c.cor.g) << "," << int(c.cor.b);
  }
}

TEST(ParaNV12, DisposicaoMediaEPasso) {
  // 4 × 4 com passo de 20 bytes: blocos branco, vermelho, preto e um misto
  // (só o canto de cima à esquerda vermelho): R̄ = 255/4 = 63 truncado, U =
  // (−2394 + 128) >> 8 + 128 = 119, V = (7056 + 128) >> 8 + 128 = 156.
  auto im = pintar(4, 4, 20, [](int x, int y) -> Cor {
    if (y < 2) return x < 2 ? Cor{255, 255, 255} : Cor{255, 0, 0};
    if (x < 2) return {0, 0, 0};
    return (x == 2 && y == 2) ? Cor{255, 0, 0} : Cor{0, 0, 0};
  });
  auto r = ParaNV12(im);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{235, 235, 82,  82,   //
                       235, 235, 82,  82,   //
                       16,  16,  82,  16,   //
                       16,  16,  16,  16,   //
                       128, 128, 90,  240,  //
                       128, 128, 119, 156}));
}

// A conta direta, pixel a pixel, com divisão arredondando para baixo em
// ponto flutuante (independente dos truques da conversão).
Bytes referencia(const ImagemRGBA& im) {
  const int l = im.L, a = im.A;
  Bytes out(static_cast<std::size_t>(l * a * 3 / 2));
  auto px = [&](int x, int y, int c) { return int(im.Linha(y)[4 * x + c]); };
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) {
      const int s = 66 * px(x, y, 0) + 129 * px(x, y, 1) + 25 * px(x, y, 2) + 128;
      out[y * l + x] = static_cast<std::uint8_t>(s / 256 + 16);
    }
  }
  for (int y = 0; y < a; y += 2) {
    for (int x = 0; x < l; x += 2) {
      int m[3];
      for (int c = 0; c < 3; ++c) {
        m[c] = (px(x, y, c) + px(x + 1, y, c) + px(x, y + 1, c) + px(x + 1, y + 1, c)) / 4;
      }
      const double u = std::floor((-38 * m[0] - 74 * m[1] + 112 * m[2] + 128) / 256.0) + 128;
      const double v = std::floor((112 * m[0] - 94 * m[1] - 18 * m[2] + 128) / 256.0) + 128;
      out[l * a + (y / 2) * l + x] = static_cast<std::uint8_t>(u);
      out[l * a + (y / 2) * l + x + 1] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

TEST(ParaNV12, IgualAContaDiretaEmQualquerLargura) {
  std::mt19937 rng(7);
  // Larguras que caem no resto do laço vetorizado e uma que não cabe em nenhum
  // vetor inteiro; passos com folga.
  for (const int l : {2, 6, 34, 130, 258}) {
    for (const int folga : {0, 12}) {
      auto im = pintar(l, 6, 4 * l + folga, [&](int, int) {
        return Cor{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
      });
      auto r = ParaNV12(im);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, referencia(*im)) << l << " folga " << folga;

      // Os mesmos valores em planos separados (I420).
      const std::size_t n = static_cast<std::size_t>(l) * 6;
      Bytes i420(n + n / 2);
      paraYUV(*im, i420.data(), i420.data() + n, i420.data() + n + n / 4, false);
      for (std::size_t k = 0; k < n / 4; ++k) {
        ASSERT_EQ(i420[n + k], (*r)[n + 2 * k]) << l;
        ASSERT_EQ(i420[n + n / 4 + k], (*r)[n + 2 * k + 1]) << l;
      }
      EXPECT_TRUE(std::equal(i420.begin(), i420.begin() + n, r->begin()));
    }
  }
}

// Cada caminho que a CPU tem dá os bytes do portável, e o portável dá os da
// conta direta; NV12 e I420, com guardas depois de cada plano.
class ParaYUVPorCaminho : public testing::TestWithParam<CaminhoYUV> {};

TEST_P(ParaYUVPorCaminho, MesmosBytesDoPortavel) {
  const CaminhoYUV caminho = GetParam();
  if (!caminhoYUVDisponivel(caminho)) {
    GTEST_SKIP() << "esta CPU (ou este build) não tem o caminho " << nomeCaminhoYUV(caminho);
  }
  // Larguras abaixo de um vetor, um vetor ± um bloco, dois ± um bloco e uma
  // linha de tela com resto; passos com folga que desalinham as linhas.
  struct Caso {
    int l, a, folga;
    Erro esperado;
  } casos[] = {
      {2, 2, 0, Erro()},
      {30, 4, 0, Erro()},
      {34, 2, 4, Erro()},
      {62, 6, 0, Erro()},
      {64, 2, 0, Erro()},
      {66, 4, 12, Erro()},
      {96, 2, 36, Erro()},
      {1922, 4, 0, Erro()},
      {1922, 2, 68, Erro()},
      {34, 3, 0, ErrCompressorTamanhoImpar},
      {1922, 1, 4, ErrCompressorTamanhoImpar},
      {31, 2, 0, ErrCompressorTamanhoImpar},
  };
  constexpr std::uint8_t Guarda = 0xA5;
  constexpr std::size_t Folga = 64;
  std::mt19937 rng(11);
  // Bytes quaisquer e só os dos extremos (0, 1, 254, 255), onde uma soma de 16
  // bits estouraria ou saturaria.
  auto aleatorio = [&] { return std::uint8_t(rng()); };
  auto extremo = [&] { return std::uint8_t(rng() % 2 == 0 ? rng() % 2 : 255 - rng() % 2); };
  for (const auto& c : casos) {
    for (const bool extremos : {false, true}) {
      auto canal = [&] { return extremos ? extremo() : aleatorio(); };
      auto im = pintar(c.l, c.a, 4 * c.l + c.folga, [&](int, int) {
        return Cor{canal(), canal(), canal()};
      });
      // A última linha só com os 4·l bytes que a imagem declara.
      im->Pix.resize(static_cast<std::size_t>(im->Passo) * static_cast<std::size_t>(c.a - 1) +
                     4 * static_cast<std::size_t>(c.l));
      const std::size_t n = static_cast<std::size_t>(c.l) * static_cast<std::size_t>(c.a);
      for (const bool intercalado : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << c.l << "x" << c.a << " folga " << c.folga
                     << (intercalado ? " NV12" : " I420") << (extremos ? " extremos" : ""));
        // Y, U e V em buffers próprios, cada um com uma guarda no fim.
        const std::size_t tamanhoU = intercalado ? n / 2 : n / 4;
        const std::size_t tamanhoV = intercalado ? 0 : n / 4;
        auto planos = [&](CaminhoYUV qual, Erro& e) {
          std::array<Bytes, 3> p{Bytes(n + Folga, Guarda), Bytes(tamanhoU + Folga, Guarda),
                                 Bytes(tamanhoV + Folga, Guarda)};
          e = paraYUVPor(qual, *im, p[0].data(), p[1].data(), intercalado ? nullptr : p[2].data(),
                         intercalado);
          return p;
        };
        Erro e;
        const auto obtido = planos(caminho, e);
        if (c.esperado) {
          EXPECT_TRUE(e.Is(c.esperado)) << e.Text();
          for (const Bytes& p : obtido) {
            EXPECT_EQ(std::count(p.begin(), p.end(), Guarda), std::ptrdiff_t(p.size()));
          }
          continue;
        }
        ASSERT_FALSE(e) << e.Text();
        Erro ePortavel;
        const auto portavel = planos(CaminhoYUV::Portavel, ePortavel);
        ASSERT_FALSE(ePortavel);
        for (std::size_t k = 0; k < 3; ++k) {
          EXPECT_EQ(obtido[k], portavel[k]) << "plano " << k;
        }

        // O portável contra a conta direta (que é NV12).
        const Bytes direta = referencia(*im);
        Bytes yuv(portavel[0].begin(), portavel[0].begin() + n);
        for (std::size_t k = 0; k < n / 4; ++k) {
          yuv.push_back(portavel[1][intercalado ? 2 * k : k]);
          yuv.push_back(intercalado ? portavel[1][2 * k + 1] : portavel[2][k]);
        }
        EXPECT_EQ(yuv, direta);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Caminhos, ParaYUVPorCaminho, testing::ValuesIn(TodosCaminhosYUV),
                         [](const testing::TestParamInfo<CaminhoYUV>& i) {
                           return std::string(nomeCaminhoYUV(i.param));
                         });

// O automático é um caminho que a CPU tem: o AVX2, senão o AVX-512, senão o
// portável.
TEST(CaminhoYUVAutomatico, OMelhorDisponivel) {
  CaminhoYUV melhor = CaminhoYUV::Portavel;
  for (const CaminhoYUV c : {CaminhoYUV::AVX512, CaminhoYUV::AVX2}) {
    if (caminhoYUVDisponivel(c)) melhor = c;
  }
  EXPECT_EQ(caminhoYUVAutomatico(), melhor) << nomeCaminhoYUV(caminhoYUVAutomatico());
}

TEST(ParaNV12, TamanhoRecusado) {
  struct Caso {
    int l, a;
    const char* texto;
  } casos[] = {
      {1921, 1080, "compressor: tamanho 1921x1080 (tem de ser par)"},
      {4, 3, "compressor: tamanho 4x3 (tem de ser par)"},
      {0, 2, "compressor: tamanho 0x2 (tem de ser par)"},
      {2, 0, "compressor: tamanho 2x0 (tem de ser par)"},
  };
  for (const auto& c : casos) {
    auto im = std::make_shared<ImagemRGBA>();
    im->L = c.l;
    im->A = c.a;
    im->Passo = 4 * c.l;
    im->Pix.resize(static_cast<std::size_t>(im->Passo) * static_cast<std::size_t>(c.a));
    auto r = ParaNV12(im);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.texto);
    EXPECT_TRUE(r.error().Is(ErrCompressorTamanhoImpar));
  }
}

TEST(ParaNV12, ImagemQueNaoTemOsBytes) {
  auto curta = pintar(4, 4, 16, [](int, int) { return Cor{1, 2, 3}; });
  curta->Pix.resize(4 * 16 - 1);
  auto passoCurto = pintar(4, 4, 16, [](int, int) { return Cor{1, 2, 3}; });
  passoCurto->Passo = 12;
  for (const Imagem& im : {Imagem(), Imagem(curta), Imagem(passoCurto)}) {
    EXPECT_TRUE(ParaNV12(im).error().Is(ErrCompressorImagemTorta));
  }
  // A última linha só precisa de 4·l bytes, não de um passo inteiro.
  auto justa = pintar(4, 4, 20, [](int, int) { return Cor{1, 2, 3}; });
  justa->Pix.resize(3 * 20 + 16);
  EXPECT_TRUE(ParaNV12(justa).ok());
}

TEST(LeitorBits, ExpGolomb) {
  struct Caso {
    Bytes bytes;
    std::vector<std::uint32_t> valores;  // lidos em ordem
    bool falhaNoFim;                     // a leitura seguinte falha
  } casos[] = {
      // 1 | 010 | 011 | 00100 | 0001000 | 0 (sobra)
      {{0b10100110, 0b01000001, 0b00000000}, {0, 1, 2, 3, 7}, true},
      // 31 zeros, 1 e 31 uns: 2^31 − 1 + 2^31 − 1.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, {4294967294u}, true},
      // 32 zeros antes do 1: recusado.
      {{0x00, 0x00, 0x00, 0x00, 0x80}, {}, true},
      // Sufixo que acaba antes da hora.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF}, {}, true},
      {{}, {}, true},
  };
  for (const auto& c : casos) {
    leitorBits r{c.bytes};
    for (const auto v : c.valores) {
      const auto lido = r.ue();
      ASSERT_TRUE(lido.has_value());
      EXPECT_EQ(*lido, v);
    }
    EXPECT_EQ(!r.ue().has_value(), c.falhaNoFim);
  }
}

TEST(ConferirSaidaH264, Casos) {
  const Bytes sps{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
  const Bytes pps{0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  // Fatia IDR: first_mb 0 ("1"), slice_type 7 ("0001000", I).
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
  auto junto = [](std::initializer_list<Bytes> partes) {
    Bytes b;
    for (const auto& p : partes) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct Caso {
    Bytes saida;
    bool chave;
    Erro esperado;
  } casos[] = {
      {junto({sps, pps, idr}), true, Erro()},
      {junto({sps, idr}), true, ErrSaidaSemChave},
      {junto({pps, idr}), true, ErrSaidaSemChave},
      {junto({sps, pps}), true, ErrSaidaSemFatia},
      {junto({sps, idr}), false, Erro()},
      // Fatia P (não IDR) com chave pedida.
      {junto({sps, pps, {0, 0, 1, 0x41, 0x9A}}), true, ErrSaidaSemChave},
      // slice_type 1: B.
      {{0, 0, 1, 0x41, 0xA8}, false, ErrSaidaQuadroB},
      // slice_type 5: P.
      {{0, 0, 1, 0x41, 0x9A}, false, Erro()},
      // SEI antes da fatia é ignorada.
      {{0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x41, 0x9A}, false, Erro()},
      // Cabeçalho da fatia que acaba no meio do first_mb_in_slice.
      {{0, 0, 1, 0x41, 0x00}, false, ErrSaidaSemFatia},
      {{0, 0, 1, 0x41}, false, ErrSaidaSemFatia},
      // Sem código de início, curta demais ou zeros demais à frente.
      {{0, 1, 0x41, 0x9A}, false, ErrSaidaSemInicio},
      {{0, 0, 1}, false, ErrSaidaSemInicio},
      {{0, 0, 0, 0, 1, 0x41, 0x9A}, false, ErrSaidaSemInicio},
      {{}, false, ErrSaidaSemInicio},
      // Prevenção de emulação: 00 00 03 01 00 00 03 02 80 vira 00 00 01 00
      // 00 02 80: first_mb 2^23 e slice_type "010" = 1 (B). Lida com os 03, a
      // mesma carga daria slice_type 769 (SI) e passaria.
      {{0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 3, 2, 0x80}, false, ErrSaidaQuadroB},
  };
  int i = 0;
  for (const auto& c : casos) {
    const Erro e = ConferirSaidaH264(c.saida, c.chave);
    if (c.esperado) {
      EXPECT_TRUE(e.Is(c.esperado)) << "caso " << i << ": " << e.Text();
    } else {
      EXPECT_FALSE(e) << "caso " << i << ": " << e.Text();
    }
    ++i;
  }
}

TEST(EscolherMFT, PlacaPrimeiroDepoisSistema) {
  const std::vector<CandidatoMFT> candidatos{
      {"Sistema A", false, false, 0},
      {"Placa B", true, true, 1},
      {"Sistema C", false, false, 2},
      {"Placa \"D\"", true, false, 3},
  };
  const Erro falha = Erro::New("não quis");
  std::vector<int> tentados;
  auto escolha = EscolherMFT(candidatos, [&](const CandidatoMFT& c) {
    tentados.push_back(c.indice);
    return c.indice == 2 ? Erro() : falha;
  });
  EXPECT_FALSE(escolha.Err);
  EXPECT_EQ(escolha.Escolhido.Nome, "Sistema C");
  EXPECT_EQ(escolha.Escolhido.indice, 2);
  EXPECT_EQ(tentados, (std::vector<int>{1, 3, 0, 2}));
  EXPECT_EQ(escolha.Linhas,
            (std::vector<std::string>{
                "compressor da placa de vídeo \"Placa B\" não serviu: não quis",
                "compressor da placa de vídeo \"Placa \\\"D\\\"\" não serviu: não quis",
                "compressor do sistema \"Sistema A\" não serviu: não quis",
                "compressor de vídeo em uso: do sistema \"Sistema C\"",
            }));
}

TEST(EscolherMFT, SoPlacasAssincronasNaoServem) {
  const std::vector<CandidatoMFT> candidatos{
      {"NVIDIA H.264 Encoder MFT", true, true, 0},
      {"Intel® Quick Sync Video H.264 Encoder MFT", true, true, 1},
  };
  int preparados = 0;
  auto escolha = EscolherMFT(candidatos, tentativaSincrona([&](int) {
                               ++preparados;
                               return Erro();
                             }));
  EXPECT_TRUE(escolha.Err.Is(ErrNenhumCompressor));
  EXPECT_EQ(preparados, 0);
  EXPECT_EQ(escolha.Linhas,
            (std::vector<std::string>{
                "compressor da placa de vídeo \"NVIDIA H.264 Encoder MFT\" não serviu: assíncrono "
                "ainda não suportado (V10b)",
                "compressor da placa de vídeo \"Intel® Quick Sync Video H.264 Encoder MFT\" não "
                "serviu: assíncrono ainda não suportado (V10b)",
                "compressor: nenhum compressor H.264 deste Windows serviu (nem de placa de vídeo, "
                "nem o do sistema)",
            }));

  // Sem candidato algum: só a linha final.
  auto nada = EscolherMFT({}, [](const CandidatoMFT&) { return Erro(); });
  EXPECT_TRUE(nada.Err.Is(ErrNenhumCompressor));
  EXPECT_EQ(nada.Linhas, std::vector<std::string>{ErrNenhumCompressor.Text()});

  // Um síncrono é preparado pelo seu índice.
  std::vector<int> indices;
  const TentativaMFT t = tentativaSincrona([&](int i) {
    indices.push_back(i);
    return Erro();
  });
  EXPECT_FALSE(t({"Microsoft H264 Video Encoder MFT", false, false, 4}));
  EXPECT_EQ(indices, std::vector<int>{4});
}

TEST(CitarGo, Escapes) {
  struct Caso {
    std::string entrada, saida;
  } casos[] = {
      {"Microsoft H264 Video Encoder MFT", "\"Microsoft H264 Video Encoder MFT\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"codificação Intel®", "\"codificação Intel®\""},
      {"\xC2\x85|\xC2\xA0|\xC2\xAD|\xEF\xBB\xBF", "\"\\u0085|\\u00a0|\\u00ad|\\ufeff\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"😀", "\"😀\""},
      // Bytes que não formam UTF-8 (inclusive um substituto codificado).
      {"a\xFF"
       "b\xED\xA0\x80",
       "\"a\\xffb\\xed\\xa0\\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : casos) EXPECT_EQ(citarGo(c.entrada), c.saida);
}

}  // namespace
}  // namespace ruvo
