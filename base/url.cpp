/*
 * Splits a URL from left to right into scheme, authority and target, then the authority into host
 * and port. The pieces are views into the caller's text until Url stores its own strings. The
 * first rule broken ends the parse with ErrUrl and a short reason, so a caller gets a complete Url
 * or none.
 */
#include "base/url.h"

#include <algorithm>

#include "base/ip.h"
#include "base/strings.h"

namespace base {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// why becomes part of the format string, so keep percent signs out of it.
Error Bad(std::string_view why) { return Error::Wrap("%w: " + std::string(why), ErrUrl); }

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Bad("no \"://\"");
  const std::string_view scheme = text.substr(0, scheme_end);
  if (scheme.empty() || !Letter(scheme.front()) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return Letter(c) || Digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return Bad("scheme");
  }
  Url u;
  u.scheme = ToLowerAscii(scheme);

  const std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos) {
    const std::string_view target = rest.substr(authority_end);
    u.target = std::string(target.substr(0, target.find('#')));
  }
  // Credentials in a URL would be sent wherever its host says.
  if (authority.find('@') != std::string_view::npos) return Bad("user information");

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Bad("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Bad("bytes after the IPv6 literal");
    if (!after.empty()) port = after.substr(1);
    if (!ParseIPv6(host)) return Bad("IPv6 literal");
    u.ipv6 = true;
  } else {
    // The first colon splits, so "host:1:2" leaves the port "1:2", which the digit check refuses.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  u.host = ToLowerAscii(host);
  // An empty host passes, since all_of holds for no characters.
  if (!u.ipv6 && !std::all_of(u.host.begin(), u.host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || Digit(c) || c == '-' || c == '.' || c == '_';
      })) {
    return Bad("host name");
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      if (!Digit(c)) return Bad("port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value never exceeds 655359 and cannot overflow. Leading zeros
      // are harmless: "0080" gives 80.
      if (value > 65535) return Bad("port");
    }
    if (value == 0) return Bad("port");
    u.port = static_cast<std::uint16_t>(value);
  }
  u.authority = u.ipv6 ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.authority.append(":").append(port);
  return u;
}

}  // namespace base
