#include "xmpp/xml/xml_builder.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace arx::xmpp {
namespace {

using NameView = std::pair<std::string_view, std::string_view>;

bool HasDuplicate(std::vector<NameView>& names) {
  if (names.size() < 2) return false;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

std::unique_ptr<XmlElement> XmlBuilder::BuildElement(const XmlParseContext& context,
                                                     const char* name, const char** attributes) {
  QualifiedName element_name = context.ResolveName(name, false);
  if (element_name.IsEmpty()) return nullptr;
  auto element = std::make_unique<XmlElement>(std::move(element_name));
  size_t namespaced = 0;
  for (const char** a = attributes; *a; a += 2) {
    QualifiedName attribute_name = context.ResolveName(a[0], true);
    if (attribute_name.IsEmpty()) return nullptr;
    if (!attribute_name.Namespace().empty()) ++namespaced;
    element->AppendAttribute(std::move(attribute_name), a[1]);
  }
  // Expat rejects repeated raw names; the same namespaced name can still hide behind two
  // different prefixes.
  if (namespaced > 1) {
    std::vector<NameView> names;
    names.reserve(namespaced);
    for (const XmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      if (!a->Name().Namespace().empty())
        names.emplace_back(a->Name().Namespace(), a->Name().LocalPart());
    }
    if (HasDuplicate(names)) return nullptr;
  }
  return element;
}

void XmlBuilder::StartElement(XmlParseContext& context, const char* name, const char** attributes) {
  if (parents_.size() >= max_depth_) {
    context.RaiseError(kXmlErrorTooDeep);
    return;
  }
  std::unique_ptr<XmlElement> element = BuildElement(context, name, attributes);
  if (!element) {
    context.RaiseError(kXmlErrorSyntax);
    return;
  }
  if (current_) {
    FlushText();
    parents_.push_back(current_);
    current_ = current_->AppendChild(std::move(element));
  } else {
    root_ = std::move(element);
    current_ = root_.get();
    parents_.push_back(nullptr);
  }
}

void XmlBuilder::EndElement(XmlParseContext& context, const char* name) {
  if (parents_.empty()) return;
  FlushText();
  current_ = parents_.back();
  parents_.pop_back();
}

void XmlBuilder::CharacterData(XmlParseContext& context, const char* text, int length) {
  if (current_ && length > 0) text_.append(text, static_cast<size_t>(length));
}

void XmlBuilder::Error(XmlParseContext& context, int code) { Reset(); }

void XmlBuilder::FlushText() {
  if (text_.empty()) return;
  current_->AppendText(text_);
  text_.clear();
}

void XmlBuilder::Reset() {
  text_.clear();
  root_.reset();
  current_ = nullptr;
  parents_.clear();
}

}  // namespace arx::xmpp
