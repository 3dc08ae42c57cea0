#include "ruvo/video/video_confirma.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using base::Bytes;
using namespace std::chrono_literals;

const Erro ErrRede = Erro::New("rede caiu");
const Erro ErrSorteio = Erro::New("sem entropia");

constexpr std::string_view kAjuda = "ajuda-7";
constexpr std::string_view kDestino = "celular-1";

Bytes chaveK() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// Um envio como o celular o recebe.
struct Envio {
  Contexto ctx;
  std::string destino;
  Bytes dados;
  std::thread::id tarefa;
};

// O lado da sala: guarda cada envio (mesmo os que falham) e avisa quem espera.
struct Sala {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Envio> envios;
  Erro falha;

  Erro enviar(const Contexto& ctx, std::string_view destino, base::ByteView dados) {
    std::lock_guard l(mu);
    envios.push_back(
        {ctx, std::string(destino), Bytes(dados.begin(), dados.end()), std::this_thread::get_id()});
    cv.notify_all();
    return falha;
  }
  // Espera até haver n envios (prazo folgado: só falha se nunca chegarem).
  std::vector<Envio> esperar(std::size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return envios.size() >= n; })) << "esperava " << n;
    return envios;
  }
  std::size_t quantos() {
    std::lock_guard l(mu);
    return envios.size();
  }
};

// Sorteios roteirizados: cada um são 8 bytes; sem roteiro, 0...01, 0...02, ...
struct Sorteio {
  std::mutex mu;
  std::deque<Bytes> roteiro;
  int falhas = 0;
  std::uint8_t seguinte = 0;

  Erro tirar(std::span<std::uint8_t> b) {
    std::lock_guard l(mu);
    if (falhas > 0) {
      --falhas;
      return ErrSorteio;
    }
    if (roteiro.empty()) {
      std::fill(b.begin(), b.end(), 0);
      b[7] = ++seguinte;
      return {};
    }
    std::copy(roteiro.front().begin(), roteiro.front().end(), b.begin());
    roteiro.pop_front();
    return {};
  }
};

struct Anotacoes {
  std::mutex mu;
  std::vector<std::string> linhas;
  std::vector<std::string> copia() {
    std::lock_guard l(mu);
    return linhas;
  }
};

struct Confirmados {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, std::thread::id>> gs;
  std::vector<std::pair<std::uint64_t, std::thread::id>> esperar(std::size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return gs.size() >= n; }));
    return gs;
  }
};

// Uma mensagem aberta pelo celular, com o texto do cabeçalho como veio no fio.
struct Visto {
  Aberto aberto;
  std::string cabecalho;
  std::string corpo;
  std::string destino;
};

class ConfirmadorVideoTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    cif = NovoCifrador(k, {FamiliaFoto, FamiliaControle}).value();
    conf = novo();
  }

  std::shared_ptr<ConfirmadorVideo> novo() {
    auto c = NovoConfirmadorVideo();
    c->Cif = cif;
    c->Ajuda = std::string(kAjuda);
    c->Destino = std::string(kDestino);
    c->Enviar = [s = sala](const Contexto& ctx, std::string_view d, base::ByteView b) {
      return s->enviar(ctx, d, b);
    };
    c->Geracao = [g = geracao] { return g->load(); };
    c->Confirmou = [c2 = confirmados](std::uint64_t g) {
      std::lock_guard l(c2->mu);
      c2->gs.emplace_back(g, std::this_thread::get_id());
      c2->cv.notify_all();
    };
    c->Diario = [d = diario](std::string_view t) {
      std::lock_guard l(d->mu);
      d->linhas.emplace_back(t);
    };
    c->Agora = relogio.Funcao();
    c->Aleatorio = [s = sorteio](std::span<std::uint8_t> b) { return s->tirar(b); };
    return c;
  }

  // Abre, como o celular (abridor das famílias 1 e 2), os n primeiros envios
  // em ordem de contador: avisos saem de tarefas próprias e podem chegar
  // trocados.
  std::vector<Visto> abrir(std::size_t n) {
    auto envios = sala->esperar(n);
    EXPECT_EQ(envios.size(), n);
    std::sort(envios.begin(), envios.end(), [](const Envio& a, const Envio& b) {
      return base::GetU64BE(a.dados.data() + 5) < base::GetU64BE(b.dados.data() + 5);
    });
    auto abridor = NovoAbridor(k, std::string(kAjuda), {FamiliaFoto, FamiliaControle}).value();
    std::vector<Visto> vistos;
    for (const Envio& e : envios) {
      auto a = abridor->Abrir(e.dados);
      EXPECT_TRUE(a.ok()) << a.error().Text();
      if (!a.ok()) continue;
      const std::size_t h = base::GetU16BE(e.dados.data() + 13);
      vistos.push_back({*a, std::string(base::AsText(base::ByteView(e.dados).subspan(15, h))),
                        std::string(base::AsText(a->Claro)), e.destino});
    }
    return vistos;
  }

  static Aberto confirmacao(std::optional<std::uint64_t> g, std::optional<std::uint64_t> n,
                            std::string_view corpo = R"({"t":"video_visto"})",
                            std::uint8_t familia = FamiliaPedido) {
    Aberto a;
    a.Familia = familia;
    a.Contador = 1;
    a.Cabecalho.F = familia;
    a.Cabecalho.A = std::string(kAjuda);
    a.Cabecalho.R = 99;  // não é examinado
    a.Cabecalho.G = g;
    a.Cabecalho.P = n;
    a.Claro = Bytes(corpo.begin(), corpo.end());
    return a;
  }

  std::size_t linhasCom(std::string_view texto) {
    const auto l = diario->copia();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), texto));
  }

  Bytes k = chaveK();
  std::shared_ptr<Cifrador> cif;
  std::shared_ptr<Sala> sala = std::make_shared<Sala>();
  std::shared_ptr<Sorteio> sorteio = std::make_shared<Sorteio>();
  std::shared_ptr<Anotacoes> diario = std::make_shared<Anotacoes>();
  std::shared_ptr<Confirmados> confirmados = std::make_shared<Confirmados>();
  std::shared_ptr<std::atomic<std::uint64_t>> geracao =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  RelogioManual relogio;
  std::shared_ptr<ConfirmadorVideo> conf;
};

