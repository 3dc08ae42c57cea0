#include "rtc/ice_agent.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/stun.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Packet = IceAgent::Packet;
using Route = IceAgent::Route;
using SocketId = IceAgent::SocketId;
using TimePoint = IceAgent::TimePoint;

Address V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Address::V4({a, b, c, d}, port);
}

struct AddressLess {
  bool operator()(const Address& a, const Address& b) const {
    return std::tie(a.family, a.ip, a.port) < std::tie(b.family, b.ip, b.port);
  }
  bool operator()(const std::pair<Address, Address>& a,
                  const std::pair<Address, Address>& b) const {
    if (a.first != b.first) return (*this)(a.first, b.first);
    return (*this)(a.second, b.second);
  }
};

std::string Text(base::ByteView b) { return std::string(base::AsText(b)); }

// One endpoint of the simulated network: an agent, its sockets and what it
// reported.
struct Node {
  std::unique_ptr<IceAgent> agent;
  std::map<SocketId, Address> sockets;
  std::vector<IceAgent::LocalCandidate> unsent;  // not yet signalled
  bool gathered = false;                         // for the current ufrag
  std::vector<IceState> states;
  std::optional<IceAgent::SelectedPairChanged> selected;
  int selections = 0;
  std::vector<std::string> received;  // application data

  bool Connected() const {
    const IceState s = agent->state();
    return s == IceState::kConnected || s == IceState::kCompleted;
  }
};

// Datagrams between agents with latency, per-direction blocking, full-cone
// NATs (private address -> public address; private addresses are not
// reachable from outside) and STUN servers, on a manual clock that jumps to
// the next packet or deadline.
class Net {
 public:
  TimePoint now = TimePoint() + 1h;
  std::chrono::milliseconds latency = 10ms;
  std::set<std::pair<Address, Address>, AddressLess> blocked;  // (wire source, destination)
  std::map<Address, Address, AddressLess> nat;
  std::set<Address, AddressLess> stun_servers;
  std::vector<base::Bytes> captured;  // every STUN datagram sent
  double loss = 0;                    // fraction of datagrams dropped
  // Drops the datagrams it returns true for (wire source, destination).
  std::function<bool(const Address&, const Address&, base::ByteView)> drop;
  std::mt19937 rng{7};

  int Add(IceOptions o) {
    auto a = IceAgent::New(std::move(o));
    EXPECT_TRUE(a.ok()) << a.error().Text();
    auto n = std::make_unique<Node>();
    n->agent = std::move(*a);
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }
  Node& operator[](int i) { return *nodes_[i]; }
  IceAgent& agent(int i) { return *nodes_[i]->agent; }

  void Bind(int i, SocketId id, const Address& a) {
    nodes_[i]->sockets[id] = a;
    const base::Error e = agent(i).AddLocalSocket(id, a);
    EXPECT_FALSE(e) << e.Text();
    Drain(i);
  }

  Address Wire(const Address& a) const {
    auto it = nat.find(a);
    return it == nat.end() ? a : it->second;
  }

  // Takes the outputs of node i: datagrams go on the wire, events are noted.
  void Drain(int i) {
    Node& n = *nodes_[i];
    IceAgent::Outputs out = n.agent->TakeOutputs();
    for (IceAgent::Transmit& t : out.transmits) Put(n, t);
    for (IceAgent::Event& e : out.events) {
      if (auto* c = std::get_if<IceAgent::LocalCandidate>(&e)) n.unsent.push_back(*c);
      if (auto* g = std::get_if<IceAgent::GatheringComplete>(&e)) {
        n.gathered = g->ufrag == n.agent->local_credentials().ufrag;
      }
      if (auto* s = std::get_if<IceAgent::StateChange>(&e)) n.states.push_back(s->state);
      if (auto* p = std::get_if<IceAgent::SelectedPairChanged>(&e)) {
        n.selected = *p;
        ++n.selections;
      }
    }
  }

  void Put(Node& n, const IceAgent::Transmit& t) {
    auto s = n.sockets.find(t.socket);
    ASSERT_NE(s, n.sockets.end());
    if (stun::LooksLikeStun(t.data)) captured.push_back(t.data);
    const Address from = Wire(s->second);
    if (blocked.count({from, t.to}) != 0) return;
    if (drop && drop(from, t.to, t.data)) return;
    if (loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss) return;
    queue_.push_back(InFlight{now + latency, from, t.to, t.data});
  }

  // Application data sent by node i over its selected pair.
  void SendData(int i, std::string_view text) {
    auto t = agent(i).Send(base::AsBytes(text));
    ASSERT_TRUE(t.ok()) << t.error().Text();
    Put(*nodes_[i], *t);
  }

  // Signalling, as the JSEP layer would do it.
  void Credentials(int from, int to) {
    EXPECT_FALSE(agent(to).SetRemoteCredentials(agent(from).local_credentials()));
    Drain(to);
  }
  void Candidates(int from, int to) {
    const std::string ufrag = agent(from).local_credentials().ufrag;
    for (const auto& c : nodes_[from]->unsent) {
      if (c.ufrag == ufrag) {
        EXPECT_FALSE(agent(to).AddRemoteCandidate(c.candidate));
      }
    }
    nodes_[from]->unsent.clear();
    if (nodes_[from]->gathered) agent(to).AddRemoteEndOfCandidates();
    Drain(to);
  }
  void Signal(int a, int b) {
    Credentials(a, b);
    Credentials(b, a);
    Candidates(a, b);
    Candidates(b, a);
  }

  std::optional<TimePoint> NextTime() const {
    std::optional<TimePoint> t;
    for (const InFlight& p : queue_) {
      if (!t || p.at < *t) t = p.at;
    }
    for (const auto& n : nodes_) {
      if (auto d = n->agent->NextDeadline(); d && (!t || *d < *t)) t = *d;
    }
    return t;
  }

