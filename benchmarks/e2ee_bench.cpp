// EncryptFrame of a 60 KB H.264 IDR access unit against raw AES-128-GCM of
// the same bytes, timed in the same run. "ratio" = EncryptFrame / raw; goal
// <= 1.5.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "roomclient/e2ee/frame_encryptor.h"

namespace {

using namespace roomclient::e2ee;
using BenchClock = std::chrono::steady_clock;

void BM_EncryptIDRFrame(benchmark::State& state) {
  std::mt19937 rng(2);
  auto key = std::make_shared<std::vector<std::uint8_t>>(16);
  for (auto& b : *key) b = static_cast<std::uint8_t>(rng());
  auto provider = std::make_shared<ExternalKeyProvider>();
  provider->SetRawKey(key, 0);
  auto encryptor = NewFrameEncryptor(provider, kCodecH264).value();

  // SPS, PPS, IDR slice with a random payload: 60 KB in all.
  base::Bytes frame = {0, 0, 0, 1,    0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0,
                       0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88};
  const std::size_t n = frame.size();
  frame.resize(60 * 1024);
  for (std::size_t i = n; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(rng());
  const std::size_t m = frame.size() - n;

  EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(raw, EVP_aes_128_gcm(), nullptr, key->data(), nullptr);
  base::Bytes out(m + 16);
  std::uint8_t iv[12] = {7};

  double subject = 0, reference = 0;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
    auto enc = encryptor->EncryptFrame(frame);
    benchmark::DoNotOptimize(enc.value().data());
    const auto t1 = BenchClock::now();
    int len = 0;
    iv[11]++;
    EVP_EncryptInit_ex(raw, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(raw, nullptr, &len, frame.data(), static_cast<int>(n));
    EVP_EncryptUpdate(raw, out.data(), &len, frame.data() + n, static_cast<int>(m));
    EVP_EncryptFinal_ex(raw, out.data() + m, &len);
    EVP_CIPHER_CTX_ctrl(raw, EVP_CTRL_GCM_GET_TAG, 16, out.data() + m);
    benchmark::DoNotOptimize(out.data());
    const auto t2 = BenchClock::now();
    subject += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  EVP_CIPHER_CTX_free(raw);
  const double iters = static_cast<double>(state.iterations());
  state.counters["ratio"] = subject / reference;
  state.counters["encrypt_us"] = subject / iters * 1e6;
  state.counters["raw_us"] = reference / iters * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_EncryptIDRFrame)->MinTime(1.0);

}  // namespace
