#include "ruvo/sessao/sessao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "ruvo/video/video_tela.h"

namespace ruvo {

// O par de teste da sessão: o que ela guardou para o fim parar, e o pedido
// já da vida e a tela mostrada, que só componentes pedem.
struct SessaoTeste {
  struct Guardados {
    std::shared_ptr<Abridor> abre;
    std::shared_ptr<Vida> vida;
    std::shared_ptr<Enviador> quad, reserva;
    std::shared_ptr<ConfirmadorVideo> vconf;
  };
  static Guardados Componentes(Sessao& s) {
    std::lock_guard l(s.mu);
    return {s.abre, s.vida, s.quad, s.reserva, s.vconf};
  }
  static void PedirVidaJa(Sessao& s) { s.pedirVidaJa(); }
  static ruvo::Tela Tela(Sessao& s) { return s.tela(); }
};

namespace {

using namespace std::chrono_literals;

const std::string kServidor = "https://zunto.vexa.example";
const std::string kBilhete = "abcdefghij0123456789";
const std::string kLink = "vexa-zunto://aceitar/?b=" + kBilhete + "&n=Ana";
const std::string kAjuda = "ajuda-1";
const std::string kCelular = "celular-1";
const std::string kSegredo = "segredo-da-vida";

// Espera uma condição com prazo largo (tarefas de fundo).
template <class F>
bool Aguardar(std::mutex& mu, std::condition_variable& cv, F pronto) {
  std::unique_lock l(mu);
  return cv.wait_for(l, 10s, pronto);
}

struct Registro {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> linhas;
  void operator()(std::string_view s) {
    {
      std::lock_guard l(mu);
      linhas.emplace_back(s);
    }
    cv.notify_all();
  }
  std::size_t Conta(const std::string& s) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(std::count(linhas.begin(), linhas.end(), s));
  }
  bool Tem(const std::string& s) { return Conta(s) > 0; }
  bool Espera(const std::string& s) {
    return Aguardar(mu, cv, [&] { return std::count(linhas.begin(), linhas.end(), s) > 0; });
  }
  bool TemPrefixo(const std::string& p) {
    std::lock_guard l(mu);
    return std::any_of(linhas.begin(), linhas.end(),
                       [&](const std::string& s) { return s.rfind(p, 0) == 0; });
  }
  std::string Todas() {
    std::lock_guard l(mu);
    std::string s;
    for (auto& x : linhas) s += x + "\n";
    return s;
  }
};

class LigFalsa : public Ligacao {
 public:
  std::function<Resultado<Passe>()> troca;
  Erro erroEntrar;
  std::function<void()> aoEntrar;  // roda dentro de Entrar
  std::mutex mu;
  std::condition_variable cv;
  int trocas = 0;
  int saidas = 0;
  ChamadasSala chamadas;

  Resultado<Passe> Trocar(std::string_view bilhete) override {
    EXPECT_EQ(bilhete, kBilhete);
    {
      std::lock_guard l(mu);
      ++trocas;
    }
    return troca();
  }
  Resultado<FuncaoSair> Entrar(const Passe&, ChamadasSala c) override {
    {
      std::lock_guard l(mu);
      chamadas = std::move(c);
    }
    if (aoEntrar) aoEntrar();
    if (erroEntrar) return erroEntrar;
    return FuncaoSair([this] {
      std::lock_guard l(mu);
      ++saidas;
    });
  }
  ChamadasSala Chamadas() {
    std::lock_guard l(mu);
    return chamadas;
  }
  int Saidas() {
    std::lock_guard l(mu);
    return saidas;
  }
};

class LigComEnvio : public LigFalsa, public EnviaDados {
 public:
  std::vector<std::pair<std::string, base::Bytes>> enviados;
  Erro EnviarDados(const Contexto&, std::string_view destino, base::ByteView dados) override {
    {
      std::lock_guard l(mu);
      enviados.emplace_back(std::string(destino), base::Bytes(dados.begin(), dados.end()));
    }
    cv.notify_all();
    return {};
  }
  std::vector<std::pair<std::string, base::Bytes>> Enviados() {
    std::lock_guard l(mu);
    return enviados;
  }
};

class UIFalsa : public UI {
 public:
  std::mutex mu;
  bool visivel = true;
  Erro erroAtalho;
  std::function<void()> parar, atalho;
  std::string nome;
  int desfeitos = 0, tiradas = 0;
  bool naTela = false;
  std::function<void()> aoRegistrar, aoMostrar;

  bool FaixaVisivel() override {
    std::lock_guard l(mu);
    return visivel;
  }
  void MostrarFaixa(std::string n, std::function<void()> p) override {
    {
      std::lock_guard l(mu);
      nome = std::move(n);
      parar = std::move(p);
      naTela = true;
    }
    if (aoMostrar) aoMostrar();
  }
  Resultado<std::function<void()>> RegistrarAtalho(std::function<void()> a) override {
    {
      std::lock_guard l(mu);
      atalho = std::move(a);
    }
    if (aoRegistrar) aoRegistrar();
    if (erroAtalho) return erroAtalho;
    return std::function<void()>([this] {
      std::lock_guard l(mu);
      ++desfeitos;
    });
  }
  void TirarFaixa() override {
    std::lock_guard l(mu);
    ++tiradas;
    naTela = false;
  }
  std::function<void()> Parar() {
    std::lock_guard l(mu);
    return parar;
  }
  std::function<void()> Atalho() {
    std::lock_guard l(mu);
    return atalho;
  }
};

class InjFalso : public Injetor {
 public:
  std::mutex mu;
  std::vector<std::string> feitos;
  void anotar(std::string s) {
    std::lock_guard l(mu);
    feitos.push_back(std::move(s));
  }
  void Mover(int x, int y) override {
    anotar("mover " + std::to_string(x) + "," + std::to_string(y));
  }
  void Botao(std::string_view n, bool p) override {
    anotar("botao " + std::string(n) + (p ? " desce" : " sobe"));
  }
  void Roda(int q) override { anotar("roda " + std::to_string(q)); }
  void Tecla(std::uint16_t, bool, bool) override { anotar("tecla"); }
  void Texto(std::string_view) override { anotar("texto"); }
  std::vector<std::string> Feitos() {
    std::lock_guard l(mu);
    return feitos;
  }
};

class VideoFalso : public FonteVideo, public QuedaDeVideo, public TrocaDeTelaVideo {
 public:
  std::mutex mu;
  Erro erroIniciar;
  base::Bytes chaveRecebida;
  std::string quem;
  int paradas = 0;
  bool ligado = false;
  std::function<void()> aoIniciar;
  std::function<void(const Erro&)> cair;
  std::vector<std::pair<std::uint64_t, int>> trocas;

