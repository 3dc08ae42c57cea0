/*
 * Runs ICE over UDP without doing any I/O: the caller feeds in packets, candidates and the clock,
 * then collects datagrams and events with TakeOutputs and learns the next wake-up time from
 * NextDeadline. The IceAgent methods take a lock and forward to Impl, which holds the sockets,
 * remote candidates, pairs and transactions. Tick is the heart: it retransmits, keeps consent
 * alive, nominates, sends at most one paced request and derives the state. Calls that carry no
 * time set kick, so that a Tick follows soon. A restart raises the generation while the earlier
 * selected pair goes on carrying data.
 */
#include "rtc/ice_agent.h"

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <utility>

#include "base/secret.h"
#include "rtc/stun.h"
#include "rtc/stun_transaction.h"

namespace rtc {
namespace {

using TimePoint = IceAgent::TimePoint;
using SocketId = IceAgent::SocketId;
using PairState = IceAgent::PairState;
using std::chrono::milliseconds;

// Exactly 64 characters, which GenerateIceCredentials relies on when it masks a random byte with
// 63 to get an index; a shorter alphabet would be read past its end.
constexpr std::string_view kIceChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bounds on what a peer can make the agent remember.
constexpr std::size_t kMaxSockets = 64;
// Signalled and peer-reflexive candidates share this limit, since both go into remotes.
constexpr std::size_t kMaxRemoteCandidates = 200;
// Unanswered consent requests kept for matching; at the limit SendConsent drops the oldest to make
// room.
constexpr std::size_t kMaxConsentPending = 16;
constexpr int kRoleConflict = 487;

bool IsIceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kIceChars.find(c) != std::string_view::npos; });
}

// For IPv4 any address whose first byte is 127 counts; IPv6 has a single loopback address, fifteen
// zero bytes followed by a 1.
bool IsLoopback(const Address& a) {
  if (a.family == Family::kIPv4) return a.ip[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.ip[i] != 0) return false;
  }
  return a.ip[15] == 1;
}

bool IsUnspecified(const Address& a) {
  for (std::size_t i = 0; i < a.ip_size(); ++i) {
    if (a.ip[i] != 0) return false;
  }
  return true;
}

bool IsMulticast(const Address& a) {
  if (a.family == Family::kIPv4) return a.ip[0] >= 224 && a.ip[0] <= 239;
  return a.ip[0] == 0xFF;
}

// Tests a ten-bit prefix: the mask keeps the top two bits of the second byte, so 0x80 through 0xBF
// match and 0xC0 does not.
bool IsLinkLocalV6(const Address& a) {
  return a.family == Family::kIPv6 && a.ip[0] == 0xFE && (a.ip[1] & 0xC0) == 0x80;
}

// What neither side can use as a candidate address.
std::optional<std::string_view> Unusable(const Address& a, bool allow_loopback) {
  // The reason comes back as text because callers put it into the error they return; nullopt means
  // the address can be used.
  if (a.port == 0) return "port 0";
  if (IsUnspecified(a)) return "unspecified address";
  if (IsMulticast(a)) return "multicast address";
  if (IsLinkLocalV6(a)) return "link-local address";
  if (!allow_loopback && IsLoopback(a)) return "loopback address";
  return std::nullopt;
}

// Loopback only talks to loopback.
bool CanPair(const Address& local, const Address& remote) {
  return local.family == remote.family && IsLoopback(local) == IsLoopback(remote);
}

// RFC 8445, section 6.1.2.3: G is the controlling agent's candidate priority.
std::uint64_t PairPriority(IceRole role, std::uint32_t local, std::uint32_t remote) {
  // Both agents must get the same number for a pair. Controlling with local 100 and remote 50: G
  // is 100, D is 50, and the result is (50 << 32) + 200 + 1. The controlled peer has local 50 and
  // remote 100, swaps them here and reaches the same value.
  const std::uint64_t g = role == IceRole::kControlling ? local : remote;
  const std::uint64_t d = role == IceRole::kControlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

Candidate MakeCandidate(CandidateType type, const Address& addr, std::uint32_t priority,
                        std::string foundation, const Address* related) {
  Candidate c;
  c.foundation = std::move(foundation);
  c.component = 1;
  c.transport = CandidateTransport::kUdp;
  c.priority = priority;
  c.address = IpText(addr);
  c.port = addr.port;
  c.type = type;
  // Null for host candidates. Server-reflexive ones carry the socket's own address here, relayed
  // ones the mapped address when it is known.
  if (related != nullptr) {
    c.related_address = IpText(*related);
    c.related_port = related->port;
  }
  return c;
}

base::Error Ignored(std::string_view why) {
  return base::Error::Wrap("%w: " + std::string(why), ErrIceCandidateIgnored);
}

}  // namespace

const char* ToString(IceState s) {
  switch (s) {
    case IceState::kNew:
      return "new";
    case IceState::kChecking:
      return "checking";
    case IceState::kConnected:
      return "connected";
    case IceState::kCompleted:
      return "completed";
    case IceState::kFailed:
      return "failed";
    case IceState::kDisconnected:
      return "disconnected";
    case IceState::kClosed:
      return "closed";
  }
  return "?";
}

const char* ToString(IceRole r) {
  return r == IceRole::kControlling ? "controlling" : "controlled";
}

// The character set has no colon, so HandleRequest can split a USERNAME at the first one without
// ambiguity.
bool ValidIceCredentials(const IceCredentials& c) {
  return c.ufrag.size() >= 4 && c.ufrag.size() <= 256 && c.pwd.size() >= 22 &&
         c.pwd.size() <= 256 && IsIceChars(c.ufrag) && IsIceChars(c.pwd);
}

base::Result<IceCredentials> GenerateIceCredentials() {
  // 64 ice-chars: six random bits per character, no bias.
  std::array<std::uint8_t, 32> r{};
  if (base::RandomBytes(r)) return ErrIceRandom;
  IceCredentials c;
  // Bytes 0 to 7 give an 8-character ufrag and bytes 8 to 31 a 24-character password, both above
  // the minimums of 4 and 22. The mask favours no character because 256 is a multiple of 64: byte
  // 200 gives index 8, the letter I.
  for (std::size_t i = 0; i < 8; ++i) c.ufrag += kIceChars[r[i] & 63];
  for (std::size_t i = 8; i < 32; ++i) c.pwd += kIceChars[r[i] & 63];
  // The array determines the password completely, so it is cleared before the stack frame goes
  // away.
  base::Wipe(r);
  return c;
}

struct IceAgent::Impl {
  // A bound socket (host candidate) or a TURN allocation (relayed
  // candidate, which is its own base).
  struct Sock {
    SocketId id = 0;
    Address addr;
    CandidateType type = CandidateType::kHost;
    std::optional<Address> related;  // of a relayed candidate: our mapped address
    // Set by AddSock. It feeds cand_priority and also the peer-reflexive priority announced in
    // checks.
    std::uint16_t local_pref = 0;
    std::uint32_t cand_priority = 0;
    std::string cand_foundation;
    // Kept only for the selected pair of an earlier generation.
    bool retired = false;
  };
  // An address under which a socket is known to be reachable. HandleResponse looks up the mapped
  // address of a successful check here to find the type and priority of the local candidate the
  // peer saw.
  struct LocalCand {
    SocketId socket = 0;
    Address addr;
    CandidateType type = CandidateType::kHost;
    std::uint32_t priority = 0;
  };
  // Identified by address alone: FindRemote is asked before an insertion, so remotes holds one
  // entry per address.
  struct RemoteCand {
    Address addr;
    CandidateType type = CandidateType::kHost;
    std::uint32_t priority = 0;
    std::string foundation;
    std::optional<std::string> ufrag;  // the "ufrag" extension, when given
  };
  // Held through unique_ptr, so a Pair* survives growth of the vector but not removal of the pair.
  // Queues and transactions therefore refer to a pair by id, and ids are never reused.
  struct Pair {
    std::uint64_t id = 0;
    SocketId socket = 0;
    Address local;  // the socket's address
    std::uint32_t local_priority = 0;
    Address remote;
    std::uint32_t remote_priority = 0;
    CandidateType remote_type = CandidateType::kHost;
    std::string foundation;
    std::uint64_t priority = 0;
    PairState state = PairState::kFrozen;
    // Valid: our check succeeded; the local candidate the peer saw is
    // valid_local_*.
    bool valid = false;
    std::uint32_t valid_local_priority = 0;
    CandidateType valid_local_type = CandidateType::kHost;
    // Uses the priority of the local candidate the peer saw, so it can differ from priority.
    // Choosing among valid pairs compares this one.
    std::uint64_t valid_priority = 0;
    bool nominated = false;
    // Controlled: USE-CANDIDATE came before our own check succeeded.
    bool nominate_on_success = false;
    // The peer sent us an authenticated check over this pair.
    bool remote_checked = false;
  };
  enum class TxKind { kGather, kCheck };
  // A request in flight with the values it was sent with. Role, priority and key are copied
  // because a role switch or a restart may change the agent's own before the answer arrives.
  struct Tx {
    TxKind kind = TxKind::kGather;
    stun::ClientTransaction t;
    SocketId socket = 0;
    Address to;
    std::uint64_t pair_id = 0;
    bool use_candidate = false;
    IceRole role = IceRole::kControlling;
    std::uint32_t priority = 0;
    std::string key;  // remote pwd the response must be signed with
  };
  struct GatherTask {
    SocketId socket = 0;
    Address server;
  };
  // Copies what it needs instead of pointing at a Pair, because ResetChecklist destroys the pairs
  // while the old route stays in use until the new generation selects one.
  struct Selected {
    Route route;
    CandidateType local_type = CandidateType::kHost;
    CandidateType remote_type = CandidateType::kHost;
    std::uint64_t priority = 0;
    int generation = 0;
    IceCredentials local, remote;  // the generation's, for consent
    TimePoint last_consent{};
    TimePoint last_data{};  // application data from the remote
    TimePoint next_consent{};
    std::optional<TimePoint> retry_consent;  // while the last check is unanswered
    bool disconnected = false;
    // Ids and send times of unanswered consent requests, oldest first.
    std::vector<std::pair<stun::TransactionId, TimePoint>> pending;
  };

