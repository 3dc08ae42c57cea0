// Data-channel transport of rtc/: bulk throughput between two of our peer
// connections on loopback and towards a werift peer, and the time from
// applying the answer to the offerer's channel opening. All traffic stays on
// 127.0.0.1. Each benchmark runs a few fixed iterations with manual timing;
// per-run figures go out as counters (median, min, max) beside the goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "rtc/data_channel.h"
#include "rtc/interop/partner.h"
#include "rtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageSize = 16 * 1024;
// The sender keeps at most this much accepted and not yet out, and refills
// when the channel reports it has drained to the threshold.
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;
constexpr std::size_t kLowThreshold = 1024 * 1024;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PerRunCounters(benchmark::State& state, const std::string& unit,
                    const std::vector<double>& runs) {
  if (runs.empty()) return;
  state.counters["median_" + unit] = Median(runs);
  state.counters["min_" + unit] = *std::min_element(runs.begin(), runs.end());
  state.counters["max_" + unit] = *std::max_element(runs.begin(), runs.end());
}

// One bulk transfer over an open channel: the sender side keeps the channel's
// buffer between the threshold and kMaxBuffered, the receiving side counts
// bytes (on whichever channel the bytes come back on) and stamps the moment
// the last one arrives.
class Transfer {
 public:
  explicit Transfer(std::size_t message_size) : message_(message_size) {
    for (std::size_t i = 0; i < message_.size(); ++i) {
      message_[i] = static_cast<std::uint8_t>(i * 7);
    }
  }

  void SetSender(std::shared_ptr<rtc::DataChannel> ch) {
    std::lock_guard l(mu);
    sender_ = std::move(ch);
  }

  // Callbacks for the sending channel (open + refill), and, when the bytes
  // come back on it (an echo), for counting them too.
  rtc::DataChannel::Callbacks SenderCallbacks(bool counts_incoming) {
    rtc::DataChannel::Callbacks cb;
    cb.on_open = [this] {
      {
        std::lock_guard l(mu);
        open_ = true;
      }
      cv_.notify_all();
    };
    cb.on_buffered_amount_low = [this] {
      low_events_.fetch_add(1);
      Pump();
    };
    if (counts_incoming) cb.on_message = [this](rtc::DataChannel::Message m) { Count(m); };
    return cb;
  }

  rtc::DataChannel::Callbacks ReceiverCallbacks() {
    rtc::DataChannel::Callbacks cb;
    cb.on_message = [this](rtc::DataChannel::Message m) { Count(m); };
    return cb;
  }