  Erro Iniciar(std::string_view q, base::ByteView k) override {
    if (aoIniciar) aoIniciar();
    std::lock_guard l(mu);
    quem = std::string(q);
    chaveRecebida.assign(k.begin(), k.end());
    ligado = !erroIniciar;
    return erroIniciar;
  }
  void Parar() override {
    std::lock_guard l(mu);
    ++paradas;
    ligado = false;
  }
  bool Ligado() {
    std::lock_guard l(mu);
    return ligado;
  }
  void AoCair(std::function<void(const Erro&)> cb) override {
    std::lock_guard l(mu);
    cair = std::move(cb);
  }
  void TrocarTela(std::uint64_t g, int m) override {
    std::lock_guard l(mu);
    trocas.emplace_back(g, m);
  }
  std::function<void(const Erro&)> Cair() {
    std::lock_guard l(mu);
    return cair;
  }
  int Paradas() {
    std::lock_guard l(mu);
    return paradas;
  }
};

// Vídeo sem as faces opcionais.
class VideoSimples : public FonteVideo {
 public:
  Erro Iniciar(std::string_view, base::ByteView) override { return {}; }
  void Parar() override {}
};

// Compressor que devolve sempre a mesma saída.
class CompressorFixo : public Compressor {
 public:
  explicit CompressorFixo(base::Bytes s) : saida(std::move(s)) {}
  Resultado<base::Bytes> Comprimir(const Imagem&, Duracao) override { return saida; }
  void Fechar() override {}
  std::string Nome() override { return "fixo"; }
  void PedirChave() override {}

 private:
  const base::Bytes saida;
};

class CapturaFalsa : public Captura {
 public:
  Resultado<Imagem> Quadro(int) override {
    auto im = NovaImagemRGBA(16, 9);
    for (std::size_t i = 3; i < im->Pix.size(); i += 4) im->Pix[i] = 255;
    return Imagem(im);
  }
};

class CodFalso : public Codificador {
 public:
  Resultado<Codificado> Codificar(const Imagem& im) override {
    Codificado c;
    c.JPEG = base::Bytes(100, 0xAB);
    c.L = im->L;
    c.A = im->A;
    return c;
  }
};

const Erro ErrTeste = Erro::New("teste: falhou");

class SessaoTest : public testing::Test {
 public:
  const std::vector<std::uint8_t> k = std::vector<std::uint8_t>(32, 0x5A);
  RelogioManual relogio;
  std::shared_ptr<LigComEnvio> lig = std::make_shared<LigComEnvio>();
  std::shared_ptr<UIFalsa> ui = std::make_shared<UIFalsa>();
  std::shared_ptr<InjFalso> inj = std::make_shared<InjFalso>();
  std::shared_ptr<VideoFalso> video = std::make_shared<VideoFalso>();
  std::shared_ptr<Registro> reg = std::make_shared<Registro>();
  std::vector<Monitor> monitores = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Motivo> saidas;
  std::vector<PedidoVida> avisos;
  Erro erroAviso;
  std::shared_ptr<Cifrador> celular = NovoCifrador(k, {FamiliaComando, FamiliaPedido}).value();
  std::unique_ptr<Abridor> olho = NovoAbridor(k, kAjuda, {FamiliaFoto, FamiliaControle}).value();
  std::function<void(Passe&)> ajustarPasse;
  std::shared_ptr<Sessao> s;

  void SetUp() override {
    lig->troca = [this]() -> Resultado<Passe> {
      Passe p;
      p.QuemPede = kCelular;
      p.NomeQuemPede = "Ana";
      p.Chave = base::SecretBytes(k);
      p.Ajuda = kAjuda;
      p.Video = true;
      p.VidaConexao = "conexao-1";
      p.VidaSegredo = kSegredo;
      if (ajustarPasse) ajustarPasse(p);
      return p;
    };
  }

  void TearDown() override {
    if (s) {
      s->Maq()->Encerrar(MotivoErroInterno);
      s.reset();
    }
  }

  Config Base() {
    Config c;
    c.Servidor = kServidor;
    c.UI = ui;
    c.Lig = lig;
    c.Inj = inj;
    c.Tela = [this] {
      std::lock_guard l(mu);
      return ruvo::Tela{monitores, 0};
    };
    c.Agora = relogio.Funcao();
    c.Sair = [this](const Motivo& m) {
      {
        std::lock_guard l(mu);
        saidas.push_back(m);
      }
      cv.notify_all();
    };
    c.AvisarParar = [this](const PedidoVida& p) {
      std::lock_guard l(mu);
      avisos.push_back(p);
      return erroAviso;
    };
    auto r = reg;
    c.Diario = [r](std::string_view t) { (*r)(t); };
    return c;
  }

  // Só fotos, sem vida.
  Config Fotos() {
    Config c = Base();
    c.Captura = std::make_shared<CapturaFalsa>();
    c.Cod = std::make_shared<CodFalso>();
    return c;
  }

  // Vídeo com reserva de fotos, sem vida.
  Config Video() {
    Config c = Fotos();
    c.Video = video;
    return c;
  }

  void Iniciar(Config c, const std::string& link = kLink) {
    s = NovaSessao(std::move(c));
    s->Iniciar(link);
  }

