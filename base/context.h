// Cancellation shared between threads: a context is done when it is
// cancelled, when its deadline passes, or when its parent is done. Waits on
// a context end as soon as it is done, so closing something never waits for
// a schedule or a time-out to run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done by itself.
  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // The earlier of the parent's deadline and this one.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Done with ErrCanceled (children too); a second call does nothing.
  void Cancel();
  bool Done() const { return !Err().ok(); }
  // ErrCanceled, ErrDeadlineExceeded, or none while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits for d, or less when the context is done first: its error then,
  // none when d ran out.
  Error Sleep(Clock::duration d) const;
  // Waits until pred() holds, checking every `every`: none then, the
  // context's error when it is done first.
  Error WaitFor(const std::function<bool()>& pred, Clock::duration every) const;

  // f runs once when the context is cancelled (at once when it already is),
  // on the cancelling thread; a passed deadline does not call it. For waking
  // blocking I/O. The returned id removes it (RemoveOnCancel).
  std::uint64_t OnCancel(std::function<void()> f);
  void RemoveOnCancel(std::uint64_t id);

 private:
  Context() = default;
  void cancelFromParent();

  std::shared_ptr<Context> parent_;
  std::optional<Clock::time_point> deadline_;

  mutable std::mutex mu;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> on_cancel_;
  std::uint64_t next_id_ = 1;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace base
