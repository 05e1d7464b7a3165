/*
 * Reads one region's chat host, port and certificate flag into a ChatServerConfig. Missing members
 * fall back to defaults, while a wrong kind of entry or a port out of range is reported and yields
 * nullopt.
 */
#include "chat/core/chat_server_config.h"

#include <string>

#include "chat/core/property_member.h"
#include "runtime/log.h"

namespace arx::chat {

std::optional<ChatServerConfig> LoadChatServerConfig(const binding::BindingProperty& region_entry) {
  if (region_entry.kind() != binding::PropertyKind::kStructure) {
    runtime::ReportAssertion("ALE-CA900A20", nullptr);
    return std::nullopt;
  }
  const binding::BindingProperty* node = MemberOf(MemberOf(region_entry, "servers"), "chat");
  const binding::BindingProperty* host = MemberOf(node, "chat_host");
  const binding::BindingProperty* port_value = MemberOf(node, "chat_port");
  const binding::BindingProperty* self_signed = MemberOf(node, "allow_self_signed_cert");

  ChatServerConfig config;
  // A missing host is no failure: the result then holds an empty chatHost.
  config.chatHost = host ? host->AsText() : std::string();
  int64_t port = port_value && !port_value->IsEmpty() ? port_value->AsSigned(kDefaultChatPort)
                                                      : kDefaultChatPort;
  config.allowSelfSignedCert = self_signed && self_signed->AsBool();
  // The range is checked on the 64-bit value, before it is narrowed: 70000 cast to 16 bits would
  // pass as port 4464.
  if (port < 1) {
    std::string description = "chat_port must be larger than 0, but was " + std::to_string(port);
    runtime::ReportAssertion("ALE-6F566C83", description.c_str());
    return std::nullopt;
  }
  if (port > 65535) {
    std::string description =
        "chat_port cannot be larger than 65535, but was " + std::to_string(port);
    runtime::ReportAssertion("ALE-A0063A4F", description.c_str());
    return std::nullopt;
  }
  config.chatPort = static_cast<uint16_t>(port);
  return config;
}

}  // namespace arx::chat
