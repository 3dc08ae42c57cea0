/*
 * Plays the server's part for TurnClient in memory, with neither sockets nor a running clock.
 * Harness collects the messages and events the client puts out, builds answers that carry the
 * request's transaction id, and hands them back through HandleMessage. Time stands still until a
 * test moves Harness::now and calls HandleTimeout, so deadlines can be checked exactly. Most tests
 * first run AllocateOk, which leaves an allocation with nonce "n1" and no unread messages. The
 * last two tests feed raw bytes to TurnStreamFramer, which needs no client.
 */
#include "rtc/turn_client.h"

#include <openssl/evp.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/stun.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using TimePoint = TurnClient::TimePoint;

constexpr const char* kUser = "alice";
constexpr const char* kPass = "correct horse";
constexpr const char* kRealm = "example.org";

// The three addresses differ in both host and port, so a mix-up of relayed, mapped and peer
// address cannot pass unnoticed. They come from ranges reserved for documentation.
const Address kRelayed = Address::V4({198, 51, 100, 1}, 49152);
const Address kMapped = Address::V4({203, 0, 113, 7}, 40000);
const Address kPeer = Address::V4({192, 0, 2, 10}, 5000);

base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// MD5(username ":" realm ":" password), straight from the formula.
base::Bytes ExpectedKey(const std::string& realm) {
  // For kRealm this hashes "alice:example.org:correct horse" into 16 bytes. Working it out here,
  // apart from the client, keeps an error in the client's key derivation from cancelling itself
  // out in the tests.
  const std::string s = std::string(kUser) + ":" + realm + ":" + kPass;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr), 1);
  return base::Bytes(md, md + n);
}

stun::Message MustParse(base::ByteView b) {
  auto m = stun::Parse(b);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  // On a parse failure the test is marked failed but goes on with an empty message.
  return m.ok() ? *m : stun::Message{};
}

// A hand-driven server: it reads the client's requests and answers them.
class Harness {
 public:
  explicit Harness(bool reliable = false) {
    TurnOptions o;
    o.username = kUser;
    o.password = kPass;
    o.reliable = reliable;
    auto c = TurnClient::New(o);
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }

  // The one message the client wrote since the last call.
  stun::Message Sent() {
    // Fetches fresh output first, then insists on exactly one message and removes it, so the next
    // call sees only what came later. Tests that expect several messages use Drain and read sent
    // directly.
    Drain();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    stun::Message m = MustParse(sent.front());
    sent.erase(sent.begin());
    return m;
  }

  // Appends to both lists and clears neither. Sent and some tests take messages out again, while
  // events stay for the whole test.
  void Drain() {
    TurnClient::Outputs o = client->TakeOutputs();
    for (auto& b : o.to_server) sent.push_back(std::move(b));
    for (auto& e : o.events) events.push_back(std::move(e));
  }

  base::Bytes Answer(const stun::Message& req, stun::Class cls,
                     const std::function<void(stun::MessageBuilder&)>& add, bool sign = true) {
    // The client matches an answer to its request by transaction id, so the id and the method are
    // copied from the request.
    stun::MessageBuilder b(req.method(), cls, req.transaction_id());
    // The attributes have to go in before the integrity, which covers only what precedes it in the
    // message.
    add(b);
    const base::Bytes key = ExpectedKey(kRealm);
    if (sign) b.AddMessageIntegrity(key);
    auto bytes = b.Finish();
    EXPECT_TRUE(bytes.ok());
    return *bytes;
  }
  base::Bytes Challenge(const stun::Message& req, int code, const std::string& nonce) {
    // Sent unsigned, as the client may not know the realm yet and so could not check a signature.
    // Only the codes 401 and 438 fit the reason texts chosen here.
    return Answer(
        req, stun::Class::kErrorResponse,
        [&](stun::MessageBuilder& b) {
          b.AddErrorCode(code, code == 401 ? "Unauthorized" : "Stale Nonce")
              .AddRealm(kRealm)
              .AddNonce(nonce);
        },
        false);
  }
  void Deliver(base::ByteView b) { client->HandleMessage(b, now); }

