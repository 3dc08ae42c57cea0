/*
 * Manages a set of UDP sockets on an io_context, addressed by id and usable from other threads.
 * Open binds a socket, enters it in a map and posts its receive loop; Send looks the id up and
 * posts the datagram; closing removes the entry and posts the actual close. The mutex covers the
 * map, the id counter and the closed flag, and is not held while a datagram is delivered. Handlers
 * own their socket through a shared_ptr and not the manager, so they can finish after it is gone.
 */
#include "rtc/udp.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace rtc {

namespace {
constexpr int kReceiveBuffer = 1024 * 1024;
}  // namespace

namespace asio = boost::asio;
using udp = asio::ip::udp;

// For IPv4 only the first four bytes of a.ip are used.
udp::endpoint ToEndpoint(const Address& a) {
  if (a.family == Family::kIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 16);
  return {asio::ip::address_v6(b), a.port};
}

// The family follows the endpoint's own type, so an IPv4-mapped IPv6 address stays IPv6. An IPv6
// scope id is not carried over.
Address FromEndpoint(const udp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return Address::V4({b[0], b[1], b[2], b[3]}, e.port());
  }
  const auto b = ip.to_v6().to_bytes();
  std::array<std::uint8_t, 16> v;
  std::memcpy(v.data(), b.data(), 16);
  return Address::V6(v, e.port());
}

struct UdpSockets::Socket {
  Socket(asio::io_context& io, SocketId i, std::shared_ptr<const OnReceive> cb)
      : id(i), sock(io), on_receive(std::move(cb)) {}
  const SocketId id;
  udp::socket sock;
  // Shared with the manager, so the callback still exists for a handler that runs after the
  // manager is destroyed.
  const std::shared_ptr<const OnReceive> on_receive;
  udp::endpoint from;
  // The largest UDP payload: a datagram is never truncated.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
  // Atomic because shut clears it on the caller's thread while handlers read it on the
  // io_context's.
  std::atomic<bool> open{true};
};

UdpSockets::UdpSockets(asio::io_context& io, OnReceive on_receive)
    : io_(io), on_receive_(std::make_shared<const OnReceive>(std::move(on_receive))) {}

UdpSockets::~UdpSockets() { Close(); }

base::Result<UdpSockets::SocketId> UdpSockets::Open(const Address& local) {
  const udp::endpoint ep = ToEndpoint(local);
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu);
    // Checked here and again before the insertion, since the lock is released while the socket is
    // opened and bound. Without the second check, a Close in between would miss this socket and
    // leave it open.
    if (closed_) return ErrUdpClosed;
    s = std::make_shared<Socket>(io_, next_++, on_receive_);
  }
  boost::system::error_code ec;
  s->sock.open(ep.protocol(), ec);
  // Must be set before bind. It keeps an IPv6 socket from claiming IPv4 traffic too, so an IPv4
  // socket can use the same port.
  if (!ec && ep.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(ep, ec);
  if (ec) return base::Error::Wrap("%w: " + local.ToString() + ": " + ec.message(), ErrUdpBind);
  // A key frame arrives as a burst of a few hundred datagrams, more than the
  // usual default buffer holds. Best effort: the system may cap it.
  boost::system::error_code ignored;
  s->sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  {
    std::lock_guard l(mu);
    if (closed_) return ErrUdpClosed;
    sockets_.emplace(s->id, s);
  }
  asio::post(io_, [s] { receive(s); });
  return s->id;
}

// Asks the socket itself, which gives the real port when Open was called with port 0.
base::Result<Address> UdpSockets::Local(SocketId id) {
  std::lock_guard l(mu);
  const auto it = sockets_.find(id);
  if (it == sockets_.end()) return ErrUdpUnknownSocket;
  boost::system::error_code ec;
  const udp::endpoint ep = it->second->sock.local_endpoint(ec);
  if (ec) return ErrUdpUnknownSocket;
  return FromEndpoint(ep);
}

// Keeps one receive pending per socket, as buf and from are reused. The view given to the callback
// is therefore valid only until the callback returns.
void UdpSockets::receive(std::shared_ptr<Socket> s) {
  if (!s->open) return;
  s->sock.async_receive_from(
      asio::buffer(s->buf), s->from, [s](boost::system::error_code ec, std::size_t n) {
        if (!s->open || ec == asio::error::operation_aborted) return;
        // Other errors (an ICMP unreachable reported on the socket) concern
        // one earlier datagram; keep receiving.
        if (!ec) (*s->on_receive)(s->id, FromEndpoint(s->from), base::ByteView(s->buf.data(), n));
        receive(s);
      });
}

// An unknown or closed id and a failed send are both silent, as datagrams may get lost anyway.
void UdpSockets::Send(SocketId id, const Address& to, base::ByteView data) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu);
    const auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    s = it->second;
  }
  // The send runs later, when the caller's buffer may be gone, so the posted handler keeps its own
  // copy.
  auto copy = std::make_shared<base::Bytes>(data.begin(), data.end());
  asio::post(io_, [s, copy, ep = ToEndpoint(to)] {
    if (!s->open) return;
    boost::system::error_code ec;
    s->sock.send_to(asio::buffer(*copy), ep, 0, ec);
  });
}

void UdpSockets::shut(std::shared_ptr<Socket> s) {
  s->open = false;
  // Closing from another thread than the io_context's is allowed for a
  // socket with pending operations only through post; the handlers see
  // open == false and stop.
  asio::post(io_, [s] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
}

void UdpSockets::Close(SocketId id) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu);
    const auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    s = std::move(it->second);
    sockets_.erase(it);
  }
  // Called after the lock is released; the entry is already out of the map, so a second Close with
  // the same id finds nothing.
  shut(std::move(s));
}

void UdpSockets::Close() {
  std::map<SocketId, std::shared_ptr<Socket>> all;
  {
    std::lock_guard l(mu);
    // Set under the same lock as the swap, so a socket being opened is either in the map and
    // closed below, or refused by Open's second check. Calling Close again finds an empty map. A
    // callback already running is not waited for.
    closed_ = true;
    all.swap(sockets_);
  }
  for (auto& [id, s] : all) shut(s);
}

}  // namespace rtc
