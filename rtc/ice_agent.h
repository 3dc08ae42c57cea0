// The ICE agent (RFC 8445) with trickled candidates (RFC 8838) and consent
// freshness (RFC 7675), for one BUNDLEd, RTCP-multiplexed data stream: one
// component, UDP only (relayed candidates from TURN allocations included).
//
// Sans-IO: the agent owns no sockets, threads or timers. Its owner (the peer
// connection) binds UDP sockets, registers each with AddLocalSocket under an
// id of its choosing, and then drives the agent:
//   - every datagram received goes to HandlePacket; STUN is consumed there,
//     and the return value says whether the bytes are application data
//     (DTLS, SRTP) from a remote the agent accepts;
//   - after every call it drains TakeOutputs (datagrams to send and events)
//     and re-arms one timer at NextDeadline, which calls HandleTimeout;
//   - Send wraps outgoing application data for the selected pair.
// There are no callbacks: outputs queue up inside the agent until taken, so
// nothing runs under the agent's lock but the agent itself.
//
// Candidate gathering: each socket gives a host candidate at once and, per
// configured STUN server of the same family, a Binding request whose answer
// gives a server-reflexive candidate (dropped when equal to the host one).
// A TURN allocation the owner makes gives a relayed candidate. Gathering
// completes once no server request and no announced allocation is pending;
// that is decided by HandleTimeout, so sockets added together before the
// next HandleTimeout are one gathering round.
//
// Checks run one per Ta (triggered checks first, then server requests, then
// the checklist in priority order); retransmissions follow each STUN
// transaction's own schedule, whose RTO is max(min_rto, Ta x pairs waiting or
// in progress). Local server-reflexive candidates are never paired: their
// pairs would be redundant with the host pair of the same socket.
//
// Nomination is regular: the controlling agent waits for checks to settle
// (nomination_delay after the first valid pair, or earlier once the remote
// end-of-candidates is known, gathering is done and no pair of higher
// priority is still pending), then sends one check with USE-CANDIDATE on the
// valid pair of highest priority. If that check fails, the next best valid
// pair is nominated. The controlled agent selects the nominated valid pair of
// highest priority. Once a pair is selected, waiting and frozen pairs are
// dropped and no new pairs are checked, except those the controlled agent
// forms from incoming checks.
//
// Consent: the selected pair gets a Binding request every consent_interval
// (randomised to 0.8-1.2 times, one send each, no retransmission); while the
// last one is unanswered a new one follows every consent_retry, so one lost
// datagram does not leave the path silent for a whole interval. An
// authenticated answer from the pair refreshes consent. With neither an
// answer nor data from the pair's remote for disconnected_timeout the state
// is disconnected (back to connected when either resumes: a peer whose
// socket is flooded may drop our checks while its data keeps coming); for
// consent_timeout without an answer consent is lost: the pair is dropped
// and the state is failed.
//
// Application data is accepted from the remote of the selected pair and of
// any pair that is valid or whose remote sent us an authenticated check
// (the peer may start DTLS before our own check of that pair completes).
//
// ICE restart (Restart): new local credentials start a new generation:
// checklist and remote candidates are dropped, candidates are gathered again
// (LocalCandidate events carry the new ufrag), and checks wait for the new
// remote credentials. Until the new generation selects a pair, the old
// selected pair keeps carrying data and consent, and checks that use the old
// credentials on it are still answered. New remote credentials without a
// local Restart (the peer restarted first) also start a new generation; a
// Restart that follows keeps those remote credentials and candidates.
//
// New servers for a restart: the owner retires the sockets the new
// configuration has no use for (allocations on the old TURN servers, host
// sockets under a relay-only policy) and sets the STUN servers before
// Restart, then adds the new sockets and allocations. A retired socket gives
// no candidate, pair or server request any more; the old selected pair keeps
// using it until another pair is selected (or consent is lost), and then a
// SocketReleased event hands it back to the owner to close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/address.h"
#include "rtc/candidate.h"