  // Allocate, 401, Allocate with credentials, success.
  void AllocateOk(std::uint32_t lifetime = 600) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(client->Allocate(now).ok());
    // Sent() is evaluated before Challenge runs, so the client's first request is fetched and
    // answered in one step. Later requests are expected to carry this nonce until the server
    // replaces it.
    Deliver(Challenge(Sent(), 401, "n1"));
    Deliver(Answer(Sent(), stun::Class::kSuccessResponse, [&](stun::MessageBuilder& b) {
      b.AddXorRelayedAddress(kRelayed).AddXorMappedAddress(kMapped).AddLifetime(lifetime);
    }));
    Drain();
    ASSERT_EQ(client->state(), TurnState::kAllocated);
  }

  template <class T>
  std::vector<T> EventsOf() {
    // Returns copies and leaves the events in place, so a second call reports the earlier ones
    // again.
    Drain();
    std::vector<T> r;
    for (auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) r.push_back(*t);
    }
    return r;
  }

  std::unique_ptr<TurnClient> client;
  // A fixed starting point makes every run identical. Only the differences from it matter.
  TimePoint now{std::chrono::hours(1)};
  std::vector<base::Bytes> sent;
  std::vector<TurnClient::Event> events;
};

// Checks that a request carries the credentials and the given nonce, and that its integrity
// verifies under the key computed here.
void ExpectSignedBy(const stun::Message& m, const std::string& nonce) {
  EXPECT_EQ(*m.GetUsername(), kUser);
  EXPECT_EQ(*m.GetRealm(), kRealm);
  EXPECT_EQ(*m.GetNonce(), nonce);
  EXPECT_TRUE(stun::CheckIntegrity(m, ExpectedKey(kRealm)));
}

TEST(TurnClient, AllocatesWithLongTermCredentials) {
  Harness h;
  ASSERT_TRUE(h.client->Allocate(h.now).ok());
  const stun::Message first = h.Sent();
  EXPECT_EQ(first.method(), stun::Method::kAllocate);
  EXPECT_EQ(*first.GetRequestedTransport(), stun::kTransportUdp);
  // Before the first challenge the client knows neither realm nor nonce, so it has nothing to sign
  // with.
  EXPECT_FALSE(first.Has(stun::kAttrUsername));
  EXPECT_FALSE(first.Has(stun::kAttrMessageIntegrity));

  h.Deliver(h.Challenge(first, 401, "n1"));
  const stun::Message second = h.Sent();
  // The signed attempt is a new transaction and not a retransmission, so a late answer to the
  // first one cannot be taken for an answer to it.
  EXPECT_NE(second.transaction_id(), first.transaction_id());
  EXPECT_EQ(*second.GetRequestedTransport(), stun::kTransportUdp);
  ExpectSignedBy(second, "n1");

  // An answer that does not verify is dropped; the request keeps waiting.
  auto ok = [&](stun::MessageBuilder& b) {
    b.AddXorRelayedAddress(kRelayed).AddXorMappedAddress(kMapped).AddLifetime(600);
  };
  base::Bytes forged = h.Answer(second, stun::Class::kSuccessResponse, ok);
  // A single changed bit must be enough to have the answer rejected. The next delivery has the
  // right contents but no integrity at all.
  forged[forged.size() - 1] ^= 1;
  h.Deliver(forged);
  h.Deliver(h.Answer(second, stun::Class::kSuccessResponse, ok, /*sign=*/false));
  EXPECT_EQ(h.client->state(), TurnState::kAllocating);

  // The same request can still be answered, which shows that the two dropped answers did not use
  // up its transaction.
  h.Deliver(h.Answer(second, stun::Class::kSuccessResponse, ok));
  auto allocated = h.EventsOf<TurnClient::Allocated>();
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0].relayed, kRelayed);
  EXPECT_EQ(allocated[0].mapped, kMapped);
  EXPECT_EQ(allocated[0].lifetime, 600s);
  EXPECT_EQ(h.client->relayed_address(), kRelayed);
}

