#include "base/thread.h"

#include <windows.h>

#include <pthread.h>

#include <mutex>
#include <vector>

namespace base {

namespace {

struct Reaper {
  std::mutex mu;
  std::vector<std::thread> threads;
};

// Never destroyed: threads left in it may outlive main, and destroying a
// joinable std::thread terminates the process.
Reaper& reaper() {
  static auto* r = new Reaper;
  return *r;
}

bool Exited(std::thread& t) {
  auto* h = static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
  return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

}  // namespace

void Detach(std::thread t) {
  if (!t.joinable()) return;
  std::vector<std::thread> done;
  {
    Reaper& r = reaper();
    std::lock_guard l(r.mu);
    for (auto it = r.threads.begin(); it != r.threads.end();) {
      if (Exited(*it)) {
        done.push_back(std::move(*it));
        it = r.threads.erase(it);
      } else {
        ++it;
      }
    }
    r.threads.push_back(std::move(t));
  }
  // They have exited: each join only frees what the library kept.
  for (auto& d : done) d.join();
}

}  // namespace base