TEST_F(ConfirmadorVideoTeste, AnuncioSaiSeladoComNumeroDe52Bits) {
  struct Caso {
    const char* nome;
    std::function<std::uint64_t()> servidor;
    std::vector<Bytes> sorteios;
    std::uint64_t n;
    const char* cabecalho;
    const char* corpo;
  };
  const Caso casos[] = {
      // O primeiro sorteio mascarado dá 0 e é tirado de novo.
      {"sem servidor: rodada 1",
       nullptr,
       {{0xFF, 0xF0, 0, 0, 0, 0, 0, 0}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
       920735923817967,
       R"({"f":2,"a":"ajuda-7","r":1,"p":920735923817967,"g":3})",
       R"({"g":3,"n":920735923817967,"t":"video"})"},
      {"servidor dá 0: rodada 1",
       [] { return std::uint64_t{0}; },
       {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       4503599627370495,
       R"({"f":2,"a":"ajuda-7","r":1,"p":4503599627370495,"g":3})",
       R"({"g":3,"n":4503599627370495,"t":"video"})"},
      {"servidor dá 9",
       [] { return std::uint64_t{9}; },
       {{0x00, 0x10, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
       1,
       R"({"f":2,"a":"ajuda-7","r":9,"p":1,"g":3})",
       R"({"g":3,"n":1,"t":"video"})"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    cif = NovoCifrador(k, {FamiliaFoto, FamiliaControle}).value();
    sala = std::make_shared<Sala>();
    conf = novo();
    conf->Servidor = c.servidor;
    sorteio->roteiro.assign(c.sorteios.begin(), c.sorteios.end());

    const Anunciado a = conf->Anunciar();
    ASSERT_TRUE(a.erro.ok()) << a.erro.Text();
    EXPECT_EQ(a.G, 3u);
    EXPECT_EQ(a.N, c.n);
    EXPECT_TRUE(sorteio->roteiro.empty());

    const auto vistos = abrir(1);
    ASSERT_EQ(vistos.size(), 1u);
    EXPECT_EQ(vistos[0].aberto.Familia, FamiliaControle);
    EXPECT_EQ(vistos[0].aberto.Contador, 1u);
    EXPECT_EQ(vistos[0].destino, kDestino);
    EXPECT_EQ(vistos[0].cabecalho, c.cabecalho);
    EXPECT_EQ(vistos[0].corpo, c.corpo);
    EXPECT_EQ(vistos[0].aberto.Cabecalho.P, c.n);
  }
}

TEST_F(ConfirmadorVideoTeste, FonteAleatoriaQueFalhaNaoRegistraNada) {
  sorteio->falhas = 1;
  const Anunciado a = conf->Anunciar();
  EXPECT_TRUE(a.erro.Is(ErrSorteio));
  EXPECT_EQ(sala->quantos(), 0u);
  // Nada registrado, nem a hora do envio: Repetir anuncia já, sem esperar 1 s.
  EXPECT_TRUE(conf->Repetir());
  const auto vistos = abrir(1);
  ASSERT_EQ(vistos.size(), 1u);
  EXPECT_EQ(vistos[0].corpo, R"({"g":3,"n":1,"t":"video"})");
}

TEST_F(ConfirmadorVideoTeste, AnuncioQueNaoSaiFicaRegistrado) {
  // Envio falho: o erro volta, e Repetir manda o mesmo número depois.
  sala->falha = ErrRede;
  Anunciado a = conf->Anunciar();
  EXPECT_TRUE(a.erro.Is(ErrRede));
  EXPECT_EQ(a.G, 3u);
  EXPECT_EQ(a.N, 1u);
  sala->falha = {};
  relogio.Avancar(1s);
  EXPECT_TRUE(conf->Repetir());
  auto vistos = abrir(2);
  ASSERT_EQ(vistos.size(), 2u);
  EXPECT_EQ(vistos[1].aberto.Contador, 2u);
  EXPECT_EQ(vistos[1].cabecalho, R"({"f":2,"a":"ajuda-7","r":1,"p":1,"g":3})");
  EXPECT_EQ(vistos[1].corpo, R"({"g":3,"n":1,"t":"video"})");

  // Selo falho (chave apagada por outro): o erro volta e a confirmação vale.
  auto outro = novo();
  cif->Apagar();
  a = outro->Anunciar();
  EXPECT_TRUE(a.erro.Is(ErrCifraApagada));
  EXPECT_EQ(a.N, 2u);
  EXPECT_TRUE(outro->ReceberPedido(confirmacao(3, 2)).ok());
}

TEST_F(ConfirmadorVideoTeste, RepeteUmaVezPorSegundoAteConfirmar) {
  auto rodada = std::make_shared<std::atomic<std::uint64_t>>(5);
  conf->Servidor = [rodada] { return rodada->load(); };
  ASSERT_EQ(conf->Anunciar().N, 1u);
  rodada->store(7);

  relogio.Avancar(900ms);
  EXPECT_FALSE(conf->Repetir());
  EXPECT_EQ(sala->quantos(), 1u);
  relogio.Avancar(100ms);
  EXPECT_TRUE(conf->Repetir());
  EXPECT_FALSE(conf->Repetir());  // acabou de sair
  auto vistos = abrir(2);
  ASSERT_EQ(vistos.size(), 2u);
  // Mesmo anúncio, com a rodada do anúncio, num envelope novo.
  EXPECT_EQ(vistos[1].aberto.Contador, 2u);
  EXPECT_EQ(vistos[1].cabecalho, R"({"f":2,"a":"ajuda-7","r":5,"p":1,"g":3})");
  EXPECT_EQ(vistos[1].corpo, R"({"g":3,"n":1,"t":"video"})");

  // Geração confirmada: nada mais sai, por mais tempo que passe.
  ASSERT_TRUE(conf->ReceberPedido(confirmacao(3, 1)).ok());
  relogio.Avancar(5s);
  EXPECT_FALSE(conf->Repetir());
  EXPECT_EQ(sala->quantos(), 2u);

  // Geração nova sem anúncio: Repetir cria um anúncio novo, com a rodada atual.
  geracao->store(4);
  EXPECT_FALSE(conf->GeracaoConfirmada(4));
  EXPECT_TRUE(conf->GeracaoConfirmada(3));
  EXPECT_TRUE(conf->Repetir());
  vistos = abrir(3);
  ASSERT_EQ(vistos.size(), 3u);
  EXPECT_EQ(vistos[2].cabecalho, R"({"f":2,"a":"ajuda-7","r":7,"p":2,"g":4})");
  EXPECT_EQ(vistos[2].corpo, R"({"g":4,"n":2,"t":"video"})");
  EXPECT_FALSE(conf->Repetir());
  relogio.Avancar(999ms);
  EXPECT_FALSE(conf->Repetir());
  relogio.Avancar(1ms);
  EXPECT_TRUE(conf->Repetir());
  EXPECT_EQ(abrir(4)[3].corpo, R"({"g":4,"n":2,"t":"video"})");
}

TEST_F(ConfirmadorVideoTeste, ConfirmacoesRecusadasSaoContadasEAnotadas) {
  ASSERT_EQ(conf->Anunciar().N, 1u);
  const std::string torta = "confirmação de vídeo recusada: vídeo: confirmação torta";
  const std::string naoMandou =
      "confirmação de vídeo recusada: vídeo: confirmação de um anúncio que este programa não "
      "mandou";
  struct Caso {
    const char* nome;
    Aberto aberto;
    Erro erro;
    const std::string& linha;
  };
  const Caso casos[] = {
      {"família 17", confirmacao(3, 1, R"({"t":"video_visto"})", FamiliaComando),
       ErrVideoConfirmacaoTorta, torta},
      {"uma letra trocada", confirmacao(3, 1, R"({"t":"video_vista"})"), ErrVideoConfirmacaoTorta,
       torta},
      {"valor em maiúsculas", confirmacao(3, 1, R"({"t":"VIDEO_VISTO"})"), ErrVideoConfirmacaoTorta,
       torta},
      {"t número", confirmacao(3, 1, R"({"t":7,"x":"video_visto"})"), ErrVideoConfirmacaoTorta,
       torta},
      {"último t não é texto", confirmacao(3, 1, R"({"t":"video_visto","t":true})"),
       ErrVideoConfirmacaoTorta, torta},
      {"t objeto", confirmacao(3, 1, R"({"t":{"t":"video_visto"}})"), ErrVideoConfirmacaoTorta,
       torta},
      {"sem t", confirmacao(3, 1, R"({"x":"video_visto"})"), ErrVideoConfirmacaoTorta, torta},
      {"lista", confirmacao(3, 1, R"(["video_visto"])"), ErrVideoConfirmacaoTorta, torta},
      {"JSON cortado", confirmacao(3, 1, R"({"t":"video_visto")"), ErrVideoConfirmacaoTorta, torta},
      {"lixo depois", confirmacao(3, 1, R"({"t":"video_visto"}x)"), ErrVideoConfirmacaoTorta,
       torta},
      {"sem G", confirmacao(std::nullopt, 1), ErrVideoConfirmacaoTorta, torta},
      {"sem P", confirmacao(3, std::nullopt), ErrVideoConfirmacaoTorta, torta},
      {"P zero", confirmacao(3, 0), ErrVideoConfirmacaoTorta, torta},
      {"número certo, geração outra", confirmacao(2, 1), ErrVideoAnuncioNaoMandado, naoMandou},
      {"número que não saiu", confirmacao(3, 2), ErrVideoAnuncioNaoMandado, naoMandou},
  };
  std::uint64_t contadas = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Erro e = conf->ReceberPedido(c.aberto);
    EXPECT_TRUE(e.Is(c.erro)) << e.Text();
    EXPECT_EQ(conf->Recusas(), ++contadas);
    ASSERT_FALSE(diario->copia().empty());
    EXPECT_EQ(diario->copia().back(), c.linha);
  }
  EXPECT_FALSE(conf->PrimeiroConfirmado());

  // Leniente como um leitor JSON comum: chave sem caixa, membros desconhecidos
  // de qualquer valor pulados, null como ausente, espaço em volta.
  const char* aceitos[] = {
      R"({"t":"video_visto"})",
      R"({"T":"video_visto","x":{"y":[1,{"z":null}]},"v":2})",
      " {\"t\":null,\"t\" : \"video_visto\"}\n",
  };
  for (const char* corpo : aceitos) {
    SCOPED_TRACE(corpo);
    auto outro = novo();
    const std::uint64_t n = outro->Anunciar().N;
    EXPECT_TRUE(outro->ReceberPedido(confirmacao(3, n, corpo)).ok());
    EXPECT_TRUE(outro->GeracaoConfirmada(3));
    EXPECT_EQ(outro->Recusas(), 0u);
  }
}

TEST_F(ConfirmadorVideoTeste, SoOsUltimosOitoAnunciosValem) {
  std::vector<std::uint64_t> ns;
  for (int i = 0; i < 9; ++i) ns.push_back(conf->Anunciar().N);
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(3, ns[0])).Is(ErrVideoAnuncioNaoMandado));
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(3, ns[1])).ok());
}

