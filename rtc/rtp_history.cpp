#include "rtc/rtp_history.h"

#include <utility>

namespace rtc {

RtpHistory::RtpHistory(Limits limits) : limits_(limits) {}

// Packets are put in sending order with consecutive sequence numbers, so the
// distance from the newest entry usually finds it at once; a resend or a
// jump falls back to a scan of the (capped) entries.
RtpHistory::Entry* RtpHistory::Find(std::uint16_t seq) {
  if (count_ == 0) return nullptr;
  const std::uint16_t newest = At(count_ - 1).seq;
  // Newer than the newest: the next packet, the usual Put.
  const std::uint16_t ahead = static_cast<std::uint16_t>(seq - newest);
  if (ahead != 0 && ahead < 0x8000 && count_ <= 0x8000) return nullptr;
  const std::size_t back = static_cast<std::uint16_t>(newest - seq);
  if (back < count_) {
    Entry& e = At(count_ - 1 - back);
    if (e.live && e.seq == seq) return &e;
  }
  for (std::size_t i = count_; i-- > 0;) {
    Entry& e = At(i);
    if (e.live && e.seq == seq) return &e;
  }
  return nullptr;
}

void RtpHistory::Put(std::uint16_t seq, base::ByteView packet, TimePoint sent) {
  std::lock_guard lock(mu);
  if (packet.size() > limits_.max_bytes || limits_.max_packets == 0) return;
  if (Entry* old = Find(seq)) {
    old->live = false;
    bytes_ -= old->data.size();
    --live_;
  }
  // Room for the new packet first, so the caps hold after it is added.
  while (count_ > 0 &&
         (count_ >= limits_.max_packets || bytes_ + packet.size() > limits_.max_bytes)) {
    PopFront();
  }
  if (count_ == ring_.size()) Grow();
  Entry& e = At(count_);
  e.seq = seq;
  e.live = true;
  e.sent = sent;
  e.data.assign(packet.begin(), packet.end());
  ++count_;
  ++live_;
  bytes_ += packet.size();
  newest_ = std::max(newest_, sent);
  Trim();
}

std::vector<base::Bytes> RtpHistory::Lookup(const std::vector<std::uint16_t>& seqs) {
  std::lock_guard lock(mu);
  std::vector<base::Bytes> out;
  for (std::uint16_t seq : seqs) {
    const Entry* e = Find(seq);
    // Trim stops at the first fresh entry; a send time out of order behind it
    // still has to be old enough to skip.
    if (e == nullptr || newest_ - e->sent > limits_.window) continue;
    out.push_back(e->data);
  }
  return out;
}

std::size_t RtpHistory::size() const {
  std::lock_guard lock(mu);
  return live_;
}

std::size_t RtpHistory::bytes() const {
  std::lock_guard lock(mu);
  return bytes_;
}

void RtpHistory::Trim() {
  while (count_ > 0 && (!At(0).live || newest_ - At(0).sent > limits_.window)) PopFront();
}

void RtpHistory::PopFront() {
  Entry& e = At(0);
  if (e.live) {
    bytes_ -= e.data.size();
    --live_;
    e.live = false;
  }
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
}

void RtpHistory::Grow() {
  std::vector<Entry> bigger(ring_.empty() ? 16 : 2 * ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) bigger[i] = std::move(At(i));
  ring_ = std::move(bigger);
  head_ = 0;
}

}  // namespace rtc
