#include "ruvo/fotos/quadros.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <future>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ruvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::uint8_t> kK(32, 0x33);

// Captura falsa: devolve a imagem atual (a mesma enquanto não trocar).
class CapturaFalsa : public Captura {
 public:
  Imagem atual = cor(10);
  bool falhar = false;
  int chamadas = 0;
  Resultado<Imagem> Quadro(int) override {
    ++chamadas;
    if (falhar) return Erro::New("captura: o Windows não entregou a tela");
    return atual;
  }
  static Imagem cor(std::uint8_t v) {
    auto im = NovaImagemRGBA(64, 36);
    std::fill(im->Pix.begin(), im->Pix.end(), v);
    return im;
  }
};

// Codificador falso: um "JPEG" do tamanho pedido, com bytes que variam a cada
// chamada (resumos diferentes).
class CodificadorFalso : public Codificador, public CodificadorComTeto {
 public:
  std::size_t tamanho = 1000;
  Erro erro;
  std::vector<int> tetos;  // Bytes do teto usado em cada chamada
  std::uint8_t semente = 1;
  Resultado<Codificado> Codificar(const Imagem& im) override {
    return CodificarCom(im, tetoPadrao, false);
  }
  Resultado<Codificado> CodificarCom(const Imagem& im, const Teto& t) override {
    return CodificarCom(im, t, true);
  }
  Resultado<Codificado> CodificarCom(const Imagem& im, const Teto& t, bool) {
    tetos.push_back(t.Bytes);
    if (erro) return erro;
    Codificado c;
    c.JPEG.assign(tamanho, semente++);
    c.L = im->L;
    c.A = im->A;
    return c;
  }
};

struct Mensagem {
  Aberto aberto;
  std::string destino;
};

class EnviadorTest : public testing::Test {
 protected:
  Duracao t{0};
  std::uint64_t servidor = 1;
  std::shared_ptr<CapturaFalsa> captura = std::make_shared<CapturaFalsa>();
  std::shared_ptr<CodificadorFalso> cod = std::make_shared<CodificadorFalso>();
  std::shared_ptr<Cifrador> cif = NovoCifrador(kK, {FamiliaFoto, FamiliaControle}).value();
  std::unique_ptr<Abridor> celular =
      NovoAbridor(kK, "ajuda-1", {FamiliaFoto, FamiliaControle}).value();
  std::mutex muMsgs;
  std::condition_variable cvMsgs;
  // Como chegaram; avisos vêm de tarefas próprias e podem chegar fora de ordem.
  std::vector<std::pair<base::Bytes, std::string>> brutos;
  int falharEnvioNo = -1;  // índice do envio que falha
  int envios = 0;
  std::function<void()> aoEnviar;
  Erro liberado, guarda;
  std::uint64_t geracao = 0;
  std::promise<void> pedidoJa;
  std::once_flag pedidoJaUmaVez;
  std::vector<std::uint64_t> confirmados;  // sob muMsgs
  std::shared_ptr<Enviador> e = std::make_shared<Enviador>();
  std::uint64_t contador = 0;

  void SetUp() override {
    e->Cif = cif;
    e->Ajuda = "ajuda-1";
    e->Destino = "celular-1";
    e->Captura = captura;
    e->Cod = cod;
    e->Enviar = [this](const Contexto&, std::string_view destino, base::ByteView b) -> Erro {
      if (aoEnviar) aoEnviar();
      std::lock_guard l(muMsgs);
      if (envios++ == falharEnvioNo) return Erro::New("sala: envio falhou");
      brutos.push_back({base::Bytes(b.begin(), b.end()), std::string(destino)});
      cvMsgs.notify_all();
      return Erro();
    };
    e->Liberado = [this] { return liberado; };
    e->Guarda = [this] { return guarda; };
    e->Servidor = [this] { return servidor; };
    e->PedirJa = [this] { std::call_once(pedidoJaUmaVez, [this] { pedidoJa.set_value(); }); };
    e->Relogio = [this] { return t; };
    e->Geracao = [this] { return geracao; };
    e->Confirmou = [this](std::uint64_t g) {
      std::lock_guard l(muMsgs);
      confirmados.push_back(g);
      cvMsgs.notify_all();
    };
  }

