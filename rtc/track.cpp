#include "rtc/track.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "base/secret.h"
#include "base/strings.h"
#include "base/thread.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {

std::uint32_t RandomU32() {
  std::array<std::uint8_t, 4> b{};
  (void)base::RandomBytes(b);  // a failed draw leaves 0: still a valid start
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

}  // namespace

// Parses queued compounds and calls the handler on a thread of its own.
// Shared with that thread: a reader stopped from inside its own handler,
// which cannot join itself, lives on until the thread is done with it (and
// from then on touches only itself).
class LocalVideoTrack::RtcpReader {
 public:
  static std::shared_ptr<RtcpReader> Start(LocalVideoTrack& track, std::uint32_t ssrc,
                                           std::function<void(std::string_view)> log) {
    auto r = std::make_shared<RtcpReader>(track, ssrc, std::move(log));
    r->thread_ = std::thread([r] { r->Run(); });
    return r;
  }

  RtcpReader(LocalVideoTrack& track, std::uint32_t ssrc, std::function<void(std::string_view)> log)
      : track_(track), ssrc_(ssrc), handler_(track.handler_), log_(std::move(log)) {}

  // From the network thread: a copy into a free slot, whose buffer is
  // reused from compound to compound. Notified under the lock: the handler
  // that wakes may destroy the track, and with it this reader.
  void Push(base::ByteView compound) {
    std::lock_guard l(mu);
    if (stopped_ || count_ == ring_.size()) return;  // full: the newest is dropped
    ring_[(head_ + count_) % ring_.size()].assign(compound.begin(), compound.end());
    ++count_;
    cv_.notify_one();
  }

  // Joins the thread, unless called on it (from the handler).
  void Stop() {
    {
      std::lock_guard l(mu);
      stopped_ = true;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      base::Detach(std::move(thread_));
    } else {
      thread_.join();
    }
  }

 private:
  void Run() {
    base::Bytes compound;
    while (Next(compound)) {
      auto packets = ParseRtcpCompound(compound);
      if (!packets.ok()) {
        // That compound only: a peer's bad packet must not end key-frame
        // requests and loss repair for good.
        if (log_) log_("could not unmarshal rtcp");
        continue;
      }
      for (const RtcpPacket& p : *packets) {
        if (Stopped()) return;  // the track may be gone
        if (AcknowledgesSsrc(p, ssrc_)) track_.NoteAcknowledged();
        if (handler_) handler_(p);
      }
    }
  }

