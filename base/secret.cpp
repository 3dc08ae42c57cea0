#include "base/secret.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace base {

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

Error RandomBytes(std::span<std::uint8_t> out) {
  static const Error kRandFailed = Error::New("random source failed");
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return kRandFailed;
    }
    done += n;
  }
  return Error();
}

}  // namespace base
