#include "ruvo/ligacao/ligacao.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "ruvo/ligacao/teste/servidor.h"
#include "ruvo/sessao/avisos.h"

namespace ruvo::ligacao {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using teste::PedidoRecebido;
using teste::Resposta;
using teste::Servidor;

const teste::Certificados& certificados() {
  static const teste::Certificados c = teste::NovaCA();
  return c;
}

std::shared_ptr<const ClienteHTTP> clienteDeTeste(Duracao tempo, std::size_t limite = 1 << 20) {
  auto c = std::make_shared<ClienteHTTP>(tempo, limite);
  c->CAExtra = certificados().CA;
  c->EnderecoFixo = "127.0.0.1";
  return c;
}

base::Bytes chaveK() {
  base::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

const std::string& chave43() {
  static const std::string s = base::EncodeBase64URL(chaveK());
  return s;
}

std::unique_ptr<Real> real(std::string servidor,
                           std::shared_ptr<const ClienteHTTP> cliente = nullptr) {
  auto r = std::make_unique<Real>();
  r->Servidor = std::move(servidor);
  r->Cliente = std::move(cliente);
  return r;
}

// Um passe completo, com os membros de mudar por cima.
std::string passe(const json& mudar = json::object()) {
  json j = {{"ok", true},
            {"passe", "tok"},
            {"sala", "sala-1"},
            {"motor", "wss://motor"},
            {"identidade", "pc-1"},
            {"quem_pede", "tel-1"},
            {"nome_quem_pede", "Ana"},
            {"chave", chave43()},
            {"ajuda", "aj-1"},
            {"video", true},
            {"vida", {{"conexao", "con-1"}, {"segredo", "seg-1"}}}};
  j.update(mudar);
  return j.dump();
}

std::string vida(const json& mudar = json::object()) {
  json j = {{"ok", true},     {"ajuda", "aj-1"},   {"conexao", "con-1"},        {"n", 7},
            {"por_ms", 1500}, {"rodada_atual", 3}, {"controle_liberado", true}, {"fim", false}};
  j.update(mudar);
  return j.dump();
}

// O tipo do ErroTroca, "" sem erro.
std::string tipo(const Resultado<Passe>& r) {
  if (r) return "";
  const auto* t = r.error().As<ErroTroca>();
  return t != nullptr ? t->Tipo : "<" + r.error().Text() + ">";
}

// Um servidor para uma tabela: a base de cada caso é URL()/i, e o caso i dá a
// sua resposta.
class Tabela {
 public:
  explicit Tabela(std::vector<std::string> r, const teste::Certificados* tls = nullptr)
      : respostas(std::move(r)),
        s([this](
              const PedidoRecebido& p) { return this->respostas.at(std::stoul(p.Alvo.substr(1))); },
          tls) {}
  std::string Base(std::size_t i) const { return s.URL() + "/" + std::to_string(i); }
  std::size_t Pedidos() const { return s.Pedidos().size(); }

 private:
  std::vector<std::string> respostas;
  Servidor s;
};

TEST(Trocar, Respostas) {
  const std::string& k = chave43();
  std::string comMais = k, comBarra = k, bitsSobrando = k;
  comMais[5] = '+';
  comBarra[9] = '/';
  // 43 caracteres guardam 258 bits: os 2 últimos têm de ser zero.
  const std::string_view alfabeto =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  bitsSobrando.back() = alfabeto[alfabeto.find(k.back()) | 1];
  const std::string refusa = R"({"ok":false,"codigo":"","erro":")";
  struct Caso {
    const char* nome;
    std::string resposta;
    std::string tipo;
  } casos[] = {
      {"passe completo", Resposta(200, passe()), ""},
      {"chave vazia", Resposta(200, passe({{"chave", ""}})), ""},
      {"só o primeiro valor conta", Resposta(200, passe() + R"({"ok":false} lixo)"), ""},
      {"null vale ausente", Resposta(200, passe({{"motor", nullptr}, {"vida", nullptr}})), ""},
      {"além do limite, valor dentro", Resposta(200, passe() + std::string(70000, ' ')), ""},
      {"codigo usado", Resposta(403, R"({"ok":false,"codigo":"usado"})"), "usado"},
      {"codigo pontas", Resposta(403, R"({"ok":false,"codigo":"pontas"})"), "pontas"},
      {"codigo vencido", Resposta(410, R"({"ok":false,"codigo":"vencido"})"), "vencido"},
      {"codigo invalido", Resposta(404, R"({"ok":false,"codigo":"invalido"})"), "invalido"},
      {"codigo nao_vale", Resposta(409, R"({"ok":false,"codigo":"nao_vale"})"), "nao_vale"},
      {"JÁ FOI USADO", Resposta(403, refusa + R"(ESTE PEDIDO JÁ FOI USADO"})"), "usado"},
      {"NÃO VALE MAIS", Resposta(403, refusa + R"(O PEDIDO NÃO VALE MAIS"})"), "nao_vale"},
      {"PRECISAM ESTAR", Resposta(403, refusa + R"(As pontas PRECISAM ESTAR juntas"})"), "pontas"},
      {"venceu vem antes", Resposta(403, refusa + R"(venceu e já foi usado"})"), "vencido"},
      {"codigo desconhecido",
       Resposta(403, R"({"ok":false,"codigo":"Usado","erro":"O pedido VENCEU"})"), "vencido"},
      {"nada reconhecido", Resposta(403, refusa + R"(falhou"})"), "invalido"},
      {"ok falso com 200", Resposta(200, R"({"ok":false})"), "invalido"},
      {"ok fora de 200", Resposta(201, passe()), "invalido"},
      {"null no topo", Resposta(200, "null"), "invalido"},
      {"302 não seguido",
       Resposta(302, R"({"ok":false,"codigo":"vencido"})", "Location: /0/api/ruvo/troca\r\n"),
       "vencido"},
      {"302 com HTML", Resposta(302, "<html></html>", "Location: /0/api/ruvo/troca\r\n"),
       "ilegivel"},
      {"500 com HTML", Resposta(500, "<html><body>erro</body></html>"), "ilegivel"},
      {"corpo vazio", Resposta(200, ""), "ilegivel"},
      {"lista no topo", Resposta(200, "[" + passe() + "]"), "ilegivel"},
      {"valor cortado no limite", Resposta(403, refusa + std::string(70000, 'x') + "\"}"),
       "ilegivel"},
      {"quem_pede vazio", Resposta(200, passe({{"quem_pede", ""}})), "ilegivel"},
      {"passe ausente", Resposta(200, passe({{"passe", nullptr}})), "ilegivel"},
      {"sala vazia", Resposta(200, passe({{"sala", ""}})), "ilegivel"},
      {"ok como texto", Resposta(200, passe({{"ok", "true"}})), "ilegivel"},
      {"video como número", Resposta(200, passe({{"video", 1}})), "ilegivel"},
      {"passe como número", Resposta(200, passe({{"passe", 5}})), "ilegivel"},
      {"vida como texto", Resposta(200, passe({{"vida", "x"}})), "ilegivel"},
      {"vida.segredo como número", Resposta(200, passe({{"vida", {{"segredo", 5}}}})), "ilegivel"},
      {"codigo como número", Resposta(403, R"({"ok":false,"codigo":1})"), "ilegivel"},
      {"chave com =", Resposta(200, passe({{"chave", k + "="}})), "ilegivel"},
      {"chave com +", Resposta(200, passe({{"chave", comMais}})), "ilegivel"},
      {"chave com /", Resposta(200, passe({{"chave", comBarra}})), "ilegivel"},
      {"chave de 42", Resposta(200, passe({{"chave", k.substr(0, 42)}})), "ilegivel"},
      {"chave de 44", Resposta(200, passe({{"chave", k + "A"}})), "ilegivel"},
      {"chave com bits sobrando", Resposta(200, passe({{"chave", bitsSobrando}})), "ilegivel"},
      {"chave de 24 bytes", Resposta(200, passe({{"chave", k.substr(0, 32)}})), "ilegivel"},
  };
  std::vector<std::string> respostas;
  for (const auto& c : casos) respostas.push_back(c.resposta);
  Tabela t(respostas);
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    const auto r = real(t.Base(i))->Trocar("b-1");
    EXPECT_EQ(tipo(r), casos[i].tipo) << casos[i].nome;
    if (!r) {
      EXPECT_TRUE(r->Token.empty() && r->Chave.empty()) << casos[i].nome;
    }
  }
  EXPECT_EQ(t.Pedidos(), std::size(casos));  // nenhum redirecionamento seguido
}

