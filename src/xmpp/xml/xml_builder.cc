/*
 * Turns parse events into an owned element tree. Start resolves and builds an element, then hangs
 * it under current_, and EndElement steps back to the parent kept in parents_. Text gathers in
 * text_ and is flushed before current_ moves, which keeps it in document order. Nodes come from a
 * reserve and return to it when an element is refused or the builder resets.
 */
#include "xmpp/xml/xml_builder.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace arx::xmpp {
namespace {

using NameView = std::pair<std::string_view, std::string_view>;

// Sorts the caller's vector in place, which brings equal pairs side by side, so one pass finds a
// repeat without comparing every pair.
bool HasDuplicate(std::vector<NameView>& names) {
  if (names.size() < 2) return false;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

bool XmlBuilder::CheckStartTag(const XmlParseContext& context, const char* name,
                               const char** attributes, std::string_view* local_part) {
  std::string_view ns;
  if (!context.ResolveNameParts(name, false, &ns, local_part)) return false;
  std::vector<NameView> namespaced;
  for (const char** a = attributes; *a; a += 2) {
    std::string_view attribute_ns, attribute_local;
    if (!context.ResolveNameParts(a[0], true, &attribute_ns, &attribute_local)) return false;
    // Names without a namespace need no check here, since the parser already rejects repeated raw
    // names.
    if (!attribute_ns.empty()) namespaced.emplace_back(attribute_ns, attribute_local);
  }
  return !HasDuplicate(namespaced);
}

std::unique_ptr<XmlElement> XmlBuilder::BuildElement(const XmlParseContext& context,
                                                     const char* name, const char** attributes) {
  XmlNodeReserve none;
  size_t nodes = 0;
  return BuildElement(context, name, attributes, none, &nodes);
}

std::unique_ptr<XmlElement> XmlBuilder::BuildElement(const XmlParseContext& context,
                                                     const char* name, const char** attributes,
                                                     XmlNodeReserve& reserve, size_t* nodes) {
  std::string_view ns, local_part;
  if (!context.ResolveNameParts(name, false, &ns, &local_part)) return nullptr;
  std::unique_ptr<XmlElement> element = reserve.NewElement(ns, local_part);
  size_t namespaced = 0;
  // One for the element and one per attribute: a tag with three attributes adds 4. A refused tag
  // leaves what it added so far in the count.
  ++*nodes;
  for (const char** a = attributes; *a; a += 2) {
    ++*nodes;
    if (!context.ResolveNameParts(a[0], true, &ns, &local_part)) {
      reserve.Recycle(std::move(element));
      return nullptr;
    }
    if (!ns.empty()) ++namespaced;
    reserve.AppendAttribute(*element, ns, local_part, a[1]);
  }
  // Expat rejects repeated raw names; the same namespaced name can still hide behind two
  // different prefixes.
  if (namespaced > 1) {
    // With prefixes a and b bound to one namespace, a:id and b:id both resolve to the same pair.
    // The views point into the element's own attributes, so it must not be recycled before the
    // check is done.
    std::vector<NameView> names;
    names.reserve(namespaced);
    for (const XmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      if (!a->Name().Namespace().empty())
        names.emplace_back(a->Name().Namespace(), a->Name().LocalPart());
    }
    if (HasDuplicate(names)) {
      reserve.Recycle(std::move(element));
      return nullptr;
    }
  }
  return element;
}

void XmlBuilder::StartElement(XmlParseContext& context, const char* name, const char** attributes) {
  if (int error = Start(context, name, attributes)) context.RaiseError(error);
}

int XmlBuilder::Start(const XmlParseContext& context, const char* name, const char** attributes) {
  // parents_ has one entry per open element, the root's null included, so its size is the current
  // depth. With a limit of 128, the 129th nested start fails before anything is built.
  if (parents_.size() >= max_depth_) return kXmlErrorTooDeep;
  std::unique_ptr<XmlElement> element = BuildElement(context, name, attributes, reserve_, &nodes_);
  if (!element) return kXmlErrorSyntax;
  if (current_) {
    // Text seen so far precedes the new child: for "x<b/>y" the order becomes x, b, y. Flushing
    // only after a successful build leaves the tree untouched on failure.
    FlushText();
    parents_.push_back(current_);
    current_ = current_->AppendChild(std::move(element));
  } else {
    root_ = std::move(element);
    current_ = root_.get();
    parents_.push_back(nullptr);
  }
  return 0;
}

void XmlBuilder::EndElement(XmlParseContext& context, const char* name) {
  if (parents_.empty()) return;
  FlushText();
  // For the root this is null, so later text is ignored while root_ waits for TakeRoot.
  current_ = parents_.back();
  parents_.pop_back();
}

void XmlBuilder::CharacterData(XmlParseContext& context, const char* text, int length) {
  if (current_ && length > 0) text_.Append(text, static_cast<size_t>(length));
}

void XmlBuilder::Error(XmlParseContext& context, int code) { Reset(); }

void XmlBuilder::FlushText() {
  if (text_.empty()) return;
  reserve_.AppendText(*current_, text_.view());
  text_.Clear();
}

void XmlBuilder::Reset() {
  nodes_ = 0;
  text_.Trim();
  if (root_) reserve_.Recycle(std::move(root_));
  // These pointers lead into the tree just given back, so they must go with it.
  current_ = nullptr;
  parents_.clear();
}

}  // namespace arx::xmpp