  Aberto pedido(std::optional<std::uint64_t> r, std::optional<std::uint64_t> p = std::nullopt,
                std::string corpo = R"({"t":"quadro"})",
                std::optional<std::uint64_t> g = std::nullopt) {
    Aberto a;
    a.Familia = FamiliaPedido;
    a.Contador = ++contador;
    a.Cabecalho.F = FamiliaPedido;
    a.Cabecalho.A = "ajuda-1";
    a.Cabecalho.R = r;
    a.Cabecalho.P = p;
    a.Cabecalho.G = g;
    a.Claro.assign(corpo.begin(), corpo.end());
    return a;
  }

  // Pedido que confirma a foto p com o resumo do JPEG que ela levou.
  Aberto confirmacao(std::uint64_t r, std::uint64_t p, std::uint64_t g, const base::Bytes& jpeg,
                     bool maiusculas = false, std::string extra = "") {
    // Dígitos escolhidos antes do laço: o GCC 12 com -fsanitize=shift compila
    // errado (cond ? a : b)[x >> 4].
    const char* digitos = maiusculas ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string h;
    for (auto b : ResumoQuadro(jpeg)) {
      h += digitos[b >> 4];
      h += digitos[b & 15];
    }
    return pedido(r, p, R"({"t":"quadro","h":")" + h + "\"" + extra + "}", g);
  }

  // Abre como o celular, em ordem de família e contador.
  std::vector<Mensagem> tirar() {
    std::lock_guard l(muMsgs);
    auto bs = std::exchange(brutos, {});
    std::stable_sort(bs.begin(), bs.end(), [](const auto& x, const auto& y) {
      return std::pair(x.first[1], base::GetU64BE(x.first.data() + 5)) <
             std::pair(y.first[1], base::GetU64BE(y.first.data() + 5));
    });
    std::vector<Mensagem> ms;
    for (auto& [b, destino] : bs) {
      auto a = celular->Abrir(b);
      EXPECT_TRUE(a.ok()) << a.error().Text();
      if (a.ok()) ms.push_back({std::move(a).value(), destino});
    }
    return ms;
  }

  // A carga de uma foto remontada dos pedaços (na ordem).
  static base::Bytes remontar(const std::vector<Mensagem>& ms) {
    base::Bytes carga;
    for (const auto& m : ms)
      carga.insert(carga.end(), m.aberto.Claro.begin(), m.aberto.Claro.end());
    return carga;
  }

  static base::Bytes jpegDe(const base::Bytes& carga) {
    return base::Bytes(carga.begin() + 8, carga.end());
  }
};

