#include "rtc/h264.h"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kTypeMask = 0x1F;
constexpr std::uint8_t kForbiddenBit = 0x80;
constexpr std::uint8_t kNriMask = 0x60;
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
// How far behind the last sequence number a packet is taken for a late one
// (the MAX_MISORDER of RFC 3550 appendix A.1).
constexpr std::uint16_t kMaxMisorder = 100;

// Index of the next 00 00 01 at or after from, or n. memchr finds the
// candidate 01 bytes, which are rare in coded data.
std::size_t FindStartCode(const std::uint8_t* p, std::size_t n, std::size_t from) {
  for (std::size_t i = from + 2; i < n;) {
    const void* hit = std::memchr(p + i, 0x01, n - i);
    if (hit == nullptr) break;
    const std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
    if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
    i = j + 1;
  }
  return n;
}

// One unit as a single NAL unit packet when it fits, FU-A fragments when
// not (mtu is at least 3 here).
void EmitNal(std::size_t mtu, base::ByteView nal, std::vector<base::Bytes>& out) {
  if (nal.size() <= mtu) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & ~kTypeMask) | kH264FuA);
  const std::uint8_t type = nal[0] & kTypeMask;
  const std::size_t max_fragment = mtu - 2;
  // The NAL header byte travels in the FU indicator and header, not here.
  for (std::size_t at = 1; at < nal.size();) {
    const std::size_t len = std::min(max_fragment, nal.size() - at);
    std::uint8_t header = type;
    if (at == 1) header |= kFuStart;
    if (at + len == nal.size()) header |= kFuEnd;
    base::Bytes& fragment = out.emplace_back();
    fragment.reserve(2 + len);
    fragment.push_back(indicator);
    fragment.push_back(header);
    fragment.insert(fragment.end(), nal.begin() + at, nal.begin() + at + len);
    at += len;
  }
}

}  // namespace

std::vector<base::ByteView> SplitAnnexB(base::ByteView stream) {
  std::vector<base::ByteView> units;
  const std::uint8_t* p = stream.data();
  const std::size_t n = stream.size();
  std::size_t at = FindStartCode(p, n, 0);
  while (at < n) {
    const std::size_t begin = at + 3;
    const std::size_t next = FindStartCode(p, n, begin);
    // Zeros before the next start code are trailing_zero_8bits (or the
    // first byte of a 4-byte start code); a NAL unit never ends in zero.
    std::size_t end = next;
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    at = next;
  }
  return units;
}

std::vector<base::Bytes> H264Payloader::Payload(std::size_t mtu,
                                                base::ByteView annexb_access_unit) {
  std::vector<base::Bytes> out;
  if (mtu < 3) return out;
  const std::vector<base::ByteView> units = SplitAnnexB(annexb_access_unit);
  out.reserve(annexb_access_unit.size() / (mtu - 2) + units.size() + 2);
  std::lock_guard lock(mu);
  for (base::ByteView nal : units) {
    switch (nal[0] & kTypeMask) {
      case kH264NalAud:
      case kH264NalFiller:
        continue;
      case kH264NalSps:
        sps_.assign(nal.begin(), nal.end());
        continue;
      case kH264NalPps:
        pps_.assign(nal.begin(), nal.end());
        continue;
      default:
        EmitParameterSetsLocked(mtu, out);
        EmitNal(mtu, nal, out);
    }
  }
  return out;
}

