/*
 * Drives one STUN request from its first send to a response or a time-out, with the current time
 * passed in by the caller. New checks the options and the request, Start arms the first deadline,
 * and OnTimer and OnResponse act only in kWaiting, so whichever ends the wait first decides the
 * outcome. Later deadlines are derived from the previous deadline, not from the time of the call.
 */
#include "rtc/stun_transaction.h"

#include <utility>

namespace rtc::stun {

base::Result<ClientTransaction> ClientTransaction::New(base::Bytes request,
                                                       const TransactionOptions& options) {
  // The bounds keep every deadline far from overflowing the clock.
  constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(1);
  if (options.rto.count() <= 0 || options.rto > kMaxWait || options.ti.count() <= 0 ||
      options.ti > kMaxWait || options.rc < 1 || options.rc > 16 || options.rm < 1 ||
      options.rm > 1000) {
    return ErrBadTransactionOptions;
  }
  auto parsed = Parse(request);
  // Both errors are kept, so a caller can match ErrNotARequest or the parser's own reason.
  if (!parsed.ok()) return base::Error::Join({ErrNotARequest, parsed.error()});
  if (!parsed->is_request()) return ErrNotARequest;
  ClientTransaction t;
  t.id_ = parsed->transaction_id();
  t.method_ = parsed->method();
  t.request_ = std::move(request);
  t.options_ = options;
  return t;
}

base::ByteView ClientTransaction::Start(TimePoint now) {
  if (state_ != State::kIdle || request_.empty()) return {};
  state_ = State::kWaiting;
  sends_ = 1;
  if (options_.reliable) {
    next_ = now + options_.ti;
  } else if (sends_ == options_.rc) {
    next_ = now + options_.rm * options_.rto;
  } else {
    interval_ = options_.rto;
    next_ = now + interval_;
  }
  return request_;
}

std::optional<base::ByteView> ClientTransaction::OnTimer(TimePoint now) {
  if (state_ != State::kWaiting || now < next_) return std::nullopt;
  if (options_.reliable || sends_ >= options_.rc) {
    state_ = State::kTimedOut;
    return std::nullopt;
  }
  ++sends_;
  // The last send is followed by rm initial RTOs, not by a doubled interval: with the defaults,
  // 31.5 s + 16 * 0.5 s = 39.5 s.
  if (sends_ == options_.rc) {
    next_ += options_.rm * options_.rto;
  } else {
    interval_ *= 2;
    next_ += interval_;
  }
  return base::ByteView(request_);
}

bool ClientTransaction::OnResponse(const Message& response) {
  if (state_ != State::kWaiting || !response.is_response() || response.transaction_id() != id_ ||
      response.method() != method_) {
    return false;
  }
  state_ = response.cls() == Class::kSuccessResponse ? State::kSucceeded : State::kErrorResponse;
  response_ = response;
  return true;
}

std::optional<ClientTransaction::TimePoint> ClientTransaction::NextDeadline() const {
  if (state_ != State::kWaiting) return std::nullopt;
  return next_;
}

}  // namespace rtc::stun