TEST(TurnClient, StaleNonceRetriesWithTheNewOne) {
  Harness h;
  h.AllocateOk();
  ASSERT_TRUE(h.client->AddPermission(kPeer, h.now).ok());
  const stun::Message perm = h.Sent();
  EXPECT_EQ(perm.method(), stun::Method::kCreatePermission);
  EXPECT_EQ(*perm.GetXorPeerAddress(), kPeer);
  ExpectSignedBy(perm, "n1");
  h.Deliver(h.Challenge(perm, 438, "n2"));
  const stun::Message again = h.Sent();
  ExpectSignedBy(again, "n2");
  h.Deliver(h.Answer(again, stun::Class::kSuccessResponse, [](auto&) {}));
  // Two requests went out, but the caller sees one event: the retry after the stale nonce stays
  // inside the client.
  EXPECT_EQ(h.EventsOf<TurnClient::PermissionCreated>().size(), 1u);
  // Later requests use the new nonce too.
  ASSERT_TRUE(h.client->BindChannel(kPeer, h.now).ok());
  // Sent() accepts exactly one message, so this also shows that the bind relies on the permission
  // granted above and asks for no second one.
  ExpectSignedBy(h.Sent(), "n2");

  // A server that never accepts a nonce: the allocation fails after a few.
  Harness g;
  ASSERT_TRUE(g.client->Allocate(g.now).ok());
  g.Deliver(g.Challenge(g.Sent(), 401, "n1"));
  // Each round offers a nonce not used before, "s0", "s1" and so on. The limit of ten only keeps
  // the loop finite; the client has to give up sooner, or no Failed event is found below.
  for (int i = 0; i < 10 && g.client->state() == TurnState::kAllocating; ++i) {
    g.Deliver(g.Challenge(g.Sent(), 438, "s" + std::to_string(i)));
  }
  auto failed = g.EventsOf<TurnClient::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].error.Is(ErrTurnAllocation));
  // The error answers two questions: Is tells the kind of failure, As gives the code the server
  // sent.
  ASSERT_NE(failed[0].error.As<TurnErrorCode>(), nullptr);
  EXPECT_EQ(failed[0].error.As<TurnErrorCode>()->code, 438);
}

TEST(TurnClient, FailuresHaveIdentity) {
  struct Case {
    int code;
    base::Error want;
  };
  // The 401 here is the second one, after credentials were sent, so it means they were refused and
  // maps to ErrTurnAuth. The other two codes are failures of the allocation itself.
  for (const Case& c :
       {Case{401, ErrTurnAuth}, Case{486, ErrTurnAllocation}, Case{403, ErrTurnAllocation}}) {
    SCOPED_TRACE(c.code);
    Harness h;
    ASSERT_TRUE(h.client->Allocate(h.now).ok());
    h.Deliver(h.Challenge(h.Sent(), 401, "n1"));
    const stun::Message req = h.Sent();
    auto err = [&](stun::MessageBuilder& b) { b.AddErrorCode(c.code, "no"); };
    if (c.code != 401) {
      // Unsigned errors other than challenges are dropped as forged.
      h.Deliver(h.Answer(req, stun::Class::kErrorResponse, err, false));
      EXPECT_EQ(h.client->state(), TurnState::kAllocating);
    }
    // The 401 goes out unsigned and must still be believed, because a server that rejects the
    // credentials has no shared key to sign with. The others count only when signed.
    h.Deliver(h.Answer(req, stun::Class::kErrorResponse, err, c.code != 401));
    auto failed = h.EventsOf<TurnClient::Failed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.Is(c.want)) << failed[0].error.Text();
    if (c.code != 401) {
      EXPECT_EQ(failed[0].error.As<TurnErrorCode>()->code, c.code);
    }
    EXPECT_EQ(h.client->state(), TurnState::kFailed);
    // A failed client has no timers left, so a caller's loop on NextDeadline comes to rest.
    EXPECT_FALSE(h.client->NextDeadline());
  }
}

