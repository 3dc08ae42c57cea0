/*
 * Lets a thread run on unowned; an empty one is ignored.
 */
#include "base/thread.h"

namespace base {

void Detach(std::thread t) {
  if (t.joinable()) t.detach();
}

}  // namespace base
