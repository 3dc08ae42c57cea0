// UDP sockets on an Asio io_context, for the ICE agent: open one socket per
// local address, send datagrams from any thread, and receive every datagram
// on the io_context's thread. Nothing here blocks the caller.
#pragma once

#include <utility>  // before Asio: Boost 1.74 in C++20 needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/address.h"

namespace rtc {

inline const base::Error ErrUdpBind = base::Error::New("udp: bind failed");
inline const base::Error ErrUdpUnknownSocket = base::Error::New("udp: unknown socket");
inline const base::Error ErrUdpClosed = base::Error::New("udp: closed");

boost::asio::ip::udp::endpoint ToEndpoint(const Address& a);
Address FromEndpoint(const boost::asio::ip::udp::endpoint& e);

class UdpSockets {
 public:
  using SocketId = std::uint32_t;
  // On the io_context's thread, never under a lock of this object; the view
  // lives for the duration of the call.
  using OnReceive = std::function<void(SocketId socket, const Address& from, base::ByteView data)>;

  UdpSockets(boost::asio::io_context& io, OnReceive on_receive);
  // Closes; handlers still queued on the io_context find their socket closed
  // and touch nothing else.
  ~UdpSockets();
  UdpSockets(const UdpSockets&) = delete;
  UdpSockets& operator=(const UdpSockets&) = delete;

  // Binds a socket to local (port 0: an ephemeral port) and starts receiving.
  base::Result<SocketId> Open(const Address& local);
  // The bound address, with the real port.
  base::Result<Address> Local(SocketId socket);
  // Copies data and sends it from the io_context's thread; errors (a full
  // buffer, an unreachable address) drop the datagram, as UDP would.
  void Send(SocketId socket, const Address& to, base::ByteView data);
  // Closes one socket; unknown ids are ignored.
  void Close(SocketId socket);
  // Closes every socket; no receive callback starts after it returns.
  void Close();

 private:
  struct Socket;
  static void receive(std::shared_ptr<Socket> s);
  void shut(std::shared_ptr<Socket> s);

  boost::asio::io_context& io_;
  const std::shared_ptr<const OnReceive> on_receive_;
  mutable std::mutex mu;
  std::map<SocketId, std::shared_ptr<Socket>> sockets_;
  SocketId next_ = 1;
  bool closed_ = false;
};

}  // namespace rtc
