#include "ruvo/video/video_tela.h"

#include <gtest/gtest.h>

#include "rtc/h264.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "ruvo/video/compressor_openh264.h"
#endif

namespace ruvo {
namespace {

using base::Bytes;
using namespace std::chrono_literals;

// Saídas escritas à mão: SPS+PPS+IDR (first_mb 0, slice_type 7) e uma fatia P.
const Bytes kChave{0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0,    0,    0,   1,
                   0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
const Bytes kP{0, 0, 0, 1, 0x41, 0x9A};

Imagem imagem(int l, int a) {
  auto im = NovaImagemRGBA(l, a);
  for (std::size_t i = 3; i < im->Pix.size(); i += 4) im->Pix[i] = 255;
  return im;
}

// Captura de roteiro: cada Quadro chama a função dada com o monitor pedido.
struct CapturaFalsa : Captura {
  std::mutex mu;
  std::function<Resultado<Imagem>(int)> quadro = [](int) { return imagem(64, 48); };
  std::vector<int> monitores;

  Resultado<Imagem> Quadro(int indice) override {
    std::lock_guard l(mu);
    monitores.push_back(indice);
    return quadro(indice);
  }
  std::size_t chamadas() {
    std::lock_guard l(mu);
    return monitores.size();
  }
};

struct CapturaQueFecha : CapturaFalsa, CapturaFechavel {
  int fechou = 0;
  void Fechar() override { ++fechou; }
};

// Compressor de roteiro; anota tempos, pedidos de chave e fechamentos.
struct CompressorFalso : Compressor {
  std::mutex mu;
  int l = 0, a = 0;
  std::function<Resultado<Bytes>(int chamada)> saida = [](int) { return kChave; };
  std::vector<Duracao> tempos;
  int chaves = 0;
  int fechou = 0;

  Resultado<Bytes> Comprimir(const Imagem&, Duracao t) override {
    std::lock_guard g(mu);
    tempos.push_back(t);
    return saida(static_cast<int>(tempos.size()) - 1);
  }
  void Fechar() override {
    std::lock_guard g(mu);
    ++fechou;
  }
  std::string Nome() override { return "falso"; }
  void PedirChave() override {
    std::lock_guard g(mu);
    ++chaves;
  }
};

// A bomba com captura e compressores falsos; guarda cada compressor criado.
struct Banco {
  std::shared_ptr<CapturaFalsa> cap = std::make_shared<CapturaFalsa>();
  std::vector<std::shared_ptr<CompressorFalso>> comps;
  std::function<Resultado<Bytes>(int)> saida = [](int) { return kChave; };
  RelogioManual relogio;
  std::shared_ptr<TelaEmVideo> tela = std::make_shared<TelaEmVideo>();

  // Quedas avisadas, vistas de outra thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> quedas;
  std::vector<Erro> errosQueda;
  std::vector<std::thread::id> threadsQueda;

  explicit Banco(std::shared_ptr<CapturaFalsa> c = nullptr) {
    if (c) cap = std::move(c);
    tela->Captura = cap;
    tela->Agora = relogio.Funcao();
    tela->NovoComp = [this](int l, int a) -> Resultado<std::shared_ptr<Compressor>> {
      auto novo = std::make_shared<CompressorFalso>();
      novo->l = l;
      novo->a = a;
      novo->saida = saida;
      comps.push_back(novo);
      return std::shared_ptr<Compressor>(novo);
    };
    tela->AoCair([this](const Erro& e) {
      std::lock_guard l(mu);
      quedas.push_back(e.Text());
      errosQueda.push_back(e);
      threadsQueda.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  bool esperarQuedas(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return quedas.size() >= n; });
  }
  std::size_t nQuedas() {
    std::lock_guard l(mu);
    return quedas.size();
  }
};

TEST(TelaEmVideo, EnsaioComCapturaQueSempreFalha) {
  Banco b;
  const Erro falha = Erro::New("captura: o Windows não entregou a tela");
  b.cap->quadro = [&](int) -> Resultado<Imagem> { return falha; };
  const Erro e = b.tela->Ensaiar();
  EXPECT_EQ(e.Text(),
            "vídeo: o ensaio não tirou um quadro-chave em 10 tentativas: captura: o Windows não "
            "entregou a tela");
  EXPECT_TRUE(e.Is(falha));
  EXPECT_EQ(b.cap->chamadas(), 10u);
  EXPECT_TRUE(b.comps.empty());
}

TEST(TelaEmVideo, EnsaioTentaAteAChaveNoTempoDoQuadro) {
  // Vazio, erro, vazio e então a chave: quatro tentativas, quadros 0 a 3 a
  // 30 quadros/s.
  Banco b;
  const Erro falha = Erro::New("compressor: falhou");
  b.saida = [&](int i) -> Resultado<Bytes> {
    if (i == 1) return falha;
    return i >= 3 ? kChave : Bytes{};
  };
  b.tela->MaxEnsaio = 5;
  EXPECT_FALSE(b.tela->Ensaiar());
  ASSERT_EQ(b.comps.size(), 1u);
  const auto& c = *b.comps[0];
  EXPECT_EQ(c.tempos, (std::vector<Duracao>{0ns, 33333333ns, 66666666ns, 100000000ns}));
  EXPECT_EQ(c.l, 64);
  EXPECT_EQ(c.a, 48);
  // Um pedido ao nascer e outro depois do ensaio, para o primeiro quadro real.
  EXPECT_EQ(c.chaves, 2);

  // Os quadros contam o tempo desde o começo do ensaio.
  b.relogio.Avancar(1500ms);
  EXPECT_EQ(b.tela->Quadro(7), kChave);
  EXPECT_EQ(b.comps[0]->tempos.back(), 1500ms);
}

TEST(TelaEmVideo, EnsaioQueFalha) {
  const Erro falha = Erro::New("compressor: falhou");
  const Erro criar = Erro::New("compressor: não deu para criar");
  struct Caso {
    const char* nome;
    std::function<void(Banco&)> preparar;
    std::string texto;
    Erro identidade;
    std::size_t capturas;
  } casos[] = {
      {"saída fora do contrato", [](Banco& b) { b.saida = [](int) { return kP; }; },
       "vídeo: o ensaio saiu fora do contrato: compressor: quadro-chave pedido e a saída não tem "
       "SPS+PPS+IDR",
       ErrSaidaSemChave, 1},
      {"sempre vazio", [](Banco& b) { b.saida = [](int) { return Bytes{}; }; },
       "vídeo: o ensaio não tirou um quadro-chave em 10 tentativas: vídeo: o ensaio não tirou um "
       "quadro-chave válido",
       ErrVideoEnsaioSemChave, 10},
      {"sempre erro", [&](Banco& b) { b.saida = [&](int) -> Resultado<Bytes> { return falha; }; },
       "vídeo: o ensaio não tirou um quadro-chave em 10 tentativas: compressor: falhou", falha, 10},
      {"não RGBA", [](Banco& b) { b.cap->quadro = [](int) { return Imagem(); }; },
       "vídeo: a captura não entregou RGBA", ErrVideoNaoRGBA, 1},
      {"buffer curto",
       [](Banco& b) {
         b.cap->quadro = [](int) {
           auto im = NovaImagemRGBA(64, 48);
           im->Pix.resize(100);
           return Imagem(im);
         };
       },
       "vídeo: a captura não entregou RGBA", ErrVideoNaoRGBA, 1},
      {"sem NovoComp", [](Banco& b) { b.tela->NovoComp = nullptr; }, ErrNenhumCompressor.Text(),
       ErrNenhumCompressor, 1},
      {"NovoComp sem compressor",
       [](Banco& b) { b.tela->NovoComp = [](int, int) { return std::shared_ptr<Compressor>(); }; },
       ErrNenhumCompressor.Text(), ErrNenhumCompressor, 1},
      {"NovoComp com erro",
       [&](Banco& b) {
         b.tela->NovoComp = [&](int, int) -> Resultado<std::shared_ptr<Compressor>> {
           return criar;
         };
       },
       "compressor: não deu para criar", criar, 1},
      {"sem captura", [](Banco& b) { b.tela->Captura = nullptr; }, "vídeo: sem captura",
       ErrVideoSemCaptura, 0},
      {"fechado", [](Banco& b) { b.tela->Fechar(); }, "compressor: fechado", ErrCompressorFechado,
       0},
  };
  for (const auto& c : casos) {
    Banco b;
    c.preparar(b);
    const Erro e = b.tela->Ensaiar();
    EXPECT_EQ(e.Text(), c.texto) << c.nome;
    EXPECT_TRUE(e.Is(c.identidade)) << c.nome;
    EXPECT_EQ(b.cap->chamadas(), c.capturas) << c.nome;
  }
}

// Cada tipo de falha conta para o limite, e a queda embrulha a última.
TEST(TelaEmVideo, CadaFalhaContaEAQuedaDizAUltima) {
  const Erro capErr = Erro::New("captura: o Windows tirou a tela da captura");
  const Erro compErr = Erro::New("compressor: saiu quadro B (de mentira)");
  const Erro criarErr = Erro::New("compressor: não deu para criar");
  const Erro escrita = Erro::New("trilha: escrita falhou");
  struct Caso {
    const char* nome;
    // Prepara a falha depois de um ensaio bom; dá o erro esperado na queda.
    std::function<Erro(Banco&)> falhar;
    bool porEscrita;
  } casos[] = {
      {"captura",
       [&](Banco& b) {
         b.cap->quadro = [&](int) -> Resultado<Imagem> { return capErr; };
         return capErr;
       },
       false},
      {"não RGBA",
       [](Banco& b) {
         b.cap->quadro = [](int) { return Imagem(); };
         return ErrVideoNaoRGBA;
       },
       false},
      {"criar compressor",
       [&](Banco& b) {
         b.cap->quadro = [](int) { return imagem(32, 32); };
         b.tela->NovoComp = [&](int, int) -> Resultado<std::shared_ptr<Compressor>> {
           return criarErr;
         };
         return criarErr;
       },
       false},
      {"comprimir",
       [&](Banco& b) {
         b.comps[0]->saida = [&](int) -> Resultado<Bytes> { return compErr; };
         return compErr;
       },
       false},
      {"saída vazia",
       [](Banco& b) {
         b.comps[0]->saida = [](int) { return Bytes{}; };
         return ErrVideoSemQuadro;
       },
       false},
      {"escrita", [&](Banco&) { return escrita; }, true},
  };
  for (const auto& c : casos) {
    Banco b;
    b.tela->MaxSeguidas = 3;
    ASSERT_FALSE(b.tela->Ensaiar()) << c.nome;
    const Erro esperado = c.falhar(b);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b.nQuedas(), 0u) << c.nome;
      if (c.porEscrita) {
        b.tela->ErroEscrita(esperado);
      } else {
        EXPECT_TRUE(b.tela->Quadro(i).empty()) << c.nome;
      }
    }
    ASSERT_TRUE(b.esperarQuedas(1)) << c.nome;
    std::lock_guard l(b.mu);
    EXPECT_EQ(b.quedas[0], "3 falhas seguidas, a última: " + esperado.Text()) << c.nome;
    EXPECT_TRUE(b.errosQueda[0].Is(esperado)) << c.nome;
    EXPECT_NE(b.threadsQueda[0], std::this_thread::get_id()) << c.nome;
  }
}

TEST(TelaEmVideo, QuedaUmaVezEVoltaPeloEnsaio) {
  Banco b;
  ASSERT_FALSE(b.tela->Ensaiar());
  const Erro falha = Erro::New("captura: falhou");
  b.cap->quadro = [&](int) -> Resultado<Imagem> { return falha; };
  // 29 falhas, uma escrita boa, e o limite volta a ser de 30.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(b.tela->Quadro(i).empty());
  b.tela->Escreveu();
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(b.tela->Quadro(i).empty());
  EXPECT_EQ(b.cap->chamadas(), 1u + 58u);
  EXPECT_EQ(b.nQuedas(), 0u);
  EXPECT_TRUE(b.tela->Quadro(0).empty());
  ASSERT_TRUE(b.esperarQuedas(1));
  EXPECT_EQ(b.quedas[0], "30 falhas seguidas, a última: captura: falhou");

  // Caída, a bomba não captura mais e outras falhas não avisam de novo.
  const std::size_t antes = b.cap->chamadas();
  EXPECT_TRUE(b.tela->Quadro(0).empty());
  for (int i = 0; i < 40; ++i) b.tela->ErroEscrita(falha);
  EXPECT_EQ(b.cap->chamadas(), antes);

  // Um ensaio bom levanta o vídeo; a próxima queda é avisada outra vez.
  b.cap->quadro = [](int) { return imagem(64, 48); };
  ASSERT_FALSE(b.tela->Ensaiar());
  EXPECT_EQ(b.tela->Quadro(0), kChave);
  for (int i = 0; i < 30; ++i) b.tela->ErroEscrita(falha);
  ASSERT_TRUE(b.esperarQuedas(2));
  EXPECT_EQ(b.nQuedas(), 2u);
  std::lock_guard l(b.mu);
  EXPECT_EQ(b.quedas[1], "30 falhas seguidas, a última: captura: falhou");
}

TEST(TelaEmVideo, TamanhoNovoTrocaOCompressor) {
  Banco b;
  ASSERT_FALSE(b.tela->Ensaiar());
  EXPECT_EQ(b.tela->Quadro(0), kChave);
  EXPECT_EQ(b.tela->Quadro(1), kChave);
  ASSERT_EQ(b.comps.size(), 1u);

  b.cap->quadro = [](int) { return imagem(128, 96); };
  EXPECT_EQ(b.tela->Quadro(2), kChave);
  ASSERT_EQ(b.comps.size(), 2u);
  EXPECT_EQ(b.comps[0]->fechou, 1);
  EXPECT_EQ(b.comps[1]->fechou, 0);
  EXPECT_EQ(b.comps[1]->l, 128);
  EXPECT_EQ(b.comps[1]->a, 96);
  // O novo nasce com um pedido de chave.
  EXPECT_EQ(b.comps[1]->chaves, 1);
}

TEST(TelaEmVideo, PedirChaveETrocarTela) {
  Banco b;
  // Sem compressor ainda: só o monitor muda.
  b.tela->PedirChave(1);
  ASSERT_FALSE(b.tela->Ensaiar());
  const auto& c = *b.comps[0];
  const int base = c.chaves;
  struct Passo {
    std::function<void()> fazer;
    int monitor;
  } passos[] = {
      {[&] { b.tela->PedirChave(-1); }, 1},
      {[&] { b.tela->PedirChave(2); }, 2},
      {[&] { b.tela->TrocarTela(0); }, 0},
      {[&] { b.tela->PedirChave(-1); }, 0},
  };
  int k = 0;
  for (const auto& p : passos) {
    p.fazer();
    ++k;
    EXPECT_EQ(c.chaves, base + k);
    b.tela->Quadro(k);
    EXPECT_EQ(b.cap->monitores.back(), p.monitor) << k;
  }
  EXPECT_EQ(b.cap->monitores.front(), 1);
}

// O quadro segura a bomba durante a captura e a compressão; o pedido de
// chave que chega da leitura de RTCP nesse meio tempo não espera por ele.
TEST(TelaEmVideo, PedidoDeChaveNaoEsperaOQuadroEmCurso) {
  Banco b;
  ASSERT_FALSE(b.tela->Ensaiar());
  std::mutex mu;
  std::condition_variable cv;
  bool dentro = false, solta = false;
  b.cap->quadro = [&](int) {
    std::unique_lock l(mu);
    dentro = true;
    cv.notify_all();
    cv.wait(l, [&] { return solta; });
    return Resultado<Imagem>(imagem(64, 48));
  };
  std::thread bomba([&] { b.tela->Quadro(1); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return dentro; }));
  }
  auto pedido = std::async(std::launch::async, [&] {
    b.tela->PedirChave(2);
    b.tela->TrocarTela(1);
  });
  const bool naoEsperou = pedido.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    solta = true;
  }
  cv.notify_all();
  bomba.join();
  pedido.wait();
  EXPECT_TRUE(naoEsperou);
  EXPECT_EQ(b.comps[0]->chaves, 2 + 2);  // os do ensaio e os dois pedidos
  b.cap->quadro = [](int) { return imagem(64, 48); };
  b.tela->Quadro(2);
  EXPECT_EQ(b.cap->monitores.back(), 1);
}