TEST_F(ConfirmadorVideoTeste, ConfirmacaoDeTelaJaTrocadaERecusada) {
  const std::uint64_t n3 = conf->Anunciar().N;
  geracao->store(4);
  const std::uint64_t n4a = conf->Anunciar().N;
  const std::uint64_t n4b = conf->Anunciar().N;  // dois anúncios da mesma geração
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(3, n3)).Is(ErrVideoTelaTrocada));
  EXPECT_EQ(diario->copia().back(),
            "confirmação de vídeo recusada: vídeo: confirmação de uma tela que já foi trocada");
  EXPECT_FALSE(conf->PrimeiroConfirmado());
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(4, n4a)).ok());
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(4, n4b)).ok());
  EXPECT_EQ(conf->Recusas(), 1u);
}

TEST_F(ConfirmadorVideoTeste, PrimeiraConfirmacaoAnotaUmaVezEConfirmouSempreEmTarefaPropria) {
  const std::string linha = "o celular confirmou que desenhou o vídeo da tela";
  const std::uint64_t n3 = conf->Anunciar().N;
  conf->Pedido(kDestino, confirmacao(3, n3));
  EXPECT_TRUE(conf->PrimeiroConfirmado());
  EXPECT_TRUE(conf->GeracaoConfirmada(3));
  EXPECT_FALSE(conf->GeracaoConfirmada(4));
  EXPECT_EQ(linhasCom(linha), 1u);
  auto gs = confirmados->esperar(1);
  EXPECT_EQ(gs[0].first, 3u);
  EXPECT_NE(gs[0].second, std::this_thread::get_id());

  geracao->store(4);
  EXPECT_FALSE(conf->GeracaoConfirmada(4));
  EXPECT_TRUE(conf->PrimeiroConfirmado());
  const std::uint64_t n4 = conf->Anunciar().N;
  EXPECT_TRUE(conf->ReceberPedido(confirmacao(4, n4)).ok());
  EXPECT_TRUE(conf->GeracaoConfirmada(4));
  EXPECT_FALSE(conf->GeracaoConfirmada(3));
  // A tarefa de Confirmou não depende de o confirmador continuar vivo.
  conf.reset();
  gs = confirmados->esperar(2);
  EXPECT_EQ(gs[1].first, 4u);
  EXPECT_EQ(linhasCom(linha), 1u);
}