TEST_F(EnviadorTest, PedidosRecusados) {
  struct Caso {
    Aberto a;
    const Erro& erro;
  };
  auto familia17 = pedido(1);
  familia17.Familia = FamiliaComando;
  const Caso casos[] = {
      {pedido(std::nullopt), ErrQuadroTorto},
      {pedido(0), ErrQuadroTorto},
      {familia17, ErrQuadroTorto},
      {pedido(1, {}, R"({"t":"Quadro"})"), ErrQuadroTorto},
      {pedido(1, {}, R"({"t":"quadro","f":2.0})"), ErrQuadroTorto},
      {pedido(1, {}, R"({"t":"quadro","h":5})"), ErrQuadroTorto},
      {pedido(1, {}, "nada"), ErrQuadroTorto},
      {pedido(2), ErrQuadroRodadaNaoConfirmada},
      {pedido(1, 1, R"({"t":"quadro","h":"00112233445566778899aabbccddeeff"})", 0),
       ErrQuadroResumoNaoMandado},
      {pedido(1, 1, R"({"t":"quadro","h":"00112233445566778899aabbccddeef"})", 0),
       ErrQuadroResumoNaoMandado},
  };
  for (const auto& c : casos) {
    EXPECT_TRUE(e->ReceberPedido(c.a).Is(c.erro)) << base::AsText(c.a.Claro);
  }
  // Nada foi aceito: não há crédito.
  EXPECT_FALSE(e->Tentar());
  EXPECT_TRUE(tirar().empty());
  EXPECT_EQ(pedidoJa.get_future().wait_for(seconds(10)), std::future_status::ready);
  // Numa rodada em curso, confirmar foto que não foi mandada é recusado.
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  EXPECT_TRUE(e->ReceberPedido(pedido(1, 1)).Is(ErrQuadroNaoMandado));
  const auto r = e->Recusas();
  EXPECT_EQ(r.at("quadro: pedido torto"), 7u);
  EXPECT_EQ(r.at("quadro: rodada ainda não confirmada pelo servidor"), 1u);
  EXPECT_EQ(r.at("quadro: confirmação de quadro que não foi mandado"), 1u);
  EXPECT_EQ(r.at("quadro: confirmação com resumo de quadro que não foi mandado"), 2u);

  // Sem fonte de rodada, tudo é recusado.
  Enviador sem;
  EXPECT_TRUE(sem.ReceberPedido(pedido(1)).Is(ErrQuadroRodadaNaoConfirmada));
}

TEST_F(EnviadorTest, RodadaVelhaEMembrosDesconhecidos) {
  servidor = 3;
  ASSERT_FALSE(e->ReceberPedido(pedido(3, {}, R"({"T":"quadro","x":{"y":[1]}})")));
  EXPECT_TRUE(e->ReceberPedido(pedido(2)).Is(ErrQuadroRodadaVelha));
}

TEST_F(EnviadorTest, FotoEmPedacosSelados) {
  geracao = 4;
  cod->tamanho = 13993;  // 13993 + 8 = 14001: dois pedaços
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  ASSERT_TRUE(e->Tentar());
  const auto ms = tirar();
  ASSERT_EQ(ms.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    const auto& a = ms[i].aberto;
    EXPECT_EQ(ms[i].destino, "celular-1");
    EXPECT_EQ(a.Familia, FamiliaFoto);
    EXPECT_EQ(a.Contador, i + 1);
    EXPECT_EQ(a.Cabecalho.R, 1u);
    EXPECT_EQ(a.Cabecalho.P, 1u);
    EXPECT_EQ(a.Cabecalho.G, 4u);
    EXPECT_EQ(a.Cabecalho.I, i);
    EXPECT_EQ(a.Cabecalho.T, 2u);
  }
  EXPECT_EQ(ms[0].aberto.Claro.size(), 14000u);
  EXPECT_EQ(ms[1].aberto.Claro.size(), 1u);
  // Cabeçalho da carga: 13993 = 00 00 36 A9; 64 × 36 = 00 40, 00 24.
  const base::Bytes esperado = {0x00, 0x00, 0x36, 0xA9, 0x00, 0x40, 0x00, 0x24};
  EXPECT_EQ(base::Bytes(ms[0].aberto.Claro.begin(), ms[0].aberto.Claro.begin() + 8), esperado);
  EXPECT_EQ(e->Quadros(), 1u);
  EXPECT_EQ(e->Pedacos(), 2u);

  // 13992 bytes cabem num pedaço só.
  cod->tamanho = 13992;
  captura->atual = CapturaFalsa::cor(20);
  ASSERT_FALSE(e->ReceberPedido(pedido(1, 1)));
  ASSERT_TRUE(e->Tentar());
  EXPECT_EQ(tirar().size(), 1u);
}