TEST(TurnClient, RefusedPeerKeepsTheAllocation) {
  Harness h;
  h.AllocateOk();
  ASSERT_TRUE(h.client->AddPermission(kPeer, h.now).ok());
  h.Deliver(h.Answer(h.Sent(), stun::Class::kErrorResponse,
                     [](stun::MessageBuilder& b) { b.AddErrorCode(403, "Forbidden"); }));
  // A signed refusal concerns this one peer and is reported as PeerFailed, not Failed, so the
  // relay stays usable for others.
  auto failed = h.EventsOf<TurnClient::PeerFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].peer, kPeer);
  EXPECT_TRUE(failed[0].error.Is(ErrTurnPeerRefused));
  EXPECT_EQ(failed[0].error.As<TurnErrorCode>()->code, 403);
  EXPECT_EQ(h.client->state(), TurnState::kAllocated);
  // Asking again sends a new request.
  ASSERT_TRUE(h.client->AddPermission(kPeer, h.now).ok());
  // The refused permission is not held as pending or granted, otherwise no request would go out
  // here.
  EXPECT_EQ(h.Sent().method(), stun::Method::kCreatePermission);
}

TEST(TurnClient, RetransmissionsOnlyOverUdp) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable);
    Harness h(reliable);
    const TimePoint start = h.now;
    ASSERT_TRUE(h.client->Allocate(h.now).ok());
    std::vector<std::chrono::milliseconds> sends;
    // Jumps from deadline to deadline, so the 39.5 s pass without waiting. The loop ends when the
    // client has given up and reports no deadline.
    while (auto d = h.client->NextDeadline()) {
      // Has to run before now moves on, since the messages are stamped with the time at which they
      // were queued.
      h.Drain();
      for (std::size_t i = 0; i < h.sent.size(); ++i) {
        sends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(h.now - start));
      }
      h.sent.clear();
      h.now = *d;
      h.client->HandleTimeout(h.now);
    }
    // Collects what the last HandleTimeout produced, after which the loop ended without another
    // round.
    h.Drain();
    using ms = std::chrono::milliseconds;
    if (reliable) {
      EXPECT_EQ(sends, std::vector<ms>{ms(0)});
    } else {
      // The gaps double from 500 ms up to 16 s: 0, 500, 1500, 3500, 7500, 15500, 31500. After the
      // seventh send the client waits another 8 s, which makes 39.5 s.
      EXPECT_EQ(sends, (std::vector<ms>{ms(0), ms(500), ms(1500), ms(3500), ms(7500), ms(15500),
                                        ms(31500)}));
    }
    // Over a reliable transport nothing is repeated, but the client waits just as long before it
    // gives up.
    EXPECT_EQ(h.now - start, 39500ms);
    auto failed = h.EventsOf<TurnClient::Failed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.Is(ErrTurnTimeout));
  }
}