  IceOptions opt;
  std::mt19937_64 rng;
  IceRole role = IceRole::kControlling;
  std::uint64_t tie_breaker = 0;
  IceCredentials local;
  std::optional<IceCredentials> remote;
  // The remote credentials changed and no local restart followed yet.
  bool remote_restarted = false;
  // Raised by ResetChecklist; the code only compares it for equality with Selected::generation.
  int generation = 0;

  // Stored by value, so adding or erasing a socket invalidates pointers and references to other
  // elements as well.
  std::vector<Sock> sockets;
  std::size_t sockets_added = 0;  // released ones included
  std::vector<LocalCand> locals;
  std::vector<RemoteCand> remotes;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::deque<std::uint64_t> triggered;
  std::optional<std::uint64_t> nominate_queued;  // USE-CANDIDATE check to send
  std::optional<std::uint64_t> nominating;       // ... queued or in flight
  std::vector<Tx> txs;
  std::deque<GatherTask> gather_queue;
  std::vector<SocketId> pending_relays;  // allocations the owner is making
  bool gathering_started = false;
  bool gathering_complete = false;
  bool remote_eoc = false;
  std::optional<TimePoint> first_valid_at;
  std::optional<TimePoint> checking_since;
  std::optional<Selected> selected;
  bool failed = false;
  bool closed = false;
  bool kick = false;  // something changed outside a timed call
  IceState state = IceState::kNew;
  TimePoint next_pace{};
  std::uint64_t next_pair_id = 1;
  std::uint32_t prflx_count = 0;
  Outputs out;

  // ---- lookups ----

  Sock* FindSock(SocketId id) {
    for (Sock& s : sockets) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  RemoteCand* FindRemote(const Address& a) {
    for (RemoteCand& r : remotes) {
      if (r.addr == a) return &r;
    }
    return nullptr;
  }
  Pair* FindPair(std::uint64_t id) {
    for (auto& p : pairs) {
      if (p->id == id) return p.get();
    }
    return nullptr;
  }
  Pair* FindPair(SocketId socket, const Address& remote_addr) {
    for (auto& p : pairs) {
      if (p->socket == socket && p->remote == remote_addr) return p.get();
    }
    return nullptr;
  }
  // Index in txs, or txs.size().
  std::size_t FindTx(const stun::TransactionId& id) const {
    for (std::size_t i = 0; i < txs.size(); ++i) {
      if (txs[i].t.id() == id) return i;
    }
    return txs.size();
  }

  // A selection left from an earlier generation does not count, which lets checks run after a
  // restart while the old pair still carries data.
  bool ChecklistDone() const { return selected && selected->generation == generation; }
  bool CanCheck() const { return remote.has_value() && !failed && !closed; }
  // The priority a peer-reflexive candidate found through this socket would have. Checks announce
  // it, and HandleResponse uses the announced value if the mapped address turns out to be new, so
  // both sides work with the same number.
  std::uint32_t PrflxPriority(const Sock& s) const {
    return ComputePriority(TypePreference(CandidateType::kPeerReflexive), s.local_pref, 1);
  }

  // ---- outputs ----

  void Emit(SocketId socket, const Address& to, base::ByteView data) {
    out.transmits.push_back(Transmit{socket, to, base::Bytes(data.begin(), data.end())});
  }
  template <class T>
  void Post(T e) {
    out.events.emplace_back(std::in_place_type<T>, std::move(e));
  }

  // Derives the state afresh from the flags and the selection. The first match wins: closed beats
  // failed, and failed beats a selection that still exists. Nothing is posted when the result is
  // unchanged, so it can be called after any step.
  void UpdateState() {
    IceState s;
    if (closed) {
      s = IceState::kClosed;
    } else if (failed) {
      s = IceState::kFailed;
    } else if (selected) {
      const bool current = selected->generation == generation;
      // Until the new remote credentials arrive there is nothing to check, so a restarted agent
      // goes on reporting the condition of the old pair.
      if (!current && remote) {
        s = IceState::kChecking;  // restarting; the old pair still carries data
      } else if (selected->disconnected) {
        s = IceState::kDisconnected;
      } else if (current && gathering_complete && remote_eoc) {
        s = IceState::kCompleted;
      } else {
        s = IceState::kConnected;
      }
    } else if (remote) {
      s = IceState::kChecking;
    } else {
      s = IceState::kNew;
    }
    if (s == state) return;
    // A new selection shows as connected before completed.
    if (s == IceState::kCompleted && state != IceState::kConnected &&
        state != IceState::kDisconnected) {
      Post(StateChange{IceState::kConnected});
    }
    state = s;
    Post(StateChange{s});
  }

  // ---- candidates and pairs ----

  void StartGathering(const Sock& s) {
    Post(LocalCandidate{MakeCandidate(s.type, s.addr, s.cand_priority, s.cand_foundation,
                                      s.related ? &*s.related : nullptr),
                        local.ufrag});
    // A relayed socket is announced but asks no STUN server for a mapped address, so it leaves the
    // gathering flags alone.
    if (s.type == CandidateType::kRelay) return;
    for (const Address& server : opt.stun_servers) {
      if (server.family == s.addr.family) gather_queue.push_back(GatherTask{s.id, server});
    }
    gathering_started = true;
    gathering_complete = false;
  }

  // Needed after a role switch or a changed remote priority, since both feed PairPriority. For a
  // pair that is not valid yet valid_priority means nothing; readers test valid first, and
  // HandleResponse sets it on success.
  void RecomputePriorities() {
    for (auto& p : pairs) {
      p->priority = PairPriority(role, p->local_priority, p->remote_priority);
      p->valid_priority = PairPriority(role, p->valid_local_priority, p->remote_priority);
    }
  }

  // New pairs start Waiting unless a pair of the same foundation is already
  // being checked, in which case its success unfreezes them.
  PairState InitialState(const std::string& foundation) const {
    // The first pair of this foundation that is neither Frozen nor Failed decides. A Succeeded one
    // shows that the foundation works, so the new pair may go at once; a Waiting or In-Progress
    // one holds it back. If there is none, the new pair is the one that tests the foundation.
    for (const auto& p : pairs) {
      if (p->foundation != foundation) continue;
      if (p->state == PairState::kSucceeded) return PairState::kWaiting;
      if (p->state == PairState::kWaiting || p->state == PairState::kInProgress) {
        return PairState::kFrozen;
      }
    }
    return PairState::kWaiting;
  }

  bool HasTx(std::uint64_t pair_id) const {
    for (const Tx& t : txs) {
      if (t.kind == TxKind::kCheck && t.pair_id == pair_id) return true;
    }
    return false;
  }

  void RemoveTx(std::uint64_t pair_id) {
    std::erase_if(txs,
                  [&](const Tx& t) { return t.kind == TxKind::kCheck && t.pair_id == pair_id; });
  }

  Pair* CreatePair(const Sock& s, const RemoteCand& r) {
    if (!CanPair(s.addr, r.addr)) return nullptr;
    // Socket and remote address identify a pair, so asking again returns the existing one and does
    // not count against the limit.
    if (Pair* p = FindPair(s.id, r.addr)) return p;
    auto p = std::make_unique<Pair>();
    p->id = next_pair_id++;
    p->socket = s.id;
    p->local = s.addr;
    p->local_priority = s.cand_priority;
    p->remote = r.addr;
    p->remote_priority = r.priority;
    p->remote_type = r.type;
    p->foundation = s.cand_foundation + ":" + r.foundation;
    p->priority = PairPriority(role, p->local_priority, p->remote_priority);
    // With max_pairs 2 and Waiting pairs of priority 10 and 20, a new pair of 15 replaces the 10,
    // while a new pair of 5 is refused. Callers that use the result must expect null.
    if (pairs.size() >= opt.max_pairs) {
      // Drops the lowest-priority pair not yet checked, if below the new one.
      auto victim = pairs.end();
      for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const Pair& q = **it;
        // A pair with a check under way, a result, or a check received from the peer holds
        // knowledge that eviction would lose.
        if ((q.state != PairState::kFrozen && q.state != PairState::kWaiting) || q.remote_checked ||
            HasTx(q.id)) {
          continue;
        }
        if (victim == pairs.end() || q.priority < (*victim)->priority) victim = it;
      }
      if (victim == pairs.end() || (*victim)->priority >= p->priority) return nullptr;
      pairs.erase(victim);
    }
    // Computed after the eviction, so that a pair just dropped cannot hold the new one Frozen.
    p->state = InitialState(p->foundation);
    pairs.push_back(std::move(p));
    return pairs.back().get();
  }

