#include "ruvo/tela/captura.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ruvo {
namespace {

TEST(Captura, ConferirMonitor) {
  const std::vector<Monitor> ms = {{0, 0, 1920, 1080}, {1920, 0, 16384, 16384}, {-5, 0, 16385, 100},
                                   {0, 0, 100, 16385}, {0, 0, 0, 100},          {0, 0, 100, -1}};
  struct Caso {
    std::vector<Monitor> lista;
    int indice;
    Erro erro;  // vazio: dá o monitor do índice
  };
  const Caso casos[] = {
      {ms, 0, {}},
      {ms, 1, {}},  // 16384 de lado ainda vale
      {ms, 2, ErrCapturaImagemVazia},
      {ms, 3, ErrCapturaImagemVazia},
      {ms, 4, ErrCapturaImagemVazia},
      {ms, 5, ErrCapturaImagemVazia},
      {ms, -1, ErrMonitorNaoExiste},
      {ms, 6, ErrMonitorNaoExiste},
      {{}, 0, ErrMonitorNaoExiste},
  };
  for (const auto& c : casos) {
    const auto r = conferirMonitor(c.lista, c.indice);
    if (c.erro) {
      EXPECT_TRUE(r.error().Is(c.erro)) << c.indice << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << c.indice;
      EXPECT_EQ(*r, c.lista[static_cast<std::size_t>(c.indice)]);
    }
  }
}

TEST(Captura, SaidaDoMonitor) {
  const Monitor m{1920, 0, 1280, 1024};
  const DescricaoSaida solta{false, 1920, 0, 3200, 1024, 1};
  const DescricaoSaida outra{true, 0, 0, 1920, 1080, 1};
  const DescricaoSaida certa{true, 1920, 0, 3200, 1024, 0};
  struct Caso {
    const char* nome;
    std::vector<DescricaoSaida> saidas;
    int indice;  // -1: erro
    Erro erro;
  };
  const Caso casos[] = {
      {"a ligada depois da solta", {outra, solta, certa}, 2, {}},
      {"rotação identidade", {{true, 1920, 0, 3200, 1024, 1}}, 0, {}},
      {"girada 90°", {{true, 1920, 0, 2944, 1280, 2}, certa}, -1, ErrMonitorGirado},
      {"escala", {{true, 1920, 0, 3520, 1280, 1}, certa}, -1, ErrSaidaDeOutroTamanho},
      {"só solta", {solta}, -1, ErrNenhumaSaida},
      {"canto diferente", {outra}, -1, ErrNenhumaSaida},
      {"nenhuma", {}, -1, ErrNenhumaSaida},
  };
  for (const auto& c : casos) {
    const auto r = saidaDoMonitor(c.saidas, m);
    if (c.indice >= 0) {
      ASSERT_TRUE(r) << c.nome;
      EXPECT_EQ(*r, c.indice) << c.nome;
    } else {
      EXPECT_TRUE(r.error().Is(c.erro)) << c.nome << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(saidaDoMonitor({{true, 0, 0, 1920, 1080, 3}}, {0, 0, 1920, 1080}).error().Text(),
            "captura: monitor girado (o toque ainda não sabe girar)");
}

TEST(Captura, OrdenarMonitores) {
  const Monitor a{-1280, 0, 1280, 1024}, b{0, 0, 1920, 1080}, c{1920, -200, 1080, 1920};
  // O principal vem na frente mesmo enumerado por último; os outros mantêm a
  // ordem da enumeração.
  EXPECT_EQ(OrdenarMonitores({{a, false}, {c, false}, {b, true}}, 1, 1),
            (std::vector<Monitor>{b, a, c}));
  EXPECT_EQ(OrdenarMonitores({{b, true}, {a, false}, {c, false}}, 1, 1),
            (std::vector<Monitor>{b, a, c}));
  // Ninguém enumerado: um monitor em (0, 0) do tamanho da tela principal.
  EXPECT_EQ(OrdenarMonitores({}, 1366, 768), (std::vector<Monitor>{{0, 0, 1366, 768}}));
}

TEST(Captura, ErroHR) {
  struct Caso {
    const char* passo;
    std::uint32_t hr;
    const char* texto;
  };
  const Caso casos[] = {
      {"AcquireNextFrame", 0x887A0026u, "captura: AcquireNextFrame falhou (0x887A0026)"},
      {"Map", 0x1u, "captura: Map falhou (0x00000001)"},
      {"QueryInterface(ID3D11Texture2D)", 0x80004002u,
       "captura: QueryInterface(ID3D11Texture2D) falhou (0x80004002)"},
      // Um HRESULT negativo chega como os mesmos 32 bits.
      {"DuplicateOutput", static_cast<std::uint32_t>(std::int32_t{-2147467263}),
       "captura: DuplicateOutput falhou (0x80004001)"},
  };
  for (const auto& c : casos) {
    const Erro e = erroHR(c.passo, c.hr);
    EXPECT_EQ(e.Text(), c.texto);
    ASSERT_NE(e.As<FalhaHR>(), nullptr);
    EXPECT_EQ(e.As<FalhaHR>()->Passo, c.passo);
    EXPECT_EQ(e.As<FalhaHR>()->HR, c.hr);
  }
}

TEST(Captura, CopiarBGRAComLinhasAcolchoadas) {
  // 2 × 2 com passo 12: 4 bytes de enchimento no fim de cada linha (0xEE).
  const base::Bytes bgra = {
      1,  2,  3,  0,  4,  5,  6,  9,  0xEE, 0xEE, 0xEE, 0xEE,  //
      10, 20, 30, 40, 50, 60, 70, 80,
  };
  const auto r = copiarBGRA(bgra, 12, 2, 2);  // o último enchimento pode faltar
  ASSERT_TRUE(r.ok());
  const ImagemRGBA& im = **r;
  EXPECT_EQ(im.L, 2);
  EXPECT_EQ(im.A, 2);
  EXPECT_EQ(im.Passo, 8);
  EXPECT_EQ(im.Pix, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255,  //
                                               30, 20, 10, 255, 70, 60, 50, 255}));
}

TEST(Captura, CopiarBGRAImagemVazia) {
  const base::Bytes b(4 * 3 + 16 * 1);  // exatamente 4·l + passo·(a − 1) para 3 × 2, passo 16
  EXPECT_TRUE(copiarBGRA(b, 16, 3, 2).ok());
  struct Caso {
    std::size_t bytes;
    int passo, l, a;
  };
  const Caso casos[] = {
      {b.size() - 1, 16, 3, 2},  // falta um byte
      {b.size(), 11, 3, 2},      // passo menor que 4·l
      {b.size(), 16, 0, 2},
      {b.size(), 16, 3, 0},
      {b.size(), 16, -3, 2},
      {b.size(), -16, 3, 2},
      {b.size(), 0x7FFFFFFF, 3, 0x7FFFFFFF},
  };
  for (const auto& c : casos) {
    EXPECT_TRUE(copiarBGRA(base::ByteView(b.data(), c.bytes), c.passo, c.l, c.a)
                    .error()
                    .Is(ErrCapturaImagemVazia))
        << c.bytes << " " << c.passo << " " << c.l << "x" << c.a;
  }
}

// A seta escrita à mão: B contorno preto, W recheio branco, . intocado.
const char* const kSeta[19] = {
    "B...........",  //
    "BB..........",  //
    "BWB.........",  //
    "BWWB........",  //
    "BWWWB.......",  //
    "BWWWWB......",  //
    "BWWWWWB.....",  //
    "BWWWWWWB....",  //
    "BWWWWWWWB...",  //
    "BWWWWWWWWB..",  //
    "BWWWWWWWWWB.",  //
    "BWWWWWWWWWWB",  //
    "BWWWWWWBBBBB",  //
    "BWWWBWWB....",  //
    "BWWB.BWWB...",  //
    "BWB..BWWB...",  //
    "BB....BWWB..",  //
    "B.....BWWB..",  //
    ".......BB...",  //
};

constexpr std::uint8_t kFundo[4] = {17, 34, 51, 255};

// Imagem l × a toda na cor de fundo, com passo (acolchoado ou não).
std::shared_ptr<ImagemRGBA> fundo(int l, int a, int passo) {
  auto im = std::make_shared<ImagemRGBA>();
  im->L = l;
  im->A = a;
  im->Passo = passo;
  im->Pix.assign(static_cast<std::size_t>(passo) * a, 0xEE);
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) std::memcpy(im->Linha(y) + 4 * x, kFundo, 4);
  }
  return im;
}

