/*
 * Holds frame keys by index behind a reader-writer lock: setting a key replaces that index's entry
 * and makes it current, lookups copy the bytes out.
 */
#include "roomclient/e2ee/key_provider.h"

#include <mutex>
#include <string>

namespace roomclient::e2ee {

base::Error ExternalKeyProvider::SetRawKey(SharedKey key, std::uint32_t index) {
  // Length is tested before index, and a refusal leaves keys_ and current_ untouched.
  if (!key || key->size() != kFrameKeySize) return ErrIncorrectKeyLength;
  if (index > kMaxKeyIndex) return ErrKeyIndexTooLarge;
  std::unique_lock lock(mu_);
  keys_[index] = std::move(key);
  current_ = index;
  return base::Error();
}

std::uint32_t ExternalKeyProvider::CurrentKeyIndex() const {
  std::shared_lock lock(mu_);
  return current_;
}

base::Result<base::SecretBytes> ExternalKeyProvider::GetKey(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(index);
  if (it == keys_.end()) {
    return base::Error::Wrap("no key at index " + std::to_string(index), ErrNoKeyAtIndex);
  }
  return base::SecretBytes(*it->second);
}

}  // namespace roomclient::e2ee
