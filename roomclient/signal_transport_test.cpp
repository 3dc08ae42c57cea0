/*
 * Runs the client's signal transport against an in-process SignalServer on loopback and checks
 * both what the caller gets back and what the server saw. A test scripts the server first, with
 * queued first frames, refusals or silence, then dials, and then compares returned errors with
 * recorded requests and events. Recorder collects what the transport hands to its callbacks, Waits
 * replaces the pause between retries, and LogLines captures log output. The callbacks run on other
 * threads and point into these helpers, so each helper locks its own data, and a Recorder is
 * declared before the transport that uses it.
 */
#include "roomclient/signal_transport.h"

#include <utility>  // before Asio

#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomclient/log.h"
#include "roomclient/testing/signal_server.h"

namespace roomclient {
namespace {

using namespace std::chrono_literals;
using testing::SignalServer;

// Takes unsigned values so that bytes above 0x7f, such as 0x9a, can be listed without a narrowing
// error. Bytes are appended one by one, so a zero byte, as in kUpdateFrame, does not cut the
// string short.
std::string Bytes(std::initializer_list<unsigned> b) {
  std::string s;
  for (unsigned c : b) s.push_back(static_cast<char>(c));
  return s;
}

// SignalResponse frames written from the protobuf encoding by hand.
// join (1, LEN) { server_version (4, LEN) = "1.9" }
const std::string kJoinFrame = Bytes({0x0a, 0x05, 0x22, 0x03, '1', '.', '9'});
// reconnect (19, LEN) { last_message_seq (4, varint) = 7 }
const std::string kReconnectFrame = Bytes({0x9a, 0x01, 0x02, 0x20, 0x07});
// leave (8, LEN) { reason (2, varint) = DUPLICATE_IDENTITY (2) }
const std::string kLeaveFrame = Bytes({0x42, 0x02, 0x10, 0x02});
// update (5, LEN) {}
const std::string kUpdateFrame = Bytes({0x2a, 0x00});
// pong (18, varint) = 42
const std::string kPongFrame = Bytes({0x90, 0x01, 0x2a});
// A LEN field whose length is missing.
const std::string kBrokenFrame = Bytes({0x0a});

// The query of a first join, with neither reconnect nor sid. Tests compare it as one string, so
// the order of the parameters matters as well as their values.
std::string JoinQuery() {
  return "version=2.20.0&protocol=17&auto_subscribe=1&sdk=cpp&os=" + std::string(OsName());
}

// What the handler saw.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<livekit::SignalResponse> messages;
  int closes = 0;

  // The callbacks capture this, so the Recorder must stay where it is and outlive the transport
  // holding them. Declaring it before the transport gives that order, since locals are destroyed
  // in reverse.
  SignalTransport::Handler Handler() {
    SignalTransport::Handler h;
    h.on_message = [this](const livekit::SignalResponse& m) {
      std::lock_guard l(mu);
      messages.push_back(m);
      cv.notify_all();
    };
    h.on_close = [this] {
      std::lock_guard l(mu);
      ++closes;
      cv.notify_all();
    };
    return h;
  }
  // A bound against a hung test, not a time-out under test.
  bool WaitUntil(const std::function<bool()>& pred) {
    // The predicate runs with mu held and must read messages and closes directly. Calling Kinds()
    // or Closes() from it would lock the same non-recursive mutex twice.
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  // Reduces the messages to which oneof member is set, so that order and kind can be compared in
  // one expression without comparing whole protobufs.
  std::vector<livekit::SignalResponse::MessageCase> Kinds() {
    std::lock_guard l(mu);
    std::vector<livekit::SignalResponse::MessageCase> k;
    for (const auto& m : messages) k.push_back(m.message_case());
    return k;
  }
  int Closes() {
    std::lock_guard l(mu);
    return closes;
  }
};

// The occupied-slot waits, recorded instead of slept.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> seen;
  // The empty error tells the transport that the wait ran to its end, so it goes on to the next
  // try at once. A test thus checks the whole schedule without spending its time.
  SignalTransport::Wait Wait() {
    return [this](const base::ContextPtr&, std::chrono::milliseconds d) {
      std::lock_guard l(mu);
      seen.push_back(d);
      return base::Error{};
    };
  }
  std::vector<std::chrono::milliseconds> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
};

// The room client's log lines during a test.
struct LogLines {
  struct Line {
    std::string message;
    std::vector<LogField> fields;
    // A missing field yields a visible marker instead of an empty string, so a comparison fails
    // with a readable message and a field that is present but empty can be told apart.
    std::string Field(std::string_view key) const {
      for (const auto& f : fields) {
        if (f.key == key) return f.value;
      }
      return "<none>";
    }
  };
  std::mutex mu;
  std::vector<Line> lines;
  // Called for each captured line, on the thread that logged it, after the line has been stored.
  std::function<void(std::string_view)> on_line;

