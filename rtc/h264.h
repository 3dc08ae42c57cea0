// H.264 over RTP (RFC 6184), packetization mode 1 (non-interleaved): single
// NAL unit packets, STAP-A aggregates and FU-A fragments. Both directions are
// sans-IO: they take and give RTP payloads, the RTP header is the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace rtc {

// NAL unit types (the low 5 bits of the NAL header byte) this code acts on.
inline constexpr std::uint8_t kH264NalSps = 7;
inline constexpr std::uint8_t kH264NalPps = 8;
inline constexpr std::uint8_t kH264NalAud = 9;
inline constexpr std::uint8_t kH264NalFiller = 12;
inline constexpr std::uint8_t kH264StapA = 24;
inline constexpr std::uint8_t kH264FuA = 28;

// Why the depacketizer dropped data. Malformed: a STAP-A unit running past
// its packet, an FU-A fragment without a start or with both S and E, a
// fragmented unit interrupted by another packet. Unsupported: STAP-B,
// MTAP16/24 and FU-B, which mode 1 does not use. Loss: a gap in the
// sequence numbers inside (or at the start of) an access unit.
inline const base::Error ErrH264Malformed = base::Error::New("h264: malformed payload");
inline const base::Error ErrH264Unsupported =
    base::Error::New("h264: packet type outside packetization mode 1");
inline const base::Error ErrH264Loss = base::Error::New("h264: packet lost");

// The NAL units of an Annex B byte stream, one at a time, split at 3- and
// 4-byte start codes. A unit keeps the zero bytes it ends with, except one
// just before a start code, which is taken for the first byte of a 4-byte
// code. That is how a receiver sees what was sent (it puts 00 00 00 01 in
// front of each unit it gets), so an encrypted frame, whose last byte may be
// zero, and the clear bytes it authenticates arrive as they were encrypted.
// Bytes before the first start code are ignored and empty units skipped.
class AnnexBReader {
 public:
  explicit AnnexBReader(base::ByteView stream);
  // A view of the next unit in the stream, or nothing at its end.
  std::optional<base::ByteView> Next();

 private:
  base::ByteView stream_;
  std::size_t at_;  // the next start code, or the stream's size
};

// Every unit, as AnnexBReader reads them.
std::vector<base::ByteView> SplitAnnexB(base::ByteView stream);

// One RTP payload as the payloader hands it out without copying: `head`
// (the FU-A indicator and header, or nothing) followed by `body`.
struct H264PayloadView {
  std::array<std::uint8_t, 2> head{};
  std::uint8_t head_size = 0;
  base::ByteView body;

  std::size_t size() const { return head_size + body.size(); }
  // Writes the size() bytes of the payload at out.
  void CopyTo(std::uint8_t* out) const;
};

// Turns Annex B access units into RTP payloads. SPS and PPS units are held
// back and sent in front of the next other unit, both in one STAP-A when it
// fits the MTU; access unit delimiters and filler data are never sent.
class H264Payloader {
 public:
  // The payloads of one access unit, in order, each at most mtu bytes; the
  // caller sets the marker bit on the last. Nothing for an mtu below 3, or
  // when the unit held only parameter sets (they wait for the next call).
  // out is replaced (its capacity reused). The bodies view the access unit
  // or buffers of the payloader that stay as they are until the next call:
  // callers that keep the views serialise their calls.
  void Payload(std::size_t mtu, base::ByteView annexb_access_unit,
               std::vector<H264PayloadView>& out);
  // The same payloads, copied.
  std::vector<base::Bytes> Payload(std::size_t mtu, base::ByteView annexb_access_unit);

 private:
  void PayloadLocked(std::size_t mtu, base::ByteView annexb_access_unit,
                     std::vector<H264PayloadView>& out);
  void EmitParameterSetsLocked(std::size_t mtu, std::vector<H264PayloadView>& out);
  // A buffer for this call's parameter set payloads, kept until the next.
  base::Bytes& NextBufferLocked();

  std::mutex mu;
  base::Bytes sps_;  // latest SPS not yet sent; empty when none
  base::Bytes pps_;  // latest PPS not yet sent; empty when none
  // Parameter set payloads handed out by the last call; a deque, so a new
  // buffer never moves the earlier ones.
  std::deque<base::Bytes> sent_sets_;
  std::size_t sent_sets_used_ = 0;
};

// An access unit rebuilt in Annex B form, 4-byte start codes before each NAL
// unit.
struct H264AccessUnit {
  std::uint32_t timestamp = 0;  // RTP timestamp
  base::Bytes annexb;
};

// What one Push produced: the access units completed (usually none or one),
// and, when something was dropped, why (ErrH264Malformed, ErrH264Unsupported
// or ErrH264Loss). Both can be present: a unit completed by a timestamp
// change and a packet rejected.
struct H264Depacketized {
  std::vector<H264AccessUnit> access_units;
  base::Error dropped;
};

// Rebuilds access units from the RTP packets of one H.264 stream, given in
// sequence order (after any jitter buffer). An access unit ends at the
// packet with the marker bit, or, when the sender left the marker out, at
// the first packet of another timestamp. A gap in sequence numbers or a bad
// packet drops the whole access unit it touches, never emits a damaged one.
// Duplicates and packets up to 100 behind the latest are ignored.
class H264Depacketizer {
 public:
  H264Depacketized Push(std::uint16_t sequence_number, std::uint32_t timestamp, bool marker,
                        base::ByteView payload);

 private:
  void ResetLocked();
  // Hands out the unit gathered so far, unless it is broken or ends inside a
  // fragmented NAL unit (malformed).
  void FinishLocked(H264Depacketized& out);
  // Appends the payload's NAL units to au_; an error leaves au_ as it was
  // before this packet's units (the caller drops the unit anyway).
  base::Error AppendLocked(base::ByteView payload);

  std::mutex mu;
  std::optional<std::uint16_t> last_seq_;
  bool started_ = false;  // a unit is being assembled
  std::uint32_t timestamp_ = 0;
  bool broken_ = false;  // the unit being assembled is to be dropped
  bool in_fu_ = false;   // a fragmented NAL unit is open at the end of au_
  std::uint8_t fu_type_ = 0;
  base::Bytes au_;
  std::size_t last_size_ = 0;  // size of the previous unit, for reserving
};

}  // namespace rtc
