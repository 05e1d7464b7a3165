// Outcome of one request to the chat service.
#pragma once

#include <cstdint>
#include <string>

namespace Orvo::Client {

struct XmppResult {
  bool success = false;
  uint32_t code = 0;
  std::string type;
  std::string condition;
  std::string text;

  static XmppResult Success() { return {true, 0, "", "", ""}; }
  static XmppResult NotConnected() { return {false, 403, "auth", "forbidden", "Not connected"}; }

  bool operator==(const XmppResult&) const = default;
};

}  // namespace Orvo::Client
