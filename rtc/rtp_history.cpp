#include "rtc/rtp_history.h"

namespace rtc {

RtpHistory::RtpHistory(Limits limits) : limits_(limits) {}

namespace {
constexpr std::size_t kMaxSpare = 16;
}  // namespace

// Packets are put in sending order with consecutive sequence numbers, so the
// distance from the newest entry usually finds it at once; a resend or a
// jump falls back to a scan of the (capped) entries.
RtpHistory::Entry* RtpHistory::Find(std::uint16_t seq) {
  if (entries_.empty()) return nullptr;
  // Newer than the newest: the next packet, the usual Put.
  const std::uint16_t ahead = static_cast<std::uint16_t>(seq - entries_.back().seq);
  if (ahead != 0 && ahead < 0x8000 && entries_.size() <= 0x8000) return nullptr;
  const std::size_t back = static_cast<std::uint16_t>(entries_.back().seq - seq);
  if (back < entries_.size()) {
    Entry& e = entries_[entries_.size() - 1 - back];
    if (e.live && e.seq == seq) return &e;
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->live && it->seq == seq) return &*it;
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
  while (!entries_.empty() &&
         (entries_.size() >= limits_.max_packets || bytes_ + packet.size() > limits_.max_bytes)) {
    PopFront();
  }
  base::Bytes data;
  if (!spare_.empty()) {
    data = std::move(spare_.back());
    spare_.pop_back();
  }
  data.assign(packet.begin(), packet.end());
  entries_.push_back({seq, true, sent, std::move(data)});
  ++live_;
  bytes_ += packet.size();
  Trim(sent);
}

std::vector<base::Bytes> RtpHistory::Lookup(const std::vector<std::uint16_t>& seqs, TimePoint now) {
  std::lock_guard lock(mu);
  Trim(now);
  std::vector<base::Bytes> out;
  for (std::uint16_t seq : seqs) {
    const Entry* e = Find(seq);
    // Trim stops at the first fresh entry; a send time out of order behind it
    // still has to be old enough to skip.
    if (e == nullptr || now - e->sent > limits_.window) continue;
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

void RtpHistory::Trim(TimePoint now) {
  while (!entries_.empty() &&
         (!entries_.front().live || now - entries_.front().sent > limits_.window)) {
    PopFront();
  }
}

void RtpHistory::PopFront() {
  Entry& e = entries_.front();
  if (e.live) {
    bytes_ -= e.data.size();
    --live_;
  }
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(e.data));
  entries_.pop_front();
}

}  // namespace rtc
