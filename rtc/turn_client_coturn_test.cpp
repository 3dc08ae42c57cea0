// The client against coturn on loopback, over UDP, TCP and TLS: a real server
// of another make, started per test.
#include "rtc/turn_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rtc/interop/partner.h"
#include "rtc/interop/tls_turn_server.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using TimePoint = TurnClient::TimePoint;

// The connection to the server: a POSIX socket, possibly under TLS.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual int fd() const = 0;
  // True when the transport does not keep message boundaries. Wire::Until then cuts what it reads
  // into messages with the framer, and RunAgainstCoturn also uses it to set TurnOptions::reliable.
  virtual bool stream() const = 0;
  // Bytes already read from the socket but not handed out yet.
  virtual bool pending() const { return false; }
  // Until treats 0 and negative results as the end of the connection, with one exception: a
  // negative result with errno EAGAIN means nothing could be handed out yet and the pump should go
  // on.
  virtual ssize_t Read(std::uint8_t* buf, std::size_t n) { return recv(fd(), buf, n, 0); }
  // A partial send counts as failure, so true means the whole message was taken. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return instead of a SIGPIPE that would kill
  // the test process.
  virtual bool Write(base::ByteView b) {
    return send(fd(), b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
};

// Takes ownership of the descriptor and closes it when destroyed.
class SocketConn : public Conn {
 public:
  SocketConn(int fd, bool stream) : fd_(fd), stream_(stream) {}
  ~SocketConn() override { close(fd_); }
  int fd() const override { return fd_; }
  bool stream() const override { return stream_; }

 private:
  int fd_;
  bool stream_;
};

// Drives a client over a connection to the server, on the real clock plus an
// offset the test can jump forward.
class Wire {
 public:
  Wire(Conn& conn, TurnClient& c) : conn_(conn), c_(c) {}

  TimePoint Now() const { return std::chrono::steady_clock::now() + offset_; }
  // Moves only the client's idea of time. The server and the limit in Until stay on the real
  // clock, so the server does not see its allocation age.
  void Jump(std::chrono::seconds s) { offset_ += s; }

  // Pumps until pred holds or limit passes; false on time-out.
  bool Until(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
    // Measured without offset_, so a Jump does not use up the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Comes before pred because it sends what earlier client calls queued and moves new events
      // into the list that most predicates search.
      if (!Flush()) return false;
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      // Sleeps at most 50 ms, and less if the client's deadline is nearer: 20 ms away gives 20, an
      // overdue one gives 0, ten seconds away gives 50.
      int wait = 50;
      if (auto d = c_.NextDeadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
      }
      pollfd p{conn_.fd(), POLLIN, 0};
      // Bytes that TLS has already decrypted no longer make the socket readable, so poll would
      // sleep while a message waits. Checking pending() first skips the poll.
      if (conn_.pending() || poll(&p, 1, wait) == 1) {
        std::uint8_t buf[65536];
        const ssize_t n = conn_.Read(buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        const base::ByteView got(buf, static_cast<std::size_t>(n));
        if (conn_.stream()) {
          // One read can yield no message, one or several. The framer keeps an unfinished tail for
          // the next read, and a framing error ends the pump.
          auto msgs = framer_.Push(got);
          if (!msgs.ok()) return false;
          for (const auto& m : *msgs) Deliver(m);
        } else {
          Deliver(got);
        }
      }
      // Input is handled before timers, so an answer read in this round reaches the client before
      // its retransmission would fall due.
      if (auto d = c_.NextDeadline(); d && *d <= Now()) c_.HandleTimeout(Now());
    }
  }

  bool Write(base::ByteView b) { return conn_.Write(b); }

  bool Flush() {
    TurnClient::Outputs o = c_.TakeOutputs();
    bool ok = true;
    // Write stands left of && so that the remaining messages are still tried after one has failed.
    for (const auto& b : o.to_server) ok = Write(b) && ok;
    for (auto& e : o.events) events.push_back(std::move(e));
    return ok;
  }

  template <class T>
  const T* Find() const {
    for (const auto& e : events) {
      if (const T* t = std::get_if<T>(&e)) return t;
    }
    return nullptr;
  }
  template <class T>
  std::size_t Count() const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e);
    return n;
  }

  // Collected over the whole run and not cleared, so Count gives totals since the start. Pointers
  // from Find go stale when a later Flush makes the vector grow.
  std::vector<TurnClient::Event> events;
  // Messages from the server that were framed as ChannelData, which tells them apart from Data
  // indications.
  int channel_data_in = 0;

 private:
  void Deliver(base::ByteView m) {
    if (LooksLikeChannelData(m)) ++channel_data_in;
    c_.HandleMessage(m, Now());
  }

  Conn& conn_;
  TurnClient& c_;
  TurnStreamFramer framer_;
  std::chrono::seconds offset_{0};
};

