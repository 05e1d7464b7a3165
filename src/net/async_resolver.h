// Host name resolution with getaddrinfo on a worker thread.
#pragma once

#include <vector>

#include "net/async_resolver_interface.h"
#include "net/signal_thread.h"

namespace arx::net {

class AsyncResolver : public SignalThread, public AsyncResolverInterface {
 public:
  AsyncResolver() = default;

  void Start(const SocketAddress& address) override;
  bool GetResolvedAddress(int family, SocketAddress* out) const override;
  int GetError() const override { return error_; }
  void Destroy(bool wait) override { SignalThread::Destroy(wait); }

  // Resolves on the calling thread: getaddrinfo for IPv4 with AI_ADDRCONFIG. Returns the
  // result code and the addresses of `family` (any family when AF_UNSPEC) in order.
  static int ResolveHostname(const std::string& hostname, int family,
                             std::vector<IPAddress>* addresses);

 protected:
  ~AsyncResolver() override = default;
  void DoWork() override;
  void OnWorkDone() override;

 private:
  SocketAddress address_;
  std::vector<IPAddress> addresses_;  // written by the worker before its done message
  int error_ = -1;
};

}  // namespace arx::net
