/*
 * Turns RTP packets into header structs and payload views, and writes them back to bytes. ParseRtp
 * moves one offset past the fixed header, the CSRCs and the extension block, checking the bytes
 * left before each read, then takes padding off the tail; ParseElements splits the extension
 * block. RtpHeaderSize validates the fields and fixes the layout that MarshalRtp fills in, and
 * both ask FitsOneByteForm so that size and encoding agree.
 */
#include "rtc/rtp.h"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

// RFC 8285 section 4.2: id 15 is reserved; meeting it ends the block.
constexpr std::uint8_t kOneByteStopId = 15;

// The form applies to the whole block, so one element outside these limits moves all of them to
// two-byte headers. Empty values fail too, because the one-byte form stores length minus one and
// cannot express zero.
bool FitsOneByteForm(const std::vector<RtpExtension>& exts) {
  return std::all_of(exts.begin(), exts.end(), [](const RtpExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}

// Elements of a one-byte (header_size 1) or two-byte (2) block, padding
// elements skipped.
base::Error ParseElements(base::ByteView block, std::size_t header_size,
                          std::vector<RtpExtension>& out) {
  std::size_t i = 0;
  while (i < block.size()) {
    const std::uint8_t first = block[i];
    if (header_size == 1) {
      const std::uint8_t id = first >> 4;
      if (id == 0) {  // padding byte
        ++i;
        continue;
      }
      if (id == kOneByteStopId) break;
      // The low nibble holds length minus one: 0x33 is id 3 with 4 bytes of data.
      const std::size_t len = (first & 0x0F) + 1u;
      // i is below block.size() here, so the subtraction cannot wrap. Comparing the remaining
      // bytes avoids forming an end position past the block.
      if (block.size() - i - 1 < len) return ErrRtpExtensionOverrun;
      out.push_back({id, base::Bytes(block.begin() + i + 1, block.begin() + i + 1 + len)});
      i += 1 + len;
    } else {
      if (first == 0) {  // padding byte
        ++i;
        continue;
      }
      // A lone id byte at the end has no length byte. This check also keeps the subtraction of 2
      // below from wrapping.
      if (block.size() - i < 2) return ErrRtpExtensionOverrun;
      const std::size_t len = block[i + 1];
      if (block.size() - i - 2 < len) return ErrRtpExtensionOverrun;
      out.push_back({first, base::Bytes(block.begin() + i + 2, block.begin() + i + 2 + len)});
      i += 2 + len;
    }
  }
  return {};
}

}  // namespace

// With duplicate ids the first in wire order wins. The pointer refers into extensions and is
// invalidated when that vector is reallocated or destroyed.
const RtpExtension* RtpHeader::FindExtension(std::uint8_t id) const {
  for (const RtpExtension& e : extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

base::Result<RtpPacket> ParseRtp(base::ByteView bytes) {
  if (bytes.size() < kRtpFixedHeaderSize) return ErrRtpTooShort;
  const std::uint8_t* p = bytes.data();
  if ((p[0] >> 6) != kRtpVersion) return ErrRtpBadVersion;
  RtpPacket pkt;
  RtpHeader& h = pkt.header;
  const bool has_padding = (p[0] & 0x20) != 0;
  h.extension = (p[0] & 0x10) != 0;
  const std::size_t cc = p[0] & 0x0F;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7F;
  h.sequence_number = base::GetU16BE(p + 2);
  h.timestamp = base::GetU32BE(p + 4);
  h.ssrc = base::GetU32BE(p + 8);

  std::size_t at = kRtpFixedHeaderSize;
  // at never exceeds bytes.size(), here or in the checks below, so the unsigned subtraction gives
  // the bytes left.
  if (bytes.size() - at < 4 * cc) return ErrRtpCsrcOverrun;
  h.csrcs.reserve(cc);
  for (std::size_t i = 0; i < cc; ++i, at += 4) h.csrcs.push_back(base::GetU32BE(p + at));

  if (h.extension) {
    if (bytes.size() - at < 4) return ErrRtpExtensionOverrun;
    h.extension_profile = base::GetU16BE(p + at);
    // The length field counts 32-bit words after the 4-byte block header: 3 means 12 bytes.
    const std::size_t len = std::size_t{base::GetU16BE(p + at + 2)} * 4;
    at += 4;
    if (bytes.size() - at < len) return ErrRtpExtensionOverrun;
    const base::ByteView block = bytes.subspan(at, len);
    std::size_t element_header = 0;
    if (h.extension_profile == kRtpOneByteProfile) {
      element_header = 1;
    } else if ((h.extension_profile & 0xFFF0) == kRtpTwoByteProfile) {
      element_header = 2;
    }
    // Under any other profile the elements stay unparsed, but at still moves past the block so the
    // payload is found.
    if (element_header != 0) {
      if (base::Error err = ParseElements(block, element_header, h.extensions)) return err;
    }
    at += len;
  }

  std::size_t end = bytes.size();
  if (has_padding) {
    const std::size_t count = bytes.back();
    // When nothing follows the header, bytes.back() is a header byte; end - at is then 0, so every
    // count is rejected. Otherwise the limit keeps padding from reaching back into the header.
    if (count == 0 || count > end - at) return ErrRtpBadPadding;
    h.padding_size = static_cast<std::uint8_t>(count);
    end -= count;
  }
  pkt.payload = bytes.subspan(at, end - at);
  return pkt;
}

base::Result<std::size_t> RtpHeaderSize(const RtpHeader& h) {
  if (h.payload_type > 127 || h.csrcs.size() > kRtpMaxCsrcs) return ErrRtpBadValue;
  std::size_t size = kRtpFixedHeaderSize + 4 * h.csrcs.size();
  if (h.extensions.empty()) return size;
  // Must be the same choice MarshalRtp makes, or the elements would not fill the size computed
  // here.
  const std::size_t element_header = FitsOneByteForm(h.extensions) ? 1 : 2;
  std::size_t block = 0;
  for (const RtpExtension& e : h.extensions) {
    if (e.id == 0 || e.data.size() > 255) return ErrRtpBadValue;
    block += element_header + e.data.size();
  }
  // Rounds up to whole words, the unit of the length field: elements of 2, 3 and 5 bytes make 10,
  // stored as 12.
  block = (block + 3) / 4 * 4;
  if (block / 4 > 0xFFFF) return ErrRtpBadValue;
  return size + 4 + block;
}

base::Result<std::size_t> MarshalRtp(const RtpHeader& h, base::ByteView payload,
                                     std::span<std::uint8_t> out) {
  // Validation comes before any write, so on failure out is untouched. It also guarantees that the
  // CSRC count fits its 4 bits and the payload type its 7.
  auto header_size = RtpHeaderSize(h);
  if (!header_size.ok()) return header_size.error();
  const std::size_t total = *header_size + payload.size() + h.padding_size;
  if (out.size() < total) return ErrRtpBufferTooSmall;

  std::uint8_t* p = out.data();
  const bool has_ext = !h.extensions.empty();
  p[0] = static_cast<std::uint8_t>(kRtpVersion << 6 | (h.padding_size != 0 ? 0x20 : 0) |
                                   (has_ext ? 0x10 : 0) | h.csrcs.size());
  p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  base::PutU16BE(p + 2, h.sequence_number);
  base::PutU32BE(p + 4, h.timestamp);
  base::PutU32BE(p + 8, h.ssrc);
  std::size_t at = kRtpFixedHeaderSize;
  for (std::uint32_t csrc : h.csrcs) {
    base::PutU32BE(p + at, csrc);
    at += 4;
  }
  if (has_ext) {
    const bool one_byte = FitsOneByteForm(h.extensions);
    const std::size_t block_end = *header_size;
    base::PutU16BE(p + at, one_byte ? kRtpOneByteProfile : kRtpTwoByteProfile);
    // With no CSRCs and a 12-byte block, block_end is 28 and at is 12, which gives (28 - 12 - 4) /
    // 4 = 3 words.
    base::PutU16BE(p + at + 2, static_cast<std::uint16_t>((block_end - at - 4) / 4));
    at += 4;
    for (const RtpExtension& e : h.extensions) {
      if (one_byte) {
        p[at++] = static_cast<std::uint8_t>(e.id << 4 | (e.data.size() - 1));
      } else {
        p[at++] = e.id;
        p[at++] = static_cast<std::uint8_t>(e.data.size());
      }
      if (!e.data.empty()) std::memcpy(p + at, e.data.data(), e.data.size());
      at += e.data.size();
    }
    // Fills up to the word boundary. Zeros are needed because the parser reads a zero byte as
    // padding in both forms, and a caller's buffer may hold old data.
    std::memset(p + at, 0, block_end - at);
    at = block_end;
  }
  if (!payload.empty()) std::memcpy(p + at, payload.data(), payload.size());
  at += payload.size();
  if (h.padding_size != 0) {
    std::memset(p + at, 0, h.padding_size - 1u);
    at += h.padding_size;
    // The last byte counts itself: a padding_size of 3 writes 00 00 03.
    p[at - 1] = h.padding_size;
  }
  return at;
}

// Sizes the buffer exactly, then lets the span overload do the writing.
base::Result<base::Bytes> MarshalRtp(const RtpHeader& h, base::ByteView payload) {
  auto header_size = RtpHeaderSize(h);
  if (!header_size.ok()) return header_size.error();
  base::Bytes out(*header_size + payload.size() + h.padding_size);
  auto n = MarshalRtp(h, payload, out);
  if (!n.ok()) return n.error();
  return out;
}

bool LooksLikeRtpOrRtcp(base::ByteView bytes) {
  // 128-191 are the bytes whose top two bits are 10, which is version 2 in an RTP header.
  return !bytes.empty() && bytes[0] >= 128 && bytes[0] <= 191;
}

bool IsRtcp(base::ByteView bytes) {
  if (bytes.size() < 2) return false;
  // Masking the marker bit maps RTCP type 200 (0xC8) to 72, inside the range.
  const std::uint8_t pt = bytes[1] & 0x7F;
  return pt >= 64 && pt <= 95;
}

}  // namespace rtc
