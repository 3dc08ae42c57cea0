#include "ruvo/ligacao/teste/servidor.h"

// O Asio do Boost 1.74 usa std::exchange sem incluir <utility> sob C++20.
#include <utility>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace ruvo::ligacao::teste {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void exigir(bool ok, const char* oQue) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + oQue);
}

struct LiberaChave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct LiberaCert {
  void operator()(X509* x) const { X509_free(x); }
};
using Chave = std::unique_ptr<EVP_PKEY, LiberaChave>;
using Cert = std::unique_ptr<X509, LiberaCert>;

void extensao(X509* x, X509* emissor, int nid, const char* valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emissor, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
  exigir(ext != nullptr && X509_add_ext(x, ext, -1) == 1, "extensão");
  X509_EXTENSION_free(ext);
}

// Sem emissor, autoassinado (a autoridade).
Cert novoCert(const char* nome, EVP_PKEY* chave, X509* emissor, EVP_PKEY* chaveEmissor) {
  static std::atomic<long> serie{1};
  Cert x(X509_new());
  exigir(x != nullptr, "X509_new");
  X509* c = x.get();
  X509* e = emissor != nullptr ? emissor : c;
  exigir(X509_set_version(c, X509_VERSION_3) == 1 &&
             ASN1_INTEGER_set(X509_get_serialNumber(c), serie++) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
             X509_set_pubkey(c, chave) == 1 &&
             X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(nome), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(c, X509_get_subject_name(e)) == 1,
         "certificado");
  if (emissor == nullptr) {
    extensao(c, e, NID_basic_constraints, "critical,CA:TRUE");
    extensao(c, e, NID_key_usage, "critical,keyCertSign,cRLSign");
    extensao(c, e, NID_subject_key_identifier, "hash");
  } else {
    extensao(c, e, NID_basic_constraints, "critical,CA:FALSE");
    extensao(c, e, NID_key_usage, "critical,digitalSignature");
    extensao(c, e, NID_ext_key_usage, "serverAuth");
    extensao(c, e, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    extensao(c, e, NID_authority_key_identifier, "keyid:always");
  }
  exigir(X509_sign(c, chaveEmissor, EVP_sha256()) > 0, "X509_sign");
  return x;
}

template <class Escrever>
std::string pem(Escrever escrever) {
  BIO* b = BIO_new(BIO_s_mem());
  exigir(b != nullptr && escrever(b) == 1, "PEM");
  char* dados = nullptr;
  const long n = BIO_get_mem_data(b, &dados);
  std::string s(dados, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

tcp::acceptor novoAceitador(asio::io_context& ioc, std::uint16_t porta = 0) {
  // Só o laço local; porta 0, efêmera.
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), porta));
}

tcp::socket& soquete(tcp::socket& s) { return s; }
tcp::socket& soquete(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

}  // namespace

Certificados NovaCA() {
  Chave chaveCA(EVP_EC_gen("P-256")), chaveServidor(EVP_EC_gen("P-256"));
  exigir(chaveCA != nullptr && chaveServidor != nullptr, "EVP_EC_gen");
  Cert ca = novoCert("ruvo teste CA", chaveCA.get(), nullptr, chaveCA.get());
  Cert servidor = novoCert("localhost", chaveServidor.get(), ca.get(), chaveCA.get());
  Certificados c;
  c.CA = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  c.Cert = pem([&](BIO* b) { return PEM_write_bio_X509(b, servidor.get()); });
  c.Chave = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, chaveServidor.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return c;
}

std::string Resposta(int status, std::string_view corpo, std::string_view extra) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(corpo.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(corpo);
}

struct Servidor::Estado {
  explicit Estado(std::uint16_t p) : aceitador(novoAceitador(ioc, p)) {}

  Atender atender;
  // Antes do io_context: as conexões pendentes ainda o usam ao serem desfeitas.
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor aceitador;
  const std::uint16_t porta = aceitador.local_endpoint().port();
  mutable std::mutex mu;
  std::vector<PedidoRecebido> pedidos;
  std::thread fio;

  asio::awaitable<void> aceitar() {
    for (;;) {
      error_code ec;
      tcp::socket s =
          co_await aceitador.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, conexao(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> conexao(tcp::socket s) {
    if (!tls) {
      co_await servir(s, "");
      co_return;
    }
    error_code ec;
    ssl::stream<tcp::socket> f(std::move(s), *tls);
    co_await f.async_handshake(ssl::stream_base::server,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const char* sni = SSL_get_servername(f.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await servir(f, sni != nullptr ? sni : "");
  }

  template <class Fluxo>
  asio::awaitable<void> servir(Fluxo& f, std::string sni) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> pedido;
    co_await http::async_read(f, buffer, pedido, token);
    if (ec) co_return;
    PedidoRecebido p;
    p.Metodo = std::string(pedido.method_string());
    p.Alvo = std::string(pedido.target());
    p.Host = std::string(pedido[http::field::host]);
    p.TipoConteudo = std::string(pedido[http::field::content_type]);
    p.Corpo = pedido.body();
    p.SNI = std::move(sni);
    {
      std::lock_guard l(mu);
      pedidos.push_back(p);
    }
    const auto resposta = atender(p);
    if (!resposta) {
      // Nunca responde: espera até o servidor acabar.
      asio::steady_timer nunca(ioc, std::chrono::steady_clock::time_point::max());
      co_await nunca.async_wait(token);
      co_return;
    }
    co_await asio::async_write(f, asio::buffer(*resposta), token);
    soquete(f).shutdown(tcp::socket::shutdown_send, ec);
  }
};

Servidor::Servidor(Atender atender, const Certificados* tls, std::uint16_t porta)
    : e(std::make_unique<Estado>(porta)) {
  e->atender = std::move(atender);
  if (tls != nullptr) {
    e->tls.emplace(ssl::context::tls_server);
    e->tls->use_certificate_chain(asio::buffer(tls->Cert));
    e->tls->use_private_key(asio::buffer(tls->Chave), ssl::context::pem);
  }
  asio::co_spawn(e->ioc, e->aceitar(), asio::detached);
  e->fio = std::thread([this] { e->ioc.run(); });
}

Servidor::~Servidor() {
  e->ioc.stop();
  e->fio.join();
}

std::uint16_t Servidor::Porta() const { return e->porta; }

std::string Servidor::URL() const {
  return std::string(e->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Porta());
}

std::vector<PedidoRecebido> Servidor::Pedidos() const {
  std::lock_guard l(e->mu);
  return e->pedidos;
}

struct Mudo::Estado {
  asio::io_context ioc;
  tcp::acceptor aceitador = novoAceitador(ioc);
};

Mudo::Mudo() : e(std::make_unique<Estado>()) {}
Mudo::~Mudo() = default;
std::uint16_t Mudo::Porta() const { return e->aceitador.local_endpoint().port(); }

std::uint16_t PortaFechada() {
  asio::io_context ioc;
  return novoAceitador(ioc).local_endpoint().port();
}

}  // namespace ruvo::ligacao::teste
