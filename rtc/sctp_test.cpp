#include "rtc/sctp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp_test_wire.h"

#if defined(__SANITIZE_THREAD__)
// Reports that lie wholly inside usrsctp (not instrumented, and syncing its
// threads partly through atomics TSan cannot see): two of its own locks taken
// in both orders (FORWARD-TSN handling against its receive-callback path),
// and its packet builder reading a buffer another of its threads allocated.
// This binary is every rtc test; only these are silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libusrsctp.so\n"
         "race:m_copydata\n";
}
#endif

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testutil::TestWire;

// Generous: the sanitizer builds are slow, and a lossy wire waits on RTOs.
constexpr auto kDeadline = 120s;

// Message i of a run: a size from the list and bytes that name i.
base::Bytes Payload(std::uint32_t i, std::size_t size) {
  base::Bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
  if (size >= 4) base::PutU32BE(b.data(), i);
  return b;
}
std::uint32_t IndexOf(const base::Bytes& b) { return b.size() >= 4 ? base::GetU32BE(b.data()) : 0; }
std::size_t MixedSize(std::uint32_t i) { return 4 + (i * 7919u) % (16 * 1024 - 4); }

struct Received {
  std::uint16_t stream;
  std::uint32_t ppid;
  base::Bytes data;
};

// Records what one association reports.
struct Endpoint : testutil::Recorder {
  bool connected = false;
  std::optional<base::Error> closed;
  std::vector<Received> messages;
  std::vector<std::uint16_t> incoming_resets;
  std::vector<std::uint16_t> outgoing_resets;
  std::vector<std::uint16_t> low;
  std::function<void(const Received&)> on_message;  // extra, set before traffic
  bool keep = true;                                 // store messages (else count them only)
  std::size_t count = 0;
  std::unique_ptr<SctpAssociation> assoc;

  SctpAssociation::Callbacks Callbacks() {
    SctpAssociation::Callbacks c;
    c.on_connected = [this] { Record([&] { connected = true; }); };
    c.on_closed = [this](base::Error e) { Record([&] { closed = std::move(e); }); };
    c.on_message = [this](std::uint16_t stream, std::uint32_t ppid, base::Bytes data) {
      Received r{stream, ppid, std::move(data)};
      if (on_message) on_message(r);
      Record([&] {
        ++count;
        if (keep) messages.push_back(std::move(r));
      });
    };
    c.on_incoming_reset = [this](std::vector<std::uint16_t> s) {
      Record([&] { incoming_resets.insert(incoming_resets.end(), s.begin(), s.end()); });
    };
    c.on_outgoing_reset = [this](std::vector<std::uint16_t> s) {
      Record([&] { outgoing_resets.insert(outgoing_resets.end(), s.begin(), s.end()); });
    };
    c.on_buffered_amount_low = [this](std::uint16_t s) { Record([&] { low.push_back(s); }); };
    return c;
  }

  std::size_t Count() {
    std::lock_guard l(mu);
    return messages.size();
  }
};

// Two associations joined by a wire, A on side 0 and B on side 1.
struct Pair {
  TestWire wire;
  Endpoint a, b;

  explicit Pair(TestWire::Options w = {}, SctpOptions oa = {}, SctpOptions ob = {}) : wire(w) {
    auto na = SctpAssociation::New(oa, wire.Sender(0), a.Callbacks());
    auto nb = SctpAssociation::New(ob, wire.Sender(1), b.Callbacks());
    EXPECT_TRUE(na.ok() && nb.ok());
    if (!na.ok() || !nb.ok()) return;
    a.assoc = std::move(na).value();
    b.assoc = std::move(nb).value();
    wire.Attach(0, [this](base::ByteView p) { a.assoc->HandlePacket(p); });
    wire.Attach(1, [this](base::ByteView p) { b.assoc->HandlePacket(p); });
  }

  ~Pair() {
    wire.Detach(0);
    wire.Detach(1);
    a.assoc.reset();
    b.assoc.reset();
  }

  bool Connect() {
    return a.assoc && b.assoc && a.Wait([&] { return a.connected; }) &&
           b.Wait([&] { return b.connected; });
  }
};

TestWire::Options Lossy(int loss, int reorder, std::uint32_t random_start) {
  TestWire::Options o;
  o.loss_percent = loss;
  o.reorder_percent = reorder;
  o.random_start = random_start;
  return o;
}