TEST_F(EnviadorTest, NoMaximoDuasFotosEmVoo) {
  for (int i = 0; i < 3; ++i) {
    captura->atual = CapturaFalsa::cor(static_cast<std::uint8_t>(i));
    ASSERT_FALSE(e->ReceberPedido(pedido(1)));
    e->Tentar();
  }
  EXPECT_EQ(e->Quadros(), 2u);
  t = seconds(3) - milliseconds(1);
  EXPECT_FALSE(e->Tentar());  // o crédito continua
  t = seconds(3);
  EXPECT_TRUE(e->Tentar());
  EXPECT_EQ(e->Quadros(), 3u);

  // Uma confirmação libera o voo antes dos 3 s.
  for (int i = 0; i < 2; ++i) {
    captura->atual = CapturaFalsa::cor(static_cast<std::uint8_t>(10 + i));
    ASSERT_FALSE(e->ReceberPedido(pedido(1, 3)));
    e->Tentar();
  }
  EXPECT_EQ(e->Quadros(), 5u);
  captura->atual = CapturaFalsa::cor(30);
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  EXPECT_FALSE(e->Tentar());
  ASSERT_FALSE(e->ReceberPedido(pedido(1, 4)));
  EXPECT_TRUE(e->Tentar());
  // Confirmar além do último mandado é recusado e não mexe no voo.
  EXPECT_TRUE(e->ReceberPedido(pedido(1, 7)).Is(ErrQuadroNaoMandado));
}

TEST_F(EnviadorTest, ConfirmacaoDesenhadaESemMudanca) {
  geracao = 2;
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  ASSERT_TRUE(e->Tentar());
  const auto jpeg = jpegDe(remontar(tirar()));
  EXPECT_FALSE(e->PrimeiroConfirmado());
  // Hexadecimal maiúsculo vale.
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 1, 2, jpeg, true)));
  {
    std::unique_lock l(muMsgs);
    ASSERT_TRUE(cvMsgs.wait_for(l, seconds(10), [&] { return !confirmados.empty(); }));
    EXPECT_EQ(confirmados, std::vector<std::uint64_t>{2});
  }
  EXPECT_TRUE(e->PrimeiroConfirmado());
  EXPECT_TRUE(e->GeracaoConfirmada(2));
  EXPECT_FALSE(e->GeracaoConfirmada(3));

  // Tela igual: só o "sem mudança", com o número da foto confirmada.
  EXPECT_FALSE(e->Tentar());
  auto ms = tirar();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].aberto.Familia, FamiliaControle);
  EXPECT_EQ(base::AsText(ms[0].aberto.Claro), R"({"t":"sem_mudanca"})");
  EXPECT_EQ(ms[0].aberto.Cabecalho.R, 1u);
  EXPECT_EQ(ms[0].aberto.Cabecalho.P, 1u);
  EXPECT_EQ(ms[0].aberto.Cabecalho.G, 2u);
  EXPECT_EQ(e->SemMudar(), 1u);

  // Pedido sem resumo: ainda não desenhou, então vai a foto inteira.
  ASSERT_FALSE(e->ReceberPedido(pedido(1, 1)));
  EXPECT_TRUE(e->Tentar());
  const auto jpeg2 = jpegDe(remontar(tirar()));
  // Resumo certo de outra geração, ou de outra foto: recusados.
  EXPECT_TRUE(e->ReceberPedido(confirmacao(1, 2, 3, jpeg2)).Is(ErrQuadroResumoNaoMandado));
  EXPECT_TRUE(e->ReceberPedido(confirmacao(1, 2, 2, jpeg)).Is(ErrQuadroResumoNaoMandado));

  // Nova geração: foto inteira mesmo com a tela igual.
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 2, 2, jpeg2)));
  geracao = 3;
  EXPECT_TRUE(e->Tentar());
  EXPECT_FALSE(e->GeracaoConfirmada(3));
}

