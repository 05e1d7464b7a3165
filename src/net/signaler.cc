#include "net/signaler.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace arx::net {

uint64_t NextRegistrationId() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

Signaler::Signaler(std::atomic<bool>* waiting)
    : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), waiting_(waiting), id_(NextRegistrationId()) {}

Signaler::~Signaler() {
  if (fd_ >= 0) close(fd_);
}

void Signaler::Signal() {
  // One write per wake-up is enough; posting a burst of messages costs one system call.
  if (signalled_.exchange(true)) return;
  uint64_t one = 1;
  // A full counter still wakes the waiter, so a failed write loses nothing.
  (void)!write(fd_, &one, sizeof one);
}

void Signaler::OnPreEvent(uint32_t) {
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
  // Cleared only after the counter is read: a Signal that skipped its write meanwhile posted
  // before it, and the waiter looks at its queue after this wait anyway.
  signalled_ = false;
}

void Signaler::OnEvent(uint32_t, int) { *waiting_ = false; }

}  // namespace arx::net
