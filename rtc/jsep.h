// The data-channel half of JSEP (RFC 8829) over the SDP model: the local
// offer or answer with one BUNDLEd application section, what a remote
// description says about the transport and the data channels, and the DTLS
// role that follows from the two "a=setup" values (RFC 8842).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rtc/candidate.h"
#include "rtc/dtls.h"
#include "rtc/sdp.h"

namespace rtc {

// A remote description this stack cannot use: no application section, a
// rejected one, or missing ICE credentials or fingerprint.
inline const base::Error ErrJsepUnusable = base::Error::New("jsep: unusable remote description");
// Setup values that give no DTLS role (both active, both passive, holdconn,
// an answer with actpass).
inline const base::Error ErrJsepSetup = base::Error::New("jsep: incompatible a=setup values");

inline constexpr std::uint16_t kDefaultSctpPort = 5000;
// RFC 8841: a peer that does not say accepts 64 KiB.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 65536;
// What we announce we accept.
inline constexpr std::uint64_t kLocalMaxMessageSize = 262144;

// One side's ICE and DTLS parameters.
struct TransportParameters {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  bool trickle = true;  // "a=ice-options:trickle"
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::kActpass;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

// How an application section gives its SCTP port: RFC 8841's
// "UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port, or the older
// "DTLS/SCTP <port>" with a=sctpmap (draft-ietf-mmusic-sctp-sdp-05) that some
// peers still send. An answer mirrors the offer's form.
enum class SctpSdpForm { kSctpPort, kSctpMap };

struct DataSectionParameters {
  std::string mid = "0";
  std::uint16_t sctp_port = kDefaultSctpPort;
  // Not written in the older form, which has no such attribute.
  std::uint64_t max_message_size = kLocalMaxMessageSize;
  SctpSdpForm form = SctpSdpForm::kSctpPort;
  // The older form's stream count: what our association offers.
  std::uint16_t streams = 1024;
};

struct RemoteData {
  TransportParameters transport;  // credentials, fingerprints, setup, candidates
  // mid, form, SCTP port (a=sctp-port, or the older form's a=sctpmap),
  // max-message-size (0: no limit)
  DataSectionParameters data;
};

// The first application section whose port is not 0 and its effective
// transport parameters (section first, then session level).
base::Result<RemoteData> ReadRemoteData(const SessionDescription& remote);

// ---- media ----

inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// One codec we can send, as its rtpmap, fmtp and feedback lines say it.
struct VideoCodec {
  std::uint8_t payload_type = 96;
  std::string name = "H264";
  std::uint32_t clock_rate = 90000;
  std::string fmtp;  // "" for none
  std::vector<RtcpFeedback> feedback;  // payload_type filled in when written
  friend bool operator==(const VideoCodec&, const VideoCodec&) = default;
};

// H.264 Constrained Baseline 3.1, packetization mode 1, with NACK, PLI and
// FIR feedback: what our payloader sends and every browser decodes.
VideoCodec H264ConstrainedBaseline(std::uint8_t payload_type = 96);

// One outgoing video track's section in our offers.
struct SendSectionParameters {
  std::string mid;
  std::vector<VideoCodec> codecs;  // preferred first
  std::uint8_t mid_extension_id = 1;
  // kSendOnly while the track is attached; kInactive once it is removed
  // (the section stays, so the m-line order never changes).
  Direction direction = Direction::kSendOnly;
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;  // "-" for none
  std::string track_id;
};

using LocalSection = std::variant<DataSectionParameters, SendSectionParameters>;

// An offer with these sections in this order, all in one BUNDLE group.
SessionDescription BuildOffer(const Origin& origin, const TransportParameters& transport,
                              std::span<const LocalSection> sections);

// What the remote answer says about one of our send sections.
struct NegotiatedSend {
  bool rejected = true;  // port 0, missing, or no codec in common
  Direction remote_direction = Direction::kInactive;
  VideoCodec codec;  // ours, with the answer's payload type and feedback
  std::optional<std::uint8_t> mid_extension_id;
  bool nack = false, pli = false, fir = false;
};

// The section with ours.mid in the answer: the first of its formats that is
// one of our codecs (same name and clock rate; for H.264 also the same
// packetization mode and profile) wins.
NegotiatedSend ReadSendAnswer(const SessionDescription& answer, const SendSectionParameters& ours);

// Our answer to a remote offer: its first usable application section (either
// form; ours mirrors it) carries our data channels; every other section is
// answered in the same place: audio and video as inactive with the first
// offered format (we receive no media), anything else and extra application
// sections rejected (port 0, outside the BUNDLE group). With receive_video, a
// video section that offers H.264 in packetization mode 1 is answered
// recvonly with that codec, its feedback and the MID extension (a test
// receiver, the bench's phone).
base::Result<SessionDescription> BuildAnswer(const Origin& origin,
                                             const TransportParameters& transport,
                                             const SessionDescription& offer,
                                             const DataSectionParameters& data,
                                             bool receive_video = false);

// The local DTLS role. An offer carries actpass; the answer picks active (the
// DTLS client) or passive. As the answerer this stack picks active whenever
// the offer allows it, as browsers do.
base::Result<DtlsRole> NegotiateDtlsRole(bool local_is_offerer, Setup remote);
// The setup value of a local answer to a remote offer's setup.
base::Result<Setup> AnswerSetup(Setup remote_offer);

}  // namespace rtc
