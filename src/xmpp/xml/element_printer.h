// Writes an element tree as XML text. The namespace stack describes the context the
// element is written into: namespaces already in scope there are not declared again, and
// a namespace that is not gets declared on the element that first needs it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp/xml/namespace_stack.h"

namespace arx::xmpp {

class XmlElement;

class ElementPrinter {
 public:
  // The stack is not owned; it is left as it was found after each Print.
  explicit ElementPrinter(NamespaceStack& namespaces) : namespaces_(namespaces) {}

  // Appends the element, its attributes and all of its children to `out`.
  void Print(const XmlElement& element, std::string& out);

  // `&`, `<` and `>` become entities; nothing else changes.
  static void EscapeText(std::string_view text, std::string& out);
  // As EscapeText, and `"` becomes "&quot;" too.
  static void EscapeAttribute(std::string_view value, std::string& out);

 private:
  // Writes the start tag (or the whole element when it has no children) and reports
  // whether an end tag is still owed; the namespace frame stays open until then, and
  // `prefix` tells the end tag how the name was written.
  bool PrintStartTag(const XmlElement& element, std::string& prefix, std::string& out);
  void PrintEndTag(const XmlElement& element, const std::string& prefix, std::string& out);

  NamespaceStack& namespaces_;
  // Scratch space of PrintStartTag, kept to save allocations from element to element.
  std::vector<std::pair<std::string, std::string_view>> declarations_;
  std::vector<std::string> attribute_prefixes_;
};

}  // namespace arx::xmpp
