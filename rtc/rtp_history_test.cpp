/*
 * Checks RtpHistory through its public calls: packets go in with Put, and Lookup, size and bytes
 * show what is still held. Send times are passed in as offsets from kT0, so ageing is tested
 * without sleeping.
 */
#include "rtc/rtp_history.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

const RtpHistory::TimePoint kT0 = RtpHistory::TimePoint{} + 1000s;

// The sequence number in the first two bytes makes packets distinguishable; size must be at least
// 2 for it to fit.
Bytes PacketFor(std::uint16_t seq, std::size_t size = 10) {
  Bytes b(size, 0xAB);
  base::PutU16BE(b.data(), seq);
  return b;
}

TEST(RtpHistory, AnswersHeldPacketsInAskedOrderAndIgnoresUnknown) {
  RtpHistory h;
  for (std::uint16_t s = 10; s < 20; ++s) h.Put(s, PacketFor(s), kT0 + s * 1ms);
  // 15 is asked for twice and returned twice; 99 and 9 were never stored.
  const auto got = h.Lookup({15, 99, 11, 9, 15});
  EXPECT_EQ(got, (std::vector<Bytes>{PacketFor(15), PacketFor(11), PacketFor(15)}));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.bytes(), 100u);
}

TEST(RtpHistory, ForgetsPacketsSentAWindowBeforeTheNewest) {
  RtpHistory h(RtpHistory::Limits{.window = 1s});
  h.Put(1, PacketFor(1), kT0);
  h.Put(2, PacketFor(2), kT0 + 400ms);
  h.Put(3, PacketFor(3), kT0 + 800ms);
  // The stream then goes quiet: however late the NACK, the end of the last
  // burst is still there.
  EXPECT_EQ(h.Lookup({1, 2, 3}).size(), 3u);
  h.Put(4, PacketFor(4), kT0 + 1s);  // exactly the window: 1 still held
  EXPECT_EQ(h.size(), 4u);
  // The newest time is now 1401ms, so packet 1 (1401ms old) and packet 2 (1001ms old) exceed the
  // window, while packet 3 (601ms) stays.
  h.Put(5, PacketFor(5), kT0 + 1401ms);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.Lookup({1, 2, 3, 4, 5}),
            (std::vector<Bytes>{PacketFor(3), PacketFor(4), PacketFor(5)}));
}

TEST(RtpHistory, SequenceNumbersWrapAround) {
  RtpHistory h;
  for (std::uint16_t s : {65533, 65534, 65535, 0, 1, 2}) h.Put(s, PacketFor(s), kT0);
  EXPECT_EQ(h.Lookup({65535, 0, 1}),
            (std::vector<Bytes>{PacketFor(65535), PacketFor(0), PacketFor(1)}));
  // After a full cycle the same number means the newer packet.
  RtpHistory big(RtpHistory::Limits{.max_packets = 70000, .max_bytes = 1 << 30});
  // The last pass reuses number 0. Sizes vary with i so the two can be told apart: the first
  // packet 0 has 4 bytes, the second 4 + 65536 % 3 = 5.
  for (std::uint32_t i = 0; i <= 65536; ++i) {
    big.Put(static_cast<std::uint16_t>(i), PacketFor(static_cast<std::uint16_t>(i), 4 + i % 3),
            kT0);
  }
  EXPECT_EQ(big.size(), 65536u);
  EXPECT_EQ(big.Lookup({0}), std::vector<Bytes>{PacketFor(0, 4 + 65536 % 3)});
}

TEST(RtpHistory, PacketAndByteCapsDropTheOldest) {
  RtpHistory by_count(RtpHistory::Limits{.max_packets = 4});
  for (std::uint16_t s = 0; s < 6; ++s) by_count.Put(s, PacketFor(s), kT0);
  EXPECT_EQ(by_count.size(), 4u);
  EXPECT_EQ(by_count.Lookup({0, 1, 2, 5}), (std::vector<Bytes>{PacketFor(2), PacketFor(5)}));

  RtpHistory by_bytes(RtpHistory::Limits{.max_bytes = 250});
  // A third 100-byte packet would make 300 bytes, over the cap of 250, so from then on each Put
  // drops the oldest first and two remain.
  for (std::uint16_t s = 0; s < 5; ++s) by_bytes.Put(s, PacketFor(s, 100), kT0);
  EXPECT_EQ(by_bytes.bytes(), 200u);
  EXPECT_EQ(by_bytes.Lookup({2, 3, 4}), (std::vector<Bytes>{PacketFor(3, 100), PacketFor(4, 100)}));
  // The size check comes before any eviction, so the refused packet does not push out the two
  // already held.
  by_bytes.Put(9, PacketFor(9, 251), kT0);  // larger than the whole cap: not kept
  EXPECT_TRUE(by_bytes.Lookup({9}).empty());
  EXPECT_EQ(by_bytes.size(), 2u);
}

TEST(RtpHistory, ResendUnderTheSameNumberReplaces) {
  RtpHistory h(RtpHistory::Limits{.max_packets = 3});
  h.Put(7, PacketFor(7, 10), kT0);
  h.Put(7, PacketFor(7, 20), kT0 + 1ms);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.bytes(), 20u);
  EXPECT_EQ(h.Lookup({7}), std::vector<Bytes>{PacketFor(7, 20)});
  h.Put(8, PacketFor(8), kT0 + 2ms);
  h.Put(9, PacketFor(9), kT0 + 3ms);
  // The replaced packet 7 no longer takes up one of the three places, otherwise adding 9 would
  // have pushed out a packet.
  EXPECT_EQ(h.Lookup({7, 8, 9}).size(), 3u);
}

}  // namespace
}  // namespace rtc
