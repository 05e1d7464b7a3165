/*
 * Polls the outstanding count between host yields until it is zero or the deadline passes; zero is
 * tested first, so a last-moment arrival still counts.
 */
#include "chat/core/shutdown_wait.h"

#include "runtime/log.h"

namespace arx::chat {

size_t ShutdownWait::Run() const {
  const auto deadline = now() + timeout;
  size_t count = outstanding();
  while (count != 0) {
    if (now() > deadline) {
      runtime::Log(runtime::kLogWarn, runtime::kLogDbg,
                   "%zu promised XMPP results are still outstanding after finalization timeout",
                   count);
      return count;
    }
    yield();
    count = outstanding();
  }
  return 0;
}

}  // namespace arx::chat