SctpOptions BigMessages() {
  SctpOptions o;
  o.max_message_size = 256 * 1024;
  return o;
}

TEST(SctpAssociation, ConnectsBothWaysAtOnce) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  for (Endpoint* e : {&p.a, &p.b}) {
    EXPECT_EQ(e->assoc->state(), SctpAssociation::State::kConnected);
    EXPECT_EQ(e->assoc->outbound_streams(), 1024);
    EXPECT_EQ(e->assoc->inbound_streams(), 1024);
  }
  // A full-size message travels in packets no bigger than the MTU.
  ASSERT_TRUE(p.a.assoc->Send(1, 53, Payload(0, 16 * 1024)).ok());
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == 1; }));
  EXPECT_LE(p.wire.largest_packet(), 1200u);
  EXPECT_GT(p.wire.largest_packet(), 1000u);
}

TEST(SctpAssociation, RejectsBadSends) {
  Pair p;
  SctpAssociation& a = *p.a.assoc;
  EXPECT_TRUE(a.Send(1, 51, {}).Is(ErrSctpEmptyMessage));
  EXPECT_TRUE(a.Send(1024, 51, base::AsBytes("x")).Is(ErrSctpBadStream));
  EXPECT_TRUE(a.Send(1, 53, base::Bytes(65537)).Is(ErrSctpMessageTooLarge));
  EXPECT_TRUE(a.ResetStream(4000).Is(ErrSctpBadStream));
  EXPECT_FALSE(SctpAssociation::New({}, nullptr, {}).ok());
}

// Sent before the association is up, each side's 1000 messages of up to
// 16 KiB arrive whole and in order while the other side sends too.
TEST(SctpAssociation, OrderedReliableBothWays) {
  Pair p;
  constexpr std::uint32_t kCount = 1000;
  auto pump = [](SctpAssociation& s) {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(s.Send(7, 53, Payload(i, MixedSize(i))).ok()) << i;
    }
  };
  std::thread ta([&] { pump(*p.a.assoc); });
  std::thread tb([&] { pump(*p.b.assoc); });
  ta.join();
  tb.join();
  for (Endpoint* e : {&p.a, &p.b}) {
    ASSERT_TRUE(e->Wait([&] { return e->messages.size() == kCount; }));
    std::lock_guard l(e->mu);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const Received& r = e->messages[i];
      ASSERT_EQ(r.stream, 7);
      ASSERT_EQ(r.ppid, 53u);
      ASSERT_EQ(r.data, Payload(i, MixedSize(i))) << i;
    }
  }
}

TEST(SctpAssociation, LargeMessageArrivesWhole) {
  Pair p({}, BigMessages(), BigMessages());
  ASSERT_TRUE(p.Connect());
  const base::Bytes big = Payload(42, 256 * 1024);
  EXPECT_TRUE(p.a.assoc->Send(2, 53, base::Bytes(256 * 1024 + 1)).Is(ErrSctpMessageTooLarge));
  ASSERT_TRUE(p.a.assoc->Send(2, 53, big).ok());
  ASSERT_TRUE(p.a.assoc->Send(2, 51, Payload(43, 100)).ok());
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == 2; }));
  std::lock_guard l(p.b.mu);
  EXPECT_EQ(p.b.messages[0].data, big);
  EXPECT_EQ(p.b.messages[1].ppid, 51u);
}

// Longer than the receiver's limit: dropped whole, the next one still comes.
TEST(SctpAssociation, DropsMessagesOverTheReceiveLimit) {
  SctpOptions small;
  small.max_receive_message_size = 64 * 1024;
  Pair p({}, BigMessages(), small);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.a.assoc->Send(2, 53, Payload(1, 200 * 1024)).ok());
  ASSERT_TRUE(p.a.assoc->Send(2, 53, Payload(2, 64 * 1024)).ok());
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == 1; }));
  std::lock_guard l(p.b.mu);
  EXPECT_EQ(IndexOf(p.b.messages[0].data), 2u);
}

TEST(SctpAssociation, ReliableOrderedUnderLossAndReordering) {
  Pair p(Lossy(10, 5, 7));
  constexpr std::uint32_t kCount = 300;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p.a.assoc->Send(1, 53, Payload(i, MixedSize(i))).ok());
  }
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == kCount; }));
  std::lock_guard l(p.b.mu);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(p.b.messages[i].data, Payload(i, MixedSize(i))) << i;
  }
  EXPECT_GT(p.wire.dropped(), 0u);
}