  // Advances to the next event, at the latest `until`.
  bool Step(TimePoint until) {
    const std::optional<TimePoint> t = NextTime();
    if (!t || *t > until) return false;
    if (*t > now) {
      now = *t;
      same_time_steps_ = 0;
    } else if (++same_time_steps_ > 10000) {
      ADD_FAILURE() << "no progress";
      return false;
    }
    std::vector<InFlight> due;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (InFlight& p : due) Deliver(p);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (auto d = nodes_[i]->agent->NextDeadline(); d && *d <= now) {
        nodes_[i]->agent->HandleTimeout(now);
        Drain(static_cast<int>(i));
      }
    }
    return true;
  }

  void RunFor(std::chrono::milliseconds d) {
    const TimePoint until = now + d;
    while (Step(until)) {
    }
    now = until;
  }

  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit) {
    const TimePoint until = now + limit;
    while (!pred()) {
      if (!Step(until)) return pred();
    }
    return true;
  }

  // Delivers straight to node i, as if from `from`; returns the verdict and
  // the agent's transmits.
  std::pair<Packet, std::vector<IceAgent::Transmit>> Inject(int i, SocketId socket,
                                                            const Address& from,
                                                            base::ByteView data) {
    const Packet r = agent(i).HandlePacket(socket, from, data, now);
    return {r, agent(i).TakeOutputs().transmits};
  }

 private:
  struct InFlight {
    TimePoint at;
    Address from, to;
    base::Bytes data;
  };

  void Deliver(const InFlight& p) {
    if (stun_servers.count(p.to) != 0) return AnswerStun(p);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      for (const auto& [id, addr] : nodes_[i]->sockets) {
        if (Wire(addr) != p.to) continue;
        const Packet r = nodes_[i]->agent->HandlePacket(id, p.from, p.data, now);
        if (r == Packet::kData) nodes_[i]->received.push_back(Text(p.data));
        Drain(static_cast<int>(i));
        return;
      }
    }
  }

  void AnswerStun(const InFlight& p) {
    auto m = stun::Parse(p.data);
    if (!m.ok() || !m->is_request()) return;
    auto b = stun::MessageBuilder(stun::Method::kBinding, stun::Class::kSuccessResponse,
                                  m->transaction_id())
                 .AddXorMappedAddress(p.from)
                 .Finish();
    ASSERT_TRUE(b.ok());
    if (blocked.count({p.to, p.from}) == 0) {
      queue_.push_back(InFlight{now + latency, p.to, p.from, std::move(*b)});
    }
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<InFlight> queue_;
  int same_time_steps_ = 0;
};

IceOptions Options(IceRole role) {
  IceOptions o;
  o.role = role;
  return o;
}

const Address kA1 = V4(192, 0, 2, 1, 1000);
const Address kA2 = V4(192, 0, 2, 2, 1000);
const Address kB1 = V4(198, 51, 100, 1, 2000);
const Address kB2 = V4(198, 51, 100, 2, 2000);

// Controlling A and controlled B, one socket each, not yet signalled.
struct TwoAgents {
  Net net;
  int a = net.Add(Options(IceRole::kControlling));
  int b = net.Add(Options(IceRole::kControlled));

  TwoAgents() {
    net.Bind(a, 1, kA1);
    net.Bind(b, 7, kB1);
    net.RunFor(100ms);  // gathering completes
  }
  bool BothConnected() {
    return net[a].Connected() && net[b].Connected() && net[a].selected && net[b].selected;
  }
  void Connect() {
    net.Signal(a, b);
    ASSERT_TRUE(net.RunUntil([&] { return BothConnected(); }, 10s));
  }
};

TEST(IceAgent, StateNames) {
  const std::pair<IceState, const char*> cases[] = {
      {IceState::kNew, "new"},
      {IceState::kChecking, "checking"},
      {IceState::kConnected, "connected"},
      {IceState::kCompleted, "completed"},
      {IceState::kFailed, "failed"},
      {IceState::kDisconnected, "disconnected"},
      {IceState::kClosed, "closed"},
  };
  for (const auto& [s, name] : cases) EXPECT_STREQ(ToString(s), name);
}

TEST(IceAgent, Credentials) {
  auto c1 = GenerateIceCredentials();
  auto c2 = GenerateIceCredentials();
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_TRUE(ValidIceCredentials(*c1));
  EXPECT_GE(c1->ufrag.size(), 4u);
  EXPECT_GE(c1->pwd.size(), 22u);
  EXPECT_NE(c1->pwd, c2->pwd);

  const IceCredentials bad[] = {
      {"abc", "0123456789012345678901"},    // ufrag too short
      {"abcd", "012345678901234567890"},    // pwd too short
      {"ab:d", "0123456789012345678901"},   // not ice-chars
      {"abcd", "0123456789012345678901 "},  // not ice-chars
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(ValidIceCredentials(c)) << c.ufrag << " " << c.pwd;
    IceOptions o;
    o.local_credentials = c;
    EXPECT_TRUE(IceAgent::New(o).error().Is(ErrIceBadCredentials));
  }
  auto a = IceAgent::New();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)->SetRemoteCredentials(bad[0]).Is(ErrIceBadCredentials));
  EXPECT_TRUE((*a)->Restart(bad[1]).Is(ErrIceBadCredentials));
  EXPECT_FALSE((*a)->SetRemoteCredentials({"abcd", "0123456789012345678901"}));
}

TEST(IceAgent, LocalSocketsFiltered) {
  std::array<std::uint8_t, 16> link_local{0xFE, 0x80};
  link_local[15] = 1;
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  const struct {
    Address addr;
    bool allow_loopback;
    base::Error want;
  } cases[] = {
      {V4(127, 0, 0, 1, 5000), false, ErrIceAddressExcluded},
      {V4(127, 0, 0, 1, 5000), true, {}},
      {Address::V6(v6_loopback, 5000), false, ErrIceAddressExcluded},
      {Address::V6(v6_loopback, 5000), true, {}},
      {Address::V6(link_local, 5000), true, ErrIceAddressExcluded},
      {V4(0, 0, 0, 0, 5000), true, ErrIceAddressExcluded},
      {V4(224, 0, 0, 1, 5000), true, ErrIceAddressExcluded},
      {V4(192, 0, 2, 1, 0), true, ErrIceAddressExcluded},
      {V4(192, 0, 2, 1, 5000), false, {}},
  };
  for (const auto& c : cases) {
    IceOptions o;
    o.allow_loopback = c.allow_loopback;
    auto a = IceAgent::New(o);
    ASSERT_TRUE(a.ok());
    const base::Error e = (*a)->AddLocalSocket(1, c.addr);
    if (c.want) {
      EXPECT_TRUE(e.Is(c.want)) << c.addr.ToString() << ": " << e.Text();
      EXPECT_TRUE((*a)->TakeOutputs().events.empty());
    } else {
      EXPECT_FALSE(e) << c.addr.ToString() << ": " << e.Text();
      auto out = (*a)->TakeOutputs();
      ASSERT_FALSE(out.events.empty());
      auto* cand = std::get_if<IceAgent::LocalCandidate>(&out.events[0]);
      ASSERT_NE(cand, nullptr);
      EXPECT_EQ(cand->candidate.type, CandidateType::kHost);
      EXPECT_EQ(ParseIpAddress(cand->candidate.address, cand->candidate.port), c.addr);
      EXPECT_TRUE((*a)->AddLocalSocket(1, V4(192, 0, 2, 9, 1)).Is(ErrIceDuplicateSocket));
      EXPECT_TRUE((*a)->AddLocalSocket(2, c.addr).Is(ErrIceDuplicateSocket));
    }
  }
}