  void FormPairs(const RemoteCand& r) {
    if (ChecklistDone()) return;
    for (const Sock& s : sockets) {
      if (!s.retired) CreatePair(s, r);
    }
  }

  // Forgets all checking state but leaves selected and the gathering transactions alone. Raising
  // the generation is what turns a surviving selection into an old one, so ChecklistDone becomes
  // false and new checks may start.
  void ResetChecklist() {
    pairs.clear();
    triggered.clear();
    nominate_queued.reset();
    nominating.reset();
    std::erase_if(txs, [](const Tx& t) { return t.kind == TxKind::kCheck; });
    first_valid_at.reset();
    checking_since.reset();
    ++generation;
  }

  void ClearRemote() {
    remote.reset();
    remotes.clear();
    remote_eoc = false;
  }

  // ---- sending requests ----

  std::chrono::milliseconds CheckRto() const {
    // Spreads retransmissions out when many pairs compete for the paced slots. With ta at 50 ms,
    // 20 active pairs give 1000 ms; 4 pairs would give 200 ms, and a min_rto of 500 ms wins.
    std::int64_t n = 0;
    for (const auto& p : pairs) {
      if (p->state == PairState::kWaiting || p->state == PairState::kInProgress) ++n;
    }
    return std::max(opt.min_rto, opt.ta * n);
  }

  // The receiver's ufrag comes first in USERNAME, the order HandleRequest splits it in, and the
  // receiver's password is the key. The credentials are arguments because consent requests use
  // those stored with the selection, which may belong to an earlier generation.
  base::Result<base::Bytes> BuildCheck(const stun::TransactionId& id, const Sock& s,
                                       const IceCredentials& l, const IceCredentials& r,
                                       bool use_candidate) {
    stun::MessageBuilder b(stun::Method::kBinding, stun::Class::kRequest, id);
    b.AddUsername(r.ufrag + ":" + l.ufrag);
    b.AddPriority(PrflxPriority(s));
    if (role == IceRole::kControlling) {
      b.AddIceControlling(tie_breaker);
    } else {
      b.AddIceControlled(tie_breaker);
    }
    if (use_candidate) b.AddUseCandidate();
    // The integrity value covers what was added before it, and the fingerprint has to be the last
    // attribute, so further attributes belong above this line.
    b.AddMessageIntegrity(base::AsBytes(r.pwd));
    b.AddFingerprint();
    return b.Finish();
  }

  // Also releases a nomination that rested on this pair. Without that, a lost nominating check
  // would keep MaybeNominate from choosing another pair.
  void FailPair(Pair& p) {
    p.state = PairState::kFailed;
    p.valid = false;
    p.nominated = false;
    if (nominating == p.id) nominating.reset();
    if (nominate_queued == p.id) nominate_queued.reset();
    RemoveTx(p.id);
  }

  // Needs the remote credentials, so callers test CanCheck first. If the request cannot be built
  // the pair fails at once; it would otherwise stay Waiting and be picked again and again.
  void StartCheck(Pair& p, bool use_candidate, TimePoint now) {
    const Sock* s = FindSock(p.socket);
    auto id = stun::NewTransactionId();
    if (s == nullptr || !id.ok()) return FailPair(p);
    auto bytes = BuildCheck(*id, *s, local, *remote, use_candidate);
    if (!bytes.ok()) return FailPair(p);
    stun::TransactionOptions o;
    o.rto = CheckRto();
    o.rc = opt.rc;
    o.rm = opt.rm;
    auto t = stun::ClientTransaction::New(std::move(*bytes), o);
    if (!t.ok()) return FailPair(p);
    // At most one check per pair is in flight, so a nominating check replaces an ordinary one.
    // This comes after the steps that can fail.
    RemoveTx(p.id);
    Tx tx;
    tx.kind = TxKind::kCheck;
    tx.t = std::move(*t);
    tx.socket = p.socket;
    tx.to = p.remote;
    tx.pair_id = p.id;
    tx.use_candidate = use_candidate;
    tx.role = role;
    tx.priority = PrflxPriority(*s);
    tx.key = remote->pwd;
    Emit(p.socket, p.remote, tx.t.Start(now));
    // A nominating check runs on a pair that has Succeeded already, and it must keep that state
    // because BestValid and UpdateSelection require it.
    if (p.state != PairState::kSucceeded) p.state = PairState::kInProgress;
    txs.push_back(std::move(tx));
  }

  // Sent without credentials, so the answer is matched by transaction, server address and socket
  // instead. When a step fails the task is dropped, and with no transaction left behind it does
  // not hold up the end of gathering.
  void StartGather(const GatherTask& g, TimePoint now) {
    auto id = stun::NewTransactionId();
    if (!id.ok() || FindSock(g.socket) == nullptr) return;
    auto bytes = stun::MessageBuilder(stun::Method::kBinding, stun::Class::kRequest, *id)
                     .AddFingerprint()
                     .Finish();
    if (!bytes.ok()) return;
    stun::TransactionOptions o;
    o.rto = opt.min_rto;
    o.rc = opt.rc;
    o.rm = opt.rm;
    auto t = stun::ClientTransaction::New(std::move(*bytes), o);
    if (!t.ok()) return;
    Tx tx;
    tx.kind = TxKind::kGather;
    tx.t = std::move(*t);
    tx.socket = g.socket;
    tx.to = g.server;
    Emit(g.socket, g.server, tx.t.Start(now));
    txs.push_back(std::move(tx));
  }

  // The next ordinary check: the best Waiting pair, or else unfreezes the
  // best Frozen pair whose foundation has nothing Waiting or In-Progress.
  Pair* PickOrdinary(bool unfreeze) {
    // HasSendable passes unfreeze as false: it only asks whether something could be sent, and
    // computing a deadline must not change pair states.
    Pair* best = nullptr;
    for (auto& p : pairs) {
      if (p->state == PairState::kWaiting && (best == nullptr || p->priority > best->priority)) {
        best = p.get();
      }
    }
    if (best != nullptr) return best;
    for (auto& p : pairs) {
      if (p->state != PairState::kFrozen) continue;
      if (best != nullptr && p->priority <= best->priority) continue;
      const bool busy = std::any_of(pairs.begin(), pairs.end(), [&](const auto& q) {
        return q->foundation == p->foundation &&
               (q->state == PairState::kWaiting || q->state == PairState::kInProgress);
      });
      if (!busy) best = p.get();
    }
    if (best != nullptr && unfreeze) best->state = PairState::kWaiting;
    return best;
  }

  // Returns the head of the queue without removing it; SendOne pops it. Ids whose pair is gone or
  // no longer Waiting are discarded on the way, so even a caller that only looks may shorten the
  // queue.
  Pair* NextTriggered() {
    while (!triggered.empty()) {
      Pair* p = FindPair(triggered.front());
      if (p != nullptr && p->state == PairState::kWaiting) return p;
      triggered.pop_front();
    }
    return nullptr;
  }