TEST(TurnClient, RefreshesBeforeExpiry) {
  Harness h;
  h.AllocateOk(600);
  const TimePoint t0 = h.now;
  ASSERT_TRUE(h.client->AddPermission(kPeer, h.now).ok());
  h.Deliver(h.Answer(h.Sent(), stun::Class::kSuccessResponse, [](auto&) {}));
  // Permission at 4 min, allocation at 9 min (60 s before its 10).
  EXPECT_EQ(h.client->NextDeadline(), t0 + 240s);
  // Set exactly to the deadline, so the client must act when the time is reached and not only once
  // it has passed.
  h.now = t0 + 240s;
  h.client->HandleTimeout(h.now);
  const stun::Message perm = h.Sent();
  EXPECT_EQ(perm.method(), stun::Method::kCreatePermission);
  h.Deliver(h.Answer(perm, stun::Class::kSuccessResponse, [](auto&) {}));
  // The next permission refresh is counted from this one: 240 + 240 = 480 s, still ahead of the
  // allocation's 540 s.
  EXPECT_EQ(h.client->NextDeadline(), t0 + 480s);
  h.now = t0 + 480s;
  h.client->HandleTimeout(h.now);
  h.Deliver(h.Answer(h.Sent(), stun::Class::kSuccessResponse, [](auto&) {}));
  // The permission is now good until its refresh at 720 s, so the allocation comes first, at 600 -
  // 60 = 540 s.
  EXPECT_EQ(h.client->NextDeadline(), t0 + 540s);
  h.now = t0 + 540s;
  h.client->HandleTimeout(h.now);
  const stun::Message refresh = h.Sent();
  EXPECT_EQ(refresh.method(), stun::Method::kRefresh);
  ExpectSignedBy(refresh, "n1");
  // A short lifetime is refreshed half way.
  h.Deliver(h.Answer(refresh, stun::Class::kSuccessResponse,
                     [](stun::MessageBuilder& b) { b.AddLifetime(100); }));
  EXPECT_EQ(h.EventsOf<TurnClient::Refreshed>().at(0).lifetime, 100s);
  // Half of 100 s is 50 s, which makes it 590 s after t0. The permission is not due before 720 s,
  // so the refresh is the one message Sent() finds.
  h.now += 50s;
  h.client->HandleTimeout(h.now);
  const stun::Message refresh2 = h.Sent();
  EXPECT_EQ(refresh2.method(), stun::Method::kRefresh);
  // A refused refresh loses the allocation.
  h.Deliver(h.Answer(refresh2, stun::Class::kErrorResponse,
                     [](stun::MessageBuilder& b) { b.AddErrorCode(437, "Mismatch"); }));
  // Unlike a refused permission, a refused Refresh ends the whole allocation, so the event is
  // Failed.
  auto failed = h.EventsOf<TurnClient::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].error.Is(ErrTurnAllocation));
}

TEST(TurnClient, ChannelDataAfterBinding) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable);
    Harness h(reliable);
    h.AllocateOk();
    ASSERT_TRUE(h.client->BindChannel(kPeer, h.now).ok());
    h.Drain();
    // Binding to a peer without a permission queues two requests, the permission first.
    ASSERT_EQ(h.sent.size(), 2u);
    const stun::Message perm = MustParse(h.sent[0]);
    const stun::Message bind = MustParse(h.sent[1]);
    h.sent.clear();
    EXPECT_EQ(perm.method(), stun::Method::kCreatePermission);
    EXPECT_EQ(bind.method(), stun::Method::kChannelBind);
    // 0x4000 is the lowest channel number TURN allows.
    EXPECT_EQ(*bind.GetChannelNumber(), 0x4000);
    EXPECT_EQ(*bind.GetXorPeerAddress(), kPeer);

    // Until the binding is confirmed: a Send indication, unsigned.
    auto ind = h.client->Send(kPeer, Text("hello"));
    ASSERT_TRUE(ind.ok());
    const stun::Message m = MustParse(*ind);
    EXPECT_EQ(m.method(), stun::Method::kSend);
    EXPECT_EQ(m.cls(), stun::Class::kIndication);
    EXPECT_EQ(*m.GetXorPeerAddress(), kPeer);
    EXPECT_EQ(base::Bytes(m.GetData()->begin(), m.GetData()->end()), Text("hello"));
    // TURN does not authenticate indications, so none is expected although the client holds
    // credentials.
    EXPECT_FALSE(m.Has(stun::kAttrMessageIntegrity));

    h.Deliver(h.Answer(perm, stun::Class::kSuccessResponse, [](auto&) {}));
    h.Deliver(h.Answer(bind, stun::Class::kSuccessResponse, [](auto&) {}));
    ASSERT_EQ(h.EventsOf<TurnClient::ChannelBound>().size(), 1u);
    EXPECT_EQ(h.client->channel(kPeer), 0x4000);
    auto cd = h.client->Send(kPeer, Text("hello"));
    ASSERT_TRUE(cd.ok());
    // Two bytes of channel number, two of length, then the text. On a stream the 9 bytes are
    // padded to 12, the next multiple of four, while the length field still says 5.
    base::Bytes want = {0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    if (reliable) want.insert(want.end(), {0, 0, 0});
    EXPECT_EQ(*cd, want);

    // From the peer: ChannelData (with or without padding) and Data
    // indications; unknown channels and truncated data are dropped.
    h.Deliver(base::Bytes{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00});
    // The same channel without the padding byte: the length field alone decides where the data
    // ends.
    h.Deliver(base::Bytes{0x40, 0x00, 0x00, 0x03, 'd', 'e', 'f'});
    // Channel 0x4001 was not bound to any peer. The message after it claims 9 bytes of data but
    // holds 4.
    h.Deliver(base::Bytes{0x40, 0x01, 0x00, 0x01, 'x', 0, 0, 0});
    h.Deliver(base::Bytes{0x40, 0x00, 0x00, 0x09, 'x', 0, 0, 0});
    // An indication belongs to no request, so any transaction id will do.
    auto data = stun::MessageBuilder(stun::Method::kData, stun::Class::kIndication, {})
                    .AddXorPeerAddress(kPeer)
                    .AddData(Text("ghi"))
                    .Finish();
    h.Deliver(*data);
    auto got = h.EventsOf<TurnClient::PeerData>();
    // Three of the five messages count, in the order they were delivered.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, Text("abc"));
    EXPECT_EQ(got[1].data, Text("def"));
    EXPECT_EQ(got[2].data, Text("ghi"));
    for (const auto& g : got) EXPECT_EQ(g.peer, kPeer);
    // The binding is refreshed at 9 minutes.
    h.now += 540s;
    // By now the permission and the allocation are due for a refresh as well, so several requests
    // may be queued. The loop below therefore looks for the rebind among them instead of calling
    // Sent().
    h.client->HandleTimeout(h.now);
    h.Drain();
    bool rebind = false;
    for (const auto& b : h.sent) {
      const stun::Message r = MustParse(b);
      rebind =
          rebind || (r.method() == stun::Method::kChannelBind && *r.GetChannelNumber() == 0x4000);
    }
    EXPECT_TRUE(rebind);
  }
}