TEST(IceAgent, RemoteCandidatesIgnored) {
  auto base = ParseCandidate("candidate:1 1 udp 2122260223 198.51.100.1 2000 typ host");
  ASSERT_TRUE(base.ok());
  const char* ignored[] = {
      "candidate:1 1 udp 2122260223 0d8a7b7c-1d2e-4f5a-8b9c-0123456789ab.local 2000 typ host",
      "candidate:1 1 udp 2122260223 peer.example.com 2000 typ host",
      "candidate:1 1 tcp 2122260223 198.51.100.1 9 typ host tcptype active",
      "candidate:1 2 udp 2122260223 198.51.100.1 2001 typ host",
      "candidate:1 1 udp 2122260223 198.51.100.1 0 typ host",
      "candidate:1 1 udp 2122260223 127.0.0.1 2000 typ host",
      "candidate:1 1 udp 2122260223 224.0.0.251 5353 typ host",
      "candidate:1 1 udp 2122260223 198.51.100.1 2000 typ host ufrag other",
  };
  auto a = IceAgent::New();
  ASSERT_TRUE(a.ok());
  IceAgent& agent = **a;
  ASSERT_FALSE(agent.AddLocalSocket(1, kA1));
  ASSERT_FALSE(agent.SetRemoteCredentials({"mine", "0123456789012345678901"}));
  for (const char* text : ignored) {
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().Text();
    EXPECT_TRUE(agent.AddRemoteCandidate(*c).Is(ErrIceCandidateIgnored)) << text;
  }
  EXPECT_TRUE(agent.pairs().empty());
  EXPECT_FALSE(agent.AddRemoteCandidate(*base));
  EXPECT_EQ(agent.pairs().size(), 1u);
}

// Trickle in every order: the remote side's candidates may come before its
// credentials, and either side may hear from the other first.
TEST(IceAgent, ConnectsWithTrickleInAnyOrder) {
  enum Order { kCredentialsFirst, kCandidatesFirst, kControlledFirst, kLateCandidates };
  for (Order order : {kCredentialsFirst, kCandidatesFirst, kControlledFirst, kLateCandidates}) {
    SCOPED_TRACE(order);
    TwoAgents t;
    Net& net = t.net;
    switch (order) {
      case kCredentialsFirst:
        net.Signal(t.a, t.b);
        break;
      case kCandidatesFirst:
        net.Candidates(t.a, t.b);
        net.Candidates(t.b, t.a);
        net.RunFor(2s);
        EXPECT_EQ(net.agent(t.a).state(), IceState::kNew);
        net.Credentials(t.a, t.b);
        net.Credentials(t.b, t.a);
        break;
      case kControlledFirst:
        // B learns everything and starts checking; A answers before it
        // knows anything about B.
        net.Credentials(t.a, t.b);
        net.Candidates(t.a, t.b);
        net.RunFor(1s);
        net.Credentials(t.b, t.a);
        net.Candidates(t.b, t.a);
        break;
      case kLateCandidates:
        net.Credentials(t.a, t.b);
        net.Credentials(t.b, t.a);
        net.RunFor(3s);
        EXPECT_EQ(net.agent(t.a).state(), IceState::kChecking);
        net.Candidates(t.b, t.a);
        net.Candidates(t.a, t.b);
        break;
    }
    ASSERT_TRUE(net.RunUntil([&] { return t.BothConnected(); }, 10s));
    EXPECT_EQ(net[t.a].selected->route, (Route{1, kA1, kB1}));
    EXPECT_EQ(net[t.b].selected->route, (Route{7, kB1, kA1}));
    net.RunFor(1s);
    EXPECT_EQ(net.agent(t.a).state(), IceState::kCompleted);
    EXPECT_EQ(net[t.a].states,
              (std::vector{IceState::kChecking, IceState::kConnected, IceState::kCompleted}));
    net.SendData(t.a, "\x17ping");
    net.SendData(t.b, "\x17pong");
    net.RunFor(100ms);
    EXPECT_EQ(net[t.b].received, std::vector<std::string>{"\x17ping"});
    EXPECT_EQ(net[t.a].received, std::vector<std::string>{"\x17pong"});
  }
}

// Retransmissions carry the checks through a path that loses a third of
// the datagrams.
TEST(IceAgent, ConnectsOverLossyIPv6Path) {
  Net net;
  net.loss = 0.35;
  const Address a6 = *ParseIpAddress("2001:db8::a", 1000);
  const Address b6 = *ParseIpAddress("2001:db8::b", 2000);
  const int a = net.Add(Options(IceRole::kControlling));
  const int b = net.Add(Options(IceRole::kControlled));
  net.Bind(a, 1, a6);
  net.Bind(b, 1, b6);
  net.RunFor(100ms);
  net.Signal(a, b);
  ASSERT_TRUE(net.RunUntil(
      [&] { return net[a].Connected() && net[b].Connected() && net[b].selected; }, 30s));
  EXPECT_EQ(net[a].selected->route, (Route{1, a6, b6}));
  EXPECT_EQ(net[b].selected->route, (Route{1, b6, a6}));
}

// A sits behind a NAT and B never hears of A's candidates: B learns A's
// public address from A's checks, A learns its own from B's answers.
TEST(IceAgent, PeerReflexiveCandidates) {
  Net net;
  const Address a_private = V4(10, 0, 0, 1, 1000);
  const Address a_public = V4(203, 0, 113, 1, 6000);
  net.nat[a_private] = a_public;
  const int a = net.Add(Options(IceRole::kControlling));
  const int b = net.Add(Options(IceRole::kControlled));
  net.Bind(a, 1, a_private);
  net.Bind(b, 1, kB1);
  net.RunFor(100ms);
  net.Credentials(a, b);
  net.Credentials(b, a);
  net.Candidates(b, a);
  ASSERT_TRUE(net.RunUntil([&] { return net[a].Connected() && net[b].Connected(); }, 10s));
  EXPECT_EQ(net[a].selected->route, (Route{1, a_private, kB1}));
  EXPECT_EQ(net[a].selected->local_type, CandidateType::kPeerReflexive);
  EXPECT_EQ(net[b].selected->route, (Route{1, kB1, a_public}));
  EXPECT_EQ(net[b].selected->remote_type, CandidateType::kPeerReflexive);
  net.SendData(b, "\x80rtp");
  net.RunFor(100ms);
  EXPECT_EQ(net[a].received, std::vector<std::string>{"\x80rtp"});
}