  // Has to mirror the conditions in SendOne. If the two disagreed, the owner would either be woken
  // repeatedly with nothing to send or not be woken for work that is ready.
  bool HasSendable() {
    if (!gather_queue.empty()) return true;
    if (!CanCheck()) return false;
    if (NextTriggered() != nullptr) return true;
    return !ChecklistDone() && PickOrdinary(false) != nullptr;
  }

  // The nominating check goes out at once, outside the pacing: its pair is
  // valid already, so it opens no new path (what Ta protects), and waiting a
  // Ta for it would delay every connection by that much.
  void SendNomination(TimePoint now) {
    if (!CanCheck() || !nominate_queued) return;
    Pair* p = FindPair(*nominate_queued);
    nominate_queued.reset();
    // The queue entry is gone by now, but nominating stays set until the check is answered or
    // fails, which prevents a second nomination meanwhile. If the pair vanished or lost its
    // validity, it is released here.
    if (p != nullptr && p->valid) {
      StartCheck(*p, true, now);
    } else {
      nominating.reset();
    }
  }

  // One new request per Ta.
  bool SendOne(TimePoint now) {
    // Triggered checks go first because the peer has already reached us on that path, then
    // gathering, then ordinary checks. Triggered checks continue after a selection, ordinary ones
    // do not. True means the slot was used, even if the request could not be built.
    if (CanCheck()) {
      if (Pair* p = NextTriggered()) {
        triggered.pop_front();
        StartCheck(*p, false, now);
        return true;
      }
    }
    if (!gather_queue.empty()) {
      const GatherTask g = gather_queue.front();
      gather_queue.pop_front();
      StartGather(g, now);
      return true;
    }
    if (CanCheck() && !ChecklistDone()) {
      if (Pair* p = PickOrdinary(true)) {
        StartCheck(*p, false, now);
        return true;
      }
    }
    return false;
  }

  // Also revives a Failed pair. A peer that repeats its check while the pair is waiting still
  // causes only one triggered check, since an id already in the queue is not added again.
  void EnqueueTriggered(Pair& p) {
    p.state = PairState::kWaiting;
    if (std::find(triggered.begin(), triggered.end(), p.id) == triggered.end()) {
      triggered.push_back(p.id);
    }
  }

  // ---- selection, nomination, consent ----

  Pair* BestValid() {
    Pair* best = nullptr;
    for (auto& p : pairs) {
      if (p->valid && p->state == PairState::kSucceeded &&
          (best == nullptr || p->valid_priority > best->valid_priority)) {
        best = p.get();
      }
    }
    return best;
  }

  // Picks 80 to 120 percent of the interval, so 5000 ms becomes something between 4000 and 6000
  // ms. New raises the interval to at least 10 ms.
  milliseconds Jitter() {
    std::uniform_int_distribution<std::int64_t> d(opt.consent_interval.count() * 8 / 10,
                                                  opt.consent_interval.count() * 12 / 10);
    return milliseconds(std::max<std::int64_t>(1, d(rng)));
  }

  // Within one generation the selection moves only to a nominated pair of higher priority. After a
  // restart ChecklistDone is false, so the first nominated pair replaces the old selection
  // whatever their priorities.
  void UpdateSelection(TimePoint now) {
    if (!remote) return;
    Pair* best = nullptr;
    for (auto& p : pairs) {
      if (p->valid && p->nominated && p->state == PairState::kSucceeded &&
          (best == nullptr || p->valid_priority > best->valid_priority)) {
        best = p.get();
      }
    }
    if (best == nullptr) return;
    const Route r{best->socket, best->local, best->remote};
    if (ChecklistDone() && (selected->route == r || selected->priority >= best->valid_priority)) {
      return;
    }
    Selected s;
    s.route = r;
    s.local_type = best->valid_local_type;
    s.remote_type = best->remote_type;
    s.priority = best->valid_priority;
    s.generation = generation;
    s.local = local;
    s.remote = *remote;
    // Consent counts from the moment of selection, so the new pair gets the full consent_timeout
    // before its silence matters.
    s.last_consent = now;
    s.next_consent = now + Jitter();
    selected = std::move(s);
    Post(SelectedPairChanged{r, best->valid_local_type, best->remote_type});
    // The checklist is done: what has not started never will.
    std::erase_if(pairs, [](const auto& p) {
      return p->state == PairState::kWaiting || p->state == PairState::kFrozen;
    });
    nominate_queued.reset();
  }

  void MaybeNominate(TimePoint now) {
    // Waits for nomination_delay after the first valid pair, to give better ones a chance. With a
    // delay of 100 ms and a first success at 1000, it nominates at 1100, or earlier once both
    // sides have finished their candidates and no unfinished pair outranks the best valid one.
    if (role != IceRole::kControlling || !CanCheck() || nominating || ChecklistDone()) return;
    Pair* best = BestValid();
    if (best == nullptr) return;
    const bool settled = first_valid_at && now >= *first_valid_at + opt.nomination_delay;
    bool nothing_better = remote_eoc && gathering_complete;
    for (const auto& p : pairs) {
      if (!nothing_better) break;
      if ((p->state == PairState::kFrozen || p->state == PairState::kWaiting ||
           p->state == PairState::kInProgress) &&
          p->priority > best->priority) {
        nothing_better = false;
      }
    }
    if (settled || nothing_better) {
      nominating = best->id;
      nominate_queued = best->id;
    }
  }

  // Stops checking but keeps the pairs and any selection of an earlier generation. The flag holds
  // until credentials change, and authenticated checks are still answered in the meantime.
  void Fail() {
    failed = true;
    triggered.clear();
    nominate_queued.reset();
    nominating.reset();
    std::erase_if(txs, [](const Tx& t) { return t.kind == TxKind::kCheck; });
  }

  // Clears the retry timer but not next_consent, so the regular rhythm goes on.
  void RefreshConsent(TimePoint now) {
    if (!selected) return;
    selected->last_consent = now;
    selected->retry_consent.reset();
    selected->disconnected = false;
  }

  // Every request is a new transaction kept in pending rather than a retransmission in txs. While
  // none is answered another follows after consent_retry, and an answer to any that is still
  // pending renews consent.
  void SendConsent(TimePoint now) {
    const Sock* s = FindSock(selected->route.socket);
    auto id = stun::NewTransactionId();
    if (s == nullptr || !id.ok()) return;
    auto bytes = BuildCheck(*id, *s, selected->local, selected->remote, false);
    if (!bytes.ok()) return;
    Emit(s->id, selected->route.remote, *bytes);
    if (selected->pending.size() >= kMaxConsentPending) {
      selected->pending.erase(selected->pending.begin());
    }
    selected->pending.emplace_back(*id, now);
    selected->retry_consent = now + opt.consent_retry;
  }

  // Runs two timers. Application data puts off disconnected but not the loss of consent: with
  // disconnected_timeout at 5 s and consent_timeout at 30 s, steady data keeps the pair connected,
  // yet 30 s without renewed consent ends it.
  void ConsentTick(TimePoint now) {
    if (!selected) return;
    std::erase_if(selected->pending,
                  [&](const auto& p) { return now - p.second >= opt.consent_timeout; });
    const auto silent = now - selected->last_consent;
    if (silent >= opt.consent_timeout) {
      const bool current = selected->generation == generation;
      selected.reset();
      // Losing the current pair fails the agent; losing the pair of an earlier generation only
      // drops it, since the new checks may still succeed.
      if (current) Fail();
      return;
    }
    const auto heard = now - std::max(selected->last_consent, selected->last_data);
    if (heard >= opt.disconnected_timeout) selected->disconnected = true;
    const bool due = now >= selected->next_consent;
    if (due || (selected->retry_consent && now >= *selected->retry_consent)) {
      SendConsent(now);
      if (due) selected->next_consent = now + Jitter();
    }
  }

  void CheckFailure(TimePoint now) {
    // Fails either at checking_timeout or earlier, when no candidate can arrive from either side
    // and every pair has Failed. An empty pair list meets that last condition as well.
    if (failed || !remote || ChecklistDone()) return;
    if (checking_since && now - *checking_since >= opt.checking_timeout) return Fail();
    if (!remote_eoc || !gathering_complete || nominating || NextTriggered() != nullptr) return;
    for (const auto& p : pairs) {
      if (p->state != PairState::kFailed) return;
    }
    Fail();
  }

