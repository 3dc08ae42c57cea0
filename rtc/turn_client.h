// A TURN client (RFC 8656) for one allocation: Allocate with long-term
// credentials (RFC 8489, section 9.2), Refresh, CreatePermission and
// ChannelBind, and the data that goes to and comes from peers through the
// relay. Only UDP relaying (REQUESTED-TRANSPORT 17); the connection to the
// server may be UDP, TCP or TLS (RFC 8656, section 3.1).
//
// Sans-IO, like the ICE agent: the client owns no sockets, threads or timers.
// Its owner holds the connection to the server and drives the client:
//   - every datagram (UDP) or framed message (TCP/TLS, see TurnStreamFramer)
//     read from the server goes to HandleMessage;
//   - after every call it drains TakeOutputs (messages to write to the server
//     and events) and re-arms one timer at NextDeadline, which calls
//     HandleTimeout;
//   - Send wraps data for a peer, and the owner writes the result to the
//     server.
// Nothing is called back: outputs queue up until taken.
//
// Credentials: the first Allocate goes without them; the 401 answer gives
// REALM and NONCE, and every later request carries USERNAME, REALM, NONCE and
// MESSAGE-INTEGRITY with key MD5(username ":" realm ":" password). The
// password is used as given, which is its OpaqueString form (RFC 8265) only
// when it is ASCII: non-ASCII passwords are not prepared. Only the MD5 key is
// supported (no PASSWORD-ALGORITHMS, no USERHASH). A 438 (Stale Nonce)
// answer makes the request go again with the new nonce. Once the key is
// known, responses must carry a MESSAGE-INTEGRITY that verifies under it,
// except 401 and 438 challenges; others are dropped as forged, and the
// request keeps waiting.
//
// Timing: the allocation is refreshed 60 s before it expires (half way when it
// lasts less than 2 min); permissions, which last 5 min, every 4 min; channel
// bindings, which last 10 min, every 9 min. Over UDP requests are resent on
// the RFC 8489 schedule (RTO 500 ms, 7 sends, 39.5 s in all); over TCP/TLS
// (reliable) there is one send and a 39.5 s time-out.
//
// Data to a peer goes as a Send indication until a channel is bound to the
// peer's address (ChannelBind answered), then as ChannelData, padded to 4
// bytes on streams. Peers need a permission first (AddPermission, or
// BindChannel, which adds it): the server drops data from and to other
// addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/stun.h"

namespace rtc {

inline const base::Error ErrTurnBadOptions = base::Error::New("turn: bad client options");
// 401 to a request that carried credentials: wrong user name or password.
inline const base::Error ErrTurnAuth = base::Error::New("turn: credentials rejected");
// The server refused the allocation or its refresh (any code other than 401,
// or 438 too many times); the error carries a TurnErrorCode.
inline const base::Error ErrTurnAllocation = base::Error::New("turn: allocation failed");
// The server refused a permission or channel binding for one peer; carries a
// TurnErrorCode. The allocation stays.
inline const base::Error ErrTurnPeerRefused = base::Error::New("turn: peer refused");
// A request got no answer.
inline const base::Error ErrTurnTimeout = base::Error::New("turn: server did not answer");
inline const base::Error ErrTurnClosed = base::Error::New("turn: client closed");
inline const base::Error ErrTurnNotAllocated = base::Error::New("turn: no allocation");
inline const base::Error ErrTurnAlreadyStarted =
    base::Error::New("turn: allocation already started");
// Too many peers or channels for one allocation.
inline const base::Error ErrTurnTooManyPeers = base::Error::New("turn: too many peers");
inline const base::Error ErrTurnTooLarge = base::Error::New("turn: data too large");
inline const base::Error ErrTurnRandom = base::Error::New("turn: random source failed");
// The stream from the server holds something other than STUN messages and
// ChannelData, or a message longer than allowed.
inline const base::Error ErrTurnFraming = base::Error::New("turn: malformed stream");

// The code and reason of an error response, found with Error::As.
struct TurnErrorCode : base::ErrorDetail {
  TurnErrorCode(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code = 0;
  std::string reason;
};

struct TurnOptions {
  std::string username;  // not empty
  std::string password;  // ASCII (see above)
  // The connection to the server is TCP or TLS: no retransmissions, and
  // ChannelData padded to 4 bytes.
  bool reliable = false;
  // LIFETIME asked for in Allocate and Refresh, in seconds; 0 leaves it to
  // the server (600 s by default).
  std::uint32_t lifetime = 0;
  std::string software;  // SOFTWARE of every request, when not empty
  std::chrono::milliseconds rto{500};
  int rc = 7;
  int rm = 16;
  std::chrono::milliseconds ti{39500};
};

enum class TurnState {
  kNew,         // Allocate not called yet
  kAllocating,  // Allocate sent
  kAllocated,
  kClosing,  // deallocating (Refresh with LIFETIME 0 sent)
  kClosed,
  kFailed,
};

const char* ToString(TurnState s);

class TurnClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Events, in the order they happened.
  struct Allocated {
    Address relayed;
    // Our address as the server sees it: a server-reflexive candidate.
    std::optional<Address> mapped;
    std::chrono::seconds lifetime{0};
  };
  // The allocation is gone or never came (ErrTurnAuth, ErrTurnAllocation,
  // ErrTurnTimeout). No output follows.
  struct Failed {
    base::Error error;
  };
  // The server answered a Refresh.
  struct Refreshed {
    std::chrono::seconds lifetime{0};
  };
  // Close finished. error is empty when the server confirmed the
  // deallocation or there was no allocation; otherwise the refusal
  // (ErrTurnAllocation with its code, 437 when it was already gone) or
  // ErrTurnTimeout.
  struct Closed {
    base::Error error;
  };
  // The first permission for peer's IP address is installed.
  struct PermissionCreated {
    Address peer;
  };
  // A permission or channel binding for peer failed (ErrTurnPeerRefused,
  // ErrTurnAuth, ErrTurnTimeout); data keeps flowing where it still can.
  struct PeerFailed {
    Address peer;
    base::Error error;
  };
  struct ChannelBound {
    Address peer;
    std::uint16_t channel = 0;
  };
  // Data a peer sent to the relayed address.
  struct PeerData {
    Address peer;
    base::Bytes data;
  };
  using Event = std::variant<Allocated, Failed, Refreshed, Closed, PermissionCreated, PeerFailed,
                             ChannelBound, PeerData>;