TEST_F(EnviadorTest, FotoGrandeUmaVezDepoisSemMudanca) {
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  ASSERT_TRUE(e->Tentar());
  const auto jpeg = jpegDe(remontar(tirar()));
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 1, 0, jpeg, false, R"(,"f":2)")));
  EXPECT_TRUE(e->Tentar());
  const auto jpegGrande = jpegDe(remontar(tirar()));
  EXPECT_EQ(cod->tetos, (std::vector<int>{120000, 200000}));
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 2, 0, jpegGrande, false, R"(,"f":2)")));
  EXPECT_FALSE(e->Tentar());
  auto ms = tirar();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(base::AsText(ms[0].aberto.Claro), R"({"t":"sem_mudanca"})");
}

TEST_F(EnviadorTest, ConfirmacaoDeFotoAntigaDemais) {
  std::vector<base::Bytes> jpegs;
  for (std::uint64_t i = 1; i <= 9; ++i) {
    captura->atual = CapturaFalsa::cor(static_cast<std::uint8_t>(i));
    ASSERT_FALSE(e->ReceberPedido(pedido(1, i - 1)));
    ASSERT_TRUE(e->Tentar());
    jpegs.push_back(jpegDe(remontar(tirar())));
  }
  EXPECT_TRUE(e->ReceberPedido(confirmacao(1, 1, 0, jpegs[0])).Is(ErrQuadroResumoNaoMandado));
  EXPECT_FALSE(e->ReceberPedido(confirmacao(1, 2, 0, jpegs[1])));
}

TEST_F(EnviadorTest, TentativasQueGuardamOCredito) {
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  liberado = Erro::New("faixa de aviso não está visível");
  EXPECT_FALSE(e->Tentar());
  liberado = Erro();
  guarda = Erro::New("o Zunto ainda não confirmou a ajuda");
  EXPECT_FALSE(e->Tentar());
  guarda = Erro();
  captura->falhar = true;
  EXPECT_FALSE(e->Tentar());
  captura->falhar = false;
  cod->erro = Erro::New("codificador: não coube no teto de bytes");
  EXPECT_FALSE(e->Tentar());
  cod->erro = Erro();
  cod->tamanho = 120001;
  EXPECT_FALSE(e->Tentar());
  cod->tamanho = 1000;
  EXPECT_TRUE(e->Tentar());
  const auto r = e->Recusas();
  EXPECT_EQ(r.at("captura falhou"), 1u);
  EXPECT_EQ(r.at("codificador recusou"), 2u);
  EXPECT_EQ(captura->chamadas, 4);  // checagens que falham nem capturam
}

TEST_F(EnviadorTest, NovePedacosNoTetoPadrao) {
  cod->tamanho = 120000;
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  ASSERT_TRUE(e->Tentar());
  EXPECT_EQ(tirar().size(), 9u);
}

TEST_F(EnviadorTest, PedacoQueFalhaAbandonaAFoto) {
  cod->tamanho = 30000;  // 3 pedaços
  falharEnvioNo = 1;
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  EXPECT_FALSE(e->Tentar());
  EXPECT_EQ(e->Abandonos(), 1u);
  EXPECT_EQ(e->Pedacos(), 1u);
  EXPECT_EQ(tirar().size(), 1u);
  // O crédito foi gasto; a foto segue em voo até ser confirmada.
  EXPECT_FALSE(e->Tentar());
}

