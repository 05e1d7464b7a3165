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
  uint64_t one = 1;
  // A full counter still wakes the waiter, so a failed write loses nothing.
  (void)!write(fd_, &one, sizeof one);
}

void Signaler::OnPreEvent(uint32_t) {
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
}

void Signaler::OnEvent(uint32_t, int) { *waiting_ = false; }

}  // namespace arx::net