TEST(IceAgent, ServerReflexiveGathering) {
  const Address server = V4(192, 0, 2, 100, 3478);
  for (bool behind_nat : {false, true}) {
    SCOPED_TRACE(behind_nat);
    Net net;
    net.stun_servers.insert(server);
    const Address a_addr = behind_nat ? V4(10, 0, 0, 1, 1000) : kA1;
    const Address a_public = V4(203, 0, 113, 1, 6000);
    if (behind_nat) net.nat[a_addr] = a_public;
    IceOptions o = Options(IceRole::kControlling);
    o.stun_servers = {server, Address::V6({0x20, 0x01, 0x0d, 0xb8}, 3478)};
    const int a = net.Add(o);
    const int b = net.Add(Options(IceRole::kControlled));
    net.Bind(a, 1, a_addr);
    net.Bind(b, 1, kB1);
    EXPECT_FALSE(net[a].gathered);
    ASSERT_TRUE(net.RunUntil([&] { return net[a].gathered; }, 5s));
    std::vector<CandidateType> types;
    for (const auto& c : net[a].unsent) types.push_back(c.candidate.type);
    if (!behind_nat) {
      EXPECT_EQ(types, std::vector{CandidateType::kHost});
      continue;
    }
    ASSERT_EQ(types, (std::vector{CandidateType::kHost, CandidateType::kServerReflexive}));
    const Candidate& srflx = net[a].unsent[1].candidate;
    EXPECT_EQ(ParseIpAddress(srflx.address, srflx.port), a_public);
    EXPECT_EQ(srflx.related_address, "10.0.0.1");
    EXPECT_EQ(srflx.related_port, 1000);
    EXPECT_LT(srflx.priority, net[a].unsent[0].candidate.priority);
    // B can only reach A through the server-reflexive candidate.
    net.Signal(a, b);
    ASSERT_TRUE(net.RunUntil([&] { return net[a].Connected() && net[b].Connected(); }, 10s));
    EXPECT_EQ(net[a].selected->local_type, CandidateType::kServerReflexive);
    EXPECT_EQ(net[b].selected->route.remote, a_public);
  }
}

// A TURN allocation as the owner reports it: gathering waits for it, the
// relayed candidate is announced, and it is the path when nothing else is.
TEST(IceAgent, RelayedCandidate) {
  const Address relayed = V4(203, 0, 113, 50, 49152);
  const Address mapped = V4(203, 0, 113, 1, 6000);
  const Address server = V4(203, 0, 113, 50, 3478);
  for (bool allocated : {true, false}) {
    SCOPED_TRACE(allocated);
    Net net;
    const int a = net.Add(Options(IceRole::kControlling));
    const int b = net.Add(Options(IceRole::kControlled));
    net.Bind(a, 1, kA1);
    net.Bind(b, 1, kB1);
    net.blocked.insert({kA1, kB1});
    net.blocked.insert({kB1, kA1});
    net.agent(a).ExpectRelay(100);
    net.RunFor(2s);
    EXPECT_FALSE(net[a].gathered);
    if (!allocated) {
      net.agent(a).RelayFailed(100);
      net.RunFor(100ms);
      EXPECT_TRUE(net[a].gathered);
      ASSERT_EQ(net[a].unsent.size(), 1u);
      continue;
    }
    net[a].sockets[100] = relayed;  // the server sends from the relayed address
    ASSERT_FALSE(net.agent(a).AddRelaySocket(100, relayed, mapped, server));
    EXPECT_EQ(net.agent(a).AddRelaySocket(100, relayed, mapped, server), ErrIceDuplicateSocket);
    net.Drain(a);
    net.RunFor(100ms);
    EXPECT_TRUE(net[a].gathered);
    ASSERT_EQ(net[a].unsent.size(), 2u);
    const Candidate& relay = net[a].unsent[1].candidate;
    EXPECT_EQ(relay.type, CandidateType::kRelay);
    EXPECT_EQ(ParseIpAddress(relay.address, relay.port), relayed);
    EXPECT_EQ(relay.related_address, "203.0.113.1");
    EXPECT_EQ(relay.related_port, 6000);
    EXPECT_EQ(relay.priority >> 24, 0u);  // type preference 0
    EXPECT_NE(relay.foundation, net[a].unsent[0].candidate.foundation);
    net.Signal(a, b);
    ASSERT_TRUE(net.RunUntil([&] { return net[a].Connected() && net[b].Connected(); }, 10s));
    EXPECT_EQ(net[a].selected->route.socket, 100u);
    EXPECT_EQ(net[a].selected->local_type, CandidateType::kRelay);
    EXPECT_EQ(net[b].selected->route.remote, relayed);
    net.SendData(a, "through the relay");
    net.SendData(b, "back");
    net.RunFor(100ms);
    EXPECT_EQ(net[b].received, std::vector<std::string>{"through the relay"});
    EXPECT_EQ(net[a].received, std::vector<std::string>{"back"});
    // A restart announces the relayed candidate again, with the new ufrag.
    net[a].unsent.clear();
    ASSERT_FALSE(net.agent(a).Restart());
    net.Drain(a);
    ASSERT_EQ(net[a].unsent.size(), 2u);
    EXPECT_EQ(net[a].unsent[1].candidate.type, CandidateType::kRelay);
    EXPECT_EQ(net[a].unsent[1].ufrag, net.agent(a).local_credentials().ufrag);
  }
}