namespace rtc {

inline const base::Error ErrIceBadCredentials =
    base::Error::New("ice: ufrag must be 4-256 and pwd 22-256 ice-chars");
inline const base::Error ErrIceAddressExcluded =
    base::Error::New("ice: local address not usable for a candidate");
inline const base::Error ErrIceDuplicateSocket = base::Error::New("ice: socket already added");
// A remote candidate the agent does not use (host name, TCP, other component,
// unroutable address, other generation, too many); the wrapping text says
// which. Callers may log it and carry on.
inline const base::Error ErrIceCandidateIgnored = base::Error::New("ice: remote candidate ignored");
inline const base::Error ErrIceNoSelectedPair = base::Error::New("ice: no selected candidate pair");
inline const base::Error ErrIceClosed = base::Error::New("ice: agent closed");
inline const base::Error ErrIceRandom = base::Error::New("ice: random source failed");

enum class IceRole { kControlling, kControlled };

// The WebRTC names of the connection states.
enum class IceState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };

// "new", "checking", "connected", "completed", "failed", "disconnected",
// "closed".
const char* ToString(IceState s);
// "controlling", "controlled".
const char* ToString(IceRole r);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;

  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// ufrag of 4 to 256 and pwd of 22 to 256 ice-chars (ALPHA DIGIT "+" "/").
bool ValidIceCredentials(const IceCredentials& c);

// 8 ufrag and 24 pwd characters from the secure random source.
base::Result<IceCredentials> GenerateIceCredentials();

struct IceOptions {
  IceRole role = IceRole::kControlling;
  // Generated when empty.
  std::optional<IceCredentials> local_credentials;
  // Drawn from the secure random source when empty.
  std::optional<std::uint64_t> tie_breaker;
  // STUN servers, already resolved.
  std::vector<Address> stun_servers;
  // Loopback addresses become candidates (tests); never link-local IPv6.
  bool allow_loopback = false;

  std::chrono::milliseconds ta{50};        // pacing of new requests
  std::chrono::milliseconds min_rto{500};  // floor of a request's first RTO
  int rc = 7;                              // sends per check or server request
  int rm = 16;                             // final wait, in RTOs
  std::chrono::milliseconds nomination_delay{500};
  // Checking gives up when no pair is selected by then.
  std::chrono::milliseconds checking_timeout{30000};
  std::chrono::milliseconds consent_interval{5000};
  std::chrono::milliseconds consent_retry{1000};
  std::chrono::milliseconds disconnected_timeout{8000};
  std::chrono::milliseconds consent_timeout{30000};
  std::size_t max_pairs = 100;
};

class IceAgent {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Chosen by the owner; one per bound socket and one per TURN allocation
  // (whose packets the owner wraps and unwraps).
  using SocketId = std::uint32_t;

  struct Transmit {
    SocketId socket = 0;
    Address to;
    base::Bytes data;
  };

  // Where the selected pair sends from and to. local is the socket's address
  // (the base), not a reflexive address.
  struct Route {
    SocketId socket = 0;
    Address local;
    Address remote;

    friend bool operator==(const Route&, const Route&) = default;
  };

  // Events, in the order they happened.
  struct LocalCandidate {
    Candidate candidate;
    std::string ufrag;  // of the generation the candidate belongs to
  };
  struct GatheringComplete {
    std::string ufrag;
  };
  struct StateChange {
    IceState state = IceState::kNew;
  };
  struct SelectedPairChanged {
    Route route;
    CandidateType local_type = CandidateType::kHost;  // the one the remote sees
    CandidateType remote_type = CandidateType::kHost;
  };
  // A retired socket (or allocation) the agent no longer uses.
  struct SocketReleased {
    SocketId socket = 0;
  };
  using Event = std::variant<LocalCandidate, GatheringComplete, StateChange, SelectedPairChanged,
                             SocketReleased>;