  LogLines() {
    SetLogSink([this](std::string_view message, const std::vector<LogField>& fields) {
      std::function<void(std::string_view)> f;
      {
        std::lock_guard l(mu);
        lines.push_back({std::string(message), fields});
        // The callback is copied under the lock but called after its release, so it may itself
        // call With() or block without holding up other threads that log.
        f = on_line;
      }
      if (f) f(message);
    });
  }
  // The sink captures this, so it has to be taken out before the members it writes to are gone.
  ~LogLines() { SetLogSink(nullptr); }
  std::vector<Line> With(std::string_view message) {
    std::lock_guard l(mu);
    std::vector<Line> out;
    for (const auto& line : lines) {
      if (line.message == message) out.push_back(line);
    }
    return out;
  }
};

// Each call makes a fresh context, so every operation in a test has its own ten seconds rather
// than a share of one budget.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 10s); }

// The refusal that makes a resume worth retrying: status 403 together with this header value.
// Passing another value builds the near misses that must not be retried.
SignalServer::Refusal Occupied(std::string value = "vaga_ocupada") {
  return {403, std::move(value), "slot still held"};
}

TEST(SignalUrl, BuildsTheConnectAndValidateUrls) {
  // The system name differs by platform, so the end of each expected URL is built at run time.
  const std::string tail = "&sdk=cpp&os=" + std::string(OsName());
  ConnectParams off;
  off.auto_subscribe = false;
  struct Case {
    const char* what;
    const char* url;
    ConnectParams params;
    bool reconnect;
    // Form-escaped in the query: "PA_a b/c" is expected as "PA_a+b%2Fc". An empty sid leaves the
    // parameter out altogether.
    const char* sid;
    // Validation goes over plain HTTP, so the scheme is mapped the other way (ws to http) and the
    // path gains /validate. Reconnect and sid are left out of its query even when given, as the
    // row with "PA_1" shows.
    bool validate;
    std::string want;
  } cases[] = {
      {"https with a port",
       "https://lk.example.com:7443",
       {},
       false,
       "",
       false,
       "wss://lk.example.com:7443/rtc?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"trailing slash",
       "https://lk.example.com/",
       {},
       false,
       "",
       false,
       "wss://lk.example.com/rtc?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"http with a path",
       "http://10.0.0.1:7880/livekit/",
       {},
       false,
       "",
       false,
       "ws://10.0.0.1:7880/livekit/rtc?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"ws kept, query dropped",
       "ws://h?x=1#frag",
       {},
       false,
       "",
       false,
       "ws://h/rtc?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"IPv6 literal",
       "http://[::1]:7880",
       {},
       false,
       "",
       false,
       "ws://[::1]:7880/rtc?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"auto-subscribe off", "wss://h", off, false, "", false,
       "wss://h/rtc?version=2.20.0&protocol=17&auto_subscribe=0" + tail},
      {"resume with sid, escaped",
       "https://h",
       {},
       true,
       "PA_a b/c",
       false,
       "wss://h/rtc?version=2.20.0&protocol=17&auto_subscribe=1&reconnect=1&sid=PA_a+b%2Fc" + tail},
      {"resume without sid",
       "https://h",
       {},
       true,
       "",
       false,
       "wss://h/rtc?version=2.20.0&protocol=17&auto_subscribe=1&reconnect=1" + tail},
      {"validate keeps the join query",
       "https://h:7443/",
       {},
       true,
       "PA_1",
       true,
       "https://h:7443/rtc/validate?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
      {"validate from ws",
       "ws://h",
       {},
       false,
       "",
       true,
       "http://h/rtc/validate?version=2.20.0&protocol=17&auto_subscribe=1" + tail},
  };
  for (const Case& c : cases) {
    auto got = SignalUrl(c.url, c.params, c.reconnect, c.sid, c.validate);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  // An empty URL has an error of its own, distinct from the one for a URL that is present but
  // lacks a host.
  EXPECT_TRUE(SignalUrl("", {}, false, "", false).error().Is(ErrUrlNotProvided));
  struct Bad {
    const char* url;
    const char* text;
  } bad[] = {
      {"lk.example.com", "server url \"lk.example.com\" has no host"},
      {"https:///rtc", "server url \"wss:///rtc\" has no host"},
      {"ws://:7880", "server url \"ws://:7880\" has no host"},
  };
  for (const Bad& b : bad) {
    auto got = SignalUrl(b.url, {}, false, "", false);
    ASSERT_FALSE(got.ok()) << b.url;
    EXPECT_TRUE(got.error().Is(ErrInvalidParameter)) << b.url;
    EXPECT_EQ(got.error().Text(), b.text);
  }
}

TEST(SignalTransport, JoinReturnsTheJoinResponseAndSendsTheToken) {
  SignalServer server;
  ASSERT_TRUE(server.ok());
  server.QueueFirst(kJoinFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  auto joined = t.Join(Ctx(), server.Url("http"), "tok", {});
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  EXPECT_EQ(joined->server_version(), "1.9");
  // Join reads the first message itself and leaves the reader stopped; nothing more is delivered
  // until Start().
  EXPECT_FALSE(t.IsStarted());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].upgrade);
  EXPECT_EQ(requests[0].target, "/rtc?" + JoinQuery());
  EXPECT_EQ(requests[0].authorization, "Bearer tok");
  EXPECT_TRUE(rec.Kinds().empty());  // the JoinResponse is returned, not handed over
}

TEST(SignalTransport, JoinOverIPv6Literal) {
  SignalServer server({.address = "::1"});
  // The server's constructor gives up quietly when it cannot bind, so a machine without IPv6
  // loopback skips the test instead of failing it.
  if (!server.ok()) GTEST_SKIP() << "no ::1 here";
  server.QueueFirst(kJoinFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  auto joined = t.Join(Ctx(), server.Url("ws"), "tok", {});
  EXPECT_TRUE(joined.ok()) << joined.error().Text();
}

// Whatever arrives first in place of a JoinResponse ends the join with the same error, whether it
// is a valid message of another kind or bytes that do not parse.
TEST(SignalTransport, JoinRefusesAWrongFirstMessage) {
  struct Case {
    const char* what;
    std::string first;
  } cases[] = {
      {"leave", kLeaveFrame}, {"reconnect", kReconnectFrame}, {"not protobuf", kBrokenFrame}};
  for (const Case& c : cases) {
    SignalServer server;
    server.QueueFirst(c.first);
    Recorder rec;
    SignalTransport t(rec.Handler());
    auto joined = t.Join(Ctx(), server.Url(), "tok", {});
    ASSERT_FALSE(joined.ok()) << c.what;
    EXPECT_TRUE(joined.error().Is(ErrInvalidMessageType))
        << c.what << ": " << joined.error().Text();
    // A failed join must leave no half-open connection behind: sending reports that there is none.
    EXPECT_TRUE(t.SendRequest(livekit::SignalRequest()).Is(ErrNotConnected)) << c.what;
  }
}

TEST(SignalTransport, RefusesMessagesOverTheLimit) {
  SignalServer server;
  // 2 << 20 is 2,097,152 bytes, sent as a single WebSocket message.
  server.QueueFirst(std::string(2 << 20, '\x0a'));
  Recorder rec;
  SignalTransport t(rec.Handler());
  auto joined = t.Join(Ctx(), server.Url(), "tok", {});
  ASSERT_FALSE(joined.ok());
  // A different error from the one for a wrong first message shows that the frame was turned down
  // for its size, not after an attempt to parse it.
  EXPECT_FALSE(joined.error().Is(ErrInvalidMessageType)) << joined.error().Text();
}

TEST(SignalTransport, OccupiedSlotRetries) {
  // The full schedule of waits. Five waits separate six tries, so the sixth refusal is final and
  // is returned to the caller.
  const std::vector<std::chrono::milliseconds> all = {25ms, 50ms, 100ms, 150ms, 200ms};
  struct Case {
    const char* what;
    bool resume;
    const char* sid;
    std::vector<SignalServer::Refusal> refusals;
    bool ok;
    // The waits expected between tries. An empty list means the first refusal is returned without
    // a retry; with two refusals and then success it holds 25 ms and 50 ms, which makes three
    // requests.
    std::vector<std::chrono::milliseconds> waits;
    int status;  // of the refusal returned (0: success)
  } cases[] = {
      {"two refusals, then accepted",
       true,
       "PA_1",
       {Occupied(), Occupied()},
       true,
       {25ms, 50ms},
       0},
      {"six refusals", true, "PA_1", std::vector(6, Occupied()), false, all, 403},
      {"upper case with a blank counts",
       true,
       "PA_1",
       {Occupied(" VAGA_OCUPADA ")},
       true,
       {25ms},
       0},
      {"403 without the header", true, "PA_1", {{403, std::nullopt, "no"}}, false, {}, 403},
      {"403 with another value", true, "PA_1", {Occupied("ocupada")}, false, {}, 403},
      {"409 with the header", true, "PA_1", {{409, "vaga_ocupada", "conflict"}}, false, {}, 409},
      {"resume without sid", true, "", {Occupied()}, false, {}, 403},
      {"first join", false, "", {Occupied()}, false, {}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalServer server;
    for (const auto& r : c.refusals) server.Refuse(r);
    // The frame goes out only on an accepted upgrade. In the rows that end in a refusal it stays
    // queued and is dropped with the server.
    server.QueueFirst(c.resume ? kReconnectFrame : kJoinFrame);
    Recorder rec;
    Waits waits;
    LogLines log;
    SignalTransport t(rec.Handler(), waits.Wait());
    base::Error e;
    if (c.resume) {
      e = t.Reconnect(Ctx(), server.Url(), "tok", c.sid, {});
    } else {
      e = t.Join(Ctx(), server.Url(), "tok", {}).error();
    }
    EXPECT_EQ(waits.Seen(), c.waits);
    const auto requests = server.Requests();
    // There is one try before the first wait and one after each wait.
    const std::size_t tries = c.waits.size() + 1;
    ASSERT_EQ(requests.size(), tries);
    const auto retried =
        log.With("signal reconnect rejected while waiting previous close, retrying");
    // One line is logged per wait, not per refusal: six refusals give five of these lines and one
    // final failure line.
    ASSERT_EQ(retried.size(), c.waits.size());
    for (std::size_t i = 0; i < retried.size(); ++i) {
      EXPECT_EQ(retried[i].Field("status"), "403");
      // Attempts are counted from 1 in the log, hence the i + 1.
      EXPECT_EQ(retried[i].Field("attempt"), std::to_string(i + 1));
      EXPECT_TRUE(retried[i].Field("elapsed").ends_with("ms"));
    }
    if (c.ok) {
      EXPECT_FALSE(e) << e.Text();
      // The rows that succeed are all resumes, and a resume hands its ReconnectResponse to the
      // handler, unlike a join, which returns its first message.
      EXPECT_EQ(rec.Kinds(), std::vector{livekit::SignalResponse::kReconnect});
      EXPECT_TRUE(log.With("error establishing signal connection").empty());
      continue;
    }
    ASSERT_TRUE(e.Is(ErrHandshakeRejected)) << e.Text();
    // Besides matching the sentinel, the error carries the HTTP status and body of the last
    // refusal, which callers reach through As.
    const auto* rejection = e.As<HandshakeRejection>();
    ASSERT_NE(rejection, nullptr);
    EXPECT_EQ(rejection->status, c.status);
    EXPECT_EQ(rejection->body, c.refusals.back().body);
    const auto failed = log.With("error establishing signal connection");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Field("status"), std::to_string(c.status));
    EXPECT_EQ(failed[0].Field("body"), c.refusals.back().body);
    EXPECT_TRUE(failed[0].Field("elapsed").ends_with("ms"));
    // Without a sid the request still says reconnect=1 but has no sid parameter, and an occupied
    // slot is then not retried.
    if (c.resume && std::string_view(c.sid).empty()) {
      EXPECT_EQ(requests[0].target,
                "/rtc?version=2.20.0&protocol=17&auto_subscribe=1&reconnect=1"
                "&sdk=cpp&os=" +
                    std::string(OsName()));
    }
  }
}

TEST(SignalTransport, ResumeQueryCarriesReconnectAndSid) {
  SignalServer server;
  server.QueueFirst(kReconnectFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  ASSERT_FALSE(t.Reconnect(Ctx(), server.Url(), "tok", "PA_9", {}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/rtc?version=2.20.0&protocol=17&auto_subscribe=1&reconnect=1"
            "&sid=PA_9&sdk=cpp&os=" +
                std::string(OsName()));
  EXPECT_EQ(requests[0].authorization, "Bearer tok");
}

TEST(SignalTransport, CancellingDuringTheOccupiedSlotWaitEndsAtOnce) {
  SignalServer server;
  // Six refusals cover the whole schedule, so the resume cannot succeed before the cancellation
  // reaches it.
  server.Refuse(Occupied(), 6);
  Recorder rec;
  SignalTransport t(rec.Handler());  // the real wait
  auto ctx = base::Context::WithCancel(base::Context::Background());
  LogLines log;
  std::promise<void> refused;
  std::once_flag once;
  log.on_line = [&](std::string_view m) {
    if (m == "signal reconnect rejected while waiting previous close, retrying") {
      // The line may be logged again before the cancellation lands, and setting a promise twice
      // throws, so only the first line counts.
      std::call_once(once, [&] { refused.set_value(); });
    }
  };
  auto reconnect = std::async(std::launch::async,
                              [&] { return t.Reconnect(ctx, server.Url(), "tok", "PA_1", {}); });
  // Cancelling only after the first refusal was logged puts the cancellation in the retry phase
  // rather than in the first dial.
  refused.get_future().wait();
  ctx->Cancel();
  const base::Error e = reconnect.get();
  EXPECT_TRUE(e.Is(base::ErrCanceled)) << e.Text();
  // The schedule would have gone on to six tries.
  EXPECT_LE(server.Requests().size(), 2u);
}

TEST(SignalTransport, CancelAndDeadlineEndADialAtOnce) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    SignalServer server;
    // The server reads the upgrade request but does not answer, so Join stays blocked in the
    // handshake until its context ends.
    server.SetSilent(true);
    Recorder rec;
    SignalTransport t(rec.Handler());
    auto ctx = cancel ? base::Context::WithCancel(base::Context::Background())
                      : base::Context::WithTimeout(base::Context::Background(), 50ms);
    auto joined =
        std::async(std::launch::async, [&] { return t.Join(ctx, server.Url(), "tok", {}); });
    // Waiting until the request has arrived makes sure that it is a dial in progress that gets
    // cancelled, not one that has yet to connect.
    ASSERT_TRUE(server.WaitUntil([&] { return !server.requests_locked().empty(); }));
    if (cancel) ctx->Cancel();
    auto r = joined.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(cancel ? base::ErrCanceled : base::ErrDeadlineExceeded))
        << r.error().Text();
    // The abandoned dial's socket is closed, not left to the server.
    EXPECT_TRUE(server.WaitUntil([&] {
      const auto& ev = server.events_locked();
      return std::find(ev.begin(), ev.end(), "closed 1") != ev.end();
    }));
  }
}

TEST(SignalTransport, ReconnectClosesTheOldConnectionBeforeDialling) {
  SignalServer server;
  // First frames are used in order, one per accepted upgrade: the join gets the first and the
  // resume the second.
  server.QueueFirst(kJoinFrame);
  server.QueueFirst(kReconnectFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  ASSERT_TRUE(t.Join(Ctx(), server.Url(), "tok", {}).ok());
  t.Start();
  ASSERT_TRUE(t.IsStarted());
  ASSERT_FALSE(t.Reconnect(Ctx(), server.Url(), "tok", "PA_1", {}));
  const auto ev = server.Events();
  // Gives the position of an event, or the number of events if it is missing. The first check
  // below rules out the missing case, so that the comparison of positions means something.
  const auto at = [&](const std::string& e) {
    return std::find(ev.begin(), ev.end(), e) - ev.begin();
  };
  ASSERT_LT(at("closed 1"), static_cast<long>(ev.size())) << "old connection never closed";
  EXPECT_LT(at("closed 1"), at("request 2"));
  // The resume stopped the old reader and does not start a new one; the caller has to call Start()
  // again.
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(rec.Kinds(), std::vector{livekit::SignalResponse::kReconnect});
  EXPECT_EQ(rec.Closes(), 0);  // closed by the resume, not lost
}

// The blocks share one server, and each queues the frame for its own connection just before
// dialling.
TEST(SignalTransport, ReconnectFirstMessages) {
  SignalServer server;
  {
    SCOPED_TRACE("leave");
    server.QueueFirst(kLeaveFrame);
    Recorder rec;
    SignalTransport t(rec.Handler());
    const base::Error e = t.Reconnect(Ctx(), server.Url(), "tok", "PA_1", {});
    EXPECT_TRUE(e.Is(ErrReconnectLeave));
    EXPECT_EQ(e.Text(), "reconnect received leave, reason: DUPLICATE_IDENTITY");
    // A leave still reaches the handler although the resume fails, so the owner can read its
    // reason. Kinds() takes the lock itself and therefore has to come before the guard on the next
    // line.
    ASSERT_EQ(rec.Kinds(), std::vector{livekit::SignalResponse::kLeave});
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.messages[0].leave().reason(), livekit::DUPLICATE_IDENTITY);
  }
  {
    SCOPED_TRACE("not a signal response");
    server.QueueFirst(kBrokenFrame);
    Recorder rec;
    SignalTransport t(rec.Handler());
    EXPECT_TRUE(t.Reconnect(Ctx(), server.Url(), "tok", "PA_1", {}).Is(ErrInvalidMessageType));
    EXPECT_TRUE(rec.Kinds().empty());
  }
  {
    SCOPED_TRACE("another message waits for the reader");
    server.QueueFirst(kUpdateFrame);
    Recorder rec;
    SignalTransport t(rec.Handler());
    ASSERT_FALSE(t.Reconnect(Ctx(), server.Url(), "tok", "PA_1", {}));
    // A first message that is neither a reconnect nor a leave counts as success, but it is held
    // back until the reader runs. Start() then delivers it ahead of anything that arrives later,
    // so the update precedes the pong.
    EXPECT_TRUE(rec.Kinds().empty());
    t.Start();
    server.Send(kPongFrame);
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.messages.size() == 2; }));
    EXPECT_EQ(rec.Kinds(),
              (std::vector{livekit::SignalResponse::kUpdate, livekit::SignalResponse::kPong}));
  }
}

