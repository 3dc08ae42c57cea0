/*
 * Keeps contexts in a tree: a child owns its parent, while the parent holds only weak references
 * down, so no cycle keeps them alive. Cancelling sets a flag under the context's own mutex and
 * wakes its sleepers, then runs the hooks and passes down to the children with that mutex
 * released. A passed deadline sets no flag: it is compared with the clock when the error is asked
 * for, and a child copies its parent's deadline on creation.
 */
#include "base/context.h"

#include <utility>

namespace base {

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context());
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> c(new Context());
  // Keeps a middle context alive for its descendants: its own parent reaches it only through a
  // weak reference, and cancellation would stop there if it were gone.
  c->parent_ = parent;
  if (parent) {
    c->deadline_ = parent->deadline_;
    bool already;
    {
      // Checking and registering under one lock leaves no gap: a parent cancelled earlier is seen
      // here, one cancelled later finds the child in its list.
      std::lock_guard l(parent->mu);
      already = parent->cancelled_;
      if (!already) parent->children_.push_back(c);
    }
    if (already || parent->Err().Is(ErrCanceled)) c->cancelFromParent();
  }
  return c;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  auto c = WithCancel(parent);
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
  {
    std::lock_guard l(mu);
    if (cancelled_) return;
    cancelled_ = true;
    // Hooks and children are moved out and run unlocked, so a hook may call back into this context
    // without deadlocking on the non-recursive mutex.
    children.swap(children_);
    hooks.swap(on_cancel_);
    cv_.notify_all();
  }
  for (auto& [id, f] : hooks) f();
  for (auto& w : children) {
    if (auto c = w.lock()) c->cancelFromParent();
  }
}

void Context::cancelFromParent() { Cancel(); }

Error Context::Err() const {
  {
    std::lock_guard l(mu);
    if (cancelled_) return ErrCanceled;
  }
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return {};
}

Error Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  // With 2 s left to the deadline, a sleep of 5 s wakes after 2 s and reports the deadline; a
  // sleep of 1 s ends with no error.
  const bool capped = deadline_ && *deadline_ < until;
  if (capped) until = *deadline_;
  std::unique_lock l(mu);
  cv_.wait_until(l, until, [&] { return cancelled_; });
  if (cancelled_) return ErrCanceled;
  if (capped) return ErrDeadlineExceeded;
  return {};
}

Error Context::WaitFor(const std::function<bool()>& pred, Clock::duration every) const {
  for (;;) {
    if (pred()) return {};
    if (Error e = Err()) return e;
    // One last check, so a condition that came true during the final sleep wins over the context's
    // error.
    if (Error e = Sleep(every); e) return pred() ? Error{} : e;
  }
}

std::uint64_t Context::OnCancel(std::function<void()> f) {
  std::uint64_t id;
  {
    std::lock_guard l(mu);
    id = next_id_++;
    if (!cancelled_) {
      on_cancel_.emplace_back(id, std::move(f));
      return id;
    }
  }
  f();
  return id;
}

void Context::RemoveOnCancel(std::uint64_t id) {
  std::lock_guard l(mu);
  std::erase_if(on_cancel_, [id](const auto& p) { return p.first == id; });
}

}  // namespace base