TEST(TurnClient, CloseDeallocates) {
  Harness h;
  h.AllocateOk();
  h.client->Close(h.now);
  const stun::Message r = h.Sent();
  EXPECT_EQ(r.method(), stun::Method::kRefresh);
  // In TURN a Refresh with lifetime zero asks the server to delete the allocation.
  EXPECT_EQ(*r.GetLifetime(), 0u);
  ExpectSignedBy(r, "n1");
  // Sending is refused from the moment Close is called, before the server has answered.
  EXPECT_TRUE(h.client->Send(kPeer, Text("x")).error().Is(ErrTurnClosed));
  h.Deliver(h.Answer(r, stun::Class::kSuccessResponse,
                     [](stun::MessageBuilder& b) { b.AddLifetime(0); }));
  auto closed = h.EventsOf<TurnClient::Closed>();
  ASSERT_EQ(closed.size(), 1u);
  // An error without content means that the server confirmed the deletion.
  EXPECT_TRUE(closed[0].error.ok());
  EXPECT_EQ(h.client->state(), TurnState::kClosed);
  EXPECT_FALSE(h.client->NextDeadline());
  EXPECT_TRUE(h.client->AddPermission(kPeer, h.now).Is(ErrTurnClosed));
}

TEST(TurnClient, NotAllocatedYet) {
  Harness h;
  EXPECT_TRUE(h.client->Send(kPeer, Text("x")).error().Is(ErrTurnNotAllocated));
  EXPECT_TRUE(h.client->BindChannel(kPeer, h.now).Is(ErrTurnNotAllocated));
  // Default options are turned down by New itself, so no client comes into being.
  EXPECT_TRUE(TurnClient::New({}).error().Is(ErrTurnBadOptions));
}

