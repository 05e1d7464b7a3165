// The wake-up of a socket server: an event dispatcher around an eventfd.
#pragma once

#include <atomic>

#include "net/dispatcher.h"

namespace arx::net {

class Signaler : public Dispatcher {
 public:
  // `waiting` is the server's wait flag, cleared when the wake-up is consumed.
  explicit Signaler(std::atomic<bool>* waiting);
  ~Signaler() override;

  bool valid() const { return fd_ >= 0; }
  // Callable from any thread.
  void Signal();

  int GetDescriptor() override { return fd_; }
  uint32_t GetRequestedEvents() override { return kEventRead; }
  bool IsEventDispatcher() override { return true; }
  void OnPreEvent(uint32_t events) override;
  void OnEvent(uint32_t events, int error) override;
  uint64_t registration_id() const override { return id_; }

 private:
  int fd_;
  std::atomic<bool>* waiting_;
  uint64_t id_;
};

// The next registration id of the process; never 0.
uint64_t NextRegistrationId();

}  // namespace arx::net