TEST(IceAgent, RoleConflictRepaired) {
  for (IceRole both : {IceRole::kControlling, IceRole::kControlled}) {
    for (bool a_wins : {false, true}) {
      SCOPED_TRACE(std::string(ToString(both)) + (a_wins ? " a wins" : " b wins"));
      Net net;
      IceOptions oa = Options(both), ob = Options(both);
      oa.tie_breaker = a_wins ? 900 : 100;
      ob.tie_breaker = a_wins ? 100 : 900;
      const int a = net.Add(oa);
      const int b = net.Add(ob);
      net.Bind(a, 1, kA1);
      net.Bind(b, 1, kB1);
      net.RunFor(100ms);
      net.Signal(a, b);
      ASSERT_TRUE(net.RunUntil(
          [&] { return net[a].Connected() && net[b].Connected() && net[a].selected; }, 10s));
      EXPECT_EQ(net.agent(a).role(), a_wins ? IceRole::kControlling : IceRole::kControlled);
      EXPECT_EQ(net.agent(b).role(), a_wins ? IceRole::kControlled : IceRole::kControlling);
      EXPECT_EQ(net[a].selected->route, (Route{1, kA1, kB1}));
    }
  }
}

// Two interfaces on each side: the pair of the first interfaces wins unless
// its path is blocked; candidates trickle worst first.
TEST(IceAgent, NominatesHighestPriorityWorkingPair) {
  const struct {
    std::vector<std::pair<Address, Address>> blocked;
    Route want_a;
  } cases[] = {
      {{}, {1, kA1, kB1}},
      {{{kA1, kB1}, {kB1, kA1}}, {1, kA1, kB2}},
      {{{kA1, kB1}, {kB1, kA1}, {kA1, kB2}, {kB2, kA1}}, {2, kA2, kB1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked.size());
    Net net;
    for (const auto& p : c.blocked) net.blocked.insert(p);
    const int a = net.Add(Options(IceRole::kControlling));
    const int b = net.Add(Options(IceRole::kControlled));
    net.Bind(a, 1, kA1);
    net.Bind(a, 2, kA2);
    net.Bind(b, 1, kB1);
    net.Bind(b, 2, kB2);
    net.RunFor(100ms);
    std::reverse(net[a].unsent.begin(), net[a].unsent.end());
    std::reverse(net[b].unsent.begin(), net[b].unsent.end());
    net.Signal(a, b);
    ASSERT_TRUE(net.RunUntil(
        [&] { return net[a].Connected() && net[b].Connected() && net[b].selected; }, 10s));
    EXPECT_EQ(net[a].selected->route, c.want_a);
    EXPECT_EQ(net[b].selected->route,
              (Route{c.want_a.remote == kB1 ? 1u : 2u, c.want_a.remote, c.want_a.local}));
    EXPECT_EQ(net[a].selections, 1);
    EXPECT_EQ(net[b].selections, 1);
  }
}

TEST(IceAgent, ApplicationDataOnlyFromAcceptedRemotes) {
  TwoAgents t;
  Net& net = t.net;
  EXPECT_TRUE(net.agent(t.a).Send(base::AsBytes("x")).error().Is(ErrIceNoSelectedPair));
  const std::string dtls = "\x16\xfe\xfd hello";
  // Signalled but unchecked: not yet.
  net.Candidates(t.a, t.b);
  EXPECT_EQ(net.Inject(t.b, 7, kA1, base::AsBytes(dtls)).first, Packet::kDropped);
  net.Credentials(t.a, t.b);
  net.Signal(t.a, t.b);
  ASSERT_TRUE(net.RunUntil([&] { return t.BothConnected(); }, 10s));
  const Address stranger = V4(198, 51, 100, 66, 2000);
  const struct {
    SocketId socket;
    Address from;
    std::string data;
    Packet want;
  } cases[] = {
      {7, kA1, dtls, Packet::kData},
      {7, kA1, "\x80rtp", Packet::kData},
      {7, stranger, dtls, Packet::kDropped},
      {7, V4(192, 0, 2, 1, 1001), dtls, Packet::kDropped},         // other port
      {8, kA1, dtls, Packet::kDropped},                            // unknown socket
      {7, kA1, std::string("\x01\x02\x03", 3), Packet::kDropped},  // STUN range, not STUN
      {7, kA1, "", Packet::kDropped},
  };
  for (const auto& c : cases) {
    auto [r, tx] = net.Inject(t.b, c.socket, c.from, base::AsBytes(c.data));
    EXPECT_EQ(r, c.want) << c.from.ToString() << " " << c.data;
    EXPECT_TRUE(tx.empty());
  }
}

TEST(IceAgent, ConsentFreshness) {
  TwoAgents t;
  t.Connect();
  Net& net = t.net;
  net.RunFor(20s);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kCompleted);
  auto block = [&](bool on) {
    for (const auto& p : {std::pair{kA1, kB1}, std::pair{kB1, kA1}}) {
      if (on) {
        net.blocked.insert(p);
      } else {
        net.blocked.erase(p);
      }
    }
  };
  // A short outage: disconnected, then back.
  block(true);
  net.RunFor(15s);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kDisconnected);
  EXPECT_EQ(net.agent(t.b).state(), IceState::kDisconnected);
  EXPECT_TRUE(net.agent(t.a).Send(base::AsBytes("x")).ok());
  block(false);
  ASSERT_TRUE(net.RunUntil([&] { return t.BothConnected(); }, 7s));
  EXPECT_EQ(net.agent(t.a).state(), IceState::kCompleted);
  // A long one: consent is lost after 30 s and sending stops.
  net.RunFor(10s);
  block(true);
  net.RunFor(20s);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kDisconnected);
  net.RunFor(11s);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kFailed);
  EXPECT_EQ(net.agent(t.b).state(), IceState::kFailed);
  EXPECT_TRUE(net.agent(t.a).Send(base::AsBytes("x")).error().Is(ErrIceNoSelectedPair));
  EXPECT_EQ(net.agent(t.a).selected_route(), std::nullopt);
  block(false);
  net.RunFor(10s);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kFailed);
}

// Every other consent answer lost: each unanswered check is repeated soon,
// so the path is never silent long enough to count as disconnected.
TEST(IceAgent, ConsentSurvivesLostAnswers) {
  TwoAgents t;
  t.Connect();
  Net& net = t.net;
  net.RunFor(3s);
  const std::size_t before = net[t.a].states.size();
  int answers = 0;
  net.drop = [&](const Address& from, const Address& to, base::ByteView d) {
    const bool answer = from == kB1 && to == kA1 && d.size() >= 2 && d[0] == 0x01 && d[1] == 0x01;
    return answer && ++answers % 2 == 1;
  };
  net.RunFor(60s);
  EXPECT_GE(answers, 12);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kCompleted);
  EXPECT_EQ(net[t.a].states.size(), before) << "state changed while answers were lost";
}