TEST(TelaEmVideo, FecharUmaVez) {
  auto cap = std::make_shared<CapturaQueFecha>();
  Banco b(cap);
  ASSERT_FALSE(b.tela->Ensaiar());
  b.tela->Fechar();
  b.tela->Fechar();
  EXPECT_EQ(b.comps[0]->fechou, 1);
  EXPECT_EQ(cap->fechou, 1);
  const std::size_t antes = cap->chamadas();
  EXPECT_TRUE(b.tela->Quadro(0).empty());
  EXPECT_EQ(cap->chamadas(), antes);
  EXPECT_TRUE(b.tela->Ensaiar().Is(ErrCompressorFechado));
  // Fechado, as falhas não derrubam nem avisam.
  for (int i = 0; i < 40; ++i) b.tela->ErroEscrita(Erro::New("x"));
  b.tela->PedirChave(-1);
  EXPECT_EQ(b.nQuedas(), 0u);
}

// Fonte da sala falsa; com ou sem a face de troca de tela.
struct FonteFalsa : FonteVideo {
  std::string quem;
  Bytes k;
  int iniciou = 0, parou = 0;
  Erro resposta;
  Erro Iniciar(std::string_view q, base::ByteView chave) override {
    ++iniciou;
    quem = q;
    k.assign(chave.begin(), chave.end());
    return resposta;
  }
  void Parar() override { ++parou; }
};