TEST(Trocar, PedidoEPasse) {
  // HTTP com o cliente próprio de Real; HTTPS com um cliente que confia na
  // autoridade de teste. As "/" do fim da base caem.
  for (bool tls : {false, true}) {
    Servidor s([](const PedidoRecebido&) { return Resposta(200, passe()); },
               tls ? &certificados() : nullptr);
    const auto r = real(s.URL() + "///", tls ? clienteDeTeste(10s) : nullptr)->Trocar("b-1");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Token, "tok");
    EXPECT_EQ(r->Sala, "sala-1");
    EXPECT_EQ(r->Motor, "wss://motor");
    EXPECT_EQ(r->Identidade, "pc-1");
    EXPECT_EQ(r->QuemPede, "tel-1");
    EXPECT_EQ(r->NomeQuemPede, "Ana");
    EXPECT_EQ(base::Bytes(r->Chave.view().begin(), r->Chave.view().end()), chaveK());
    EXPECT_EQ(r->Ajuda, "aj-1");
    EXPECT_TRUE(r->Video);
    EXPECT_EQ(r->VidaConexao, "con-1");
    EXPECT_EQ(r->VidaSegredo, "seg-1");
    const auto p = s.Pedidos();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Alvo, "/api/ruvo/troca");
    EXPECT_EQ(p[0].TipoConteudo, "application/json");
  }
}