  std::vector<Motivo> Saidas() {
    std::lock_guard l(mu);
    return saidas;
  }
  bool EsperaSaida() {
    return Aguardar(mu, cv, [&] { return !saidas.empty(); });
  }

  base::Bytes Selar(std::uint8_t familia, std::string_view corpo, CabecalhoCifra c = {}) {
    c.A = kAjuda;
    return celular->Cifrar(familia, base::AsBytes(corpo), c).value();
  }
  // Pela sala, como chega de verdade.
  void Receber(base::ByteView dados) { lig->Chamadas().Receber(kCelular, dados); }
  void Comando(std::string_view json) { Receber(Selar(FamiliaComando, json)); }

  // Os anúncios de vídeo ("t":"video") que saíram, abertos uma vez cada (o
  // abridor não aceita o mesmo contador de novo).
  std::size_t abertos = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> anuncios;
  std::vector<std::string> controles;  // corpos de controle abertos
  std::size_t fotos = 0;               // pedaços de foto abertos
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Anuncios() {
    const auto env = lig->Enviados();
    for (; abertos < env.size(); ++abertos) {
      EXPECT_EQ(env[abertos].first, kCelular);
      auto a = olho->Abrir(env[abertos].second);
      if (a && a->Familia == FamiliaFoto) ++fotos;
      if (!a || a->Familia != FamiliaControle) continue;
      controles.emplace_back(base::AsText(a->Claro));
      auto j = nlohmann::json::parse(base::AsText(a->Claro), nullptr, false);
      if (j.is_object() && j.value("t", "") == "video") {
        anuncios.emplace_back(j["g"].get<std::uint64_t>(), j["n"].get<std::uint64_t>());
      }
    }
    return anuncios;
  }
  // O celular confirma o último anúncio da geração g.
  void ConfirmarVideo(std::uint64_t g) {
    std::uint64_t n = 0;
    ASSERT_TRUE(Aguardar(lig->mu, lig->cv, [&] {
      lig->mu.unlock();
      for (auto& [gg, nn] : Anuncios()) {
        if (gg == g) n = nn;
      }
      lig->mu.lock();
      return n != 0;
    }));
    CabecalhoCifra c;
    c.G = g;
    c.P = n;
    Receber(Selar(FamiliaPedido, R"({"t":"video_visto"})", c));
  }

  static constexpr std::string_view kMover = R"({"v":1,"t":"mover","x":0.5,"y":0.5})";
  // O celular pede um quadro e espera um pedaço de foto.
  bool PedirFoto() {
    CabecalhoCifra c;
    c.R = 1;
    c.P = 1;
    Receber(Selar(FamiliaPedido, R"({"t":"quadro"})", c));
    return Aguardar(lig->mu, lig->cv, [&] {
      lig->mu.unlock();
      Anuncios();
      lig->mu.lock();
      return fotos > 0;
    });
  }
  static constexpr std::string_view kTexto = R"({"v":1,"t":"texto","s":"oi"})";
  static std::string TrocarTela(int n) {
    return R"({"v":1,"t":"tela","n":)" + std::to_string(n) + "}";
  }
  std::vector<std::string> Controles() {
    Anuncios();
    return controles;
  }
  bool EsperaControle(const std::string& corpo) {
    return Aguardar(lig->mu, lig->cv, [&] {
      lig->mu.unlock();
      const auto c = Controles();
      lig->mu.lock();
      return std::count(c.begin(), c.end(), corpo) > 0;
    });
  }
};

// ---- partida ----

TEST_F(SessaoTest, LinkRecusadoNaoTrocaENaoMexeNaMaquina) {
  const std::pair<std::string, std::string> casos[] = {
      {"vexa-zunto://outro/?b=" + kBilhete, "link recusado: link inválido"},
      {kLink + "&s=https://outro.example", "link recusado: link de outro servidor"},
  };
  for (const auto& [link, linha] : casos) {
    SCOPED_TRACE(link);
    reg = std::make_shared<Registro>();
    ui = std::make_shared<UIFalsa>();
    {
      std::lock_guard l(mu);
      saidas.clear();
    }
    Iniciar(Fotos(), link);
    EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoLinkInvalido});
    EXPECT_EQ(s->Maq()->Estado(), Inicial);
    EXPECT_EQ(lig->trocas, 0);
    EXPECT_TRUE(reg->Tem(linha)) << reg->Todas();
    EXPECT_EQ(ui->tiradas, 1);
  }
}