// Unordered reliable messages all arrive, in any order; messages with no
// retransmission arrive or not, in order, never twice; a reliable marker
// sent last shows nothing stalled.
TEST(SctpAssociation, UnorderedAndPartialReliabilityUnderLoss) {
  Pair p(Lossy(20, 0, 3));
  ASSERT_TRUE(p.Connect());
  constexpr std::uint32_t kCount = 200;
  SctpReliability unordered, no_rtx, timed;
  unordered.ordered = false;
  no_rtx.max_retransmits = 0;
  timed.ordered = false;
  timed.max_lifetime = 50ms;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p.a.assoc->Send(1, 53, Payload(i, 1000 + i), unordered).ok());
    ASSERT_TRUE(p.a.assoc->Send(2, 53, Payload(i, 3000), no_rtx).ok());
    ASSERT_TRUE(p.a.assoc->Send(3, 53, Payload(i, 500), timed).ok());
  }
  ASSERT_TRUE(p.a.assoc->Send(4, 51, base::AsBytes("end")).ok());
  ASSERT_TRUE(p.b.Wait([&] {
    std::size_t on1 = 0;
    bool end = false;
    for (const Received& r : p.b.messages) {
      on1 += r.stream == 1;
      end |= r.stream == 4;
    }
    return end && on1 == kCount;
  }));
  std::lock_guard l(p.b.mu);
  std::set<std::uint32_t> unordered_seen;
  std::vector<std::uint32_t> no_rtx_seen;
  for (const Received& r : p.b.messages) {
    const std::uint32_t i = IndexOf(r.data);
    if (r.stream == 1) {
      EXPECT_EQ(r.data, Payload(i, 1000 + i));
      unordered_seen.insert(i);
    } else if (r.stream == 2) {
      EXPECT_EQ(r.data, Payload(i, 3000));
      no_rtx_seen.push_back(i);
    }
  }
  EXPECT_EQ(unordered_seen.size(), kCount);
  EXPECT_FALSE(no_rtx_seen.empty());
  for (std::size_t k = 1; k < no_rtx_seen.size(); ++k) {
    EXPECT_LT(no_rtx_seen[k - 1], no_rtx_seen[k]);
  }
  std::printf("[ info ] no-retransmission messages delivered under 20%% loss: %zu of %u\n",
              no_rtx_seen.size(), kCount);
}

// A reset waits for the messages queued before it; the remote gets them,
// then the reset; resetting back completes the pair.
TEST(SctpAssociation, StreamResetBothWays) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  for (std::uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(p.a.assoc->Send(3, 53, Payload(i, 8000)).ok());
  }
  ASSERT_TRUE(p.a.assoc->ResetStream(3).ok());
  ASSERT_TRUE(p.b.Wait([&] { return !p.b.incoming_resets.empty(); }));
  {
    std::lock_guard l(p.b.mu);
    EXPECT_EQ(p.b.messages.size(), 50u);  // all before the reset
    EXPECT_EQ(p.b.incoming_resets, std::vector<std::uint16_t>{3});
  }
  ASSERT_TRUE(p.a.Wait([&] { return !p.a.outgoing_resets.empty(); }));
  ASSERT_TRUE(p.b.assoc->ResetStream(3).ok());
  ASSERT_TRUE(p.a.Wait([&] { return !p.a.incoming_resets.empty(); }));
  ASSERT_TRUE(p.b.Wait([&] { return !p.b.outgoing_resets.empty(); }));
  // The stream works again.
  ASSERT_TRUE(p.a.assoc->Send(3, 51, base::AsBytes("again")).ok());
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == 51; }));
}

