/*
 * Looks up a host name away from the calling thread: Start stores the address and launches the
 * SignalThread, DoWork fills in the result code and the address list, and OnWorkDone raises Done,
 * after which GetResolvedAddress picks an address by family.
 */
#include "net/async_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

namespace arx::net {

void AsyncResolver::Start(const SocketAddress& address) {
  // Stored before the thread starts, because DoWork reads the host name and family from it.
  address_ = address;
  SignalThread::Start();
}

bool AsyncResolver::GetResolvedAddress(int family, SocketAddress* out) const {
  if (error_ != 0 || addresses_.empty()) return false;
  for (const IPAddress& ip : addresses_) {
    if (ip.family() == family) {
      *out = address_;
      out->SetResolvedIP(ip);
      return true;
    }
  }
  return false;
}

int AsyncResolver::ResolveHostname(const std::string& hostname, int family,
                                   std::vector<IPAddress>* addresses) {
  addresses->clear();
  // c_str() ends at the first NUL, so without this check "a\0b" would be looked up as "a".
  if (hostname.find('\0') != std::string::npos) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  int error = getaddrinfo(hostname.c_str(), nullptr, &hints, &result);
  if (error != 0) return error;
  for (addrinfo* cursor = result; cursor != nullptr; cursor = cursor->ai_next) {
    if (family != AF_UNSPEC && cursor->ai_family != family) continue;
    SocketAddress address;
    if (SocketAddress::FromSockAddr(cursor->ai_addr, cursor->ai_addrlen, &address)) {
      addresses->push_back(address.ip());
    }
  }
  freeaddrinfo(result);
  return 0;
}

void AsyncResolver::DoWork() {
  error_ = ResolveHostname(address_.hostname(), address_.family(), &addresses_);
}

void AsyncResolver::OnWorkDone() { Done.Raise(this); }

}  // namespace arx::net