TEST_F(SessaoTest, FalhasDaPartida) {
  struct Caso {
    std::string nome;
    std::function<void(SessaoTest&, Config&)> ajuste;
    Motivo motivo;
    std::string linha;
  };
  const std::string semChave =
      "o Zunto não mandou a chave de proteção da ajuda: troca recusada, ninguém vai mexer no "
      "computador";
  const Caso casos[] = {
      {"troca recusada",
       [](SessaoTest& t, Config&) {
         t.lig->troca = [] { return Resultado<Passe>(NovoErroTroca("usado")); };
       },
       MotivoDaTroca(NovoErroTroca("usado")),
       "troca do pedido falhou: " + MotivoDaTroca(NovoErroTroca("usado"))},
      {"troca sem quem pede",
       [](SessaoTest& t, Config&) { t.ajustarPasse = [](Passe& p) { p.QuemPede.clear(); }; },
       MotivoIlegivel, "troca do pedido falhou: resposta do Zunto ilegível"},
      {"nome difere na caixa",
       [](SessaoTest& t, Config&) { t.ajustarPasse = [](Passe& p) { p.NomeQuemPede = "ana"; }; },
       MotivoNomeNaoBate, "nome do link diferente do nome do Zunto"},
      {"chave de 31 bytes",
       [](SessaoTest& t, Config&) {
         t.ajustarPasse = [](Passe& p) {
           p.Chave = base::SecretBytes(std::vector<std::uint8_t>(31, 1));
         };
       },
       MotivoSemChave, semChave},
      {"sem ajuda",
       [](SessaoTest& t, Config&) { t.ajustarPasse = [](Passe& p) { p.Ajuda.clear(); }; },
       MotivoSemChave, semChave},
      {"ajuda que o envelope recusa",
       [](SessaoTest& t, Config&) { t.ajustarPasse = [](Passe& p) { p.Ajuda = "não vale"; }; },
       MotivoSemChave, "a chave de proteção da ajuda veio estragada: troca recusada"},
      {"sem credenciais da vida com PedirVida",
       [](SessaoTest& t, Config& c) {
         c.PedirVida = [](const PedidoVida&) { return Resultado<Eco>(ErrTeste); };
         t.ajustarPasse = [](Passe& p) { p.VidaSegredo.clear(); };
       },
       MotivoSemChave,
       "o Zunto não mandou a confirmação contínua da ajuda: troca recusada, ninguém vai mexer no "
       "computador"},
      {"sala recusa", [](SessaoTest& t, Config&) { t.lig->erroEntrar = ErrTeste; }, MotivoNaoEntrou,
       "não entrou na conexão: teste: falhou"},
      {"vídeo não sai e não há reserva",
       [](SessaoTest& t, Config& c) {
         c.Captura = nullptr;
         t.video->erroIniciar = ErrTeste;
       },
       MotivoNaoEntrou, "o vídeo da tela não saiu: teste: falhou"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    lig = std::make_shared<LigComEnvio>();
    video = std::make_shared<VideoFalso>();
    reg = std::make_shared<Registro>();
    ui = std::make_shared<UIFalsa>();
    SetUp();
    {
      std::lock_guard l(mu);
      saidas.clear();
    }
    ajustarPasse = nullptr;
    Config c = Video();
    caso.ajuste(*this, c);
    Iniciar(std::move(c));
    EXPECT_EQ(Saidas(), std::vector<Motivo>{caso.motivo});
    EXPECT_TRUE(reg->Tem(caso.linha)) << reg->Todas();
    EXPECT_EQ(s->Maq()->Estado(), Encerrado);
    EXPECT_TRUE(ui->Parar() == nullptr);  // a faixa nunca apareceu
    s.reset();
  }
}

TEST_F(SessaoTest, FotosPartidaCompleta) {
  Iniciar(Fotos());
  EXPECT_TRUE(Saidas().empty());
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
  for (const char* l :
       {"pedido recebido do Zunto", "Zunto confirmou o pedido de Ana", "entrou na conexão da ajuda",
        "imagem da tela pronta: sai só quando quem pediu pedir"}) {
    EXPECT_TRUE(reg->Tem(l)) << l;
  }
  EXPECT_FALSE(reg->Tem("vídeo da tela no ar: só quem pediu assiste"));
  EXPECT_EQ(ui->nome, "Ana");
  EXPECT_EQ(s->Fase(), FaseAguardando);
  // Sem a primeira imagem confirmada, o comando espera.
  Comando(kMover);
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
  EXPECT_TRUE(inj->Feitos().empty());
  // O pedido de quadro vai ao enviador de fotos; não conta como recusa.
  EXPECT_TRUE(PedirFoto());
  EXPECT_EQ(s->Contagem().second, 1u);
}

TEST_F(SessaoTest, VideoNaoPedidoNoPasseFicaEmFotos) {
  ajustarPasse = [](Passe& p) { p.Video = false; };
  Iniciar(Video());
  EXPECT_TRUE(reg->Tem("imagem da tela pronta: sai só quando quem pediu pedir"));
  EXPECT_TRUE(video->chaveRecebida.empty());
  EXPECT_EQ(video->quem, "");
}

TEST_F(SessaoTest, SemEnvioDeDadosSegueSemTela) {
  auto semEnvio = std::make_shared<LigFalsa>();
  semEnvio->troca = lig->troca;
  Config c = Video();
  c.Lig = semEnvio;
  Iniciar(std::move(c));
  EXPECT_TRUE(reg->Tem("a conexão não sabe mandar a imagem: o programa segue sem mandar a tela"));
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
  EXPECT_EQ(s->Fase(), FaseControlando);  // sem caminho de imagem, nada a esperar
  // Sem confirmador, o comando passa direto.
  s->Maq()->Aplicar(FaixaApareceu);
  semEnvio->Chamadas().Receber(kCelular, Selar(FamiliaComando, kMover));
  EXPECT_EQ(s->Contagem().first, 1u);
  EXPECT_TRUE(reg->Tem("primeiro comando obedecido"));
}

TEST_F(SessaoTest, VideoNoArEConfirmadoLiberaOControle) {
  Iniciar(Video());
  EXPECT_TRUE(reg->Tem("vídeo da tela no ar: só quem pediu assiste"));
  EXPECT_EQ(video->quem, kCelular);
  EXPECT_EQ(video->chaveRecebida, k);
  ASSERT_EQ(Anuncios().size(), 1u);
  EXPECT_EQ(Anuncios()[0].first, 0u);
  EXPECT_EQ(s->Fase(), FaseAguardando);

  ConfirmarVideo(0);
  EXPECT_TRUE(reg->Espera("o celular confirmou a primeira imagem: mouse e teclado liberados"));
  EXPECT_EQ(s->Fase(), FaseControlando);
  Comando(kMover);
  EXPECT_EQ(inj->Feitos(), std::vector<std::string>{"mover 960,540"});
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

TEST_F(SessaoTest, VideoQueNaoLigaCaiParaFotos) {
  video->erroIniciar = ErrTeste;
  Iniciar(Video());
  EXPECT_TRUE(reg->Tem("o vídeo da tela não ligou; a ajuda segue por fotos: teste: falhou"));
  EXPECT_FALSE(reg->Tem("vídeo da tela no ar: só quem pediu assiste"));
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
  EXPECT_TRUE(Anuncios().empty());
  // A reserva virou o enviador de fotos: um pedido torto é recusado por ele
  // (com aviso ao celular), não pelo confirmador do vídeo.
  EXPECT_EQ(s->Fase(), FaseAguardando);
}

// O vídeo de verdade (a bomba e o seu ensaio) com um compressor cuja saída
// foge do contrato do H.264: o vídeo não liga, a ajuda segue por fotos e o
// diário diz o que saiu errado.
TEST_F(SessaoTest, VideoForaDoContratoCaiParaFotos) {
  const std::pair<base::Bytes, std::string> casos[] = {
      {{1, 2, 3, 4}, "a saída não começa com código de início (Annex B)"},
      {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, "a saída não tem fatia de imagem"},
      {{0, 0, 0, 1, 0x41, 0xA8}, "saiu quadro B (Baseline não tem)"},
      {{0, 0, 0, 1, 0x41, 0x9A}, "quadro-chave pedido e a saída não tem SPS+PPS+IDR"},
  };
  for (const auto& [saida, porque] : casos) {
    SCOPED_TRACE(porque);
    reg = std::make_shared<Registro>();
    auto bomba = std::make_shared<TelaEmVideo>();
    bomba->Captura = std::make_shared<CapturaFalsa>();
    bomba->NovoComp = [&saida](int, int) -> Resultado<std::shared_ptr<Compressor>> {
      return std::shared_ptr<Compressor>(std::make_shared<CompressorFixo>(saida));
    };
    auto real = std::make_shared<VideoDaTela>();
    real->Tela = bomba;
    real->Fonte = std::make_shared<VideoSimples>();
    Config c = Fotos();
    c.Video = real;
    Iniciar(std::move(c));
    EXPECT_TRUE(
        reg->Tem("o vídeo da tela não ligou; a ajuda segue por fotos: o vídeo não abriu neste "
                 "computador: vídeo: o ensaio saiu fora do contrato: compressor: " +
                 porque))
        << reg->Todas();
    EXPECT_EQ(s->Maq()->Estado(), NaSala);
    s->Maq()->Encerrar(MotivoErroInterno);
    s.reset();
  }
}

TEST_F(SessaoTest, AtalhoIndisponivelSoRegistra) {
  ui->erroAtalho = ErrTeste;
  Iniciar(Fotos());
  EXPECT_TRUE(reg->Tem(
      "atalho Ctrl+Alt+Shift+P indisponível (outro programa usa); faixa e botão Parar continuam"));
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
}

TEST_F(SessaoTest, FimDuranteAEntradaSaiDaSalaUmaVez) {
  lig->aoEntrar = [this] { lig->Chamadas().SalaFechou(); };
  Iniciar(Fotos());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoSalaFechou});
  EXPECT_EQ(lig->Saidas(), 1);
  EXPECT_TRUE(ui->Parar() == nullptr);
}