struct FonteComTroca : FonteFalsa, TrocaDeTelaVideo {
  std::vector<std::pair<std::uint64_t, int>> trocas;
  void TrocarTela(std::uint64_t g, int m) override { trocas.emplace_back(g, m); }
};

TEST(VideoDaTela, IniciarPassaAdianteOuFechaUmaVez) {
  const Bytes k(32, 0x5A);
  {
    Banco b;
    auto fonte = std::make_shared<FonteFalsa>();
    fonte->resposta = Erro::New("sala: trilha recusada");
    VideoDaTela v;
    v.Tela = b.tela;
    v.Fonte = fonte;
    // O erro da fonte volta tal e qual.
    EXPECT_EQ(v.Iniciar("celular-1", k), fonte->resposta);
    EXPECT_EQ(fonte->quem, "celular-1");
    EXPECT_EQ(fonte->k, k);
    v.Parar();
    v.Parar();
    EXPECT_EQ(fonte->parou, 2);
    EXPECT_EQ(b.comps[0]->fechou, 1);
  }
  {
    Banco b;
    const Erro falha = Erro::New("captura: falhou");
    b.cap->quadro = [&](int) -> Resultado<Imagem> { return falha; };
    auto cap = b.cap;
    auto fonte = std::make_shared<FonteFalsa>();
    VideoDaTela v;
    v.Tela = b.tela;
    v.Fonte = fonte;
    const Erro e = v.Iniciar("celular-1", k);
    EXPECT_EQ(e.Text(),
              "o vídeo não abriu neste computador: vídeo: o ensaio não tirou um quadro-chave em 10 "
              "tentativas: captura: falhou");
    EXPECT_TRUE(e.Is(falha));
    EXPECT_EQ(fonte->iniciou, 0);
    v.Parar();
    EXPECT_EQ(fonte->parou, 1);
    // Fechada pela partida falha: o ensaio seguinte já encontra a bomba fechada.
    EXPECT_TRUE(b.tela->Ensaiar().Is(ErrCompressorFechado));
  }
  {
    // Sem fonte da sala o vídeo não começa (nem ensaia) e a bomba fecha.
    Banco b;
    VideoDaTela v;
    v.Tela = b.tela;
    EXPECT_TRUE(v.Iniciar("celular-1", k).Is(ErrVideoSemFonte));
    EXPECT_TRUE(b.comps.empty());
    EXPECT_TRUE(b.tela->Ensaiar().Is(ErrCompressorFechado));
  }
}