TEST(Trocar, CorpoDoPedido) {
  const std::vector<Monitor> nove = {
      {0, 0, 1920, 1080},   {1920, 0, 1280, 1024}, {-800, 0, 800, 600},
      {0, -600, 1024, 768}, {0, 0, 1, 2},          {0, 0, 3, 4},
      {0, 0, 5, 6},         {0, 0, 7, 8},          {0, 0, 9, 10}};
  const json oito = {{1920, 1080}, {1280, 1024}, {800, 600}, {1024, 768},
                     {1, 2},       {3, 4},       {5, 6},     {7, 8}};
  struct Caso {
    bool video;
    FuncaoMonitores monitores;
    json corpo;
  } casos[] = {
      {false, nullptr, {{"bilhete", "b-1"}, {"protocolo", 2}}},
      {false, [] { return std::vector<Monitor>{}; }, {{"bilhete", "b-1"}, {"protocolo", 2}}},
      {true,
       [] {
         return std::vector<Monitor>{{-10, 5, 1366, 768}};
       },
       {{"bilhete", "b-1"}, {"protocolo", 3}, {"monitores", {{1366, 768}}}}},
      {true, [&] { return nove; }, {{"bilhete", "b-1"}, {"protocolo", 3}, {"monitores", oito}}},
  };
  Servidor s([](const PedidoRecebido&) { return Resposta(200, passe()); });
  for (const auto& c : casos) {
    auto r = real(s.URL());
    r->Monitores = c.monitores;
    r->Video = c.video;
    ASSERT_TRUE(r->Trocar("b-1"));
  }
  const auto p = s.Pedidos();
  ASSERT_EQ(p.size(), std::size(casos));
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(json::parse(p[i].Corpo), casos[i].corpo) << i << ": " << p[i].Corpo;
  }
}