TEST_F(SessaoTest, FimDuranteORegistroDoAtalhoDesfazUmaVez) {
  ui->aoRegistrar = [this] { ui->Parar()(); };
  Iniciar(Fotos());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoApertouParar});
  EXPECT_EQ(ui->desfeitos, 1);
  EXPECT_EQ(lig->Saidas(), 1);
}

TEST_F(SessaoTest, TrocaQueDemoraEncerraEAPartidaPara) {
  auto troca = lig->troca;
  lig->troca = [this, troca] {
    relogio.Avancar(16s);
    s->Passo();
    return troca();
  };
  Iniciar(Fotos());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoTrocaDemorou});
  EXPECT_TRUE(lig->Chamadas().Receber == nullptr);  // nem tentou entrar na sala
  EXPECT_FALSE(reg->TemPrefixo("Zunto confirmou o pedido de "));
}

TEST_F(SessaoTest, VidaCaducadaNaoViraErroInterno) {
  // Vida da fábrica, sem laço (sem PedirVida): caduca pelo relógio.
  const Instante inicio = relogio.Agora();
  Config c = Base();
  c.Vida = [&](std::string a, std::string cx, std::function<void(const Erro&)> cortar) {
    return NovaVida(
        std::move(a), std::move(cx), [&] { return relogio.Agora() - inicio; }, std::move(cortar));
  };
  Iniciar(std::move(c));
  s->Maq()->Aplicar(FaixaApareceu);
  relogio.Avancar(3s);
  // A guarda aposenta a vida e fecha o executor; o comando seguinte, antes
  // de o fim chegar, acha o executor fechado: nada disso é erro interno.
  Comando(kMover);
  Comando(kMover);
  ASSERT_TRUE(EsperaSaida());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoZuntoParou});
  EXPECT_FALSE(reg->TemPrefixo("comando não executado: "));
}

// ---- fim ----

TEST_F(SessaoTest, AvisoDeParadaSoQuandoAPessoaParou) {
  struct Caso {
    std::string nome;
    std::function<void(SessaoTest&)> acabar;
    Motivo motivo;
    bool aviso;
  };
  const Caso casos[] = {
      {"botão Parar", [](SessaoTest& t) { t.ui->Parar()(); }, MotivoApertouParar, true},
      {"atalho", [](SessaoTest& t) { t.ui->Atalho()(); }, MotivoAtalho, true},
      {"sala fechou", [](SessaoTest& t) { t.lig->Chamadas().SalaFechou(); }, MotivoSalaFechou,
       false},
      {"quem pede saiu", [](SessaoTest& t) { t.lig->Chamadas().QuemPedeSaiu(); }, MotivoTarumoParou,
       false},
      {"sem sinal",
       [](SessaoTest& t) {
         t.relogio.Avancar(11s);
         t.s->Passo();
       },
       MotivoSemSinal, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    lig = std::make_shared<LigComEnvio>();
    ui = std::make_shared<UIFalsa>();
    SetUp();
    {
      std::lock_guard l(mu);
      saidas.clear();
      avisos.clear();
    }
    Iniciar(Fotos());
    caso.acabar(*this);
    ASSERT_EQ(Saidas(), std::vector<Motivo>{caso.motivo});
    std::lock_guard l(mu);
    if (caso.aviso) {
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].Ajuda, kAjuda);
      EXPECT_EQ(avisos[0].Conexao, "conexao-1");
      EXPECT_EQ(avisos[0].Segredo, kSegredo);
      EXPECT_EQ(avisos[0].N, 0u);
    } else {
      EXPECT_TRUE(avisos.empty());
    }
    EXPECT_EQ(lig->Saidas(), 1);
    EXPECT_EQ(ui->desfeitos, 1);
    EXPECT_EQ(ui->tiradas, 1);
  }
}

