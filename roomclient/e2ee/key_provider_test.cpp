/*
 * Checks that refused keys leave the provider unchanged, that lookups see the caller's buffer as
 * it stands at that moment, and that the index set last becomes current.
 */
#include "roomclient/e2ee/key_provider.h"

#include <gtest/gtest.h>

namespace roomclient::e2ee {
namespace {

// Sixteen consecutive bytes counting up from first: key16(0x10) holds 0x10 to 0x1f, so different
// starting values give distinguishable keys.
SharedKey key16(std::uint8_t first) {
  auto k = std::make_shared<std::vector<std::uint8_t>>(16);
  for (std::size_t i = 0; i < 16; ++i) (*k)[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

base::Bytes bytes(const base::SecretBytes& s) { return base::Bytes(s.data(), s.data() + s.size()); }

TEST(KeyProvider, SetRawKeyChecks) {
  ExternalKeyProvider p;
  const struct {
    SharedKey key;
    std::uint32_t index;
    base::Error want;
  } cases[] = {
      {std::make_shared<std::vector<std::uint8_t>>(32), 0, ErrIncorrectKeyLength},
      {std::make_shared<std::vector<std::uint8_t>>(15), 0, ErrIncorrectKeyLength},
      {nullptr, 0, ErrIncorrectKeyLength},
      {key16(1), 256, ErrKeyIndexTooLarge},
      {std::make_shared<std::vector<std::uint8_t>>(32), 256, ErrIncorrectKeyLength},
  };
  // The last case is wrong in both length and index; expecting the length error pins the order of
  // the two checks.
  for (const auto& c : cases) EXPECT_TRUE(p.SetRawKey(c.key, c.index) == c.want);
  EXPECT_EQ(p.CurrentKeyIndex(), 0u);
  auto missing = p.GetKey(0);
  EXPECT_TRUE(missing.error().Is(ErrNoKeyAtIndex));
  EXPECT_EQ(missing.error().Text(), "no key at index 0");
}

TEST(KeyProvider, StoresTheCallersBytes) {
  ExternalKeyProvider p;
  auto k0 = key16(0x10), k255 = key16(0x80);
  ASSERT_TRUE(p.SetRawKey(k0, 0).ok());
  ASSERT_TRUE(p.SetRawKey(k255, 255).ok());
  EXPECT_EQ(p.CurrentKeyIndex(), 255u);
  EXPECT_EQ(bytes(*p.GetKey(0)), *k0);
  EXPECT_EQ(bytes(*p.GetKey(255)), *k255);
  EXPECT_EQ(p.GetKey(7).error().Text(), "no key at index 7");
  // Wiping the caller's buffer in place wipes the provider's key.
  base::Wipe(*k0);
  EXPECT_EQ(bytes(*p.GetKey(0)), base::Bytes(16, 0));
  // Replaces the wiped buffer at index 0 with a new one and moves the current index back from 255,
  // so the latest call decides, not the highest index.
  ASSERT_TRUE(p.SetRawKey(key16(0x20), 0).ok());
  EXPECT_EQ(p.CurrentKeyIndex(), 0u);
  EXPECT_EQ(bytes(*p.GetKey(0))[0], 0x20);
}

}  // namespace
}  // namespace roomclient::e2ee
