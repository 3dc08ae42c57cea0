// RTP packets (RFC 3550 section 5.1) with header extensions in the general
// mechanism of RFC 8285 (one-byte form 0xBEDE, two-byte form 0x100x), and
// the RTP/RTCP demultiplexing test of RFC 5761 section 4.
//
// ParseRtp is meant for bytes straight off the network: it never reads past
// its input and reports malformed packets as errors; the payload it returns
// is a view into those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace rtc {

inline constexpr std::uint8_t kRtpVersion = 2;
inline constexpr std::size_t kRtpFixedHeaderSize = 12;
inline constexpr std::size_t kRtpMaxCsrcs = 15;
// Profiles of the header extension block (RFC 8285 sections 4.2 and 4.3).
inline constexpr std::uint16_t kRtpOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kRtpTwoByteProfile = 0x1000;  // low 4 bits: appbits

// Every parse failure is, or wraps, ErrRtpMalformed; the specific ones tell why.
inline const base::Error ErrRtpMalformed = base::Error::New("rtp: malformed packet");
inline const base::Error ErrRtpTooShort =
    base::Error::Wrap("rtp: shorter than its fixed header", ErrRtpMalformed);
inline const base::Error ErrRtpBadVersion =
    base::Error::Wrap("rtp: version is not 2", ErrRtpMalformed);
inline const base::Error ErrRtpCsrcOverrun =
    base::Error::Wrap("rtp: CSRC list runs past the packet", ErrRtpMalformed);
inline const base::Error ErrRtpExtensionOverrun =
    base::Error::Wrap("rtp: header extension runs past the packet", ErrRtpMalformed);
inline const base::Error ErrRtpBadPadding =
    base::Error::Wrap("rtp: padding count zero or larger than the payload", ErrRtpMalformed);
// Marshal failures.
inline const base::Error ErrRtpBadValue = base::Error::New("rtp: header field out of range");
inline const base::Error ErrRtpBufferTooSmall = base::Error::New("rtp: output buffer too small");

// One header extension element (RFC 8285): a local id and its value.
struct RtpExtension {
  std::uint8_t id = 0;
  base::Bytes data;

  friend bool operator==(const RtpExtension&, const RtpExtension&) = default;
};

// The header. The version is always 2; the P, X and CC fields are derived
// from padding_size, extensions and csrcs when marshalling.
struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0-127
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15
  // Padding at the end of the packet, the count byte included; 0 for none
  // (the P bit is set exactly when this is not 0).
  std::uint8_t padding_size = 0;
  // The X bit as received. A block of a profile other than the two of
  // RFC 8285 is skipped on parse (extension set, extensions empty, its
  // profile kept) and not written back by Marshal.
  bool extension = false;
  std::uint16_t extension_profile = 0;
  // Elements in wire order; padding elements are not kept.
  std::vector<RtpExtension> extensions;

  bool padding() const { return padding_size != 0; }
  // The value of the extension with this id, or nullptr.
  const RtpExtension* FindExtension(std::uint8_t id) const;

  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacket {
  RtpHeader header;
  base::ByteView payload;  // into the parsed bytes, padding excluded
};

// Parses one whole packet. Besides the header checks (version 2, the CSRC
// list and the extension block inside the packet, each extension element
// inside its block), a set P bit needs a count byte between 1 and the size
// of what follows the header. An element id 15 in the one-byte form ends
// the parse of the block, as RFC 8285 asks.
base::Result<RtpPacket> ParseRtp(base::ByteView bytes);

// Bytes Marshal writes for this header (padding not included), or
// ErrRtpBadValue when a field does not fit: payload type above 127, more
// than 15 CSRCs, an extension id 0 or above 255, or a value longer than 255.
// Extensions use the one-byte form when every id is 1-14 and every value
// 1-16 bytes, the two-byte form otherwise.
base::Result<std::size_t> RtpHeaderSize(const RtpHeader& header);

// Writes header, payload and padding into out; the number of bytes written,
// ErrRtpBadValue as above, or ErrRtpBufferTooSmall.
base::Result<std::size_t> MarshalRtp(const RtpHeader& header, base::ByteView payload,
                                     std::span<std::uint8_t> out);
base::Result<base::Bytes> MarshalRtp(const RtpHeader& header, base::ByteView payload);

// RFC 7983: a first byte of 128-191 is RTP or RTCP (as opposed to STUN,
// DTLS, ...).
bool LooksLikeRtpOrRtcp(base::ByteView bytes);

// RFC 5761 section 4: with RTP and RTCP on one transport, a second byte
// whose low 7 bits are 64-95 (the marker bit masked) is RTCP (packet types
// 192-223); anything else is RTP. False for fewer than 2 bytes.
bool IsRtcp(base::ByteView bytes);

}  // namespace rtc