std::uint16_t ServerPort(const interop::TurnServer& s) {
  const std::string url = s.url();
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A datagram at the peer socket, with the port it came from.
std::optional<std::pair<base::Bytes, std::uint16_t>> PeerRecv(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Gives up after five seconds, so a datagram lost on the way fails the test instead of hanging
  // it.
  if (poll(&p, 1, 5000) != 1) return std::nullopt;
  std::uint8_t buf[2048];
  sockaddr_in from{};
  socklen_t n = sizeof from;
  const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
  if (got < 0) return std::nullopt;
  return std::make_pair(base::Bytes(buf, buf + got), ntohs(from.sin_port));
}

// The whole life of an allocation over one connection to coturn.
void RunAgainstCoturn(Conn& conn) {
  const int fd = conn.fd();
  const bool stream = conn.stream();
  TurnOptions o;
  o.username = interop::TurnServer::kUser;
  o.password = interop::TurnServer::kPass;
  o.reliable = stream;
  auto made = TurnClient::New(o);
  ASSERT_TRUE(made.ok());
  // The first star opens the result, the second the client it owns. made must therefore outlive
  // both c and w.
  TurnClient& c = **made;
  Wire w(conn, c);

  ASSERT_TRUE(c.Allocate(w.Now()).ok());
  // Waits for any state other than kAllocating, so that a refusal shows in the next check at once
  // and not as a time-out.
  ASSERT_TRUE(w.Until([&] { return c.state() != TurnState::kAllocating; }));
  ASSERT_EQ(c.state(), TurnState::kAllocated);
  const auto* a = w.Find<TurnClient::Allocated>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->relayed.ToString().rfind("127.0.0.1:", 0), 0u) << a->relayed.ToString();
  ASSERT_TRUE(a->mapped.has_value());
  // Loopback has no address translation, so the mapped address the server reports must equal the
  // socket's own local address.
  sockaddr_in self{};
  socklen_t sn = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sn);
  EXPECT_EQ(*a->mapped, Address::V4({127, 0, 0, 1}, ntohs(self.sin_port)));
  // Copied because a points into w.events, which grows during later pumping.
  const Address relayed = a->relayed;

  const int peer_fd = interop::LoopbackUdpSocket();
  ASSERT_GE(peer_fd, 0);
  const Address peer = Address::V4({127, 0, 0, 1}, interop::PortOf(peer_fd));
  const sockaddr_in relay_sa = interop::Loopback(relayed.port);
  auto peer_says = [&](std::string_view s) {
    sendto(peer_fd, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&relay_sa),
           sizeof relay_sa);
  };
  auto heard = [&](std::string_view s) {
    // Builds a predicate for Until that matches both the sender and the text. It searches all
    // events so far, so each pong needs its own text.
    return [&w, s, peer] {
      for (const auto& e : w.events) {
        const auto* d = std::get_if<TurnClient::PeerData>(&e);
        if (d && d->peer == peer && base::AsText(d->data) == s) return true;
      }
      return false;
    };
  };

  // Send indication, answered with a Data indication.
  ASSERT_TRUE(c.AddPermission(peer, w.Now()).ok());
  ASSERT_TRUE(w.Until([&] { return w.Count<TurnClient::PermissionCreated>() == 1; }));
  auto out = c.Send(peer, base::AsBytes("ping 1"));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(LooksLikeChannelData(*out));
  // Send returns the encoded bytes and leaves the writing to the caller, unlike requests, which go
  // out through Flush.
  ASSERT_TRUE(w.Write(*out));
  auto got = PeerRecv(peer_fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::AsText(got->first), "ping 1");
  // The peer must see the relayed port as the source, not the client's own.
  EXPECT_EQ(got->second, relayed.port);
  peer_says("pong 1");
  ASSERT_TRUE(w.Until(heard("pong 1")));
  EXPECT_EQ(w.channel_data_in, 0);

  // ChannelData both ways once the channel is bound.
  ASSERT_TRUE(c.BindChannel(peer, w.Now()).ok());
  ASSERT_TRUE(w.Until([&] { return w.Count<TurnClient::ChannelBound>() == 1; }));
  out = c.Send(peer, base::AsBytes("ping 2"));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(LooksLikeChannelData(*out));
  ASSERT_TRUE(w.Write(*out));
  got = PeerRecv(peer_fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::AsText(got->first), "ping 2");
  peer_says("pong 2");
  ASSERT_TRUE(w.Until(heard("pong 2")));
  EXPECT_EQ(w.channel_data_in, 1);

  // Nine minutes later: allocation, permission and channel are refreshed.
  w.Jump(541s);
  ASSERT_TRUE(w.Until([&] { return w.Count<TurnClient::Refreshed>() == 1; }));
  // A request still waiting for its answer would keep a near retransmission deadline, so a next
  // deadline over 200 s away shows that the refreshes are settled. An empty deadline compares as
  // less and does not pass.
  ASSERT_TRUE(w.Until([&] { return c.NextDeadline() > w.Now() + 200s; }));
  EXPECT_EQ(w.Count<TurnClient::Failed>(), 0u);
  EXPECT_EQ(w.Count<TurnClient::PeerFailed>(), 0u);
  peer_says("pong 3");
  ASSERT_TRUE(w.Until(heard("pong 3")));

  // Deallocation is answered at once (a time-out would take 39.5 s).
  c.Close(w.Now());
  ASSERT_TRUE(w.Until([&] { return c.state() == TurnState::kClosed; }, 5s));
  ASSERT_NE(w.Find<TurnClient::Closed>(), nullptr);
  EXPECT_TRUE(w.Find<TurnClient::Closed>()->error.ok())
      << w.Find<TurnClient::Closed>()->error.Text();
  EXPECT_EQ(w.Count<TurnClient::Failed>(), 0u);
  close(peer_fd);
}