  // ---- the clock ----

  void Tick(TimePoint now) {
    // The order matters. Expired checks fail their pairs first, so that nomination does not pick
    // them; MaybeNominate comes before SendNomination, so a choice goes out in the same call;
    // UpdateState comes last and reports the combined result once.
    if (closed) return;
    kick = false;
    // SetRemoteCredentials has no clock, so the checking timeout starts with the first Tick after
    // it.
    if (remote && !checking_since) checking_since = now;
    // Finished transactions are moved out first because FailPair edits txs through RemoveTx, which
    // would upset the index of the loop below.
    std::vector<Tx> ended;
    for (std::size_t i = 0; i < txs.size();) {
      if (auto resend = txs[i].t.OnTimer(now)) Emit(txs[i].socket, txs[i].to, *resend);
      if (txs[i].t.done()) {
        ended.push_back(std::move(txs[i]));
        txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
    for (const Tx& t : ended) {
      // A gathering request that ran out of time yields no candidate and needs no further
      // handling.
      if (t.kind != TxKind::kCheck) continue;
      if (Pair* p = FindPair(t.pair_id)) FailPair(*p);
    }
    ConsentTick(now);
    MaybeNominate(now);
    SendNomination(now);
    // The pace moves on only when a slot was used, so an agent that was idle can send at once.
    if (now >= next_pace && SendOne(now)) next_pace = now + opt.ta;
    CheckFailure(now);
    // Gathering ends when no request is queued or in flight and every expected relay has been
    // added, has failed or was retired. The flag makes the event appear once until new gathering
    // clears it.
    if (gathering_started && !gathering_complete && gather_queue.empty() &&
        pending_relays.empty() &&
        std::none_of(txs.begin(), txs.end(),
                     [](const Tx& t) { return t.kind == TxKind::kGather; })) {
      gathering_complete = true;
      Post(GatheringComplete{local.ufrag});
    }
    // Here, not where the selection changes: callers up the stack may still
    // hold a socket reference.
    ReleaseRetired();
    UpdateState();
  }

  std::optional<TimePoint> NextDeadline() {
    if (closed) return std::nullopt;
    // The clock's epoch counts as already due, so the owner calls HandleTimeout right away; Tick
    // then clears kick.
    if (kick) return TimePoint{};
    std::optional<TimePoint> d;
    auto take = [&](TimePoint t) {
      if (!d || t < *d) d = t;
    };
    for (const Tx& t : txs) {
      if (auto td = t.t.NextDeadline()) take(*td);
    }
    if (HasSendable()) take(next_pace);
    if (selected) {
      take(selected->next_consent);
      if (selected->retry_consent) take(*selected->retry_consent);
      // Once disconnected this deadline lies in the past, and returning it again would make the
      // owner spin without any change.
      if (!selected->disconnected) {
        take(std::max(selected->last_consent, selected->last_data) + opt.disconnected_timeout);
      }
      take(selected->last_consent + opt.consent_timeout);
    }
    if (role == IceRole::kControlling && CanCheck() && !nominating && !ChecklistDone() &&
        first_valid_at && BestValid() != nullptr) {
      take(*first_valid_at + opt.nomination_delay);
    }
    if (CanCheck() && !ChecklistDone() && checking_since) {
      take(*checking_since + opt.checking_timeout);
    }
    return d;
  }

  // ---- incoming STUN ----

  void Respond(const Sock& s, const Address& to, const stun::Message& req, std::string_view pwd,
               int error = 0, std::string_view reason = {}) {
    // An error of 0 selects the success response. The destination doubles as the mapped address:
    // it is the source we saw, which tells the peer how it appears from here.
    const bool ok = error == 0;
    stun::MessageBuilder b(stun::Method::kBinding,
                           ok ? stun::Class::kSuccessResponse : stun::Class::kErrorResponse,
                           req.transaction_id());
    if (ok) {
      b.AddXorMappedAddress(to);
    } else {
      b.AddErrorCode(error, reason);
      if (error == 420) b.AddUnknownAttributes(req.unknown_required());
    }
    b.AddMessageIntegrity(base::AsBytes(pwd));
    b.AddFingerprint();
    auto bytes = b.Finish();
    if (bytes.ok()) Emit(s.id, to, *bytes);
  }

  // A nomination belongs to the role that started it, so it is dropped. Switching roles also swaps
  // G and D in PairPriority, which changes the priorities.
  void SwitchRole(IceRole r) {
    role = r;
    nominating.reset();
    nominate_queued.reset();
    RecomputePriorities();
  }

  Packet HandleRequest(const Sock& s, const Address& from, const stun::Message& m, TimePoint now) {
    // Nothing is answered, learned or changed before the request passes the fingerprint, username
    // and integrity tests; a request that fails one is dropped without a reply.
    if (m.method() != stun::Method::kBinding || !stun::CheckFingerprint(m)) {
      return Packet::kDropped;
    }
    auto user = m.GetUsername();
    if (!user.ok()) return Packet::kDropped;
    const std::size_t colon = user->find(':');
    if (colon == std::string::npos) return Packet::kDropped;
    const std::string_view lhs = std::string_view(*user).substr(0, colon);
    const std::string_view rhs = std::string_view(*user).substr(colon + 1);
    bool current = false;
    // Before the remote credentials are known the peer's half of the username cannot be compared,
    // so our ufrag and password decide. Such an early check is answered and its pair queued, and
    // the triggered check goes out once CanCheck holds.
    if (lhs == local.ufrag && (!remote || rhs == remote->ufrag) &&
        stun::CheckIntegrity(m, base::AsBytes(local.pwd))) {
      current = true;
    } else if (!(selected && lhs == selected->local.ufrag && rhs == selected->remote.ufrag &&
                 s.id == selected->route.socket && from == selected->route.remote &&
                 stun::CheckIntegrity(m, base::AsBytes(selected->local.pwd)))) {
      return Packet::kDropped;
    }
    // A retired socket only serves the old selected pair.
    if (current && s.retired) return Packet::kDropped;
    // The reply is signed with the password the request was verified against, which after a
    // restart may be that of the earlier generation.
    const std::string pwd = current ? local.pwd : selected->local.pwd;
    if (!m.unknown_required().empty()) {
      Respond(s, from, m, pwd, 420, "Unknown Attribute");
      return Packet::kStun;
    }
    if (!current) {
      // The previous generation's pair: answered for its consent only.
      Respond(s, from, m, pwd);
      return Packet::kStun;
    }
    // Role conflict (RFC 8445, section 7.3.1.1): the larger tie-breaker
    // keeps or takes the controlling role.
    if (auto t = m.GetIceControlling(); t.ok() && role == IceRole::kControlling) {
      // With 9 here and 5 at the peer, both controlling, the peer gets the 487 and has to switch.
      // With 5 here and 9 there this side switches and goes on to answer the same check with
      // success. Equal values keep the role here.
      if (tie_breaker >= *t) {
        Respond(s, from, m, pwd, kRoleConflict, "Role Conflict");
        return Packet::kStun;
      }
      SwitchRole(IceRole::kControlled);
    } else if (auto t2 = m.GetIceControlled(); t2.ok() && role == IceRole::kControlled) {
      if (tie_breaker < *t2) {
        Respond(s, from, m, pwd, kRoleConflict, "Role Conflict");
        return Packet::kStun;
      }
      SwitchRole(IceRole::kControlling);
    }
    Respond(s, from, m, pwd);
    // Even a failed agent has replied by now, but it learns no candidates and queues no checks.
    if (failed) return Packet::kStun;

    RemoteCand* r = FindRemote(from);
    if (r == nullptr) {
      if (remotes.size() >= kMaxRemoteCandidates) return Packet::kStun;
      // Peer-reflexive: known only from this check; paired only with the
      // socket it came to.
      RemoteCand c;
      c.addr = from;
      c.type = CandidateType::kPeerReflexive;
      auto prio = m.GetPriority();
      // The announced priority is used when it lies between 1 and 2^31 - 1; a missing or
      // out-of-range one is replaced by a computed default.
      c.priority = prio.ok() && *prio > 0 && *prio < 0x80000000u
                       ? *prio
                       : ComputePriority(TypePreference(CandidateType::kPeerReflexive), 0, 1);
      // The counter gives each such candidate its own foundation, so its pairs neither hold back
      // others nor wait for them.
      c.foundation = "prflx" + std::to_string(++prflx_count);
      remotes.push_back(std::move(c));
      r = &remotes.back();
    }
    Pair* p = FindPair(s.id, from);
    // After a selection the controlling side opens no more pairs. A controlled agent still does,
    // because the peer may go on to nominate a path not seen before.
    if (p == nullptr && (!ChecklistDone() || role == IceRole::kControlled)) p = CreatePair(s, *r);
    if (p == nullptr) return Packet::kStun;
    p->remote_checked = true;
    // Triggered check (section 7.3.1.4); one in progress is left to finish.
    if (p->state == PairState::kWaiting || p->state == PairState::kFrozen ||
        p->state == PairState::kFailed) {
      EnqueueTriggered(*p);
    }
    // Only a controlled agent obeys a nomination. If our own check has not succeeded yet, the wish
    // is remembered and HandleResponse applies it on success.
    if (m.HasUseCandidate() && role == IceRole::kControlled) {
      if (p->valid) {
        p->nominated = true;
        UpdateSelection(now);
      } else {
        p->nominate_on_success = true;
      }
    }
    return Packet::kStun;
  }

  void AddServerReflexive(const Sock& s, const Address& mapped, const Address& server) {
    // A mapped address equal to the socket's own means no address translation took place, so the
    // host candidate covers it already. An address reported by several servers is announced once.
    if (mapped == s.addr || mapped.family != s.addr.family) return;
    for (const LocalCand& l : locals) {
      if (l.addr == mapped && l.type == CandidateType::kServerReflexive) return;
    }
    LocalCand l{s.id, mapped, CandidateType::kServerReflexive,
                ComputePriority(TypePreference(CandidateType::kServerReflexive), s.local_pref, 1)};
    locals.push_back(l);
    Post(LocalCandidate{
        MakeCandidate(CandidateType::kServerReflexive, mapped, l.priority,
                      ComputeFoundation(CandidateType::kServerReflexive, IpText(s.addr),
                                        CandidateTransport::kUdp, server.ToString()),
                      &s.addr),
        local.ufrag});
  }

  Packet HandleResponse(const Sock& s, const Address& from, const stun::Message& m, TimePoint now) {
    // Consent requests are not in txs, so their ids are looked up here first.
    if (selected) {
      auto& pend = selected->pending;
      auto it = std::find_if(pend.begin(), pend.end(),
                             [&](const auto& p) { return p.first == m.transaction_id(); });
      if (it != pend.end()) {
        // A response that fails these tests leaves the entry in pending, so the genuine answer can
        // still be matched.
        if (!stun::CheckIntegrity(m, base::AsBytes(selected->remote.pwd)) ||
            (m.Has(stun::kAttrFingerprint) && !stun::CheckFingerprint(m)) ||
            s.id != selected->route.socket || from != selected->route.remote) {
          return Packet::kDropped;
        }
        pend.erase(it);
        // An error response uses up its request without renewing consent; retry_consent stays set,
        // so another request follows.
        if (m.cls() == stun::Class::kSuccessResponse) RefreshConsent(now);
        return Packet::kStun;
      }
    }
    const std::size_t i = FindTx(m.transaction_id());
    if (i == txs.size()) return Packet::kDropped;
    Tx& tx = txs[i];
    if (tx.kind == TxKind::kGather) {
      // These responses carry no integrity, so they must come from the queried server and arrive
      // on the socket that asked.
      if (from != tx.to || s.id != tx.socket || !tx.t.OnResponse(m)) return Packet::kDropped;
      // Copied because tx refers into txs and the next line erases that element.
      const Address server = tx.to;
      txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(i));
      if (m.cls() == stun::Class::kSuccessResponse) {
        auto mapped = m.GetXorMappedAddress();
        // Falls back to the plain attribute for servers that do not send the XOR form.
        if (!mapped.ok()) mapped = m.GetMappedAddress();
        if (mapped.ok()) AddServerReflexive(s, *mapped, server);
      }
      return Packet::kStun;
    }
    // OnResponse is tested last, so a response that fails authentication never reaches the
    // transaction and cannot end it.
    if (!stun::CheckIntegrity(m, base::AsBytes(tx.key)) ||
        (m.Has(stun::kAttrFingerprint) && !stun::CheckFingerprint(m)) || !tx.t.OnResponse(m)) {
      return Packet::kDropped;
    }
    const Tx t = std::move(tx);
    txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(i));
    Pair* p = FindPair(t.pair_id);
    if (p == nullptr) return Packet::kStun;
    // Symmetric addresses (section 7.2.5.2.1).
    if (from != t.to || s.id != t.socket) {
      FailPair(*p);
      return Packet::kStun;
    }
    if (m.cls() == stun::Class::kErrorResponse) {
      auto code = m.GetErrorCode();
      if (code.ok() && code->code == kRoleConflict) {
        // Several checks may be in flight when the conflict shows. Only one sent in the present
        // role causes a switch; a second 487 for the old role would otherwise switch straight
        // back.
        if (t.role == role) {
          SwitchRole(role == IceRole::kControlling ? IceRole::kControlled : IceRole::kControlling);
        }
        // A conflict on the nominating check leaves an already valid pair usable. An unproven pair
        // is checked again, now with the new role.
        if (p->valid) {
          p->state = PairState::kSucceeded;
        } else {
          EnqueueTriggered(*p);
        }
        if (nominating == p->id) nominating.reset();
      } else {
        FailPair(*p);
      }
      return Packet::kStun;
    }
    auto mapped = m.GetXorMappedAddress();
    if (!mapped.ok()) {
      FailPair(*p);
      return Packet::kStun;
    }
    // The local candidate the peer saw: known, or a new peer-reflexive one
    // with the priority the check announced.
    const LocalCand* lc = nullptr;
    // Finding a server-reflexive entry here gives the valid pair that candidate's type and
    // priority instead of those of the socket.
    for (const LocalCand& l : locals) {
      if (l.socket == s.id && l.addr == *mapped) lc = &l;
    }
    if (lc == nullptr) {
      // Kept internally and not posted as a LocalCandidate event, as the peer has seen this
      // address itself.
      locals.push_back(LocalCand{s.id, *mapped, CandidateType::kPeerReflexive, t.priority});
      lc = &locals.back();
    }
    p->state = PairState::kSucceeded;
    p->valid = true;
    p->valid_local_priority = lc->priority;
    p->valid_local_type = lc->type;
    p->valid_priority = PairPriority(role, lc->priority, p->remote_priority);
    if (!first_valid_at) first_valid_at = now;
    // One success shows that the foundation works, so the pairs it held back become eligible for
    // ordinary checks.
    for (auto& q : pairs) {
      if (q->state == PairState::kFrozen && q->foundation == p->foundation) {
        q->state = PairState::kWaiting;
      }
    }
    // An authenticated answer on the selected route proves consent just as a consent response
    // does.
    if (selected && selected->route == Route{p->socket, p->local, p->remote}) RefreshConsent(now);
    // The role may have switched since the check was sent, in which case its nomination no longer
    // counts.
    if (t.use_candidate && role == IceRole::kControlling) {
      p->nominated = true;
      if (nominating == p->id) nominating.reset();
    }
    if (role == IceRole::kControlled && p->nominate_on_success) p->nominated = true;
    UpdateSelection(now);
    return Packet::kStun;
  }

