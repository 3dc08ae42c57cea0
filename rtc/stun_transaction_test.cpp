/*
 * Checks the transaction's schedule, its completion and its refusals on a made-up clock: times are
 * offsets from kT0 passed in by hand, so nothing sleeps. Encode and Response build real messages
 * through the library's own builder and parser, and NewBinding wraps them in a Binding
 * transaction. RunUnanswered then plays the caller's timer loop and records a Timeline, which the
 * schedule test compares with a table. The remaining tests call Start, OnTimer and OnResponse
 * directly to reach late, early, repeated and mismatched events.
 */
#include "rtc/stun_transaction.h"

#include <vector>

#include <gtest/gtest.h>

namespace rtc::stun {
namespace {

using std::chrono::milliseconds;
using TimePoint = ClientTransaction::TimePoint;
using State = ClientTransaction::State;

// An hour past the clock's epoch, so a deadline left at its default value cannot pass for one
// counted from kT0.
const TimePoint kT0 = TimePoint() + std::chrono::hours(1);
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The SOFTWARE value is read back in CompletesOnMatchingResponse, to show that the stored response
// is the one delivered. A failed build records a test failure and yields empty bytes instead of
// reading a missing value.
base::Bytes Encode(Method method, Class cls, const TransactionId& id) {
  auto b = MessageBuilder(method, cls, id).AddSoftware("test").Finish();
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : base::Bytes();
}

// Encodes and parses again because OnResponse takes a parsed Message. cls is not limited to
// responses: IgnoresForeignMessages also passes requests and indications.
Message Response(Method method, Class cls, const TransactionId& id) {
  auto m = Parse(Encode(method, cls, id));
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : Message();
}

// On failure the test goes on with a default transaction, whose Start returns nothing.
ClientTransaction NewBinding(const TransactionOptions& options) {
  auto t = ClientTransaction::New(Encode(Method::kBinding, Class::kRequest, kId), options);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return t.ok() ? std::move(t).value() : ClientTransaction();
}

struct Timeline {
  std::vector<long> sends;  // ms after Start
  // Stays -1 if the run never reaches a time-out, which matches no expected value.
  long timeout = -1;
};

// Runs a transaction with no response, waking exactly at each deadline, and
// checks that a wake 1 ms early does nothing.
Timeline RunUnanswered(ClientTransaction& t) {
  Timeline tl;
  const base::ByteView first = t.Start(kT0);
  EXPECT_EQ(base::Bytes(first.begin(), first.end()),
            base::Bytes(t.request().begin(), t.request().end()));
  tl.sends.push_back(0);
  // The guard turns a transaction that never finishes into a failed state check below instead of a
  // hang. The longest schedule here takes 7 passes: 6 resends and the time-out.
  for (int guard = 0; guard < 100 && !t.done(); ++guard) {
    const std::optional<TimePoint> d = t.NextDeadline();
    if (!d) {
      ADD_FAILURE() << "no deadline while waiting";
      break;
    }
    // The early wake must leave the deadline alone too, since the same d is used for the real wake
    // below.
    EXPECT_FALSE(t.OnTimer(*d - milliseconds(1)).has_value());
    EXPECT_EQ(t.state(), State::kWaiting);
    const auto ms = std::chrono::duration_cast<milliseconds>(*d - kT0).count();
    // An empty result at a deadline is taken as the time-out; the state check after the loop
    // confirms it.
    if (t.OnTimer(*d)) {
      tl.sends.push_back(ms);
    } else {
      tl.timeout = ms;
    }
  }
  EXPECT_EQ(t.state(), State::kTimedOut);
  EXPECT_FALSE(t.NextDeadline().has_value());
  EXPECT_FALSE(t.OnTimer(kT0 + std::chrono::hours(10)).has_value());
  return tl;
}

TEST(StunTransaction, RetransmissionSchedule) {
  struct Case {
    const char* name;
    TransactionOptions options;
    std::vector<long> sends;
    long timeout;
  };
  TransactionOptions rfc;  // RTO 500 ms, Rc 7, Rm 16
  // Sends at 0, 100 and 100 + 200 = 300 ms, then a final wait of 4 * 100 ms: time-out at 700 ms.
  TransactionOptions short_rto;
  short_rto.rto = milliseconds(100);
  short_rto.rc = 3;
  short_rto.rm = 4;
  // The first send is also the last, so the final wait of 2 * 500 ms begins at Start.
  TransactionOptions one_send;
  one_send.rc = 1;
  one_send.rm = 2;
  TransactionOptions reliable;
  reliable.reliable = true;
  reliable.ti = milliseconds(39500);
  const Case cases[] = {
      {"rfc example", rfc, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
      {"rto 100 rc 3 rm 4", short_rto, {0, 100, 300}, 700},
      {"single send", one_send, {0}, 1000},
      {"reliable transport", reliable, {0}, 39500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTransaction t = NewBinding(c.options);
    const Timeline tl = RunUnanswered(t);
    EXPECT_EQ(tl.sends, c.sends);
    EXPECT_EQ(tl.timeout, c.timeout);
    EXPECT_EQ(t.sends(), static_cast<int>(c.sends.size()));
  }
}

TEST(StunTransaction, LateTimerKeepsTheSchedule) {
  ClientTransaction t = NewBinding({});
  t.Start(kT0);
  // Woken 1.2 s late for the 500 ms send: one send now, the next deadline
  // stays at 1500 ms, then 3500 ms.
  EXPECT_TRUE(t.OnTimer(kT0 + milliseconds(1700)).has_value());
  EXPECT_EQ(*t.NextDeadline(), kT0 + milliseconds(1500));
  // The same instant is still past 1500 ms, so a second call sends again; the interval doubles to
  // 2000 ms and the deadline moves to 3500 ms, which 1700 ms has not reached.
  EXPECT_TRUE(t.OnTimer(kT0 + milliseconds(1700)).has_value());
  EXPECT_EQ(*t.NextDeadline(), kT0 + milliseconds(3500));
  EXPECT_FALSE(t.OnTimer(kT0 + milliseconds(1700)).has_value());
  EXPECT_EQ(t.sends(), 3);
}

TEST(StunTransaction, CompletesOnMatchingResponse) {
  struct Case {
    const char* name;
    Class cls;
    State want;
  };
  const Case cases[] = {
      {"success", Class::kSuccessResponse, State::kSucceeded},
      {"error", Class::kErrorResponse, State::kErrorResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTransaction t = NewBinding({});
    t.Start(kT0);
    // One retransmission goes first: a response is accepted whichever send it answers, as all
    // carry the same id.
    ASSERT_TRUE(t.OnTimer(kT0 + milliseconds(500)).has_value());
    EXPECT_TRUE(t.OnResponse(Response(Method::kBinding, c.cls, kId)));
    EXPECT_EQ(t.state(), c.want);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.response().cls(), c.cls);
    EXPECT_EQ(*t.response().GetSoftware(), "test");
    EXPECT_FALSE(t.NextDeadline().has_value());
    // An hour is well past the 39.5 s time-out, so a finished transaction that still ran its timer
    // would show up as kTimedOut.
    EXPECT_FALSE(t.OnTimer(kT0 + std::chrono::hours(1)).has_value());
    EXPECT_EQ(t.state(), c.want);
    // A duplicate response is not taken again.
    EXPECT_FALSE(t.OnResponse(Response(Method::kBinding, c.cls, kId)));
  }
}

TEST(StunTransaction, IgnoresForeignMessages) {
  TransactionId other = kId;
  // Flips one bit of the last byte, 12 to 13, so a comparison that stopped short of the full id
  // would fail here.
  other[11] ^= 1;
  struct Case {
    const char* name;
    Message m;
  };
  const Case cases[] = {
      {"other transaction id", Response(Method::kBinding, Class::kSuccessResponse, other)},
      {"other method", Response(Method::kAllocate, Class::kSuccessResponse, kId)},
      {"a request with the same id", Response(Method::kBinding, Class::kRequest, kId)},
      {"an indication with the same id", Response(Method::kBinding, Class::kIndication, kId)},
  };
  // One transaction serves all the cases, because a refused message must leave it waiting for the
  // next.
  ClientTransaction t = NewBinding({});
  const Message ok = Response(Method::kBinding, Class::kSuccessResponse, kId);
  EXPECT_FALSE(t.OnResponse(ok));  // not started
  t.Start(kT0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(t.OnResponse(c.m));
    EXPECT_EQ(t.state(), State::kWaiting);
  }
  // A response after the time-out is too late.
  while (t.NextDeadline()) t.OnTimer(*t.NextDeadline());
  EXPECT_EQ(t.state(), State::kTimedOut);
  EXPECT_FALSE(t.OnResponse(ok));
}

TEST(StunTransaction, StartsOnce) {
  ClientTransaction t = NewBinding({});
  EXPECT_FALSE(t.NextDeadline().has_value());
  EXPECT_FALSE(t.OnTimer(kT0 + std::chrono::hours(1)).has_value());
  EXPECT_EQ(t.state(), State::kIdle);
  EXPECT_FALSE(t.Start(kT0).empty());
  // The second Start comes 1 ms later, so if it restarted the schedule the deadline below would be
  // 501 ms, not 500.
  EXPECT_TRUE(t.Start(kT0 + milliseconds(1)).empty());
  EXPECT_EQ(*t.NextDeadline(), kT0 + milliseconds(500));
  EXPECT_TRUE(ClientTransaction().Start(kT0).empty());
}

TEST(StunTransaction, RejectsBadInput) {
  const base::Bytes request = Encode(Method::kBinding, Class::kRequest, kId);
  EXPECT_TRUE(ClientTransaction::New(Encode(Method::kBinding, Class::kSuccessResponse, kId))
                  .error()
                  .Is(ErrNotARequest));
  EXPECT_TRUE(ClientTransaction::New(Encode(Method::kSend, Class::kIndication, kId))
                  .error()
                  .Is(ErrNotARequest));
  // With four bytes cut off the end, the length in the header no longer fits the data. The error
  // must match both the transaction's own error and the parser's.
  auto garbage = ClientTransaction::New(base::Bytes(request.begin(), request.end() - 4));
  EXPECT_TRUE(garbage.error().Is(ErrNotARequest));
  EXPECT_TRUE(garbage.error().Is(ErrBadLength));

  // Each entry starts from the valid defaults and breaks a single field, so a refusal can only
  // come from that field. For rc, 0 and 17 sit just outside the range 1 to 16.
  auto with = [](auto change) {
    TransactionOptions o;
    change(o);
    return o;
  };
  const TransactionOptions bad[] = {
      with([](TransactionOptions& o) { o.rto = milliseconds(0); }),
      with([](TransactionOptions& o) { o.rto = std::chrono::hours(2); }),
      with([](TransactionOptions& o) { o.rc = 0; }),
      with([](TransactionOptions& o) { o.rc = 17; }),
      with([](TransactionOptions& o) { o.rm = 0; }),
      with([](TransactionOptions& o) { o.ti = milliseconds(-1); }),
  };
  for (const TransactionOptions& o : bad) {
    EXPECT_TRUE(ClientTransaction::New(request, o).error().Is(ErrBadTransactionOptions));
  }
  // The same bytes are accepted with default options, which shows that the refusals above were due
  // to the options and not the request.
  auto t = ClientTransaction::New(request);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->id(), kId);
  EXPECT_EQ(t->method(), Method::kBinding);
}

}  // namespace
}  // namespace rtc::stun