TEST_F(SessaoTest, AvisoDeParadaQueFalhaEscondeOSegredo) {
  erroAviso = Erro::Wrap("recusado para " + kSegredo + " e %w (" + kSegredo + ")", ErrTeste);
  Iniciar(Fotos());
  ui->Parar()();
  EXPECT_TRUE(reg->Tem(
      "o aviso de parada não chegou ao Zunto (neste computador o controle já foi encerrado): "
      "recusado para *** e teste: falhou (***)"))
      << reg->Todas();
  EXPECT_EQ(reg->Todas().find(kSegredo), std::string::npos);
}

TEST_F(SessaoTest, SemCredenciaisNaoHaAvisoDeParada) {
  ajustarPasse = [](Passe& p) { p.VidaConexao.clear(); };
  Iniciar(Fotos());
  ui->Parar()();
  std::lock_guard l(mu);
  EXPECT_TRUE(avisos.empty());
}

TEST_F(SessaoTest, FimDeVariasTarefasRodaUmaVez) {
  Iniciar(Video());
  const auto ch = lig->Chamadas();
  std::vector<std::thread> ts;
  ts.emplace_back([&] { ui->Parar()(); });
  ts.emplace_back([&] { ui->Atalho()(); });
  ts.emplace_back([&] { ch.SalaFechou(); });
  ts.emplace_back([&] { ch.QuemPedeSaiu(); });
  ts.emplace_back([&] { s->Maq()->Encerrar(MotivoErroInterno); });
  ts.emplace_back([&] { s->Passo(); });
  ts.emplace_back([&] { Comando(kMover); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Saidas().size(), 1u);
  EXPECT_EQ(lig->Saidas(), 1);
  EXPECT_EQ(ui->tiradas, 1);
  EXPECT_EQ(ui->desfeitos, 1);
  EXPECT_EQ(video->Paradas(), 1);
}

// ---- durante a ajuda ----

TEST_F(SessaoTest, RecusasAvisadasETrocaDeMonitor) {
  Iniciar(Video());
  const std::string aguarda = "toque recusado: o computador ainda aguarda a liberação do Zunto";
  const std::string trocada =
      "toque recusado: a tela foi trocada e o celular ainda não desenhou a nova";
  Comando(kMover);
  Comando(kMover);
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
  EXPECT_EQ(reg->Conta(aguarda), 1u);
  EXPECT_TRUE(EsperaControle(R"({"por":"aguardando","t":"recusado"})"));

  ConfirmarVideo(0);
  ASSERT_TRUE(reg->Espera("o celular confirmou a primeira imagem: mouse e teclado liberados"));

  // Monitor que não existe: recusado, nada muda; o mesmo monitor: nada.
  Comando(TrocarTela(5));
  Comando(TrocarTela(0));
  EXPECT_EQ(s->Geracao(), 0u);
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{0}, std::uint64_t{3}));

  Comando(R"({"v":1,"t":"botao","b":"esq","acao":"desce"})");
  Comando(TrocarTela(1));
  EXPECT_EQ(s->Geracao(), 1u);
  EXPECT_TRUE(reg->Tem("passou a usar a Tela 2 \u2014 1280 \u00d7 1024"));
  EXPECT_EQ(video->trocas, (std::vector<std::pair<std::uint64_t, int>>{{1, 1}}));
  // O botão apertado foi solto na troca.
  EXPECT_EQ(inj->Feitos(), (std::vector<std::string>{"botao esq desce", "botao esq sobe"}));

  Comando(kMover);
  Comando(kMover);
  EXPECT_EQ(reg->Conta(trocada), 1u);
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{1}, std::uint64_t{5}));
  Comando(kTexto);  // não posicional: passa
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{2}, std::uint64_t{5}));

  ConfirmarVideo(1);
  Comando(kMover);
  EXPECT_EQ(inj->Feitos().back(), "mover 2560,512");
  EXPECT_EQ(s->Contagem(), std::make_pair(std::uint64_t{3}, std::uint64_t{5}));
  EXPECT_EQ(reg->Conta(aguarda), 1u);
  EXPECT_EQ(reg->Conta("primeiro comando obedecido"), 1u);
}

TEST_F(SessaoTest, MonitoresQueMudamViramGeracaoNova) {
  Iniciar(Video());
  ConfirmarVideo(0);
  Comando(TrocarTela(1));
  ASSERT_EQ(s->Geracao(), 1u);
  {
    std::lock_guard l(mu);
    monitores = {{0, 0, 1920, 1080}};
  }
  relogio.Avancar(500ms);
  s->Passo();
  EXPECT_EQ(s->Geracao(), 1u);  // lido há menos de 1 s
  relogio.Avancar(600ms);
  s->Passo();
  EXPECT_EQ(s->Geracao(), 2u);
  EXPECT_TRUE(reg->Tem(
      "os monitores deste computador mudaram: o celular precisa ver a tela de novo antes do "
      "próximo clique"));
  // O monitor mostrado voltou ao 0.
  EXPECT_EQ(SessaoTeste::Tela(*s).Mostrado, 0);
  EXPECT_EQ(video->trocas.back(), (std::pair<std::uint64_t, int>{2, 0}));
  relogio.Avancar(1100ms);
  s->Passo();
  EXPECT_EQ(s->Geracao(), 2u);  // mesmo arranjo: nada
}

// Um monitor que some antes da releitura do arranjo: o comando posicional não
// acha o monitor mostrado, e o diário diz por quê.
TEST_F(SessaoTest, MonitorQueSomeAntesDaReleitura) {
  Iniciar(Video());
  ConfirmarVideo(0);
  Comando(TrocarTela(1));
  ConfirmarVideo(1);
  {
    std::lock_guard l(mu);
    monitores = {{0, 0, 1920, 1080}};
  }
  Comando(kMover);
  EXPECT_TRUE(reg->Tem("comando não executado: monitor mostrado não existe")) << reg->Todas();
}