TEST(SignalTransport, ReaderHandsOverMessagesAndSkipsBrokenFrames) {
  SignalServer server;
  server.QueueFirst(kJoinFrame);
  Recorder rec;
  LogLines log;
  SignalTransport t(rec.Handler());
  ASSERT_TRUE(t.Join(Ctx(), server.Url(), "tok", {}).ok());
  t.Start();
  t.Start();  // does nothing
  // Frames arrive in order, so once the pong has been handed over the broken frame before it has
  // been dealt with, and the log can be checked without another wait.
  server.Send(kBrokenFrame);
  server.Send(kPongFrame);
  ASSERT_TRUE(rec.WaitUntil([&] { return !rec.messages.empty(); }));
  EXPECT_EQ(rec.Kinds(), std::vector{livekit::SignalResponse::kPong});
  EXPECT_EQ(log.With("could not parse signal message").size(), 1u);
  // A frame that cannot be parsed is logged and skipped; it does not end the reader.
  EXPECT_TRUE(t.IsStarted());
}

TEST(SignalTransport, SendMessageWritesOneFrame) {
  SignalServer server;
  server.QueueFirst(kJoinFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  livekit::SignalRequest ping;
  ping.set_ping(5);
  EXPECT_TRUE(t.SendRequest(ping).Is(ErrNotConnected));
  ASSERT_TRUE(t.Join(Ctx(), server.Url(), "tok", {}).ok());
  t.Start();
  ASSERT_FALSE(t.SendRequest(ping));
  // Sent twice to show that each request becomes a frame of its own and that two in quick
  // succession are not merged.
  ASSERT_FALSE(t.SendRequest(ping));
  ASSERT_TRUE(server.WaitUntil([&] { return server.frames_locked().size() == 2; }));
  // ping (14, varint) = 5
  EXPECT_EQ(server.Frames(), std::vector<std::string>(2, Bytes({0x70, 0x05})));
  t.Close();
  EXPECT_TRUE(t.SendRequest(ping).Is(ErrNotConnected));
}

TEST(SignalTransport, ReaderEndReportsCloseOnceButNotAfterClose) {
  {
    SCOPED_TRACE("server closes");
    SignalServer server;
    server.QueueFirst(kJoinFrame);
    Recorder rec;
    SignalTransport t(rec.Handler());
    ASSERT_TRUE(t.Join(Ctx(), server.Url(), "tok", {}).ok());
    t.Start();
    server.CloseAll();
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.closes > 0; }));
    // Checked straight after the callback with no further wait, so the transport has to clear its
    // started state and its connection before it calls on_close.
    EXPECT_FALSE(t.IsStarted());
    EXPECT_TRUE(t.SendRequest(livekit::SignalRequest()).Is(ErrNotConnected));
    // Closing after the reader has ended must not report the loss a second time; the count stays
    // at 1.
    t.Close();
    EXPECT_EQ(rec.Closes(), 1);
  }
  {
    SCOPED_TRACE("Close while the reader waits");
    SignalServer server;
    server.QueueFirst(kJoinFrame);
    Recorder rec;
    SignalTransport t(rec.Handler());
    ASSERT_TRUE(t.Join(Ctx(), server.Url(), "tok", {}).ok());
    t.Start();
    t.Close();  // returns only once the reader, blocked in a read, has ended
    EXPECT_FALSE(t.IsStarted());
    // No wait is needed before this check: the reader has ended by the time Close() returns, so no
    // callback can still be on its way.
    EXPECT_EQ(rec.Closes(), 0);
    EXPECT_TRUE(server.WaitUntil([&] {
      const auto& ev = server.events_locked();
      return std::find(ev.begin(), ev.end(), "closed 1") != ev.end();
    }));
  }
}

