/*
 * Splits and checks addresses so that a Jid holds either prepared parts or nothing. The
 * constructors that take text end in Prepare, which runs the three part checks and clears
 * everything if one fails. Node and resource may be empty but the domain may not, so an empty
 * domain_ marks an invalid address, and ToString and Bare rely on that.
 */
#include "xmpp/xml/jid.h"

#include <tuple>

namespace arx::xmpp {
namespace {

// Every prepared part must be shorter than this.
constexpr size_t kMaxPartLength = 1024;
// Inclusive, unlike the part limit: a label of 63 bytes passes, while a part may have at most
// 1023.
constexpr size_t kMaxLabelLength = 63;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsControl(unsigned char c) { return c <= 0x17 || c == 0x7f; }

// Refusing '@' and '/' here keeps ToString reversible, since the constructor splits at the first
// of each.
bool IsNodeForbidden(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '&':
    case '\'':
    case '/':
    case ':':
    case '<':
    case '>':
    case '@':
      return true;
    default:
      return IsControl(c);
  }
}

// Appends to `out` without clearing it, so that PrepareDomain can build the domain label by label.
// On failure `out` may hold part of a label.
bool PrepareLabel(std::string_view label, std::string& out) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and miss the test
    // against 0x80.
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(LowerAscii(c));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Jid::PrepareNode(std::string_view node, std::string& out) {
  out.clear();
  if (node.size() >= kMaxPartLength) return false;
  out.reserve(node.size());
  // Bytes from 0x80 on keep their value: the single-byte lower-case mapping of the C
  // locale, the only one this process uses, leaves them unchanged.
  for (char c : node) {
    if (IsNodeForbidden(static_cast<unsigned char>(c))) return false;
    out.push_back(LowerAscii(c));
  }
  return true;
}

bool Jid::PrepareDomain(std::string_view domain, std::string& out) {
  out.clear();
  if (domain.size() >= kMaxPartLength) return false;
  out.reserve(domain.size());
  size_t start = 0;
  // For "Example.com" the dot at 7 gives the label "Example" and start 8; the next search finds no
  // dot, so "com" is the last label. An empty domain, a doubled dot or a trailing dot yields an
  // empty label and fails.
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!PrepareLabel(label, out)) return false;
    if (dot == std::string_view::npos) return true;
    out.push_back('.');
    start = dot + 1;
  }
}

bool Jid::PrepareResource(std::string_view resource, std::string& out) {
  out.clear();
  if (resource.size() >= kMaxPartLength) return false;
  // Control bytes are refused here as in the node: they have no place in an address and
  // would only reach one through a careless caller.
  for (char c : resource) {
    if (IsControl(static_cast<unsigned char>(c))) return false;
  }
  out.assign(resource.data(), resource.size());
  return true;
}

Jid::Jid(std::string_view text) {
  // The slash is looked for first because a resource may itself contain '@' and '/': "a@b/c@d" has
  // the resource "c@d", not a second node.
  size_t slash = text.find('/');
  std::string_view resource;
  std::string_view before_slash = text;
  if (slash != std::string_view::npos) {
    resource = text.substr(slash + 1);
    before_slash = text.substr(0, slash);
  }
  std::string_view node;
  std::string_view domain = before_slash;
  size_t at = before_slash.find('@');
  if (at != std::string_view::npos) {
    node = before_slash.substr(0, at);
    domain = before_slash.substr(at + 1);
  }
  Prepare(node, domain, resource);
}

Jid::Jid(std::string_view node, std::string_view domain, std::string_view resource) {
  Prepare(node, domain, resource);
}

void Jid::Prepare(std::string_view node, std::string_view domain, std::string_view resource) {
  if (!PrepareNode(node, node_) || !PrepareDomain(domain, domain_) ||
      !PrepareResource(resource, resource_)) {
    // Parts prepared before the failure are already filled in, and the failing one may be half
    // written.
    node_.clear();
    domain_.clear();
    resource_.clear();
  }
}

std::string Jid::ToString() const {
  if (domain_.empty()) return std::string();
  std::string text;
  // The extra 2 leaves room for '@' and '/'.
  text.reserve(node_.size() + domain_.size() + resource_.size() + 2);
  if (!node_.empty()) text.append(node_).append(1, '@');
  text.append(domain_);
  if (!resource_.empty()) text.append(1, '/').append(resource_);
  return text;
}

Jid Jid::Bare() const {
  Jid bare;
  if (domain_.empty()) return bare;
  // The parts are already prepared, so they are copied without another check.
  bare.node_ = node_;
  bare.domain_ = domain_;
  return bare;
}

bool operator<(const Jid& a, const Jid& b) {
  return std::tie(a.node_, a.domain_, a.resource_) < std::tie(b.node_, b.domain_, b.resource_);
}

}  // namespace arx::xmpp