  Packet HandleStun(const Sock& s, const Address& from, const stun::Message& m, TimePoint now) {
    switch (m.cls()) {
      case stun::Class::kRequest:
        return HandleRequest(s, from, m, now);
      case stun::Class::kIndication:
        return Packet::kStun;  // keepalives
      default:
        return HandleResponse(s, from, m, now);
    }
  }

  // Data may arrive before anything is selected, so a pair proven by either side's check is
  // enough. Data from other addresses is refused.
  bool AcceptsData(SocketId socket, const Address& from) const {
    if (selected && selected->route.socket == socket && selected->route.remote == from) {
      return true;
    }
    for (const auto& p : pairs) {
      if (p->socket == socket && p->remote == from && p->state != PairState::kFailed &&
          (p->valid || p->remote_checked)) {
        return true;
      }
    }
    return false;
  }

  // ---- public operations ----

  base::Error CheckNewSocket(SocketId id, const Address& addr) const {
    if (closed) return ErrIceClosed;
    for (const Sock& s : sockets) {
      // Retired sockets that are still in use count too, so their id and address cannot be taken
      // again before they are released.
      if (s.id == id || s.addr == addr) return ErrIceDuplicateSocket;
    }
    if (sockets.size() >= kMaxSockets)
      return base::Error::Wrap("%w: too many", ErrIceAddressExcluded);
    return {};
  }

