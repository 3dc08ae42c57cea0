/*
 * Turns the text of an ICE candidate into a Candidate and back, and derives priorities and
 * foundations. ParseCandidate strips the optional prefixes, splits at spaces, checks eight fixed
 * fields by position and then walks the rest as name/value pairs. The helpers it uses for single
 * fields report a mismatch as false or nullopt; ParseCandidate turns that into an error, and the
 * first bad field ends the parse. ToString writes the fixed fields in the same order.
 */
#include "rtc/candidate.h"

#include <algorithm>

#include "base/ip.h"
#include "base/strings.h"

namespace rtc {
namespace {

constexpr std::uint32_t kMaxPriority = 0x7FFFFFFF;
constexpr std::size_t kMaxFoundation = 32;
constexpr std::size_t kMaxHostName = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIceChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/'; }

// The token of the SIP grammar, which names transports and extensions.
bool IsTokenChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  constexpr std::string_view kMarks = "-.!%*_+`'~";
  return kMarks.find(c) != std::string_view::npos;
}

bool AllOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// 1 to max_digits decimal digits, at most max.
std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::size_t max_digits,
                                          std::uint64_t max) {
  // max_digits counts leading zeros too: with a limit of 3, "001" gives 1 but "0001" is refused.
  if (s.empty() || s.size() > max_digits || !AllOf(s, IsDigit)) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so the
    // limits used here cannot overflow 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}

bool IsHostNameChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.'; }

bool IsHostName(std::string_view s) {
  if (s.size() < 4 || s.size() > kMaxHostName || !AllOf(s, IsHostNameChar)) return false;
  // Digits and dots alone must be an IPv4 address, not a name.
  if (std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || c == '.'; })) return false;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::size_t len = end - start;
    if (len == 0 || len > 63) return false;
    start = end + 1;
  }
  // The loop misses an empty label after a final dot: for "abc." start becomes 4, the size, and
  // the loop ends.
  return s.back() != '.';
}

// Each space separates, so two in a row give an empty field between them, and empty text gives one
// empty field. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

base::Error Syntax(std::string_view field) {
  return base::Error::Wrap("%w (" + std::string(field) + ")", ErrCandidateSyntax);
}

std::optional<CandidateType> ParseType(std::string_view s) {
  if (base::EqualFold(s, "host")) return CandidateType::kHost;
  if (base::EqualFold(s, "srflx")) return CandidateType::kServerReflexive;
  if (base::EqualFold(s, "prflx")) return CandidateType::kPeerReflexive;
  if (base::EqualFold(s, "relay")) return CandidateType::kRelay;
  return std::nullopt;
}

std::optional<TcpType> ParseTcpType(std::string_view s) {
  if (base::EqualFold(s, "active")) return TcpType::kActive;
  if (base::EqualFold(s, "passive")) return TcpType::kPassive;
  if (base::EqualFold(s, "so")) return TcpType::kSimultaneousOpen;
  return std::nullopt;
}

}  // namespace

std::optional<AddressKind> ClassifyAddress(std::string_view address) {
  if (base::ParseIPv4(address)) return AddressKind::kIPv4;
  if (address.find(':') != std::string_view::npos) {
    return base::ParseIPv6(address) ? std::optional(AddressKind::kIPv6) : std::nullopt;
  }
  if (IsHostName(address)) return AddressKind::kName;
  return std::nullopt;
}