TEST(TurnClient, HostileMessagesDropped) {
  Harness h;
  h.AllocateOk();
  ASSERT_TRUE(h.client->BindChannel(kPeer, h.now).ok());
  h.Drain();
  // The permission is sent[0] and the bind sent[1]. Both stay unanswered, so the altered error
  // response below meets a transaction that is still open.
  const stun::Message bind = MustParse(h.sent[1]);
  auto data = stun::MessageBuilder(stun::Method::kData, stun::Class::kIndication, {})
                  .AddXorPeerAddress(kPeer)
                  .AddData(Text("payload"))
                  .Finish();
  // One sample for each path into the client: a Data indication, ChannelData, and a signed answer
  // to an open request.
  const std::vector<base::Bytes> samples = {
      *data, base::Bytes{0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4},
      h.Answer(bind, stun::Class::kErrorResponse,
               [](stun::MessageBuilder& b) { b.AddErrorCode(438, "x").AddNonce("n"); })};
  // With a fixed seed the same 3000 messages are built on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    base::Bytes b = samples[i % samples.size()];
    // One to four changes per message. The value XORed in is 1 to 255 and not 0, so each step
    // really alters its byte.
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    // About one message in four is also cut short, to anything from empty to one byte less than
    // its full length.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    h.Deliver(b);
  }
  // Neither a crash nor a lost allocation is acceptable, whatever arrived.
  EXPECT_EQ(h.client->state(), TurnState::kAllocated);
}

TEST(TurnStreamFramer, SplitsMergedAndSplitInput) {
  // Five characters of text do not fill a multiple of four, so the STUN message contains padding
  // of its own, which must stay part of the message.
  auto stun = stun::MessageBuilder(stun::Method::kBinding, stun::Class::kSuccessResponse, {})
                  .AddSoftware("abcde")
                  .Finish();
  ASSERT_TRUE(stun.ok());
  // Four bytes of header, five of data and three of padding, as it travels on a stream.
  const base::Bytes cd = {0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};
  base::Bytes stream = *stun;
  stream.insert(stream.end(), cd.begin(), cd.end());
  stream.insert(stream.end(), stun->begin(), stun->end());
  // The framer hands out ChannelData without its padding, so 9 of the 12 bytes are expected.
  const std::vector<base::Bytes> want = {*stun, base::Bytes(cd.begin(), cd.begin() + 9), *stun};

  // All at once tests merged messages, one byte at a time tests every possible split, and seven
  // cuts across the four-byte grid of the format.
  for (const std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    TurnStreamFramer f;
    std::vector<base::Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last piece may be shorter than chunk, hence the min.
      auto r = f.Push(base::ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
      ASSERT_TRUE(r.ok());
      got.insert(got.end(), r->begin(), r->end());
    }
    EXPECT_EQ(got, want);
    // The padding after ChannelData must be consumed too, not left over as the start of a next
    // message.
    EXPECT_EQ(f.buffered(), 0u);
  }
}

TEST(TurnStreamFramer, HostileInputFails) {
  struct Case {
    const char* name;
    base::Bytes bytes;
  };
  // In order: top bits that fit neither STUN nor ChannelData; a STUN length of 5, not a multiple
  // of four; a magic cookie ending in 0x43 instead of 0x42; channel 0x5000, above the allowed
  // range; and a length of 256, over the limit of 128 set below. None includes a complete message,
  // so the framer has to judge by the header and not wait for the rest.
  const Case cases[] = {
      {"neither", {0x80, 0x00, 0x00, 0x00}},
      {"stun length", {0x01, 0x01, 0x00, 0x05}},
      {"cookie", {0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x43}},
      {"reserved channel", {0x50, 0x00, 0x00, 0x04}},
      {"too long", {0x40, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnStreamFramer f(128);
    auto r = f.Push(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTurnFraming));
    // Failed for good.
    EXPECT_FALSE(f.Push(base::Bytes{0x40, 0x00, 0x00, 0x00}).ok());
    // Neither the bad bytes nor the empty but well-formed ChannelData pushed after them are kept.
    EXPECT_EQ(f.buffered(), 0u);
  }
}

}  // namespace
}  // namespace rtc
