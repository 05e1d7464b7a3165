/*
 * Wraps the system's binary IPv4 and IPv6 forms, with family_ telling which of the two members
 * counts.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace arx::net {

IPAddress::IPAddress(const in_addr& v4) : family_(AF_INET), v4_(v4) {}

IPAddress::IPAddress(const in6_addr& v6) : family_(AF_INET6), v6_(v6) {}

IPAddress::IPAddress(uint32_t v4_host_order) : family_(AF_INET) {
  // Kept in network byte order, as in_addr requires: 0x7F000001 becomes the bytes 127, 0, 0, 1.
  v4_.s_addr = htonl(v4_host_order);
}

bool IPAddress::FromString(const std::string& text, IPAddress* out) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = IPAddress(v4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    *out = IPAddress(v6);
    return true;
  }
  return false;
}

std::string IPAddress::ToString() const {
  // Zeroed, so an unset address, for which neither branch writes, gives an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) inet_ntop(AF_INET, &v4_, buffer, sizeof buffer);
  if (family_ == AF_INET6) inet_ntop(AF_INET6, &v6_, buffer, sizeof buffer);
  return buffer;
}

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) return false;
  if (family_ == AF_INET) return v4_.s_addr == other.v4_.s_addr;
  if (family_ == AF_INET6) return std::memcmp(&v6_, &other.v6_, sizeof v6_) == 0;
  // Two unset addresses are equal.
  return true;
}

}  // namespace arx::net
