// Nodes of finished trees kept for the next ones. A stream parser builds one stanza tree
// after another and drops each as soon as its handler returns; handing the dropped nodes to
// the next stanza, their strings' buffers included, saves most of the allocations a stanza
// costs. A reserve belongs to one builder and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xml/xml_attribute.h"
#include "xmpp/xml/xml_element.h"
#include "xmpp/xml/xml_text.h"

namespace arx::xmpp {

class XmlNodeReserve {
 public:
  // What the kept nodes may hold at most, their strings' buffers counted: enough for the
  // nodes of a few ordinary stanzas. A node beyond it, or one whose strings hold more than
  // kMaxKeptString, is freed as usual.
  static constexpr size_t kMaxKeptBytes = 16 * 1024;
  static constexpr size_t kMaxKeptString = 1024;

  XmlNodeReserve() = default;
  XmlNodeReserve(const XmlNodeReserve&) = delete;
  XmlNodeReserve& operator=(const XmlNodeReserve&) = delete;

  // An element with that name and nothing in it.
  std::unique_ptr<XmlElement> NewElement(std::string_view ns, std::string_view local_part);
  // Appends an attribute, as XmlElement::AppendAttribute does.
  void AppendAttribute(XmlElement& element, std::string_view ns, std::string_view local_part,
                       std::string_view value);
  // Appends `text` as XmlElement::AppendText does.
  void AppendText(XmlElement& element, std::string_view text);

  // Takes a tree apart and keeps what fits.
  void Recycle(std::unique_ptr<XmlElement> tree);
  // Frees every kept node.
  void Clear();

  size_t kept_bytes() const { return kept_bytes_; }

 private:
  static size_t Footprint(const XmlElement& element);
  static size_t Footprint(const XmlAttribute& attribute);
  static size_t Footprint(const XmlText& text);
  static size_t StringBytes(const std::string& text);
  template <typename Node>
  void Keep(std::unique_ptr<Node> node, std::vector<std::unique_ptr<Node>>& kept);
  template <typename Node>
  std::unique_ptr<Node> Take(std::vector<std::unique_ptr<Node>>& kept);

  std::vector<std::unique_ptr<XmlElement>> elements_;
  std::vector<std::unique_ptr<XmlAttribute>> attributes_;
  std::vector<std::unique_ptr<XmlText>> texts_;
  size_t kept_bytes_ = 0;
};

}  // namespace arx::xmpp