int Connected(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in to = interop::Loopback(port);
  // For UDP, connect sends nothing; it fixes the remote address so that plain send and recv work
  // and getsockname reports a definite local address.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TurnClientCoturn, OverUdp) {
  interop::TurnServer server;
  ASSERT_TRUE(server.ready());
  const int fd = Connected(SOCK_DGRAM, ServerPort(server));
  ASSERT_GE(fd, 0);
  // Owns fd from here on. Being declared after server, it is destroyed first, so the connection
  // closes before the server goes away.
  SocketConn conn(fd, /*stream=*/false);
  RunAgainstCoturn(conn);
}

TEST(TurnClientCoturn, OverTcp) {
  interop::TurnServer server;
  ASSERT_TRUE(server.ready());
  const int fd = Connected(SOCK_STREAM, ServerPort(server));
  ASSERT_GE(fd, 0);
  SocketConn conn(fd, /*stream=*/true);
  RunAgainstCoturn(conn);
}

// Client side of TLS over a connected TCP socket. The handshake runs in the constructor, which
// cannot return a result, so ok() must be checked before the first read or write.
class TlsConn : public Conn {
 public:
  TlsConn(int fd, X509* trusted) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), trusted);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // Chain checking alone would accept any certificate issued under the trusted one. This also
    // requires the certificate to name this IP address, and has to be set before the handshake.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
  }
  ~TlsConn() override {
    SSL_free(ssl_);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the destructor does so itself.
    SSL_CTX_free(ctx_);
    close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const override { return fd_; }
  bool stream() const override { return true; }
  bool pending() const override { return SSL_pending(ssl_) > 0; }
  ssize_t Read(std::uint8_t* buf, std::size_t n) override {
    // The socket is readable but may hold only a piece of a record.
    const int got = SSL_read(ssl_, buf, static_cast<int>(n));
    // Mapped to EAGAIN so that Until polls again instead of taking an incomplete record for a
    // closed connection.
    if (got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) {
      errno = EAGAIN;
      return -1;
    }
    return got;
  }
  bool Write(base::ByteView b) override {
    return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

TEST(TurnClientCoturn, OverTls) {
  interop::TlsTurnServer server;
  ASSERT_TRUE(server.ready());
  const int fd = Connected(SOCK_STREAM, server.tls_port());
  ASSERT_GE(fd, 0);
  // The server's own certificate is added as the trust anchor, so the handshake can be verified
  // without a public authority.
  TlsConn conn(fd, server.cert.cert);
  ASSERT_TRUE(conn.ok());
  RunAgainstCoturn(conn);
}

}  // namespace
}  // namespace rtc
