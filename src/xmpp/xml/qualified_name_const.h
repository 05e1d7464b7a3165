// Constant form of a qualified name for the fixed vocabulary of the protocol:
// two static zero-terminated texts, compared without copying.
#pragma once

#include <string_view>

namespace arx::xmpp {

class QualifiedNameConst {
 public:
  // Both texts must outlive every use; in practice they are string literals.
  constexpr QualifiedNameConst(const char* ns, const char* local_part)
      : namespace_(ns), local_part_(local_part) {}

  constexpr std::string_view Namespace() const { return namespace_; }
  constexpr std::string_view LocalPart() const { return local_part_; }
  // The texts are zero-terminated, so these are safe for C interfaces.
  constexpr const char* NamespaceText() const { return namespace_.data(); }
  constexpr const char* LocalPartText() const { return local_part_.data(); }

 private:
  std::string_view namespace_;
  std::string_view local_part_;
};

}  // namespace arx::xmpp