// The view points into this candidate's own strings, so it is valid only while extensions stays
// unchanged. After a parse, raddr, rport and tcptype are not found here, as they have their own
// fields.
std::optional<std::string_view> Candidate::Extension(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view ToString(CandidateTransport t) {
  return t == CandidateTransport::kTcp ? "tcp" : "udp";
}

std::string_view ToString(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "host";
}

std::string_view ToString(TcpType t) {
  switch (t) {
    case TcpType::kNone:
      return "";
    case TcpType::kActive:
      return "active";
    case TcpType::kPassive:
      return "passive";
    case TcpType::kSimultaneousOpen:
      return "so";
  }
  return "";
}

std::string Candidate::ToString() const {
  std::string out = "candidate:";
  out += foundation;
  out += ' ' + std::to_string(component);
  out += ' ';
  // The qualifier is needed: inside the member, its own name hides the free ToString overloads.
  out += rtc::ToString(transport);
  out += ' ' + std::to_string(priority);
  out += ' ' + address;
  out += ' ' + std::to_string(port);
  out += " typ ";
  out += rtc::ToString(type);
  if (related_address) out += " raddr " + *related_address;
  if (related_port) out += " rport " + std::to_string(*related_port);
  if (tcp_type != TcpType::kNone) {
    out += " tcptype ";
    out += rtc::ToString(tcp_type);
  }
  // Extensions come last wherever they stood in the parsed text, so "generation 0 tcptype active"
  // is written as "tcptype active generation 0".
  for (const auto& [name, value] : extensions) out += ' ' + name + ' ' + value;
  return out;
}

base::Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.starts_with("a=")) {
    text.remove_prefix(2);
    if (!text.starts_with("candidate:")) return Syntax("attribute name");
  }
  if (text.starts_with("candidate:")) text.remove_prefix(10);

  const std::vector<std::string_view> f = SplitSpaces(text);
  if (f.size() < 8) return Syntax("too few fields");
  // Eight fixed fields plus pairs make an even count, which lets the loop below read f[i + 1]
  // without its own bounds check.
  if (f.size() % 2 != 0) return Syntax("extension without a value");

  Candidate c;
  if (f[0].empty() || f[0].size() > kMaxFoundation || !AllOf(f[0], IsIceChar)) {
    return Syntax("foundation");
  }
  c.foundation = f[0];

  const auto component = ParseDecimal(f[1], 3, 256);
  if (!component || *component == 0) return Syntax("component");
  c.component = static_cast<std::uint16_t>(*component);

  // The alphabet check comes first and decides the error: "ssltcp" is a token and so unsupported,
  // while an empty field is a syntax error.
  if (f[2].empty() || !AllOf(f[2], IsTokenChar)) return Syntax("transport");
  if (base::EqualFold(f[2], "udp")) {
    c.transport = CandidateTransport::kUdp;
  } else if (base::EqualFold(f[2], "tcp")) {
    c.transport = CandidateTransport::kTcp;
  } else {
    return base::Error::Wrap("%w (transport)", ErrCandidateUnsupported);
  }

  const auto priority = ParseDecimal(f[3], 10, kMaxPriority);
  if (!priority || *priority == 0) return Syntax("priority");
  c.priority = static_cast<std::uint32_t>(*priority);

  if (!ClassifyAddress(f[4])) return Syntax("address");
  c.address = f[4];

  const auto port = ParseDecimal(f[5], 5, 65535);
  // Zero is accepted here, unlike for component and priority.
  if (!port) return Syntax("port");
  c.port = static_cast<std::uint16_t>(*port);

  if (!base::EqualFold(f[6], "typ")) return Syntax("typ");
  if (f[7].empty() || !AllOf(f[7], IsTokenChar)) return Syntax("type");
  const auto type = ParseType(f[7]);
  if (!type) return base::Error::Wrap("%w (type)", ErrCandidateUnsupported);
  c.type = *type;

  // raddr, rport and tcptype are accepted wherever the extensions are, but
  // only once each.
  for (std::size_t i = 8; i < f.size(); i += 2) {
    const std::string_view name = f[i], value = f[i + 1];
    if (name.empty() || !AllOf(name, IsTokenChar)) return Syntax("extension name");
    if (value.empty() || !std::all_of(value.begin(), value.end(),
                                      [](char ch) { return ch >= 0x21 && ch <= 0x7E; })) {
      return Syntax("extension value");
    }
    if (base::EqualFold(name, "raddr")) {
      // The optional doubles as the mark that raddr was seen, so a second one fails even with the
      // same value.
      if (c.related_address || !ClassifyAddress(value)) return Syntax("raddr");
      c.related_address = std::string(value);
    } else if (base::EqualFold(name, "rport")) {
      const auto rport = ParseDecimal(value, 5, 65535);
      if (c.related_port || !rport) return Syntax("rport");
      c.related_port = static_cast<std::uint16_t>(*rport);
    } else if (base::EqualFold(name, "tcptype")) {
      const auto tcp_type = ParseTcpType(value);
      // kNone can stand for "not seen yet" because ParseTcpType never returns it.
      if (c.tcp_type != TcpType::kNone || !tcp_type) return Syntax("tcptype");
      c.tcp_type = *tcp_type;
    } else {
      c.extensions.emplace_back(name, value);
    }
  }
  return c;
}

std::uint8_t TypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return 126;
    case CandidateType::kPeerReflexive:
      return 110;
    case CandidateType::kServerReflexive:
      return 100;
    case CandidateType::kRelay:
      return 0;
  }
  return 0;
}

std::uint32_t ComputePriority(std::uint8_t type_pref, std::uint16_t local_pref,
                              std::uint16_t component) {
  const std::uint32_t type = std::min<std::uint32_t>(type_pref, 126);
  const std::uint32_t comp = std::clamp<std::uint32_t>(component, 1, 256);
  // The three parts fill separate bits, as 256 - comp lies in 0 to 255. Type preference 126, local
  // preference 65535 and component 1 give 2113929216 + 16776960 + 255 = 2130706431.
  return (type << 24) + (std::uint32_t{local_pref} << 8) + (256 - comp);
}

std::string ComputeFoundation(CandidateType type, std::string_view base_address,
                              CandidateTransport transport, std::string_view server) {
  // FNV-1a; the fields are separated by a byte no field contains.
  std::uint32_t h = 2166136261u;
  // Without the separator, "ab" then "c" would hash like "a" then "bc". An empty server still
  // mixes in its separator.
  auto mix = [&h](std::string_view s) {
    for (const char c : s) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 16777619u;
    }
    h ^= 0xFF;
    h *= 16777619u;
  };
  mix(ToString(type));
  mix(base_address);
  mix(ToString(transport));
  mix(server);
  // A 32-bit value has at most ten digits, so the result meets the parser's foundation limits.
  return std::to_string(h);
}

}  // namespace rtc
