// Tasks of the room client and the gate its callbacks pass through, so that
// leaving can wait for every task and callback in flight — except the one it
// is called from.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/thread.h"

namespace roomclient {

// Detached threads counted by a shared state: the owner may die inside one
// of them (its last reference dropped there) and the count stays valid.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class F>
  void Spawn(F&& f) {
    {
      std::lock_guard l(s_->mu);
      ++s_->running;
    }
    base::Detach(
        std::thread([s = s_, f = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
          current() = s.get();
          (*f)();
          f.reset();  // what the task captured dies before the count drops
          current() = nullptr;
          std::lock_guard l(s->mu);
          if (--s->running == 0) s->cv.notify_all();
        }));
  }

  // Waits for the running tasks; from inside one, not for that one.
  void Wait() {
    const std::size_t own = InTask() ? 1 : 0;
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->running <= own; });
  }

  bool InTask() const { return current() == s_.get(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  static const State*& current() {
    thread_local const State* s = nullptr;
    return s;
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Callbacks to the room's owner pass through Run; Close stops new ones and
// waits for those in flight (not for the one on the calling thread).
class CallbackGate {
 public:
  template <class F>
  void Run(F&& f) {
    {
      std::lock_guard l(mu);
      if (closed_) return;
      ++in_flight_;
    }
    ++depth();
    f();
    --depth();
    std::lock_guard l(mu);
    if (--in_flight_ == 0) cv_.notify_all();
  }

  void Close() {
    const int own = depth();
    std::unique_lock l(mu);
    closed_ = true;
    cv_.wait(l, [&] { return in_flight_ <= own; });
  }

  // The calling thread is inside a callback of some gate.
  static bool InCallback() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
  std::mutex mu;
  std::condition_variable cv_;
  bool closed_ = false;
  int in_flight_ = 0;
};

}  // namespace roomclient
