#include "roomclient/signal_transport.h"

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

#include "base/strings.h"
#include "base/thread.h"
#include "base/tls_client.h"
#include "base/url.h"
#include "roomclient/log.h"

namespace roomclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A hostile server cannot make us buffer more than this per message.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint64_t kMaxValidateBody = 64 * 1024;
// A refused upgrade's body in the log is cut here (the detail keeps it all).
constexpr std::size_t kMaxLoggedBody = 1024;

// Network failures other than name resolution: the system's text follows.
const base::Error ErrDialFailed = base::Error::New("signal dial failed");
const base::Error ErrConnectionFailed = base::Error::New("signal connection failed");
const base::Error ErrValidateFailed = base::Error::New("signal validation request failed");
// An operation ended by Close (or by a done context, whose error is returned instead).
const base::Error ErrAborted = base::Error::New("signal connection closed");

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An error whose text is exactly `text` and whose identity is id.
base::Error Texted(const base::Error& id, const std::string& text) {
  // Wrap would put id's text in place of a "%w" coming from the server.
  if (text.find("%w") != std::string::npos) return base::Error::Wrap("%w: " + text, id);
  return base::Error::Wrap(text, id);
}

base::Error Failure(const base::Error& id, const error_code& ec) {
  return base::Error::Wrap("%w: " + ec.message(), id);
}

// Double-quoted with escapes, as Go's %q writes it (the server's own texts
// quote URLs that way).
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Query values: unreserved characters as they are, space as '+', the rest
// percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Where a ws/wss or http/https URL built by SignalUrl leads.
struct Target {
  bool tls = false;
  std::string host;  // for resolution and the certificate check
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

base::Result<Target> TargetOf(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u.ok()) return base::Error::Wrap("%w: " + u.error().Text(), ErrInvalidParameter);
  Target t;
  if (u->scheme == "wss" || u->scheme == "https") {
    t.tls = true;
  } else if (u->scheme != "ws" && u->scheme != "http") {
    return base::Error::Wrap("%w: unsupported scheme " + Quote(u->scheme), ErrInvalidParameter);
  }
  t.host = u->host;
  t.port = u->port == 0 ? (t.tls ? "443" : "80") : std::to_string(u->port);
  t.host_header = u->authority;
  t.resource = u->target.starts_with('/') ? u->target : "/" + u->target;
  return t;
}

// Name resolution on a thread of its own: getaddrinfo cannot be interrupted,
// and a done context must end a dial at once.
base::Result<std::vector<tcp::endpoint>> Resolve(const base::ContextPtr& ctx,
                                                 const std::string& host, const std::string& port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned n = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (err != std::errc() || end != port.data() + port.size() || n > 65535) {
      return base::Error::Wrap("%w: invalid port " + Quote(port), ErrInvalidParameter);
    }
    return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<std::uint16_t>(n))};
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  base::Detach(std::thread([lookup, host, port] {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    error_code e;
    auto results = resolver.resolve(host, port, e);
    std::lock_guard l(lookup->mu);
    lookup->ec = e;
    for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
    lookup->done = true;
    lookup->cv.notify_all();
  }));
  const auto hook = ctx->OnCancel([lookup] {
    std::lock_guard l(lookup->mu);
    lookup->cancelled = true;
    lookup->cv.notify_all();
  });
  std::unique_lock l(lookup->mu);
  const auto over = [&] { return lookup->done || lookup->cancelled; };
  if (const auto deadline = ctx->Deadline()) {
    lookup->cv.wait_until(l, *deadline, over);
  } else {
    lookup->cv.wait(l, over);
  }
  ctx->RemoveOnCancel(hook);
  if (!lookup->done) return ctx->Err() ? ctx->Err() : base::ErrCanceled;
  if (lookup->ec || lookup->endpoints.empty()) return ErrCouldNotDial;
  return lookup->endpoints;
}