// Every consent answer to A lost while B's data keeps arriving: the path is
// not disconnected, but consent, which only answers renew, runs out.
TEST(IceAgent, DataKeepsThePathConnectedButNotConsent) {
  TwoAgents t;
  t.Connect();
  Net& net = t.net;
  net.RunFor(3s);
  const std::size_t before = net[t.a].states.size();
  net.drop = [&](const Address& from, const Address& to, base::ByteView d) {
    return from == kB1 && to == kA1 && d.size() >= 2 && d[0] == 0x01 && d[1] == 0x01;
  };
  for (int i = 0; i < 125; ++i) {
    net.SendData(t.b, "x");
    net.RunFor(200ms);
  }
  EXPECT_EQ(net[t.a].states.size(), before) << "disconnected while data arrived";
  for (int i = 0; i < 50; ++i) {
    net.SendData(t.b, "x");
    net.RunFor(200ms);
  }
  EXPECT_EQ(net.agent(t.a).state(), IceState::kFailed);
}

TEST(IceAgent, FailsWhenEveryPairFails) {
  Net net;
  IceOptions oa = Options(IceRole::kControlling), ob = Options(IceRole::kControlled);
  oa.rc = ob.rc = 3;
  oa.rm = ob.rm = 2;
  const int a = net.Add(oa);
  const int b = net.Add(ob);
  net.Bind(a, 1, kA1);
  net.Bind(b, 1, kB1);
  net.blocked = {{kA1, kB1}, {kB1, kA1}};
  net.RunFor(100ms);
  net.Signal(a, b);
  ASSERT_TRUE(net.RunUntil([&] { return net.agent(a).state() == IceState::kFailed; }, 10s));
  net.RunFor(5s);
  EXPECT_EQ(net.agent(b).state(), IceState::kFailed);
  EXPECT_EQ(net[a].states, (std::vector{IceState::kChecking, IceState::kFailed}));
  EXPECT_EQ(net.NextTime(), std::nullopt);  // nothing left to do
}

TEST(IceAgent, FailsWithoutCandidatesAfterCheckingTimeout) {
  TwoAgents t;
  t.net.Credentials(t.a, t.b);
  t.net.Credentials(t.b, t.a);
  t.net.RunFor(29s);
  EXPECT_EQ(t.net.agent(t.a).state(), IceState::kChecking);
  t.net.RunFor(2s);
  EXPECT_EQ(t.net.agent(t.a).state(), IceState::kFailed);
  EXPECT_EQ(t.net.agent(t.b).state(), IceState::kFailed);
}

TEST(IceAgent, RestartKeepsDataFlowingUntilNewPair) {
  for (bool remote_first : {false, true}) {
    SCOPED_TRACE(remote_first);
    TwoAgents t;
    t.Connect();
    Net& net = t.net;
    const IceCredentials old_a = net.agent(t.a).local_credentials();
    const IceCredentials old_b = net.agent(t.b).local_credentials();
    net[t.a].states.clear();
    net[t.b].selections = net[t.a].selections = 0;
    net[t.a].gathered = net[t.b].gathered = false;

    ASSERT_FALSE(net.agent(t.a).Restart());
    net.Drain(t.a);
    if (remote_first) {
      // B hears A's new credentials before restarting itself.
      net.Credentials(t.a, t.b);
      ASSERT_FALSE(net.agent(t.b).Restart());
      net.Drain(t.b);
    } else {
      ASSERT_FALSE(net.agent(t.b).Restart());
      net.Drain(t.b);
    }
    EXPECT_NE(net.agent(t.a).local_credentials(), old_a);
    EXPECT_NE(net.agent(t.b).local_credentials(), old_b);
    // Waiting for the answer: the old pair carries data and keeps consent.
    net.RunFor(12s);
    EXPECT_TRUE(net[t.a].Connected());
    net.SendData(t.a,
                 "\x17"
                 "during");
    net.SendData(t.b,
                 "\x17"
                 "during");
    net.RunFor(100ms);
    EXPECT_EQ(net[t.b].received.back(),
              "\x17"
              "during");
    EXPECT_EQ(net[t.a].received.back(),
              "\x17"
              "during");

    if (!remote_first) net.Credentials(t.a, t.b);
    net.Credentials(t.b, t.a);
    EXPECT_EQ(net.agent(t.a).state(), IceState::kChecking);
    EXPECT_EQ(net.agent(t.b).state(), IceState::kChecking);
    net.SendData(t.a,
                 "\x17"
                 "checking");
    net.Candidates(t.a, t.b);
    net.Candidates(t.b, t.a);
    ASSERT_TRUE(net.RunUntil(
        [&] { return t.BothConnected() && net[t.a].selections == 1 && net[t.b].selections == 1; },
        10s));
    EXPECT_EQ(net[t.b].received.back(),
              "\x17"
              "checking");
    EXPECT_NE(std::find(net[t.a].states.begin(), net[t.a].states.end(), IceState::kChecking),
              net[t.a].states.end());
    EXPECT_EQ(net[t.a].selected->route, (Route{1, kA1, kB1}));
    // Consent now runs on the new credentials.
    net.RunFor(60s);
    EXPECT_EQ(net.agent(t.a).state(), IceState::kCompleted);
    EXPECT_EQ(net.agent(t.b).state(), IceState::kCompleted);
    net.SendData(t.b,
                 "\x17"
                 "after");
    net.RunFor(100ms);
    EXPECT_EQ(net[t.a].received.back(),
              "\x17"
              "after");
  }
}