  bool WaitOpen(std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

  struct Result {
    bool done = false;
    double seconds = 0;
    std::size_t received = 0;
    std::uint64_t send_errors = 0;
    std::uint64_t low_events = 0;
    // Times the waiting thread found the sender idle at or below the
    // threshold, with bytes still to send, at two checks 100 ms apart with
    // nothing sent in between (on_buffered_amount_low missed or very late),
    // and pumped itself.
    std::uint64_t stalls = 0;
    std::uint64_t out_of_order = 0;
  };

  // Sends `total` bytes and waits (up to `limit`) for all of them to be
  // counted on the receiving side.
  Result Run(std::size_t total, std::chrono::seconds limit) {
    {
      std::lock_guard l(mu);
      total_ = total;
      sent_ = 0;
      received_ = 0;
      next_seq_ = 0;
      expected_seq_ = 0;
      out_of_order_ = 0;
      send_errors_ = 0;
      finished_.reset();
    }
    low_events_ = 0;
    const Clock::time_point start = Clock::now();
    Pump();
    Result r;
    const Clock::time_point deadline = start + limit;
    std::unique_lock l(mu);
    std::optional<std::size_t> idle_at;  // sent_ when last seen idle
    while (!finished_ && Clock::now() < deadline) {
      if (cv_.wait_for(l, 100ms, [&] { return finished_.has_value(); })) break;
      // Safety net: refill if the channel went quiet without telling.
      const std::shared_ptr<rtc::DataChannel> ch = sender_;
      const std::size_t sent = sent_;
      const bool left = sent_ < total_;
      l.unlock();
      const bool idle = left && ch && ch->BufferedAmount() <= kLowThreshold;
      const bool stalled = idle && idle_at == sent;
      idle_at = idle ? std::optional(sent) : std::nullopt;
      if (stalled) {
        ++r.stalls;
        Pump();
      }
      l.lock();
    }
    r.done = finished_.has_value();
    r.seconds =
        std::chrono::duration<double>((finished_ ? *finished_ : Clock::now()) - start).count();
    r.received = received_;
    r.send_errors = send_errors_;
    r.low_events = low_events_;
    r.out_of_order = out_of_order_;
    return r;
  }

 private:
  // Fills the channel up to kMaxBuffered. Serialised by pump_mu_ (the
  // channel's refill callback and the waiting thread may both pump); mu is
  // never held while calling into the channel.
  void Pump() {
    std::lock_guard p(pump_mu_);
    std::shared_ptr<rtc::DataChannel> ch;
    std::size_t left = 0;
    std::uint32_t seq = 0;
    {
      std::lock_guard l(mu);
      ch = sender_;
      left = total_ - sent_;
      seq = next_seq_;
    }
    if (!ch) return;
    std::size_t sent = 0;
    std::uint64_t errors = 0;
    while (left > 0 && ch->BufferedAmount() < kMaxBuffered) {
      const std::size_t n = std::min(left, message_.size());
      base::PutU32BE(message_.data(), seq);
      if (ch->SendBinary(base::ByteView(message_.data(), n))) {
        ++errors;
        break;
      }
      ++seq;
      left -= n;
      sent += n;
    }
    std::lock_guard l(mu);
    sent_ += sent;
    next_seq_ = seq;
    send_errors_ += errors;
  }

  void Count(const rtc::DataChannel::Message& m) {
    bool done = false;
    {
      std::lock_guard l(mu);
      if (m.data.size() >= 4 && base::GetU32BE(m.data.data()) != expected_seq_) ++out_of_order_;
      ++expected_seq_;
      received_ += m.data.size();
      if (!finished_ && total_ > 0 && received_ >= total_) {
        finished_ = Clock::now();
        done = true;
      }
    }
    if (done) cv_.notify_all();
  }

  std::mutex pump_mu_;
  base::Bytes message_;  // under pump_mu_

  std::mutex mu;
  std::condition_variable cv_;
  std::shared_ptr<rtc::DataChannel> sender_;
  bool open_ = false;
  std::size_t total_ = 0;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint32_t expected_seq_ = 0;
  std::uint64_t out_of_order_ = 0;
  std::uint64_t send_errors_ = 0;
  std::optional<Clock::time_point> finished_;
  std::atomic<std::uint64_t> low_events_{0};
};

// Two of our peer connections on loopback, candidates trickled straight
// across as signalling would.
class LoopbackPair {
 public:
  // on_remote_channel receives the channels a opened, on b; on_ice_a the
  // ICE states of a.
  static std::unique_ptr<LoopbackPair> Make(
      std::function<void(std::shared_ptr<rtc::DataChannel>)> on_remote_channel,
      std::function<void(rtc::IceState)> on_ice_a = nullptr) {
    std::unique_ptr<LoopbackPair> p(new LoopbackPair);
    p->on_remote_channel_ = std::move(on_remote_channel);
    rtc::PeerConnectionConfig c;
    c.loopback_only = true;
    for (int i = 0; i < 2; ++i) {
      rtc::PeerConnection::Callbacks cb;
      LoopbackPair* self = p.get();
      cb.on_local_candidate = [self, i](std::string cand, std::string mid) {
        const auto& other = i == 0 ? self->b : self->a;
        if (other) other->AddRemoteCandidate(cand, mid);
      };
      if (i == 0) cb.on_ice_connection_state = on_ice_a;
      if (i == 1) {
        cb.on_data_channel = [self](std::shared_ptr<rtc::DataChannel> ch) {
          if (self->on_remote_channel_) self->on_remote_channel_(std::move(ch));
        };
      }
      auto made = rtc::PeerConnection::Create(c, cb);
      if (!made.ok()) return nullptr;
      (i == 0 ? p->a : p->b) = *made;
    }
    return p;
  }

