// STUN client transactions (RFC 8489, section 6.2): when to send and resend
// one request and when to give up. A pure state machine: the caller owns the
// socket and the timer, passes the current time in, sends what it is given,
// and feeds back responses with the same transaction id.
//
// Over UDP the request goes out at 0, RTO, 3 RTO, 7 RTO, ... (the interval
// doubles after each send), Rc sends in all; after the last one the
// transaction waits Rm times the initial RTO and then times out. With
// RTO = 500 ms, Rc = 7, Rm = 16: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and
// 31.5 s, time-out at 39.5 s. Over a reliable transport there is one send and
// a single wait of Ti.
//
// Not synchronised: one owner drives it (the ICE agent or TURN client, under
// their own lock).
#pragma once

#include <chrono>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/stun.h"

namespace rtc::stun {

inline const base::Error ErrBadTransactionOptions =
    base::Error::New("stun: bad transaction options");
// The bytes given to a transaction do not parse as a request.
inline const base::Error ErrNotARequest = base::Error::New("stun: transaction needs a request");

struct TransactionOptions {
  // Initial retransmission time-out. ICE computes it per check (RFC 8445,
  // section 14.3); 500 ms is the floor it uses.
  std::chrono::milliseconds rto{500};
  int rc = 7;   // sends in all
  int rm = 16;  // final wait, in initial RTOs
  // TCP or TLS: no retransmissions, time-out ti after the only send.
  bool reliable = false;
  std::chrono::milliseconds ti{39500};
};

class ClientTransaction {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class State {
    kIdle,           // not started
    kWaiting,        // sent, no response yet
    kSucceeded,      // success response
    kErrorResponse,  // error response (the response holds ERROR-CODE)
    kTimedOut,
  };

  // An idle transaction with no request; Start returns nothing.
  ClientTransaction() = default;

  // request: an encoded request (its transaction id and method identify the
  // responses). ErrNotARequest; ErrBadTransactionOptions unless 0 < rto, ti
  // <= 1 h, 1 <= rc <= 16 and 1 <= rm <= 1000.
  static base::Result<ClientTransaction> New(base::Bytes request,
                                             const TransactionOptions& options = {});

  // The first send, at now: returns the bytes to send (a view that lives as
  // long as the transaction). Only from kIdle; empty otherwise.
  base::ByteView Start(TimePoint now);

  // Advances to now. Returns the bytes to resend when a retransmission is due
  // (at most one per call), and moves to kTimedOut once the final wait is
  // over. The schedule counts from Start, not from when this ran, so a late
  // timer does not stretch the transaction.
  std::optional<base::ByteView> OnTimer(TimePoint now);

  // Completes the transaction with a success or error response whose
  // transaction id and method match, while waiting; true when taken. The
  // caller checks MESSAGE-INTEGRITY first: a response that fails it must be
  // dropped, and the transaction keeps waiting.
  bool OnResponse(const Message& response);

  // When OnTimer next has something to do; nothing once the transaction is
  // over (or before Start).
  std::optional<TimePoint> NextDeadline() const;

  State state() const { return state_; }
  bool done() const {
    return state_ == State::kSucceeded || state_ == State::kErrorResponse ||
           state_ == State::kTimedOut;
  }
  const TransactionId& id() const { return id_; }
  Method method() const { return method_; }
  base::ByteView request() const { return request_; }
  int sends() const { return sends_; }
  // The response that completed the transaction (kSucceeded, kErrorResponse).
  const Message& response() const { return response_; }

 private:
  base::Bytes request_;
  TransactionId id_{};
  Method method_ = Method::kBinding;
  TransactionOptions options_;
  State state_ = State::kIdle;
  int sends_ = 0;
  std::chrono::milliseconds interval_{0};  // between the last send and the next
  TimePoint next_{};
  Message response_;
};

}  // namespace rtc::stun
