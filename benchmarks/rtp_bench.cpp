// Sending one 60 KB H.264 IDR access unit as the peer connection does it —
// the track's payloader and RTP packets, the NACK history, SRTP protection —
// against libsrtp2 alone protecting as many 1200-byte packets, timed in the
// same run. "ratio" = ours / libsrtp2 over all iterations (goal <= 1.3);
// "ratio_median" = the median of the per-iteration ratios.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "rtc/jsep.h"
#include "rtc/rtp_history.h"
#include "rtc/srtp.h"
#include "rtc/track.h"

namespace {

using BenchClock = std::chrono::steady_clock;

rtc::SrtpKeyMaterial Keys(std::mt19937& rng) {
  rtc::SrtpKeyMaterial k;
  k.profile = rtc::SrtpProfile::kAeadAes128Gcm;
  auto fill = [&](std::size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return base::SecretBytes(b);
  };
  k.local_key = fill(16);
  k.local_salt = fill(12);
  k.remote_key = fill(16);
  k.remote_salt = fill(12);
  return k;
}

void BM_SendIDRFrame(benchmark::State& state) {
  std::mt19937 rng(6);
  base::Bytes frame = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8,
                       0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
  const std::size_t head = frame.size();
  frame.resize(60 * 1024);
  // Slice data as an encoder leaves it: bytes of every value, no start code
  // inside (emulation prevention: 00 00 is never followed by 00-02), not
  // ending in zero.
  for (std::size_t i = head; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(rng());
    if (frame[i] <= 2 && frame[i - 1] == 0 && frame[i - 2] == 0) frame[i] = 3;
  }
  if (frame.back() == 0) frame.back() = 0x80;

  const rtc::SrtpKeyMaterial keys = Keys(rng);
  auto session = rtc::SrtpSession::New(keys);
  rtc::RtpHistory history;
  std::size_t packets = 0;
  auto track = rtc::LocalVideoTrack::New(rtc::H264ConstrainedBaseline(), {}).value();
  rtc::LocalVideoTrack::Binding b;
  b.ssrc = 0x1234;
  b.payload_type = 96;
  b.mid = "1";
  b.mid_extension_id = 1;
  // What the peer connection's binding does with each packet, minus the
  // socket: keep it for NACKs, protect it in place.
  b.write = [&](base::Bytes& packet) -> base::Error {
    history.Put(static_cast<std::uint16_t>((packet[2] << 8) | packet[3]), packet,
                BenchClock::now());
    if (base::Error e = (*session)->ProtectRtpInPlace(packet)) return e;
    benchmark::DoNotOptimize(packet.data());
    ++packets;
    return {};
  };
  track->Bind(b);

  // The reference: a libsrtp2 session of its own, the same profile, packets
  // of 12 header bytes + 1188 payload bytes protected in place.
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  std::vector<std::uint8_t> key(28);
  for (auto& x : key) x = static_cast<std::uint8_t>(rng());
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t raw = nullptr;
  if (srtp_create(&raw, &policy) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create");
    return;
  }
  std::vector<std::uint8_t> packet(1200 + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;

  double subject = 0, reference = 0;
  std::vector<double> ratios;  // per iteration, for a median less moved by preemption
  for (auto _ : state) {
    packets = 0;
    const auto t0 = BenchClock::now();
    if (track->WriteSample(frame, std::chrono::nanoseconds(33'333'333))) {
      state.SkipWithError("WriteSample");
      break;
    }
    const auto t1 = BenchClock::now();
    for (std::size_t i = 0; i < packets; ++i) {
      packet[0] = 0x80;
      packet[1] = 96;
      packet[2] = static_cast<std::uint8_t>(seq >> 8);
      packet[3] = static_cast<std::uint8_t>(seq);
      ++seq;
      packet[8] = 0x12;
      packet[9] = 0x34;
      int len = 1200;
      srtp_protect(raw, packet.data(), &len);
      benchmark::DoNotOptimize(packet.data());
    }
    const auto t2 = BenchClock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    const double theirs = std::chrono::duration<double>(t2 - t1).count();
    subject += ours;
    reference += theirs;
    if (theirs > 0) ratios.push_back(ours / theirs);
  }
  srtp_dealloc(raw);
  const double iters = static_cast<double>(state.iterations());
  state.counters["ratio"] = subject / reference;
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
  }
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["ours_us"] = subject / iters * 1e6;
  state.counters["libsrtp_us"] = reference / iters * 1e6;
}
BENCHMARK(BM_SendIDRFrame)->MinTime(1.0);

}  // namespace
