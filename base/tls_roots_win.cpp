// System roots on Windows: the certificates of the ROOT store, the ones the
// platform itself trusts for TLS.
// windows.h antes de wincrypt.h.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/tls_client.h"

namespace base::tls {

Error AddSystemRoots(X509_STORE* store) {
  if (store == nullptr) return ErrTlsTrustStore;
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return ErrTlsTrustStore;
  int added = 0;
  for (const CERT_CONTEXT* c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is skipped
    // A duplicate is no failure; what counts is that something was added.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
  return added > 0 ? Error() : ErrTlsTrustStore;
}

}  // namespace base::tls
