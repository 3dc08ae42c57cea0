/*
 * Parses STUN and TURN URLs and runs one TURN allocation over UDP, TCP or TLS. Start builds the
 * protocol client and posts the first step; from there control goes through resolving, connecting
 * and, for TLS, the handshake, until a read loop runs and the allocation is requested. Received
 * bytes go into the client, and drain then moves its output to the socket, its deadline to the
 * timer and its events to the callbacks. Sockets, timer and write queue are used on the network
 * thread, while a mutex guards the done flag and the list of requested peers, which Send touches
 * from other threads. Once done is set, handlers that still complete report nothing.
 */
#include "rtc/turn_transport.h"

#include <utility>  // before Asio

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/tls_client.h"
#include "rtc/address.h"
#include "rtc/udp.h"

namespace rtc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// A server that reads slowly gets no more than this queued on its stream;
// beyond it data is dropped, as a full UDP buffer would.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
// Peers a transport asks channels for (the client caps them too).
constexpr std::size_t kMaxPeers = 64;

// A string shorter than the prefix compares unequal, because substr stops at its end; "turn" does
// not match "turn:".
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Wraps ErrTurnUrl, so callers can test for it with Is whatever the reason text says. The STUN
// parser uses it too.
base::Error BadUrl(std::string_view why) {
  return base::Error::Wrap("%w: " + std::string(why), ErrTurnUrl);
}

// reg-name or IPv4 (RFC 3986), without percent-escapes: what a TURN server
// list holds in practice.
bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Goes through a UDP endpoint only to reuse FromEndpoint; the address and port may come from a TCP
// endpoint.
Address ToAddress(const asio::ip::address& ip, std::uint16_t port) {
  return FromEndpoint(udp::endpoint(ip, port));
}

}  // namespace

