/*
 * Turns an element tree into XML text and adds the namespace declarations that the tree itself
 * lacks. Print walks the tree with its own stack, PrintStartTag opens a namespace frame, settles
 * the prefixes and writes the tag, and PrintEndTag closes the tag and the frame. A frame must be
 * popped exactly once, by PrintStartTag for a childless element and otherwise by PrintEndTag, or
 * later siblings would see bindings that have gone out of scope.
 */
#include "xmpp/xml/element_printer.h"

#include <optional>
#include <utility>
#include <vector>

#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_names.h"

namespace arx::xmpp {
namespace {

template <bool kAttribute>
void Escape(std::string_view text, std::string& out) {
  // `start` marks the first byte not yet copied, so plain runs go out in one append. For "a<b", i
  // = 1 writes "a" and the entity and sets start to 2; the append after the loop writes "b".
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        // The continue belongs to the for loop, so in text the quote simply stays in the pending
        // run.
        if (!kAttribute) continue;
        entity = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.data() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

// A name is written with its prefix only when it has a namespace and the prefix in scope
// for it is not the default one.
void AppendName(const std::string& prefix, const QualifiedName& name, std::string& out) {
  if (!prefix.empty() && !name.Namespace().empty()) out.append(prefix).append(1, ':');
  out.append(name.LocalPart());
}

}  // namespace

void ElementPrinter::EscapeText(std::string_view text, std::string& out) {
  Escape<false>(text, out);
}

void ElementPrinter::EscapeAttribute(std::string_view value, std::string& out) {
  Escape<true>(value, out);
}

bool ElementPrinter::PrintStartTag(const XmlElement& element, std::string& element_prefix,
                                   std::string& out) {
  namespaces_.PushFrame();
  // Declarations carried as attributes are bound before any prefix is chosen, because one may
  // stand after the attributes that rely on it.
  for (const XmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const QualifiedName& name = a->Name();
    if (name == kQnXmlns) {
      namespaces_.Bind({}, a->Value());
    } else if (name.Namespace() == kNsXmlns) {
      namespaces_.Bind(name.LocalPart(), a->Value());
    }
  }

  // Namespaces not yet in scope are declared here, the element's own first.
  declarations_.clear();
  // On an empty stack an element in "jabber:client" takes the empty prefix and gains an xmlns
  // declaration; a child in the same namespace then finds that binding and declares nothing.
  auto prefix_for = [&](const QualifiedName& name, bool is_attribute) {
    std::optional<std::string> prefix =
        namespaces_.PrefixForNamespace(name.Namespace(), is_attribute);
    if (prefix) return std::move(*prefix);
    std::string declared = namespaces_.DeclareNamespace(name.Namespace(), is_attribute);
    // The stored view points into the name held by the element or attribute, so it is good only
    // while this call runs.
    declarations_.emplace_back(declared, name.Namespace());
    return declared;
  };

  element_prefix = prefix_for(element.Name(), false);
  attribute_prefixes_.clear();
  for (const XmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    attribute_prefixes_.push_back(prefix_for(a->Name(), true));
  }

  out.append(1, '<');
  AppendName(element_prefix, element.Name(), out);
  size_t index = 0;
  for (const XmlAttribute* a = element.FirstAttribute(); a; a = a->Next(), ++index) {
    out.append(1, ' ');
    AppendName(attribute_prefixes_[index], a->Name(), out);
    out.append("=\"");
    EscapeAttribute(a->Value(), out);
    out.append(1, '"');
  }
  for (const auto& [prefix, ns] : declarations_) {
    if (ns.empty()) continue;
    out.append(" xmlns");
    if (!prefix.empty()) out.append(1, ':').append(prefix);
    out.append("=\"");
    EscapeAttribute(ns, out);
    out.append(1, '"');
  }
  if (!element.FirstChild()) {
    out.append("/>");
    // No end tag will follow, so the frame has to close here.
    namespaces_.PopFrame();
    return false;
  }
  out.append(1, '>');
  return true;
}

void ElementPrinter::PrintEndTag(const XmlElement& element, const std::string& prefix,
                                 std::string& out) {
  out.append("</");
  AppendName(prefix, element.Name(), out);
  out.append(1, '>');
  namespaces_.PopFrame();
}

void ElementPrinter::Print(const XmlElement& element, std::string& out) {
  // An explicit stack of open elements, each with its written prefix and the next child to
  // write, so that the depth of a tree is not limited by the call stack.
  struct Open {
    const XmlElement* element;
    const XmlChild* next;
    std::string prefix;
  };
  std::vector<Open> open;
  std::string prefix;
  if (!PrintStartTag(element, prefix, out)) return;
  open.push_back({&element, element.FirstChild(), std::move(prefix)});
  while (!open.empty()) {
    Open& top = open.back();
    if (!top.next) {
      PrintEndTag(*top.element, top.prefix, out);
      open.pop_back();
      continue;
    }
    const XmlChild* child = top.next;
    // Advanced before the push below, which may move the vector's storage and leave `top`
    // dangling.
    top.next = child->NextSibling();
    if (const XmlText* text = child->AsText()) {
      EscapeText(text->Text(), out);
    } else if (PrintStartTag(*child->AsElement(), prefix, out)) {
      // `prefix` is left moved-from, which is fine because PrintStartTag assigns it before reading
      // it.
      open.push_back({child->AsElement(), child->AsElement()->FirstChild(), std::move(prefix)});
    }
  }
}

}  // namespace arx::xmpp
