// Key providers for end-to-end frame encryption.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"

namespace roomclient::e2ee {

inline const base::Error ErrIncorrectKeyLength =
    base::Error::New("incorrect key length for encryption/decryption");
inline const base::Error ErrKeyIndexTooLarge = base::Error::New("key index must not exceed 255");
// Identity of "no key at index %d"; the returned error carries the index in
// its text and matches this one through Is.
inline const base::Error ErrNoKeyAtIndex = base::Error::New("no key at index");

inline constexpr std::size_t kFrameKeySize = 16;
inline constexpr std::uint32_t kMaxKeyIndex = 255;

// A key buffer shared between its owner and the provider.
using SharedKey = std::shared_ptr<std::vector<std::uint8_t>>;

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual std::uint32_t CurrentKeyIndex() const = 0;
  // A private copy of the key at index, wiped when the copy goes away.
  virtual base::Result<base::SecretBytes> GetKey(std::uint32_t index) const = 0;
};

// Keys set from outside, used exactly as given (no derivation).
class ExternalKeyProvider : public KeyProvider {
 public:
  // Stores the caller's buffer itself, not a copy, at index and makes index
  // current. The caller keeps ownership of the bytes: wiping them in place
  // (base::Wipe(*key)) wipes the provider's key too. Ciphers already made
  // from the key keep their own schedule, so encryptors must be dropped as
  // well. The caller must not resize the buffer, and must not wipe it while
  // another thread may call GetKey.
  base::Error SetRawKey(SharedKey key, std::uint32_t index);

  std::uint32_t CurrentKeyIndex() const override;
  base::Result<base::SecretBytes> GetKey(std::uint32_t index) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, SharedKey> keys_;
  std::uint32_t current_ = 0;
};

}  // namespace roomclient::e2ee