TEST_F(SessaoTest, VideoQueCaiSegueEmFotos) {
  Iniciar(Video());
  ConfirmarVideo(0);
  ASSERT_TRUE(reg->Espera("o celular confirmou a primeira imagem: mouse e teclado liberados"));
  video->Cair()(ErrTeste);
  EXPECT_TRUE(reg->Tem("o vídeo da tela parou de sair; a ajuda segue por fotos: teste: falhou"));
  EXPECT_TRUE(EsperaControle(R"({"t":"video_caiu"})"));
  EXPECT_EQ(video->Paradas(), 1);
  // As fotos ainda não foram confirmadas.
  EXPECT_EQ(s->Fase(), FaseAguardando);
  Comando(kMover);
  EXPECT_EQ(s->Contagem().second, 1u);
  // Os pedidos de quadro vão agora às fotos.
  EXPECT_TRUE(PedirFoto());
  // A troca de tela já não chega ao vídeo.
  Comando(TrocarTela(1));
  EXPECT_TRUE(video->trocas.empty());
  // Uma segunda queda não faz nada.
  video->Cair()(ErrTeste);
  EXPECT_EQ(video->Paradas(), 1);
  s->Maq()->Encerrar(MotivoSalaFechou);
  EXPECT_EQ(video->Paradas(), 1);  // o vídeo já tinha parado
}

TEST_F(SessaoTest, VideoQueCaiSemReservaDeixaAImagemParada) {
  Config c = Video();
  c.Captura = nullptr;
  Iniciar(std::move(c));
  ConfirmarVideo(0);
  ASSERT_TRUE(reg->Espera("o celular confirmou a primeira imagem: mouse e teclado liberados"));
  video->Cair()(ErrTeste);
  EXPECT_TRUE(
      reg->Tem("o vídeo da tela parou de sair e não há fotos de reserva: a imagem fica parada, o "
               "controle continua: teste: falhou"));
  Comando(kMover);
  EXPECT_EQ(s->Contagem().first, 1u);
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
}

// O selador já apagado quando o vídeo cai (a reserva de fotos parou antes):
// o aviso da queda não sai, e o diário diz por quê.
TEST_F(SessaoTest, AvisoDeQuedaComOSeladorApagado) {
  Iniciar(Video());
  SessaoTeste::Componentes(*s).reserva->Parar();
  video->Cair()(ErrTeste);
  EXPECT_TRUE(
      reg->Tem("o aviso de que o vídeo parou não chegou ao celular (as fotos chegam mesmo "
               "assim): cifra: apagada"))
      << reg->Todas();
}

TEST_F(SessaoTest, RoteadorMandaVideoVistoAoConfirmador) {
  Iniciar(Video());
  video->Cair()(ErrTeste);
  // Depois da queda, "video_visto" ainda vai ao confirmador (aposentado, não
  // conta), e o resto vai às fotos.
  ConfirmarVideo(0);
  EXPECT_EQ(s->Fase(), FaseAguardando);
  EXPECT_EQ(s->Contagem().second, 0u);  // pedidos não são contados
}

TEST(TextoMonitor, TracoEVezes) {
  EXPECT_EQ(TextoMonitor(0, {0, 0, 1920, 1080}), "Tela 1 \xe2\x80\x94 1920 \xc3\x97 1080");
}

// ---- vida ----

class SessaoVidaTest : public SessaoTest {
 public:
  std::shared_ptr<CanalTique> tique = std::make_shared<CanalTique>(1);
  std::vector<PedidoVida> pedidos;
  std::function<Resultado<Eco>(const PedidoVida&)> responder = [](const PedidoVida& p) {
    Eco e;
    e.Ajuda = p.Ajuda;
    e.Conexao = p.Conexao;
    e.N = p.N;
    e.Por = 3s;
    e.RodadaAtual = 1;
    e.ControleLiberado = true;
    return Resultado<Eco>(e);
  };
  const Instante inicio = relogio.Agora();

  Config ComVida() {
    Config c = Fotos();
    c.TiqueVida = tique;
    c.RelogioVida = [this] { return relogio.Agora() - inicio; };
    c.PedirVida = [this](const PedidoVida& p) {
      auto r = responder(p);
      {
        std::lock_guard l(mu);
        pedidos.push_back(p);
      }
      cv.notify_all();
      return r;
    };
    return c;
  }
  bool EsperaPedidos(std::size_t n) {
    return Aguardar(mu, cv, [&] { return pedidos.size() >= n; });
  }
  std::size_t Pedidos() {
    std::lock_guard l(mu);
    return pedidos.size();
  }
};

