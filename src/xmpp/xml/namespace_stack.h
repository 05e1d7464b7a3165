// Prefix-to-namespace bindings in scope while an element is read or written, in frames
// that open and close with the elements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arx::xmpp {

class NamespaceStack {
 public:
  void PushFrame() { frames_.push_back(bindings_.size()); }
  // Drops every binding made since the matching PushFrame; no effect without a frame.
  void PopFrame();
  // The empty prefix stands for the default namespace.
  void Bind(std::string_view prefix, std::string_view ns) {
    bindings_.emplace_back(prefix, ns);
    if (prefix.empty()) default_binding_ = bindings_.size() - 1;
  }
  void Reset();

  // The namespace a prefix stands for, or null when the prefix is unbound. The empty
  // prefix is always bound (to "" unless declared). The pointer is valid until the next
  // change of the stack.
  const std::string* NamespaceForPrefix(std::string_view prefix) const;
  // A prefix in scope that stands for the namespace, or nothing. Attributes never use the
  // default namespace, so for them only the empty namespace maps to the empty prefix.
  std::optional<std::string> PrefixForNamespace(std::string_view ns, bool is_attribute) const;
  // Binds a fresh prefix for a namespace that has none in scope and returns it. Elements
  // get the default namespace as a rule; attributes always get a named prefix, since an
  // unprefixed attribute is in no namespace, and so does an element whose own frame has
  // declared the default namespace already (a second declaration would be a repeated
  // attribute).
  std::string DeclareNamespace(std::string_view ns, bool is_attribute);

 private:
  bool BoundInCurrentFrame(std::string_view prefix) const;

  static constexpr size_t kNoBinding = static_cast<size_t>(-1);

  std::vector<std::pair<std::string, std::string>> bindings_;
  std::vector<size_t> frames_;
  // The innermost binding of the empty prefix, looked up for nearly every element.
  size_t default_binding_ = kNoBinding;
};

}  // namespace arx::xmpp
