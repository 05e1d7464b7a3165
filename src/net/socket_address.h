// Host name or IP address with a port.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "net/ip_address.h"

namespace arx::net {

class SocketAddress {
 public:
  SocketAddress() = default;
  // An IPv4 or IPv6 literal sets the IP at once; any other host name leaves it to resolution.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(const IPAddress& ip, int port);

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ip() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  uint32_t scope_id() const { return scope_id_; }
  bool literal() const { return literal_; }

  void SetPort(int port) { port_ = static_cast<uint16_t>(port); }
  void SetScopeId(uint32_t id) { scope_id_ = id; }
  // Replaces the IP and keeps the host name (a name's resolved address).
  void SetResolvedIP(const IPAddress& ip) { ip_ = ip; }

  // A host name whose IP is still to be looked up.
  bool IsUnresolved() const { return ip_.IsUnset() && !literal_ && !hostname_.empty(); }
  bool IsNil() const { return ip_.IsUnset() && hostname_.empty(); }

  // Fills the operating system's address record; returns its length, 0 without an IP.
  socklen_t ToSockAddrStorage(sockaddr_storage* out) const;
  // False for a family other than IPv4 and IPv6.
  static bool FromSockAddr(const sockaddr* address, socklen_t length, SocketAddress* out);

  // "host:port"; IPv6 addresses in brackets.
  std::string ToString() const;

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
  bool literal_ = false;
};

}  // namespace arx::net