// A Binding request as a peer would send it.
base::Bytes Request(std::string_view user, std::string_view key, bool fingerprint,
                    stun::Method method = stun::Method::kBinding) {
  auto id = stun::NewTransactionId();
  EXPECT_TRUE(id.ok());
  stun::MessageBuilder b(method, stun::Class::kRequest, *id);
  b.AddUsername(user).AddPriority(1).AddIceControlled(1);
  b.AddMessageIntegrity(base::AsBytes(key));
  if (fingerprint) b.AddFingerprint();
  auto bytes = b.Finish();
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

// A peer's connectivity check.
base::Bytes Check(std::string_view user, std::string_view key, std::optional<IceRole> role,
                  std::uint64_t tie_breaker) {
  stun::MessageBuilder b(stun::Method::kBinding, stun::Class::kRequest, *stun::NewTransactionId());
  b.AddUsername(user).AddPriority(1862270975);
  if (role == IceRole::kControlling) b.AddIceControlling(tie_breaker);
  if (role == IceRole::kControlled) b.AddIceControlled(tie_breaker);
  b.AddMessageIntegrity(base::AsBytes(key)).AddFingerprint();
  auto bytes = b.Finish();
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

const IceCredentials kLocal{"loca", "localpassword0123456789xy"};
const IceCredentials kRemote{"remo", "remotepassword0123456789x"};

std::unique_ptr<IceAgent> DirectAgent(IceRole role) {
  IceOptions o = Options(role);
  o.local_credentials = kLocal;
  o.tie_breaker = 500;
  auto a = IceAgent::New(o);
  EXPECT_TRUE(a.ok());
  EXPECT_FALSE((*a)->AddLocalSocket(1, kB1));
  EXPECT_FALSE((*a)->SetRemoteCredentials(kRemote));
  return std::move(*a);
}

TEST(IceAgent, RoleConflictOnIncomingCheck) {
  const struct {
    IceRole ours;
    IceRole theirs;
    std::uint64_t their_tie_breaker;
    int want_error;  // 0: success
    IceRole want_role;
  } cases[] = {
      {IceRole::kControlling, IceRole::kControlling, 900, 0, IceRole::kControlled},
      {IceRole::kControlling, IceRole::kControlling, 100, 487, IceRole::kControlling},
      {IceRole::kControlled, IceRole::kControlled, 900, 487, IceRole::kControlled},
      {IceRole::kControlled, IceRole::kControlled, 100, 0, IceRole::kControlling},
      {IceRole::kControlling, IceRole::kControlled, 900, 0, IceRole::kControlling},
      {IceRole::kControlled, IceRole::kControlling, 100, 0, IceRole::kControlled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.ours)) + " vs " + ToString(c.theirs) + " " +
                 std::to_string(c.their_tie_breaker));
    auto agent = DirectAgent(c.ours);
    agent->TakeOutputs();
    const base::Bytes req = Check("loca:remo", kLocal.pwd, c.theirs, c.their_tie_breaker);
    const TimePoint now = TimePoint() + 1h;
    ASSERT_EQ(agent->HandlePacket(1, kA1, req, now), Packet::kStun);
    EXPECT_EQ(agent->role(), c.want_role);
    std::optional<stun::Message> resp;
    for (const auto& t : agent->TakeOutputs().transmits) {
      auto m = stun::Parse(t.data);
      ASSERT_TRUE(m.ok());
      if (m->is_response()) {
        EXPECT_EQ(t.to, kA1);
        resp = *m;
      }
    }
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->transaction_id(), stun::Parse(req)->transaction_id());
    EXPECT_TRUE(stun::CheckIntegrity(*resp, base::AsBytes(kLocal.pwd)));
    EXPECT_TRUE(stun::CheckFingerprint(*resp));
    if (c.want_error == 0) {
      EXPECT_EQ(resp->cls(), stun::Class::kSuccessResponse);
      EXPECT_EQ(resp->GetXorMappedAddress().value(), kA1);
    } else {
      EXPECT_EQ(resp->cls(), stun::Class::kErrorResponse);
      EXPECT_EQ(resp->GetErrorCode()->code, c.want_error);
    }
  }
}

// A check from the peer triggers our check of that pair at the next pacing
// slot, ahead of the ordinary checks; an unknown source becomes a
// peer-reflexive candidate.
TEST(IceAgent, TriggeredChecksComeFirst) {
  auto agent = DirectAgent(IceRole::kControlled);
  for (int i = 1; i <= 5; ++i) {
    Candidate c;
    c.foundation = std::to_string(i);
    c.priority = 2000000000u - i;
    c.address = "192.0.2." + std::to_string(i);
    c.port = 1000;
    ASSERT_FALSE(agent->AddRemoteCandidate(c));
  }
  TimePoint now = TimePoint() + 1h;
  auto next_check = [&]() -> std::optional<Address> {
    now += 50ms;
    agent->HandleTimeout(now);
    std::optional<Address> to;
    for (const auto& t : agent->TakeOutputs().transmits) {
      auto m = stun::Parse(t.data);
      if (m.ok() && m->is_request()) to = t.to;
    }
    return to;
  };
  EXPECT_EQ(next_check(), V4(192, 0, 2, 1, 1000));
  const Address lowest = V4(192, 0, 2, 5, 1000);
  const Address unknown = V4(203, 0, 113, 9, 4000);
  ASSERT_EQ(
      agent->HandlePacket(1, lowest, Check("loca:remo", kLocal.pwd, IceRole::kControlling, 1), now),
      Packet::kStun);
  ASSERT_EQ(agent->HandlePacket(1, unknown,
                                Check("loca:remo", kLocal.pwd, IceRole::kControlling, 1), now),
            Packet::kStun);
  EXPECT_EQ(next_check(), lowest);
  EXPECT_EQ(next_check(), unknown);
  EXPECT_EQ(next_check(), V4(192, 0, 2, 2, 1000));
  std::size_t prflx_pairs = 0;
  for (const auto& p : agent->pairs()) prflx_pairs += p.route.remote == unknown;
  EXPECT_EQ(prflx_pairs, 1u);
  // Both remotes checked us: their data is accepted before our checks end.
  EXPECT_EQ(agent->HandlePacket(1, unknown, base::AsBytes("\x17x"), now), Packet::kData);
  EXPECT_EQ(agent->HandlePacket(1, V4(192, 0, 2, 3, 1000), base::AsBytes("\x17x"), now),
            Packet::kDropped);
}

