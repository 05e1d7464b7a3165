// An XMPP address, node@domain/resource, held prepared: node and domain lower-cased in
// the ASCII range, every part checked. A text that fails any check gives the empty Jid.
#pragma once

#include <string>
#include <string_view>

namespace arx::xmpp {

class Jid {
 public:
  Jid() = default;
  explicit Jid(std::string_view text);
  Jid(std::string_view node, std::string_view domain, std::string_view resource);

  const std::string& Node() const { return node_; }
  const std::string& Domain() const { return domain_; }
  const std::string& Resource() const { return resource_; }

  // "node@domain/resource" without the parts that are empty; "" when invalid.
  std::string ToString() const;
  // The address without its resource; empty when invalid.
  Jid Bare() const;
  bool BareEquals(const Jid& other) const {
    return node_ == other.node_ && domain_ == other.domain_;
  }

  bool IsValid() const { return !domain_.empty(); }
  bool IsEmpty() const { return node_.empty() && domain_.empty() && resource_.empty(); }
  bool IsFull() const { return !domain_.empty() && !resource_.empty(); }
  bool IsBare() const { return IsEmpty() || (IsValid() && resource_.empty()); }

  friend bool operator==(const Jid& a, const Jid& b) {
    return a.node_ == b.node_ && a.domain_ == b.domain_ && a.resource_ == b.resource_;
  }
  // Node, then domain, then resource; for ordered containers.
  friend bool operator<(const Jid& a, const Jid& b);

  // The preparation rules of each part: the prepared text, or false when the part is
  // not acceptable.
  static bool PrepareNode(std::string_view node, std::string& out);
  static bool PrepareDomain(std::string_view domain, std::string& out);
  static bool PrepareResource(std::string_view resource, std::string& out);

 private:
  void Prepare(std::string_view node, std::string_view domain, std::string_view resource);

  std::string node_;
  std::string domain_;
  std::string resource_;
};

}  // namespace arx::xmpp
