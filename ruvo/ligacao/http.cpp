#include "ruvo/ligacao/http.h"

#include "base/url.h"

// O Asio do Boost 1.74 usa std::exchange sem incluir <utility> sob C++20.
#include <utility>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/tls_client.h"

namespace ruvo::ligacao {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t LimiteCabecalhos = 64 * 1024;

// Um pedido do começo ao fim num io_context só dele: o relógio fecha o
// soquete no prazo e toda operação pendente termina com erro.
class Conversa {
 public:
  Conversa(const ClienteHTTP& c, const URL& u, std::string_view j) : cliente(c), url(u), corpo(j) {}

  Resultado<RespostaHTTP> Rodar() {
    relogio.expires_after(cliente.Tempo);
    relogio.async_wait([this](error_code ec) {
      if (ec) return;
      esgotou = true;
      resolvedor.cancel();
      error_code ignorado;
      soquete.close(ignorado);
    });
    asio::co_spawn(ioc, principal(), [this](std::exception_ptr e) {
      relogio.cancel();
      if (e && !erro && !cabecalhos) erro = ErrHTTPConexao;
    });
    ioc.run();
    if (erro) return erro;
    return std::move(resposta);
  }

 private:
  void falhar(const Erro& e) { erro = esgotou ? ErrHTTPTempo : e; }

  asio::awaitable<void> principal() {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    std::vector<tcp::endpoint> destinos;
    const std::string& ip = cliente.EnderecoFixo.empty() ? url.Host : cliente.EnderecoFixo;
    const auto endereco = asio::ip::make_address(ip, ec);
    if (!ec) {
      destinos.emplace_back(endereco, url.Porta);
    } else if (!cliente.EnderecoFixo.empty()) {
      co_return falhar(ErrHTTPEndereco);
    } else {
      ec = {};
      const auto achados =
          co_await resolvedor.async_resolve(url.Host, std::to_string(url.Porta), token);
      if (ec) co_return falhar(ErrHTTPConexao);
      for (const auto& a : achados) destinos.push_back(a.endpoint());
    }
    co_await asio::async_connect(soquete, destinos, token);
    if (ec) co_return falhar(ErrHTTPConexao);

    if (!url.TLS) {
      co_await conversar(soquete);
      co_return;
    }
    // Loja do sistema (mais CAExtra), cadeia e nome conferidos, TLS ≥ 1.2, SNI
    // só para nomes: a mesma preparação de todo cliente TLS do sistema.
    ssl::context ctx(ssl::context::tls_client);
    if (base::tls::ConfigureClient(ctx.native_handle(), cliente.CAExtra)) {
      co_return falhar(ErrHTTPTLS);
    }
    ssl::stream<tcp::socket&> tls(soquete, ctx);
    if (base::tls::SetPeerName(tls.native_handle(), url.Host)) co_return falhar(ErrHTTPTLS);
    co_await tls.async_handshake(ssl::stream_base::client, token);
    if (ec) co_return falhar(ErrHTTPTLS);
    // Sem close_notify: a conexão não é reusada e o corpo já foi lido.
    co_await conversar(tls);
  }

  template <class Fluxo>
  asio::awaitable<void> conversar(Fluxo& fluxo) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    http::request<http::string_body> pedido{http::verb::post, url.Alvo, 11};
    pedido.set(http::field::host, url.Autoridade);
    pedido.set(http::field::user_agent, "ruvo");
    pedido.set(http::field::content_type, "application/json");
    pedido.set(http::field::connection, "close");
    pedido.body() = corpo;
    pedido.prepare_payload();
    co_await http::async_write(fluxo, pedido, token);
    if (ec) co_return falhar(ErrHTTPConexao);

    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> leitor;
    do {
      // Respostas 1xx (menos 101) só anunciam a de verdade, que vem depois.
      leitor.emplace();
      leitor->header_limit(LimiteCabecalhos);
      // Sem limite no leitor (o corte é nosso); boost::none não serve no Beast
      // 1.74, que o compara como menor que qualquer tamanho.
      leitor->body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await http::async_read_header(fluxo, buffer, *leitor, token);
      if (ec) co_return falhar(ErrHTTPConexao);
    } while (leitor->get().result_int() / 100 == 1 && leitor->get().result_int() != 101);
    cabecalhos = true;
    resposta.Status = static_cast<int>(leitor->get().result_int());

    // Lê direto na string, em blocos, até o fim da mensagem ou o limite; o
    // que passar do limite fica sem ler e a conexão é fechada.
    std::string& lido = resposta.Corpo;
    lido.reserve(std::min<std::size_t>(cliente.LimiteCorpo, 65536));
    while (!leitor->is_done() && lido.size() < cliente.LimiteCorpo) {
      const std::size_t antes = lido.size();
      const std::size_t bloco = std::min<std::size_t>(cliente.LimiteCorpo - antes, 16384);
      lido.resize(antes + bloco);
      leitor->get().body().data = lido.data() + antes;
      leitor->get().body().size = bloco;
      co_await http::async_read(fluxo, buffer, *leitor, token);
      lido.resize(antes + bloco - leitor->get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    error_code ignorado;
    soquete.close(ignorado);
  }

  const ClienteHTTP& cliente;
  const URL& url;
  const std::string_view corpo;

  asio::io_context ioc;
  tcp::resolver resolvedor{ioc};
  tcp::socket soquete{ioc};
  asio::steady_timer relogio{ioc};
  bool esgotou = false;
  bool cabecalhos = false;
  Erro erro;
  RespostaHTTP resposta;
};

}  // namespace

Resultado<URL> LerURL(std::string_view texto) {
  auto partes = base::ParseUrl(texto);
  if (!partes) return ErrHTTPEndereco;
  URL u;
  if (partes->scheme == "https") {
    u.TLS = true;
  } else if (partes->scheme != "http") {
    return ErrHTTPEsquema;
  }
  if (partes->host.empty()) return ErrHTTPEndereco;
  u.Host = std::move(partes->host);
  u.Porta = partes->port != 0 ? partes->port : u.TLS ? 443 : 80;
  u.Autoridade = std::move(partes->authority);
  u.Alvo = std::move(partes->target);
  if (u.Alvo.empty() || u.Alvo.front() != '/') u.Alvo.insert(0, "/");
  // A linha do pedido não admite espaço, controle nem byte fora do ASCII.
  for (char c : u.Alvo) {
    if (c <= ' ' || c > '~') return ErrHTTPEndereco;
  }
  return u;
}

Resultado<RespostaHTTP> ClienteHTTP::PostarJSON(std::string_view url,
                                                std::string_view corpo) const {
  auto u = LerURL(url);
  if (!u) return u.error();
  Conversa c(*this, *u, corpo);
  return c.Rodar();
}

}  // namespace ruvo::ligacao