TEST(Trocar, SemResposta) {
  Servidor calado([](const PedidoRecebido&) { return std::nullopt; });
  Servidor https([](const PedidoRecebido&) { return Resposta(200, passe()); }, &certificados());
  const auto fechada = std::to_string(teste::PortaFechada());
  struct Caso {
    const char* nome;
    std::string servidor;
    std::shared_ptr<const ClienteHTTP> cliente;
  } casos[] = {
      {"porta fechada", "http://127.0.0.1:" + fechada, nullptr},
      {"outro esquema", "ftp://127.0.0.1:" + fechada, nullptr},
      {"não responde no prazo", calado.URL(), clienteDeTeste(200ms)},
      {"autoridade fora da loja do sistema", https.URL(), nullptr},
      {"nome fora do certificado", "https://outro.exemplo:" + std::to_string(https.Porta()),
       clienteDeTeste(10s)},
  };
  for (const auto& c : casos) {
    const auto r = real(c.servidor, c.cliente)->Trocar("b-1");
    EXPECT_EQ(tipo(r), "sem_resposta") << c.nome;
    EXPECT_EQ(MotivoDaTroca(r.error()), MotivoSemResposta) << c.nome;
  }
  EXPECT_TRUE(https.Pedidos().empty());
}

TEST(PedirVida, Respostas) {
  const PedidoVida pedido{.Ajuda = "aj-1", .Conexao = "con-1", .Segredo = "seg-1", .N = 7};
  struct Caso {
    std::string resposta;
    Erro erro;  // vazio: aceita
    std::string texto;
    Duracao por{};
  } casos[] = {
      {Resposta(200, vida()), {}, "", 1500ms},
      {Resposta(200, vida() + std::string(5000, ' ')), {}, "", 1500ms},
      {Resposta(200, vida({{"por_ms", -5}})), {}, "", -5ms},
      {Resposta(200, vida({{"por_ms", INT64_MAX}})), {}, "", Duracao::max()},
      {Resposta(200, vida({{"por_ms", INT64_MIN}})), {}, "", Duracao::min()},
      {Resposta(200, R"({"ok":false})"), ErrVidaRecusada, "vida recusada (200)"},
      {Resposta(503, vida()), ErrVidaRecusada, "vida recusada (503)"},
      {Resposta(302, vida(), "Location: /0/api/ruvo/vida\r\n"), ErrVidaRecusada,
       "vida recusada (302)"},
      {Resposta(200, "<html></html>"), ErrVidaIlegivel, ""},
      {Resposta(500, "<html></html>"), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"n", -1}})), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"n", 1.5}})), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"por_ms", "1500"}})), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"por_ms", 18446744073709551615u}})), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"fim", 1}})), ErrVidaIlegivel, ""},
      {Resposta(200, vida({{"x", std::string(5000, 'x')}})), ErrVidaIlegivel, ""},  // cortado
  };
  std::vector<std::string> respostas;
  for (const auto& c : casos) respostas.push_back(c.resposta);
  Tabela t(respostas);
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    const auto r = real(t.Base(i))->PedirVida(pedido);
    if (casos[i].erro) {
      EXPECT_TRUE(r.error().Is(casos[i].erro)) << i << ": " << r.error().Text();
      if (!casos[i].texto.empty()) {
        EXPECT_EQ(r.error().Text(), casos[i].texto) << i;
      }
      continue;
    }
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->Por, casos[i].por) << i;
    EXPECT_EQ(r->Ajuda, "aj-1");
    EXPECT_EQ(r->Conexao, "con-1");
    EXPECT_EQ(r->N, 7u);
    EXPECT_EQ(r->RodadaAtual, 3u);
    EXPECT_TRUE(r->ControleLiberado);
    EXPECT_FALSE(r->Fim);
  }
}