// One network conversation and the thread that drives it. Every stream
// operation runs on that thread; callers post work and wait, and a done
// context or Close aborts it by closing the socket, which ends whatever is
// pending there at once.
class Link {
 public:
  Link() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Closes the socket; returns once it is closed. Idempotent.
  void Close() {
    std::promise<void> closed;
    asio::post(ioc_, [this, &closed] {
      Abort();
      closed.set_value();
    });
    closed.get_future().wait();
  }

 protected:
  using Done = std::function<void(base::Error)>;

  // Closes and lets the thread run out; derived destructors call it before
  // their streams go.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      // Late context hooks post nothing from here on.
      std::lock_guard l(alive_->mu);
      alive_->yes = false;
    }
    Close();
    work_.reset();
    thread_.join();
  }

  // Runs start(done) on the thread and waits for done. A done ctx (null:
  // none) aborts the operation; its error is then the answer.
  base::Error Run(const base::ContextPtr& ctx, std::function<void(Done)> start) {
    auto result = std::make_shared<std::promise<base::Error>>();
    auto finished = result->get_future();
    asio::post(ioc_, [start = std::move(start), result] {
      start([result](base::Error e) { result->set_value(std::move(e)); });
    });
    if (!ctx) return finished.get();
    // The hook may run after RemoveOnCancel (Context calls hooks outside its
    // lock), so it holds what it touches: an abort posted to a Link gone by
    // then is never run.
    auto alive = alive_;
    auto* ioc = &ioc_;
    const auto hook = ctx->OnCancel([this, alive, ioc] {
      std::lock_guard l(alive->mu);
      if (alive->yes) asio::post(*ioc, [this] { Abort(); });
    });
    if (const auto deadline = ctx->Deadline()) {
      if (finished.wait_until(*deadline) != std::future_status::ready) {
        asio::post(ioc_, [this] { Abort(); });
      }
    }
    base::Error e = finished.get();
    ctx->RemoveOnCancel(hook);
    if (e && ctx->Err()) return ctx->Err();
    return e;
  }

  // On the thread: close the socket and refuse further steps.
  void Abort() {
    aborted_ = true;
    error_code ignored;
    Socket().close(ignored);
  }
  virtual tcp::socket& Socket() = 0;

  // Connects and, for TLS, checks the server; next is the TCP socket or the
  // TLS stream over it.
  template <class Next>
  asio::awaitable<base::Error> ConnectLayer(Next& next, std::vector<tcp::endpoint> endpoints,
                                            std::string host) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if (aborted_) co_return ErrAborted;
    co_await asio::async_connect(beast::get_lowest_layer(next), endpoints, token);
    if (aborted_) co_return ErrAborted;
    if (ec) co_return Failure(ErrDialFailed, ec);
    // Signalling is small request/answer traffic: no Nagle delay.
    beast::get_lowest_layer(next).set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
      if (base::Error e = base::tls::SetPeerName(next.native_handle(), host); e) co_return e;
      co_await next.async_handshake(ssl::stream_base::client, token);
      if (aborted_) co_return ErrAborted;
      if (ec) co_return Failure(ErrDialFailed, ec);
    }
    co_return base::Error{};
  }

  // Starts a coroutine on the thread; done gets its answer.
  void Spawn(asio::awaitable<base::Error> op, Done done) {
    asio::co_spawn(ioc_, std::move(op),
                   [done = std::move(done)](std::exception_ptr ex, base::Error e) {
                     if (ex) e = ErrConnectionFailed;
                     done(std::move(e));
                   });
  }

  asio::io_context ioc_;
  bool aborted_ = false;  // the thread's own

 private:
  struct Alive {
    std::mutex mu;
    bool yes = true;
  };

  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ssl::context when Next is a TLS stream, nothing otherwise. Configured on
// construction: an SSL takes its verification settings from the context
// when it is made, so the stream must come after.
template <class Next>
struct TlsContext {
  explicit TlsContext(std::string_view) {}
  base::Error setup;
};
template <>
struct TlsContext<ssl::stream<tcp::socket>> {
  explicit TlsContext(std::string_view extra_ca)
      : setup(base::tls::ConfigureClient(ctx.native_handle(), extra_ca)) {}
  ssl::context ctx{ssl::context::tls_client};
  base::Error setup;
};