void H264Payloader::EmitParameterSetsLocked(std::size_t mtu, std::vector<base::Bytes>& out) {
  if (!sps_.empty() && !pps_.empty() && 5 + sps_.size() + pps_.size() <= mtu &&
      sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
    base::Bytes& stap = out.emplace_back();
    stap.reserve(5 + sps_.size() + pps_.size());
    const std::uint8_t f = (sps_[0] | pps_[0]) & kForbiddenBit;
    const std::uint8_t nri = std::max(sps_[0] & kNriMask, pps_[0] & kNriMask);
    stap.push_back(static_cast<std::uint8_t>(f | nri | kH264StapA));
    for (const base::Bytes* unit : {&sps_, &pps_}) {
      stap.push_back(static_cast<std::uint8_t>(unit->size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(unit->size()));
      stap.insert(stap.end(), unit->begin(), unit->end());
    }
  } else {
    if (!sps_.empty()) EmitNal(mtu, sps_, out);
    if (!pps_.empty()) EmitNal(mtu, pps_, out);
  }
  sps_.clear();
  pps_.clear();
}

H264Depacketized H264Depacketizer::Push(std::uint16_t sequence_number, std::uint32_t timestamp,
                                        bool marker, base::ByteView payload) {
  H264Depacketized out;
  std::lock_guard lock(mu);
  std::uint16_t lost = 0;
  if (last_seq_) {
    const std::uint16_t ahead = static_cast<std::uint16_t>(sequence_number - *last_seq_);
    const std::uint16_t behind = static_cast<std::uint16_t>(*last_seq_ - sequence_number);
    // A duplicate or a late packet: its place has passed. Further behind
    // than that, the sender restarted its numbering: a gap like any other.
    if (ahead == 0 || behind <= kMaxMisorder) return out;
    lost = static_cast<std::uint16_t>(ahead - 1);
  }
  last_seq_ = sequence_number;

  if (started_ && timestamp != timestamp_) {
    // The previous unit never saw its marker.
    if (lost == 0) {
      // The sender left the marker out: the unit is whole unless a
      // fragmented NAL unit is still open.
      if (!broken_ && in_fu_) {
        out.dropped = ErrH264Malformed;
      } else if (!broken_ && !au_.empty()) {
        last_size_ = au_.size();
        out.access_units.push_back({timestamp_, std::move(au_)});
        au_ = base::Bytes();
      }
    } else {
      // At least one lost packet, the one with the marker, was the
      // previous unit's; the others may be this one's.
      --lost;
      if (!broken_) out.dropped = ErrH264Loss;
    }
    ResetLocked();
  }
  if (!started_) {
    started_ = true;
    timestamp_ = timestamp;
  }
  // Lost packets may have been the beginning of this unit: without them it
  // cannot be trusted.
  if (lost > 0 && !broken_) {
    broken_ = true;
    out.dropped = ErrH264Loss;
  }
  if (!broken_) {
    if (base::Error err = AppendLocked(payload)) {
      broken_ = true;
      out.dropped = err;
    }
  }
  if (marker) {
    if (!broken_ && in_fu_) {
      out.dropped = ErrH264Malformed;
    } else if (!broken_ && !au_.empty()) {
      last_size_ = au_.size();
      out.access_units.push_back({timestamp_, std::move(au_)});
      au_ = base::Bytes();
    }
    ResetLocked();
  }
  return out;
}

void H264Depacketizer::ResetLocked() {
  started_ = false;
  broken_ = false;
  in_fu_ = false;
  au_.clear();
}

base::Error H264Depacketizer::AppendLocked(base::ByteView payload) {
  if (payload.empty()) return ErrH264Malformed;
  const std::uint8_t type = payload[0] & kTypeMask;
  if (in_fu_ && type != kH264FuA) return ErrH264Malformed;  // fragmented unit interrupted
  if (au_.capacity() == 0) au_.reserve(std::max(last_size_, payload.size() + 4));
  const std::size_t n = payload.size();
  switch (type) {
    case 0:
    case 30:
    case 31:
      return {};  // undefined types are ignored
    case kH264StapA: {
      // Checked whole before anything is appended.
      std::size_t units = 0;
      for (std::size_t at = 1; at < n; ++units) {
        if (n - at < 2) return ErrH264Malformed;
        const std::size_t size = base::GetU16BE(payload.data() + at);
        at += 2;
        if (size == 0 || n - at < size) return ErrH264Malformed;
        at += size;
      }
      if (units == 0) return ErrH264Malformed;
      au_.reserve(au_.size() + n - 1 + 2 * units);
      for (std::size_t at = 1; at < n;) {
        const std::size_t size = base::GetU16BE(payload.data() + at);
        at += 2;
        au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
        au_.insert(au_.end(), payload.begin() + at, payload.begin() + at + size);
        at += size;
      }
      return {};
    }
    case kH264FuA: {
      if (n < 2) return ErrH264Malformed;
      const std::uint8_t header = payload[1];
      const bool start = (header & kFuStart) != 0, end = (header & kFuEnd) != 0;
      const std::uint8_t nal_type = header & kTypeMask;
      if (start && end) return ErrH264Malformed;
      if (start) {
        if (in_fu_) return ErrH264Malformed;  // the previous one never ended
        au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
        au_.push_back(static_cast<std::uint8_t>((payload[0] & ~kTypeMask) | nal_type));
        in_fu_ = true;
        fu_type_ = nal_type;
      } else if (!in_fu_ || nal_type != fu_type_) {
        return ErrH264Malformed;
      }
      au_.insert(au_.end(), payload.begin() + 2, payload.end());
      if (end) in_fu_ = false;
      return {};
    }
    case 25:  // STAP-B
    case 26:  // MTAP16
    case 27:  // MTAP24
    case 29:  // FU-B
      return ErrH264Unsupported;
    default:  // 1-23: a single NAL unit
      au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
      au_.insert(au_.end(), payload.begin(), payload.end());
      return {};
  }
}

}  // namespace rtc