TEST_F(ConfirmadorVideoTeste, AvisoDeRecusaUmPorMotivoACadaMeioSegundo) {
  EXPECT_TRUE(conf->AvisarRecusa("tela"));
  auto vistos = abrir(1);
  ASSERT_EQ(vistos.size(), 1u);
  // Sem anúncio ainda: "p" é 0; sem servidor, rodada 1.
  EXPECT_EQ(vistos[0].cabecalho, R"({"f":2,"a":"ajuda-7","r":1,"p":0,"g":3})");
  EXPECT_EQ(vistos[0].corpo, R"({"por":"tela","t":"recusado"})");
  EXPECT_NE(sala->esperar(1)[0].tarefa, std::this_thread::get_id());

  relogio.Avancar(400ms);
  EXPECT_FALSE(conf->AvisarRecusa("tela"));
  EXPECT_TRUE(conf->AvisarRecusa("aguardando"));
  relogio.Avancar(100ms);
  EXPECT_TRUE(conf->AvisarRecusa("tela"));
  vistos = abrir(3);
  ASSERT_EQ(vistos.size(), 3u);
  std::multiset<std::string> corpos{vistos[1].corpo, vistos[2].corpo};
  EXPECT_EQ(corpos, (std::multiset<std::string>{R"({"por":"aguardando","t":"recusado"})",
                                                R"({"por":"tela","t":"recusado"})"}));

  // Com anúncio e servidor: o número mais novo, a rodada e a geração atuais;
  // o motivo vai escapado.
  conf->Servidor = [] { return std::uint64_t{4}; };
  conf->Anunciar();
  const std::uint64_t n = conf->Anunciar().N;
  geracao->store(8);
  EXPECT_TRUE(conf->AvisarRecusa("a\"b\\c\n\x01é"));
  vistos = abrir(6);
  ASSERT_EQ(vistos.size(), 6u);
  EXPECT_EQ(vistos[5].cabecalho,
            R"({"f":2,"a":"ajuda-7","r":4,"p":)" + std::to_string(n) + R"(,"g":8})");
  EXPECT_EQ(vistos[5].corpo, R"({"por":"a\"b\\c\n\u0001é","t":"recusado"})");
}

