// System roots on POSIX: OpenSSL's own default file and directory (Debian's
// ca-certificates).
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/tls_client.h"

namespace base::tls {

Error AddSystemRoots(X509_STORE* store) {
  if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return ErrTlsTrustStore;
  }
  return {};
}

}  // namespace base::tls