  ~LoopbackPair() {
    if (a) a->Close();
    if (b) b->Close();
  }

  // Offer from a, answer from b; returns the answer, not yet applied on a.
  std::optional<std::string> OfferAnswer() {
    auto offer = a->CreateOffer();
    if (!offer.ok() || a->SetLocalDescription(rtc::SdpType::kOffer, *offer) ||
        b->SetRemoteDescription(rtc::SdpType::kOffer, *offer)) {
      return std::nullopt;
    }
    auto answer = b->CreateAnswer();
    if (!answer.ok() || b->SetLocalDescription(rtc::SdpType::kAnswer, *answer)) {
      return std::nullopt;
    }
    return *answer;
  }

  std::shared_ptr<rtc::PeerConnection> a, b;

 private:
  LoopbackPair() = default;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> on_remote_channel_;
};

void ThroughputCounters(benchmark::State& state, std::size_t bytes_per_run,
                        const std::vector<double>& seconds, const Transfer::Result& totals,
                        double goal) {
  double total_s = 0;
  std::vector<double> mbit;
  for (double s : seconds) {
    total_s += s;
    mbit.push_back(static_cast<double>(bytes_per_run) * 8 / s / 1e6);
  }
  if (total_s > 0) {
    state.counters["Mbit_s"] =
        static_cast<double>(bytes_per_run * seconds.size()) * 8 / total_s / 1e6;
  }
  PerRunCounters(state, "Mbit_s", mbit);
  state.counters["goal_Mbit_s"] = goal;
  state.counters["low_events"] = static_cast<double>(totals.low_events);
  state.counters["stalls"] = static_cast<double>(totals.stalls);
  state.counters["send_errors"] = static_cast<double>(totals.send_errors);
  state.counters["out_of_order"] = static_cast<double>(totals.out_of_order);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_run * seconds.size()));
}

// Our peer to our peer, one ordered reliable channel: payload bytes / time
// from the first send until the receiver has the last byte.
// The timed runs of one benchmark over an open channel, and their counters.
void RunTransfers(benchmark::State& state, Transfer& transfer, std::size_t total,
                  const std::string& what) {
  std::vector<double> seconds;
  Transfer::Result totals;
  for (auto _ : state) {
    const Transfer::Result r = transfer.Run(total, 60s);
    if (!r.done) {
      state.SkipWithError((what + " incomplete: " + std::to_string(r.received) + " of " +
                           std::to_string(total) + " bytes")
                              .c_str());
      break;
    }
    state.SetIterationTime(r.seconds);
    seconds.push_back(r.seconds);
    totals.low_events += r.low_events;
    totals.stalls += r.stalls;
    totals.send_errors += r.send_errors;
    totals.out_of_order += r.out_of_order;
  }
  ThroughputCounters(state, total, seconds, totals, 100);
}

