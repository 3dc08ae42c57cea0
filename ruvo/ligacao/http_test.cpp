#include "ruvo/ligacao/http.h"

#include <chrono>

#include <gtest/gtest.h>

#include "ruvo/ligacao/teste/servidor.h"

namespace ruvo::ligacao {
namespace {

using namespace std::chrono_literals;
using teste::PedidoRecebido;
using teste::Resposta;
using teste::Servidor;

const teste::Certificados& certificadosHttp() {
  static const teste::Certificados c = teste::NovaCA();
  return c;
}

ClienteHTTP cliente(Duracao tempo = 10s, std::size_t limite = 65536) {
  ClienteHTTP c(tempo, limite);
  c.CAExtra = certificadosHttp().CA;
  return c;
}

TEST(LerURL, Tabela) {
  struct Caso {
    std::string_view url;
    Erro erro;
    URL u;
  } casos[] = {
      {"https://Zunto.Exemplo/api/x", {}, {true, "zunto.exemplo", 443, "zunto.exemplo", "/api/x"}},
      {"HTTP://127.0.0.1:8080/a?b=c#f", {}, {false, "127.0.0.1", 8080, "127.0.0.1:8080", "/a?b=c"}},
      {"http://[::1]:81", {}, {false, "::1", 81, "[::1]:81", "/"}},
      {"https://h?x", {}, {true, "h", 443, "h", "/?x"}},
      {"ftp://h/x", ErrHTTPEsquema, {}},
      {"wss://h/x", ErrHTTPEsquema, {}},
      {"h/x", ErrHTTPEndereco, {}},
      {"http://u@h/x", ErrHTTPEndereco, {}},
      {"http:///x", ErrHTTPEndereco, {}},
      {"http://h:0/", ErrHTTPEndereco, {}},
      {"http://h:65536/", ErrHTTPEndereco, {}},
      {"http://h:8a/", ErrHTTPEndereco, {}},
      {"http://h:1:2/", ErrHTTPEndereco, {}},
      {"http://[::1/", ErrHTTPEndereco, {}},
      {"http://[zz]/", ErrHTTPEndereco, {}},
      {"http://h/a b", ErrHTTPEndereco, {}},
      {"http://h/\xC3\xA1", ErrHTTPEndereco, {}},
  };
  for (const auto& c : casos) {
    const auto u = LerURL(c.url);
    if (c.erro) {
      EXPECT_TRUE(u.error().Is(c.erro)) << c.url << ": " << u.error().Text();
    } else {
      ASSERT_TRUE(u) << c.url;
      EXPECT_EQ(*u, c.u) << c.url;
    }
  }
}

TEST(ClienteHTTP, PedidoChegaComoEnviado) {
  // O host da URL decide o Host, o SNI (só para nomes) e o nome conferido.
  struct Caso {
    bool tls;
    const char* host;
    const char* sni;
  } casos[] = {{false, "127.0.0.1", ""}, {true, "127.0.0.1", ""}, {true, "localhost", "localhost"}};
  for (const auto& c : casos) {
    Servidor s([](const PedidoRecebido&) { return Resposta(200, "{}"); },
               c.tls ? &certificadosHttp() : nullptr);
    auto cli = cliente();
    cli.EnderecoFixo = "127.0.0.1";
    const std::string autoridade = std::string(c.host) + ":" + std::to_string(s.Porta());
    const auto r =
        cli.PostarJSON(std::string(c.tls ? "https://" : "http://") + autoridade + "/api/x?y=1#fora",
                       R"({"a":"b"})");
    ASSERT_TRUE(r) << c.host << " " << r.error().Text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Corpo, "{}");
    const auto p = s.Pedidos();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Metodo, "POST");
    EXPECT_EQ(p[0].Alvo, "/api/x?y=1");
    EXPECT_EQ(p[0].Host, autoridade);
    EXPECT_EQ(p[0].TipoConteudo, "application/json");
    EXPECT_EQ(p[0].Corpo, R"({"a":"b"})");
    EXPECT_EQ(p[0].SNI, c.sni);
  }
}

