#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {
namespace {

// Each thread is created right after the previous one finished its work,
// while that one is still exiting: with a plain detach() on MinGW, one in a
// few dozen never starts. A stall shows here as a wait that runs out.
TEST(Detach, ThreadsCreatedWhileOthersExitAllRun) {
  for (int i = 0; i < 300; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    std::atomic<bool> done{false};
    Detach(std::thread([&] {
      {
        std::lock_guard l(mu);
        ran = true;
      }
      cv.notify_all();
      done = true;
    }));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ran; })) << "thread " << i;
    l.unlock();
    // Its stack frame holds mu and cv until then.
    while (!done) std::this_thread::yield();
  }
}

TEST(Detach, AThreadMayDetachItself) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  std::thread t;
  std::unique_lock l(mu);
  t = std::thread([&] {
    std::unique_lock g(mu);
    Detach(std::move(t));
    ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ran; }));
  EXPECT_FALSE(t.joinable());
  Detach(std::thread());  // an empty thread is ignored
}

}  // namespace
}  // namespace base