TEST(SignalTransport, NameResolutionFailureIsCouldNotDial) {
  // A label over 63 bytes fails inside the resolver: no query leaves the machine.
  const std::string host = std::string(70, 'a') + ".invalid";
  Recorder rec;
  SignalTransport t(rec.Handler());
  auto joined = t.Join(Ctx(), "http://" + host + ":7880", "tok", {});
  ASSERT_FALSE(joined.ok());
  EXPECT_TRUE(joined.error().Is(ErrCouldNotDial)) << joined.error().Text();
  // The text is the bare message, without the host name or the resolver's own words.
  EXPECT_EQ(joined.error().Text(), "could not dial signal connection");
}

TEST(SignalTransport, RefusedConnectionCarriesTheSystemText) {
  // A port nobody listens on: take one and give it back.
  std::uint16_t port;
  {
    SignalServer gone;
    // Leaving the block destroys the server, which closes its listener and joins its thread, so
    // the port is free again before the dial.
    port = gone.port();
  }
  Recorder rec;
  SignalTransport t(rec.Handler());
  auto joined = t.Join(Ctx(), "http://127.0.0.1:" + std::to_string(port), "tok", {});
  ASSERT_FALSE(joined.ok());
  // A refused TCP connection is kept apart from a failed name lookup and keeps the operating
  // system's description.
  EXPECT_FALSE(joined.error().Is(ErrCouldNotDial));
  EXPECT_NE(joined.error().Text().find("refused"), std::string::npos) << joined.error().Text();
}

