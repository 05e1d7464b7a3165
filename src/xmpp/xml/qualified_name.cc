/*
 * Converts qualified names to and from their one-string form.
 */
#include "xmpp/xml/qualified_name.h"

namespace arx::xmpp {

QualifiedName QualifiedName::FromMerged(std::string_view merged) {
  // Namespaces often contain colons themselves: "jabber:client:body" splits into "jabber:client"
  // and "body".
  size_t colon = merged.rfind(':');
  if (colon == std::string_view::npos) return QualifiedName(std::string_view(), merged);
  return QualifiedName(merged.substr(0, colon), merged.substr(colon + 1));
}

std::string QualifiedName::Merged() const {
  if (namespace_.empty()) return local_part_;
  std::string merged;
  merged.reserve(namespace_.size() + 1 + local_part_.size());
  merged.append(namespace_).append(1, ':').append(local_part_);
  return merged;
}

}  // namespace arx::xmpp