// Next, or a stream over Next (the WebSocket), for a connection made on ioc.
template <class Stream, class Next>
std::unique_ptr<Stream> NewStream(asio::io_context& ioc, TlsContext<Next>& tls) {
  if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
    return std::make_unique<Stream>(ioc, tls.ctx);
  } else {
    (void)tls;
    return std::make_unique<Stream>(ioc);
  }
}

// The signal WebSocket.
class Conn : public Link {
 public:
  // Resolves, connects, checks the certificate (wss) and upgrades.
  virtual base::Error Dial(const base::ContextPtr& ctx, const Target& target,
                           std::string_view token) = 0;
  // The next message; ctx may be null (the reader: until Close).
  virtual base::Result<std::string> Read(const base::ContextPtr& ctx) = 0;
  // Queues one binary frame; the future says when it was written. Frames go
  // out in the order of the calls.
  virtual std::future<base::Error> Write(std::string frame) = 0;
};

template <class Next>
class WsConn final : public Conn {
 public:
  explicit WsConn(std::string_view extra_ca)
      : tls_(extra_ca), ws_(NewStream<websocket::stream<Next>>(ioc_, tls_)) {}
  ~WsConn() override { Stop(); }

  base::Error Dial(const base::ContextPtr& ctx, const Target& target,
                   std::string_view token) override {
    if (tls_.setup) return tls_.setup;
    auto endpoints = Resolve(ctx, target.host, target.port);
    if (!endpoints.ok()) return endpoints.error();
    return Run(ctx, [&, eps = std::move(*endpoints)](Done done) mutable {
      Spawn(Upgrade(std::move(eps), target, "Bearer " + std::string(token)), std::move(done));
    });
  }

  base::Result<std::string> Read(const base::ContextPtr& ctx) override {
    std::string message;
    base::Error e = Run(ctx, [this, &message](Done done) {
      if (aborted_) return done(ErrAborted);
      ws_->async_read(buffer_, [this, &message, done](error_code ec, std::size_t) {
        if (ec) return done(aborted_ ? ErrAborted : Failure(ErrConnectionFailed, ec));
        message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        done({});
      });
    });
    if (e) return e;
    return message;
  }

  std::future<base::Error> Write(std::string frame) override {
    auto written = std::make_shared<std::promise<base::Error>>();
    auto f = written->get_future();
    asio::post(ioc_, [this, frame = std::move(frame), written]() mutable {
      writes_.push_back({std::move(frame), std::move(written)});
      if (writes_.size() == 1) WriteNext();
    });
    return f;
  }

 private:
  struct Pending {
    std::string frame;
    std::shared_ptr<std::promise<base::Error>> written;
  };

  tcp::socket& Socket() override { return beast::get_lowest_layer(*ws_); }

