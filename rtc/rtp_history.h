// The recently sent RTP packets of one stream, kept so that a NACK can be
// answered with a retransmission. Packets are stored as the plaintext bytes
// handed to SRTP, keyed by their 16-bit sequence number.
//
// The history forgets a packet once it was sent more than the window before
// the newest one (a retransmission that late would only arrive after the
// receiver gave up on it), or to stay within the packet and byte caps,
// oldest first. Age counts from the newest packet, not from the clock: a
// screen that stops changing sends nothing, and the receiver only learns
// that the end of the last burst was lost from the next packet, which may
// come seconds later. Time is passed in by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/bytes.h"

namespace rtc {

class RtpHistory {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Limits {
    Clock::duration window = std::chrono::seconds(1);
    std::size_t max_packets = 1024;
    std::size_t max_bytes = 2 * 1024 * 1024;
  };

  RtpHistory() : RtpHistory(Limits{}) {}
  explicit RtpHistory(Limits limits);

  // Records a packet sent at `sent`. A packet already held under the same
  // sequence number (from 65536 packets ago, or a resend) is replaced. A
  // packet larger than max_bytes is not kept.
  void Put(std::uint16_t seq, base::ByteView packet, TimePoint sent);

  // Copies of the packets still held for seqs, in the order asked; unknown
  // and expired sequence numbers are skipped.
  std::vector<base::Bytes> Lookup(const std::vector<std::uint16_t>& seqs);

  // Packets and bytes held.
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::uint16_t seq = 0;
    bool live = false;  // false once replaced by a newer packet with the same seq
    TimePoint sent;
    base::Bytes data;
  };

  // The i-th held entry in send order, 0 the oldest.
  Entry& At(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  // Drops entries from the front while they are too old or over a cap.
  void Trim();
  void PopFront();
  // Doubles the ring, keeping the order.
  void Grow();
  // The live entry for seq, or nullptr.
  Entry* Find(std::uint16_t seq);

  const Limits limits_;
  mutable std::mutex mu;
  // A ring of a power-of-two size holding count_ entries from head_ in
  // send order. The other slots keep the buffers of dropped entries: the
  // next packets are copied into them, so a steady stream allocates nothing.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t live_ = 0;
  std::size_t bytes_ = 0;
  TimePoint newest_{};  // send time of the latest Put
};

}  // namespace rtc
