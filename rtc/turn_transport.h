// One TURN allocation on a network thread: the connection to the server
// (UDP, TCP, or TLS over TCP), the sans-IO TurnClient and its timer. The
// peer connection makes one per turn:/turns: server and gives the ICE agent
// its relayed address; what the agent sends on it goes through Send.
//
// turns: verifies the server's certificate (the system's roots plus any
// given in the options) and its name or IP address; a server that fails the
// check gets no credentials.
#pragma once

#include <utility>  // before Asio

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/address.h"
#include "rtc/turn_client.h"

namespace rtc {

inline const base::Error ErrTurnUrl = base::Error::New("turn: bad server url");
// Resolving, connecting to or the TLS handshake with the server failed, or
// the connection ended.
inline const base::Error ErrTurnConnection = base::Error::New("turn: connection to server failed");

enum class TurnTransportKind { kUdp, kTcp, kTls };

// "turn:host[:port][?transport=udp|tcp]" and "turns:host[:port][?transport=tcp]"
// (RFC 7065); ports 3478 and 5349 by default. ErrTurnUrl (also for
// turns over UDP, which would be DTLS).
struct TurnUrl {
  TurnTransportKind transport = TurnTransportKind::kUdp;
  std::string host;  // name or IP literal, without brackets
  std::uint16_t port = 3478;

  friend bool operator==(const TurnUrl&, const TurnUrl&) = default;
};
base::Result<TurnUrl> ParseTurnUrl(std::string_view url);

// "stun:host[:port]" (RFC 7064) with an IP literal: the server's address,
// port 3478 by default. ErrTurnUrl (a host name too: nothing resolves it).
base::Result<Address> ParseStunUrl(std::string_view url);

struct TurnTransportOptions {
  TurnUrl url;
  std::string username;
  std::string password;
  // Binds the UDP socket to loopback (tests: nothing leaves the machine).
  bool loopback_only = false;
  // PEM certificates trusted for turns: besides the system's (tests).
  std::string extra_ca_pem;
};

class TurnTransport {
 public:
  // On the network thread, never under a lock of this object.
  struct Callbacks {
    // server: the address the allocation was made on.
    std::function<void(const Address& relayed, const std::optional<Address>& mapped,
                       const Address& server)>
        on_allocated;
    // No allocation (any more): ErrTurnConnection, ErrTurnAuth,
    // ErrTurnAllocation, ErrTurnTimeout. Nothing follows it.
    std::function<void(base::Error)> on_failed;
    // Data a peer sent to the relayed address.
    std::function<void(const Address& peer, base::ByteView data)> on_data;
  };

  // Resolves, connects and allocates on io's thread. ErrTurnBadOptions.
  static base::Result<std::shared_ptr<TurnTransport>> Start(boost::asio::io_context& io,
                                                            TurnTransportOptions options,
                                                            Callbacks callbacks);
  // Closes the sockets without deallocating; must run on the network thread
  // or once it stopped.
  ~TurnTransport();
  TurnTransport(const TurnTransport&) = delete;
  TurnTransport& operator=(const TurnTransport&) = delete;

  // Data to peer through the relay, from any thread. The first data to a
  // peer also asks for a channel to it (which installs its permission); on
  // the network thread that request goes out before the data, so the
  // server lets the data through. Dropped, as UDP would, when there is no
  // allocation or the connection is backed up.
  void Send(const Address& peer, base::ByteView data);

  // Deallocates (best effort: the request is written, the answer not
  // awaited) and closes; no callback after it. From any thread.
  void Close();

  struct Impl;

 private:
  explicit TurnTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