  asio::awaitable<base::Error> Upgrade(std::vector<tcp::endpoint> endpoints, Target target,
                                       std::string authorization) {
    if (base::Error e = co_await ConnectLayer(ws_->next_layer(), std::move(endpoints), target.host);
        e) {
      co_return e;
    }
    ws_->read_message_max(kMaxMessage);
    ws_->binary(true);
    ws_->set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& req) {
          req.set(http::field::authorization, authorization);
        }));
    error_code ec;
    websocket::response_type res;
    co_await ws_->async_handshake(res, target.host_header, target.resource,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (aborted_) co_return ErrAborted;
    if (ec == websocket::error::upgrade_declined) co_return Rejection(res);
    if (ec) co_return Failure(ErrDialFailed, ec);
    co_return base::Error{};
  }

  static base::Error Rejection(const websocket::response_type& res) {
    auto detail = std::make_shared<HandshakeRejection>();
    detail->status = static_cast<int>(res.result_int());
    const auto it = res.find("X-VEXA-Retomada");
    detail->slot_occupied =
        detail->status == 403 && it != res.end() &&
        base::EqualFold(Trim({it->value().data(), it->value().size()}), "vaga_ocupada");
    detail->body = res.body();
    std::string text = "signal handshake rejected: status " + std::to_string(detail->status);
    if (!detail->body.empty()) text += ": " + std::string(Trim(detail->body));
    const bool occupied = detail->slot_occupied;
    // The text is exactly `text`; identity and detail travel in the chain.
    return Texted(base::Error::Join({ErrHandshakeRejected,
                                     base::Error::WithDetail(occupied ? "slot occupied" : "refused",
                                                             std::move(detail))}),
                  text);
  }

  // On the thread: writes the queue's head; the rest follow in order.
  void WriteNext() {
    if (aborted_) {
      for (auto& w : writes_) w.written->set_value(ErrAborted);
      writes_.clear();
      return;
    }
    ws_->async_write(asio::buffer(writes_.front().frame), [this](error_code ec, std::size_t) {
      writes_.front().written->set_value(
          ec ? (aborted_ ? ErrAborted : Failure(ErrConnectionFailed, ec)) : base::Error{});
      writes_.pop_front();
      if (ec) {
        // The stream is unusable after a failed write.
        for (auto& w : writes_) w.written->set_value(Failure(ErrConnectionFailed, ec));
        writes_.clear();
        return;
      }
      if (!writes_.empty()) WriteNext();
    });
  }

  TlsContext<Next> tls_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
  std::deque<Pending> writes_;
};

// The validation GET.
struct Answer {
  int status = 0;
  std::string body;
};

template <class Next>
class HttpGet final : public Link {
 public:
  explicit HttpGet(std::string_view extra_ca)
      : tls_(extra_ca), stream_(NewStream<Next>(ioc_, tls_)) {}
  ~HttpGet() override { Stop(); }

  base::Result<Answer> Do(const base::ContextPtr& ctx, const Target& target,
                          std::string_view token) {
    if (tls_.setup) return tls_.setup;
    auto endpoints = Resolve(ctx, target.host, target.port);
    if (!endpoints.ok()) return endpoints.error();
    Answer answer;
    base::Error e = Run(ctx, [&, eps = std::move(*endpoints)](Done done) mutable {
      Spawn(Exchange(std::move(eps), target, "Bearer " + std::string(token), answer),
            std::move(done));
    });
    if (e) return e;
    return answer;
  }

 private:
  tcp::socket& Socket() override { return beast::get_lowest_layer(*stream_); }

  asio::awaitable<base::Error> Exchange(std::vector<tcp::endpoint> endpoints, Target target,
                                        std::string authorization, Answer& answer) {
    if (base::Error e = co_await ConnectLayer(*stream_, std::move(endpoints), target.host); e) {
      co_return e;
    }
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    http::request<http::empty_body> req(http::verb::get, target.resource, 11);
    req.set(http::field::host, target.host_header);
    req.set(http::field::authorization, authorization);
    co_await http::async_write(*stream_, req, token);
    if (aborted_) co_return ErrAborted;
    if (ec) co_return Failure(ErrValidateFailed, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxValidateBody);
    co_await http::async_read(*stream_, buffer, parser, token);
    if (aborted_) co_return ErrAborted;
    if (ec) co_return Failure(ErrValidateFailed, ec);
    answer.status = static_cast<int>(parser.get().result_int());
    answer.body = std::move(parser.get().body());
    co_return base::Error{};
  }

  TlsContext<Next> tls_;
  std::unique_ptr<Next> stream_;
};

std::shared_ptr<Conn> NewConn(bool tls, std::string_view extra_ca) {
  if (tls) return std::make_shared<WsConn<ssl::stream<tcp::socket>>>(extra_ca);
  return std::make_shared<WsConn<tcp::socket>>(extra_ca);
}

