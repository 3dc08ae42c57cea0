// Key material: wiped with a store the optimiser cannot drop, and a secure
// random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// Overwrites the bytes with zeros (OPENSSL_cleanse).
void Wipe(void* p, std::size_t n);
inline void Wipe(std::span<std::uint8_t> b) { Wipe(b.data(), b.size()); }

// Fills out from the cryptographically secure random source.
Error RandomBytes(std::span<std::uint8_t> out);

// An identifier of n characters drawn uniformly from alphabet (1 to 256
// distinct characters) with the secure random source. A failed draw is an
// error and no text comes back: an identifier that is not random may collide
// or be guessed, so the operation that wanted it fails instead.
Result<std::string> RandomString(std::string_view alphabet, std::size_t n);

// A buffer of key bytes that is wiped when it is wiped explicitly, assigned
// over, or destroyed. Copies are explicit (Copy) so that no stray copy of a
// key outlives its holder.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : b_(b.begin(), b.end()) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }

  SecretBytes Copy() const { return SecretBytes(view()); }
  void Wipe() {
    base::Wipe(b_.data(), b_.size());
    b_.clear();
  }

  bool empty() const { return b_.empty(); }
  std::size_t size() const { return b_.size(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::uint8_t* data() { return b_.data(); }
  ByteView view() const { return {b_.data(), b_.size()}; }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace base