TEST(SignalTransport, SecureWebSocketChecksTheCertificate) {
  const auto certs = testing::MakeTestCertificates();
  // The server keeps a pointer to the certificates, so they are declared before it.
  SignalServer server({.tls = &certs});
  ASSERT_TRUE(server.ok());
  server.QueueFirst(kJoinFrame);
  Recorder rec;
  SignalTransport t(rec.Handler());
  ConnectParams trusting;
  // The test CA is in no system store; only a call given these parameters can verify the server.
  trusting.extra_ca_pem = certs.ca_pem;
  auto joined = t.Join(Ctx(), server.Url("https"), "tok", trusting);
  ASSERT_TRUE(joined.ok()) << joined.error().Text();
  EXPECT_EQ(joined->server_version(), "1.9");
  EXPECT_EQ(server.Requests().at(0).authorization, "Bearer tok");

  auto refused = t.Join(Ctx(), server.Url("https"), "tok", {});
  ASSERT_FALSE(refused.ok());
  // The certificate fails during the TLS handshake, before any HTTP is exchanged, so there is no
  // status to report as a handshake rejection.
  EXPECT_FALSE(refused.error().Is(ErrHandshakeRejected));
  EXPECT_EQ(server.Requests().size(), 1u);  // nothing was sent over the untrusted link
  EXPECT_TRUE(server.WaitUntil([&] {
    const auto& ev = server.events_locked();
    return std::find(ev.begin(), ev.end(), "tls failed 2") != ev.end();
  }));

  server.SetValidateAnswer(200, "");
  // An error converts to true when it is set, so EXPECT_FALSE here means that validation
  // succeeded.
  EXPECT_FALSE(Validate(Ctx(), server.Url("https"), "tok", trusting));
  EXPECT_FALSE(Validate(Ctx(), server.Url("https"), "tok", {}).ok());
}

