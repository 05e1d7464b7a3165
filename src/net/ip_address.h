// An IPv4 or IPv6 address, or none.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace arx::net {

class IPAddress {
 public:
  IPAddress() = default;
  explicit IPAddress(const in_addr& v4);
  explicit IPAddress(const in6_addr& v6);
  // 32-bit IPv4 address in host byte order.
  explicit IPAddress(uint32_t v4_host_order);

  // Parses dotted-quad IPv4 text or, failing that, IPv6 text. False (and *out untouched) when
  // the text is neither.
  static bool FromString(const std::string& text, IPAddress* out);

  // AF_UNSPEC (unset), AF_INET or AF_INET6.
  int family() const { return family_; }
  bool IsUnset() const { return family_ == AF_UNSPEC; }
  const in_addr& v4() const { return v4_; }
  const in6_addr& v6() const { return v6_; }
  // Empty for an unset address.
  std::string ToString() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

 private:
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
};

}  // namespace arx::net