std::string KindOf(const livekit::SignalResponse& m) {
  if (m.message_case() == livekit::SignalResponse::MESSAGE_NOT_SET) return "empty message";
  const auto* field = m.GetDescriptor()->FindFieldByNumber(m.message_case());
  return field != nullptr ? field->name() : "message " + std::to_string(m.message_case());
}

base::Error NotASignalResponse() {
  return base::Error::Wrap("%w: frame is not a signal response", ErrInvalidMessageType);
}

}  // namespace

std::string_view OsName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

base::Result<std::string> SignalUrl(std::string_view url, const ConnectParams& params,
                                    bool reconnect, std::string_view sid, bool validate) {
  if (url.empty()) return ErrUrlNotProvided;
  std::string s(url);
  if (s.starts_with("http")) s.replace(0, 4, "ws");
  auto u = base::ParseUrl(s);
  if (!u.ok() && s.find("://") != std::string::npos) {
    return base::Error::Wrap("server url " + Quote(s) + ": " + u.error().Text(),
                             ErrInvalidParameter);
  }
  if (!u.ok() || u->host.empty()) {
    return base::Error::Wrap("server url " + Quote(s) + " has no host", ErrInvalidParameter);
  }
  if (validate) {
    if (u->scheme == "ws") u->scheme = "http";
    if (u->scheme == "wss") u->scheme = "https";
  }
  // The join query takes the place of any the URL had.
  std::string path = u->target.substr(0, u->target.find('?'));
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += validate ? "/rtc/validate" : "/rtc";
  std::string q = "version=" + QueryEscape(kClientVersion) +
                  "&protocol=" + std::to_string(kProtocolVersion) +
                  "&auto_subscribe=" + (params.auto_subscribe ? "1" : "0");
  if (reconnect && !validate) {
    q += "&reconnect=1";
    if (!sid.empty()) q += "&sid=" + QueryEscape(sid);
  }
  q += "&sdk=" + QueryEscape(kSdk) + "&os=" + QueryEscape(OsName());
  return u->scheme + "://" + u->authority + path + "?" + q;
}

base::Error Validate(const base::ContextPtr& ctx, std::string_view url, std::string_view token,
                     const ConnectParams& params, std::chrono::milliseconds limit) {
  auto address = SignalUrl(url, params, false, "", true);
  if (!address.ok()) return address.error();
  auto target = TargetOf(*address);
  if (!target.ok()) return target.error();
  auto bounded = base::Context::WithTimeout(ctx, limit);
  base::Result<Answer> answer = [&]() -> base::Result<Answer> {
    if (target->tls) {
      return HttpGet<ssl::stream<tcp::socket>>(params.extra_ca_pem).Do(bounded, *target, token);
    }
    return HttpGet<tcp::socket>(params.extra_ca_pem).Do(bounded, *target, token);
  }();
  if (!answer.ok()) return answer.error();
  const std::string text(Trim(answer->body));
  switch (answer->status) {
    case 200:
      return {};
    case 401:
      return base::Error::Wrap("%w: " + text, ErrUnauthorized);
    case 404:
      return ErrNotFound;
    case 503:
      return base::Error::Wrap("%w: " + text, ErrUnavailable);
    default:
      return Texted(
          ErrValidation,
          text.empty() ? "validation failed with status " + std::to_string(answer->status) : text);
  }
}

struct SignalTransport::Impl {
  struct Dialled {
    std::shared_ptr<Conn> conn;
    std::string first;
  };

  Handler handler;
  Wait wait;

  mutable std::mutex mu;
  std::condition_variable reader_ended;
  std::shared_ptr<Conn> conn;
  // A resume's first message that the reader hands over when it starts.
  std::optional<livekit::SignalResponse> pending;
  bool started = false;
  bool reader_running = false;
  // The reader's end comes from Close: no on_close.
  bool quiet = false;
  std::thread reader;
  std::thread::id reader_id;

