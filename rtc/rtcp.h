// RTCP (RFC 3550 section 6) and the feedback messages of RFC 4585 / RFC 5104
// plus the two widely deployed congestion-control reports (REMB and
// transport-wide feedback): parsing of compound packets straight off the
// network (after SRTCP decryption) and building of each packet type.
//
// Parsing is strict: a compound that breaks any length, count or padding rule
// is rejected as a whole with ErrRtcpMalformed. Packet types and feedback
// formats this codec does not know are kept as UnknownRtcp, not an error, so
// a compound that mixes known and unknown packets still yields the known ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace rtc {

// The bytes are not a well-formed RTCP compound. The wrapping text says which
// packet and which rule.
inline const base::Error ErrRtcpMalformed = base::Error::New("rtcp: malformed packet");
// A value given to a builder does not fit its wire field (more than 31
// report blocks, an SDES text over 255 bytes, a packet over 256 KiB...).
inline const base::Error ErrRtcpTooLarge = base::Error::New("rtcp: value does not fit the packet");

// Packet types.
inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpSourceDescription = 202;
inline constexpr std::uint8_t kRtcpGoodbye = 203;
inline constexpr std::uint8_t kRtcpApp = 204;
inline constexpr std::uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kRtcpPayloadFeedback = 206;    // PSFB

// Feedback message types (the FMT field of PT 205 / 206).
inline constexpr std::uint8_t kFmtNack = 1;               // RTPFB
inline constexpr std::uint8_t kFmtTransportWideCc = 15;   // RTPFB
inline constexpr std::uint8_t kFmtPli = 1;                // PSFB
inline constexpr std::uint8_t kFmtFir = 4;                // PSFB
inline constexpr std::uint8_t kFmtApplicationLayer = 15;  // PSFB, REMB lives here

// SDES item types.
inline constexpr std::uint8_t kSdesCname = 1;

// One reception report block of an SR or RR.
struct ReportBlock {
  std::uint32_t ssrc = 0;            // the source this block reports on
  std::uint8_t fraction_lost = 0;    // fixed point, /256, since the previous report
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire (duplicates make it negative)
  std::uint32_t highest_seq = 0;     // extended highest sequence number received
  std::uint32_t jitter = 0;          // interarrival jitter, RTP timestamp units
  std::uint32_t lsr = 0;             // middle 32 bits of the last SR's NTP time, 0 if none
  std::uint32_t dlsr = 0;            // delay since that SR, 1/65536 s

  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // 64-bit NTP timestamp (see NtpFromSystemTime)
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;  // at most 31
  // Profile-specific extension bytes after the blocks are skipped by Parse
  // and never written.

  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;  // at most 31

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SdesItem {
  std::uint8_t type = 0;  // 1..255 (0 ends a chunk on the wire)
  std::string text;       // at most 255 bytes

  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;

  // The text of the first CNAME item, if any.
  std::optional<std::string_view> Cname() const;

  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31

  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;  // at most 31
  std::string reason;                // at most 255 bytes; empty means none on the wire

  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// PSFB FMT 1: no FCI.
struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;  // the media sender asked for a decoder refresh
  std::uint8_t seq = 0;    // incremented by the requester for each new request

  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

// PSFB FMT 4. The common header's media SSRC is 0 on the wire; the targets
// are in the entries.
struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;  // at least one

  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

struct NackPair {
  std::uint16_t pid = 0;  // a lost packet
  std::uint16_t blp = 0;  // bit i set: pid + i + 1 lost as well

  friend bool operator==(const NackPair&, const NackPair&) = default;
};

// RTPFB FMT 1: generic NACK.
struct TransportLayerNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs;  // at least one

  // Every sequence number the pairs report lost, in pair order (wrapping
  // past 65535 to 0).
  std::vector<std::uint16_t> LostSequenceNumbers() const;
  // The pairs that cover seqs, in the given order: a seq within 16 after the
  // current pair's PID goes into its bitmask, any other starts a new pair.
  static TransportLayerNack FromSequenceNumbers(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                std::span<const std::uint16_t> seqs);

  friend bool operator==(const TransportLayerNack&, const TransportLayerNack&) = default;
};

// PSFB FMT 15 with the "REMB" identifier: the receiver's estimate of the
// total bitrate it can take for the listed streams.
struct ReceiverEstimatedMaximumBitrate {
  std::uint32_t sender_ssrc = 0;
  // Bits per second. On the wire an 18-bit mantissa and a 6-bit exponent:
  // Marshal rounds down to the nearest value that form can carry.
  std::uint64_t bitrate = 0;
  std::vector<std::uint32_t> ssrcs;  // at most 255