  // The first socket gets preference 65535, the second 65534, and so on down to 1. Released
  // sockets remain counted, so a later socket does not inherit their preference.
  void AddSock(Sock s) {
    // Earlier sockets are preferred.
    s.local_pref =
        static_cast<std::uint16_t>(65535 - std::min<std::size_t>(sockets_added++, 65534));
    s.cand_priority = ComputePriority(TypePreference(s.type), s.local_pref, 1);
    sockets.push_back(s);
    locals.push_back(LocalCand{s.id, s.addr, s.type, s.cand_priority});
    StartGathering(s);
    if (!ChecklistDone()) {
      for (const RemoteCand& r : remotes) CreatePair(s, r);
    }
    kick = true;
    UpdateState();
  }

  base::Error AddLocalSocket(SocketId id, const Address& bound) {
    if (base::Error e = CheckNewSocket(id, bound)) return e;
    if (auto why = Unusable(bound, opt.allow_loopback)) {
      return base::Error::Wrap("%w: " + std::string(*why), ErrIceAddressExcluded);
    }
    Sock s;
    s.id = id;
    s.addr = bound;
    s.cand_foundation =
        ComputeFoundation(CandidateType::kHost, IpText(bound), CandidateTransport::kUdp, "");
    AddSock(std::move(s));
    return {};
  }

  // Holds back GatheringComplete until AddRelaySocket, RelayFailed or RetireSocket is called for
  // the same id. Repeating it for a pending id has no effect.
  void ExpectRelay(SocketId id) {
    if (closed || std::find(pending_relays.begin(), pending_relays.end(), id) !=
                      pending_relays.end()) {
      return;
    }
    pending_relays.push_back(id);
    gathering_started = true;
    gathering_complete = false;
    kick = true;
  }

  void EndRelay(SocketId id) {
    if (std::erase(pending_relays, id) > 0) kick = true;
  }

  base::Error AddRelaySocket(SocketId id, const Address& relayed,
                             const std::optional<Address>& mapped, const Address& server) {
    // Comes first so that the relay stops being awaited even if its address is rejected below;
    // otherwise gathering would never complete.
    EndRelay(id);
    if (base::Error e = CheckNewSocket(id, relayed)) return e;
    // The server chose the address; loopback is what a test server hands out.
    if (auto why = Unusable(relayed, true)) {
      return base::Error::Wrap("%w: " + std::string(*why), ErrIceAddressExcluded);
    }
    Sock s;
    s.id = id;
    s.addr = relayed;
    s.type = CandidateType::kRelay;
    s.related = mapped;
    s.cand_foundation = ComputeFoundation(CandidateType::kRelay, IpText(relayed),
                                          CandidateTransport::kUdp, server.ToString());
    AddSock(std::move(s));
    return {};
  }

  // Keeps the remote credentials when the peer restarted first.
  void NewLocalGeneration(IceCredentials c) {
    // If the peer's new credentials are here already they belong to this restart and stay.
    // Otherwise this side restarts first, and the old remote data goes because the peer's answer
    // will bring new credentials and candidates.
    ResetChecklist();
    local = std::move(c);
    if (remote_restarted) {
      remote_restarted = false;
      failed = false;
    } else {
      ClearRemote();
    }
    // Reflexive addresses are learned anew in this generation. Host and relay entries belong to
    // the sockets themselves and stay.
    std::erase_if(locals, [](const LocalCand& l) {
      return l.type != CandidateType::kHost && l.type != CandidateType::kRelay;
    });
    gather_queue.clear();
    std::erase_if(txs, [](const Tx& t) { return t.kind == TxKind::kGather; });
    // The new generation ends its candidates too, even with relays only.
    gathering_started = true;
    gathering_complete = false;
    for (const Sock& s : sockets) {
      if (!s.retired) StartGathering(s);
    }
    for (const RemoteCand& r : remotes) FormPairs(r);
    kick = true;
    UpdateState();
  }

  // Every id handed in while the agent is open is eventually answered with SocketReleased. That
  // happens at once unless the selected pair uses the socket, which then stays until the selection
  // moves or ends.
  void RetireSocket(SocketId id) {
    if (closed) return;
    kick = true;
    Sock* s = FindSock(id);
    if (s == nullptr) {
      // An allocation still expected, failed, or never announced.
      std::erase(pending_relays, id);
      Post(SocketReleased{id});
      return;
    }
    s->retired = true;
    std::erase_if(locals, [&](const LocalCand& l) { return l.socket == id; });
    std::erase_if(gather_queue, [&](const GatherTask& g) { return g.socket == id; });
    std::erase_if(txs, [&](const Tx& t) { return t.socket == id; });
    std::erase_if(pairs, [&](const auto& p) {
      // Pairs are erased directly here, not through FailPair, so a nomination that refers to one
      // has to be released by hand.
      if (p->socket != id) return false;
      if (nominating == p->id) nominating.reset();
      if (nominate_queued == p->id) nominate_queued.reset();
      return true;
    });
    ReleaseRetired();
    UpdateState();
  }

  // Retired sockets that no selected pair uses any more go back to the owner.
  void ReleaseRetired() {
    // Invalidates references into sockets, so it must not run while a caller still uses one.
    std::erase_if(sockets, [&](const Sock& s) {
      if (!s.retired || (selected && selected->route.socket == s.id)) return false;
      Post(SocketReleased{s.id});
      return true;
    });
  }

  base::Error SetRemoteCredentials(const IceCredentials& c) {
    if (closed) return ErrIceClosed;
    if (!ValidIceCredentials(c)) return ErrIceBadCredentials;
    // Setting the same credentials again is harmless to a running session; different ones mean a
    // restart and reset the checklist.
    if (remote && *remote == c) return {};
    if (remote) {
      // The peer restarted: a new generation with our credentials.
      ResetChecklist();
      ClearRemote();
      remote_restarted = true;
    }
    remote = c;
    // Trickled before the credentials, but of another generation.
    for (const RemoteCand& r : remotes) {
      // The pairs must go before the candidates are erased below, because their addresses are read
      // from those entries.
      if (r.ufrag && *r.ufrag != c.ufrag) {
        std::erase_if(pairs, [&](const auto& p) { return p->remote == r.addr; });
      }
    }
    std::erase_if(remotes, [&](const RemoteCand& r) { return r.ufrag && *r.ufrag != c.ufrag; });
    failed = false;
    // Gives the new credentials a full checking_timeout, counted from the next Tick.
    checking_since.reset();
    kick = true;
    UpdateState();
    return {};
  }

  base::Error AddRemoteCandidate(const Candidate& c) {
    if (closed) return ErrIceClosed;
    if (c.component != 1) return Ignored("component other than 1");
    if (c.transport != CandidateTransport::kUdp) return Ignored("not UDP");
    const std::optional<AddressKind> kind = ClassifyAddress(c.address);
    // Names are not resolved here; the caller has to supply a literal IP address.
    if (!kind || *kind == AddressKind::kName) return Ignored("host name");
    const std::optional<Address> addr = ParseIpAddress(c.address, c.port);
    if (!addr) return Ignored("bad address");
    if (auto why = Unusable(*addr, opt.allow_loopback)) return Ignored(*why);
    if (c.priority == 0 || c.priority >= 0x80000000u) return Ignored("priority");
    // A tag can only be compared once credentials are known. An earlier candidate keeps its tag,
    // and SetRemoteCredentials sorts it out later.
    if (auto tag = c.Extension("ufrag"); tag && remote && *tag != remote->ufrag) {
      return Ignored("other generation");
    }
    if (RemoteCand* r = FindRemote(*addr)) {
      // A peer-reflexive candidate learns its signalled identity.
      if (r->type == CandidateType::kPeerReflexive) {
        r->type = c.type;
        r->priority = c.priority;
        for (auto& p : pairs) {
          if (p->remote == *addr) {
            p->remote_priority = c.priority;
            p->remote_type = c.type;
          }
        }
        RecomputePriorities();
        kick = true;
      }
      return {};
    }
    if (remotes.size() >= kMaxRemoteCandidates) return Ignored("too many");
    RemoteCand r;
    r.addr = *addr;
    r.type = c.type;
    r.priority = c.priority;
    r.foundation = c.foundation;
    if (auto tag = c.Extension("ufrag")) r.ufrag = std::string(*tag);
    remotes.push_back(std::move(r));
    // Works without remote credentials: the pairs are formed now, and their checks wait for
    // CanCheck.
    FormPairs(remotes.back());
    kick = true;
    return {};
  }
};