TEST(ClienteHTTP, CorpoDaResposta) {
  const std::string cem(100, 'x');
  struct Caso {
    std::string resposta;
    std::size_t limite;
    int status;
    std::string corpo;
  } casos[] = {
      {Resposta(200, "abcde"), 100, 200, "abcde"},
      {Resposta(200, cem), 10, 200, cem.substr(0, 10)},  // além do limite: cortado
      {Resposta(200, cem), 100, 200, cem},
      {Resposta(200, cem), 0, 200, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 100,
       200, "abcde"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", 100, 200, "abc"},  // até o fim
      {"HTTP/1.1 100 Continue\r\n\r\n" + Resposta(201, "ok"), 100, 201, "ok"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 100, 204, ""},
      // Redirecionamento não é seguido: volta como resposta.
      {Resposta(302, "{}", "Location: /outro\r\n"), 100, 302, "{}"},
  };
  for (bool tls : {false, true}) {
    // O alvo diz qual caso responder.
    Servidor s(
        [&](const PedidoRecebido& p) { return casos[std::stoul(p.Alvo.substr(1))].resposta; },
        tls ? &certificadosHttp() : nullptr);
    for (std::size_t i = 0; i < std::size(casos); ++i) {
      const auto r =
          cliente(10s, casos[i].limite).PostarJSON(s.URL() + "/" + std::to_string(i), "{}");
      ASSERT_TRUE(r) << tls << " " << i << ": " << r.error().Text();
      EXPECT_EQ(r->Status, casos[i].status) << tls << " " << i;
      EXPECT_EQ(r->Corpo, casos[i].corpo) << tls << " " << i;
    }
    EXPECT_EQ(s.Pedidos().size(), std::size(casos));
  }
}

TEST(ClienteHTTP, PrazoCobreTudo) {
  // Prazo curto: sem resposta, sem TLS do outro lado, sem nada.
  Servidor calado([](const PedidoRecebido&) { return std::nullopt; });
  Servidor caladoTLS([](const PedidoRecebido&) { return std::nullopt; }, &certificadosHttp());
  teste::Mudo mudo;
  const std::string mudoEm = "127.0.0.1:" + std::to_string(mudo.Porta());
  for (const std::string& url :
       {calado.URL(), caladoTLS.URL(), "https://" + mudoEm, "http://" + mudoEm}) {
    const auto antes = std::chrono::steady_clock::now();
    const auto r = cliente(200ms).PostarJSON(url + "/x", "{}");
    EXPECT_TRUE(r.error().Is(ErrHTTPTempo)) << url << ": " << r.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s) << url;
  }
}

TEST(ClienteHTTP, TLSConfereCadeiaENome) {
  const auto outra = teste::NovaCA();  // autoridade em que o cliente não confia
  Servidor confiavel([](const PedidoRecebido&) { return Resposta(200, "{}"); },
                     &certificadosHttp());
  Servidor estranho([](const PedidoRecebido&) { return Resposta(200, "{}"); }, &outra);
  Servidor semTLS([](const PedidoRecebido&) { return Resposta(200, "{}"); });
  const auto porta = std::to_string(confiavel.Porta());
  struct Caso {
    std::string url;
    bool soSistema;  // sem a autoridade de teste
  } casos[] = {
      {estranho.URL(), false},
      {"https://outro.exemplo:" + porta, false},  // nome fora do certificado
      {confiavel.URL(), true},
      {"https://127.0.0.1:" + std::to_string(semTLS.Porta()), false},
  };
  for (const auto& c : casos) {
    auto cli = cliente();
    cli.EnderecoFixo = "127.0.0.1";
    if (c.soSistema) cli.CAExtra.clear();
    const auto r = cli.PostarJSON(c.url + "/x", "{}");
    EXPECT_TRUE(r.error().Is(ErrHTTPTLS)) << c.url << ": " << r.error().Text();
  }
  EXPECT_TRUE(confiavel.Pedidos().empty());
  EXPECT_TRUE(estranho.Pedidos().empty());
  EXPECT_TRUE(semTLS.Pedidos().empty());
}

TEST(ClienteHTTP, FalhasAntesDeConectar) {
  const auto porta = std::to_string(teste::PortaFechada());
  auto fixo = cliente();
  fixo.EnderecoFixo = "não é IP";
  struct Caso {
    ClienteHTTP c;
    std::string url;
    Erro erro;
  } casos[] = {
      {cliente(), "http://127.0.0.1:" + porta + "/x", ErrHTTPConexao},
      {cliente(), "ftp://127.0.0.1:" + porta + "/x", ErrHTTPEsquema},
      {fixo, "http://h:" + porta + "/x", ErrHTTPEndereco},
  };
  for (const auto& c : casos) {
    const auto r = c.c.PostarJSON(c.url, "{}");
    EXPECT_TRUE(r.error().Is(c.erro)) << c.url << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace ruvo::ligacao
