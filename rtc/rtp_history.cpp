#include "rtc/rtp_history.h"

namespace rtc {

RtpHistory::RtpHistory(Limits limits) : limits_(limits) {}

void RtpHistory::Put(std::uint16_t seq, base::ByteView packet, TimePoint sent) {
  std::lock_guard lock(mu);
  if (packet.size() > limits_.max_bytes || limits_.max_packets == 0) return;
  if (auto it = by_seq_.find(seq); it != by_seq_.end()) {
    Entry& old = entries_[it->second - first_index_];
    old.live = false;
    bytes_ -= old.data.size();
    old.data = {};
    --live_;
    by_seq_.erase(it);
  }
  // Room for the new packet first, so the caps hold after it is added.
  while (!entries_.empty() &&
         (entries_.size() >= limits_.max_packets || bytes_ + packet.size() > limits_.max_bytes)) {
    PopFront();
  }
  entries_.push_back({seq, true, sent, base::Bytes(packet.begin(), packet.end())});
  by_seq_[seq] = first_index_ + entries_.size() - 1;
  ++live_;
  bytes_ += packet.size();
  Trim(sent);
}

std::vector<base::Bytes> RtpHistory::Lookup(const std::vector<std::uint16_t>& seqs, TimePoint now) {
  std::lock_guard lock(mu);
  Trim(now);
  std::vector<base::Bytes> out;
  for (std::uint16_t seq : seqs) {
    auto it = by_seq_.find(seq);
    if (it == by_seq_.end()) continue;
    const Entry& e = entries_[it->second - first_index_];
    // Trim stops at the first fresh entry; a send time out of order behind it
    // still has to be old enough to skip.
    if (now - e.sent > limits_.window) continue;
    out.push_back(e.data);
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
    by_seq_.erase(e.seq);
    bytes_ -= e.data.size();
    --live_;
  }
  entries_.pop_front();
  ++first_index_;
}

}  // namespace rtc