TEST_F(ConfirmadorVideoTeste, AvisoDeQuedaEsperaOEnvio) {
  conf->Servidor = [] { return std::uint64_t{6}; };
  EXPECT_TRUE(conf->AvisarQueda().ok());
  const std::uint64_t n = conf->Anunciar().N;
  geracao->store(5);
  EXPECT_TRUE(conf->AvisarQueda().ok());
  sala->falha = ErrRede;
  EXPECT_TRUE(conf->AvisarQueda().Is(ErrRede));
  const auto vistos = abrir(4);
  ASSERT_EQ(vistos.size(), 4u);
  EXPECT_EQ(vistos[0].cabecalho, R"({"f":2,"a":"ajuda-7","r":6,"p":0,"g":3})");
  EXPECT_EQ(vistos[0].corpo, R"({"t":"video_caiu"})");
  EXPECT_EQ(vistos[2].cabecalho,
            R"({"f":2,"a":"ajuda-7","r":6,"p":)" + std::to_string(n) + R"(,"g":5})");
  EXPECT_EQ(vistos[2].corpo, R"({"t":"video_caiu"})");
}

TEST_F(ConfirmadorVideoTeste, AposentarGuardaAChavePararApaga) {
  struct Caso {
    const char* nome;
    std::function<void(ConfirmadorVideo&)> parar;
    bool chaveFica;
  };
  const Caso casos[] = {
      {"aposentar e depois Parar",
       [](ConfirmadorVideo& c) {
         c.aposentar();
         c.Parar();
       },
       true},
      {"só aposentar", [](ConfirmadorVideo& c) { c.aposentar(); }, true},
      {"só Parar", [](ConfirmadorVideo& c) { c.Parar(); }, false},
      {"Parar duas vezes",
       [](ConfirmadorVideo& c) {
         c.Parar();
         c.Parar();
       },
       false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    cif = NovoCifrador(k, {FamiliaFoto, FamiliaControle}).value();
    sala = std::make_shared<Sala>();
    diario = std::make_shared<Anotacoes>();
    conf = novo();
    const std::uint64_t n = conf->Anunciar().N;
    const Contexto ctx = sala->esperar(1)[0].ctx;
    EXPECT_FALSE(Cancelado(ctx));

    c.parar(*conf);
    EXPECT_TRUE(Cancelado(ctx));
    const auto selado = cif->Cifrar(FamiliaControle, base::AsBytes("{}"), {.A = "x"});
    if (c.chaveFica) {
      EXPECT_TRUE(selado.ok()) << selado.error().Text();
    } else {
      EXPECT_TRUE(selado.error().Is(ErrCifraApagada));
    }

    // Parado: recusa tudo e não manda nada; a recusa por parada não conta
    // nem é anotada.
    relogio.Avancar(2s);
    EXPECT_TRUE(conf->Anunciar().erro.Is(ErrVideoParado));
    EXPECT_TRUE(conf->ReceberPedido(confirmacao(3, n)).Is(ErrVideoParado));
    EXPECT_TRUE(conf->AvisarQueda().Is(ErrVideoParado));
    EXPECT_FALSE(conf->Repetir());
    EXPECT_FALSE(conf->AvisarRecusa("tela"));
    EXPECT_FALSE(conf->PrimeiroConfirmado());
    EXPECT_EQ(conf->Recusas(), 0u);
    EXPECT_TRUE(diario->copia().empty());
    EXPECT_EQ(sala->quantos(), 1u);
  }
}

TEST_F(ConfirmadorVideoTeste, AnunciosEmCorridaTemNumerosProprios) {
  // Fonte aleatória do sistema: números de 1 a 2^52 - 1, distintos.
  conf->Aleatorio = nullptr;
  std::vector<std::uint64_t> ns(4);
  std::vector<std::thread> tarefas;
  for (std::size_t i = 0; i < ns.size(); ++i) {
    tarefas.emplace_back([&, i] {
      ns[i] = conf->Anunciar().N;
      (void)conf->Repetir();
      (void)conf->AvisarRecusa(i % 2 ? "tela" : "aguardando");
    });
  }
  for (auto& t : tarefas) t.join();
  const std::set<std::uint64_t> distintos(ns.begin(), ns.end());
  EXPECT_EQ(distintos.size(), ns.size());
  for (std::uint64_t n : ns) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, ConfirmadorVideo::MascaraNumero);
    EXPECT_TRUE(conf->ReceberPedido(confirmacao(3, n)).ok());
  }
  // Cada envelope abre, com contadores distintos (o abridor exige que subam).
  const std::size_t total = sala->esperar(ns.size() + 2).size();
  EXPECT_EQ(abrir(total).size(), total);
}

}  // namespace
}  // namespace ruvo
