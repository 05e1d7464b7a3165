// Looking up a host name without blocking the calling thread.
#pragma once

#include "net/signal.h"
#include "net/socket_address.h"

namespace arx::net {

class AsyncResolverInterface {
 public:
  // Starts resolving the address's host name; Done follows on the calling thread.
  virtual void Start(const SocketAddress& address) = 0;
  // The address with its IP replaced by the first resolved IP of `family`; false after an
  // error or when no address of that family was found.
  virtual bool GetResolvedAddress(int family, SocketAddress* out) const = 0;
  // The lookup's result code: 0 on success, -1 while under way.
  virtual int GetError() const = 0;
  // Releases the resolver; it deletes itself when it is no longer running.
  virtual void Destroy(bool wait) = 0;

  Signal1<AsyncResolverInterface*> Done;

 protected:
  virtual ~AsyncResolverInterface() = default;
};

}  // namespace arx::net
