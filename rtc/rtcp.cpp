/*
 * Converts RTCP compounds between wire bytes and the RtcpPacket variant, and adds helpers for NACK
 * lists and NTP times. ParseRtcpCompound walks the packet headers, strips padding and hands each
 * body to DecodePacket, which picks a decoder by packet type; feedback packets are split once more
 * by format. In the other direction a Marshal overload fills a Writer, whose Finish checks the
 * size limits and completes the header, and MarshalCompound joins the results. Both directions are
 * all or nothing: the first bad packet ends the call with an error and no partial result.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

namespace rtc {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kMaxCount = 31;              // 5-bit RC/SC/FMT field
constexpr std::size_t kMaxPacketSize = 65536 * 4;  // 16-bit length in words, minus one
constexpr std::uint8_t kVersion = 2;
constexpr std::uint32_t kRembIdentifier = 0x52454D42;  // "REMB"
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01 (Unix epoch).
constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;

// Why a packet is rejected; nullptr when it is fine.
using Why = const char*;

// ---- Parsing ----

ReportBlock ReadReportBlock(const std::uint8_t* p) {
  ReportBlock r;
  r.ssrc = base::GetU32BE(p);
  r.fraction_lost = p[4];
  // 24-bit two's complement: move it to the top of 32 bits and shift back.
  const std::uint32_t lost = base::GetU32BE(p + 4) & 0xFFFFFF;
  // The bytes FF FF FF give 0xFFFFFF00 after the left shift, and the signed right shift then
  // yields -1. Without the two shifts it would read as 16777215.
  r.cumulative_lost = static_cast<std::int32_t>(lost << 8) >> 8;
  r.highest_seq = base::GetU32BE(p + 8);
  r.jitter = base::GetU32BE(p + 12);
  r.lsr = base::GetU32BE(p + 16);
  r.dlsr = base::GetU32BE(p + 20);
  return r;
}

// Checks the whole size once up front, so the loop can read each block without further bounds
// checks. A count of zero is valid and leaves the list empty.
Why ReadReportBlocks(std::uint8_t count, base::ByteView b, std::vector<ReportBlock>& out) {
  if (b.size() < count * kReportBlockSize) return "report count overruns the length";
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(ReadReportBlock(b.data() + i * 24));
  // Anything after the blocks is a profile-specific extension: skipped.
  return nullptr;
}

// The fixed part is 24 bytes: SSRC 4, NTP time 8, RTP timestamp 4 and two 4-byte counters. Like
// the other decoders, it fills a local value and assigns out only on success, so a rejected packet
// leaves out untouched.
Why DecodeSenderReport(std::uint8_t count, base::ByteView b, RtcpPacket& out) {
  if (b.size() < 24) return "sender info truncated";
  SenderReport sr;
  sr.ssrc = base::GetU32BE(b.data());
  sr.ntp = base::GetU64BE(b.data() + 4);
  sr.rtp_timestamp = base::GetU32BE(b.data() + 12);
  sr.packet_count = base::GetU32BE(b.data() + 16);
  sr.octet_count = base::GetU32BE(b.data() + 20);
  if (Why w = ReadReportBlocks(count, b.subspan(24), sr.reports)) return w;
  out = std::move(sr);
  return nullptr;
}

Why DecodeReceiverReport(std::uint8_t count, base::ByteView b, RtcpPacket& out) {
  if (b.size() < 4) return "ssrc truncated";
  ReceiverReport rr;
  rr.ssrc = base::GetU32BE(b.data());
  if (Why w = ReadReportBlocks(count, b.subspan(4), rr.reports)) return w;
  out = std::move(rr);
  return nullptr;
}

// Walks the chunks with one cursor. pos never passes b.size(), which keeps the unsigned
// subtractions below from wrapping; every advance is checked first or followed by a check.
Why DecodeSourceDescription(std::uint8_t count, base::ByteView b, RtcpPacket& out) {
  SourceDescription sd;
  sd.chunks.reserve(count);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - pos < 4) return "chunk count overruns the length";
    SdesChunk chunk;
    chunk.ssrc = base::GetU32BE(b.data() + pos);
    pos += 4;
    for (;;) {
      if (pos >= b.size()) return "chunk without a null item";
      const std::uint8_t type = b[pos];
      if (type == 0) {
        // The null item, then zeros up to the next 32-bit boundary.
        ++pos;
        // Alignment is counted from the start of the body, which works because each chunk begins
        // on a 4-byte boundary. With an SSRC and one item holding "abc", the items end at 9, the
        // null item moves pos to 10, and two zeros must follow to reach 12.
        for (; pos % 4 != 0; ++pos) {
          if (pos >= b.size()) return "chunk padding overruns the length";
          if (b[pos] != 0) return "nonzero chunk padding";
        }
        break;
      }
      // An item is a type byte, a length byte and the text. The length excludes the two header
      // bytes, hence the separate subtraction of 2 in the next check.
      if (b.size() - pos < 2) return "item header overruns the length";
      const std::size_t len = b[pos + 1];
      if (b.size() - pos - 2 < len) return "item overruns the length";
      chunk.items.push_back({type, std::string(base::AsText(b.subspan(pos + 2, len)))});
      pos += 2 + len;
    }
    sd.chunks.push_back(std::move(chunk));
  }
  // Unlike the report blocks, which may be followed by an extension, the chunks must use up the
  // body exactly.
  if (pos != b.size()) return "bytes after the last chunk";
  out = std::move(sd);
  return nullptr;
}

Why DecodeGoodbye(std::uint8_t count, base::ByteView b, RtcpPacket& out) {
  Goodbye bye;
  if (b.size() < count * std::size_t{4}) return "source count overruns the length";
  bye.ssrcs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(base::GetU32BE(b.data() + 4 * i));
  std::size_t pos = count * std::size_t{4};
  // The reason is optional: a body that ends after the sources leaves it empty. When present, it
  // is one length byte followed by that many bytes of text.
  if (pos < b.size()) {
    const std::size_t len = b[pos];
    if (b.size() - pos - 1 < len) return "reason overruns the length";
    bye.reason = std::string(base::AsText(b.subspan(pos + 1, len)));
    pos += 1 + len;
    // One to three leftover bytes are accepted as filler up to the 32-bit boundary, and their
    // values are not checked. A whole leftover word cannot be alignment.
    if (b.size() - pos >= 4) return "bytes after the reason";
  }
  out = std::move(bye);
  return nullptr;
}

Why DecodeNack(std::uint32_t sender, std::uint32_t media, base::ByteView fci, RtcpPacket& out) {
  if (fci.empty() || fci.size() % 4 != 0) return "NACK FCI not a list of PID/BLP pairs";
  TransportLayerNack nack{sender, media, {}};
  nack.pairs.reserve(fci.size() / 4);
  for (std::size_t i = 0; i < fci.size(); i += 4) {
    nack.pairs.push_back({base::GetU16BE(fci.data() + i), base::GetU16BE(fci.data() + i + 2)});
  }
  out = std::move(nack);
  return nullptr;
}

// Works in two passes, because all status chunks come before all deltas on the wire: first expand
// the chunks to one symbol per packet, then read a delta of 0, 1 or 2 bytes for each symbol.
Why DecodeTwcc(std::uint32_t sender, std::uint32_t media, base::ByteView fci, RtcpPacket& out) {
  if (fci.size() < 8) return "transport-wide feedback header truncated";
  TransportWideFeedback fb;
  fb.sender_ssrc = sender;
  fb.media_ssrc = media;
  fb.base_seq = base::GetU16BE(fci.data());
  const std::size_t count = base::GetU16BE(fci.data() + 2);
  // The word holds a 24-bit signed time and, in its low byte, the feedback count read from fci[7].
  // The bytes FF FF FF 05 give a time of -1 and a count of 5.
  const std::uint32_t ref = base::GetU32BE(fci.data() + 4) >> 8;
  fb.reference_time = static_cast<std::int32_t>(ref << 8) >> 8;
  fb.fb_count = fci[7];

  // Status symbols: 0 not received, 1 small delta, 2 large or negative delta.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  std::size_t pos = 8;
  // symbols never grows past count, so count - symbols.size() below cannot wrap. A run of length
  // zero adds no symbol, but pos has already moved on by 2, so the loop still ends when the input
  // runs out.
  while (symbols.size() < count) {
    if (fci.size() - pos < 2) return "packet status chunks overrun the length";
    const std::uint16_t c = base::GetU16BE(fci.data() + pos);
    pos += 2;
    // A clear top bit marks a run-length chunk: 2 bits of symbol, then 13 bits of length. 0x2005
    // means symbol 1 five times.
    if ((c & 0x8000) == 0) {
      const std::uint8_t symbol = (c >> 13) & 3;
      const std::size_t run = c & 0x1FFF;
      if (symbol == 3) return "reserved packet status symbol";
      if (run > count - symbols.size()) return "run length past the packet status count";
      symbols.insert(symbols.end(), run, symbol);
    } else if ((c & 0x4000) == 0) {
      // One-bit vector: 14 symbols from bit 13 down, each 0 or 1. With 0xA000 the first packet
      // arrived and the other 13 did not. The count check stops early when the last chunk has
      // spare bits.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) {
        symbols.push_back(static_cast<std::uint8_t>((c >> i) & 1));
      }
    } else {
      // Symbols past the status count are ignored, whatever their value.
      for (int i = 12; i >= 0 && symbols.size() < count; i -= 2) {
        const std::uint8_t symbol = (c >> i) & 3;
        if (symbol == 3) return "reserved packet status symbol";
        symbols.push_back(symbol);
      }
    }
  }
  // Entries start out default-initialized, and those with symbol 0 stay that way because no delta
  // is stored for them.
  fb.packets.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    TwccPacketStatus& st = fb.packets[i];
    if (symbols[i] == 1) {
      if (fci.size() - pos < 1) return "receive deltas overrun the length";
      // A small delta is one unsigned byte, 0 to 255. The two-byte form below is signed, so 0xFFFF
      // reads as -1.
      st = {true, fci[pos]};
      pos += 1;
    } else if (symbols[i] == 2) {
      if (fci.size() - pos < 2) return "receive deltas overrun the length";
      st = {true, static_cast<std::int16_t>(base::GetU16BE(fci.data() + pos))};
      pos += 2;
    }
  }
  // The last chunk and the deltas need not end on a word boundary, so up to three spare bytes are
  // tolerated, whatever their value.
  if (fci.size() - pos >= 4) return "bytes after the receive deltas";
  out = std::move(fb);
  return nullptr;
}

// The count bits of the header carry the feedback format here. b still includes both SSRCs; fci is
// what follows them.
Why DecodeTransportFeedback(std::uint8_t fmt, base::ByteView b, RtcpPacket& out) {
  if (b.size() < 8) return "feedback header truncated";
  const std::uint32_t sender = base::GetU32BE(b.data());
  const std::uint32_t media = base::GetU32BE(b.data() + 4);
  const base::ByteView fci = b.subspan(8);
  switch (fmt) {
    case kFmtNack:
      return DecodeNack(sender, media, fci, out);
    case kFmtTransportWideCc:
      return DecodeTwcc(sender, media, fci, out);
    default:
      // Keeps the whole body, SSRCs included, so that Marshal can write the packet back without
      // understanding it.
      out = UnknownRtcp{kRtcpTransportFeedback, fmt, base::Bytes(b.begin(), b.end())};
      return nullptr;
  }
}

// fci begins with the identifier the caller has already matched, so the source count is at byte 4
// and the bitrate in bytes 5 to 7. The media SSRC is not passed in and is therefore not kept.
Why DecodeRemb(std::uint32_t sender, base::ByteView fci, RtcpPacket& out) {
  if (fci.size() < 8) return "REMB truncated";
  ReceiverEstimatedMaximumBitrate remb;
  remb.sender_ssrc = sender;
  const std::size_t n = fci[4];
  // The upper 6 bits are the exponent and the lower 2 are the top of the mantissa. The bytes 0B D0
  // 90 give exponent 2 and mantissa 0x3D090 (250000), so the bitrate is 250000 << 2 = 1000000.
  const unsigned exp = fci[5] >> 2;
  const std::uint64_t mantissa =
      (std::uint64_t{fci[5] & 3u} << 16) | base::GetU16BE(fci.data() + 6);
  // 18 bits of mantissa fit any shift up to 46; beyond, saturate on overflow.
  if (exp > 46 && (mantissa >> (64 - exp)) != 0) {
    remb.bitrate = std::numeric_limits<std::uint64_t>::max();
  } else {
    remb.bitrate = mantissa << exp;
  }
  if (fci.size() - 8 != 4 * n) return "REMB source count does not match the length";
  remb.ssrcs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(base::GetU32BE(fci.data() + 8 + 4 * i));
  out = std::move(remb);
  return nullptr;
}

Why DecodePayloadFeedback(std::uint8_t fmt, base::ByteView b, RtcpPacket& out) {
  if (b.size() < 8) return "feedback header truncated";
  const std::uint32_t sender = base::GetU32BE(b.data());
  const std::uint32_t media = base::GetU32BE(b.data() + 4);
  const base::ByteView fci = b.subspan(8);
  switch (fmt) {
    case kFmtPli:
      if (!fci.empty()) return "PLI with FCI";
      out = PictureLossIndication{sender, media};
      return nullptr;
    case kFmtFir: {
      if (fci.empty() || fci.size() % 8 != 0) return "FIR FCI not a list of entries";
      FullIntraRequest fir{sender, media, {}};
      fir.entries.reserve(fci.size() / 8);
      for (std::size_t i = 0; i < fci.size(); i += 8) {
        // Each entry takes 8 bytes: SSRC, sequence number and three bytes that are ignored.
        fir.entries.push_back({base::GetU32BE(fci.data() + i), fci[i + 4]});
      }
      out = std::move(fir);
      return nullptr;
    }
    case kFmtApplicationLayer:
      // The application-layer format is shared by different messages, so only the identifier tells
      // REMB apart. Other content, or fewer than 4 bytes, falls through and is kept as unknown.
      // Once the identifier matches, a bad REMB is an error and does not fall back.
      if (fci.size() >= 4 && base::GetU32BE(fci.data()) == kRembIdentifier) {
        return DecodeRemb(sender, fci, out);
      }
      [[fallthrough]];
    default:
      out = UnknownRtcp{kRtcpPayloadFeedback, fmt, base::Bytes(b.begin(), b.end())};
      return nullptr;
  }
}

// body excludes the header and padding. count is the 5-bit header field, which means a number of
// blocks, chunks or sources for some types and the format for feedback. Unhandled types are kept,
// not rejected.
Why DecodePacket(std::uint8_t type, std::uint8_t count, base::ByteView body, RtcpPacket& out) {
  switch (type) {
    case kRtcpSenderReport:
      return DecodeSenderReport(count, body, out);
    case kRtcpReceiverReport:
      return DecodeReceiverReport(count, body, out);
    case kRtcpSourceDescription:
      return DecodeSourceDescription(count, body, out);
    case kRtcpGoodbye:
      return DecodeGoodbye(count, body, out);
    case kRtcpTransportFeedback:
      return DecodeTransportFeedback(count, body, out);
    case kRtcpPayloadFeedback:
      return DecodePayloadFeedback(count, body, out);
    default:
      out = UnknownRtcp{type, count, base::Bytes(body.begin(), body.end())};
      return nullptr;
  }
}

// index counts from 0 within the compound. A negative type means it is not known yet, and the
// message leaves it out.
base::Error Malformed(std::size_t index, int type, std::string_view why) {
  std::string text = "rtcp: packet " + std::to_string(index);
  if (type >= 0) text += " (type " + std::to_string(type) + ")";
  text += ": ";
  text += why;
  text += ": %w";
  return base::Error::Wrap(text, ErrRtcpMalformed);
}

// ---- Building ----

class Writer {
 public:
  // Starts a packet: the header is completed by Finish.
  Writer(std::uint8_t type, std::size_t count) : count_(count) {
    // Reserves four zero bytes for the header. The version, count and length stay blank until
    // Finish, since the length is known only at the end.
    out_.resize(kHeaderSize);
    out_[1] = type;
  }
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    // Grows the buffer before asking for data(), because the resize may reallocate and would leave
    // an earlier pointer dangling.
    out_.resize(out_.size() + 2);
    base::PutU16BE(out_.data() + out_.size() - 2, v);
  }
  void U32(std::uint32_t v) {
    out_.resize(out_.size() + 4);
    base::PutU32BE(out_.data() + out_.size() - 4, v);
  }
  void U64(std::uint64_t v) {
    out_.resize(out_.size() + 8);
    base::PutU64BE(out_.data() + out_.size() - 8, v);
  }
  void Append(base::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void ZeroPad() {
    while (out_.size() % 4 != 0) out_.push_back(0);
  }
  std::size_t size() const { return out_.size(); }

  // Call once, as the last step: it moves the buffer out. For a 12-byte picture loss packet the
  // length field becomes 12 / 4 - 1 = 2.
  base::Result<base::Bytes> Finish() {
    // count_ is kept as a size_t so that 32 list entries are caught here rather than spilling into
    // the padding and version bits. The same error also covers a body that is not a whole number
    // of words.
    if (count_ > kMaxCount || out_.size() % 4 != 0 || out_.size() > kMaxPacketSize) {
      return ErrRtcpTooLarge;
    }
    out_[0] = static_cast<std::uint8_t>(kVersion << 6 | count_);
    base::PutU16BE(out_.data() + 2, static_cast<std::uint16_t>(out_.size() / 4 - 1));
    return std::move(out_);
  }

 private:
  std::size_t count_;
  base::Bytes out_;
};

void WriteReportBlock(Writer& w, const ReportBlock& r) {
  w.U32(r.ssrc);
  // The mask keeps only the low 24 bits of the loss count, so callers must run CumulativeLostFits
  // first. Otherwise 8388608 would be written as 0x800000 and read back as -8388608.
  w.U32(static_cast<std::uint32_t>(r.fraction_lost) << 24 |
        (static_cast<std::uint32_t>(r.cumulative_lost) & 0xFFFFFF));
  w.U32(r.highest_seq);
  w.U32(r.jitter);
  w.U32(r.lsr);
  w.U32(r.dlsr);
}

bool CumulativeLostFits(const std::vector<ReportBlock>& reports) {
  return std::all_of(reports.begin(), reports.end(), [](const ReportBlock& r) {
    return r.cumulative_lost >= -(1 << 23) && r.cumulative_lost < (1 << 23);
  });
}

}  // namespace

// Returns the first match if there are several. The view points into the item's text, so it must
// not outlive the chunk or a change to that item.
std::optional<std::string_view> SdesChunk::Cname() const {
  for (const SdesItem& item : items) {
    if (item.type == kSdesCname) return item.text;
  }
  return std::nullopt;
}

// Bit i of blp stands for pid + i + 1. The cast wraps at 16 bits: pid 65535 with blp 1 gives 65535
// and 0. Overlapping pairs yield repeated numbers.
std::vector<std::uint16_t> TransportLayerNack::LostSequenceNumbers() const {
  std::vector<std::uint16_t> out;
  for (const NackPair& p : pairs) {
    out.push_back(p.pid);
    for (int i = 0; i < 16; ++i) {
      if (p.blp & (1u << i)) out.push_back(static_cast<std::uint16_t>(p.pid + i + 1));
    }
  }
  return out;
}

// Packs greedily, looking only at the most recent pair. 100, 101, 103, 117 become {100, blp 0b101}
// and {117, 0}, since 117 is 17 past 100 and the mask reaches only 16. Input should be in
// ascending order, with wraparound allowed; out-of-order numbers still come out, but in extra
// pairs.
TransportLayerNack TransportLayerNack::FromSequenceNumbers(std::uint32_t sender_ssrc,
                                                           std::uint32_t media_ssrc,
                                                           std::span<const std::uint16_t> seqs) {
  TransportLayerNack nack{sender_ssrc, media_ssrc, {}};
  for (std::uint16_t seq : seqs) {
    if (!nack.pairs.empty()) {
      NackPair& last = nack.pairs.back();
      // The 16-bit difference handles wraparound: 0 after 65535 gives 1. A number just before pid
      // gives a large value and starts a new pair.
      const std::uint16_t diff = static_cast<std::uint16_t>(seq - last.pid);
      if (diff == 0) continue;
      if (diff <= 16) {
        last.blp = static_cast<std::uint16_t>(last.blp | 1u << (diff - 1));
        continue;
      }
    }
    nack.pairs.push_back({seq, 0});
  }
  return nack;
}

base::Result<std::vector<RtcpPacket>> ParseRtcpCompound(base::ByteView data) {
  if (data.empty()) return Malformed(0, -1, "empty compound");
  std::vector<RtcpPacket> out;
  std::size_t off = 0;
  // Run-length chunks make statuses cheap on the wire (2 bytes for 8191):
  // a compound gets at most one full feedback's worth in memory.
  std::size_t twcc_statuses = 0;
  for (std::size_t index = 0; off < data.size(); ++index) {
    const std::size_t left = data.size() - off;
    if (left < kHeaderSize) return Malformed(index, -1, "header truncated");
    const std::uint8_t b0 = data[off];
    const std::uint8_t type = data[off + 1];
    if (b0 >> 6 != kVersion) return Malformed(index, type, "version is not 2");
    const bool padded = (b0 & 0x20) != 0;
    const std::uint8_t count = b0 & 0x1F;
    // The length field counts words minus one, so size is at least 4. off therefore advances on
    // every pass, and the body size below cannot underflow.
    const std::size_t size = (std::size_t{base::GetU16BE(data.data() + off + 2)} + 1) * 4;
    if (size > left) return Malformed(index, type, "length past the end of the compound");
    base::ByteView body = data.subspan(off + kHeaderSize, size - kHeaderSize);
    if (padded) {
      // Only the last packet may be padded; the last octet counts the
      // padding, itself included.
      if (size != left) return Malformed(index, type, "padding on a packet that is not the last");
      const std::size_t pad = data[off + size - 1];
      // The padding must fit in the body, so it can never reach back into the header. It may take
      // up the whole body, leaving it empty for the decoder to judge.
      if (pad == 0 || pad > body.size()) return Malformed(index, type, "bad padding count");
      body = body.first(body.size() - pad);
    }
    RtcpPacket packet;
    if (Why why = DecodePacket(type, count, body, packet)) return Malformed(index, type, why);
    if (const auto* fb = std::get_if<TransportWideFeedback>(&packet)) {
      // Statuses are summed over all feedback packets in the compound, not per packet. 65535 is
      // the most one packet can declare in its 16-bit count.
      twcc_statuses += fb->packets.size();
      if (twcc_statuses > 0xFFFF) return Malformed(index, type, "too many transport-wide statuses");
    }
    out.push_back(std::move(packet));
    off += size;
  }
  return out;
}

base::Result<base::Bytes> Marshal(const SenderReport& p) {
  if (!CumulativeLostFits(p.reports)) return ErrRtcpTooLarge;
  Writer w(kRtcpSenderReport, p.reports.size());
  w.U32(p.ssrc);
  w.U64(p.ntp);
  w.U32(p.rtp_timestamp);
  w.U32(p.packet_count);
  w.U32(p.octet_count);
  for (const ReportBlock& r : p.reports) WriteReportBlock(w, r);
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const ReceiverReport& p) {
  if (!CumulativeLostFits(p.reports)) return ErrRtcpTooLarge;
  Writer w(kRtcpReceiverReport, p.reports.size());
  w.U32(p.ssrc);
  for (const ReportBlock& r : p.reports) WriteReportBlock(w, r);
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const SourceDescription& p) {
  Writer w(kRtcpSourceDescription, p.chunks.size());
  for (const SdesChunk& c : p.chunks) {
    w.U32(c.ssrc);
    for (const SdesItem& item : c.items) {
      // Type 0 would be read back as the end of the chunk, and the length must fit in one byte.
      if (item.type == 0 || item.text.size() > 255) return ErrRtcpTooLarge;
      w.U8(item.type);
      w.U8(static_cast<std::uint8_t>(item.text.size()));
      w.Append(base::AsBytes(item.text));
    }
    w.U8(0);  // the null item, then zeros to the boundary
    // The 4-byte header does not disturb the alignment, so padding the whole buffer agrees with
    // the body-relative check in DecodeSourceDescription.
    w.ZeroPad();
  }
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const Goodbye& p) {
  if (p.reason.size() > 255) return ErrRtcpTooLarge;
  Writer w(kRtcpGoodbye, p.ssrcs.size());
  for (std::uint32_t s : p.ssrcs) w.U32(s);
  // An empty reason is left out entirely, without a zero length byte. DecodeGoodbye gives an empty
  // reason in both cases.
  if (!p.reason.empty()) {
    w.U8(static_cast<std::uint8_t>(p.reason.size()));
    w.Append(base::AsBytes(p.reason));
    w.ZeroPad();
  }
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const PictureLossIndication& p) {
  Writer w(kRtcpPayloadFeedback, kFmtPli);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const FullIntraRequest& p) {
  // An empty list is refused because DecodePayloadFeedback rejects a FIR without entries.
  if (p.entries.empty()) return ErrRtcpTooLarge;
  Writer w(kRtcpPayloadFeedback, kFmtFir);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  for (const FirEntry& e : p.entries) {
    w.U32(e.ssrc);
    // Puts the sequence number in the first byte of the word and zeros in the other three.
    w.U32(static_cast<std::uint32_t>(e.seq) << 24);
  }
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const TransportLayerNack& p) {
  if (p.pairs.empty()) return ErrRtcpTooLarge;
  Writer w(kRtcpTransportFeedback, kFmtNack);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  for (const NackPair& pair : p.pairs) {
    w.U16(pair.pid);
    w.U16(pair.blp);
  }
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const ReceiverEstimatedMaximumBitrate& p) {
  if (p.ssrcs.size() > 255) return ErrRtcpTooLarge;
  // Finds the smallest exponent that brings the bitrate into 18 bits. 1000000 takes two shifts and
  // becomes 250000 with exponent 2. Dropped low bits round down, so 1000003 is also sent as
  // 1000000. The largest 64-bit value needs 46, well within the 6-bit field.
  unsigned exp = 0;
  while ((p.bitrate >> exp) > 0x3FFFF) ++exp;
  const std::uint32_t mantissa = static_cast<std::uint32_t>(p.bitrate >> exp);
  Writer w(kRtcpPayloadFeedback, kFmtApplicationLayer);
  w.U32(p.sender_ssrc);
  w.U32(0);  // media source: unused by REMB
  w.U32(kRembIdentifier);
  w.U8(static_cast<std::uint8_t>(p.ssrcs.size()));
  w.U8(static_cast<std::uint8_t>(exp << 2 | mantissa >> 16));
  w.U16(static_cast<std::uint16_t>(mantissa));
  for (std::uint32_t s : p.ssrcs) w.U32(s);
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const TransportWideFeedback& p) {
  const std::size_t n = p.packets.size();
  if (n > 0xFFFF || p.reference_time < -(1 << 23) || p.reference_time >= (1 << 23)) {
    return ErrRtcpTooLarge;
  }
  // Symbols are settled before anything is written, since the chunks need them ahead of the deltas
  // and the second loop relies on the same choice. A delta of 255 takes one byte; 256 and -1 take
  // two.
  std::vector<std::uint8_t> symbols(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TwccPacketStatus& st = p.packets[i];
    if (!st.received) {
      symbols[i] = 0;
    } else if (st.delta >= 0 && st.delta <= 255) {
      symbols[i] = 1;
    } else if (st.delta >= std::numeric_limits<std::int16_t>::min() &&
               st.delta <= std::numeric_limits<std::int16_t>::max()) {
      symbols[i] = 2;
    } else {
      return ErrRtcpTooLarge;
    }
  }
  Writer w(kRtcpTransportFeedback, kFmtTransportWideCc);
  w.U32(p.sender_ssrc);
  w.U32(p.media_ssrc);
  w.U16(p.base_seq);
  w.U16(static_cast<std::uint16_t>(n));
  w.U32(static_cast<std::uint32_t>(p.reference_time) << 8 | p.fb_count);
  for (std::size_t i = 0; i < n;) {
    // The run is capped at 8191, the most 13 bits can hold. 10000 equal symbols become runs of
    // 8191 and 1809.
    std::size_t run = 1;
    while (i + run < n && run < 0x1FFF && symbols[i + run] == symbols[i]) ++run;
    if (run >= 7) {
      // A run-length chunk beats a vector chunk from seven equal symbols on.
      w.U16(static_cast<std::uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    // Prefers the vector of 14 symbols and falls back to seven only if a 2 is among the next 14. A
    // final 1, 0, 1 gives 0xA800; the unused bits stay zero, and the reader skips them because it
    // stops at the packet count.
    const std::size_t one_bit = std::min<std::size_t>(14, n - i);
    if (std::all_of(symbols.begin() + i, symbols.begin() + i + one_bit,
                    [](std::uint8_t s) { return s <= 1; })) {
      std::uint16_t c = 0x8000;
      for (std::size_t k = 0; k < one_bit; ++k) c |= symbols[i + k] << (13 - k);
      w.U16(c);
      i += one_bit;
      continue;
    }
    const std::size_t two_bit = std::min<std::size_t>(7, n - i);
    std::uint16_t c = 0xC000;
    for (std::size_t k = 0; k < two_bit; ++k) c |= symbols[i + k] << (12 - 2 * k);
    w.U16(c);
    i += two_bit;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (symbols[i] == 1) w.U8(static_cast<std::uint8_t>(p.packets[i].delta));
    if (symbols[i] == 2) w.U16(static_cast<std::uint16_t>(p.packets[i].delta));
  }
  w.ZeroPad();
  return w.Finish();
}

base::Result<base::Bytes> Marshal(const UnknownRtcp& p) {
  Writer w(p.packet_type, p.count);
  w.Append(p.body);
  return w.Finish();
}

// Each alternative of the variant needs its own Marshal overload. One without it could convert
// back to RtcpPacket and make this function call itself without end.
base::Result<base::Bytes> Marshal(const RtcpPacket& p) {
  return std::visit([](const auto& v) { return Marshal(v); }, p);
}

// Packets are written in the order given, with no check on which type comes first. An empty span
// yields empty bytes, which ParseRtcpCompound would reject.
base::Result<base::Bytes> MarshalCompound(std::span<const RtcpPacket> packets) {
  base::Bytes out;
  for (const RtcpPacket& p : packets) {
    auto one = Marshal(p);
    if (!one) return one.error();
    out.insert(out.end(), one->begin(), one->end());
  }
  return out;
}

// True when a sender or receiver report carries a block about ssrc. The report's own sender SSRC
// is not considered, and other packet types give false.
bool AcknowledgesSsrc(const RtcpPacket& p, std::uint32_t ssrc) {
  const std::vector<ReportBlock>* reports = nullptr;
  if (const auto* sr = std::get_if<SenderReport>(&p)) reports = &sr->reports;
  if (const auto* rr = std::get_if<ReceiverReport>(&p)) reports = &rr->reports;
  if (reports == nullptr) return false;
  return std::any_of(reports->begin(), reports->end(),
                     [ssrc](const ReportBlock& r) { return r.ssrc == ssrc; });
}

std::uint64_t NtpFromSystemTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, so that times before 1970 still get a fraction in [0, 1).
  auto secs = duration_cast<seconds>(since_epoch);
  // The cast truncates toward zero, so -0.25 s first gives 0. Stepping back to -1 leaves 750000000
  // ns, which becomes the fraction 0xC0000000.
  if (secs > since_epoch) secs -= seconds(1);
  const auto frac_ns = static_cast<std::uint64_t>((since_epoch - secs).count());
  const std::uint64_t ntp_secs = static_cast<std::uint64_t>(secs.count()) + kNtpUnixOffset;
  const std::uint64_t frac = (frac_ns << 32) / 1000000000ULL;
  // The upper half keeps only the low 32 bits of the seconds, so the value wraps at the end of an
  // NTP era.
  return (ntp_secs << 32) | (frac & 0xFFFFFFFFULL);
}

// The compact form counts units of 1/65536 second, so 0x8000 gives 500000 microseconds. Widening
// to 64 bits first keeps the product from overflowing.
std::chrono::microseconds CompactNtpToDuration(std::uint32_t compact) {
  return std::chrono::microseconds((std::uint64_t{compact} * 1000000ULL) >> 16);
}

// Clamps instead of wrapping: zero or negative gives 0, and 65536 seconds or more gives the
// maximum. 1.5 s becomes 0x18000. The division rounds down, so anything under 16 microseconds also
// gives 0.
std::uint32_t DurationToCompactNtp(std::chrono::microseconds d) {
  if (d.count() <= 0) return 0;
  if (d >= std::chrono::seconds(65536)) return 0xFFFFFFFFu;
  const std::uint64_t v = (static_cast<std::uint64_t>(d.count()) << 16) / 1000000ULL;
  return v > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

NtpAnchor NtpAnchor::Now() {
  return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

// Measures the distance from the anchor on the steady clock and adds it to the anchored wall time,
// so later wall-clock adjustments do not make results from the same anchor jump. Times before the
// anchor work too, as the difference is signed.
std::uint64_t NtpAnchor::ToNtp(std::chrono::steady_clock::time_point t) const {
  return NtpFromSystemTime(
      system + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady));
}

}  // namespace rtc
