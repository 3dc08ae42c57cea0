#include "base/tls_client.h"

#include <utility>  // before Asio

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, made for the
// run as the HTTPS and TURN tests make theirs: the server's certificate, and
// the client's trust anchor when given as extra root.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

std::string Pem(int (*write)(BIO*, void*), void* what) {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  if (b != nullptr && write(b, what) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(b);
  return out;
}

TestCert MakeCert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  TestCert out;
  if (key != nullptr && cert != nullptr) {
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (san != nullptr && X509_add_ext(cert, san, -1) == 1 &&
        X509_sign(cert, key, EVP_sha256()) > 0) {
      out.cert_pem =
          Pem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
      out.key_pem = Pem(
          [](BIO* b, void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
          },
          key);
    }
    X509_EXTENSION_free(san);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestCert& Cert() {
  static const TestCert c = MakeCert();
  return c;
}

// One TLS handshake served on 127.0.0.1 from a thread of its own; tls11_only
// makes it a server that speaks nothing newer than TLS 1.1.
class OneHandshakeServer {
 public:
  explicit OneHandshakeServer(bool tls11_only = false) {
    ctx_.use_certificate_chain(asio::buffer(Cert().cert_pem));
    ctx_.use_private_key(asio::buffer(Cert().key_pem), ssl::context::pem);
    if (tls11_only) {
      SSL_CTX* c = ctx_.native_handle();
      SSL_CTX_set_security_level(c, 0);  // TLS 1.1 signs with SHA-1
      SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    }
    thread_ = std::thread([this] {
      ssl::stream<tcp::socket> s(io_, ctx_);
      acceptor_.accept(s.next_layer());
      boost::system::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      sni_ = name != nullptr ? name : "";
      s.shutdown(ec);
    });
  }
  ~OneHandshakeServer() { Join(); }

  std::uint16_t port() const { return port_; }
  // After Join: the SNI of a handshake that succeeded ("" for none).
  const std::string& sni() const { return sni_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::string sni_;
  std::thread thread_;
};

// A client handshake with 127.0.0.1 that expects the server to be host.
struct Outcome {
  bool ok = false;
  std::string sni;
};

Outcome Connect(OneHandshakeServer& server, ssl::context& ctx, std::string_view host) {
  asio::io_context io;
  ssl::stream<tcp::socket> s(io, ctx);
  EXPECT_FALSE(SetPeerName(s.native_handle(), host));
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (!ec) s.shutdown(ec);
  s.next_layer().close();
  server.Join();
  return {!ec, server.sni()};
}

// What a system whose OpenSSL settings allow old protocols leaves in ctx
// (TLS 1.1 needs SHA-1 signatures, below the default security level).
void AllowOldProtocols(ssl::context& ctx) {
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
}

Outcome ConfiguredConnect(std::string_view extra_ca, std::string_view host, bool tls11_only) {
  ssl::context ctx(ssl::context::tls_client);
  if (tls11_only) AllowOldProtocols(ctx);
  EXPECT_FALSE(ConfigureClient(ctx.native_handle(), extra_ca));
  OneHandshakeServer server(tls11_only);
  return Connect(server, ctx, host);
}

TEST(TlsClient, ChecksTrustNameAddressAndVersion) {
  ASSERT_FALSE(Cert().cert_pem.empty());
  struct Case {
    const char* what;
    bool trusted;  // the test certificate given as extra root
    std::string_view host;
    bool tls11_only;
    bool ok;
    std::string_view sni;
  } cases[] = {
      {"name in the certificate", true, "localhost", false, true, "localhost"},
      {"address in the certificate, no SNI", true, "127.0.0.1", false, true, ""},
      {"name not in the certificate", true, "outro.exemplo", false, false, ""},
      {"address not in the certificate", true, "127.0.0.2", false, false, ""},
      {"root not trusted by the system", false, "localhost", false, false, ""},
      {"TLS 1.1 server (old protocols allowed)", true, "localhost", true, false, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = ConfiguredConnect(c.trusted ? Cert().cert_pem : "", c.host, c.tls11_only);
    EXPECT_EQ(o.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(o.sni, c.sni) << c.what;
    }
  }
  // The same lax client without the set-up does complete a handshake with
  // the TLS 1.1 server: the refusal above is the configured minimum.
  ssl::context lax(ssl::context::tls_client);
  AllowOldProtocols(lax);
  SSL_CTX_set_min_proto_version(lax.native_handle(), TLS1_1_VERSION);
  OneHandshakeServer old(true);
  EXPECT_TRUE(Connect(old, lax, "localhost").ok);
}

TEST(TlsClient, RefusesBadRootsAndNames) {
  ssl::context ctx(ssl::context::tls_client);
  const std::string cert = Cert().cert_pem;
  const std::string damaged =
      cert + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  for (const std::string& pem : {std::string("not a certificate"), damaged}) {
    EXPECT_TRUE(ConfigureClient(ctx.native_handle(), pem).Is(ErrTlsExtraRoots)) << pem;
  }
  EXPECT_FALSE(ConfigureClient(ctx.native_handle(), cert + cert));
  SSL* s = SSL_new(ctx.native_handle());
  ASSERT_NE(s, nullptr);
  const std::string too_long(256, 'a');  // longer than SNI allows
  for (const std::string_view host :
       {std::string_view(), std::string_view("a\0b", 3), std::string_view(too_long)}) {
    EXPECT_TRUE(SetPeerName(s, host).Is(ErrTlsPeerName)) << host.size();
  }
  SSL_free(s);
}

}  // namespace
}  // namespace base::tls