namespace {

// host [":" port] of a STUN or TURN URL; the port stays as given when absent.
base::Error ParseHostPort(std::string_view text, std::string& host, std::uint16_t& port) {
  // has_port is kept apart from port_text so that "host" (default port stays) differs from "host:"
  // (an empty port, which is an error).
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return BadUrl("unclosed IPv6 literal");
    // For "[2001:db8::1]:3480" the bracket closes at index 12, so the host is the 11 characters
    // from index 1 and ":3480" is left for the port.
    host = std::string(text.substr(1, close - 1));
    if (host.find(':') == std::string::npos || !ParseIpAddress(host, 0)) {
      return BadUrl("bad IPv6 literal");
    }
    text.remove_prefix(close + 1);
    if (!text.empty()) {
      if (text.front() != ':') return BadUrl("text after the host");
      port_text = text.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends the host, so an IPv6 literal without brackets is refused: "2001:db8::1"
    // gives host "2001" and port text "db8::1", which is too long for a port.
    const std::size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (!ValidHostName(host)) return BadUrl("bad host");
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (!has_port) return {};
  // At most five digits means v stays at or below 99999 and cannot overflow; "65536" gets through
  // the loop and is refused by the range check after it.
  if (port_text.empty() || port_text.size() > 5) return BadUrl("bad port");
  std::uint32_t v = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return BadUrl("bad port");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return BadUrl("bad port");
  port = static_cast<std::uint16_t>(v);
  return {};
}

}  // namespace

base::Result<TurnUrl> ParseTurnUrl(std::string_view url) {
  TurnUrl u;
  bool secure = false;
  if (StartsWithNoCase(url, "turns:")) {
    secure = true;
    url.remove_prefix(6);
  } else if (StartsWithNoCase(url, "turn:")) {
    url.remove_prefix(5);
  } else {
    return BadUrl("scheme");
  }
  std::string_view query;
  // The query is cut off before the host is parsed, since '?' is not a valid host character.
  if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // Set before ParseHostPort, which overwrites the port only when the URL names one.
  u.port = secure ? 5349 : 3478;
  if (base::Error e = ParseHostPort(url, u.host, u.port)) return e;
  std::string_view transport = secure ? "tcp" : "udp";
  if (!query.empty()) {
    if (!StartsWithNoCase(query, "transport=")) return BadUrl("unknown query");
    // The whole rest of the query is the value, so "transport=tcp&x=1" is compared as "tcp&x=1"
    // and refused as unsupported.
    transport = query.substr(10);
  }
  if (base::EqualFold(transport, "tcp")) {
    u.transport = secure ? TurnTransportKind::kTls : TurnTransportKind::kTcp;
  } else if (base::EqualFold(transport, "udp") && !secure) {
    u.transport = TurnTransportKind::kUdp;
  } else {
    return BadUrl("unsupported transport");
  }
  return u;
}

base::Result<Address> ParseStunUrl(std::string_view url) {
  if (!StartsWithNoCase(url, "stun:")) return BadUrl("scheme");
  url.remove_prefix(5);
  std::string host;
  std::uint16_t port = 3478;
  if (base::Error e = ParseHostPort(url, host, port)) return e;
  // ParseHostPort accepts host names as well; this is the step that turns them away.
  auto a = ParseIpAddress(host, port);
  if (!a) return BadUrl("host name");
  return *a;
}

// All the state of a running transport. It lives behind a shared_ptr so that pending handlers can
// hold a weak reference and find out whether the transport still exists.
struct TurnTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& c, TurnTransportOptions o, Callbacks b)
      : io(c), opt(std::move(o)), cb(std::move(b)) {}

  asio::io_context& io;
  const TurnTransportOptions opt;
  const Callbacks cb;
  std::unique_ptr<TurnClient> client;
  asio::steady_timer timer{io};
  tcp::resolver resolver{io};
  // The resolved address chosen for the connection; set before anything is sent, and handed to
  // on_allocated.
  Address server;

  // One of these carries the connection.
  std::optional<udp::socket> usock;
  // from is filled in by the pending UDP receive and compared with server_ep to discard datagrams
  // from other senders.
  udp::endpoint server_ep, from;
  std::optional<tcp::socket> tsock;
  std::optional<asio::ssl::context> tls_ctx;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  // Turns stream chunks into whole messages: one read may end inside a message or hold several.
  TurnStreamFramer framer;
  // Shared by the UDP, TCP and TLS read loops. Only one read is pending at a time, and the next
  // starts after the previous bytes have been handled.
  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(65536);
  // Messages for a stream, oldest first. While writing is true the front one is in use by
  // async_write and must stay in place.
  std::deque<base::Bytes> wq;
  // Sum of the sizes in wq, including the message being written.
  std::size_t wq_bytes = 0;
  bool writing = false;

  // Read from other threads by Send.
  std::mutex mu;
  bool done = false;  // failed or closed: no callback any more
  // Peers that a channel was asked for. Entries are never removed, so a peer is asked for once
  // even if the client refuses the channel.
  std::vector<Address> requested;

  bool stream() const { return opt.url.transport != TurnTransportKind::kUdp; }
  bool onThread() const { return io.get_executor().running_in_this_thread(); }

  // Wraps a member handler so that it does nothing once the Impl is gone. The locked pointer keeps
  // the Impl alive for the whole handler, even if a callback drops the last TurnTransport.
  template <class F>
  auto weak(F f) {
    return [w = weak_from_this(), f = std::move(f)](auto&&... args) mutable {
      if (auto self = w.lock()) f(*self, std::forward<decltype(args)>(args)...);
    };
  }

  bool isDone() {
    std::lock_guard l(mu);
    return done;
  }

  // Resolves through the TCP resolver for each transport; openUdp takes just the address and port
  // from the result.
  void start() {
    resolver.async_resolve(
        opt.url.host, std::to_string(opt.url.port),
        weak([](Impl& self, boost::system::error_code ec,
                const tcp::resolver::results_type& results) { self.onResolved(ec, results); }));
  }

  void onResolved(boost::system::error_code ec, const tcp::resolver::results_type& results) {
    if (isDone()) return;
    if (ec || results.empty()) return fail(connectionError("resolve", ec));
    // IPv4 first: that is what the loopback tests and most servers give.
    std::optional<tcp::endpoint> ep;
    for (const auto& r : results) {
      // Takes the first IPv4 result, or the first result if there is none: for v6, v4a, v4b it
      // ends with v4a. The other addresses are not tried if connecting fails.
      if (!ep || (r.endpoint().address().is_v4() && !ep->address().is_v4())) ep = r.endpoint();
    }
    server = ToAddress(ep->address(), ep->port());
    switch (opt.url.transport) {
      case TurnTransportKind::kUdp:
        return openUdp(*ep);
      case TurnTransportKind::kTcp:
        tsock.emplace(io);
        tsock->async_connect(*ep, weak([](Impl& self, boost::system::error_code e) {
          if (self.isDone()) return;
          if (e) return self.fail(self.connectionError("connect", e));
          // The read is started first because allocate may fail and close the socket; the pending
          // read is then cancelled instead of being started on a closed socket.
          self.readStream();
          self.allocate();
        }));
        return;
      case TurnTransportKind::kTls:
        return openTls(*ep);
    }
  }

  // Opens, binds and prepares the UDP socket; each step runs only if the one before it left ec
  // clear. The socket is not connected, so readUdp has to check the sender itself.
  void openUdp(const tcp::endpoint& ep) {
    server_ep = udp::endpoint(ep.address(), ep.port());
    usock.emplace(io);
    boost::system::error_code ec;
    const bool v4 = ep.address().is_v4();
    usock->open(v4 ? udp::v4() : udp::v6(), ec);
    asio::ip::address local;
    if (opt.loopback_only) {
      local = v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                 : asio::ip::address(asio::ip::address_v6::loopback());
    } else {
      local = v4 ? asio::ip::address(asio::ip::address_v4::any())
                 : asio::ip::address(asio::ip::address_v6::any());
    }
    // Port 0 lets the system choose a free port.
    if (!ec) usock->bind(udp::endpoint(local, 0), ec);
    // With non-blocking mode a full send buffer makes send_to fail at once and the datagram is
    // dropped, instead of stalling the network thread.
    if (!ec) usock->non_blocking(true, ec);
    if (ec) return fail(connectionError("bind", ec));
    // Relayed media arrives in key-frame bursts, as on the host sockets.
    boost::system::error_code ignored;
    usock->set_option(asio::socket_base::receive_buffer_size(1024 * 1024), ignored);
    readUdp();
    allocate();
  }

  void openTls(const tcp::endpoint& ep) {
    tls_ctx.emplace(asio::ssl::context::tls_client);
    // The context must be configured before the stream is built from it, as a stream takes over
    // the context's settings when it is created.
    if (base::Error e = base::tls::ConfigureClient(tls_ctx->native_handle(), opt.extra_ca_pem)) {
      return fail(connectionError("trusted certificates: " + e.Text(), {}));
    }
    tls.emplace(io, *tls_ctx);
    // The expected name has to be set before the handshake, which is when the certificate is
    // checked.
    if (base::Error e = base::tls::SetPeerName(tls->native_handle(), opt.url.host)) {
      return fail(connectionError("server name: " + e.Text(), {}));
    }
    tls->lowest_layer().async_connect(
        ep, weak([](Impl& self, boost::system::error_code e) {
          if (self.isDone()) return;
          if (e) return self.fail(self.connectionError("connect", e));
          self.tls->async_handshake(asio::ssl::stream_base::client,
                                    self.weak([](Impl& s, boost::system::error_code h) {
                                      if (s.isDone()) return;
                                      if (h) return s.fail(s.connectionError("TLS handshake", h));
                                      // Reached only after a successful handshake, so nothing of
                                      // the TURN exchange is written before the server has passed
                                      // it.
                                      s.readStream();
                                      s.allocate();
                                    }));
        }));
  }

  // Builds text such as "turn.example.com:3478: connect: ..." around ErrTurnConnection. An empty
  // ec adds no message, for failures that have no system error.
  base::Error connectionError(std::string_view step, boost::system::error_code ec) const {
    std::string text =
        "%w: " + opt.url.host + ":" + std::to_string(opt.url.port) + ": " + std::string(step);
    if (ec) text += ": " + ec.message();
    return base::Error::Wrap(text, ErrTurnConnection);
  }

  void allocate() {
    if (base::Error e = client->Allocate(Clock::now())) return fail(e);
    drain();
  }

  // Receives one datagram, handles it and starts again. Errors other than a cancelled operation do
  // not end the loop, as on a UDP socket they may concern a single earlier datagram.
  void readUdp() {
    usock->async_receive_from(
        asio::buffer(rbuf), from, weak([](Impl& self, boost::system::error_code ec, std::size_t n) {
          if (self.isDone() || ec == asio::error::operation_aborted) return;
          // Only the server speaks on this socket.
          if (!ec && self.from == self.server_ep) {
            self.client->HandleMessage(base::ByteView(self.rbuf.data(), n), Clock::now());
            self.drain();
          }
          // Checked again because drain may have run a callback that closed the transport, or
          // reported a failure.
          if (!self.isDone()) self.readUdp();
        }));
  }

  // The stream counterpart of readUdp. Here a read error, end of stream included, or a framing
  // error ends the transport, since the byte stream cannot be picked up again.
  void readStream() {
    auto handler = weak([](Impl& self, boost::system::error_code ec, std::size_t n) {
      if (self.isDone()) return;
      if (ec) return self.fail(self.connectionError("read", ec));
      auto messages = self.framer.Push(base::ByteView(self.rbuf.data(), n));
      if (!messages.ok()) return self.fail(messages.error());
      const auto now = Clock::now();
      for (const base::Bytes& m : *messages) self.client->HandleMessage(m, now);
      self.drain();
      if (!self.isDone()) self.readStream();
    });
    if (tls) {
      tls->async_read_some(asio::buffer(rbuf), std::move(handler));
    } else {
      tsock->async_read_some(asio::buffer(rbuf), std::move(handler));
    }
  }

  // On the network thread.
  void write(base::Bytes message) {
    if (usock) {
      boost::system::error_code ec;
      usock->send_to(asio::buffer(message), server_ep, 0, ec);  // lost when it fails, as UDP
      return;
    }
    if (!tsock && !tls) return;
    // The whole message is dropped, never a part of it, so the stream stays correctly framed. With
    // 4194000 bytes queued, a 200-byte message still fits under 4194304 and a 500-byte one does
    // not.
    if (wq_bytes + message.size() > kMaxQueued) return;
    wq_bytes += message.size();
    wq.push_back(std::move(message));
    writeNext();
  }

  // Keeps a single async_write in flight. Two at once could mix their bytes on the stream, as each
  // may take several partial writes.
  void writeNext() {
    if (writing || wq.empty()) return;
    writing = true;
    // Does not look at done: after closeHere the queue must still empty so that the deallocation
    // request gets out. A write error at that point is harmless, because fail returns early once
    // done is set.
    auto handler = weak([](Impl& self, boost::system::error_code ec, std::size_t) {
      self.writing = false;
      self.wq_bytes -= self.wq.front().size();
      self.wq.pop_front();
      if (ec) return self.fail(self.connectionError("write", ec));
      self.writeNext();
    });
    if (tls) {
      asio::async_write(*tls, asio::buffer(wq.front()), std::move(handler));
    } else {
      asio::async_write(*tsock, asio::buffer(wq.front()), std::move(handler));
    }
  }

  // Writes what the client queued, re-arms its timer and reports its events.
  void drain() {
    // The outputs are moved into a local first, because a callback below may call Send, which can
    // enter drain again on this thread.
    TurnClient::Outputs out = client->TakeOutputs();
    for (base::Bytes& m : out.to_server) write(std::move(m));
    // Comes before the events: a callback may close the transport, and the timer it cancels must
    // not be armed again afterwards.
    rearm();
    for (const TurnClient::Event& e : out.events) {
      // Asked before each event, so that nothing is reported after a failure or after a callback
      // has called Close.
      if (isDone()) return;
      if (const auto* a = std::get_if<TurnClient::Allocated>(&e)) {
        if (cb.on_allocated) cb.on_allocated(a->relayed, a->mapped, server);
      } else if (const auto* d = std::get_if<TurnClient::PeerData>(&e)) {
        if (cb.on_data) cb.on_data(d->peer, d->data);
      } else if (const auto* f = std::get_if<TurnClient::Failed>(&e)) {
        fail(f->error);
      }
    }
  }

  void rearm() {
    const auto next = client->NextDeadline();
    if (!next) {
      timer.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns;
    // the latest deadline replaces the old one.
    timer.expires_at(*next);
    timer.async_wait(weak([](Impl& self, boost::system::error_code ec) {
      if (ec || self.isDone()) return;
      self.client->HandleTimeout(Clock::now());
      self.drain();
    }));
  }

  // Ends the transport and reports it once: the first caller sets done and later ones return. The
  // callback runs after the lock is released, so it may call Send or Close without deadlock.
  void fail(base::Error e) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
    }
    timer.cancel();
    shut();
    if (cb.on_failed) cb.on_failed(std::move(e));
  }

  void shut() {
    boost::system::error_code ignored;
    resolver.cancel();
    if (usock) usock->close(ignored);
    if (tsock) tsock->close(ignored);
    if (tls) tls->lowest_layer().close(ignored);
  }

  // Asks for a channel to peer the first time; true when it is new.
  bool firstTo(const Address& peer) {
    std::lock_guard l(mu);
    if (done || requested.size() >= kMaxPeers ||
        std::find(requested.begin(), requested.end(), peer) != requested.end()) {
      return false;
    }
    requested.push_back(peer);
    return true;
  }

  void bind(const Address& peer) {
    if (isDone()) return;
    client->BindChannel(peer, Clock::now());  // refused: data goes as indications
    drain();
  }

  // Sets done first, which silences the callbacks, then writes the client's last output directly,
  // as drain would also re-arm the timer and report events. A UDP send has finished when write
  // returns, so that socket can be closed at once.
  void closeHere() {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
    }
    timer.cancel();
    if (client->state() == TurnState::kAllocated) {
      client->Close(Clock::now());
      for (base::Bytes& m : client->TakeOutputs().to_server) write(std::move(m));
    }
    if (!stream()) shut();  // a stream keeps its socket until the write is done
  }
};