  struct Outputs {
    std::vector<Transmit> transmits;
    std::vector<Event> events;
  };

  enum class Packet {
    kStun,     // consumed by the agent
    kData,     // application data from an accepted remote: hand it on
    kDropped,  // malformed, unauthenticated, or from an unknown remote
  };

  enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };
  struct PairInfo {
    Route route;
    std::uint64_t priority = 0;
    PairState state = PairState::kFrozen;
    bool valid = false;
    bool nominated = false;
  };

  // ErrIceBadCredentials, ErrIceRandom.
  static base::Result<std::unique_ptr<IceAgent>> New(IceOptions options = {});
  ~IceAgent();

  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // A socket bound to one local interface address. ErrIceAddressExcluded
  // (unspecified, multicast, port 0, link-local IPv6, loopback unless
  // allowed), ErrIceDuplicateSocket (id or address), ErrIceClosed.
  base::Error AddLocalSocket(SocketId id, const Address& bound);

  // A TURN allocation the owner is making for socket id (an id of its own,
  // not a bound socket's): gathering does not complete until it is added
  // (AddRelaySocket) or given up (RelayFailed).
  void ExpectRelay(SocketId id);
  void RelayFailed(SocketId id);
  // The allocation's relayed address as a local candidate of type relay,
  // related to mapped (our address as the server saw it). Transmits on id
  // go to the owner, which sends them through the server to `to` (with a
  // permission for it); data that peers send to the relayed address comes
  // back through HandlePacket(id, peer, ...). No STUN-server gathering on
  // it. ErrIceAddressExcluded, ErrIceDuplicateSocket, ErrIceClosed.
  base::Error AddRelaySocket(SocketId id, const Address& relayed,
                             const std::optional<Address>& mapped, const Address& server);

  // Takes the socket (or the allocation, made or still expected) out of
  // gathering and checking; SocketReleased follows at once, or once no
  // selected pair uses it.
  void RetireSocket(SocketId id);
  // The STUN servers of the next gathering round (the next Restart).
  void SetStunServers(std::vector<Address> servers);

  // Remote credentials of the current generation. Different credentials
  // after some were set start a new generation (the peer restarted).
  // ErrIceBadCredentials, ErrIceClosed.
  base::Error SetRemoteCredentials(const IceCredentials& c);
  // At any time, before or after the credentials. A candidate whose "ufrag"
  // extension names other credentials is of another generation.
  // ErrIceCandidateIgnored (wrapped with the reason), ErrIceClosed.
  base::Error AddRemoteCandidate(const Candidate& c);
  void AddRemoteEndOfCandidates();

  // Recomputes pair priorities; a controlling agent nominates later.
  void SetRole(IceRole role);

  // A new generation with these local credentials (generated when empty).
  // ErrIceBadCredentials, ErrIceRandom, ErrIceClosed.
  base::Error Restart(std::optional<IceCredentials> local = std::nullopt);

  // One datagram received on socket from `from`.
  Packet HandlePacket(SocketId socket, const Address& from, base::ByteView data, TimePoint now);
  void HandleTimeout(TimePoint now);
  // When HandleTimeout must run next; may be in the past (run it now).
  // Nothing when only packets or calls can make progress.
  std::optional<TimePoint> NextDeadline() const;

  // Everything queued since the last call.
  Outputs TakeOutputs();

  // Application data to the selected pair. ErrIceNoSelectedPair,
  // ErrIceClosed.
  base::Result<Transmit> Send(base::ByteView data);

  // Stops everything: state closed (the last event); no output afterwards.
  void Close();

  IceState state() const;
  IceRole role() const;
  std::uint64_t tie_breaker() const;
  IceCredentials local_credentials() const;
  std::optional<Route> selected_route() const;
  std::vector<PairInfo> pairs() const;

 private:
  struct Impl;
  explicit IceAgent(std::unique_ptr<Impl> impl);

  mutable std::mutex mu;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
