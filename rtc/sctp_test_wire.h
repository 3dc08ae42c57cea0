// Test helper: an in-memory link between two SCTP endpoints. Packets cross
// it on the wire's own thread, so nothing is fed back into usrsctp from
// inside one of its callbacks; a generator with a fixed start drops or swaps packets.
#pragma once

#include <chrono>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/bytes.h"

namespace rtc::testutil {

// Facts recorded on the library's threads and awaited by the test. Record
// notifies under the lock: once a waiter sees the change, the recording
// thread is done with the object.
struct Recorder {
  static constexpr std::chrono::seconds kDeadline{120};

  std::mutex mu;
  std::condition_variable cv;

  template <class F>
  void Record(F f) {
    std::lock_guard l(mu);
    f();
    cv.notify_all();
  }
  template <class P>
  bool Wait(P pred, std::chrono::seconds deadline = kDeadline) {
    std::unique_lock l(mu);
    return cv.wait_for(l, deadline, pred);
  }
};

struct TestWireOptions {
  int loss_percent = 0;     // of the packets, dropped
  int reorder_percent = 0;  // of the packets, held back behind the next one
  std::uint32_t random_start = 1;
};

class TestWire {
 public:
  using Options = TestWireOptions;

  explicit TestWire(Options options = {}) : options_(options), rng_(options.random_start) {
    thread_ = std::thread([this] { Run(); });
  }

  ~TestWire() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TestWire(const TestWire&) = delete;
  TestWire& operator=(const TestWire&) = delete;

  // What side (0 or 1) uses as its send function: the packet goes to the
  // other side. Packets wait on the wire until that side is attached.
  std::function<void(base::Bytes)> Sender(int side) {
    return [this, side](base::Bytes packet) { Push(1 - side, std::move(packet)); };
  }

  void Attach(int side, std::function<void(base::ByteView)> sink) {
    {
      std::lock_guard d(deliver_mu_);
      std::lock_guard l(mu_);
      sinks_[side] = std::move(sink);
    }
    cv_.notify_all();
  }

  // Returns once no packet is being delivered to side; later ones are dropped.
  void Detach(int side) {
    std::lock_guard d(deliver_mu_);
    std::lock_guard l(mu_);
    sinks_[side] = nullptr;
    detached_[side] = true;
  }

  // While held, packets to side wait on the wire (nothing is lost): the
  // sender sees no acknowledgement, whatever the machine's speed.
  void Hold(int side, bool held) {
    {
      std::lock_guard l(mu_);
      held_[side] = held;
    }
    cv_.notify_all();
  }

  void SetLossPercent(int percent) {
    std::lock_guard l(mu_);
    options_.loss_percent = percent;
  }

  std::size_t largest_packet() const {
    std::lock_guard l(mu_);
    return largest_;
  }
  std::size_t dropped() const {
    std::lock_guard l(mu_);
    return dropped_;
  }

 private:
  struct Packet {
    int to;
    base::Bytes bytes;
  };

  void Push(int to, base::Bytes packet) {
    {
      std::lock_guard l(mu_);
      if (stop_ || detached_[to]) return;
      if (packet.size() > largest_) largest_ = packet.size();
      queue_.push_back({to, std::move(packet)});
    }
    cv_.notify_all();
  }

  // The next packet ready for an attached side, after loss and reordering.
  bool Next(std::unique_lock<std::mutex>& l, Packet& out) {
    for (;;) {
      cv_.wait(l, [&] { return stop_ || Ready(); });
      if (stop_) return false;
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!sinks_[it->to] || held_[it->to]) continue;
        Packet p = std::move(*it);
        queue_.erase(it);
        std::uniform_int_distribution<int> pct(0, 99);
        if (pct(rng_) < options_.loss_percent) {
          ++dropped_;
          break;
        }
        if (pct(rng_) < options_.reorder_percent && !queue_.empty()) {
          // Behind the next packet.
          queue_.insert(queue_.begin() + 1, std::move(p));
          break;
        }
        out = std::move(p);
        return true;
      }
    }
  }

  bool Ready() const {
    for (const Packet& p : queue_) {
      if (sinks_[p.to] && !held_[p.to]) return true;
    }
    return false;
  }

  void Run() {
    for (;;) {
      Packet p;
      std::function<void(base::ByteView)> sink;
      std::unique_lock d(deliver_mu_);
      {
        std::unique_lock l(mu_);
        // Waiting holds deliver_mu_ only between packets, never while idle.
        d.unlock();
        if (!Next(l, p)) return;
        l.unlock();
        d.lock();
        l.lock();
        sink = sinks_[p.to];
      }
      if (sink) sink(p.bytes);
    }
  }

  mutable std::mutex mu_;
  std::mutex deliver_mu_;  // held while a packet is being delivered
  std::condition_variable cv_;
  Options options_;
  std::mt19937 rng_;
  std::deque<Packet> queue_;
  std::function<void(base::ByteView)> sinks_[2];
  bool detached_[2] = {false, false};
  bool held_[2] = {false, false};
  bool stop_ = false;
  std::size_t largest_ = 0;
  std::size_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace rtc::testutil