TEST(SctpAssociation, BufferedAmountRisesAndFalls) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  SctpAssociation& a = *p.a.assoc;
  constexpr std::size_t kThreshold = 256 * 1024;
  a.SetBufferedAmountLowThreshold(1, kThreshold);
  constexpr std::uint32_t kCount = 256;  // 4 MiB: more than the stack's buffer
  std::size_t peak = 0;
  // No acknowledgement reaches the sender while it queues: the amount
  // rises however fast or slow this machine is (a slow sender under a
  // sanitizer was once outrun by the wire).
  p.wire.Hold(0, true);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(a.Send(1, 53, Payload(i, 16 * 1024)).ok());
    peak = std::max(peak, a.BufferedAmount(1));
    if (i == kCount / 2) {
      EXPECT_EQ(a.BufferedAmount(2), 0u);
    }
  }
  p.wire.Hold(0, false);
  // Well past the threshold: the stack's buffer alone holds up to 1 MiB.
  EXPECT_GT(peak, 2 * kThreshold);
  EXPECT_LE(peak, std::size_t{kCount} * 16 * 1024);
  // Nothing more is sent, so it only falls now; crossing the threshold
  // raises the event (maybe also earlier, if the wire outran the loop).
  ASSERT_TRUE(p.a.Wait([&] { return !p.a.low.empty() && a.BufferedAmount(1) <= kThreshold; }));
  std::size_t events = 0;
  {
    std::lock_guard l(p.a.mu);
    for (std::uint16_t s : p.a.low) EXPECT_EQ(s, 1);
    events = p.a.low.size();
  }
  // Down to nothing once the last SACK frees the stack's buffer: with the
  // threshold at 0, that is one more event (unless it already happened).
  a.SetBufferedAmountLowThreshold(1, 0);
  ASSERT_TRUE(p.a.Wait([&] { return p.a.low.size() > events || a.BufferedAmount() == 0; }));
  EXPECT_EQ(a.BufferedAmount(), 0u);
  ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() == kCount; }));
}

TEST(SctpAssociation, GracefulClose) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.a.assoc->Send(1, 51, base::AsBytes("last words")).ok());
  p.a.assoc->Close();
  EXPECT_TRUE(p.a.assoc->Send(1, 51, base::AsBytes("more")).Is(ErrSctpClosed));
  ASSERT_TRUE(p.a.Wait([&] { return p.a.closed.has_value(); }));
  ASSERT_TRUE(p.b.Wait([&] { return p.b.closed.has_value(); }));
  EXPECT_TRUE(p.a.closed->ok()) << p.a.closed->Text();
  EXPECT_TRUE(p.b.closed->ok()) << p.b.closed->Text();
  EXPECT_EQ(p.b.Count(), 1u);
  EXPECT_EQ(p.a.assoc->state(), SctpAssociation::State::kClosed);
}

// B goes away in the middle of a transfer (first from its own callback,
// then plainly): A sees the abort, and nothing touches B afterwards.
TEST(SctpAssociation, DestroyedWhileTrafficFlows) {
  for (bool from_callback : {true, false}) {
    Pair p;
    ASSERT_TRUE(p.Connect());
    std::atomic<bool> done{false};
    if (from_callback) {
      p.b.on_message = [&](const Received& r) {
        if (IndexOf(r.data) != 100) return;
        p.wire.Detach(1);
        p.b.assoc.reset();
      };
    }
    std::thread pump([&] {
      for (std::uint32_t i = 0; !done; ++i) {
        if (!p.a.assoc->Send(1, 53, Payload(i, MixedSize(i))).ok()) break;
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
    if (!from_callback) {
      ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() >= 100; }));
      p.wire.Detach(1);
      p.b.assoc.reset();
    }
    ASSERT_TRUE(p.a.Wait([&] { return p.a.closed.has_value(); }));
    EXPECT_TRUE(p.a.closed->Is(ErrSctpCommLost)) << p.a.closed->Text();
    done = true;
    pump.join();
    // The callback that destroyed B records its message last.
    if (from_callback) {
      ASSERT_TRUE(p.b.Wait([&] { return p.b.messages.size() >= 101; }));
    }
  }
}

// Throughput of 16 KiB messages between two in-memory associations.
TEST(SctpAssociation, Throughput) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  constexpr std::uint32_t kCount = 4096;  // 64 MiB
  const base::Bytes msg = Payload(0, 16 * 1024);
  p.b.Record([&] { p.b.keep = false; });
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(p.a.assoc->Send(1, 53, msg).ok());
  ASSERT_TRUE(p.b.Wait([&] { return p.b.count == kCount; }));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[ info ] 16 KiB messages: %.1f MB/s (%u in %.2f s)\n", kCount * 16384.0 / s / 1e6,
              kCount, s);
}

}  // namespace
}  // namespace rtc
