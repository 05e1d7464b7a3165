// Namespace-qualified XML name: (namespace URI, local part), both UTF-8 bytes as received.
#pragma once

#include <string>
#include <string_view>

#include "xmpp/xml/qualified_name_const.h"

namespace arx::xmpp {

class QualifiedName {
 public:
  QualifiedName() = default;
  QualifiedName(std::string ns, std::string local_part)
      : namespace_(std::move(ns)), local_part_(std::move(local_part)) {}
  QualifiedName(std::string_view ns, std::string_view local_part)
      : namespace_(ns), local_part_(local_part) {}
  QualifiedName(const char* ns, const char* local_part) : namespace_(ns), local_part_(local_part) {}
  // Implicit on purpose: the constants build elements and attributes directly.
  QualifiedName(const QualifiedNameConst& name)  // NOLINT(google-explicit-constructor)
      : namespace_(name.Namespace()), local_part_(name.LocalPart()) {}
  // Splits "namespace:local" at the last colon; without a colon the whole text is the
  // local part and the namespace is empty.
  static QualifiedName FromMerged(std::string_view merged);

  // Sets both parts, reusing the strings' buffers (clear and append take the short way
  // where assign handles overlaps).
  void Assign(std::string_view ns, std::string_view local_part) {
    namespace_.clear();
    namespace_.append(ns.data(), ns.size());
    local_part_.clear();
    local_part_.append(local_part.data(), local_part.size());
  }

  const std::string& Namespace() const { return namespace_; }
  const std::string& LocalPart() const { return local_part_; }
  bool IsEmpty() const { return namespace_.empty() && local_part_.empty(); }
  // "namespace:local", or the local part alone when the namespace is empty.
  std::string Merged() const;

  // Local parts first, then namespaces, both bytewise.
  int Compare(std::string_view ns, std::string_view local_part) const {
    if (int c = std::string_view(local_part_).compare(local_part)) return c;
    return std::string_view(namespace_).compare(ns);
  }
  int Compare(const QualifiedName& other) const {
    return Compare(other.namespace_, other.local_part_);
  }
  int Compare(const QualifiedNameConst& other) const {
    return Compare(other.Namespace(), other.LocalPart());
  }
  bool Equals(std::string_view ns, std::string_view local_part) const {
    return local_part_ == local_part && namespace_ == ns;
  }

  friend bool operator==(const QualifiedName& a, const QualifiedName& b) {
    return a.Equals(b.namespace_, b.local_part_);
  }
  friend bool operator==(const QualifiedName& a, const QualifiedNameConst& b) {
    return a.Equals(b.Namespace(), b.LocalPart());
  }
  friend bool operator<(const QualifiedName& a, const QualifiedName& b) { return a.Compare(b) < 0; }
  friend bool operator<(const QualifiedName& a, const QualifiedNameConst& b) {
    return a.Compare(b) < 0;
  }
  friend bool operator<(const QualifiedNameConst& a, const QualifiedName& b) {
    return b.Compare(a) > 0;
  }

 private:
  std::string namespace_;
  std::string local_part_;
};

}  // namespace arx::xmpp
