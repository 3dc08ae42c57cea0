// A signal server on loopback for the transport's tests: Boost.Beast on a
// thread of its own, plain or TLS. It records every request (target and
// Authorization) and the order in which connections open and close, refuses
// upgrades on demand, sends scripted first messages, echoes, and closes when
// told. Header-only, so that it needs no build rule of its own.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace roomclient::testing {

// A CA and a server certificate it signed, for 127.0.0.1, ::1 and
// localhost, made for the run (EC P-256).
struct TestCertificates {
  // Goes to the client as its extra trust anchor; the other two go to the server.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Throws, so that a failed OpenSSL call ends the test with the name of the step instead of leaving
// a broken certificate to be puzzled over later.
inline void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates. The value "hash" is computed from the subject's
  // public key, so the key must already be set on cert.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed, the CA.
inline X509* NewCertificate(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                            long serial) {
  X509* c = X509_new();
  Require(c != nullptr, "X509_new");
  // A self-signed certificate is its own issuer, so its subject name is copied into its issuer
  // field. The subject therefore has to be set before the issuer name in the chain below.
  X509* signer = issuer != nullptr ? issuer : c;
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid", and ends after a day.
  Require(
      X509_set_version(c, X509_VERSION_3) == 1 &&
          ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1 &&
          X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
          X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
          X509_set_pubkey(c, key) == 1 &&
          X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
          X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1,
      "fields");
  if (issuer == nullptr) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the address they dialled against this list. Addresses need IP entries, because
    // a DNS entry does not match an IP literal.
    AddExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it.
  Require(X509_sign(c, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return c;
}

// Runs one of OpenSSL's PEM writers, which return 1 on success, on a memory buffer and returns the
// text.
template <class Write>
std::string Pem(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  Require(b != nullptr && write(b) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace detail

inline TestCertificates MakeTestCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  detail::Require(ca_key != nullptr && key != nullptr, "EVP_EC_gen");
  // With a null issuer the CA is signed with its own key; the server certificate on the next line
  // is signed with that same CA key.
  X509* ca = detail::NewCertificate("signal test CA", ca_key, nullptr, ca_key, 1);
  X509* cert = detail::NewCertificate("localhost", key, ca, ca_key, 2);
  TestCertificates out;
  out.ca_pem = detail::Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
  out.cert_pem = detail::Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  out.key_pem = detail::Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

struct SignalServerOptions {
  std::string address = "127.0.0.1";  // or "::1"
  // Not owned. Null means plain TCP; otherwise the constructor loads the certificate and key from
  // it.
  const TestCertificates* tls = nullptr;
};

// GCC 12 wrongly reports Asio's recycling allocator of coroutine frames as
// a mismatched new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
class SignalServer {
 public:
  using Options = SignalServerOptions;
  // An upgrade answered with this instead of 101.
  struct Refusal {
    int status = 403;
    // With no value the header is left out, which is different from sending it empty.
    std::optional<std::string> retomada;  // the "X-VEXA-Retomada" header
    std::string body;
  };
  struct Request {
    // Counted from 1 in the order of acceptance; the same number appears in the events.
    int connection = 0;
    std::string target;
    std::string authorization;
    bool upgrade = false;
  };

  // A failure to parse the address, bind or listen returns early with ok() false and no thread
  // started, so that a test can decide to skip.
  explicit SignalServer(Options options = {}) : options_(std::move(options)) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return;
    acceptor_.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // Port 0 lets the system choose a free port, so tests can run side by side; the number chosen
    // is read back below.
    if (!ec) acceptor_.bind(tcp::endpoint(address, 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    if (options_.tls != nullptr) {
      tls_.use_certificate_chain(asio::buffer(options_.tls->cert_pem));
      tls_.use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
    }
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(ioc_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
    ok_ = true;
  }

  ~SignalServer() {
    // If the constructor gave up there is no thread to stop.
    if (!thread_.joinable()) return;
    // Sessions belong to the server's thread, so the closing is done there. Closed sockets make
    // the pending operations fail, the coroutines end, run() runs out of work and the join
    // returns. The closed sessions are erased later by their own coroutines, not while this loop
    // walks the map.
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& [id, s] : sessions_) s.close();
    });
    thread_.join();
  }

  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" (or [::1]); the transport turns http into ws.
  std::string Url(std::string_view scheme = "http") const {
    // An IPv6 literal needs brackets in a URL so that its colons are not taken for the port
    // separator.
    const bool v6 = options_.address.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + options_.address + "]" : options_.address) +
           ":" + std::to_string(port_);
  }

  void Refuse(Refusal r, int times = 1) {
    // Each refusal answers one upgrade and is then gone; plain requests do not use them up.
    std::lock_guard l(mu_);
    for (int i = 0; i < times; ++i) refusals_.push_back(r);
  }
  // Sent once right after the next accepted upgrade.
  void QueueFirst(std::string frame) {
    std::lock_guard l(mu_);
    firsts_.push_back(std::move(frame));
  }
  void SetEcho(bool on) {
    std::lock_guard l(mu_);
    echo_ = on;
  }
  // Requests are read and never answered.
  void SetSilent(bool on) {
    std::lock_guard l(mu_);
    silent_ = on;
  }
  void SetValidateAnswer(int status, std::string body) {
    // Given to every request that is not an upgrade, whatever its target.
    std::lock_guard l(mu_);
    validate_status_ = status;
    validate_body_ = std::move(body);
  }

  // To every open WebSocket.
  void Send(std::string frame) {
    // Posted, because sessions_ and the write queues are touched only on the server's thread. A
    // connection still in its handshake has no send function yet and is skipped.
    boost::asio::post(ioc_, [this, frame = std::move(frame)] {
      for (auto& [id, s] : sessions_) {
        if (s.send) s.send(frame);
      }
    });
  }
  // A close frame on every open WebSocket.
  void CloseAll() {
    boost::asio::post(ioc_, [this] {
      for (auto& [id, s] : sessions_) {
        if (s.shut) s.shut();
      }
    });
  }

  std::vector<Request> Requests() const {
    // Returns a copy, so the caller can look through it while the server goes on recording.
    std::lock_guard l(mu_);
    return requests_;
  }
  // "request N", "open N", "refused N", "closed N", in the order seen.
  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> Frames() const {
    std::lock_guard l(mu_);
    return frames_;
  }
  // Waits until pred holds (checked under the server's lock after every
  // change), at most `bound`: a guard against a hung test, not a time-out
  // under test.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // The lock is held while pred runs, so pred has to use the _locked accessors; Requests() or
    // Events() would lock mu_ again and hang.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, pred);
  }
  // For predicates given to WaitUntil (the lock is held).
  const std::vector<std::string>& events_locked() const { return events_; }
  const std::vector<std::string>& frames_locked() const { return frames_; }
  const std::vector<Request>& requests_locked() const { return requests_; }

 private:
  // What the server's thread keeps of an open connection.
  struct Session {
    // Replaced each time the stream moves, from TLS handshake to HTTP to WebSocket, because the
    // function refers to the object that holds the socket at that moment.
    std::function<void()> close;                   // the socket, at once
    std::function<void(const std::string&)> send;  // WebSockets only
    std::function<void()> shut;                    // close frame
  };

  template <class Stream>
  struct Ws {
    explicit Ws(Stream&& s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<Stream> ws;
    // The front element is the frame being written. Adding to the back of a deque leaves it in
    // place, so the buffer in use stays valid.
    std::deque<std::string> out;
    bool writing = false;
  };

  void Note(std::string event) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  boost::asio::awaitable<void> AcceptLoop() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    for (int id = 1;; ++id) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor ends the loop through this error.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      if (options_.tls != nullptr) {
        // Each connection gets its own coroutine, so a silent or slow one does not keep the next
        // from being accepted.
        asio::co_spawn(ioc_, ServeTls(std::move(socket), id), asio::detached);
      } else {
        asio::co_spawn(ioc_, Serve(std::move(socket), id), asio::detached);
      }
    }
  }

  boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket socket, int id) {
    namespace asio = boost::asio;
    using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
    Tls stream(std::move(socket), tls_);
    sessions_[id].close = [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    };
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // The close function refers to this local stream, which is about to be moved, so the entry
    // goes first; Serve registers a new one.
    sessions_.erase(id);
    if (ec) {
      // A failed handshake leaves this event and no request, which lets a test show that nothing
      // was sent over the connection.
      Note("tls failed " + std::to_string(id));
      co_return;
    }
    co_await Serve(std::move(stream), id);
  }