// O desenho esperado: a seta com a ponta em (px, py), cortada na imagem.
std::vector<std::uint8_t> esperado(int l, int a, int passo, int px, int py) {
  auto im = fundo(l, a, passo);
  for (int r = 0; r < 19; ++r) {
    for (int c = 0; c < 12; ++c) {
      const char k = kSeta[r][c];
      if (k == '.' || px + c >= l || py + r >= a) continue;
      const std::uint8_t v = k == 'B' ? 0 : 255;
      std::uint8_t* p = im->Linha(py + r) + 4 * (px + c);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return im->Pix;
}

TEST(Ponteiro, SetaInteira) {
  auto im = fundo(12, 19, 48);
  DesenharPonteiro(*im, {0, 0, 12, 19}, 0, 0, true);
  for (int r = 0; r < 19; ++r) {
    std::string linha;
    for (int c = 0; c < 12; ++c) {
      const std::uint8_t* p = im->Linha(r) + 4 * c;
      const bool preto = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
      const bool branco = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
      const bool fundoIntacto = std::memcmp(p, kFundo, 4) == 0;
      linha += preto ? 'B' : branco ? 'W' : fundoIntacto ? '.' : '?';
    }
    EXPECT_EQ(linha, kSeta[r]) << "linha " << r;
  }
}

TEST(Ponteiro, PosicaoECorte) {
  struct Caso {
    const char* nome;
    Monitor monitor;
    int l, a, passo;
    int x, y;    // ponta na área de trabalho virtual
    int px, py;  // ponta esperada na imagem; −1: nada desenhado
  };
  const Caso casos[] = {
      {"meio", {0, 0, 40, 30}, 40, 30, 160, 5, 6, 5, 6},
      {"monitor à esquerda, acima", {-100, -50, 40, 30}, 40, 30, 160, -90, -45, 10, 5},
      {"corte à direita e embaixo", {0, 0, 20, 25}, 20, 25, 88, 14, 12, 14, 12},
      {"último pixel: só a ponta", {0, 0, 20, 25}, 20, 25, 80, 19, 24, 19, 24},
      {"um à esquerda do monitor", {100, 0, 20, 25}, 20, 25, 80, 99, 3, -1, -1},
      {"um acima do monitor", {0, 100, 20, 25}, 20, 25, 80, 3, 99, -1, -1},
      {"à direita do monitor", {0, 0, 20, 25}, 20, 25, 80, 20, 3, -1, -1},
      {"abaixo do monitor", {0, 0, 20, 25}, 20, 25, 80, 3, 25, -1, -1},
      {"extremos sem transbordar", {2147483647, 0, 20, 25}, 20, 25, 80, -2147483647 - 1, 0, -1, -1},
  };
  for (const auto& c : casos) {
    auto im = fundo(c.l, c.a, c.passo);
    DesenharPonteiro(*im, c.monitor, c.x, c.y, true);
    const auto quer =
        c.px < 0 ? fundo(c.l, c.a, c.passo)->Pix : esperado(c.l, c.a, c.passo, c.px, c.py);
    EXPECT_EQ(im->Pix, quer) << c.nome;
  }
  // No último pixel, só a célula da ponta muda.
  auto im = fundo(20, 25, 80);
  DesenharPonteiro(*im, {0, 0, 20, 25}, 19, 24, true);
  auto antes = fundo(20, 25, 80)->Pix;
  int mudados = 0;
  for (std::size_t i = 0; i < antes.size(); i += 4) {
    mudados += std::memcmp(&antes[i], &im->Pix[i], 4) != 0;
  }
  EXPECT_EQ(mudados, 1);
}

TEST(Ponteiro, InvisivelOuImagemInconsistente) {
  auto im = fundo(20, 25, 80);
  DesenharPonteiro(*im, {0, 0, 20, 25}, 3, 3, false);
  EXPECT_EQ(im->Pix, fundo(20, 25, 80)->Pix);
  // Buffer menor que as linhas prometem: não escreve fora dele.
  auto torta = fundo(20, 25, 80);
  torta->Pix.resize(80 * 3);
  DesenharPonteiro(*torta, {0, 0, 20, 25}, 0, 0, true);
  EXPECT_EQ(torta->Pix, (std::vector<std::uint8_t>(fundo(20, 3, 80)->Pix)));
}

// Captura interna falsa: sempre a mesma imagem (ou o mesmo erro).
class CapturaFixa : public Captura {
 public:
  Resultado<Imagem> r = Imagem{};
  std::vector<int> pedidos;
  Resultado<Imagem> Quadro(int indice) override {
    pedidos.push_back(indice);
    return r;
  }
};

TEST(CapturaComPonteiro, DesenhaNumaCopia) {
  auto interna = std::make_shared<CapturaFixa>();
  const Imagem original = fundo(30, 20, 128);  // passo acolchoado
  interna->r = original;
  CapturaComPonteiro c;
  c.Captura = interna;
  std::vector<Monitor> monitores = {{0, 0, 1920, 1080}, {-30, 500, 30, 20}};
  c.Monitores = [&] { return monitores; };
  c.Ponteiro = [] { return ruvo::Ponteiro{-20, 504, true}; };

  const auto r = c.Quadro(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(interna->pedidos, std::vector<int>{1});
  EXPECT_NE(r->get(), original.get());
  EXPECT_EQ((*r)->L, 30);
  EXPECT_EQ((*r)->A, 20);
  EXPECT_EQ((*r)->Passo, 128);
  // Desenhado com o monitor de índice 1 da lista do momento: ponta em (10, 4).
  EXPECT_EQ((*r)->Pix, esperado(30, 20, 128, 10, 4));
  EXPECT_EQ(original->Pix, fundo(30, 20, 128)->Pix);  // a interna fica intacta
}

TEST(CapturaComPonteiro, DevolveAPropriaImagemInterna) {
  const Imagem original = fundo(30, 20, 120);
  const Erro falha = Erro::New("falha interna");
  struct Caso {
    const char* nome;
    Resultado<Imagem> interna;
    bool comMonitores, comPonteiro;
    std::optional<ruvo::Ponteiro> ponteiro;
    int indice;
    bool consultaPonteiro;  // Ponteiro() deve ser chamado?
  };
  const ruvo::Ponteiro visivel{5, 5, true};
  const Caso casos[] = {
      {"oculto", original, true, true, ruvo::Ponteiro{5, 5, false}, 0, true},
      {"consulta falhou", original, true, true, std::nullopt, 0, true},
      {"sem Ponteiro", original, true, false, visivel, 0, false},
      {"sem Monitores", original, false, true, visivel, 0, false},
      {"índice fora da lista nova", original, true, true, visivel, 1, false},
      {"índice negativo", original, true, true, visivel, -1, false},
      {"erro da interna", falha, true, true, visivel, 0, false},
      {"imagem nula", Imagem{}, true, true, visivel, 0, true},
  };
  for (const auto& caso : casos) {
    auto interna = std::make_shared<CapturaFixa>();
    interna->r = caso.interna;
    CapturaComPonteiro c;
    c.Captura = interna;
    int consultas = 0;
    if (caso.comMonitores) c.Monitores = [] { return std::vector<Monitor>{{0, 0, 30, 20}}; };
    if (caso.comPonteiro) {
      c.Ponteiro = [&] {
        ++consultas;
        return caso.ponteiro;
      };
    }
    const auto r = c.Quadro(caso.indice);
    EXPECT_EQ(interna->pedidos, std::vector<int>{caso.indice}) << caso.nome;
    EXPECT_EQ(consultas, caso.consultaPonteiro ? 1 : 0) << caso.nome;
    if (!caso.interna.ok()) {
      EXPECT_TRUE(r.error().Is(falha)) << caso.nome;
    } else {
      ASSERT_TRUE(r.ok()) << caso.nome;
      EXPECT_EQ(r->get(), caso.interna->get()) << caso.nome;
    }
  }
  EXPECT_EQ(original->Pix, fundo(30, 20, 120)->Pix);
}

TEST(CapturaComPonteiro, TelaParadaDaAMesmaCopia) {
  auto interna = std::make_shared<CapturaFixa>();
  interna->r = Imagem(fundo(30, 20, 120));
  CapturaComPonteiro c;
  c.Captura = interna;
  std::vector<Monitor> monitores = {{0, 0, 30, 20}, {30, 0, 30, 20}};
  c.Monitores = [&] { return monitores; };
  ruvo::Ponteiro p{5, 5, true};
  c.Ponteiro = [&] { return p; };

  const Imagem primeira = *c.Quadro(0);
  EXPECT_EQ(c.Quadro(0)->get(), primeira.get());
  // Cada mudança (ponteiro, imagem interna, monitor) desenha uma cópia nova.
  p.X = 6;
  const Imagem andou = *c.Quadro(0);
  EXPECT_NE(andou.get(), primeira.get());
  EXPECT_EQ(andou->Pix, esperado(30, 20, 120, 6, 5));
  EXPECT_EQ(c.Quadro(0)->get(), andou.get());
  interna->r = Imagem(fundo(30, 20, 120));  // mesmos pixels, outra imagem
  const Imagem outra = *c.Quadro(0);
  EXPECT_NE(outra.get(), andou.get());
  monitores[0] = {0, 1, 30, 20};
  const Imagem desceu = *c.Quadro(0);
  EXPECT_NE(desceu.get(), outra.get());
  EXPECT_EQ(desceu->Pix, esperado(30, 20, 120, 6, 4));
}

}  // namespace
}  // namespace ruvo
