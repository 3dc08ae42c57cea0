/*
 * Turns SDP text into a SessionDescription and writes one back as text. ParseSdp runs a fresh
 * Parser, which cuts the text into lines, requires v=, o= and s= first, and then hands each later
 * line to a handler by its type letter. Lines before the first m= fill the session; after that
 * they fill the last media section, so order in the input decides ownership. Lines and attributes
 * without a field of their own are kept as raw text, so that ToString can write them out again.
 * The parser finally sorts what it kept into the order the writer uses, with the rank functions
 * and Ranks shared by both sides. The first error ends the parse and, in most cases, carries the
 * line number.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"

namespace rtc {
namespace {

// Inclusive length bounds for ICE credentials: a ufrag has 4 to 256 characters, a password 22 to
// 256. The minimums being above zero lets ParseIceCredential read an empty string as "not seen
// yet".
constexpr std::size_t kMinUfrag = 4, kMinPwd = 22, kMaxIceCredential = 256;
constexpr std::size_t kMaxMsidId = 64;
// Also sizes the lookup table in Ranks, so a payload type above this must not be used as an index
// there.
constexpr std::uint8_t kMaxPayloadType = 127;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIceChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/'; }

// The token-char of the SDP grammar: visible ASCII except the double quote
// and (),/:;<=>?@[\].
bool IsTokenChar(char c) {
  // Compared as unsigned, so bytes from 0x80 up lie above the last range and are refused whether
  // char is signed or not.
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2A || u == 0x2B || u == 0x2D ||
         u == 0x2E || (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5A) ||
         (u >= 0x5E && u <= 0x7E);
}

bool IsToken(std::string_view s) {
  // Empty text is not a token. Callers lean on this to reject the empty fields that Split yields
  // for doubled or trailing separators.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool IsAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Decimal digits only (no sign, no spaces), at most max.
std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) {
  // Empty input stops here too, so "" is an error and not zero. Leading zeros pass: "096" gives
  // 96.
  if (!IsAllDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap even when max is UINT64_MAX. With max 127 and v
    // 12, digit 7 gives (127-7)/10 = 12 and passes, while digit 8 gives 119/10 = 11 and fails. max
    // must be at least 9, or max - d would wrap; the smallest one passed here is 127.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty pieces: "a  b" cut at spaces gives "a", "" and "b", and "" gives one empty piece.
// The result therefore has at least one element, which is why callers may read f[0] without a size
// check. The pieces are views, so the text behind s must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    // Without a separator, at is npos and substr takes the whole remainder as the last piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The text before the first space and the text after it ("" when none).
std::pair<std::string_view, std::string_view> CutSpace(std::string_view s) {
  // Cuts at the first space and leaves later ones in the second half: "96 nack pli" gives "96" and
  // "nack pli".
  const std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// Values are grammar literals, so case-insensitive; attribute names are not.
std::optional<Setup> ParseSetup(std::string_view s) {
  // Matches against the same ToString that the writer uses, so the two spellings cannot drift
  // apart. A new Setup value has to be added to this list as well as to ToString.
  for (const Setup v : {Setup::kActpass, Setup::kActive, Setup::kPassive, Setup::kHoldconn}) {
    if (base::EqualFold(s, ToString(v))) return v;
  }
  return std::nullopt;
}

std::optional<Direction> ParseDirectionValue(std::string_view s) {
  for (const Direction v :
       {Direction::kSendRecv, Direction::kSendOnly, Direction::kRecvOnly, Direction::kInactive}) {
    if (base::EqualFold(s, ToString(v))) return v;
  }
  return std::nullopt;
}

// The direction attributes ("a=sendonly"): names, so case-sensitive.
std::optional<Direction> DirectionAttribute(std::string_view name) {
  // These names must equal what ToString(Direction) returns, because PutMedia writes that text as
  // the attribute name.
  if (name == "sendrecv") return Direction::kSendRecv;
  if (name == "sendonly") return Direction::kSendOnly;
  if (name == "recvonly") return Direction::kRecvOnly;
  if (name == "inactive") return Direction::kInactive;
  return std::nullopt;
}

// Digest sizes of the hash functions that have one.
std::optional<std::size_t> DigestSize(std::string_view algorithm) {
  // Compared exactly against lower case, so the caller must lower the name first. An algorithm not
  // listed gives nullopt, which means no length check, not an error.
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  if (algorithm == "md5" || algorithm == "md2") return 16;
  return std::nullopt;
}

// Where rtpmap, fmtp and rtcp-fb lines of a payload type go: the position of
// its first mention in formats, formats.size() when unlisted, one more for
// the "*" feedback. Computed once per section: the lists may be long.
class Ranks {
 public:
  explicit Ranks(const MediaSection& m) : unlisted_(m.formats.size()) {
    by_pt_.fill(unlisted_);
    // Runs backwards so that the earliest mention is stored last and wins: for formats "96 97 96",
    // type 96 ends with rank 0.
    for (std::size_t i = m.formats.size(); i-- > 0;) {
      const std::string& f = m.formats[i];
      const auto pt = ParseDecimal(f, kMaxPayloadType);
      // A format counts just in its plain spelling: "096" parses to 96 but differs from "96", so
      // it gives type 96 no rank.
      if (pt && f == std::to_string(*pt)) by_pt_[*pt] = i;
    }
  }
  std::size_t operator()(std::optional<std::uint8_t> pt) const {
    // No payload type stands for the "*" feedback. One past the unlisted rank puts it behind
    // everything else.
    if (!pt) return unlisted_ + 1;
    // The type is a uint8_t and can hold up to 255 in a description built by hand, while the table
    // ends at 127. Larger values count as unlisted.
    return *pt <= kMaxPayloadType ? by_pt_[*pt] : unlisted_;
  }

 private:
  std::size_t unlisted_;
  std::array<std::size_t, kMaxPayloadType + 1> by_pt_;
};

// Gives the slot of a kept session line relative to the modelled ones: 0 goes before c=, 1 between
// c= and t=, 2 after t=. ToString calls PutLines once for each slot, so a new rank needs a
// matching call there.
int SessionLineRank(char type) {
  switch (type) {
    case 'i':
    case 'u':
    case 'e':
    case 'p':
      return 0;
    case 'b':
      return 1;
    default:
      return 2;
  }
}

// In a media section i= goes before c= and other kept lines after it.
int MediaLineRank(char type) { return type == 'i' ? 0 : 1; }

void SortLines(std::vector<SdpLine>& lines, int (*rank)(char)) {
  // Stable, so lines with the same rank stay in input order. That matters for kept lines whose
  // meaning depends on their neighbours, such as r= after a t=.
  std::stable_sort(lines.begin(), lines.end(), [rank](const SdpLine& a, const SdpLine& b) {
    return rank(a.type) < rank(b.type);
  });
}

// Puts the three lists into the order in which PutRtp writes them. Stability keeps several rtcp-fb
// lines of one payload type in their input order.
void SortRtp(MediaSection& m) {
  const Ranks rank(m);
  auto by_rank = [&rank](const auto& a, const auto& b) {
    return rank(a.payload_type) < rank(b.payload_type);
  };
  std::stable_sort(m.rtpmaps.begin(), m.rtpmaps.end(), by_rank);
  std::stable_sort(m.fmtps.begin(), m.fmtps.end(), by_rank);
  std::stable_sort(m.rtcp_feedback.begin(), m.rtcp_feedback.end(), by_rank);
}

base::Error At(const base::Error& e, std::size_t line, std::string_view what) {
  std::string format = "%w (line " + std::to_string(line);
  if (!what.empty()) format += ": " + std::string(what);
  format += ")";
  return base::Error::Wrap(format, e);
}

// Holds the state of one parse. Run moves the result out at the end, so an instance serves for a
// single text.
class Parser {
 public:
  base::Result<SessionDescription> Run(std::string_view text);

 private:
  struct Line {
    // Position in the input counted from 1, blank lines included, so that error messages point at
    // the right line.
    std::size_t number;
    std::string_view text;
  };

  base::Error ParseOrigin(std::string_view v);
  base::Error ParseTiming(std::string_view v);
  base::Error ParseConnection(std::string_view v, std::optional<Connection>& out);
  base::Error ParseMediaLine(std::string_view v);
  base::Error ParseAttribute(std::string_view v);
  base::Error SessionAttribute(std::string_view name, const std::optional<std::string>& value);
  base::Error MediaAttribute(MediaSection& m, std::string_view name,
                             const std::optional<std::string>& value);
  // Attributes valid at both levels.
  base::Error ParseIceCredential(std::string_view name, const std::optional<std::string>& value,
                                 std::string& out);
  base::Error ParseIceOptions(const std::optional<std::string>& value,
                              std::vector<std::string>& out);
  base::Error ParseFingerprintAttribute(const std::optional<std::string>& value,
                                        std::vector<Fingerprint>& out);
  base::Error ParseSetupAttribute(const std::optional<std::string>& value,
                                  std::optional<Setup>& out);
  // Payload-type attributes; *kept is set when the format is not a number
  // and the line stays an unmodelled attribute.
  base::Error ParseRtpMap(MediaSection& m, std::string_view v, bool* kept);
  base::Error ParseFmtp(MediaSection& m, std::string_view v, bool* kept);
  base::Error ParseRtcpFb(MediaSection& m, std::string_view v, bool* kept);
  base::Error ParseExtMap(MediaSection& m, std::string_view v);
  base::Error ParseMsid(MediaSection& m, std::string_view v);
  base::Error ParseSsrc(MediaSection& m, std::string_view v);
  base::Error ParseSsrcGroup(MediaSection& m, std::string_view v);

  // Bad and Duplicate report line_, so Run has to set it before it calls a handler.
  base::Error Bad(std::string_view name) const { return At(ErrSdpAttribute, line_, name); }
  base::Error Duplicate(std::string_view name) const { return At(ErrSdpDuplicate, line_, name); }

  SessionDescription sd_;
  std::size_t line_ = 0;
  // Needed because "t=0 0" is valid input, so the stored times cannot show whether a t= line was
  // read.
  bool timing_seen_ = false;
};

base::Result<SessionDescription> Parser::Run(std::string_view text) {
  // Checked before any splitting, so oversized text costs no work.
  if (text.size() > kMaxSdpSize) return ErrSdpTooLarge;

  // The lines are views into the caller's text, which must stay alive for the whole of Run.
  // Whatever goes into sd_ is copied to strings.
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counts blank lines as well, so they use up the line limit too.
    if (++number > kMaxSdpLines) return ErrSdpTooLarge;
    // Takes off one CR, which accepts both CRLF and plain LF endings. A CR left anywhere else
    // makes the line a syntax error below.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    // The length test comes before the look at l[1]. Passing it guarantees a lower-case type
    // letter and '=' on each stored line, so text[0] and substr(2) need no checks later. An empty
    // value such as "s=" is fine.
    if (l.find('\r') != std::string_view::npos || l.find('\0') != std::string_view::npos ||
        l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z') {
      return At(ErrSdpSyntax, number, "");
    }
    lines.push_back({number, l});
  }

  // The first three lines are fixed by position, and each missing or misplaced one has its own
  // error.
  if (lines.empty() || lines[0].text != "v=0") return ErrSdpVersion;
  if (lines.size() < 2 || lines[1].text[0] != 'o') return ErrSdpOrigin;
  line_ = lines[1].number;
  if (base::Error e = ParseOrigin(lines[1].text.substr(2))) return e;
  if (lines.size() < 3 || lines[2].text[0] != 's') return ErrSdpSessionName;
  sd_.session_name = lines[2].text.substr(2);

  for (std::size_t i = 3; i < lines.size(); ++i) {
    line_ = lines[i].number;
    const char type = lines[i].text[0];
    const std::string_view v = lines[i].text.substr(2);
    // Stores the line as raw text with whichever level is current: the session until an m= line
    // has been accepted, then the latest section.
    auto keep = [&] {
      auto& target = sd_.media.empty() ? sd_.other_lines : sd_.media.back().other_lines;
      target.push_back({type, std::string(v)});
    };
    base::Error e;
    switch (type) {
      case 'v':
      case 'o':
      case 's':
        return At(ErrSdpSyntax, line_, "v=, o= or s= out of place");
      case 'm':
        e = ParseMediaLine(v);
        break;
      case 'c':
        // A c= line may appear once at session level and once in each section, so the slot passed
        // here depends on the level.
        e = ParseConnection(v, sd_.media.empty() ? sd_.connection : sd_.media.back().connection);
        break;
      case 't':
        // Only the first session-level t= is modelled.
        if (sd_.media.empty() && !timing_seen_) {
          e = ParseTiming(v);
        } else {
          // Further session t= lines, and a t= inside a section, stay raw. At session level they
          // have rank 2 and are written after the modelled t=, so reading the output again picks
          // the same first one.
          keep();
        }
        break;
      case 'a':
        e = ParseAttribute(v);
        break;
      default:
        keep();
        break;
    }
    if (e) return e;
  }

  // Sorting waits until all lines are read, because a section's rtpmap, fmtp and rtcp-fb lines may
  // come in any order.
  SortLines(sd_.other_lines, SessionLineRank);
  for (MediaSection& m : sd_.media) {
    SortLines(m.other_lines, MediaLineRank);
    SortRtp(m);
  }
  // sd_ is a member, so without the explicit move the whole description would be copied.
  return std::move(sd_);
}

base::Error Parser::ParseTiming(std::string_view v) {
  const auto f = Split(v, ' ');
  // The field count is tested before f[0] and f[1] are touched. A wrong count yields nullopt and
  // shares the error below with bad numbers.
  const auto start = f.size() == 2 ? ParseDecimal(f[0], UINT64_MAX) : std::nullopt;
  const auto stop = f.size() == 2 ? ParseDecimal(f[1], UINT64_MAX) : std::nullopt;
  if (!start || !stop) return At(ErrSdpTiming, line_, "");
  sd_.start_time = *start;
  sd_.stop_time = *stop;
  timing_seen_ = true;
  return {};
}

base::Error Parser::ParseOrigin(std::string_view v) {
  const auto f = Split(v, ' ');
  // Exactly six fields, in the order user name, session id, session version, network type, address
  // type, address. A doubled space makes an empty field and fails here.
  if (f.size() != 6 || std::any_of(f.begin(), f.end(), [](auto s) { return s.empty(); })) {
    return At(ErrSdpOrigin, line_, "");
  }
  const auto id = ParseDecimal(f[1], UINT64_MAX);
  const auto version = ParseDecimal(f[2], UINT64_MAX);
  if (!id || !version || !IsToken(f[3]) || !IsToken(f[4])) return At(ErrSdpOrigin, line_, "");
  sd_.origin = {std::string(f[0]), *id, *version, std::string(f[3]), std::string(f[4]),
                std::string(f[5])};
  return {};
}

base::Error Parser::ParseConnection(std::string_view v, std::optional<Connection>& out) {
  // A second c= at the same level is an error, not an override.
  if (out) return At(ErrSdpDuplicate, line_, "c=");
  const auto f = Split(v, ' ');
  // The address needs to be non-empty but not a token, since characters such as ':' and '/' occur
  // in addresses and are not token characters.
  if (f.size() != 3 || !IsToken(f[0]) || !IsToken(f[1]) || f[2].empty()) {
    return At(ErrSdpConnection, line_, "");
  }
  out = Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  return {};
}

base::Error Parser::ParseMediaLine(std::string_view v) {
  // Checked before the section is built, so the list cannot grow past the limit.
  if (sd_.media.size() >= kMaxMediaSections) return ErrSdpTooLarge;
  const auto f = Split(v, ' ');
  auto bad = [this](std::string_view what) { return At(ErrSdpMediaLine, line_, what); };
  if (f.size() < 4) return bad("too few fields");
  MediaSection m;
  if (!IsToken(f[0])) return bad("media");
  m.media = f[0];

  // The port may carry a count: "49170/2" gives port 49170 and count 2. Without a slash, substr
  // takes the whole field. Port 0 is accepted, a count of 0 is not.
  const std::size_t slash = f[1].find('/');
  const auto port = ParseDecimal(f[1].substr(0, slash), 65535);
  if (!port) return bad("port");
  m.port = static_cast<std::uint16_t>(*port);
  if (slash != std::string_view::npos) {
    const auto count = ParseDecimal(f[1].substr(slash + 1), UINT32_MAX);
    if (!count || *count == 0) return bad("port count");
    m.port_count = static_cast<std::uint32_t>(*count);
  }

  bool rtp = false;
  // '/' is not a token character, so the protocol is checked part by part. "UDP/TLS/RTP/SAVPF" has
  // a part equal to "RTP" and makes the formats payload types; "UDP/DTLS/SCTP" does not.
  for (const std::string_view part : Split(f[2], '/')) {
    if (!IsToken(part)) return bad("proto");
    rtp = rtp || part == "RTP";
  }
  m.proto = f[2];

  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!IsToken(f[i])) return bad("format");
    if (rtp) {
      // Two checks give two errors: "opus" on an RTP line is a malformed m=, while "128" is a
      // number outside the payload type range.
      if (!IsAllDigits(f[i])) return bad("format");
      if (!ParseDecimal(f[i], kMaxPayloadType)) return At(ErrSdpPayloadType, line_, "m=");
    }
    m.formats.emplace_back(f[i]);
  }
  // Added once complete. From here on, following lines belong to this section.
  sd_.media.push_back(std::move(m));
  return {};
}

base::Error Parser::ParseAttribute(std::string_view v) {
  const std::size_t colon = v.find(':');
  const std::string_view name = v.substr(0, colon);
  if (!IsToken(name)) return At(ErrSdpSyntax, line_, "attribute name");
  // Absent and empty values are kept apart: "a=x" leaves nullopt, "a=x:" gives an empty string.
  // Flag attributes refuse both an empty and a filled value, and PutOthers needs the difference to
  // write the line as it was.
  std::optional<std::string> value;
  if (colon != std::string_view::npos) value = std::string(v.substr(colon + 1));
  if (sd_.media.empty()) return SessionAttribute(name, value);
  return MediaAttribute(sd_.media.back(), name, value);
}

base::Error Parser::ParseIceCredential(std::string_view name,
                                       const std::optional<std::string>& value, std::string& out) {
  // An accepted credential has at least 4 characters, so a non-empty string means the attribute
  // was already seen at this level.
  if (!out.empty()) return Duplicate(name);
  const std::size_t min = name == "ice-ufrag" ? kMinUfrag : kMinPwd;
  if (!value || value->size() < min || value->size() > kMaxIceCredential ||
      !std::all_of(value->begin(), value->end(), IsIceChar)) {
    return Bad(name);
  }
  out = *value;
  return {};
}

base::Error Parser::ParseIceOptions(const std::optional<std::string>& value,
                                    std::vector<std::string>& out) {
  if (!value) return Bad("ice-options");
  // Repeated ice-options lines add to the same list, which is later written as one line. An empty
  // value splits into one empty tag and is refused.
  for (const std::string_view tag : Split(*value, ' ')) {
    if (!IsToken(tag)) return Bad("ice-options");
    out.emplace_back(tag);
  }
  return {};
}

base::Error Parser::ParseFingerprintAttribute(const std::optional<std::string>& value,
                                              std::vector<Fingerprint>& out) {
  if (!value) return Bad("fingerprint");
  const auto [algorithm, hex] = CutSpace(*value);
  if (!IsToken(algorithm)) return Bad("fingerprint");
  auto digest = ParseFingerprint(hex);
  if (!digest) return Bad("fingerprint");
  // Lower-cased so that DigestSize can match it and "SHA-256" is stored like "sha-256".
  Fingerprint fp{base::ToLowerAscii(algorithm), std::move(*digest)};
  // For a known hash the digest length must fit, such as 32 bytes for sha-256. Unknown algorithms
  // are kept with the length ParseFingerprint returned.
  if (const auto size = DigestSize(fp.algorithm); size && *size != fp.digest.size()) {
    return Bad("fingerprint");
  }
  out.push_back(std::move(fp));
  return {};
}

base::Error Parser::ParseSetupAttribute(const std::optional<std::string>& value,
                                        std::optional<Setup>& out) {
  if (out) return Duplicate("setup");
  // A missing value and an unknown word both become nullopt and share one error.
  const auto setup = value ? ParseSetup(*value) : std::nullopt;
  if (!setup) return Bad("setup");
  out = setup;
  return {};
}

// Handles attributes before the first m=. Names that have a field just in MediaSection, such as
// the direction attributes, fall through to the end and are kept raw, so they set nothing on the
// sections that follow.
base::Error Parser::SessionAttribute(std::string_view name,
                                     const std::optional<std::string>& value) {
  if (name == "group") {
    if (!value) return Bad(name);
    const auto f = Split(*value, ' ');
    if (!std::all_of(f.begin(), f.end(), IsToken)) return Bad(name);
    // "BUNDLE 0 1" gives semantics "BUNDLE" and mids "0" and "1". A group without mids is
    // accepted.
    Group g{std::string(f[0]), {}};
    for (std::size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
    sd_.groups.push_back(std::move(g));
    return {};
  }
  if (name == "ice-options") return ParseIceOptions(value, sd_.ice_options);
  if (name == "ice-ufrag") return ParseIceCredential(name, value, sd_.ice_ufrag);
  if (name == "ice-pwd") return ParseIceCredential(name, value, sd_.ice_pwd);
  if (name == "fingerprint") return ParseFingerprintAttribute(value, sd_.fingerprints);
  if (name == "setup") return ParseSetupAttribute(value, sd_.setup);
  if (name == "ice-lite" || name == "extmap-allow-mixed") {
    // Even an empty value, as in "ice-lite:", is refused. Repeating the flag is harmless.
    if (value) return Bad(name);
    (name == "ice-lite" ? sd_.ice_lite : sd_.extmap_allow_mixed) = true;
    return {};
  }
  if (name == "msid-semantic") {
    if (!sd_.msid_semantic.empty()) return Duplicate(name);
    if (!value) return Bad(name);
    // Often written with a space after the colon.
    std::string_view v = *value;
    while (v.starts_with(' ')) v.remove_prefix(1);
    // " WMS *" becomes semantic "WMS" with the single id "*", which counts as a token. ToString
    // puts one space back after the colon.
    const auto f = Split(v, ' ');
    if (!std::all_of(f.begin(), f.end(), IsToken)) return Bad(name);
    sd_.msid_semantic = f[0];
    for (std::size_t i = 1; i < f.size(); ++i) sd_.msid_semantic_ids.emplace_back(f[i]);
    return {};
  }
  sd_.other_attributes.push_back({std::string(name), value});
  return {};
}

// Tries the names in turn; each match either stores the value or returns an error. Single-valued
// attributes use their own field to detect a repeat, while list attributes such as candidate or
// msid append.
base::Error Parser::MediaAttribute(MediaSection& m, std::string_view name,
                                   const std::optional<std::string>& value) {
  // Property attributes: no value allowed.
  bool* flag = nullptr;
  if (name == "rtcp-mux") flag = &m.rtcp_mux;
  if (name == "rtcp-rsize") flag = &m.rtcp_rsize;
  if (name == "bundle-only") flag = &m.bundle_only;
  if (name == "extmap-allow-mixed") flag = &m.extmap_allow_mixed;
  if (name == "end-of-candidates") flag = &m.end_of_candidates;
  if (flag) {
    if (value) return Bad(name);
    *flag = true;
    return {};
  }
  if (const auto direction = DirectionAttribute(name)) {
    if (value) return Bad(name);
    // Any second direction is a duplicate, even if it repeats the first one.
    if (m.direction) return Duplicate(name);
    m.direction = direction;
    return {};
  }

  if (name == "candidate") {
    // Only the bare value: the prefixes ParseCandidate also takes would not
    // survive writing.
    if (!value || value->starts_with("a=") || value->starts_with("candidate:")) {
      return At(ErrCandidateSyntax, line_, "candidate");
    }
    auto c = ParseCandidate(*value);
    if (c.ok()) {
      m.candidates.push_back(std::move(c).value());
      return {};
    }
    // A well-formed candidate of an unsupported kind does not fail the description: it is kept as
    // a raw attribute. Other candidate errors end the parse.
    if (!c.error().Is(ErrCandidateUnsupported)) return At(c.error(), line_, "candidate");
    m.other_attributes.push_back({std::string(name), value});
    return {};
  }
  if (name == "mid") {
    if (!m.mid.empty()) return Duplicate(name);
    // Requiring a token keeps a stored mid non-empty, which the duplicate test above and FindMedia
    // both depend on.
    if (!value || !IsToken(*value)) return Bad(name);
    m.mid = *value;
    return {};
  }
  if (name == "ice-ufrag") return ParseIceCredential(name, value, m.ice_ufrag);
  if (name == "ice-pwd") return ParseIceCredential(name, value, m.ice_pwd);
  if (name == "ice-options") return ParseIceOptions(value, m.ice_options);
  if (name == "fingerprint") return ParseFingerprintAttribute(value, m.fingerprints);
  if (name == "setup") return ParseSetupAttribute(value, m.setup);
  if (name == "sctp-port") {
    if (m.sctp_port) return Duplicate(name);
    const auto port = value ? ParseDecimal(*value, 65535) : std::nullopt;
    if (!port) return Bad(name);
    m.sctp_port = static_cast<std::uint16_t>(*port);
    return {};
  }
  if (name == "sctpmap") {
    if (m.sctpmap) return Duplicate(name);
    if (!value) return Bad(name);
    const auto f = Split(*value, ' ');
    // Reading f[0] ahead of the size check is fine because Split returns at least one piece. "5000
    // webrtc-datachannel 1024" gives port 5000, the app name and 1024 streams; the last field may
    // be missing.
    const auto port = ParseDecimal(f[0], 65535);
    if (!port || f.size() < 2 || f.size() > 3 || !IsToken(f[1])) return Bad(name);
    SctpMap map{static_cast<std::uint16_t>(*port), std::string(f[1]), std::nullopt};
    if (f.size() == 3) {
      const auto streams = ParseDecimal(f[2], UINT32_MAX);
      if (!streams) return Bad(name);
      map.streams = static_cast<std::uint32_t>(*streams);
    }
    m.sctpmap = std::move(map);
    return {};
  }
  if (name == "max-message-size") {
    if (m.max_message_size) return Duplicate(name);
    const auto size = value ? ParseDecimal(*value, UINT64_MAX) : std::nullopt;
    if (!size) return Bad(name);
    // Zero is stored as a value of its own and differs from an absent attribute, since the field
    // is optional.
    m.max_message_size = *size;
    return {};
  }

  base::Error e;
  bool kept = false;
  const bool needs_value = name == "rtpmap" || name == "fmtp" || name == "rtcp-fb" ||
                           name == "extmap" || name == "msid" || name == "ssrc" ||
                           name == "ssrc-group";
  // Has to come before the dispatch below, which dereferences value without looking.
  if (needs_value && !value) return Bad(name);
  if (name == "rtpmap") {
    e = ParseRtpMap(m, *value, &kept);
  } else if (name == "fmtp") {
    e = ParseFmtp(m, *value, &kept);
  } else if (name == "rtcp-fb") {
    e = ParseRtcpFb(m, *value, &kept);
  } else if (name == "extmap") {
    e = ParseExtMap(m, *value);
  } else if (name == "msid") {
    e = ParseMsid(m, *value);
  } else if (name == "ssrc") {
    e = ParseSsrc(m, *value);
  } else if (name == "ssrc-group") {
    e = ParseSsrcGroup(m, *value);
  } else {
    // An unknown name takes the same route as a non-numeric format: stored raw, with or without a
    // value.
    kept = true;
  }
  if (e) return e;
  if (kept) m.other_attributes.push_back({std::string(name), value});
  return {};
}

// The payload type at the start of an rtpmap/fmtp/rtcp-fb value: nothing
// and no error for a non-numeric format (kept unmodelled), an error for a
// number out of range.
std::optional<std::uint8_t> PayloadType(std::string_view s, base::Error* e, std::size_t line,
                                        std::string_view name) {
  // ParseDecimal returns nullopt both for "not a number" and for "too large", so the digits are
  // tested first to tell them apart. Callers must look at *e before they treat an empty result as
  // a format to keep.
  if (!IsAllDigits(s)) return std::nullopt;
  const auto pt = ParseDecimal(s, kMaxPayloadType);
  if (!pt) {
    *e = At(ErrSdpPayloadType, line, name);
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*pt);
}

base::Error Parser::ParseRtpMap(MediaSection& m, std::string_view v, bool* kept) {
  const auto [format, rest] = CutSpace(v);
  base::Error e;
  const auto pt = PayloadType(format, &e, line_, "rtpmap");
  if (e) return e;
  if (!pt) {
    *kept = true;
    return {};
  }
  // One rtpmap per payload type. The type need not appear in the m= formats; if it does not, its
  // line sorts after the listed ones.
  if (m.FindRtpMap(*pt)) return Duplicate("rtpmap");
  // "111 opus/48000/2" leaves "opus", "48000" and "2" here. The channel count is optional and
  // stays unset when missing, so the writer adds "/1" just where it was given.
  const auto f = Split(rest, '/');
  if (f.size() < 2 || f.size() > 3 || !IsToken(f[0])) return Bad("rtpmap");
  const auto clock = ParseDecimal(f[1], UINT32_MAX);
  if (!clock || *clock == 0) return Bad("rtpmap");
  RtpMap r{*pt, std::string(f[0]), static_cast<std::uint32_t>(*clock), std::nullopt};
  if (f.size() == 3) {
    const auto channels = ParseDecimal(f[2], UINT32_MAX);
    if (!channels || *channels == 0) return Bad("rtpmap");
    r.channels = static_cast<std::uint32_t>(*channels);
  }
  m.rtpmaps.push_back(std::move(r));
  return {};
}

base::Error Parser::ParseFmtp(MediaSection& m, std::string_view v, bool* kept) {
  const auto [format, rest] = CutSpace(v);
  base::Error e;
  const auto pt = PayloadType(format, &e, line_, "fmtp");
  if (e) return e;
  if (!pt) {
    *kept = true;
    return {};
  }
  if (m.FindFmtp(*pt)) return Duplicate("fmtp");
  // The parameters are stored unparsed and written back unchanged; Params splits them on demand.
  m.fmtps.push_back({*pt, std::string(rest)});
  return {};
}

base::Error Parser::ParseRtcpFb(MediaSection& m, std::string_view v, bool* kept) {
  const auto [format, rest] = CutSpace(v);
  RtcpFeedback fb;
  if (format != "*") {
    base::Error e;
    fb.payload_type = PayloadType(format, &e, line_, "rtcp-fb");
    if (e) return e;
    // Must return here. Going on would store the line with no payload type, which elsewhere means
    // "*" and would apply it to all formats.
    if (!fb.payload_type) {
      *kept = true;
      return {};
    }
  }
  // "nack pli" gives type "nack" and parameter "pli". Several feedback lines for one type are
  // normal, so there is no duplicate check.
  const auto [type, parameter] = CutSpace(rest);
  if (!IsToken(type)) return Bad("rtcp-fb");
  fb.type = type;
  fb.parameter = parameter;
  m.rtcp_feedback.push_back(std::move(fb));
  return {};
}

base::Error Parser::ParseExtMap(MediaSection& m, std::string_view v) {
  // Cut at the space first: the URI may hold slashes, and the search for '/' below must see just
  // the id and direction, as in "3/sendonly".
  const auto [entry, rest] = CutSpace(v);
  const std::size_t slash = entry.find('/');
  const auto id = ParseDecimal(entry.substr(0, slash), 65535);
  // Accepted ids are 1 to 256 and 4096 to 4351, so the later cast to 16 bits loses nothing.
  if (!id || *id == 0 || (*id > 256 && (*id < 4096 || *id > 4351))) return Bad("extmap");
  ExtMap x;
  x.id = static_cast<std::uint16_t>(*id);
  if (slash != std::string_view::npos) {
    x.direction = ParseDirectionValue(entry.substr(slash + 1));
    // A slash promises a direction; an unknown or empty one is an error and is not ignored.
    if (!x.direction) return Bad("extmap");
  }
  const auto [uri, attributes] = CutSpace(rest);
  if (uri.empty()) return Bad("extmap");
  x.uri = uri;
  x.attributes = attributes;
  m.extmaps.push_back(std::move(x));
  return {};
}

base::Error Parser::ParseMsid(MediaSection& m, std::string_view v) {
  // CutSpace would not do here, as it gives the same result for "s" and "s ". With the position
  // known, a trailing space means an empty track id and is refused. A third field fails too,
  // because a space is not a token character.
  const std::size_t sp = v.find(' ');
  const std::string_view stream = v.substr(0, sp);
  auto valid = [](std::string_view id) { return IsToken(id) && id.size() <= kMaxMsidId; };
  if (!valid(stream)) return Bad("msid");
  Msid msid{std::string(stream), {}};
  if (sp != std::string_view::npos) {
    const std::string_view track = v.substr(sp + 1);
    if (!valid(track)) return Bad("msid");
    msid.track_id = track;
  }
  m.msids.push_back(std::move(msid));
  return {};
}

base::Error Parser::ParseSsrc(MediaSection& m, std::string_view v) {
  const auto [id, rest] = CutSpace(v);
  const auto ssrc = ParseDecimal(id, UINT32_MAX);
  if (!ssrc) return Bad("ssrc");
  // Splits at the first colon, so the value may contain more of them: "1234 cname:a:b" gives
  // attribute "cname" and value "a:b". An ssrc without an attribute fails the token test.
  const std::size_t colon = rest.find(':');
  const std::string_view attribute = rest.substr(0, colon);
  if (!IsToken(attribute)) return Bad("ssrc");
  SsrcAttribute a{static_cast<std::uint32_t>(*ssrc), std::string(attribute), {}};
  if (colon != std::string_view::npos) a.value = rest.substr(colon + 1);
  m.ssrcs.push_back(std::move(a));
  return {};
}

base::Error Parser::ParseSsrcGroup(MediaSection& m, std::string_view v) {
  const auto f = Split(v, ' ');
  // "FID 1 2" gives semantics "FID" and two ssrcs. A group with no ssrcs is accepted.
  if (!IsToken(f[0])) return Bad("ssrc-group");
  SsrcGroup g{std::string(f[0]), {}};
  for (std::size_t i = 1; i < f.size(); ++i) {
    const auto ssrc = ParseDecimal(f[i], UINT32_MAX);
    if (!ssrc) return Bad("ssrc-group");
    g.ssrcs.push_back(static_cast<std::uint32_t>(*ssrc));
  }
  m.ssrc_groups.push_back(std::move(g));
  return {};
}

// Writing.

void Put(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

// An empty value means no colon. Attributes where "x:" must differ from "x" go through PutOthers.
void PutAttribute(std::string& out, std::string_view name, std::string_view value = {}) {
  out += "a=";
  out += name;
  if (!value.empty()) {
    out += ':';
    out += value;
  }
  out += "\r\n";
}

// Writes just the lines of one rank. The caller invokes it once for each slot, so the output order
// is right even for a description whose lines were not sorted by the parser.
void PutLines(std::string& out, const std::vector<SdpLine>& lines, int (*rank)(char), int which) {
  for (const SdpLine& l : lines) {
    if (rank(l.type) == which) Put(out, l.type, l.value);
  }
}

void PutConnection(std::string& out, const std::optional<Connection>& c) {
  if (c) Put(out, 'c', c->net_type + ' ' + c->addr_type + ' ' + c->address);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

void PutIce(std::string& out, const std::string& ufrag, const std::string& pwd,
            const std::vector<std::string>& options) {
  if (!ufrag.empty()) PutAttribute(out, "ice-ufrag", ufrag);
  if (!pwd.empty()) PutAttribute(out, "ice-pwd", pwd);
  if (!options.empty()) PutAttribute(out, "ice-options", Join(options));
}

void PutDtls(std::string& out, const std::vector<Fingerprint>& fingerprints,
             const std::optional<Setup>& setup) {
  for (const Fingerprint& fp : fingerprints) {
    PutAttribute(out, "fingerprint", fp.algorithm + ' ' + FormatFingerprint(fp.digest));
  }
  if (setup) PutAttribute(out, "setup", ToString(*setup));
}

void PutOthers(std::string& out, const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) {
    out += "a=" + a.name;
    // Tests presence and not emptiness, so an empty value keeps its colon.
    if (a.value) out += ':' + *a.value;
    out += "\r\n";
  }
}

// Leaves out the separator when tail is empty. A trailing space would change the meaning on
// reading, for example for msid.
std::string WithSpace(std::string head, const std::string& tail) {
  if (!tail.empty()) head += ' ' + tail;
  return head;
}

void PutRtp(std::string& out, const MediaSection& m) {
  // Every rtpmap, fmtp and rtcp-fb line keyed by (rank, kind, index).
  struct Item {
    std::size_t rank;
    // 0 is rtpmap, 1 is fmtp and 2 is rtcp-fb, which is also their order within one payload type.
    int kind;
    std::size_t index;
  };
  const Ranks rank(m);
  std::vector<Item> items;
  for (std::size_t i = 0; i < m.rtpmaps.size(); ++i) {
    items.push_back({rank(m.rtpmaps[i].payload_type), 0, i});
  }
  for (std::size_t i = 0; i < m.fmtps.size(); ++i) {
    items.push_back({rank(m.fmtps[i].payload_type), 1, i});
  }
  for (std::size_t i = 0; i < m.rtcp_feedback.size(); ++i) {
    items.push_back({rank(m.rtcp_feedback[i].payload_type), 2, i});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // For formats "111 96" this writes the rtpmap, fmtp and rtcp-fb lines of 111, then those of
    // 96, and "*" feedback last. Unlisted types share one rank, so theirs are grouped by kind.
    // Items with equal keys were added in index order, and the stable sort keeps that.
    return a.rank != b.rank ? a.rank < b.rank : a.kind < b.kind;
  });
  for (const Item& it : items) {
    if (it.kind == 0) {
      const RtpMap& r = m.rtpmaps[it.index];
      std::string v =
          std::to_string(r.payload_type) + ' ' + r.encoding + '/' + std::to_string(r.clock_rate);
      if (r.channels) v += '/' + std::to_string(*r.channels);
      PutAttribute(out, "rtpmap", v);
    } else if (it.kind == 1) {
      const Fmtp& f = m.fmtps[it.index];
      PutAttribute(out, "fmtp", WithSpace(std::to_string(f.payload_type), f.parameters));
    } else {
      const RtcpFeedback& fb = m.rtcp_feedback[it.index];
      const std::string pt = fb.payload_type ? std::to_string(*fb.payload_type) : "*";
      PutAttribute(out, "rtcp-fb", WithSpace(pt + ' ' + fb.type, fb.parameter));
    }
  }
}

// Writes one section in a fixed order: m=, i=, c=, the other kept lines, then the attributes.
// Optional fields that are unset produce no line, so defaults are not spelled out.
void PutMedia(std::string& out, const MediaSection& m) {
  std::string line = m.media + ' ' + std::to_string(m.port);
  if (m.port_count) line += '/' + std::to_string(*m.port_count);
  line += ' ' + m.proto;
  for (const std::string& f : m.formats) line += ' ' + f;
  Put(out, 'm', line);
  PutLines(out, m.other_lines, MediaLineRank, 0);
  PutConnection(out, m.connection);
  PutLines(out, m.other_lines, MediaLineRank, 1);

  if (!m.mid.empty()) PutAttribute(out, "mid", m.mid);
  PutIce(out, m.ice_ufrag, m.ice_pwd, m.ice_options);
  PutDtls(out, m.fingerprints, m.setup);
  if (m.bundle_only) PutAttribute(out, "bundle-only");
  if (m.extmap_allow_mixed) PutAttribute(out, "extmap-allow-mixed");
  for (const ExtMap& x : m.extmaps) {
    std::string v = std::to_string(x.id);
    if (x.direction) {
      v += '/';
      v += ToString(*x.direction);
    }
    PutAttribute(out, "extmap", WithSpace(v + ' ' + x.uri, x.attributes));
  }
  // The direction's text is the attribute name itself, with no value.
  if (m.direction) PutAttribute(out, ToString(*m.direction));
  for (const Msid& id : m.msids) PutAttribute(out, "msid", WithSpace(id.stream_id, id.track_id));
  if (m.rtcp_mux) PutAttribute(out, "rtcp-mux");
  if (m.rtcp_rsize) PutAttribute(out, "rtcp-rsize");
  PutRtp(out, m);
  if (m.sctpmap) {
    std::string v = std::to_string(m.sctpmap->port) + ' ' + m.sctpmap->app;
    if (m.sctpmap->streams) v += ' ' + std::to_string(*m.sctpmap->streams);
    PutAttribute(out, "sctpmap", v);
  }
  if (m.sctp_port) PutAttribute(out, "sctp-port", std::to_string(*m.sctp_port));
  if (m.max_message_size) {
    PutAttribute(out, "max-message-size", std::to_string(*m.max_message_size));
  }
  for (const SsrcGroup& g : m.ssrc_groups) {
    std::string v = g.semantics;
    for (const std::uint32_t s : g.ssrcs) v += ' ' + std::to_string(s);
    PutAttribute(out, "ssrc-group", v);
  }
  for (const SsrcAttribute& s : m.ssrcs) {
    std::string v = std::to_string(s.ssrc) + ' ' + s.attribute;
    if (!s.value.empty()) v += ':' + s.value;
    PutAttribute(out, "ssrc", v);
  }
  PutOthers(out, m.other_attributes);
  for (const Candidate& c : m.candidates) {
    // Bypasses PutAttribute, so the candidate's own text has to supply the attribute name and
    // colon.
    out += "a=" + c.ToString() + "\r\n";
  }
  // Comes after the candidates it closes.
  if (m.end_of_candidates) PutAttribute(out, "end-of-candidates");
}

}  // namespace

std::string_view ToString(Setup s) {
  switch (s) {
    case Setup::kActpass:
      return "actpass";
    case Setup::kActive:
      return "active";
    case Setup::kPassive:
      return "passive";
    case Setup::kHoldconn:
      return "holdconn";
  }
  // Reached just for a value outside the enum; it gives the writer a valid word in that case.
  return "actpass";
}

std::string_view ToString(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  return "sendrecv";
}

// Reads the parameters as a list split at semicolons: "minptime=10; useinbandfec=1" gives two
// entries. Blank items are skipped, and an item without '=' becomes a key with an empty value.
// emplace does not overwrite, so the first of two equal keys wins. Keys are case-sensitive.
std::map<std::string, std::string> Fmtp::Params() const {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::map<std::string, std::string> out;
  for (const std::string_view item : Split(parameters, ';')) {
    const std::string_view t = trim(item);
    if (t.empty()) continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
      out.emplace(std::string(t), std::string());
    } else {
      // Cuts at the first '=', so later ones, such as base64 padding, stay in the value.
      out.emplace(std::string(trim(t.substr(0, eq))), std::string(trim(t.substr(eq + 1))));
    }
  }
  return out;
}

std::optional<std::string> Fmtp::Param(std::string_view key) const {
  // Builds the whole map on each call; a caller that needs several keys does better to call Params
  // once. An empty string means the key is there without a value, nullopt that it is missing.
  const auto params = Params();
  const auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

MediaKind MediaSection::Kind() const {
  if (media == "audio") return MediaKind::kAudio;
  if (media == "video") return MediaKind::kVideo;
  if (media == "application") return MediaKind::kApplication;
  return MediaKind::kOther;
}

// The pointer refers into rtpmaps and becomes invalid when that vector grows. ParseRtpMap uses a
// non-null result to spot duplicates.
const RtpMap* MediaSection::FindRtpMap(std::uint8_t payload_type) const {
  for (const RtpMap& r : rtpmaps) {
    if (r.payload_type == payload_type) return &r;
  }
  return nullptr;
}

const Fmtp* MediaSection::FindFmtp(std::uint8_t payload_type) const {
  for (const Fmtp& f : fmtps) {
    if (f.payload_type == payload_type) return &f;
  }
  return nullptr;
}

std::vector<RtcpFeedback> MediaSection::FeedbackFor(std::uint8_t payload_type) const {
  std::vector<RtcpFeedback> out;
  for (const RtcpFeedback& fb : rtcp_feedback) {
    // Entries without a payload type apply to all formats and are included. After parsing they
    // come last, as Ranks sorts them behind the numbered ones.
    if (!fb.payload_type || *fb.payload_type == payload_type) out.push_back(fb);
  }
  return out;
}

const std::string& SessionDescription::EffectiveIceUfrag(const MediaSection& m) const {
  // A section's own value wins over the session's. The user fragment and the password fall back
  // separately. The result refers to a string inside m or this object, so both must stay alive
  // while it is used.
  return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag;
}

const std::string& SessionDescription::EffectiveIcePwd(const MediaSection& m) const {
  return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd;
}

std::span<const Fingerprint> SessionDescription::EffectiveFingerprints(
    const MediaSection& m) const {
  // All or nothing: one fingerprint in the section hides the session's whole list, and the two are
  // not merged. The span views the chosen vector without copying it.
  return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}

std::optional<Setup> SessionDescription::EffectiveSetup(const MediaSection& m) const {
  return m.setup ? m.setup : setup;
}

std::span<const std::string> SessionDescription::EffectiveIceOptions(const MediaSection& m) const {
  return m.ice_options.empty() ? ice_options : m.ice_options;
}

const MediaSection* SessionDescription::FindMedia(std::string_view mid) const {
  // Sections without a=mid have an empty mid, so an empty key would otherwise match the first of
  // them.
  if (mid.empty()) return nullptr;
  for (const MediaSection& m : media) {
    if (m.mid == mid) return &m;
  }
  return nullptr;
}

MediaSection* SessionDescription::FindMedia(std::string_view mid) {
  // The const overload does the search. Casting const away is valid because this object is not
  // const here.
  return const_cast<MediaSection*>(std::as_const(*this).FindMedia(mid));
}

std::string SessionDescription::ToString() const {
  std::string out;
  out.reserve(1024 + 512 * media.size());
  Put(out, 'v', std::to_string(version));
  Put(out, 'o',
      origin.username + ' ' + std::to_string(origin.session_id) + ' ' +
          std::to_string(origin.session_version) + ' ' + origin.net_type + ' ' + origin.addr_type +
          ' ' + origin.address);
  Put(out, 's', session_name);
  // The three PutLines calls place kept lines around c= and t= to match SessionLineRank.
  PutLines(out, other_lines, SessionLineRank, 0);
  PutConnection(out, connection);
  PutLines(out, other_lines, SessionLineRank, 1);
  // Written even if the input had no t= line.
  Put(out, 't', std::to_string(start_time) + ' ' + std::to_string(stop_time));
  PutLines(out, other_lines, SessionLineRank, 2);

  for (const Group& g : groups) {
    std::string v = g.semantics;
    for (const std::string& mid : g.mids) v += ' ' + mid;
    PutAttribute(out, "group", v);
  }
  if (extmap_allow_mixed) PutAttribute(out, "extmap-allow-mixed");
  if (!msid_semantic.empty()) {
    // Starts the value with a space, which gives "a=msid-semantic: WMS"; the parser strips it
    // again.
    PutAttribute(out, "msid-semantic", WithSpace(' ' + msid_semantic, Join(msid_semantic_ids)));
  }
  if (!ice_options.empty()) PutAttribute(out, "ice-options", Join(ice_options));
  if (ice_lite) PutAttribute(out, "ice-lite");
  // Passes no options because the ice-options line has been written just above.
  PutIce(out, ice_ufrag, ice_pwd, {});
  PutDtls(out, fingerprints, setup);
  PutOthers(out, other_attributes);

  for (const MediaSection& m : media) PutMedia(out, m);
  return out;
}

// A new Parser for each call keeps state from one text out of the next.
base::Result<SessionDescription> ParseSdp(std::string_view text) { return Parser().Run(text); }

}  // namespace rtc
