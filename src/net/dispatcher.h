// What a socket server waits on and hands readiness to.
#pragma once

#include <cstdint>

namespace arx::net {

// Event bits, requested by a dispatcher and reported to it.
enum DispatcherEvent : uint32_t {
  kEventRead = 1,
  kEventWrite = 2,
  kEventConnect = 4,
  kEventClose = 8,
  kEventAccept = 16,
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // The descriptor to wait on; -1 for none.
  virtual int GetDescriptor() = 0;
  virtual uint32_t GetRequestedEvents() = 0;
  // True for a plain event (the wake-up) rather than a socket.
  virtual bool IsEventDispatcher() { return false; }
  // Changes the state the events imply (connecting becomes connected) before OnEvent.
  virtual void OnPreEvent(uint32_t events) = 0;
  virtual void OnEvent(uint32_t events, int error) = 0;
  // A close already reported is passed on only once no unread data is left. True when the
  // close was delivered now, so the dispatcher is not waited on this round.
  virtual bool DeliverPendingClose() { return false; }
  virtual bool HasPendingClose() { return false; }
  // Changes whenever the dispatcher's socket is created anew; never 0.
  virtual uint64_t registration_id() const = 0;
};

}  // namespace arx::net