  // Closes the connection and waits for the reader (not from the reader).
  void Close() {
    std::shared_ptr<Conn> c;
    std::thread t;
    bool on_reader;
    {
      std::lock_guard l(mu);
      c = std::move(conn);
      pending.reset();
      if (reader_running) quiet = true;
      on_reader = reader_running && reader_id == std::this_thread::get_id();
      if (!on_reader) t = std::move(reader);
    }
    if (c) c->Close();
    if (on_reader) return;
    if (t.joinable()) t.join();
    // A concurrent Close may have taken the thread: wait for the end it waits for.
    std::unique_lock l(mu);
    reader_ended.wait(l, [&] { return !reader_running; });
  }

  // Drops c if it is still the connection.
  void Drop(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard l(mu);
      if (conn == c) conn.reset();
    }
    c->Close();
  }

  base::Result<Dialled> Connect(const base::ContextPtr& ctx, std::string_view url,
                                std::string_view token, std::string_view sid,
                                const ConnectParams& params, bool resume) {
    auto address = SignalUrl(url, params, resume, sid, false);
    if (!address.ok()) return address.error();
    auto target = TargetOf(*address);
    if (!target.ok()) return target.error();
    // The old connection goes before a resume is dialled, or the server
    // would see two connections for one participant.
    if (resume) Close();
    const bool retry_occupied = resume && !sid.empty();
    const int tries = retry_occupied ? 6 : 1;
    const Clock::time_point start = Clock::now();
    std::shared_ptr<Conn> c;
    for (int k = 1;; ++k) {
      if (k >= 2) {
        if (base::Error e = wait(ctx, kOccupiedSlotWaits[static_cast<std::size_t>(k - 2)]); e) {
          return e;
        }
      }
      if (base::Error e = ctx->Err(); e) return e;
      c = NewConn(target->tls, params.extra_ca_pem);
      base::Error e = c->Dial(ctx, *target, token);
      if (!e) break;
      c.reset();
      const auto* rejection = e.As<HandshakeRejection>();
      if (retry_occupied && rejection != nullptr && rejection->slot_occupied && k < tries &&
          !ctx->Done()) {
        Log("signal reconnect rejected while waiting previous close, retrying",
            {{"status", std::to_string(rejection->status)},
             {"attempt", std::to_string(k)},
             {"elapsed", Ms(Clock::now() - start)}});
        continue;
      }
      if (rejection != nullptr) {
        Log("error establishing signal connection",
            {{"elapsed", Ms(Clock::now() - start)},
             {"status", std::to_string(rejection->status)},
             {"body", rejection->body.substr(0, kMaxLoggedBody)}});
      } else {
        Log("error establishing signal connection", {{"elapsed", Ms(Clock::now() - start)}});
      }
      return e;
    }
    if (base::Error e = ctx->Err(); e) {
      c->Close();
      return e;
    }
    Close();  // any previous connection, and a reader on it
    {
      std::lock_guard l(mu);
      conn = c;
    }
    auto first = c->Read(ctx);
    if (!first.ok()) {
      Drop(c);
      return first.error();
    }
    return Dialled{std::move(c), std::move(*first)};
  }

  void ReadLoop(const std::shared_ptr<Conn>& c, std::optional<livekit::SignalResponse> first) {
    if (first && handler.on_message) handler.on_message(*first);
    for (;;) {
      auto frame = c->Read(nullptr);
      if (!frame.ok()) break;
      livekit::SignalResponse m;
      if (!m.ParseFromString(*frame)) {
        Log("could not parse signal message", {{"bytes", std::to_string(frame->size())}});
        continue;
      }
      if (handler.on_message) handler.on_message(m);
    }
    bool report;
    {
      std::lock_guard l(mu);
      if (conn == c) conn.reset();
      started = false;
      report = !quiet;
    }
    c->Close();
    if (report && handler.on_close) handler.on_close();
    {
      std::lock_guard l(mu);
      reader_running = false;
      quiet = false;
    }
    reader_ended.notify_all();
  }
};

