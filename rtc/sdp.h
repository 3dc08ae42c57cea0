// Session descriptions as exchanged in JSEP offers and answers: a model of
// the lines WebRTC uses (BUNDLE groups, ICE credentials and candidates, DTLS
// fingerprints and roles, SCTP data channels, RTP codecs and their feedback,
// header extensions, streams and SSRCs), a parser that keeps every line it
// does not model, and a writer in the conventional order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/candidate.h"
#include "rtc/certificate.h"

namespace rtc {

// Input bigger than kMaxSdpSize, or with more lines or media sections than
// the caps below.
inline const base::Error ErrSdpTooLarge = base::Error::New("sdp: description too large");
// A line that is not "<letter>=<value>", holds a NUL or CR, or an attribute
// without a valid name; also v=, o= or s= out of place.
inline const base::Error ErrSdpSyntax = base::Error::New("sdp: malformed line");
inline const base::Error ErrSdpVersion = base::Error::New("sdp: missing or invalid v= line");
inline const base::Error ErrSdpOrigin = base::Error::New("sdp: missing or invalid o= line");
inline const base::Error ErrSdpSessionName = base::Error::New("sdp: missing s= line");
inline const base::Error ErrSdpTiming = base::Error::New("sdp: invalid t= line");
inline const base::Error ErrSdpConnection = base::Error::New("sdp: invalid c= line");
inline const base::Error ErrSdpMediaLine = base::Error::New("sdp: invalid m= line");
// A modelled attribute whose value breaks its grammar or range; the wrapping
// text names the attribute and the line.
inline const base::Error ErrSdpAttribute = base::Error::New("sdp: invalid attribute value");
// An RTP payload type outside 0..127.
inline const base::Error ErrSdpPayloadType = base::Error::New("sdp: payload type out of range");
// A second a=mid, a=ice-ufrag, a=setup, direction, ... in one section, or a
// second rtpmap/fmtp for one payload type.
inline const base::Error ErrSdpDuplicate = base::Error::New("sdp: duplicate attribute");

inline constexpr std::size_t kMaxSdpSize = 256 * 1024;
inline constexpr std::size_t kMaxSdpLines = 16384;
inline constexpr std::size_t kMaxMediaSections = 256;

// A line the model does not cover, kept to be written back.
struct SdpLine {
  char type = 0;  // the letter before '='
  std::string value;
  friend bool operator==(const SdpLine&, const SdpLine&) = default;
};

// An attribute the model does not cover: "a=name" or "a=name:value".
struct Attribute {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Origin {
  std::string username = "-";
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  friend bool operator==(const Origin&, const Origin&) = default;
};

// "c=IN IP4 0.0.0.0".
struct Connection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  friend bool operator==(const Connection&, const Connection&) = default;
};

// "a=group:BUNDLE 0 1".
struct Group {
  std::string semantics;
  std::vector<std::string> mids;
  friend bool operator==(const Group&, const Group&) = default;
};

// DTLS role negotiation ("a=setup").
enum class Setup { kActpass, kActive, kPassive, kHoldconn };
enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };

std::string_view ToString(Setup s);
std::string_view ToString(Direction d);

// "a=rtpmap:96 H264/90000" or "a=rtpmap:111 opus/48000/2".
struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written, e.g. "H264"
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels;  // the encoding parameters
  friend bool operator==(const RtpMap&, const RtpMap&) = default;
};

// "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1". The raw text
// is what is written back; Params() is its parsed view.
struct Fmtp {
  std::uint8_t payload_type = 0;
  std::string parameters;

  // "key=value" items split on ';' with spaces around items trimmed; an item
  // without '=' maps to "". The first of repeated keys wins.
  std::map<std::string, std::string> Params() const;
  std::optional<std::string> Param(std::string_view key) const;

  friend bool operator==(const Fmtp&, const Fmtp&) = default;
};

// "a=rtcp-fb:96 nack pli"; payload_type is empty for "*" (every format).
struct RtcpFeedback {
  std::optional<std::uint8_t> payload_type;
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc", ...
  std::string parameter;  // "pli", "fir", ... or ""
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// "a=extmap:3/sendonly urn:ietf:params:rtp-hdrext:sdes:mid".
struct ExtMap {
  std::uint16_t id = 0;  // 1..256, or 4096..4351 while being negotiated
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;  // anything after the URI
  friend bool operator==(const ExtMap&, const ExtMap&) = default;
};

// "a=msid:<stream id> <track id>"; the stream id "-" means no stream.
struct Msid {
  std::string stream_id;
  std::string track_id;  // may be empty
  friend bool operator==(const Msid&, const Msid&) = default;
};

// "a=ssrc:1234 cname:abc".
struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string attribute;
  std::string value;  // after the first ':' of the attribute, or ""
  friend bool operator==(const SsrcAttribute&, const SsrcAttribute&) = default;
};

// "a=ssrc-group:FID 1234 5678".
struct SsrcGroup {
  std::string semantics;
  std::vector<std::uint32_t> ssrcs;
  friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};

// "a=sctpmap:5000 webrtc-datachannel 1024": the older data-channel form
// (draft-ietf-mmusic-sctp-sdp-05), whose m= line is "DTLS/SCTP 5000". Still
// sent by some peers; RFC 8841 replaced it with a=sctp-port.
struct SctpMap {
  std::uint16_t port = 5000;  // the SCTP port, also the m= line's format
  std::string app = "webrtc-datachannel";
  std::optional<std::uint32_t> streams;
  friend bool operator==(const SctpMap&, const SctpMap&) = default;
};