TEST(VideoDaTela, TrocaDeTelaEQueda) {
  for (const bool comTroca : {false, true}) {
    Banco b;
    std::shared_ptr<FonteFalsa> fonte =
        comTroca ? std::make_shared<FonteComTroca>() : std::make_shared<FonteFalsa>();
    VideoDaTela v;
    v.Tela = b.tela;
    v.Fonte = fonte;
    ASSERT_FALSE(v.Iniciar("celular-1", Bytes(32)));
    const int antes = b.comps[0]->chaves;
    v.TrocarTela(7, 3);
    EXPECT_EQ(b.comps[0]->chaves, antes + 1);
    b.tela->Quadro(0);
    EXPECT_EQ(b.cap->monitores.back(), 3);
    if (comTroca) {
      EXPECT_EQ(static_cast<FonteComTroca&>(*fonte).trocas,
                (std::vector<std::pair<std::uint64_t, int>>{{7, 3}}));
    }

    // AoCair chega à bomba.
    std::mutex mu;
    std::condition_variable cv;
    std::string texto;
    v.AoCair([&](const Erro& e) {
      std::lock_guard l(mu);
      texto = e.Text();
      cv.notify_all();
    });
    b.tela->MaxSeguidas = 1;
    b.tela->ErroEscrita(Erro::New("trilha: falhou"));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !texto.empty(); }));
    EXPECT_EQ(texto, "1 falhas seguidas, a última: trilha: falhou");
  }
}