  template <class Stream>
  boost::asio::awaitable<void> Serve(Stream stream, int id) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    boost::system::error_code ec;
    // Puts errors into ec instead of throwing. Every await below shares this ec, so it is checked
    // before the next one overwrites it.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    sessions_[id].close = [&stream] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).close(ignored);
    };
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, token);
    if (ec) {
      // The entry refers to the stream in this coroutine's frame, so it must not outlive the
      // coroutine.
      sessions_.erase(id);
      co_return;
    }
    const bool upgrade = websocket::is_upgrade(req);
    std::optional<Refusal> refusal;
    bool silent;
    int validate_status;
    std::string validate_body;
    {
      // The request, its event and the settings that apply to it are handled under one lock, so a
      // waiting test sees them together. The block ends before the next co_await, so the mutex is
      // not held while the coroutine is suspended.
      std::lock_guard l(mu_);
      requests_.push_back(
          {id, std::string(req.target()), std::string(req[http::field::authorization]), upgrade});
      events_.push_back("request " + std::to_string(id));
      cv_.notify_all();
      if (upgrade && !refusals_.empty()) {
        refusal = refusals_.front();
        refusals_.pop_front();
      }
      silent = silent_;
      validate_status = validate_status_;
      validate_body = validate_body_;
    }
    if (silent) {
      // Holds the connection until the client lets go.
      char byte;
      // Reads from the raw socket, so it ends when the client closes the connection or sends
      // anything more.
      co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&byte, 1), token);
      Note("closed " + std::to_string(id));
      sessions_.erase(id);
      co_return;
    }
    // Plain requests and refused upgrades share this path; the refusal, if there is one, supplies
    // the status and body.
    if (!upgrade || refusal) {
      http::response<http::string_body> res;
      res.version(11);
      res.result(refusal ? refusal->status : validate_status);
      if (refusal && refusal->retomada) res.set("X-VEXA-Retomada", *refusal->retomada);
      res.body() = refusal ? refusal->body : validate_body;
      res.keep_alive(false);
      // Works out Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      co_await http::async_write(stream, res, token);
      if (refusal) Note("refused " + std::to_string(id));
      sessions_[id].close();
      sessions_.erase(id);
      co_return;
    }
    // The stream moves to the heap here and the old close function would refer to the emptied one,
    // so it is replaced before the next suspension.
    auto ws = std::make_shared<Ws<Stream>>(std::move(stream));
    sessions_[id].close = [ws] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws->ws).close(ignored);
    };
    // The upgrade request was already read as HTTP above, so it is passed in instead of being read
    // again.
    co_await ws->ws.async_accept(req, token);
    if (ec) {
      sessions_.erase(id);
      co_return;
    }
    ws->ws.binary(true);
    Note("open " + std::to_string(id));
    // Set before the first frame is queued, so a test that has received that frame can rely on
    // Send() reaching this connection.
    sessions_[id].send = [this, ws](const std::string& frame) { Queue(ws, frame); };
    // Starts the closing handshake only; the read loop below then fails and does the clean-up.
    sessions_[id].shut = [ws] {
      ws->ws.async_close(websocket::close_code::normal, [ws](boost::system::error_code) {});
    };
    std::optional<std::string> first;
    {
      std::lock_guard l(mu_);
      if (!firsts_.empty()) {
        first = std::move(firsts_.front());
        firsts_.pop_front();
      }
    }
    if (first) Queue(ws, *first);
    for (;;) {
      beast::flat_buffer in;
      co_await ws->ws.async_read(in, token);
      // A close frame and a dropped socket both end up here, so "closed N" does not tell which
      // side ended the connection.
      if (ec) break;
      std::string frame = beast::buffers_to_string(in.data());
      bool echo;
      {
        std::lock_guard l(mu_);
        frames_.push_back(frame);
        echo = echo_;
        cv_.notify_all();
      }
      if (echo) Queue(ws, frame);
    }
    Note("closed " + std::to_string(id));
    sessions_.erase(id);
  }

  // On the server's thread: one write at a time, in order.
  template <class Stream>
  void Queue(const std::shared_ptr<Ws<Stream>>& ws, std::string frame) {
    // A Beast stream allows one write at a time. With two frames queued, the first starts at once,
    // the second finds writing set and stays in out, and the first one's handler sends it.
    ws->out.push_back(std::move(frame));
    if (!ws->writing) WriteNext(ws);
  }
  template <class Stream>
  void WriteNext(const std::shared_ptr<Ws<Stream>>& ws) {
    if (ws->out.empty()) {
      ws->writing = false;
      return;
    }
    ws->writing = true;
    ws->ws.async_write(boost::asio::buffer(ws->out.front()),
                       [this, ws](boost::system::error_code ec, std::size_t) {
                         // Removed only once the write has finished, since the buffer points into
                         // this string.
                         ws->out.pop_front();
                         if (ec) {
                           // After a failed write the remaining frames are dropped, as the
                           // connection can no longer carry them.
                           ws->out.clear();
                           ws->writing = false;
                           return;
                         }
                         WriteNext(ws);
                       });
  }

  Options options_;
  // Declared before acceptor_, which is built from it and has to be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::map<int, Session> sessions_;  // the server's thread only

  // Guards the members below down to frames_, which both the test and the server's thread use;
  // changes that a test may wait for also notify cv_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Refusal> refusals_;
  std::deque<std::string> firsts_;
  bool echo_ = false;
  bool silent_ = false;
  int validate_status_ = 200;
  std::string validate_body_;
  std::vector<Request> requests_;
  std::vector<std::string> events_;
  std::vector<std::string> frames_;

  std::thread thread_;
};
#pragma GCC diagnostic pop

}  // namespace roomclient::testing