enum class MediaKind { kAudio, kVideo, kApplication, kOther };

inline constexpr std::string_view kProtoDataChannel = "UDP/DTLS/SCTP";
// The m= proto of the older form (with SctpMap).
inline constexpr std::string_view kProtoDataChannelSctpMap = "DTLS/SCTP";
inline constexpr std::string_view kProtoRtp = "UDP/TLS/RTP/SAVPF";
inline constexpr std::string_view kFormatDataChannel = "webrtc-datachannel";

// One m= section with its attributes.
struct MediaSection {
  std::string media = "application";  // "audio", "video", "application", or other text
  std::uint16_t port = 9;
  std::optional<std::uint32_t> port_count;  // "/<n>" after the port
  std::string proto = std::string(kProtoDataChannel);
  std::vector<std::string> formats;  // payload types as text, or "webrtc-datachannel"
  std::optional<Connection> connection;

  std::string mid;  // "" when absent
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  bool bundle_only = false;

  // Data channels.
  std::optional<std::uint16_t> sctp_port;
  std::optional<SctpMap> sctpmap;  // the older form
  std::optional<std::uint64_t> max_message_size;  // 0 means no limit

  // RTP.
  std::optional<Direction> direction;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool extmap_allow_mixed = false;
  // The parser orders rtpmaps, fmtps and feedback by the position of their
  // payload type in formats (those not listed last, "*" feedback after all),
  // the order the writer uses; within one payload type the input order holds.
  std::vector<RtpMap> rtpmaps;
  std::vector<Fmtp> fmtps;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<ExtMap> extmaps;
  std::vector<Msid> msids;
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<SsrcAttribute> ssrcs;

  std::vector<Candidate> candidates;
  bool end_of_candidates = false;

  // i=, b=, k= and lines of unknown type, ordered i= first then the rest.
  std::vector<SdpLine> other_lines;
  std::vector<Attribute> other_attributes;

  MediaKind Kind() const;
  // Direction, sendrecv when absent.
  Direction EffectiveDirection() const { return direction.value_or(Direction::kSendRecv); }
  const RtpMap* FindRtpMap(std::uint8_t payload_type) const;
  const Fmtp* FindFmtp(std::uint8_t payload_type) const;
  // Feedback for payload_type, including the "*" entries.
  std::vector<RtcpFeedback> FeedbackFor(std::uint8_t payload_type) const;

  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct SessionDescription {
  int version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<Connection> connection;
  std::uint64_t start_time = 0;
  std::uint64_t stop_time = 0;

  std::vector<Group> groups;
  std::vector<std::string> ice_options;
  bool ice_lite = false;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  // "a=msid-semantic: WMS *"; empty semantic when absent.
  std::string msid_semantic;
  std::vector<std::string> msid_semantic_ids;
  bool extmap_allow_mixed = false;

  // i=, u=, e=, p=, b=, r=, z=, k=, extra t= and lines of unknown type, ordered
  // by where the writer puts them (i u e p, then b, then the rest).
  std::vector<SdpLine> other_lines;
  std::vector<Attribute> other_attributes;

  std::vector<MediaSection> media;

  // Values that browsers put in either the media section or the session:
  // the media section's when it has one, else the session's.
  const std::string& EffectiveIceUfrag(const MediaSection& m) const;
  const std::string& EffectiveIcePwd(const MediaSection& m) const;
  std::span<const Fingerprint> EffectiveFingerprints(const MediaSection& m) const;
  std::optional<Setup> EffectiveSetup(const MediaSection& m) const;
  std::span<const std::string> EffectiveIceOptions(const MediaSection& m) const;

  // The media section with this mid, or nullptr.
  const MediaSection* FindMedia(std::string_view mid) const;
  MediaSection* FindMedia(std::string_view mid);

  // CRLF-terminated text: v, o, s, c, t, session attributes (group,
  // extmap-allow-mixed, msid-semantic, ice-options, ice-lite, credentials,
  // fingerprints, setup, then the unmodelled ones), then each section: m, c,
  // a=mid, ICE credentials and options, fingerprints, setup, bundle-only,
  // extmaps, direction, msid, rtcp-mux, rtcp-rsize, per payload type rtpmap,
  // fmtp, rtcp-fb, then sctpmap, sctp-port, max-message-size, ssrc-groups,
  // ssrcs, the unmodelled attributes, candidates and end-of-candidates.
  std::string ToString() const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// Parses a description with CRLF or LF line ends. Lines and attributes that
// the model does not cover are kept; well-formed candidates of an
// unsupported transport or type are kept as unmodelled attributes. Errors
// (identity): ErrSdpTooLarge, ErrSdpSyntax, ErrSdpVersion, ErrSdpOrigin,
// ErrSdpSessionName, ErrSdpTiming, ErrSdpConnection, ErrSdpMediaLine,
// ErrSdpAttribute, ErrSdpPayloadType, ErrSdpDuplicate, ErrCandidateSyntax.
base::Result<SessionDescription> ParseSdp(std::string_view text);

}  // namespace rtc