TEST_F(EnviadorTest, AvisoDeRecusa) {
  auto esperar = [&](std::size_t n) {
    std::unique_lock l(muMsgs);
    return cvMsgs.wait_for(l, seconds(10), [&] { return brutos.size() >= n; });
  };
  EXPECT_TRUE(e->AvisarRecusa("tela"));
  t = milliseconds(400);
  EXPECT_FALSE(e->AvisarRecusa("tela"));
  EXPECT_TRUE(e->AvisarRecusa("aguardando"));
  t = milliseconds(500);
  EXPECT_TRUE(e->AvisarRecusa("tela"));
  ASSERT_TRUE(esperar(3));
  // Cada aviso sela e sai na sua tarefa: entre eles, a ordem é a de quem
  // selou primeiro; todos abrem no celular.
  auto ms = tirar();
  std::multiset<std::string> corpos;
  for (const auto& m : ms) {
    corpos.emplace(base::AsText(m.aberto.Claro));
    EXPECT_EQ(m.aberto.Familia, FamiliaControle);
    EXPECT_EQ(m.aberto.Cabecalho.R, 1u);  // rodada ainda 0
    EXPECT_EQ(m.aberto.Cabecalho.P, 0u);
    EXPECT_EQ(m.aberto.Cabecalho.G, 0u);
  }
  EXPECT_EQ(corpos, (std::multiset<std::string>{R"({"por":"tela","t":"recusado"})",
                                                R"({"por":"aguardando","t":"recusado"})",
                                                R"({"por":"tela","t":"recusado"})"}));
  liberado = Erro::New("sem aceite local");
  t = seconds(2);
  EXPECT_FALSE(e->AvisarRecusa("tela"));
}

TEST_F(EnviadorTest, PararNoMeioDaFoto) {
  cod->tamanho = 30000;
  aoEnviar = [&] {
    if (envios == 0) e->Parar();
  };
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  EXPECT_FALSE(e->Tentar());
  EXPECT_EQ(tirar().size(), 1u);  // o pedaço em curso sai; os outros não
  EXPECT_TRUE(e->ReceberPedido(pedido(1, 1)).Is(ErrQuadroParado));
  EXPECT_FALSE(e->AvisarRecusa("tela"));
  CabecalhoCifra c;
  c.A = "ajuda-1";
  EXPECT_TRUE(cif->Cifrar(FamiliaControle, {}, c).error().Is(ErrCifraApagada));
  e->Parar();
}

TEST_F(EnviadorTest, LacoAtendeOPedidoSemEsperarOTique) {
  e->Relogio = nullptr;
  e->Iniciar();
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  {
    std::unique_lock l(muMsgs);
    ASSERT_TRUE(cvMsgs.wait_for(l, seconds(10), [&] { return !brutos.empty(); }));
  }
  e->Parar();
  e.reset();  // junta a tarefa do laço
}

TEST(Mudanca, ResumoDaMiniaturaMontadoAMao) {
  // Imagem 2 × 1: o pixel 0 cai na célula (0, 0), o pixel 1 na (0, 40).
  auto im = NovaImagemRGBA(2, 1);
  const std::uint8_t px[] = {1, 2, 3, 255, 200, 100, 50, 255};
  std::copy(std::begin(px), std::end(px), im->Pix.begin());
  std::vector<std::uint8_t> dados(8 + 80 * 45 * 3 * 8, 0);
  dados[3] = 2;  // largura
  dados[7] = 1;  // altura
  auto soma = [&](int celula, int canal, std::uint8_t v) {
    dados[8 + (celula * 3 + canal) * 8 + 7] = v;
  };
  soma(0, 0, 1), soma(0, 1, 2), soma(0, 2, 3);
  soma(40, 0, 200), soma(40, 1, 100), soma(40, 2, 50);
  std::array<std::uint8_t, 32> esperado{};
  SHA256(dados.data(), dados.size(), esperado.data());
  EXPECT_EQ(resumoMiniatura(*im), esperado);

  std::array<std::uint8_t, 32> vazio{};
  SHA256(nullptr, 0, vazio.data());
  EXPECT_EQ(resumoMiniatura(*NovaImagemRGBA(0, 5)), vazio);

  Mudanca m;
  EXPECT_TRUE(m.Mudou(*im));
  EXPECT_FALSE(m.Mudou(*im));
  m.Esquecer();
  EXPECT_TRUE(m.Mudou(*im));
  auto outra = std::make_shared<ImagemRGBA>(*im);
  outra->Pix[0] = 9;
  EXPECT_TRUE(m.Mudou(*outra));
}