  friend bool operator==(const ReceiverEstimatedMaximumBitrate&,
                         const ReceiverEstimatedMaximumBitrate&) = default;
};

// One packet of a transport-wide feedback report, in sequence order.
struct TwccPacketStatus {
  bool received = false;
  // Arrival time relative to the previous received packet (the first one:
  // to the reference time), in 250 µs units. 0..255 is sent in one byte,
  // anything else in two (signed); meaningless when not received.
  std::int32_t delta = 0;

  friend bool operator==(const TwccPacketStatus&, const TwccPacketStatus&) = default;
};

// RTPFB FMT 15: transport-wide congestion control feedback.
struct TransportWideFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_seq = 0;             // transport-wide sequence number of packets[0]
  std::int32_t reference_time = 0;        // 24-bit signed, units of 64 ms
  std::uint8_t fb_count = 0;              // feedback packet counter
  std::vector<TwccPacketStatus> packets;  // packet status count = size()

  friend bool operator==(const TransportWideFeedback&, const TransportWideFeedback&) = default;
};

// Any other packet type, or a feedback format not listed above.
struct UnknownRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the 5-bit RC/SC/FMT field
  base::Bytes body;        // after the 4-byte header, padding removed

  friend bool operator==(const UnknownRtcp&, const UnknownRtcp&) = default;
};

using RtcpPacket =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, PictureLossIndication,
                 FullIntraRequest, TransportLayerNack, ReceiverEstimatedMaximumBitrate,
                 TransportWideFeedback, UnknownRtcp>;

// Splits a compound and decodes each packet, in order. An empty input is
// malformed (a compound holds at least one packet).
base::Result<std::vector<RtcpPacket>> ParseRtcpCompound(base::ByteView data);

// One packet, without padding. ErrRtcpTooLarge when a value does not fit.
base::Result<base::Bytes> Marshal(const SenderReport& p);
base::Result<base::Bytes> Marshal(const ReceiverReport& p);
base::Result<base::Bytes> Marshal(const SourceDescription& p);
base::Result<base::Bytes> Marshal(const Goodbye& p);
base::Result<base::Bytes> Marshal(const PictureLossIndication& p);
base::Result<base::Bytes> Marshal(const FullIntraRequest& p);
base::Result<base::Bytes> Marshal(const TransportLayerNack& p);
base::Result<base::Bytes> Marshal(const ReceiverEstimatedMaximumBitrate& p);
base::Result<base::Bytes> Marshal(const TransportWideFeedback& p);
base::Result<base::Bytes> Marshal(const UnknownRtcp& p);  // body must be a multiple of 4
base::Result<base::Bytes> Marshal(const RtcpPacket& p);
// The packets one after another.
base::Result<base::Bytes> MarshalCompound(std::span<const RtcpPacket> packets);

// True when p is a receiver or sender report with a report block for ssrc.
bool AcknowledgesSsrc(const RtcpPacket& p, std::uint32_t ssrc);

// NTP time (RFC 3550 section 4): seconds since 1900-01-01 UTC in the high 32
// bits, the fraction of a second in the low 32.
std::uint64_t NtpFromSystemTime(std::chrono::system_clock::time_point t);
// The middle 32 bits, as carried in LSR (and compared with it for RTT).
inline std::uint32_t NtpMiddle32(std::uint64_t ntp) {
  return static_cast<std::uint32_t>(ntp >> 16);
}
// A duration in the 16.16 fixed point of DLSR and of LSR differences.
std::chrono::microseconds CompactNtpToDuration(std::uint32_t compact);
std::uint32_t DurationToCompactNtp(std::chrono::microseconds d);

// Steady time to NTP time, through one pair of readings of both clocks taken
// together, so that the NTP times of a stream follow the steady clock even if
// the wall clock is stepped.
struct NtpAnchor {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point system;

  static NtpAnchor Now();
  std::uint64_t ToNtp(std::chrono::steady_clock::time_point t) const;
};

}  // namespace rtc
