// Letting a thread run on without its std::thread object.
#pragma once

#include <thread>

namespace base {

// Like t.detach(). On Windows the MinGW thread library has a race between a
// detached thread's exit and the next thread's creation: now and then the new
// thread never starts. There the thread stays joinable in a process-wide list
// and is joined once it has exited, by a later call; nothing is ever joined
// while it still runs.
void Detach(std::thread t);

}  // namespace base