SignalTransport::SignalTransport(Handler handler, Wait wait) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->wait =
      wait ? std::move(wait) : Wait([](const base::ContextPtr& ctx, std::chrono::milliseconds d) {
        return ctx->Sleep(d);
      });
}

SignalTransport::~SignalTransport() {
  impl_->Close();
  std::thread t;
  {
    std::lock_guard l(impl_->mu);
    t = std::move(impl_->reader);
  }
  // Only left when destroyed from a handler: the reader holds the state.
  base::Detach(std::move(t));
}

base::Result<livekit::JoinResponse> SignalTransport::Join(const base::ContextPtr& ctx,
                                                          std::string_view url,
                                                          std::string_view token,
                                                          const ConnectParams& params) {
  auto dialled = impl_->Connect(ctx, url, token, "", params, false);
  if (!dialled.ok()) return dialled.error();
  livekit::SignalResponse m;
  if (!m.ParseFromString(dialled->first)) {
    impl_->Drop(dialled->conn);
    return NotASignalResponse();
  }
  if (m.message_case() != livekit::SignalResponse::kJoin) {
    impl_->Drop(dialled->conn);
    return base::Error::Wrap("%w: first message is " + KindOf(m), ErrInvalidMessageType);
  }
  return std::move(*m.mutable_join());
}

base::Error SignalTransport::Reconnect(const base::ContextPtr& ctx, std::string_view url,
                                       std::string_view token, std::string_view sid,
                                       const ConnectParams& params) {
  auto dialled = impl_->Connect(ctx, url, token, sid, params, true);
  if (!dialled.ok()) return dialled.error();
  livekit::SignalResponse m;
  if (!m.ParseFromString(dialled->first)) {
    impl_->Drop(dialled->conn);
    return NotASignalResponse();
  }
  switch (m.message_case()) {
    case livekit::SignalResponse::kLeave:
      if (impl_->handler.on_message) impl_->handler.on_message(m);
      return base::Error::Wrap(
          "reconnect received leave, reason: " + livekit::DisconnectReason_Name(m.leave().reason()),
          ErrReconnectLeave);
    case livekit::SignalResponse::kReconnect:
      if (impl_->handler.on_message) impl_->handler.on_message(m);
      return {};
    default: {
      std::lock_guard l(impl_->mu);
      if (impl_->conn == dialled->conn) impl_->pending = std::move(m);
      return {};
    }
  }
}

void SignalTransport::Start() {
  Impl& s = *impl_;
  std::thread old;
  {
    std::lock_guard l(s.mu);
    if (s.started || !s.conn) return;
    if (!s.reader_running) old = std::move(s.reader);
  }
  // A reader that ended by itself is joined before the next one starts.
  if (old.joinable()) old.join();
  std::lock_guard l(s.mu);
  if (s.started || !s.conn || s.reader_running) return;
  s.started = true;
  s.reader_running = true;
  s.quiet = false;
  std::optional<livekit::SignalResponse> first = std::move(s.pending);
  s.pending.reset();
  s.reader = std::thread([self = impl_, c = s.conn, first = std::move(first)]() mutable {
    self->ReadLoop(c, std::move(first));
  });
  s.reader_id = s.reader.get_id();
}

bool SignalTransport::IsStarted() const {
  std::lock_guard l(impl_->mu);
  return impl_->started;
}

void SignalTransport::Close() { impl_->Close(); }

base::Error SignalTransport::SendRequest(const livekit::SignalRequest& message) {
  std::string frame;
  if (!message.SerializeToString(&frame)) {
    return base::Error::Wrap("%w: could not encode signal request", ErrInvalidParameter);
  }
  std::shared_ptr<Conn> c;
  std::future<base::Error> written;
  {
    // The order of frames is fixed here; the wait for the write happens
    // outside the lock so that Close is never held up by a stalled peer.
    std::lock_guard l(impl_->mu);
    if (!impl_->conn) return ErrNotConnected;
    c = impl_->conn;
    written = c->Write(std::move(frame));
  }
  return written.get();
}

}  // namespace roomclient
