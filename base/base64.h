// Base64 with the URL-safe alphabet (RFC 4648, section 5), without padding,
// decoded strictly so that every byte string has exactly one accepted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

// The unpadded URL-safe text of b.
std::string EncodeBase64URL(ByteView b);

// The bytes of s, or nothing when s holds "=", any character outside the
// URL-safe alphabet, a length that leaves a lone character (length % 4 == 1),
// or non-zero leftover bits in its last character.
std::optional<Bytes> DecodeBase64URL(std::string_view s);

}  // namespace base