TEST(AvisarParar, Respostas) {
  const PedidoVida pedido{.Ajuda = "aj-1", .Conexao = "con-1", .Segredo = "seg-1", .N = 9};
  struct Caso {
    std::string resposta;
    std::string texto;  // vazio: sucesso
  } casos[] = {
      {Resposta(200, "não é JSON"), ""},
      {Resposta(200, std::string(10000, 'x')), ""},
      {Resposta(500, "{}"), "aviso de parada recusado (500)"},
      {Resposta(302, "{}", "Location: /0/api/ruvo/parar\r\n"), "aviso de parada recusado (302)"},
  };
  std::vector<std::string> respostas;
  for (const auto& c : casos) respostas.push_back(c.resposta);
  Tabela t(respostas);
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    const Erro e = real(t.Base(i))->AvisarParar(pedido);
    EXPECT_EQ(e.Text(), casos[i].texto) << i;
    if (!casos[i].texto.empty()) {
      EXPECT_TRUE(e.Is(ErrParadaRecusada)) << i;
    }
  }
}

TEST(PedirVidaEAvisarParar, CorpoDoPedido) {
  Servidor s([](const PedidoRecebido&) { return Resposta(200, vida()); });
  const auto r = real(s.URL() + "/");
  const PedidoVida pedido{.Ajuda = "aj-1", .Conexao = "con-1", .Segredo = "seg-1", .N = 7};
  ASSERT_TRUE(r->PedirVida(pedido));
  ASSERT_FALSE(r->AvisarParar(pedido));
  const auto p = s.Pedidos();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Alvo, "/api/ruvo/vida");
  EXPECT_EQ(json::parse(p[0].Corpo),
            json({{"ajuda", "aj-1"}, {"conexao", "con-1"}, {"segredo", "seg-1"}, {"n", 7}}));
  EXPECT_EQ(p[1].Alvo, "/api/ruvo/parar");
  EXPECT_EQ(json::parse(p[1].Corpo),
            json({{"ajuda", "aj-1"}, {"conexao", "con-1"}, {"segredo", "seg-1"}}));
  for (const auto& q : p) EXPECT_EQ(q.TipoConteudo, "application/json");
}

TEST(PedirVidaEAvisarParar, SemResposta) {
  Servidor calado([](const PedidoRecebido&) { return std::nullopt; });
  const PedidoVida pedido{.Ajuda = "aj-1", .Conexao = "con-1", .Segredo = "seg-1", .N = 1};
  const auto fechada = real("http://127.0.0.1:" + std::to_string(teste::PortaFechada()));
  EXPECT_TRUE(fechada->PedirVida(pedido).error().Is(ErrHTTPConexao));
  const Erro e = fechada->AvisarParar(pedido);
  EXPECT_TRUE(e.Is(ErrSemRespostaDoZunto));
  EXPECT_EQ(e.Text(), "sem resposta do Zunto");
  // Um cliente dado vale com o prazo dele.
  const auto demora = real(calado.URL(), clienteDeTeste(200ms));
  EXPECT_TRUE(demora->PedirVida(pedido).error().Is(ErrHTTPTempo));
  EXPECT_TRUE(demora->AvisarParar(pedido).Is(ErrSemRespostaDoZunto));
}

TEST(PedirVida, ClienteDadoAindaCortaNoLimite) {
  // O cliente lê até 1 MiB, mas a vida só decodifica os primeiros 4096 bytes.
  Servidor s([](const PedidoRecebido&) {
    return Resposta(200, vida({{"x", std::string(5000, 'x')}}));
  });
  EXPECT_TRUE(real(s.URL(), clienteDeTeste(10s))->PedirVida({}).error().Is(ErrVidaIlegivel));
}

}  // namespace
}  // namespace ruvo::ligacao
