#include "base/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace base::tls {
namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The PEM certificates of pem into store; at least one, and none damaged.
Error AddPemRoots(X509_STORE* store, std::string_view pem) {
  if (pem.size() > INT_MAX) return ErrTlsExtraRoots;
  ERR_clear_error();
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return ErrTlsSetup;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) {
      ERR_clear_error();
      return ErrTlsExtraRoots;
    }
    ++added;
  }
  // Reading stops at the end of the text (no further start line) or at a
  // damaged block.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (added == 0 || !at_end) return ErrTlsExtraRoots;
  return {};
}

// Loaded once and shared: a filled X509_STORE is safe to use from several
// threads, and each context takes a reference.
X509_STORE* SharedSystemStore() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && AddSystemRoots(s)) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

// Only digits, dots and (with a colon) hex digits and colons: what
// a2i_IPADDRESS alone would let through with leading blanks or signs stays a
// name.
bool IsIpLiteral(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  const bool chars = std::all_of(host.begin(), host.end(), [v6](char c) {
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return (c >= '0' && c <= '9') || c == '.' || (v6 && (c == ':' || hex));
  });
  if (!chars) return false;
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Error ConfigureClient(SSL_CTX* ctx, std::string_view extra_ca_pem) {
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return ErrTlsSetup;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx));
  if (extra_ca_pem.empty()) {
    X509_STORE* shared = SharedSystemStore();
    if (shared == nullptr) return ErrTlsTrustStore;
    SSL_CTX_set1_cert_store(ctx, shared);
    return {};
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return ErrTlsSetup;
  SSL_CTX_set_cert_store(ctx, store);  // ctx owns it from here
  if (Error e = AddSystemRoots(store)) return e;
  return AddPemRoots(store, extra_ca_pem);
}

Error SetPeerName(SSL* ssl, std::string_view host) {
  if (ssl == nullptr) return ErrTlsSetup;
  if (host.empty() || host.find('\0') != std::string_view::npos) return ErrTlsPeerName;
  const std::string h(host);
  if (IsIpLiteral(h)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) {
      ERR_clear_error();
      return ErrTlsSetup;
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name spelled out: the macro casts C-style.
  const bool named = SSL_set1_host(ssl, h.c_str()) == 1 &&
                     SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(h.c_str())) == 1;
  if (!named) {
    ERR_clear_error();
    return ErrTlsPeerName;
  }
  return {};
}

}  // namespace base::tls