base::Result<std::shared_ptr<TurnTransport>> TurnTransport::Start(asio::io_context& io,
                                                                  TurnTransportOptions options,
                                                                  Callbacks callbacks) {
  TurnOptions to;
  // The credentials are copied here because options is moved into the Impl further down.
  to.username = options.username;
  to.password = options.password;
  to.reliable = options.url.transport != TurnTransportKind::kUdp;
  auto client = TurnClient::New(std::move(to));
  if (!client.ok()) return client.error();
  auto impl = std::make_shared<Impl>(io, std::move(options), std::move(callbacks));
  impl->client = std::move(*client);
  // Posted even when Start is called on the network thread, so on that thread no callback can run
  // before Start has returned. The weak pointer drops the step if the transport is destroyed
  // first.
  asio::post(io, [w = std::weak_ptr<Impl>(impl)] {
    if (auto self = w.lock()) self->start();
  });
  return std::shared_ptr<TurnTransport>(new TurnTransport(std::move(impl)));
}

TurnTransport::TurnTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets done without calling on_failed. A handler already holding the Impl may outlive this object,
// and the flag is what stops it from reporting.
TurnTransport::~TurnTransport() {
  {
    std::lock_guard l(impl_->mu);
    impl_->done = true;
  }
  impl_->timer.cancel();
  impl_->shut();
}