  // The oldest compound, swapped into out (its old buffer goes back to the
  // queue); false once stopped.
  bool Next(base::Bytes& out) {
    std::unique_lock l(mu);
    cv_.wait(l, [this] { return stopped_ || count_ > 0; });
    if (stopped_) return false;
    std::swap(out, ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
  }

  bool Stopped() {
    std::lock_guard l(mu);
    return stopped_;
  }

  LocalVideoTrack& track_;  // alive until Stop returns, or the handler returns
  const std::uint32_t ssrc_;
  // Copies: the track may be destroyed by its own handler.
  const std::function<void(const RtcpPacket&)> handler_;
  const std::function<void(std::string_view)> log_;
  std::thread thread_;

  std::mutex mu;
  std::condition_variable cv_;
  std::array<base::Bytes, kRtcpQueueCompounds> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool stopped_ = false;
};

base::Result<std::shared_ptr<LocalVideoTrack>> LocalVideoTrack::New(VideoCodec codec,
                                                                    TrackOptions options) {
  if (!base::EqualFold(codec.name, "H264") || codec.clock_rate == 0) return ErrTrackCodec;
  if (options.id.empty()) {
    auto id = base::RandomString("0123456789abcdefghijklmnopqrstuvwxyz", 16);
    if (!id.ok()) return id.error();
    options.id = std::move(*id);
  }
  return std::shared_ptr<LocalVideoTrack>(
      new LocalVideoTrack(std::move(codec), std::move(options)));
}

LocalVideoTrack::LocalVideoTrack(VideoCodec codec, TrackOptions options)
    : codec_(std::move(codec)),
      id_(std::move(options.id)),
      stream_id_(std::move(options.stream_id)),
      handler_(std::move(options.rtcp_handler)) {}

LocalVideoTrack::~LocalVideoTrack() { StopReader(); }

void LocalVideoTrack::StopReader() {
  if (!reader_) return;
  reader_->Stop();
  reader_.reset();
}

void LocalVideoTrack::NoteAcknowledged() {
  std::lock_guard l(mu);
  acknowledged_ = true;
}

void LocalVideoTrack::Bind(Binding binding) {
  StopReader();  // a new binding, a new reader
  const std::uint32_t ssrc = binding.ssrc;
  std::function<void(std::string_view)> log = binding.log;
  {
    std::lock_guard l(mu);
    RtpHeader h;
    h.payload_type = binding.payload_type;
    h.ssrc = binding.ssrc;
    if (binding.mid_extension_id && !binding.mid.empty()) {
      h.extension = true;
      h.extensions.push_back(
          {*binding.mid_extension_id, base::Bytes(binding.mid.begin(), binding.mid.end())});
    }
    auto header = MarshalRtp(h, {});
    header_error_ = header.ok() ? base::Error() : header.error();
    header_ = header.ok() ? std::move(*header) : base::Bytes();
    binding_ = std::move(binding);
    sequence_ = static_cast<std::uint16_t>(RandomU32() % 0x7fff);
    first_sample_ = true;
    acknowledged_ = false;
    stats_ = {};
  }
  reader_ = RtcpReader::Start(*this, ssrc, std::move(log));
}

void LocalVideoTrack::Unbind() {
  {
    std::lock_guard l(mu);
    binding_.reset();
  }
  StopReader();
}

void LocalVideoTrack::SetDisconnected(bool disconnected) {
  std::lock_guard l(mu);
  disconnected_ = disconnected;
}

bool LocalVideoTrack::bound() const {
  std::lock_guard l(mu);
  return binding_.has_value();
}

bool LocalVideoTrack::acknowledged() const {
  std::lock_guard l(mu);
  return acknowledged_;
}

LocalVideoTrack::SendStats LocalVideoTrack::stats() const {
  std::lock_guard l(mu);
  return stats_;
}

base::Error LocalVideoTrack::WriteSample(base::ByteView annexb, std::chrono::nanoseconds duration) {
  std::lock_guard l(mu);
  if (!binding_) return {};
  const Binding& b = *binding_;
  // Truncated: 33 333 333 ns at 90 kHz is 2999 ticks, not 3000.
  const auto ticks = static_cast<std::int64_t>(static_cast<long double>(duration.count()) *
                                               b.clock_rate / 1'000'000'000.0L);
  if (first_sample_) {
    if (duration.count() < 0) return ErrTrackInvalidDuration;
    first_sample_ = false;
    timestamp_ = RandomU32();
  } else {
    timestamp_ += static_cast<std::uint32_t>(ticks);
  }

  if (header_error_) return header_error_;
  const std::size_t header_size = header_.size();
  payloader_.Payload(kRtpMtu - header_size, annexb, payloads_);
  stats_.rtp_timestamp = timestamp_;
  stats_.at = std::chrono::steady_clock::now();
  stats_.any = true;
  if (disconnected_) return {};

  base::PutU32BE(header_.data() + 4, timestamp_);
  base::Error first;
  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    const H264PayloadView& payload = payloads_[i];
    // The previous packet was the callee's to change; each one is written whole.
    packet_.reserve(kRtpMtu + kRtpTailRoom);
    packet_.resize(header_size + payload.size());
    std::uint8_t* p = packet_.data();
    std::memcpy(p, header_.data(), header_size);
    if (i + 1 == payloads_.size()) p[1] |= 0x80;  // the marker
    base::PutU16BE(p + 2, sequence_++);
    payload.CopyTo(p + header_size);
    ++stats_.packets;
    if (base::Error e = b.write(packet_); e && !first) first = e;
    stats_.octets += static_cast<std::uint32_t>(payload.size());
  }
  return first;
}

void LocalVideoTrack::HandleRtcp(base::ByteView compound) {
  if (reader_) reader_->Push(compound);
}

}  // namespace rtc