TEST(IceAgent, HostileStunIgnored) {
  TwoAgents t;
  t.Connect();
  Net& net = t.net;
  net.RunFor(1ms);
  const IceCredentials a = net.agent(t.a).local_credentials();
  const IceCredentials b = net.agent(t.b).local_credentials();
  const std::string user = b.ufrag + ":" + a.ufrag;
  const base::Bytes good = Request(user, b.pwd, true);
  base::Bytes truncated(good.begin(), good.end() - 8);
  base::Bytes bad_length = good;
  bad_length[3] += 4;
  base::Bytes flipped = good;
  flipped[30] ^= 1;
  auto response = stun::MessageBuilder(stun::Method::kBinding, stun::Class::kSuccessResponse,
                                       *stun::NewTransactionId())
                      .AddXorMappedAddress(kB1)
                      .AddMessageIntegrity(base::AsBytes(a.pwd))
                      .AddFingerprint()
                      .Finish();
  ASSERT_TRUE(response.ok());
  const struct {
    const char* name;
    base::Bytes data;
    Packet want;
  } cases[] = {
      {"good", good, Packet::kStun},
      {"wrong pwd", Request(user, a.pwd, true), Packet::kDropped},
      {"wrong ufrag", Request("nobody:" + a.ufrag, b.pwd, true), Packet::kDropped},
      {"wrong remote ufrag", Request(b.ufrag + ":nobody", b.pwd, true), Packet::kDropped},
      {"no colon", Request(b.ufrag, b.pwd, true), Packet::kDropped},
      {"no fingerprint", Request(user, b.pwd, false), Packet::kDropped},
      {"not binding", Request(user, b.pwd, true, stun::Method::kAllocate), Packet::kDropped},
      {"truncated", truncated, Packet::kDropped},
      {"bad length", bad_length, Packet::kDropped},
      {"flipped bit", flipped, Packet::kDropped},
      {"header only", base::Bytes(good.begin(), good.begin() + 20), Packet::kDropped},
      {"unknown transaction", *response, Packet::kDropped},
  };
  for (const auto& c : cases) {
    auto [r, tx] = net.Inject(t.b, 7, kA1, c.data);
    EXPECT_EQ(r, c.want) << c.name;
    EXPECT_EQ(tx.size(), c.want == Packet::kStun ? 1u : 0u) << c.name;
  }
  // A forged answer to a check in flight: right transaction, wrong key.
  ASSERT_FALSE(net.agent(t.a).Restart());
  net.Drain(t.a);
  net.Credentials(t.b, t.a);
  auto host = ParseCandidate("candidate:1 1 udp 2122260223 198.51.100.1 2000 typ host");
  ASSERT_TRUE(host.ok());
  ASSERT_FALSE(net.agent(t.a).AddRemoteCandidate(*host));
  net.now += 100ms;  // past the pacing slot; nothing else is delivered meanwhile
  net.agent(t.a).HandleTimeout(net.now);
  const std::string new_user = b.ufrag + ":" + net.agent(t.a).local_credentials().ufrag;
  std::optional<stun::Message> check;
  for (const auto& tx : net.agent(t.a).TakeOutputs().transmits) {
    auto m = stun::Parse(tx.data);
    if (m.ok() && m->GetUsername().ok() && *m->GetUsername() == new_user) check = *m;
  }
  ASSERT_TRUE(check.has_value());
  auto forged = stun::MessageBuilder(stun::Method::kBinding, stun::Class::kSuccessResponse,
                                     check->transaction_id())
                    .AddXorMappedAddress(kA1)
                    .AddMessageIntegrity(base::AsBytes(a.pwd))
                    .AddFingerprint()
                    .Finish();
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(net.Inject(t.a, 1, kB1, *forged).first, Packet::kDropped);
  for (const auto& p : net.agent(t.a).pairs()) EXPECT_FALSE(p.valid);
  EXPECT_EQ(net.agent(t.a).state(), IceState::kChecking);  // restarting, old pair kept
  EXPECT_TRUE(net.agent(t.a).selected_route().has_value());
  EXPECT_TRUE(net[t.b].Connected());
}

TEST(IceAgent, FuzzHandlePacket) {
  TwoAgents t;
  t.Connect();
  Net& net = t.net;
  std::vector<base::Bytes> samples = net.captured;
  ASSERT_FALSE(samples.empty());
  auto fresh = IceAgent::New();
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE((*fresh)->AddLocalSocket(7, kB1));
  std::mt19937 rng(1234);
  const Address from[] = {kA1, kB1, V4(198, 51, 100, 66, 2000)};
  for (int i = 0; i < 20000; ++i) {
    base::Bytes d = samples[rng() % samples.size()];
    switch (rng() % 5) {
      case 0:  // flip some bytes
        for (int n = 1 + rng() % 4; n > 0; --n) d[rng() % d.size()] ^= 1 + rng() % 255;
        break;
      case 1:  // cut
        d.resize(rng() % d.size());
        break;
      case 2: {  // random attributes behind a valid header
        d.resize(20 + 4 * (rng() % 30));
        for (std::size_t k = 20; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(rng());
        base::PutU16BE(d.data() + 2, static_cast<std::uint16_t>(d.size() - 20));
        break;
      }
      case 3:  // random bytes
        for (auto& x : d) x = static_cast<std::uint8_t>(rng());
        break;
      default:  // replay
        break;
    }
    const Address& f = from[rng() % 3];
    net.agent(t.b).HandlePacket(7, f, d, net.now);
    (*fresh)->HandlePacket(7, f, d, net.now);
  }
  net.agent(t.b).TakeOutputs();
  (*fresh)->TakeOutputs();
  EXPECT_TRUE(net[t.b].Connected());
  net.SendData(t.a, "\x17still");
  net.RunFor(10s);
  EXPECT_EQ(net[t.b].received.back(), "\x17still");
  EXPECT_TRUE(t.BothConnected());
}

TEST(IceAgent, MaxPairs) {
  IceOptions o;
  o.max_pairs = 10;
  auto a = IceAgent::New(o);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->AddLocalSocket(1, kA1));
  for (int i = 0; i < 30; ++i) {
    Candidate c;
    c.foundation = std::to_string(i);
    c.priority = 1000 + i;
    c.address = "198.51.100." + std::to_string(i + 1);
    c.port = 2000;
    EXPECT_FALSE((*a)->AddRemoteCandidate(c));
  }
  const auto pairs = (*a)->pairs();
  ASSERT_EQ(pairs.size(), 10u);
  for (const auto& p : pairs) EXPECT_GE(p.route.remote.ip[3], 21);  // the best ones stay
}

TEST(IceAgent, CloseStopsEverything) {
  TwoAgents t;
  t.Connect();
  IceAgent& a = t.net.agent(t.a);
  a.Close();
  auto out = a.TakeOutputs();
  EXPECT_TRUE(out.transmits.empty());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<IceAgent::StateChange>(out.events[0]).state, IceState::kClosed);
  EXPECT_EQ(a.NextDeadline(), std::nullopt);
  EXPECT_EQ(a.HandlePacket(1, kB1, base::AsBytes("\x17x"), t.net.now), Packet::kDropped);
  EXPECT_TRUE(a.Send(base::AsBytes("x")).error().Is(ErrIceClosed));
  EXPECT_TRUE(a.AddLocalSocket(2, kA2).Is(ErrIceClosed));
  a.HandleTimeout(t.net.now + 1h);
  out = a.TakeOutputs();
  EXPECT_TRUE(out.transmits.empty() && out.events.empty());
  EXPECT_EQ(a.state(), IceState::kClosed);
}

}  // namespace
}  // namespace rtc