  struct Outputs {
    // Messages to write to the server, in order: one datagram each over UDP,
    // back to back on a stream.
    std::vector<base::Bytes> to_server;
    std::vector<Event> events;
  };

  // ErrTurnBadOptions.
  static base::Result<std::unique_ptr<TurnClient>> New(TurnOptions options);
  ~TurnClient();

  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Sends the first Allocate. ErrTurnAlreadyStarted, ErrTurnClosed,
  // ErrTurnRandom.
  base::Error Allocate(TimePoint now);

  // One STUN message or ChannelData message from the server. Malformed,
  // unexpected and unauthenticated messages are dropped.
  void HandleMessage(base::ByteView message, TimePoint now);
  void HandleTimeout(TimePoint now);
  // When HandleTimeout must run next; may be in the past. Nothing when only
  // messages or calls can make progress.
  std::optional<TimePoint> NextDeadline() const;

  // Everything queued since the last call.
  Outputs TakeOutputs();

  // A permission for peer's IP address (the port does not matter), kept
  // refreshed while the allocation lives. Nothing new when it exists.
  // ErrTurnNotAllocated, ErrTurnTooManyPeers, ErrTurnClosed.
  base::Error AddPermission(const Address& peer, TimePoint now);
  // A channel for peer's transport address (and a permission for its IP),
  // kept refreshed; data goes as ChannelData once the server confirms
  // (ChannelBound). Nothing new when one exists.
  // ErrTurnNotAllocated, ErrTurnTooManyPeers, ErrTurnClosed.
  base::Error BindChannel(const Address& peer, TimePoint now);

  // The message that carries data to peer through the relay, to write to the
  // server. ErrTurnNotAllocated, ErrTurnTooLarge, ErrTurnClosed,
  // ErrTurnRandom.
  base::Result<base::Bytes> Send(const Address& peer, base::ByteView data);

  // Deallocates (Refresh with LIFETIME 0) when allocated; Closed follows its
  // answer or time-out. Otherwise closed at once, with Closed as the last
  // event. An Allocate still in flight is abandoned: the server frees it when
  // its lifetime runs out.
  void Close(TimePoint now);

  TurnState state() const;
  std::optional<Address> relayed_address() const;
  // The channel bound to peer, once confirmed.
  std::optional<std::uint16_t> channel(const Address& peer) const;

 private:
  struct Impl;
  explicit TurnClient(std::unique_ptr<Impl> impl);

  mutable std::mutex mu;
  std::unique_ptr<Impl> impl_;
};

// ChannelData (RFC 8656, section 12.4): channel number, data length, data,
// and over streams zero padding to a multiple of 4 bytes. channel in
// 0x4000-0x4FFF, data at most 65535 bytes (ErrTurnTooLarge, ErrBadValue).
base::Result<base::Bytes> EncodeChannelData(std::uint16_t channel, base::ByteView data, bool pad);

// True when the first two bits are 01 (a ChannelData message, RFC 7983).
bool LooksLikeChannelData(base::ByteView bytes);

// Splits the byte stream of a TCP or TLS connection to a TURN server into
// STUN messages and ChannelData messages (RFC 8656, section 12.5): each is
// self-delimiting, ChannelData padded to 4 bytes on the wire. Messages come
// out whole, ChannelData without its padding. Anything else in the stream,
// a STUN length that is not a multiple of 4, a reserved channel number or a
// message longer than max_message is ErrTurnFraming, and the framer stays
// failed (the connection must be dropped).
class TurnStreamFramer {
 public:
  static constexpr std::size_t kDefaultMaxMessage = 65535 + stun::kHeaderSize;

  explicit TurnStreamFramer(std::size_t max_message = kDefaultMaxMessage);

  // Appends bytes read from the connection and returns the messages they
  // complete. ErrTurnFraming.
  base::Result<std::vector<base::Bytes>> Push(base::ByteView bytes);

  // Bytes held for an incomplete message.
  std::size_t buffered() const;

 private:
  mutable std::mutex mu;
  std::size_t max_message_;
  base::Bytes buf_;
  bool failed_ = false;
};

}  // namespace rtc