IceAgent::IceAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IceAgent::~IceAgent() = default;

// Returns an error instead of an agent when the supplied credentials are invalid or no random
// bytes can be had.
base::Result<std::unique_ptr<IceAgent>> IceAgent::New(IceOptions options) {
  auto impl = std::make_unique<Impl>();
  if (options.local_credentials) {
    if (!ValidIceCredentials(*options.local_credentials)) return ErrIceBadCredentials;
    impl->local = *options.local_credentials;
  } else {
    auto c = GenerateIceCredentials();
    if (!c.ok()) return c.error();
    impl->local = std::move(*c);
  }
  std::array<std::uint8_t, 16> r{};
  if (base::RandomBytes(r)) return ErrIceRandom;
  // The first eight random bytes serve as tie-breaker unless the options fix one, and the other
  // eight seed the generator used for consent jitter.
  impl->tie_breaker = options.tie_breaker.value_or(base::GetU64BE(r.data()));
  impl->rng.seed(base::GetU64BE(r.data() + 8));
  impl->role = options.role;
  // Lower bounds keep the timers meaningful. With a zero consent_retry, for example, every Tick
  // would send another request while one is unanswered.
  options.ta = std::max(options.ta, milliseconds(1));
  options.min_rto = std::max(options.min_rto, milliseconds(1));
  options.rc = std::clamp(options.rc, 1, 16);
  options.rm = std::clamp(options.rm, 1, 1000);
  options.consent_interval = std::max(options.consent_interval, milliseconds(10));
  options.consent_retry = std::max(options.consent_retry, milliseconds(10));
  // With a limit of 0 the list would count as full while empty, and CreatePair could never add a
  // pair.
  options.max_pairs = std::max<std::size_t>(options.max_pairs, 1);
  impl->opt = std::move(options);
  return std::unique_ptr<IceAgent>(new IceAgent(std::move(impl)));
}

base::Error IceAgent::AddLocalSocket(SocketId id, const Address& bound) {
  std::lock_guard lock(mu);
  return impl_->AddLocalSocket(id, bound);
}

void IceAgent::ExpectRelay(SocketId id) {
  std::lock_guard lock(mu);
  impl_->ExpectRelay(id);
}

void IceAgent::RelayFailed(SocketId id) {
  std::lock_guard lock(mu);
  impl_->EndRelay(id);
}

void IceAgent::RetireSocket(SocketId id) {
  std::lock_guard lock(mu);
  impl_->RetireSocket(id);
}

// Affects only gathering that starts later, through a new socket or a restart; requests already
// queued keep their server.
void IceAgent::SetStunServers(std::vector<Address> servers) {
  std::lock_guard lock(mu);
  impl_->opt.stun_servers = std::move(servers);
}

base::Error IceAgent::AddRelaySocket(SocketId id, const Address& relayed,
                                     const std::optional<Address>& mapped, const Address& server) {
  std::lock_guard lock(mu);
  return impl_->AddRelaySocket(id, relayed, mapped, server);
}

base::Error IceAgent::SetRemoteCredentials(const IceCredentials& c) {
  std::lock_guard lock(mu);
  return impl_->SetRemoteCredentials(c);
}

base::Error IceAgent::AddRemoteCandidate(const Candidate& c) {
  std::lock_guard lock(mu);
  return impl_->AddRemoteCandidate(c);
}

void IceAgent::AddRemoteEndOfCandidates() {
  std::lock_guard lock(mu);
  if (impl_->closed) return;
  impl_->remote_eoc = true;
  impl_->kick = true;
}

// Drops a nomination in progress and reorders the pairs. Setting the present role again does
// nothing.
void IceAgent::SetRole(IceRole role) {
  std::lock_guard lock(mu);
  if (impl_->closed || impl_->role == role) return;
  impl_->SwitchRole(role);
  impl_->kick = true;
}

// New credentials are generated or validated before anything changes, so on an error the running
// session stays as it was. The selected pair keeps carrying data until the new generation selects
// one.
base::Error IceAgent::Restart(std::optional<IceCredentials> local) {
  std::lock_guard lock(mu);
  if (impl_->closed) return ErrIceClosed;
  if (!local) {
    auto c = GenerateIceCredentials();
    if (!c.ok()) return c.error();
    local = std::move(*c);
  }
  if (!ValidIceCredentials(*local)) return ErrIceBadCredentials;
  impl_->NewLocalGeneration(std::move(*local));
  return {};
}

IceAgent::Packet IceAgent::HandlePacket(SocketId socket, const Address& from, base::ByteView data,
                                        TimePoint now) {
  std::lock_guard lock(mu);
  Impl& a = *impl_;
  if (a.closed || data.empty()) return Packet::kDropped;
  const Impl::Sock* s = a.FindSock(socket);
  if (s == nullptr) return Packet::kDropped;
  // RFC 7983: 0-3 is STUN; everything else is for the layers above.
  if (data[0] > 3) {
    if (!a.AcceptsData(socket, from)) return Packet::kDropped;
    // Only data on the selected route counts as a sign of life. It can end disconnected at once,
    // without a Tick, but does not extend consent.
    if (a.selected && a.selected->route.socket == socket && a.selected->route.remote == from) {
      a.selected->last_data = now;
      if (a.selected->disconnected) {
        a.selected->disconnected = false;
        a.UpdateState();
      }
    }
    return Packet::kData;
  }
  if (!stun::LooksLikeStun(data)) return Packet::kDropped;
  auto m = stun::Parse(data);
  if (!m.ok()) return Packet::kDropped;
  const Packet r = a.HandleStun(*s, from, *m, now);
  // Runs straight after the message, so a triggered check or a nomination it caused can go out
  // without waiting for the next timeout. It may erase sockets, so s must not be used after this.
  a.Tick(now);
  return r;
}

void IceAgent::HandleTimeout(TimePoint now) {
  std::lock_guard lock(mu);
  impl_->Tick(now);
}

std::optional<IceAgent::TimePoint> IceAgent::NextDeadline() const {
  std::lock_guard lock(mu);
  return impl_->NextDeadline();
}

// Hands over everything queued and leaves empty lists, so each datagram and event is delivered
// once. Call it after any operation that may have produced output.
IceAgent::Outputs IceAgent::TakeOutputs() {
  std::lock_guard lock(mu);
  return std::exchange(impl_->out, Outputs{});
}

// Returns the datagram to the caller instead of queueing it. It works while the pair is
// disconnected and during a restart, as long as some selection exists.
base::Result<IceAgent::Transmit> IceAgent::Send(base::ByteView data) {
  std::lock_guard lock(mu);
  if (impl_->closed) return ErrIceClosed;
  if (!impl_->selected) return ErrIceNoSelectedPair;
  const Route& r = impl_->selected->route;
  return Transmit{r.socket, r.remote, base::Bytes(data.begin(), data.end())};
}

// Final: unsent datagrams are discarded, while queued events stay and the closed state is added to
// them, so TakeOutputs is still worth calling. No SocketReleased is posted after this, since
// RetireSocket and Tick then do nothing.
void IceAgent::Close() {
  std::lock_guard lock(mu);
  Impl& a = *impl_;
  if (a.closed) return;
  a.closed = true;
  a.ResetChecklist();
  a.ClearRemote();
  a.txs.clear();
  a.gather_queue.clear();
  a.selected.reset();
  a.out.transmits.clear();
  a.UpdateState();
}

IceState IceAgent::state() const {
  std::lock_guard lock(mu);
  return impl_->state;
}

IceRole IceAgent::role() const {
  std::lock_guard lock(mu);
  return impl_->role;
}

std::uint64_t IceAgent::tie_breaker() const {
  std::lock_guard lock(mu);
  return impl_->tie_breaker;
}

IceCredentials IceAgent::local_credentials() const {
  std::lock_guard lock(mu);
  return impl_->local;
}

std::optional<IceAgent::Route> IceAgent::selected_route() const {
  std::lock_guard lock(mu);
  if (!impl_->selected) return std::nullopt;
  return impl_->selected->route;
}

// A snapshot taken under the lock; it does not follow later changes.
std::vector<IceAgent::PairInfo> IceAgent::pairs() const {
  std::lock_guard lock(mu);
  std::vector<PairInfo> v;
  for (const auto& p : impl_->pairs) {
    v.push_back(PairInfo{Route{p->socket, p->local, p->remote}, p->priority, p->state, p->valid,
                         p->nominated});
  }
  return v;
}

}  // namespace rtc
