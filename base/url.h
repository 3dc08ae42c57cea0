// Absolute URLs of the form scheme://authority[path][?query][#fragment],
// read strictly enough to dial them: the room's signal URL, the portal's
// HTTPS API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline const Error ErrUrl = Error::New("url: malformed");

struct Url {
  std::string scheme;  // ASCII lower case
  // A name in ASCII lower case, or an IPv6 literal without its brackets;
  // may be empty ("ws://").
  std::string host;
  bool ipv6 = false;
  std::uint16_t port = 0;  // 0 when none is given
  // The host (an IPv6 literal in brackets) and the port as written: what
  // the Host header carries.
  std::string authority;
  // Path and query as written, without the fragment; may be empty.
  std::string target;

  friend bool operator==(const Url&, const Url&) = default;
};

// ErrUrl, wrapped with the reason: no "://", a scheme outside
// [A-Za-z][A-Za-z0-9+.-]*, user information in the authority, an IPv6
// literal that does not parse, a host name with bytes outside
// [A-Za-z0-9._-], or a port outside 1 to 65535.
Result<Url> ParseUrl(std::string_view url);

}  // namespace base
