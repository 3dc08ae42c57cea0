#include "rtc/data_channel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp_test_wire.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testutil::TestWire;

constexpr auto kDeadline = 120s;

// What one channel reports.
struct ChannelLog : testutil::Recorder {
  int opened = 0;
  int closed = 0;
  int low = 0;
  std::vector<DataChannel::Message> messages;

  DataChannel::Callbacks Callbacks() {
    DataChannel::Callbacks c;
    c.on_open = [this] { Record([&] { ++opened; }); };
    c.on_closed = [this] { Record([&] { ++closed; }); };
    c.on_buffered_amount_low = [this] { Record([&] { ++low; }); };
    c.on_message = [this](DataChannel::Message m) {
      Record([&] { messages.push_back(std::move(m)); });
    };
    return c;
  }
};

// A channel created here and its log.
struct Local {
  ChannelLog log;
  std::shared_ptr<DataChannel> ch;
};

// One manager and what it reports; channels the remote opens get a log
// under their label.
struct Side : testutil::Recorder {
  bool connected = false;
  std::optional<base::Error> closed;
  std::map<std::string, std::shared_ptr<DataChannel>> remote;
  std::map<std::string, std::unique_ptr<ChannelLog>> logs;
  std::vector<std::unique_ptr<Local>> locals;
  std::unique_ptr<DataChannelManager> m;  // reset first, by Peers

  DataChannelManager::Callbacks Callbacks() {
    DataChannelManager::Callbacks c;
    c.on_connected = [this] { Record([&] { connected = true; }); };
    c.on_closed = [this](base::Error e) { Record([&] { closed = std::move(e); }); };
    c.on_data_channel = [this](std::shared_ptr<DataChannel> ch) {
      Record([&] {
        auto& log = logs[ch->label()];
        log = std::make_unique<ChannelLog>();
        ch->SetCallbacks(log->Callbacks());
        remote[ch->label()] = ch;
      });
    };
    return c;
  }
  // The channel the remote opened with this label, once announced.
  std::pair<std::shared_ptr<DataChannel>, ChannelLog*> Remote(const std::string& label) {
    if (!Wait([&] { return remote.count(label) != 0; })) return {nullptr, nullptr};
    std::lock_guard l(mu);
    return {remote[label], logs[label].get()};
  }
};

// A is the DTLS client (even ids), B the server (odd ids).
struct Peers {
  TestWire wire;
  Side a, b;
  DataChannelManagerOptions oa, ob;

  explicit Peers(TestWire::Options w = {}, std::size_t max_message = 65536, bool b_client = false,
                 bool start = true)
      : wire(w) {
    oa.sctp.max_message_size = ob.sctp.max_message_size = max_message;
    oa.dtls_client = true;
    ob.dtls_client = b_client;
    auto ma = DataChannelManager::New(wire.Sender(0), a.Callbacks());
    auto mb = DataChannelManager::New(wire.Sender(1), b.Callbacks());
    EXPECT_TRUE(ma.ok() && mb.ok());
    if (!ma.ok() || !mb.ok()) return;
    a.m = std::move(ma).value();
    b.m = std::move(mb).value();
    wire.Attach(0, [this](base::ByteView p) { a.m->HandlePacket(p); });
    wire.Attach(1, [this](base::ByteView p) { b.m->HandlePacket(p); });
    if (start) Start();
  }
  void Start() {
    EXPECT_TRUE(a.m->Start(oa).ok());
    EXPECT_TRUE(b.m->Start(ob).ok());
  }
  ~Peers() {
    wire.Detach(0);
    wire.Detach(1);
    a.m.reset();
    b.m.reset();
  }
  bool Connect() {
    return a.m && b.m && a.Wait([&] { return a.connected; }) && b.Wait([&] { return b.connected; });
  }
};

// Creates a channel on side with its log attached from the start; the side
// keeps both (its callbacks may run until the manager goes).
Local* Open(Side& side, const DataChannelInit& init) {
  auto l = std::make_unique<Local>();
  auto ch = side.m->CreateDataChannel(init, l->log.Callbacks());
  EXPECT_TRUE(ch.ok()) << ch.error().Text();
  if (ch.ok()) l->ch = *ch;
  std::lock_guard g(side.mu);
  side.locals.push_back(std::move(l));
  return side.locals.back().get();
}