// Um fim em cada passo da partida (o portal que demora, a pessoa que aperta
// Parar): nada do que a partida monta depois sobrevive ligado, e toda cópia
// da chave fica apagada.
TEST_F(SessaoVidaTest, FimEmCadaPassoDaPartidaNaoDeixaNadaLigado) {
  enum Passo { Troca, VidaNova, Entrada, VideoLiga, Faixa, Atalho };
  const struct {
    Passo passo;
    const char* nome;
    bool entrou;
  } casos[] = {{Troca, "troca", false},    {VidaNova, "vida", false}, {Entrada, "entrada", true},
               {VideoLiga, "vídeo", true}, {Faixa, "faixa", true},    {Atalho, "atalho", true}};
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    lig = std::make_shared<LigComEnvio>();
    ui = std::make_shared<UIFalsa>();
    video = std::make_shared<VideoFalso>();
    saidas.clear();
    SetUp();
    auto encerrar = [this] { s->Maq()->Encerrar(MotivoErroInterno); };
    Config c = ComVida();
    c.Video = video;
    switch (caso.passo) {
      case Troca: {
        auto troca = lig->troca;
        lig->troca = [troca, encerrar] {
          encerrar();
          return troca();
        };
        break;
      }
      case VidaNova:
        c.Vida = [this, encerrar](std::string a, std::string cx,
                                  std::function<void(const Erro&)> cortar) {
          encerrar();
          return NovaVida(
              std::move(a), std::move(cx), [this] { return relogio.Agora() - inicio; },
              std::move(cortar));
        };
        break;
      case Entrada:
        lig->aoEntrar = encerrar;
        break;
      case VideoLiga:
        video->aoIniciar = encerrar;
        break;
      case Faixa:
        ui->aoMostrar = encerrar;
        break;
      case Atalho:
        ui->aoRegistrar = encerrar;
        break;
    }
    Iniciar(std::move(c));

    EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoErroInterno});
    const auto g = SessaoTeste::Componentes(*s);
    if (g.abre) {
      EXPECT_FALSE(g.abre->Abrir(Selar(FamiliaComando, kMover)).ok());
    }
    if (g.vida) {
      EXPECT_TRUE(g.vida->Valer().Is(ErrAjudaEncerrada));
    }
    for (const auto& e : {g.quad, g.reserva}) {
      if (e) {
        EXPECT_FALSE(e->Cif->Cifrar(FamiliaFoto, base::AsBytes("x"), {}).ok());
      }
    }
    if (g.vconf) {
      EXPECT_TRUE(g.vconf->Anunciar().erro);
    }
    EXPECT_FALSE(video->Ligado());
    EXPECT_FALSE(ui->naTela);
    EXPECT_EQ(lig->Saidas(), caso.entrou ? 1 : 0);
    EXPECT_EQ(ui->desfeitos, caso.passo == Atalho ? 1 : 0);
    s->Maq()->Encerrar(MotivoErroInterno);
    s.reset();
  }
}

TEST_F(SessaoVidaTest, PedeACadaTiqueEJaQuandoPedido) {
  Iniciar(ComVida());
  ASSERT_TRUE(EsperaPedidos(1));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(pedidos[0].Ajuda, kAjuda);
    EXPECT_EQ(pedidos[0].Conexao, "conexao-1");
    EXPECT_EQ(pedidos[0].Segredo, kSegredo);
    EXPECT_EQ(pedidos[0].N, 1u);
  }
  ASSERT_TRUE(tique->TentarEnviar(relogio.Agora()));
  ASSERT_TRUE(EsperaPedidos(2));
  // Pedido já, 300 ms depois do último envio: sai sem esperar tique.
  relogio.Avancar(300ms);
  SessaoTeste::PedirVidaJa(*s);
  ASSERT_TRUE(EsperaPedidos(3));
  // Pedido já logo depois de um envio: espera completar 200 ms no relógio.
  SessaoTeste::PedirVidaJa(*s);
  relogio.Avancar(200ms);
  SessaoTeste::PedirVidaJa(*s);  // só acorda o laço, que vê o prazo vencido
  ASSERT_TRUE(EsperaPedidos(4));
  {
    std::lock_guard l(mu);
    for (std::size_t i = 0; i < pedidos.size(); ++i) EXPECT_EQ(pedidos[i].N, i + 1);
  }
  EXPECT_EQ(s->Maq()->Estado(), NaSala);
}

TEST_F(SessaoVidaTest, ZuntoMandaEncerrar) {
  responder = [](const PedidoVida& p) {
    Eco e;
    e.Ajuda = p.Ajuda;
    e.Conexao = p.Conexao;
    e.N = p.N;
    e.Fim = true;
    return Resultado<Eco>(e);
  };
  Iniciar(ComVida());
  ASSERT_TRUE(EsperaSaida());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoZuntoEncerrou});
  EXPECT_TRUE(reg->Tem("ajuda encerrada pelo programa: ajuda encerrada: o Zunto mandou encerrar"));
  // Fim que não veio da pessoa: sem aviso de parada.
  std::lock_guard l(mu);
  EXPECT_TRUE(avisos.empty());
}

TEST_F(SessaoVidaTest, VidaQueCaducaEncerra) {
  responder = [](const PedidoVida&) { return Resultado<Eco>(ErrTeste); };
  Iniciar(ComVida());
  ASSERT_TRUE(EsperaPedidos(1));
  EXPECT_EQ(s->Fase(), FaseAguardando);
  // Antes da carência, o comando só espera (e pede vida já).
  s->Maq()->Aplicar(FaixaApareceu);
  relogio.Avancar(250ms);
  Comando(kMover);
  EXPECT_EQ(s->Contagem().second, 1u);
  EXPECT_TRUE(reg->Tem("toque recusado: o computador ainda aguarda a liberação do Zunto"));
  ASSERT_TRUE(EsperaPedidos(2));
  relogio.Avancar(2750ms);
  s->Passo();
  ASSERT_TRUE(EsperaSaida());
  EXPECT_EQ(Saidas(), std::vector<Motivo>{MotivoZuntoParou});
  EXPECT_TRUE(reg->Tem("ajuda encerrada pelo programa: sem confirmação recente do Zunto"));
}

TEST_F(SessaoVidaTest, VidaLiberadaEImagemConfirmadaLiberam) {
  Config c = ComVida();
  c.Video = video;
  Iniciar(std::move(c));
  ConfirmarVideo(0);
  // A liberação do Zunto chega numa tarefa do pedido: espera-se o estado.
  const auto ate = std::chrono::steady_clock::now() + 10s;
  while (s->Fase() != FaseControlando && std::chrono::steady_clock::now() < ate) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(s->Fase(), FaseControlando);
  // Confirmação que chega com tudo liberado: registrada uma vez.
  ConfirmarVideo(0);
  ASSERT_TRUE(reg->Espera("o celular confirmou a primeira imagem: mouse e teclado liberados"));
  ConfirmarVideo(0);
  Comando(kMover);
  EXPECT_EQ(s->Contagem().first, 1u);
  EXPECT_EQ(reg->Conta("o celular confirmou a primeira imagem: mouse e teclado liberados"), 1u);
}

}  // namespace
}  // namespace ruvo
