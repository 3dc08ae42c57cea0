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

// Index of the next 00 00 01 at or after from, or n. A start code at k has
// zero bytes at k and k + 1, so 64 positions without a zero byte among them
// hold none; only stretches with a zero byte are tested for the whole
// pattern, and a stretch with a hit is searched byte by byte. Zero bytes are
// rare in coded slices, so most of the stream goes 64 bytes at a time.
std::size_t FindStartCode(const std::uint8_t* p, std::size_t n, std::size_t from) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(Block);
  constexpr std::size_t kStretch = 4 * kLanes;
  const auto load = [p](std::size_t at) {
    Block b;
    std::memcpy(&b, p + at, sizeof b);
    return b;
  };
  const auto any = [](Block b) {
    std::uint64_t words[2];
    std::memcpy(words, &b, sizeof words);
    return (words[0] | words[1]) != 0;
  };
  std::size_t k = from;
  // The pattern test at k reads up to p[k + 2].
  for (; k + kStretch + 2 <= n; k += kStretch) {
    const Block zeros = Block((load(k) == 0) | (load(k + kLanes) == 0) |
                              (load(k + 2 * kLanes) == 0) | (load(k + 3 * kLanes) == 0));
    if (!any(zeros)) continue;
    Block hits = {};
    for (std::size_t at = k; at < k + kStretch; at += kLanes) {
      hits |= Block((load(at) == 0) & (load(at + 1) == 0) & (load(at + 2) == 1));
    }
    if (any(hits)) break;
  }
  for (; k + 2 < n; ++k) {
    if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
  }
  return n;
}

// One unit as a single NAL unit packet when it fits, FU-A fragments when
// not (mtu is at least 3 here). The payloads view nal.
void EmitNal(std::size_t mtu, base::ByteView nal, std::vector<H264PayloadView>& out) {
  if (nal.size() <= mtu) {
    out.push_back({{}, 0, nal});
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
    out.push_back({{indicator, header}, 2, nal.subspan(at, len)});
    at += len;
  }
}

}  // namespace

void H264PayloadView::CopyTo(std::uint8_t* out) const {
  std::memcpy(out, head.data(), head_size);
  if (!body.empty()) std::memcpy(out + head_size, body.data(), body.size());
}

AnnexBReader::AnnexBReader(base::ByteView stream)
    : stream_(stream), at_(FindStartCode(stream.data(), stream.size(), 0)) {}

std::optional<base::ByteView> AnnexBReader::Next() {
  const std::uint8_t* p = stream_.data();
  const std::size_t n = stream_.size();
  while (at_ < n) {
    const std::size_t begin = at_ + 3;
    at_ = FindStartCode(p, n, begin);
    std::size_t end = at_;
    if (end < n && end > begin && p[end - 1] == 0) --end;
    if (end > begin) return stream_.subspan(begin, end - begin);
  }
  return std::nullopt;
}

std::vector<base::ByteView> SplitAnnexB(base::ByteView stream) {
  std::vector<base::ByteView> units;
  AnnexBReader reader(stream);
  while (auto nal = reader.Next()) units.push_back(*nal);
  return units;
}

void H264Payloader::Payload(std::size_t mtu, base::ByteView annexb_access_unit,
                            std::vector<H264PayloadView>& out) {
  std::lock_guard lock(mu);
  PayloadLocked(mtu, annexb_access_unit, out);
}

std::vector<base::Bytes> H264Payloader::Payload(std::size_t mtu,
                                                base::ByteView annexb_access_unit) {
  std::vector<H264PayloadView> views;
  std::vector<base::Bytes> out;
  // Copied under the lock: another call would reuse the buffers viewed.
  std::lock_guard lock(mu);
  PayloadLocked(mtu, annexb_access_unit, views);
  out.reserve(views.size());
  for (const H264PayloadView& v : views) v.CopyTo(out.emplace_back(v.size()).data());
  return out;
}

void H264Payloader::PayloadLocked(std::size_t mtu, base::ByteView annexb_access_unit,
                                  std::vector<H264PayloadView>& out) {
  out.clear();
  if (mtu < 3) return;
  out.reserve(annexb_access_unit.size() / (mtu - 2) + 4);
  sent_sets_used_ = 0;
  AnnexBReader reader(annexb_access_unit);
  while (const std::optional<base::ByteView> nal = reader.Next()) {
    switch ((*nal)[0] & kTypeMask) {
      case kH264NalAud:
      case kH264NalFiller:
        break;
      case kH264NalSps:
        sps_.assign(nal->begin(), nal->end());
        break;
      case kH264NalPps:
        pps_.assign(nal->begin(), nal->end());
        break;
      default:
        EmitParameterSetsLocked(mtu, out);
        EmitNal(mtu, *nal, out);
    }
  }
}

base::Bytes& H264Payloader::NextBufferLocked() {
  if (sent_sets_used_ == sent_sets_.size()) sent_sets_.emplace_back();
  return sent_sets_[sent_sets_used_++];
}

void H264Payloader::EmitParameterSetsLocked(std::size_t mtu, std::vector<H264PayloadView>& out) {
  if (!sps_.empty() && !pps_.empty() && 5 + sps_.size() + pps_.size() <= mtu &&
      sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
    base::Bytes& stap = NextBufferLocked();
    stap.clear();
    const std::uint8_t f = (sps_[0] | pps_[0]) & kForbiddenBit;
    const std::uint8_t nri = std::max(sps_[0] & kNriMask, pps_[0] & kNriMask);
    stap.push_back(static_cast<std::uint8_t>(f | nri | kH264StapA));
    for (const base::Bytes* unit : {&sps_, &pps_}) {
      stap.push_back(static_cast<std::uint8_t>(unit->size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(unit->size()));
      stap.insert(stap.end(), unit->begin(), unit->end());
    }
    out.push_back({{}, 0, stap});
  } else {
    // The held unit's buffer itself goes out; it is viewed until the next call.
    for (base::Bytes* unit : {&sps_, &pps_}) {
      if (unit->empty()) continue;
      base::Bytes& sent = NextBufferLocked();
      sent.swap(*unit);
      EmitNal(mtu, sent, out);
    }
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
      FinishLocked(out);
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
    FinishLocked(out);
    ResetLocked();
  }
  return out;
}

void H264Depacketizer::FinishLocked(H264Depacketized& out) {
  if (!broken_ && in_fu_) {
    out.dropped = ErrH264Malformed;
  } else if (!broken_ && !au_.empty()) {
    last_size_ = au_.size();
    out.access_units.push_back({timestamp_, std::move(au_)});
    au_ = base::Bytes();
  }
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