// firstTo decides under the lock whether this call also asks for a channel. Off the network thread
// the request and the write are posted separately, request first, because the socket and the queue
// belong to that thread.
void TurnTransport::Send(const Address& peer, base::ByteView data) {
  Impl& i = *impl_;
  const bool first = i.firstTo(peer);
  if (i.onThread()) {
    if (first) i.bind(peer);
    auto m = i.client->Send(peer, data);
    if (m.ok() && !i.isDone()) i.write(std::move(*m));
    return;
  }
  std::weak_ptr<Impl> w = impl_;
  if (first) {
    asio::post(i.io, [w, peer] {
      if (auto self = w.lock()) self->bind(peer);
    });
  }
  auto m = i.client->Send(peer, data);
  if (!m.ok()) return;
  asio::post(i.io, [w, m = std::move(*m)]() mutable {
    // The transport may have been closed or destroyed between the post and this handler; the
    // message is then dropped.
    auto self = w.lock();
    if (self && !self->isDone()) self->write(std::move(m));
  });
}

void TurnTransport::Close() {
  if (impl_->onThread()) return impl_->closeHere();
  asio::post(impl_->io, [w = std::weak_ptr<Impl>(impl_)] {
    if (auto self = w.lock()) self->closeHere();
  });
}

}  // namespace rtc