TEST(Mudanca, FaixasAltasNaoTransbordam) {
  // 1 × 11700: faixas de 260 linhas brancas somam 66300 por canal, mais que 16 bits.
  const int h = 11700;
  auto im = NovaImagemRGBA(1, h);
  std::fill(im->Pix.begin(), im->Pix.end(), 255);
  std::vector<std::uint8_t> dados(8 + 80 * 45 * 3 * 8, 0);
  base::PutU32BE(dados.data(), 1);
  base::PutU32BE(dados.data() + 4, h);
  std::array<std::uint64_t, 45> linhas{};
  for (int y = 0; y < h; ++y) linhas[static_cast<std::size_t>(y) * 45 / h] += 255;
  for (int r = 0; r < 45; ++r) {
    for (int canal = 0; canal < 3; ++canal) {
      base::PutU64BE(dados.data() + 8 + ((r * 80) * 3 + canal) * 8, linhas[r]);
    }
  }
  std::array<std::uint8_t, 32> esperado{};
  SHA256(dados.data(), dados.size(), esperado.data());
  EXPECT_EQ(resumoMiniatura(*im), esperado);
}

TEST(Mudanca, CelulasDeUmaTelaGrande) {
  // Um pixel muda de cor numa tela 1920 × 1080: a soma da sua célula muda.
  auto a = NovaImagemRGBA(1920, 1080);
  std::fill(a->Pix.begin(), a->Pix.end(), 0x80);
  auto b = std::make_shared<ImagemRGBA>(*a);
  b->Linha(1079)[4 * 1919] ^= 1;
  EXPECT_NE(resumoMiniatura(*a), resumoMiniatura(*b));
}

// Tela l × a de um gerador fixo, passo acolchoado, alfa 255.
Imagem telaSorteada(int l, int a, unsigned semente, int enchimento) {
  auto im = std::make_shared<ImagemRGBA>();
  im->L = l;
  im->A = a;
  im->Passo = 4 * l + enchimento;
  im->Pix.resize(static_cast<std::size_t>(im->Passo) * a);
  std::mt19937 g(semente);
  for (auto& b : im->Pix) b = static_cast<std::uint8_t>(g());
  for (int y = 0; y < a; ++y) {
    for (int x = 0; x < l; ++x) im->Linha(y)[4 * x + 3] = 255;
  }
  return im;
}

TEST(LeitorDeCaptura, ResumoEReducaoIguaisAosSeparados) {
  const Teto semLados{1280, 1280, 1000, 1, {}, 60, 20, 20, 10};
  struct Caso {
    int l, a, enchimento;
  };
  const Caso casos[] = {{1920, 1080, 16}, {2560, 1440, 0}, {1000, 600, 4}, {603, 91, 8}, {2, 1, 0}};
  LeitorDeCaptura leitor;  // o mesmo em todas as leituras, como no Enviador
  unsigned semente = 3;
  for (const auto& c : casos) {
    const Imagem im = telaSorteada(c.l, c.a, semente++, c.enchimento);
    for (const Teto* teto : {&tetoPadrao, &tetoGrande, &semLados}) {
      const std::string nome =
          std::to_string(c.l) + "x" + std::to_string(c.a) + " teto " + std::to_string(teto->L);
      const auto r = leitor.Ler(im, *teto);
      EXPECT_EQ(r.Resumo, resumoMiniatura(*im)) << nome;
      const auto caixa = CaixaInicial(*teto);
      if (!caixa) {
        EXPECT_EQ(r.Primeira, nullptr) << nome;
        continue;
      }
      const Imagem separada = reduzir(im, caixa->first, caixa->second);
      ASSERT_NE(r.Primeira, nullptr) << nome;
      EXPECT_EQ(r.Primeira == im, separada == im) << nome;
      EXPECT_EQ(r.Primeira->L, separada->L) << nome;
      EXPECT_EQ(r.Primeira->A, separada->A) << nome;
      EXPECT_EQ(r.Primeira->Pix, separada->Pix) << nome;
    }
  }
  std::array<std::uint8_t, 32> vazio{};
  SHA256(nullptr, 0, vazio.data());
  EXPECT_EQ(leitor.Ler(nullptr, tetoPadrao).Resumo, vazio);
  EXPECT_EQ(leitor.Ler(nullptr, semLados).Resumo, vazio);
}

