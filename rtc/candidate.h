// ICE candidates as carried in SDP "a=candidate" lines and in trickled
// candidate strings: the parsed value, its canonical text, and the priority
// and foundation rules used when gathering our own candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rtc {

// The text breaks the candidate grammar: a missing or misplaced field, a
// character outside a field's alphabet, or a number out of its range. The
// wrapping text names the field.
inline const base::Error ErrCandidateSyntax = base::Error::New("sdp: malformed candidate");
// Well-formed, but of a transport or type this stack does not handle (e.g.
// "ssltcp", or a candidate type token other than host/srflx/prflx/relay).
// Callers that receive it may skip the candidate instead of failing.
inline const base::Error ErrCandidateUnsupported =
    base::Error::New("sdp: unsupported candidate transport or type");

enum class CandidateTransport { kUdp, kTcp };
enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };
// ICE-TCP role of a TCP candidate; kNone when the attribute is absent.
enum class TcpType { kNone, kActive, kPassive, kSimultaneousOpen };

// How the connection address is written.
enum class AddressKind { kIPv4, kIPv6, kName };

struct Candidate {
  std::string foundation;       // 1 to 32 ice-chars
  std::uint16_t component = 1;  // 1 to 256; 1 is RTP (and the only one with rtcp-mux)
  CandidateTransport transport = CandidateTransport::kUdp;
  std::uint32_t priority = 0;  // 1 to 2^31-1
  // IPv4 or IPv6 text, or a host name (an mDNS ".local" name hides the
  // local address); kept as written.
  std::string address;
  std::uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> related_address;  // "raddr"
  std::optional<std::uint16_t> related_port;   // "rport"
  TcpType tcp_type = TcpType::kNone;
  // Extension name/value pairs not modelled above ("generation", "ufrag",
  // "network-id", ...), in their original order.
  std::vector<std::pair<std::string, std::string>> extensions;

  // The value of the first extension named name (case-sensitive), if any.
  std::optional<std::string_view> Extension(std::string_view name) const;

  // The canonical "candidate:..." text (without "a=" and without a line end):
  // foundation, component, lower-case transport, priority, address, port,
  // "typ", raddr, rport, tcptype, then the other extensions.
  std::string ToString() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Parses "a=candidate:...", "candidate:..." or the bare value after the
// colon. Trailing CR/LF are not accepted: callers split lines first.
// Strict on the grammar (field order, alphabets, ranges); unknown extension
// pairs are kept. Errors: ErrCandidateSyntax, ErrCandidateUnsupported.
base::Result<Candidate> ParseCandidate(std::string_view text);

// How address is written, or nothing when it is neither a valid IPv4 or
// IPv6 literal nor a valid host name.
std::optional<AddressKind> ClassifyAddress(std::string_view address);

std::string_view ToString(CandidateTransport t);  // "udp", "tcp"
std::string_view ToString(CandidateType t);       // "host", "srflx", "prflx", "relay"
std::string_view ToString(TcpType t);             // "", "active", "passive", "so"

// Recommended type preferences: host 126, peer-reflexive 110,
// server-reflexive 100, relayed 0.
std::uint8_t TypePreference(CandidateType t);

// (2^24)*type_pref + (2^8)*local_pref + (256 - component). type_pref is
// clamped to 126 and component to 1..256, so the result always fits the
// 1..2^31-1 range.
std::uint32_t ComputePriority(std::uint8_t type_pref, std::uint16_t local_pref,
                              std::uint16_t component);

// A foundation that is equal for candidates that share type, base address,
// transport and STUN/TURN server (server empty for host candidates), and
// almost surely different otherwise: decimal digits of a 32-bit hash.
std::string ComputeFoundation(CandidateType type, std::string_view base_address,
                              CandidateTransport transport, std::string_view server);

}  // namespace rtc