#ifndef _WIN32
// Com o compressor de verdade desta máquina (o Windows tem o seu).
// Uma tela sintética: fundo, janela com "texto" e um ponteiro que anda.
struct TelaSintetica : Captura {
  std::mutex mu;
  int l = 320, a = 192, k = 0;
  Resultado<Imagem> Quadro(int) override {
    std::lock_guard g(mu);
    auto im = NovaImagemRGBA(l, a);
    for (int y = 0; y < a; ++y) {
      for (int x = 0; x < l; ++x) {
        std::uint8_t* p = im->Linha(y) + 4 * x;
        const bool janela = x > l / 8 && x < l * 3 / 4 && y > a / 8 && y < a * 7 / 8;
        const std::uint8_t c = (janela && y % 10 < 6 && (x * 3 + y) % 7 < 3) ? 30
                               : janela                                      ? 235
                                                                             : 80;
        p[0] = c;
        p[1] = c;
        p[2] = janela ? c : 150;
        p[3] = 255;
      }
    }
    for (int y = 20; y < 36; ++y) {
      for (int x = 20 + 2 * k; x < 30 + 2 * k && x < l; ++x) {
        std::uint8_t* p = im->Linha(y) + 4 * x;
        p[0] = p[1] = p[2] = 0;
      }
    }
    ++k;
    return Imagem(im);
  }
};

