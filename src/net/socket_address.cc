/*
 * Converts addresses between host text, IPAddress and the sockaddr records of system calls. Ports
 * stay in host byte order and are swapped only in the two sockaddr conversions.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace arx::net {

// When the text is no literal, literal_ stays false and IsUnresolved can report a name to look up.
SocketAddress::SocketAddress(const std::string& hostname, int port)
    : hostname_(hostname), port_(static_cast<uint16_t>(port)) {
  literal_ = IPAddress::FromString(hostname, &ip_);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port)
    : hostname_(ip.ToString()), ip_(ip), port_(static_cast<uint16_t>(port)), literal_(true) {}

socklen_t SocketAddress::ToSockAddrStorage(sockaddr_storage* out) const {
  // Clearing first leaves no stale bytes in fields not set below.
  std::memset(out, 0, sizeof *out);
  if (ip_.family() == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    v4->sin_addr = ip_.v4();
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    v6->sin6_addr = ip_.v6();
    v6->sin6_scope_id = scope_id_;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool SocketAddress::FromSockAddr(const sockaddr* address, socklen_t length, SocketAddress* out) {
  // The length is checked before the cast, so a truncated record returns false with *out
  // untouched.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    *out = SocketAddress(IPAddress(v4->sin_addr), ntohs(v4->sin_port));
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    *out = SocketAddress(IPAddress(v6->sin6_addr), ntohs(v6->sin6_port));
    // The assignment above reset the scope id, so it is set afterwards.
    out->SetScopeId(v6->sin6_scope_id);
    return true;
  }
  return false;
}

std::string SocketAddress::ToString() const {
  std::string host = ip_.IsUnset() ? hostname_ : ip_.ToString();
  // Brackets keep the address's colons apart from the port's: ::1 with port 80 gives [::1]:80.
  if (ip_.family() == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

}  // namespace arx::net