// The text depends on the status: 401 and 503 add the body after their own prefix, with the
// trailing newline trimmed, 404 drops the body, and other failures use the body alone, or name the
// status when it is empty.
TEST(SignalTransport, ValidateMapsTheAnswer) {
  SignalServer server;
  struct Case {
    int status;
    const char* body;
    const base::Error* is;  // null: success
    const char* text;
  } cases[] = {
      {200, "ok", nullptr, ""},
      {401, "invalid token\n", &ErrUnauthorized, "unauthorized: invalid token"},
      {404, "no such room", &ErrNotFound, "not found"},
      {503, "draining", &ErrUnavailable, "unavailable: draining"},
      {500, "room is full", &ErrValidation, "room is full"},
      {502, "", &ErrValidation, "validation failed with status 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.SetValidateAnswer(c.status, c.body);
    const base::Error e = Validate(Ctx(), server.Url("ws"), "tok", {});
    if (c.is == nullptr) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    EXPECT_TRUE(e.Is(*c.is)) << e.Text();
    EXPECT_EQ(e.Text(), c.text);
  }
  const auto requests = server.Requests();
  // One request per row shows that a failed validation is not tried again, not even after a 503.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_FALSE(requests[0].upgrade);
  EXPECT_EQ(requests[0].target, "/rtc/validate?" + JoinQuery());
  EXPECT_EQ(requests[0].authorization, "Bearer tok");
}

TEST(SignalTransport, ValidateIsBoundedByItsLimitAndContext) {
  SignalServer server;
  server.SetSilent(true);
  // The context has no deadline here, so the 50 ms limit passed as the last argument is what ends
  // the call.
  const base::Error e = Validate(base::Context::WithCancel(base::Context::Background()),
                                 server.Url(), "tok", {}, 50ms);
  EXPECT_TRUE(e.Is(base::ErrDeadlineExceeded)) << e.Text();

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto validated =
      std::async(std::launch::async, [&] { return Validate(ctx, server.Url(), "tok", {}); });
  // The timed-out call above already left one recorded request, so the second marks the arrival of
  // this one.
  ASSERT_TRUE(server.WaitUntil([&] { return server.requests_locked().size() == 2; }));
  ctx->Cancel();
  EXPECT_TRUE(validated.get().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace roomclient
