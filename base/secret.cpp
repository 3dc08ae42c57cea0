/*
 * Wraps OpenSSL for erasing bytes and drawing random ones, and builds random text from those bytes
 * by rejection sampling.
 */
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
    // RAND_bytes takes its length as an int, so a larger buffer is filled in several chunks.
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      // Empties this thread's OpenSSL error queue, so a later call is not blamed for this failure.
      ERR_clear_error();
      return kRandFailed;
    }
    done += n;
  }
  return Error();
}

Result<std::string> RandomString(std::string_view alphabet, std::size_t n) {
  static const Error kBadAlphabet = Error::New("random string: alphabet of 1 to 256 characters");
  const std::size_t k = alphabet.size();
  if (k == 0 || k > 256) return kBadAlphabet;
  // Bytes at or above the largest multiple of k are drawn again, so every
  // character is equally likely.
  const std::size_t limit = 256 - 256 % k;
  std::string out;
  out.reserve(n);
  std::uint8_t batch[64];
  while (out.size() < n) {
    if (Error e = RandomBytes(batch)) return e;
    for (const std::uint8_t b : batch) {
      // With 36 characters the limit is 252: bytes 252 to 255 are skipped, and each character
      // comes from exactly 7 byte values.
      if (b < limit && out.size() < n) out += alphabet[b % k];
    }
  }
  return out;
}

}  // namespace base