DataChannelInit Named(std::string label) {
  DataChannelInit i;
  i.label = std::move(label);
  return i;
}

TEST(Dcep, OpenRoundTrip) {
  dcep::Open o;
  o.channel_type = dcep::ChannelType::kPartialReliableTimedUnordered;
  o.priority = 512;
  o.reliability = 1500;
  o.label = "chat";
  o.protocol = "x-proto";
  const base::Bytes b = dcep::EncodeOpen(o);
  ASSERT_EQ(b.size(), 12u + 4 + 7);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[1], 0x82);
  auto back = dcep::ParseOpen(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);
}

TEST(Dcep, RejectsMalformedOpen) {
  const base::Bytes good = dcep::EncodeOpen({dcep::ChannelType::kReliable, 256, 0, "ab", "c"});
  struct Case {
    const char* name;
    base::Bytes bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    base::Bytes b = good;
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", base::Bytes(good.begin(), good.begin() + 11)},
      {"ack, not open", {0x02}},
      {"unknown type", with(1, 0x03)},
      {"unknown unordered type", with(1, 0x83)},
      {"label past the end", with(9, 3)},
      {"protocol past the end", with(11, 2)},
      {"huge lengths", with(8, 0xff)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(dcep::ParseOpen(c.bytes).error().Is(dcep::ErrMalformed)) << c.name;
  }
  EXPECT_TRUE(dcep::ParseOpen(good).ok());
}

// Each side opens channels of its own parity; the other side is told, with
// the parameters, and both sides end up open.
TEST(DataChannel, OpensFromEitherSideWithRoleParity) {
  Peers p;
  DataChannelInit rexmit = Named("a-rexmit");
  rexmit.protocol = "proto";
  rexmit.ordered = false;
  rexmit.max_retransmits = 3;
  rexmit.priority = 512;
  DataChannelInit timed = Named("b-timed");
  timed.max_packet_lifetime = 1500ms;

  auto a1 = Open(p.a, Named("a-reliable"));
  auto a2 = Open(p.a, rexmit);
  auto b1 = Open(p.b, timed);
  ASSERT_TRUE(a1->ch && a2->ch && b1->ch);
  EXPECT_EQ(a1->ch->id(), 0);
  EXPECT_EQ(a2->ch->id(), 2);
  EXPECT_EQ(b1->ch->id(), 1);

  for (Local* l : {a1, a2, b1}) {
    ASSERT_TRUE(l->log.Wait([&] { return l->log.opened == 1; }));
    EXPECT_EQ(l->ch->state(), DataChannel::State::kOpen);
  }
  auto [ra2, ra2log] = p.b.Remote("a-rexmit");
  ASSERT_TRUE(ra2);
  EXPECT_EQ(ra2->id(), 2);
  EXPECT_EQ(ra2->protocol(), "proto");
  EXPECT_FALSE(ra2->ordered());
  EXPECT_EQ(ra2->max_retransmits(), 3);
  EXPECT_EQ(ra2->priority(), 512);
  EXPECT_FALSE(ra2->negotiated());
  EXPECT_EQ(ra2->state(), DataChannel::State::kOpen);
  auto [rb1, rb1log] = p.a.Remote("b-timed");
  ASSERT_TRUE(rb1);
  EXPECT_EQ(rb1->id(), 1);
  EXPECT_TRUE(rb1->ordered());
  EXPECT_EQ(rb1->max_packet_lifetime(), 1500ms);
  EXPECT_FALSE(rb1->max_retransmits());

  // Text, binary and both empty kinds, each way.
  ASSERT_TRUE(a2->ch->Send("hello").ok());
  ASSERT_TRUE(a2->ch->Send("").ok());
  ASSERT_TRUE(a2->ch->SendBinary(base::Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(a2->ch->SendBinary({}).ok());
  ASSERT_TRUE(rb1->Send("back").ok());
  ASSERT_TRUE(ra2log->Wait([&] { return ra2log->messages.size() == 4; }));
  ASSERT_TRUE(b1->log.Wait([&] { return b1->log.messages.size() == 1; }));
  {
    std::lock_guard l(ra2log->mu);
    const auto& m = ra2log->messages;
    std::multiset<std::pair<bool, std::string>> got;  // unordered channel
    for (const auto& x : m) got.insert({x.binary, std::string(x.text())});
    const std::multiset<std::pair<bool, std::string>> want = {
        {false, "hello"}, {false, ""}, {true, "\x01\x02\x03"}, {true, ""}};
    EXPECT_EQ(got, want);
  }
  std::lock_guard l(b1->log.mu);
  EXPECT_EQ(b1->log.messages[0].text(), "back");
  EXPECT_FALSE(b1->log.messages[0].binary);
}

// Channels made before the DTLS role is known get their ids at Start, then
// open as usual; until then they cannot send.
TEST(DataChannel, CreatedBeforeStart) {
  Peers p({}, 65536, false, /*start=*/false);
  auto a1 = Open(p.a, Named("early-a"));
  auto b1 = Open(p.b, Named("early-b"));
  DataChannelInit neg = Named("neg");
  neg.negotiated = true;
  neg.id = 4;
  auto an = Open(p.a, neg);
  auto bn = Open(p.b, neg);
  auto dropped = Open(p.a, Named("closed early"));
  EXPECT_FALSE(a1->ch->id().has_value());
  EXPECT_EQ(an->ch->id(), 4);
  EXPECT_TRUE(a1->ch->Send("too soon").Is(ErrDataChannelNotOpen));
  EXPECT_TRUE(an->ch->Send("too soon").Is(ErrDataChannelNotOpen));
  dropped->ch->Close();
  EXPECT_EQ(dropped->log.closed, 1);  // no association: at once, on this thread
  EXPECT_EQ(p.a.m->max_message_size(), 0u);

  p.Start();
  EXPECT_TRUE(p.a.m->Start(p.oa).Is(ErrDataChannelStarted));
  EXPECT_EQ(a1->ch->id(), 0);
  EXPECT_EQ(b1->ch->id(), 1);
  for (Local* l : {a1, b1, an, bn}) {
    ASSERT_TRUE(l->log.Wait([&] { return l->log.opened == 1; }));
  }
  auto [ra, ralog] = p.b.Remote("early-a");
  ASSERT_TRUE(ra);
  ASSERT_TRUE(a1->ch->Send("now").ok());
  ASSERT_TRUE(ralog->Wait([&] { return ralog->messages.size() == 1; }));
  ASSERT_TRUE(an->ch->Send("neg").ok());
  ASSERT_TRUE(bn->log.Wait([&] { return bn->log.messages.size() == 1; }));
  EXPECT_EQ(p.a.m->max_message_size(), 65536u);
}

// Messages sent right after creating an unordered channel, on a lossy wire,
// all reach the remote: none overtakes the OPEN.
TEST(DataChannel, EarlyMessagesWaitForTheOpen) {
  TestWire::Options lossy;
  lossy.loss_percent = 10;
  lossy.random_start = 11;
  Peers p(lossy);
  DataChannelInit init = Named("early");
  init.ordered = false;
  auto a = Open(p.a, init);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(a->ch->Send(std::to_string(i)).ok());
  auto [r, log] = p.b.Remote("early");
  ASSERT_TRUE(r);
  ASSERT_TRUE(log->Wait([&] { return log->messages.size() == 30; }));
  // None was dropped ahead of the OPEN. Order is not promised: once the ACK
  // is back the channel sends unordered, and a lost message is overtaken.
  std::lock_guard l(log->mu);
  std::set<std::string> got;
  for (const auto& m : log->messages) got.insert(std::string(m.text()));
  std::set<std::string> want;
  for (int i = 0; i < 30; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(got, want);
}

TEST(DataChannel, NegotiatedChannelNeedsNoHandshake) {
  Peers p;
  DataChannelInit init = Named("neg");
  init.negotiated = true;
  init.id = 7;
  auto a = Open(p.a, init);
  auto b = Open(p.b, init);
  ASSERT_TRUE(a->ch && b->ch);
  EXPECT_TRUE(p.a.m->CreateDataChannel(init).error().Is(ErrDataChannelIdInUse));
  DataChannelInit no_id = Named("x");
  no_id.negotiated = true;
  EXPECT_TRUE(p.a.m->CreateDataChannel(no_id).error().Is(ErrDataChannelBadInit));
  ASSERT_TRUE(a->log.Wait([&] { return a->log.opened == 1; }));
  ASSERT_TRUE(b->log.Wait([&] { return b->log.opened == 1; }));
  EXPECT_EQ(a->ch->id(), 7);
  EXPECT_TRUE(a->ch->negotiated());
  ASSERT_TRUE(a->ch->Send("ping").ok());
  ASSERT_TRUE(b->log.Wait([&] { return b->log.messages.size() == 1; }));
  ASSERT_TRUE(b->ch->Send("pong").ok());
  ASSERT_TRUE(a->log.Wait([&] { return a->log.messages.size() == 1; }));
  // Created after the association is up: opens too.
  DataChannelInit late = init;
  late.id = 9;
  auto a9 = Open(p.a, late);
  ASSERT_TRUE(a9->log.Wait([&] { return a9->log.opened == 1; }));
  std::lock_guard l(p.b.mu);
  EXPECT_TRUE(p.b.remote.empty());
}

// Closing resets the stream both ways; both sides see the channel closed,
// messages sent before the close arrive, and the id is free again.
TEST(DataChannel, CloseResetsBothDirections) {
  Peers p;
  auto a = Open(p.a, Named("c"));
  auto [r, log] = p.b.Remote("c");
  ASSERT_TRUE(r);
  ASSERT_TRUE(a->log.Wait([&] { return a->log.opened == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->ch->SendBinary(base::Bytes(10000, 7)).ok());
  a->ch->Close();
  EXPECT_TRUE(a->ch->Send("late").Is(ErrDataChannelClosed));
  ASSERT_TRUE(a->log.Wait([&] { return a->log.closed == 1; }));
  ASSERT_TRUE(log->Wait([&] { return log->closed == 1; }));
  EXPECT_EQ(log->messages.size(), 20u);
  EXPECT_EQ(a->ch->state(), DataChannel::State::kClosed);
  EXPECT_EQ(r->state(), DataChannel::State::kClosed);
  EXPECT_TRUE(r->Send("x").Is(ErrDataChannelClosed));
  auto again = Open(p.a, Named("c2"));
  EXPECT_EQ(again->ch->id(), 0);
  auto [r2, log2] = p.b.Remote("c2");
  ASSERT_TRUE(r2);
  ASSERT_TRUE(again->ch->Send("new life").ok());
  ASSERT_TRUE(log2->Wait([&] { return log2->messages.size() == 1; }));
}

// Both sides acting as DTLS clients: B refuses A's even id by resetting the
// stream, and A's channel closes without ever opening.
TEST(DataChannel, WrongParityIsRefused) {
  Peers p({}, 65536, /*b_client=*/true);
  auto a = Open(p.a, Named("bad"));
  ASSERT_TRUE(a->log.Wait([&] { return a->log.closed == 1; }));
  EXPECT_EQ(a->log.opened, 0);
  std::lock_guard l(p.b.mu);
  EXPECT_TRUE(p.b.remote.empty());
}

TEST(DataChannel, MessageSizes) {
  Peers p({}, 256 * 1024);
  auto a = Open(p.a, Named("big"));
  auto [r, log] = p.b.Remote("big");
  ASSERT_TRUE(r);
  const base::Bytes k64(64 * 1024, 0x64), k256(256 * 1024, 0x25);
  ASSERT_TRUE(a->ch->SendBinary(k64).ok());
  ASSERT_TRUE(a->ch->SendBinary(k256).ok());
  EXPECT_TRUE(a->ch->SendBinary(base::Bytes(256 * 1024 + 1)).Is(ErrSctpMessageTooLarge));
  ASSERT_TRUE(log->Wait([&] { return log->messages.size() == 2; }));
  std::lock_guard l(log->mu);
  EXPECT_EQ(log->messages[0].data, k64);
  EXPECT_EQ(log->messages[1].data, k256);
}

// Under 20 % loss an unordered and a no-retransmission channel deliver what
// they deliver and a reliable channel behind them is not held up.
TEST(DataChannel, PartialReliabilityUnderLoss) {
  TestWire::Options lossy;
  lossy.loss_percent = 20;
  lossy.random_start = 5;
  Peers p(lossy);
  DataChannelInit unordered = Named("u");
  unordered.ordered = false;
  DataChannelInit no_rtx = Named("r0");
  no_rtx.max_retransmits = 0;
  auto u = Open(p.a, unordered);
  auto r0 = Open(p.a, no_rtx);
  auto rel = Open(p.a, Named("rel"));
  ASSERT_TRUE(u->log.Wait([&] { return u->log.opened == 1; }));
  ASSERT_TRUE(r0->log.Wait([&] { return r0->log.opened == 1; }));
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(u->ch->Send(std::to_string(i)).ok());
    ASSERT_TRUE(r0->ch->Send(std::to_string(i) + std::string(2000, '.')).ok());
  }
  ASSERT_TRUE(rel->ch->Send("done").ok());
  auto [ru, ulog] = p.b.Remote("u");
  auto [rr0, r0log] = p.b.Remote("r0");
  auto [rrel, rellog] = p.b.Remote("rel");
  ASSERT_TRUE(ru && rr0 && rrel);
  ASSERT_TRUE(rellog->Wait([&] { return rellog->messages.size() == 1; }));
  ASSERT_TRUE(ulog->Wait([&] { return ulog->messages.size() == kCount; }));
  std::lock_guard l(r0log->mu);
  int last = -1;
  for (const auto& m : r0log->messages) {
    const int i = std::stoi(std::string(m.text()));
    EXPECT_GT(i, last);
    last = i;
  }
  EXPECT_LE(r0log->messages.size(), std::size_t{kCount});
}

TEST(DataChannel, BufferedAmountAndLowEvent) {
  Peers p;
  auto a = Open(p.a, Named("flow"));
  ASSERT_TRUE(a->log.Wait([&] { return a->log.opened == 1; }));
  a->ch->SetBufferedAmountLowThreshold(128 * 1024);
  EXPECT_EQ(a->ch->buffered_amount_low_threshold(), 128u * 1024);
  const base::Bytes chunk(16 * 1024, 1);
  std::size_t peak = 0;
  for (int i = 0; i < 192; ++i) {  // 3 MiB
    ASSERT_TRUE(a->ch->SendBinary(chunk).ok());
    peak = std::max(peak, a->ch->BufferedAmount());
  }
  EXPECT_GT(peak, 512u * 1024);
  ASSERT_TRUE(a->log.Wait([&] { return a->log.low > 0 && a->ch->BufferedAmount() <= 128 * 1024; }));
  auto [r, log] = p.b.Remote("flow");
  ASSERT_TRUE(r);
  ASSERT_TRUE(log->Wait([&] { return log->messages.size() == 192; }));
}

// The association ends: every channel, and the manager, hear of it; a
// destroyed manager leaves its channels closed and harmless.
TEST(DataChannel, AssociationEndClosesChannels) {
  Peers p;
  auto a = Open(p.a, Named("x"));
  auto [r, log] = p.b.Remote("x");
  ASSERT_TRUE(r);
  p.a.m->Close();
  ASSERT_TRUE(a->log.Wait([&] { return a->log.closed == 1; }));
  ASSERT_TRUE(log->Wait([&] { return log->closed == 1; }));
  ASSERT_TRUE(p.a.Wait([&] { return p.a.closed.has_value(); }));
  ASSERT_TRUE(p.b.Wait([&] { return p.b.closed.has_value(); }));
  EXPECT_TRUE(p.b.closed->ok());
  EXPECT_TRUE(p.a.m->CreateDataChannel(Named("y")).error().Is(ErrDataChannelClosed));

  Peers q;
  auto c = Open(q.a, Named("z"));
  ASSERT_TRUE(c->log.Wait([&] { return c->log.opened == 1; }));
  q.wire.Detach(0);
  q.a.m.reset();
  EXPECT_EQ(c->ch->state(), DataChannel::State::kClosed);
  EXPECT_TRUE(c->ch->Send("gone").Is(ErrDataChannelClosed));
  EXPECT_EQ(c->ch->BufferedAmount(), 0u);
  c->ch->Close();
  EXPECT_EQ(c->log.closed, 0);
}

// Callbacks may hold their own channel: once it is closed (here by the
// manager going away) the channel lets go of them.
TEST(DataChannel, CallbacksHoldingTheirChannelDoNotLeak) {
  Peers p;
  std::weak_ptr<DataChannel> weak;
  {
    auto ch = p.a.m->CreateDataChannel(Named("self"));
    ASSERT_TRUE(ch.ok());
    std::shared_ptr<DataChannel> c = *ch;
    DataChannel::Callbacks cb;
    cb.on_message = [c](DataChannel::Message m) { c->SendBinary(m.data); };
    c->SetCallbacks(std::move(cb));
    weak = c;
  }
  EXPECT_FALSE(weak.expired());
  p.wire.Detach(0);
  p.a.m.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace rtc