// Uma área de trabalho 1920 × 1080 lisa, com faixas de "texto": JPEG pequeno.
Imagem areaDeTrabalho(std::uint8_t tom) {
  auto im = NovaImagemRGBA(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      std::uint8_t* p = im->Linha(y) + 4 * x;
      const bool texto = (y / 10) % 4 == 1 && (x / 6) % 7 != 0 && (x * 7 + y * 3) % 5 < 2;
      p[0] = texto ? 20 : static_cast<std::uint8_t>(tom + x / 16);
      p[1] = texto ? 20 : static_cast<std::uint8_t>(80 + y / 12);
      p[2] = texto ? 30 : 190;
      p[3] = 255;
    }
  }
  return im;
}

TEST_F(EnviadorTest, CodificadorDeVerdadeMandaOJPEGDaCodificacaoDireta) {
  // Com o codificador JPEG, a captura é lida uma vez para a miniatura e a
  // redução; as fotos e as decisões de mudança são as de sempre.
  e->Cod = std::make_shared<CodificadorJPEG>();
  captura->atual = areaDeTrabalho(40);
  ASSERT_FALSE(e->ReceberPedido(pedido(1)));
  ASSERT_TRUE(e->Tentar());
  const auto carga = remontar(tirar());
  const auto jpeg = jpegDe(carga);
  const auto direto = CodificadorJPEG{}.Codificar(captura->atual);
  ASSERT_TRUE(direto.ok());
  EXPECT_EQ(jpeg, direto->JPEG);
  // 1280 × 720 no cabeçalho da carga.
  EXPECT_EQ(base::Bytes(carga.begin() + 4, carga.begin() + 8),
            (base::Bytes{0x05, 0x00, 0x02, 0xD0}));

  // Desenhada e tela igual: "sem mudança".
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 1, 0, jpeg)));
  EXPECT_FALSE(e->Tentar());
  auto ms = tirar();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(base::AsText(ms[0].aberto.Claro), R"({"t":"sem_mudanca"})");

  // Um bit do último pixel muda (última célula da grade, fim da linha que a
  // redução faz pixel a pixel): foto nova.
  auto outra = std::make_shared<ImagemRGBA>(*captura->atual);
  outra->Linha(1079)[4 * 1919] ^= 1;
  captura->atual = outra;
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 1, 0, jpeg)));
  ASSERT_TRUE(e->Tentar());
  const auto jpeg2 = jpegDe(remontar(tirar()));
  EXPECT_EQ(jpeg2, CodificadorJPEG{}.Codificar(captura->atual)->JPEG);

  // Foto grande da mesma tela: a do teto grande, uma vez; depois "sem mudança".
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 2, 0, jpeg2, false, R"(,"f":2)")));
  ASSERT_TRUE(e->Tentar());
  const auto grande = jpegDe(remontar(tirar()));
  EXPECT_EQ(grande, CodificadorJPEG{}.CodificarCom(captura->atual, tetoGrande)->JPEG);
  ASSERT_FALSE(e->ReceberPedido(confirmacao(1, 3, 0, grande, false, R"(,"f":2)")));
  EXPECT_FALSE(e->Tentar());
  ms = tirar();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(base::AsText(ms[0].aberto.Claro), R"({"t":"sem_mudanca"})");
  EXPECT_EQ(e->Quadros(), 3u);
  EXPECT_EQ(e->SemMudar(), 2u);
}

}  // namespace
}  // namespace ruvo