void BM_DataChannelThroughput_Ours(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  Transfer transfer(kMessageSize);
  auto pair = LoopbackPair::Make([&transfer](std::shared_ptr<rtc::DataChannel> ch) {
    ch->SetCallbacks(transfer.ReceiverCallbacks());
  });
  if (!pair) return state.SkipWithError("peer connection not created");
  rtc::DataChannelInit init;
  init.label = "bulk";
  auto ch = pair->a->CreateDataChannel(init, transfer.SenderCallbacks(false));
  if (!ch.ok()) return state.SkipWithError("channel not created");
  (*ch)->SetBufferedAmountLowThreshold(kLowThreshold);
  transfer.SetSender(*ch);
  auto answer = pair->OfferAnswer();
  if (!answer || pair->a->SetRemoteDescription(rtc::SdpType::kAnswer, *answer)) {
    return state.SkipWithError("negotiation failed");
  }
  if (!transfer.WaitOpen(20s)) return state.SkipWithError("channel never opened");

  RunTransfers(state, transfer, total, "transfer");
}
BENCHMARK(BM_DataChannelThroughput_Ours)
    ->Arg(32)  // MiB per run
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Our peer (offerer) to a werift peer (answerer) that echoes every message
// back on the same channel. Mbit_s is the payload sent one way divided by the
// time until every echoed byte is back: a round trip through werift, so
// werift both receives and sends the full volume.
void BM_DataChannelThroughput_Werift(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  Transfer transfer(kMessageSize);
  rtc::interop::Partner werift("werift_peer.mjs");
  if (!werift.ok()) return state.SkipWithError("werift partner did not start");

  rtc::interop::WiredPeer ours(werift);
  if (!ours.pc) return state.SkipWithError("peer connection not created");
  std::shared_ptr<rtc::PeerConnection> pc = ours.pc;

  rtc::DataChannelInit init;
  init.label = "bulk";
  auto ch = pc->CreateDataChannel(init, transfer.SenderCallbacks(true));
  if (!ch.ok()) return state.SkipWithError("channel not created");
  (*ch)->SetBufferedAmountLowThreshold(kLowThreshold);
  transfer.SetSender(*ch);

  if (!ours.Offer(werift)) return state.SkipWithError("no answer from werift");
  if (!transfer.WaitOpen(30s)) {
    return state.SkipWithError("channel never opened");
  }

  RunTransfers(state, transfer, total, "echo");
  const auto errors = werift.Errors();
  if (!errors.empty()) state.SetLabel("werift: " + errors.front());
}
BENCHMARK(BM_DataChannelThroughput_Werift)
    ->Arg(8)  // MiB per run
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// From SetRemoteDescription(answer) on the offerer to its channel's on_open,
// fresh peers every run: ICE checks, DTLS handshake, SCTP association and
// DCEP, all on loopback. median_ice_ms is the share until the offerer's ICE
// reports connected.
void BM_SetRemoteAnswerToOpen(benchmark::State& state) {
  std::vector<double> ms;
  std::vector<double> ice_ms;  // the part until a's ICE is connected
  for (auto _ : state) {
    struct Opened {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Clock::time_point> at;
      std::optional<Clock::time_point> ice_at;  // a's ICE connected
    } opened;
    auto pair = LoopbackPair::Make(nullptr, [&opened](rtc::IceState s) {
      if (s != rtc::IceState::kConnected) return;
      std::lock_guard l(opened.mu);
      if (!opened.ice_at) opened.ice_at = Clock::now();
    });
    if (!pair) {
      state.SkipWithError("peer connection not created");
      break;
    }
    rtc::DataChannelInit init;
    init.label = "open";
    rtc::DataChannel::Callbacks cb;
    cb.on_open = [&opened] {
      {
        std::lock_guard l(opened.mu);
        opened.at = Clock::now();
      }
      opened.cv.notify_all();
    };
    auto ch = pair->a->CreateDataChannel(init, cb);
    auto answer = pair->OfferAnswer();
    if (!ch.ok() || !answer) {
      state.SkipWithError("negotiation failed");
      break;
    }
    const Clock::time_point start = Clock::now();
    if (pair->a->SetRemoteDescription(rtc::SdpType::kAnswer, *answer)) {
      state.SkipWithError("answer not applied");
      break;
    }
    std::unique_lock l(opened.mu);
    if (!opened.cv.wait_for(l, 20s, [&] { return opened.at.has_value(); })) {
      state.SkipWithError("channel never opened");
      break;
    }
    const double s = std::chrono::duration<double>(*opened.at - start).count();
    if (opened.ice_at) {
      ice_ms.push_back(std::chrono::duration<double, std::milli>(*opened.ice_at - start).count());
    }
    l.unlock();
    state.SetIterationTime(s);
    ms.push_back(s * 1e3);
    pair.reset();  // closes both peers, outside the measured time
  }
  if (!ms.empty()) {
    state.counters["median_ms"] = Median(ms);
    state.counters["min_ms"] = *std::min_element(ms.begin(), ms.end());
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  }
  if (!ice_ms.empty()) state.counters["median_ice_ms"] = Median(ice_ms);
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_SetRemoteAnswerToOpen)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