std::vector<int> tiposNAL(const Bytes& b) {
  std::vector<int> t;
  for (auto u : rtc::SplitAnnexB(b)) t.push_back(u.empty() ? -1 : u[0] & 0x1F);
  return t;
}

TEST(TelaEmVideo, ComOpenH264DeVerdade) {
  auto cap = std::make_shared<TelaSintetica>();
  std::vector<std::pair<int, int>> criados;
  std::vector<std::shared_ptr<CompressorOpenH264>> comps;
  RelogioManual relogio;
  auto tela = std::make_shared<TelaEmVideo>();
  tela->Captura = cap;
  tela->Agora = relogio.Funcao();
  tela->NovoComp = [&](int l, int a) -> Resultado<std::shared_ptr<Compressor>> {
    criados.emplace_back(l, a);
    comps.push_back(NovoCompressorOpenH264(l, a, nullptr));
    return std::shared_ptr<Compressor>(comps.back());
  };
  ASSERT_FALSE(tela->Ensaiar());
  const std::vector<int> idr{7, 8, 5}, p{1};

  auto quadro = [&] {
    relogio.Avancar(33ms);
    auto q = tela->Quadro(0);
    tela->Escreveu();
    return tiposNAL(q);
  };
  // O primeiro quadro de verdade é chave; os seguintes, P.
  EXPECT_EQ(quadro(), idr);
  EXPECT_EQ(quadro(), p);
  EXPECT_EQ(quadro(), p);
  // Pedido de chave (perda de imagem no celular).
  tela->PedirChave(-1);
  EXPECT_EQ(quadro(), idr);
  EXPECT_EQ(quadro(), p);
  // Outra resolução: outro compressor, que começa com chave.
  {
    std::lock_guard g(cap->mu);
    cap->l = 160;
    cap->a = 96;
  }
  EXPECT_EQ(quadro(), idr);
  EXPECT_EQ(quadro(), p);
  EXPECT_EQ(criados, (std::vector<std::pair<int, int>>{{320, 192}, {160, 96}}));
  EXPECT_TRUE(comps[0]->Comprimir(cap->Quadro(0).value(), 0ns).error().Is(ErrCompressorFechado));
  tela->Fechar();
  EXPECT_TRUE(comps[1]->Comprimir(cap->Quadro(0).value(), 0ns).error().Is(ErrCompressorFechado));
}

#endif  // _WIN32

}  // namespace
}  // namespace ruvo
