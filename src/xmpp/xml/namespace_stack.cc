/*
 * Resolves prefixes to namespaces and back over one flat list of bindings, where a frame is just
 * the list's length at the time it was opened. Lookups run from the newest binding to the oldest,
 * so inner declarations hide outer ones. default_binding_ is an index into that list and has to be
 * kept in step whenever the list shrinks.
 */
#include "xmpp/xml/namespace_stack.h"

#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

// Kept as string objects because NamespaceForPrefix returns pointers to them.
const std::string kXmlNamespace = kNsXml;
const std::string kXmlnsNamespace = kNsXmlns;
const std::string kNoNamespace;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsWithXmlAnyCase(std::string_view prefix) {
  // Setting bit 0x20 folds ASCII upper case to lower, so 'X' (0x58) becomes 'x' (0x78).
  return prefix.size() >= 3 && (prefix[0] | 0x20) == 'x' && (prefix[1] | 0x20) == 'm' &&
         (prefix[2] | 0x20) == 'l';
}

}  // namespace

void NamespaceStack::PopFrame() {
  if (frames_.empty()) return;
  // Most elements declare nothing.
  if (bindings_.size() != frames_.back()) {
    bindings_.resize(frames_.back());
    // The default binding was among those dropped, so the nearest outer one takes over. With a
    // default at index 0, a frame opened at size 2 and a new default at index 2, popping goes back
    // to index 0.
    if (default_binding_ != kNoBinding && default_binding_ >= bindings_.size()) {
      default_binding_ = kNoBinding;
      for (size_t i = bindings_.size(); i-- > 0;) {
        if (bindings_[i].first.empty()) {
          default_binding_ = i;
          break;
        }
      }
    }
  }
  frames_.pop_back();
}

void NamespaceStack::Reset() {
  bindings_.clear();
  frames_.clear();
  default_binding_ = kNoBinding;
}

const std::string* NamespaceStack::NamespaceForPrefix(std::string_view prefix) const {
  if (prefix.empty()) {
    return default_binding_ == kNoBinding ? &kNoNamespace : &bindings_[default_binding_].second;
  }
  // Prefixes beginning with "xml" are reserved: only the two fixed ones mean anything.
  if (StartsWithXmlAnyCase(prefix)) {
    if (prefix == "xml") return &kXmlNamespace;
    if (prefix == "xmlns") return &kXmlnsNamespace;
    return nullptr;
  }
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->first == prefix) return &it->second;
  }
  return prefix.empty() ? &kNoNamespace : nullptr;
}

std::optional<std::string> NamespaceStack::PrefixForNamespace(std::string_view ns,
                                                              bool is_attribute) const {
  if (ns == kNsXml) return std::string("xml");
  if (ns == kNsXmlns) return std::string("xmlns");
  if (is_attribute) {
    if (ns.empty()) return std::string();
  } else if (*NamespaceForPrefix({}) == ns) {
    return std::string();
  }
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->second != ns || (is_attribute && it->first.empty())) continue;
    // A match may be hidden: if an outer frame binds p to A and an inner one binds p to B, p is no
    // answer for A.
    const std::string* current = NamespaceForPrefix(it->first);
    if (current && *current == ns) return it->first;
  }
  return std::nullopt;
}

bool NamespaceStack::BoundInCurrentFrame(std::string_view prefix) const {
  size_t start = frames_.empty() ? 0 : frames_.back();
  for (size_t i = start; i < bindings_.size(); ++i) {
    if (bindings_[i].first == prefix) return true;
  }
  return false;
}

std::string NamespaceStack::DeclareNamespace(std::string_view ns, bool is_attribute) {
  std::string_view stem = ns;
  size_t dot = ns.rfind('.');
  // Drops an ending of up to four characters after the last dot before looking for letters:
  // "12.xml" leaves "12", which has none and so gets a named prefix.
  if (dot != std::string_view::npos && ns.size() - dot <= 5) stem = ns.substr(0, dot);
  bool has_letter = false;
  for (char c : stem) has_letter = has_letter || IsLetter(c);
  bool use_default = has_letter && !is_attribute && !BoundInCurrentFrame({});
  std::string base = use_default ? std::string() : std::string("ns");
  std::string candidate = base;
  // Tries "ns", "ns2", "ns3" until one is unbound in every frame, so no binding in scope gets
  // hidden. The empty prefix always resolves, so without the test of base the default choice would
  // turn into "2".
  for (int counter = 2; !base.empty() && NamespaceForPrefix(candidate); ++counter) {
    candidate = base + std::to_string(counter);
  }
  Bind(candidate, ns);
  return candidate;
}

}  // namespace arx::xmpp
